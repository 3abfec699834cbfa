/*
 * Keeps the sessions in one vector guarded by a shared mutex and gives each a handle as it is
 * added. The public methods take the lock themselves; the handle helpers take none and count on
 * AddSession holding it exclusively. Lookups copy the shared_ptr out under the lock. A separate
 * list under its own mutex records which users are alive.
 */
#include "host/host_session_list.h"

#include "log/trace.h"

#include <algorithm>
#include <mutex>
#include <strings.h>

int CHostSessionList::AddSession(std::shared_ptr<IHostSession> session)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostSessionList::AddSession");
    std::unique_lock lock(m_lock);
    // The handle is chosen before the session joins the list, so whatever handle it already
    // carries does not count as in use.
    const int handle = CreateSessionHandle();
    session->SetSessionHandle(handle);
    KVN_LOG(LOG_STATE, "Added Session %d at CEmul: 0x%p", handle, static_cast<void*>(session.get()));
    m_listEmul.push_back(std::move(session));
    KVN_LOG(LOG_TRACE, "CEmul count:  %d", static_cast<int>(m_listEmul.size()));
    return handle;
}

int CHostSessionList::RemoveSession(const IHostSession* session)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostSessionList::RemoveSession");
    std::unique_lock lock(m_lock);
    KVN_LOG(LOG_STATE, "CEmul count: %d m_listEmul Count: %d", static_cast<int>(m_listEmul.size()),
            static_cast<int>(m_listEmul.size()));
    const auto it = std::find_if(m_listEmul.begin(), m_listEmul.end(),
                                 [session](const auto& s) { return s.get() == session; });
    if (it == m_listEmul.end())
        return 0;
    // Read before the erase, which may release the last reference and destroy the session.
    const int handle = (*it)->GetSessionHandle();
    KVN_LOG(LOG_TRACE, "Removed Session %d at CEmul: 0x%p", handle, static_cast<const void*>(session));
    m_listEmul.erase(it);
    return handle;
}

std::shared_ptr<IHostSession> CHostSessionList::GetSession(int handle) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostSessionList::GetSession");
    std::shared_lock lock(m_lock);
    for (const auto& s : m_listEmul) {
        if (s->GetSessionHandle() == handle) {
            KVN_LOG(LOG_STATE, "Found session %s with handle %d", s->GetSessionName().c_str(), handle);
            return s;
        }
    }
    KVN_LOG(LOG_STATE, "Session with handle %d not found", handle);
    return nullptr;
}

std::shared_ptr<IHostSession> CHostSessionList::GetEmulPointer(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostSessionList::GetEmulPointer");
    if (name.empty()) {
        KVN_LOG(LOG_TRACE, "Input session name empty");
        return nullptr;
    }
    std::shared_lock lock(m_lock);
    for (const auto& s : m_listEmul) {
        if (::strcasecmp(s->GetSessionName().c_str(), name.c_str()) == 0) {
            KVN_LOG(LOG_STATE, "Session %s found at CEmul: 0x%p", name.c_str(), static_cast<void*>(s.get()));
            return s;
        }
    }
    KVN_LOG(LOG_TRACE, "Session %s not found", name.c_str());
    return nullptr;
}

std::shared_ptr<IHostSession> CHostSessionList::Find(const void* messageKey) const
{
    std::shared_lock lock(m_lock);
    for (const auto& s : m_listEmul) {
        // The key is compared but not dereferenced, so one from a session already removed can be
        // passed in.
        if (s->MessageKey() == messageKey)
            return s;
    }
    return nullptr;
}

std::vector<std::shared_ptr<IHostSession>> CHostSessionList::Snapshot() const
{
    std::shared_lock lock(m_lock);
    return m_listEmul;
}

int CHostSessionList::Count() const
{
    std::shared_lock lock(m_lock);
    return static_cast<int>(m_listEmul.size());
}

void CHostSessionList::Clear()
{
    std::unique_lock lock(m_lock);
    // The handle count is not reset: if 7 was the last one given, the next session gets 8.
    m_listEmul.clear();
}

bool CHostSessionList::HandleInUse(int handle) const
{
    return std::any_of(m_listEmul.begin(), m_listEmul.end(),
                       [handle](const auto& s) { return s->GetSessionHandle() == handle; });
}

int CHostSessionList::CreateSessionHandle()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostSessionList::CreateSessionHandle");
    // The field holds the last handle given, so the first is 1; after 32000 the increment gives
    // 32001 and the count goes back to 1.
    if (++m_nNextHandle > kMaxHandle) {
        m_nNextHandle = 1;
        m_bWrapped = true;
    }
    // Before the first wrap each number is new, so the search is needed only afterwards.
    if (m_bWrapped && !m_listEmul.empty()) {
        // After a wrap the count skips the handles still in use, going once
        // round the whole range.
        for (int tried = 0; HandleInUse(m_nNextHandle); ++tried) {
            // With 1 and 2 in use after the wrap, the loop steps to 3 and ends. After 32000 steps
            // the count is back where it began and every handle was found in use.
            if (tried == kMaxHandle) {
                KVN_LOG(LOG_ERROR, "No Session handles available.");
                return 0;
            }
            m_nNextHandle = m_nNextHandle == kMaxHandle ? 1 : m_nNextHandle + 1;
        }
    }
    KVN_LOG(LOG_STATE, "Created Session handle: %d", m_nNextHandle);
    return m_nNextHandle;
}

// ---- Users alive for the host manager ----

namespace {

std::mutex& LiveUsersLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<IHostSessionUser*>& LiveUsers()
{
    static std::vector<IHostSessionUser*> users;
    return users;
}

} // namespace

void IHostSessionUser::Enlist(IHostSessionUser* user)
{
    std::lock_guard lock(LiveUsersLock());
    LiveUsers().push_back(user);
}

void IHostSessionUser::Delist(IHostSessionUser* user)
{
    std::lock_guard lock(LiveUsersLock());
    auto& users = LiveUsers();
    users.erase(std::remove(users.begin(), users.end(), user), users.end());
}

bool IHostSessionUser::WithLiveUser(IHostSessionUser* user, const std::function<void(IHostSessionUser&)>& use)
{
    // Held through the call of use: Delist in another thread blocks until use returns, so a user
    // that delists first in its destructor stays whole meanwhile. The mutex is not recursive, so
    // use must not call Enlist, Delist or WithLiveUser.
    std::lock_guard lock(LiveUsersLock());
    const auto& users = LiveUsers();
    if (std::find(users.begin(), users.end(), user) == users.end())
        return false;
    use(*user);
    return true;
}
