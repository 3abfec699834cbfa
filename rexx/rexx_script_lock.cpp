/*
 * Takes, cancels and gives back one script's hold on a shared lock entry. WaitOnResource notes in
 * m_bHeld whether the wait took the mutex. The destructor and AbandonHold both swap that flag to
 * false before they touch the mutex, so a hold is given back once, by whichever comes first.
 */
#include "rexx/rexx_script_lock.h"

#include "log/trace.h"
#include "platform/message_queue.h"

#include <utility>

CScriptLock::CScriptLock(int32_t kind, std::string name, std::shared_ptr<ScriptLockInfo> info, Owner owner,
                         int32_t timeoutMs)
    : m_nKind(kind), m_pInfo(std::move(info)), m_nTimeout(timeoutMs), m_strName(std::move(name)), m_owner(owner)
{
}

CScriptLock::~CScriptLock()
{
    KVN_TRACE(TRACE_MASK_REXX, "CScriptLock::~CScriptLock");
    KVN_LOG(LOG_STATE, "Freeing lock for session: %s", m_strName.c_str());
    // Only this claim's own hold: a claim that never got the mutex must not
    // give back an earlier claim of the same script.
    if (m_bHeld.exchange(false) && m_pInfo)
        m_pInfo->mutex.Release(m_owner);
}

uint32_t CScriptLock::WaitOnResource()
{
    KVN_TRACE(TRACE_MASK_REXX, "CScriptLock::WaitOnResource");
    KVN_LOG(LOG_STATE, "Lock entering. CScriptLock: %p: Resource Name: %s", static_cast<void*>(this),
            m_strName.c_str());
    // Any negative time-out becomes the endless wait; 0 and above are passed on unchanged.
    const uint32_t timeout = m_nTimeout < 0 ? kvn::kWaitForever : static_cast<uint32_t>(m_nTimeout);
    const uint32_t result = m_pInfo->mutex.Wait(m_owner, &m_evCancel, timeout);
    // An abandoned mutex has been taken all the same, so it must count as held or nobody would
    // give it back.
    if (result == kvn::OwnedMutex::kWaitTaken || result == kvn::OwnedMutex::kWaitAbandoned)
        m_bHeld = true;
    KVN_LOG(LOG_STATE, "Lock exited. CScriptLock: %p: Resource Name: %s dwRet: %u", static_cast<void*>(this),
            m_strName.c_str(), result);
    return result;
}

void CScriptLock::CancelLock()
{
    m_evCancel.set();
}

void CScriptLock::AbandonHold()
{
    if (m_bHeld.exchange(false) && m_pInfo)
        m_pInfo->mutex.Abandon(m_owner);
}
