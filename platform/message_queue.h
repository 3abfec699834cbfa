#pragma once
// The message queue of one thread: what other threads post to by thread id.
// Posting never blocks and keeps FIFO order per queue; a post to a queue that
// has closed (its thread ended) fails and the sender keeps what it posted.
// Thread timers live in the queue and are handed out as timer messages, at
// most one pending per timer, on the queue's clock. A queue is drained by its
// own thread's loop (getMessage), by a test (runUntilIdle) or by a GUI event
// loop through the ExternalPump seam (pumpPending).
#include "platform/clock.h"
#include "platform/thread_id.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvn {

// One posted message: its number and two pointer-sized parameters.
struct Message {
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// Number of the message a thread timer hands out; wParam is the timer id.
inline constexpr uint32_t kTimerMessage = 0x0113;

// Waits without end (event waits, lock waits).
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

using Dispatch = std::function<void(const Message&)>;

// How a GUI thread's event loop learns that its queue has work: wake() is
// called from any thread when a message arrives or a timer is set while no
// wake-up is outstanding; the GUI side then posts one event to an object of
// its own thread and, when that event runs, calls MessageQueue::pumpPending.
// (The Qt side posts a QEvent to a QObject, so a modal loop serves it too.)
class ExternalPump {
public:
    virtual ~ExternalPump() = default;
    virtual void wake() = 0;
};

class MessageQueue final : public ClockListener,
                           public std::enable_shared_from_this<MessageQueue> {
public:
    // A queue for the thread id given, registered under that id so that
    // PostToThread reaches it. clock may be null (the steady clock).
    static std::shared_ptr<MessageQueue> Create(ThreadId id, Clock* clock = nullptr);
    ~MessageQueue();

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    ThreadId threadId() const { return m_id; }
    Clock& clock() const { return *m_clock; }

    // Any thread. False when the queue has closed: nothing was queued and the
    // caller still owns whatever the parameters point to. Inside a WakeBatch
    // of the calling thread the wake-up of a waiting owner is left to the
    // batch.
    bool post(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0);

    // The wake-ups of the posts a thread makes while one of these lives (on
    // its stack): when it ends, a few of the waiting owners are woken, and
    // each of them wakes a few more before it takes its message, and so on.
    // A thread that posts to a hundred queues at once (a screen update to
    // every client) so pays for a few wake-ups, not a hundred, and the others
    // spread over the threads woken. Only an owner asleep in getMessage (not
    // suspended, not pumped by a GUI) is handed others to wake.
    class WakeBatch {
    public:
        WakeBatch();
        ~WakeBatch();
        WakeBatch(const WakeBatch&) = delete;
        WakeBatch& operator=(const WakeBatch&) = delete;

    private:
        friend class MessageQueue;
        WakeBatch* m_previous;
        std::vector<std::shared_ptr<MessageQueue>> m_queues;
    };

    // Any thread. The loop ends once every message queued before has been
    // handed out; timers stop firing at once. The first exit code stays.
    void quit(int exitCode = 0);
    bool quitRequested() const;
    int quitCode() const;

    // Thread timers. setTimer with id 0 starts a new timer and returns its
    // id (unique in the process); with the id of a running timer it restarts
    // that timer with the new period. Returns 0 on a closed queue or an
    // unknown id. The first tick comes one period after the call.
    uint32_t setTimer(uint32_t timerId, uint32_t periodMs);
    bool killTimer(uint32_t timerId);
    size_t timerCount() const;

    // Removes and returns, in queue order, every queued message whose id
    // lies in [first, last]; the others keep their order.
    std::vector<Message> takeRange(uint32_t first, uint32_t last);
    // Moves the queued message equal to msg (id and both parameters; the
    // last such) behind every other queued message. False when none is
    // queued (it may already have been handed out).
    bool moveToBack(const Message& msg);
    // Whether a message of that id is queued; nothing is removed.
    bool hasQueued(uint32_t id) const;
    size_t size() const;
    // The owner is asleep in getMessage, waiting for a message or a tick.
    bool ownerWaiting() const;

    // The owning thread's loop: waits for the next message or timer tick;
    // false once quit has taken effect. While the thread is suspended it
    // waits between messages.
    bool getMessage(Message& out);

    // Hands out, on the calling thread, every message and due timer tick
    // until none is ready, without waiting. Returns how many were dispatched.
    size_t runUntilIdle(const Dispatch& dispatch);

    // GUI side of ExternalPump: hands out the messages queued when called and
    // the due ticks; returns when the next timer falls due, if any, so the
    // caller can arm a one-shot timer of its own to call again.
    std::optional<TimePoint> pumpPending(const Dispatch& dispatch);
    void setExternalPump(ExternalPump* pump);

    // Suspension is cooperative: the loop stops between messages while the
    // count is above 0. Both return the previous count, or -1 once closed.
    int suspend();
    int resume();
    int suspendCount() const;
    // A new thread's gate: waits until the count reaches 0; false when the
    // queue closed first (the thread was abandoned before it ran).
    bool waitRunnable();
    // Closes the queue of a thread whose body has not begun, handing back
    // what was queued; false (and nothing changes) once the body has begun.
    bool abandon(std::vector<Message>& left);

    // Ends the queue: removes it from the registry, stops its timers and
    // returns what was still queued (for the owner to release). Posts fail
    // from now on. The exit code is kept for exitCode().
    std::vector<Message> close(int exitCode);
    bool closed() const;
    // Set once the owning thread has finished its end (after close and
    // after the thread object is gone when it deletes itself).
    void markEnded();
    // Waits until markEnded; false on time-out.
    bool waitEnded(uint32_t timeoutMs = kWaitForever) const;
    int exitCode() const;

    // True on the thread that is now handing out this queue's messages.
    bool isCurrent() const;
    // The queue whose messages the calling thread is handing out, or null.
    static MessageQueue* Current();
    // Makes q the calling thread's current queue until the scope ends.
    class CurrentScope {
    public:
        explicit CurrentScope(MessageQueue* q);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        MessageQueue* m_previous;
    };

    void clockAdvanced() override;

private:
    struct Timer {
        uint32_t periodMs;
        TimePoint due;
    };

    MessageQueue(ThreadId id, Clock* clock);
    // Wakes every queue of the list: width of them here, each handed its
    // share of the rest.
    static void WakeAll(std::vector<std::shared_ptr<MessageQueue>> queues, size_t width);
    // Wakes the owner; when it is asleep in getMessage it also takes the
    // queues to wake next, else they are woken from here.
    void wakeHandingOn(std::vector<std::shared_ptr<MessageQueue>> next);
    // Under m_mutex: the next ready message (a due tick first), if any.
    bool takeReady(Message& out, TimePoint now);
    std::optional<TimePoint> nextDue() const;
    void wakeLocked(std::unique_lock<std::mutex>& lock);
    // The same for a post: a waiting owner is woken once the lock is let go,
    // the queue kept by a share meanwhile.
    void wakeAfterUnlock(std::unique_lock<std::mutex>& lock);

    const ThreadId m_id;
    Clock* const m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    mutable std::condition_variable m_endedCv;
    std::deque<Message> m_messages;
    std::map<uint32_t, Timer> m_timers;
    // Queues the owner wakes as soon as it runs (handed on by WakeAll).
    std::vector<std::shared_ptr<MessageQueue>> m_wakeNext;
    ExternalPump* m_pump = nullptr;
    bool m_pumpWoken = false;
    bool m_waiting = false;
    bool m_quit = false;
    bool m_closed = false;
    bool m_started = false;
    bool m_abandoning = false;
    bool m_ended = false;
    int m_quitCode = 0;
    int m_exitCode = 0;
    int m_suspendCount = 0;
};

// Posts to the queue registered under a thread id. False when no live queue
// has that id; the caller keeps ownership of what it posted.
bool PostToThread(ThreadId id, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
// Asks the loop of a thread to end after its queued messages.
bool PostQuitToThread(ThreadId id, int exitCode = 0);
// The live queue of a thread id, or null.
std::shared_ptr<MessageQueue> FindQueue(ThreadId id);

// Told of each message that is thrown away because no thread will ever hand
// it out (a queue closed by its owner rather than by its loop's end, or a
// thread abandoned before it started). The base library logs them.
using DroppedMessageReporter = void (*)(ThreadId thread, const Message& msg);
void SetDroppedMessageReporter(DroppedMessageReporter reporter);
void ReportDroppedMessages(ThreadId thread, const std::vector<Message>& msgs);

// Timers and quit of the calling thread's current queue. SetThreadTimer
// returns 0 and the others false when the thread has no current queue.
uint32_t SetThreadTimer(uint32_t periodMs, uint32_t timerId = 0);
bool KillThreadTimer(uint32_t timerId);
bool PostQuitMessage(int exitCode = 0);

// Gives the calling thread (a program's main thread, a test) a queue of its
// own under its thread id; the queue closes when the object goes.
class AttachedQueue {
public:
    explicit AttachedQueue(Clock* clock = nullptr);
    ~AttachedQueue();
    AttachedQueue(const AttachedQueue&) = delete;
    AttachedQueue& operator=(const AttachedQueue&) = delete;
    MessageQueue* operator->() const { return m_queue.get(); }
    MessageQueue& operator*() const { return *m_queue; }

private:
    std::shared_ptr<MessageQueue> m_queue;
    MessageQueue::CurrentScope m_scope;
};

} // namespace kvn
