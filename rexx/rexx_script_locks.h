#pragma once
// CRexxScriptLocks: the locks one script claims and holds (KVN_LOCK,
// KVN_UNLOCK). A claim is listed from the start of its wait; holds belong
// to the script (its owner id), so the release at the program's end, which
// runs on the script's message thread, really gives them back.
//
// The script keeps this object by shared_ptr and so does a KVN_LOCK call
// while it waits: a script detached meanwhile (a slow stop) may be gone
// when the wait ends. Its end (EndLocks) cancels such a wait and leaves the
// claim to the waiting thread, which then gives back whatever it took and
// touches nothing else.
//
// Threads: KvnLock and KvnUnLock on the script's worker; CancelLocks (a
// halt) and EndLocks (the program's end) on its message thread; the lists
// under m_lock, the waits outside it.
#include "rexx/rexx_lock_lists.h"
#include "rexx/rexx_script_lock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CRexxScriptLocks {
public:
    CRexxScriptLocks(std::shared_ptr<CRexxLockLists> lists, std::string scriptName);
    ~CRexxScriptLocks();
    CRexxScriptLocks(const CRexxScriptLocks&) = delete;
    CRexxScriptLocks& operator=(const CRexxScriptLocks&) = delete;

    // 0 held, 1 not held (time-out, cancel, a halt, a time-out below -1),
    // 4 no such lock. timeoutMs -1 waits without limit.
    int KvnLock(const std::string& name, int32_t timeoutMs);
    // 0 released ("ALL": every lock), 4 not held.
    int KvnUnLock(const std::string& name);
    // Gives back every lock held (the next claimer gets 0x81); a claim
    // still waiting is cancelled and left to its thread.
    void DestroyLocks();
    // Ends every wait; later claims do not wait at all.
    void CancelLocks();
    // The program has ended: every lock is given back and later claims are
    // refused.
    void EndLocks();

    std::shared_ptr<CScriptLock> FindSessionLockHeld(const std::string& name) const;
    std::shared_ptr<CScriptLock> FindPortLockHeld(const std::string& name) const;
    int32_t GetSessionLockCount() const;
    int32_t GetPortLockCount() const;
    CScriptLock::Owner GetOwner() const { return m_owner; }

private:
    using Claims = std::vector<std::shared_ptr<CScriptLock>>;
    static std::shared_ptr<CScriptLock> FindHeld(const Claims& claims, const std::string& upper);
    void DestroyLocked(); // under m_lock
    bool Unlist(const std::shared_ptr<CScriptLock>& claim); // under m_lock

    const std::shared_ptr<CRexxLockLists> m_pLists;
    const std::string m_strScriptName;
    const CScriptLock::Owner m_owner;

    mutable std::mutex m_lock;
    int32_t m_nSessionLocks = 0;
    int32_t m_nPortLocks = 0;
    Claims m_sessionLocks;
    Claims m_portLocks;
    Claims m_waiting;           // listed claims still in their wait
    bool m_bCancelIssued = false; // no claim waits any more
};
