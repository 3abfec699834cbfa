/*
 * Keeps the books on the session and port locks of one script. KvnLock gets the shared entry from
 * the manager's lists, lists a claim by kind and in m_waiting, waits without m_lock and then looks
 * whether the claim is still in m_waiting. That list decides who finishes a claim: DestroyLocked
 * empties it, and a waiting thread that no longer finds its claim there cleans up alone. The kind
 * lists and their counters change together under m_lock.
 */
#include "rexx/rexx_script_locks.h"

#include "log/trace.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// Owner ids are never reused, so a hold can never be mistaken for a later
// script's.
std::atomic<CScriptLock::Owner> s_nextOwner{1};

// Searching backwards from position 0 tests the prefix only: "REXXPOOL07" is a port, "MYREXXPOOL1"
// a session. The name must be in upper case already.
bool IsPortLockName(const std::string& upper)
{
    return upper.rfind("REXXPOOL", 0) == 0;
}

// Compares pointers, so two claims on the same name stay distinct. For m_waiting, false means that
// the script's locks were destroyed during the wait.
bool Remove(std::vector<std::shared_ptr<CScriptLock>>& claims, const std::shared_ptr<CScriptLock>& claim)
{
    auto it = std::find(claims.begin(), claims.end(), claim);
    if (it == claims.end())
        return false;
    claims.erase(it);
    return true;
}

} // namespace

CRexxScriptLocks::CRexxScriptLocks(std::shared_ptr<CRexxLockLists> lists, std::string scriptName)
    : m_pLists(std::move(lists)), m_strScriptName(std::move(scriptName)), m_owner(s_nextOwner.fetch_add(1))
{
}

CRexxScriptLocks::~CRexxScriptLocks()
{
    std::lock_guard lock(m_lock);
    DestroyLocked();
}

int CRexxScriptLocks::KvnLock(const std::string& name, int32_t timeoutMs)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnLock");
    KVN_LOG(LOG_STATE, "Lock requested on: %s nTimeOut: %d by: %s", name.c_str(), timeoutMs, m_strScriptName.c_str());
    if (name.empty() || !m_pLists)
        return 4;
    const std::string upper = ScriptLockUpper(name);
    const bool port = IsPortLockName(upper);
    int code = 0;
    std::shared_ptr<ScriptLockInfo> entry =
        port ? m_pLists->AcquirePortLock(upper, code) : m_pLists->AcquireSessionLock(upper, code);
    if (!entry)
        return 4;
    // Each way out after a successful acquire calls this once with false; a new early return has
    // to do the same.
    auto update = [&](bool release) {
        if (port)
            m_pLists->UpdatePortLock(entry, release, m_owner);
        else
            m_pLists->UpdateSessionLock(entry, release, m_owner);
    };
    if (timeoutMs < -1) {
        KVN_LOG(LOG_TRACE, "Invalid time-out: %d", timeoutMs);
        update(false);
        return 1;
    }
    auto claim = std::make_shared<CScriptLock>(port ? SCRIPT_LOCK_PORT : SCRIPT_LOCK_SESSION, entry->name, entry,
                                               m_owner, timeoutMs);
    {
        // The cancel check and the listing share one hold of m_lock. A halt therefore either sets
        // the flag first and the claim is refused here, or comes later and finds the claim in
        // m_waiting.
        std::lock_guard lock(m_lock);
        if (m_bCancelIssued) {
            // A halt came before the claim was listed: no wait at all.
            KVN_LOG(LOG_TRACE, "Lock wait cancelled before it began: %s", upper.c_str());
            update(false);
            return 1;
        }
        if (port) {
            m_portLocks.push_back(claim);
            ++m_nPortLocks;
        } else {
            m_sessionLocks.push_back(claim);
            ++m_nSessionLocks;
        }
        m_waiting.push_back(claim);
    }
    // Waits without m_lock, otherwise CancelLocks and EndLocks could not get in to cancel the
    // claim.
    const uint32_t result = claim->WaitOnResource();
    // A cancelled wait took nothing, so it has nothing to give back.
    update(false);
    const bool held = result == kvn::OwnedMutex::kWaitTaken || result == kvn::OwnedMutex::kWaitAbandoned;
    std::lock_guard lock(m_lock);
    if (!Remove(m_waiting, claim)) {
        // The program ended meanwhile: the claim is this thread's alone.
        KVN_LOG(LOG_TRACE, "Lock claim ended after the script's end: %s", upper.c_str());
        // If the wait won the mutex in spite of the cancel, the hold is dropped as abandoned; if
        // not, this does nothing. The lists and counters were already cleared by DestroyLocked.
        claim->AbandonHold();
        return 1;
    }
    // A held claim stays in its kind list, where KvnUnLock finds it later.
    if (held)
        return 0;
    Unlist(claim);
    return 1;
}

// Lowers the counter only when the claim was really listed, which keeps each count equal to the
// size of its list.
bool CRexxScriptLocks::Unlist(const std::shared_ptr<CScriptLock>& claim)
{
    if (claim->GetKind() == SCRIPT_LOCK_PORT) {
        if (!Remove(m_portLocks, claim))
            return false;
        --m_nPortLocks;
    } else {
        if (!Remove(m_sessionLocks, claim))
            return false;
        --m_nSessionLocks;
    }
    return true;
}

int CRexxScriptLocks::KvnUnLock(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnUnLock");
    KVN_LOG(LOG_STATE, "Unlock requested on: %s by: %s", name.c_str(), m_strScriptName.c_str());
    if (name.empty())
        return 4;
    const std::string upper = ScriptLockUpper(name);
    if (upper == "ALL") {
        // Answers 0 even when the script holds nothing, and leaves the mutexes abandoned, whereas
        // unlocking a single name releases normally.
        DestroyLocks();
        return 0;
    }
    std::shared_ptr<CScriptLock> claim;
    {
        std::lock_guard lock(m_lock);
        const bool port = IsPortLockName(upper);
        claim = FindHeld(port ? m_portLocks : m_sessionLocks, upper);
        if (!claim)
            return 4;
        if (port)
            m_pLists->ReleasePortLock(claim->GetInfo());
        else
            m_pLists->ReleaseSessionLock(claim->GetInfo());
        // Only the list's reference goes here. The mutex is released with the last shared_ptr, so
        // a pointer from FindSessionLockHeld or FindPortLockHeld that is still kept delays it.
        Unlist(claim);
    }
    // The claim's end gives its hold back.
    claim.reset();
    return 0;
}

// IsHeld passes over claims still waiting under the same name. With two held claims on "SYSA", the
// first unlock takes the newer, the second the older, and a third gets 4.
std::shared_ptr<CScriptLock> CRexxScriptLocks::FindHeld(const Claims& claims, const std::string& upper)
{
    // The latest hold of that name: each KVN_UNLOCK gives back one claim.
    for (auto it = claims.rbegin(); it != claims.rend(); ++it)
        if ((*it)->GetName() == upper && (*it)->IsHeld())
            return *it;
    return nullptr;
}

void CRexxScriptLocks::DestroyLocked()
{
    for (Claims* claims : {&m_sessionLocks, &m_portLocks}) {
        for (const auto& claim : *claims) {
            if (std::find(m_waiting.begin(), m_waiting.end(), claim) != m_waiting.end()) {
                // Still waiting on another thread: it ends there.
                claim->CancelLock();
                continue;
            }
            if (m_pLists) {
                if (claim->GetKind() == SCRIPT_LOCK_PORT)
                    m_pLists->ReleasePortLock(claim->GetInfo());
                else
                    m_pLists->ReleaseSessionLock(claim->GetInfo());
            }
            // A listed claim that is not in m_waiting is a held one, because KvnLock unlists a
            // failed claim under the same lock that ends its wait.
            claim->AbandonHold();
        }
        claims->clear();
    }
    m_waiting.clear();
    m_nSessionLocks = 0;
    m_nPortLocks = 0;
}

void CRexxScriptLocks::DestroyLocks()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DestroyLocks");
    KVN_LOG(LOG_STATE, "Destroying locks held by: %s", m_strScriptName.c_str());
    std::lock_guard lock(m_lock);
    DestroyLocked();
}

// Leaves held locks alone. The flag is never set back, so from then on this object grants no new
// claim.
void CRexxScriptLocks::CancelLocks()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::CancelLocks");
    KVN_LOG(LOG_STATE, "Cancelling locks held by: %s", m_strScriptName.c_str());
    std::lock_guard lock(m_lock);
    m_bCancelIssued = true;
    for (const auto& claim : m_waiting)
        claim->CancelLock();
}

void CRexxScriptLocks::EndLocks()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::EndLocks");
    std::lock_guard lock(m_lock);
    // Set under the same lock as the clearing below, so no new claim can be listed after the lists
    // were emptied.
    m_bCancelIssued = true;
    KVN_LOG(LOG_STATE, "Destroying locks held by: %s", m_strScriptName.c_str());
    DestroyLocked();
}

std::shared_ptr<CScriptLock> CRexxScriptLocks::FindSessionLockHeld(const std::string& name) const
{
    std::lock_guard lock(m_lock);
    return FindHeld(m_sessionLocks, ScriptLockUpper(name));
}

std::shared_ptr<CScriptLock> CRexxScriptLocks::FindPortLockHeld(const std::string& name) const
{
    std::lock_guard lock(m_lock);
    return FindHeld(m_portLocks, ScriptLockUpper(name));
}

// Counts listed claims, so one that is still waiting is included until its wait fails.
int32_t CRexxScriptLocks::GetSessionLockCount() const
{
    std::lock_guard lock(m_lock);
    return m_nSessionLocks;
}

int32_t CRexxScriptLocks::GetPortLockCount() const
{
    std::lock_guard lock(m_lock);
    return m_nPortLocks;
}
