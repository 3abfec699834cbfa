#pragma once
// CRexxLockLists: the REXX manager's session-lock and port-lock lists (in
// order of addition), each under its own lock. The host manager adds a
// session's lock when the session has started, disables it while the
// session shuts down and removes it when the session is destroyed; the
// manager adds one lock per pool port ("REXXPOOLnn") at its start. Names
// are upper-cased on entry.
//
// A claim acquires an entry (its waiter count goes up), waits on its mutex
// outside every lock, then updates the entry (the count goes down; a
// disabled entry left without claims leaves the list). Entries are shared:
// one removed while claimed is freed with its last claim.
//
// Threads: any (the host manager, the REXX manager, scripts' threads).
#include "rexx/rexx_script_lock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CRexxLockLists {
public:
    CRexxLockLists() = default;
    CRexxLockLists(const CRexxLockLists&) = delete;
    CRexxLockLists& operator=(const CRexxLockLists&) = delete;

    // ---- Session locks ----
    // False when an enabled lock of that name is listed already.
    bool AddSessionLock(const std::string& sessionName);
    // True when an enabled lock was disabled.
    bool DisableSessionLock(const std::string& sessionName);
    // True when the first entry of that name was removed.
    bool RemoveSessionLock(const std::string& sessionName);
    // The enabled entry of that name, or null.
    std::shared_ptr<ScriptLockInfo> FindSessionLock(const std::string& name) const;
    // The enabled entry with its waiter count raised and code 0; else null
    // and code 4.
    std::shared_ptr<ScriptLockInfo> AcquireSessionLock(const std::string& name, int& code);
    // A claim ended: release (owner's hold given back) when asked, waiter
    // count down; a disabled entry without claims leaves the list.
    bool UpdateSessionLock(const std::shared_ptr<ScriptLockInfo>& entry, bool release, CScriptLock::Owner owner);
    // 0 when the entry is given, locks exist and it is enabled; else 4.
    // Releases nothing itself.
    int ReleaseSessionLock(const std::shared_ptr<ScriptLockInfo>& entry) const;

    // ---- Port locks ----
    // "REXXPOOL" and the port in two digits; false when listed already or
    // the port is not 1 to 99.
    bool AddPortLock(uint32_t port);
    // True when an enabled port lock without claims was removed.
    bool RemovePortLock(const std::string& name);
    std::shared_ptr<ScriptLockInfo> FindPortLock(const std::string& name) const;
    std::shared_ptr<ScriptLockInfo> AcquirePortLock(const std::string& name, int& code);
    bool UpdatePortLock(const std::shared_ptr<ScriptLockInfo>& entry, bool release, CScriptLock::Owner owner);
    int ReleasePortLock(const std::shared_ptr<ScriptLockInfo>& entry) const;

    static std::string PortLockName(uint32_t port);
    int32_t GetSessionLockCount() const;
    int32_t GetPortLockCount() const;

private:
    struct List {
        mutable std::mutex lock;
        int32_t count = 0;
        std::vector<std::shared_ptr<ScriptLockInfo>> entries;
    };
    static std::shared_ptr<ScriptLockInfo> FindLocked(const List& list, const std::string& upper);
    static std::shared_ptr<ScriptLockInfo> Acquire(List& list, const std::string& name, int& code);
    static bool Update(List& list, const std::shared_ptr<ScriptLockInfo>& entry, bool release,
                       CScriptLock::Owner owner, bool sessions);
    static int Release(const List& list, const std::shared_ptr<ScriptLockInfo>& entry);

    List m_session;
    List m_port;
};

// The name in upper case (bytes outside a..z unchanged).
std::string ScriptLockUpper(std::string name);
