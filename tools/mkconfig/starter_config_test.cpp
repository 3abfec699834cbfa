// The starter configuration reads back as written and never overwrites.
#include "tools/mkconfig/starter_config.h"

#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class StarterConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("mkconfig-" + std::to_string(::getpid()));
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

    auto users = kvn::LoadUserConfigFile((m_dir / "kvuser.dat").string());
    ASSERT_TRUE(users.root) << users.detail;
    auto* userCfg = dynamic_cast<CUserCfg*>(users.root.get());
    ASSERT_NE(userCfg, nullptr);
    const int index = userCfg->FindUserById("administrator");
    ASSERT_GE(index, 0);
    CUserInfo admin;
    ASSERT_TRUE(userCfg->GetUser(index, admin));
    EXPECT_EQ(admin.m_strPassword, "qzxwvu");
    EXPECT_EQ(admin.m_strGroup, "ADMINISTRATORS");
    ASSERT_GE(userCfg->FindGroupByName("ADMINISTRATORS"), 0);
    // The user file holds a password: its owner alone may read it.
    EXPECT_EQ(fs::status(m_dir / "kvuser.dat").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    auto server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    ASSERT_TRUE(server.root) << server.detail;
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr);
    ASSERT_EQ(sys->m_pConfiguredHosts->TotalHosts(), 1);
    const CHostCfg& host = sys->m_pConfiguredHosts->m_arrHosts[0];
    EXPECT_EQ(host.m_strName, "MSGCOLLECTOR");
    ASSERT_NE(host.GetProtocolCfg(), nullptr);
    EXPECT_EQ(host.GetProtocolCfg()->m_eSessionType, static_cast<uint32_t>(HOST_TYPE_MSG_COLLECTOR));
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
    EXPECT_FALSE(kvn::NameStarterServer(m_dir.string(), "KVNTEST", error));
    EXPECT_NE(error.find("not readable"), std::string::npos) << error;
    ASSERT_TRUE(kvn::WriteStarterConfiguration(m_dir.string(), "qzxwvu", 1090, error)) << error;
    ASSERT_TRUE(kvn::NameStarterServer(m_dir.string(), "KVNTEST", error)) << error;
    auto server = kvn::LoadServerConfigFile((m_dir / "kvserver.dat").string());
    auto* sys = dynamic_cast<CSysCfg*>(server.root.get());
    ASSERT_NE(sys, nullptr) << server.detail;
    EXPECT_EQ(sys->m_strServerName, "KVNTEST");
}

TEST_F(StarterConfigTest, RefusesExistingConfigurationAndBadInput)
{
    std::string error;
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "", 1090, error));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 0, error));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 70000, error));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error, 0));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error, 70000));
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error, 1090));
    EXPECT_NE(error.find("differ"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir / "kvuser.dat"));
    std::ofstream(m_dir / "kvserver.dat") << "mine";
    EXPECT_FALSE(kvn::WriteStarterConfiguration(m_dir.string(), "abcdef", 1090, error));
    EXPECT_NE(error.find("already"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir / "kvuser.dat"));
}

} // namespace
