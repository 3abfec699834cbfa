// The configuration exchange of the main window with a running kvserver:
// the Config > Server item of the logon, both files fetched into the sheet
// and returned, a new server name stored by the server, Cancel and a failed
// local write leaving the server's files, and a configuration held by
// another operator. With that operator logged on as well: its row in the
// Users bar and messages between the two; users edited on the Users page
// and reloaded by the running server, and the Windows logon switch the
// server announces.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_msg_user.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/clients_page.h"
#include "client/editor/config_test_support.h"
#include "client/editor/config_texts.h"
#include "client/editor/notification_page.h"
#include "client/editor/peers_page.h"
#include "client/editor/script_ports_dlg.h"
#include "client/editor/session_page.h"
#include "client/editor/system_page.h"
#include "client/editor/usage_registers.h"
#include "client/editor/user_dlgs.h"
#include "client/editor/user_pages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/config_exchange_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "client/ui/user_send_msg_dlg.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/peer_cfg.h"
#include "config/server_config_files.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "config/usage_tables.h"
#include "config/user_cfg.h"
#include "device/device_tcpip.h"
#include "host/collector/mc_test_support.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/testing/server_process.h"
#include "svrcom/acp_test_client.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The tests search whole logs for these passwords, so each has to be a text that no log line would
// contain by chance.
constexpr const char* kPassword = "Exchange-Pw-31";
constexpr const char* kOtherUser = "OPERATOR2";
constexpr const char* kOtherPassword = "Other-Pw-62";

// Gives a file's content in a form that compares byte for byte. The copy goes by the string's
// length, so zero bytes inside a configuration file do not cut it short.
std::vector<uint8_t> Bytes(const fs::path& file)
{
    const std::string text = kvntest::ReadWholeFile(file);
    return {text.begin(), text.end()};
}

// A free loopback port inside the range the Client Connections page
// accepts for the client port (the system's own picks lie above it).
int FreeClientPort(int avoid = 0)
{
    // The process id spreads the starting points, so test programs running side by side usually
    // probe different ports. For process 12345 the search starts at 20000 + 2345 = 22345; the
    // highest start is 29999, which still leaves 2701 ports to try below 32700.
    for (int port = 20000 + ::getpid() % 10000; port < 32700; ++port) {
        if (port == avoid)
            continue;
        kvn::TcpSocket probe;
        // Listening is the test of a free port. The probe is closed before the port is returned,
        // so that the server can listen on it.
        if (probe.Listen(mctest::kLoopback, port, 1) == 0) {
            probe.Close();
            return port;
        }
    }
    // Zero means that no port in the range could be opened; a caller has to check for it before
    // using the result as a port.
    return 0;
}

// The tests compare this number before and after an exchange to learn that the server has replaced
// a file. That works even when the new content equals the old, which a comparison of bytes could
// not show. A file that cannot be examined gives 0.
ino_t InodeOf(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A kvserver of each test's own (its files are changed by the tests).
class ConfigExchangeServerTest : public LogDirTest, protected ClientWindowHarness {
protected:
    // The order matters: the server must be listening before the client links to it, PrepareClient
    // sets up what the client's objects need before they exist, and ALPHA has to be in m_config
    // before StartClient creates the window over it. A failed ASSERT here skips the test body but
    // not TearDown, which therefore copes with a client or a server that was never started.
    void SetUp() override
    {
        LogDirTest::SetUp();
        ASSERT_TRUE(StartServer()) << m_error;
        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        AddServer("ALPHA", LoopbackConnection(m_nPort));
        StartClient((m_root / "kvclient.ini").string());
    }

    // The client goes first, so its link ends while the server is still there to answer. m_pid is
    // still -1 when the server was never started, and then there is no process to end.
    void TearDown() override
    {
        StopClient();
        if (m_pid > 0) {
            kvntest::StopProgram(m_pid, std::chrono::seconds(60));
            kvntest::KillProgram(m_pid);
        }
        // Setting KVN_KEEP_TEST_TREE in the environment, to whatever value, keeps the server's
        // files and logs for a look after a failure.
        if (!m_base.empty() && !::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
        LogDirTest::TearDown();
    }

    // Builds a base tree for the server, writes its profile and both configuration files, adds the
    // second operator and only then starts the program, since the server reads these files as it
    // starts. On failure it returns false with the reason in m_error, which SetUp prints.
    bool StartServer()
    {
        m_base = fs::temp_directory_path() / ("kvcfg-exchange-" + std::to_string(::getpid()));
        // Process ids come round again, so a tree left by an earlier run may have the same name;
        // it is removed, or its old log could satisfy the wait for the start message below.
        fs::remove_all(m_base);
        const fs::path program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\n", KVSERVER_PATH);
        // The stream is a temporary that closes at the end of this statement, so the profile is
        // complete on disk before the server starts. m_strProfile follows the trace line directly
        // and has to bring its own line ends.
        std::ofstream(m_base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n" << m_strProfile;
        const int collector = mctest::FreePort();
        m_nCollector = collector;
        // The collector's port is passed as the one to avoid, because the same server listens on
        // both and the collector does not yet hold its port at this moment.
        m_nPort = FreeClientPort(collector);
        if (!kvn::WriteStarterConfiguration(ConfigDir().string(), kPassword, static_cast<uint32_t>(collector),
                                            m_error, static_cast<uint32_t>(m_nPort)))
            return false;
        // Comes after the starter configuration is written, because it loads that user file,
        // extends it and saves it again.
        if (!AddOtherUser())
            return false;
        m_pid = kvntest::StartProgram(program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                      m_base / "stdout", true);
        // The process existing does not yet mean that it takes clients, so the start message in
        // its log is awaited for up to 90 seconds. m_pid is already set here, so TearDown also
        // ends a server that started but never got this far.
        if (!kvntest::WaitForFileText(m_base / "logs" / "kvserver.log",
                                      "*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(90))) {
            m_error = "the server did not start:\n" + ServerLog();
            return false;
        }
        return true;
    }

    // A second operator with the configuration authority.
    bool AddOtherUser()
    {
        const std::string path = (ConfigDir() / kvn::kUserConfigFileName).string();
        kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
        auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
        // The index -1 stands for three cases at once: the file did not load, its root is not a
        // user configuration, or the administrators' group is not in it. The pointer belongs to
        // loaded and is valid only while that lives.
        const int group = users ? users->FindGroupByName(kvn::kStarterAdminGroup) : -1;
        if (group < 0) {
            m_error = "user configuration not readable: " + loaded.detail;
            return false;
        }
        // Membership is kept on both sides, in the group's member list and in the user's own
        // m_strGroup below; the two have to agree.
        users->m_arrGroups[static_cast<size_t>(group)].m_lstMembers.push_back(kOtherUser);
        CUserInfo user;
        user.m_strUserId = kOtherUser;
        user.m_strPassword = kOtherPassword;
        user.m_strGroup = kvn::kStarterAdminGroup;
        users->AddUser(user);
        if (!kvn::SaveUserConfigFile(path, *users).ok()) {
            m_error = "user configuration not written";
            return false;
        }
        return true;
    }

    fs::path ConfigDir() const { return m_base / "config"; }
    fs::path UserFile() const { return ConfigDir() / kvn::kUserConfigFileName; }
    fs::path SystemFile() const { return ConfigDir() / kvn::kServerConfigFileName; }
    std::string ServerLog() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // Finds the menu entry by its object name, which is the command id as text. The fixture has a
    // single server, so only the first id is looked for. Null means that the entry is not in the
    // menu, as the test expects after the link has ended.
    QAction* ConfigItem() const
    {
        for (QAction* a : m_frame->ServerConfigMenu()->actions())
            if (a->objectName() == QString::number(CKvnClientMainframe::ID_CONFIG_SERVER_FIRST))
                return a;
        return nullptr;
    }

    // Fills in the logon prompt and then waits until the server is logged on with no request under
    // way, so a test can start an exchange right after it. When no prompt showed, the wait is
    // skipped and the result is false.
    bool LogOn()
    {
        return ConnectAndLogOn("ALPHA", kvn::kStarterAdminUser, kPassword) && WaitForState(0, SVRSTATE_LOGGEDON);
    }

    // Runs an exchange: the steps act on the sheet and the questions; true
    // once the exchange has ended.
    bool RunExchange(ExchangeDriver& driver)
    {
        (void)driver;
        // The driver is not called from here. Taking it as a parameter makes sure that the caller
        // has made one before the sheet opens and that it stays alive until the wait is over.
        m_frame->OnServerConfig(CKvnClientMainframe::ID_CONFIG_SERVER_FIRST);
        // The wait ends as soon as no exchange is running, and that is also the case when none
        // began. A test that needs the sheet to have appeared has to check the driver's m_seen or
        // a flag set by its own step.
        return WaitFor([&] { return !m_frame->IsConfigExchangeRunning(); });
    }

    std::string m_strProfile; // more server profile lines, set before SetUp
    std::string m_error;
    fs::path m_base;
    int m_nPort = 0;
    int m_nCollector = 0;
    // Stays -1 until StartServer has started the program; TearDown goes by this value.
    pid_t m_pid = -1;
};

// These texts are compared in full with what the driver saw, so a change of the client's wording
// has to be made here too.
const std::string kOkQuestion = "The server configuration will be updated. Do you want to save all changes?";
const std::string kRestartQuestion = "Your new server configuration has been saved. Do you want to restart the server?";

TEST_F(ConfigExchangeServerTest, TheServersFilesComeBackAsFetchedOrWithTheNewName)
{
    ASSERT_NE(ConfigItem(), nullptr);
    EXPECT_FALSE(m_frame->ServerConfigMenu()->isEnabled());
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    ASSERT_NE(ConfigItem(), nullptr);
    EXPECT_EQ(ConfigItem()->text().toStdString(), "ALPHA");
    EXPECT_TRUE(m_frame->ServerConfigMenu()->isEnabled());

    // OK without a change: the user file goes back byte for byte, the system
    // file as it came but with its usage registers rebuilt from its sessions
    // and client lines.
    std::vector<uint8_t> fetchedUsers, fetchedSystem;
    std::string users;
    std::string folder;
    // Taken before the exchange, as the mark by which the replaced file is recognised afterwards.
    const ino_t before = InodeOf(SystemFile());
    {
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                // The server's files are read while the sheet is open, after the
                                // fetch and before OK sends anything back, so these bytes are the
                                // ones the client received. The folder and the user list are also
                                // read here, because they belong to the running exchange.
                                fetchedUsers = Bytes(UserFile());
                                fetchedSystem = Bytes(SystemFile());
                                folder = m_frame->ConfigExchangeFolder();
                                for (const CUserInfo& u : m_frame->ConfigExchangeUsers()->m_arrUsers)
                                    users += u.m_strUserId + " ";
                                sheet.OnCommand(CKvnPropertySheet::IDOK);
                            }),
                            Answer(QMessageBox::Yes), Answer(QMessageBox::No)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        // The list is compared as a whole, so an extra question, a missing one or a changed order
        // fails. The restart is declined, which keeps the same server and the same link for the
        // second exchange below.
        EXPECT_EQ(driver.m_seen, (std::vector<std::string>{"Server Configuration", kOkQuestion, kRestartQuestion}))
            << Log();
    }
    // Each id is followed by a space, which is why the expected text ends in one. The second name
    // shows that the user added by AddOtherUser came through the fetch.
    EXPECT_EQ(users, "ADMINISTRATOR OPERATOR2 ");
    // The exchange ending in the client does not show that the server has finished storing, so the
    // new inode is awaited before the files are compared.
    ASSERT_TRUE(WaitFor([&] { return InodeOf(SystemFile()) != before; })) << ServerLog();
    EXPECT_EQ(Bytes(UserFile()), fetchedUsers);
    {
        const fs::path fetched = m_root / "fetched.dat";
        // The fetched bytes are written to a file because the loader takes a path. The stream is a
        // temporary, closed at the end of the statement, so the load on the next line sees all of
        // it.
        std::ofstream(fetched, std::ios::binary)
            .write(reinterpret_cast<const char*>(fetchedSystem.data()), static_cast<std::streamsize>(fetchedSystem.size()));
        kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(fetched.string());
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        ASSERT_NE(system, nullptr) << loaded.detail;
        // The expected file is made by the same steps the client is meant to take: load what was
        // fetched, rebuild the registers, save. Comparing with the fetched bytes directly would
        // fail whenever the rebuild changed a register.
        RebuildUsageRegisters(*system);
        const fs::path expected = m_root / "expected.dat";
        ASSERT_TRUE(kvn::SaveServerConfigFile(expected.string(), *system).ok());
        EXPECT_EQ(Bytes(SystemFile()), Bytes(expected));
    }
    // Checked first because an empty path does not exist either, and the next check would then
    // pass without showing that the folder was removed.
    EXPECT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder));

    // A new server name reaches the server's file.
    {
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                m_frame->ConfigExchangeSystem()->m_strServerName = "RENAMED-BY-CLIENT";
                                // The name is written straight into the configuration, past the
                                // page that would note an edit, so the change mark is set by hand.
                                s_nConfigChanged = 1;
                                folder = m_frame->ConfigExchangeFolder();
                                sheet.OnCommand(CKvnPropertySheet::IDOK);
                            }),
                            Answer(QMessageBox::Yes), Answer(QMessageBox::No)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        EXPECT_EQ(driver.m_unexpected, 0);
    }
    // The mark is global and outlives this exchange and this fixture; left set, it would make a
    // later unchanged sheet look edited.
    s_nConfigChanged = 0;
    // The file is loaded afresh on each round. A round in which it cannot be loaded counts as not
    // yet there and leads to another try, not to a failure.
    EXPECT_TRUE(WaitFor([&] {
        kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(SystemFile().string());
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        return system && system->m_strServerName == "RENAMED-BY-CLIENT";
    })) << ServerLog();
    EXPECT_FALSE(fs::exists(folder));

    // The link's end takes the item and greys the popup.
    ASSERT_TRUE(m_frame->SetCurrentServerConnection("ALPHA"));
    // The command acts on the current server connection, which is why ALPHA is selected just
    // before it.
    m_frame->OnServerDisconnect();
    ASSERT_TRUE(WaitFor([&] { return Server().m_nConnectState == SVRSTATE_DISCONNECTED; })) << Log();
    EXPECT_EQ(ConfigItem(), nullptr);
    EXPECT_FALSE(m_frame->ServerConfigMenu()->isEnabled());
    // Read after the disconnect, so the search covers the logon, both exchanges and the end of the
    // link.
    const std::string log = Log();
    for (const char* secret : {kPassword, kOtherPassword})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Cancel and a local write made to fail both answer with status 8: the
// server keeps its files and releases them, so the next exchange runs.
TEST_F(ConfigExchangeServerTest, CancelAndAFailedWriteLeaveTheServersFilesAndFreeThem)
{
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    // Both files are read once before the three exchanges and compared once after them, so a store
    // caused by any of the three shows at the end.
    const std::vector<uint8_t> users = Bytes(UserFile());
    const std::vector<uint8_t> system = Bytes(SystemFile());
    {
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
            m_frame->ConfigExchangeSystem()->m_strServerName = "NEVER-STORED";
            sheet.OnCommand(CKvnPropertySheet::IDCANCEL);
        })});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        // Exactly one entry: Cancel closes the sheet without asking whether to save.
        EXPECT_EQ(driver.m_seen, std::vector<std::string>{"Server Configuration"});
    }
    // Only the system file's write fails. The user file, emptied of its users below, could still
    // be written, so the comparison at the end also shows that one failed file keeps the other
    // from being stored.
    m_frame->SetConfigWriteFailure([](uint32_t kind) { return kind == ACP_FILE_SYSCFG; });
    {
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                m_frame->ConfigExchangeUsers()->m_arrUsers.clear();
                                m_frame->ConfigExchangeSystem()->m_strServerName = "NEVER-STORED";
                                sheet.OnCommand(CKvnPropertySheet::IDOK);
                            }),
                            Answer(QMessageBox::Yes)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        // The restart question is absent, because it says that the configuration has been saved.
        EXPECT_EQ(driver.m_seen, (std::vector<std::string>{"Server Configuration", kOkQuestion}));
    }
    m_frame->SetConfigWriteFailure({});
    // The locks are free again: a third exchange gets both files.
    {
        // RunExchange also returns true when no sheet came up, so the step itself records that it
        // ran. A lock still held by the server would leave this false.
        bool shown = false;
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
            shown = true;
            sheet.OnCommand(CKvnPropertySheet::IDCANCEL);
        })});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        EXPECT_TRUE(shown) << Log();
    }
    EXPECT_EQ(Bytes(UserFile()), users);
    EXPECT_EQ(Bytes(SystemFile()), system);
}

// Looks a page up by its class, so the tests do not depend on the order of the tabs. It gives the
// first match, or null when the sheet has no such page; the pointer is to the sheet's own page and
// is of use only while the sheet is open.
template <class Page>
Page* FindPage(CKvnPropertySheet& sheet)
{
    for (int i = 0; i < sheet.GetPageCount(); ++i)
        if (auto* page = dynamic_cast<Page*>(sheet.GetPage(i)))
            return page;
    return nullptr;
}

// Every page of the sheet visited and OK without a change gives the file
// back as it was; edits on the server pages reach the file, and the
// restarted server takes clients on the new port.
TEST_F(ConfigExchangeServerTest, ServerPagesKeepAnUnchangedFileAndTheirEditsReachARestartedServer)
{
    // The file as the configuration classes write it, its IP-port register
    // holding the client port and the Message Collector's port.
    {
        kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(SystemFile().string());
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        ASSERT_NE(system, nullptr) << loaded.detail;
        // OK rebuilds the registers from the sessions and client lines. Entering both ports
        // beforehand lets the rebuild arrive at what the file already holds, so that the file can
        // come back unchanged. This has to be done before the logon and the fetch.
        system->IpPortRegisterUsage(static_cast<uint32_t>(m_nPort), 2);
        system->IpPortRegisterUsage(static_cast<uint32_t>(m_nCollector), 2);
        ASSERT_TRUE(kvn::SaveServerConfigFile(SystemFile().string(), *system).ok());
    }
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    const std::vector<uint8_t> before = Bytes(SystemFile());
    // The stored file is expected to hold the same bytes as before, so only the inode can tell
    // that it was written at all.
    const ino_t inode = InodeOf(SystemFile());
    std::vector<std::string> titles;
    {
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                   // Each page is made active once, so a page that alters the
                                   // configuration merely by being visited shows up as a
                                   // difference in the bytes compared below.
                                   for (int i = 0; i < sheet.GetPageCount(); ++i) {
                                       sheet.SetActivePage(i);
                                       titles.push_back(sheet.Tabs()->tabText(i).toStdString());
                                   }
                                   sheet.OnCommand(CKvnPropertySheet::IDOK);
                               }),
                               Answer(QMessageBox::Yes), Answer(QMessageBox::No)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        EXPECT_EQ(driver.m_unexpected, 0) << Log();
    }
    // The count has to be exactly one, so a missing page and a page added twice both fail.
    for (const char* page : {"Client Connections", "Notification", "Peers", "General"})
        EXPECT_EQ(std::count(titles.begin(), titles.end(), page), 1) << page;
    EXPECT_EQ(titles.back(), "General");
    ASSERT_TRUE(WaitFor([&] { return InodeOf(SystemFile()) != inode; })) << ServerLog();
    EXPECT_EQ(Bytes(SystemFile()), before);

    // Only the collector's port is named as one to avoid. The present client port needs no
    // mention: the running server still listens on it, so the probe fails there and the search
    // moves on.
    const int newPort = FreeClientPort(m_nCollector);
    ASSERT_NE(newPort, 0);
    {
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                   // The pages are visited before their controls are used, so that
                                   // each has been set up and holds the fetched values by the time
                                   // the edits are made.
                                   for (int i = 0; i < sheet.GetPageCount(); ++i)
                                       sheet.SetActivePage(i);
                                   auto* general = FindPage<CSystemPropertyPage>(sheet);
                                   auto* clients = FindPage<CClientsPropertyPage>(sheet);
                                   auto* notification = FindPage<CNotificationPropertyPage>(sheet);
                                   auto* peers = FindPage<CPeersPropertyPage>(sheet);
                                   // A missing page is reported and the sheet cancelled. Returning
                                   // with the sheet still open would leave the exchange running
                                   // until the wait in RunExchange gives up.
                                   if (!general || !clients || !notification || !peers) {
                                       ADD_FAILURE() << "a server page is missing";
                                       sheet.CancelByOwner();
                                       return;
                                   }
                                   general->ServerNameEdit()->setText("EDITED-NAME");
                                   general->MotdEdit()->setPlainText("Edited message");
                                   // A click toggles the box, so this relies on the starter
                                   // configuration having it off; the check of m_bAutoStart below
                                   // expects it on. The same holds for the auto-start box of the
                                   // notification page.
                                   general->TimeStartCheck()->click();
                                   {
                                       // The dialog is driven without being shown: its set-up and
                                       // its OK are called directly, so no event loop of its own
                                       // starts and the driver has no further step to answer.
                                       CScriptPortsCfgDlg ports(&sheet);
                                       ports.OnInitDialog();
                                       const auto rows = ports.List()->findItems("COM 12", Qt::MatchExactly);
                                       // When the row is not there nothing is ticked, and the
                                       // comparison of m_arrComPorts below reports it.
                                       if (rows.size() == 1)
                                           rows[0]->setCheckState(Qt::Checked);
                                       ports.OnOK();
                                   }
                                   clients->PortEdit()->setText(QString::number(newPort));
                                   notification->TriggerEdit()->setText("!EDITED");
                                   notification->AutoStartCheck()->click();
                                   peers->PortEdit()->setText("4100");
                                   sheet.OnCommand(CKvnPropertySheet::IDOK);
                               }),
                               Answer(QMessageBox::Yes), Answer(QMessageBox::Yes)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        EXPECT_EQ(driver.m_unexpected, 0) << Log();
    }
    // The restart was accepted, so the server goes down and comes back. A connection to the new
    // port is tried again and again, each try limited to 1000 ms, for up to 120 seconds; success
    // shows that the new server has read the edited port.
    ASSERT_TRUE(WaitFor(
        [&] {
            kvn::TcpSocket probe;
            return probe.Create() == 0 && probe.Connect(mctest::kLoopback, newPort, 1000) == 0;
        },
        120))
        << ServerLog();

    kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(SystemFile().string());
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    ASSERT_NE(system, nullptr) << loaded.detail;
    EXPECT_EQ(system->m_strServerName, "EDITED-NAME");
    EXPECT_EQ(system->m_strMotd, "Edited message");
    EXPECT_TRUE(system->m_pConfiguredSubsystems->m_pTimeAcqCfg->m_bAutoStart);
    EXPECT_EQ(system->m_pConfiguredScripts->m_arrComPorts, std::vector<uint32_t>{12});
    EXPECT_EQ(system->CommPortCheckUsage(12), 2u);
    CClientTcpipCfg tcpip;
    system->m_pConfiguredClients->GetTcpipCfg(tcpip);
    EXPECT_EQ(tcpip.m_nPort, static_cast<uint32_t>(newPort));
    // The registers follow the edit: the new client port is entered, the old one is free again at
    // 0, and the collector's port, which no page changed, keeps its entry.
    EXPECT_EQ(system->IpPortCheckUsage(static_cast<uint32_t>(newPort)), 2u);
    EXPECT_EQ(system->IpPortCheckUsage(static_cast<uint32_t>(m_nPort)), 0u);
    EXPECT_EQ(system->IpPortCheckUsage(static_cast<uint32_t>(m_nCollector)), 2u);
    EXPECT_EQ(system->m_pConfiguredSubsystems->m_pNotfBeeperCfg->m_strTriggerText, "!EDITED");
    EXPECT_TRUE(system->m_pConfiguredSubsystems->m_pNotfBeeperCfg->m_bAutoStart);
    EXPECT_EQ(system->m_pConfiguredPeers->m_nPort, 4100u);

    // The restarted server takes clients on the new port.
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, newPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect()) << ServerLog();
    svrcomtest::AcpTestClient other(std::move(device));
    // An open port shows only that something listens. A full logon as the second operator also
    // shows that the restarted server serves clients there and still has its users.
    EXPECT_EQ(other.ConnectAndLogin(kOtherUser, kOtherPassword), 1) << ServerLog();
}

TEST_F(ConfigExchangeServerTest, AConfigurationHeldByAnotherOperatorNamesThatOperator)
{
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, m_nPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    svrcomtest::AcpTestClient other(std::move(device));
    ASSERT_EQ(other.ConnectAndLogin(kOtherUser, kOtherPassword), 1) << ServerLog();
    // The second operator asks for the user configuration as a client's exchange would, and does
    // not give it back, so the server regards the file as held by OPERATOR2 for the rest of the
    // test.
    CAcpFileRequest* request = CAcpFileRequest::Create(CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 7), ACP_FILE_USERCFG,
                                                       "../config/kvuser.dat", "held.usr");
    ASSERT_NE(request, nullptr);
    // The result is kept and asserted after Release, because a failing ASSERT leaves the test at
    // once and the request would not be released.
    const bool sent = other.SendRaw(request->Image());
    request->Release(1);
    ASSERT_TRUE(sent);
    // The response has to be in before the main window asks; otherwise the two requests would race
    // and the window might get the files first.
    ASSERT_TRUE(other.WaitFor(ACP_RESPONSE_FILETRANSFER));

    // It has no steps, because no sheet is expected; m_seen is read at the end to confirm that
    // none appeared.
    ExchangeDriver driver({});
    m_frame->OnServerConfig(CKvnClientMainframe::ID_CONFIG_SERVER_FIRST);
    // Waits for the message itself, since the end of the exchange would not show why it ended. One
    // box is up at a time, so BoxComes answers others in front until this one can open.
    ASSERT_TRUE(WaitFor([&] { return BoxComes("The server is currently being configured by OPERATOR2."); }))
        << Log();
    EXPECT_FALSE(m_frame->IsConfigExchangeRunning());
    for (const std::string& seen : driver.m_seen)
        EXPECT_NE(seen, "Server Configuration");
}

// Another operator on the same server: the Users bar lists it and offers
// it as a recipient; its message opens a window with the text and the
// sender, and the answer from that window reaches it.
TEST_F(ConfigExchangeServerTest, AnotherOperatorIsListedAndMessagesGoBothWays)
{
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, m_nPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    svrcomtest::AcpTestClient other(std::move(device));
    ASSERT_EQ(other.ConnectAndLogin(kOtherUser, kOtherPassword), 1) << ServerLog();

    CUserControlDlg* bar = m_frame->UsersBar();
    // The rows are read anew on each round, because the entry appears only once the server's
    // notice of the other logon has reached the window.
    auto listed = [&] {
        for (int i = 0; i < bar->List()->topLevelItemCount(); ++i)
            if (bar->List()->topLevelItem(i)->text(CUserControlDlg::COL_USERID).toStdString() == kOtherUser)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(listed)) << Log();
    std::vector<std::string> recipients;
    m_frame->LoadActiveUsersList(recipients);
    // Only the start of the entry is compared, here "OPERATOR2@ALPHA (TCP/IP ", since what follows
    // depends on the connection. The call rfind(prefix, 0) == 0 is a test for "begins with". The
    // whole entry is used again below to pick the recipient.
    const std::string prefix = std::string(kOtherUser) + "@ALPHA (TCP/IP ";
    const auto offered = std::find_if(recipients.begin(), recipients.end(),
                                      [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
    ASSERT_NE(offered, recipients.end()) << Log();

    // The other operator's message to this client's user.
    CUserDescriptor* self = Server().GetUser(std::string(kvn::kStarterAdminUser));
    // The handles come from the client's own list of the server's users. They can go into the
    // other operator's request because the server gave them out.
    CUserDescriptor* sender = Server().GetUser(std::string(kOtherUser));
    ASSERT_TRUE(self && sender);
    // A variable of its own, because the request takes a span over the recipients and this is a
    // list of one. The answer is checked against the same value further down.
    const uint32_t target = self->m_hUser;
    CAcpUserOperationRequest* request = CAcpUserOperationRequest::Create(
        CAcp::MakeAcpHandle(ACP_HSESSION_NONE, other.NextRequestHandle()), 5, sender->m_hUser,
        std::span<const uint32_t>(&target, 1), "Tape drive 3 is free", AcpDateFromTime(std::time(nullptr)), 0);
    ASSERT_NE(request, nullptr);
    const bool sent = other.SendRaw(request->Image());
    request->Release(1);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WaitFor([&] { return m_frame->SendMsgWindows().size() == 1; })) << Log() << ServerLog();
    CUserSendMsgDlg* window = m_frame->SendMsgWindows()[0];
    const std::string shown = window->Incoming()->toPlainText().toStdString();
    // The time follows "at ", so only the beginning of the heading is compared.
    EXPECT_EQ(shown.rfind(std::string("Message received from ") + kOtherUser + "@ALPHA at ", 0), 0u) << shown;
    EXPECT_NE(shown.find("Tape drive 3 is free"), std::string::npos) << shown;
    // The window does not enter the sender as the recipient, which is why the answer below first
    // has to pick one.
    EXPECT_EQ(window->ToList()->count(), 0);

    // The answer: the sender picked from the active users.
    const QList<QListWidgetItem*> from =
        window->ActiveList()->findItems(QString::fromStdString(*offered), Qt::MatchExactly);
    ASSERT_EQ(from.size(), 1);
    from[0]->setSelected(true);
    window->OnDistributionListTo();
    window->Outgoing()->setPlainText("Taking it now");
    // Checked before the click because clicking a disabled button does nothing, and the failure
    // would then show only as a timeout in the wait for the answer.
    ASSERT_TRUE(window->SendButton()->isEnabled());
    window->SendButton()->click();
    svrcomtest::AcpReceived answer;
    ASSERT_TRUE(other.WaitFor(ACP_RESPONSE_USEROPERATION, &answer)) << ServerLog();
    // The operation value at byte 24 is the same 5 that the first message was sent with. The
    // handle at byte 28 is that of this client's user: the recipient of the first message is the
    // sender of the answer.
    EXPECT_EQ(answer.U32(24), 5u);
    EXPECT_EQ(answer.U32(28), target);
    // The message text lies inside a binary image, so the whole image is turned into a string by
    // its length and searched.
    const std::string image(answer.image.begin(), answer.image.end());
    EXPECT_NE(image.find("Taking it now"), std::string::npos);
    // The texts are the operators': neither reaches the client's log.
    const std::string log = Log();
    EXPECT_EQ(log.find("Tape drive 3 is free"), std::string::npos);
    EXPECT_EQ(log.find("Taking it now"), std::string::npos);
}

// Counts matches that do not overlap, because the search goes on behind each match: "aa" is found
// twice in "aaaa". The part must not be empty, as the search would then stay in one place and
// never end.
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The Host Sessions page edits the fetched configuration: the starter's
// Message Collector session goes, a new one on a free port comes (the test
// stands in for the Session Properties dialog); the files go back with a
// restart, and the restarted server's new session writes a line sent to its
// port into msgclect.log.
TEST_F(ConfigExchangeServerTest, ACollectorSessionAddedOnTheHostSessionsPageRunsAfterTheRestart)
{
    // The Message Collector's screen emulator, loaded when the restarted
    // server starts the session.
    ASSERT_TRUE(fs::exists(fs::path(KVN_PLUGIN_DIR) / "libkvvt.so"));
    fs::copy_file(fs::path(KVN_PLUGIN_DIR) / "libkvvt.so", m_base / "bin" / "libkvvt.so",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    const std::string started = "*****  KORVANE Server Initialization Successful  *****";
    // The log goes on across a restart, so finding the start message proves nothing by itself. The
    // number of starts is noted here, and the restart shows as a higher one, for instance 2 after
    // 1.
    const size_t startsBefore = Occurrences(ServerLog(), started);
    ASSERT_GE(startsBefore, 1u) << ServerLog();
    int newPort = mctest::FreePort();
    uint32_t oldPort = 0;
    {
        // A failed check cancels the sheet, so the test never waits in it.
        auto edit = [&](CKvnPropertySheet& sheet) -> bool {
            CSessionPropertyPage* page = nullptr;
            for (int i = 0; i < sheet.GetPageCount() && !page; ++i)
                page = dynamic_cast<CSessionPropertyPage*>(sheet.GetPage(i));
            const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
            const int index = hosts ? hosts->FindHostByName(kvn::kStarterCollectorSession) : -1;
            // These are EXPECT checks because ASSERT cannot be used in a function that returns a
            // value. The plain test after them is what stops the edit, and false makes the step
            // cancel the sheet.
            EXPECT_NE(page, nullptr);
            EXPECT_GE(index, 0);
            if (!page || index < 0)
                return false;
            page->EnsureInit();
            CHostCfg starter;
            hosts->GetHost(index, starter);
            // The cast relies on the starter's collector session being a TCP server session. The
            // port is read now, since the session is removed a few lines below.
            oldPort = static_cast<const CHostCommTcpServerCfg*>(starter.GetCommCfg())->m_nPort;
            // A new port is drawn until it differs from the client port and from the old collector
            // port. With the old one, the checks below could not tell the removed session's entry
            // in the register from the added one's.
            while (newPort == m_nPort || newPort == static_cast<int>(oldPort))
                newPort = mctest::FreePort();
            // The row has to be chosen before the command, which acts on it. Removing asks a
            // question, and the first answer in the driver's list is for that one.
            page->PrepareActionMenu(page->FindRow(kvn::kStarterCollectorSession));
            page->OnCommand(CConfigListPage::ID_PM_DELETE);
            // The port is free as soon as the session is removed, before OK, and the new one is
            // entered as soon as the session is added. The pages therefore see a current register
            // while the sheet is still open.
            EXPECT_EQ(::IpPortCheckUsage(oldPort), 0u);
            // Has to be set before the add command, which calls it in place of the dialog. It
            // fills in the host it is given, and true stands for a dialog confirmed with OK.
            page->SetPropertiesDialog([&](QWidget*, CHostCfg& host, bool isNew) {
                EXPECT_TRUE(isNew);
                host.m_strName = "NEWCOLLECTOR";
                host.m_pProtocolCfg = std::make_unique<CProtocolMsgColCfg>();
                host.m_pProtocolCfg->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
                auto comm = std::make_unique<CHostCommTcpServerCfg>();
                comm->m_eType = HOST_COMM_TCP_SERVER;
                comm->m_nPort = static_cast<uint32_t>(newPort);
                host.m_pProtocolCfg->m_pCommCfg = std::move(comm);
                return true;
            });
            page->OnCommand(CConfigListPage::ID_PM_ADD);
            EXPECT_EQ(::IpPortCheckUsage(static_cast<uint32_t>(newPort)), 2u);
            return hosts->FindHostByName("NEWCOLLECTOR") >= 0;
        };
        // The steps: the sheet, the Remove question, OK's question, restart.
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                   if (edit(sheet))
                                       sheet.OnCommand(CKvnPropertySheet::IDOK);
                                   else
                                       sheet.CancelByOwner();
                               }),
                               Answer(QMessageBox::Yes), Answer(QMessageBox::Yes), Answer(QMessageBox::Yes)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        EXPECT_EQ(driver.m_unexpected, 0);
        // Asserted before the entries are read by index. Entry 1 is the Remove question, whose
        // wording is not compared here.
        ASSERT_EQ(driver.m_seen.size(), 4u) << Log();
        EXPECT_EQ(driver.m_seen[0], "Server Configuration");
        EXPECT_EQ(driver.m_seen[2], kOkQuestion);
        EXPECT_EQ(driver.m_seen[3], kRestartQuestion);
    }
    // Both this mark and the flags on the next line are global; they are cleared so that the edits
    // made here do not count as changes in a later test.
    s_nConfigChanged = 0;
    ServerConfigChangedFlags() = {};
    // Both conditions are needed: the higher count shows that the server has restarted, and the
    // line naming NEWCOLLECTOR shows that it got as far as starting the new session, whose port is
    // used next.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = ServerLog();
            return Occurrences(log, started) > startsBefore &&
                   log.find("Message Collector emulation session NEWCOLLECTOR started successfully.") != std::string::npos;
        },
        120))
        << ServerLog();
    {
        kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(SystemFile().string());
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        ASSERT_NE(system, nullptr);
        EXPECT_LT(system->m_pConfiguredHosts->FindHostByName(kvn::kStarterCollectorSession), 0);
        EXPECT_GE(system->m_pConfiguredHosts->FindHostByName("NEWCOLLECTOR"), 0);
    }
    // The port number in the text ties the line to this run's session. The line end is added only
    // when it is sent, because the search in the collector's log looks for the text alone.
    const std::string line = "IEF404I HOST SESSIONS PAGE " + std::to_string(newPort);
    auto socket = mctest::Connect(newPort);
    mctest::SendAll(*socket, line + "\r\n");
    EXPECT_TRUE(WaitFor([&] {
        return kvntest::ReadWholeFile(m_base / "logs" / "msgclect.log").find(line) != std::string::npos;
    })) << ServerLog();
    socket->Close();
}

const std::string kReloadQuestion = "Do you want the server to load your user configuration changes now?";

// Runs a command of the sheet's Users page on the row of key ("" for none);
// the dialogs it opens are answered by the caller's drivers.
void RunUsersCommand(CKvnPropertySheet& sheet, int command, const std::string& key)
{
    // The Users page is taken to be the first of the sheet. A failing ASSERT leaves only this
    // function, so the caller's step goes on and can still close the sheet.
    auto* users = dynamic_cast<CAllUsersDlg*>(sheet.GetPage(0));
    ASSERT_NE(users, nullptr);
    sheet.SetActivePage(0);
    users->EnsureInit();
    // The index -1 leaves no row selected, which is what adding a user needs; editing needs the
    // row of an existing key.
    users->SetCurrentRow(key.empty() ? -1 : users->FindRow(key));
    users->OnCommand(command);
}

// The server's stored user configuration, or nothing while it cannot be read.
std::unique_ptr<CUserCfg> StoredUsers(const fs::path& file)
{
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(file.string());
    auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
    if (!users)
        return nullptr;
    // The object passes from the load result to the returned pointer, so the result has to let go
    // of it first or it would be deleted twice. When the cast fails, the result still owns what it
    // loaded and frees it.
    loaded.root.release();
    return std::unique_ptr<CUserCfg>(users);
}

// A user added with a password on the Users page goes back with the files;
// the reload answered yes makes the running server take it at the next
// logon, and neither log holds a password.
TEST_F(ConfigExchangeServerTest, AUserAddedOnTheUsersPageLogsOnAfterTheReload)
{
    constexpr const char* kNewUser = "EDITED";
    constexpr const char* kNewPassword = "Editor-Typed-7";
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    // Keeps the value of "not found" if the step never runs, so the check after the exchange fails
    // in that case too.
    int added = -1;
    {
        // Made before the exchange because the dialog opens inside the sheet's step: the add
        // command in RunUsersCommand does not return until this driver has filled the dialog in
        // and confirmed it.
        ModalDriver<CUserDlg> fill({[&](CUserDlg& dialog) {
            dialog.UserIdEdit()->setText(kNewUser);
            dialog.PasswordEdit()->setText(kNewPassword);
            dialog.ConfirmEdit()->setText(kNewPassword);
            dialog.GroupList()->setCurrentText(kvn::kStarterAdminGroup);
            dialog.OnOK();
        }});
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                   RunUsersCommand(sheet, CConfigListPage::ID_PM_ADD, "");
                                   // Looked up before OK, while the exchange still has its user
                                   // configuration; it shows that the page put the user there,
                                   // separately from whether the server takes it.
                                   added = m_frame->ConfigExchangeUsers()->FindUserById(kNewUser);
                                   sheet.OnCommand(CKvnPropertySheet::IDOK);
                               }),
                               Answer(QMessageBox::Yes), Answer(QMessageBox::No), Answer(QMessageBox::Yes)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        // The reload question is the fourth. It comes because the users were changed and the
        // restart was declined; in the exchange without a change to the users, declining the
        // restart ends the questions at three.
        EXPECT_EQ(driver.m_seen,
                  (std::vector<std::string>{"Server Configuration", kOkQuestion, kRestartQuestion, kReloadQuestion}))
            << Log();
        EXPECT_EQ(fill.Left(), 0u);
    }
    EXPECT_GE(added, 0);
    // The logon below has to wait for this line, as until the reload the running server still
    // checks against the users it started with.
    ASSERT_TRUE(kvntest::WaitForFileText(m_base / "logs" / "kvserver.log", "User configuration reloaded.",
                                         std::chrono::seconds(60)))
        << ServerLog();

    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, m_nPort, "127.0.0.1");
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    svrcomtest::AcpTestClient client(std::move(device));
    EXPECT_EQ(client.ConnectAndLogin(kNewUser, kNewPassword), 1) << ServerLog();

    // Read after the new user's logon, so the typed password has been through the dialog, the
    // transfer, the reload and the logon before either log is searched.
    const std::string clientLog = Log();
    const std::string serverLog = ServerLog();
    for (const char* secret : {kPassword, kNewPassword}) {
        EXPECT_EQ(clientLog.find(secret), std::string::npos) << secret;
        EXPECT_EQ(serverLog.find(secret), std::string::npos) << secret;
    }
}

// A server that checks passwords through the system logon says so after the
// logon (ADMINISTRATOR's password it still checks itself): User Properties
// opens with the Windows box ticked and the password fields disabled, and a
// new user saved with a blank password reaches the server's file that way.
class ConfigExchangeWindowsLogonTest : public ConfigExchangeServerTest {
protected:
    // Set in the constructor because SetUp, which runs afterwards, writes the profile and starts
    // the server; a later change would not reach it.
    ConfigExchangeWindowsLogonTest() { m_strProfile = "SERVER_CALLS_WINDOWS_LOGONUSER Y\n"; }
};

TEST_F(ConfigExchangeWindowsLogonTest, UserPropertiesFollowTheServersWindowsLogon)
{
    constexpr const char* kWindowsUser = "WINUSER";
    ASSERT_TRUE(LogOn()) << Log() << ServerLog();
    // The logon type comes in a message of its own after the logon, so being logged on is not
    // enough. The dialogs are opened only once it is there, because they follow it.
    ASSERT_TRUE(WaitFor([&] { return Server().m_byLogonType == 1; })) << Log();
    // The starting values are the opposite of what is expected, so a dialog that never opened
    // fails the checks below.
    struct Shown {
        bool ticked = false;
        bool passwordEnabled = true;
        bool confirmEnabled = true;
    } properties, add;
    {
        auto look = [](Shown& shown, CUserDlg& dialog) {
            shown.ticked = dialog.WindowsBox()->isChecked();
            shown.passwordEnabled = dialog.PasswordEdit()->isEnabled();
            shown.confirmEnabled = dialog.ConfirmEdit()->isEnabled();
        };
        // The steps are used in the order in which the dialogs open: first the properties of
        // OPERATOR2, closed without a change, then the new user, which is confirmed. The states
        // are copied out because the dialogs are gone by the time they are checked.
        ModalDriver<CUserDlg> dialogs({[&](CUserDlg& dialog) {
                                           look(properties, dialog);
                                           dialog.reject();
                                       },
                                       [&](CUserDlg& dialog) {
                                           look(add, dialog);
                                           dialog.UserIdEdit()->setText(kWindowsUser);
                                           dialog.GroupList()->setCurrentText(kvn::kStarterAdminGroup);
                                           dialog.OnOK();
                                       }});
        ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                                   RunUsersCommand(sheet, CConfigListPage::ID_PM_EDIT, kOtherUser);
                                   RunUsersCommand(sheet, CConfigListPage::ID_PM_ADD, "");
                                   sheet.OnCommand(CKvnPropertySheet::IDOK);
                               }),
                               Answer(QMessageBox::Yes), Answer(QMessageBox::No), Answer(QMessageBox::No)});
        ASSERT_TRUE(RunExchange(driver)) << Log();
        EXPECT_EQ(driver.m_unexpected, 0) << Log();
        // No step is left over, so both dialogs really opened and were dealt with.
        EXPECT_EQ(dialogs.Left(), 0u);
    }
    EXPECT_TRUE(properties.ticked);
    EXPECT_FALSE(properties.passwordEnabled);
    EXPECT_FALSE(properties.confirmEnabled);
    EXPECT_TRUE(add.ticked);
    EXPECT_FALSE(add.passwordEnabled);

    // Stays as it is when the user never reaches the file, so the message of a failed comparison
    // tells that case from a wrong password.
    std::string stored = "(not stored)";
    // Polled because the server stores the file on its own time. A file that cannot be loaded yet,
    // or one still without the new user, only means another round.
    EXPECT_TRUE(WaitFor([&] {
        std::unique_ptr<CUserCfg> users = StoredUsers(UserFile());
        const int index = users ? users->FindUserById(kWindowsUser) : -1;
        if (index < 0)
            return false;
        stored = users->m_arrUsers[static_cast<size_t>(index)].m_strPassword;
        return true;
    })) << ServerLog();
    EXPECT_EQ(stored, "");
}

} // namespace
