#include "server/component_mgr.h"

#include "basui/base_mgr_thread.h"
#include "platform/fake/manual_clock.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// A manager thread that counts its timer ticks.
class CTickingThread : public CBaseMgrThread {
    KVN_DECLARE_THREAD_CLASS(CTickingThread)

public:
    int ticks = 0;

protected:
    void ReleaseQueuedMessage(const kvn::Message&) override {}
};
KVN_IMPLEMENT_THREAD_CLASS(CTickingThread)

} // namespace

TEST(ComponentMgr, ThreadRunsItsTimersOnTheClockGiven)
{
    kvn::ManualClock clock;
    CComponentMgr mgr(KVDEST_TRAPMGR, CComponentMgr::ThreadMode::Manual);
    mgr.SetThreadClock(&clock);
    ASSERT_TRUE(mgr.Enable(CTickingThread::ThreadClass()));
    ASSERT_TRUE(mgr.Run());
    CKvnThread* thread = mgr.GetManualThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(&thread->queue().clock(), &clock);
    EXPECT_EQ(GetComponentThread(KVDEST_TRAPMGR), thread->GetThreadId());

    const uint32_t timer = thread->queue().setTimer(0, 10000);
    ASSERT_NE(timer, 0u);
    // Real time passing does not move the manual clock: no tick yet.
    thread->runUntilIdle();
    EXPECT_EQ(thread->queue().size(), 0u);
    clock.advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(thread->runUntilIdle(), 0u);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(thread->runUntilIdle(), 1u);
    // A thread already made keeps its clock.
    EXPECT_FALSE(thread->setClock(nullptr));
    thread->queue().killTimer(timer);
    mgr.Disable();
}
