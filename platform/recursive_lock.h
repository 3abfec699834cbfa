#pragma once
// A lock that the thread holding it may take again (each take needs its own
// unlock), with a timed take and an owner check on unlock. NamedLock opens
// the process-wide lock of a name: every NamedLock of one name shares one
// RecursiveLock, which lives while any of them does.
#include "platform/message_queue.h"
#include "platform/thread_id.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace kvn {

class RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock();
    bool try_lock() { return tryLockFor(0); }
    // True when taken within the time-out (kWaitForever waits without end).
    bool tryLockFor(uint32_t timeoutMs);
    // False, and nothing changes, when the calling thread does not hold it.
    bool unlock();
    bool heldByCurrentThread() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    ThreadId m_owner = 0;
    uint32_t m_depth = 0;
};

class NamedLock {
public:
    explicit NamedLock(const std::string& name);
    const std::string& name() const { return m_name; }
    void lock() { m_lock->lock(); }
    bool try_lock() { return m_lock->try_lock(); }
    bool tryLockFor(uint32_t timeoutMs) { return m_lock->tryLockFor(timeoutMs); }
    bool unlock() { return m_lock->unlock(); }
    bool heldByCurrentThread() const { return m_lock->heldByCurrentThread(); }

private:
    std::string m_name;
    std::shared_ptr<RecursiveLock> m_lock;
};

} // namespace kvn
