// The serial road on a running kvserver: three serial sessions on socat
// pseudo-terminal pairs, each COM number mapped to its line by the server
// profile, of the 3151 (UNIX), HP 2392 and Tandem 6530 types. Text written on
// the far end after the emulation's cursor address shows at row 5, column 10
// (counted from 0) in an ACP client's updates, and a key the client sends
// reaches the far end.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "serial/serial_test_support.h"
#include "svrcom/telnet/telnet_test_clients.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

namespace acceptance {
namespace {

struct SerialCase {
    const char* name;
    uint32_t sessionType;
    std::string cursorTo510; // the emulation's cursor address of row 5, column 10
    uint32_t key;            // what the client sends
    std::string arrives;     // what the far end reads of it
};

TEST(SerialRoad, CursorAddressedTextAndKeysOnThreeEmulations)
{
    for (const char* program : {"socat", "tput"})
        if (!HavePeer(program))
            GTEST_SKIP() << program << " is installed by scripts/install-deps";
    const std::string ibm3151 = svrcomtest::Shell("tput -T ibm3151 cup 5 10 2>/dev/null");
    if (ibm3151.empty())
        GTEST_SKIP() << "the ibm3151 terminal description (ncurses-term) is installed by scripts/install-deps";
    const std::vector<SerialCase> cases = {
        {"SER3151", HOST_TYPE_3151_UNIX, ibm3151, 0x0D, "\r"},
        {"SERHP", HOST_TYPE_HP_2392, "\x1b&a5y10C", 'h', "h"},
        {"SERTDM", HOST_TYPE_TANDEM_6530, "\x13\x25\x2A", 't', "t"},
    };
    std::vector<std::unique_ptr<kvn_test::SocatPtyPair>> lines;
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    std::string profile;
    for (size_t i = 0; i < cases.size(); ++i) {
        lines.push_back(std::make_unique<kvn_test::SocatPtyPair>());
        ASSERT_TRUE(lines.back()->Ready());
        const uint32_t com = static_cast<uint32_t>(11 + i);
        profile += "SERIAL_PORT_DEVICE \"" + std::to_string(com) + "::" + lines.back()->Near() + "\"\n";
        ASSERT_TRUE(rig.AddHost(SerialHost(cases[i].name, cases[i].sessionType, com))) << rig.Error();
    }
    rig.WriteProfile(profile);
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();

    auto client = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    for (size_t i = 0; i < cases.size(); ++i) {
        const SerialCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig.WaitForLog(std::string("Serial emulation session ") + c.name + " started successfully."))
            << rig.Tail();
        const uint32_t session = client->SessionHandle(c.name);
        ASSERT_NE(session, 0u) << rig.Tail();
        ASSERT_TRUE(client->Select(session)) << rig.Tail();
        ASSERT_TRUE(client->WaitScreen(session, [](const std::string& s) { return !s.empty(); }));

        const std::string marker = std::string("AT510") + static_cast<char>('A' + i);
        ASSERT_TRUE(lines[i]->WriteFar(c.cursorTo510 + marker));
        const uint32_t cols = client->Cols(session);
        ASSERT_GT(cols, 10u);
        const size_t cell = 5 * cols + 10;
        EXPECT_TRUE(client->WaitScreen(session, [&](const std::string& s) {
            return s.size() >= cell + marker.size() && s.compare(cell, marker.size(), marker) == 0;
        })) << "cell " << cell << " of:\n" << client->Screen(session) << rig.Tail();

        ASSERT_TRUE(client->Key(session, c.key));
        std::string far;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (far.find(c.arrives) == std::string::npos && std::chrono::steady_clock::now() < limit)
            far += lines[i]->ReadFar(1, 500);
        EXPECT_NE(far.find(c.arrives), std::string::npos) << testing::PrintToString(far);
    }
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
}

} // namespace
} // namespace acceptance
