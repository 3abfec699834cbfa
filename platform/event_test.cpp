/*
 * Tests of events and of the recursive and named locks, within one thread and between two.
 * Single-thread checks use a time-out of 0 to read the state without blocking. Cross-thread checks
 * mostly use a long bound, so a lost wake-up fails the test and does not hang it, and they join
 * the thread before its locals go away.
 */
#include "platform/event.h"
#include "platform/recursive_lock.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace kvn {
namespace {

TEST(Event, ManualStaysSetAutoIsTakenByOneWait)
{
    // secondWait is what a second wait gives after one set(): true for manual-reset, false for
    // auto-reset, whose first wait took the signal.
    struct Case {
        const char* name;
        bool manual;
        bool secondWait;
    };
    for (const Case& c : {Case{"manual", true, true}, Case{"auto", false, false}}) {
        SCOPED_TRACE(c.name);
        Event e(c.manual);
        EXPECT_FALSE(e.wait(0));
        e.set();
        EXPECT_TRUE(e.wait(0));
        EXPECT_EQ(e.wait(0), c.secondWait);
        e.set();
        e.reset();
        EXPECT_FALSE(e.wait(0));
    }
}

TEST(Event, WaitAnyTakesTheFirstSetAndTimesOut)
{
    Event a(false), b(false), c(true);
    std::array<Event*, 3> all{&a, &b, &c};
    EXPECT_EQ(Event::WaitAny(all, 0), -1);
    EXPECT_EQ(Event::WaitAny(all, 5), -1);
    b.set();
    c.set();
    // b (index 1) and c (index 2) are both set; the lower index wins and c is left untouched.
    EXPECT_EQ(Event::WaitAny(all, 0), 1);
    EXPECT_FALSE(b.isSet()); // auto-reset: taken
    EXPECT_EQ(Event::WaitAny(all, 0), 2);
    EXPECT_TRUE(c.isSet()); // manual: stays

    // With c still set, WaitAny could return 2 before the other thread sets a.
    c.reset();
    std::thread setter([&] { a.set(); });
    EXPECT_EQ(Event::WaitAny(all), 0); // woken from another thread
    setter.join();
}

TEST(Event, WakesAWaiterOnAnotherThread)
{
    Event go(false), done(false);
    std::thread worker([&] {
        ASSERT_TRUE(go.wait(10000));
        done.set();
    });
    // The worker may not be waiting yet; the event stays set until its wait takes it.
    go.set();
    EXPECT_TRUE(done.wait(10000));
    worker.join();
}

TEST(RecursiveLock, OwnerTakesAgainOthersWaitOrTimeOut)
{
    RecursiveLock l;
    l.lock();
    EXPECT_TRUE(l.tryLockFor(0));
    EXPECT_TRUE(l.heldByCurrentThread());
    Event tried(false);
    // Starts true, so the false checked below must come from the other thread's failed attempt.
    bool gotIt = true;
    std::thread other([&] {
        gotIt = l.tryLockFor(1);
        EXPECT_FALSE(l.unlock()); // not the owner: refused
        tried.set();
    });
    ASSERT_TRUE(tried.wait(10000));
    other.join();
    EXPECT_FALSE(gotIt);
    EXPECT_TRUE(l.unlock());
    EXPECT_TRUE(l.heldByCurrentThread()); // taken twice, released once
    EXPECT_TRUE(l.unlock());
    EXPECT_FALSE(l.unlock());

    // A new thread can take the lock just when both of the owner's acquisitions were released.
    std::thread taker([&] {
        EXPECT_TRUE(l.tryLockFor(10000));
        l.unlock();
    });
    taker.join();
}

TEST(NamedLock, SameNameSameLock)
{
    NamedLock a("COM1");
    NamedLock b("COM1");
    NamedLock c("COM2");
    a.lock();
    // a took the lock, yet b reports it held: objects of one name share the lock, and ownership
    // belongs to the thread.
    EXPECT_TRUE(b.heldByCurrentThread());
    EXPECT_FALSE(c.heldByCurrentThread());
    bool taken = true;
    std::thread other([&] {
        NamedLock d("COM1");
        taken = d.try_lock();
        // COM2 is free although COM1 is held; the thread that takes it also releases it, as
        // unlocking needs the owner.
        EXPECT_TRUE(c.try_lock());
        c.unlock();
    });
    other.join();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(b.unlock());
}

} // namespace
} // namespace kvn
