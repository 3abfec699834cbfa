// The bounds on connections before logon fitted to the descriptor soft
// limit: the arithmetic of the cap, and the manager's start taking the
// profile's bounds through it with one line when a given bound is lowered.
#include "svrcom/logon_caps.h"

#include "acp/acp_ids.h"
#include "basui/kvn_server_profile.h"
#include "platform/fake/manual_clock.h"
#include "server/acp_routing.h"
#include "svrcom/comm_mgr.h"
#include "svrcom/svrcom_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace svrcomtest;

namespace {

TEST(LogonCaps, BoundsFitHalfOfWhatTheSoftLimitLeavesBesideTheReserve)
{
    struct Case {
        const char* name;
        int total, alive, known; // asked (alive 0: twice total)
        uint64_t softLimit;
        int reserve;
        LogonBoundsGiven given;
        int wantTotal, wantAlive, wantKnown;
        const char* told;
    };
    const Case cases[] = {
        // The defaults with the limit the server is measured at: (4096 -
        // 256) / 2 = 1920 shared 8192 : 256; nothing given, nothing told.
        {"defaults at 4096", 4096, 0, 256, 4096, 256, {}, 930, 1861, 58, ""},
        {"defaults at a high limit", 4096, 0, 256, 1048576, 256, {}, 4096, 8192, 256, ""},
        {"no limit at all", 4096, 0, 256, UINT64_MAX, 256, {}, 4096, 8192, 256, ""},
        // Given bounds within the room stay.
        {"small bounds given", 100, 150, 20, 4096, 256, {true, true, true}, 100, 150, 20, ""},
        // Both alive bounds given and lowered in proportion (3 : 1), the
        // waiting connections to half the strangers'; only given ones told.
        {"alive and known given", 4096, 3000, 1000, 4096, 256, {false, true, true}, 720, 1440, 480,
         "MAX_CONNECTIONS_BEFORE_LOGON 3000 lowered to 1440, KNOWN_MAX_CONNECTIONS_BEFORE_LOGON 1000 lowered to 480"},
        {"waiting given, alive its default", 4000, 0, 256, 4096, 256, {true, false, false}, 930, 1860, 59,
         "MAX_PENDING_LOGONS 4000 lowered to 930"},
        // Waiting connections above half a given alive bound within the
        // room: the operator's choice stays.
        {"waiting above half the alive bound", 4096, 1000, 256, 1048576, 256, {true, true, false}, 4096, 1000, 256,
         ""},
        // A soft limit below the reserve leaves one of each.
        {"limit below the reserve", 4096, 0, 256, 100, 256, {true, false, true}, 1, 1, 1,
         "KNOWN_MAX_CONNECTIONS_BEFORE_LOGON 256 lowered to 1, MAX_PENDING_LOGONS 4096 lowered to 1"},
        {"no reserve", 10, 0, 10, 40, 0, {}, 6, 13, 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogonWaitGate::Limits asked;
        asked.total = c.total;
        asked.alive = c.alive;
        asked.known = c.known;
        asked.perSource = 7;
        std::string told = "stale";
        const CLogonWaitGate::Limits got = CapLogonLimits(asked, c.softLimit, c.reserve, c.given, &told);
        EXPECT_EQ(got.total, c.wantTotal);
        EXPECT_EQ(got.alive, c.wantAlive);
        EXPECT_EQ(got.AliveBound(), c.wantAlive);
        EXPECT_EQ(got.known, c.wantKnown);
        EXPECT_LE(static_cast<uint64_t>(got.alive + got.known),
                  std::max<uint64_t>(2, c.softLimit > static_cast<uint64_t>(c.reserve)
                                            ? (c.softLimit - static_cast<uint64_t>(c.reserve)) / 2
                                            : 0));
        EXPECT_EQ(got.perSource, 7);
        EXPECT_EQ(told, c.told);
    }
}

// The manager alone (no transport configured) started with a profile and
// a soft limit set through the seam.
class LogonCapsStartTest : public ::testing::Test {
protected:
    void TearDown() override { SetDescriptorSoftLimitForTests(0); }

    void StartAndStop()
    {
        auto mgr = std::make_unique<CCommMgr>();
        mgr->SetThreadClock(&m_clock);
        ASSERT_TRUE(mgr->Init());
        const std::shared_ptr<kvn::MessageQueue> queue = mgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, 0, 0);
        Posted answer;
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY, &answer));
        m_limits = mgr->GetLogonWaitGate().GetLimits();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTSYSTEM, 0, 0);
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_SHUTNOTIFY, &answer));
        ASSERT_TRUE(queue->waitEnded(20000));
    }

    LogCapture m_log;
    kvn::ManualClock m_clock;
    ComponentStub m_svrMgr{KVDEST_SVRMGR};
    ComponentStub m_app{KVDEST_APP};
    UsersStub m_users;
    CLogonWaitGate::Limits m_limits;
};

TEST_F(LogonCapsStartTest, TheStartCapsTheProfilesBoundsAndTellsALoweredGivenOneInOneLine)
{
    const std::string line = "Bounds on connections before logon lowered";
    SetDescriptorSoftLimitForTests(4096);
    {
        // Defaults only: capped, nothing told.
        CKvnServerProfile profile;
        StartAndStop();
        EXPECT_EQ(m_limits.total, 930);
        EXPECT_EQ(m_limits.AliveBound(), 1861);
        EXPECT_EQ(m_limits.known, 58);
        EXPECT_EQ(m_log.Count(line), 0u);
    }
    {
        // All three given and lowered: one line naming each.
        CKvnServerProfile profile;
        ASSERT_TRUE(profile.AssignEntry("MAX_PENDING_LOGONS", "2000"));
        ASSERT_TRUE(profile.AssignEntry("MAX_CONNECTIONS_BEFORE_LOGON", "3000"));
        ASSERT_TRUE(profile.AssignEntry("KNOWN_MAX_CONNECTIONS_BEFORE_LOGON", "1000"));
        StartAndStop();
        EXPECT_EQ(m_limits.total, 720);
        EXPECT_EQ(m_limits.AliveBound(), 1440);
        EXPECT_EQ(m_limits.known, 480);
        EXPECT_EQ(m_log.Count(line), 1u);
        EXPECT_TRUE(m_log.Has("(soft limit 4096, DESCRIPTOR_RESERVE 256): MAX_CONNECTIONS_BEFORE_LOGON 3000 lowered "
                              "to 1440, KNOWN_MAX_CONNECTIONS_BEFORE_LOGON 1000 lowered to 480, MAX_PENDING_LOGONS "
                              "2000 lowered to 720"));
    }
    {
        // Given and within the room (0 asks for the default): nothing told.
        SetDescriptorSoftLimitForTests(1048576);
        CKvnServerProfile profile;
        ASSERT_TRUE(profile.AssignEntry("MAX_PENDING_LOGONS", "4096"));
        ASSERT_TRUE(profile.AssignEntry("MAX_CONNECTIONS_BEFORE_LOGON", "0"));
        StartAndStop();
        EXPECT_EQ(m_limits.total, 4096);
        EXPECT_EQ(m_limits.AliveBound(), 8192);
        EXPECT_EQ(m_limits.known, 256);
        EXPECT_EQ(m_log.Count(line), 1u);
    }
}

} // namespace
