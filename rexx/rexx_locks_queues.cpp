// CRexx's locks and queues: the script's claims (CRexxScriptLocks) and its
// view of the queues (CRexxScriptQueues), on the manager's shared lists.
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"

void CRexx::MakeLocksAndQueues()
{
    CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
    std::shared_ptr<CRexxLockLists> locks = mgr ? mgr->LockLists() : nullptr;
    std::shared_ptr<CRexxQueueList> queues = mgr ? mgr->QueueList() : nullptr;
    m_pLocks = std::make_shared<CRexxScriptLocks>(std::move(locks), m_strDisplayName);
    CRexxQueueList::InUseCheck inUse;
    if (mgr)
        inUse = [mgr](const CRexxQueue& queue) { return mgr->FindQueueUser(queue); };
    m_pQueues = std::make_shared<CRexxScriptQueues>(std::move(queues), std::move(inUse), m_strDisplayName);
}

int CRexx::KvnLock(const std::string& name, int32_t timeoutMs)
{
    // The script may be detached and deleted while the claim waits: the
    // call keeps the claims alive and touches nothing of the script after.
    const std::shared_ptr<CRexxScriptLocks> locks = m_pLocks;
    return locks ? locks->KvnLock(name, timeoutMs) : 4;
}

int CRexx::KvnUnLock(const std::string& name)
{
    return m_pLocks ? m_pLocks->KvnUnLock(name) : 4;
}

void CRexx::DestroyLocks()
{
    if (m_pLocks)
        m_pLocks->EndLocks();
}

void CRexx::CancelLocks()
{
    if (m_pLocks)
        m_pLocks->CancelLocks();
}

bool CRexx::IsCurrentRexxQueue(const CRexxQueue& queue) const
{
    return m_pQueues && m_pQueues->IsCurrentQueue(queue);
}

int CRexx::KvnRxqueueGet(std::string& name)
{
    return m_pQueues ? m_pQueues->KvnRxqueueGet(name) : 0;
}

int CRexx::KvnRxqueueSet(const std::string& name, std::string& previous)
{
    return m_pQueues ? m_pQueues->KvnRxqueueSet(name, previous) : 0;
}

int CRexx::KvnRxqueueCreate(const std::string& name, std::string& actual)
{
    return m_pQueues ? m_pQueues->KvnRxqueueCreate(name, actual) : 0;
}

int CRexx::KvnRxqueueDelete(const std::string& name)
{
    return m_pQueues ? m_pQueues->KvnRxqueueDelete(name) : 9;
}

int CRexx::KvnRxqueueExists(const std::string& name)
{
    return m_pQueues ? m_pQueues->KvnRxqueueExists(name) : 1;
}

int CRexx::KvnRxqueuePurge(const std::string& name)
{
    return m_pQueues ? m_pQueues->KvnRxqueuePurge(name) : 0;
}

int CRexx::KvnRxqueueExternal(const std::string& name)
{
    return m_pQueues ? m_pQueues->KvnRxqueueExternal(name) : 0;
}
