#include "rexxzo/rexxzo_bridge.h"

#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexxzo_exports.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <dlfcn.h>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvn::rexxzo {

namespace {

// ---------------------------------------------------------------------------
// The function table.

struct FunctionEntry {
    std::string name;              // upper case
    RexxFunctionHandler* handler;
};

std::mutex g_functionLock;
std::map<std::string, RexxFunctionHandler*> g_functions; // under g_functionLock

std::string Upper(const char* name)
{
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// The order names are looked up in, ignoring case ('_' sorts before the
// letters here, unlike in the map's order of upper-case names).
bool NameBefore(const char* a, const char* b)
{
    return strcasecmp(a, b) < 0;
}

// The table as it was when the program started, sorted for the lookup; read
// only by its own thread.
std::vector<FunctionEntry> SnapshotFunctions()
{
    std::vector<FunctionEntry> entries;
    {
        std::lock_guard lock(g_functionLock);
        entries.reserve(g_functions.size());
        for (const auto& [name, handler] : g_functions)
            entries.push_back({name, handler});
    }
    std::sort(entries.begin(), entries.end(),
              [](const FunctionEntry& a, const FunctionEntry& b) { return NameBefore(a.name.c_str(), b.name.c_str()); });
    return entries;
}

// ---------------------------------------------------------------------------
// What one program's thread keeps while it runs.

struct ProgramThread {
    long threadId = 0;
    std::vector<FunctionEntry> functions;
    bool startLocked = false;     // holds g_startLock until the init exit
    // A halt asked for and not yet handed to Regina; whoever takes it from
    // true to false hands it over, so each request reaches the program once.
    std::atomic<bool> haltWanted{false};
    // Inside one of the bridge's functions or exits (the program's thread
    // sets the halt itself when it leaves).
    std::atomic<int> calls{0};
    // Under g_haltLock: past the init exit with the halt signal unblocked, so
    // the signal may be sent to the thread.
    bool signalReady = false;
};

thread_local ProgramThread* t_program = nullptr;

RexxFunctionHandler* FindFunction(const char* name)
{
    if (!t_program || !name)
        return nullptr;
    const auto& entries = t_program->functions;
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const FunctionEntry& e, const char* n) { return NameBefore(e.name.c_str(), n); });
    if (it != entries.end() && strcasecmp(it->name.c_str(), name) == 0)
        return it->handler;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Halt requests, by kernel thread id. Regina keeps its halt flag per thread
// and checks it before every clause; RexxSetHalt sets the calling thread's
// flag only. So a halt reaches a program in two ways:
// - the program's thread sets it with RexxSetHalt at its next function call,
//   exit or command (or on leaving the one it is in);
// - a program that calls nothing gets the halt signal, sent to its thread
//   alone. The signal's handler is Regina's own halt handler (the one Regina
//   installs for SIGINT): it re-arms itself with sigaction and stores the
//   signal number in the receiving thread's halt flag; no code of the
//   bridge runs in the signal. The thread takes the signal only between its
//   init exit and the end of RexxStart, while its interpreter data lives;
//   before and after it blocks the signal, and a late one is taken off
//   unhandled.

constexpr int kHaltSignal = REXX_HALT_SIGNAL;

std::mutex g_haltLock;
std::unordered_map<long, ProgramThread*> g_programs; // running programs, under g_haltLock
std::atomic<bool> g_haltSignalInstalled{false};

void BlockHaltSignal(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kHaltSignal);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Takes a halt signal still pending on this thread off without handling it.
void DrainHaltSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kHaltSignal);
    const timespec none{};
    while (sigtimedwait(&set, nullptr, &none) == kHaltSignal) {
    }
}

// Sets Regina's halt for this thread's program when one was asked for; each
// request is delivered once.
void DeliverHalt()
{
    ProgramThread* program = t_program;
    if (!program || !program->haltWanted.load(std::memory_order_relaxed) || !program->haltWanted.exchange(false))
        return;
    KVN_TRACE(TRACE_MASK_REXX, "::DeliverHalt");
    const APIRET rc = RexxSetHalt(static_cast<LONG>(getpid()), static_cast<LONG>(program->threadId));
    KVN_LOG(LOG_TRACE, "Halt delivered on thread %ld. rc: %lu", program->threadId, rc);
}

// One of the bridge's functions or exits on the program's thread: no halt
// signal is sent while it runs (its waits see no interrupted calls); a halt
// asked for meanwhile is set when it ends.
class CallScope {
public:
    CallScope()
    {
        if (t_program)
            t_program->calls.fetch_add(1);
    }
    ~CallScope()
    {
        if (t_program)
            t_program->calls.fetch_sub(1);
        DeliverHalt();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// ---------------------------------------------------------------------------
// Signal dispositions. Regina installs its own handlers of these signals for
// the whole process at every start.

constexpr int kKeptSignals[] = {SIGHUP, SIGINT, SIGTERM};

std::mutex g_signalLock;
bool g_signalsKept = false;                          // under g_signalLock
struct sigaction g_signalActions[std::size(kKeptSignals)]; // under g_signalLock

void KeepSignalsLocked()
{
    for (size_t i = 0; i < std::size(kKeptSignals); ++i)
        sigaction(kKeptSignals[i], nullptr, &g_signalActions[i]);
    g_signalsKept = true;
}

void RestoreSignals()
{
    std::lock_guard lock(g_signalLock);
    if (!g_signalsKept)
        return;
    for (size_t i = 0; i < std::size(kKeptSignals); ++i)
        sigaction(kKeptSignals[i], &g_signalActions[i], nullptr);
}

// Starts are serialised from RexxStart's entry to its init exit (or its
// return), so no registered function runs while Regina's handlers are in.
std::mutex g_startLock;

// Regina's halt handler, found as the disposition Regina gave SIGINT at this
// start (a plain handler inside the interpreter's library), becomes the halt
// signal's disposition once. False when it cannot be told apart.
bool InstallHaltSignal()
{
    if (g_haltSignalInstalled.load())
        return true;
    std::lock_guard lock(g_signalLock);
    if (g_haltSignalInstalled.load())
        return true;
    struct sigaction regina {};
    if (sigaction(SIGINT, nullptr, &regina) != 0 || (regina.sa_flags & SA_SIGINFO) ||
        regina.sa_handler == SIG_DFL || regina.sa_handler == SIG_IGN)
        return false;
    Dl_info where{};
    if (!dladdr(reinterpret_cast<void*>(regina.sa_handler), &where) || !where.dli_fname ||
        !std::strstr(where.dli_fname, "libregina"))
        return false;
    struct sigaction halt {};
    halt.sa_handler = regina.sa_handler;
    sigemptyset(&halt.sa_mask);
    halt.sa_flags = SA_RESTART;
    if (sigaction(kHaltSignal, &halt, nullptr) != 0)
        return false;
    g_haltSignalInstalled = true;
    return true;
}

// The end of the serialised start: at the init exit (the program runs) or
// after a start that never reached it.
void EndStartWindow(bool programRuns)
{
    if (t_program && t_program->startLocked) {
        const bool haltSignal = programRuns && InstallHaltSignal();
        RestoreSignals();
        t_program->startLocked = false;
        g_startLock.unlock();
        if (haltSignal) {
            BlockHaltSignal(false);
            std::lock_guard lock(g_haltLock);
            t_program->signalReady = true;
        } else if (programRuns) {
            KVN_TRACE(TRACE_MASK_REXX, "::EndStartWindow");
            KVN_LOG(LOG_WARNING, "The interpreter's halt handler was not found: a loop that calls nothing "
                                 "cannot be halted");
        }
    }
}

// The end of the program's signal window: no signal is sent from here on,
// and one still on its way is taken off before the interpreter's data goes.
void EndSignalWindow(ProgramThread& program)
{
    {
        std::lock_guard lock(g_haltLock);
        program.signalReady = false;
    }
    BlockHaltSignal(true);
    DrainHaltSignal();
}

// ---------------------------------------------------------------------------
// The server's exit handler.

std::atomic<RexxExitHandler*> g_exitHandler{nullptr};

// The result string of an exit's parameter block, or null.
RXSTRING* ExitResult(LONG exitNumber, LONG subfunction, PEXIT parameters)
{
    if (!parameters)
        return nullptr;
    if (exitNumber == RXSIO && subfunction == RXSIOTRD)
        return &reinterpret_cast<RXSIOTRD_PARM*>(parameters)->rxsiotrd_retc;
    if (exitNumber == RXSIO && subfunction == RXSIODTR)
        return &reinterpret_cast<RXSIODTR_PARM*>(parameters)->rxsiodtr_retc;
    if (exitNumber == RXCMD && subfunction == RXCMDHST)
        return &reinterpret_cast<RXCMDHST_PARM*>(parameters)->rxcmd_retc;
    return nullptr;
}

// The bridge's own exits, never passed to the server's handler (which answers
// every exit it does not know as handled).
LONG APIENTRY FunctionExit(LONG, LONG, PEXIT)
{
    DeliverHalt();
    return RXEXIT_NOT_HANDLED;
}

LONG APIENTRY InitExit(LONG exitNumber, LONG subfunction, PEXIT parameters)
{
    EndStartWindow(true);
    // The server hears the program's start (it asks again for a halt asked
    // before the program was known here); the halt is set as this ends.
    CallScope call;
    if (RexxExitHandler* handler = g_exitHandler.load()) {
        try {
            handler(exitNumber, subfunction, parameters);
        } catch (...) {
        }
    }
    return RXEXIT_NOT_HANDLED;
}

// The one handler every name of the table is registered to.
APIRET APIENTRY Dispatch(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    DeliverHalt();
    // A halt usually arrives while a handler waits: set as the call ends.
    CallScope call;
    RexxFunctionHandler* handler = FindFunction(name);
    if (!handler || !result) {
        KVN_TRACE(TRACE_MASK_REXX, "::Dispatch");
        KVN_LOG(LOG_ERROR, "No handler for function %s", name ? name : "(null)");
        return REXX_INCORRECT_CALL;
    }
    char* original = result->strptr;
    const size_t originalLength = result->strlength;
    APIRET rc = REXX_INCORRECT_CALL;
    try {
        rc = handler(name, argc, argv, queue, result);
    } catch (...) {
        rc = REXX_INCORRECT_CALL;
    }
    if (!AdoptResult(*result, original, originalLength) && rc == REXX_VALID_CALL)
        rc = REXX_RESOURCES_EXHAUSTED;
    return rc;
}

const RXSYSEXIT kExitList[] = {
    {const_cast<char*>(EXIT_IO), RXSIO},
    {const_cast<char*>(EXIT_CM), RXCMD},
    {const_cast<char*>(EXIT_FUNCTION), RXFNC},
    {const_cast<char*>(EXIT_INIT), RXINI},
    {nullptr, RXENDLST},
};

} // namespace

// ---------------------------------------------------------------------------

void AddFunction(const char* name, RexxFunctionHandler* handler)
{
    if (!name || !handler)
        return;
    std::lock_guard lock(g_functionLock);
    g_functions[Upper(name)] = handler;
}

void RemoveFunction(const char* name)
{
    if (!name)
        return;
    std::lock_guard lock(g_functionLock);
    g_functions.erase(Upper(name));
}

void SetExitHandler(RexxExitHandler* handler)
{
    g_exitHandler.store(handler);
}

LONG APIENTRY ServerExit(LONG exitNumber, LONG subfunction, PEXIT parameters)
{
    DeliverHalt();
    CallScope call;
    RexxExitHandler* handler = g_exitHandler.load();
    if (!handler)
        return RXEXIT_NOT_HANDLED;
    RXSTRING* result = ExitResult(exitNumber, subfunction, parameters);
    char* original = result ? result->strptr : nullptr;
    const size_t originalLength = result ? result->strlength : 0;
    LONG rc = RXEXIT_NOT_HANDLED;
    try {
        rc = handler(exitNumber, subfunction, parameters);
    } catch (...) {
        rc = RXEXIT_NOT_HANDLED;
    }
    if (result)
        AdoptResult(*result, original, originalLength);
    return rc;
}

bool AdoptResult(RXSTRING& result, char* original, size_t originalLength)
{
    if (result.strptr == original) {
        // Written in place: never more than the buffer holds.
        result.strlength = std::min<size_t>(result.strlength, originalLength);
        return true;
    }
    char* block = result.strptr;
    const size_t length = std::min<size_t>(result.strlength, REXX_RESULT_MAX);
    bool ok = true;
    if (!block) {
        result.strptr = original;
        result.strlength = 0;
        return false;
    }
    if (original && length <= originalLength) {
        std::memcpy(original, block, length);
        result.strptr = original;
        result.strlength = length;
    } else if (char* own = static_cast<char*>(RexxAllocateMemory(length + 1))) {
        std::memcpy(own, block, length);
        result.strptr = own;
        result.strlength = length;
    } else {
        result.strptr = original;
        result.strlength = 0;
        ok = false;
    }
    std::free(block);
    return ok;
}

void KeepSignalDispositions()
{
    std::lock_guard lock(g_signalLock);
    KeepSignalsLocked();
}

void RestoreSignalDispositions()
{
    RestoreSignals();
}

bool RequestHalt(long threadId)
{
    KVN_TRACE(TRACE_MASK_REXX, "::RequestHalt");
    std::lock_guard lock(g_haltLock);
    auto it = g_programs.find(threadId);
    if (it == g_programs.end())
        return false;
    ProgramThread& program = *it->second;
    program.haltWanted = true;
    // A program inside a call sets the halt itself as the call ends.
    if (program.signalReady && program.calls.load() == 0 && program.haltWanted.exchange(false)) {
        if (syscall(SYS_tgkill, static_cast<long>(getpid()), threadId, kHaltSignal) == 0)
            KVN_LOG(LOG_TRACE, "Halt signal sent to thread %ld", threadId);
        else
            program.haltWanted = true;
    }
    return true;
}

int RunProgram(CTrace& trace, const char* file, const char* arguments)
{
    ProgramThread program;
    program.threadId = static_cast<long>(gettid());
    program.functions = SnapshotFunctions();
    {
        // A program started before the interpreter: keep what the process has.
        std::lock_guard lock(g_signalLock);
        if (!g_signalsKept)
            KeepSignalsLocked();
    }
    // Until the init exit the thread's interpreter data may not be there.
    BlockHaltSignal(true);
    {
        std::lock_guard lock(g_haltLock);
        g_programs[program.threadId] = &program;
    }
    t_program = &program;

    for (const FunctionEntry& entry : program.functions)
        RexxRegisterFunctionExe(entry.name.c_str(), Dispatch);
    RexxRegisterExitExe(EXIT_IO, ServerExit, nullptr);
    RexxRegisterExitExe(EXIT_CM, ServerExit, nullptr);
    RexxRegisterExitExe(EXIT_FUNCTION, FunctionExit, nullptr);
    RexxRegisterExitExe(EXIT_INIT, InitExit, nullptr);

    RXSTRING argument;
    MAKERXSTRING(argument, const_cast<char*>(arguments ? arguments : ""),
                 arguments ? std::strlen(arguments) : 0);
    char area[RXAUTOBUFLEN];
    RXSTRING result;
    MAKERXSTRING(result, area, sizeof area);
    SHORT programRc = 0;

    g_startLock.lock();
    program.startLocked = true;
    const APIRET rc = RexxStart(arguments ? 1 : 0, arguments ? &argument : nullptr, file, nullptr,
                                PROGRAM_ENVIRONMENT, RXCOMMAND, const_cast<PRXSYSEXIT>(kExitList),
                                &programRc, &result);
    EndStartWindow(false);
    EndSignalWindow(program);
    if (result.strptr && result.strptr != area)
        RexxFreeMemory(result.strptr);

    for (const FunctionEntry& entry : program.functions)
        RexxDeregisterFunction(entry.name.c_str());
    for (const char* exitName : {EXIT_IO, EXIT_CM, EXIT_FUNCTION, EXIT_INIT})
        RexxDeregisterExit(exitName, nullptr);
    ReginaCleanup();

    t_program = nullptr;
    {
        std::lock_guard lock(g_haltLock);
        g_programs.erase(program.threadId);
    }
    const int code = static_cast<int>(static_cast<LONG>(rc));
    KVN_LOG(LOG_TRACE, "REXX Program %s ended. rc: %d", file ? file : "(null)", code);
    return code;
}

} // namespace kvn::rexxzo
