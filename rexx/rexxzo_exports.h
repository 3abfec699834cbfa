#pragma once
// The exports of the REXX interpreter bridge (libkvrexxzo.so), as the REXX
// manager binds them by name after loading the library by file name. Plain C
// functions with C types; nothing throws across them.
#include "rexx/rexx_saa.h"

#include <csignal>

class CLogFile;
class CKvnProfile;

// The value RexxzoGetVersion returns.
inline constexpr int REXXZO_VERSION = 2;
// The bridge's file name, installed beside kvserver.
inline constexpr const char* REXXZO_LIBRARY = "libkvrexxzo.so";
// The signal HaltRexxProgram sends to the thread of a program that calls
// nothing (its handler is the interpreter's own halt handler). A program
// that loads the bridge blocks it in every thread before it starts any:
// then only a thread running a program, which unblocks it meanwhile, takes
// one sent to the whole process.
inline constexpr int REXX_HALT_SIGNAL = SIGUSR1;

extern "C" {
// Keeps the program's log object; the bridge writes its lines through it.
typedef int (*PfnRexxzoSetLog)(CLogFile* log);
// Keeps the program's profile object (not read).
typedef int (*PfnRexxzoSetProfile)(CKvnProfile* profile);
// REXXZO_VERSION.
typedef int (*PfnRexxzoGetVersion)();
// Keeps the server's system-exit handler and checks the exit registration on
// the calling thread: 1 done, 0 failed. Call it from the thread that will
// call StopRexxInterpreter.
typedef int (*PfnStartRexxInterpreter)(RexxExitHandler* handler);
// Drops the exit registrations of the calling thread; 1.
typedef int (*PfnStopRexxInterpreter)();
// Adds or removes a name in the bridge's process-wide function table; 0.
// Programs started afterwards see the change.
typedef int (*PfnKvRegisterRexxFunction)(const char* name, RexxFunctionHandler* handler);
typedef int (*PfnKvDeregisterRexxFunction)(const char* name, RexxFunctionHandler* handler);
// Runs the program (an absolute path) to its end on the calling thread with
// one argument string (none when null); the interpreter's code of the start:
// 0 ran, -4 halted, -n ended by REXX error n, positive when it could not
// start.
typedef int (*PfnStartRexxProgram)(const char* file, const char* arguments);
// Asks the program running on the thread of that kernel id (gettid()) to halt
// at its next call of a function, an exit or a command.
typedef void (*PfnHaltRexxProgram)(long threadId);
// Interactive tracing switches; this interpreter has none (logged only).
typedef void (*PfnSetTraceRexxProgram)(long threadId);
typedef void (*PfnResetTraceRexxProgram)(long threadId);
}
