/*
 * Keeps one connection's byte count under one mutex and turns its crossing of the bound into a
 * timestamp and a wake of the waiting reader. Add and AddBelowBound raise the count and Remove
 * lowers it; Remove, Stop and Close are what wake WaitForRoom. Two flags that are never cleared
 * sit beside the count: closed refuses bytes, stopped ends waits. Close sets both, while passing
 * the ceiling sets only closed.
 */
#include "svrcom/send_queue_bound.h"

void CSendQueueBound::SetBound(size_t bytes)
{
    std::lock_guard guard(m_mutex);
    // With a bound of 0 even an empty queue would be over, and WaitForRoom would block until
    // stopped.
    m_nBound = bytes > 0 ? bytes : 1;
}

size_t CSendQueueBound::GetBound() const
{
    std::lock_guard guard(m_mutex);
    return m_nBound;
}

CSendQueueBound::Admit CSendQueueBound::Add(size_t bytes)
{
    std::lock_guard guard(m_mutex);
    if (m_bClosed && bytes > 0)
        return Admit::Refused;
    // With a bound of 100 and 150 queued, 50 more is counted and 51 passes the ceiling.
    if (m_nQueued + bytes > 2 * m_nBound) {
        // Nothing more is counted; the caller has the connection closed.
        m_bClosed = true;
        return Admit::PastCeiling;
    }
    m_nQueued += bytes;
    // Later adds keep the first time, so it measures the whole stay over the bound.
    if (m_nQueued >= m_nBound && !m_tOverSince)
        m_tOverSince = m_clock.now();
    return Admit::Counted;
}

CSendQueueBound::Admit CSendQueueBound::AddBelowBound(size_t bytes)
{
    std::lock_guard guard(m_mutex);
    if (m_bClosed)
        return Admit::Refused;
    // Reaching the bound is already Full, so this path never has to set m_tOverSince.
    if (m_nQueued + bytes >= m_nBound)
        return Admit::Full;
    m_nQueued += bytes;
    return Admit::Counted;
}

void CSendQueueBound::Remove(size_t bytes)
{
    std::lock_guard guard(m_mutex);
    // A message counted before a bound was given, or never counted (a
    // bench posting straight to the queue), takes off no more than there is.
    m_nQueued -= bytes < m_nQueued ? bytes : m_nQueued;
    if (m_nQueued < m_nBound && m_tOverSince) {
        m_tOverSince.reset();
        m_cv.notify_all();
    }
}

size_t CSendQueueBound::Queued() const
{
    std::lock_guard guard(m_mutex);
    return m_nQueued;
}

bool CSendQueueBound::IsOver() const
{
    std::lock_guard guard(m_mutex);
    return m_nQueued >= m_nBound;
}

std::optional<kvn::TimePoint> CSendQueueBound::OverSince() const
{
    std::lock_guard guard(m_mutex);
    return m_tOverSince;
}

bool CSendQueueBound::WaitForRoom()
{
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bStopped || m_nQueued < m_nBound; });
    return !m_bStopped;
}

void CSendQueueBound::Stop()
{
    std::lock_guard guard(m_mutex);
    m_bStopped = true;
    m_cv.notify_all();
}

void CSendQueueBound::Close()
{
    std::lock_guard guard(m_mutex);
    m_bClosed = true;
    m_bStopped = true;
    m_cv.notify_all();
}

bool CSendQueueBound::IsClosed() const
{
    std::lock_guard guard(m_mutex);
    return m_bClosed;
}
