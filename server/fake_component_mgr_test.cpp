// The stand-in managers: a stand-in user manager frees the objects that
// the server's notices hand the user manager, whether it takes them or
// they are still queued when it ends.
#include "server/acp_contracts.h"
#include "server/fake_component_mgr.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_queue.h"
#include "platform/message_thread.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// The server manager's destination: counts the stop answers.
class StopAnswers final : public kvn::MessageThread {
public:
    StopAnswers() { create(false); }
    ~StopAnswers() override
    {
        post(kQuit);
        queue().waitEnded(30000);
    }
    bool WaitFor(int count)
    {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_nStops >= count; });
    }

protected:
    void dispatch(const kvn::Message& m) override
    {
        if (m.id == kQuit) {
            kvn::PostQuitMessage(0);
            return;
        }
        std::lock_guard lock(m_lock);
        if (m.id == ACP_SVRMGR_SHUTNOTIFY)
            ++m_nStops;
        m_cv.notify_all();
    }

private:
    static constexpr uint32_t kQuit = 0x7F00;
    std::mutex m_lock;
    std::condition_variable m_cv;
    int m_nStops = 0;
};

TEST(FakeComponentMgr, StandInUserManagerFreesTheNoticesItIsHanded)
{
    StopAnswers svrmgr;
    ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId()));
    CAcpQueueSet pool;
    ASSERT_TRUE(pool.AddQueue(256, 8));
    const auto inUse = [&] { return pool.GetQueue(0)->GetCurrent(); };
    const auto post = [&] {
        CAcpSessionStatus* status = CAcpSessionStatus::Create(1, 7, "HOST1", CAcpSessionStatus::kStarted, &pool);
        ASSERT_NE(status, nullptr);
        EXPECT_GT(inUse(), 0); // the notices come from the pool counted below
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_SESSTATUSUPDATE>(status, nullptr)));
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_LOGNOTIFY>(new CMsgTarget, 1101u)));
        CAcpBuf* text = CAcpBuf::CreateByMessageId(ACP_MESSAGE_LOGNOTIFYEX, 40, 1, 0, &pool, 1);
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_LOGNOTIFYEX>(text, new CMsgTarget)));
    };

    {
        CFakeComponentMgr users(KVCID_USER);
        ASSERT_TRUE(users.Init());
        post();
        // Its stop answer comes after it has taken what was posted before.
        ASSERT_TRUE(::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_SHUTSYSTEM, 0, 0));
        ASSERT_TRUE(svrmgr.WaitFor(1));
        EXPECT_EQ(inUse(), 0);
        // Posted as it ends: taken or freed with its queue.
        post();
    }
    EXPECT_EQ(inUse(), 0);
    UnregisterComponentThread(KVDEST_SVRMGR, svrmgr.threadId());
}

} // namespace
