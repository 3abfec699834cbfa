/*
 * Keeps lines and waiting pulls in two lists under one lock. A push stores its line and wakes the
 * pull at the head; that pull takes the lock again and removes the line itself, so a line is not
 * tied to the pull it woke. m_nLines and m_nWaiting must change together with their lists.
 */
#include "rexx/rexx_queue.h"

#include "log/trace.h"

#include <algorithm>
#include <utility>

CRexxQueue::CRexxQueue(std::string name) : m_strName(std::move(name))
{
}

CRexxQueue::~CRexxQueue() = default;

bool CRexxQueue::PullLineRexxQueue(std::string& line, bool wait)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxQueue::PullLineRexxQueue");
    line.clear();
    std::unique_lock lock(m_lock);
    KVN_LOG(LOG_STATE, "m_nWaiting: %d  m_nLines: %d bWait: %d", m_nWaiting, m_nLines, wait ? 1 : 0);
    if (m_nLines == 0 && !wait)
        return false;
    // A waiting pull queues up even when lines are present if others wait already, so it does not
    // overtake them. A pull without wait takes the line at once.
    if (wait && (m_nLines == 0 || m_nWaiting > 0)) {
        // Ownership is shared because the waker drops the list's reference while this pull still
        // has to read cancelled.
        auto waiter = std::make_shared<Waiter>();
        m_waiters.push_back(waiter);
        ++m_nWaiting;
        KVN_LOG(LOG_STATE, "Waiting for line");
        for (;;) {
            // The lock is given up for the wait, or no push or cancel could get in to end it.
            lock.unlock();
            waiter->woken.wait();
            lock.lock();
            // The push or the cancel that woke this pull took it off the list.
            if (waiter->cancelled) {
                KVN_LOG(LOG_STATE, "Pull wait ended due to blocking cancel");
                return false;
            }
            if (m_nLines > 0)
                break;
            // A pull that did not wait took the line first: first in line again.
            m_waiters.push_front(waiter);
            ++m_nWaiting;
        }
        KVN_LOG(LOG_STATE, "Pull wait ended due to pushed line");
    }
    line = std::move(m_lines.front());
    m_lines.pop_front();
    --m_nLines;
    if (line.empty())
        KVN_LOG(LOG_STATE, "Pulled line is empty");
    else
        KVN_LOG(LOG_STATE, "Pulled line: %s", line.c_str());
    KVN_LOG(LOG_STATE, "Remaining lines: %d", m_nLines);
    // Lines pushed while this pull waited its turn go to the next waiter.
    if (m_nLines > 0)
        WakeFirstWaiter();
    return true;
}

bool CRexxQueue::PushLineRexxQueue(const std::string& line, bool lifo)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxQueue::PushLineRexxQueue");
    std::lock_guard lock(m_lock);
    KVN_LOG(LOG_STATE, "Pushing line: %s", line.c_str());
    if (lifo)
        m_lines.push_front(line);
    else
        m_lines.push_back(line);
    ++m_nLines;
    KVN_LOG(LOG_STATE, "New line count: %d", m_nLines);
    WakeFirstWaiter();
    return true;
}

bool CRexxQueue::PurgeRexxQueue(int32_t lines, bool lifo)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxQueue::PurgeRexxQueue");
    KVN_LOG(LOG_STATE, "nLines: %d bLIFO: %d", lines, lifo ? 1 : 0);
    if (lines != 0) {
        KVN_LOG(LOG_ERROR, "nLines>0 option not supported at this time");
        return false;
    }
    std::lock_guard lock(m_lock);
    m_lines.clear();
    m_nLines = 0;
    return true;
}

int32_t CRexxQueue::GetLineCount() const
{
    std::lock_guard lock(m_lock);
    return m_nLines;
}

int32_t CRexxQueue::GetWaitingCount() const
{
    std::lock_guard lock(m_lock);
    return m_nWaiting;
}

void CRexxQueue::CancelWaiters()
{
    std::lock_guard lock(m_lock);
    for (const auto& waiter : m_waiters) {
        // Both steps happen under m_lock, so the woken pull sees the flag once it has the lock
        // back.
        waiter->cancelled = true;
        waiter->woken.set();
    }
    m_waiters.clear();
    m_nWaiting = 0;
}

// A pull leaves the list as it is woken, not when it runs, so m_nWaiting leaves out pulls already
// woken.
void CRexxQueue::WakeFirstWaiter()
{
    if (m_waiters.empty())
        return;
    m_waiters.front()->woken.set();
    m_waiters.pop_front();
    --m_nWaiting;
}
