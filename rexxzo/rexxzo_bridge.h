#pragma once
// The inside of the REXX interpreter bridge (Regina REXX through its SAA API):
// the process-wide table of the server's external functions and the one
// dispatcher every name is registered to, the server's system-exit handler
// behind the bridge's own exits, halt requests by kernel thread id, the
// signal dispositions Regina must not keep, and running one program on the
// calling thread. The exports (rexxzo_exports.cpp) call these.
//
// Regina keeps registrations per thread, so each program start registers the
// table's names and the exits on its own thread and drops them at its end.
#include "rexx/rexx_saa.h"

#include <string>

class CTrace;

namespace kvn::rexxzo {

// The name of each exit in the list passed with every start: the server's
// input/output and command exits, and two of the bridge's own.
inline constexpr const char* EXIT_IO = "IO";
inline constexpr const char* EXIT_CM = "CM";
inline constexpr const char* EXIT_QU = "QU";
inline constexpr const char* EXIT_FUNCTION = "KVNFNC";
inline constexpr const char* EXIT_INIT = "KVNINI";

// The command environment programs start in; commands issued without ADDRESS
// reach the command exit.
inline constexpr const char* PROGRAM_ENVIRONMENT = "KVN";

// The process-wide function table (any thread).
void AddFunction(const char* name, RexxFunctionHandler* handler);
void RemoveFunction(const char* name);

// The server's exit handler (null: every exit answers "not handled").
void SetExitHandler(RexxExitHandler* handler);
// The bridge's wrappers of the server's exit: deliver a pending halt, then
// call the server's handler.
LONG APIENTRY ServerExit(LONG exitNumber, LONG subfunction, PEXIT parameters);

// Keeps the process's dispositions of SIGHUP, SIGINT and SIGTERM; each start
// puts them back once Regina installed its own.
void KeepSignalDispositions();
// Puts the kept dispositions back: after any interpreter call outside a
// program's start (registering the exits initialises the interpreter, which
// then installs its own handlers for the whole process).
void RestoreSignalDispositions();

// Asks the program running on that kernel thread id to halt; false when no
// program runs there.
bool RequestHalt(long threadId);

// Runs the program to its end on the calling thread; the start's code.
int RunProgram(CTrace& trace, const char* file, const char* arguments);

// A result block the server's handler gave (std::malloc, see
// rexx/rexx_conventions.h) becomes one the interpreter owns: copied into the
// interpreter's own buffer when it fits, else into RexxAllocateMemory memory;
// the server's block is freed. Lengths are clamped to what the block and
// REXX_RESULT_MAX allow. False when no memory could be had (the result is
// then empty in the original buffer).
bool AdoptResult(RXSTRING& result, char* original, size_t originalLength);

} // namespace kvn::rexxzo
