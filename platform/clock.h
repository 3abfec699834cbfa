#pragma once
// The monotonic clock that message-thread timers run on. Programs use the
// steady clock; tests inject a ManualClock (platform/fake/manual_clock.h) and
// move it forward themselves, so no test sleeps for a timer.
#include <chrono>

namespace kvn {

using TimePoint = std::chrono::steady_clock::time_point;

// Something that must notice when a manual clock moves (a waiting queue).
class ClockListener {
public:
    virtual void clockAdvanced() = 0;

protected:
    ~ClockListener() = default;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // True when now() follows real time, so a waiter may sleep until a
    // deadline; false when only advance() moves it.
    virtual bool realTime() const = 0;
    virtual void addListener(ClockListener*) {}
    virtual void removeListener(ClockListener*) {}
};

// The process's steady clock.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool realTime() const override { return true; }
};

// The one steady clock every queue uses unless given another.
Clock& DefaultClock();

} // namespace kvn
