/*
 * Lists the users of the servers and carries out disconnects and messages for the selected ones. A
 * row's data is a CUserListEntry owned by m_entries, and the tree item holds its bare address, so
 * the two must go together, as in RemoveRow. m_activeUsers is a second list, kept in step by the
 * insert and delete methods. ProcessUserOperation starts a walk over the selection:
 * UpdateItemCurrency moves m_nCursor on and copies the row's texts into the m_strCur fields, from
 * which requests are built. RemoveRow and SortRows correct the cursor when rows change during a
 * walk.
 */
#include "client/ui/user_control_dlg.h"

#include "acp/acp.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "basui/comm_handler.h"
#include "basui/ui/fit_columns.h"
#include "basui/ui/list_context_menu.h"
#include "client/client_config.h"
#include "client/server_descriptor.h"
#include "client/ui/bar_limits.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/user_confirm_dlg.h"
#include "client/ui/user_send_msg_dlg.h"
#include "client/user_descriptor.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

// Data slot of column 0 that holds the address of the row's CUserListEntry; EntryOf reads it back.
constexpr int kEntryRole = Qt::UserRole;

// Insert and update differ for two states: 5 reads "Logged on" when inserted but "Logged On" when
// updated, and 10 is "Logon failed" with image 1 against "Client failed" with image 6.
struct StateText {
    const char* name;
    const char* insertText;
    int insertImage;
    const char* updateText;
    int updateImage;
};

// The user states 0 to 12: their names, and the text and image a row gets
// when it is inserted from a user list or updated by a status update.
constexpr StateText kStates[] = {
    {"KV_CONNECTNOTREADY", "Not ready", 2, "Not ready", 2},
    {"KV_CONNECTREADY", "Ready", 2, "Ready", 2},
    {"KV_CONNECTREQUESTED", "Connecting", 2, "Connecting", 2},
    {"KV_CONNECTRESPONDED", "Connected", 4, "Connected", 4},
    {"KV_LOGINREQUESTED", "Logging on", 2, "Logging on", 2},
    {"KV_LOGINRESPONDED_NODIALBACK", "Logged on", 4, "Logged On", 4},
    {"KV_LOGINRESPONDED_DIALBACK", "Dialback", 3, "Dialback", 3},
    {"KV_LOGINRESPONDED_NOTAUTHORIZED", "Logon failed", 6, "Logon failed", 6},
    {"KV_DISCONNECTREQUESTED", "Logging off", 6, "Logging off", 6},
    {"KV_DISCONNECTED", "Disconnected", 6, "Disconnected", 6},
    {"KV_FAILED", "Logon failed", 1, "Client failed", 6},
    {"KV_NOTRESPONDING", "Not responding", 1, "Not responding", 1},
    {"KV_EDITINGSERVERCONFIG", "Editing configuration", 5, "Editing configuration", 5},
};

const char* const kHeadings[CUserListEntry::kColumns] = {"User ID",    "Status", "Server",   "Name",
                                                          "User Group", "Type",   "Location", "Connect Time"};
constexpr int kWidths[CUserListEntry::kColumns] = {5, 7, 6, 7, 7, 5, 6, 8};
// The user every server has from its installation on: the User ID column
// shows it whole, with its state image, before any row has come.
constexpr const char* kBuiltInUserId = "ADMINISTRATOR";
// Has to stay the image that kStates gives state 5, since the User ID column is measured with it.
constexpr int kLoggedOnImage = 4;

// These are compared with the Status text of a row and not with a state number. They must stay
// equal to the texts of states 4 and 8 in kStates; with a different wording there, the checks
// before sending and disconnecting would no longer match.
constexpr const char* kLoggingOn = "Logging on";
constexpr const char* kLoggingOff = "Logging off";

// The state's text and image (none for a state outside the table).
void MapState(uint32_t state, bool insert, std::string& text, int& image)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::MapState");
    text.clear();
    image = 0;
    // The state is unsigned and serves as the index, so this one comparison guards the table: 13
    // and above leave the text empty and the image 0, for which StateIcon gives an empty icon.
    if (state >= std::size(kStates)) {
        KVN_LOG(LOG_TRACE, "Unknown client status value received: %d", static_cast<int>(state));
        return;
    }
    const StateText& s = kStates[state];
    text = insert ? s.insertText : s.updateText;
    image = insert ? s.insertImage : s.updateImage;
    KVN_LOG(LOG_STATE, "%s", insert && state == 12 ? "KV_STATE_USER_EDITINGCONFIG" : s.name);
}

QString Text(const std::string& s)
{
    // Latin-1 turns each byte into one character, so no byte value can make the decoding fail. The
    // explicit length also keeps embedded zero bytes.
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

std::string Esc(const std::string& s)
{
    return kvn::EscapeForLog(s);
}

int CompareNoCase(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The cast matters for bytes above 0x7F: a plain char may be negative there, and tolower
        // is not defined for such values.
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // With the common part equal, the shorter string comes first: "ann" sorts before "Anna", while
    // "ann" and "ANN" give 0.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

QIcon StateIcon(const QStyle* style, int image)
{
    switch (image) {
    case 1: return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case 2: return style->standardIcon(QStyle::SP_BrowserReload);
    case 3: return style->standardIcon(QStyle::SP_DialogResetButton);
    case 4: return style->standardIcon(QStyle::SP_DialogApplyButton);
    case 5: return style->standardIcon(QStyle::SP_FileDialogDetailedView);
    case 6: return style->standardIcon(QStyle::SP_DialogCancelButton);
    default: return {};
    }
}

} // namespace

// A parent that is not the main window leaves m_pMainframe null. SetMainframe can supply it later,
// and the code below checks the pointer before calling through it.
CUserControlDlg::CUserControlDlg(QWidget* parent)
    : CKvnDlgBar(parent), m_pMainframe(dynamic_cast<CKvnClientMainframe*>(parent))
{
    SetBarKind(BAR_USERS);
    setMinimumSize(200, 120);
}

// Members are destroyed before the QObject base deletes the child widgets. Without the clear the
// list would outlive m_entries for a moment, with items holding dead addresses.
CUserControlDlg::~CUserControlDlg()
{
    // Rows first: they point at the entries.
    if (m_pList)
        m_pList->clear();
}

void CUserControlDlg::SetMainframe(CKvnClientMainframe* frame)
{
    m_pMainframe = frame;
}

CKvnClientConfig* CUserControlDlg::Config() const
{
    // A config set on the bar itself wins over the frame's, and the registered one is the last
    // resort. The result can still be null, so ServerOfHandler tests it.
    if (m_pConfig)
        return m_pConfig;
    if (m_pMainframe && m_pMainframe->ClientConfig())
        return m_pMainframe->ClientConfig();
    return CKvnClientConfig::GetRegistered();
}

bool CUserControlDlg::CreateControls()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_pCaption = new QLabel("Users", this);
    SetCaptionControl(m_pCaption);
    m_pCaption->setObjectName(QString::number(IDC_CAPTION));
    m_pCaption->setStatusTip("KORVANE Users panel");
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName(QString::number(IDC_USER_LIST));
    m_pList->setRootIsDecorated(false);
    m_pList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pList->setStatusTip("List all KORVANE users");
    // Sorting is left to SortRows, which also moves the cursor along and compares connect times as
    // times and not as text.
    m_pList->setSortingEnabled(false);
    layout->addWidget(m_pCaption);
    layout->addWidget(m_pList, 1);
    // Needed after setSortingEnabled(false), which makes the header unclickable; without it
    // sectionClicked would not be emitted and SortByColumn would not run.
    m_pList->header()->setSectionsClickable(true);
    connect(m_pList->header(), &QHeaderView::sectionClicked, this, [this](int column) { SortByColumn(column); });
    // ContextMenuAt gives null for a point beside the rows, and then no menu appears. popup
    // returns at once, and the chosen action arrives later through its triggered signal.
    InstallListContextMenu(m_pList, [this](const QPoint& point, const QPoint& globalPos) {
        if (QMenu* menu = ContextMenuAt(point))
            menu->popup(globalPos);
    });
    return true;
}

bool CUserControlDlg::InitDlgItems()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::InitDlgItems");
    if (!m_pList)
        CreateControls();
    m_sizeDefault = sizeHint();
    m_pMenu = new QMenu(this);
    m_pMenu->setObjectName(QString::number(IDR_USER_MENU));
    QAction* disconnect = m_pMenu->addAction("&Disconnect");
    disconnect->setObjectName(QString::number(ID_USER_DISCONNECT));
    connect(disconnect, &QAction::triggered, this, [this] { OnUserDisconnect(); });
    QAction* send = m_pMenu->addAction("&Send Message");
    send->setObjectName(QString::number(ID_USER_SENDMSG));
    connect(send, &QAction::triggered, this, [this] { OnUserSendMessage(); });

    // The items go before the entries whose addresses they hold, here as in the destructor.
    m_pList->clear();
    m_entries.clear();
    m_pList->setColumnCount(CUserListEntry::kColumns);
    QStringList headings;
    for (const char* h : kHeadings)
        headings << h;
    m_pList->setHeaderLabels(headings);
    // The widths in characters are the least a column gets; none is narrower
    // than its heading, and rows widen their columns as they come.
    const int unit = QFontMetrics(m_pList->font()).maxWidth();
    const QHeaderView* header = m_pList->header();
    for (int c = 0; c < CUserListEntry::kColumns; ++c) {
        // The base widths count characters of the font's widest glyph: with a unit of 12 pixels,
        // Status with its 7 characters gets at least 84, or more if the heading needs it.
        int width = std::max(kWidths[c] * unit, header->sectionSizeHint(c));
        if (c == COL_USERID)
            width = std::max(width, CellWidthFor(m_pList, kBuiltInUserId, StateIcon(style(), kLoggedOnImage)));
        m_pList->setColumnWidth(c, width);
    }
    ApplyBarTrackingLimits(*this, false);
    return true;
}

void CUserControlDlg::showEvent(QShowEvent* event)
{
    ApplyBarTrackingLimits(*this, false);
    CKvnDlgBar::showEvent(event);
}

// ---- Rows -------------------------------------------------------------------------

const CUserListEntry* CUserControlDlg::EntryOf(const QTreeWidgetItem* item) const
{
    // The address is stored as an integer. An item without the data gives 0 and therefore a null
    // entry, which the callers check.
    return item ? reinterpret_cast<const CUserListEntry*>(item->data(0, kEntryRole).value<quintptr>()) : nullptr;
}

// A user handle alone does not identify a row, as two servers may both have a user 1. The server's
// handle is therefore part of the key.
QTreeWidgetItem* CUserControlDlg::FindRow(uint32_t hUser, uint32_t handlerId) const
{
    if (!m_pList)
        return nullptr;
    for (int i = 0; i < m_pList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_pList->topLevelItem(i);
        const CUserListEntry* e = EntryOf(item);
        if (e && e->m_hUser == hUser && e->m_nHandlerId == handlerId)
            return item;
    }
    return nullptr;
}

void CUserControlDlg::RemoveRow(QTreeWidgetItem* item)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::RemoveRow");
    // The entry and the index have to be read before the delete, which takes the item out of the
    // tree. The entry is freed after the item, so no item is left with the address of a dead
    // entry.
    const CUserListEntry* entry = EntryOf(item);
    const int index = m_pList->indexOfTopLevelItem(item);
    delete item;
    if (entry) {
        std::erase_if(m_entries, [entry](const auto& e) { return e.get() == entry; });
        KVN_LOG(LOG_STATE, "Count of CUserlistEntries: %d", static_cast<int>(m_entries.size()));
    }
    // A row at or above the cursor moves the walk up by one, so the row that
    // took the deleted one's place is still visited.
    if (m_nCursor >= 0 && index >= 0 && m_nCursor >= index) {
        // With the cursor at 3, deleting row 1 gives 2, which is still the same user. Deleting row
        // 3 itself also gives 2, and the next search starts at 3, where the following user now
        // stands. A cursor at 0 can become -1, from which the search starts at the top.
        --m_nCursor;
        KVN_LOG(LOG_STATE, "Current user item decremented to: %d", m_nCursor);
    }
}

void CUserControlDlg::SetRowState(QTreeWidgetItem* item, int image)
{
    // The image number is kept beside the icon, so that the row's state can be read back as a
    // number.
    item->setData(0, kStateRole, image);
    item->setIcon(0, StateIcon(style(), image));
}

// Builds the entry first and the row from it, then replaces an older row with the same pair of
// handles. Returns false, with nothing changed, if the user, the server or the list is missing.
bool CUserControlDlg::InsertUserItem(CUserDescriptor* user, CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::InsertUserItem");
    if (!user || !server || !m_pList)
        return false;
    auto entry = std::make_unique<CUserListEntry>();
    entry->m_hUser = user->m_hUser;
    // Takes the server's handle, the number that FindRow, ServerOfHandler and the active users
    // later compare.
    entry->m_nHandlerId = server->m_hServer;
    auto& t = entry->m_texts;
    t[COL_USERID] = user->m_strUserId;
    t[COL_SERVER] = server->GetName();
    // One blank between the names, none beside an empty one.
    t[COL_NAME] = user->m_strFirstName;
    // "Ann" and "Lee" give "Ann Lee"; with either name empty the other stands alone, without a
    // blank at its edge.
    if (!t[COL_NAME].empty() && !user->m_strLastName.empty())
        t[COL_NAME] += ' ';
    t[COL_NAME] += user->m_strLastName;
    t[COL_GROUP] = user->m_strGroup;
    ConvertClientType(static_cast<int32_t>(user->m_nConnectKind), t[COL_TYPE]);
    t[COL_LOCATION] = user->m_strLocation;
    t[COL_CONNECT_TIME] = AcpFormatDate(user->m_dLogonTime);
    entry->m_dConnectTime = user->m_dLogonTime;
    int image = 0;
    MapState(user->m_nState, true, t[COL_STATUS], image);

    // A row left for the same user (its descriptor went without a deletion
    // of the row) would otherwise show the user twice.
    if (QTreeWidgetItem* old = FindRow(entry->m_hUser, entry->m_nHandlerId))
        RemoveRow(old);

    auto* item = new QTreeWidgetItem();
    for (int c = 0; c < CUserListEntry::kColumns; ++c)
        item->setText(c, Text(t[c]));
    item->setData(0, kEntryRole, QVariant::fromValue(reinterpret_cast<quintptr>(entry.get())));
    SetRowState(item, image);
    m_pList->addTopLevelItem(item);
    KVN_LOG(LOG_STATE, "Inserted User: %s  hUser: %d  hCommHandler: %d  iItemIndex: %d  Item count: %d",
            Esc(user->m_strUserId).c_str(), static_cast<int>(user->m_hUser), static_cast<int>(server->m_hServer),
            m_pList->indexOfTopLevelItem(item), m_pList->topLevelItemCount());
    // The descriptor points at the entry as well, so the methods that delete rows on request or
    // for a status update reset this pointer before the entry is freed.
    user->m_pBarRow = entry.get();
    // The move below empties the unique_ptr but leaves the object where it is. This reference, the
    // address in the item and m_pBarRow stay good, also when m_entries grows.
    const CUserListEntry& added = *entry;
    m_entries.push_back(std::move(entry));
    KVN_LOG(LOG_STATE, "CUserListEntry Count: %d", static_cast<int>(m_entries.size()));
    // The new row was appended at the end. This puts it in its place by time, whatever column the
    // rows were sorted by before.
    SortRows(COL_CONNECT_TIME);
    FitColumnsToContents(m_pList);
    // A user without an id gets a row but no active entry; such rows are also passed over as
    // message recipients.
    if (!added.m_texts[COL_USERID].empty())
        AddActiveUserEntry(added);
    return true;
}

bool CUserControlDlg::DeleteUserItem(uint32_t hUser, CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::DeleteUserItem");
    if (!server)
        return false;
    // The pointer is cleared before the entry it refers to is freed. A descriptor that has already
    // gone is no obstacle: the row is found by its handles.
    if (CUserDescriptor* user = server->GetUser(hUser))
        user->m_pBarRow = nullptr;
    QTreeWidgetItem* item = FindRow(hUser, server->m_hServer);
    if (!item)
        return false;
    // Copied now, because the item no longer exists when the id is logged below.
    const std::string userId = item->text(COL_USERID).toStdString();
    KVN_LOG(LOG_STATE, "Deleting iItemIndex: %d entry for hUser: %d", m_pList->indexOfTopLevelItem(item),
            static_cast<int>(hUser));
    RemoveRow(item);
    KVN_LOG(LOG_STATE, "Deleted user list control item for userid: %s", Esc(userId).c_str());
    KVN_LOG(LOG_STATE, "After DeleteItem, item count: %d", m_pList->topLevelItemCount());
    RemoveActiveUserEntry(hUser, server->m_hServer);
    return true;
}

// A true result does not mean that a row changed: a missing row or an unknown update code is
// logged and still gives true. False stands for a null argument, a bar without its list or a user
// the server does not know.
bool CUserControlDlg::UpdateUsrStatus(const CAcpUserStatus* status, CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::UpdateUsrStatus");
    if (!status || !server || !m_pList)
        return false;
    const uint32_t hUser = status->GetUserHandle();
    CUserDescriptor* user = server->GetUser(hUser);
    if (!user) {
        KVN_LOG(LOG_TRACE, "User for handle %d not found. User status update not performed.", static_cast<int>(hUser));
        return false;
    }
    KVN_LOG(LOG_STATE, "Updating user: %s hUser: %d item count: %d", Esc(user->m_strUserId).c_str(),
            static_cast<int>(hUser), m_pList->topLevelItemCount());
    std::string text;
    int image = 0;
    MapState(status->GetClientState(), false, text, image);
    const uint32_t code = status->GetUpdateCode();
    QTreeWidgetItem* item = FindRow(hUser, server->m_hServer);
    switch (code) {
    case CAcpUserStatus::ADDUSR:
        // The list does not change here, as rows are made by InsertUserItem.
        KVN_LOG(LOG_STATE, "Received CAcpUserStatus::ADDUSR");
        break;
    case CAcpUserStatus::DELETEUSR:
        KVN_LOG(LOG_STATE, "Received CAcpUserStatus::DELETEUSR");
        if (!item) {
            KVN_LOG(LOG_TRACE, "Invalid item index.  Unable to delete user item.");
            break;
        }
        // The descriptor stays with the server; just its pointer to the entry is dropped, before
        // RemoveRow frees that entry.
        user->m_pBarRow = nullptr;
        RemoveRow(item);
        RemoveActiveUserEntry(hUser, server->m_hServer);
        break;
    case CAcpUserStatus::UPDATEUSR: {
        KVN_LOG(LOG_STATE, "Received CAcpUserStatus::UPDATEUSR");
        if (!item) {
            KVN_LOG(LOG_TRACE, "Invalid item index.  Unable to update user item.");
            break;
        }
        const std::string location = status->GetLocation();
        item->setText(COL_STATUS, Text(text));
        item->setText(COL_LOCATION, Text(location));
        SetRowState(item, image);
        // The entry has to follow the row, since SortRows compares the entry's texts while
        // UpdateItemCurrency reads those of the row. EntryOf returns a const pointer, but the
        // objects in m_entries are not const, so they may be written through the cast.
        if (auto* entry = const_cast<CUserListEntry*>(EntryOf(item))) {
            entry->m_texts[COL_STATUS] = text;
            entry->m_texts[COL_LOCATION] = location;
        }
        FitColumnsToContents(m_pList);
        break;
    }
    default:
        KVN_LOG(LOG_TRACE, "Received unknown user update code: %d", static_cast<int>(code));
        break;
    }
    return true;
}

bool CUserControlDlg::DeleteServer(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::DeleteServer");
    if (!server || !m_pList)
        return false;
    const std::string& name = server->GetName();
    KVN_LOG(LOG_STATE, "Deleting user entries for server %s; item count %d", Esc(name).c_str(),
            m_pList->topLevelItemCount());
    // The entries are about to be freed, so the descriptors give up their pointers first.
    for (const auto& user : server->GetUsers())
        user->m_pBarRow = nullptr;
    // Rows are matched by the server name they were given on insertion, so the result does not
    // depend on the server still having the handle it had then.
    for (int i = 0; i < m_pList->topLevelItemCount();) {
        QTreeWidgetItem* item = m_pList->topLevelItem(i);
        const CUserListEntry* entry = EntryOf(item);
        if (entry && entry->m_texts[COL_SERVER] == name)
            RemoveRow(item); // the next row takes its place
        else
            ++i;
    }
    RemoveActiveUserEntries(name);
    return true;
}

// ---- Active users -----------------------------------------------------------------

void CUserControlDlg::AddActiveUserEntry(const CUserListEntry& row)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::AddActiveUserEntry");
    // The pair of handles is the key here as it is for the rows, and m_activeUsers holds one entry
    // for a pair.
    if (FindActiveUserEntry(row.m_hUser, row.m_nHandlerId)) {
        KVN_LOG(LOG_ERROR, "An CActiveUserEntry object already exists for user handle: %d",
                static_cast<int>(row.m_hUser));
        return;
    }
    // Copies the texts and keeps no pointer to the row's entry, so an active entry does not depend
    // on how long that one lives.
    auto entry = std::make_unique<CActiveUserEntry>();
    entry->m_hUser = row.m_hUser;
    entry->m_nHandlerId = row.m_nHandlerId;
    entry->m_strUserId = row.m_texts[COL_USERID];
    entry->m_strServer = row.m_texts[COL_SERVER];
    entry->m_strType = row.m_texts[COL_TYPE];
    entry->m_strLocation = row.m_texts[COL_LOCATION];
    KVN_LOG(LOG_TRACE, "CActiveUserEntry object 0x%p successfully created.", static_cast<void*>(entry.get()));
    m_activeUsers.push_back(std::move(entry));
    KVN_LOG(LOG_STATE, "CActiveUserEntry count: %d", static_cast<int>(m_activeUsers.size()));
}

void CUserControlDlg::RemoveActiveUserEntry(uint32_t hUser, uint32_t handlerId)
{
    std::erase_if(m_activeUsers, [&](const auto& e) { return e->m_hUser == hUser && e->m_nHandlerId == handlerId; });
}

void CUserControlDlg::RemoveActiveUserEntries(const std::string& server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::RemoveActiveUserEntries");
    KVN_LOG(LOG_STATE, "Removing ActiveUserEntries for Server %s", Esc(server).c_str());
    // Matches by name, as DeleteServer does for the rows, so both lists lose the same server's
    // users.
    std::erase_if(m_activeUsers, [&](const auto& e) { return e->m_strServer == server; });
}

const CActiveUserEntry* CUserControlDlg::FindActiveUserEntry(uint32_t hUser, uint32_t handlerId) const
{
    for (const auto& e : m_activeUsers)
        if (e->m_hUser == hUser && e->m_nHandlerId == handlerId)
            return e.get();
    return nullptr;
}

const CActiveUserEntry* CUserControlDlg::FindActiveUserEntry(uint32_t hUser, const CServerDescriptor* server) const
{
    return server ? FindActiveUserEntry(hUser, server->m_hServer) : nullptr;
}

std::string CUserControlDlg::BuildTypeLocationString(const std::string& userId, const std::string& server,
                                                     const std::string& type, const std::string& location)
{
    // USER1 on ALPHA with type Modem and location COM1 gives "USER1@ALPHA (Modem/COM1)". TCP/IP is
    // followed by a blank in place of the slash, Local leaves the location out, and a type not
    // named here gives plain "USER1@ALPHA".
    std::string text = userId + "@" + server;
    if (type == "Local")
        text += " (Local)";
    else if (type == "TCP/IP")
        text += " (TCP/IP " + location + ")";
    else if (type == "Modem" || type == "Serial" || type == "Telnet")
        text += " (" + type + "/" + location + ")";
    return text;
}

void CUserControlDlg::LoadActiveUsersList(std::vector<std::string>& list) const
{
    // What the list held before is dropped. The new strings come in the order the users were
    // added, which need not be the order of the rows.
    list.clear();
    for (const auto& e : m_activeUsers)
        list.push_back(BuildTypeLocationString(e->m_strUserId, e->m_strServer, e->m_strType, e->m_strLocation));
}

// ---- Sorting ----------------------------------------------------------------------

void CUserControlDlg::SortRows(int column)
{
    if (!m_pList || column < 0 || column >= CUserListEntry::kColumns)
        return;
    // The row being walked keeps its place in the walk.
    QTreeWidgetItem* current = m_nCursor >= 0 ? m_pList->topLevelItem(m_nCursor) : nullptr;
    // The items are taken out and put back, not made anew, so their entry addresses and the
    // pointer to the current row remain valid.
    QList<QTreeWidgetItem*> rows;
    while (m_pList->topLevelItemCount() > 0)
        rows.append(m_pList->takeTopLevelItem(0));
    // The sort is stable: rows that compare equal keep their earlier order, so sorting by User ID
    // and then by Server leaves the users of one server in the order of their ids.
    std::stable_sort(rows.begin(), rows.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        const CUserListEntry* ea = EntryOf(a);
        const CUserListEntry* eb = EntryOf(b);
        if (!ea || !eb)
            return false;
        // Connect Time by the time itself: its text is in the local date form,
        // which does not sort by time. A missing time counts as the earliest.
        if (column == COL_CONNECT_TIME)
            return ea->m_dConnectTime < eb->m_dConnectTime;
        return CompareNoCase(ea->m_texts[column], eb->m_texts[column]) < 0;
    });
    // Selection is a property of the view: keep it across the move.
    std::vector<bool> selected;
    for (QTreeWidgetItem* r : rows)
        selected.push_back(r->isSelected());
    m_pList->addTopLevelItems(rows);
    for (int i = 0; i < rows.size(); ++i)
        rows[i]->setSelected(selected[static_cast<size_t>(i)]);
    if (current)
        m_nCursor = m_pList->indexOfTopLevelItem(current);
}

void CUserControlDlg::SortByColumn(int column)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::OnColumnclickUserList");
    SortRows(column);
    UpdateItemCurrency();
}

// ---- The walk over the selected rows ------------------------------------------------

int CUserControlDlg::UpdateItemCurrency()
{
    // Searches below the cursor: from -1 it starts at row 0, from 2 at row 3. When no selected row
    // is left the cursor is -1 again, and a further call would begin at the top, so the walks have
    // to stop at the first negative result.
    if (!m_pList)
        return m_nCursor = -1;
    int next = -1;
    for (int i = std::max(m_nCursor + 1, 0); i < m_pList->topLevelItemCount(); ++i)
        if (m_pList->topLevelItem(i)->isSelected()) {
            next = i;
            break;
        }
    m_nCursor = next;
    if (next < 0)
        return -1;
    QTreeWidgetItem* item = m_pList->topLevelItem(next);
    const CUserListEntry* entry = EntryOf(item);
    // Copies are taken so that the request or warning still has the user's data if the row goes
    // meanwhile. At the end of a walk they keep the last user's values.
    m_strCurUserId = item->text(COL_USERID).toStdString();
    m_strCurStatus = item->text(COL_STATUS).toStdString();
    m_strCurServer = item->text(COL_SERVER).toStdString();
    m_strCurType = item->text(COL_TYPE).toStdString();
    m_strCurLocation = item->text(COL_LOCATION).toStdString();
    // Without an entry the handle is 0, which ServerOfHandler answers with null, so no request can
    // go out for such a row.
    m_nCurHandlerId = entry ? entry->m_nHandlerId : 0;
    return next;
}

CServerDescriptor* CUserControlDlg::ServerOfHandler(uint32_t handlerId) const
{
    CKvnClientConfig* config = Config();
    // 0 means no server. Refusing it here keeps it from matching a descriptor whose own handle is
    // 0.
    if (!config || handlerId == 0)
        return nullptr;
    for (const auto& s : config->GetServers())
        if (s->m_hServer == handlerId && s->IsBound())
            return s.get();
    return nullptr;
}

std::shared_ptr<CServerConnectBind> CUserControlDlg::LinkOf(uint32_t handlerId) const
{
    // The caller shares ownership, so the link object stays alive while it is used, even if the
    // server gives it up in the meantime.
    CServerDescriptor* server = ServerOfHandler(handlerId);
    return server ? server->m_pConnectBind : nullptr;
}

void CUserControlDlg::Warn(const char* title, const std::string& text)
{
    // exec runs an event loop of its own, so rows can come, go or move while the box is open; the
    // walks cope because the cursor is corrected along with the rows.
    QMessageBox box(QMessageBox::Warning, title, Text(text), QMessageBox::Ok, this);
    box.exec();
}

// Works on the fields UpdateItemCurrency left, so it must be called while the cursor stands on the
// user meant. True says that the request was posted, not that the user has gone.
bool CUserControlDlg::SendDisconnectRequest()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::SendDisconnectRequest");
    CServerDescriptor* server = ServerOfHandler(m_nCurHandlerId);
    std::shared_ptr<CServerConnectBind> link = server ? server->m_pConnectBind : nullptr;
    if (!link) {
        KVN_LOG(LOG_TRACE, "User %s: the link has ended; no disconnect sent.", Esc(m_strCurUserId).c_str());
        return false;
    }
    // The logged-on user of this server is the one who asks. With no handle in the descriptor it
    // is looked up by user id and server handle.
    uint32_t requester = server->m_hUser;
    if (requester == 0)
        requester = CAcp::FindUserHandleGivenID(server->m_strUserId, server->m_hServer);
    // Location and type are part of the lookup, so that two logons with the same id from different
    // places can be told apart.
    const uint32_t target =
        CAcp::FindUserHandleGivenIDLocationType(m_strCurUserId, m_strCurLocation, m_strCurType, server->m_hServer);
    const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_NONE, CAcp::CreateRequestHandle());
    // The request takes a list of targets but gets just one here, so a walk over three users posts
    // three requests.
    CAcpUserOperationRequest* request = CAcpUserOperationRequest::Create(
        hAcp, OP_DISCONNECT, requester, std::span<const uint32_t>(&target, 1), "", AcpDateFromTime(std::time(nullptr)), 0);
    if (!request) {
        KVN_LOG(LOG_TRACE, "User operation create request failed.");
        return false;
    }
    if (!link->PostExtended(ACP_REQUEST_USEROPERATION, request)) {
        KVN_LOG(LOG_TRACE, "User %s: the link has ended; no disconnect sent.", Esc(m_strCurUserId).c_str());
        return false;
    }
    KVN_LOG(LOG_TRACE, "User operation request sent.");
    return true;
}

bool CUserControlDlg::ProcessUserOperation(int operation)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::ProcessUserOperation");
    if (!m_pList)
        return false;
    KVN_LOG(LOG_STATE, "%d users selected", static_cast<int>(m_pList->selectedItems().size()));
    // An earlier walk may have stopped midway, for instance after No to All; -1 makes this one
    // begin at the first row.
    m_nCursor = -1;
    // Set before the walk because the confirmation dialog reads it in its constructor to choose
    // its title and question.
    m_nOperation = operation;
    if (UpdateItemCurrency() >= 0) {
        if (operation == OP_SENDMSG)
            SendMessageToSelected();
        else if (operation == OP_DISCONNECT)
            DisconnectSelected();
    }
    // Yes to All holds for one operation: the next disconnect asks again.
    m_bConfirm = true;
    return true;
}

void CUserControlDlg::SendMessageToSelected()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::SendMessageToSelected");
    std::vector<std::string> recipients;
    uint32_t lastHandlerId = 0;
    // The cursor already stands on the first selected row, so the body runs before the first
    // advance.
    for (; m_nCursor >= 0; UpdateItemCurrency()) {
        if (!m_strCurUserId.empty()) {
            std::string text = BuildTypeLocationString(m_strCurUserId, m_strCurServer, m_strCurType, m_strCurLocation);
            KVN_LOG(LOG_TRACE, "Adding UseridAtServer: %s", Esc(text).c_str());
            recipients.push_back(std::move(text));
            // The dialog takes a single link, and that is the link of the last recipient added.
            lastHandlerId = m_nCurHandlerId;
        } else if (m_strCurStatus == kLoggingOn) {
            KVN_LOG(LOG_TRACE, "Send Message not performed.  User is not yet logged on.");
            Warn("Send Message", "Send Message not performed.  User is not yet logged on.");
        }
    }
    // With no usable recipient no dialog opens; users still logging on have been reported by then.
    if (recipients.empty())
        return;
    QWidget* parent = m_pMainframe ? static_cast<QWidget*>(m_pMainframe.data()) : nullptr;
    auto* dialog = new CUserSendMsgDlg(LinkOf(lastHandlerId), m_pMainframe, parent);
    if (m_pMainframe)
        m_pMainframe->AddUserSendMsgDlg(dialog);
    dialog->InitDistributionList(recipients);
    dialog->Create();
}

void CUserControlDlg::DisconnectSelected()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::DisconnectSelected");
    // Looks at the first selected user before anything is asked. If that one is logging off or on,
    // the whole operation ends here, including the rows selected below it.
    if (m_strCurStatus == kLoggingOff) {
        KVN_LOG(LOG_TRACE, "Disconnect not performed.  User %s is already logging off.", Esc(m_strCurUserId).c_str());
        Warn("User Disconnect", "Disconnect not performed.  User " + m_strCurUserId + " is already logging off.");
        return;
    }
    if (m_strCurStatus == kLoggingOn) {
        KVN_LOG(LOG_TRACE, "Disconnect not performed.  User is not yet logged on.");
        Warn("User Disconnect", "Disconnect not performed.  User is not yet logged on.");
        return;
    }
    if (m_bConfirm) {
        // The dialog moves the same cursor: Yes and No advance it, so on closing it stands on the
        // user last shown, or at -1 after the last one.
        CUserConfirmDlg confirm(this, this);
        confirm.exec();
    }
    // A flag still set means that the users were answered one by one or that the walk was given
    // up; Yes to All is what clears it. With three users selected, Yes for the first and Yes to
    // All at the second leave the cursor on the second, and the loop below handles the second and
    // third.
    if (m_bConfirm)
        return;
    // "Yes to All": every selected row from the cursor on, with the checks.
    for (; m_nCursor >= 0; UpdateItemCurrency()) {
        // A user refused here gets a warning and the walk goes on, unlike in the check at the top
        // of the method.
        if (m_strCurStatus == kLoggingOff) {
            KVN_LOG(LOG_TRACE, "Disconnect not performed.  User %s already logging off.", Esc(m_strCurUserId).c_str());
            Warn("User Disconnect", "Disconnect not performed.  User " + m_strCurUserId + " is already logging off.");
        } else if (m_strCurStatus == kLoggingOn) {
            KVN_LOG(LOG_TRACE, "Disconnect not performed.  User is not yet logged on.");
            Warn("User Disconnect", "Disconnect not performed.  User is not yet logged on.");
        } else {
            SendDisconnectRequest();
        }
    }
}

QMenu* CUserControlDlg::ContextMenuAt(const QPoint& point)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserControlDlg::OnContextMenu");
    QTreeWidgetItem* hit = m_pList ? m_pList->itemAt(point) : nullptr;
    if (!hit)
        return nullptr;
    // Adds the clicked row to the selection, because the menu's commands work on the selected
    // rows. The Select flag below keeps the others: plain setCurrentItem would reduce the
    // selection to the clicked row, so a right click on one of three selected users still acts on
    // three.
    hit->setSelected(true);
    m_pList->setCurrentItem(hit, 0, QItemSelectionModel::Select);
    return m_pMenu;
}
