#pragma once
// A wake-up descriptor: a blocked reader waits on its device and on this at
// once, and another thread signals it to make the reader return (how a
// worker thread's StopWork ends a blocked read). It stays signalled until
// cleared.
#include <cstdint>
#include <mutex>

namespace kvn {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void signal();
    void clear();
    bool signalled() const;

    enum class WaitResult { Readable, Woken, TimedOut, Error };
    // Waits until fd is readable (or hung up), the wake-up is signalled, or
    // the time-out passes (timeoutMs < 0: no time-out). A signalled wake-up
    // wins over a readable fd.
    WaitResult waitReadable(int fd, int timeoutMs = -1) const;

private:
    int m_fd = -1;
    // Held while signalling, taken by a waiter that finds the wake-up set,
    // and while closing: the woken thread may destroy its object (and this)
    // as soon as it wakes, so whatever signal()'s caller did before is
    // ordered before that, and the close waits for a signal() returning.
    mutable std::mutex m_mutex;
};

} // namespace kvn
