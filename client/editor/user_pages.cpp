// The Users, User Groups and Session Classes pages of the server sheet.
#include "client/editor/user_pages.h"

#include "basui/ui/fit_columns.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/list_context_menu.h"
#include "client/client_config.h"
#include "client/editor/class_dlg.h"
#include "client/editor/group_dlg.h"
#include "client/editor/user_dlgs.h"
#include "client/server_descriptor.h"
#include "config/class_cfg.h"
#include "config/user_cfg.h"
#include "log/trace.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

namespace {

// The widest a list page asks to be for its columns.
constexpr int kMaxListWidth = 900;

// The %1 is filled in by Replace when CAllUsersDlg::OnDelete refuses to delete a user, so the text
// needs exactly this mark.
constexpr const char* kActiveUserText = "Active user: %1 cannot be deleted from the configuration"; // 25018
// CAllGroupsDlg::OnDelete compares the key with these names exactly, letter case included, and
// refuses to remove a group that matches.
constexpr const char* kReservedGroups[] = {"Users", "Operators", "Administrators"};

// Orders two strings byte by byte after lowering each byte, so "alice" comes before "Bob" although
// 'B' has the smaller character code. Strings that differ only in case count as equal, which
// leaves their order to the stable sort in SortBy.
bool LessIgnoringCase(const std::string& a, const std::string& b)
{
    // The bytes are taken as unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII text.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

// Puts value in place of the first occurrence of mark and leaves later ones alone. The text is
// taken by value, so the caller's string is not touched, and a text without the mark comes back as
// it was.
std::string Replace(std::string text, const std::string& mark, const std::string& value)
{
    const size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), value);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------
// CConfigListPage

CConfigListPage::CConfigListPage(int idd, int listId, std::vector<Column> columns, bool canDuplicate, QWidget* parent)
    : CKvnSheetPage(parent), m_nListId(listId), m_columns(std::move(columns)), m_bCanDuplicate(canDuplicate)
{
    // The numeric resource ids serve as Qt object names, here for the page and below for the list,
    // so that both can be looked up by id.
    setObjectName(QString::number(idd));
    auto* layout = new QVBoxLayout(this);
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName(QString::number(m_nListId));
    m_pList->setRootIsDecorated(false);
    m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_pList);
    layout->addWidget(new QLabel("HINT: Right-click in the list to get an action menu.", this));
    // Translates a position in the list into a row before handing over to OnContextMenu. A
    // position that hits no item still opens the menu, which then offers Add but not the row
    // actions.
    InstallListContextMenu(
        m_pList,
        [this](const QPoint& viewportPos, const QPoint& globalPos) {
            OnContextMenu(ListRowAt(m_pList, viewportPos), globalPos);
        },
        MenuKeyRow::Selected);
    connect(m_pList->header(), &QHeaderView::sectionClicked, this, [this](int column) { OnColumnClick(column); });
}

CConfigListPage::~CConfigListPage() = default;

// Builds the menu and columns, then fills the list. The filling can't move to the constructor:
// UpdateList calls ConfigRows, which the derived pages implement, and a virtual call from a base
// constructor doesn't reach them.
void CConfigListPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CConfigListPage::OnInitDialog");
    m_pMenu = new QMenu(this);
    // An entry with null text stands for a separator; the loop below tests the text before it uses
    // the id.
    const std::pair<const char*, int> entries[] = {
        {"&Add...", ID_PM_ADD}, {"&Duplicate...", ID_PM_COPY}, {"&Remove", ID_PM_DELETE}, {nullptr, 0}, {"&Properties...", ID_PM_EDIT}};
    for (const auto& [text, id] : entries) {
        if (!text) {
            m_pMenu->addSeparator();
            continue;
        }
        // Pages built with canDuplicate false, such as the class page, get no Duplicate entry.
        // OnCommand tests the same flag, so the command has no effect there even if it arrives
        // another way.
        if (id == ID_PM_COPY && !m_bCanDuplicate)
            continue;
        QAction* action = m_pMenu->addAction(text);
        // PrepareActionMenu reads the id back from the object name to decide which entries to
        // enable, so the name must stay a plain number.
        action->setObjectName(QString::number(id));
        // The id is copied into the lambda by an init-capture because C++17 does not let a lambda
        // capture a structured binding directly. The copy also outlives the local entries array.
        connect(action, &QAction::triggered, this, [this, id = id] { OnCommand(id); });
    }
    QStringList headers;
    for (const Column& column : m_columns)
        headers.push_back(column.m_strHeader);
    m_pList->setColumnCount(static_cast<int>(m_columns.size()));
    m_pList->setHeaderLabels(headers);
    for (size_t i = 0; i < m_columns.size(); ++i)
        m_pList->setColumnWidth(static_cast<int>(i), m_columns[i].m_nWidth);
    // The constructor's connection to sectionClicked depends on this, as a header whose sections
    // aren't clickable doesn't report clicks.
    m_pList->header()->setSectionsClickable(true);
    UpdateList();
}

// Rebuilds the list from the configuration: takes a fresh snapshot of the rows, sorts by the first
// column, sizes the columns and then selects the row whose first column equals currentKey. With an
// empty or unknown key nothing is selected and the current row becomes -1.
void CConfigListPage::UpdateList(const std::string& currentKey)
{
    m_pList->clear();
    m_rows = ConfigRows();
    for (size_t i = 0; i < m_rows.size(); ++i) {
        auto* item = new QTreeWidgetItem;
        // The shorter of the two counts limits the loop, so a row with fewer texts than columns
        // leaves the remaining cells empty.
        for (size_t c = 0; c < m_columns.size() && c < m_rows[i].size(); ++c)
            item->setText(static_cast<int>(c), QString::fromStdString(m_rows[i][c]));
        // Each item carries its index into m_rows. Sorting moves the items but not m_rows, so this
        // index, and not the item's position, leads to the row's texts.
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
        m_pList->addTopLevelItem(item);
    }
    // Sorting has to come before the FindRow call below, since it changes the positions that
    // FindRow returns.
    SortBy(0);
    FitColumnsToContents(m_pList);
    // The list asks for the room its columns' texts take, so that the sheet
    // opens wide enough for every column (up to a width a screen holds).
    // The last column is stretched to the list's width: its own width would
    // make every refill ask for more than the last one.
    const QAbstractItemView* cells = m_pList;
    int columns = 0;
    // Hidden columns add nothing to the sum.
    for (int c = 0; c < m_pList->columnCount(); ++c) {
        if (m_pList->isColumnHidden(c))
            continue;
        const int declared = static_cast<size_t>(c) < m_columns.size() ? m_columns[static_cast<size_t>(c)].m_nWidth : 0;
        // Each column counts with the largest of its declared width, its widest cell and its
        // header. With a declared 100, cells needing 140 and a header needing 60, it adds 140. The
        // size hint is called through the QAbstractItemView pointer because QTreeView redeclares
        // that function as protected.
        columns += std::max({declared, cells->sizeHintForColumn(c), m_pList->header()->sectionSizeHint(c)});
    }
    // Adds the frame on both sides and room for the vertical scroll bar, whether or not the bar is
    // showing at the moment.
    const int wanted = columns + 2 * m_pList->frameWidth() + m_pList->verticalScrollBar()->sizeHint().width();
    // A sum of 620 becomes the minimum width as it is, while 1000 is cut to 900 and the remaining
    // columns have to be scrolled to.
    m_pList->setMinimumWidth(std::min(wanted, kMaxListWidth));
    // The keys act on the row just added or changed, never on one nobody chose.
    const int row = currentKey.empty() ? -1 : FindRow(currentKey);
    SelectListRow(m_pList, row);
    m_nCurrentRow = row;
}

// Reorders the items by the text of one column, ignoring case and always ascending. It compares
// the texts in m_rows rather than those in the widget, so the two must agree; SetShownText updates
// both for that reason.
void CConfigListPage::SortBy(int column)
{
    std::vector<QTreeWidgetItem*> items;
    // takeTopLevelItem passes ownership of each item to this function, so every item must be added
    // back below or it would leak. Taking index 0 repeatedly keeps the present order, which the
    // stable sort relies on.
    while (m_pList->topLevelItemCount() > 0)
        items.push_back(m_pList->takeTopLevelItem(0));
    // Returns a reference to avoid copying a string for each comparison. The static empty string
    // gives a row without that column something valid to refer to.
    auto text = [this, column](const QTreeWidgetItem* item) -> const std::string& {
        static const std::string empty;
        const auto& row = m_rows[item->data(0, Qt::UserRole).toULongLong()];
        return column >= 0 && static_cast<size_t>(column) < row.size() ? row[static_cast<size_t>(column)] : empty;
    };
    // Stability keeps the earlier order among equal texts: after a sort by user ID, sorting by
    // last name leaves two users named Smith in user ID order.
    std::stable_sort(items.begin(), items.end(),
                     [&text](const QTreeWidgetItem* a, const QTreeWidgetItem* b) { return LessIgnoringCase(text(a), text(b)); });
    for (QTreeWidgetItem* item : items)
        m_pList->addTopLevelItem(item);
}

void CConfigListPage::OnColumnClick(int column)
{
    SortBy(column);
}

// Reads the texts back from the widget, in the order on screen, so the result reflects the current
// sort and any SetShownText change.
std::vector<std::vector<std::string>> CConfigListPage::ShownRows() const
{
    std::vector<std::vector<std::string>> shown;
    for (int i = 0; i < m_pList->topLevelItemCount(); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < m_pList->columnCount(); ++c)
            row.push_back(m_pList->topLevelItem(i)->text(c).toStdString());
        shown.push_back(std::move(row));
    }
    return shown;
}

// Returns the on-screen position of the first row whose first column equals key exactly, or -1.
// The result is valid only until the next sort or refill.
int CConfigListPage::FindRow(const std::string& key) const
{
    for (int i = 0; i < m_pList->topLevelItemCount(); ++i)
        if (m_pList->topLevelItem(i)->text(0).toStdString() == key)
            return i;
    return -1;
}

// Changes one cell on screen and in the m_rows snapshot, but not in the configuration, so the next
// UpdateList replaces it with the configured text. A row or column out of range is ignored. The
// rows are not sorted again here.
void CConfigListPage::SetShownText(int row, int column, const std::string& text)
{
    QTreeWidgetItem* item = row >= 0 && row < m_pList->topLevelItemCount() ? m_pList->topLevelItem(row) : nullptr;
    if (!item || column < 0 || column >= m_pList->columnCount())
        return;
    item->setText(column, QString::fromStdString(text));
    auto& texts = m_rows[item->data(0, Qt::UserRole).toULongLong()];
    // The snapshot row can be shorter than the column count, so it is grown first. Writing column
    // 2 of a row with one text resizes it to three, leaving column 1 empty.
    if (static_cast<size_t>(column) >= texts.size())
        texts.resize(static_cast<size_t>(column) + 1);
    texts[static_cast<size_t>(column)] = text;
    FitColumnsToContents(m_pList);
}

// Records which row the menu will act on and enables the entries to match, without showing the
// menu. In a list of three rows, 0 to 2 are kept and anything else becomes -1, which disables
// Edit, Duplicate and Remove but leaves Add available.
QMenu* CConfigListPage::PrepareActionMenu(int row)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CConfigListPage::OnContextMenu");
    // The menu is created in OnInitDialog, so m_pMenu can't be used until initialisation has run.
    EnsureInit();
    m_nCurrentRow = row >= 0 && row < m_pList->topLevelItemCount() ? row : -1;
    if (m_nCurrentRow < 0)
        KVN_LOG(LOG_TRACE, "No item hit.");
    for (QAction* action : m_pMenu->actions()) {
        const int id = action->objectName().toInt();
        if (id == ID_PM_EDIT || id == ID_PM_COPY || id == ID_PM_DELETE)
            action->setEnabled(m_nCurrentRow >= 0);
    }
    return m_pMenu;
}

void CConfigListPage::OnContextMenu(int row, const QPoint& globalPos)
{
    // exec blocks until the menu closes. A chosen action reaches OnCommand through its triggered
    // signal, with m_nCurrentRow already set by PrepareActionMenu.
    PrepareActionMenu(row)->exec(globalPos);
}

// Sends a menu id to the page's own handler. Add works without a row; the other commands do
// nothing unless m_nCurrentRow names an existing item.
void CConfigListPage::OnCommand(int id)
{
    EnsureInit();
    if (id == ID_PM_ADD) {
        OnAdd();
        return;
    }
    if (m_nCurrentRow < 0 || m_nCurrentRow >= m_pList->topLevelItemCount())
        return;
    // The handlers get the first column's text, not the row number, because the sorted list and
    // the configuration arrays have different orders. It is a copy, so it survives the handler's
    // UpdateList, which deletes the item it came from.
    const std::string key = m_pList->topLevelItem(m_nCurrentRow)->text(0).toStdString();
    if (id == ID_PM_EDIT)
        OnEdit(key);
    else if (id == ID_PM_COPY && m_bCanDuplicate)
        OnCopy(key);
    else if (id == ID_PM_DELETE)
        OnDelete(key);
}

// Records a change after a handler has altered the configuration. The marker tells which action it
// was (30 to 33 for users, 40 to 43 for groups, 50 to 52 for classes) and replaces the previous
// one, whereas the flags are only ever set here. Group changes count as user changes; class
// changes set the system flag.
void CConfigListPage::Changed(int32_t marker, bool users)
{
    s_nConfigChanged = marker;
    if (users)
        ServerConfigChangedFlags().m_bUsersChanged = true;
    else
        ServerConfigChangedFlags().m_bSystemChanged = true;
}

// Shows a message under the title of the enclosing window and waits until it is dismissed.
void CConfigListPage::Notice(const std::string& text)
{
    QMessageBox box(QMessageBox::NoIcon, window()->windowTitle(), QString::fromStdString(text), QMessageBox::Ok, this);
    box.exec();
}

// ---------------------------------------------------------------------------
// CAllUsersDlg

CAllUsersDlg::CAllUsersDlg(QWidget* parent)
    : CConfigListPage(IDD, IDC_LIST, {{"User ID", 100}, {"Last Name", 150}, {"First Name", 150}}, true, parent)
{
    CKvnHelp::SetHelpId(List(), kvn::help::ControlHelpId(kHelpTemplate, IDC_LIST));
}

// Yields null when the page has no server name or no client configuration is registered, so
// callers must test the result.
CServerDescriptor* CAllUsersDlg::FindServerDescriptor() const
{
    const CKvnClientConfig* config = CKvnClientConfig::GetRegistered();
    if (m_strServerName.empty() || !config)
        return nullptr;
    return config->FindServerByName(m_strServerName);
}

// The return value says whether the server was found; the setting itself comes back in on, which
// is left untouched on failure. Callers then skip SetWindowsAuthentication and the dialog keeps
// its own default.
bool CAllUsersDlg::WindowsLogon(bool& on) const
{
    const CServerDescriptor* server = FindServerDescriptor();
    if (!server)
        return false;
    on = server->m_byLogonType == 1;
    return true;
}

std::vector<std::vector<std::string>> CAllUsersDlg::ConfigRows() const
{
    std::vector<std::vector<std::string>> rows;
    if (const CUserCfg* config = CUserCfg::GetRegistered())
        for (const CUserInfo& user : config->m_arrUsers)
            rows.push_back({user.m_strUserId, user.m_strLastName, user.m_strFirstName});
    return rows;
}

void CAllUsersDlg::OnAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllUsersDlg::OnUsersPmAdd");
    CUserCfg* config = CUserCfg::GetRegistered();
    if (!config)
        return;
    CUserDlg dialog(this);
    if (bool on = false; WindowsLogon(on))
        dialog.SetWindowsAuthentication(on);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    // Nothing is written to the configuration until the dialog has returned IDOK, so cancelling
    // leaves both it and the change flags alone.
    CUserInfo user;
    dialog.GetUser(user);
    config->AddUser(user);
    Changed(30, true);
    UpdateList(user.m_strUserId);
}

// Replaces the user by removing the record found under the old ID and adding the one from the
// dialog. Should the ID change from "bob" to "rob", the removal still looks for "bob", so no
// second record stays behind, and the list then selects "rob".
void CAllUsersDlg::OnEdit(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllUsersDlg::OnUsersPmEdit");
    CUserCfg* config = CUserCfg::GetRegistered();
    const int index = config ? config->FindUserById(key) : -1;
    if (index < 0)
        return;
    KVN_LOG(LOG_TRACE, "User found in list:  %s", key.c_str());
    CUserDlg dialog(this);
    dialog.SetMode(CUserDlg::kModeEdit);
    dialog.SetUser(config->m_arrUsers[static_cast<size_t>(index)]);
    if (bool on = false; WindowsLogon(on))
        dialog.SetWindowsAuthentication(on);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK) {
        KVN_LOG(LOG_TRACE, "Edit cancelled.");
        return;
    }
    KVN_LOG(LOG_TRACE, "Updating User:  %s", key.c_str());
    CUserInfo user;
    dialog.GetUser(user);
    // The dialog's OK may have moved the user within the array.
    const int again = config->FindUserById(key);
    // A user no longer present under the old ID needs no removal; the edited record is still
    // added.
    if (again >= 0)
        config->RemoveUser(again);
    config->AddUser(user);
    Changed(31, true);
    UpdateList(user.m_strUserId);
}

// Works like OnAdd with the fields filled in from the source user. The dialog is not switched to
// edit mode and nothing is removed, so the source record stays.
void CAllUsersDlg::OnCopy(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllUsersDlg::OnUsersPmCopy");
    CUserCfg* config = CUserCfg::GetRegistered();
    const int index = config ? config->FindUserById(key) : -1;
    if (index < 0)
        return;
    KVN_LOG(LOG_TRACE, "User Id being copied:  %s", key.c_str());
    CUserDlg dialog(this);
    dialog.SetUser(config->m_arrUsers[static_cast<size_t>(index)]);
    if (bool on = false; WindowsLogon(on))
        dialog.SetWindowsAuthentication(on);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    CUserInfo user;
    dialog.GetUser(user);
    config->AddUser(user);
    Changed(32, true);
    UpdateList(user.m_strUserId);
}

// Checks in turn that the user exists, that the server descriptor doesn't list it as active and
// that the operator agrees, and only then changes the configuration.
void CAllUsersDlg::OnDelete(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllUsersDlg::OnUsersPmDelete");
    CUserCfg* config = CUserCfg::GetRegistered();
    if (!config || config->FindUserById(key) < 0)
        return;
    // The active-user test needs a server descriptor; without one it is passed over and the
    // question below is asked directly.
    if (const CServerDescriptor* server = FindServerDescriptor(); server && server->GetUser(key)) {
        Notice(Replace(kActiveUserText, "%1", key));
        return;
    }
    if (!AskYesNo("Are you sure you want to delete user " + key + " from the configuration?"))
        return;
    KVN_LOG(LOG_TRACE, "User Id being deleted:  %s", key.c_str());
    // The index is looked up only after the question has been answered, because an index taken
    // before a modal box could be out of date by then.
    const int index = config->FindUserById(key);
    if (index < 0)
        return;
    // The group is dealt with while the user's record still exists, since the index refers to that
    // record. The ID is then looked up again for the removal instead of reusing the index.
    config->RemoveUserFromGroup(index);
    config->RemoveUser(config->FindUserById(key));
    Changed(33, true);
    // Without a key the refilled list has no selected row, so a repeated Remove command can't hit
    // a neighbour of the deleted user.
    UpdateList();
}

// ---------------------------------------------------------------------------
// CAllGroupsDlg

CAllGroupsDlg::CAllGroupsDlg(QWidget* parent)
    : CConfigListPage(IDD, IDC_LIST, {{"Name", 100}, {"Description", 250}}, true, parent)
{
    CKvnHelp::SetHelpId(List(), kvn::help::ControlHelpId(kHelpTemplate, IDC_LIST));
}

std::vector<std::vector<std::string>> CAllGroupsDlg::ConfigRows() const
{
    std::vector<std::vector<std::string>> rows;
    if (const CUserCfg* config = CUserCfg::GetRegistered())
        for (const CGroupInfo& group : config->m_arrGroups)
            rows.push_back({group.m_strName, group.m_strDescription});
    return rows;
}

void CAllGroupsDlg::OnAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllGroupsDlg::OnGroupsPmAdd");
    CUserCfg* config = CUserCfg::GetRegistered();
    if (!config)
        return;
    CGroupDlg dialog(this);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    CGroupInfo group;
    dialog.GetGroup(group);
    config->AddGroup(group);
    Changed(40, true);
    UpdateList(group.m_strName);
}

// Follows the same remove-then-add scheme as the user page: the old name finds the record to drop,
// and the name from the dialog selects the new row.
void CAllGroupsDlg::OnEdit(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllGroupsDlg::OnGroupsPmEdit");
    CUserCfg* config = CUserCfg::GetRegistered();
    const int index = config ? config->FindGroupByName(key) : -1;
    if (index < 0)
        return;
    KVN_LOG(LOG_TRACE, "Group name found in list:  %s", key.c_str());
    CGroupDlg dialog(this);
    dialog.SetMode(CGroupDlg::kModeEdit);
    dialog.SetGroup(config->m_arrGroups[static_cast<size_t>(index)]);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    KVN_LOG(LOG_TRACE, "Updating Group: %s", key.c_str());
    CGroupInfo group;
    dialog.GetGroup(group);
    // The index from before the dialog is not reused, as the array may have changed while the
    // dialog was open.
    const int again = config->FindGroupByName(key);
    if (again >= 0)
        config->RemoveGroup(again);
    config->AddGroup(group);
    Changed(41, true);
    UpdateList(group.m_strName);
}

void CAllGroupsDlg::OnCopy(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllGroupsDlg::OnGroupsPmCopy");
    CUserCfg* config = CUserCfg::GetRegistered();
    const int index = config ? config->FindGroupByName(key) : -1;
    if (index < 0)
        return;
    // The copy starts without members; its users stay in the source group.
    CGroupInfo source = config->m_arrGroups[static_cast<size_t>(index)];
    // Only the local copy loses its members; the group in the configuration keeps its list.
    source.m_lstMembers.clear();
    CGroupDlg dialog(this);
    dialog.SetGroup(source);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    CGroupInfo group;
    dialog.GetGroup(group);
    config->AddGroup(group);
    Changed(42, true);
    UpdateList(group.m_strName);
}

// Refuses reserved names before asking, then detaches the users and finally removes the group.
// Users are never deleted here, they only lose their group.
void CAllGroupsDlg::OnDelete(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CAllGroupsDlg::OnGroupsPmDelete");
    CUserCfg* config = CUserCfg::GetRegistered();
    if (!config || config->FindGroupByName(key) < 0)
        return;
    for (const char* reserved : kReservedGroups) {
        if (key == reserved) {
            Notice("Reserved group name " + key + " cannot be removed from the configuration.");
            return;
        }
    }
    if (!AskYesNo("Are you sure you want to delete group " + key + " from the configuration?"))
        return;
    config->ClearAllUsersInGroup(key);
    // A user naming the group without being on its member list must not
    // keep a group that no longer exists.
    std::vector<std::string> strays;
    // The IDs are collected first and changed in a second loop, so SetGroupName isn't called while
    // m_arrUsers is being iterated.
    for (const CUserInfo& user : config->m_arrUsers)
        if (user.m_strGroup == key)
            strays.push_back(user.m_strUserId);
    // An empty name means that the user belongs to no group.
    for (const std::string& id : strays)
        config->SetGroupName(id, std::string());
    // Looked up after the users have been detached, so the index matches the array as it stands at
    // the removal.
    const int index = config->FindGroupByName(key);
    if (index >= 0)
        config->RemoveGroup(index);
    Changed(43, true);
    UpdateList();
}

// ---------------------------------------------------------------------------
// CClassPropertyPage

CClassPropertyPage::CClassPropertyPage(QWidget* parent)
    : CConfigListPage(IDD, IDC_LIST, {{"Name", 100}, {"Description", 250}}, false, parent)
{
    CKvnHelp::SetHelpId(List(), kvn::help::ControlHelpId(kHelpTemplate, IDC_LIST));
}

// Copies name and description into rows for UpdateList, name first because the first column is the
// key. Without a registered class configuration the list is simply empty.
std::vector<std::vector<std::string>> CClassPropertyPage::ConfigRows() const
{
    std::vector<std::vector<std::string>> rows;
    if (const CConfiguredClasses* classes = CConfiguredClasses::GetRegistered())
        for (const CClassCfg& cls : classes->m_arrClasses)
            rows.push_back({cls.m_strName, cls.m_strDescription});
    return rows;
}

void CClassPropertyPage::OnAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClassPropertyPage::OnClassesPmAdd");
    CConfiguredClasses* classes = CConfiguredClasses::GetRegistered();
    if (!classes)
        return;
    CClassDialog dialog(this);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    CClassCfg cls;
    dialog.GetClass(cls);
    classes->AddClass(cls);
    // The false marks this as a system change rather than a user change, as do the edit and delete
    // handlers below.
    Changed(50, false);
    UpdateList(cls.m_strName);
}

// Replaces the class under its old name with the one from the dialog, so a changed name leaves no
// duplicate. Cancelling returns before anything is removed.
void CClassPropertyPage::OnEdit(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClassPropertyPage::OnClassesPmEdit");
    CConfiguredClasses* classes = CConfiguredClasses::GetRegistered();
    const int index = classes ? classes->FindClassByName(key) : -1;
    if (index < 0)
        return;
    KVN_LOG(LOG_TRACE, "Class being edited:  %s", key.c_str());
    CClassDialog dialog(this);
    dialog.SetMode(CClassDialog::kModeEdit);
    dialog.SetClass(classes->m_arrClasses[static_cast<size_t>(index)]);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    CClassCfg cls;
    dialog.GetClass(cls);
    // Searches by the old name, not by cls.m_strName, because the stored record still carries the
    // old one.
    const int again = classes->FindClassByName(key);
    if (again >= 0)
        classes->RemoveClass(again);
    classes->AddClass(cls);
    Changed(51, false);
    UpdateList(cls.m_strName);
}

// Needs an existing class and a confirmed question. The index for the removal is taken after the
// answer, for the same reason as on the user page.
void CClassPropertyPage::OnDelete(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClassPropertyPage::OnClassesPmDelete");
    CConfiguredClasses* classes = CConfiguredClasses::GetRegistered();
    if (!classes || classes->FindClassByName(key) < 0)
        return;
    if (!AskYesNo("Are you sure you want to delete class " + key + " from the configuration?"))
        return;
    KVN_LOG(LOG_TRACE, "Class being deleted:  %s", key.c_str());
    const int index = classes->FindClassByName(key);
    if (index >= 0)
        classes->RemoveClass(index);
    Changed(52, false);
    UpdateList();
}
