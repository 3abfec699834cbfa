/*
 * Ownership is three fields guarded by m_mutex (holder, depth, abandoned flag); m_freed is only a
 * hint to look at them again. Wait loops over the cancel event, a TryTake and a blocking wait on
 * both events. Release and Abandon update the fields and set m_freed after dropping the lock. A
 * woken waiter holds nothing until its own TryTake succeeds.
 */
#include "platform/owned_mutex.h"

#include <array>
#include <chrono>

namespace kvn {

bool OwnedMutex::TryTake(Owner owner, uint32_t& result)
{
    if (m_depth > 0 && m_owner != owner)
        return false;
    if (m_depth > 0) {
        // A nested claim leaves m_abandoned alone; only a first claim reports and clears it.
        ++m_depth;
        result = kWaitTaken;
        return true;
    }
    m_owner = owner;
    m_depth = 1;
    result = m_abandoned ? kWaitAbandoned : kWaitTaken;
    m_abandoned = false;
    return true;
}

uint32_t OwnedMutex::Wait(Owner owner, Event* cancel, uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // For kWaitForever this value goes unused, as the deadline check below is skipped.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == kWaitForever ? 0 : timeoutMs);
    for (;;) {
        if (cancel && cancel->wait(0))
            return kWaitCancelled;
        {
            std::lock_guard lock(m_mutex);
            uint32_t result = 0;
            if (TryTake(owner, result))
                return result;
        }
        uint32_t left = kWaitForever;
        if (timeoutMs != kWaitForever) {
            const auto now = Clock::now();
            if (now >= deadline)
                return kWaitTimeout;
            // Rounded up: with 0.4 ms left this waits 1 ms, where 0 would spin until the deadline.
            left = static_cast<uint32_t>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        }
        // A release between the look above and this wait leaves m_freed
        // set, so it is not missed; a wake-up that finds the mutex taken
        // again only loops.
        std::array<Event*, 2> events{cancel, &m_freed};
        // Both branches yield the same numbers: 0 for cancel, 1 for a release, negative for a
        // time-out.
        const int index = cancel ? Event::WaitAny(events, left) : (m_freed.wait(left) ? 1 : -1);
        if (index == 0)
            return kWaitCancelled;
        if (index < 0) {
            // Last look: a mutex freed at the very end still counts.
            std::lock_guard lock(m_mutex);
            uint32_t result = 0;
            if (TryTake(owner, result))
                return result;
            return kWaitTimeout;
        }
    }
}

bool OwnedMutex::Release(Owner owner)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_depth == 0 || m_owner != owner)
            return false;
        // Depth 2 becomes 1 here: still held, so no waiter is woken.
        if (--m_depth > 0)
            return true;
        m_owner = 0;
    }
    m_freed.set();
    return true;
}

bool OwnedMutex::Abandon(Owner owner)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_depth == 0 || m_owner != owner)
            return false;
        m_depth = 0;
        m_owner = 0;
        m_abandoned = true;
    }
    m_freed.set();
    return true;
}

bool OwnedMutex::IsHeldBy(Owner owner) const
{
    std::lock_guard lock(m_mutex);
    return m_depth > 0 && m_owner == owner;
}

OwnedMutex::Owner OwnedMutex::Holder() const
{
    std::lock_guard lock(m_mutex);
    return m_depth > 0 ? m_owner : 0;
}

} // namespace kvn
