/*
 * Runs a message loop on a pthread of its own or on its caller's thread. A created thread waits at
 * its queue's gate in Entry, then goes through onStart, the dispatch loop and onEnd. A driven
 * thread has no loop here: its caller drains it through runUntilIdle or pumpPending, and
 * finishIfQuit ends it. Both ways meet in finish, which closes the queue and passes on the
 * leftovers. m_queue is set once and never cleared, so an object can be made into a thread one
 * time.
 */
#include "platform/message_thread.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace kvn {

MessageThread::MessageThread(Clock* clock)
    : m_clock(clock)
{
}

bool MessageThread::setClock(Clock* clock)
{
    if (m_queue)
        return false;
    m_clock = clock;
    return true;
}

MessageThread::~MessageThread()
{
    if (!m_queue)
        return;
    if (m_started) {
        if (pthread_equal(m_native, pthread_self())) {
            pthread_detach(m_native); // the thread deletes its own object
            m_started = false;
            return;
        }
        // A thread never resumed is abandoned: closing its queue opens the
        // gate and the thread returns without running its body. A thread
        // that runs must have ended (or be about to) before its owner
        // destroys it.
        std::vector<Message> left;
        const bool abandoned = m_queue->abandon(left);
        // The derived part is already destroyed here, so an override of releaseQueued can no
        // longer be reached; the leftovers are reported instead.
        ReportDroppedMessages(m_id, left);
        pthread_join(m_native, nullptr);
        m_started = false;
        if (abandoned)
            m_queue->markEnded();
        return;
    }
    if (m_manual && !m_queue->closed()) {
        ReportDroppedMessages(m_id, m_queue->close(0));
        m_queue->markEnded();
    }
}

bool MessageThread::create(bool suspended)
{
    if (m_queue)
        return false;
    m_id = ReserveThreadId();
    m_queue = MessageQueue::Create(m_id, m_clock);
    if (!m_queue)
        return false;
    // The count must be 1 before the thread exists, or its body could run before m_native and
    // m_started are written.
    m_queue->suspend();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthreads refuses a size below PTHREAD_STACK_MIN, which would leave the default in place, so
    // a smaller request is raised to that minimum.
    if (m_stackSize != 0)
        pthread_attr_setstacksize(&attr, std::max<size_t>(m_stackSize, PTHREAD_STACK_MIN));
    // The share of the queue lets Entry mark the end after an auto-deleting object is gone.
    auto* start = new StartArgs{this, m_queue};
    const int rc = pthread_create(&m_native, &attr, &MessageThread::Start, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        m_queue->close(0);
        m_queue->markEnded();
        return false;
    }
    // Set before the resume: once it runs, an auto-deleting thread may destroy this object, so
    // nothing after the resume touches a member.
    m_started = true;
    if (!suspended)
        m_queue->resume();
    return true;
}

bool MessageThread::createManual()
{
    return startDriven(ReserveThreadId(), nullptr);
}

bool MessageThread::attachToCurrentThread(ExternalPump* pump)
{
    return startDriven(CurrentThreadId(), pump);
}

bool MessageThread::startDriven(ThreadId id, ExternalPump* pump)
{
    if (m_queue)
        return false;
    m_id = id;
    m_queue = MessageQueue::Create(m_id, m_clock);
    if (!m_queue)
        return false;
    m_manual = true;
    m_reserved = true;
    return startReserved(pump);
}

bool MessageThread::reserveDriven()
{
    if (m_queue)
        return false;
    m_id = ReserveThreadId();
    m_queue = MessageQueue::Create(m_id, m_clock);
    if (!m_queue)
        return false;
    m_manual = true;
    m_reserved = true;
    return true;
}

bool MessageThread::startReserved(ExternalPump* pump)
{
    if (!m_reserved || m_queue->closed())
        return false;
    m_reserved = false;
    if (pump)
        m_queue->setExternalPump(pump);
    // Makes SetThreadTimer and PostQuitMessage work inside onStart and onEnd, which run outside
    // any pump here.
    MessageQueue::CurrentScope scope(m_queue.get());
    if (!onStart())
        finish(onEnd());
    return true;
}

bool MessageThread::abandonReserved()
{
    if (!m_reserved || m_queue->closed())
        return false;
    m_reserved = false;
    finish(0);
    return true;
}

bool MessageThread::finishIfQuit()
{
    // Quit waits for the queue to empty: a message posted during the last pump keeps the thread
    // alive for one more turn.
    if (!m_queue->quitRequested() || m_queue->size() != 0)
        return false;
    MessageQueue::CurrentScope scope(m_queue.get());
    finish(onEnd());
    return true;
}

std::optional<TimePoint> MessageThread::pumpPending()
{
    if (!m_manual || m_reserved || m_queue->closed())
        return std::nullopt;
    std::optional<TimePoint> due = m_queue->pumpPending([this](const Message& m) { dispatch(m); });
    return finishIfQuit() ? std::nullopt : due;
}

void* MessageThread::Start(void* arg)
{
    std::unique_ptr<StartArgs> start(static_cast<StartArgs*>(arg));
    Entry(start->self, std::move(start->queue));
    return nullptr;
}

void MessageThread::Entry(MessageThread* self, std::shared_ptr<MessageQueue> q)
{
    AdoptThreadId(q->threadId());
    if (!q->waitRunnable())
        return; // abandoned: the destroying owner finishes the queue
    MessageQueue::CurrentScope scope(q.get());
    int code;
    try {
        if (self->onStart()) {
            Message m;
            while (q->getMessage(m))
                self->dispatch(m);
        }
        code = self->onEnd();
    } catch (...) {
        code = -1; // no exception leaves a thread
    }
    self->finish(code);
    // After this line only q and code are usable; q is Entry's own share.
    if (self->m_autoDelete)
        delete self;
    q->markEnded();
}

void MessageThread::finish(int exitCode)
{
    // Posts fail once close returns, so this list is complete and each leftover is passed on once.
    for (const Message& m : m_queue->close(exitCode))
        releaseQueued(m);
    if (m_manual)
        m_queue->markEnded();
}

void MessageThread::releaseQueued(const Message& msg)
{
    ReportDroppedMessages(m_id, {msg});
}

int MessageThread::resume()
{
    return m_queue ? m_queue->resume() : -1;
}

int MessageThread::suspend()
{
    return m_queue ? m_queue->suspend() : -1;
}

bool MessageThread::post(uint32_t msg, uintptr_t wParam, intptr_t lParam)
{
    return m_queue && m_queue->post(msg, wParam, lParam);
}

bool MessageThread::isCurrent() const
{
    return m_queue && m_queue->isCurrent();
}

size_t MessageThread::runUntilIdle()
{
    if (!m_manual || m_reserved || m_queue->closed())
        return 0;
    const size_t n = m_queue->runUntilIdle([this](const Message& m) { dispatch(m); });
    finishIfQuit();
    return n;
}

} // namespace kvn
