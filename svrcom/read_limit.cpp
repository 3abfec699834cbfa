/*
 * Puts a time limit on blocking reads. Each wait registers its limit with one background thread,
 * which sleeps until the earliest end and then calls the cancel function of each limit that has
 * run out. The fields of a limit that change while it is in use are touched only under the
 * watcher's lock.
 */
#include "svrcom/read_limit.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace svrcomtest {

// The process's one watcher of armed waits. It is never destroyed: a client
// that outlives the static objects (or a wait at exit) still finds it. A read
// is cancelled under its lock, so a limit is never gone meanwhile.
class ReadLimitWatcher {
public:
    static ReadLimitWatcher& Get()
    {
        static ReadLimitWatcher* const watcher = new ReadLimitWatcher;
        return *watcher;
    }

    void Arm(ReadLimit& limit, const std::string& what)
    {
        {
            std::lock_guard guard(m_lock);
            // Nested waits on one limit share the outermost one's end and text: with a limit of 10
            // s, a wait begun 4 s into another still ends at 10 s.
            if (limit.m_depth++ > 0)
                return;
            limit.m_end = std::chrono::steady_clock::now() + limit.m_limit;
            limit.m_what = what;
            m_armed.insert(&limit);
            if (!m_thread.joinable())
                m_thread = std::thread([this] { Run(); });
        }
        // The new end may come before the one the thread sleeps towards, so it must look again.
        m_changed.notify_all();
    }

    void Disarm(ReadLimit& limit)
    {
        // No wake is needed: a thread that wakes for a removed limit just works out the next end.
        std::lock_guard guard(m_lock);
        if (--limit.m_depth == 0)
            m_armed.erase(&limit);
    }

    void Forget(ReadLimit& limit)
    {
        std::lock_guard guard(m_lock);
        m_armed.erase(&limit);
    }

    bool Expired(const ReadLimit& limit)
    {
        std::lock_guard guard(m_lock);
        return limit.m_expired;
    }

private:
    void Run()
    {
        std::unique_lock guard(m_lock);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> next;
            for (ReadLimit* limit : m_armed) {
                // An expired limit stays in the set until its outermost wait ends; without this
                // test each pass would cancel it again.
                if (limit->m_expired)
                    continue;
                if (limit->m_end <= now)
                    Expire(*limit);
                else if (!next || limit->m_end < *next)
                    next = limit->m_end;
            }
            if (next)
                m_changed.wait_until(guard, *next);
            else
                m_changed.wait(guard);
        }
    }

    static void Expire(ReadLimit& limit)
    {
        limit.m_expired = true;
        // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit.m_limit).count();
        std::fprintf(stderr, "Test client: the wait for %s did not end within %lld s; its read is cancelled.\n",
                     limit.m_what.c_str(), static_cast<long long>(seconds));
        // Runs with m_lock held, so the cancel function must not arm, disarm, query or destroy a
        // ReadLimit: it would deadlock.
        limit.m_cancel();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<ReadLimit*> m_armed; // under m_lock
    std::thread m_thread;         // under m_lock; started by the first wait
};

ReadLimit::ReadLimit(std::function<void()> cancel, std::chrono::milliseconds limit)
    : m_cancel(std::move(cancel)), m_limit(limit)
{
}

ReadLimit::~ReadLimit()
{
    ReadLimitWatcher::Get().Forget(*this);
}

ReadLimit::Wait::Wait(ReadLimit& limit, const std::string& what) : m_limit(limit)
{
    ReadLimitWatcher::Get().Arm(limit, what);
}

ReadLimit::Wait::~Wait()
{
    ReadLimitWatcher::Get().Disarm(m_limit);
}

bool ReadLimit::Expired() const
{
    return ReadLimitWatcher::Get().Expired(*this);
}

} // namespace svrcomtest
