#pragma once
// CSesDlg: the "Servers and Sessions" bar of the client's main window: a
// tree with one root item per configured server and, under a connected
// server, one item per host session it offers. The operator picks the
// current server or session and opens its popup; the popups' commands go to
// the main window. The bar never talks to a server: the main window adds,
// changes and removes its items.
//
// Item handles are the tree's items, stored as opaque pointers in the
// descriptors (m_hTreeItem). The current server and session are cleared when
// their items go, so a later command never reaches a deleted descriptor.
#include "basui/ui/kvn_dlg_bar.h"

#include <cstdint>
#include <functional>
#include <string>

class CKvnClientConfig;
class CServerDescriptor;
class CSessionDescriptor;
class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

class CSesDlg : public CKvnDlgBar {
public:
    static constexpr int IDD = 139;
    static constexpr int IDC_CAPTION = 1001;
    static constexpr int IDC_TREE = 1004;
    static constexpr int IDR_SESSION_MENU = 101;
    static constexpr int IDR_SERVER_MENU = 102;
    enum : int {
        ID_SESSION_SELECT = 32796,
        ID_SESSION_DESELECT = 32797,
        ID_SERVER_CONNECT = 32800,
        ID_SERVER_DISCONNECT = 32801,
        ID_SERVER_LOGLEVEL = 32802,
    };
    // The state images.
    enum : int {
        STATE_NONE = 0,
        STATE_SERVER_DISCONNECTED = 1,
        STATE_SERVER_CONNECTED = 2,
        STATE_SESSION_CLOSED = 3,
        STATE_SESSION_OPEN = 4,
    };
    static constexpr int kTemplateWidth = 180;
    static constexpr int kTemplateHeight = 200;

    explicit CSesDlg(QWidget* parent = nullptr);

    // The configuration whose servers the bar shows (default: the
    // process-wide one).
    void SetConfig(CKvnClientConfig* config) { m_pConfig = config; }
    // Where the current server changes and the popups' commands go.
    void SetCurrentServerNotify(std::function<void(CServerDescriptor*)> notify) { m_notify = std::move(notify); }
    void SetCommandTarget(std::function<void(int id)> command) { m_command = std::move(command); }
    // The tree's double click (the current item is already the clicked one).
    void SetDoubleClickTarget(std::function<void()> target) { m_doubleClick = std::move(target); }
    // Drops the main window's pending select binding of a session that goes.
    void SetSelectBindingRemover(std::function<void(CSessionDescriptor*)> remove) { m_dropSelect = std::move(remove); }

    bool InitDlgItems();
    void* AddServer(CServerDescriptor* server);
    bool DeleteServerItem(void* item);
    void* InsertSessionItem(void* serverItem, CSessionDescriptor* session, const std::string& name, bool sort);
    // Every session of the server: items deleted, pending select bindings
    // dropped, descriptors destroyed.
    bool DeleteSessionItems(CServerDescriptor* server);
    bool DeleteSessionItem(uint32_t hSession, CServerDescriptor* server);
    void ShowSessions(void* item, bool expand);
    void SetItemState(void* item, int state);
    int GetItemState(void* item) const;
    void SetItemImmediateParm(void* item, uintptr_t value);
    uintptr_t GetItemParm(void* item) const;
    // Exact, case-sensitive text; start 0 searches from the first root item.
    void* GetItemByName(void* start, const std::string& name) const;
    bool SetCurrent(void* item);

    // The selection handler's work for an item (also run by the tree's
    // selection signal).
    void OnSelChanged(QTreeWidgetItem* item);
    // The right button at a point of the tree (viewport coordinates): the
    // hit item is selected; returns the popup to show, or null for none,
    // its commands enabled for the current server or session.
    QMenu* ContextMenuAt(const QPoint& point);

    // The current server and session while their descriptors still exist
    // (a server removed from the configuration, or a session from its
    // server, is no longer current).
    CServerDescriptor* GetCurrentServer() const;
    CSessionDescriptor* GetCurrentSession() const;
    void* GetCurrentServerItem() const { return m_hCurrentServerItem; }
    void* GetCurrentSessionItem() const { return m_hCurrentSessionItem; }
    QTreeWidget* Tree() const { return m_pTree; }
    QMenu* SessionMenu() const { return m_pSessionMenu; }
    QMenu* ServerMenu() const { return m_pServerMenu; }

    QSize sizeHint() const override { return {kTemplateWidth, kTemplateHeight}; }

protected:
    bool CreateControls() override;
    void showEvent(QShowEvent* event) override;

private:
    CServerDescriptor* ServerOfItem(QTreeWidgetItem* item) const;
    void ClearCurrentIfUnder(QTreeWidgetItem* item);
    void SortRoots();
    void UpdateCommands();

    CKvnClientConfig* m_pConfig = nullptr;
    QLabel* m_pCaption = nullptr;
    QTreeWidget* m_pTree = nullptr;
    QMenu* m_pSessionMenu = nullptr;
    QMenu* m_pServerMenu = nullptr;
    void* m_hCurrentServerItem = nullptr;
    void* m_hCurrentSessionItem = nullptr;
    CServerDescriptor* m_pCurrentServer = nullptr;
    CSessionDescriptor* m_pCurrentSession = nullptr;
    std::function<void(CServerDescriptor*)> m_notify;
    std::function<void(int)> m_command;
    std::function<void(CSessionDescriptor*)> m_dropSelect;
    std::function<void()> m_doubleClick;
};
