#pragma once
// CHostSessionList: the host manager's sessions and their handles. Only the
// host manager's thread changes the list (under the exclusive lock); readers
// on other threads (scripts looking a session up by name) take the shared
// lock and get a reference that keeps the session alive after the manager
// has removed it, so no reader ever sees a deleted session.
//
// Handles run from 1 to 32000; after 32000 the count restarts at 1 and skips
// the handles still in use.
#include "host/host_session.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

class CHostSessionList {
public:
    static constexpr int kMaxHandle = 32000;

    // Gives the session a new handle and appends it; returns the handle
    // (0 when none is free).
    int AddSession(std::shared_ptr<IHostSession> session);
    // Removes the session; returns its handle, 0 when it was not listed.
    int RemoveSession(const IHostSession* session);

    std::shared_ptr<IHostSession> GetSession(int handle) const;
    // The session named so, ignoring case; none for an empty name.
    std::shared_ptr<IHostSession> GetEmulPointer(const std::string& name) const;
    // The listed session whose message key came in a message, or none when
    // it is no longer listed.
    std::shared_ptr<IHostSession> Find(const void* messageKey) const;
    // The sessions in list order.
    std::vector<std::shared_ptr<IHostSession>> Snapshot() const;
    int Count() const;
    bool IsEmpty() const { return Count() == 0; }
    void Clear();

private:
    int CreateSessionHandle();
    bool HandleInUse(int handle) const;

    mutable std::shared_mutex m_lock;
    std::vector<std::shared_ptr<IHostSession>> m_listEmul;
    int m_nNextHandle = 0; // last handle given
    bool m_bWrapped = false;
};
