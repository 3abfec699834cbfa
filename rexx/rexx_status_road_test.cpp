// The script status road from a client to the REXX manager, with the users
// component in-process and the REXX manager itself: the request names the
// connection by its user's handle, and a request that still waits in the
// manager's queue when its connection has gone finds nothing of it.
#include "user/user_test_fixture.h"

#include "acp/acp.h"
#include "basui/server_state.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_notf_standin.h"
#include "server/kvcid.h"

#include <cstdlib>
#include <filesystem>

using namespace usertest;

namespace {

std::vector<uint8_t> Immediate(uint32_t msgid, uint32_t hAcp, uint32_t lparam)
{
    std::vector<uint8_t> image;
    for (uint32_t word : {0u, msgid, 24u, hAcp, lparam, 0u})
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return image;
}

class RexxStatusRoadTest : public UserMgrTest {
protected:
    void SetUp() override
    {
        UserMgrTest::SetUp();
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        m_scripts = kvn_test::MakeTempFolder();
        CRexx::SetUserMgrRunning([] { return true; });
    }

    void TearDown() override
    {
        if (m_rexxMgr) {
            ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(m_rexxQueue->waitEnded(30000));
            m_rexxMgr.reset();
        }
        UserMgrTest::TearDown();
        CRexx::SetUserMgrRunning(nullptr);
        std::filesystem::remove_all(m_scripts);
    }

    void StartRexx()
    {
        ASSERT_TRUE(m_notf.Init());
        m_rexxMgr = std::make_unique<CRexxMgr>();
        m_rexxMgr->SetProgramFolder(KVN_REXXZO_DIR);
        m_rexxMgr->SetScriptsFolder(m_scripts);
        m_rexxMgr->SetInterpreterType('R');
        m_rexxMgr->SetAutoexecDelay(0);
        ASSERT_TRUE(m_rexxMgr->Init());
        m_rexxQueue = m_rexxMgr->GetThread()->GetQueueHandle();
        ASSERT_TRUE(::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, 0, 0));
        Posted started;
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY, &started));
        EXPECT_EQ(started.wParam, KVCID_REXX);
    }

    std::string m_scripts;
    CRexxNotfStandIn m_notf;
    std::unique_ptr<CRexxMgr> m_rexxMgr;
    std::shared_ptr<kvn::MessageQueue> m_rexxQueue;
};

} // namespace

TEST_F(RexxStatusRoadTest, AStatusRequestWhoseConnectionWentWhileItWaitedReachesNothingOfIt)
{
    Start();
    StartRexx();
    auto live = Tcpip();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->ConnectAndLogin("OPER1", "secret"), 1);
    auto leaving = Tcpip();
    ASSERT_TRUE(leaving);
    ASSERT_EQ(leaving->ConnectAndLogin("OPER2", "secret"), 1);
    const char* dropped = "Script status request of a connection that has gone or is not logged on dropped.";

    // The manager's thread takes no message until the connection has gone.
    ASSERT_GE(m_rexxMgr->GetThread()->SuspendThread(), 0);
    ASSERT_TRUE(leaving->SendRaw(Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1)));
    ASSERT_TRUE(Eventually([&] { return m_rexxQueue->hasQueued(ACP_REXXMGR_UPDATESCRSTATUS); }));
    const size_t ended = m_log.Count("ShutNotify successful. Total handlers");
    leaving->Device().Close();
    ASSERT_TRUE(Eventually([&] { return m_log.Count("ShutNotify successful. Total handlers") > ended; }));
    ASSERT_TRUE(Eventually([&] { return !m_userMgr->FindUser("OPER2"); }));
    EXPECT_FALSE(m_log.Has(dropped));
    ASSERT_GE(m_rexxMgr->GetThread()->ResumeThread(), 0);
    EXPECT_TRUE(Eventually([&] { return m_log.Count(dropped) == 1; }));

    // The server goes on: the live connection is served still.
    ASSERT_TRUE(live->SendRaw(WireMessage(ACP_REQUEST_LOGTRACELEVEL, CAcp::MakeAcpHandle(0, 4095), 0)));
    EXPECT_TRUE(live->WaitFor(ACP_RESPONSE_LOGTRACELEVEL));
}
