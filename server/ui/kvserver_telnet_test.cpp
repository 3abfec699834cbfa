// The telnet front end of a running kvserver: installed in a base tree of
// its own with the starter configuration and the two telnet keywords in its
// server profile, it greets a raw socket client byte for byte, answers the
// client's options, echoes the user id and never the password, survives a
// huge user id, refuses a wrong password and asks for the user id again on
// the same connection; Debian's telnet client under tmux, after one wrong
// password, logs on as ADMINISTRATOR and reaches the main menu with its menu
// bar. Without the enable keyword no port is opened. The
// road end to end: the terminal selects a telnet VT session on Debian's
// telnetd and the Message Collector by hot key, and hangs up another user
// through the user list.
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "device/device_tcpip.h"
#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "svrcom/acp_test_client.h"
#include "svrcom/telnet/telnet_test_clients.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace svrcomtest;

namespace {

const char* const kAdminPassword = "abcdef";

class KvserverTelnetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        m_base = fs::temp_directory_path() / ("kvserver-telnet-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        m_program = kvntest::MakeBaseTree(m_base, "leak:libfontconfig\n", KVSERVER_PATH);
        for (const char* plugin : {"libkvvt.so", "libkvglass.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / plugin, m_base / "bin" / plugin);
        const int collector = mctest::FreePort();
        int client = mctest::FreePort();
        while (client == collector)
            client = mctest::FreePort();
        m_nTelnetPort = mctest::FreePort();
        while (m_nTelnetPort == collector || m_nTelnetPort == client)
            m_nTelnetPort = mctest::FreePort();
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), kAdminPassword,
                                                   static_cast<uint32_t>(collector), error,
                                                   static_cast<uint32_t>(client)))
            << error;
        m_nCollectorPort = collector;
        m_nClientPort = client;
    }

    void TearDown() override
    {
        kvntest::KillProgram(m_server);
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    void WriteProfile(bool enabled, const std::string& more = {})
    {
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD " << kAdminPassword
            << "\nENABLE_TELNET_CLIENT_CONNECTIONS " << (enabled ? "YES" : "NO")
            << "\nTELNET_SERVER_LISTENING_PORT " << m_nTelnetPort << "\n"
            << more;
    }

    // Starts the server and waits until its start has completed.
    void Start()
    {
        m_server = kvntest::StartProgram(m_program, m_base / "bin", kvntest::BaseTreeEnvironment(m_base),
                                         m_base / "stdout");
        ASSERT_GT(m_server, 0);
        ASSERT_TRUE(WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(90)))
            << Log();
    }

    // Stops the server with SIGTERM; its exit status.
    int Stop() { return kvntest::StopProgram(m_server, std::chrono::seconds(60)); }

    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit) const
    {
        return kvntest::WaitForFileText(m_base / "logs" / "kvserver.log", text, limit);
    }

    fs::path m_base;
    fs::path m_program;
    int m_nTelnetPort = 0;
    int m_nCollectorPort = 0;
    int m_nClientPort = 0;
    pid_t m_server = 0;
};

// The welcome sequence around the server's name.
std::string Welcome(const std::string& serverName)
{
    const std::string e = "\x1b";
    std::string s = "\xFF\xFB\x01\xFF\xFB\x03";
    s += e + "[55;55m" + e + "[0m" + e + "[1;32m" + e + "[2J" + e + "[H";
    s += "\n\r**\n\r**\n\r**";
    s += "\n\r** Korvane Telnet Server: " + serverName;
    s += "\n\r**\n\r**\n\r**\n\r** Configure for: " + e + "[1;31m25 lines, ANSI, Local echo OFF." + e + "[1;32m\n\r**" +
         e + "[0m\n\r\n\r\n\rKorvane ID ? ";
    return s;
}

TEST_F(KvserverTelnetTest, RawClientGreetingOptionsEchoAndRefusal)
{
    WriteProfile(true);
    Start();

    RawClient client(m_nTelnetPort);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.ReadUntilEndsWith("Korvane ID ? ")) << testing::PrintToString(client.Received()) << Log();
    const std::string greeting = client.Take();
    const std::string marker = "** Korvane Telnet Server: ";
    const size_t at = greeting.find(marker);
    ASSERT_NE(at, std::string::npos);
    const size_t end = greeting.find("\n\r", at);
    const std::string serverName = greeting.substr(at + marker.size(), end - at - marker.size());
    EXPECT_EQ(greeting, Welcome(serverName));

    // DO ECHO acknowledges the offer and gets no answer; DO NAWS is taken,
    // DO LINEMODE refused.
    ASSERT_TRUE(client.Send("\xFF\xFD\x01\xFF\xFD\x1F\xFF\xFD\x22"));
    ASSERT_TRUE(client.ReadUntil([](const std::string& s) { return s.size() >= 6; }));
    EXPECT_EQ(client.Take(), "\xFF\xFB\x1F\xFF\xFC\x22");

    // The user id is echoed, the password not; a wrong password is refused
    // with the reason, and the user id prompt comes again.
    ASSERT_TRUE(client.Send("ADMINISTRATOR\r"));
    ASSERT_TRUE(client.ReadUntilEndsWith("'s password ? "));
    EXPECT_EQ(client.Take(), "ADMINISTRATOR\n\rADMINISTRATOR's password ? ");
    const std::string wrong = "Wr0ngSecret";
    ASSERT_TRUE(client.Send(wrong + "\r\n"));
    ASSERT_TRUE(client.ReadUntilEndsWith("Korvane ID ? ")) << testing::PrintToString(client.Received()) << Log();
    EXPECT_EQ(client.Take(), "\n\rYou entered an invalid password.\n\rKorvane ID ? ");
    // The same connection logs on with the right password.
    ASSERT_TRUE(client.Send("ADMINISTRATOR\r"));
    ASSERT_TRUE(client.ReadUntilEndsWith("'s password ? "));
    client.Take();
    ASSERT_TRUE(client.Send(std::string(kAdminPassword) + "\r\n"));
    ASSERT_TRUE(client.ReadUntilHolds("Password verified.")) << testing::PrintToString(client.Received()) << Log();

    // A user id of 6000 bytes is cut at the prompt.
    RawClient huge(m_nTelnetPort);
    ASSERT_TRUE(huge.Connected());
    ASSERT_TRUE(huge.ReadUntilEndsWith("Korvane ID ? "));
    huge.Take();
    ASSERT_TRUE(huge.Send(std::string(6000, 'x') + "\r"));
    ASSERT_TRUE(huge.ReadUntilEndsWith("'s password ? "));
    EXPECT_NE(huge.Received().find("\n\r" + std::string(32, 'x') + "'s password ? "), std::string::npos);

    EXPECT_EQ(Stop(), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("Telnet client connections are enabled"), std::string::npos);
    EXPECT_NE(log.find("TelnetAccept succeeded.  Client connection in progress from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.find(wrong), std::string::npos);
}

TEST_F(KvserverTelnetTest, DebianTelnetLogsOnAsAdministrator)
{
    if (!HaveProgram("telnet") || !HaveProgram("tmux"))
        GTEST_SKIP() << "telnet (inetutils-telnet) and tmux are installed by scripts/install-deps";
    WriteProfile(true);
    Start();
    TmuxTelnet terminal(m_nTelnetPort);
    ASSERT_TRUE(terminal.WaitFor("Korvane ID ?")) << terminal.Screen();
    // One wrong password: the reason, then the user id prompt again.
    terminal.Type("ADMINISTRATOR");
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("ADMINISTRATOR's password ?")) << terminal.Screen();
    terminal.Type("Wr0ngSecret");
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("You entered an invalid password.\nKorvane ID ?")) << terminal.Screen() << Log();
    terminal.Type("ADMINISTRATOR");
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("You entered an invalid password.\nKorvane ID ? ADMINISTRATOR\n"
                                 "ADMINISTRATOR's password ?"))
        << terminal.Screen();
    terminal.Type(kAdminPassword);
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("Password verified.")) << terminal.Screen() << Log();
    ASSERT_TRUE(terminal.WaitVisible("!VELMAR KORVANE")) << terminal.Visible();
    ASSERT_TRUE(terminal.WaitVisible("Cursor Keys")) << terminal.Visible();
    const std::string screen = terminal.Visible();
    for (const char* line : {"     Misc  Sessions                                                 Help  eXit",
                             "- Use the SESSIONS pulldown to select a session.",
                             "- From any session press <ESC> twice to request the menu bar.",
                             "<Ctrl+A> HotKey to Session 'A'.   <Ctrl+B> HotKey to Session 'B'.",
                             "<Ctrl+C> HotKey to Session 'C'.   <Ctrl+D> HotKey to Session 'D'.",
                             "<Ctrl+E> Next host Session.       <Ctrl+Q> Return to Main Menu.",
                             "  Enter  Esc=Cancel  ?=KeyHelp  Cursor Keys"})
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
    // The server's warning about the factory password never reaches the
    // terminal as ACP bytes.
    EXPECT_EQ(terminal.Screen().find("32701"), std::string::npos);
    EXPECT_TRUE(WaitForLog("Telnet client: ADMINISTRATOR has logged on to server:", std::chrono::seconds(30)));

    // Exit, Disconnect: the connection ends and its handler with it.
    terminal.Type("x");
    ASSERT_TRUE(terminal.WaitVisible("| Disconnect |")) << terminal.Visible();
    terminal.Enter();
    EXPECT_TRUE(WaitForLog("Deleting ClientCommHandler object", std::chrono::seconds(30))) << Log();
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(Log().find(kAdminPassword), std::string::npos);
    EXPECT_EQ(Log().find("Wr0ngSecret"), std::string::npos);
}

TEST_F(KvserverTelnetTest, NoTelnetPortWhenNotEnabled)
{
    WriteProfile(false);
    Start();
    EXPECT_TRUE(WaitForLog("Telnet client connections not enabled", std::chrono::seconds(30))) << Log();
    RawClient client(m_nTelnetPort);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(Stop(), 0);
}

// socat running Debian's telnetd for every connection on a loopback port,
// with a shell in place of login.
class Telnetd {
public:
    Telnetd()
    {
        m_port = mctest::FreePort();
        const std::string listen = "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string exec = "EXEC:'/usr/sbin/telnetd -h --exec-login=/bin/sh',nofork";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0); // socat, telnetd and the shells end together
            ::execlp("socat", "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Telnetd()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGTERM);
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Waits (bounded) until socat listens, without connecting to it.
    bool WaitListening() const
    {
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", m_port);
        const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
        while (std::chrono::steady_clock::now() < limit) {
            std::ifstream tcp("/proc/net/tcp");
            std::string line;
            while (std::getline(tcp, line)) {
                std::istringstream words(line);
                std::string slot, local, remote, state;
                words >> slot >> local >> remote >> state;
                if (local.size() > 5 && local.substr(local.size() - 5) == hex && state == "0A")
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int Port() const { return m_port; }

private:
    int m_port = 0;
    pid_t m_pid = -1;
};

// The installation's configuration with a telnet VT session UNIX1 on the
// port, and a second administrator OPERATOR.
bool AddVtSessionAndOperator(const fs::path& config, int port, const std::string& operatorPassword)
{
    using namespace kvn;
    ConfigLoadResult loaded = LoadServerConfigFile((config / kServerConfigFileName).string());
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    if (!system)
        return false;
    CHostCfg host;
    host.m_strName = "UNIX1";
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolVtCfg>();
    protocol->m_eSessionType = HOST_TYPE_VT220;
    auto comm = std::make_unique<CHostCommTelnetClientCfg>();
    comm->m_eType = HOST_COMM_TELNET_CLIENT;
    comm->m_strHostAddress = "127.0.0.1";
    comm->m_nPort = static_cast<uint32_t>(port);
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    system->m_pConfiguredHosts->m_arrHosts.push_back(std::move(host));
    if (!SaveServerConfigFile((config / kServerConfigFileName).string(), *system).ok())
        return false;

    CUserCfg users;
    CGroupInfo group;
    group.m_strName = kvn::kStarterAdminGroup;
    group.m_bModifyServerConfig = true;
    group.m_bManageScripts = true;
    group.m_bUseScripts = true;
    group.m_bLogoffUsers = true;
    group.m_bRespondToMessages = true;
    group.m_lstMembers = {kvn::kStarterAdminUser, "OPERATOR"};
    users.AddGroup(group);
    CUserInfo admin;
    admin.m_strUserId = kvn::kStarterAdminUser;
    admin.m_strPassword = kAdminPassword;
    admin.m_strGroup = kvn::kStarterAdminGroup;
    users.AddUser(admin);
    CUserInfo oper;
    oper.m_strUserId = "OPERATOR";
    oper.m_strPassword = operatorPassword;
    oper.m_strGroup = kvn::kStarterAdminGroup;
    users.AddUser(oper);
    return SaveUserConfigFile((config / kUserConfigFileName).string(), users).ok();
}

std::unique_ptr<svrcomtest::AcpTestClient> AcpClient(int port)
{
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
    if (!device->Init() || !device->Open() || !device->Connect())
        return nullptr;
    // ConnectAndLogin reads the server's CONNECTREADY first.
    return std::make_unique<svrcomtest::AcpTestClient>(std::move(device));
}

// The handle of a user in the user lists the client received.
uint32_t HandleOf(const svrcomtest::AcpTestClient& client, const std::string& userId)
{
    for (const svrcomtest::AcpReceived& m : client.Received()) {
        if (m.msgid != ACP_MESSAGE_USERLIST)
            continue;
        std::unique_ptr<CAcpBuf, void (*)(CAcpBuf*)> copy(CAcpBuf::CreateFromImage(nullptr, m.image, 1, 18),
                                                          [](CAcpBuf* b) { b->Release(); });
        if (!copy)
            continue;
        const auto* list = static_cast<const CAcpUserList*>(copy.get());
        AcpUserContext user;
        for (uint32_t i = 0; i < list->GetCount() && list->GetUserContext(i, user); ++i)
            if (user.userId == userId)
                return user.hUser;
    }
    return 0;
}

TEST_F(KvserverTelnetTest, TelnetRoadToSessionsAndUsers)
{
    for (const char* program : {"telnet", "tmux", "socat", "/usr/sbin/telnetd"})
        if (!HaveProgram(program))
            GTEST_SKIP() << program << " is installed by scripts/install-deps";
    Telnetd telnetd;
    ASSERT_TRUE(telnetd.WaitListening());
    const std::string operatorPassword = "Op3rat0r";
    ASSERT_TRUE(AddVtSessionAndOperator(m_base / "config", telnetd.Port(), operatorPassword));
    WriteProfile(true, "TELNET_SERVER_HOTKEYA UNIX1\nTELNET_SERVER_HOTKEYB MSGCOLLECTOR\n");
    Start();

    TmuxTelnet terminal(m_nTelnetPort);
    ASSERT_TRUE(terminal.WaitFor("Korvane ID ?")) << terminal.Screen();
    terminal.Type("ADMINISTRATOR");
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("password ?")) << terminal.Screen();
    terminal.Type(kAdminPassword);
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitVisible("Cursor Keys")) << terminal.Visible() << Log();

    // Ctrl-A: the VT session on telnetd; a command typed there answers.
    terminal.Keys("C-a");
    ASSERT_TRUE(WaitForLog("has selected host session: UNIX1", std::chrono::seconds(30))) << Log();
    terminal.Type("echo hi");
    terminal.Enter();
    // The command's answer: a line that shows "hi" without the command.
    auto answered = [&] {
        std::istringstream lines(terminal.Visible());
        for (std::string line; std::getline(lines, line);)
            if ((line == "hi" || line.ends_with(" hi")) && line.find("echo") == std::string::npos)
                return true;
        return false;
    };
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (!answered() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(answered()) << terminal.Visible() << Log();
    // The shell ends, so the host closes the connection: the server's
    // notice puts the state before the session's name on the bottom row.
    terminal.Type("exit");
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitVisible("Disconnected  UNIX1 | A")) << terminal.Visible() << Log();

    // Ctrl-B: the Message Collector shows a sender's line.
    terminal.Keys("C-b");
    ASSERT_TRUE(WaitForLog("has selected host session: MSGCOLLECTOR", std::chrono::seconds(30))) << Log();
    auto sender = mctest::Connect(m_nCollectorPort);
    mctest::SendAll(*sender, "HELLO-TELNET");
    sender->Close();
    ASSERT_TRUE(terminal.WaitVisible("HELLO-TELNET")) << terminal.Visible() << Log();

    // A second user on the ACP port: the terminal's user list shows it and
    // H on its row logs it off.
    auto oper = AcpClient(m_nClientPort);
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPERATOR", operatorPassword), 1) << Log();
    terminal.Keys("Escape");
    terminal.Keys("Escape");
    ASSERT_TRUE(terminal.WaitVisible("Misc  Sessions")) << terminal.Visible();
    terminal.Type("m");
    ASSERT_TRUE(terminal.WaitVisible("| View callers |")) << terminal.Visible();
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitVisible("OPERATOR")) << terminal.Visible();
    // The list's rows in order: move to OPERATOR's.
    const std::string list = terminal.Visible();
    if (list.find("| OPERATOR") > list.find("| ADMINISTRATOR"))
        terminal.Keys("Down");
    terminal.Type("H");
    svrcomtest::AcpReceived notice;
    bool loggedOff = false;
    while (!loggedOff && oper->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &notice))
        loggedOff = notice.U32(24) == 8701;
    EXPECT_TRUE(loggedOff) << Log();

    // The other way round: OPERATOR, logged on again, logs the terminal's
    // user off, and the terminal shows it.
    auto again = AcpClient(m_nClientPort);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->ConnectAndLogin("OPERATOR", operatorPassword), 1) << Log();
    ASSERT_TRUE(again->WaitFor(ACP_MESSAGE_USERLIST));
    const uint32_t admin = HandleOf(*again, "ADMINISTRATOR");
    const uint32_t self = HandleOf(*again, "OPERATOR");
    ASSERT_NE(admin, 0u);
    const uint32_t targets[] = {admin};
    CAcpUserOperationRequest* request = CAcpUserOperationRequest::Create(
        CAcp::MakeAcpHandle(4095, again->NextRequestHandle()), KV_USER_DISCONNECT, self, targets, "", 0, 0);
    ASSERT_TRUE(request);
    ASSERT_TRUE(again->SendRaw(request->Image()));
    request->Release();
    EXPECT_TRUE(terminal.WaitVisible("User ADMINISTRATOR is being logged off")) << terminal.Visible() << Log();
    EXPECT_EQ(Stop(), 0);
}

} // namespace
