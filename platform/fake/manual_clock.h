#pragma once
// A clock that stands still until the test moves it. Queues that wait on it
// are woken by every advance, so a thread blocked for a timer re-checks it.
#include "platform/clock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace kvn {

class ManualClock final : public Clock {
public:
    ManualClock();
    TimePoint now() const override;
    bool realTime() const override { return false; }
    void addListener(ClockListener* listener) override;
    void removeListener(ClockListener* listener) override;

    void advance(std::chrono::milliseconds by);

private:
    std::atomic<TimePoint::rep> m_now;
    std::mutex m_listenersMutex; // held while listeners are told
    std::vector<ClockListener*> m_listeners;
};

} // namespace kvn
