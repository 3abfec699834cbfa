// The logon checks' threads.
#include "user/logon_check_pool.h"

#include <utility>

// Runs logon checks on five threads and shuts them out of the users component once the pool stops.
// Submit starts the threads on its first call and puts each check on one of two queues; Serve
// takes checks from its own queue until stopping is set. Stop empties both queues, closes the
// gate, then joins or detaches the threads. A true Enter keeps the shared lock held, so the same
// thread must call Leave.
bool CLogonCheckGate::Enter()
{
    m_lock.lock_shared();
    if (!m_closed)
        return true;
    m_lock.unlock_shared();
    return false;
}

void CLogonCheckGate::Leave()
{
    m_lock.unlock_shared();
}

void CLogonCheckGate::Close()
{
    std::lock_guard guard(m_lock);
    m_closed = true;
}

bool CLogonCheckGate::IsClosed()
{
    std::shared_lock guard(m_lock);
    return m_closed;
}

CLogonCheckPool::CLogonCheckPool() = default;

CLogonCheckPool::~CLogonCheckPool()
{
    Stop();
}

bool CLogonCheckPool::Submit(std::function<void()> check, bool known)
{
    State& state = *m_state;
    {
        std::lock_guard guard(state.lock);
        if (state.stopping)
            return false;
        if (state.threads.empty()) {
            for (int i = 0; i <= kThreads; ++i) {
                // i runs from 0 to 4: threads 0 to 3 serve checks, thread 4 serves knownChecks.
                // The copied pointer keeps State alive for a thread detached by Stop.
                state.threads.emplace_back([s = m_state, i] { Serve(s, i == kThreads); });
                ++state.live;
            }
        }
        (known ? state.knownChecks : state.checks).push_back(std::move(check));
    }
    // Both queues share wake, so notify_one could rouse a thread of the other queue and leave this
    // check lying.
    state.wake.notify_all();
    return true;
}

void CLogonCheckPool::Serve(const std::shared_ptr<State>& state, bool known)
{
    std::deque<std::function<void()>>& queue = known ? state->knownChecks : state->checks;
    for (;;) {
        std::function<void()> check;
        {
            std::unique_lock guard(state->lock);
            state->wake.wait(guard, [&] { return state->stopping || !queue.empty(); });
            if (state->stopping) {
                --state->live;
                state->ended.notify_all();
                return;
            }
            check = std::move(queue.front());
            queue.pop_front();
        }
        check();
    }
}

void CLogonCheckPool::Stop(std::chrono::milliseconds wait)
{
    State& state = *m_state;
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(state.lock);
        state.stopping = true;
        threads = std::move(state.threads);
        state.threads.clear();
        dropped = std::move(state.checks);
        state.checks.clear();
        for (auto& check : state.knownChecks)
            dropped.push_back(std::move(check));
        state.knownChecks.clear();
    }
    state.wake.notify_all();
    // What the dropped checks hold goes outside the lock.
    dropped.clear();
    // Closed before the wait below, so a check that re-enters meanwhile is turned back and its
    // thread can end.
    m_gate->Close();
    if (threads.empty())
        return; // never started, or stopped before
    bool ended = false;
    {
        std::unique_lock guard(state.lock);
        // live falls just before Serve returns, so the joins that follow are short.
        ended = state.ended.wait_for(guard, wait, [&] { return state.live == 0; });
    }
    for (std::thread& thread : threads) {
        if (ended)
            thread.join();
        else
            thread.detach();
    }
}

size_t CLogonCheckPool::ThreadCount()
{
    std::lock_guard guard(m_state->lock);
    return m_state->threads.size();
}
