#pragma once
// FakePoller: a poller without descriptors for tests of what a poller's
// thread runs (a connection's state machine). The test says which tokens are
// ready; like the system's poller the readiness lasts (level-triggered) until
// the test changes it, and is reported only while of interest (hang-up and
// error always). Timers are the system poller's own, on the injected clock.
// A wait with nothing to report blocks up to its bound, until the test makes
// something ready, calls Wake() or moves a manual clock; so it serves a
// poller thread as well as a test that calls Wait itself with a bound of 0.
//
// Descriptors are plain numbers here: nothing is opened or checked.
#include "platform/poll_timers.h"
#include "platform/poller.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace kvn {

class FakePoller final : public Poller, private ClockListener {
public:
    explicit FakePoller(Clock& clock);
    ~FakePoller() override;

    int Add(int fd, uint32_t interest, uint64_t token) override;
    int Modify(int fd, uint32_t interest) override;
    int Remove(int fd) override;
    PollTimerId AddTimer(TimePoint deadline, uint64_t token) override;
    bool CancelTimer(PollTimerId id) override;
    int Wait(PollHandler& handler, std::chrono::milliseconds bound) override;
    void Wake() override;
    Clock& GetClock() override { return m_clock; }

    // Any thread: what the descriptor added with token is ready for (kPoll*
    // bits; 0: nothing). False when no descriptor has the token.
    bool SetReady(uint64_t token, uint32_t events);
    // What the descriptor added with token waits for; none when not added.
    std::optional<uint32_t> Interest(uint64_t token) const;
    size_t DescriptorCount() const;
    size_t TimerCount() const; // the poller's thread


private:
    void clockAdvanced() override;
    bool AnythingLocked() const;

    struct Registration {
        uint64_t token;
        uint32_t interest;
        uint32_t generation;
        uint32_t ready = 0;
    };

    Clock& m_clock;
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    std::map<int, Registration> m_registered; // by descriptor: reported in its order
    uint32_t m_generation = 0;
    bool m_wakeAsked = false;
    bool m_clockMoved = false;
    PollTimers m_timers; // the poller's thread only, like every timer call
};

} // namespace kvn
