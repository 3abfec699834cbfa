/*
 * Queues input per taker and hands it out in turns, while a count per connection holds back
 * readers with too much waiting. Queue counts the keys and appends the message; AskTurn posts a
 * request, and TakeTurn answers it, gives the keys back and asks again while lines remain. A stop
 * test may take the scheduler's lock while the bound's is held, so the scheduler calls a bound
 * only after releasing its own; the reverse order could deadlock.
 */
#include "host/input_scheduler.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// CInputBound

void CInputBound::SetBound(size_t keys)
{
    {
        std::lock_guard lock(m_mutex);
        m_nBound = keys;
    }
    m_cv.notify_all();
}

size_t CInputBound::GetBound() const
{
    std::lock_guard lock(m_mutex);
    return m_nBound;
}

size_t CInputBound::Queued() const
{
    std::lock_guard lock(m_mutex);
    return m_nQueued;
}

// Room is only reported, not reserved: the count rises when the message is queued.
CInputBound::Room CInputBound::WaitForRoom(size_t keys, std::chrono::milliseconds limit,
                                           const std::function<bool()>& stopped)
{
    std::unique_lock lock(m_mutex);
    // With a bound of 10 and 8 queued, 2 more keys fit and 3 must wait; with nothing queued even
    // 50 pass, or a message larger than the bound could never go.
    const auto full = [&] { return m_nQueued > 0 && m_nQueued + keys > m_nBound; };
    if (m_bStopped || (stopped && stopped()))
        return Room::Stopped;
    if (!full())
        return Room::Free;
    // The hook is copied and run unlocked so that it may call the bound; the state can change
    // meanwhile, so the loop tests again before it waits.
    if (const std::function<void()> hook = m_waitHook) {
        lock.unlock();
        hook();
        lock.lock();
    }
    // One deadline for the whole wait, so that repeated wake-ups do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (m_bStopped || (stopped && stopped()))
            return Room::Stopped;
        if (!full())
            return Room::Free;
        if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (m_bStopped || (stopped && stopped()))
                return Room::Stopped;
            return full() ? Room::TimedOut : Room::Free;
        }
    }
}

void CInputBound::SetWaitHook(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_waitHook = std::move(hook);
}

void CInputBound::Add(size_t keys)
{
    std::lock_guard lock(m_mutex);
    m_nQueued += keys;
}

void CInputBound::Remove(size_t keys)
{
    {
        std::lock_guard lock(m_mutex);
        // Stops at zero, since the unsigned count would otherwise wrap to a huge value and make
        // the bound look full.
        m_nQueued -= std::min(keys, m_nQueued);
    }
    m_cv.notify_all();
}

void CInputBound::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_bStopped = true;
    }
    m_cv.notify_all();
}

bool CInputBound::IsStopped() const
{
    std::lock_guard lock(m_mutex);
    return m_bStopped;
}

void CInputBound::Wake()
{
    // Taken and left so that a waiter between its test and its wait sees it.
    { std::lock_guard lock(m_mutex); }
    m_cv.notify_all();
}

// ---------------------------------------------------------------------------
// CInputScheduler

CInputScheduler::~CInputScheduler()
{
    Stop();
}

void CInputScheduler::SetTurnPoster(std::function<bool()> poster)
{
    {
        std::lock_guard lock(m_mutex);
        m_turnPoster = std::move(poster);
        // A turn asked of the previous poster no longer counts, so AskTurn can ask the new one for
        // lines already waiting.
        m_bTurnAsked = false;
    }
    AskTurn();
}

std::vector<CInputScheduler::Line>::iterator CInputScheduler::Find(Taker taker)
{
    return std::find_if(m_lines.begin(), m_lines.end(), [taker](const Line& line) { return line.taker == taker; });
}

std::vector<CInputScheduler::Line>::const_iterator CInputScheduler::Find(Taker taker) const
{
    return std::find_if(m_lines.begin(), m_lines.end(), [taker](const Line& line) { return line.taker == taker; });
}

bool CInputScheduler::Queue(Taker taker, const Message& message, size_t keys, std::shared_ptr<CInputBound> bound)
{
    // Counted first, outside the lock: the bound's lock is never taken
    // under this one.
    if (bound)
        bound->Add(keys);
    {
        // The keys are counted by now, so a turn taken as soon as this lock opens cannot Remove
        // them before their Add. Remove stops at zero, so a late Add would leave them counted for
        // good.
        std::unique_lock lock(m_mutex);
        if (m_bStopped) {
            lock.unlock();
            if (bound)
                bound->Remove(keys);
            return false;
        }
        auto line = Find(taker);
        if (line == m_lines.end()) {
            m_lines.push_back(Line{taker, {}});
            line = m_lines.end() - 1;
        }
        line->items.push_back(Item{message, keys, std::move(bound)});
        m_nKeys += keys;
    }
    AskTurn();
    return true;
}

void CInputScheduler::AskTurn()
{
    std::function<bool()> poster;
    {
        std::lock_guard lock(m_mutex);
        if (m_bTurnAsked || m_lines.empty() || !m_turnPoster)
            return;
        // Set before the poster is called, so that another thread does not post a second turn and
        // a TakeTurn that runs before the poster returns can clear it.
        m_bTurnAsked = true;
        poster = m_turnPoster;
    }
    if (!poster()) {
        std::lock_guard lock(m_mutex);
        m_bTurnAsked = false;
    }
}

std::optional<CInputScheduler::Message> CInputScheduler::TakeTurn()
{
    std::optional<Message> taken;
    std::shared_ptr<CInputBound> bound;
    size_t keys = 0;
    {
        std::lock_guard lock(m_mutex);
        // Cleared even when nothing waits, as after a Drop with a turn still outstanding;
        // otherwise no later turn would be asked for.
        m_bTurnAsked = false;
        if (m_lines.empty())
            return std::nullopt;
        Line line = std::move(m_lines.front());
        m_lines.erase(m_lines.begin());
        // A listed line is never empty: Queue fills a new one under the same lock, and one used up
        // here is not put back.
        Item item = std::move(line.items.front());
        line.items.pop_front();
        // A taker with more waits for its next turn behind everyone else.
        if (!line.items.empty())
            m_lines.push_back(std::move(line));
        taken = item.message;
        keys = item.keys;
        bound = std::move(item.bound);
        m_nKeys -= keys;
    }
    if (bound)
        bound->Remove(keys);
    AskTurn();
    return taken;
}

size_t CInputScheduler::Discard(std::deque<Item>& items)
{
    size_t keys = 0;
    for (Item& item : items) {
        Release(item.message);
        if (item.bound)
            item.bound->Remove(item.keys);
        keys += item.keys;
    }
    items.clear();
    return keys;
}

size_t CInputScheduler::Drop(Taker taker)
{
    std::deque<Item> dropped;
    {
        std::lock_guard lock(m_mutex);
        auto line = Find(taker);
        if (line == m_lines.end())
            return 0;
        dropped = std::move(line->items);
        m_lines.erase(line);
        for (const Item& item : dropped)
            m_nKeys -= item.keys;
    }
    return Discard(dropped);
}

size_t CInputScheduler::Stop()
{
    std::vector<Line> dropped;
    std::vector<std::weak_ptr<CInputBound>> waiters;
    {
        std::lock_guard lock(m_mutex);
        m_bStopped = true;
        dropped = std::move(m_lines);
        m_lines.clear();
        m_nKeys = 0;
        m_turnPoster = nullptr;
        waiters = std::move(m_waiters);
        m_waiters.clear();
    }
    size_t keys = 0;
    for (Line& line : dropped)
        keys += Discard(line.items);
    // The flag is already set, so a woken reader whose stop test asks IsStopped sees it. The weak
    // references do not keep a closed connection's bound alive.
    for (const std::weak_ptr<CInputBound>& waiter : waiters)
        if (const std::shared_ptr<CInputBound> bound = waiter.lock())
            bound->Wake();
    return keys;
}

void CInputScheduler::WakeOnStop(const std::shared_ptr<CInputBound>& bound)
{
    {
        std::lock_guard lock(m_mutex);
        // Tested under the lock that Stop takes to set the flag and collect the waiters, so a
        // bound is either listed in time for Stop or woken below.
        if (!m_bStopped) {
            // One entry per connection; those gone make room.
            std::erase_if(m_waiters, [&bound](const std::weak_ptr<CInputBound>& waiter) {
                const std::shared_ptr<CInputBound> held = waiter.lock();
                return !held || held == bound;
            });
            m_waiters.push_back(bound);
            return;
        }
    }
    bound->Wake();
}

bool CInputScheduler::IsStopped() const
{
    std::lock_guard lock(m_mutex);
    return m_bStopped;
}

size_t CInputScheduler::QueuedKeys() const
{
    std::lock_guard lock(m_mutex);
    return m_nKeys;
}

size_t CInputScheduler::QueuedKeys(Taker taker) const
{
    std::lock_guard lock(m_mutex);
    const auto line = Find(taker);
    if (line == m_lines.end())
        return 0;
    size_t keys = 0;
    for (const Item& item : line->items)
        keys += item.keys;
    return keys;
}

void CInputScheduler::Release(const Message& message)
{
    // For other ids nothing is freed; ACP_INPUT_KEYSTROKE, for one, carries its key as a plain
    // value.
    if (message.Id() == ACP_INPUT_STRING)
        delete[] reinterpret_cast<int*>(message.LParam());
    else if (message.Id() == ACP_MESSAGE_TELNETOPERATION && message.WParam())
        reinterpret_cast<CAcpBuf*>(message.WParam())->Release();
}
