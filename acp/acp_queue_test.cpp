/*
 * Checks the pools through a CAcpQueueSet: where the marks lie, which pool and which element an
 * acquisition takes, when the full flag rises and falls, and what the statistics line says.
 * Elements come from the set as data pointers; FromData leads back to the header, which names the
 * pool and is what FreeQueueElement takes. Several tests depend on the exact order of acquisitions
 * and frees, because that order decides the free hint and the number of headers set up.
 */
#include "acp/acp_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AcpQueue, MarksByElementCount)
{
    // From 11 elements up the listed marks are 80 and 60 percent of the count, rounded down: 11
    // gives 8 and 6. A pool of one has a full mark of 2, which its in-use count can never reach.
    struct Case {
        int32_t count;
        int32_t full;
        int32_t ready;
    } cases[] = {{1, 2, 1}, {2, 2, 1}, {4, 4, 3}, {5, 5, 4}, {6, 5, 3},
                 {10, 9, 7}, {11, 8, 6}, {20, 16, 12}, {100, 80, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        CAcpQueueSet set;
        ASSERT_TRUE(set.AddQueue(64, c.count));
        EXPECT_EQ(set.GetQueue(0)->GetFullMark(), c.full);
        EXPECT_EQ(set.GetQueue(0)->GetReadyMark(), c.ready);
    }
}

TEST(AcpQueue, PoolsKeptInSizeOrder)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(8064, 2));
    ASSERT_TRUE(set.AddQueue(384, 2));
    ASSERT_TRUE(set.AddQueue(14832, 2));
    ASSERT_TRUE(set.AddQueue(384, 3));
    ASSERT_EQ(set.GetQueueCount(), 4);
    EXPECT_EQ(set.GetQueue(0)->GetElemSize(), 384);
    EXPECT_EQ(set.GetQueue(0)->GetElemCount(), 2);  // equal sizes keep their order
    EXPECT_EQ(set.GetQueue(1)->GetElemCount(), 3);
    EXPECT_EQ(set.GetQueue(2)->GetElemSize(), 8064);
    EXPECT_EQ(set.GetQueue(3)->GetElemSize(), 14832);
    // A size or a count of zero is refused.
    EXPECT_FALSE(set.AddQueue(0, 5));
    EXPECT_FALSE(set.AddQueue(64, 0));
}

TEST(AcpQueue, SmallestFitWithoutFallBack)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(384, 100));
    ASSERT_TRUE(set.AddQueue(8064, 100));
    ASSERT_TRUE(set.AddQueue(14832, 100));
    CAcpQueue* small = set.GetQueue(0);
    CAcpQueue* large = set.GetQueue(2);

    void* a = set.AcquireElement(48);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CAcpQueueElemHdr::FromData(a)->GetQueue(), small);
    // A length equal to the element size still fits.
    void* b = set.AcquireElement(14832);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CAcpQueueElemHdr::FromData(b)->GetQueue(), large);
    EXPECT_EQ(set.AcquireElement(20000), nullptr);
    // A length that fits no pool is not counted as a failed acquisition of the smallest pool; only
    // finding that pool exhausted is.
    EXPECT_EQ(small->GetFailedAcquisitions(), 0);

    // Starts at 1 because a already holds one of the 100 small elements.
    for (int i = 1; i < 100; ++i)
        ASSERT_NE(set.AcquireElement(48), nullptr);
    EXPECT_EQ(set.AcquireElement(48), nullptr);  // 8064 has room but is not tried
    EXPECT_EQ(small->GetFailedAcquisitions(), 1);
    EXPECT_EQ(set.GetQueue(1)->GetCurrent(), 0);
}

// With 20 elements the full mark is 16 and the ready mark 12. The gap keeps the flag from flipping
// with every message around one limit: it rises at 16 held and stays up until a ready check finds
// 12 or fewer.
TEST(AcpQueue, FullFlagAndReadyMark)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(64, 20));
    CAcpQueue* pool = set.GetQueue(0);
    std::vector<void*> held;
    for (int i = 0; i < 15; ++i)
        held.push_back(set.AcquireElement(64));
    EXPECT_FALSE(set.GetQueueFullStatus());
    held.push_back(set.AcquireElement(64));  // the 16th
    EXPECT_TRUE(set.GetQueueFullStatus());

    auto freeOne = [&] {
        pool->FreeQueueElement(CAcpQueueElemHdr::FromData(held.back()));
        held.pop_back();
    };
    while (held.size() > 13)
        freeOne();
    EXPECT_TRUE(set.GetQueueFullStatus());
    // The ready check also clears the full flag, but only once the count is down to the ready
    // mark; at 13 it must leave the flag alone.
    EXPECT_FALSE(set.GetQueueReadyStatus());  // 13 held
    EXPECT_TRUE(set.GetQueueFullStatus());
    freeOne();
    EXPECT_TRUE(set.GetQueueReadyStatus());  // 12 held
    EXPECT_FALSE(set.GetQueueFullStatus());

    // 12 held plus 8 makes all 20, past the full mark again.
    for (int i = 0; i < 8; ++i)
        held.push_back(set.AcquireElement(64));
    EXPECT_TRUE(set.GetQueueFullStatus());
    // The purge takes back elements that held still points to, so those pointers must not be freed
    // afterwards.
    EXPECT_TRUE(set.PurgeAcpQueues());
    EXPECT_FALSE(set.GetQueueFullStatus());
    EXPECT_EQ(pool->GetCurrent(), 0);
    // After a purge the next acquisition takes the first element.
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(64)), pool->GetElement(0));
}

TEST(AcpQueue, SingleElementPoolNeverFull)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(64, 1));
    EXPECT_NE(set.AcquireElement(10), nullptr);
    // The pool is exhausted here, yet the flag stays clear: it follows the full mark, not a failed
    // acquisition.
    EXPECT_EQ(set.AcquireElement(10), nullptr);
    EXPECT_FALSE(set.GetQueueFullStatus());
}

TEST(AcpQueue, FreeHintAndScan)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(64, 5));
    CAcpQueue* pool = set.GetQueue(0);
    std::vector<CAcpQueueElemHdr*> elems;
    // A fresh pool hands out its elements in index order, which lets elems[i] stand for element i
    // below.
    for (int i = 0; i < 5; ++i)
        elems.push_back(CAcpQueueElemHdr::FromData(set.AcquireElement(64)));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(elems[i], pool->GetElement(i));

    pool->FreeQueueElement(elems[3]);
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(64)), elems[3]);
    // Two freed: the hint gives the last, the scan finds the other.
    pool->FreeQueueElement(elems[1]);
    // Element 4 is freed last so that the hint points at it; element 1 can then only be found by
    // the scan.
    pool->FreeQueueElement(elems[4]);
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(64)), elems[4]);
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(64)), elems[1]);
    EXPECT_EQ(set.AcquireElement(64), nullptr);
    // A second free of the same element changes nothing.
    pool->FreeQueueElement(elems[2]);
    pool->FreeQueueElement(elems[2]);
    // Five were held and one was really freed, so 4 remain; counting the second free would give 3.
    EXPECT_EQ(pool->GetCurrent(), 4);
}

// A new pool writes no element header: elements are set up as they are
// first taken, a freed one is taken again before a new one is set up, and a
// purge frees only what was ever set up.
TEST(AcpQueue, ElementsAreSetUpOnlyWhenFirstTaken)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(8064, 500));
    CAcpQueue* pool = set.GetQueue(0);
    EXPECT_EQ(pool->GetInitialised(), 0);
    std::vector<CAcpQueueElemHdr*> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(CAcpQueueElemHdr::FromData(set.AcquireElement(100)));
    EXPECT_EQ(pool->GetInitialised(), 3);
    EXPECT_EQ(held[2], pool->GetElement(2));
    // Freed in this order, element 1 becomes the hint and element 0 is left for the scan.
    pool->FreeQueueElement(held[0]);
    pool->FreeQueueElement(held[1]);
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(100)), held[1]); // the hint
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(100)), held[0]); // the scan, below the mark
    EXPECT_EQ(pool->GetInitialised(), 3);
    // Elements 0 to 2 are all in use again, so only now is a fourth header set up.
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(100)), pool->GetElement(3));
    EXPECT_EQ(pool->GetCurrent(), 4);
    EXPECT_TRUE(set.PurgeAcpQueues());
    EXPECT_EQ(pool->GetCurrent(), 0);
    EXPECT_EQ(CAcpQueueElemHdr::FromData(set.AcquireElement(100)), pool->GetElement(0));
    // The purge does not lower the number of headers set up: it stays 4 although one element is in
    // use.
    EXPECT_EQ(pool->GetInitialised(), 4);
    // The whole pool can still be taken, and then no more.
    for (int i = 1; i < 500; ++i)
        ASSERT_NE(set.AcquireElement(100), nullptr);
    // One element was held before the loop and 499 were added, so all 500 are taken.
    EXPECT_EQ(set.AcquireElement(100), nullptr);
    EXPECT_EQ(pool->GetInitialised(), 500);
}

TEST(AcpQueue, StatisticsReport)
{
    CAcpQueueSet set;
    ASSERT_TRUE(set.AddQueue(64, 4));
    CAcpQueue* pool = set.GetQueue(0);
    void* a = set.AcquireElement(64);  // current 1
    set.AcquireElement(64);            // current 2
    pool->FreeQueueElement(CAcpQueueElemHdr::FromData(a));
    set.AcquireElement(64);  // current 2
    // The in-use count is sampled after each store, giving 1, 2 and 2; the free adds no sample.
    // The average is 5 / 3 = 1.667, and the deviation is the root of 9 / 3 - (5 / 3)^2, about
    // 0.471. The two elements never freed are the unclaimed messages.
    EXPECT_EQ(pool->StatisticsReport(),
              "CAcpQueue Statistics Report. -- Queue Elem Size: 64 : Queue Elem Count: 4 : Total Number Messages "
              "Stored: 3 : Queue Highwater Mark: 2 : Queue Elem Count Average:  1.667 : Queue Elem Count Std. "
              "Dev.: 0.471 : Queue Full Conditions: 0 :Unclaimed Messages: 2");
}

} // namespace
