#include "platform/message_queue.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

namespace kvn {

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>> queues;
};

// Never destroyed: threads may still post while the process exits.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

std::atomic<uint32_t> g_nextTimerId{1};
std::atomic<DroppedMessageReporter> g_dropReporter{nullptr};
thread_local MessageQueue* t_current = nullptr;
thread_local MessageQueue::WakeBatch* t_wakeBatch = nullptr;

// Owners a batch wakes itself, and owners each woken one wakes in turn: up
// to 144 are reached in two steps, each step a handful of wake-ups.
constexpr size_t kWakeBatchWidth = 16;
constexpr size_t kWakeHandOnWidth = 8;

uint32_t NewTimerId()
{
    uint32_t id = g_nextTimerId.fetch_add(1, std::memory_order_relaxed);
    if (id == 0)
        id = g_nextTimerId.fetch_add(1, std::memory_order_relaxed);
    return id;
}

} // namespace

MessageQueue::MessageQueue(ThreadId id, Clock* clock)
    : m_id(id)
    , m_clock(clock ? clock : &DefaultClock())
{
}

std::shared_ptr<MessageQueue> MessageQueue::Create(ThreadId id, Clock* clock)
{
    std::shared_ptr<MessageQueue> q(new MessageQueue(id, clock));
    {
        Registry& r = TheRegistry();
        std::unique_lock lock(r.mutex);
        if (!r.queues.emplace(id, q).second)
            return nullptr;
    }
    q->m_clock->addListener(q.get());
    return q;
}

MessageQueue::~MessageQueue()
{
    if (!m_closed) // close() has already left the clock
        m_clock->removeListener(this);
}

void MessageQueue::wakeLocked(std::unique_lock<std::mutex>& lock)
{
    // Woken before the lock is let go: once it is, the owner may take the
    // message, end and free this queue (and its pump) while a caller that
    // holds no share of the queue is still here.
    if (m_waiting)
        m_cv.notify_one();
    if (m_pump && !m_pumpWoken) {
        m_pumpWoken = true;
        m_pump->wake();
    }
    lock.unlock();
}

void MessageQueue::wakeAfterUnlock(std::unique_lock<std::mutex>& lock)
{
    if (!m_waiting || m_pump) {
        wakeLocked(lock);
        return;
    }
    // The owner is woken after the lock is let go, so that it does not wake
    // only to wait for the lock. Once the lock is let go the owner may take
    // the message, end and let its queue go: the share taken here keeps the
    // queue until the wake-up is done.
    const std::shared_ptr<MessageQueue> keep = shared_from_this();
    lock.unlock();
    m_cv.notify_one();
}

bool MessageQueue::post(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    std::unique_lock lock(m_mutex);
    if (m_closed)
        return false;
    m_messages.push_back(Message{id, wParam, lParam});
    if (t_wakeBatch && m_waiting && !m_pump) {
        // The batch's share is taken before the lock is let go: after it,
        // the owner may take the message and let its queue go.
        std::shared_ptr<MessageQueue> self = shared_from_this();
        lock.unlock();
        t_wakeBatch->m_queues.push_back(std::move(self));
        return true;
    }
    wakeAfterUnlock(lock);
    return true;
}

MessageQueue::WakeBatch::WakeBatch() : m_previous(t_wakeBatch)
{
    t_wakeBatch = this;
}

MessageQueue::WakeBatch::~WakeBatch()
{
    t_wakeBatch = m_previous;
    WakeAll(std::move(m_queues), kWakeBatchWidth);
}

void MessageQueue::WakeAll(std::vector<std::shared_ptr<MessageQueue>> queues, size_t width)
{
    // A tree: width queues are woken here, each with its share of the rest.
    const size_t direct = std::min(width, queues.size());
    const size_t rest = queues.size() - direct;
    auto next = queues.begin() + static_cast<std::ptrdiff_t>(direct);
    for (size_t i = 0; i < direct; ++i) {
        const size_t share = rest / direct + (i < rest % direct ? 1 : 0);
        std::vector<std::shared_ptr<MessageQueue>> handed(next, next + static_cast<std::ptrdiff_t>(share));
        next += static_cast<std::ptrdiff_t>(share);
        queues[i]->wakeHandingOn(std::move(handed));
    }
}

void MessageQueue::wakeHandingOn(std::vector<std::shared_ptr<MessageQueue>> next)
{
    std::unique_lock lock(m_mutex);
    // Only an owner asleep in getMessage runs at once when woken; one busy
    // elsewhere (a blocked write) or suspended must not hold the others up.
    if (!next.empty() && m_waiting && m_suspendCount == 0 && !m_closed && !m_pump) {
        m_wakeNext.insert(m_wakeNext.end(), std::make_move_iterator(next.begin()),
                          std::make_move_iterator(next.end()));
        next.clear();
    }
    wakeAfterUnlock(lock);
    WakeAll(std::move(next), kWakeHandOnWidth);
}

void MessageQueue::quit(int exitCode)
{
    std::unique_lock lock(m_mutex);
    if (m_quit || m_closed)
        return;
    m_quit = true;
    m_quitCode = exitCode;
    wakeLocked(lock);
}

bool MessageQueue::quitRequested() const
{
    std::lock_guard lock(m_mutex);
    return m_quit;
}

int MessageQueue::quitCode() const
{
    std::lock_guard lock(m_mutex);
    return m_quitCode;
}

uint32_t MessageQueue::setTimer(uint32_t timerId, uint32_t periodMs)
{
    std::unique_lock lock(m_mutex);
    if (m_closed)
        return 0;
    if (timerId == 0)
        timerId = NewTimerId();
    else if (m_timers.find(timerId) == m_timers.end())
        return 0;
    periodMs = std::max<uint32_t>(periodMs, 1);
    m_timers[timerId] = Timer{periodMs, m_clock->now() + std::chrono::milliseconds(periodMs)};
    wakeLocked(lock); // a waiting loop or a GUI pump re-reads its deadline
    return timerId;
}

bool MessageQueue::killTimer(uint32_t timerId)
{
    std::lock_guard lock(m_mutex);
    return m_timers.erase(timerId) > 0;
}

size_t MessageQueue::timerCount() const
{
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

std::vector<Message> MessageQueue::takeRange(uint32_t first, uint32_t last)
{
    std::lock_guard lock(m_mutex);
    std::vector<Message> taken;
    auto inRange = [&](const Message& m) { return m.id >= first && m.id <= last; };
    for (const Message& m : m_messages)
        if (inRange(m))
            taken.push_back(m);
    m_messages.erase(std::remove_if(m_messages.begin(), m_messages.end(), inRange), m_messages.end());
    return taken;
}

bool MessageQueue::moveToBack(const Message& msg)
{
    std::lock_guard lock(m_mutex);
    // Searched from the back: a message that is moved often stays near it.
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
        if (it->id == msg.id && it->wParam == msg.wParam && it->lParam == msg.lParam) {
            m_messages.erase(std::next(it).base());
            m_messages.push_back(msg);
            return true;
        }
    }
    return false;
}

bool MessageQueue::hasQueued(uint32_t id) const
{
    std::lock_guard lock(m_mutex);
    for (const Message& m : m_messages) {
        if (m.id == id)
            return true;
    }
    return false;
}

bool MessageQueue::ownerWaiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

size_t MessageQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

bool MessageQueue::takeReady(Message& out, TimePoint now)
{
    if (!m_quit && !m_timers.empty()) {
        auto next = std::min_element(m_timers.begin(), m_timers.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        if (next->second.due <= now) {
            // One tick however many periods were missed: ticks coalesce.
            Timer& t = next->second;
            t.due += std::chrono::milliseconds(t.periodMs);
            if (t.due <= now)
                t.due = now + std::chrono::milliseconds(t.periodMs);
            out = Message{kTimerMessage, next->first, 0};
            return true;
        }
    }
    if (!m_messages.empty()) {
        out = m_messages.front();
        m_messages.pop_front();
        return true;
    }
    return false;
}

std::optional<TimePoint> MessageQueue::nextDue() const
{
    if (m_quit || m_timers.empty())
        return std::nullopt;
    TimePoint due = TimePoint::max();
    for (const auto& [id, t] : m_timers)
        due = std::min(due, t.due);
    return due;
}

bool MessageQueue::getMessage(Message& out)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_wakeNext.empty()) {
            // Others were handed to this thread to wake: first of all.
            std::vector<std::shared_ptr<MessageQueue>> next;
            next.swap(m_wakeNext);
            lock.unlock();
            WakeAll(std::move(next), kWakeHandOnWidth);
            lock.lock();
            continue;
        }
        if (m_suspendCount > 0 && !m_closed) {
            m_waiting = true;
            m_cv.wait(lock);
            m_waiting = false;
            continue;
        }
        if (takeReady(out, m_clock->now()))
            return true;
        if (m_quit || m_closed)
            return false;
        const std::optional<TimePoint> due = nextDue();
        m_waiting = true;
        if (due && m_clock->realTime())
            m_cv.wait_until(lock, *due);
        else
            m_cv.wait(lock);
        m_waiting = false;
    }
}

size_t MessageQueue::runUntilIdle(const Dispatch& dispatch)
{
    CurrentScope scope(this);
    size_t n = 0;
    Message m;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!takeReady(m, m_clock->now()))
                break;
        }
        dispatch(m);
        ++n;
    }
    return n;
}

std::optional<TimePoint> MessageQueue::pumpPending(const Dispatch& dispatch)
{
    CurrentScope scope(this);
    size_t budget;
    {
        std::lock_guard lock(m_mutex);
        m_pumpWoken = false;
        budget = m_messages.size() + m_timers.size();
    }
    Message m;
    while (budget-- > 0) {
        {
            std::lock_guard lock(m_mutex);
            if (!takeReady(m, m_clock->now()))
                break;
        }
        dispatch(m);
    }
    std::unique_lock lock(m_mutex);
    const std::optional<TimePoint> due = nextDue();
    if (!m_messages.empty())
        wakeLocked(lock); // what arrived meanwhile gets the next turn
    return due;
}

void MessageQueue::setExternalPump(ExternalPump* pump)
{
    std::unique_lock lock(m_mutex);
    m_pump = pump;
    m_pumpWoken = false;
    if (pump && !m_messages.empty())
        wakeLocked(lock);
}

int MessageQueue::suspend()
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return -1;
    return m_suspendCount++;
}

int MessageQueue::resume()
{
    // Woken under the lock: once it is let go, the thread may run to its end
    // and free this queue (and the object that resumed it) before the call
    // returns.
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return -1;
    const int previous = m_suspendCount;
    if (m_suspendCount > 0)
        --m_suspendCount;
    m_cv.notify_all();
    return previous;
}

int MessageQueue::suspendCount() const
{
    std::lock_guard lock(m_mutex);
    return m_suspendCount;
}

bool MessageQueue::waitRunnable()
{
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return (m_suspendCount == 0 && !m_abandoning) || m_closed; });
    m_started = !m_closed;
    return m_started;
}

bool MessageQueue::abandon(std::vector<Message>& left)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started || m_closed)
            return false;
        m_abandoning = true;
    }
    left = close(0);
    return true;
}

std::vector<Message> MessageQueue::close(int exitCode)
{
    std::vector<Message> left;
    std::vector<std::shared_ptr<MessageQueue>> next;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return left;
        m_closed = true;
        m_exitCode = exitCode;
        m_timers.clear();
        m_pump = nullptr;
        left.assign(m_messages.begin(), m_messages.end());
        m_messages.clear();
        next.swap(m_wakeNext);
    }
    WakeAll(std::move(next), kWakeHandOnWidth);
    {
        Registry& r = TheRegistry();
        std::unique_lock lock(r.mutex);
        auto it = r.queues.find(m_id);
        if (it != r.queues.end() && it->second.get() == this)
            r.queues.erase(it);
    }
    m_clock->removeListener(this);
    m_cv.notify_all();
    return left;
}

bool MessageQueue::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void MessageQueue::markEnded()
{
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_endedCv.notify_all();
}

bool MessageQueue::waitEnded(uint32_t timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    if (timeoutMs == kWaitForever) {
        m_endedCv.wait(lock, [this] { return m_ended; });
        return true;
    }
    return m_endedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; });
}

int MessageQueue::exitCode() const
{
    std::lock_guard lock(m_mutex);
    return m_exitCode;
}

void MessageQueue::clockAdvanced()
{
    std::unique_lock lock(m_mutex);
    if (!m_timers.empty())
        wakeLocked(lock);
}

bool MessageQueue::isCurrent() const
{
    return t_current == this;
}

MessageQueue* MessageQueue::Current()
{
    return t_current;
}

MessageQueue::CurrentScope::CurrentScope(MessageQueue* q)
    : m_previous(t_current)
{
    t_current = q;
}

MessageQueue::CurrentScope::~CurrentScope()
{
    t_current = m_previous;
}

std::shared_ptr<MessageQueue> FindQueue(ThreadId id)
{
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mutex);
    auto it = r.queues.find(id);
    return it == r.queues.end() ? nullptr : it->second;
}

bool PostToThread(ThreadId id, uint32_t msg, uintptr_t wParam, intptr_t lParam)
{
    std::shared_ptr<MessageQueue> q = FindQueue(id);
    return q && q->post(msg, wParam, lParam);
}

bool PostQuitToThread(ThreadId id, int exitCode)
{
    std::shared_ptr<MessageQueue> q = FindQueue(id);
    if (!q || q->closed())
        return false;
    q->quit(exitCode);
    return true;
}

uint32_t SetThreadTimer(uint32_t periodMs, uint32_t timerId)
{
    MessageQueue* q = MessageQueue::Current();
    return q ? q->setTimer(timerId, periodMs) : 0;
}

bool KillThreadTimer(uint32_t timerId)
{
    MessageQueue* q = MessageQueue::Current();
    return q && q->killTimer(timerId);
}

bool PostQuitMessage(int exitCode)
{
    MessageQueue* q = MessageQueue::Current();
    if (!q)
        return false;
    q->quit(exitCode);
    return true;
}

void SetDroppedMessageReporter(DroppedMessageReporter reporter)
{
    g_dropReporter.store(reporter);
}

void ReportDroppedMessages(ThreadId thread, const std::vector<Message>& msgs)
{
    DroppedMessageReporter reporter = g_dropReporter.load();
    if (!reporter)
        return;
    for (const Message& m : msgs)
        reporter(thread, m);
}

AttachedQueue::AttachedQueue(Clock* clock)
    : m_queue(MessageQueue::Create(CurrentThreadId(), clock))
    , m_scope(m_queue.get())
{
    if (!m_queue)
        throw std::logic_error("the calling thread already has a message queue");
}

AttachedQueue::~AttachedQueue()
{
    ReportDroppedMessages(m_queue->threadId(), m_queue->close(m_queue->quitCode()));
    m_queue->markEnded();
}

} // namespace kvn
