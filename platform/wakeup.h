#pragma once
// A wake-up descriptor: a blocked reader waits on its device and on this at
// once, and another thread signals it to make the reader return (how a
// worker thread's StopWork ends a blocked read). It stays signalled until
// cleared.
#include <atomic>
#include <cstdint>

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
    // Orders what the signalling thread did before signal() before what the
    // woken thread does next, in the language's memory model (the
    // descriptor alone is invisible to it and to race checkers).
    mutable std::atomic<uint32_t> m_signals{0};
};

} // namespace kvn
