#pragma once
// Events that threads wait on: manual-reset (stays signalled until reset,
// releases every waiter) and auto-reset (one successful wait resets it).
// Waits take a time-out in milliseconds (kWaitForever for none); WaitAny
// waits for the first of several events.
#include "platform/message_queue.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kvn {

class Event {
public:
    explicit Event(bool manualReset, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool isSet() const;
    // True when the event was (or became) set within the time-out; an
    // auto-reset event is reset by the wait that takes it.
    bool wait(uint32_t timeoutMs = kWaitForever);

    // Index of the first event found set (an auto-reset one is taken), or
    // -1 on time-out. Earlier events win when several are set.
    static int WaitAny(std::span<Event* const> events, uint32_t timeoutMs = kWaitForever);

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool woken = false;
    };
    bool tryTake(); // under m_mutex

    const bool m_manualReset;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set;
    std::vector<Waiter*> m_waiters; // WaitAny callers
};

} // namespace kvn
