#pragma once
// CServerDescriptor: one configured server connection. Its stored fields
// (name, description, the three Enable settings and the connection) live in
// kvclient.dat; its run-time fields describe the connection while the
// server is connected, with the server's sessions and users.
//
// Created, changed and deleted on the main thread; the client manager's
// thread reads the stored fields while it connects.
#include "client/server_connection.h"
#include "client/session_descriptor.h"
#include "client/ui_handle.h"
#include "client/user_descriptor.h"
#include "config/archive.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CAcpBuf;
class CAcpUserStatus;
namespace kvn {
class MessageQueue;
}
class CCommHandler;
struct AcpUserContext;

// Connection states of a server.
enum : uint32_t {
    SVRSTATE_DISCONNECTED = 1,
    SVRSTATE_DIALBACK = 5,
    SVRSTATE_LOGGEDON = 6,
    SVRSTATE_DISCONNECTING = 7,
};

// The binding of a running connection: the server and the link handler that
// serves it. The main window posts to the link only through PostImmediate and
// PostExtended: a link's to-server queue outlives the link and refuses posts
// once the link has ended, so a post racing the link's end fails instead of
// reaching a deleted link. The handler's address names the link (and is the
// post target of a test link that has no queue).
struct CServerConnectBind {
    CServerDescriptor* m_pServer = nullptr;
    CCommHandler* m_pHandler = nullptr;
    std::shared_ptr<kvn::MessageQueue> m_toServerQueue;

    // False when the link has ended (nothing queued).
    bool PostImmediate(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) const;
    // Takes the message in every case: released when it cannot be queued.
    bool PostExtended(uint32_t messageId, CAcpBuf* message) const;
};

class CServerDescriptor : public CObject {
    KVN_DECLARE_SERIAL(CServerDescriptor)
public:
    static constexpr uint32_t kVersion = 3;

    CServerDescriptor() = default;
    ~CServerDescriptor() override;
    CServerDescriptor(const CServerDescriptor&) = delete;
    CServerDescriptor& operator=(const CServerDescriptor&) = delete;

    // Own version, name, description, the Enable settings (Auto Connect
    // from own version 3, Auto Logon and Auto Select from 2), connection
    // (a null record for none).
    void Serialize(CArchive& ar) override;
    // Copies the stored fields (a connection of another kind replaces this
    // one's); the run-time fields stay.
    virtual CServerDescriptor& Copy(const CServerDescriptor& other);
    CServerDescriptor& Assign(const CServerDescriptor& other) { return Copy(other); }

    // Deletes every session, the connection and the users; true.
    bool Destroy();
    // Deletes every user; false when there is none.
    bool DestroyUsers();

    CSessionDescriptor* GetSession(const std::string& name) const;
    CSessionDescriptor* GetSessionByTreeItem(const void* treeItem) const;
    CSessionDescriptor* GetSession(uint32_t hSession) const;
    CSessionDescriptor* AddSession(const std::string& name, uint32_t hSession);
    // Removes and destroys the session and lowers the session count; false
    // when it is not this server's.
    bool DeleteSession(const CSessionDescriptor* session);

    // Null, and the old descriptor kept, when the handle is already listed.
    CUserDescriptor* AddUser(const AcpUserContext& context);
    CUserDescriptor* GetUser(uint32_t hUser) const;
    // User ids compare ignoring case.
    CUserDescriptor* GetUser(const std::string& userId) const;
    bool DeleteUser(uint32_t hUser);
    // By the message's user state: 9 or 10 delete the user, 0 to 8, 11 and
    // 12 update it, anything above 12 changes nothing (true). False when no
    // user has the handle or the deletion failed.
    bool UpdateUser(const CAcpUserStatus& status);

    // A connect binding whose link handler is set.
    bool IsBound() const { return m_pConnectBind && m_pConnectBind->m_pHandler; }

    const std::string& GetName() const { return m_strName; }
    // Null when the descriptor has no connection (a copy of one without).
    CServerConnection* GetConnection() const { return m_pConnection.get(); }
    void SetConnection(std::unique_ptr<CServerConnection> connection) { m_pConnection = std::move(connection); }
    const std::vector<std::unique_ptr<CSessionDescriptor>>& GetSessions() const { return m_listSessions; }
    const std::vector<std::unique_ptr<CUserDescriptor>>& GetUsers() const { return m_listUsers; }

    // Run-time fields.
    uint32_t m_nServerVersion = 0;
    uint32_t m_nServerAcpVersion = 0;
    uint32_t m_nSysCfgVersion = 0;
    uint32_t m_nUserCfgVersion = 0;
    std::shared_ptr<CServerConnectBind> m_pConnectBind;
    std::string m_strTrueName; // the server's own name, from its connect response
    uint32_t m_hServer = 0;
    uint32_t m_hUser = 0;
    uint32_t m_nConnectState = SVRSTATE_DISCONNECTED;
    void* m_hTreeItem = nullptr; // the Servers and Sessions bar's item
    bool m_bConnected = false;
    bool m_bBusy = false;        // a connect, disconnect or dial-back is pending
    bool m_bCmdlineServer = false;
    bool m_bRegComplete = false;
    bool m_bMayChangeLogLevel = false;
    CUiHandle m_statusPanel;     // the server status panel, owned
    uint32_t m_nViewMenuId = 0;
    int32_t m_nSessions = 0;
    int32_t m_nUsers = 0;
    std::string m_strUserId;     // logon values; never stored in kvclient.dat
    std::string m_strPassword;
    uint32_t m_nRegAutoConnect = 0;
    uint32_t m_nRegAutoLogin = 0;
    // Set by the logon road when the server accepted this run's logon; the
    // registry stores a password only then.
    bool m_bLogonAccepted = false;
    // 1 when the server checks passwords against system accounts; from the
    // server's notice after a logon response (written by the link under its
    // connect binding's list lock).
    uint8_t m_byLogonType = 0;

    // Stored fields.
    uint32_t m_nVersion = kVersion;
    std::string m_strName;       // unique in the configuration, compared exactly
    std::string m_strDescription;
    uint32_t m_nEnableAutoConnect = 0;
    uint32_t m_nEnableAutoLogon = 0;
    uint32_t m_nEnableAutoSelect = 0;

private:
    std::unique_ptr<CServerConnection> m_pConnection;
    std::vector<std::unique_ptr<CSessionDescriptor>> m_listSessions;
    std::vector<std::unique_ptr<CUserDescriptor>> m_listUsers;
};
