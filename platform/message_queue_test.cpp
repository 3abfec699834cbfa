#include "platform/message_queue.h"

#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kvn {
namespace {

using namespace std::chrono_literals;

std::vector<uint32_t> Ids(const std::vector<Message>& msgs)
{
    std::vector<uint32_t> ids;
    for (const Message& m : msgs)
        ids.push_back(m.id);
    return ids;
}

TEST(MessageQueue, PostsInOrderAndFailsOnceClosed)
{
    auto q = MessageQueue::Create(ReserveThreadId());
    ASSERT_TRUE(q);
    EXPECT_TRUE(PostToThread(q->threadId(), 1, 10, -10));
    EXPECT_TRUE(q->post(2, 20, -20));
    EXPECT_TRUE(q->post(3));

    std::vector<Message> seen;
    EXPECT_EQ(q->runUntilIdle([&](const Message& m) { seen.push_back(m); }), 3u);
    EXPECT_EQ(Ids(seen), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(seen[0].wParam, 10u);
    EXPECT_EQ(seen[1].lParam, -20);

    EXPECT_TRUE(q->post(4));
    EXPECT_EQ(Ids(q->close(7)), std::vector<uint32_t>{4}); // handed back, not lost
    EXPECT_EQ(q->exitCode(), 7);
    EXPECT_FALSE(q->post(5));
    EXPECT_FALSE(PostToThread(q->threadId(), 5));
    EXPECT_EQ(FindQueue(q->threadId()), nullptr);
    EXPECT_EQ(q->setTimer(0, 100), 0u);
}

TEST(MessageQueue, TakeRangeKeepsOrderOfBothParts)
{
    auto q = MessageQueue::Create(ReserveThreadId());
    for (uint32_t id : {0x0010u, 0x1400u, 0x0020u, 0x2201u, 0x29FFu, 0x2A00u, 0x1C44u})
        q->post(id, id);
    EXPECT_EQ(Ids(q->takeRange(0x1400, 0x29FF)), (std::vector<uint32_t>{0x1400, 0x2201, 0x29FF, 0x1C44}));
    EXPECT_TRUE(q->takeRange(0x1400, 0x29FF).empty());
    std::vector<Message> rest;
    q->runUntilIdle([&](const Message& m) { rest.push_back(m); });
    EXPECT_EQ(Ids(rest), (std::vector<uint32_t>{0x0010, 0x0020, 0x2A00}));
    q->close(0);
}

TEST(MessageQueue, MoveToBackTakesTheExactMessageBehindTheOthers)
{
    auto q = MessageQueue::Create(ReserveThreadId());
    q->post(1, 5, 6);
    q->post(2);
    q->post(1, 5, 7);
    q->post(3);
    EXPECT_TRUE(q->moveToBack({1, 5, 6}));
    EXPECT_FALSE(q->moveToBack({1, 6, 6})); // parameters must match too
    EXPECT_TRUE(q->moveToBack({3, 0, 0}));  // already last: stays
    std::vector<Message> seen;
    q->runUntilIdle([&](const Message& m) { seen.push_back(m); });
    EXPECT_EQ(Ids(seen), (std::vector<uint32_t>{2, 1, 1, 3}));
    EXPECT_EQ(seen[1].lParam, 7);
    EXPECT_EQ(seen[2].lParam, 6);
    EXPECT_FALSE(q->moveToBack({1, 5, 6})); // handed out already
    q->close(0);
}

// Posts made in a batch to owners asleep in getMessage wake them all, the
// posting thread waking a few and the woken ones the rest; a suspended owner
// holds none of the others up and gets its message once resumed.
TEST(MessageQueue, PostsOfAWakeBatchReachEveryWaitingOwner)
{
    constexpr int kOwners = 60;
    std::vector<std::shared_ptr<MessageQueue>> queues;
    for (int i = 0; i < kOwners; ++i)
        queues.push_back(MessageQueue::Create(ReserveThreadId()));
    std::atomic<int> received{0};
    std::vector<std::thread> owners;
    for (int i = 0; i < kOwners; ++i)
        owners.emplace_back([&, i] {
            Message m;
            if (queues[static_cast<size_t>(i)]->getMessage(m) && m.id == 7)
                ++received;
        });
    queues[3]->suspend();
    for (auto& q : queues)
        while (!q->ownerWaiting())
            std::this_thread::yield();
    {
        MessageQueue::WakeBatch batch;
        for (auto& q : queues)
            EXPECT_TRUE(q->post(7));
    }
    // The others all run before the suspended owner is resumed.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (received.load() < kOwners - 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_EQ(received.load(), kOwners - 1);
    queues[3]->resume();
    for (auto& t : owners)
        t.join();
    EXPECT_EQ(received.load(), kOwners);
    for (auto& q : queues)
        q->close(0);
}

TEST(MessageQueue, HasQueuedLooksWithoutTaking)
{
    auto q = MessageQueue::Create(ReserveThreadId());
    EXPECT_FALSE(q->hasQueued(0x1CBA));
    q->post(0x1C44);
    q->post(0x1CBA, 1);
    EXPECT_TRUE(q->hasQueued(0x1CBA));
    EXPECT_TRUE(q->hasQueued(0x1CBA)); // still there
    EXPECT_FALSE(q->hasQueued(0x1CBB));
    EXPECT_EQ(q->size(), 2u);
    EXPECT_EQ(Ids(q->takeRange(0x1CBA, 0x1CBA)), std::vector<uint32_t>{0x1CBA});
    EXPECT_FALSE(q->hasQueued(0x1CBA));
    q->close(0);
}

TEST(MessageQueue, QuitTakesEffectAfterQueuedMessages)
{
    AttachedQueue q;
    q->post(1);
    q->post(2);
    q->quit(5);
    q->post(3); // still before the loop sees an empty queue
    const uint32_t timer = SetThreadTimer(1);
    EXPECT_NE(timer, 0u);
    std::vector<uint32_t> seen;
    Message m;
    while (q->getMessage(m))
        seen.push_back(m.id);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3})); // no tick after quit
    EXPECT_EQ(q->quitCode(), 5);
    q->quit(9); // the first code stays
    EXPECT_EQ(q->quitCode(), 5);
}

TEST(MessageQueue, StalledHandlerGetsOneTickNotABacklog)
{
    ManualClock clock;
    auto q = MessageQueue::Create(ReserveThreadId(), &clock);
    const uint32_t timer = q->setTimer(0, 100);
    ASSERT_NE(timer, 0u);

    int ticks = 0;
    auto onTick = [&](const Message& m) {
        ASSERT_EQ(m.id, kTimerMessage);
        EXPECT_EQ(m.wParam, timer);
        if (++ticks == 1)
            clock.advance(350ms); // the handler stalls over three periods
    };
    EXPECT_EQ(q->runUntilIdle(onTick), 0u); // not due yet
    clock.advance(99ms);
    EXPECT_EQ(q->runUntilIdle(onTick), 0u);
    clock.advance(1ms);
    // The first tick stalls; the missed periods coalesce into one tick.
    EXPECT_EQ(q->runUntilIdle(onTick), 2u);
    EXPECT_EQ(ticks, 2);
    // The next tick is one period after the late one, not sooner.
    clock.advance(99ms);
    EXPECT_EQ(q->runUntilIdle(onTick), 0u);
    clock.advance(1ms);
    EXPECT_EQ(q->runUntilIdle(onTick), 1u);

    // Restarting a timer moves its next tick; killing it stops the ticks.
    clock.advance(50ms);
    EXPECT_EQ(q->setTimer(timer, 100), timer);
    clock.advance(50ms);
    EXPECT_EQ(q->runUntilIdle(onTick), 0u);
    EXPECT_EQ(q->setTimer(timer + 1000, 100), 0u); // unknown id
    EXPECT_TRUE(q->killTimer(timer));
    EXPECT_FALSE(q->killTimer(timer));
    clock.advance(1000ms);
    EXPECT_EQ(q->runUntilIdle(onTick), 0u);
    q->close(0);
}

TEST(MessageQueue, TimersAreKeyedByIdAndDieWithTheQueue)
{
    ManualClock clock;
    auto q = MessageQueue::Create(ReserveThreadId(), &clock);
    const uint32_t a = q->setTimer(0, 100);
    const uint32_t b = q->setTimer(0, 250);
    EXPECT_NE(a, b);
    std::vector<uintptr_t> fired;
    auto record = [&](const Message& m) { fired.push_back(m.wParam); };
    for (int i = 0; i < 5; ++i) {
        clock.advance(100ms);
        q->runUntilIdle(record);
    }
    // At 300 ms the overdue b (due at 250) comes first; at 500 both are due.
    EXPECT_EQ(fired, (std::vector<uintptr_t>{a, a, b, a, a, a, b}));
    q->close(0);
    EXPECT_EQ(q->timerCount(), 0u);
}

class FakePump : public ExternalPump {
public:
    void wake() override { ++wakes; }
    int wakes = 0;
};

TEST(MessageQueue, ExternalPumpIsWokenOnceAndDrainsOnItsThread)
{
    ManualClock clock;
    AttachedQueue q(&clock);
    FakePump pump;
    q->setExternalPump(&pump);
    q->post(1);
    q->post(2);
    EXPECT_EQ(pump.wakes, 1); // one outstanding wake-up covers both

    std::vector<uint32_t> seen;
    auto record = [&](const Message& m) {
        seen.push_back(m.id);
        EXPECT_TRUE(q->isCurrent());
        if (m.id == 1)
            q->post(3); // arrives during the pump: gets the next turn
    };
    EXPECT_FALSE(q->pumpPending(record).has_value());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(pump.wakes, 2);
    EXPECT_FALSE(q->pumpPending(record).has_value());
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));

    const uint32_t timer = q->setTimer(0, 100);
    const auto due = q->pumpPending(record);
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, clock.now() + 100ms);
    clock.advance(100ms);
    q->pumpPending(record);
    EXPECT_EQ(seen.back(), kTimerMessage);
    q->killTimer(timer);
    q->setExternalPump(nullptr);
}

TEST(MessageQueue, CurrentQueueOwnsTimersAndQuit)
{
    EXPECT_EQ(SetThreadTimer(100), 0u); // no queue on this thread yet
    EXPECT_FALSE(PostQuitMessage(0));
    {
        AttachedQueue q;
        EXPECT_EQ(q->threadId(), CurrentThreadId());
        EXPECT_TRUE(q->isCurrent());
        EXPECT_THROW(AttachedQueue second, std::logic_error);
        EXPECT_TRUE(q->isCurrent());
        const uint32_t t = SetThreadTimer(100);
        EXPECT_EQ(q->timerCount(), 1u);
        EXPECT_TRUE(KillThreadTimer(t));
        EXPECT_TRUE(PostQuitMessage(3));
        EXPECT_TRUE(q->quitRequested());
    }
    EXPECT_EQ(MessageQueue::Current(), nullptr);
    EXPECT_FALSE(PostToThread(CurrentThreadId(), 1));
}

} // namespace
} // namespace kvn
