#pragma once
// CLogonCheckPool: the threads that run logon checks of connections without
// a user (a check may block in the system's accounts): 4 for every source,
// and one of its own for sources known to have logged on, so strangers'
// checks never hold an operator's. Started at the first check; a check
// queued when the pool stops is dropped (its owner sees it go unrun).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

// What a check holds while it works on the users component (its
// configuration, its manager): the stop closes it once no check is inside,
// and a check that comes back from the system's accounts later finds it
// closed and ends touching nothing. A check leaves it while it waits in
// the accounts. Not reentrant.
class CLogonCheckGate {
public:
    // False once closed (then nothing is held).
    bool Enter();
    void Leave();
    // Waits for the checks inside to leave; none enters after it.
    void Close();
    bool IsClosed();

private:
    std::shared_mutex m_lock;
    bool m_closed = false; // under m_lock
};

class CLogonCheckPool {
public:
    static constexpr int kThreads = 4;
    // How long the stop waits for the running checks by default.
    static constexpr std::chrono::milliseconds kStopWait{5000};

    CLogonCheckPool();
    ~CLogonCheckPool();
    CLogonCheckPool(const CLogonCheckPool&) = delete;
    CLogonCheckPool& operator=(const CLogonCheckPool&) = delete;

    // Queues a check; known: its source is known (the pool's own thread for
    // them runs it). False when the pool has stopped (the check is dropped).
    bool Submit(std::function<void()> check, bool known);
    // Drops the queued checks, closes the gate and waits up to wait for the
    // running checks; a check still blocked then (in the system's accounts)
    // is left to end on its own thread, which holds what it uses. No check
    // touches the users component after it.
    void Stop(std::chrono::milliseconds wait = kStopWait);
    // Threads started (0 before the first check).
    size_t ThreadCount();
    // The gate the pool's checks hold.
    const std::shared_ptr<CLogonCheckGate>& Gate() const { return m_gate; }

private:
    struct State {
        std::mutex lock; // everything below
        std::condition_variable wake;
        std::condition_variable ended;
        std::deque<std::function<void()>> checks;
        std::deque<std::function<void()>> knownChecks;
        std::vector<std::thread> threads;
        int live = 0; // threads not yet out of Serve
        bool stopping = false;
    };
    static void Serve(const std::shared_ptr<State>& state, bool known);

    // Shared with the threads, which may outlive the pool.
    const std::shared_ptr<State> m_state = std::make_shared<State>();
    const std::shared_ptr<CLogonCheckGate> m_gate = std::make_shared<CLogonCheckGate>();
};
