/*
 * Builds the tree of servers and their sessions, tracks which of them is current and picks the
 * popup that fits. Selection signals, double clicks and right clicks end in OnSelChanged, which
 * records the item handles and looks up the matching descriptors in the configuration. The
 * deletion methods share one order: forget the current entries below the item, delete the item
 * with the tree's signals blocked, then destroy the descriptor where that is part of the job. The
 * getters compare the remembered descriptor pointers with the configuration's lists before handing
 * them out, so a descriptor that has left its list yields null.
 */
#include "client/ui/ses_dlg.h"

#include "basui/ui/list_context_menu.h"
#include "client/client_config.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/ui/bar_limits.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <vector>

namespace {

// Roles under which an item keeps its own data in column 0. They start at Qt::UserRole, the first
// value Qt leaves to applications, so they do not collide with the text or the icon.
constexpr int kParmRole = Qt::UserRole;
constexpr int kStateRole = Qt::UserRole + 1;
constexpr int kAppendedRole = Qt::UserRole + 2;
// GetItemByName compares this many leading characters of an item's text, so a wanted name of 101
// characters matches nothing.
constexpr int kMaxItemText = 100;

// Turns an opaque handle back into the item. The cast holds for pointers that were a
// QTreeWidgetItem* when they were stored, so no other pointer type may be put into m_hTreeItem.
QTreeWidgetItem* ItemOf(void* item)
{
    return static_cast<QTreeWidgetItem*>(item);
}

QIcon StateIcon(const QStyle* style, int state)
{
    switch (state) {
    case CSesDlg::STATE_SERVER_DISCONNECTED: return style->standardIcon(QStyle::SP_DriveNetIcon);
    case CSesDlg::STATE_SERVER_CONNECTED: return style->standardIcon(QStyle::SP_ComputerIcon);
    case CSesDlg::STATE_SESSION_CLOSED: return style->standardIcon(QStyle::SP_FileIcon);
    case CSesDlg::STATE_SESSION_OPEN: return style->standardIcon(QStyle::SP_DesktopIcon);
    default: return {};
    }
}

// Maps each byte to one character as Latin-1, so no byte sequence is rejected. Items are labelled
// and searched through this same conversion, which keeps the two comparable.
QString Text(const std::string& s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// The next item on the same level, or null.
QTreeWidgetItem* NextSibling(QTreeWidget* tree, QTreeWidgetItem* item)
{
    // Top-level items have no parent item and are counted by the tree itself, hence the two
    // branches.
    if (QTreeWidgetItem* parent = item->parent()) {
        const int at = parent->indexOfChild(item) + 1;
        return at < parent->childCount() ? parent->child(at) : nullptr;
    }
    const int at = tree->indexOfTopLevelItem(item) + 1;
    return at < tree->topLevelItemCount() ? tree->topLevelItem(at) : nullptr;
}

} // namespace

CSesDlg::CSesDlg(QWidget* parent)
    : CKvnDlgBar(parent)
{
    SetBarKind(BAR_SESSIONS);
}

// Builds the caption and the tree. InitDlgItems calls it when there is no tree yet, so the
// controls exist before the items are added. The object names carry the numeric control ids.
bool CSesDlg::CreateControls()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_pCaption = new QLabel("Servers and Sessions", this);
    SetCaptionControl(m_pCaption);
    m_pCaption->setObjectName(QString::number(IDC_CAPTION));
    m_pCaption->setStatusTip("Manage KORVANE Sessions");
    m_pTree = new QTreeWidget(this);
    m_pTree->setObjectName(QString::number(IDC_TREE));
    m_pTree->setHeaderHidden(true);
    m_pTree->setRootIsDecorated(true);
    m_pTree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pTree->setStatusTip("Display KORVANE host sessions");
    layout->addWidget(m_pCaption);
    layout->addWidget(m_pTree, 1);
    // The selection, not the tree's focus item: an item the tree only
    // focused is not current.
    connect(m_pTree, &QTreeWidget::itemSelectionChanged, this, [this] {
        // An empty selection is passed on as null, which OnSelChanged ignores: the last current
        // server and session stay current when the selection is merely cleared.
        const QList<QTreeWidgetItem*> selected = m_pTree->selectedItems();
        OnSelChanged(selected.isEmpty() ? nullptr : selected.front());
    });
    connect(m_pTree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        // Makes the clicked item current before the target runs, because the target gets no
        // argument and has to ask the bar for the current item.
        SetCurrent(item);
        if (m_doubleClick)
            m_doubleClick();
    });
    InstallListContextMenu(m_pTree, [this](const QPoint& point, const QPoint& globalPos) {
        if (QMenu* menu = ContextMenuAt(point))
            menu->popup(globalPos);
    });
    return true;
}

// Creates the popups and fills the tree from the configuration. Each call builds new menus and
// adds an item for each server, so it belongs once at set-up, after SetConfig.
bool CSesDlg::InitDlgItems()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::InitDlgItems");
    if (!m_pTree)
        CreateControls();
    // The command id is stored as the action's object name, where UpdateCommands finds it again.
    // m_command is read when the action fires, so the target may be set after the menus are built.
    auto addCommand = [this](QMenu* menu, const char* text, int id, const char* prompt) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QString::number(id));
        action->setStatusTip(prompt);
        connect(action, &QAction::triggered, this, [this, id] {
            if (m_command)
                m_command(id);
        });
    };
    m_pSessionMenu = new QMenu(this);
    m_pSessionMenu->setObjectName(QString::number(IDR_SESSION_MENU));
    addCommand(m_pSessionMenu, "Select", ID_SESSION_SELECT, "Select session to display");
    addCommand(m_pSessionMenu, "Deselect", ID_SESSION_DESELECT, "Select session to end display");
    m_pServerMenu = new QMenu(this);
    m_pServerMenu->setObjectName(QString::number(IDR_SERVER_MENU));
    addCommand(m_pServerMenu, "Connect", ID_SERVER_CONNECT, "Connect to Server and view sessions");
    addCommand(m_pServerMenu, "Disconnect", ID_SERVER_DISCONNECT, "Disconnect from Server and close sessions");
    addCommand(m_pServerMenu, "Change Log Level", ID_SERVER_LOGLEVEL, "Change the Server log tracing level");

    // A configuration given through SetConfig wins over the registered one. With neither, the tree
    // stays empty and set-up still succeeds.
    CKvnClientConfig* config = m_pConfig ? m_pConfig : CKvnClientConfig::GetRegistered();
    if (config) {
        for (const auto& server : config->GetServers()) {
            auto* item = new QTreeWidgetItem(m_pTree, QStringList(Text(server->GetName())));
            server->m_hTreeItem = item;
            SetItemState(item, server->m_bConnected ? STATE_SERVER_CONNECTED : STATE_SERVER_DISCONNECTED);
        }
    }
    SortRoots();
    ApplyBarTrackingLimits(*this, false);
    return true;
}

void CSesDlg::showEvent(QShowEvent* event)
{
    // The limits depend on the screen's width, so they are worked out again at each show and not
    // just at set-up.
    ApplyBarTrackingLimits(*this, false);
    CKvnDlgBar::showEvent(event);
}

// Sorts the root items by name and puts each server's children back in their former order. That is
// needed because QTreeWidget::sortItems sorts the children of every item as well.
void CSesDlg::SortRoots()
{
    // Only the servers are sorted: a server's sessions keep the order they
    // were given (sorted ones first, appended ones behind in arrival order).
    std::vector<std::pair<QTreeWidgetItem*, QList<QTreeWidgetItem*>>> order;
    for (int i = 0; i < m_pTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* root = m_pTree->topLevelItem(i);
        QList<QTreeWidgetItem*> children;
        for (int c = 0; c < root->childCount(); ++c)
            children.append(root->child(c));
        order.emplace_back(root, std::move(children));
    }
    // The children's order must be recorded before this call, which may rearrange them.
    m_pTree->sortItems(0, Qt::AscendingOrder);
    for (auto& [root, children] : order) {
        bool same = true;
        for (int c = 0; same && c < children.size(); ++c)
            same = root->child(c) == children[c];
        if (same)
            continue;
        // Taking the children out and adding them again disturbs the tree's current item and the
        // expanded state. Both are saved first and restored after, with signals blocked so that
        // OnSelChanged does not see the steps between.
        const QSignalBlocker block(m_pTree);
        QTreeWidgetItem* current = m_pTree->currentItem();
        const bool expanded = root->isExpanded();
        root->takeChildren();
        root->addChildren(children);
        root->setExpanded(expanded);
        if (current)
            m_pTree->setCurrentItem(current);
    }
}

// Adds a root item for a server and stores its handle in the descriptor, which ServerOfItem needs
// to find the server again. Returns null without a server or a tree. The item gets no state here,
// so GetItemState gives STATE_NONE until SetItemState is called.
void* CSesDlg::AddServer(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::AddServer");
    if (!server || !m_pTree)
        return nullptr;
    auto* item = new QTreeWidgetItem(m_pTree, QStringList(Text(server->GetName())));
    server->m_hTreeItem = item;
    SortRoots();
    return item;
}

// Forgets the current session if its item is the given one or lies below it, and the current
// server too if the given item is the server's. It must run before the item is deleted, since it
// walks up through the parents of the current session's item.
void CSesDlg::ClearCurrentIfUnder(QTreeWidgetItem* item)
{
    for (auto* at = ItemOf(m_hCurrentSessionItem); at; at = at->parent()) {
        if (at == item) {
            m_hCurrentSessionItem = nullptr;
            m_pCurrentSession = nullptr;
            break;
        }
    }
    if (m_hCurrentServerItem == item) {
        m_hCurrentServerItem = nullptr;
        m_pCurrentServer = nullptr;
        m_hCurrentSessionItem = nullptr;
        m_pCurrentSession = nullptr;
    }
}

bool CSesDlg::DeleteServerItem(void* item)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::DeleteServerItem");
    if (!item)
        return true;
    QTreeWidgetItem* tree = ItemOf(item);
    ClearCurrentIfUnder(tree);
    // Selection signals of the deletion must not pick up the dying item.
    const QSignalBlocker block(m_pTree);
    // Deleting the item takes it out of the tree and deletes its session items with it. The
    // descriptors are not touched.
    delete tree;
    SortRoots();
    return true;
}

// Adds a session below a server and returns the handle; storing it in the descriptor is left to
// the caller. With sorted A and C followed by an appended X, a sorted B goes to index 1 before C,
// and a sorted D to index 2 before X. A sorted name equal to an existing one goes behind it,
// because the comparison is strict.
void* CSesDlg::InsertSessionItem(void* serverItem, CSessionDescriptor* session, const std::string& name, bool sort)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::InsertSessionItem");
    if (!serverItem)
        return nullptr;
    QTreeWidgetItem* parent = ItemOf(serverItem);
    const QString text = Text(name);
    // Created without a parent, so that insertChild can choose the position; from then on the
    // parent item owns it.
    auto* item = new QTreeWidgetItem(QStringList(text));
    // A sorted item goes among the sorted ones, before the first greater
    // name; an unsorted one is appended, and the unsorted ones keep their
    // order of arrival behind the sorted.
    int at = parent->childCount();
    if (sort) {
        for (int i = 0; i < parent->childCount(); ++i) {
            const QTreeWidgetItem* child = parent->child(i);
            if (child->data(0, kAppendedRole).toBool() || text < child->text(0)) {
                at = i;
                break;
            }
        }
    } else {
        item->setData(0, kAppendedRole, true);
    }
    parent->insertChild(at, item);
    SetItemState(item, session && session->m_bConsoleOpen ? STATE_SESSION_OPEN : STATE_SESSION_CLOSED);
    SetItemImmediateParm(item, reinterpret_cast<uintptr_t>(session));
    return item;
}

// Works in two passes: all items go first, then the descriptors. No item is left that refers to a
// destroyed session.
bool CSesDlg::DeleteSessionItems(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::DeleteSessionItems");
    if (!server)
        return true;
    {
        const QSignalBlocker block(m_pTree);
        for (const auto& session : server->GetSessions()) {
            if (session->m_hTreeItem) {
                ClearCurrentIfUnder(ItemOf(session->m_hTreeItem));
                delete ItemOf(session->m_hTreeItem);
                session->m_hTreeItem = nullptr;
            }
        }
    }
    // The pointers are copied because DeleteSession changes the list that would otherwise be
    // iterated.
    std::vector<const CSessionDescriptor*> sessions;
    for (const auto& session : server->GetSessions())
        sessions.push_back(session.get());
    for (const CSessionDescriptor* session : sessions) {
        // The binding is dropped while the descriptor still exists, since the callback receives a
        // pointer to it.
        if (m_dropSelect)
            m_dropSelect(const_cast<CSessionDescriptor*>(session));
        if (m_pCurrentSession == session)
            m_pCurrentSession = nullptr;
        server->DeleteSession(session);
    }
    return true;
}

// Removes one session by its handle. A null server or an unknown handle counts as already done and
// returns true.
bool CSesDlg::DeleteSessionItem(uint32_t hSession, CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::DeleteSessionItem");
    if (!server)
        return true;
    CSessionDescriptor* session = server->GetSession(hSession);
    if (!session)
        return true;
    if (session->m_hTreeItem) {
        const QSignalBlocker block(m_pTree);
        ClearCurrentIfUnder(ItemOf(session->m_hTreeItem));
        delete ItemOf(session->m_hTreeItem);
    }
    // Also covers a current session without a tree item, for which the block above does not run.
    if (m_pCurrentSession == session) {
        m_pCurrentSession = nullptr;
        m_hCurrentSessionItem = nullptr;
    }
    server->DeleteSession(session);
    return true;
}

void CSesDlg::ShowSessions(void* item, bool expand)
{
    if (item)
        ItemOf(item)->setExpanded(expand);
}

void CSesDlg::SetItemState(void* item, int state)
{
    if (!item)
        return;
    QTreeWidgetItem* it = ItemOf(item);
    it->setData(0, kStateRole, state);
    it->setIcon(0, StateIcon(style(), state));
}

int CSesDlg::GetItemState(void* item) const
{
    return item ? ItemOf(item)->data(0, kStateRole).toInt() : STATE_NONE;
}

// Stores the value as a 64-bit integer, wide enough for a pointer; InsertSessionItem keeps the
// session's address here. GetItemParm reads it back, and gives 0 for an item without one.
void CSesDlg::SetItemImmediateParm(void* item, uintptr_t value)
{
    if (item)
        ItemOf(item)->setData(0, kParmRole, QVariant::fromValue<qulonglong>(value));
}

uintptr_t CSesDlg::GetItemParm(void* item) const
{
    return item ? static_cast<uintptr_t>(ItemOf(item)->data(0, kParmRole).toULongLong()) : 0;
}

// Searches depth first: an item, then its children, then its next sibling. With ALPHA holding Tso1
// and BRAVO holding CICS, a search for CICS visits ALPHA, Tso1, BRAVO, CICS. It does not climb
// above the start item's level, so earlier siblings and parents are not seen.
void* CSesDlg::GetItemByName(void* start, const std::string& name) const
{
    if (name.empty() || !m_pTree)
        return nullptr;
    QTreeWidgetItem* item = start ? ItemOf(start) : m_pTree->topLevelItem(0);
    const QString wanted = Text(name);
    for (; item; item = NextSibling(m_pTree, item)) {
        if (item->text(0).left(kMaxItemText) == wanted)
            return item;
        if (item->childCount() > 0) {
            if (void* found = GetItemByName(item->child(0), name))
                return found;
        }
    }
    return nullptr;
}

// Finds the server by comparing handles in the configuration, so an item whose descriptor has been
// removed gives null.
CServerDescriptor* CSesDlg::ServerOfItem(QTreeWidgetItem* item) const
{
    CKvnClientConfig* config = m_pConfig ? m_pConfig : CKvnClientConfig::GetRegistered();
    if (!config || !item)
        return nullptr;
    for (const auto& server : config->GetServers())
        if (server->m_hTreeItem == item)
            return server.get();
    return nullptr;
}

// An item with a parent is a session and makes that parent the current server; a root item is a
// server and clears the current session. The notification follows each non-null item, even if the
// server is the same as before, and passes null if no descriptor matches.
void CSesDlg::OnSelChanged(QTreeWidgetItem* item)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::OnSelChanged");
    if (!item)
        return;
    if (QTreeWidgetItem* parent = item->parent()) {
        m_hCurrentServerItem = parent;
        m_hCurrentSessionItem = item;
        m_pCurrentServer = ServerOfItem(parent);
        m_pCurrentSession = m_pCurrentServer ? m_pCurrentServer->GetSessionByTreeItem(item) : nullptr;
    } else {
        m_hCurrentServerItem = item;
        m_hCurrentSessionItem = nullptr;
        m_pCurrentServer = ServerOfItem(item);
        m_pCurrentSession = nullptr;
    }
    if (m_notify)
        m_notify(m_pCurrentServer);
}

bool CSesDlg::SetCurrent(void* item)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::SetCurrent");
    if (!item)
        return false;
    {
        // With signals blocked, OnSelChanged runs once, by the call below. That call also covers
        // an item that was selected already, for which the tree would send no signal.
        const QSignalBlocker block(m_pTree);
        m_pTree->setCurrentItem(ItemOf(item));
        ItemOf(item)->setSelected(true);
    }
    OnSelChanged(ItemOf(item));
    return true;
}

// The remembered pointer is compared with the listed servers but not dereferenced, so it may
// belong to a server that has been removed.
CServerDescriptor* CSesDlg::GetCurrentServer() const
{
    CKvnClientConfig* config = m_pConfig ? m_pConfig : CKvnClientConfig::GetRegistered();
    if (!config || !m_pCurrentServer)
        return nullptr;
    for (const auto& server : config->GetServers())
        if (server.get() == m_pCurrentServer)
            return m_pCurrentServer;
    return nullptr;
}

// Depends on the current server: once that has left the configuration, its sessions are not
// searched and the result is null.
CSessionDescriptor* CSesDlg::GetCurrentSession() const
{
    const CServerDescriptor* server = GetCurrentServer();
    if (!server || !m_pCurrentSession)
        return nullptr;
    for (const auto& session : server->GetSessions())
        if (session.get() == m_pCurrentSession)
            return m_pCurrentSession;
    return nullptr;
}

QMenu* CSesDlg::ContextMenuAt(const QPoint& point)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSesDlg::OnContextMenu");
    // A click on empty space hits no item and leaves the current one, whose popup is then offered.
    if (QTreeWidgetItem* hit = m_pTree->itemAt(point))
        SetCurrent(hit);
    UpdateCommands();
    // The session is tested first because a selected session sets both handles.
    if (m_hCurrentSessionItem)
        return m_pSessionMenu;
    if (m_hCurrentServerItem)
        return m_pServerMenu;
    return nullptr;
}

void CSesDlg::UpdateCommands()
{
    auto enable = [](QMenu* menu, int id, bool on) {
        for (QAction* action : menu->actions())
            if (action->objectName().toInt() == id)
                action->setEnabled(on);
    };
    // Without a current server the server commands keep their state.
    if (const CServerDescriptor* s = GetCurrentServer()) {
        enable(m_pServerMenu, ID_SERVER_CONNECT, !s->m_bConnected && !s->m_bBusy);
        enable(m_pServerMenu, ID_SERVER_DISCONNECT, s->m_bConnected && !s->m_bBusy);
        enable(m_pServerMenu, ID_SERVER_LOGLEVEL, s->m_bConnected && !s->m_bBusy && s->m_bMayChangeLogLevel);
    }
    // Without a current session both commands are disabled. While a select is pending and the
    // console is not open both are off too; once it is open, Deselect alone is enabled.
    const CSessionDescriptor* session = GetCurrentSession();
    enable(m_pSessionMenu, ID_SESSION_SELECT, session && !session->m_bConsoleOpen && !session->m_bSelectPending);
    enable(m_pSessionMenu, ID_SESSION_DESELECT, session && session->m_bConsoleOpen);
}
