// The telnet road on a running kvserver: Debian's telnet client under tmux
// mistypes the password once, is asked for the user id again, logs on
// through the telnet front end on the same connection, reaches the menu bar, selects the
// telnet VT session to telnetd by its hot key and sees a command answer,
// then the Message Collector by its hot key and sees a sender's line.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "svrcom/telnet/telnet_test_clients.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace acceptance {
namespace {

TEST(TelnetRoad, LogOnHotKeysToTheVtSessionAndTheMessageCollector)
{
    for (const char* program : {"telnet", "tmux", "socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
        if (!HavePeer(program))
            GTEST_SKIP() << program << " is installed by scripts/install-deps";
    KvserverRig rig;
    Telnetd telnetd(rig.Base());
    ASSERT_TRUE(telnetd.WaitListening());
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddHost(TelnetVtHost("UNIX1", telnetd.Port()))) << rig.Error();
    rig.WriteProfile(std::string("TELNET_SERVER_HOTKEYA UNIX1\nTELNET_SERVER_HOTKEYB ") +
                     kvn::kStarterCollectorSession + "\n");
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();

    svrcomtest::TmuxTelnet terminal(rig.TelnetPort());
    ASSERT_TRUE(terminal.WaitFor("Korvane ID ?")) << terminal.Screen();
    const std::string wrong = "Not-The-Password-7";
    terminal.Type(kvn::kStarterAdminUser);
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("password ?")) << terminal.Screen();
    terminal.Type(wrong);
    terminal.Enter();
    // The reason and the prompt again, whenever the refusal comes.
    ASSERT_TRUE(terminal.WaitFor("You entered an invalid password.\nKorvane ID ?")) << terminal.Screen() << rig.Tail();
    terminal.Type(kvn::kStarterAdminUser);
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("Korvane ID ? " + std::string(kvn::kStarterAdminUser) + "\n" +
                                 kvn::kStarterAdminUser + "'s password ?"))
        << terminal.Screen();
    terminal.Type(kAdminPassword);
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("Password verified.")) << terminal.Screen() << rig.Tail();
    ASSERT_TRUE(terminal.WaitVisible("Misc  Sessions")) << terminal.Visible();
    ASSERT_TRUE(terminal.WaitVisible("Cursor Keys")) << terminal.Visible();

    // Ctrl-A: the VT session on telnetd; a command typed there answers.
    terminal.Keys("C-a");
    ASSERT_TRUE(rig.WaitForLog("has selected host session: UNIX1")) << rig.Tail();
    ASSERT_TRUE(Eventually([&] { return terminal.Visible().find_first_of("$#") != std::string::npos; }))
        << terminal.Visible();
    terminal.Type("echo hi");
    terminal.Enter();
    const auto answered = [&] {
        std::istringstream lines(terminal.Visible());
        for (std::string line; std::getline(lines, line);) {
            line.erase(line.find_last_not_of(' ') + 1);
            if (line == "hi" || (line.ends_with(" hi") && line.find("echo") == std::string::npos))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(Eventually(answered)) << terminal.Visible() << rig.Tail();

    // Ctrl-B: the Message Collector shows what socat sends to its port.
    terminal.Keys("C-b");
    ASSERT_TRUE(rig.WaitForLog(std::string("has selected host session: ") + kvn::kStarterCollectorSession))
        << rig.Tail();
    const std::string command = "printf 'HELLO-FROM-SOCAT' | socat - TCP:127.0.0.1:" +
                                std::to_string(rig.CollectorPort()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(terminal.WaitVisible("HELLO-FROM-SOCAT")) << terminal.Visible() << rig.Tail();
    EXPECT_TRUE(rig.WaitForLog("HELLO-FROM-SOCAT", std::chrono::seconds(30), "msgclect.log"));

    terminal.Kill();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, wrong}), std::vector<std::string>{});
}

} // namespace
} // namespace acceptance
