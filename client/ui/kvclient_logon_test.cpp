// kvclient as a process logging on to a running kvserver with the user id
// on its command line and the password in KVCLIENT_PASSWORD: no prompt, and
// a wrong password switching automatic logon off and dropping the link.
// Neither password reaches the client's log. Then the main window and the
// client manager in this process against a running kvserver: logon through
// the prompt, and a modem connection whose user the server calls back over
// the simulated telephony.
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_status.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "clicom/server_transports.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/user_dlgs.h"
#include "client/modem_kvserver_test_support.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/rexx_prompt_dlg.h"
#include "client/ui/ses_dlg.h"
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/ui/console_mainframe.h"
#include "consol/ui/gui_console_starter.h"
#include "device/device_modem.h"
#include "host/collector/mc_test_support.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTreeWidget>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Logon-Road-42";
// The name the shared server reports: two links to it are one server's.
constexpr const char* kServerName = "KVNTEST";
// The user whose password the new-password test changes; no other test logs
// on with it, so the change cannot reach them.
constexpr const char* kRenewUser = "RENEWER";
// A user whose password is as long as the user dialog lets one be.
constexpr const char* kLongUser = "LONGPASS";
constexpr char kLongPassword[] = "Thirty-Two-Character-Password-01";
static_assert(sizeof kLongPassword - 1 == CUserDlg::kMaxText);

// Adds the tests' own users to the server's users; empty when done, the
// reason otherwise.
std::string AddTestUsers(const fs::path& config)
{
    const std::string path = (config / kvn::kUserConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
    auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
    if (!users)
        return "user configuration not readable: " + loaded.detail;
    for (const auto& [id, password] : {std::pair{kRenewUser, kPassword}, std::pair{kLongUser, &kLongPassword[0]}}) {
        CUserInfo user;
        user.m_strUserId = id;
        user.m_strPassword = password;
        user.m_strLastName = id;
        user.m_bCallbackRequired = false;
        if (!users->AddUser(user))
            return std::string("user not added: ") + id;
    }
    if (!kvn::SaveUserConfigFile(path, *users).ok())
        return "user configuration not written";
    return {};
}

// One kvserver for every test of this program that needs one, started by
// the first of them and stopped when the program ends.
class SharedServer : public ::testing::Environment {
public:
    static SharedServer& Get()
    {
        static SharedServer* server = [] {
            auto* s = new SharedServer;
            ::testing::AddGlobalTestEnvironment(s); // owned by the framework
            return s;
        }();
        return *server;
    }

    // Empty when the server runs; the reason otherwise.
    const std::string& Start()
    {
        if (m_bStarted)
            return m_error;
        m_bStarted = true;
        m_base = fs::temp_directory_path() / ("kvclient-logon-" + std::to_string(::getpid()));
        fs::remove_all(m_base);
        const fs::path program = kvntest::MakeBaseTree(m_base / "server", "leak:libfontconfig\n", KVSERVER_PATH);
        std::ofstream(m_base / "server" / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        // The emulators of the server's sessions and the REXX bridge.
        for (const char* library : {"libkvvt.so", "libkvglass.so", "libkvrexxzo.so"})
            if (fs::exists(fs::path(KVN_PLUGIN_DIR) / library))
                fs::copy_file(fs::path(KVN_PLUGIN_DIR) / library, m_base / "server" / "bin" / library);
        fs::create_directories(m_base / "server" / "scripts");
        const int collector = mctest::FreePort();
        m_nCollectorPort = collector;
        m_nPort = mctest::FreePort();
        while (m_nPort == collector)
            m_nPort = mctest::FreePort();
        std::string error;
        if (!kvn::WriteStarterConfiguration((m_base / "server" / "config").string(), kPassword,
                                            static_cast<uint32_t>(collector), error, static_cast<uint32_t>(m_nPort))) {
            m_error = error;
            return m_error;
        }
        m_error = AddTestUsers(m_base / "server" / "config");
        if (m_error.empty())
            kvn::NameStarterServer((m_base / "server" / "config").string(), kServerName, m_error);
        if (!m_error.empty())
            return m_error;
        m_pid = kvntest::StartProgram(program, m_base / "server" / "bin", kvntest::BaseTreeEnvironment(m_base / "server"),
                                      m_base / "server" / "stdout", true);
        if (!kvntest::WaitForFileText(m_base / "server" / "logs" / "kvserver.log",
                                      "*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(90)))
            m_error = "the server did not start:\n" + Log();
        return m_error;
    }

    void TearDown() override
    {
        if (m_pid > 0) {
            kvntest::StopProgram(m_pid, std::chrono::seconds(60));
            kvntest::KillProgram(m_pid);
        }
        if (!m_base.empty() && !::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "server" / "logs" / "kvserver.log"); }
    const fs::path& Base() const { return m_base; }
    int Port() const { return m_nPort; }
    int CollectorPort() const { return m_nCollectorPort; }

private:
    int m_nCollectorPort = 0;
    bool m_bStarted = false;
    std::string m_error;
    fs::path m_base;
    int m_nPort = 0;
    pid_t m_pid = -1;
};

// Registered before the tests run.
[[maybe_unused]] const SharedServer& s_sharedServer = SharedServer::Get();

class KvclientLogonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string& error = SharedServer::Get().Start();
        ASSERT_TRUE(error.empty()) << error;
        static int n = 0;
        m_base = SharedServer::Get().Base() / ("client" + std::to_string(++n));
        for (const char* sub : {"bin", "config", "logs", "temp", "run", "xdg"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\n";
        m_program = m_base / "bin" / "kvclient";
        fs::copy_file(KVCLIENT_PATH, m_program);
    }

    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void Start(const std::string& userId, const std::string& password)
    {
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("KVCLIENT_PASSWORD=" + password);
        const std::vector<std::string> args = {m_program.string(), "-C" + userId, "-H127.0.0.1",
                                               "-O" + std::to_string(SharedServer::Get().Port())};
        const std::string out = (m_base / "stdout").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::chdir((m_base / "bin").c_str()) != 0)
                ::_exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> envp;
            for (const auto& e : env)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execve(m_program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }

    int Stop()
    {
        ::kill(m_pid, SIGTERM);
        const int rc = kvntest::WaitExit(m_pid, std::chrono::seconds(60));
        if (rc >= 0)
            m_pid = 0;
        return rc;
    }

    fs::path ClientLog() const { return m_base / "logs" / "kvclient.log"; }
    std::string Log() const { return kvntest::ReadWholeFile(ClientLog()); }
    static std::string ServerLog() { return SharedServer::Get().Log(); }

    fs::path m_base;
    fs::path m_program;
    pid_t m_pid = 0;
};

TEST_F(KvclientLogonTest, CommandLineUserAndPasswordLogOnWithoutAPrompt)
{
    Start(kvn::kStarterAdminUser, kPassword);
    ASSERT_TRUE(kvntest::WaitForFileText(ClientLog(), "Logon successful to Server 127.0.0.1 (User ID ADMINISTRATOR)",
                                         std::chrono::seconds(90)))
        << Log() << ServerLog();
    EXPECT_EQ(Stop(), 0) << Log();
    EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

// The longest password a user can be given (the user dialog's limit) is
// taken from the environment and logs on.
TEST_F(KvclientLogonTest, APasswordAsLongAsTheUserDialogAllowsLogsOn)
{
    Start(kLongUser, kLongPassword);
    ASSERT_TRUE(kvntest::WaitForFileText(ClientLog(), "Logon successful to Server 127.0.0.1 (User ID LONGPASS)",
                                         std::chrono::seconds(90)))
        << Log() << ServerLog();
    EXPECT_EQ(Stop(), 0) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find("Password parameter is too long"), std::string::npos);
    EXPECT_EQ(log.find(kLongPassword), std::string::npos);
}

TEST_F(KvclientLogonTest, WrongPasswordNamesConnectionAndUserAndDropsTheLink)
{
    const std::string wrong = "Not-The-Password";
    Start(kvn::kStarterAdminUser, wrong);
    ASSERT_TRUE(kvntest::WaitForFileText(ClientLog(), "(User ID ADMINISTRATOR) logon unsuccessful.",
                                         std::chrono::seconds(90)))
        << Log() << ServerLog();
    EXPECT_EQ(Log().find("Logon successful to Server"), std::string::npos);
    EXPECT_EQ(Stop(), 0) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find(wrong), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// ---- The main window and the client manager in this process -------------------

// The window, the client manager and the suite's server connections; each
// suite names its server and its connections.
class MainframeTest : public LogDirTest, protected ClientWindowHarness {
protected:
    // Empty when the suite's server runs, the reason otherwise.
    virtual std::string StartServer() = 0;
    // The suite's server connections, added to the configuration before the
    // window is made.
    virtual void AddServers() = 0;

    void SetUp() override
    {
        LogDirTest::SetUp();
        const std::string error = StartServer();
        ASSERT_TRUE(error.empty()) << error;
        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        AddServers();
        StartClient((m_root / "kvclient.ini").string());
    }

    void TearDown() override
    {
        StopClient();
        LogDirTest::TearDown();
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    bool Connect(const char* name)
    {
        if (!m_frame->SetCurrentServerConnection(name))
            return false;
        m_frame->OnServerConnect();
        return true;
    }

    CLoginPromptDlg* WaitForPrompt(const char* name)
    {
        CLoginPromptDlg* prompt = nullptr;
        WaitFor([&] {
            prompt = m_frame->FindLoginPromptDlg(name);
            return prompt && prompt->isVisible();
        });
        return prompt;
    }

    static void Type(QWidget* dialog, int id, const std::string& text)
    {
        dialog->findChild<QLineEdit*>(QString::number(id))->setText(QString::fromStdString(text));
    }

    // Logs on through the prompt with the texts typed.
    bool LogOnThroughPrompt(size_t i, const std::string& password, const std::string& newPassword = {},
                            const std::string& userId = kvn::kStarterAdminUser)
    {
        CLoginPromptDlg* prompt = WaitForPrompt(Server(i).GetName().c_str());
        if (!prompt)
            return false;
        Type(prompt, CLoginPromptDlg::IDC_USERID, userId);
        Type(prompt, CLoginPromptDlg::IDC_PASSWORD, password);
        if (!newPassword.empty())
            Type(prompt, CLoginPromptDlg::IDC_NEWPASSWORD, newPassword);
        prompt->OnOK();
        return true;
    }
};

// Two TCP/IP connections, ALPHA and BRAVO, to the program's shared server.
class MainframeLogonTest : public MainframeTest {
protected:
    std::string StartServer() override { return SharedServer::Get().Start(); }

    void AddServers() override
    {
        for (const char* name : {"ALPHA", "BRAVO"})
            AddServer(name, LoopbackConnection(SharedServer::Get().Port()));
    }
};

TEST_F(MainframeLogonTest, PromptLogsOnAndDisconnectEndsTheLink)
{
    ASSERT_TRUE(Connect("ALPHA"));
    ASSERT_TRUE(LogOnThroughPrompt(0, kPassword)) << Log();
    ASSERT_TRUE(WaitForState(0, SVRSTATE_LOGGEDON)) << Log() << SharedServer::Get().Log();
    EXPECT_NE(Server(0).m_nViewMenuId, 0u);
    EXPECT_NE(Server(0).m_nServerAcpVersion, 0u);
    EXPECT_TRUE(Server(0).m_bLogonAccepted);
    EXPECT_EQ(m_frame->LoginPromptCount(), 0);
    // The session list follows the logon.
    EXPECT_TRUE(WaitFor([&] { return Log().find("Received ACP_MESSAGE_SESSIONLIST") != std::string::npos; })) << Log();

    ASSERT_TRUE(m_frame->SetCurrentServerConnection("ALPHA"));
    m_frame->OnServerDisconnect();
    ASSERT_TRUE(WaitForState(0, SVRSTATE_DISCONNECTED)) << Log();
    EXPECT_EQ(Server(0).m_nViewMenuId, 0u);
    EXPECT_FALSE(Server(0).m_bConnected);
    EXPECT_EQ(m_frame->RequestBindList().GetCount(), 0u);
    EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

TEST_F(MainframeLogonTest, WrongPasswordSwitchesAutomaticLogonOffAndDropsTheLink)
{
    Server(0).m_nEnableAutoLogon = 1;
    ASSERT_TRUE(Connect("ALPHA"));
    ASSERT_TRUE(LogOnThroughPrompt(0, "Wrong-Password-9")) << Log();
    ASSERT_TRUE(WaitFor(
        [&] { return BoxComes("Server ALPHA (User ID ADMINISTRATOR) logon unsuccessful.  Invalid password."); }))
        << Log();
    EXPECT_EQ(Server(0).m_nEnableAutoLogon, 0u);
    EXPECT_FALSE(Server(0).m_bLogonAccepted);
    EXPECT_TRUE(WaitForState(0, SVRSTATE_DISCONNECTED)) << Log();
    EXPECT_EQ(Log().find("Wrong-Password-9"), std::string::npos);
}

TEST_F(MainframeLogonTest, SecondConnectionToTheSameServerIsDroppedAndTheFirstStays)
{
    ASSERT_TRUE(Connect("ALPHA"));
    ASSERT_TRUE(LogOnThroughPrompt(0, kPassword));
    ASSERT_TRUE(WaitForState(0, SVRSTATE_LOGGEDON)) << Log();
    ASSERT_TRUE(Connect("BRAVO"));
    ASSERT_TRUE(WaitFor([&] { return BoxComes("already exists from this client."); })) << Log();
    EXPECT_TRUE(WaitForState(1, SVRSTATE_DISCONNECTED)) << Log();
    EXPECT_EQ(m_frame->FindLoginPromptDlg("BRAVO"), nullptr);
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_LOGGEDON));
    EXPECT_TRUE(Server(0).m_bConnected);
}

// Changes the password of the tests' renewing user, whom no other test uses:
// the shared server's other users keep theirs.
TEST_F(MainframeLogonTest, NewPasswordIsConfirmedAndTheServerTakesIt)
{
    const std::string changed = "Changed-Pw-51";
    ASSERT_TRUE(Connect("ALPHA"));
    ASSERT_TRUE(LogOnThroughPrompt(0, kPassword, changed, kRenewUser)) << Log();
    CLoginPromptDlg* prompt = m_frame->FindLoginPromptDlg("ALPHA");
    ASSERT_NE(prompt, nullptr);
    CNewPswConfirmDlg* confirm = prompt->ConfirmDialog();
    ASSERT_NE(confirm, nullptr);
    Type(confirm, CNewPswConfirmDlg::IDC_CONFIRM, "changed-pw-51");
    confirm->OnOK();
    EXPECT_EQ(confirm->Text()->text().toStdString(), "The confirmation password does not match!");
    Type(confirm, CNewPswConfirmDlg::IDC_CONFIRM, changed);
    confirm->OnOK();
    ASSERT_TRUE(WaitForState(0, SVRSTATE_LOGGEDON)) << Log() << SharedServer::Get().Log();
    // The server took the new password.
    EXPECT_TRUE(kvntest::WaitForFileText(SharedServer::Get().Base() / "server" / "logs" / "kvserver.log",
                                         "The password was changed for user: RENEWER", std::chrono::seconds(30)))
        << SharedServer::Get().Log();
    EXPECT_EQ(Server(0).m_strPassword, changed);
    const std::string log = Log();
    for (const std::string& secret : {std::string(kPassword), changed, std::string("changed-pw-51")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}


// ---- Dial-back through the window over the simulated telephony -----------------

// One modem connection, MODEM, that dials the modem line of a server of the
// suite's own from the client's modem; the server calls its users back on
// the client modem's line.
class MainframeDialBackTest : public MainframeTest {
protected:
    static void SetUpTestSuite()
    {
        s_error = s_server.Start(fs::temp_directory_path() / ("kvclient-dialback-" + std::to_string(::getpid())),
                                 KVSERVER_PATH, KVN_PLUGIN_DIR, kPassword);
    }

    static void TearDownTestSuite() { s_server.Stop(); }

    std::string StartServer() override
    {
        if (!s_error.empty())
            return s_error;
        CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
        // The client answers the call back: its side of the link check
        // pauses only briefly.
        ModemDelays delays;
        delays.linkCheckPauseMs = 200;
        CDeviceModem::SetDelays(delays);
        return {};
    }

    void AddServers() override
    {
        auto modem = std::make_unique<CSvrConModem>();
        modem->m_strModemName = climodemtest::kClientModem;
        modem->m_strPhoneNumber = climodemtest::kServerNumber;
        AddServer("MODEM", std::move(modem));
    }

    void TearDown() override
    {
        MainframeTest::TearDown();
        CDeviceModem::SetDelays(ModemDelays{});
    }

    // What the operator does: a double click on the server's item once the
    // server's line answers.
    bool DoubleClickServer()
    {
        if (!WaitFor([] { return fs::exists(s_server.ServerLineFile()); }))
            return false;
        auto* item = static_cast<QTreeWidgetItem*>(Server(0).m_hTreeItem);
        if (!item)
            return false;
        emit m_frame->SessionsBar()->Tree()->itemDoubleClicked(item, 0);
        return true;
    }

    // The server popup as the right button opens it on the server's item.
    QAction* ServerCommand(int id)
    {
        CSesDlg* bar = m_frame->SessionsBar();
        auto* item = static_cast<QTreeWidgetItem*>(Server(0).m_hTreeItem);
        QMenu* menu = bar->ContextMenuAt(bar->Tree()->visualItemRect(item).center());
        if (menu != bar->ServerMenu())
            return nullptr;
        for (QAction* action : menu->actions())
            if (action->objectName().toInt() == id)
                return action;
        return nullptr;
    }

    void ExpectCommands(bool connect, bool disconnect)
    {
        QAction* connectCommand = ServerCommand(CSesDlg::ID_SERVER_CONNECT);
        QAction* disconnectCommand = ServerCommand(CSesDlg::ID_SERVER_DISCONNECT);
        ASSERT_NE(connectCommand, nullptr);
        ASSERT_NE(disconnectCommand, nullptr);
        EXPECT_EQ(connectCommand->isEnabled(), connect);
        EXPECT_EQ(disconnectCommand->isEnabled(), disconnect);
    }

    // The View > Server Status item of the server, or null.
    QAction* ViewItem()
    {
        for (QAction* action : m_frame->ServerStatusMenu()->actions())
            if (action->objectName().toUInt() == Server(0).m_nViewMenuId && Server(0).m_nViewMenuId != 0)
                return action;
        return nullptr;
    }

    std::string Logs() { return Log() + "\n---- server ----\n" + s_server.Log(); }

    static climodemtest::ModemKvserver s_server;
    static std::string s_error;
};

climodemtest::ModemKvserver MainframeDialBackTest::s_server;
std::string MainframeDialBackTest::s_error;

TEST_F(MainframeDialBackTest, CalledBackTheServerWaitsInState5ThenLogsOnAsADirectLogonDoes)
{
    ASSERT_TRUE(DoubleClickServer()) << s_server.Log();
    ASSERT_TRUE(LogOnThroughPrompt(0, kPassword, {}, climodemtest::kDialBackUser)) << Logs();

    // The user is called back: the server is busy in state 5, the prompt
    // gone, the dial-back shown, Connect and Disconnect greyed. The server
    // waits before it dials, which leaves time to look.
    ASSERT_TRUE(WaitFor([&] { return Server(0).m_nConnectState == SVRSTATE_DIALBACK; })) << Logs();
    EXPECT_TRUE(Server(0).m_bBusy);
    EXPECT_TRUE(BoxShows("Logon successful. Dialback to 200 in progress.")) << Log();
    EXPECT_EQ(m_frame->LoginPromptCount(), 0);
    EXPECT_EQ(ViewItem(), nullptr);
    ExpectCommands(false, false);

    // The call comes on the client modem's line and the logon completes on
    // it: the same state as a direct logon.
    ASSERT_TRUE(WaitFor([&] { return Server(0).m_nConnectState == SVRSTATE_LOGGEDON; }, 90)) << Logs();
    EXPECT_FALSE(Server(0).m_bBusy);
    EXPECT_TRUE(Server(0).m_bConnected);
    EXPECT_TRUE(Server(0).m_bLogonAccepted);
    EXPECT_FALSE(BoxShows("Dialback to 200 in progress."));
    EXPECT_EQ(m_frame->RequestBindList().FindRequestByObject(ACP_REQUEST_DIALBACKCLIENT, &Server(0)), nullptr);
    QAction* view = ViewItem();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->text().toStdString(), "MODEM");
    EXPECT_TRUE(view->isEnabled());
    CSesDlg* bar = m_frame->SessionsBar();
    EXPECT_EQ(bar->GetItemState(Server(0).m_hTreeItem), CSesDlg::STATE_SERVER_CONNECTED);
    ASSERT_TRUE(Server(0).IsBound());
    EXPECT_EQ(bar->GetItemParm(Server(0).m_hTreeItem), reinterpret_cast<uintptr_t>(Server(0).m_pConnectBind->m_pHandler));
    ExpectCommands(false, true);
    EXPECT_TRUE(WaitFor([&] { return Log().find("Logon successful to Server MODEM (User ID CALLER)") != std::string::npos; }))
        << Log();
    // The server's session list comes over the new call.
    EXPECT_TRUE(WaitFor([&] { return Log().find("Received ACP_MESSAGE_SESSIONLIST") != std::string::npos; })) << Log();
    EXPECT_TRUE(s_server.WaitForLog("Modem dialback succeeded.", std::chrono::seconds(30))) << s_server.Log();
    EXPECT_TRUE(s_server.WaitForLog("User CALLER notified state: 5", std::chrono::seconds(30))) << s_server.Log();

    // Disconnect from the popup hangs the new call up: the server logs the
    // user off.
    QAction* disconnect = ServerCommand(CSesDlg::ID_SERVER_DISCONNECT);
    ASSERT_NE(disconnect, nullptr);
    disconnect->trigger();
    ASSERT_TRUE(WaitForState(0, SVRSTATE_DISCONNECTED)) << Log();
    EXPECT_EQ(ViewItem(), nullptr);
    EXPECT_EQ(m_frame->RequestBindList().GetCount(), 0u);
    ExpectCommands(true, false);
    EXPECT_TRUE(s_server.WaitForLog("Userid CALLER with handle", std::chrono::seconds(30))) << s_server.Log();
    EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

TEST_F(MainframeDialBackTest, ADialBackThatNeverComesEndsTheLinkAndItsBox)
{
    ASSERT_TRUE(DoubleClickServer()) << s_server.Log();
    CLoginPromptDlg* prompt = WaitForPrompt("MODEM");
    ASSERT_NE(prompt, nullptr) << Logs();
    // Three short waits for the call, all over before the server dials (a
    // number no line answers anyway).
    ASSERT_TRUE(Server(0).IsBound());
    m_mgr->WithLink(Server(0).m_pConnectBind->m_pHandler, [](CServerCommHandler& link) {
        if (auto* modem = dynamic_cast<CServerModemCommHandler*>(&link))
            modem->SetDialBackAnswerWaitMs(1500);
    });
    ASSERT_TRUE(LogOnThroughPrompt(0, kPassword, {}, climodemtest::kNowhereUser)) << Logs();
    ASSERT_TRUE(WaitFor([&] { return BoxComes("Logon successful. Dialback to 300 in progress."); })) << Logs();
    EXPECT_EQ(Server(0).m_nConnectState, static_cast<uint32_t>(SVRSTATE_DIALBACK));

    // The client gives up: the link ends and takes its bindings and the
    // dial-back box with it; 6208 names the connection. It and the lost
    // link's box (19107) come one after the other, in whichever order the
    // link's two threads reported them.
    ASSERT_TRUE(WaitForState(0, SVRSTATE_DISCONNECTED)) << Logs();
    EXPECT_FALSE(BoxShows("Dialback to 300 in progress."));
    ASSERT_TRUE(WaitFor([&] { return BoxComes("KORVANE client failed to receive dialback from Server MODEM."); }))
        << Logs();
    EXPECT_EQ(m_frame->RequestBindList().GetCount(), 0u);
    EXPECT_EQ(Server(0).m_pConnectBind, nullptr);
    EXPECT_EQ(ViewItem(), nullptr);
    EXPECT_EQ(m_frame->SessionsBar()->GetItemState(Server(0).m_hTreeItem), CSesDlg::STATE_SERVER_DISCONNECTED);
    ExpectCommands(true, false);

    // The server gives up on its side too; the user never logged on.
    EXPECT_TRUE(s_server.WaitForLog("Modem unable to dial back. Dialback Number: 300", std::chrono::seconds(60)))
        << s_server.Log();
    EXPECT_EQ(s_server.Log().find("User NOWHERE notified state: 5"), std::string::npos);
    EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

// ---- Sessions and script prompts from the running server ----------------------------

// The logon suite's server with the client's console starter installed.
class MainframeSessionsTest : public MainframeLogonTest {
protected:
    void SetUp() override
    {
        m_starter = std::make_unique<kvn::consol::CGuiConsoleStarter>([] { return kvn::consol::ConsoleSettings{}; },
                                                                      false);
        CServerCommHandler::SetDefaultConsoleStarter(m_starter->Starter());
        MainframeLogonTest::SetUp();
    }

    void TearDown() override
    {
        MainframeLogonTest::TearDown();
        WaitForConsoles(0);
        CServerCommHandler::SetDefaultConsoleStarter({});
        m_starter.reset();
    }

    bool WaitForConsoles(size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_starter->Count() != count) {
            if (m_frame)
                Pump();
            else
                QApplication::processEvents();
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool LogOnAlpha()
    {
        return Connect("ALPHA") && LogOnThroughPrompt(0, kPassword) && WaitForState(0, SVRSTATE_LOGGEDON);
    }

    // The console's screen as text, one row after another.
    std::string ScreenText(size_t index) const
    {
        CHostSessionThread* console = m_starter->ConsoleOf(index);
        CHostSessionDoc* doc = console ? console->GetDocument() : nullptr;
        std::string text;
        if (doc)
            for (uint32_t cell : doc->Cells())
                text.push_back(static_cast<char>(cell & 0xFF));
        return text;
    }

    std::vector<std::string> Children(CServerDescriptor& server)
    {
        std::vector<std::string> names;
        auto* item = static_cast<QTreeWidgetItem*>(server.m_hTreeItem);
        for (int i = 0; item && i < item->childCount(); ++i)
            names.push_back(item->child(i)->text(0).toStdString());
        return names;
    }

    std::unique_ptr<kvn::consol::CGuiConsoleStarter> m_starter;
};

TEST_F(MainframeSessionsTest, CollectorSessionOpensShowsALineAndClosesOnDeselect)
{
    ASSERT_TRUE(LogOnAlpha()) << Log();
    CSessionDescriptor* collector = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        collector = Server(0).GetSession(kvn::kStarterCollectorSession);
        return collector && collector->m_hTreeItem;
    })) << Log();
    EXPECT_EQ(Children(Server(0)).front(), kvn::kStarterCollectorSession);

    ASSERT_TRUE(m_frame->SessionsBar()->SetCurrent(collector->m_hTreeItem));
    m_frame->OnSessionTreeLDblClk();
    ASSERT_TRUE(WaitFor([&] { return collector->m_bConsoleOpen && m_starter->Count() == 1; })) << Log();
    EXPECT_EQ(m_frame->SessionsBar()->GetItemState(collector->m_hTreeItem), CSesDlg::STATE_SESSION_OPEN);

    auto line = mctest::Connect(SharedServer::Get().CollectorPort());
    ASSERT_TRUE(line);
    mctest::SendAll(*line, "IEF404I SESSIONS ROAD ENDED\r\n");
    EXPECT_TRUE(WaitFor([&] { return ScreenText(0).find("IEF404I SESSIONS ROAD ENDED") != std::string::npos; }))
        << ScreenText(0) << Log();
    line.reset();

    m_frame->OnBarCommand(CSesDlg::ID_SESSION_DESELECT);
    EXPECT_TRUE(WaitFor([&] { return !collector->m_bConsoleOpen && m_starter->Count() == 0; })) << Log();
    EXPECT_EQ(m_frame->FindSelectRequestBinding(collector), nullptr);
    EXPECT_EQ(m_frame->SessionsBar()->GetItemState(collector->m_hTreeItem), CSesDlg::STATE_SESSION_CLOSED);
}

TEST_F(MainframeSessionsTest, OpenConsoleIsFoundByItsItemAndADoubleClickBringsItForward)
{
    ASSERT_TRUE(LogOnAlpha()) << Log();
    CSessionDescriptor* collector = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        collector = Server(0).GetSession(kvn::kStarterCollectorSession);
        return collector && collector->m_hTreeItem;
    })) << Log();
    // No console yet; a server's item is no session's.
    EXPECT_EQ(m_frame->FindConsoleWindow(collector->m_hTreeItem), nullptr);
    EXPECT_EQ(m_frame->FindConsoleWindow(Server(0).m_hTreeItem), nullptr);
    EXPECT_EQ(m_frame->FindConsoleWindow(nullptr), nullptr);

    ASSERT_TRUE(m_frame->SessionsBar()->SetCurrent(collector->m_hTreeItem));
    m_frame->OnSessionTreeLDblClk();
    ASSERT_TRUE(WaitFor([&] { return collector->m_bConsoleOpen && m_starter->Count() == 1; })) << Log();
    QWidget* console = m_starter->FrameOf(0);
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(m_frame->FindConsoleWindow(collector->m_hTreeItem), console);
    EXPECT_EQ(m_frame->FindConsoleWindow(Server(0).m_hTreeItem), nullptr);

    // A second double click restores the minimized console and opens no
    // second one.
    console->showMinimized();
    QApplication::processEvents();
    ASSERT_TRUE(console->isMinimized());
    m_frame->OnSessionTreeLDblClk();
    EXPECT_FALSE(console->isMinimized());
    EXPECT_TRUE(console->isVisible());
    Pump();
    EXPECT_EQ(m_starter->Count(), 1u);
    EXPECT_EQ(m_frame->FindSelectRequestBinding(collector)->hSession, collector->m_hSession);

    // Once closed it is found no more.
    m_frame->OnBarCommand(CSesDlg::ID_SESSION_DESELECT);
    ASSERT_TRUE(WaitFor([&] { return !collector->m_bConsoleOpen && m_starter->Count() == 0; })) << Log();
    EXPECT_EQ(m_frame->FindConsoleWindow(collector->m_hTreeItem), nullptr);
}

TEST_F(MainframeSessionsTest, ScriptPromptIsAnsweredAndTheScriptsBroadcastShows)
{
    {
        std::ofstream script(SharedServer::Get().Base() / "server" / "scripts" / "askop.rex");
        script << "/* askop.rex */\n"
                  "answer = KVN_PROMPT('Continue?', 30)\n"
                  "call KVN_BROADCAST 'got' answer, 1\n"
                  "exit 0\n";
    }
    ASSERT_TRUE(LogOnAlpha()) << Log();
    ASSERT_TRUE(WaitFor([&] { return Server(0).GetSession(kvn::kStarterCollectorSession) != nullptr; })) << Log();
    const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, CAcp::CreateRequestHandle());
    ASSERT_TRUE(Server(0).m_pConnectBind->PostExtended(ACP_REQUEST_STARTSCRIPT,
                                                       CAcpScriptRequest::Create(hAcp, "askop.rex")));

    ASSERT_TRUE(WaitFor([&] { return m_frame->RexxPrompts().size() == 1; }))
        << Log() << SharedServer::Get().Log();
    CRexxPromptDlg* prompt = m_frame->RexxPrompts()[0];
    EXPECT_EQ(prompt->windowTitle().toStdString(), "KVN_PROMPT Input Request for ADMINISTRATOR");
    EXPECT_EQ(prompt->GetQuestion(), "Continue?");
    EXPECT_EQ(prompt->GetScriptName().find("askop"), 0u) << prompt->GetScriptName();
    prompt->AnswerEdit()->setText("yes-go");
    prompt->OnOK();

    ASSERT_TRUE(WaitFor([&] { return BoxComes("got yes-go"); })) << Log() << SharedServer::Get().Log();
    for (CKvnMsgBox* box : m_frame->MsgBoxes().OpenBoxes()) {
        if (box->GetText() != "got yes-go")
            continue;
        EXPECT_EQ(box->windowTitle().toStdString(), "KVN_BROADCAST Message");
        EXPECT_EQ(box->m_nColourKind, 3);
    }
    // The script's console session came to the list behind the sorted ones.
    EXPECT_EQ(Children(Server(0)).front(), kvn::kStarterCollectorSession);
    EXPECT_TRUE(m_frame->RexxPrompts().empty());
}

} // namespace
