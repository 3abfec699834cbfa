// The client's own link on the service road: the installation's service
// started by kvscm launches kvserver in service mode, the client's TCP/IP
// link connects and logs on, and when the server is killed under the
// running service the link ends as lost with the message that names the
// server; kvsvcmgr -P then stops the service and every process of it ends.
// (The client's link and the ACP test client of the other service road
// cannot share a program, so this one installs its own base folder.)
#include "acceptance/service_installation.h"

#include "acp/acp_msg_logon.h"
#include "clicom/clicom_test_support.h"
#include "clicom/server_transports.h"
#include "device/device_tcpip.h"
#include "host/collector/mc_test_support.h"
#include "platform/key_store.h"
#include "svrsvc/kvn_service.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

namespace acceptance {
namespace {

using clicomtest::LinkRig;
using clicomtest::Seen;

constexpr const char* kPassword = "Adm1nPw";

// A fresh base folder with the starter configuration, installed by
// scripts/install-base from the test build; removed at the end.
class BaseFolder {
public:
    BaseFolder()
    {
        char tmpl[] = "/tmp/kvn-acceptance-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        m_base = dir ? dir : "/tmp/kvn-acceptance-failed";
        for (const char* sub : {"config", "run", "xdg"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~BaseFolder()
    {
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // The configuration, then the installation; empty when done.
    std::string Install(int collectorPort, int clientPort)
    {
        std::string error;
        if (!kvn::WriteStarterConfiguration((m_base / "config").string(), kPassword,
                                            static_cast<uint32_t>(collectorPort), error,
                                            static_cast<uint32_t>(clientPort)))
            return error;
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD \"" << kPassword << "\"\n";
        const std::string command = std::string("bash '") + KVN_SOURCE_DIR + "/scripts/install-base' '" + KVN_BUILD_DIR
                                    + "' '" + m_base.string() + "' >'" + (m_base / "install.out").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0)
            return "install-base failed: " + kvntest::ReadWholeFile(m_base / "install.out");
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\nleak:_dlerror_run\n";
        return {};
    }

    const fs::path& Path() const { return m_base; }

private:
    fs::path m_base;
};

TEST(ServiceRoadLink, KilledServerEndsTheClientsLinkWithTheMessageNamingTheServer)
{
    BaseFolder base;
    const int collector = mctest::FreePort();
    int clientPort = mctest::FreePort();
    while (clientPort == collector)
        clientPort = mctest::FreePort();
    const std::string installed = base.Install(collector, clientPort);
    ASSERT_TRUE(installed.empty()) << installed;
    Installation inst(base.Path());
    const fs::path logs = inst.Base() / "logs";

    std::string out;
    ASSERT_EQ(inst.Run("kvsvrsvc", {"-i"}, out), 0) << out;
    kvn::KeyStore keys((inst.Base() / "keys").string(), (inst.Base() / "xdg" / "kvn" / "keys").string());
    ASSERT_TRUE(keys.SetString(kvn::KeyRoot::Machine, kvn::svc::kServiceKey, "Environment",
                               ServiceEnvironment(inst.Base())));
    ASSERT_EQ(inst.Run("kvscm", {"start", kvn::svc::kServiceName}, out), 0) << out;
    ASSERT_TRUE(inst.WaitForText("kvserver.log", "*****  KORVANE Server Initialization Successful  *****",
                                 std::chrono::seconds(120)))
        << kvntest::ReadWholeFile(logs / "kvsvc.log") << kvntest::ReadWholeFile(logs / "kvserver.log");

    // The client's link connects and logs on, as the main window does on
    // the connect response.
    auto device = std::make_unique<CDeviceTcpip>();
    ASSERT_TRUE(device->SetConfig(DEVICE_MODE_CLIENT, clientPort, "127.0.0.1"));
    ASSERT_TRUE(device->Init() && device->Open() && device->Connect());
    LinkRig rig;
    // The server as the client knows it, by the name its descriptor holds.
    rig.server.m_strName = "PRIMARY";
    CServerCommHandler* link = new CServerTcpipCommHandler(std::move(device));
    rig.link = link;
    link->SetConnectBinding(&rig.binds, rig.connectBind);
    link->SetServerName("PRIMARY");
    ASSERT_TRUE(link->Init());
    ASSERT_TRUE(link->InitSystem());
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.ui_seen, ACP_RESPONSE_CONNECTCLIENT); }))
        << kvntest::ReadWholeFile(logs / "kvserver.log");
    link->SetServerAcpVersion(CAcp::GetAcpVersion());
    CAcpLoginRequest* logon =
        CAcpLoginRequest::Create(CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0x0222), kvn::kStarterAdminUser, kPassword, "");
    ASSERT_NE(logon, nullptr);
    ASSERT_TRUE(link->PostExtendedMessageToHandler(ACP_REQUEST_LOGINCLIENT, logon));
    ASSERT_TRUE(rig.WaitFor([&] { return LinkRig::Saw(rig.ui_seen, ACP_RESPONSE_LOGINCLIENT); }))
        << kvntest::ReadWholeFile(logs / "kvserver.log");
    ASSERT_TRUE(inst.WaitForText("kvserver.log", "UserID ADMINISTRATOR logged on.", std::chrono::seconds(30)));

    // The server dies under the service: the link ends as lost, and the
    // message says which server.
    const std::vector<pid_t> servers = inst.Servers();
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    ASSERT_TRUE(rig.WaitFor([&] { return rig.link == nullptr; })) << "the link outlived the server";
    const Seen* lost = LinkRig::Catalogue(rig.ui_seen, 17107);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->text, "PRIMARY");
    EXPECT_TRUE(LinkRig::Saw(rig.ui_seen, ACP_CLIAPP_SHUTSERVERNOTIFY));

    // The service brings the server back, and kvsvcmgr -P stops it all.
    ASSERT_TRUE(inst.WaitForText("kvsvc.log", "Accepted connection from KORVANE server", std::chrono::seconds(120),
                                 "Restarting the server per the KORVANE Server Recovery Option."))
        << kvntest::ReadWholeFile(logs / "kvsvc.log");
    // (The new server's log is the one it opened at its start.)
    ASSERT_TRUE(inst.WaitForText("kvserver.log", "*****  KORVANE Server Initialization Successful  *****",
                                 std::chrono::seconds(120)))
        << kvntest::ReadWholeFile(logs / "kvserver.log");
    ASSERT_EQ(inst.Run("kvsvcmgr", {"-P"}, out), 0) << out;
    EXPECT_TRUE(inst.WaitForText("kvserver.log", "Normal server shutdown requested by KORVANE service",
                                 std::chrono::seconds(60)));
    EXPECT_TRUE(inst.WaitAllEnded(std::chrono::seconds(90))) << "a host or server of the installation was left";
    EXPECT_EQ(inst.SanitizerReports(), std::vector<std::string>{});
}

} // namespace
} // namespace acceptance
