// The ACP road on a running kvserver: an operator connects on the client
// port, logs on as ADMINISTRATOR (with compression agreed, and without),
// gets the session and user lists, selects the telnet VT session to Debian's
// telnetd, types a command and sees its answer in the screen updates. A
// second user logs the first off: message 8701, and the connection ends.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace acceptance {
namespace {

const char* const kOperatorPassword = "0perPass";

class AcpRoad : public ::testing::TestWithParam<bool> {};

TEST_P(AcpRoad, LogOnSelectTypeSeeAndBeLoggedOff)
{
    for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
        if (!HavePeer(program))
            GTEST_SKIP() << program << " is installed by scripts/install-deps";
    const bool compress = GetParam();
    KvserverRig rig;
    Telnetd telnetd(rig.Base());
    ASSERT_TRUE(telnetd.WaitListening());
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddHost(TelnetVtHost("UNIX1", telnetd.Port()))) << rig.Error();
    ASSERT_TRUE(rig.AddUser("OPERATOR", kOperatorPassword)) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();

    auto admin = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->LogOn(kvn::kStarterAdminUser, kAdminPassword, compress), 1) << rig.Tail();
    // Both lists come, in either order (two threads send them).
    ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_USERLIST)) << rig.Tail();
    const uint32_t unix1 = admin->SessionHandle("UNIX1");
    ASSERT_NE(unix1, 0u) << rig.Tail();
    EXPECT_NE(admin->SessionHandle(kvn::kStarterCollectorSession), 0u);

    ASSERT_TRUE(admin->Select(unix1)) << rig.Tail();
    // The shell's prompt first, then the command and its answer.
    ASSERT_TRUE(admin->WaitScreen(unix1, [](const std::string& s) { return s.find_first_of("$#") != std::string::npos; }))
        << admin->Screen(unix1) << rig.Tail();
    ASSERT_TRUE(admin->Type(unix1, "echo hi"));
    ASSERT_TRUE(admin->Key(unix1, 0x0D));
    ASSERT_TRUE(admin->WaitScreen(unix1, [&](const std::string& s) { return HasRow(s, admin->Cols(unix1), "hi"); }))
        << admin->Screen(unix1) << rig.Tail();

    // OPERATOR logs ADMINISTRATOR off: 8701, then the connection ends.
    auto oper = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->LogOn("OPERATOR", kOperatorPassword), 1) << rig.Tail();
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_USERLIST));
    const uint32_t target = UserHandle(oper->Client(), kvn::kStarterAdminUser);
    const uint32_t self = UserHandle(oper->Client(), "OPERATOR");
    ASSERT_NE(target, 0u);
    const uint32_t targets[] = {target};
    CAcpUserOperationRequest* request = CAcpUserOperationRequest::Create(
        CAcp::MakeAcpHandle(4095, oper->Client().NextRequestHandle()), KV_USER_DISCONNECT, self, targets, "", 0, 0);
    ASSERT_TRUE(request);
    ASSERT_TRUE(oper->Client().SendRaw(request->Image()));
    request->Release();
    const auto noticed = std::chrono::steady_clock::now();
    bool loggedOff = false;
    svrcomtest::AcpReceived notice;
    while (!loggedOff && admin->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &notice))
        loggedOff = notice.U32(24) == 8701;
    EXPECT_TRUE(loggedOff) << rig.Tail();
    EXPECT_TRUE(admin->Client().WaitClosed()) << rig.Tail();
    // The connection stays for the notice's reading time (15 s) first.
    EXPECT_GE(std::chrono::steady_clock::now() - noticed, std::chrono::seconds(10));

    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kOperatorPassword}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Compression, AcpRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Compressed") : std::string("Plain");
                         });

} // namespace
} // namespace acceptance
