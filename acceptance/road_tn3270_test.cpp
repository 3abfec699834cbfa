// The TN3270 road on a running kvserver: a TN3270 session to Hercules'
// console shows Hercules' connection screen in an ACP client's updates and,
// selected by hot key from the telnet front end, on Debian's telnet client.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "svrcom/telnet/telnet_test_clients.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

namespace acceptance {
namespace {

const char* const kConsolePassword = "C0nsolePw";

TEST(Tn3270Road, HerculesScreenOnAnAcpClientAndOnATelnetTerminal)
{
    for (const char* program : {Hercules::kProgram, "telnet", "tmux"})
        if (!HavePeer(program))
            GTEST_SKIP() << program << " is installed by scripts/install-deps";
    Hercules hercules;
    ASSERT_TRUE(hercules.WaitListening()) << hercules.Log();
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddHost(Tn3270Host("MVS1", hercules.Port()))) << rig.Error();
    // The terminal's user (a user is logged on once at a time).
    ASSERT_TRUE(rig.AddUser("CONSOLE", kConsolePassword)) << rig.Error();
    rig.WriteProfile("TELNET_SERVER_HOTKEYA MVS1\n");
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();

    auto client = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    const uint32_t mvs1 = client->SessionHandle("MVS1");
    ASSERT_NE(mvs1, 0u) << rig.Tail();
    ASSERT_TRUE(client->Select(mvs1)) << rig.Tail();
    EXPECT_TRUE(client->WaitScreen(mvs1, [](const std::string& s) {
        return s.find("Hercules") != std::string::npos && s.find("Device number") != std::string::npos;
    })) << client->Screen(mvs1) << rig.Tail() << hercules.Log();

    svrcomtest::TmuxTelnet terminal(rig.TelnetPort());
    ASSERT_TRUE(terminal.WaitFor("Korvane ID ?")) << terminal.Screen();
    terminal.Type("CONSOLE");
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("password ?")) << terminal.Screen();
    terminal.Type(kConsolePassword);
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitVisible("Cursor Keys")) << terminal.Visible() << rig.Tail();
    terminal.Keys("C-a");
    ASSERT_TRUE(rig.WaitForLog("has selected host session: MVS1")) << rig.Tail();
    EXPECT_TRUE(terminal.WaitVisible("Hercules")) << terminal.Visible();
    EXPECT_TRUE(terminal.WaitVisible("Device number")) << terminal.Visible();

    terminal.Kill();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kConsolePassword}), std::vector<std::string>{});
}

} // namespace
} // namespace acceptance
