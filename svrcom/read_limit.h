#pragma once
// ReadLimit: a bound on a test client's blocking reads. A wait that has not
// ended within the limit has its read cancelled (the cancel function, for a
// device its CancelBlocking) and says on stderr what it waited for: a
// message the server never sends fails the test soon, and says which,
// instead of hanging it until CTest's timeout. The cancel is final: a client
// whose wait ran out reads no more. One watcher thread serves the whole
// process: started with the first wait, it lives until the process ends, so
// tests that count their threads see it before and after.
#include <chrono>
#include <functional>
#include <string>

namespace svrcomtest {

// Far above the answer time of any loaded machine.
inline constexpr std::chrono::seconds kReadLimit{60};

class ReadLimitWatcher;

class ReadLimit {
public:
    explicit ReadLimit(std::function<void()> cancel, std::chrono::milliseconds limit = kReadLimit);
    // Waits while the watcher is cancelling this one's read.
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
    friend class ReadLimitWatcher;

    const std::function<void()> m_cancel;
    const std::chrono::milliseconds m_limit;
    // Under the watcher's lock.
    int m_depth = 0;
    std::chrono::steady_clock::time_point m_end;
    std::string m_what;
    bool m_expired = false;
};

} // namespace svrcomtest
