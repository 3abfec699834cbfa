// The service road as an operator walks it on a fresh installation:
// kvsvrsvc -i installs the service into the installation's key store, kvscm
// starts it, the host launches kvserver in service mode and an ACP client
// logs on to it; kill -9 of the server while the service runs brings it back
// (the client's link ends, a new one logs on to the new server), and
// kvsvcmgr -P stops the service with the server's ordered shut-down. The
// host and the server run detached from this test: the road waits for, and
// at worst ends, every process of the installation's kvsvrsvc and kvserver.
#include "acceptance/kvserver_rig.h"
#include "acceptance/service_installation.h"

#include "acp/acp_ids.h"
#include "platform/key_store.h"
#include "platform/testing/server_process.h"
#include "svrsvc/kvn_service.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace acceptance {
namespace {

const char* const kRestarting = "Restarting the server per the KORVANE Server Recovery Option.";
const char* const kHostAccepted = "Accepted connection from KORVANE server";

TEST(ServiceRoad, InstalledStartedRestartedAfterAKillAndStoppedByTheManager)
{
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    Installation inst(rig.Base());
    ASSERT_TRUE(inst.Servers().empty() && inst.Hosts().empty());

    std::string out;
    ASSERT_EQ(inst.Run("kvsvrsvc", {"-i"}, out), 0) << out;
    EXPECT_NE(out.find("Service KVN_Primary installed\n"), std::string::npos) << out;

    const fs::path logs = inst.Base() / "logs";
    kvn::KeyStore keys((inst.Base() / "keys").string(), (inst.Base() / "xdg" / "kvn" / "keys").string());
    const std::string environment = ServiceEnvironment(inst.Base());
    ASSERT_TRUE(keys.SetString(kvn::KeyRoot::Machine, kvn::svc::kServiceKey, "Environment", environment));

    ASSERT_EQ(inst.Run("kvscm", {"start", kvn::svc::kServiceName}, out), 0) << out;
    ASSERT_TRUE(inst.WaitForText("kvsvc.log", kHostAccepted, std::chrono::seconds(120)))
        << kvntest::ReadWholeFile(logs / "kvsvc.log");
    ASSERT_TRUE(inst.WaitForText("kvserver.log", "KORVANE Execution Mode:        Service", std::chrono::seconds(60)))
        << rig.Tail();
    ASSERT_TRUE(rig.WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(90)))
        << rig.Tail();

    // The client reaches the service's server and logs on.
    auto first = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    EXPECT_NE(first->SessionHandle(kvn::kStarterCollectorSession), 0u) << rig.Tail();

    // The server dies under the running service: the client's link ends and
    // the host launches a new server, which takes clients again.
    std::vector<pid_t> servers = inst.Servers();
    ASSERT_EQ(servers.size(), 1u);
    const pid_t killed = servers[0];
    // The server runs with the service's environment: its sanitizer reports
    // would land in logs, where the road looks for them at the end.
    const std::string serverEnvironment = kvntest::ReadWholeFile("/proc/" + std::to_string(killed) + "/environ");
    EXPECT_NE(serverEnvironment.find("log_path=" + (logs / "sanitizer").string()), std::string::npos);
    EXPECT_NE(serverEnvironment.find("XDG_CONFIG_HOME=" + (inst.Base() / "xdg").string()), std::string::npos);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(first->Client().WaitClosed()) << "the client's link outlived the server";
    ASSERT_TRUE(inst.WaitForText("kvsvc.log", kRestarting, std::chrono::seconds(60))) << kvntest::ReadWholeFile(logs / "kvsvc.log");
    ASSERT_TRUE(inst.WaitForText("kvsvc.log", kHostAccepted, std::chrono::seconds(120), kRestarting))
        << kvntest::ReadWholeFile(logs / "kvsvc.log");
    EXPECT_EQ(inst.Count("kvsvc.log", kHostAccepted), 2u) << kvntest::ReadWholeFile(logs / "kvsvc.log");
    servers = inst.Servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_NE(servers[0], killed);

    std::unique_ptr<AcpOperator> second;
    ASSERT_TRUE(Eventually(
        [&] {
            second = AcpOperator::Connect(rig.ClientPort());
            return second && second->LogOn(kvn::kStarterAdminUser, kAdminPassword) == 1;
        },
        std::chrono::seconds(90)))
        << rig.Tail();
    EXPECT_NE(second->SessionHandle(kvn::kStarterCollectorSession), 0u) << rig.Tail();

    // The service manager stops the service; the server ends in order.
    ASSERT_EQ(inst.Run("kvsvcmgr", {"-P"}, out), 0) << out;
    const std::string requested = "Normal server shutdown requested by KORVANE service";
    EXPECT_TRUE(inst.WaitForText("kvserver.log", requested, std::chrono::seconds(60))) << rig.Tail();
    EXPECT_TRUE(inst.WaitForText("kvserver.log", "*****  KORVANE Server Shutdown Successful  ***********",
                                std::chrono::seconds(90), requested))
        << rig.Tail();
    EXPECT_TRUE(second->Client().WaitClosed());
    EXPECT_TRUE(inst.WaitAllEnded(std::chrono::seconds(90))) << "a host or server of the installation was left";
    ASSERT_EQ(inst.Run("kvscm", {"query", kvn::svc::kServiceName}, out), 0) << out;
    EXPECT_EQ(out, std::string(kvn::svc::kServiceName) + " STOPPED\n");

    EXPECT_EQ(inst.SanitizerReports(), std::vector<std::string>{});
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword}), std::vector<std::string>{});
}

} // namespace
} // namespace acceptance
