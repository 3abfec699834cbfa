/*
 * Exercises MessageThread in its forms: an OS thread, a manual thread, a GUI thread behind a pump
 * and a reserved thread. RecordingThread turns message numbers into actions (quit, start a timer,
 * delete an owned int, block on a gate) and signals events the tests wait on, so most steps are
 * ordered by events and not by sleeps. Tests that outlive the thread object take queueHandle()
 * first and wait on the queue. Timers run on a ManualClock, so ticks come when a test advances it.
 */
#include "platform/message_thread.h"

#include "platform/event.h"
#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

namespace kvn {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kQuit = 0x10;
constexpr uint32_t kRecord = 0x11;
constexpr uint32_t kStartTimer = 0x12;
constexpr uint32_t kOwned = 0x13; // lParam points to an int the receiver deletes

// Records what it handles; kQuit ends its loop.
class RecordingThread : public MessageThread {
public:
    using MessageThread::MessageThread;
    // Runs before the base destructor, so the events, the ids and the callback still exist when
    // onDestroyed is called.
    ~RecordingThread() override
    {
        destroyed.set();
        if (onDestroyed)
            onDestroyed();
    }

    // Returns a copy under the lock, since a test may ask while the thread is still adding ids.
    std::vector<uint32_t> handled() const
    {
        std::lock_guard lock(mutex);
        return ids;
    }

    bool startOk = true;
    Event started{true};
    Event handledOne{false};
    Event ticked{false};
    Event destroyed{true};
    std::function<void()> onDestroyed; // after the object has no further use
    Event* gate = nullptr; // kRecord waits on it once when set
    Event inHandler{true};
    std::atomic<int> released{0};
    ThreadId seenId = 0;

protected:
    bool onStart() override
    {
        seenId = CurrentThreadId();
        started.set();
        return startOk;
    }
    void dispatch(const Message& m) override
    {
        {
            // The lock ends with this block; held across the gate wait below, it would block
            // handled() for as long as the handler is stalled.
            std::lock_guard lock(mutex);
            ids.push_back(m.id);
        }
        if (m.id == kQuit)
            PostQuitMessage(static_cast<int>(m.wParam));
        if (m.id == kStartTimer)
            SetThreadTimer(100);
        if (m.id == kTimerMessage) {
            // The timer stops itself on its first tick, so one kStartTimer gives one tick however
            // far the clock moves later.
            KillThreadTimer(static_cast<uint32_t>(m.wParam));
            ticked.set();
        }
        if (m.id == kOwned)
            delete reinterpret_cast<int*>(m.lParam);
        if (m.id == kRecord && gate) {
            inHandler.set();
            gate->wait();
            // Cleared after the first wait, so later kRecord messages pass straight through.
            gate = nullptr;
        }
        handledOne.set();
    }
    // Frees what the receiver would have freed in dispatch, so an owned int is deleted once on
    // either path.
    void releaseQueued(const Message& m) override
    {
        if (m.id == kOwned)
            delete reinterpret_cast<int*>(m.lParam);
        ++released;
    }

private:
    mutable std::mutex mutex;
    std::vector<uint32_t> ids;
};

TEST(MessageThread, CreatedSuspendedQueuesPostsUntilResumed)
{
    RecordingThread t;
    ASSERT_TRUE(t.create());
    EXPECT_NE(t.threadId(), 0u);
    EXPECT_TRUE(PostToThread(t.threadId(), kRecord, 1));
    EXPECT_TRUE(t.post(kRecord, 2));
    EXPECT_FALSE(t.started.isSet());
    // create() left the count at 1; resume returns that previous count and opens the gate.
    EXPECT_EQ(t.resume(), 1);
    EXPECT_TRUE(t.post(kQuit, 4));
    ASSERT_TRUE(t.queueHandle()->waitEnded(10000));
    EXPECT_EQ(t.seenId, t.threadId()); // the thread runs under its reserved id
    EXPECT_EQ(t.handled(), (std::vector<uint32_t>{kRecord, kRecord, kQuit}));
    // The 4 travels as wParam to PostQuitMessage, becomes the quit code, is returned by the
    // default onEnd and is stored by close.
    EXPECT_EQ(t.queue().exitCode(), 4);
    EXPECT_EQ(t.resume(), -1);
    EXPECT_EQ(t.suspend(), -1);
}

TEST(MessageThread, PostAfterEndFailsAndLeavesOwnership)
{
    RecordingThread t;
    ASSERT_TRUE(t.create(false));
    t.post(kQuit);
    ASSERT_TRUE(t.queueHandle()->waitEnded(10000));
    // The unique_ptr keeps ownership through both failed posts; a receiver that took the pointer
    // as well would delete it twice.
    auto owned = std::make_unique<int>(42);
    EXPECT_FALSE(t.post(kOwned, 0, reinterpret_cast<intptr_t>(owned.get())));
    EXPECT_FALSE(PostToThread(t.threadId(), kOwned, 0, reinterpret_cast<intptr_t>(owned.get())));
    EXPECT_EQ(*owned, 42); // still ours, untouched
}

TEST(MessageThread, MessagesLeftAtTheEndAreReleased)
{
    // A thread whose start fails never runs its loop: what was posted to it
    // is handed to releaseQueued, not leaked (ASan would see a leak).
    RecordingThread t;
    t.startOk = false;
    ASSERT_TRUE(t.create());
    t.post(kOwned, 0, reinterpret_cast<intptr_t>(new int(1)));
    t.post(kOwned, 0, reinterpret_cast<intptr_t>(new int(2)));
    t.resume();
    ASSERT_TRUE(t.queueHandle()->waitEnded(10000));
    // onStart returned false, so the loop was skipped and both ints came back from close.
    EXPECT_EQ(t.released.load(), 2);
    EXPECT_TRUE(t.handled().empty());
}

// Global because the reporter is a plain function pointer, and a lambda that captures cannot
// convert to one.
std::atomic<int> g_dropped{0};

TEST(MessageThread, AbandonedBeforeResumeReportsWhatWasQueued)
{
    SetDroppedMessageReporter([](ThreadId, const Message&) { ++g_dropped; });
    std::shared_ptr<MessageQueue> q;
    {
        RecordingThread t;
        ASSERT_TRUE(t.create());
        // Taken inside the scope so that the queue can still be asked about its end once the
        // object is destroyed.
        q = t.queueHandle();
        t.post(kRecord);
    }
    SetDroppedMessageReporter(nullptr);
    EXPECT_EQ(g_dropped.load(), 1);
    // A time-out of 0 is enough: the destructor joined the thread and marked the queue ended
    // before the scope closed.
    EXPECT_TRUE(q->waitEnded(0));
    EXPECT_FALSE(q->post(kRecord));
}

TEST(MessageThread, AutoDeleteObjectGoesWithItsThread)
{
    auto* t = new RecordingThread;
    t->setAutoDelete(true);
    ASSERT_TRUE(t->create());
    // The handle must be taken before the resume, after which t may be deleted at any moment.
    auto q = t->queueHandle();
    t->post(kQuit, 6);
    t->resume();
    ASSERT_TRUE(q->waitEnded(10000)); // set after the object is gone
    EXPECT_EQ(q->exitCode(), 6);
}

// How many of count threads have ended, once all have or 30 s passed.
int WaitForEnded(const std::atomic<int>& ended, int count)
{
    // The limit turns a thread that never ends into a failed count instead of a hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ended;
}

TEST(MessageThread, AResumeTouchesNothingOfAThreadThatEndsAtOnce)
{
    // Each thread refuses to start, so it ends, frees itself and drops the
    // last hold on its queue as soon as the resume lets it run.
    class EndsAtOnce : public MessageThread {
    public:
        explicit EndsAtOnce(std::atomic<int>& ended) : m_ended(ended) {}
        // Counts while the object is being destroyed, on the ending thread itself, hence the
        // atomic; the counter lives in the test and must outlast every thread.
        ~EndsAtOnce() override { ++m_ended; }

    protected:
        bool onStart() override { return false; }

    private:
        std::atomic<int>& m_ended;
    };
    constexpr int kThreads = 200;
    std::atomic<int> ended{0};
    for (int i = 0; i < kThreads; ++i) {
        auto* t = new EndsAtOnce(ended);
        t->setAutoDelete(true);
        ASSERT_TRUE(t->create(true));
        // The object may be gone before resume returns, yet the previous count must still come
        // back as 1. Many rounds give that overlap many chances to occur.
        EXPECT_EQ(t->resume(), 1);
    }
    EXPECT_EQ(WaitForEnded(ended, kThreads), kThreads);
}

TEST(MessageThread, APostTouchesNothingOfAThreadThatEndsOnIt)
{
    // Each thread ends on the message posted to it and frees itself with
    // the last hold on its queue; the poster holds none.
    constexpr int kThreads = 200;
    std::atomic<int> ended{0};
    for (int i = 0; i < kThreads; ++i) {
        auto* t = new RecordingThread;
        t->setAutoDelete(true);
        // Set before create, since the thread may reach its destructor soon after the post.
        t->onDestroyed = [&ended] { ++ended; };
        ASSERT_TRUE(t->create(false));
        EXPECT_TRUE(t->post(kQuit, 0));
    }
    EXPECT_EQ(WaitForEnded(ended, kThreads), kThreads);
}

TEST(MessageThread, SuspendStopsTheLoopBetweenMessages)
{
    RecordingThread t;
    Event gate(true);
    t.gate = &gate;
    ASSERT_TRUE(t.create(false));
    t.post(kRecord);
    ASSERT_TRUE(t.inHandler.wait(10000));
    // The count goes from 0 to 1 while the handler is blocked at the gate; the running handler is
    // not interrupted.
    EXPECT_EQ(t.suspend(), 0); // taken while the handler runs
    t.post(kRecord);
    // Reset before the gate opens; done afterwards, it could wipe out the signal of the first
    // message.
    t.handledOne.reset();
    gate.set();
    ASSERT_TRUE(t.handledOne.wait(10000)); // the first message completes
    t.handledOne.reset();
    EXPECT_FALSE(t.handledOne.wait(20)); // the second waits for the resume
    // The second kRecord is still in the queue, which shows that it was held back and not lost.
    EXPECT_EQ(t.queue().size(), 1u);
    EXPECT_EQ(t.resume(), 1);
    ASSERT_TRUE(t.handledOne.wait(10000));
    t.post(kQuit);
    ASSERT_TRUE(t.queueHandle()->waitEnded(10000));
}

TEST(MessageThread, ManualClockWakesAThreadWaitingForItsTimer)
{
    ManualClock clock;
    RecordingThread t(&clock);
    ASSERT_TRUE(t.create(false));
    t.post(kStartTimer);
    t.post(kRecord);
    ASSERT_TRUE(t.handledOne.wait(10000));
    // Two quick messages can leave a single signal, so the loop goes by the recorded ids and waits
    // only while fewer than two are there.
    while (t.handled().size() < 2)
        ASSERT_TRUE(t.handledOne.wait(10000));
    // With kRecord recorded second, the kStartTimer handler has returned, so the timer exists
    // before the clock moves. Advancing earlier would leave its due time 100 ms beyond the new
    // time.
    ASSERT_EQ(t.queue().timerCount(), 1u);
    EXPECT_FALSE(t.ticked.isSet());
    clock.advance(100ms);
    ASSERT_TRUE(t.ticked.wait(10000));
    t.post(kQuit);
    ASSERT_TRUE(t.queueHandle()->waitEnded(10000));
}

TEST(MessageThread, ManualThreadRunsOnTheTestThread)
{
    ManualClock clock;
    RecordingThread t(&clock);
    ASSERT_TRUE(t.createManual());
    EXPECT_TRUE(t.started.isSet());
    t.post(kStartTimer);
    // Just kStartTimer is counted: the timer it sets falls due at 100 ms and the clock has not
    // moved.
    EXPECT_EQ(t.runUntilIdle(), 1u);
    clock.advance(100ms);
    EXPECT_EQ(t.runUntilIdle(), 1u);
    EXPECT_TRUE(t.ticked.isSet());
    t.post(kQuit, 2);
    // One call does it all: the handler requests quit, the queue is then empty, and finishIfQuit
    // closes it with code 2.
    t.runUntilIdle();
    EXPECT_TRUE(t.queue().closed());
    EXPECT_EQ(t.queue().exitCode(), 2);
    EXPECT_FALSE(t.post(kRecord));
}

class CountingPump : public ExternalPump {
public:
    void wake() override
    {
        // Runs on whichever thread posts, so the count is atomic and the event carries the news to
        // the draining thread.
        ++wakes;
        woken.set();
    }
    std::atomic<int> wakes{0};
    Event woken{false};
};

TEST(MessageThread, GuiThreadIsDrainedThroughItsPump)
{
    ManualClock clock;
    CountingPump pump;
    RecordingThread t(&clock);
    ASSERT_TRUE(t.attachToCurrentThread(&pump));
    EXPECT_EQ(t.threadId(), CurrentThreadId());
    EXPECT_TRUE(t.started.isSet());

    // Posted from a second thread so that the wake-up has to cross threads, as it would for a GUI
    // loop.
    std::thread other([&] { EXPECT_TRUE(PostToThread(t.threadId(), kStartTimer)); });
    ASSERT_TRUE(pump.woken.wait(10000));
    other.join();
    auto due = t.pumpPending(); // runs the handler here, which sets a timer
    EXPECT_EQ(t.handled(), std::vector<uint32_t>{kStartTimer});
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, clock.now() + 100ms);
    clock.advance(100ms);
    t.pumpPending();
    EXPECT_TRUE(t.ticked.isSet());

    t.post(kQuit, 3);
    // The same pump that handles kQuit also ends the thread, since nothing is queued behind it.
    t.pumpPending();
    EXPECT_TRUE(t.queue().closed());
    EXPECT_EQ(t.queue().exitCode(), 3);
}

// Reserved on one thread (posts queue at once), started later on the thread
// that serves it, whose pump then drains what was queued meanwhile.
TEST(MessageThread, ReservedThreadStartsOnItsServingThread)
{
    CountingPump pump;
    RecordingThread t;
    ASSERT_TRUE(t.reserveDriven());
    EXPECT_TRUE(t.isReserved());
    EXPECT_FALSE(t.started.isSet()) << "nothing runs before the start";
    EXPECT_TRUE(PostToThread(t.threadId(), kRecord));
    // The queued kRecord stays put, because runUntilIdle returns 0 while the reservation flag is
    // set.
    EXPECT_EQ(t.runUntilIdle(), 0u) << "not served before its start";
    EXPECT_FALSE(t.reserveDriven());

    ThreadId served = 0;
    std::thread gui([&] {
        ASSERT_TRUE(t.startReserved(&pump));
        served = CurrentThreadId();
        t.pumpPending();
    });
    // The join comes before the checks, so the plain variables written on the gui thread can be
    // read here.
    gui.join();
    EXPECT_TRUE(t.started.isSet());
    EXPECT_EQ(pump.wakes.load(), 1) << "the pump is woken for what was queued before";
    EXPECT_EQ(t.handled(), std::vector<uint32_t>{kRecord});
    EXPECT_NE(t.threadId(), served) << "its id stays the reserved one";
    // The first start cleared the reservation flag, and both startReserved and abandonReserved
    // refuse without it.
    EXPECT_FALSE(t.startReserved(&pump)) << "started once";
    EXPECT_FALSE(t.abandonReserved());
}

TEST(MessageThread, AbandonedReservationReleasesWhatWasQueued)
{
    RecordingThread t;
    ASSERT_TRUE(t.reserveDriven());
    ASSERT_TRUE(t.post(kOwned, 0, reinterpret_cast<intptr_t>(new int(5))));
    ASSERT_TRUE(t.abandonReserved());
    // abandonReserved goes straight to finish, so the int is freed by releaseQueued while onStart
    // and onEnd are skipped.
    EXPECT_EQ(t.released.load(), 1);
    EXPECT_FALSE(t.started.isSet());
    EXPECT_TRUE(t.queue().closed());
    EXPECT_FALSE(t.post(kRecord));
    EXPECT_FALSE(t.startReserved(nullptr));
}

} // namespace
} // namespace kvn
