/*
 * Owners are plain ids, so most cases let kA and kB contend from a single thread, with a time-out
 * of 0 as a mere look. Threads appear where a blocked claim has to be ended by a release, an
 * abandon or a cancel. Those cases expect the same result whether the waiter blocks first or
 * arrives late.
 */
#include "platform/owned_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kvn {
namespace {

constexpr OwnedMutex::Owner kA = 1;
constexpr OwnedMutex::Owner kB = 2;

TEST(OwnedMutex, RecursiveClaimsEachNeedTheirRelease)
{
    OwnedMutex m;
    EXPECT_EQ(m.Wait(kA, nullptr, 0), OwnedMutex::kWaitTaken);
    EXPECT_EQ(m.Wait(kA, nullptr, 0), OwnedMutex::kWaitTaken);
    EXPECT_EQ(m.Wait(kB, nullptr, 0), OwnedMutex::kWaitTimeout);
    EXPECT_TRUE(m.Release(kA));
    EXPECT_TRUE(m.IsHeldBy(kA));
    EXPECT_EQ(m.Wait(kB, nullptr, 5), OwnedMutex::kWaitTimeout);
    EXPECT_TRUE(m.Release(kA));
    EXPECT_EQ(m.Holder(), 0u);
    EXPECT_FALSE(m.Release(kA));
    EXPECT_EQ(m.Wait(kB, nullptr, 0), OwnedMutex::kWaitTaken);
}

TEST(OwnedMutex, AReleaseOrAbandonByANonHolderLeavesTheClaimIntact)
{
    OwnedMutex m;
    ASSERT_EQ(m.Wait(kA, nullptr, 0), OwnedMutex::kWaitTaken);
    EXPECT_FALSE(m.Release(kB));
    EXPECT_FALSE(m.Abandon(kB));
    // 0 is what Holder gives for a free mutex, yet it does not match the holder here.
    EXPECT_FALSE(m.Release(0));
    EXPECT_TRUE(m.IsHeldBy(kA));
    EXPECT_EQ(m.Wait(kB, nullptr, 0), OwnedMutex::kWaitTimeout);
}

TEST(OwnedMutex, AnAbandonedHoldPassesToTheNextWaiterAs0x81Once)
{
    OwnedMutex m;
    ASSERT_EQ(m.Wait(kA, nullptr, 0), OwnedMutex::kWaitTaken);
    ASSERT_EQ(m.Wait(kA, nullptr, 0), OwnedMutex::kWaitTaken);
    std::atomic<uint32_t> got{0};
    // If Abandon runs first, the claim succeeds at its first look; otherwise m_freed wakes it.
    // Both give 0x81.
    std::thread waiter([&] { got = m.Wait(kB, nullptr, kWaitForever); });
    // Both claims go at once.
    EXPECT_TRUE(m.Abandon(kA));
    waiter.join();
    EXPECT_EQ(got.load(), OwnedMutex::kWaitAbandoned);
    EXPECT_TRUE(m.IsHeldBy(kB));
    EXPECT_TRUE(m.Release(kB));
    // kB's claim used up the abandoned flag, so this one is an ordinary claim.
    EXPECT_EQ(m.Wait(kA, nullptr, 0), OwnedMutex::kWaitTaken);
}

TEST(OwnedMutex, TheCancelEventEndsAWaitAndWinsOverAFreeMutex)
{
    OwnedMutex m;
    Event cancel(false);
    cancel.set();
    EXPECT_EQ(m.Wait(kA, &cancel, 0), OwnedMutex::kWaitCancelled);
    EXPECT_FALSE(cancel.isSet()); // taken by the wait it ended
    EXPECT_EQ(m.Holder(), 0u);

    // The same event no longer cancels, because the wait above took its signal.
    ASSERT_EQ(m.Wait(kA, &cancel, 0), OwnedMutex::kWaitTaken);
    std::atomic<uint32_t> got{99};
    std::thread waiter([&] { got = m.Wait(kB, &cancel, kWaitForever); });
    cancel.set();
    waiter.join();
    EXPECT_EQ(got.load(), OwnedMutex::kWaitCancelled);
    EXPECT_TRUE(m.IsHeldBy(kA));
}

TEST(OwnedMutex, AWaiterWakesOnReleaseAndOnlyOneOfManyTakesIt)
{
    OwnedMutex m;
    ASSERT_EQ(m.Wait(kA, nullptr, 0), OwnedMutex::kWaitTaken);
    constexpr int kWaiters = 8;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, owner = OwnedMutex::Owner(10 + i)] {
            ASSERT_EQ(m.Wait(owner, nullptr, kWaitForever), OwnedMutex::kWaitTaken);
            const int now = ++inside;
            int seen = most.load();
            // Raises most to now unless another thread has stored more; a failed exchange reloads
            // seen.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Counted out before the release, or the next owner could see 2 inside.
            --inside;
            ASSERT_TRUE(m.Release(owner));
        });
    }
    // This release lets one waiter in; each waiter's own release then wakes the next.
    EXPECT_TRUE(m.Release(kA));
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(m.Holder(), 0u);
}

} // namespace
} // namespace kvn
