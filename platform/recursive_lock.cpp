/*
 * Builds a recursive lock from an owner and a depth, and hands out shared locks by name. The inner
 * mutex guards only these two fields and is not kept while the lock is owned; waiters sleep on the
 * condition variable until the depth is zero.
 */
#include "platform/recursive_lock.h"

#include <chrono>
#include <map>

namespace kvn {

void RecursiveLock::lock()
{
    tryLockFor(kWaitForever);
}

bool RecursiveLock::tryLockFor(uint32_t timeoutMs)
{
    const ThreadId self = CurrentThreadId();
    std::unique_lock lock(m_mutex);
    if (m_depth > 0 && m_owner == self) {
        ++m_depth;
        return true;
    }
    // Checked again after each wake-up, since another thread may have taken the lock first. With a
    // time-out of 0 it answers without sleeping.
    auto free = [this] { return m_depth == 0; };
    if (timeoutMs == kWaitForever)
        m_cv.wait(lock, free);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), free))
        return false;
    m_owner = self;
    m_depth = 1;
    return true;
}

bool RecursiveLock::unlock()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_depth == 0 || m_owner != CurrentThreadId())
            return false;
        if (--m_depth > 0)
            return true;
        m_owner = 0;
    }
    m_cv.notify_one();
    return true;
}

bool RecursiveLock::heldByCurrentThread() const
{
    std::lock_guard lock(m_mutex);
    return m_depth > 0 && m_owner == CurrentThreadId();
}

namespace {

std::shared_ptr<RecursiveLock> OpenNamedLock(const std::string& name)
{
    static std::mutex mutex;
    // Weak pointers, so the table itself keeps no lock alive.
    static std::map<std::string, std::weak_ptr<RecursiveLock>> locks;
    std::lock_guard lock(mutex);
    std::weak_ptr<RecursiveLock>& slot = locks[name];
    std::shared_ptr<RecursiveLock> l = slot.lock();
    if (!l) {
        l = std::make_shared<RecursiveLock>();
        // Stored before the sweep below, which spares this entry because l holds the lock.
        slot = l;
    }
    // Forget names whose last holder went.
    for (auto it = locks.begin(); it != locks.end();)
        it = it->second.expired() ? locks.erase(it) : std::next(it);
    return l;
}

} // namespace

NamedLock::NamedLock(const std::string& name)
    : m_name(name)
    , m_lock(OpenNamedLock(name))
{
}

} // namespace kvn
