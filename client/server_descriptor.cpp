/*
 * Keeps one server's sessions and users in two owning lists, stores and copies its configured
 * fields, and posts messages to the link of a running connection. AddSession and AddUser hand out
 * raw pointers into those lists, which stay usable until the entry is deleted, since growing a
 * list moves only the owning pointers. The counts m_nSessions and m_nUsers are adjusted by hand
 * beside each add and delete, so a new path that changes a list must change its count too.
 * UpdateUser builds on GetUser and DeleteUser to apply a status message.
 */
#include "client/server_descriptor.h"

#include "acp/acp_buf.h"
#include "acp/acp_msg_user.h"
#include "basui/comm_handler.h"
#include "config/config_util.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/message_queue.h"

#include <algorithm>
#include <strings.h>

// The schema number follows kVersion, but Serialize picks the field layout from the stored
// m_nVersion, so a new stored field needs both a higher kVersion and its own version test there.
KVN_IMPLEMENT_SERIAL(CServerDescriptor, CObject, VERSIONABLE_SCHEMA | CServerDescriptor::kVersion)

bool CServerConnectBind::PostImmediate(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) const
{
    // The queue, when set, decides alone: a refused post returns false without trying m_pHandler,
    // because the handler may already be gone by then.
    if (m_toServerQueue)
        return m_toServerQueue->post(messageId, wParam, static_cast<intptr_t>(lParam));
    return m_pHandler && m_pHandler->PostImmediateMessageToHandler(messageId, wParam, lParam);
}

bool CServerConnectBind::PostExtended(uint32_t messageId, CAcpBuf* message) const
{
    if (!message)
        return false;
    if (m_toServerQueue) {
        if (m_toServerQueue->post(messageId, reinterpret_cast<uintptr_t>(message), 0))
            return true;
        // The queue refused the message, so it still belongs to this method and is released here;
        // the caller must not touch it after either result.
        message->Release(1);
        return false;
    }
    if (m_pHandler)
        return m_pHandler->PostExtendedMessageToHandler(messageId, message);
    message->Release(1);
    return false;
}

CServerDescriptor::~CServerDescriptor()
{
    // Users first: they take themselves off the user-handle list.
    m_listUsers.clear();
    m_listSessions.clear();
}

void CServerDescriptor::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strName << m_strDescription << m_nEnableAutoConnect << m_nEnableAutoLogon
           << m_nEnableAutoSelect;
        ar.WriteObject(m_pConnection.get());
        return;
    }
    ar >> m_nVersion >> m_strName >> m_strDescription;
    // Reads in the order the storing branch writes. A version 1 record goes from the description
    // straight to the connection, a version 2 record has the logon and select settings but no auto
    // connect, and version 3 has all three. Settings absent from the record keep the values this
    // object already had.
    if (m_nVersion >= 3)
        ar >> m_nEnableAutoConnect;
    if (m_nVersion >= 2)
        ar >> m_nEnableAutoLogon >> m_nEnableAutoSelect;
    // A descriptor saved without a connection reads back without one, as it
    // was written; refusing it would lose the whole configuration.
    m_pConnection = ar.ReadObject<CServerConnection>();
    // Marks the object as current after an older record was read, so that the next store, which
    // writes all three settings, labels them with the matching version.
    m_nVersion = kVersion;
}

CServerDescriptor& CServerDescriptor::Copy(const CServerDescriptor& other)
{
    if (this == &other)
        return *this;
    const CServerConnection* theirs = other.m_pConnection.get();
    // A connection of the same class is kept and overwritten in place, so pointers from
    // GetConnection survive the copy; one of another class is dropped here and built anew below.
    if (m_pConnection && theirs && m_pConnection->GetRuntimeClass() != theirs->GetRuntimeClass())
        m_pConnection.reset();
    if (theirs) {
        if (!m_pConnection)
            m_pConnection = NewConnectionLike(theirs);
        if (m_pConnection)
            m_pConnection->Copy(*theirs);
    } else {
        m_pConnection.reset();
    }
    m_strName = other.m_strName;
    m_strDescription = other.m_strDescription;
    m_nEnableAutoConnect = other.m_nEnableAutoConnect;
    m_nEnableAutoLogon = other.m_nEnableAutoLogon;
    m_nEnableAutoSelect = other.m_nEnableAutoSelect;
    return *this;
}

// Sessions go from the last added to the first, then the connection, then the users. The result of
// DestroyUsers is ignored, so a server without users still gives true.
bool CServerDescriptor::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::Destroy");
    while (!m_listSessions.empty()) {
        m_listSessions.pop_back();
        --m_nSessions;
    }
    m_pConnection.reset();
    DestroyUsers();
    return true;
}

bool CServerDescriptor::DestroyUsers()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::DestroyUsers");
    if (m_nUsers < 1)
        return false;
    for (auto& user : m_listUsers) {
        KVN_LOG(LOG_STATE, "Deleting User Descriptor: 0x%p for user: %s", static_cast<void*>(user.get()),
                kvn::EscapeForLog(user->m_strUserId).c_str());
        // Cleared before the user is destroyed, so its destructor finds no server to refer back
        // to. The emptied slots stay in the list until the clear below.
        user->m_pServer = nullptr;
        user.reset();
        --m_nUsers;
    }
    m_listUsers.clear();
    return true;
}

CSessionDescriptor* CServerDescriptor::GetSession(const std::string& name) const
{
    for (const auto& session : m_listSessions)
        if (session->m_strName == name)
            return session.get();
    return nullptr;
}

// A null treeItem matches the first session whose m_hTreeItem is still at its null default.
CSessionDescriptor* CServerDescriptor::GetSessionByTreeItem(const void* treeItem) const
{
    for (const auto& session : m_listSessions)
        if (session->m_hTreeItem == treeItem)
            return session.get();
    return nullptr;
}

CSessionDescriptor* CServerDescriptor::GetSession(uint32_t hSession) const
{
    for (const auto& session : m_listSessions)
        if (session->m_hSession == hSession)
            return session.get();
    return nullptr;
}

CSessionDescriptor* CServerDescriptor::AddSession(const std::string& name, uint32_t hSession)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::AddSession");
    const std::string server = kvn::EscapeForLog(m_strName);
    const std::string session = kvn::EscapeForLog(name);
    KVN_LOG(LOG_STATE, "Adding session. Server Name: %s SessionName: %s hSession: %d", server.c_str(),
            session.c_str(), hSession);
    // Neither name nor handle is checked against the list; with duplicates, the lookups return the
    // session added first.
    m_listSessions.push_back(std::make_unique<CSessionDescriptor>(this, name, hSession));
    ++m_nSessions;
    KVN_LOG(LOG_TRACE, "Added session entry. Server Name: %s SessionName: %s hSession: %d", server.c_str(),
            session.c_str(), hSession);
    return m_listSessions.back().get();
}

bool CServerDescriptor::DeleteSession(const CSessionDescriptor* session)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::DeleteSession");
    for (auto it = m_listSessions.begin(); it != m_listSessions.end(); ++it) {
        // Compares addresses without reading through the argument, so null simply gives false.
        // After true, the caller's pointer is dangling.
        if (it->get() == session) {
            m_listSessions.erase(it);
            --m_nSessions;
            return true;
        }
    }
    return false;
}

CUserDescriptor* CServerDescriptor::AddUser(const AcpUserContext& context)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::AddUser");
    // Only the handle must be unique: the same user id under two handles makes two entries, and
    // the lookup by id returns the earlier one.
    if (GetUser(context.hUser)) {
        KVN_LOG(LOG_TRACE, "User entry already exists. hUser: %d hszUserID: %s", context.hUser,
                kvn::EscapeForLog(context.userId).c_str());
        return nullptr;
    }
    m_listUsers.push_back(std::make_unique<CUserDescriptor>(this, context));
    ++m_nUsers;
    CUserDescriptor* user = m_listUsers.back().get();
    KVN_LOG(LOG_STATE, "Added User Descriptor: 0x%p for user: %s", static_cast<void*>(user),
            kvn::EscapeForLog(user->m_strUserId).c_str());
    return user;
}

CUserDescriptor* CServerDescriptor::GetUser(uint32_t hUser) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::GetUser");
    for (const auto& user : m_listUsers) {
        if (user->m_hUser == hUser) {
            KVN_LOG(LOG_STATE, "Found user for handle %d: %s", hUser, kvn::EscapeForLog(user->m_strUserId).c_str());
            return user.get();
        }
    }
    KVN_LOG(LOG_STATE, "User for handle %d not found", hUser);
    return nullptr;
}

CUserDescriptor* CServerDescriptor::GetUser(const std::string& userId) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::GetUser");
    const std::string shown = kvn::EscapeForLog(userId);
    for (const auto& user : m_listUsers) {
        // The size test comes first because strcasecmp stops at a zero byte: "JANE" matches
        // "jane", but not a longer id that merely continues after an embedded zero.
        if (user->m_strUserId.size() == userId.size() && ::strcasecmp(user->m_strUserId.c_str(), userId.c_str()) == 0) {
            KVN_LOG(LOG_STATE, "Found user %s", shown.c_str());
            return user.get();
        }
    }
    KVN_LOG(LOG_STATE, "User %s not found", shown.c_str());
    return nullptr;
}

bool CServerDescriptor::DeleteUser(uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::DeleteUser");
    const auto it = std::find_if(m_listUsers.begin(), m_listUsers.end(),
                                 [hUser](const auto& user) { return user->m_hUser == hUser; });
    if (it == m_listUsers.end()) {
        KVN_LOG(LOG_STATE, "User for handle %d not found", hUser);
        return false;
    }
    // Taken out of the list before it is destroyed, so the list holds no empty slot while the
    // destructor runs.
    std::unique_ptr<CUserDescriptor> user = std::move(*it);
    m_listUsers.erase(it);
    const std::string shown = kvn::EscapeForLog(user->m_strUserId);
    KVN_LOG(LOG_STATE, "Found user for handle %d: %s", hUser, shown.c_str());
    KVN_LOG(LOG_STATE, "Deleting User Descriptor: 0x%p for user: %s", static_cast<void*>(user.get()), shown.c_str());
    user->m_pServer = nullptr;
    user.reset();
    --m_nUsers;
    return true;
}

bool CServerDescriptor::UpdateUser(const CAcpUserStatus& status)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CServerDescriptor::UpdateUser");
    const uint32_t hUser = status.GetUserHandle();
    CUserDescriptor* user = GetUser(hUser);
    if (!user) {
        KVN_LOG(LOG_STATE, "User for handle %d not found. Update not peformed.", hUser);
        return false;
    }
    const uint32_t state = status.GetClientState();
    if (state > 12)
        return true;
    // Copied now because DeleteUser destroys the descriptor, and the log line after it still needs
    // the id.
    const std::string shown = kvn::EscapeForLog(user->m_strUserId);
    if (state == 9 || state == 10) {
        if (!DeleteUser(hUser))
            return false;
        KVN_LOG(LOG_STATE, "User descriptor for user %s deleted.", shown.c_str());
        return true;
    }
    user->UpdateUser(status);
    KVN_LOG(LOG_STATE, "User descriptor for user %s updated.", shown.c_str());
    return true;
}
