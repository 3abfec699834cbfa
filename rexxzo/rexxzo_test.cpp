// The bridge loaded by file name as the REXX manager loads it, running real
// REXX programs on Regina.
#include "rexx/rexx_bridge.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_function_table.h"

#include "log/log_test_dir.h"
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs small REXX programs through the loaded bridge and checks what they did. The test functions
// and TestExit are called on the programs' threads and leave their findings in globals under
// g_lock, and g_changed wakes the threads that wait for them. Manager plays the server: it loads
// and binds the library, starts the interpreter, registers the functions and later undoes this in
// reverse. A test calls StartManager before Run and reads the globals or the log file afterwards.
// The halt tests add a second thread that asks for the halt while a program runs.
const std::string kTestData = KVN_REXXZO_TESTDATA;

std::string Program(const char* name)
{
    return kTestData + "/" + name;
}

// What the test functions and the test's exit saw, by key.
std::mutex g_lock;
// Notified when a report, a tick or the halt flag changes. One condition serves them all, so a
// waiter must test its own predicate.
std::condition_variable g_changed;
std::map<std::string, std::string> g_reports;
std::vector<std::string> g_commands;
std::vector<std::string> g_said;
std::vector<APIRET> g_oneCodes;
bool g_resultInPlace = false;
std::string g_checked;
int g_ticks = 0;
int g_haltAtTick = 0;  // the tick function waits at this tick until the halt was asked
bool g_haltAsked = false;
int g_signalChecks = 0;
int g_signalsOwn = 0;

void Report(const std::string& key, const std::string& value)
{
    std::lock_guard lock(g_lock);
    // A later report under the same key replaces the earlier one, so a test that runs two programs
    // reads the second one's value.
    g_reports[key] = value;
    g_changed.notify_all();
}

std::string Arg(const RXSTRING& arg)
{
    return arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string();
}

// The bytes of a result of n bytes.
std::string Pattern(size_t n)
{
    std::string text(n, '\0');
    // The letters repeat after 23 bytes, a length that does not divide 256 or other powers of two,
    // so a block copied to the wrong place shows up. Byte 23 is 'A' again and byte 256 is 'D', as
    // 256 % 23 is 3.
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('A' + i % 23);
    return text;
}

APIRET APIENTRY TestEcho(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::TestEcho");
    // A non-zero code means the call was refused. Past this line there are exactly two arguments,
    // so argv[0] and argv[1] exist.
    if (ULONG rc = BeginRexxCall(trace, RexxCall{name, argc, argv, queue, result}, RexxArgCount::Exact(2)))
        return rc;
    return SetReturnText(result, Arg(argv[0]) + "-" + std::to_string(rxstring_to_long(argv[1])));
}

APIRET APIENTRY TestResult(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result)
{
    if (argc != 1)
        return REXX_INCORRECT_CALL;
    // Remembered before the result is written: SetReturnText replaces the pointer when the text
    // does not fit the interpreter's buffer. The comparison below sees this before the bridge's
    // AdoptResult changes the pointer again.
    const char* interpreterBuffer = result->strptr;
    const APIRET rc = SetReturnText(result, Pattern(static_cast<size_t>(rxstring_to_long(argv[0]))));
    std::lock_guard lock(g_lock);
    g_resultInPlace = result->strptr == interpreterBuffer;
    return rc;
}

APIRET APIENTRY TestCheck(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result)
{
    std::lock_guard lock(g_lock);
    g_checked = argc == 1 ? Arg(argv[0]) : std::string();
    // Leaves the interpreter's buffer in place and returns an empty string.
    result->strlength = 0;
    return REXX_VALID_CALL;
}

APIRET APIENTRY TestReport(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result)
{
    if (argc != 2)
        return REXX_INCORRECT_CALL;
    Report(Arg(argv[0]), Arg(argv[1]));
    result->strlength = 0;
    return REXX_VALID_CALL;
}

APIRET APIENTRY TestOne(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::TestOne");
    APIRET rc = BeginRexxCall(trace, RexxCall{name, argc, argv, queue, result}, RexxArgCount::Exact(1));
    if (rc == REXX_VALID_CALL)
        set_return_long(result, rxstring_to_long(argv[0]));
    std::lock_guard lock(g_lock);
    // Refused calls are recorded too, so a test can check the codes in the order the calls were
    // made.
    g_oneCodes.push_back(rc);
    return rc;
}

APIRET APIENTRY TestTick(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING result)
{
    std::unique_lock lock(g_lock);
    ++g_ticks;
    g_changed.notify_all();
    // Holds the program inside a bridge call until the halt was asked for, so the halt is
    // delivered as this call ends. The wait releases g_lock, which the halting thread needs to see
    // the tick and to set the flag. With g_haltAtTick at 0 nothing waits, since the count is at
    // least 1 here.
    if (g_ticks == g_haltAtTick)
        g_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_haltAsked; });
    result->strlength = 0;
    // A loop nobody halts ends by itself.
    return g_ticks > 1000 ? REXX_INCORRECT_CALL : REXX_VALID_CALL;
}

// Does nothing; its address is the mark by which the tests recognise the process's own
// disposition.
void OnSignal(int) {}

APIRET APIENTRY TestSignals(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING result)
{
    int own = 0;
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        // Adds 1 for a signal that still has the test's handler, so 3 means that none of them was
        // taken over.
        own += action.sa_handler == OnSignal;
    }
    std::lock_guard lock(g_lock);
    ++g_signalChecks;
    g_signalsOwn = own;
    result->strlength = 0;
    return REXX_VALID_CALL;
}

APIRET APIENTRY BenchFn(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING result)
{
    set_return_int(result, 1);
    return REXX_VALID_CALL;
}

// Called on the program's thread through ServerExit for commands and output. InitExit passes the
// program's start here as well, but ignores the answer.
LONG APIENTRY TestExit(LONG exitNumber, LONG subfunction, PEXIT parameters)
{
    std::lock_guard lock(g_lock);
    if (exitNumber == RXCMD && subfunction == RXCMDHST) {
        auto* command = reinterpret_cast<RXCMDHST_PARM*>(parameters);
        g_commands.push_back(Arg(command->rxcmd_command));
        // A return code longer than the interpreter's buffer goes through the
        // bridge like a function's result.
        SetReturnText(&command->rxcmd_retc, std::string(300, '7'));
        return RXEXIT_HANDLED;
    }
    if (exitNumber == RXSIO && subfunction == RXSIOSAY) {
        g_said.push_back(Arg(reinterpret_cast<RXSIOSAY_PARM*>(parameters)->rxsio_string));
        return RXEXIT_HANDLED;
    }
    return RXEXIT_HANDLED; // as the server's handler answers exits it does not know
}

const std::pair<const char*, RexxFunctionHandler*> kTestFunctions[] = {
    {"TEST_ECHO", TestEcho},     {"TEST_RESULT", TestResult}, {"TEST_CHECK", TestCheck},
    {"TEST_REPORT", TestReport}, {"TEST_ONE", TestOne},       {"TEST_TICK", TestTick},
    {"TEST_SIGNALS", TestSignals}, {"BENCH_FN", BenchFn},
};

// Must run before the manager starts, because StartRexxInterpreter records the dispositions it
// finds and puts those back later.
void InstallOwnSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGHUP, SIGINT, SIGTERM})
        sigaction(signal, &action, nullptr);
}

// The manager's side: load, bind, start, register; and the shut-down sequence.
struct Manager {
    kvn::SharedLibrary library;
    RexxBridgeEntries bridge;

    void Start()
    {
        ASSERT_TRUE(library.Open(KVN_REXXZO_PATH)) << library.Error();
        // Null means that all entries were found; otherwise the name of a missing entry is
        // returned.
        ASSERT_EQ(BindRexxBridge(library, bridge), nullptr);
        // Hands the bridge the test's log, so that its lines land in the file the tests search.
        bridge.RexxzoSetLog(s_pLogFile);
        bridge.RexxzoSetProfile(nullptr);
        ASSERT_EQ(bridge.RexxzoGetVersion(), REXXZO_VERSION);
        ASSERT_EQ(bridge.StartRexxInterpreter(TestExit), 1);
        for (const auto& [name, handler] : kTestFunctions)
            EXPECT_EQ(bridge.KvRegisterRexxFunction(name, handler), 0);
        // Passes the server's whole function table through the given entry. Stop calls the same
        // helper with the deregistering entry.
        EXPECT_TRUE(RegisterDeregisterRexxApi(bridge.KvRegisterRexxFunction));
    }

    void Stop()
    {
        RegisterDeregisterRexxApi(bridge.KvDeregisterRexxFunction);
        for (const auto& [name, handler] : kTestFunctions)
            bridge.KvDeregisterRexxFunction(name, handler);
        EXPECT_EQ(bridge.StopRexxInterpreter(), 1);
        // Comes last, since the calls above still run code in the library. The pointers in bridge
        // must not be called afterwards.
        library.Close();
    }
};

// Gives a test a fresh log file, cleared findings and the process's own signal handlers. The
// manager is not started here, so a test can do without it or run it on another thread; TearDown
// stops it just when StartManager was used.
class RexxBridgeTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        m_logPath = (m_root / "logs" / "rexx.log").string();
        InstallLog(LOGKIND_SERVER, m_logPath, LOG_TRACE);
        std::lock_guard lock(g_lock);
        g_reports.clear();
        g_commands.clear();
        g_said.clear();
        g_oneCodes.clear();
        g_ticks = 0;
        g_haltAtTick = 0;
        g_haltAsked = false;
        // As the server program does before its managers start.
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        InstallOwnSignalHandlers();
    }

    void StartManager()
    {
        m_manager.Start();
        m_started = true;
    }

    void TearDown() override
    {
        if (m_started)
            m_manager.Stop();
        LogDirTest::TearDown();
    }

    // Null arguments start the program with no argument at all, while "" passes one empty
    // argument.
    int Run(const char* program, const char* arguments)
    {
        return m_manager.bridge.StartRexxProgram(Program(program).c_str(), arguments);
    }

    std::string ReportOf(const std::string& key)
    {
        std::lock_guard lock(g_lock);
        auto it = g_reports.find(key);
        // Keeps a key that was never reported apart from one reported as an empty string, which
        // some tests expect.
        return it == g_reports.end() ? "<none>" : it->second;
    }

    Manager m_manager;
    bool m_started = false;
    std::string m_logPath;
};

TEST_F(RexxBridgeTest, EightProgramsAtOnceGetTheirOwnResults)
{
    StartManager();
    constexpr int kThreads = 8;
    constexpr int kCalls = 10000;
    std::vector<std::thread> threads;
    // Each thread writes its own element, so no lock is needed, and the -1 exposes a thread that
    // never got its code.
    std::vector<int> codes(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string args = "T" + std::to_string(t) + " " + std::to_string(kCalls);
            codes[t] = Run("echo.rex", args.c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(codes[t], 0);
        EXPECT_EQ(ReportOf("T" + std::to_string(t)), "0");
    }
}

TEST_F(RexxBridgeTest, EveryNameOfTheTableIsFound)
{
    StartManager();
    std::string names;
    for (const RexxFunctionEntry& entry : RexxFunctionTable())
        names += std::string(entry.name) + " ";
    EXPECT_EQ(Run("table.rex", names.c_str()), 0);
    EXPECT_EQ(ReportOf("bad"), "");
    // A name outside the table is told apart.
    EXPECT_EQ(Run("table.rex", "KVN_NOT_THERE"), 0);
    // 43 is REXX's error number for a routine that cannot be found.
    EXPECT_EQ(ReportOf("bad"), "KVN_NOT_THERE:43");
}

TEST_F(RexxBridgeTest, ResultsArriveWholeUpToTheLimit)
{
    StartManager();
    struct Case {
        const char* asked;
        size_t length;
        bool inPlace;
    };
    // The 256-byte result still fits the interpreter's buffer. At 257 the handler supplies a block
    // of its own, which AdoptResult copies into interpreter memory. 70000 is cut to 65535, and the
    // pattern is then compared over the shortened length.
    const Case cases[] = {
        {"0", 0, true}, {"256", 256, true}, {"257", 257, false},
        {"65535", 65535, false}, {"70000", 65535, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(Run("result.rex", c.asked), 0);
        EXPECT_EQ(ReportOf("length"), std::to_string(c.length));
        std::lock_guard lock(g_lock);
        EXPECT_EQ(g_checked, Pattern(c.length));
        EXPECT_EQ(g_resultInPlace, c.inPlace);
    }
}

TEST_F(RexxBridgeTest, NamesOutsideTheTableRunNothing)
{
    StartManager();
    // An executable of the upper-cased name on PATH that would leave a marker.
    const auto bin = m_root / "path";
    std::filesystem::create_directories(bin);
    const auto marker = m_root / "marker";
    {
        std::ofstream script(bin / "TOUCH_MARKER");
        script << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    }
    std::filesystem::permissions(bin / "TOUCH_MARKER", std::filesystem::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    const int rc = Run("missing.rex", "");
    ::setenv("PATH", oldPath.c_str(), 1);
    // The negated error 43: the unknown name must fail as a missing routine instead of being run
    // as a command.
    EXPECT_EQ(rc, -43);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RexxBridgeTest, ArgumentChecksAndNumbers)
{
    StartManager();
    // Error 40 is REXX's incorrect call to a routine, which the refused argument count turns into.
    EXPECT_EQ(Run("extra.rex", ""), -40);
    EXPECT_EQ(Run("numbers.rex", ""), 0);
    EXPECT_EQ(ReportOf("digits"), "12");
    EXPECT_EQ(ReportOf("letters"), "0");
    std::lock_guard lock(g_lock);
    // The refusal comes from extra.rex, the two accepted calls from numbers.rex after it.
    EXPECT_EQ(g_oneCodes, (std::vector<APIRET>{REXX_INCORRECT_CALL, REXX_VALID_CALL, REXX_VALID_CALL}));
}

class RexxHaltTest : public RexxBridgeTest {
protected:
    // Runs the program on a thread of its own; another thread asks for the
    // halt while the third call of the tick function waits.
    int RunHalted(const char* program)
    {
        {
            std::lock_guard lock(g_lock);
            // Set before either thread starts, so the third tick cannot pass without waiting.
            g_haltAtTick = 3;
        }
        std::atomic<long> programThread{0};
        int rc = 1;
        std::thread runner([&] {
            // Stored before the program starts, so the id is known by the time the halter has seen
            // three ticks.
            programThread = static_cast<long>(gettid());
            rc = Run(program, "");
        });
        std::thread halter([&] {
            std::unique_lock lock(g_lock);
            g_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_ticks >= 3; });
            lock.unlock();
            m_manager.bridge.HaltRexxProgram(programThread.load());
            lock.lock();
            // Set after HaltRexxProgram has returned, so the request is already recorded when the
            // waiting tick goes on.
            g_haltAsked = true;
            g_changed.notify_all();
        });
        runner.join();
        halter.join();
        return rc;
    }
};

TEST_F(RexxHaltTest, HaltFromAnotherThreadEndsTheLoopWithinOneCall)
{
    StartManager();
    // Error 4 is REXX's interrupted program, which is how an untrapped halt ends it.
    EXPECT_EQ(RunHalted("halt.rex"), -4);
    std::lock_guard lock(g_lock);
    // The halt is set as the third call ends and checked before the next clause, so a fourth tick
    // never happens.
    EXPECT_EQ(g_ticks, 3);
}

TEST_F(RexxHaltTest, SignalOnHaltCatchesItAndCallsStillWork)
{
    StartManager();
    // The program traps the halt itself and therefore ends normally, with 0 instead of -4.
    EXPECT_EQ(RunHalted("halt_signal.rex"), 0);
    EXPECT_EQ(ReportOf("halted"), "7");
    std::lock_guard lock(g_lock);
    EXPECT_EQ(g_ticks, 3);
}

TEST_F(RexxHaltTest, AHaltForNoRunningProgramReachesNoLaterProgram)
{
    StartManager();
    const long self = static_cast<long>(gettid());
    // No program is entered under this id, so RequestHalt stores nothing that the next program on
    // the same thread could pick up.
    m_manager.bridge.HaltRexxProgram(self);
    EXPECT_EQ(Run("numbers.rex", ""), 0);
    EXPECT_EQ(ReportOf("letters"), "0");
    EXPECT_NE(ReadAll(m_logPath).find("No REXX program running on thread"), std::string::npos);
}

// A loop that calls nothing is halted all the same: its thread is sent the
// halt signal, whose handler is the interpreter's own, and SIGNAL ON HALT
// catches it once (the label's own call is not halted again).
TEST_F(RexxHaltTest, ALoopThatCallsNothingIsHaltedAndItsLabelRunsOnce)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers signals only at calls it intercepts";
#endif
    StartManager();
    for (const char* kind : {"empty", "time"}) {
        SCOPED_TRACE(kind);
        {
            std::lock_guard lock(g_lock);
            // Without this the second kind would find the first one's "looping" report and be
            // halted before its own loop had begun.
            g_reports.clear();
        }
        std::atomic<long> programThread{0};
        std::atomic<int> rc{1};
        std::atomic<bool> ended{false};
        std::thread runner([&] {
            programThread = static_cast<long>(gettid());
            rc = Run("busy.rex", kind);
            ended = true;
        });
        {
            std::unique_lock lock(g_lock);
            ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_reports.count("looping"); }));
        }
        // Past its call, into the loop (a halt asked sooner is set as the
        // call ends, which proves nothing here).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The program is outside any bridge call now, so RequestHalt sends the signal instead of
        // leaving the halt for a call's end. The log line checked at the end of the test shows
        // that this path was taken.
        m_manager.bridge.HaltRexxProgram(programThread.load());
        {
            std::unique_lock lock(g_lock);
            g_changed.wait_for(lock, std::chrono::seconds(30), [] { return g_reports.count("halted") > 0; });
        }
        if (ReportOf("halted") == "<none>") {
            runner.detach(); // spins on; the process ends it
            FAIL() << "the loop was not halted";
        }
        runner.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(rc, 0);
        // Compares just the first five characters, so whatever the program reports after them is
        // left open.
        EXPECT_EQ(ReportOf("halted").substr(0, 5), "HALT ");
    }
    EXPECT_NE(ReadAll(m_logPath).find("Halt signal sent to thread"), std::string::npos);
}

TEST_F(RexxBridgeTest, CommandsWithoutAddressReachTheCommandExit)
{
    StartManager();
    EXPECT_EQ(Run("command.rex", ""), 0);
    // The 300-character return code exceeds the interpreter's buffer, so it arrives whole only if
    // AdoptResult moved it into interpreter memory.
    EXPECT_EQ(ReportOf("rc"), std::string(300, '7'));
    std::lock_guard lock(g_lock);
    EXPECT_EQ(g_commands, std::vector<std::string>{"hello world"});
    EXPECT_EQ(g_said, std::vector<std::string>{"said"});
}

TEST_F(RexxBridgeTest, TheProcessKeepsItsSignalHandlers)
{
    StartManager();
    // Already after the start, before any program ran: the exits'
    // registration initialises the interpreter, which installs its own.
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        EXPECT_EQ(action.sa_handler, OnSignal) << "after the start, signal " << signal;
    }
    // Regina installs its handlers at every start, so a second run shows that they are put back
    // each time and not just once.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(Run("signals.rex", ""), 0);
        {
            std::lock_guard lock(g_lock);
            EXPECT_EQ(g_signalChecks, run + 1);
            // Seen from inside the running program: the init exit restored the handlers before the
            // first function call.
            EXPECT_EQ(g_signalsOwn, 3);
        }
        for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
            struct sigaction action {};
            sigaction(signal, nullptr, &action);
            EXPECT_EQ(action.sa_handler, OnSignal) << signal;
        }
    }
}

TEST_F(RexxBridgeTest, ProgramsThatCannotStartReturnTheInterpretersCode)
{
    StartManager();
    // The interpreter itself fails to find this file, while the null name below is turned away by
    // StartRexxProgram before any interpreter call.
    EXPECT_LT(m_manager.bridge.StartRexxProgram("/nonexistent/none.rex", "x"), 0);
    EXPECT_NE(m_manager.bridge.StartRexxProgram(nullptr, "x"), 0);
    // The thread still runs programs afterwards.
    EXPECT_EQ(Run("numbers.rex", nullptr), 0);
}

TEST_F(RexxBridgeTest, TraceSwitchesAreOnlyLogged)
{
    StartManager();
    m_manager.bridge.SetTraceRexxProgram(static_cast<long>(gettid()));
    m_manager.bridge.ResetTraceRexxProgram(static_cast<long>(gettid()));
    EXPECT_NE(ReadAll(m_logPath).find("Interactive trace not supported"), std::string::npos);
}

// The manager's shut-down sequence while the threads that ran programs and
// the thread that started the interpreter are still alive; they end after the
// library was closed.
TEST_F(RexxBridgeTest, ThreadsEndAfterTheShutDownSequence)
{
    std::mutex lock;
    std::condition_variable changed;
    int phase = 0; // 1 started, 2 programs ran, 3 shut down

    // True once the phase is reached or already passed, so a late waiter does not hang; false
    // after 60 seconds.
    auto waitFor = [&](int p) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return phase >= p; });
        return phase >= p;
    };
    auto advance = [&](int p) {
        std::lock_guard guard(lock);
        phase = p;
        changed.notify_all();
    };

    // One thread does both the start and the stop, because the exits are registered per thread and
    // the log must show them deregistered. m_started stays false, so TearDown does not stop the
    // manager a second time.
    std::thread manager([&] {
        m_manager.Start();
        advance(1);
        waitFor(2);
        m_manager.Stop();
        advance(3);
    });
    ASSERT_TRUE(waitFor(1));
    int ran = 0;
    std::vector<std::thread> programs;
    for (int t = 0; t < 3; ++t) {
        programs.emplace_back([&, t] {
            const std::string args = "S" + std::to_string(t) + " 10";
            const int rc = m_manager.bridge.StartRexxProgram(Program("echo.rex").c_str(), args.c_str());
            {
                std::lock_guard guard(lock);
                ran += rc == 0;
                changed.notify_all();
            }
            // Keeps the thread alive until the library is closed, so its thread-local clean-up
            // runs after the shut-down.
            waitFor(3);
        });
    }
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return ran == 3; });
    }
    // Given even when a program failed or the wait timed out, so the manager can finish; the count
    // below then reports the failure.
    advance(2);
    manager.join();
    for (auto& thread : programs)
        thread.join();
    EXPECT_EQ(ran, 3);
    const std::string log = ReadAll(m_logPath);
    for (const char* line : {"Registering REXX system exits", "IO RexxExit deregistered successfully",
                             "CM RexxExit deregistered successfully", "Shutting down REXX API"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The queue exit, never registered, is not deregistered either.
    EXPECT_EQ(log.find("QU RexxExit deregistration"), std::string::npos);
}

TEST_F(RexxBridgeTest, ABridgeWithoutAnEntryIsNotBound)
{
    // Any library without the entries: the bridge's own dependency.
    kvn::SharedLibrary other;
    ASSERT_TRUE(other.Open("libregina.so.3")) << other.Error();
    RexxBridgeEntries entries;
    EXPECT_STREQ(BindRexxBridge(other, entries), "KvRegisterRexxFunction");
    // A failed binding must leave this entry null, so that it cannot pass for a usable one.
    EXPECT_EQ(entries.StartRexxProgram, nullptr);
}

} // namespace
