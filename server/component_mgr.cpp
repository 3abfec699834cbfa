/*
 * Ties a component's thread to its message destination: enabling the manager registers the
 * thread's id, and disabling or destroying it takes the id out again. In Own mode the base class
 * makes and runs the thread; in Manual mode this code makes it and Run() only moves the state on,
 * because the caller drives the thread. The registered id is remembered so that removal names the
 * same one.
 */
#include "server/component_mgr.h"

#include "log/trace.h"
#include "server/acp_routing.h"

CComponentMgr::CComponentMgr(uint32_t destination, ThreadMode mode)
    : m_nDestination(destination), m_mode(mode)
{
}

CComponentMgr::~CComponentMgr()
{
    UnregisterComponentThread(m_nDestination, m_registeredThread);
}

bool CComponentMgr::Enable(const CKvnThreadClass& threadClass)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CComponentMgr::Enable");
    const bool wasEnabled = GetState() == MGR_STATE_ENABLED;
    const bool ok = m_mode == ThreadMode::Manual ? EnableManual(threadClass) : CBaseMgr::Enable(threadClass);
    // A manager that was already enabled keeps the registration it has; wasEnabled is read before
    // the call because Enable changes the state.
    if (!ok || wasEnabled || !m_pThread)
        return ok;
    m_registeredThread = m_pThread->GetThreadId();
    RegisterComponentThread(m_nDestination, m_registeredThread);
    return true;
}

bool CComponentMgr::EnableManual(const CKvnThreadClass& threadClass)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CComponentMgr::EnableManual");
    if (m_nState == MGR_STATE_ENABLED)
        return true;
    if (m_nState != MGR_STATE_CREATED && m_nState != MGR_STATE_DISABLED)
        return false;
    std::unique_ptr<CKvnThread> thread(threadClass.CreateObject());
    // The clock goes in before createManual(), since a thread already made keeps the clock it has.
    if (thread && m_pThreadClock)
        thread->setClock(m_pThreadClock);
    if (!thread || !thread->createManual()) {
        KVN_LOG(LOG_ERROR, "Unable to create thread %s", threadClass.m_lpszClassName);
        m_nStatus = MGR_STATUS_CREATE_FAILED;
        m_nState = MGR_STATE_ERROR;
        return false;
    }
    m_pThread = thread.get();
    // Threads of earlier Enables stay in this list, so a pointer from GetManualThread() remains
    // valid for the manager's lifetime; m_pThread does not own its thread.
    m_manualThreads.push_back(std::move(thread));
    m_nStatus = MGR_STATUS_CREATED;
    m_nState = MGR_STATE_ENABLED;
    return true;
}

bool CComponentMgr::Run()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CComponentMgr::Run");
    if (m_mode == ThreadMode::Own)
        return CBaseMgr::Run();
    // A manual thread runs whenever its driver hands its messages out.
    if (m_nState != MGR_STATE_ENABLED && m_nState != MGR_STATE_RUNNING)
        return false;
    m_nStatus = MGR_STATUS_RESUMED;
    m_nState = MGR_STATE_RUNNING;
    return true;
}

bool CComponentMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CComponentMgr::Disable");
    if (!CBaseMgr::Disable())
        return false;
    UnregisterComponentThread(m_nDestination, m_registeredThread);
    m_registeredThread = 0;
    return true;
}

CKvnThread* CComponentMgr::GetManualThread() const
{
    return m_manualThreads.empty() ? nullptr : m_manualThreads.back().get();
}
