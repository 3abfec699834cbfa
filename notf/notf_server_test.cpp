// The notification component in a whole server, in this process: kvserver's
// own server manager (CreateServerMgrLink) starts every component from a
// starter configuration, two scripts run on Regina with their mail handlers
// and voice bindings, and the server's stop takes both back before the
// component answers, while the scripts still run. The program sits beside
// the REXX bridge and the VT plug-in, which the server loads from its own
// folder.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/server_state.h"
#include "basui/test_support.h"
#include "host/emul.h"
#include "host/emul_host_session.h"
#include "host/host_mgr.h"
#include "host/collector/mc_test_support.h"
#include "host/to_host_thread.h"
#include "notf/mail_asst.h"
#include "notf/notf_mgr.h"
#include "notf/notf_test_support.h"
#include "notf/voice_asst.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_runtime.h"
#include "platform/key_store.h"
#include "platform/message_thread.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"
#include "server/ui/kvn_server_app.h"
#include "server/ui/server_mgr_link.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using notftest::Eventually;

// The application's thread: keeps what the server manager answers.
class AppThread final : public kvn::MessageThread {
public:
    AppThread() { create(false); }
    ~AppThread() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    std::optional<kvn::Message> Take(uint32_t id)
    {
        std::optional<kvn::Message> found;
        Eventually([&] {
            std::lock_guard lock(m_lock);
            for (auto it = m_messages.begin(); it != m_messages.end(); ++it)
                if (it->id == id) {
                    found = *it;
                    m_messages.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        m_messages.push_back(m);
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::vector<kvn::Message> m_messages;
};

class NotfServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/kvn_notfsrv_XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_base = folder;
        for (const char* sub : {"bin", "config", "logs", "scripts", "keys/machine", "keys/user", "pipes"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "pipes", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv(kvn::KeyStore::kMachineRootVariable, (m_base / "keys/machine").c_str(), 1);
        ::setenv(kvn::KeyStore::kUserRootVariable, (m_base / "keys/user").c_str(), 1);
        ::setenv("KVN_PIPE_DIR", (m_base / "pipes").c_str(), 1);
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        m_oldCwd = fs::current_path();
        fs::current_path(m_base / "bin");
        ASSERT_TRUE(CKvnOs::InitBaseDirectory());
        std::string regina;
        ASSERT_TRUE(CKvnOs::GetObjRexxDirectory(regina));
        const int mcPort = mctest::FreePort();
        int clientPort = mctest::FreePort();
        while (clientPort == mcPort)
            clientPort = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef",
                                                   static_cast<uint32_t>(mcPort), error,
                                                   static_cast<uint32_t>(clientPort)))
            << error;
        // Runs until the flag file exists (a halted program that never calls
        // out would spin on).
        m_flag = (m_base / "scripts/flag").string();
        kvn_test::WriteFile((m_base / "scripts/loop.rex").string(),
                            "parse arg flag\ndo until stream(flag, 'C', 'QUERY EXISTS') \\= ''\n  do 10000; end\nend\n"
                            "exit 0\n");
        CToHostThread::s_nStartDelayMs = 0;
        CAcp::InitAcp();
        RegisterAcpMessages();
        SetServerStopping(false);
    }

    void TearDown() override
    {
        kvn_test::WriteFile(m_flag, "end");
        SetServerStopping(false);
        CToHostThread::s_nStartDelayMs = 500;
        CToHostThread::s_pfnStartPause = nullptr;
        CKvnOs::SetBaseDirectory("");
        ::unsetenv("KVN_PIPE_DIR");
        if (!m_oldCwd.empty())
            fs::current_path(m_oldCwd);
        if (!m_base.empty() && !::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    static int MailHandlers()
    {
        CNotfMgr* mgr = CNotfMgr::GetNotfMgr();
        return mgr && mgr->GetMailAsst() ? mgr->GetMailAsst()->GetHandlerCount() : -1;
    }
    static int VoiceHandlers()
    {
        CNotfMgr* mgr = CNotfMgr::GetNotfMgr();
        return mgr && mgr->GetVoiceAsst() ? mgr->GetVoiceAsst()->GetVoiceHandlerCount() : -1;
    }

    // The whole server up from its starter configuration.
    std::unique_ptr<CServerMgrLink> StartServer()
    {
        auto link = CreateServerMgrLink(app.threadId());
        if (!link->Init() || !link->PostAcpMessage(ACP_SVRMGR_INITSYSTEM, 0, 0))
            return nullptr;
        auto started = app.Take(ACP_SVRAPP_INITNOTIFY);
        if (!started || started->lParam != 1)
            return nullptr;
        return link;
    }

    void StopServer(std::unique_ptr<CServerMgrLink> link)
    {
        kvn_test::WriteFile(m_flag, "end");
        SetServerStopping(true);
        const int sessions = link->GetHostSessionCount();
        ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0));
        ASSERT_TRUE(link->WaitEnded(CKvnServerApp::SlowShutdownTime(sessions))) << log.Text();
        ASSERT_TRUE(app.Take(ACP_SVRAPP_SHUTNOTIFY));
    }

    // Starts a program of the scripts folder as every starter does; its
    // handle once the script reports running (0: it did not).
    int StartScript(const std::string& name, const std::string& arguments)
    {
        auto* info = new CRexxScriptInfo(name, arguments, "tester");
        if (!::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)))
            return 0;
        int handle = 0;
        Eventually([&] {
            CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
            for (int h = 1; mgr && h < 64; ++h) {
                RexxScriptFacts facts;
                if (mgr->FindScriptFacts(h, facts) && facts.program.find(name) != std::string::npos &&
                    facts.state == 2) {
                    handle = h;
                    return true;
                }
            }
            return false;
        });
        return handle;
    }

    static int StateOf(int handle)
    {
        CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
        RexxScriptFacts facts;
        return mgr && mgr->FindScriptFacts(handle, facts) ? facts.state : -1;
    }

    // Halts a script through the manager (KVN_STOP_PROGRAM's road) and
    // waits for its end: its state then.
    int HaltAndWait(int handle)
    {
        CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
        if (!mgr || mgr->StopProgram("tester", handle) != 0)
            return -1;
        Eventually([&] { return StateOf(handle) > 5; });
        return StateOf(handle);
    }

    fs::path m_base;
    fs::path m_oldCwd;
    std::string m_flag;
    kvn_test::LogCapture log;
    AppThread app;
};

TEST_F(NotfServerTest, TheStopTakesBothScriptsHandlersAndVoiceBackBeforeTheComponentAnswers)
{
    auto link = CreateServerMgrLink(app.threadId());
    ASSERT_TRUE(link->Init());
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_INITSYSTEM, 0, 0));
    auto started = app.Take(ACP_SVRAPP_INITNOTIFY);
    ASSERT_TRUE(started) << log.Text();
    EXPECT_EQ(started->lParam, 1);
    EXPECT_EQ(link->GetErrorCount(), 0);
    EXPECT_TRUE(log.Has("All InitNotifies received"));

    for (int i = 0; i < 2; ++i) {
        auto* info = new CRexxScriptInfo("loop.rex", m_flag, "tester");
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)));
    }
    ASSERT_TRUE(Eventually([] { return MailHandlers() == 2 && VoiceHandlers() == 2; })) << log.Text();
    ASSERT_TRUE(Eventually([&] { return log.Has("Bindings complete. Starting script thread"); }));

    SetServerStopping(true);
    const int sessions = link->GetHostSessionCount();
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0));
    // The component answers once both scripts gave both parts back; only
    // then do the scripts end (the REXX component's stop comes later).
    ASSERT_TRUE(Eventually([] { return GetComponentThread(KVDEST_NOTFMGR) == 0; })) << log.Text();
    kvn_test::WriteFile(m_flag, "end");
    ASSERT_TRUE(link->WaitEnded(CKvnServerApp::SlowShutdownTime(sessions))) << log.Text();
    ASSERT_TRUE(app.Take(ACP_SVRAPP_SHUTNOTIFY));

    const std::string text = log.Text();
    const size_t answered = text.find("KVCID_NOTF ShutNotify received");
    ASSERT_NE(answered, std::string::npos) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
    size_t given = 0;
    size_t voice = 0;
    for (size_t at = text.find("ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY message received"); at < answered;
         at = text.find("ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY message received", at + 1))
        ++given;
    for (size_t at = text.find("ACP_VOICEASST_DETACHVOICEASSTNOTIFY message received"); at < answered;
         at = text.find("ACP_VOICEASST_DETACHVOICEASSTNOTIFY message received", at + 1))
        ++voice;
    EXPECT_EQ(given, 2u);
    EXPECT_EQ(voice, 2u);
    EXPECT_LT(answered, text.find("KVCID_REXX ShutNotify received"));
    link.reset();
}

} // namespace

namespace {

// The Message Collector session's screen rows above its status row.
std::string CollectorScreen()
{
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    std::shared_ptr<IHostSession> held = mgr ? mgr->GetEmulPointer(kvn::kStarterCollectorSession) : nullptr;
    auto* session = dynamic_cast<CEmulHostSession*>(held.get());
    if (!session)
        return "";
    CEmul& emul = session->GetEmul();
    std::string text;
    for (int row = 0; row < emul.m_nCells / LINE_LEN - 1; ++row) {
        uint16_t cells[LINE_LEN];
        int count = LINE_LEN;
        emul.GetDisplay(cells, row * LINE_LEN, count);
        for (int i = 0; i < count; ++i)
            text += static_cast<char>(cells[i] & 0xFF);
        text += "\n";
    }
    return text;
}

std::string Port(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

} // namespace

// Regina scripts reach each outside peer through their mail handler: the
// time of xinetd's daytime service, a page to the asyncio SNPP server (and
// one it refuses), raw text to socat and to the server's own Message
// Collector session, mail with a cc list to aiosmtpd; and the refusals a
// script sees as REXX errors.
TEST_F(NotfServerTest, ScriptsReachTheTimePagerMailAndCollectorPeers)
{
    if (!notftest::DaytimeService::Installed() || ::access("/usr/bin/socat", X_OK) != 0 ||
        ::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xinetd, socat or python3-aiosmtpd is not installed (scripts/install-deps installs them)";
    const std::string peers = (m_base / "peers").string();
    fs::create_directories(peers);
    notftest::DaytimeService daytime;
    ASSERT_TRUE(daytime.Start(peers));
    notftest::ChildPeer snpp;
    notftest::ChildPeer refusing;
    const int snppPort = notftest::FreePort();
    const int refusingPort = notftest::FreePort();
    ASSERT_TRUE(snpp.Start({"/usr/bin/python3", KVN_SNPP_SERVER, std::to_string(snppPort), peers + "/page.txt"},
                           peers + "/snpp.out", peers + "/snpp.err"));
    ASSERT_TRUE(refusing.Start({"/usr/bin/python3", KVN_SNPP_SERVER, std::to_string(refusingPort),
                                peers + "/refused.txt", "PAGE=550"},
                               peers + "/refusing.out", peers + "/refusing.err"));
    notftest::ChildPeer smtp;
    const int smtpPort = notftest::FreePort();
    ASSERT_TRUE(smtp.Start({"/usr/bin/python3", KVN_SMTP_SINK, std::to_string(smtpPort), peers + "/mail.json"},
                           peers + "/smtp.out", peers + "/smtp.err"));
    notftest::ChildPeer sink;
    const int sinkPort = notftest::FreePort();
    ASSERT_TRUE(sink.Start({"/usr/bin/socat", "-d", "-d", "-u",
                            "TCP-LISTEN:" + std::to_string(sinkPort) + ",bind=127.0.0.1,reuseaddr", "STDOUT"},
                           peers + "/sink.out", peers + "/sink.err"));
    notftest::ScriptedSmtpServer noDigit;
    noDigit.greeting = {"Tuesday, December 15, 2026 08:00:00-UTC\r\n"};
    noDigit.closeAfterGreeting = true;
    notftest::ScriptedSmtpServer longText;
    longText.greeting = {"15" + std::string(300, 'x') + "\r\n"};
    longText.closeAfterGreeting = true;
    const int noDigitPort = noDigit.Start();
    const int longPort = longText.Start();
    ASSERT_TRUE(snpp.WaitFor("ready\n")) << snpp.Error();
    ASSERT_TRUE(refusing.WaitFor("ready\n")) << refusing.Error();
    ASSERT_TRUE(smtp.WaitFor("ready\n")) << smtp.Error();
    ASSERT_TRUE(sink.WaitFor("listening on", true)) << sink.Error();

    const std::string out = (m_base / "scripts/mail.out").string();
    kvn_test::WriteFile(
        (m_base / "scripts/mail.rex").string(),
        "parse arg out gmt snpp refuse smtp sink nodigit long\n"
        "call lineout out, 'gmt=' || c2x(KVN_GET_GMT(gmt))\n"
        "call lineout out, 'page=' || KVN_SEND_RPAGE(snpp, '4711', 'disk full on SYSA')\n"
        "call lineout out, 'refused=' || KVN_SEND_RPAGE(refuse, '4711', 'never sent')\n"
        "call lineout out, 'crlf=' || KVN_SEND_RPAGE(snpp, '4711' || '0d0a'x || 'PAGE 666', 'x')\n"
        "call lineout out, 'sink=' || KVN_SEND_MESSAGE(sink, 'HELLO')\n"
        "call lineout out, 'mc=' || KVN_SEND_MESSAGE('127.0.0.1', 'HELLO')\n"
        "call lineout out, 'email=' || KVN_SEND_EMAIL(smtp, 'kvn@example.org', 'ops@example.org', "
        "'cc@example.org', 'Nightly', 'all well')\n"
        "call lineout out, 'nodigit=[' || KVN_GET_GMT(nodigit) || ']'\n"
        "call lineout out, 'long=' || length(KVN_GET_GMT(long))\n"
        "call try \"KVN_SEND_MESSAGE(sink, 'a', 'b')\"\n"
        "call try \"KVN_SEND_MESSAGE(sink, 'a', 'b', 'c')\"\n"
        "call try \"KVN_GET_GMT('')\"\n"
        "call lineout out, 'end'\n"
        "call lineout out\n"
        "exit 0\n"
        "try: procedure expose out sink\n"
        "  parse arg expr\n"
        "  signal on syntax name failed\n"
        "  interpret 'r = ' expr\n"
        "  call lineout out, expr '=' r\n"
        "  return\n"
        "failed:\n"
        "  call lineout out, expr 'error' rc\n"
        "  return\n");

    auto link = CreateServerMgrLink(app.threadId());
    ASSERT_TRUE(link->Init());
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_INITSYSTEM, 0, 0));
    auto started = app.Take(ACP_SVRAPP_INITNOTIFY);
    ASSERT_TRUE(started) << log.Text();
    EXPECT_EQ(started->lParam, 1);

    std::ostringstream args;
    args << out << " " << Port(daytime.Port()) << " " << Port(snppPort) << " " << Port(refusingPort) << " "
         << Port(smtpPort) << " " << Port(sinkPort) << " " << Port(noDigitPort) << " " << Port(longPort);
    auto* info = new CRexxScriptInfo("mail.rex", args.str(), "tester");
    ASSERT_TRUE(::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u)));
    ASSERT_TRUE(Eventually([&] { return notftest::ReadFile(out).find("end\n") != std::string::npos; }))
        << notftest::ReadFile(out);
    const std::string results = notftest::ReadFile(out);

    // The daytime text as xinetd sent it ("15 DEC 2026 08:46:44 UTC" CR LF).
    const size_t gmt = results.find("gmt=");
    ASSERT_NE(gmt, std::string::npos) << results;
    const std::string hex = results.substr(gmt + 4, results.find('\n', gmt) - gmt - 4);
    EXPECT_GE(hex.size(), 40u) << hex;
    EXPECT_EQ(hex.substr(hex.size() > 12 ? hex.size() - 12 : 0), "205554430D0A") << hex; // " UTC" CR LF
    // The day first: a digit from 1 to 9 (hex 31 to 39).
    EXPECT_TRUE(hex.size() >= 2 && hex[0] == '3' && hex[1] >= '1' && hex[1] <= '9') << hex;
    for (const char* line : {"page=0\n", "refused=550\n", "crlf=1\n", "sink=0\n", "mc=0\n", "email=0\n",
                             "nodigit=[]\n", "long=159\n", "KVN_SEND_MESSAGE(sink, 'a', 'b') error 40\n",
                             "KVN_SEND_MESSAGE(sink, 'a', 'b', 'c') error 40\n", "KVN_GET_GMT('') error 40\n"})
        EXPECT_NE(results.find(line), std::string::npos) << line << results;

    // The pager: one page; the refused one got QUIT and no MESS; the pager
    // id with CR LF made no connection.
    EXPECT_EQ(notftest::ReadFile(peers + "/page.txt"),
              "(connect)\nPAGE 4711\nMESS disk full on SYSA\nSEND\nRESE\nQUIT\n");
    EXPECT_EQ(notftest::ReadFile(peers + "/refused.txt"), "(connect)\nPAGE 4711\nQUIT\n");
    // socat took exactly the five bytes.
    EXPECT_EQ(sink.WaitEnded(), 0);
    EXPECT_EQ(sink.Output(), "HELLO");
    // The server's own Message Collector shows the line on its screen and in
    // its log.
    EXPECT_TRUE(Eventually([] { return CollectorScreen().find("HELLO ") != std::string::npos; }))
        << CollectorScreen();
    EXPECT_TRUE(Eventually([&] {
        return notftest::ReadFile((m_base / "logs/msgclect.log").string()).find(" HELLO\r\n") != std::string::npos;
    })) << notftest::ReadFile((m_base / "logs/msgclect.log").string());
    // The six-argument mail: argument 4 the cc list, 5 and 6 subject and body.
    const std::string mail = notftest::ReadFile(peers + "/mail.json");
    EXPECT_NE(mail.find("\"rcpt_tos\": [\"ops@example.org\", \"cc@example.org\"]"), std::string::npos) << mail;
    EXPECT_NE(mail.find("cc: cc@example.org\\r\\nSubject: Nightly\\r\\n\\r\\nall well"), std::string::npos)
        << mail;
    EXPECT_TRUE(log.Has("Page delivered to " + Port(snppPort) + ": disk full on SYSA"));
    EXPECT_TRUE(log.Has("Page not delivered due to error: 550"));

    SetServerStopping(true);
    const int sessions = link->GetHostSessionCount();
    ASSERT_TRUE(link->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(link->WaitEnded(CKvnServerApp::SlowShutdownTime(sessions))) << log.Text();
    ASSERT_TRUE(app.Take(ACP_SVRAPP_SHUTNOTIFY));
    link.reset();
}

// A program in a loop that calls nothing is halted through the manager: its
// SIGNAL ON HALT label writes its mark and the program ends by itself (done,
// not abandoned after the slow stop).
TEST_F(NotfServerTest, AHaltReachesALoopThatCallsNothing)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers signals only at calls it intercepts";
#endif
    const std::string mark = (m_base / "scripts/busy.mark").string();
    kvn_test::WriteFile((m_base / "scripts/busy.rex").string(),
                        "parse arg mark\nsignal on halt\ncall lineout mark, 'looping'\ncall lineout mark\n"
                        "do forever; end\nhalt:\ncall lineout mark, 'halted'\ncall lineout mark\nexit 0\n");
    auto link = StartServer();
    ASSERT_TRUE(link) << log.Text();
    const int handle = StartScript("busy.rex", mark);
    ASSERT_NE(handle, 0) << log.Text();
    ASSERT_TRUE(Eventually([&] { return notftest::ReadFile(mark) == "looping\n"; })) << log.Text();
    EXPECT_EQ(HaltAndWait(handle), 7) << log.Text();
    EXPECT_EQ(notftest::ReadFile(mark), "looping\nhalted\n");
    EXPECT_FALSE(log.Has("Completion code: -4"));
    StopServer(std::move(link));
}

// A mail exchange blocked on a server that accepts and never answers ends
// with the halt: the label runs at once and the program ends by itself.
TEST_F(NotfServerTest, AHaltEndsAMailExchangeBlockedOnASilentServer)
{
    notftest::ScriptedSmtpServer silent;
    silent.greeting = {};
    const int port = silent.Start();
    ASSERT_NE(port, 0);
    const std::string mark = (m_base / "scripts/mail.mark").string();
    kvn_test::WriteFile((m_base / "scripts/silent.rex").string(),
                        "parse arg mark server\nsignal on halt\n"
                        "rc = KVN_SEND_EMAIL(server, 'kvn@example.org', 'ops@example.org', 'Nightly', 'x')\n"
                        "call lineout mark, 'returned' rc\nexit 1\nhalt:\n"
                        "call lineout mark, 'halted'\ncall lineout mark\nexit 0\n");
    auto link = StartServer();
    ASSERT_TRUE(link) << log.Text();
    const int handle = StartScript("silent.rex", mark + " " + Port(port));
    ASSERT_NE(handle, 0) << log.Text();
    ASSERT_TRUE(Eventually([&] { return silent.Connections() == 1; })) << log.Text();
    EXPECT_EQ(HaltAndWait(handle), 7) << log.Text();
    EXPECT_EQ(notftest::ReadFile(mark), "halted\n");
    EXPECT_FALSE(log.Has("Completion code: -4"));
    StopServer(std::move(link));
    silent.Stop();
}

std::atomic<int> g_startPauses{0};

// A script's console session (no host behind it) reports its start without
// the pause a session with a host takes: the script runs with no pause
// asked for at all.
TEST_F(NotfServerTest, AScriptStartsWithoutTheSessionPause)
{
    CToHostThread::s_nStartDelayMs = 500;
    CToHostThread::s_pfnStartPause = [](uint32_t) { ++g_startPauses; };
    auto link = StartServer();
    ASSERT_TRUE(link) << log.Text();
    // The configured sessions (with a host) took theirs.
    EXPECT_GT(g_startPauses.load(), 0);
    g_startPauses = 0;
    EXPECT_NE(StartScript("loop.rex", m_flag), 0) << log.Text();
    EXPECT_EQ(g_startPauses.load(), 0);
    StopServer(std::move(link));
}
