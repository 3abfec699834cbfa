#include "svrcom/read_limit.h"

#include <cstdio>

namespace svrcomtest {

ReadLimit::ReadLimit(std::function<void()> cancel, std::chrono::milliseconds limit)
    : m_cancel(std::move(cancel)), m_limit(limit)
{
}

ReadLimit::~ReadLimit()
{
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_watcher.joinable())
        m_watcher.join();
}

ReadLimit::Wait::Wait(ReadLimit& limit, const std::string& what) : m_limit(limit)
{
    {
        std::lock_guard guard(limit.m_lock);
        if (!limit.m_watcher.joinable())
            limit.m_watcher = std::thread([&limit] { limit.Watch(); });
        if (limit.m_depth++ == 0) {
            ++limit.m_turn;
            limit.m_end = std::chrono::steady_clock::now() + limit.m_limit;
            limit.m_what = what;
        }
    }
    limit.m_changed.notify_all();
}

ReadLimit::Wait::~Wait()
{
    {
        std::lock_guard guard(m_limit.m_lock);
        --m_limit.m_depth;
    }
    m_limit.m_changed.notify_all();
}

bool ReadLimit::Expired() const
{
    std::lock_guard guard(m_lock);
    return m_expired;
}

void ReadLimit::Watch()
{
    std::unique_lock guard(m_lock);
    while (!m_stop) {
        if (m_depth == 0 || m_expired) {
            m_changed.wait(guard, [&] { return m_stop || (m_depth > 0 && !m_expired); });
            continue;
        }
        const uint64_t turn = m_turn;
        if (m_changed.wait_until(guard, m_end, [&] { return m_stop || m_depth == 0 || m_turn != turn; }))
            continue;
        m_expired = true;
        const std::string what = m_what;
        guard.unlock();
        std::fprintf(stderr, "Test client: nothing ended the wait for %s within %lld s; its read is cancelled.\n",
                     what.c_str(), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(m_limit).count()));
        m_cancel();
        guard.lock();
    }
}

} // namespace svrcomtest
