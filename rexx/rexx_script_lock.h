#pragma once
// The scripts' advisory locks on host sessions and pooled COM ports.
//
// ScriptLockInfo: one lock of the REXX manager's lists, named by the host
// session ("SYSA") or the pool port ("REXXPOOL07"). Holding the lock is
// holding its owned mutex, by script (not by thread: a script's program and
// its end run on two threads). The entry is shared by its list and the
// claims on it, so a session removed while claimed lives on until the last
// claim has gone.
//
// CScriptLock: one claim of one script: the wait on (its cancel event, the
// entry's mutex) with a time-out, and whether the claim holds the mutex.
//
// Threads: the entry's enabled flag and waiter count change under the
// lock list's lock; a claim is used by the script's worker (the wait) and
// its message thread (cancel, and the release at the program's end).
#include "platform/event.h"
#include "platform/owned_mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct ScriptLockInfo {
    explicit ScriptLockInfo(std::string lockName) : name(std::move(lockName)) {}

    const std::string name; // upper case
    kvn::OwnedMutex mutex;
    int32_t enabled = 1;     // 0 once its session shuts down (under the list's lock)
    // Claims in progress: changed under the list's lock; atomic so that a
    // look from outside it (a status or a test) reads a whole value.
    std::atomic<int32_t> waiterCount{0};
};

enum : int32_t {
    SCRIPT_LOCK_PORT = 1,
    SCRIPT_LOCK_SESSION = 2,
};

class CScriptLock {
public:
    using Owner = kvn::OwnedMutex::Owner;

    // timeoutMs: -1 waits without limit.
    CScriptLock(int32_t kind, std::string name, std::shared_ptr<ScriptLockInfo> info, Owner owner, int32_t timeoutMs);
    // Gives back the claim's hold, if it has one.
    ~CScriptLock();
    CScriptLock(const CScriptLock&) = delete;
    CScriptLock& operator=(const CScriptLock&) = delete;

    // 0 cancelled, 1 held, 0x81 held after an abandoned hold, 258 time-out.
    uint32_t WaitOnResource();
    // Ends the wait (or the next one) with 0.
    void CancelLock();
    // The hold dropped as abandoned (the script ended): the next claimer
    // gets 0x81.
    void AbandonHold();

    int32_t GetKind() const { return m_nKind; }
    const std::string& GetName() const { return m_strName; }
    const std::shared_ptr<ScriptLockInfo>& GetInfo() const { return m_pInfo; }
    int32_t GetTimeout() const { return m_nTimeout; }
    bool IsHeld() const { return m_bHeld.load(); }

private:
    const int32_t m_nKind;
    const std::shared_ptr<ScriptLockInfo> m_pInfo;
    const int32_t m_nTimeout;
    kvn::Event m_evCancel{false};
    const std::string m_strName;
    const Owner m_owner;
    std::atomic<bool> m_bHeld{false};
};
