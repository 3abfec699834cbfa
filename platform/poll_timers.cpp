/*
 * Each timer sits in two maps: one ordered by deadline and id, whose first entry falls due next,
 * and one from id to deadline, from which Cancel rebuilds the ordered key. Add, Cancel and FireDue
 * change both together.
 */
#include "platform/poll_timers.h"

#include <algorithm>

namespace kvn {

PollTimerId PollTimers::Add(TimePoint deadline, uint64_t token)
{
    const PollTimerId id = m_nextId++;
    m_byDeadline.emplace(Key{deadline, id}, token);
    m_byId.emplace(id, deadline);
    return id;
}

bool PollTimers::Cancel(PollTimerId id)
{
    const auto it = m_byId.find(id);
    if (it == m_byId.end())
        return false;
    m_byDeadline.erase(Key{it->second, id});
    m_byId.erase(it);
    return true;
}

bool PollTimers::AnyDue(TimePoint now) const
{
    return !m_byDeadline.empty() && m_byDeadline.begin()->first.first <= now;
}

std::chrono::milliseconds PollTimers::WaitFor(const Clock& clock, std::chrono::milliseconds bound) const
{
    bound = std::max(bound, std::chrono::milliseconds(0));
    if (m_byDeadline.empty())
        return bound;
    const TimePoint now = clock.now();
    const TimePoint next = m_byDeadline.begin()->first.first;
    if (next <= now)
        return std::chrono::milliseconds(0);
    if (!clock.realTime())
        return bound;
    // Rounding down would turn 0.3 ms into 0 and make the caller spin until the deadline.
    return std::min(bound, std::chrono::ceil<std::chrono::milliseconds>(next - now));
}

void PollTimers::FireDue(TimePoint now, PollHandler& handler)
{
    // Only timers that existed on entry: a handler that adds a due timer
    // again and again cannot hold the wait here.
    const PollTimerId last = m_nextId - 1;
    for (;;) {
        // Searched afresh each round, since a handler may have erased entries. Timers newer than
        // last are skipped, not stopped at.
        const auto it = std::find_if(m_byDeadline.begin(), m_byDeadline.end(),
                                     [&](const auto& entry) { return entry.first.second <= last; });
        if (it == m_byDeadline.end() || it->first.first > now)
            return;
        // Token copied and both entries erased before the call, so the handler may change the maps
        // freely.
        const uint64_t token = it->second;
        m_byId.erase(it->first.second);
        m_byDeadline.erase(it);
        handler.TimerDue(token);
    }
}

} // namespace kvn
