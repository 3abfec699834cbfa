#pragma once
// A thread with a message queue, the stand-in for an operating-system thread
// that other threads post to. It is created suspended: its id and queue exist
// at once (posts queue), its owner records it, and resume() lets its body run.
// The body is onStart(), then a loop handing each message to dispatch() until
// quit, then onEnd() whose result is the exit code. What is still queued at
// the end goes to releaseQueued(), so objects posted to it are not leaked.
//
// A thread may delete its own object when it ends (setAutoDelete); waiters
// then hold the queue (queueHandle()) and wait on it, which outlives the
// object. createManual() makes a thread without an OS thread whose messages
// the test hands out on its own thread with runUntilIdle().
#include "platform/message_queue.h"

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

namespace kvn {

class MessageThread {
public:
    explicit MessageThread(Clock* clock = nullptr);
    virtual ~MessageThread();

    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

    // The clock the thread's timers run on; only before the thread is made
    // (false afterwards). Null is the steady clock.
    bool setClock(Clock* clock);

    // Starts the OS thread, held before its body while suspended. False when
    // the thread cannot be made (or was made before).
    bool create(bool suspended = true);
    // The stack size of the thread create() makes (0, the default: the
    // system's); only before create. Threads made and ended by the thousand,
    // such as a connection's, take a small one: the C library keeps small
    // stacks for reuse, so making the next thread maps no memory.
    void setStackSize(size_t bytes) { m_stackSize = bytes; }
    // A thread driven by runUntilIdle on the caller's thread; onStart runs
    // at once on the caller.
    bool createManual();

    // Makes this the message thread of the calling thread (a GUI thread),
    // drained by that thread's own event loop: the pump's wake() asks the
    // loop to call pumpPending() here. onStart runs at once; after quit the
    // next pumpPending ends the thread (onEnd, release, ended).
    bool attachToCurrentThread(ExternalPump* pump);
    // Hands out what is queued now; returns when the next timer falls due.
    std::optional<TimePoint> pumpPending();

    // A driven thread in two steps, for a thread that is asked for on one
    // thread and served on another (a console asked for by the client
    // manager, served by the GUI thread's event loop): reserveDriven makes
    // its id and queue at once on the caller (posts queue from then on);
    // startReserved runs onStart on the serving thread and gives the queue
    // its pump (null: the caller drains it with runUntilIdle). A reserved
    // thread that will never start is ended with abandonReserved, which
    // hands what was queued to releaseQueued.
    bool reserveDriven();
    bool startReserved(ExternalPump* pump);
    bool abandonReserved();
    bool isReserved() const { return m_reserved; }

    // Return the previous suspend count, or -1 when the thread has ended or
    // was never made. Suspension is cooperative: a running loop stops before
    // its next message and stays stopped until resumed.
    int resume();
    int suspend();

    ThreadId threadId() const { return m_id; }
    bool post(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
    bool isCurrent() const;

    // Manual threads: hands out every ready message on the calling thread;
    // once quit has taken effect it ends the thread (onEnd, release, ended).
    size_t runUntilIdle();

    MessageQueue& queue() const { return *m_queue; }
    std::shared_ptr<MessageQueue> queueHandle() const { return m_queue; }

    void setAutoDelete(bool on) { m_autoDelete = on; }
    bool autoDelete() const { return m_autoDelete; }

protected:
    // Runs on the thread before its loop; false ends the thread at once
    // (onEnd still runs).
    virtual bool onStart() { return true; }
    virtual void dispatch(const Message&) {}
    // Runs on the thread after its loop; returns the exit code.
    virtual int onEnd() { return m_queue->quitCode(); }
    // Each message still queued when the thread ended.
    virtual void releaseQueued(const Message& msg);

private:
    struct StartArgs {
        MessageThread* self;
        std::shared_ptr<MessageQueue> queue;
    };
    static void* Start(void* arg);
    static void Entry(MessageThread* self, std::shared_ptr<MessageQueue> q);
    // A thread whose messages its caller hands out (manual or GUI).
    bool startDriven(ThreadId id, ExternalPump* pump);
    // Ends a driven thread once quit has taken effect.
    bool finishIfQuit();
    void finish(int exitCode);

    Clock* m_clock;
    ThreadId m_id = 0;
    std::shared_ptr<MessageQueue> m_queue;
    pthread_t m_native{};
    bool m_started = false; // m_native runs or has run and is not joined or detached
    size_t m_stackSize = 0;
    bool m_autoDelete = false;
    bool m_manual = false;
    bool m_reserved = false; // reserved, not yet started
};

} // namespace kvn
