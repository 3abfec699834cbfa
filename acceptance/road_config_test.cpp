// The configuration road: the test build installed by scripts/install-base
// with one telnet VT session to Debian's telnetd (behind socat), kvserver
// started headless, and the client's main window in this process (offscreen)
// logged on through the prompt. The operator fetches the server's
// configuration, adds a second telnet VT session through Session Properties
// and its VT and Telnet dialogs and a user through User Properties, sends
// both files back and answers yes to the restart. The restarted server
// offers the new session: it appears in the Servers and Sessions bar and its
// console opens on the shell's screen. The new user logs on from a second
// client (the ACP test client: one process hosts one client manager).
// kvdatdump of the server's configuration folder reports the new session
// and user, and KvLogRd's filter with Any and the session's name copies
// every kvserver.log line naming it behind its line number. No log holds a
// password and no process the road started is left.
#include "acceptance/installed_server.h"
#include "acceptance/road_common.h"

#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/config_test_support.h"
#include "client/editor/connection_dlgs.h"
#include "client/editor/protocol_dlgs.h"
#include "client/editor/session_attr_dlg.h"
#include "client/editor/session_page.h"
#include "client/editor/user_dlgs.h"
#include "client/editor/user_pages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/config_exchange_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/ses_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "config/host_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/ui/gui_console_starter.h"
#include "device/device_tcpip.h"
#include "log/log_test_dir.h"
#include "platform/key_store.h"
#include "platform/message_queue.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "platform/thread_id.h"
#include "svrcom/acp_test_client.h"
#include "tools/logrd/kv_log_rd_dlg.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace acceptance {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAdminPassword = "Config-Road-Adm-4";
constexpr const char* kNewSession = "UNIX2";
constexpr const char* kNewUser = "CFGOPER";
constexpr const char* kNewPassword = "Typed-In-Road4";
const std::string kInitialized = "*****  KORVANE Server Initialization Successful  *****";
const std::string kHostsUp = "Host Management initialization successful.";

// The installed server in its own base folder with the starter
// configuration and the telnet VT session UNIX1, and telnetd behind socat
// (a shell in place of login, as nobody when the test runs as root).
class ServerTree {
public:
    ServerTree() : m_server(TemporaryBase("kvn-config-road")), m_base(m_server.Base())
    {
        m_nCollectorPort = kvntest::FreePort();
        m_nClientPort = kvntest::FreePort({m_nCollectorPort});
        // The Telnet dialog takes ports up to 32767.
        m_nTelnetdPort = kvntest::FreePort({m_nCollectorPort, m_nClientPort});
    }
    ~ServerTree()
    {
        m_server.Kill();
        StopTelnetd();
    }

    bool StartTelnetd()
    {
        m_telnetd = std::make_unique<Telnetd>(m_base, m_nTelnetdPort);
        return m_telnetd->WaitListening(std::chrono::seconds(90));
    }
    void StopTelnetd() { m_telnetd.reset(); }

    // The configuration, the installation and the start; empty or the reason.
    std::string Start()
    {
        std::string error;
        if (!kvn::WriteStarterConfiguration(ConfigDir().string(), kAdminPassword,
                                            static_cast<uint32_t>(m_nCollectorPort), error,
                                            static_cast<uint32_t>(m_nClientPort)))
            return error;
        const std::string path = (ConfigDir() / kvn::kServerConfigFileName).string();
        kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(path);
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        if (!system)
            return "server configuration not readable: " + loaded.detail;
        system->m_pConfiguredHosts->m_arrHosts.push_back(TelnetVtHost("UNIX1", m_nTelnetdPort, true));
        if (!kvn::SaveServerConfigFile(path, *system).ok())
            return "server configuration not written";
        std::ofstream(ConfigDir() / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        if (std::string failed = m_server.Install(); !failed.empty())
            return failed;
        if (std::string failed = m_server.Launch(); !failed.empty())
            return failed;
        return m_server.WaitStarted(kHostsUp);
    }

    int Stop() { return m_server.Stop(); }
    std::string Log() const { return m_server.Log(); }
    std::string Tail() const { return m_server.Tail(); }
    // Every regular file under the base folder's logs that holds the text.
    std::vector<std::string> LogFilesHolding(const std::string& text) const
    {
        std::vector<std::string> holding;
        for (const fs::path& folder : {m_base / "logs", m_base / "bin", m_base / "temp"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() &&
                    (name.find(".log") != std::string::npos || name.find(".Log") != std::string::npos ||
                     name.find(".txt") != std::string::npos) &&
                    kvntest::ReadWholeFile(entry.path()).find(text) != std::string::npos)
                    holding.push_back(name);
            }
        }
        return holding;
    }

    const fs::path& Base() const { return m_base; }
    fs::path ConfigDir() const { return m_base / "config"; }
    fs::path LogFile() const { return m_base / "logs" / "kvserver.log"; }
    int ClientPort() const { return m_nClientPort; }
    int TelnetdPort() const { return m_nTelnetdPort; }

private:
    InstalledServer m_server;
    fs::path m_base;
    std::unique_ptr<Telnetd> m_telnetd;
    int m_nCollectorPort = 0;
    int m_nClientPort = 0;
    int m_nTelnetdPort = 0;
};

void Choose(QComboBox* list, const std::string& text)
{
    const int index = list->findText(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_GE(index, 0) << text;
    list->setCurrentIndex(index);
    emit list->activated(index);
}

// KvLogRd's dialog with its message box kept as text.
class LogReader : public kvn::logrd::CKvLogRdDlg {
public:
    using CKvLogRdDlg::CKvLogRdDlg;
    QString m_message;

protected:
    void ShowMessage(const QString& text) override { m_message = text; }
};

// The lines of a log file without their line ends.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class ConfigRoad : public LogDirTest, protected ClientWindowHarness {
protected:
    void SetUp() override
    {
        for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
            if (!HavePeer(program))
                GTEST_SKIP() << program << " is installed by scripts/install-deps";
        LogDirTest::SetUp();
        m_bStarted = true;
        m_rig = std::make_unique<ServerTree>();
        ASSERT_TRUE(m_rig->StartTelnetd()) << "telnetd does not listen";
        const std::string error = m_rig->Start();
        ASSERT_TRUE(error.empty()) << error;

        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        StartConsoles();
        AddServer("KVN1", LoopbackConnection(m_rig->ClientPort()));
        StartClient((m_root / "kvclient.ini").string());
    }

    void TearDown() override
    {
        if (!m_bStarted)
            return;
        StopClient();
        m_rig.reset();
        LogDirTest::TearDown();
    }

    // The links end first, taking their consoles with them; then the
    // manager's thread, the window and the starter once every console has
    // gone.
    void StopClient()
    {
        ClientWindowHarness::StopClient([&] { return ConsolesGone(); });
        EndConsoles();
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // The logon through the prompt, as an operator gives it.
    bool LogOn()
    {
        return ConnectAndLogOn("KVN1", kvn::kStarterAdminUser, kAdminPassword) &&
               WaitForState(0, SVRSTATE_LOGGEDON);
    }

    std::unique_ptr<ServerTree> m_rig;
    bool m_bStarted = false;
};

const std::string kOkQuestion = "The server configuration will be updated. Do you want to save all changes?";
const std::string kRestartQuestion =
    "Your new server configuration has been saved. Do you want to restart the server?";

TEST_F(ConfigRoad, SessionAndUserAddedInTheEditorRunAfterTheRestartAndShowInTheTools)
{
    ASSERT_TRUE(LogOn()) << Log() << m_rig->Tail();
    const size_t startsBefore = Occurrences(m_rig->Log(), kInitialized);
    ASSERT_EQ(startsBefore, 1u);

    // ---- The editor: Config > Server, a session and a user added, OK ----
    const std::string telnetdPort = std::to_string(m_rig->TelnetdPort());
    ModalDriver<CTelnetCfgDlg> telnet({[&](CTelnetCfgDlg& d) {
        d.HostEdit()->setText("127.0.0.1");
        d.PortEdit()->setText(QString::fromStdString(telnetdPort));
        d.OnOK();
    }});
    ModalDriver<CVtProtocolCfgDlg> vt({[&](CVtProtocolCfgDlg& d) {
        Choose(d.ConnectionList(), "Telnet Connection");
        d.ConfigureButton()->click();
        Choose(d.ProtocolList(), "VT220 Protocol");
        d.Rows25Radio()->click();
        d.OkButton()->click();
    }});
    ModalDriver<CSessionAttrDlg> session({[&](CSessionAttrDlg& d) {
        d.NameEdit()->setText(kNewSession);
        Choose(d.TypeList(), "VT Protocol");
        d.PropertiesButton()->click();
        d.OkButton()->click();
    }});
    ModalDriver<CUserDlg> user({[&](CUserDlg& d) {
        d.UserIdEdit()->setText(kNewUser);
        d.PasswordEdit()->setText(kNewPassword);
        d.ConfirmEdit()->setText(kNewPassword);
        d.GroupList()->setCurrentText(kvn::kStarterAdminGroup);
        d.OnOK();
    }});
    std::vector<std::string> shownSessions;
    bool userListed = false;
    auto edit = [&](CKvnPropertySheet& sheet) {
        for (int i = 0; i < sheet.GetPageCount(); ++i) {
            if (auto* page = dynamic_cast<CSessionPropertyPage*>(sheet.GetPage(i))) {
                sheet.SetActivePage(i);
                page->EnsureInit();
                page->SetCurrentRow(-1);
                page->OnCommand(CConfigListPage::ID_PM_ADD);
                for (const auto& row : page->ShownRows())
                    shownSessions.push_back(row.empty() ? "" : row[0]);
            } else if (auto* users = dynamic_cast<CAllUsersDlg*>(sheet.GetPage(i))) {
                sheet.SetActivePage(i);
                users->EnsureInit();
                users->SetCurrentRow(-1);
                users->OnCommand(CConfigListPage::ID_PM_ADD);
                userListed = users->FindRow(kNewUser) >= 0;
            }
        }
        sheet.OnCommand(CKvnPropertySheet::IDOK);
    };
    {
        ExchangeDriver driver({Sheet(edit), Answer(QMessageBox::Yes), Answer(QMessageBox::Yes)});
        m_frame->OnServerConfig(CKvnClientMainframe::ID_CONFIG_SERVER_FIRST);
        ASSERT_TRUE(WaitFor([&] { return !m_frame->IsConfigExchangeRunning(); })) << Log();
        EXPECT_EQ(driver.m_seen,
                  (std::vector<std::string>{"Server Configuration", kOkQuestion, kRestartQuestion}))
            << Log();
        EXPECT_EQ(driver.m_unexpected, 0);
    }
    EXPECT_EQ(session.Left(), 0u);
    EXPECT_EQ(vt.Left(), 0u);
    EXPECT_EQ(telnet.Left(), 0u);
    EXPECT_EQ(user.Left(), 0u);
    EXPECT_NE(std::find(shownSessions.begin(), shownSessions.end(), kNewSession), shownSessions.end())
        << testing::PrintToString(shownSessions);
    EXPECT_TRUE(userListed);
    s_nConfigChanged = 0;
    ServerConfigChangedFlags() = {};

    // ---- The restart: the link ends, the server comes up again ----
    ASSERT_TRUE(WaitFor([&] { return Server().m_nConnectState == SVRSTATE_DISCONNECTED; })) << Log();
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = m_rig->Log();
            return Occurrences(log, kInitialized) > startsBefore && Occurrences(log, kHostsUp) > startsBefore;
        },
        120))
        << m_rig->Tail();
    EXPECT_NE(m_rig->Log().find("Server restart requested by user " + std::string(kvn::kStarterAdminUser)),
              std::string::npos)
        << m_rig->Tail();
    {
        // The stored session is the one typed into the dialogs.
        kvn::ConfigLoadResult loaded =
            kvn::LoadServerConfigFile((m_rig->ConfigDir() / kvn::kServerConfigFileName).string());
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        ASSERT_NE(system, nullptr) << loaded.detail;
        const int index = system->m_pConfiguredHosts->FindHostByName(kNewSession);
        ASSERT_GE(index, 0);
        CHostCfg stored;
        system->m_pConfiguredHosts->GetHost(index, stored);
        EXPECT_TRUE(stored.m_bEnabled);
        const auto* protocol = dynamic_cast<const CProtocolVtCfg*>(stored.GetProtocolCfg());
        ASSERT_NE(protocol, nullptr);
        EXPECT_EQ(protocol->m_eSessionType, HOST_TYPE_VT220);
        const auto* comm = dynamic_cast<const CHostCommTelnetClientCfg*>(protocol->GetCommCfg());
        ASSERT_NE(comm, nullptr);
        EXPECT_EQ(comm->m_strHostAddress, "127.0.0.1");
        EXPECT_EQ(comm->m_nPort, static_cast<uint32_t>(m_rig->TelnetdPort()));
    }

    // ---- The new session in the tree; its console opens on the shell ----
    ASSERT_TRUE(LogOn()) << Log() << m_rig->Tail();
    CSessionDescriptor* added = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        added = Server().GetSession(kNewSession);
        return added && added->m_hTreeItem;
    })) << Log();
    const std::vector<std::string> tree = TreeChildren(Server());
    EXPECT_NE(std::find(tree.begin(), tree.end(), kNewSession), tree.end()) << testing::PrintToString(tree);
    EXPECT_NE(std::find(tree.begin(), tree.end(), "UNIX1"), tree.end()) << testing::PrintToString(tree);
    ASSERT_TRUE(m_frame->SessionsBar()->SetCurrent(added->m_hTreeItem));
    m_frame->OnSessionTreeLDblClk();
    ASSERT_TRUE(WaitFor([&] { return added->m_bConsoleOpen && m_starter->Count() == 1; })) << Log();
    EXPECT_EQ(m_frame->SessionsBar()->GetItemState(added->m_hTreeItem), CSesDlg::STATE_SESSION_OPEN);
    EXPECT_TRUE(WaitFor([&] { return ConsoleText(0).find_first_of("$#") != std::string::npos; }))
        << ConsoleText(0) << m_rig->Tail();

    // ---- The new user logs on from a second client ----
    {
        auto device = std::make_unique<CDeviceTcpip>();
        device->SetConfig(DEVICE_MODE_CLIENT, m_rig->ClientPort(), "127.0.0.1");
        ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
        svrcomtest::AcpTestClient second(std::move(device));
        EXPECT_EQ(second.ConnectAndLogin(kNewUser, kNewPassword), 1) << m_rig->Tail();
        // The operator's Users bar lists the new user.
        CUserControlDlg* bar = m_frame->UsersBar();
        EXPECT_TRUE(WaitFor([&] {
            for (int i = 0; i < bar->List()->topLevelItemCount(); ++i)
                if (bar->List()->topLevelItem(i)->text(CUserControlDlg::COL_USERID).toStdString() == kNewUser)
                    return true;
            return false;
        })) << Log();
    }

    StopClient();
    EXPECT_EQ(m_rig->Stop(), 0) << m_rig->Tail();
    m_rig->StopTelnetd();

    // ---- kvdatdump of the server's configuration folder ----
    {
        const std::string command = "'" + (m_rig->Base() / "bin" / "kvdatdump").string() + "' '" +
                                    m_rig->ConfigDir().string() + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string report;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            report.append(buffer, n);
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
        EXPECT_NE(report.find("Total Host Sessions . . 3\n"), std::string::npos) << report;
        const size_t at = report.find(std::string("Host Session Name . . . ") + kNewSession + "\n");
        ASSERT_NE(at, std::string::npos) << report;
        const size_t next = report.find("Host Session Name . . . ", at + 1);
        const std::string entry = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_NE(entry.find("Telnet Connection to. . 127.0.0.1\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("Telnet Connection port. " + telnetdPort + "\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("Host Session Usage. . . VT 220\n"), std::string::npos) << entry;
        EXPECT_NE(report.find(std::string(". . . . . . ") + kNewUser + "\n"), std::string::npos) << report;
        for (const char* secret : {kAdminPassword, kNewPassword})
            EXPECT_EQ(report.find(secret), std::string::npos) << secret;
    }

    // ---- KvLogRd's filter over the road's kvserver.log ----
    {
        const fs::path logs = m_rig->Base() / "logs";
        kvn::KeyStore store((m_rig->Base() / "keys" / "m").string(), (m_rig->Base() / "keys" / "u").string());
        ASSERT_TRUE(store.SetString(kvn::KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, m_rig->Base().string()));
        LogReader reader(store);
        // The installation's server log and output are offered in the lists.
        const std::string input = m_rig->LogFile().string();
        const std::string output = (logs / "KvLogOut.Log").string();
        ASSERT_GE(reader.m_input->findText(QString::fromStdString(input)), 0);
        ASSERT_GE(reader.m_output->findText(QString::fromStdString(output)), 0);
        reader.m_input->setCurrentIndex(reader.m_input->findText(QString::fromStdString(input)));
        reader.m_output->setCurrentIndex(reader.m_output->findText(QString::fromStdString(output)));
        for (QCheckBox* type : reader.m_types)
            type->setChecked(false);
        reader.m_any->setChecked(true);
        reader.m_keys[1]->setText(kNewSession);
        reader.m_process->click();
        EXPECT_TRUE(reader.m_message.isEmpty()) << reader.m_message.toStdString();

        // Every log line naming the session, behind its number, and no other.
        const std::vector<std::string> lines = Lines(m_rig->Log());
        std::string expected;
        long chosen = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(kNewSession) == std::string::npos)
                continue;
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "#%04ld: ", static_cast<long>(i + 1));
            expected += prefix + lines[i] + "\r\n";
            ++chosen;
        }
        EXPECT_GE(chosen, 2);
        EXPECT_EQ(reader.m_status->text().toStdString(), "Filtering complete: " + std::to_string(lines.size()) +
                                                             " lines in, " + std::to_string(chosen) + " lines out.");
        const std::string out = kvntest::ReadWholeFile(output);
        const size_t header = out.find("\r\n");
        ASSERT_NE(header, std::string::npos) << out;
        EXPECT_EQ(out.substr(0, header), "[KvLogRd] Original File : " + input);
        EXPECT_EQ(out.substr(header + 2), expected);
    }

    // No log holds a password; the first client's log neither.
    for (const char* secret : {kAdminPassword, kNewPassword}) {
        EXPECT_EQ(m_rig->LogFilesHolding(secret), std::vector<std::string>{}) << secret;
        EXPECT_EQ(Log().find(secret), std::string::npos) << secret;
    }
    m_rig.reset();
    EXPECT_TRUE(NoChildLeft());
}

} // namespace
} // namespace acceptance
