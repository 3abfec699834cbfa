// The starter configurations read back as written and never overwrite.
#include "tools/mkconfig/starter_config.h"

#include "client/client_config.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"

#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/peer_cfg.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "tools/mkconfig/starter_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own to write configurations into and removes it
// afterwards. The tests write through the kvn functions, then load the files again and compare, so
// they cover the stored form and not just the objects in memory.
class StarterConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process reuse the same path one after another.
        m_dir = fs::temp_directory_path() / ("mkconfig-" + std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left; an old kvserver.dat
        // would make the writes be refused.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(StarterConfigTest, AdministratorAndCollectorReadBack)
{
    std::string error;
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", 1090, error)) << error;

    // The file names are spelled out instead of taken from the constants, so a changed constant
    // shows up as a failure here.
    auto users = kvn::LoadUserConfigFile((m_dir / "kvuser.dat").string());
    ASSERT_TRUE(users.root) << users.detail;
    auto* userCfg = dynamic_cast<CUserCfg*>(users.root.get());
    ASSERT_NE(userCfg, nullptr);
    // The user is stored as ADMINISTRATOR and looked up in lower case, so this also expects the
    // search to ignore case.
    const int index = userCfg->FindUserById("administrator");
    ASSERT_GE(index, 0);
    CUserInfo admin;
    ASSERT_TRUE(userCfg->GetUser(index, admin));
    EXPECT_EQ(admin.m_strPassword, "qzxwvu");
    EXPECT_EQ(admin.m_strGroup, "ADMINISTRATORS");
    // The group must exist as an entry of its own; the name in the user's m_strGroup would not
    // prove that.
    ASSERT_GE(userCfg->FindGroupByName("ADMINISTRATORS"), 0);
    // The user file holds a password: its owner alone may read it.
    EXPECT_EQ(fs::status(m_dir / "kvuser.dat").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    auto server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    ASSERT_TRUE(server.root) << server.detail;
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr);
    // Exactly one session: the starter configuration adds nothing beside the collector.
    ASSERT_EQ(sys->m_pConfiguredHosts->TotalHosts(), 1);
    const CHostCfg& host = sys->m_pConfiguredHosts->m_arrHosts[0];
    EXPECT_EQ(host.m_strName, "MSGCOLLECTOR");
    ASSERT_NE(host.GetProtocolCfg(), nullptr);
    EXPECT_EQ(host.GetProtocolCfg()->m_eSessionType, static_cast<uint32_t>(HOST_TYPE_MSG_COLLECTOR));
    // The cast doubles as the check of the connection kind: a connection of another type would
    // give null.
    auto* tcp = dynamic_cast<CHostCommTcpServerCfg*>(host.GetCommCfg());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->m_nPort, 1090u);
    // Clients connect over TCP/IP on the default client port.
    CClientTcpipCfg clients;
    ASSERT_TRUE(sys->m_pConfiguredClients->GetTcpipCfg(clients));
    EXPECT_TRUE(clients.m_bEnabled);
    EXPECT_EQ(clients.m_nPort, 1035u);
}

TEST_F(StarterConfigTest, ClientPortGiven)
{
    std::string error;
    // The client port follows error in this overload: 1090 is the collector port, 4711 the client
    // port that must arrive in the file.
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", 1090, error, 4711)) << error;
    auto server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    ASSERT_TRUE(server.root) << server.detail;
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr);
    CClientTcpipCfg clients;
    ASSERT_TRUE(sys->m_pConfiguredClients->GetTcpipCfg(clients));
    EXPECT_TRUE(clients.m_bEnabled);
    EXPECT_EQ(clients.m_nPort, 4711u);
}

TEST_F(StarterConfigTest, ServerTakesTheNameGivenAndAMissingFileIsReported)
{
    std::string error;
    // The folder is still empty, so the load yields no configuration to edit and the call has to
    // fail without creating one.
    EXPECT_FALSE(kvn::NameStarterServer(m_dir.string(), "KVNTEST", error));
    EXPECT_NE(error.find("not readable"), std::string::npos) << error;
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", 1090, error)) << error;
    // Naming rewrites the file just created, so the name must survive a full load, edit and save.
    ASSERT_TRUE(kvn::NameStarterServer(m_dir.string(), "KVNTEST", error)) << error;
    auto server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr) << server.detail;
    EXPECT_EQ(sys->m_strServerName, "KVNTEST");
}

TEST_F(StarterConfigTest, AddsATelnetSessionOnceAndRefusesBadOnes)
{
    std::string error;
    // Valid arguments, but no server configuration to add the session to yet.
    EXPECT_FALSE(kvn::AddTelnetSession(m_dir.string(), "UNIX1", "127.0.0.1", 2323, error));
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", 1090, error)) << error;
    ASSERT_TRUE(kvn::AddTelnetSession(m_dir.string(), "UNIX1", "127.0.0.1", 2323, error)) << error;
    // The first entry passes the argument check and fails on the name in use; the other four fail
    // on the empty name, the empty host, port 0 and port 70000. Only the first spells out the
    // tuple type, since a bare braced list gives the compiler nothing to deduce it from.
    for (const auto& [name, host, port] : {std::tuple<const char*, const char*, uint32_t>{"UNIX1", "h", 23},
                                           {"", "h", 23}, {"U2", "", 23}, {"U2", "h", 0}, {"U2", "h", 70000}})
        EXPECT_FALSE(kvn::AddTelnetSession(m_dir.string(), name, host, port, error)) << name << host << port;
    auto server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr) << server.detail;
    // The collector and one telnet session: none of the refused calls left an entry. The new
    // session sits at index 1 because it is appended.
    ASSERT_EQ(sys->m_pConfiguredHosts->m_arrHosts.size(), 2u);
    const CHostCfg& session = sys->m_pConfiguredHosts->m_arrHosts[1];
    EXPECT_EQ(session.m_strName, "UNIX1");
    EXPECT_TRUE(session.m_bEnabled);
    auto* comm = dynamic_cast<const CHostCommTelnetClientCfg*>(session.m_pProtocolCfg->GetCommCfg());
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->m_strHostAddress, "127.0.0.1");
    EXPECT_EQ(comm->m_nPort, 2323u);
}

TEST_F(StarterConfigTest, RefusesExistingConfigurationAndBadInput)
{
    std::string error;
    // Each call here breaks one rule and keeps the others, so it fails for the rule meant. The
    // order is empty password, collector port 0 and 70000, client port 0 and 70000, then equal
    // ports.
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "", 1090, error));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 0, error));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 70000, error));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error, 0));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error, 70000));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error, 1090));
    // error holds the text of the latest failure, here that of the equal ports.
    EXPECT_NE(error.find("differ"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir / "kvuser.dat"));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next call. Its content is no configuration; existence alone must be enough for a
    // refusal.
    std::ofstream(m_dir / "kvserver.dat") << "mine";
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error));
    EXPECT_NE(error.find("already"), std::string::npos);
    // Only the server file was there, yet the user file must not be added beside it.
    EXPECT_FALSE(fs::exists(m_dir / "kvuser.dat"));
}

// Needs no folder, so it is a plain TEST; GoogleTest does not let TEST and TEST_F share a suite
// name.
TEST(StarterServerName, HostNameUpToItsFirstDotAndAtMost24Characters)
{
    // In the long case the label before the dot has more than 24 characters, and the cut falls
    // right after "name", dropping "-of-thirty". The last two cases show that an empty result is
    // allowed.
    const struct {
        const char* host;
        const char* name;
    } cases[] = {
        {"kvnhost.example.com", "kvnhost"},
        {"plain", "plain"},
        {"a-very-long-machine-name-of-thirty.lan", "a-very-long-machine-name"},
        {"", ""},
        {".lan", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(kvn::StarterServerName(c.host), c.name);
    }
}

TEST_F(StarterConfigTest, ServerNameAndPeersReadBack)
{
    kvn::StarterOptions options;
    // All three ports differ from the defaults, so a default used by mistake would be noticed.
    options.collectorPort = 4090;
    options.clientPort = 4035;
    options.serverName = "KVNHOST";
    options.peerPort = 4040;
    options.peers = {"127.0.0.1", "partner.example.com"};
    std::string error;
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", options, error)) << error;
    auto server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    ASSERT_TRUE(server.root) << server.detail;
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->m_strServerName, "KVNHOST");
    const CConfiguredPeers& peers = *sys->m_pConfiguredPeers;
    EXPECT_TRUE(peers.m_bEnabled);
    EXPECT_EQ(peers.m_nPort, 4040u);
    ASSERT_EQ(peers.TotalPeers(), 2);
    CPeerCfg peer;
    // Index 1 is the second host given, which also shows that the order of the list is kept.
    ASSERT_TRUE(peers.GetPeer(1, peer));
    EXPECT_EQ(peer.m_strHost, "partner.example.com");
    // Without a peer port peers stay off, as in a new configuration.
    fs::remove_all(m_dir);
    // The write below needs a folder without a configuration, otherwise it would be refused.
    fs::create_directories(m_dir);
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", kvn::StarterOptions{}, error)) << error;
    server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    // sys pointed into the configuration loaded before, which the assignment above has replaced,
    // so it is fetched again.
    sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr);
    EXPECT_FALSE(sys->m_pConfiguredPeers->m_bEnabled);
    EXPECT_EQ(sys->m_strServerName, "");
}

TEST_F(StarterConfigTest, RefusesPeerPortsOutsideTheRangeAndLongNames)
{
    // error is a piece of the message expected. 1024 and 32768 lie one step outside each end of
    // the range, and the name has one character more than the 24 allowed.
    const struct {
        const char* what;
        uint32_t peerPort;
        std::vector<std::string> peers;
        std::string name;
        const char* error;
    } cases[] = {
        {"below the range", 1024, {}, "", "1025 and 32767"},
        {"above the range", 32768, {}, "", "1025 and 32767"},
        {"the client port", 1035, {}, "", "differ"},
        {"peers without a port", 0, {"127.0.0.1"}, "", "peer port"},
        {"a name of 25", 0, {}, std::string(25, 'N'), "24 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whatever a case does not set stays at its default, which is why peer port 1035 collides
        // with the client port.
        kvn::StarterOptions options;
        options.peerPort = c.peerPort;
        options.peers = c.peers;
        options.serverName = c.name;
        std::string error;
        EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", options, error));
        // Checking the text makes sure that the case was refused by its own rule and not by an
        // earlier one.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Neither file may exist, as the checks come before the first save.
        EXPECT_FALSE(fs::exists(m_dir / "kvuser.dat"));
        EXPECT_FALSE(fs::exists(m_dir / "kvserver.dat"));
    }
}

// The client's starter file holds the local server as the server's own
// configuration names it, connected at start; an existing file stays.
TEST_F(StarterConfigTest, ClientConfigurationHoldsTheLocalServer)
{
    // No server configuration yet: the host's name and the default port.
    kvn::LocalServer local = kvn::ReadLocalServer(m_dir.string(), "kvnhost.example.com", 1035);
    // The fallback name goes through StarterServerName, which drops the domain part.
    EXPECT_EQ(local.name, "kvnhost");
    EXPECT_EQ(local.port, 1035u);
    kvn::StarterOptions options;
    options.clientPort = 4711;
    options.serverName = "CENTRAL";
    std::string error;
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", options, error)) << error;
    // The same arguments as before, but now the values in the file win over the host name and
    // 1035.
    local = kvn::ReadLocalServer(m_dir.string(), "kvnhost.example.com", 1035);
    EXPECT_EQ(local.name, "CENTRAL");
    EXPECT_EQ(local.port, 4711u);

    ASSERT_TRUE(kvn::WriteStarterClientConfiguration(m_dir.string(), local, error)) << error;
    kvn::ClientConfigLoad loaded = kvn::LoadClientConfigFile((m_dir / "kvclient.dat").string());
    ASSERT_TRUE(loaded.config);
    ASSERT_FALSE(loaded.defaults);
    ASSERT_EQ(loaded.config->GetServers().size(), 1u);
    const CServerDescriptor& server = *loaded.config->GetServers()[0];
    EXPECT_EQ(server.m_strName, "CENTRAL");
    EXPECT_EQ(server.m_nEnableAutoConnect, 1u);
    // The starter file sets auto connect only; auto logon must stay at 0.
    EXPECT_EQ(server.m_nEnableAutoLogon, 0u);
    const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(server.GetConnection());
    ASSERT_NE(tcpip, nullptr);
    EXPECT_EQ(tcpip->m_strHost, "127.0.0.1");
    EXPECT_EQ(tcpip->m_nPort, 4711u);

    // Name and port are valid, so the existing file is the only ground for refusing.
    EXPECT_FALSE(kvn::WriteStarterClientConfiguration(m_dir.string(), {"OTHER", 1035}, error));
    EXPECT_NE(error.find("already"), std::string::npos);
    // Loaded again from disk to show that the refused call neither replaced the first entry nor
    // added OTHER.
    loaded = kvn::LoadClientConfigFile((m_dir / "kvclient.dat").string());
    ASSERT_EQ(loaded.config->GetServers().size(), 1u);
    EXPECT_EQ(loaded.config->GetServers()[0]->m_strName, "CENTRAL");
}

} // namespace
