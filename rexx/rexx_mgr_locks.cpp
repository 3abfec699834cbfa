// CRexxMgr's session and port locks, the COM-port pool and the named
// queues: the lists live in their own objects (shared with the scripts'
// claims and views), the manager gives them their start and their stop.
#include "config/startup_cfg.h"
#include "log/trace.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"

bool CRexxMgr::AddSessionLock(const std::string& sessionName)
{
    return m_pLockLists->AddSessionLock(sessionName);
}

bool CRexxMgr::DisableSessionLock(const std::string& sessionName)
{
    return m_pLockLists->DisableSessionLock(sessionName);
}

bool CRexxMgr::RemoveSessionLock(const std::string& sessionName)
{
    return m_pLockLists->RemoveSessionLock(sessionName);
}

bool CRexxMgr::InitRexxPoolLocking()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::InitRexxPoolLocking");
    const CConfiguredScripts* scripts = CConfiguredScripts::GetRegistered();
    if (!scripts) {
        KVN_LOG(LOG_TRACE, "No scripts configuration: no pool ports");
        return false;
    }
    for (uint32_t port : scripts->m_arrComPorts)
        m_pLockLists->AddPortLock(port);
    auto pool = std::make_shared<CRexxPoolInfo>(scripts->m_arrComPorts);
    std::lock_guard lock(m_lockPool);
    m_pPool = std::move(pool);
    return true;
}

std::shared_ptr<CRexxPoolInfo> CRexxMgr::GetRexxPoolInfo() const
{
    std::lock_guard lock(m_lockPool);
    return m_pPool;
}

std::string CRexxMgr::FindQueueUser(const CRexxQueue& queue) const
{
    std::lock_guard lock(m_lockScripts);
    for (const CRexx* script : m_listScripts)
        if (script->IsCurrentRexxQueue(queue))
            return script->GetDisplayName();
    return {};
}

void CRexxMgr::ShutLocksAndQueues()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ShutLocksAndQueues");
    {
        std::lock_guard lock(m_lockPool);
        m_pPool.reset();
    }
    m_pQueueList->DestroyRexxQueue(nullptr);
    m_pQueueList->DropExternalNames();
}
