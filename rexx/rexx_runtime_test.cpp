// The call road without the interpreter: host commands through the shell,
// the system exit and the console and program functions, on a script
// played by a fake runtime bound to the test's thread.
#include "rexx/rexx_functions.h"
#include "rexx/rexx_host_command.h"
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_script_request.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Plays a script with fixed answers. The vectors record what the functions and the exit pass in,
// and the plain public fields (pullLine, kbhit, shuttingDown) are set by a test to steer what
// comes back.
class FakeRunTime final : public IRexxRunTime {
public:
    int GetScriptNumber() const override { return 42; }
    std::string GetScriptName() const override { return "test.rex (42)"; }
    std::string GetOwner() const override { return "alice"; }
    bool IsShutdownPending() const override { return shuttingDown; }
    CScriptRequest& GetScriptRequest() override { return request; }
    bool PostAcpMessageToRexx(uint32_t, uintptr_t, intptr_t) override { return true; }
    bool KvnSay(const char* text) override
    {
        says.emplace_back(text);
        return true;
    }
    bool KvnApiSay(const char* text) override
    {
        apiSays.emplace_back(text);
        return true;
    }
    bool KvnPull(char* buffer, size_t size) override
    {
        if (!pullLine)
            return false;
        // One byte stays free for the closing zero, so a longer line is cut to size - 1
        // characters. The size must be at least 1, since 0 would wrap around.
        const size_t n = std::min(pullLine->size(), size - 1);
        std::memcpy(buffer, pullLine->data(), n);
        buffer[n] = '\0';
        return true;
    }
    int KvnKbHit() override { return kbhit; }
    int KvnCls() override { return 0; }
    bool KvnSuspend(long ms) override
    {
        suspends.push_back(ms);
        return true;
    }
    int KvnAnsi(char option) override
    {
        ansiOptions.push_back(option);
        // Gives 1 for a query and for a switch alike, so tests look at ansiOptions to see which
        // option arrived.
        return 1;
    }
    bool StartProgram(const std::string& program, const std::string& parameters) override
    {
        // The bar shows where program and parameters were split: "other.rex|a b", or "solo.rex|"
        // when there are no parameters.
        starts.push_back(program + "|" + parameters);
        return true;
    }
    int StopProgram(int handle) override
    {
        stops.push_back(handle);
        // Handle 7 plays the script that refuses to stop; any other handle gives 0, as an unknown
        // one does.
        return handle == 7 ? 1 : 0;
    }
    bool FindScriptFacts(int handle, RexxScriptFacts& facts) const override
    {
        // Two scripts exist: 42, the fake itself, with parameters and state 2, and 5, owned by
        // bob, without parameters and in state 3.
        if (handle != 42 && handle != 5)
            return false;
        // The values follow the member order of RexxScriptFacts, so a member inserted or moved
        // there shifts them. The colons are part of the hour and minute texts: "14:", "05:" and
        // "09" join to 14:05:09.
        facts = RexxScriptFacts{"test.rex", handle == 42 ? "a b" : "", handle == 42 ? "alice" : "bob",
                                "07", "12", "2026", "14:", "05:", "09", handle == 42 ? 2 : 3};
        return true;
    }

    // Locks and queues answer as on a server without any.
    int KvnLock(const std::string&, int32_t) override { return 4; }
    int KvnUnLock(const std::string&) override { return 4; }
    int KvnRxqueueGet(std::string& name) override
    {
        name = "SESSION";
        return 0;
    }
    int KvnRxqueueSet(const std::string&, std::string& previous) override
    {
        previous = "SESSION";
        return 0;
    }
    int KvnRxqueueCreate(const std::string& name, std::string& actual) override
    {
        actual = name;
        return 0;
    }
    int KvnRxqueueDelete(const std::string&) override { return 9; }
    int KvnRxqueueExists(const std::string&) override { return 1; }
    int KvnRxqueuePurge(const std::string&) override { return 0; }
    int KvnRxqueueExternal(const std::string&) override { return 0; }

    CScriptRequest request;
    bool shuttingDown = false;
    std::optional<std::string> pullLine;
    int kbhit = 0;
    std::vector<std::string> says;
    std::vector<std::string> apiSays;
    std::vector<long> suspends;
    std::vector<char> ansiOptions;
    std::vector<std::string> starts;
    std::vector<int> stops;
};

class FakeSource final : public IRexxRunTimeSource {
public:
    // Detaching hides the script but leaves the rexx object alive, so a test can still check that
    // nothing reached it.
    IRexxRunTime* RunTime() override { return detached ? nullptr : &rexx; }
    // Counts and returns; nothing is unwound, so one test can pass through several halts.
    void HaltOwnThread() override { ++halts; }
    FakeRunTime rexx;
    bool detached = false;
    int halts = 0;
};

// A result string as the interpreter hands one over (256 bytes).
struct Result {
    // rx points into this object's own buffer, so a Result must not be copied: the copy would
    // still point at the first one's bytes.
    char buffer[256] = {};
    RXSTRING rx{sizeof buffer, buffer};
    ~Result()
    {
        // A callee may replace strptr with a block of its own. That block belongs to the caller
        // then and is released here, while the built-in buffer must not be freed.
        if (rx.strptr != buffer)
            std::free(rx.strptr);
    }
    std::string Text() const { return std::string(rx.strptr, rx.strlength); }
};

// Borrows the text without copying it. The string must outlive the RXSTRING, which is why the
// tests keep their texts in named variables. The cast is needed because strptr is not const.
RXSTRING Arg(const std::string& text)
{
    return RXSTRING{text.size(), const_cast<char*>(text.c_str())};
}

// Calls a handler with the texts as arguments.
ULONG Call(RexxFunctionHandler* handler, const std::vector<std::string>& args, Result& result)
{
    std::vector<RXSTRING> argv;
    for (const std::string& a : args)
        argv.push_back(Arg(a));
    // The texts stand in for the function name and the current queue name. With no arguments the
    // count is 0 and the array pointer may be null, so a handler has to check the count first.
    return handler("F", static_cast<ULONG>(argv.size()), argv.data(), "SESSION", &result.rx);
}

// Binds a fresh fake script to the test's thread for each test. The member order matters: source
// is built before scope takes its address, and scope is destroyed first, so the thread never keeps
// a pointer to a dead source.
class RexxRunTimeTest : public ::testing::Test {
protected:
    FakeSource source;
    RexxRunTimeScope scope{&source};
    FakeRunTime& rexx = source.rexx;
};

// ---- Host commands ----

std::string RunCapture(const std::string& command, int& rc, std::vector<size_t>* pieces = nullptr)
{
    std::string all;
    HostCommandOptions options;
    // The callback refers to local variables, so it may run only while RunHostCommand is at work.
    options.output = [&](std::string_view piece) {
        all += piece;
        if (pieces)
            pieces->push_back(piece.size());
    };
    rc = RunHostCommand(command, options);
    return all;
}

TEST(HostCommand, ExitStatusAndOutput)
{
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kvn_cmd_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The last row shows the code for a shell ended by a signal: $$ is the shell's own pid, TERM
    // is 15, and 128 + 15 gives 143.
    struct Case {
        std::string command;
        int rc;
        std::string output;
    } cases[] = {
        {"echo hi", 0, "hi\n"},
        {"/bin/false", 1, ""},
        {"no-such-command-kvn", 127, "no-such-command-kvn"}, // the shell's message names it
        {"exit 3", 3, ""},
        {"echo err 1>&2", 0, "err\n"},                         // standard error joins the output
        {"cat; echo done", 0, "done\n"},                       // standard input is at its end
        {"echo x > " + (dir / "out.txt").string(), 0, ""},     // the shell redirects
        {"echo a | tr a b", 0, "b\n"},
        {"kill -TERM $$", 128 + 15, ""},
    };
    for (const Case& c : cases) {
        int rc = -1;
        const std::string out = RunCapture(c.command, rc);
        EXPECT_EQ(rc, c.rc) << c.command;
        // The wording of the message depends on the shell, so for 127 the output need only contain
        // the command's name; the other rows compare it whole.
        if (c.rc == 127)
            EXPECT_NE(out.find(c.output), std::string::npos) << out;
        else
            EXPECT_EQ(out, c.output) << c.command;
    }
    // The row with the redirection saw empty output, which a lost write would give too. The file's
    // content proves that the shell wrote it.
    std::ifstream in(dir / "out.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "x");
    std::filesystem::remove_all(dir);
}

// Checks how output is cut up and what the command inherits. In the last check, field 5 of the
// stat file is the process group, which equals the shell's pid when the shell leads a group of its
// own.
TEST(HostCommand, PiecesOfAtMost4095AndOnlyStandardDescriptors)
{
    int rc = -1;
    std::vector<size_t> pieces;
    // The zero bytes become letters, so the comparison with 10000 times 'a' shows any byte lost or
    // doubled where two pieces meet.
    const std::string out = RunCapture("head -c 10000 /dev/zero | tr '\\000' a", rc, &pieces);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, std::string(10000, 'a'));
    for (size_t n : pieces)
        EXPECT_LE(n, HostCommandOptions::kPieceMax);

    // A descriptor the server holds open without close-on-exec stays out.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard descriptors, which the command has open anyway; a lower
    // number would make the check below meaningless.
    ASSERT_GE(leaked, 3);
    const std::string check = "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi";
    EXPECT_EQ(RunCapture(check, rc), "closed\n");
    ::close(leaked);
    // Its own process group.
    EXPECT_EQ(RunCapture("[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own", rc), "own\n");
}

TEST(HostCommand, StopEndsTheGroupWithTermThenKill)
{
    // A stop that failed would leave the command its ten minutes: the
    // run's time-out reports it.
    for (const char* command : {"sleep 600", "trap '' TERM; sleep 600; sleep 600"}) {
        // Written by the stopper thread while RunHostCommand reads it through stopRequested, hence
        // atomic.
        std::atomic<bool> stop{false};
        HostCommandOptions options;
        options.stopRequested = [&] { return stop.load(); };
        // A short grace keeps the second command quick. It ignores TERM, and its sleep inherits
        // that, so it lasts until KILL follows.
        options.graceMs = 200;
        std::thread stopper([&] {
            // Gives the command time to start, so that the stop meets a running process.
            std::this_thread::sleep_for(100ms);
            stop = true;
        });
        const int rc = RunHostCommand(command, options);
        stopper.join();
        // 143 stands for an end by TERM, 137 for an end by KILL.
        EXPECT_TRUE(rc == 128 + 15 || rc == 128 + 9) << command << " rc " << rc;
    }
    // A process the shell left behind does not hold the command open (it is
    // ended here by its pid).
    int rc = -1;
    // The background sleep inherits the output descriptor, so waiting for the end of the output
    // alone would take its 600 seconds. The command prints the pid of that sleep.
    const std::string pid = RunCapture("sleep 600 & echo $!", rc);
    EXPECT_EQ(rc, 0);
    const long child = std::strtol(pid.c_str(), nullptr, 10);
    // Text without a number gives 0, and kill with pid 0 would signal the test's own process
    // group.
    ASSERT_GT(child, 1);
    // Success also shows that the sleep was still alive after the command had returned.
    EXPECT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
}

// ---- The system exit ----

TEST_F(RexxRunTimeTest, ExitSaysTraceAndTerminalReads)
{
    std::string text = "ABC";
    RXSIOSAY_PARM say{Arg(text)};
    EXPECT_EQ(RexxIoExit(RXSIO, RXSIOSAY, reinterpret_cast<PEXIT>(&say)), RXEXIT_HANDLED);
    RXSIOTRC_PARM trc{Arg(text)};
    EXPECT_EQ(RexxIoExit(RXSIO, RXSIOTRC, reinterpret_cast<PEXIT>(&trc)), RXEXIT_HANDLED);
    // SAY and trace output both arrive through KvnSay, in call order.
    EXPECT_EQ(rexx.says, (std::vector<std::string>{"ABC", "ABC"}));

    // A 300-character line gives its first 255.
    rexx.pullLine = std::string(300, 'p');
    Result line;
    RXSIOTRD_PARM trd{line.rx};
    EXPECT_EQ(RexxIoExit(RXSIO, RXSIOTRD, reinterpret_cast<PEXIT>(&trd)), RXEXIT_HANDLED);
    // The parameter block holds a copy of the RXSTRING. The exit sets the length there, so it is
    // copied back before Text reads it; the old length would still be 256.
    line.rx = trd.rxsiotrd_retc;
    EXPECT_EQ(line.Text(), std::string(255, 'p'));

    rexx.pullLine = "short";
    Result dbg;
    RXSIODTR_PARM dtr{dbg.rx};
    RexxIoExit(RXSIO, RXSIODTR, reinterpret_cast<PEXIT>(&dtr));
    dbg.rx = dtr.rxsiodtr_retc;
    EXPECT_EQ(dbg.Text(), "short");

    rexx.pullLine.reset(); // a cancelled read
    Result none;
    RXSIOTRD_PARM cancelled{none.rx};
    // A cancelled read counts as handled and gives an empty line, unlike the read of a detached
    // script, which raises an error.
    EXPECT_EQ(RexxIoExit(RXSIO, RXSIOTRD, reinterpret_cast<PEXIT>(&cancelled)), RXEXIT_HANDLED);
    EXPECT_EQ(cancelled.rxsiotrd_retc.strlength, 0u);
}

TEST_F(RexxRunTimeTest, ExitRunsHostCommandsWithReturnCodeAndConditions)
{
    // error and failure are the two condition flags: an ordinary non-zero code such as 1 sets the
    // first, and 127 sets both.
    struct Case {
        std::string command;
        std::string rc;
        unsigned error;
        unsigned failure;
    } cases[] = {
        {"echo hi", "0", 0, 0},
        {"/bin/false", "1", 1, 0},
        {"no-such-command-kvn", "127", 1, 1},
    };
    for (const Case& c : cases) {
        rexx.says.clear();
        Result rc;
        // Zeroed so that a flag the exit leaves alone reads as 0.
        RXCMDHST_PARM parm{};
        parm.rxcmd_command = Arg(c.command);
        parm.rxcmd_retc = rc.rx;
        EXPECT_EQ(RexxIoExit(RXCMD, RXCMDHST, reinterpret_cast<PEXIT>(&parm)), RXEXIT_HANDLED);
        rc.rx = parm.rxcmd_retc;
        EXPECT_EQ(rc.Text(), c.rc) << c.command;
        EXPECT_EQ(parm.rxcmd_flags.rxfcerr, c.error) << c.command;
        EXPECT_EQ(parm.rxcmd_flags.rxfcfail, c.failure) << c.command;
        // The command's output reaches the console through KvnSay with its line end kept. The
        // other rows are not compared, as the shell's own message may be among their output.
        if (c.command == "echo hi") {
            EXPECT_EQ(rexx.says, (std::vector<std::string>{"hi\n"}));
        }
    }

    // A halt stops a running command.
    std::thread halter([&] {
        // The wait lets the command start first; a halt that comes earlier takes the path tested
        // further down and gives 127.
        std::this_thread::sleep_for(100ms);
        rexx.request.CancelForHalt();
    });
    Result rc;
    RXCMDHST_PARM parm{};
    std::string command = "sleep 600";
    parm.rxcmd_command = Arg(command);
    parm.rxcmd_retc = rc.rx;
    RexxIoExit(RXCMD, RXCMDHST, reinterpret_cast<PEXIT>(&parm));
    halter.join();
    rc.rx = parm.rxcmd_retc;
    // 128 + 15: the halt ended the sleep with TERM.
    EXPECT_EQ(rc.Text(), "143");

    // A halt that came before the command: nothing is started.
    rexx.says.clear();
    rexx.request.CancelForHalt();
    Result late;
    RXCMDHST_PARM after{};
    std::string echo = "echo never";
    after.rxcmd_command = Arg(echo);
    after.rxcmd_retc = late.rx;
    RexxIoExit(RXCMD, RXCMDHST, reinterpret_cast<PEXIT>(&after));
    late.rx = after.rxcmd_retc;
    // A run of echo would have given 0 and some output, so 127 with nothing said shows that it was
    // not started.
    EXPECT_EQ(late.Text(), "127");
    EXPECT_TRUE(rexx.says.empty());
}

TEST_F(RexxRunTimeTest, DetachedScriptHaltsItsThreadInsteadOfEndingIt)
{
    source.detached = true;
    std::string text = "x";
    RXSIOSAY_PARM say{Arg(text)};
    // Output is dropped, not failed: the report of a failed write would come
    // back through the exit and nest until the stack ran out. A read fails.
    EXPECT_EQ(RexxIoExit(RXSIO, RXSIOSAY, reinterpret_cast<PEXIT>(&say)), RXEXIT_HANDLED);
    RXSIOTRC_PARM trace{Arg(text)};
    EXPECT_EQ(RexxIoExit(RXSIO, RXSIOTRC, reinterpret_cast<PEXIT>(&trace)), RXEXIT_HANDLED);
    RXSIOTRD_PARM read{};
    EXPECT_EQ(RexxIoExit(RXSIO, RXSIOTRD, reinterpret_cast<PEXIT>(&read)), RXEXIT_RAISE_ERROR);
    Result result;
    EXPECT_EQ(Call(KvnWhoAmI, {}, result), 40u);
    // One halt for each of the four calls above: SAY, trace, read and KvnWhoAmI. Each asks for the
    // script anew and finds it detached.
    EXPECT_EQ(source.halts, 4);
    EXPECT_TRUE(rexx.says.empty());
}

// ---- Console and program functions ----

TEST_F(RexxRunTimeTest, RefusedCalls)
{
    // rc is what the handler itself returns, where non-zero tells the interpreter that the call
    // failed. The result text is not looked at.
    struct Case {
        const char* what;
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        ULONG rc;
    } cases[] = {
        {"KVN_SAY none", KvnSay, {}, 40},
        {"KVN_SAY two", KvnSay, {"a", "b"}, 40},
        {"KVN_KBHIT one", KvnKbHit, {"x"}, 40},
        {"KVN_CLS one", KvnCls, {"x"}, 40},
        {"KVN_WHOAMI one", KvnWhoAmI, {"x"}, 40},
        {"KVN_WHOIS none", KvnWhoIs, {}, 40},
        {"KVN_WHOIS negative", KvnWhoIs, {"-1"}, 26},
        {"KVN_GETOWNER two", KvnGetOwner, {"1", "2"}, 40},
        {"KVN_START_PROGRAM none", KvnStartProgram, {}, 40},
        {"KVN_STOP_PROGRAM none", KvnStopProgram, {}, 40},
        {"KVN_SUSPEND negative", KvnSuspend, {"-1"}, 40},
        {"KVN_SUSPEND empty", KvnSuspend, {""}, 40},
        {"KVN_SUSPEND none", KvnSuspend, {}, 40},
        {"KVN_CRASH none", KvnCrash, {}, 40},
    };
    for (const Case& c : cases) {
        Result result;
        EXPECT_EQ(Call(c.handler, c.args, result), c.rc) << c.what;
    }
    // The refused KVN_SUSPEND rows were turned down before the script was asked to wait.
    EXPECT_TRUE(rexx.suspends.empty());
}

TEST_F(RexxRunTimeTest, ResultsOfTheConsoleAndProgramFunctions)
{
    // Each handler here returns 0, so trouble shows in the result text instead, such as "1" for a
    // start without a program name or an empty text for an unknown handle.
    struct Case {
        const char* what;
        RexxFunctionHandler* handler;
        std::vector<std::string> args;
        std::string result;
    } cases[] = {
        {"say", KvnSay, {"text\x01"}, "0"},
        {"say empty", KvnSay, {""}, "0"},
        {"kbhit none", KvnKbHit, {}, "-1"},
        {"cls", KvnCls, {}, "0"},
        {"whoami", KvnWhoAmI, {}, "42"},
        {"whois own", KvnWhoIs, {"42"}, "test.rex a b 07DEC2026 14:05:09 Running"},
        {"whois other", KvnWhoIs, {"5"}, "test.rex 07DEC2026 14:05:09 "},
        {"whois unknown", KvnWhoIs, {"9"}, ""},
        {"whois empty", KvnWhoIs, {""}, ""},
        {"getowner own", KvnGetOwner, {}, "alice"},
        {"getowner other", KvnGetOwner, {"5"}, "bob"},
        {"getowner unknown", KvnGetOwner, {"9"}, ""},
        {"start", KvnStartProgram, {"  other.rex  a b"}, "0"},
        {"start bare", KvnStartProgram, {"solo.rex"}, "0"},
        {"start empty", KvnStartProgram, {"   "}, "1"},
        {"stop unknown", KvnStopProgram, {"9"}, "0"},
        {"stop refused", KvnStopProgram, {"7"}, "1"},
        {"suspend 0", KvnSuspend, {"0"}, "0"},
        {"suspend 5", KvnSuspend, {"5"}, "0"},
        {"ansi invalid", KvnAnsi, {"x"}, "1"},
        {"ansi none", KvnAnsi, {}, "1"},
        {"ansi two", KvnAnsi, {"0", "1"}, "1"},
        {"crash", KvnCrash, {"anything"}, "0"},
    };
    for (const Case& c : cases) {
        Result result;
        EXPECT_EQ(Call(c.handler, c.args, result), 0u) << c.what;
        EXPECT_EQ(result.Text(), c.result) << c.what;
    }
    EXPECT_EQ(rexx.apiSays, (std::vector<std::string>{"text\x01"})) << "an empty text writes nothing";
    // Leading blanks are dropped and the blanks after the program name separate it from its
    // parameters: "  other.rex  a b" gives "other.rex" and "a b". The blank-only text starts
    // nothing.
    EXPECT_EQ(rexx.starts, (std::vector<std::string>{"other.rex|a b", "solo.rex|"}));
    EXPECT_EQ(rexx.stops, (std::vector<int>{9, 7}));
    EXPECT_EQ(rexx.suspends, (std::vector<long>{5})) << "0 returns at once";
    // The invalid 'x' is still passed on, while a call with no argument or with two becomes the
    // query ' '. That makes three entries, which the size check at the end builds on.
    EXPECT_EQ(rexx.ansiOptions, (std::vector<char>{'x', ' ', ' '}));

    // A typed character comes back as its decimal code, 65 for 'A'; the table above had 0, no key,
    // which gives "-1".
    rexx.kbhit = 'A';
    Result key;
    Call(KvnKbHit, {}, key);
    EXPECT_EQ(key.Text(), "65");

    rexx.shuttingDown = true;
    Result ansi;
    Call(KvnAnsi, {"1"}, ansi);
    EXPECT_EQ(ansi.Text(), "-1");
    EXPECT_EQ(rexx.ansiOptions.size(), 3u) << "no switch while the script shuts down";
}

// Uses no fixture, so no scope binds a source here. It also relies on the scopes of earlier tests
// having put back the null that the thread began with.
TEST(RexxRunTime, NoScriptOnTheThread)
{
    EXPECT_EQ(GetRexxRunTime(), nullptr);
    Result result;
    EXPECT_EQ(Call(KvnWhoAmI, {}, result), 40u);
}

} // namespace
