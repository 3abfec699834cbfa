/*
 * Tracks which queue is current for one script and carries out the queue functions against the
 * shared list. A null m_pCurrent stands for the script's own default queue, so returning to that
 * queue is a plain reset. Get and set work on this pointer under m_lock, while the other functions
 * hand over to the list and give a fixed answer when there is none.
 */
#include "rexx/rexx_script_queues.h"

#include "log/trace.h"

#include <utility>

CRexxScriptQueues::CRexxScriptQueues(std::shared_ptr<CRexxQueueList> list, CRexxQueueList::InUseCheck inUse,
                                     std::string scriptName)
    : m_pList(std::move(list)), m_inUse(std::move(inUse)), m_strScriptName(std::move(scriptName)),
      m_pDefault(std::make_shared<CRexxQueue>(CRexxQueueList::kDefaultQueue))
{
}

void CRexxScriptQueues::SetCurrentRexxQueue(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SetCurrentRexxQueue");
    // Without a list there are no named queues, so any name selects the default one. The match is
    // exact: "session" in lower case would go to the list as a named queue.
    if (name == CRexxQueueList::kDefaultQueue || !m_pList) {
        KVN_LOG(LOG_STATE, "Changing current Rexx Queue to default queue");
        std::lock_guard lock(m_lock);
        m_pCurrent.reset();
        return;
    }
    // Found or made before the script's lock is taken: the list's lock
    // comes first wherever both are held.
    std::shared_ptr<CRexxQueue> queue = m_pList->GetRexxQueue(name);
    std::lock_guard lock(m_lock);
    const std::string from = m_pCurrent ? m_pCurrent->GetName() : m_pDefault->GetName();
    KVN_LOG(LOG_STATE, "Changing currency from Rexx Queue %s to Rexx Queue %s", from.c_str(), queue->GetName().c_str());
    // The shared pointer keeps the queue object alive while it is current, whatever the list does
    // with its own reference.
    m_pCurrent = std::move(queue);
    if (!m_bStackNoted) {
        m_bStackNoted = true;
        KVN_LOG(LOG_INFO,
                "Script %s: the interpreter's PUSH, QUEUE and PULL stay on the script's own stack; "
                "queue %s is reached through the queue functions only",
                m_strScriptName.c_str(), m_pCurrent->GetName().c_str());
    }
}

std::string CRexxScriptQueues::GetCurrentRexxQueueName() const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::GetCurrentRexxQueueName");
    std::lock_guard lock(m_lock);
    if (!m_pCurrent) {
        KVN_LOG(LOG_STATE, "Current queue is unnamed queue: %s", m_pDefault->GetName().c_str());
        return m_pDefault->GetName();
    }
    KVN_LOG(LOG_STATE, "Current queue is named queue: %s", m_pCurrent->GetName().c_str());
    return m_pCurrent->GetName();
}

void CRexxScriptQueues::ForgetCurrentQueue()
{
    std::lock_guard lock(m_lock);
    m_pCurrent.reset();
}

// Compares addresses, not names. It is false for the default queue too, since m_pCurrent is null
// while that one is current.
bool CRexxScriptQueues::IsCurrentQueue(const CRexxQueue& queue) const
{
    std::lock_guard lock(m_lock);
    return m_pCurrent.get() == &queue;
}

int CRexxScriptQueues::KvnRxqueueGet(std::string& name) const
{
    name = GetCurrentRexxQueueName();
    return 0;
}

int CRexxScriptQueues::KvnRxqueueSet(const std::string& name, std::string& previous)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnRxqueueSet");
    // Read before the switch, or it would name the new queue. Both calls take m_lock themselves,
    // so it must not be held here.
    previous = GetCurrentRexxQueueName();
    KVN_LOG(LOG_STATE, "%s queue to become current: %s", m_strScriptName.c_str(), name.c_str());
    SetCurrentRexxQueue(name);
    return 0;
}

int CRexxScriptQueues::KvnRxqueueCreate(const std::string& name, std::string& actual)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnRxqueueCreate");
    if (name == CRexxQueueList::kDefaultQueue || !m_pList) {
        KVN_LOG(LOG_STATE, "Cannot create default queue: %s", name.c_str());
        actual = name;
        return 5;
    }
    // Answers 0 without looking at the list's outcome; the caller learns the name through actual.
    // The script's current queue stays as it was.
    m_pList->CreateRexxQueue(name, actual);
    return 0;
}

int CRexxScriptQueues::KvnRxqueueDelete(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnRxqueueDelete");
    if (name == CRexxQueueList::kDefaultQueue || !m_pList) {
        KVN_LOG(LOG_STATE, "%s cannot delete default queue: %s", m_strScriptName.c_str(), name.c_str());
        return 5;
    }
    // The script's own current queue counts as in use even when the
    // script is not (or no longer) in the manager's list.
    const CRexxQueueList::InUseCheck inUse = [this](const CRexxQueue& queue) {
        // The script's own use is looked at before the manager's check. IsCurrentQueue takes
        // m_lock, so DeleteRexxQueue must not be called with that lock held.
        if (IsCurrentQueue(queue))
            return m_strScriptName;
        return m_inUse ? m_inUse(queue) : std::string();
    };
    const int rc = m_pList->DeleteRexxQueue(name, inUse);
    KVN_LOG(LOG_STATE, "RexxMgr returned: %d", rc);
    return rc;
}

int CRexxScriptQueues::KvnRxqueueExists(const std::string& name)
{
    // Without a list only "SESSION" exists: 0 for that name, 1 for any other.
    return m_pList ? m_pList->ExistsRexxQueue(name) : (name == CRexxQueueList::kDefaultQueue ? 0 : 1);
}

// Answers 0 with or without a list, so the code does not tell whether anything was purged.
int CRexxScriptQueues::KvnRxqueuePurge(const std::string& name)
{
    if (m_pList)
        m_pList->PurgeRexxQueue(name);
    return 0;
}

// As with the purge, 0 says nothing about what the list did.
int CRexxScriptQueues::KvnRxqueueExternal(const std::string& name)
{
    if (m_pList)
        m_pList->ExternalRexxQueue(name);
    return 0;
}
