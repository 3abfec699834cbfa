/*
 * Keeps two lists of named locks, one for sessions and one for pool ports, with the public methods
 * of both going through the same private helpers. A claim runs through Acquire, a wait on the
 * entry's own mutex and one Update. The list's mutex guards the entries, their enabled flag and
 * waiter count here, and it is not held while an entry's mutex is released. Each list's count
 * follows every insertion and erasure, so the two must change together.
 */
#include "rexx/rexx_lock_lists.h"

#include "log/trace.h"

#include <algorithm>
#include <cstdio>

// A plain range test does not depend on the locale, so stored and looked-up names fold alike.
std::string ScriptLockUpper(std::string name)
{
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// The number is padded to two places with a blank, which then becomes a zero: 7 gives " 7", "07"
// and "REXXPOOL07"; 42 gives "REXXPOOL42".
std::string CRexxLockLists::PortLockName(uint32_t port)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%2u", port);
    // Keeps just two characters, so the port must be below 100; AddPortLock checks that before it
    // calls.
    std::string text(digits, 2);
    if (text[0] == ' ')
        text[0] = '0';
    return "REXXPOOL" + text;
}

// The caller must hold the list's lock, which is not taken here, and pass the name already in
// upper case. The shared pointer returned stays valid after the lock is dropped.
std::shared_ptr<ScriptLockInfo> CRexxLockLists::FindLocked(const List& list, const std::string& upper)
{
    // The first enabled entry: a session started again while its old lock
    // is still claimed has a new one beside the disabled one.
    for (const auto& entry : list.entries)
        if (entry->name == upper && entry->enabled)
            return entry;
    return nullptr;
}

// ---- Session locks ----

bool CRexxLockLists::AddSessionLock(const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::AddSessionLock");
    const std::string upper = ScriptLockUpper(sessionName);
    KVN_LOG(LOG_STATE, "Session name: %s", upper.c_str());
    if (upper.empty())
        return false;
    std::lock_guard lock(m_session.lock);
    // The search and the insertion share one hold of the lock, so two threads cannot both add the
    // name. A disabled entry of the same name does not count as a duplicate.
    if (FindLocked(m_session, upper))
        return false;
    m_session.entries.push_back(std::make_shared<ScriptLockInfo>(upper));
    ++m_session.count;
    KVN_LOG(LOG_STATE, "Added ScriptLockInfo: %s", upper.c_str());
    KVN_LOG(LOG_STATE, "m_nSessionLocks after addition: %d", m_session.count);
    return true;
}

bool CRexxLockLists::DisableSessionLock(const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::DisableSessionLock");
    const std::string upper = ScriptLockUpper(sessionName);
    std::lock_guard lock(m_session.lock);
    auto entry = FindLocked(m_session, upper);
    if (!entry)
        return false;
    // From here on FindLocked passes the entry over, so no new claim can start, while claims
    // already made run on. The last of them takes the entry off the list in Update; without claims
    // it stays until RemoveSessionLock.
    entry->enabled = 0;
    KVN_LOG(LOG_STATE, "Disabled ScriptLockInfo: %s", upper.c_str());
    return true;
}

bool CRexxLockLists::RemoveSessionLock(const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::RemoveSessionLock");
    const std::string upper = ScriptLockUpper(sessionName);
    if (upper.empty())
        return false;
    std::lock_guard lock(m_session.lock);
    // Matches by name alone, unlike FindLocked, because the entry has usually been disabled by
    // now. If an old and a new entry share the name, the one added first goes.
    auto it = std::find_if(m_session.entries.begin(), m_session.entries.end(),
                           [&](const auto& entry) { return entry->name == upper; });
    if (it == m_session.entries.end())
        return false;
    // Claims still holding or waiting keep the entry alive.
    m_session.entries.erase(it);
    --m_session.count;
    KVN_LOG(LOG_STATE, "Removed ScriptLockInfo: %s", upper.c_str());
    KVN_LOG(LOG_STATE, "m_nSessionLocks after removal: %d", m_session.count);
    return true;
}

// Makes no claim: the waiter count is unchanged, so the entry may be disabled or leave the list at
// any time after the return.
std::shared_ptr<ScriptLockInfo> CRexxLockLists::FindSessionLock(const std::string& name) const
{
    std::lock_guard lock(m_session.lock);
    return FindLocked(m_session, ScriptLockUpper(name));
}

// The count is raised in the same hold of the lock as the search, so the entry cannot be dropped
// as unclaimed in between. Each success must be matched by exactly one Update, even if the wait on
// the mutex fails.
std::shared_ptr<ScriptLockInfo> CRexxLockLists::Acquire(List& list, const std::string& name, int& code)
{
    std::lock_guard lock(list.lock);
    auto entry = FindLocked(list, ScriptLockUpper(name));
    if (!entry) {
        code = 4;
        return nullptr;
    }
    ++entry->waiterCount;
    code = 0;
    return entry;
}

std::shared_ptr<ScriptLockInfo> CRexxLockLists::AcquireSessionLock(const std::string& name, int& code)
{
    return Acquire(m_session, name, code);
}

// Ends one claim; release is false for a claim that never got the mutex. The sessions flag only
// chooses the log text.
bool CRexxLockLists::Update(List& list, const std::shared_ptr<ScriptLockInfo>& entry, bool release,
                            CScriptLock::Owner owner, bool sessions)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::UpdateLock");
    if (!entry)
        return false;
    if (release)
        entry->mutex.Release(owner);
    std::lock_guard lock(list.lock);
    // For a disabled entry with two claims, the first update goes from 2 to 1 and leaves it
    // listed; the second reaches 0 and removes it. An enabled entry stays at 0 for the next claim.
    if (--entry->waiterCount <= 0 && !entry->enabled) {
        entry->waiterCount = 0;
        // This very entry: a newer lock of the same name stays.
        auto it = std::find(list.entries.begin(), list.entries.end(), entry);
        // RemoveSessionLock may have taken the entry off already; the count must not go down a
        // second time then, and the result is still true.
        if (it != list.entries.end()) {
            list.entries.erase(it);
            --list.count;
            KVN_LOG(LOG_STATE, "Removed ScriptLockInfo: %s", entry->name.c_str());
            if (sessions)
                KVN_LOG(LOG_STATE, "m_nSessionLocks after removal: %d", list.count);
            else
                KVN_LOG(LOG_STATE, "m_nPortLocks after removal: %d", list.count);
        }
    }
    return true;
}

bool CRexxLockLists::UpdateSessionLock(const std::shared_ptr<ScriptLockInfo>& entry, bool release,
                                       CScriptLock::Owner owner)
{
    return Update(m_session, entry, release, owner, true);
}

// Only answers whether a release would be accepted; the hold itself is given back through Update.
// A null entry gives 4.
int CRexxLockLists::Release(const List& list, const std::shared_ptr<ScriptLockInfo>& entry)
{
    std::lock_guard lock(list.lock);
    return entry && list.count > 0 && entry->enabled ? 0 : 4;
}

int CRexxLockLists::ReleaseSessionLock(const std::shared_ptr<ScriptLockInfo>& entry) const
{
    return Release(m_session, entry);
}

// ---- Port locks ----

bool CRexxLockLists::AddPortLock(uint32_t port)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::AddPortLock");
    // Keeps names to two digits and so distinct for each port.
    if (port == 0 || port > 99) {
        KVN_LOG(LOG_ERROR, "Pool port out of range: %u", port);
        return false;
    }
    const std::string name = PortLockName(port);
    KVN_LOG(LOG_STATE, "Port name: %s", name.c_str());
    std::lock_guard lock(m_port.lock);
    if (FindLocked(m_port, name))
        return false;
    m_port.entries.push_back(std::make_shared<ScriptLockInfo>(name));
    ++m_port.count;
    KVN_LOG(LOG_STATE, "Added ScriptLockInfo: %s", name.c_str());
    KVN_LOG(LOG_STATE, "m_nPortLocks after addition: %d", m_port.count);
    return true;
}

// Takes the full lock name, in any case, not the port number. Unlike a session lock, a port lock
// with claims is refused and stays listed.
bool CRexxLockLists::RemovePortLock(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::RemovePortLock");
    const std::string upper = ScriptLockUpper(name);
    std::lock_guard lock(m_port.lock);
    auto entry = FindLocked(m_port, upper);
    if (!entry || entry->waiterCount > 0)
        return false;
    // The entry was found under this same hold of the lock, so the search cannot come back empty.
    m_port.entries.erase(std::find(m_port.entries.begin(), m_port.entries.end(), entry));
    --m_port.count;
    KVN_LOG(LOG_STATE, "Removed ScriptLockInfo: %s", upper.c_str());
    KVN_LOG(LOG_STATE, "m_nPortLocks after removal: %d", m_port.count);
    return true;
}

std::shared_ptr<ScriptLockInfo> CRexxLockLists::FindPortLock(const std::string& name) const
{
    std::lock_guard lock(m_port.lock);
    return FindLocked(m_port, ScriptLockUpper(name));
}

// The rules of Acquire hold here too: a success needs one UpdatePortLock.
std::shared_ptr<ScriptLockInfo> CRexxLockLists::AcquirePortLock(const std::string& name, int& code)
{
    return Acquire(m_port, name, code);
}

bool CRexxLockLists::UpdatePortLock(const std::shared_ptr<ScriptLockInfo>& entry, bool release,
                                    CScriptLock::Owner owner)
{
    return Update(m_port, entry, release, owner, false);
}

int CRexxLockLists::ReleasePortLock(const std::shared_ptr<ScriptLockInfo>& entry) const
{
    return Release(m_port, entry);
}

// Counts listed entries, including disabled ones whose claims have not ended.
int32_t CRexxLockLists::GetSessionLockCount() const
{
    std::lock_guard lock(m_session.lock);
    return m_session.count;
}

int32_t CRexxLockLists::GetPortLockCount() const
{
    std::lock_guard lock(m_port.lock);
    return m_port.count;
}
