// Real programs on Regina through the manager, each with a console device
// of its own: SAY and PULL through the system exit, host commands through
// the shell, the console and program functions, and halts that end a
// suspend or a console read at once.
#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "basui/kvn_os.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "host/device_rexx.h"
#include "host/rexx_console_script.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_thread.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_notf_standin.h"
#include "rexx/rexx_script_request.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

namespace {

using namespace std::chrono_literals;

// The session side of a console device: an ANSI flag.
class FakeSession final : public CDeviceRexxSession {
public:
    int GetAnsiEmulation() const override { return ansi; }
    void SetAnsiEmulation(int on) override { ansi = on; }
    bool IsShuttingDown() const override { return false; }
    // Atomic because the script's worker thread reaches it through the device while other threads
    // may hold the console.
    std::atomic<int> ansi{1};
};

// A console as the host component gives one, with a device.
class DeviceConsole final : public IRexxBinder {
public:
    // Connects both sides of the device, the session and the script, so that it is usable as soon
    // as the binder pointer is handed to the script.
    DeviceConsole(int handle, IRexxConsoleScript* script) : m_handle(handle), m_script(script)
    {
        device.BindEmulRexx(&session);
        device.BindRexx(script);
    }
    uint32_t BinderKind() const override { return KV_EMUL_REXX; }
    int BinderSessionHandle() const override { return m_handle; }
    // What the script wrote so far (taken from the device).
    std::string TakeOutput()
    {
        // Reads in pieces of up to 1024 bytes until a read brings nothing. The output is consumed,
        // so a second call returns only what was written since.
        std::string all;
        char buffer[1024];
        for (;;) {
            device.CancelBlockingRead(); // no wait when nothing is there
            const size_t n = device.Read(buffer, sizeof buffer);
            if (n == 0)
                return all;
            all.append(buffer, n);
        }
    }

    CDeviceRexx device;
    FakeSession session;
    const int m_handle;
    IRexxConsoleScript* const m_script;
};

// The hook through which CRexx gets its device from a binder. A binder of another type, or a null
// one, gives null.
CDeviceRexx* FindDevice(IRexxBinder* binder)
{
    auto* console = dynamic_cast<DeviceConsole*>(binder);
    return console ? &console->device : nullptr;
}

// What a test keeps of a script's end, copied out because the script information itself is freed
// in dispatch.
struct EndNote {
    std::string name;
    int32_t code;
};

// Plays the server manager, the host component, the users component and the
// application component.
class Recorder final : public kvn::MessageThread {
public:
    Recorder() { create(false); }
    ~Recorder() override
    {
        // The thread must have left dispatch before the members go, so the destructor posts the
        // quit message and waits up to 30 seconds for the queue to end.
        post(kQuit);
        queue().waitEnded(30000);
    }

    // Runs the predicate under m_lock, so predicates may read the recorded lists directly. The
    // predicate is tested before the deadline, and false means that the time ran out.
    template <typename Pred>
    bool WaitUntil(Pred pred, std::chrono::seconds limit = 60s)
    {
        std::unique_lock lock(m_lock);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Messages wake this at once through dispatch. The 20 ms limit serves conditions that
            // come without a message, such as a device that begins to pull or a new log line.
            m_cv.wait_for(lock, 20ms);
        }
        return true;
    }
    // Returns a copy, which stays usable without the lock, or nothing on a timeout. The name is
    // the display name, such as "cmds.rex (1)".
    std::optional<EndNote> WaitForEnd(const std::string& name)
    {
        std::optional<EndNote> found;
        WaitUntil([&] {
            for (const EndNote& e : ends)
                if (e.name == name) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Looks through every state recorded so far, so a state the script has already left still
    // counts.
    bool WaitForState(const std::string& name, uint32_t state)
    {
        return WaitUntil([&] {
            for (const auto& [n, s] : states)
                if (n == name && s == state)
                    return true;
            return false;
        });
    }
    // The console of the script with that display name, once bound.
    DeviceConsole* Console(const std::string& name)
    {
        // The pointer stays valid while further scripts start: the vector may move its
        // unique_ptrs, but the consoles stay where they are until the Recorder is destroyed. A
        // timeout gives null.
        DeviceConsole* found = nullptr;
        WaitUntil([&] {
            for (auto& c : m_consoles)
                if (c->m_script->GetScriptName() == name) {
                    found = c.get();
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<EndNote> ends;                             // under m_lock
    bool shutNotified = false;                             // under m_lock
    std::vector<std::pair<std::string, uint32_t>> states;  // under m_lock

protected:
    void dispatch(const kvn::Message& m) override
    {
        // Handled before the lock is taken, as it touches no recorded data.
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        // Held for the whole message, so a waiting test sees either all of a message's effects or
        // none.
        std::lock_guard lock(m_lock);
        switch (m.id) {
        case ACP_HOSTMGR_BINDREXX: {
            auto* script = reinterpret_cast<IRexxConsoleScript*>(m.wParam);
            // Session handles count from 100, so the first script bound gets 100 and the second
            // 101. They differ from the scripts' own handles, which start at 1.
            m_consoles.push_back(std::make_unique<DeviceConsole>(100 + static_cast<int>(m_consoles.size()), script));
            // The pointer travels as an integer, so it is cast to IRexxBinder first; the receiver
            // can then turn the integer back into exactly that type.
            script->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY,
                                         reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(m_consoles.back().get())),
                                         1);
            break;
        }
        case ACP_SVRMGR_SHUTNOTIFY:
            if (m.wParam == KVCID_REXX)
                shutNotified = true;
            break;
        case ACP_HOSTMGR_DETACHREXX:
            // Confirms the detach at once, since no real host component is there to do it.
            reinterpret_cast<CRexx*>(m.wParam)->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, KV_EMUL_REXX, 1);
            break;
        case ACP_MESSAGE_SCRSTATUSUPDATE: {
            auto* status = reinterpret_cast<CAcpScriptStatus*>(m.wParam);
            // Name and state are copied before the message is released on the next line.
            states.emplace_back(status->GetScriptName(), status->GetScriptState());
            status->Release();
            break;
        }
        case ACP_APPMGR_SCRIPTFAILED:
        case ACP_APPMGR_SCRIPTCOMPLETED:
        case ACP_REQUESTOR_STARTSCRIPTNOTIFY: {
            // Takes ownership in all three cases, so the information is freed here even when only
            // the start is being reported.
            std::unique_ptr<CRexxScriptInfo> info(reinterpret_cast<CRexxScriptInfo*>(m.wParam));
            // A start notice is no end: only completed and failed scripts enter the list.
            if (m.id != ACP_REQUESTOR_STARTSCRIPTNOTIFY)
                ends.push_back({info->m_strDisplayName, info->m_lCompletionCode});
            break;
        }
        default:
            break;
        }
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::recursive_mutex m_lock;
    // The _any form is needed because std::condition_variable works only with std::mutex.
    std::condition_variable_any m_cv;
    std::vector<std::unique_ptr<DeviceConsole>> m_consoles;
};

// What the authority hook installed in SetUp answers. The hook reads it at each call, so a test
// can grant the authority halfway through.
bool s_managesAll = false;

// Runs a real CRexxMgr with a Recorder in place of the components around it. Each test writes its
// programs into a temporary folder, starts them through the manager's queue and checks the console
// output, the recorded states and the log.
class RexxConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        CKvnOs::s_strRexxVersion = "3.6";
        SetServerStopping(false);
        s_evServerInitialized.set();
        m_scripts = kvn_test::MakeTempFolder();
        // Hooks and component threads are put in place before the manager starts, because its
        // scripts bind their consoles through them.
        CRexx::SetUserMgrRunning([] { return true; });
        CRexx::SetConsoleDeviceFinder(&FindDevice);
        s_managesAll = false;
        CRexxMgr::SetManagesAllScripts([](const std::string&) { return s_managesAll; });
        // One thread stands for four destinations, so dispatch tells messages apart by their id
        // alone.
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
            RegisterComponentThread(dest, rec.threadId());
        ASSERT_TRUE(notf.Init());
        mgr = std::make_unique<CRexxMgr>();
        mgr->SetProgramFolder(KVN_REXXZO_DIR);
        mgr->SetScriptsFolder(m_scripts);
        mgr->SetInterpreterType('R');
        mgr->SetAutoexecDelay(0);
        ASSERT_TRUE(mgr->Init());
        // A shared handle of its own, so that the end of the manager's thread can still be awaited
        // during the tear-down.
        m_mgrQueue = mgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, 0, 0));
        // Scripts are started only once the interpreter is ready.
        ASSERT_TRUE(rec.WaitUntil([] { return CRexxMgr::IsInterpreterReady(); }));
    }

    void TearDown() override
    {
        if (HasFailure() || std::getenv("KVN_DUMP_LOG")) {
            const std::string text = log.Text();
            // Keeps the last 20000 characters, where the cause of a failure is most likely to
            // stand.
            std::cout << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << std::endl;
        }
        // A manager that did not reach the running state gets no shutdown message, since the
        // notice awaited below might not come.
        if (mgr && mgr->GetState() == MGR_STATE_RUNNING) {
            ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
            rec.WaitUntil([&] { return rec.shutNotified; });
        }
        // The shutdown notice comes from a thread that is still running, so its queue must end
        // before the manager is destroyed.
        if (mgr && m_mgrQueue)
            m_mgrQueue->waitEnded(30000);
        mgr.reset();
        // Done after the manager is gone, so that its last messages still find the Recorder.
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
            UnregisterComponentThread(dest, rec.threadId());
        CRexx::SetUserMgrRunning(nullptr);
        CRexx::SetConsoleDeviceFinder(nullptr);
        CRexxMgr::SetManagesAllScripts(nullptr);
        std::filesystem::remove_all(m_scripts);
    }

    void Write(const std::string& name, const std::string& text)
    {
        kvn_test::WriteFile(m_scripts + "/" + name, text);
    }

    // Only posts the start and returns. The manager takes over the information, and dispatch frees
    // it when it comes back with an end report.
    void Start(const std::string& name, const std::string& parameters = "", const std::string& owner = "tester")
    {
        auto* info = new CRexxScriptInfo(name, parameters, owner);
        info->m_lAlertEmitter = 1; // end reports to the application component
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)));
    }

    // The manager again, its scripts' timers on a clock that never moves.
    void RestartOnManualClock()
    {
        ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
        ASSERT_TRUE(rec.WaitUntil([&] { return rec.shutNotified; }));
        // The old manager must be completely gone before a second one is set up.
        m_mgrQueue->waitEnded(30000);
        mgr.reset();
        // Cleared so that TearDown waits for the second manager's notice and is not satisfied by
        // the first one's.
        rec.shutNotified = false;
        mgr = std::make_unique<CRexxMgr>();
        mgr->SetProgramFolder(KVN_REXXZO_DIR);
        mgr->SetScriptsFolder(m_scripts);
        mgr->SetInterpreterType('R');
        mgr->SetAutoexecDelay(0);
        mgr->SetThreadClock(&manual);
        ASSERT_TRUE(mgr->Init());
        // Without this TearDown would wait on the first manager's queue, which has already ended.
        m_mgrQueue = mgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, 0, 0));
        ASSERT_TRUE(rec.WaitUntil([] { return CRexxMgr::IsInterpreterReady(); }));
    }

    // Runs a program to its end: its console output.
    std::string Run(const std::string& name, const std::string& display, const std::string& parameters = "")
    {
        // The display name is the file name with the script's handle, and handles follow the order
        // of starts within a test: the second program run is "trace.rex (2)".
        Start(name, parameters);
        DeviceConsole* console = rec.Console(display);
        EXPECT_TRUE(console);
        // Waiting for the end first makes the output taken below complete.
        auto end = rec.WaitForEnd(display);
        EXPECT_TRUE(end);
        return console ? console->TakeOutput() : std::string();
    }

    // The script's request, once the manager lists it.
    std::shared_ptr<CScriptRequest> Request(int handle)
    {
        // The shared pointer keeps the request usable after the script has ended. A timeout gives
        // null.
        std::shared_ptr<CScriptRequest> found;
        rec.WaitUntil([&] { return (found = mgr->FindScriptRequest(handle)) != nullptr; });
        return found;
    }

    kvn_test::LogCapture log;
    kvn::ManualClock manual; // outlives the manager
    Recorder rec;
    CRexxNotfStandIn notf;
    std::unique_ptr<CRexxMgr> mgr;
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
    std::string m_scripts;
};

// Halted programs leave Regina's per-thread memory to the leak check's scan
// under load: these run through rexxcon_halt_test with the check off.
class RexxConsoleHaltTest : public RexxConsoleTest {};
// GTEST_SKIP returns from the function it stands in, so this has to be used directly in the test
// body, before any script is started.
#define KVN_REXX_HALT_GATE()                                                   \
    if (!std::getenv("KVN_REXX_HALT"))                                         \
    GTEST_SKIP() << "run through rexxcon_halt_test (KVN_REXX_HALT=1)"

TEST_F(RexxConsoleTest, SayAndHostCommandsReachTheConsole)
{
    const std::string out = m_scripts + "/out.txt";
    Write("cmds.rex",
          "trace off\n"
          "parse arg dir\n"
          "say 'ABC'\n"
          "'echo hi'\n"
          "say 'rc='rc\n"
          "'/bin/false'\n"
          "say 'rc='rc\n"
          "'no-such-command-kvn 2>/dev/null'\n"
          "say 'rc='rc\n"
          "'echo x >' dir'/out.txt'\n"
          "say 'rc='rc\n"
          "signal on error name failed\n"
          "'no-such-command-kvn 2>/dev/null'\n"
          "exit 0\n"
          "failed: say 'ERROR' rc\n"
          "exit 0\n");
    const std::string text = Run("cmds.rex", "cmds.rex (1)", m_scripts);
    // The echo's own newline is kept and a CR LF follows it, hence "hi\n\r\n". A command without
    // output adds no line. 127 is the shell's code for a command it cannot find, and the last one
    // arrives through SIGNAL ON ERROR. The redirected echo shows up only in the file.
    EXPECT_EQ(text, "ABC\r\nhi\n\r\nrc=0\r\nrc=1\r\nrc=127\r\nrc=0\r\nERROR 127\r\n");
    std::ifstream file(out);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "x");

    // Trace output goes to the console too.
    Write("trace.rex", "trace r\nx = 1\n");
    // TRACE R shows each clause with the *-* mark before running it, so the assignment's source
    // must appear on the console.
    EXPECT_NE(Run("trace.rex", "trace.rex (2)").find("*-* x = 1"), std::string::npos);
}

TEST_F(RexxConsoleTest, ATracedCommandShowsItsOwnCodeAndStillRaisesError)
{
    // The exit flags a command that ended with 3 as an error; the trace on
    // the console shows the 3, and SIGNAL ON ERROR still catches the next.
    Write("codes.rex",
          "trace e\n"
          "'exit 3'\n"
          "say 'rc='rc\n"
          "'/bin/true'\n"
          "signal on error name failed\n"
          "'exit 4'\n"
          "exit 0\n"
          "failed: say 'ERROR' rc\n"
          "exit 0\n");
    const std::string text = Run("codes.rex", "codes.rex (1)");
    // The trace line must stand directly before the script's own line, which shows that both carry
    // the same code and keep their order.
    EXPECT_NE(text.find("       +++ RC=3 +++\r\nrc=3\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("       +++ RC=4 +++\r\nERROR 4\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("RC=1 "), std::string::npos) << text;
    EXPECT_EQ(text.find("true"), std::string::npos) << "a command ending with 0 is not traced: " << text;
}

// One program calls the functions in turn, and each SAY gives one line to compare by index. The
// numbers below therefore follow the order of the SAY clauses and shift if one is added.
TEST_F(RexxConsoleTest, ConsoleAndProgramFunctions)
{
    Write("other.rex", "parse arg p\nsay 'other got' p\n");
    Write("fns.rex",
          "call kvn_say 'raw'\n"
          "say\n"
          "say kvn_whoami()\n"
          "say kvn_whois(kvn_whoami())\n"
          "say kvn_getowner() '|' kvn_getowner(999) '|' kvn_whois(999) '|'\n"
          "say kvn_suspend(0)\n"
          "say kvn_start_program('  other.rex  a b') kvn_start_program('missing.rex') kvn_start_program('')\n"
          "say kvn_stop_program(999)\n"
          "say kvn_ansi('x') kvn_ansi('0') kvn_ansi() kvn_ansi('y', 'z') kvn_ansi('Y')\n"
          "say kvn_kbhit()\n"
          "signal on syntax name bad\n"
          "call kvn_suspend -1\n"
          "say 'not here'\n"
          "exit 0\n"
          "bad: say 'error' rc\n"
          "exit 0\n");
    // The last function's error ends the program with error 40.
    Write("fns2.rex", "signal on syntax name bad\nx = kvn_whois(-1)\nexit 0\nbad: say 'error' rc\nexit 0\n");
    const std::string text = Run("fns.rex", "fns.rex (1)");
    const std::string whoisPrefix = "fns.rex ";
    std::vector<std::string> lines;
    // Splits at CR LF and keeps an unfinished last line as well, so that it shows up in the
    // comparison.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_GE(lines.size(), 10u) << text;
    // The bare SAY after KVN_SAY supplies the CR LF that closes this line.
    EXPECT_EQ(lines[0], "raw") << "KVN_SAY adds no line end";
    EXPECT_EQ(lines[1], "1");
    EXPECT_EQ(lines[2].rfind(whoisPrefix, 0), 0u) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" Running")) << lines[2];
    // An unknown handle gives an empty string, and the blanks on both sides of it remain as two
    // spaces.
    EXPECT_EQ(lines[3], "tester |  |  |");
    EXPECT_EQ(lines[4], "0");
    // missing.rex counts as started because its request was posted; only the empty name is refused
    // with 1.
    EXPECT_EQ(lines[5], "0 0 1");
    EXPECT_EQ(lines[6], "0");
    EXPECT_EQ(lines[7], "1 0 0 0 1") << "x queries the setting, then off, query, query, on";
    // KVN_KBHIT on a console where nothing was typed.
    EXPECT_EQ(lines[8], "-1");
    // A negative delay raises the syntax condition, so the program jumps to bad and 'not here' is
    // never said.
    EXPECT_EQ(lines[9], "error 40");
    EXPECT_TRUE(log.Has("Invalid input parameter: x. Querying current AnsiEmulation setting"));

    // The started program got its parameters; the missing one fails.
    DeviceConsole* other = rec.Console("other.rex (2)");
    ASSERT_TRUE(other);
    ASSERT_TRUE(rec.WaitForState("other.rex (2)", REXX_STATE_DONE));
    EXPECT_EQ(other->TakeOutput(), "other got a b\r\n");
    // A program that cannot be found still gets a handle, here 3, and ends as failed.
    EXPECT_TRUE(rec.WaitForState("missing.rex (3)", REXX_STATE_FAILED));

    // Handle 4 follows because fns.rex, other.rex and missing.rex took 1 to 3, while the start
    // with an empty name took none.
    EXPECT_EQ(Run("fns2.rex", "fns2.rex (4)"), "error 40\r\n");
}

TEST_F(RexxConsoleTest, PullWaitsForATypedLineAndKvnSayIsCutAtTheBuffer)
{
    Write("pull.rex", "pull x\nsay 'got' x\nparse pull y\nsay length(y)\nparse pull z\nsay length(z)\n");
    Start("pull.rex");
    DeviceConsole* console = rec.Console("pull.rex (1)");
    ASSERT_TRUE(console);
    // Input is typed only once the script is reading, which proves that PULL really waits.
    ASSERT_TRUE(rec.WaitUntil([&] { return console->device.IsPulling(); }));
    // The carriage return ends the typed line. PULL turns it into upper case, so the script says
    // "got HELLO".
    console->device.Write("hello\r", 6);
    ASSERT_TRUE(rec.WaitUntil([&] { return console->device.IsPulling(); }));
    const std::string typed = std::string(300, 'a') + "\r";
    console->device.Write(typed.data(), typed.size());
    // A line longer than the read's whole buffer is cut inside it as well.
    ASSERT_TRUE(rec.WaitUntil([&] { return console->device.IsPulling() && console->device.GetInputCount() == 0; }));
    const std::string huge = std::string(4000, 'a') + "\r";
    console->device.Write(huge.data(), huge.size());
    ASSERT_TRUE(rec.WaitForEnd("pull.rex (1)"));
    // The console echoes what was typed.
    const std::string text = console->TakeOutput();
    // (the second line may be typed, and echoed, before "got HELLO" shows).
    EXPECT_NE(text.find("got HELLO\r\n"), std::string::npos) << text;
    // The second line had 300 letters but the script gets 255; the start of the third line's echo
    // follows.
    EXPECT_NE(text.find("\r\n255\r\naaaa"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(std::string(4000, 'a') + "\r\n255\r\n")) << text;

    Write("big.rex", "call kvn_say copies('a', 9000)\n");
    // Of the 9000 characters asked for, 8192 reach the console, without a line end.
    EXPECT_EQ(Run("big.rex", "big.rex (2)"), std::string(8192, 'a'));
}

// Plays the console reader by hand: the script must stay inside KVN_CLS until the test signals it.
TEST_F(RexxConsoleTest, ClsWaitsForTheConsoleReader)
{
    Write("cls.rex", "say kvn_cls()\n");
    Start("cls.rex");
    DeviceConsole* console = rec.Console("cls.rex (1)");
    ASSERT_TRUE(console);
    std::shared_ptr<CScriptRequest> request = Request(1);
    ASSERT_TRUE(request);
    // The device has been told to clear, and the next check makes sure the script's wait is
    // pending too, so the answers sent below meet it.
    ASSERT_TRUE(rec.WaitUntil([&] { return (console->device.GetCondition() & DEVRX_CLEAR_SCREEN) != 0; }));
    ASSERT_TRUE(rec.WaitUntil([&] { return request->PendingKind() == REQ_WAIT_CLS; }));
    // A prompt's answer meets no prompt wait: dropped (and released), the
    // clear's wait goes on.
    CAcpPromptResponse* answer = CAcpPromptResponse::CreateAcpPromptRequest(0, "yes", 0);
    ASSERT_TRUE(answer);
    // The message belongs to the script from here on, and GetResponseFromKvnPrompt releases it
    // even though its answer fits no wait.
    ASSERT_TRUE(console->m_script->PostAcpMessageToRexx(ACP_RESPONSE_KVNPROMPT, reinterpret_cast<uintptr_t>(answer), 0));
    // The log line proves that the answer was handled; checking the pending wait earlier could
    // pass merely because the message had not arrived yet.
    ASSERT_TRUE(rec.WaitUntil([&] { return log.Has("Answer of kind 258 dropped"); }));
    EXPECT_EQ(request->PendingKind(), REQ_WAIT_CLS);
    // The reader cleared the screen.
    console->device.TakeCondition();
    // This is the call a real reader makes after clearing. It matches the pending kind, so KvnCls
    // returns and the script says 0.
    EXPECT_TRUE(console->m_script->SignalRequestor());
    ASSERT_TRUE(rec.WaitForEnd("cls.rex (1)"));
    EXPECT_EQ(console->TakeOutput(), "0\r\n");
}

TEST_F(RexxConsoleHaltTest, AHaltEndsASuspendAndAConsoleReadAtOnce)
{
    KVN_REXX_HALT_GATE();
    // Replaces the manager before any script starts, since scripts get their timers' clock from
    // it.
    RestartOnManualClock();
    Write("suspend.rex", "call kvn_suspend 600000\nsay 'after'\n");
    Write("read.rex", "pull x\nsay 'after'\n");
    Start("suspend.rex");
    Start("read.rex");
    DeviceConsole* suspend = rec.Console("suspend.rex (1)");
    DeviceConsole* read = rec.Console("read.rex (2)");
    ASSERT_TRUE(suspend && read);
    std::shared_ptr<CScriptRequest> request = Request(1);
    ASSERT_TRUE(request);
    // Both scripts must be blocked before the halts are sent, or a halt could arrive before the
    // suspend or the read and prove nothing about ending them.
    ASSERT_TRUE(rec.WaitUntil([&] { return request->PendingKind() == REQ_SUSPEND; }));
    ASSERT_TRUE(rec.WaitUntil([&] { return read->device.IsPulling(); }));
    for (DeviceConsole* console : {suspend, read})
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_MESSAGE_SCRIPTOPERATION,
                                     static_cast<uintptr_t>(console->m_handle), 3));
    for (const char* name : {"suspend.rex (1)", "read.rex (2)"}) {
        auto end = rec.WaitForEnd(name);
        ASSERT_TRUE(end) << name;
        EXPECT_TRUE(rec.WaitForState(name, REXX_STATE_HALTED)) << name;
    }
    // The slow stop's timer never fires on the manual clock, and the suspend
    // lasts ten minutes: only the halt could end them.
    EXPECT_FALSE(log.Has("Slow script shutdown timer fired"));
    // A halted program must not go on to its next clause, so neither console may show the second
    // SAY.
    EXPECT_EQ(suspend->TakeOutput().find("after"), std::string::npos);
    EXPECT_EQ(read->TakeOutput().find("after"), std::string::npos);
}

// The target belongs to bob while the stopper runs as tester. The first attempt is refused with 1,
// and the second, with the authority granted, succeeds with 0.
TEST_F(RexxConsoleHaltTest, StopProgramNeedsTheSameOwnerOrTheAuthority)
{
    KVN_REXX_HALT_GATE();
    Write("target.rex", "call kvn_suspend 60000\nsay 'after'\n");
    Write("stopper.rex", "parse arg h\nsay kvn_stop_program(h)\n");
    Start("target.rex", "", "bob");
    std::shared_ptr<CScriptRequest> request = Request(1);
    ASSERT_TRUE(request);
    // The target has to be suspended in its script before anyone tries to stop it.
    ASSERT_TRUE(rec.WaitUntil([&] { return request->PendingKind() == REQ_SUSPEND; }));
    EXPECT_EQ(Run("stopper.rex", "stopper.rex (2)", "1"), "1\r\n") << "another owner's script";
    // The same call by the same owner now succeeds, so the authority alone makes the difference.
    s_managesAll = true;
    EXPECT_EQ(Run("stopper.rex", "stopper.rex (3)", "1"), "0\r\n");
    // The target's suspend would last a minute, and the halted state checked next shows that it
    // did not simply run to its end.
    ASSERT_TRUE(rec.WaitForEnd("target.rex (1)"));
    EXPECT_TRUE(rec.WaitForState("target.rex (1)", REXX_STATE_HALTED));
}

} // namespace
