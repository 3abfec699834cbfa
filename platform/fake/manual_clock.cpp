#include "platform/fake/manual_clock.h"

#include <algorithm>

namespace kvn {

ManualClock::ManualClock()
    : m_now((TimePoint{} + std::chrono::hours(1)).time_since_epoch().count())
{
}

TimePoint ManualClock::now() const
{
    return TimePoint(TimePoint::duration(m_now.load()));
}

void ManualClock::addListener(ClockListener* listener)
{
    std::lock_guard lock(m_listenersMutex);
    m_listeners.push_back(listener);
}

void ManualClock::removeListener(ClockListener* listener)
{
    std::lock_guard lock(m_listenersMutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void ManualClock::advance(std::chrono::milliseconds by)
{
    m_now.fetch_add(std::chrono::duration_cast<TimePoint::duration>(by).count());
    // Listeners are told under the list's lock, so none goes away meanwhile;
    // a listener may read now() but must not add or remove listeners.
    std::lock_guard lock(m_listenersMutex);
    for (ClockListener* l : m_listeners)
        l->clockAdvanced();
}

} // namespace kvn
