// The automation road, end to end: the test build installed by
// scripts/install-base into a fresh base folder and its kvserver started, the
// client's main window logged on to it, and the operator starting a Regina
// script from the Scripts bar. The script sets a trap on the Message
// Collector session and waits for it; KvSend sends the line that fires it;
// the script asks the operator through a prompt the test answers, mails the
// answer to aiosmtpd and pages it through the test's SNPP server, and ends.
// The bar shows the script Running, then Done; the peers hold the mail and
// the page; no process the road started is left.
#include "acceptance/installed_server.h"
#include "acceptance/road_common.h"
#include "acp/acp.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/rex_dlg.h"
#include "client/ui/rexx_prompt_dlg.h"
#include "log/log_test_dir.h"
#include "notf/notf_test_support.h"
#include "platform/message_queue.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using acceptance::FillMark;
using acceptance::NoChildLeft;

constexpr const char* kPassword = "Automation-Road-58";
constexpr const char* kAnswer = "wake-the-on-call";

// %RESULTS%, %SMTP% and %SNPP% are filled in by the test.
constexpr char kScript[] =
    R"(/* trap a line on the collector, ask, mail and page */
results = '%RESULTS%'
call report 'select', KVN_SELECT('MSGCOLLECTOR')
h = KVN_SET_TRAP('DISK-FULL-SYSA', 0, 1919, 0, 40)
call report 'handle', h
text = ''
do 12 while text = ''
  text = KVN_CHECK_TRAP(h, 5000)
end
call report 'trapped', strip(text)
call report 'cleared', KVN_CLEAR_TRAP(h)
answer = KVN_PROMPT('Page the on-call operator about' strip(text) '?', 120)
call report 'email', KVN_SEND_EMAIL('%SMTP%', 'kvn@example.org', 'ops@example.org', 'Trap fired', 'Operator answered:' answer)
call report 'page', KVN_SEND_RPAGE('%SNPP%', '4711', 'Operator answered:' answer)
call report 'done', 1
exit 0

report: procedure expose results
  parse arg what, value
  call lineout results, what'='value
  call lineout results
  return
)";

using kvntest::FreePort;

std::string Loopback(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// A kvserver in its own base folder, stopped (or killed) on destruction.
class ServerTree {
public:
    ~ServerTree() { Stop(); }

    // The starter configuration written first (so the installation makes
    // no password of its own), then scripts/install-base and the start.
    bool Start(const fs::path& base, std::string& error)
    {
        m_base = base;
        fs::remove_all(base);
        m_server = std::make_unique<acceptance::InstalledServer>(base, false);
        m_collector = FreePort();
        m_port = FreePort();
        while (m_port == m_collector)
            m_port = FreePort();
        if (!kvn::WriteStarterConfiguration((base / "config").string(), kPassword, static_cast<uint32_t>(m_collector),
                                            error, static_cast<uint32_t>(m_port)))
            return false;
        std::ofstream(base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        // The interpreter keeps a few blocks to the process's end.
        error = m_server->Install("leak:libregina\n");
        if (error.empty())
            error = m_server->Launch();
        if (error.empty())
            error = m_server->WaitStarted();
        return error.empty();
    }

    // The ordered stop; the exit status, or -1 when it had to be killed.
    int Stop() { return m_server ? m_server->Stop() : -1; }

    std::string Log() const { return m_server ? m_server->Log() : std::string(); }
    const fs::path& Base() const { return m_base; }
    int Port() const { return m_port; }
    int CollectorPort() const { return m_collector; }

private:
    fs::path m_base;
    std::unique_ptr<acceptance::InstalledServer> m_server;
    int m_collector = 0;
    int m_port = 0;
};

class AutomationRoadTest : public LogDirTest, protected ClientWindowHarness {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
    }

    // The client's objects for one server on the loopback port.
    void StartClient(int port)
    {
        AddServer("ALPHA", LoopbackConnection(port));
        ClientWindowHarness::StartClient((m_root / "kvclient.ini").string());
    }

    void TearDown() override
    {
        StopClient();
        LogDirTest::TearDown();
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    bool LogOn()
    {
        return ConnectAndLogOn("ALPHA", kvn::kStarterAdminUser, kPassword) && WaitForState(0, SVRSTATE_LOGGEDON);
    }
};

TEST_F(AutomationRoadTest, ScriptFromTheScriptsBarTrapsAsksMailsAndPages)
{
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        ::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-aiosmtpd is installed by scripts/install-deps";
    const fs::path base = fs::temp_directory_path() / ("kvn-automation-road-" + std::to_string(::getpid()));
    const fs::path peers = base / "peers";
    {
        // The peers: aiosmtpd and the SNPP server, on their own loopback ports.
        ServerTree server;
        std::string error;
        notftest::ChildPeer smtp;
        notftest::ChildPeer snpp;
        const int smtpPort = notftest::FreePort();
        const int snppPort = notftest::FreePort();
        ASSERT_TRUE(server.Start(base / "kvn", error)) << error;
        fs::create_directories(peers);
        ASSERT_TRUE(
            smtp.Start({"/usr/bin/python3", KVN_SMTP_SINK, std::to_string(smtpPort), (peers / "mail.json").string()},
                       (peers / "smtp.out").string(), (peers / "smtp.err").string()));
        ASSERT_TRUE(
            snpp.Start({"/usr/bin/python3", KVN_SNPP_SERVER, std::to_string(snppPort), (peers / "page.txt").string()},
                       (peers / "snpp.out").string(), (peers / "snpp.err").string()));
        ASSERT_TRUE(smtp.WaitFor("ready\n")) << smtp.Error();
        ASSERT_TRUE(snpp.WaitFor("ready\n")) << snpp.Error();

        const fs::path results = base / "results.txt";
        std::string script = kScript;
        FillMark(script, "%RESULTS%", results.string());
        FillMark(script, "%SMTP%", Loopback(smtpPort));
        FillMark(script, "%SNPP%", Loopback(snppPort));
        std::ofstream(server.Base() / "scripts" / "oncall.rex") << script;

        // The operator logs on and starts the script from the Scripts bar.
        StartClient(server.Port());
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(LogOn()) << Log() << server.Log();
        CRexDlg* bar = m_frame->ScriptsBar();
        ASSERT_NE(bar, nullptr);
        ASSERT_EQ(bar->GetServer(), &Server());
        bar->NameBox()->setEditText("oncall.rex");
        ASSERT_TRUE(bar->StartButton()->isEnabled());
        bar->StartButton()->click();

        // The row's status as each message from the server arrives.
        QTreeWidget* list = bar->List();
        std::vector<std::string> seen;
        auto look = [&](const kvn::Message&) {
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                const std::string name = list->topLevelItem(i)->text(CRexDlg::COL_SCRIPT).toStdString();
                const std::string state = list->topLevelItem(i)->text(CRexDlg::COL_STATUS).toStdString();
                if (name.rfind("oncall.rex", 0) == 0 && (seen.empty() || seen.back() != state))
                    seen.push_back(state);
            }
        };

        // The trap is set: KvSend sends the line that fires it.
        ASSERT_TRUE(WaitFor(
            [&] {
                look({});
                return kvntest::ReadResults(results).count("handle") != 0;
            },
            look))
            << kvntest::ReadWholeFile(results) << server.Log();
        EXPECT_EQ(kvntest::ReadResults(results)["handle"].find('-'), std::string::npos) << kvntest::ReadWholeFile(results);
        notftest::ChildPeer send;
        ASSERT_TRUE(
            send.Start({KVSEND_PATH, Loopback(server.CollectorPort()), "DISK-FULL-SYSA", "on", "volume", "WORK01"},
                       (peers / "send.out").string(), (peers / "send.err").string()));

        // The script asks the operator: the prompt shows the trapped line and
        // the test answers it.
        CRexxPromptDlg* prompt = nullptr;
        ASSERT_TRUE(WaitFor(
            [&] {
                look({});
                if (m_frame->RexxPrompts().empty())
                    return false;
                prompt = m_frame->RexxPrompts().back();
                return prompt->isVisible();
            },
            look))
            << kvntest::ReadWholeFile(results) << Log() << server.Log();
        EXPECT_EQ(send.WaitEnded(), 0) << send.Error();
        auto* question = prompt->findChild<QLabel*>(QString::number(CRexxPromptDlg::IDC_QUESTION));
        ASSERT_NE(question, nullptr);
        EXPECT_NE(question->text().toStdString().find("DISK-FULL-SYSA on volume WORK01"), std::string::npos)
            << question->text().toStdString();
        prompt->AnswerEdit()->setText(kAnswer);
        prompt->OnOK();

        // The script ends: the bar shows Done.
        auto done = [&] {
            look({});
            return !seen.empty() && seen.back() == "Done";
        };
        ASSERT_TRUE(WaitFor(done, look)) << testing::PrintToString(seen) << kvntest::ReadWholeFile(results)
                                         << server.Log();
        std::map<std::string, std::string> got = kvntest::ReadResults(results);
        EXPECT_EQ(got["trapped"].rfind("DISK-FULL-SYSA on volume WORK01", 0), 0u) << got["trapped"];
        // The check that returned the line took the trap away.
        EXPECT_EQ(got["cleared"], "1");
        EXPECT_EQ(got["email"], "0");
        EXPECT_EQ(got["page"], "0");
        EXPECT_EQ(got["done"], "1");
        EXPECT_TRUE(m_frame->RexxPrompts().empty());
        EXPECT_NE(std::find(seen.begin(), seen.end(), "Running"), seen.end()) << testing::PrintToString(seen);

        // aiosmtpd holds the mail with the answer; the SNPP server the page.
        const std::string mail = notftest::ReadFile((peers / "mail.json").string());
        EXPECT_NE(mail.find("\"rcpt_tos\": [\"ops@example.org\"]"), std::string::npos) << mail;
        EXPECT_NE(mail.find("Subject: Trap fired"), std::string::npos) << mail;
        EXPECT_NE(mail.find(std::string("Operator answered: ") + kAnswer), std::string::npos) << mail;
        EXPECT_EQ(notftest::ReadFile((peers / "page.txt").string()),
                  std::string("(connect)\nPAGE 4711\nMESS Operator answered: ") + kAnswer + "\nSEND\nRESE\nQUIT\n");
        StopClient();
        EXPECT_EQ(server.Stop(), 0) << server.Log();
        // The password reaches no log; the typed answer not the client's
        // (the server logs the mail and page it went into).
        EXPECT_EQ(Log().find(kAnswer), std::string::npos);
        EXPECT_EQ(server.Log().find(std::string("Received data: ") + kAnswer), std::string::npos);
        std::vector<fs::path> logs{m_root / "logs/kvclient.log"};
        for (const auto& entry : fs::recursive_directory_iterator(server.Base() / "logs"))
            if (entry.is_regular_file())
                logs.push_back(entry.path());
        for (const fs::path& file : logs)
            EXPECT_EQ(kvntest::ReadWholeFile(file).find(kPassword), std::string::npos) << file;
        smtp.Stop();
        snpp.Stop();
    }
    // Every process the road started has ended and been waited for.
    EXPECT_TRUE(NoChildLeft());
    if (!::getenv("KVN_KEEP_TEST_TREE"))
        fs::remove_all(base);
}

} // namespace
