#pragma once
// ReadLimit: a bound on a test client's blocking reads. A wait that has not
// ended within the limit has its read cancelled (the cancel function, for a
// device its CancelBlocking) and says on stderr what it waited for: a
// message the server never sends fails the test soon, and says which,
// instead of hanging it until CTest's timeout. The cancel is final: a client
// whose wait ran out reads no more. One watcher thread per reader, started
// with its first wait.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace svrcomtest {

// Far above the answer time of any loaded machine.
inline constexpr std::chrono::seconds kReadLimit{60};

class ReadLimit {
public:
    explicit ReadLimit(std::function<void()> cancel, std::chrono::milliseconds limit = kReadLimit);
    ~ReadLimit();
    ReadLimit(const ReadLimit&) = delete;
    ReadLimit& operator=(const ReadLimit&) = delete;

    // One wait under the limit, on the reading thread; what names it in the
    // failure. A wait inside another is part of the outer one.
    class Wait {
    public:
        Wait(ReadLimit& limit, const std::string& what);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

    private:
        ReadLimit& m_limit;
    };

    // Whether a wait ran out (and its read was cancelled).
    bool Expired() const;

private:
    void Watch();

    std::function<void()> m_cancel;
    const std::chrono::milliseconds m_limit;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_depth = 0;                              // under m_lock
    uint64_t m_turn = 0;                          // under m_lock: one per outer wait
    std::chrono::steady_clock::time_point m_end;  // under m_lock
    std::string m_what;                           // under m_lock
    bool m_expired = false;                       // under m_lock
    bool m_stop = false;                          // under m_lock
    std::thread m_watcher;                        // started by the first wait
};

} // namespace svrcomtest
