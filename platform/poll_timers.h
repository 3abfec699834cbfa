#pragma once
// PollTimers: the timer table every poller keeps: deadlines on the poller's
// clock, fired earliest first (equal deadlines in the order added). Used on
// the poller's thread only.
#include "platform/poller.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

namespace kvn {

class PollTimers {
public:
    PollTimerId Add(TimePoint deadline, uint64_t token);
    bool Cancel(PollTimerId id);
    size_t Count() const { return m_byId.size(); }
    bool AnyDue(TimePoint now) const;

    // How long a wait may block: bound, less when a timer falls due sooner
    // (rounded up to a whole millisecond, 0 when one is due). A clock that
    // is not real time moves only when told (and wakes the poller then), so
    // only a due timer shortens the bound.
    std::chrono::milliseconds WaitFor(const Clock& clock, std::chrono::milliseconds bound) const;

    // Fires the timers due at now, in order. A timer a handler cancels is
    // not fired; one a handler adds waits for the next call.
    void FireDue(TimePoint now, PollHandler& handler);

private:
    using Key = std::pair<TimePoint, PollTimerId>; // ids grow, so they order equal deadlines
    std::map<Key, uint64_t> m_byDeadline;         // to the token
    std::unordered_map<PollTimerId, TimePoint> m_byId;
    PollTimerId m_nextId = 1;
};

} // namespace kvn
