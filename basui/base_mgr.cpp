/*
 * Takes a manager's thread from suspended creation through running and suspension to being given
 * up, recording each step's outcome in the state and status. Enable creates the thread and keeps
 * its queue; Run and Suspend act on that queue, not on the thread object. A failed creation,
 * resume or suspend leaves the error state, which Enable refuses until Disable has been called.
 */
#include "basui/base_mgr.h"

#include "basui/base_mgr_thread.h"
#include "log/trace.h"

CBaseMgr::CBaseMgr() = default;
CBaseMgr::~CBaseMgr() = default;

bool CBaseMgr::Init()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::Init");
    // On a manager that is already running Enable refuses, yet Init returns true, because the
    // answer comes from the state.
    if (Enable(CBaseMgrThread::ThreadClass()))
        Run();
    return m_nState == MGR_STATE_RUNNING;
}

bool CBaseMgr::Enable(const CKvnThreadClass& threadClass)
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::Enable");
    switch (m_nState) {
    case MGR_STATE_ENABLED:
        return true;
    case MGR_STATE_CREATED:
    case MGR_STATE_DISABLED:
        break;
    default:
        return false;
    }
    CKvnThread* thread = threadClass.CreateObject();
    if (thread && m_pThreadClock)
        thread->setClock(m_pThreadClock);
    if (!thread || !thread->CreateThread(true)) {
        KVN_LOG(LOG_ERROR, "Unable to create thread %s", threadClass.m_lpszClassName);
        delete thread;
        m_nStatus = MGR_STATUS_CREATE_FAILED;
        m_nState = MGR_STATE_ERROR;
        return false;
    }
    m_pThread = thread;
    {
        std::lock_guard lock(m_queueLock);
        m_threadQueue = thread->GetQueueHandle();
    }
    m_nStatus = MGR_STATUS_CREATED;
    m_nState = MGR_STATE_ENABLED;
    return true;
}

bool CBaseMgr::Run()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::Run");
    const std::shared_ptr<kvn::MessageQueue> queue = ThreadQueue();
    // The result is the suspend count before the call: 1 means this call released the thread, 0
    // that it was not suspended. A count of 2 would leave it suspended, and -1 stands for no
    // queue, so both fail.
    const int previous = queue ? queue->resume() : -1;
    if (previous == 0 || previous == 1) {
        m_nStatus = MGR_STATUS_RESUMED;
        m_nState = MGR_STATE_RUNNING;
        return true;
    }
    KVN_LOG(LOG_ERROR, "Unable to resume thread. Suspend count: %d", previous);
    m_nStatus = MGR_STATUS_RESUME_FAILED;
    m_nState = MGR_STATE_ERROR;
    return false;
}

bool CBaseMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::InitSystem");
    return m_nState == MGR_STATE_RUNNING;
}

bool CBaseMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::Shutdown");
    Disable();
    return m_nState == MGR_STATE_DISABLED;
}

bool CBaseMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::Disable");
    // A repeated call has to end here: moving the now empty m_threadQueue again would clear
    // m_givenUpQueue, and WaitThreadEnded would return true without waiting.
    if (m_nState == MGR_STATE_DISABLED)
        return true;
    // A suspended manager keeps its thread until Run has resumed it, so Shutdown returns false
    // too.
    if (m_nState == MGR_STATE_SUSPENDED)
        return false;
    m_pThread = nullptr;
    {
        std::lock_guard lock(m_queueLock);
        m_givenUpQueue = std::move(m_threadQueue);
    }
    m_nStatus = MGR_STATUS_DISABLED;
    m_nState = MGR_STATE_DISABLED;
    return true;
}

bool CBaseMgr::WaitThreadEnded(uint32_t timeoutMs) const
{
    std::shared_ptr<kvn::MessageQueue> queue;
    {
        std::lock_guard lock(m_queueLock);
        queue = m_threadQueue ? m_threadQueue : m_givenUpQueue;
    }
    // The wait uses a copy with the lock released, so other threads can still reach the queues
    // meanwhile.
    return !queue || queue->waitEnded(timeoutMs);
}

std::shared_ptr<kvn::MessageQueue> CBaseMgr::ThreadQueue() const
{
    std::lock_guard lock(m_queueLock);
    return m_threadQueue;
}

bool CBaseMgr::Suspend()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::Suspend");
    const std::shared_ptr<kvn::MessageQueue> queue = ThreadQueue();
    if (!queue || queue->suspend() < 0) {
        KVN_LOG(LOG_ERROR, "Unable to suspend thread");
        m_nStatus = MGR_STATUS_SUSPEND_FAILED;
        m_nState = MGR_STATE_ERROR;
        return false;
    }
    m_nStatus = MGR_STATUS_SUSPENDED;
    m_nState = MGR_STATE_SUSPENDED;
    return true;
}

bool CBaseMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_BASE, "CBaseMgr::ShutSystem");
    return m_nState == MGR_STATE_ENABLED || m_nState == MGR_STATE_RUNNING;
}
