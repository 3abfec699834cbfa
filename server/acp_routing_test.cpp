/*
 * Checks the table that names messages and the routing that turns a destination into a registered
 * thread and posts to its queue. The threads come from createManual(), so a posted message waits
 * until a test drains the queue or runs the thread. Destination slots outlive a single test, so
 * each test that registers a live thread empties the slot before it ends.
 */
#include "server/acp_routing.h"

#include "acp/acp_ids.h"
#include "basui/kvn_thread.h"
#include "log/log_test_dir.h"
#include "server/kvcid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A component thread whose queue the test reads directly.
class CRecordingThread : public CKvnThread {
protected:
    bool InitInstance() override { return true; }
    void ReleaseQueuedMessage(const kvn::Message&) override {}
};

std::vector<kvn::Message> Drain(CKvnThread& t)
{
    // The bounds span the whole 32-bit range, so no message is left behind because of its id.
    return t.queue().takeRange(0, 0xFFFFFFFF);
}

TEST(AcpNames, TableHoldsTheRegisteredNamesOnly)
{
    ASSERT_TRUE(RegisterAcpMessages());
    EXPECT_EQ(GetAcpMessageNameCount(), 367u);
    EXPECT_STREQ(GetAcpMessageName(ACP_COMMMGR_CNTLTAPI), "ACP_COMMMGR_CNTLTAPI");
    EXPECT_STREQ(GetAcpMessageName(ACP_INPUT_KEYSTROKE), "ACP_INPUT_KEYSTROKE");
    EXPECT_STREQ(GetAcpMessageName(0x1C40), "ACP_SVRAPP_INITNOTIFY");
    EXPECT_STREQ(GetAcpMessageName(0x29C0), "ACP_MESSAGE_KVNMSG");
    // An id without a name gives null rather than a placeholder text; the routing test below
    // relies on 0x1C05 having none.
    EXPECT_EQ(GetAcpMessageName(0x1C05), nullptr);
    EXPECT_EQ(GetAcpMessageName(0), nullptr);
    EXPECT_EQ(GetAcpMessageName(0x2A00), nullptr);
    EXPECT_EQ(GetAcpMessageName(0xFFFFFFFF), nullptr);
    // Thread posts trace with the same table.
    EXPECT_STREQ(CKvnThread::AcpMessageName(ACP_SVRMGR_INITSYSTEM), "ACP_SVRMGR_INITSYSTEM");
}

class AcpRouting : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        InstallLog(LOGKIND_SERVER, "../logs/routing.log", LOG_TRACE);
        RegisterAcpMessages();
    }
    std::string Log() { return ReadAll("../logs/routing.log"); }
};

TEST_F(AcpRouting, PostsReachTheRegisteredThreadOfTheBit)
{
    CRecordingThread host;
    ASSERT_TRUE(host.createManual());
    ASSERT_TRUE(RegisterComponentThread(KVDEST_HOSTMGR, host.GetThreadId()));
    EXPECT_TRUE(::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_INITSYSTEM, 1, 2));
    // An id without a name is still delivered; the log then shows it in decimal, 0x1C05 as 7173.
    EXPECT_TRUE(::PostAcpMessage(KVDEST_HOSTMGR, 0x1C05, 3, 4));
    const auto got = Drain(host);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, ACP_HOSTMGR_INITSYSTEM);
    EXPECT_EQ(got[0].wParam, 1u);
    EXPECT_EQ(got[0].lParam, 2);
    EXPECT_EQ(got[1].id, 0x1C05u);
    const std::string log = Log();
    EXPECT_NE(log.find("To: " + std::to_string(host.GetThreadId()) + " msgid: ACP_HOSTMGR_INITSYSTEM"),
              std::string::npos);
    EXPECT_NE(log.find("To: " + std::to_string(host.GetThreadId()) + " msgid: 7173"), std::string::npos);
    UnregisterComponentThread(KVDEST_HOSTMGR, host.GetThreadId());
}

TEST_F(AcpRouting, UnknownBitsAndEmptySlotsDropTheMessage)
{
    struct Case {
        uint32_t destination;
        bool knownBit;
    };
    // Zero has no bit set, 3 has two, and 1024 and 0x80000000 are single bits that belong to no
    // component: all four are refused. The last two destinations are known, but thread id 0 leaves
    // their slots empty, so registering succeeds and the post still fails.
    for (const Case c : {Case{0, false}, Case{3, false}, Case{1024, false}, Case{0x80000000, false},
                         Case{KVDEST_SVRMGR, true}, Case{KVDEST_APPMGR, true}}) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(RegisterComponentThread(c.destination, 0), c.knownBit);
        EXPECT_FALSE(::PostAcpMessage(c.destination, ACP_SVRMGR_DESTROY, 0, 0));
    }
    EXPECT_NE(Log().find("Target thread 2 not running. Message 7266 not sent: ACP_SVRMGR_DESTROY."),
              std::string::npos);
}

TEST_F(AcpRouting, PostToAnEndedThreadFailsAndUnregisterKeepsASuccessor)
{
    auto first = std::make_unique<CRecordingThread>();
    ASSERT_TRUE(first->createManual());
    const kvn::ThreadId firstId = first->GetThreadId();
    RegisterComponentThread(KVDEST_USERMGR, firstId);
    first.reset(); // the thread ends without unregistering
    EXPECT_FALSE(::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_INITSYSTEM, 0, 0));

    CRecordingThread second;
    ASSERT_TRUE(second.createManual());
    RegisterComponentThread(KVDEST_USERMGR, second.GetThreadId());
    // Unregistering names the id it expects to find, so the old id does not match and the second
    // thread keeps the slot.
    UnregisterComponentThread(KVDEST_USERMGR, firstId); // a late clean-up of the old one
    EXPECT_EQ(GetComponentThread(KVDEST_USERMGR), second.GetThreadId());
    EXPECT_TRUE(::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_INITSYSTEM, 0, 0));
    UnregisterComponentThread(KVDEST_USERMGR, second.GetThreadId());
    EXPECT_EQ(GetComponentThread(KVDEST_USERMGR), 0u);
}

// Posts racing with managers that come and go: each post either arrives or
// fails; none touches a thread that has gone (the sanitizers watch).
TEST(AcpRoutingRace, PostsRacingThreadEndsNeverTouchAGoneThread)
{
    RegisterAcpMessages();
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread poster([&] {
        while (!done.load())
            if (::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, 0, 0))
                ++delivered;
    });
    for (int i = 0; i < 300; ++i) {
        auto t = std::make_unique<CRecordingThread>();
        ASSERT_TRUE(t->createManual());
        RegisterComponentThread(KVDEST_TRAPMGR, t->GetThreadId());
        t->runUntilIdle();
        // Even rounds empty the slot before the thread goes; odd rounds leave the id of a dead
        // thread behind, so the poster can meet both cases.
        if (i % 2 == 0)
            UnregisterComponentThread(KVDEST_TRAPMGR, t->GetThreadId());
        t.reset();
    }
    // The poster loops until it sees this flag, so join() would never return if it came first.
    done = true;
    poster.join();
    // The last round, i = 299, is odd and leaves its id registered, so the slot is cleared with
    // whatever id it holds.
    UnregisterComponentThread(KVDEST_TRAPMGR, GetComponentThread(KVDEST_TRAPMGR));
    EXPECT_FALSE(::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP, 0, 0));
}

} // namespace
