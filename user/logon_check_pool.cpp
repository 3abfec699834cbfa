// The logon checks' threads.
#include "user/logon_check_pool.h"

#include <utility>

CLogonCheckPool::~CLogonCheckPool()
{
    Stop();
}

bool CLogonCheckPool::Submit(std::function<void()> check, bool known)
{
    {
        std::lock_guard guard(m_lock);
        if (m_stopping)
            return false;
        if (m_threads.empty()) {
            for (int i = 0; i < kThreads; ++i)
                m_threads.emplace_back([this] { Serve(m_checks); });
            m_threads.emplace_back([this] { Serve(m_knownChecks); });
        }
        (known ? m_knownChecks : m_checks).push_back(std::move(check));
    }
    m_wake.notify_all();
    return true;
}

void CLogonCheckPool::Serve(std::deque<std::function<void()>>& queue)
{
    for (;;) {
        std::function<void()> check;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [&] { return m_stopping || !queue.empty(); });
            if (m_stopping)
                return;
            check = std::move(queue.front());
            queue.pop_front();
        }
        check();
    }
}

void CLogonCheckPool::Stop()
{
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        threads = std::move(m_threads);
        dropped = std::move(m_checks);
        for (auto& check : m_knownChecks)
            dropped.push_back(std::move(check));
        m_knownChecks.clear();
    }
    m_wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    // What the dropped checks hold goes outside the lock.
    dropped.clear();
}

size_t CLogonCheckPool::ThreadCount()
{
    std::lock_guard guard(m_lock);
    return m_threads.size();
}
