#include "platform/message_thread.h"

#include <system_error>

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
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach(); // the thread deletes its own object
            return;
        }
        // A thread never resumed is abandoned: closing its queue opens the
        // gate and the thread returns without running its body. A thread
        // that runs must have ended (or be about to) before its owner
        // destroys it.
        std::vector<Message> left;
        const bool abandoned = m_queue->abandon(left);
        ReportDroppedMessages(m_id, left);
        m_thread.join();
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
    m_queue->suspend();
    try {
        m_thread = std::thread(&MessageThread::Entry, this, m_queue);
    } catch (const std::system_error&) {
        m_queue->close(0);
        m_queue->markEnded();
        return false;
    }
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
    if (self->m_autoDelete)
        delete self;
    q->markEnded();
}

void MessageThread::finish(int exitCode)
{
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
