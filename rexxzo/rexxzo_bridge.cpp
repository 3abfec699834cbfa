#include "rexxzo/rexxzo_bridge.h"

#include "log/trace.h"
#include "rexx/rexx_conventions.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>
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
// Halt requests: one flag per running program, by kernel thread id. Regina
// acts on a halt only when it is set on the program's own thread, so the
// flag is delivered from the program's next call into the bridge.

std::mutex g_haltLock;
std::unordered_map<long, bool> g_haltRequests; // running programs, under g_haltLock
std::atomic<int> g_haltsPending{0};

void BeginHaltScope(long threadId)
{
    std::lock_guard lock(g_haltLock);
    auto [it, added] = g_haltRequests.try_emplace(threadId, false);
    if (!added && it->second)
        g_haltsPending.fetch_sub(1);
    it->second = false;
}

void EndHaltScope(long threadId)
{
    std::lock_guard lock(g_haltLock);
    auto it = g_haltRequests.find(threadId);
    if (it == g_haltRequests.end())
        return;
    if (it->second)
        g_haltsPending.fetch_sub(1);
    g_haltRequests.erase(it);
}

// Sets Regina's halt for this thread's program when one was asked for; each
// request is delivered once.
void DeliverHalt()
{
    if (g_haltsPending.load(std::memory_order_acquire) == 0 || !t_program)
        return;
    const long threadId = t_program->threadId;
    {
        std::lock_guard lock(g_haltLock);
        auto it = g_haltRequests.find(threadId);
        if (it == g_haltRequests.end() || !it->second)
            return;
        it->second = false;
        g_haltsPending.fetch_sub(1);
    }
    KVN_TRACE(TRACE_MASK_REXX, "::DeliverHalt");
    const APIRET rc = RexxSetHalt(static_cast<LONG>(getpid()), static_cast<LONG>(threadId));
    KVN_LOG(LOG_TRACE, "Halt delivered on thread %ld. rc: %lu", threadId, rc);
}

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

void EndStartWindow()
{
    if (t_program && t_program->startLocked) {
        RestoreSignals();
        t_program->startLocked = false;
        g_startLock.unlock();
    }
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

LONG APIENTRY InitExit(LONG, LONG, PEXIT)
{
    EndStartWindow();
    return RXEXIT_NOT_HANDLED;
}

// The one handler every name of the table is registered to.
APIRET APIENTRY Dispatch(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    DeliverHalt();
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
    // A halt usually arrives while a handler waits.
    DeliverHalt();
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
    DeliverHalt();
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
    std::lock_guard lock(g_haltLock);
    auto it = g_haltRequests.find(threadId);
    if (it == g_haltRequests.end())
        return false;
    if (!it->second) {
        it->second = true;
        g_haltsPending.fetch_add(1, std::memory_order_release);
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
    BeginHaltScope(program.threadId);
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
    EndStartWindow();
    if (result.strptr && result.strptr != area)
        RexxFreeMemory(result.strptr);

    for (const FunctionEntry& entry : program.functions)
        RexxDeregisterFunction(entry.name.c_str());
    for (const char* exitName : {EXIT_IO, EXIT_CM, EXIT_FUNCTION, EXIT_INIT})
        RexxDeregisterExit(exitName, nullptr);
    ReginaCleanup();

    t_program = nullptr;
    EndHaltScope(program.threadId);
    const int code = static_cast<int>(static_cast<LONG>(rc));
    KVN_LOG(LOG_TRACE, "REXX Program %s ended. rc: %d", file ? file : "(null)", code);
    return code;
}

} // namespace kvn::rexxzo
