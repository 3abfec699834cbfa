/*
 * Provides an event in manual-reset and auto-reset form, with waits on one event or on the first
 * of several. A single wait sleeps on the event's own condition variable, while WaitAny registers
 * one Waiter with every event and set() wakes both kinds.
 */
#include "platform/event.h"

#include <algorithm>
#include <chrono>

namespace kvn {

Event::Event(bool manualReset, bool initiallySet)
    : m_manualReset(manualReset)
    , m_set(initiallySet)
{
}

Event::~Event() = default;

// The caller must hold m_mutex. An auto-reset event is cleared here, so one set() releases one
// taker.
bool Event::tryTake()
{
    if (!m_set)
        return false;
    if (!m_manualReset)
        m_set = false;
    return true;
}

void Event::set()
{
    std::lock_guard lock(m_mutex);
    m_set = true;
    if (m_manualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
    // Locks go event first, then waiter; WaitAny never takes an event's lock while holding the
    // waiter's.
    for (Waiter* w : m_waiters) {
        std::lock_guard wl(w->mutex);
        w->woken = true;
        w->cv.notify_one();
    }
}

void Event::reset()
{
    std::lock_guard lock(m_mutex);
    m_set = false;
}

bool Event::isSet() const
{
    std::lock_guard lock(m_mutex);
    return m_set;
}

bool Event::wait(uint32_t timeoutMs)
{
    std::unique_lock lock(m_mutex);
    if (timeoutMs == kWaitForever) {
        m_cv.wait(lock, [this] { return m_set; });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; })) {
        return false;
    }
    return tryTake();
}

int Event::WaitAny(std::span<Event* const> events, uint32_t timeoutMs)
{
    // Fixed once, so wakeups that lose the race for an event do not extend the timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Waiter waiter;
    for (Event* e : events) {
        std::lock_guard lock(e->m_mutex);
        e->m_waiters.push_back(&waiter);
    }
    int found = -1;
    for (;;) {
        // Registered before looking, so a set() in between wakes us.
        for (size_t i = 0; i < events.size() && found < 0; ++i) {
            std::lock_guard lock(events[i]->m_mutex);
            if (events[i]->tryTake())
                found = static_cast<int>(i);
        }
        if (found >= 0)
            break;
        std::unique_lock wl(waiter.mutex);
        if (timeoutMs == kWaitForever) {
            waiter.cv.wait(wl, [&] { return waiter.woken; });
        } else if (!waiter.cv.wait_until(wl, deadline, [&] { return waiter.woken; })) {
            break;
        }
        waiter.woken = false;
    }
    // The waiter lives on this stack, so its pointers must be gone before returning.
    for (Event* e : events) {
        std::lock_guard lock(e->m_mutex);
        e->m_waiters.erase(std::remove(e->m_waiters.begin(), e->m_waiters.end(), &waiter), e->m_waiters.end());
    }
    return found;
}

} // namespace kvn
