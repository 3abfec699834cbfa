// The server sheet's Host Sessions page.
#include "client/editor/session_page.h"

#include "client/editor/config_texts.h"
#include "config/host_cfg.h"
#include "config/keyboard_maps.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QAction>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <algorithm>

namespace {

// Shows the registered host sessions as rows of name, state, type and connection, and turns menu
// commands into edits of that same host list. Add and Properties work on a local host that the
// supplied dialog fills, and store it only when the dialog returns true; Remove asks first. Rename
// runs in steps: OnSessionsPmRename remembers the old name and opens the cell editor, the delegate
// queues the confirmed text, and OnEndLabelEdit finds the session by the remembered name. Both
// ways of renaming go through RenameStoredHost, which adds the keyboard map warning.
constexpr const char* kEnabledText = "Enabled";   // 61300
constexpr const char* kDisabledText = "Disabled"; // 61301
// 25003
constexpr const char* kBlankNameText = "The name field cannot be blank.  Please enter a unique session name.";

// Strips blanks at both ends and keeps inner ones: in "  Tandem East " the first kept character is
// at 2 and the last at 12, so 12 - 2 + 1 = 11 characters remain.
std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone must leave here, since substr throws when its start is npos. The empty
    // result is what the rename reports as a blank name.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The name column's editor: at most 64 characters. A confirmed edit goes to
// the page once the editor has closed; the page sets the row text itself,
// so the list's own label update is refused.
class SessionNameDelegate : public QStyledItemDelegate {
public:
    explicit SessionNameDelegate(CSessionPropertyPage* page) : QStyledItemDelegate(page), m_pPage(page) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            line->setMaxLength(CSessionPropertyPage::kMaxLabel);
        return editor;
    }

    // Runs when the view commits an edit, which Escape does not do. The model stays untouched, so
    // the row keeps its old name until OnEndLabelEdit knows the result of the rename.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex&) const override
    {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (!line)
            return;
        // The text is copied because the editor may be gone when the queued call runs. With the
        // page as context object, Qt drops the call if the page is destroyed first.
        const std::string text = line->text().toStdString();
        CSessionPropertyPage* page = m_pPage;
        QMetaObject::invokeMethod(page, [page, text] { page->OnEndLabelEdit(text); }, Qt::QueuedConnection);
    }

private:
    CSessionPropertyPage* m_pPage;
};

} // namespace

bool KeyboardMapNamesSession(const std::string& sessionName)
{
    const CConfiguredKeyboardMaps* maps = CConfiguredKeyboardMaps::GetActive();
    if (!maps)
        return false;
    for (const auto& map : maps->GetKeyboardMaps()) {
        // The name must match an entry by plain equality; there is no trimming or case folding
        // here.
        const auto& names = map->m_lstSessionNames;
        if (std::find(names.begin(), names.end(), sessionName) != names.end())
            return true;
    }
    return false;
}

CSessionPropertyPage::CSessionPropertyPage(QWidget* parent)
    : CConfigListPage(IDD, IDC_LIST, {{"Name", 100}, {"State", 75}, {"Type", 100}, {"Connection", 150}}, false, parent)
{
    // Clicks and keys open no editor, so a rename starts from the Rename command; editItem still
    // works on an item that is flagged editable.
    List()->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The page is the delegate's parent and deletes it, since a view does not own its delegates.
    auto* delegate = new SessionNameDelegate(this);
    List()->setItemDelegateForColumn(0, delegate);
    // Takes the editable flag off every row, so it need not know which one was edited. After a
    // confirmed edit the old name must stay, because the queued OnEndLabelEdit still has to read
    // it.
    connect(delegate, &QAbstractItemDelegate::closeEditor, this, [this](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = List()->topLevelItem(i);
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        }
        // Escape ends the edit without a rename.
        if (hint == QAbstractItemDelegate::RevertModelCache)
            m_strOldName.clear();
    });
}

CSessionPropertyPage::~CSessionPropertyPage() = default;

void CSessionPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionPropertyPage::OnInitDialog");
    CConfigListPage::OnInitDialog();
    // The menu reads Add, Remove, Rename, then Properties after the separator.
    QMenu* menu = ActionMenu();
    // The first separator marks where Rename goes; if there were none, insertAction with a null
    // position would append it.
    QAction* separator = nullptr;
    for (QAction* action : menu->actions())
        if (action->isSeparator() && !separator)
            separator = action;
    m_pRename = new QAction("Re&name", menu);
    m_pRename->setObjectName(QString::number(ID_PM_RENAME));
    menu->insertAction(separator, m_pRename);
    connect(m_pRename, &QAction::triggered, this, [this] { OnSessionsPmRename(); });
}

std::vector<std::vector<std::string>> CSessionPropertyPage::ConfigRows() const
{
    std::vector<std::vector<std::string>> rows;
    const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts)
        return rows;
    for (int i = 0; i < hosts->TotalHosts(); ++i) {
        // A fresh host for each index keeps one session's settings out of the next row. An index
        // that GetHost does not deliver gets no row.
        CHostCfg host;
        if (!hosts->GetHost(i, host))
            continue;
        // Both texts stay empty for a session without protocol settings; without communication
        // settings only the connection does.
        std::string type;
        std::string connection;
        if (const CProtocolBaseCfg* protocol = host.GetProtocolCfg()) {
            SessionTypeEnumToStr(protocol->m_eSessionType, type);
            if (const CHostCommBaseCfg* comm = host.GetCommCfg())
                connection = ConnectionTypeEnumToStr(comm->m_eType);
        }
        rows.push_back({host.m_strName, host.m_bEnabled ? kEnabledText : kDisabledText, type, connection});
    }
    return rows;
}

void CSessionPropertyPage::OnAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionPropertyPage::OnSessionsPmAdd");
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts || !m_runDialog)
        return;
    CHostCfg host;
    if (!m_runDialog(this, host, true))
        return;
    Changed(50, false);
    // The total is one past the last index, so the session goes to the end: with three stored, it
    // becomes index 3.
    hosts->AddHost(hosts->TotalHosts(), host);
    UpdateList(host.m_strName);
}

void CSessionPropertyPage::OnEdit(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionPropertyPage::OnSessionsPmEdit");
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts || !m_runDialog)
        return;
    KVN_LOG(LOG_TRACE, "Host found in list: %s", kvn::EscapeForLog(key).c_str());
    const int index = hosts->FindHostByName(key);
    if (index < 0)
        return;
    CHostCfg host;
    hosts->GetHost(index, host);
    if (!m_runDialog(this, host, false)) {
        KVN_LOG(LOG_TRACE, "Edit cancelled.");
        return;
    }
    Changed(51, false);
    // The index from before the dialog is not reused, as the list may have changed while the
    // dialog was open. If the old name is gone, nothing is stored.
    const int again = hosts->FindHostByName(key);
    if (again >= 0) {
        KVN_LOG(LOG_TRACE, "Updating Host: %s", kvn::EscapeForLog(key).c_str());
        // Renaming comes first, while the old entry is still stored, so that references such as a
        // class's session list can follow. Removing and adding alone would not connect the two
        // names.
        if (host.m_strName != key)
            RenameStoredHost(again, key, host.m_strName);
        // Removing and adding at the same index replaces the other settings but keeps the
        // session's place in the list.
        hosts->RemoveHost(again);
        hosts->AddHost(again, host);
    }
    UpdateList(host.m_strName);
}

void CSessionPropertyPage::OnDelete(const std::string& key)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionPropertyPage::OnSessionsPmDelete");
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts)
        return;
    KVN_LOG(LOG_TRACE, "Host found in list:  %s", kvn::EscapeForLog(key).c_str());
    if (hosts->FindHostByName(key) < 0)
        return;
    if (!AskYesNo("Are you sure you want to delete session " + key + " from the configuration?"))
        return;
    // Looked up again because the index may have shifted while the question was open.
    const int index = hosts->FindHostByName(key);
    if (index < 0)
        return;
    Changed(52, false);
    hosts->RemoveHost(index);
    UpdateList();
}

void CSessionPropertyPage::OnSessionsPmRename()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionPropertyPage::OnSessionsPmRename");
    EnsureInit();
    const CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    const int row = CurrentRow();
    // Rename can be triggered with no current row, so this check is what makes it do nothing then.
    if (!hosts || row < 0 || row >= List()->topLevelItemCount())
        return;
    QTreeWidgetItem* item = List()->topLevelItem(row);
    const std::string name = item->text(0).toStdString();
    // The row number is not the host index, since rows are sorted for display; the shown name
    // links the two.
    const int index = hosts->FindHostByName(name);
    KVN_LOG(LOG_TRACE, "Host found at index %d in list: %s ", index, kvn::EscapeForLog(name).c_str());
    if (index < 0)
        return;
    // Must be set before the editor opens: the end of the edit is resolved by this name, not by
    // the current row.
    m_strOldName = name;
    List()->setFocus();
    // editItem opens no editor on an item without this flag; the closeEditor handler removes it
    // again.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    List()->setCurrentItem(item);
    List()->editItem(item, 0);
}

void CSessionPropertyPage::OnEndLabelEdit(const std::string& text)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSessionPropertyPage::OnEndLabelEdit");
    const std::string newName = Trimmed(text);
    KVN_LOG(LOG_TRACE, "New host session entered: %s", kvn::EscapeForLog(newName).c_str());
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    const std::string oldName = m_strOldName;
    // An empty old name means that no edit is pending, so it is not looked up and the text is
    // dropped.
    const int index = hosts && !oldName.empty() ? hosts->FindHostByName(oldName) : -1;
    if (index < 0)
        return;
    // The row is searched by the old name, which it shows until SetShownText replaces it.
    const int row = FindRow(oldName);
    switch (RenameStoredHost(index, oldName, newName)) {
    case RENAME_HOST_OK:
        SetShownText(row, 0, newName);
        Changed(53, false);
        m_strOldName.clear();
        break;
    case RENAME_HOST_EXISTS:
        Warn("Host session \"" + newName + "\" already exists.  Please enter a different name.");
        SetShownText(row, 0, oldName);
        break;
    case RENAME_HOST_EMPTY:
        Warn(kBlankNameText);
        SetShownText(row, 0, oldName);
        break;
    default:
        break;
    }
}

int CSessionPropertyPage::RenameStoredHost(int index, const std::string& oldName, const std::string& newName)
{
    CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
    if (!hosts)
        return RENAME_HOST_BAD_INDEX;
    // The warning waits for the result, so a refused rename brings only the caller's own message.
    const bool mapped = KeyboardMapNamesSession(oldName);
    const int result = hosts->RenameHost(index, newName);
    if (result == RENAME_HOST_OK && mapped)
        Warn("A keyboard map of the server names host session \"" + oldName +
             "\".  The server's keyboard-mapping files do not follow the new name: their maps no longer apply to "
             "session \"" + newName + "\" until the files name it.");
    return result;
}

void CSessionPropertyPage::Warn(const std::string& text)
{
    QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    box.exec();
}
