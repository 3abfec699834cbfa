// The eleven exports of the REXX interpreter bridge.
#include "rexx/rexxzo_exports.h"

#include "log/trace.h"
#include "rexxzo/rexxzo_bridge.h"

#include <cinttypes>
#include <cstdint>

// Gives the REXX bridge its C entry points, which trace and log the call and leave the work to
// kvn::rexxzo. The entries that reach the interpreter or the function table catch exceptions, so
// none crosses the C boundary. The log is set first, then the interpreter is started, functions
// are registered and programs run; the stop comes last. Registered functions go into a
// process-wide table that a program copies at its start, so a name added later is seen by later
// starts and not by programs already running.
#define REXXZO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CKvnProfile* g_pProfile = nullptr; // kept, not read

uintptr_t Addr(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Registers one of the server's exits on the calling thread unless it is
// already registered; false when the registration failed.
bool RegisterServerExit(CTrace& trace, const char* name)
{
    USHORT flag = 0;
    // Regina keeps registrations per thread, so this asks about the calling thread alone. A
    // program's own thread registers the same exits again in RunProgram.
    const APIRET query = RexxQueryExit(name, nullptr, &flag, nullptr);
    if (query != RXEXIT_NOTREG) {
        KVN_LOG(LOG_INFO, "%s RexxExit already registered. rc: %lu", name, query);
        return true;
    }
    const APIRET rc = RexxRegisterExitExe(name, kvn::rexxzo::ServerExit, nullptr);
    if (rc != RXEXIT_OK) {
        KVN_LOG(LOG_ERROR, "%s RexxExit registration failed. Error: %lu", name, rc);
        return false;
    }
    KVN_LOG(LOG_TRACE, "%s RexxExit registered", name);
    return true;
}

void DeregisterServerExit(CTrace& trace, const char* name)
{
    const APIRET rc = RexxDeregisterExit(name, nullptr);
    switch (rc) {
    case RXEXIT_OK:
        KVN_LOG(LOG_INFO, "%s RexxExit deregistered successfully", name);
        break;
    case RXEXIT_NOTREG:
        KVN_LOG(LOG_ERROR, "%s RexxExit deregistration error: RXEXIT_NOTREG", name);
        break;
    case RXEXIT_NOCANDROP:
        KVN_LOG(LOG_ERROR, "%s RexxExit deregistration error: RXEXIT_NOCANDROP", name);
        break;
    default:
        KVN_LOG(LOG_ERROR, "%s RexxExit unknown deregistration error: %lu", name, rc);
        break;
    }
}

} // namespace

REXXZO_EXPORT int RexxzoSetLog(CLogFile* log)
{
    // Stored before KVN_TRACE, so the tracing of this very call already finds the new pointer.
    s_pLogFile = log;
    KVN_TRACE(TRACE_MASK_REXX, "::RexxzoSetLog");
    return 0;
}

REXXZO_EXPORT int RexxzoSetProfile(CKvnProfile* profile)
{
    KVN_TRACE(TRACE_MASK_REXX, "::RexxzoSetProfile");
    g_pProfile = profile;
    return 0;
}

REXXZO_EXPORT int RexxzoGetVersion()
{
    KVN_TRACE(TRACE_MASK_REXX, "::RexxzoGetVersion");
    KVN_LOG(LOG_INFO, "libkvrexxzo.so Version %d", REXXZO_VERSION);
    return REXXZO_VERSION;
}

REXXZO_EXPORT int StartRexxInterpreter(RexxExitHandler* handler)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::StartRexxInterpreter");
        KVN_LOG(LOG_INFO, "Registering REXX system exits");
        // Must come before the first registration: that call initialises the interpreter, and a
        // later look would record Regina's handlers as the server's own.
        kvn::rexxzo::KeepSignalDispositions();
        kvn::rexxzo::SetExitHandler(handler);
        bool registered = true;
        // Once one registration fails the rest are skipped, because the && no longer calls
        // RegisterServerExit.
        for (const char* name : {kvn::rexxzo::EXIT_IO, kvn::rexxzo::EXIT_CM})
            registered = registered && RegisterServerExit(trace, name);
        // The registration started the interpreter, which took SIGHUP, SIGINT
        // and SIGTERM from the server.
        kvn::rexxzo::RestoreSignalDispositions();
        // Tested after the signals are put back, so a failed start also leaves the server with its
        // own handlers.
        if (!registered)
            return 0;
        KVN_LOG(LOG_INFO, "QU RexxExit not registered: this interpreter has no queue exit");
        return 1;
    } catch (...) {
        return 0;
    }
}

REXXZO_EXPORT int StopRexxInterpreter()
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::StopRexxInterpreter");
        // Deregistering acts on the calling thread's registrations, so the stop belongs on the
        // thread that ran StartRexxInterpreter. A failed deregistration is logged and the
        // shut-down goes on.
        KVN_LOG(LOG_INFO, "Deregistering REXX exits");
        // The queue exit was never registered (see the start).
        for (const char* name : {kvn::rexxzo::EXIT_IO, kvn::rexxzo::EXIT_CM})
            DeregisterServerExit(trace, name);
        KVN_LOG(LOG_INFO, "Shutting down REXX API");
        // From here ServerExit answers "not handled" instead of calling into the server.
        kvn::rexxzo::SetExitHandler(nullptr);
        ReginaCleanup();
        kvn::rexxzo::RestoreSignalDispositions();
    } catch (...) {
    }
    return 1;
}

REXXZO_EXPORT int KvRegisterRexxFunction(const char* name, RexxFunctionHandler* handler)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::KvRegisterRexxFunction");
        // AddFunction ignores a null name or handler and replaces the handler of a name already
        // there, whatever its case.
        kvn::rexxzo::AddFunction(name, handler);
        KVN_LOG(LOG_TRACE, "Registered %s at 0x%" PRIxPTR, name ? name : "(null)",
                Addr(reinterpret_cast<const void*>(handler)));
    } catch (...) {
    }
    return 0;
}

REXXZO_EXPORT int KvDeregisterRexxFunction(const char* name, RexxFunctionHandler* handler)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::KvDeregisterRexxFunction");
        // The name alone selects the entry; the handler is used just for the log line.
        kvn::rexxzo::RemoveFunction(name);
        KVN_LOG(LOG_TRACE, "Deregistered %s at 0x%" PRIxPTR, name ? name : "(null)",
                Addr(reinterpret_cast<const void*>(handler)));
    } catch (...) {
    }
    return 0;
}

REXXZO_EXPORT int StartRexxProgram(const char* file, const char* arguments)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::StartRexxProgram");
        KVN_LOG(LOG_INFO, "Starting REXX Program .. %s", file ? file : "(null)");
        if (arguments)
            KVN_LOG(LOG_INFO, "Arguments .............. %s", arguments);
        else
            KVN_LOG(LOG_INFO, "Arguments .............. NULL");
        if (!file)
            return RX_START_BADP;
        // Blocks until the program has ended. An interpreter error comes back as a negative
        // number, such as -43 for a routine that was not found.
        return kvn::rexxzo::RunProgram(trace, file, arguments);
    } catch (...) {
        return RX_DIDNT_START;
    }
}

REXXZO_EXPORT void HaltRexxProgram(long threadId)
{
    try {
        KVN_TRACE(TRACE_MASK_REXX, "::HaltRexxProgram");
        // Returns without waiting for the program to stop. The id is the kernel's, as gettid gives
        // it, and not a pthread_t.
        if (kvn::rexxzo::RequestHalt(threadId))
            KVN_LOG(LOG_TRACE, "Halt requested for thread %ld", threadId);
        else
            KVN_LOG(LOG_WARNING, "No REXX program running on thread %ld", threadId);
    } catch (...) {
    }
}

REXXZO_EXPORT void SetTraceRexxProgram(long threadId)
{
    KVN_TRACE(TRACE_MASK_REXX, "::SetTraceRexxProgram");
    KVN_LOG(LOG_WARNING, "Interactive trace not supported by this interpreter (thread %ld)", threadId);
}

REXXZO_EXPORT void ResetTraceRexxProgram(long threadId)
{
    KVN_TRACE(TRACE_MASK_REXX, "::ResetTraceRexxProgram");
    KVN_LOG(LOG_WARNING, "Interactive trace not supported by this interpreter (thread %ld)", threadId);
}
