// The notification component with its threads: its start and stop alone,
// a stop that comes during its start, binds refused while the server
// stops, releases of handlers already gone, and real scripts on Regina
// (through the REXX manager) whose handlers and voice bindings come back
// at the component's stop, and whose mail exchange runs inside the
// script's bracket and is cancelled by the detach request.
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "basui/kvn_os.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "host/rexx_console_script.h"
#include "notf/mail_asst.h"
#include "notf/mail_handler.h"
#include "notf/notf_mgr.h"
#include "notf/notf_test_support.h"
#include "notf/voice.h"
#include "notf/voice_asst.h"
#include "platform/message_thread.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <optional>

namespace {

using namespace std::chrono_literals;
using notftest::Eventually;

// The smallest binder that can stand for a console: it has a kind and a session handle, and shows
// nothing.
class FakeConsole final : public IRexxBinder {
public:
    explicit FakeConsole(int handle) : m_handle(handle) {}
    uint32_t BinderKind() const override { return KV_EMUL_REXX; }
    int BinderSessionHandle() const override { return m_handle; }

private:
    int m_handle;
};

// Plays the server manager, the host, users and application components:
// records what they are posted, gives scripts their consoles and takes
// them back.
class Recorder final : public kvn::MessageThread {
public:
    Recorder() { create(false); }
    ~Recorder() override
    {
        // The thread has to end before the members go, since dispatch uses the lock and the lists
        // until it has handled kQuit.
        post(kQuit);
        queue().waitEnded(30000);
    }

    // Looks through everything recorded so far, so a message that came before the call is found as
    // well as one that comes during it. The wParam tells components apart: the notification and
    // the REXX component both answer with ACP_SVRMGR_INITNOTIFY, one with KVCID_NOTF and the other
    // with KVCID_REXX. The result is empty when the wait runs out.
    std::optional<kvn::Message> WaitFor(uint32_t id, uintptr_t wParam)
    {
        std::optional<kvn::Message> found;
        Eventually([&] {
            // Taken anew for each look, so that dispatch can record messages between two looks.
            std::lock_guard lock(m_lock);
            for (const kvn::Message& m : m_messages)
                if (m.id == id && m.wParam == wParam) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Counts over the whole record without waiting. Nothing is ever removed from it, so a second
    // answer from a component shows up as 2.
    size_t Count(uint32_t id, uintptr_t wParam)
    {
        std::lock_guard lock(m_lock);
        size_t n = 0;
        for (const kvn::Message& m : m_messages)
            n += m.id == id && m.wParam == wParam;
        return n;
    }
    // The scripts in the order their consoles were asked for.
    std::vector<CRexx*> Scripts()
    {
        std::lock_guard lock(m_lock);
        return m_scripts;
    }
    std::vector<std::string> Names()
    {
        std::lock_guard lock(m_lock);
        return m_names;
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        // Held for the whole message, so a reader sees the script, its name, its console and the
        // message itself appear together.
        std::lock_guard lock(m_lock);
        switch (m.id) {
        case ACP_HOSTMGR_BINDREXX: {
            // The integer has to go back to the interface type it is read as here before
            // dynamic_cast moves on to CRexx; with several bases the two addresses can differ.
            auto* script = reinterpret_cast<IRexxConsoleScript*>(m.wParam);
            m_scripts.push_back(dynamic_cast<CRexx*>(script));
            m_names.push_back(script->GetScriptName());
            // The handles run 100, 101 and so on, taken from the list's size before the new
            // console is added. Each console is allocated by itself, so its address stays good
            // when the vector grows.
            m_consoles.push_back(std::make_unique<FakeConsole>(100 + static_cast<int>(m_consoles.size())));
            // The cast to IRexxBinder comes before the pointer becomes an integer, for the same
            // reason: the integer carries no type that could adjust the address later.
            script->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY,
                                         reinterpret_cast<uintptr_t>(static_cast<IRexxBinder*>(m_consoles.back().get())),
                                         1);
            break;
        }
        case ACP_HOSTMGR_DETACHREXX:
            reinterpret_cast<CRexx*>(m.wParam)->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, KV_EMUL_REXX, 1);
            break;
        case ACP_MESSAGE_SCRSTATUSUPDATE:
            // The message brings a reference that its receiver has to give up. The copy recorded
            // below keeps the pointer as a number to compare, not one to follow.
            reinterpret_cast<CAcpScriptStatus*>(m.wParam)->Release();
            break;
        default:
            break;
        }
        m_messages.push_back(m);
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::vector<kvn::Message> m_messages;
    std::vector<std::unique_ptr<FakeConsole>> m_consoles;
    std::vector<CRexx*> m_scripts;
    std::vector<std::string> m_names;
};

// Counts the places where the text starts before the given end. The search moves on by one
// character, so overlapping finds count too: "aa" is in "aaa" twice. With the position of a log
// line as the end, a test counts just what was logged ahead of that line.
size_t CountOf(const std::string& text, const std::string& what, size_t end = std::string::npos)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos && at < end; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Sends the messages for the server, host, user and application managers to one Recorder, so a
// test can run the notification component without those managers. A component's answers are then
// read from rec and its steps from log.
class NotfMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The flag is shared by the whole process; left set by an earlier test, it would make this
        // one's binds be refused.
        SetServerStopping(false);
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
            RegisterComponentThread(dest, rec.threadId());
    }
    void TearDown() override
    {
        if (HasFailure() || std::getenv("KVN_DUMP_LOG")) {
            const std::string text = log.Text();
            // Prints the last 20000 characters: of 25000 the first 5000 are left out. The
            // comparison keeps the unsigned subtraction from wrapping on a shorter log.
            std::cout << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << std::endl;
        }
        SetServerStopping(false);
        for (uint32_t dest : {KVDEST_SVRMGR, KVDEST_HOSTMGR, KVDEST_USERMGR, KVDEST_APPMGR})
            UnregisterComponentThread(dest, rec.threadId());
    }

    // Hands out the manual thread's messages until the condition holds.
    bool Pump(CKvnThread* thread, const std::function<bool()>& condition)
    {
        // A manual thread handles messages only when it is run from here, so the queue is worked
        // off before each look at the condition.
        return Eventually([&] {
            thread->runUntilIdle();
            return condition();
        });
    }

    // Declared before rec and so destroyed after it: the recorder's thread has ended by the time
    // the log capture goes.
    kvn_test::LogCapture log;
    Recorder rec;
};

TEST_F(NotfMgrTest, WithoutScriptsTheComponentStartsAndStopsAtOnce)
{
    CNotfMgr mgr;
    ASSERT_TRUE(mgr.Init());
    // Fetched while the thread is there; the handle is what the test waits on after the component
    // has stopped.
    auto queue = mgr.GetThread()->GetQueueHandle();
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_INITSYSTEM, 0, 0));
    auto started = rec.WaitFor(ACP_SVRMGR_INITNOTIFY, KVCID_NOTF);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->lParam, 1);
    // Until the voice library exists every voice function hears none.
    EXPECT_EQ(CNotfMgr::BindVoice(), nullptr);
    EXPECT_TRUE(log.Has("Voice DLL load failed. Voice functions not available"));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_SHUTSYSTEM, 0, 0));
    auto stopped = rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_NOTF);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->lParam, 1);
    // The stop's answer is posted before the thread has ended, so the log and the component's
    // registration are checked only after this wait.
    EXPECT_TRUE(queue->waitEnded(30000));
    const std::string text = log.Text();
    EXPECT_NE(text.find("ShutNotify received from CMailAsst"), std::string::npos);
    EXPECT_NE(text.find("ShutNotify received from CVoiceAsst"), std::string::npos);
    EXPECT_NE(text.find("** Thread"), std::string::npos);
    EXPECT_EQ(GetComponentThread(KVDEST_NOTFMGR), 0u);
}

TEST_F(NotfMgrTest, AStopDuringTheStartRunsRightAfterTheLastPartStartedAndStaleReleasesChangeNothing)
{
    // With a manual thread the test can queue all its messages before the first is handled, so the
    // stop stands right behind the start on every run.
    CNotfMgr mgr(CComponentMgr::ThreadMode::Manual);
    ASSERT_TRUE(mgr.Init());
    CKvnThread* thread = mgr.GetManualThread();
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_INITSYSTEM, 0, 0));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_SHUTSYSTEM, 0, 0));
    // A release for a handler that no longer exists.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_MAILHNDLR_DETACHREXX, 0x1234, 0));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY, 0x1234, 0));
    ASSERT_TRUE(Pump(thread, [&] { return rec.Count(ACP_SVRMGR_SHUTNOTIFY, KVCID_NOTF) == 1; }));
    // The deferred stop does not swallow the start's answer: InitNotify posts it first and calls
    // ShutSystem afterwards.
    EXPECT_EQ(rec.Count(ACP_SVRMGR_INITNOTIFY, KVCID_NOTF), 1u);
    const std::string text = log.Text();
    const size_t allStarted = text.find("All InitNotifies received");
    ASSERT_NE(allStarted, std::string::npos);
    // The log has to show the deferral, then the last start report, then the last stop report. A
    // missing deferral line gives npos, the largest value, and fails this comparison too.
    EXPECT_LT(text.find("ShutSystem commanded while InitSystem occurring. Deferring ShutSystem"), allStarted);
    EXPECT_GT(text.find("All ShutNotifies received"), allStarted);
    // One line for each of the two stale messages, whose value 0x1234 belongs to no handler.
    EXPECT_EQ(CountOf(text, "not found. Assumed already detached"), 2u);
}

// ---- Real scripts ----

class NotfScriptTest : public NotfMgrTest {
protected:
    void SetUp() override
    {
        NotfMgrTest::SetUp();
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        CKvnOs::s_strRexxVersion = "3.6";
        s_evServerInitialized.set();
        // No user manager runs in these tests, so the scripts are told that one does; TearDown
        // takes the answer away again.
        CRexx::SetUserMgrRunning([] { return true; });
        m_scripts = kvn_test::MakeTempFolder();
        // Runs until the test lays down its flag file (a halted program
        // that never calls out would spin on).
        m_flag = m_scripts + "/flag";
        // The script gets the flag file's path as its argument and looks for the file after every
        // 10000 empty turns. "do until" tests at the end of a pass, so the inner loop runs at
        // least once.
        kvn_test::WriteFile(m_scripts + "/loop.rex",
                            "parse arg flag\ndo until stream(flag, 'C', 'QUERY EXISTS') \\= ''\n  do 10000; end\nend\n"
                            "exit 0\n");
        // Shorter than the 30000 and 300000 that TearDown puts back. The bounds belong to the
        // class, not to one handler, and would otherwise carry over into later tests.
        CMailHandler::SetDefaultBounds(5000, 5000);
    }
    // The order matters: the scripts are let go first, then the script manager stops, then the
    // notification manager, to which scripts may still have to give their handlers back. The
    // recorder's routes go last, because both stops are answered through them.
    void TearDown() override
    {
        EndScripts();
        // A test that has already stopped the manager leaves another state here, and no second
        // stop is sent.
        if (rexx && rexx->GetState() == MGR_STATE_RUNNING) {
            ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX)) << "the script manager did not stop";
        }
        // The thread has to be out of the manager before the object is destroyed.
        if (rexx && m_rexxQueue)
            m_rexxQueue->waitEnded(30000);
        rexx.reset();
        // A manual manager is left out because nobody would handle the posted stop and the wait
        // would run its full time.
        if (notf && notf->GetState() == MGR_STATE_RUNNING && notf->GetThreadMode() == CComponentMgr::ThreadMode::Own) {
            ::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_SHUTSYSTEM, 0, 0);
            rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_NOTF);
        }
        if (m_notfQueue)
            m_notfQueue->waitEnded(30000);
        notf.reset();
        CMailHandler::SetDefaultBounds(30000, 300000);
        CRexx::SetUserMgrRunning(nullptr);
        // Waits until the managers are gone, since the programs and the flag file that running
        // scripts look for are in this folder.
        std::filesystem::remove_all(m_scripts);
        NotfMgrTest::TearDown();
    }

    void StartNotf(CComponentMgr::ThreadMode mode)
    {
        notf = std::make_unique<CNotfMgr>(mode);
        ASSERT_TRUE(notf->Init());
        ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_INITSYSTEM, 0, 0));
        // The start message lies in the queue until the test runs it. In this mode m_notfQueue
        // stays null, which TearDown checks for.
        if (mode == CComponentMgr::ThreadMode::Manual)
            notf->GetManualThread()->runUntilIdle();
        else
            m_notfQueue = notf->GetThread()->GetQueueHandle();
        ASSERT_TRUE(rec.WaitFor(ACP_SVRMGR_INITNOTIFY, KVCID_NOTF));
    }

    // The script manager works on its own thread even when the notification manager is manual, so
    // scripts can post their binds while the notification side stands still.
    void StartRexx()
    {
        rexx = std::make_unique<CRexxMgr>();
        rexx->SetProgramFolder(KVN_REXXZO_DIR);
        rexx->SetScriptsFolder(m_scripts);
        rexx->SetInterpreterType('R');
        rexx->SetAutoexecDelay(0);
        ASSERT_TRUE(rexx->Init());
        m_rexxQueue = rexx->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, 0, 0));
        ASSERT_TRUE(rec.WaitFor(ACP_SVRMGR_INITNOTIFY, KVCID_REXX));
    }

    void EndScripts() { kvn_test::WriteFile(m_flag, "end"); }

    void Start(const std::string& name)
    {
        // The flag's path goes along as the script's argument, which loop.rex reads with "parse
        // arg". The info object travels with the message and is not deleted here.
        auto* info = new CRexxScriptInfo(name, m_flag, "tester");
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)));
    }

    std::unique_ptr<CNotfMgr> notf;
    std::unique_ptr<CRexxMgr> rexx;
    std::shared_ptr<kvn::MessageQueue> m_notfQueue;
    std::shared_ptr<kvn::MessageQueue> m_rexxQueue;
    std::string m_scripts;
    std::string m_flag;
};

TEST_F(NotfScriptTest, TwoRunningScriptsGiveTheirHandlersAndVoiceBackBeforeTheComponentAnswersItsStop)
{
    StartNotf(CComponentMgr::ThreadMode::Own);
    StartRexx();
    Start("loop.rex");
    Start("loop.rex");
    // A script reaches the running state only after its binds were answered, so with both running
    // there are two mail handlers and two voice bindings to take back.
    ASSERT_TRUE(Eventually([&] {
        auto scripts = rec.Scripts();
        return scripts.size() == 2 && scripts[0]->GetScriptState() == REXX_STATE_RUNNING &&
               scripts[1]->GetScriptState() == REXX_STATE_RUNNING;
    }));
    EXPECT_TRUE(log.Has("MailHandler 2 added") || log.Has("added. m_nMailHandlers at exit: 2"));
    // The server's stop: the notification component stops first.
    SetServerStopping(true);
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_SHUTSYSTEM, 0, 0));
    auto stopped = rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_NOTF);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->lParam, 1);
    ASSERT_TRUE(m_notfQueue->waitEnded(30000));
    const std::string text = log.Text();
    const size_t end = text.find("All ShutNotifies received");
    ASSERT_NE(end, std::string::npos);
    // Each count stops at the line that reports the last part shut. A handler or voice binding
    // given back after that line would leave the count below 2.
    EXPECT_EQ(CountOf(text, "ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY message received", end), 2u);
    EXPECT_EQ(CountOf(text, "ACP_VOICEASST_DETACHVOICEASSTNOTIFY message received", end), 2u);
    EXPECT_EQ(CountOf(text, "Deleting MailHandler object", end), 2u);
    // The scripts still run, without mail and voice, until the REXX
    // component stops them; then each is destroyed.
    for (CRexx* script : rec.Scripts())
        EXPECT_EQ(script->GetScriptState(), REXX_STATE_RUNNING);
    // Both scripts look for the same flag file, so one write ends both.
    EndScripts();
    // The recorded script pointers may be followed only up to here: the REXX component's stop
    // below destroys the scripts.
    ASSERT_TRUE(Eventually([&] {
        for (CRexx* script : rec.Scripts())
            if (script->GetScriptState() != REXX_STATE_DONE)
                return false;
        return true;
    }));
    ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
    ASSERT_TRUE(rec.WaitFor(ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX));
    EXPECT_TRUE(log.Has("CRexx count at DestroyRexx exit: 0"));
}

TEST_F(NotfScriptTest, TheExchangeRunsInsideTheBracketAndADetachRequestCancelsItAndTakesTheHandler)
{
    StartNotf(CComponentMgr::ThreadMode::Own);
    StartRexx();
    Start("loop.rex");
    ASSERT_TRUE(Eventually([&] {
        auto scripts = rec.Scripts();
        return scripts.size() == 1 && scripts[0]->GetScriptState() == REXX_STATE_RUNNING;
    }));
    CRexx* script = rec.Scripts()[0];
    // Sends one mail the way a script's function does, through RunMailHandler. It blocks until the
    // exchange is over and returns 0 for a mail sent, 1 for one cancelled or skipped.
    auto send = [script](int port) {
        const std::string server = "127.0.0.1:" + std::to_string(port);
        return script->RunMailHandler("KvnSendEMail", [&](IRexxMailHandler& handler) {
            return handler.SendEMail(server.c_str(), "kvn@example.org", "ops@example.org", nullptr, nullptr, "s", "b");
        });
    };
    notftest::ScriptedSmtpServer good;
    const int goodPort = good.Start();
    EXPECT_EQ(send(goodPort), 0);
    const std::string name = script->GetDisplayName();
    EXPECT_TRUE(log.Has("MailHandler in progress for REXX script: " + name + ". Requestor: KvnSendEMail"));

    notftest::ScriptedSmtpServer silent;
    // Without a greeting the server accepts the connection and stays silent, which holds the
    // exchange at its first reply.
    silent.greeting.clear();
    const int silentPort = silent.Start();
    // The call blocks until the detach request, so it needs its own thread. launch::async forces
    // one; a deferred call would not start before result.get(), and the connection awaited below
    // would never come.
    auto result = std::async(std::launch::async, [&] { return send(silentPort); });
    // Both ends are awaited, the server's count and the client's log line, so that the request
    // meets an exchange that is truly under way.
    ASSERT_TRUE(Eventually([&] { return silent.Connections() == 1; }));
    ASSERT_TRUE(Eventually([&] { return log.Has("Connected socket to hostname 127.0.0.1 on port " + std::to_string(silentPort)); }));
    // The notification side asks for the handler (as at its stop).
    ASSERT_TRUE(script->PostAcpMessageToRexx(ACP_REXX_DETACHMAILHNDLR, 0, 0));
    EXPECT_EQ(result.get(), 1);
    EXPECT_TRUE(log.Has("Message cancelled by system"));
    EXPECT_TRUE(log.Has("MailHandler detach requested from REXX script: " + name + ". KvnSendEMail skipped"));
    // The handler is given back on the notification manager's thread, some time after the exchange
    // has returned, hence the wait.
    ASSERT_TRUE(Eventually([&] { return notf->GetMailAsst()->GetHandlerCount() == 0; }));
    // Later exchanges are skipped without a connection.
    EXPECT_EQ(send(goodPort), 1);
    // Still the one connection of the first mail.
    EXPECT_EQ(good.Connections(), 1);
    EXPECT_TRUE(log.Has("MailHandler already detached from REXX script: " + name + ". KvnSendEMail skipped"));
}

TEST_F(NotfScriptTest, AScriptThatStartsWhileTheServerStopsIsRefusedBothPartsAndGetsNoHandler)
{
    // The manual thread keeps the script's binds in the queue until the test has set the stopping
    // flag.
    StartNotf(CComponentMgr::ThreadMode::Manual);
    StartRexx();
    CKvnThread* thread = notf->GetManualThread();
    Start("loop.rex");
    // Both binds wait in the component's queue when the stop begins.
    ASSERT_TRUE(Eventually([&] {
        auto queue = thread->GetQueueHandle();
        return queue->hasQueued(ACP_MAILASST_BINDREXX) && queue->hasQueued(ACP_VOICEASST_BINDREXX);
    }));
    // Set before the queue is run, so both waiting binds are handled with the server already
    // stopping.
    SetServerStopping(true);
    thread->runUntilIdle();
    ASSERT_TRUE(Eventually([&] { return log.Has("not started: a binding was refused"); }));
    // Two lines for one script: the mail part and the voice part each refuse it.
    EXPECT_EQ(CountOf(log.Text(), "KORVANE Server is shutting down. Script " + rec.Names().at(0) +
                                      " not bound"),
              2u);
    EXPECT_TRUE(log.Has("BindRexx failed by KV_MAIL_HANDLER"));
    EXPECT_TRUE(log.Has("BindRexx failed by KV_VOICE_ASST"));
    EXPECT_EQ(notf->GetMailAsst()->GetHandlerCount(), 0);
    EXPECT_EQ(notf->GetVoiceAsst()->GetVoiceHandlerCount(), 0);
    // Tells a handler never made from one made and deleted again, which the counts above could
    // not.
    EXPECT_FALSE(log.Has("created for REXX script"));
    // The component's own stop still completes.
    ASSERT_TRUE(::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(Pump(thread, [&] { return rec.Count(ACP_SVRMGR_SHUTNOTIFY, KVCID_NOTF) == 1; }));
}

} // namespace

namespace {

// A Regina script in a long SMTP exchange (the server never greets): the
// detach request ends it with the cancel result, KVN_SEND_EMAIL returns
// that, and the next KVN_SEND_EMAIL returns 1 without a connection.
TEST_F(NotfScriptTest, ADetachRequestDuringAScriptsMailEndsItAndLaterMailIsSkipped)
{
    // Here the mail is sent by the program itself on its interpreter thread, and the results come
    // back through a file.
    StartNotf(CComponentMgr::ThreadMode::Own);
    StartRexx();
    notftest::ScriptedSmtpServer stalling;
    stalling.greeting.clear();
    notftest::ScriptedSmtpServer good;
    const int stallingPort = stalling.Start();
    const int goodPort = good.Start();
    const std::string out = m_scripts + "/mail.out";
    // The argument is split at blanks into the output path and the two servers. The last lineout
    // has no text and closes the file, so what was written can be read by the test.
    kvn_test::WriteFile(m_scripts + "/mail.rex",
                        "parse arg out stall good\n"
                        "call lineout out, 'stalled=' || KVN_SEND_EMAIL(stall, 'kvn@example.org', "
                        "'ops@example.org', 's', 'b')\n"
                        "call lineout out, 'after=' || KVN_SEND_EMAIL(good, 'kvn@example.org', "
                        "'ops@example.org', 's', 'b')\n"
                        "call lineout out, 'end'\n"
                        "call lineout out\n"
                        "exit 0\n");
    const std::string args = out + " 127.0.0.1:" + std::to_string(stallingPort) + " 127.0.0.1:" +
                             std::to_string(goodPort);
    auto* info = new CRexxScriptInfo("mail.rex", args, "tester");
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)));
    ASSERT_TRUE(Eventually([&] { return stalling.Connections() == 1; }));
    ASSERT_TRUE(Eventually([&] {
        return log.Has("Connected socket to hostname 127.0.0.1 on port " + std::to_string(stallingPort));
    }));
    // The list has a single entry, so the script taken from it is the one in the exchange.
    ASSERT_EQ(rec.Scripts().size(), 1u);
    CRexx* script = rec.Scripts()[0];
    // The notification side asks for the handler back.
    ASSERT_TRUE(script->PostAcpMessageToRexx(ACP_REXX_DETACHMAILHNDLR, 0, 0));
    // "end" is written after both mail calls have returned, so once it is there the file holds
    // both results.
    ASSERT_TRUE(Eventually([&] { return notftest::ReadFile(out).find("end\n") != std::string::npos; }))
        << notftest::ReadFile(out);
    // The first 1 comes from the cancelled exchange, the second from a call skipped because the
    // handler was gone; the connection count and the log lines below tell the two apart.
    EXPECT_EQ(notftest::ReadFile(out), "stalled=1\nafter=1\nend\n");
    EXPECT_EQ(good.Connections(), 0);
    EXPECT_TRUE(log.Has("Message cancelled by system"));
    EXPECT_TRUE(log.Has("MailHandler already detached from REXX script: " + script->GetDisplayName() +
                        ". KvnSendEMail skipped"));
    ASSERT_TRUE(Eventually([&] { return notf->GetMailAsst()->GetHandlerCount() == 0; }));
}

} // namespace
