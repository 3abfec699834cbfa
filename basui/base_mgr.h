#pragma once
// CBaseMgr: the life cycle of a component manager. Init creates the
// manager's thread suspended (Enable), records it, and resumes it (Run);
// InitSystem and ShutSystem run on that thread when the component's
// INITSYSTEM and SHUTSYSTEM arrive; Shutdown gives the thread up (Disable).
// The state and the status of the last step tell where the manager stands.
// The life-cycle calls of one manager never run at the same time (each step
// waits for the previous one's notification), so they take no lock; but the
// state and status are read from other threads (a manager may give up its
// own thread on that thread), so they are atomics, and the thread's queues
// are held under one lock.
#include "basui/kvn_thread.h"

#include <atomic>
#include <memory>
#include <mutex>

// Where a manager stands.
enum MgrState : int {
    MGR_STATE_CREATED = 1,   // no thread yet
    MGR_STATE_ENABLED = 2,   // the thread exists and is suspended
    MGR_STATE_RUNNING = 3,   // the thread has been resumed
    MGR_STATE_SUSPENDED = 4, // the running thread was suspended
    MGR_STATE_DISABLED = 5,  // the thread has been given up
    MGR_STATE_ERROR = 6,     // a step failed
};

// The last life-cycle step and its outcome.
enum MgrStatus : int {
    MGR_STATUS_CONSTRUCTED = 1,
    MGR_STATUS_CREATED = 2,        // thread created suspended
    MGR_STATUS_CREATE_FAILED = 3,
    MGR_STATUS_RESUMED = 4,
    MGR_STATUS_RESUME_FAILED = 5,
    MGR_STATUS_SUSPENDED = 6,
    MGR_STATUS_SUSPEND_FAILED = 7,
    MGR_STATUS_DISABLED = 8,
};

class CBaseMgr {
public:
    CBaseMgr();
    virtual ~CBaseMgr();
    CBaseMgr(const CBaseMgr&) = delete;
    CBaseMgr& operator=(const CBaseMgr&) = delete;

    // Enable with CBaseMgrThread, then Run; true when running. Managers
    // replace it to pass their own thread class.
    virtual bool Init();
    // In state 1 or 5 creates a thread of the class, suspended.
    virtual bool Enable(const CKvnThreadClass& threadClass);
    // Resumes the thread; fails when it stays suspended.
    virtual bool Run();
    // On the manager's thread at INITSYSTEM; the base checks the state.
    virtual bool InitSystem();
    // Disable; true when disabled.
    virtual bool Shutdown();
    // Forgets the thread (it is not stopped here); refused while suspended.
    virtual bool Disable();
    // Suspends the thread (cooperatively: it stops before its next message).
    virtual bool Suspend();
    // On the manager's thread at SHUTSYSTEM; true in state 2 or 3.
    virtual bool ShutSystem();

    // The clock the next thread Enable makes runs its timers on (tests give
    // a manual clock); null is the steady clock.
    void SetThreadClock(kvn::Clock* clock) { m_pThreadClock = clock; }
    kvn::Clock* GetThreadClock() const { return m_pThreadClock; }

    // Waits at most timeoutMs until the manager's thread, held or given up,
    // has ended (its last words written); true when it has or there is none.
    bool WaitThreadEnded(uint32_t timeoutMs) const;

    int GetState() const { return m_nState; }
    int GetStatus() const { return m_nStatus; }
    CKvnThread* GetThread() const { return m_pThread; }

protected:
    CKvnThread* m_pThread = nullptr;
    std::atomic<int> m_nStatus{MGR_STATUS_CONSTRUCTED};
    std::atomic<int> m_nState{MGR_STATE_CREATED};
    kvn::Clock* m_pThreadClock = nullptr;

private:
    // The thread's queue, copied under m_queueLock.
    std::shared_ptr<kvn::MessageQueue> ThreadQueue() const;

    mutable std::mutex m_queueLock; // the two queues below
    // The thread's queue: suspend and resume go through it, so a thread that
    // has ended (and deleted itself) fails them instead of being touched.
    std::shared_ptr<kvn::MessageQueue> m_threadQueue;
    // The queue of the thread Disable gave up: told to end, it may still be
    // ending when the manager goes, and whoever deletes the manager can wait
    // for it.
    std::shared_ptr<kvn::MessageQueue> m_givenUpQueue;
};
