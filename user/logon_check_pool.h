#pragma once
// CLogonCheckPool: the threads that run logon checks of connections without
// a user (a check may block in the system's accounts): 4 for every source,
// and one of its own for sources known to have logged on, so strangers'
// checks never hold an operator's. Started at the first check; a check
// queued when the pool stops is dropped (its owner sees it go unrun).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CLogonCheckPool {
public:
    static constexpr int kThreads = 4;

    CLogonCheckPool() = default;
    ~CLogonCheckPool();
    CLogonCheckPool(const CLogonCheckPool&) = delete;
    CLogonCheckPool& operator=(const CLogonCheckPool&) = delete;

    // Queues a check; known: its source is known (the pool's own thread for
    // them runs it). False when the pool has stopped (the check is dropped).
    bool Submit(std::function<void()> check, bool known);
    // Waits for the running checks and drops the queued ones; no check runs
    // after it.
    void Stop();
    // Threads started (0 before the first check).
    size_t ThreadCount();

private:
    void Serve(std::deque<std::function<void()>>& queue);

    std::mutex m_lock; // everything below
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_checks;
    std::deque<std::function<void()>> m_knownChecks;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};
