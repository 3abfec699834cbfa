#pragma once
// CUserControlDlg: the Users bar of the client's main window. One row per
// user connected to any logged-on server, with the user's state; beside the
// rows the list of active users the Send Message window offers as
// recipients. The popup disconnects the selected users (after
// CUserConfirmDlg) or opens a Send Message window addressed to them.
//
// Users are found by handle within their own server (the server's handler
// id), never across servers. The bar keeps the current row's link by
// handler id and looks the link up when it posts: a link that has ended
// gets nothing. Rows deleted while a walk over the selected rows runs (a
// status update, a link ending, a user list) move the walk's cursor so that
// it stays in step.
//
// Main (GUI) thread only.
#include "basui/ui/kvn_dlg_bar.h"

#include <QPointer>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CAcpUserStatus;
class CKvnClientConfig;
class CKvnClientMainframe;
struct CServerConnectBind;
class CServerDescriptor;
class CUserDescriptor;
class QLabel;
class QMenu;
class QPoint;
class QTreeWidget;
class QTreeWidgetItem;

// The texts of one row and the keys that find it.
class CUserListEntry {
public:
    static constexpr int kColumns = 8;
    uint32_t m_hUser = 0;
    uint32_t m_nHandlerId = 0;
    std::array<std::string, kColumns> m_texts;
    double m_dConnectTime = 0; // day count; sorts the Connect Time column
};

// A user that can receive messages, keyed by (user handle, handler id).
class CActiveUserEntry {
public:
    uint32_t m_hUser = 0;
    uint32_t m_nHandlerId = 0;
    std::string m_strUserId;
    std::string m_strServer;
    std::string m_strType;
    std::string m_strLocation;
};

class CUserControlDlg : public CKvnDlgBar {
public:
    static constexpr int IDD = 142;
    static constexpr int IDC_CAPTION = 1393;
    static constexpr int IDC_USER_LIST = 1095;
    static constexpr int IDR_USER_MENU = 108;
    enum : int { ID_USER_DISCONNECT = 32987, ID_USER_SENDMSG = 32989 };
    enum : int { OP_DISCONNECT = 1, OP_SENDMSG = 5 };
    enum Column : int {
        COL_USERID, COL_STATUS, COL_SERVER, COL_NAME, COL_GROUP, COL_TYPE, COL_LOCATION, COL_CONNECT_TIME
    };
    // Item data roles: the row's state image (1..6, 0 none).
    static constexpr int kStateRole = 0x0100 + 1;
    static constexpr int kTemplateWidth = 442;
    static constexpr int kTemplateHeight = 120;

    // The main window, when the parent is one, is where message windows
    // register and whose configuration names the servers.
    explicit CUserControlDlg(QWidget* parent = nullptr);
    ~CUserControlDlg() override;

    // The configuration whose servers the bar's links belong to (default:
    // the main window's, else the process-wide one).
    void SetConfig(CKvnClientConfig* config) { m_pConfig = config; }
    void SetMainframe(CKvnClientMainframe* frame);

    bool InitDlgItems();
    // Removes every row and active user of the server (its link ended).
    bool DeleteServer(CServerDescriptor* server);
    // A user of a user list, already recorded in the server's descriptor.
    bool InsertUserItem(CUserDescriptor* user, CServerDescriptor* server);
    // The user's row, entry and active-user entry; true when the row was
    // found.
    bool DeleteUserItem(uint32_t hUser, CServerDescriptor* server);
    // One status update; false when the server has no user of the handle.
    bool UpdateUsrStatus(const CAcpUserStatus* status, CServerDescriptor* server);
    // Empties list and fills it with one recipient text per active user.
    void LoadActiveUsersList(std::vector<std::string>& list) const;
    const CActiveUserEntry* FindActiveUserEntry(uint32_t hUser, const CServerDescriptor* server) const;
    const CActiveUserEntry* FindActiveUserEntry(uint32_t hUser, uint32_t handlerId) const;

    // user id + "@" + server + the suffix of its type and location.
    static std::string BuildTypeLocationString(const std::string& userId, const std::string& server,
                                               const std::string& type, const std::string& location);

    // The popup's commands.
    void OnUserDisconnect() { ProcessUserOperation(OP_DISCONNECT); }
    void OnUserSendMessage() { ProcessUserOperation(OP_SENDMSG); }
    bool ProcessUserOperation(int operation);
    // The next selected row after the cursor becomes current (its texts and
    // link copied); the cursor, -1 when none is left.
    int UpdateItemCurrency();
    // Sorts the rows by a column (a heading click).
    void SortByColumn(int column);
    // The right button at a point of the list (viewport coordinates): the
    // hit row is selected and focused and the popup returned; null off a
    // row.
    QMenu* ContextMenuAt(const QPoint& point);

    // What the confirmation dialog works with.
    const std::string& GetCurrentUserid() const { return m_strCurUserId; }
    const std::string& GetCurrentServer() const { return m_strCurServer; }
    int GetCursor() const { return m_nCursor; }
    int GetOperation() const { return m_nOperation; }
    void ClearConfirm() { m_bConfirm = false; }
    // The disconnect request for the current row (no state checks).
    bool SendDisconnectRequest();

    QTreeWidget* List() const { return m_pList; }
    QMenu* Menu() const { return m_pMenu; }
    size_t ActiveUserCount() const { return m_activeUsers.size(); }
    // The row's entry (null for a row of none).
    const CUserListEntry* EntryOf(const QTreeWidgetItem* item) const;

    QSize sizeHint() const override { return {kTemplateWidth, kTemplateHeight}; }

protected:
    bool CreateControls() override;
    void showEvent(QShowEvent* event) override;

private:
    CKvnClientConfig* Config() const;
    // The link of a handler id while it is logged on; null otherwise.
    std::shared_ptr<CServerConnectBind> LinkOf(uint32_t handlerId) const;
    CServerDescriptor* ServerOfHandler(uint32_t handlerId) const;
    QTreeWidgetItem* FindRow(uint32_t hUser, uint32_t handlerId) const;
    // Deletes a row and its entry, moving the cursor to stay in step.
    void RemoveRow(QTreeWidgetItem* item);
    void AddActiveUserEntry(const CUserListEntry& entry);
    void RemoveActiveUserEntry(uint32_t hUser, uint32_t handlerId);
    void RemoveActiveUserEntries(const std::string& server);
    void SetRowState(QTreeWidgetItem* item, int image);
    void SortRows(int column);
    void Warn(const char* title, const std::string& text);
    void DisconnectSelected();
    void SendMessageToSelected();

    CKvnClientConfig* m_pConfig = nullptr;
    QPointer<CKvnClientMainframe> m_pMainframe;
    QLabel* m_pCaption = nullptr;
    QTreeWidget* m_pList = nullptr;
    QMenu* m_pMenu = nullptr;
    bool m_bConfirm = true;
    int m_nOperation = 0;
    int m_nCursor = -1;
    std::string m_strCurUserId;
    std::string m_strCurServer;
    std::string m_strCurLocation;
    std::string m_strCurType;
    std::string m_strCurStatus;
    uint32_t m_nCurHandlerId = 0;
    std::vector<std::unique_ptr<CActiveUserEntry>> m_activeUsers;
    std::vector<std::unique_ptr<CUserListEntry>> m_entries;
};
