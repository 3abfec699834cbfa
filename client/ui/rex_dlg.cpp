/*
 * Runs the scripts bar, which starts REXX scripts on a chosen server and lists them with their
 * states. Status updates arrive in UpdateScrStatus, which finds the script by link and session in
 * a process-wide registry and keeps its descriptor, display entry and row in step. Rows hold the
 * descriptor's address, while the bar owns the entries. Menu commands walk the selected rows one
 * at a time; the current row is kept both as pointer and index, because updates may insert, sort
 * or delete rows while the operator is being asked. InitDlgItems must run before resizes are laid
 * out.
 */
#include "client/ui/rex_dlg.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "basui/ui/fit_columns.h"
#include "basui/ui/list_context_menu.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "client/ui/bar_limits.h"
#include "client/ui/script_confirm_dlg.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>

namespace {

// Column 0 of a row carries its hidden data under these roles: the descriptor's address, the state
// image and the number of the last walk that visited it. A role that was never set reads as 0.
constexpr int kParmRole = Qt::UserRole;
constexpr int kStateRole = Qt::UserRole + 1;
constexpr int kWalkRole = Qt::UserRole + 2;
constexpr uint32_t kNoSession = 4095;

// The registry of live descriptors, shared by the whole process. The constructor adds to it and
// the destructor removes, so the list holds no descriptor that has been destroyed.
std::vector<CScriptDescriptor*>& Descriptors()
{
    static std::vector<CScriptDescriptor*> list;
    return list;
}

// The status is the index into the table: 7 gives "Done", and 10 or more gives an empty text
// instead of reading past the end.
const char* StatusText(uint32_t status)
{
    static const char* const texts[] = {"Deleted", "Starting", "Running", "Tracing", "Input",
                                        "Stopping", "Halted",  "Done",    "Failed",  "Pending"};
    return status < std::size(texts) ? texts[status] : "";
}

// The state image of a status; 0 (none) for the states without one.
int StatusImage(uint32_t status)
{
    switch (status) {
    case 0: return 4;
    case 2: return 1;
    case 5: return 4;
    case 6: return 2;
    case 7: return 3;
    case 8: return 5;
    default: return 0;
    }
}

// Second half of the way from status to icon: status 8 becomes image 5 in StatusImage and the
// critical icon here. Image 0 yields an empty icon, which clears the one a row had before.
QIcon StateIcon(const QStyle* style, int image)
{
    switch (image) {
    case 1: return style->standardIcon(QStyle::SP_MediaPlay);
    case 2: return style->standardIcon(QStyle::SP_MediaPause);
    case 3: return style->standardIcon(QStyle::SP_DialogApplyButton);
    case 4: return style->standardIcon(QStyle::SP_MediaStop);
    case 5: return style->standardIcon(QStyle::SP_MessageBoxCritical);
    default: return {};
    }
}

std::string Esc(const std::string& s)
{
    return kvn::EscapeForLog(s);
}

QString Text(const std::string& s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// Reverse of Text. Both go through Latin-1, one byte per character, so script text survives the
// round trip through a widget; characters outside Latin-1, which an operator could type, do not.
std::string StdText(const QString& s)
{
    const QByteArray bytes = s.toLatin1();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The row stores the address as a plain number, so it must not be dereferenced once the descriptor
// is deleted. A row without the data gives null.
CScriptDescriptor* DescriptorOf(const QTreeWidgetItem& item)
{
    return reinterpret_cast<CScriptDescriptor*>(static_cast<uintptr_t>(item.data(0, kParmRole).toULongLong()));
}

// A time that was never set counts as the earliest.
double SortTime(double days)
{
    return days == 0 ? -std::numeric_limits<double>::infinity() : days;
}

// Compares two rows by a column: the time columns by their day counts, the
// others by their texts ignoring case. Rows without an entry are equal.
int CompareRows(const QTreeWidgetItem& a, const QTreeWidgetItem& b, int column)
{
    const CScriptDescriptor* da = DescriptorOf(a);
    const CScriptDescriptor* db = DescriptorOf(b);
    if (!da || !db || !da->m_pEntry || !db->m_pEntry || column < 0 || column >= CRexDlg::COL_COUNT)
        return 0;
    const CScriptlistEntry& ea = *da->m_pEntry;
    const CScriptlistEntry& eb = *db->m_pEntry;
    if (column == CRexDlg::COL_START || column == CRexDlg::COL_STOP) {
        // With unset times at minus infinity, the descending sort on start time puts rows without
        // a start last, and the ascending sort on stop time puts rows without a stop first. Two
        // unset times compare as equal.
        const double ta = SortTime(column == CRexDlg::COL_START ? ea.m_dStartTime : ea.m_dStopTime);
        const double tb = SortTime(column == CRexDlg::COL_START ? eb.m_dStartTime : eb.m_dStopTime);
        return ta < tb ? -1 : (tb < ta ? 1 : 0);
    }
    return QString::compare(Text(ea.m_text[static_cast<size_t>(column)]), Text(eb.m_text[static_cast<size_t>(column)]),
                            Qt::CaseInsensitive);
}

// A row that sorts by its entry.
class CScriptItem : public QTreeWidgetItem {
public:
    CScriptItem() = default;
    // Qt calls this for each pair while sorting. The column comes from the tree, because the item
    // itself does not know which one is being sorted; an item outside a tree compares by column 0.
    bool operator<(const QTreeWidgetItem& other) const override
    {
        const QTreeWidget* tree = treeWidget();
        return CompareRows(*this, other, tree ? tree->sortColumn() : 0) < 0;
    }
};

} // namespace

// ---- CScriptDescriptor ----------------------------------------------------------

CScriptDescriptor::CScriptDescriptor(uint32_t hSession, std::string name, std::string owner, std::string parms,
                                     std::string server, uint32_t status, const CCommHandler* link)
    : m_hSession(hSession)
    , m_strName(std::move(name))
    , m_strOwner(std::move(owner))
    , m_strParms(std::move(parms))
    , m_strServer(std::move(server))
    , m_nStatus(status)
    , m_tChanged(static_cast<int64_t>(std::time(nullptr)))
    , m_pLink(link)
{
    Descriptors().push_back(this);
}

// Leaving the registry here means that every way of deleting a descriptor keeps the list correct,
// including a plain delete.
CScriptDescriptor::~CScriptDescriptor()
{
    std::erase(Descriptors(), this);
}

// Both keys are needed: two links may use the same session number for different scripts.
CScriptDescriptor* CScriptDescriptor::Find(const CCommHandler* link, uint32_t hSession)
{
    for (CScriptDescriptor* d : Descriptors())
        if (d->m_hSession == hSession && d->m_pLink == link)
            return d;
    return nullptr;
}

// Looks the pointer up in the registry before touching it, so null or an already deleted
// descriptor returns false and is not freed twice.
bool CScriptDescriptor::Delete(CScriptDescriptor* descriptor)
{
    const auto& list = Descriptors();
    if (!descriptor || std::find(list.begin(), list.end(), descriptor) == list.end())
        return false;
    delete descriptor;
    return true;
}

// Each delete shrinks the list through the destructor, so the loop ends by itself. Iterating over
// the list instead would break as it changes under the iterator.
void CScriptDescriptor::DestroyScriptDescriptors()
{
    while (!Descriptors().empty())
        delete Descriptors().back();
}

size_t CScriptDescriptor::GetCount()
{
    return Descriptors().size();
}

// Stamps the change time with the status; code that writes m_nStatus directly leaves m_tChanged as
// it was.
void CScriptDescriptor::UpdateStatus(uint32_t status)
{
    m_nStatus = status;
    m_tChanged = static_cast<int64_t>(std::time(nullptr));
}

// ---- CRexDlg ----------------------------------------------------------------------

CRexDlg::~CRexDlg()
{
    // The rows' descriptors go with the bar.
    if (m_pList) {
        // The list is a child widget, so it and its rows still exist while this body runs; Qt
        // deletes them afterwards. The entries go with m_listEntries.
        for (int i = 0; i < m_pList->topLevelItemCount(); ++i)
            CScriptDescriptor::Delete(DescriptorOf(*m_pList->topLevelItem(i)));
    }
}

// Builds the controls once; later calls return at the first check. The boxes and buttons are
// children of the bar and not of the group box, so all positions are in the bar's coordinates and
// resizeEvent must move each one.
bool CRexDlg::CreateControls()
{
    if (m_pList)
        return true;
    // The template's places at its default size; a resize moves them.
    m_pCaption = new QLabel("Scripts", this);
    SetCaptionControl(m_pCaption);
    m_pCaption->setObjectName(QString::number(IDC_CAPTION));
    m_pCaption->setGeometry(4, 2, 252, 14);
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName(QString::number(IDC_SCRIPTLIST));
    m_pList->setRootIsDecorated(false);
    m_pList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Automatic sorting stays off so that rows move only when SortList runs, which then brings the
    // current row's index up to date.
    m_pList->setSortingEnabled(false);
    m_pList->setStatusTip("List all KORVANE REXX scripts");
    m_pList->setGeometry(4, 18, 252, 110);
    m_pGroup = new QGroupBox("Run Script", this);
    m_pGroup->setObjectName(QString::number(IDC_RUNSCRIPT));
    m_pGroup->setStatusTip("Manage REXX script processing");
    m_pGroup->setGeometry(4, 132, 252, 64);
    m_pNameBox = new QComboBox(this);
    m_pNameBox->setObjectName(QString::number(IDC_SCRIPTNAME));
    m_pNameBox->setEditable(true);
    // Pressing Enter must not add the text by itself; OnStartScript adds names, after trimming
    // them and checking for duplicates.
    m_pNameBox->setInsertPolicy(QComboBox::NoInsert);
    m_pNameBox->setMaxCount(kRecentNames);
    m_pNameBox->setStatusTip("Name of REXX script to execute");
    m_pNameBox->setGeometry(10, 148, 240, 20);
    m_pServerBox = new QComboBox(this);
    m_pServerBox->setObjectName(QString::number(IDC_SERVERLIST));
    m_pServerBox->setStatusTip("KORVANE Server where REXX script will run");
    m_pServerBox->setGeometry(10, 172, 150, 20);
    m_pStart = new QPushButton("Start", this);
    m_pStart->setObjectName(QString::number(IDC_START));
    m_pStart->setStatusTip("Start executing the displayed REXX script");
    m_pStart->setGeometry(170, 172, 80, 20);
    m_pStart->setEnabled(false);
    // The Run Script box holds its boxes and button at their own heights
    // (the platform's are taller than the template's), and the Start
    // button its whole text.
    const int top = m_pGroup->geometry().top();
    // With the group at 132, a font height of 12 and size hints of at most 20, the name box lands
    // at 148 and the server row at 172, as in the template. A font height of 20 moves them to 156
    // and 180.
    const int nameTop = top + std::max(16, m_pGroup->fontMetrics().height() + 4);
    const int nameHeight = std::max(20, m_pNameBox->sizeHint().height());
    const int rowTop = nameTop + nameHeight + 4;
    const int rowHeight = std::max({20, m_pServerBox->sizeHint().height(), m_pStart->sizeHint().height()});
    const int startWidth = std::max(80, m_pStart->sizeHint().width());
    m_pNameBox->setGeometry(10, nameTop, 240, nameHeight);
    // The right edge stays at 250, so a wider button grows to the left and the server box gives up
    // the space. At width 80 the button starts at 170 and the box is 150 wide, leaving a gap of
    // 10.
    m_pStart->setGeometry(250 - startWidth, rowTop, startWidth, rowHeight);
    m_pServerBox->setGeometry(10, rowTop, 250 - startWidth - 20, rowHeight);
    m_pGroup->setGeometry(4, top, 252, rowTop + rowHeight + 6 - top);
    // The bar's base height grows if the group box outgrew the template. bottom() is the last
    // pixel inside the box, so adding 5 leaves a margin of 4 below it.
    m_sizeTemplate = QSize(kTemplateWidth, std::max(kTemplateHeight, m_pGroup->geometry().bottom() + 5));
    // Starting point for the differences that resizeEvent applies; it must match the geometry just
    // set.
    m_sizeLast = m_sizeTemplate;

    connect(m_pStart, &QPushButton::clicked, this, [this] { OnStartScript(); });
    connect(m_pNameBox, &QComboBox::editTextChanged, this, [this] { OnUpdateStart(); });
    // Enter bypasses the Start button and its disabled state, so OnStartScript repeats the check
    // itself.
    if (QLineEdit* edit = m_pNameBox->lineEdit())
        connect(edit, &QLineEdit::returnPressed, this, [this] { OnStartScript(); });
    // Qt sends activated only for a choice made by the user. Code that changes the index, such as
    // AddServer, has to call SetEnabled itself.
    connect(m_pServerBox, &QComboBox::activated, this, [this] { OnSelchangeScriptServerList(); });
    InstallListContextMenu(m_pList, [this](const QPoint& point, const QPoint& globalPos) {
        if (QMenu* menu = ContextMenuAt(point))
            menu->popup(globalPos);
    });
    connect(m_pList->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        OnColumnClickScriptlist(column);
    });
    return true;
}

// Sets up the menu, the columns and the layout figures once, creating the controls first if nobody
// has. Until m_bInitialised is set, resizeEvent leaves the controls where they are.
bool CRexDlg::InitDlgItems()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::InitDlgItems");
    if (!m_pList)
        CreateControls();
    if (m_bInitialised)
        return true;
    m_bInitialised = true;

    m_pMenu = new QMenu(this);
    m_pMenu->setObjectName(QString::number(IDR_SCRIPT_MENU));
    // Takes the handler as a member pointer; its bool result is dropped when the command is
    // triggered.
    auto addCommand = [this](const char* text, int id, const char* prompt, bool (CRexDlg::*handler)()) {
        QAction* action = m_pMenu->addAction(text);
        action->setObjectName(QString::number(id));
        action->setStatusTip(prompt);
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    };
    addCommand("&Trace", ID_SCRIPT_TRACE, "Toggle tracing in running script", &CRexDlg::ScriptTrace);
    addCommand("&Halt", ID_SCRIPT_HALT, "Stop script execution", &CRexDlg::ScriptHalt);
    addCommand("&Restart", ID_SCRIPT_RESTART, "Run script again", &CRexDlg::ScriptRestart);
    addCommand("&Delete", ID_SCRIPT_DELETE, "Delete script execution", &CRexDlg::ScriptDelete);
    if (CAcp::GetAcpVersion() < 100) {
        KVN_LOG(LOG_TRACE, "Trace and Restart removed");
        // The loop runs over the copy that actions() returns, so removing and deleting entries
        // does not upset it.
        for (QAction* action : m_pMenu->actions()) {
            const int id = action->objectName().toInt();
            if (id == ID_SCRIPT_TRACE || id == ID_SCRIPT_RESTART) {
                m_pMenu->removeAction(action);
                delete action;
            }
        }
    }
    m_listEntries.clear();

    // The group box's width and its distance from the bar's right edge at
    // the default size.
    m_nGroupWidth = m_pGroup->width();
    m_nGroupMargin = kTemplateWidth - m_pGroup->geometry().right() - 1;

    m_pList->setColumnCount(COL_COUNT);
    m_pList->setHeaderLabels({"Script", "Status", "Server", "Parameters", "Owner", "Start Time", "Stop Time"});
    // Widths are counted in the font's widest character. The lower bound of 1 keeps the columns
    // visible if the font reports no width.
    const int unit = std::max(1, fontMetrics().maxWidth());
    const int widths[COL_COUNT] = {8, 4, 6, 10, 5, 9, 9};
    for (int c = 0; c < COL_COUNT; ++c)
        m_pList->setColumnWidth(c, widths[c] * unit);
    // Header clicks are reported only for clickable sections, and sorting on a click depends on
    // them.
    m_pList->header()->setSectionsClickable(true);
    ApplyBarTrackingLimits(*this, true);
    return true;
}

void CRexDlg::showEvent(QShowEvent* event)
{
    ApplyBarTrackingLimits(*this, true);
    CKvnDlgBar::showEvent(event);
}

// Applies the change since the last layout: the list takes the extra width and height, the group
// and the controls in it move down, and the name box also widens.
void CRexDlg::resizeEvent(QResizeEvent* event)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::OnSize");
    CKvnDlgBar::resizeEvent(event);
    if (m_bInSize) {
        KVN_LOG(LOG_TRACE, "CRexDlg::OnSize already active. Exiting.");
        return;
    }
    // m_sizeLast is left alone on this path, so the next resize that is laid out covers the whole
    // difference since the last layout.
    if (!m_bLayoutEnabled || !m_pList || !m_bInitialised)
        return;
    m_bInSize = true;
    const QSize size = event->size();
    const int dx = size.width() - m_sizeLast.width();
    const int dy = size.height() - m_sizeLast.height();
    m_sizeLast = size;
    QRect list = m_pList->geometry();
    // Clamped at 0, because shrinking the bar by more than the list's size would give a negative
    // size.
    list.setSize(QSize(std::max(0, list.width() + dx), std::max(0, list.height() + dy)));
    m_pList->setGeometry(list);
    QRect group = m_pGroup->geometry();
    group.moveTop(group.top() + dy);
    // The group keeps its right margin but does not become narrower than at the default size. Its
    // left edge is 4 and its width 252, so right is 256 at the template width, grows with the bar,
    // and stays at 256 when the bar gets narrower.
    const int right = std::max(size.width() - m_nGroupMargin, group.left() + m_nGroupWidth);
    group.setWidth(right - group.left());
    m_pGroup->setGeometry(group);
    QRect name = m_pNameBox->geometry();
    name.moveTop(name.top() + dy);
    name.setWidth(std::max(0, name.width() + dx));
    m_pNameBox->setGeometry(name);
    for (QWidget* w : {static_cast<QWidget*>(m_pStart), static_cast<QWidget*>(m_pServerBox)})
        w->move(w->x(), w->y() + dy);
    m_bInSize = false;
}

// ---- Servers ----------------------------------------------------------------------

bool CRexDlg::AddServer(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::AddServer");
    if (!server || !m_pServerBox)
        return false;
    // The address identifies the server, so adding the same one twice just selects it again. The
    // box does not own servers: GetServer and ServerOfLink read these addresses back, so a server
    // must be taken out before it is destroyed.
    const QVariant data = QVariant::fromValue<qulonglong>(reinterpret_cast<uintptr_t>(server));
    int at = m_pServerBox->findData(data);
    if (at < 0) {
        // Sorted by name; names that differ in case only keep both entries.
        const QString name = Text(server->GetName());
        // Walks to the first entry that sorts after the new name. "Beta" between "alpha" and
        // "Gamma" stops at index 1. Names equal but for case are ordered by character code, so
        // "Alpha" goes before "alpha".
        at = 0;
        while (at < m_pServerBox->count()) {
            const QString other = m_pServerBox->itemText(at);
            const int c = QString::compare(name, other, Qt::CaseInsensitive);
            if (c < 0 || (c == 0 && name < other))
                break;
            ++at;
        }
        m_pServerBox->insertItem(at, name, data);
    }
    m_pServerBox->setCurrentIndex(at);
    SetEnabled();
    return true;
}

// Clears all that belongs to the server: its rows, their descriptors and entries, its kept
// failures and its place in the box. Rows are matched by server name. False means that the box had
// no such name, even if rows were removed.
bool CRexDlg::DeleteServer(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::DeleteServer");
    if (!server || !m_pServerBox)
        return false;
    const std::string& name = server->GetName();
    // The index advances only past rows that stay, because deleting a row moves the next one into
    // its position.
    for (int i = 0; i < m_pList->topLevelItemCount();) {
        QTreeWidgetItem* item = m_pList->topLevelItem(i);
        CScriptDescriptor* d = DescriptorOf(*item);
        if (!d || d->m_strServer != name) {
            ++i;
            continue;
        }
        // The entry is freed first and the descriptor second; the row goes last, and DeleteRow
        // does not read the descriptor address it still holds.
        RemoveEntry(d->m_pEntry);
        d->m_pEntry = nullptr;
        CScriptDescriptor::Delete(d);
        DeleteRow(item);
    }
    std::erase_if(m_keptFailures, [&](const auto& kept) { return kept.first == name; });
    int at = -1;
    for (int i = 0; i < m_pServerBox->count() && at < 0; ++i)
        if (m_pServerBox->itemText(i) == Text(name))
            at = i;
    if (at < 0)
        return false;
    const bool wasSelected = at == m_pServerBox->currentIndex();
    {
        const QSignalBlocker block(m_pServerBox);
        m_pServerBox->removeItem(at);
        if (wasSelected) {
            const int left = m_pServerBox->count();
            m_pServerBox->setCurrentIndex(left > 0 ? (at + 1) % left : -1);
        }
    }
    if (wasSelected)
        SetEnabled();
    return true;
}

CServerDescriptor* CRexDlg::GetServer() const
{
    if (!m_pServerBox || m_pServerBox->currentIndex() < 0)
        return nullptr;
    return reinterpret_cast<CServerDescriptor*>(
        static_cast<uintptr_t>(m_pServerBox->currentData().toULongLong()));
}

// Finds the server that is bound to this very link now. A script whose link has ended gets null,
// even if its server has since connected over another link.
CServerDescriptor* CRexDlg::ServerOfLink(const CCommHandler* link) const
{
    if (!link || !m_pServerBox)
        return nullptr;
    for (int i = 0; i < m_pServerBox->count(); ++i) {
        auto* server =
            reinterpret_cast<CServerDescriptor*>(static_cast<uintptr_t>(m_pServerBox->itemData(i).toULongLong()));
        if (server && server->IsBound() && server->m_pConnectBind->m_pHandler == link)
            return server;
    }
    return nullptr;
}

// Ends a pending start. Start is switched on here and then set to its proper state by
// OnUpdateStart, so it ends up disabled if the name is empty or no server is selected.
void CRexDlg::SetEnabled()
{
    m_bStartPending = false;
    if (m_pNameBox)
        m_pNameBox->setEnabled(true);
    if (m_pStart)
        m_pStart->setEnabled(true);
    OnUpdateStart();
}

void CRexDlg::OnSelchangeScriptServerList()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::OnSelchangeScriptServerList");
    // With a choice of servers, picking one ends the wait for an earlier start. With a single
    // server a pick changes nothing, so a pending start stays pending.
    if (m_pServerBox && m_pServerBox->count() > 1)
        SetEnabled();
    else
        OnUpdateStart();
}

// ---- Starting a script ------------------------------------------------------------

bool CRexDlg::CanStartScript(const CServerDescriptor*) const
{
    return !m_strScriptName.empty() && GetServer() && !m_bStartPending;
}

// Copies the edit text into m_strScriptName before the check, since CanStartScript looks at the
// member and not at the box.
void CRexDlg::OnUpdateStart()
{
    if (!m_pNameBox || !m_pStart)
        return;
    m_strScriptName = StdText(m_pNameBox->currentText());
    m_pStart->setEnabled(CanStartScript());
}

// Checks and trims the name, records it among the recent ones, then posts the start request. The
// controls stay locked until a status update or SetEnabled ends the pending state.
void CRexDlg::OnStartScript()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::OnStartScript");
    OnUpdateStart();
    if (!CanStartScript())
        return;
    std::string text = m_strScriptName;
    // Without a non-blank character the search gives npos, which min turns into the full length. A
    // text of blanks only passes CanStartScript, is emptied here and stops at the next check.
    text.erase(0, std::min(text.find_first_not_of(" \t"), text.size()));
    if (text.empty())
        return;
    const QString entry = Text(text);
    // MatchFixedString ignores case, so a name that differs only in case is not added again.
    if (m_pNameBox->findText(entry, Qt::MatchFixedString) < 0) {
        // The box is capped at kRecentNames by setMaxCount, so the last name has to go before a
        // new one can be put on top.
        if (m_pNameBox->count() >= kRecentNames)
            m_pNameBox->removeItem(kRecentNames - 1);
        m_pNameBox->insertItem(0, entry);
    }
    {
        // Inserting or removing entries can change the edit text, so the trimmed name is put back;
        // the blocker keeps this from running OnUpdateStart.
        const QSignalBlocker block(m_pNameBox);
        m_pNameBox->setEditText(entry);
    }
    m_strScriptName = text;
    CServerDescriptor* server = GetServer();
    KVN_LOG(LOG_TRACE, "Starting script on server: %s", Esc(server->GetName()).c_str());
    // The name is kept among the recent ones even when the server has no link, but nothing is
    // posted and the controls stay usable.
    if (!server->IsBound())
        return;
    const uint32_t hAcp = CAcp::MakeAcpHandle(kNoSession, CAcp::CreateRequestHandle());
    CAcpScriptRequest* request = CAcpScriptRequest::Create(hAcp, text);
    if (!request)
        return;
    // Set only once the request exists; if it were set earlier, the failure returns above would
    // leave the controls locked.
    m_bStartPending = true;
    m_pNameBox->setEnabled(false);
    m_pStart->setEnabled(false);
    server->m_pConnectBind->PostExtended(ACP_REQUEST_STARTSCRIPT, request);
}

// ---- Status updates ---------------------------------------------------------------

QTreeWidgetItem* CRexDlg::RowOf(const CScriptDescriptor* descriptor) const
{
    for (int i = 0; m_pList && i < m_pList->topLevelItemCount(); ++i)
        if (DescriptorOf(*m_pList->topLevelItem(i)) == descriptor)
            return m_pList->topLevelItem(i);
    return nullptr;
}

// The image number is stored beside the icon because GetRowImage needs it and it cannot be read
// back from an icon.
void CRexDlg::SetRowState(QTreeWidgetItem* item, int image)
{
    item->setData(0, kStateRole, image);
    item->setIcon(0, StateIcon(style(), image));
}

int CRexDlg::GetRowImage(int row) const
{
    QTreeWidgetItem* item = m_pList ? m_pList->topLevelItem(row) : nullptr;
    return item ? item->data(0, kStateRole).toInt() : 0;
}

CScriptDescriptor* CRexDlg::GetRowScript(int row) const
{
    QTreeWidgetItem* item = m_pList ? m_pList->topLevelItem(row) : nullptr;
    return item ? DescriptorOf(*item) : nullptr;
}

// Frees the entry, as the bar's list is its owner. The caller must clear the descriptor's m_pEntry
// afterwards, since CompareRows reads through it.
void CRexDlg::RemoveEntry(CScriptlistEntry* entry)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::RemoveEntry");
    if (!entry)
        return;
    std::erase_if(m_listEntries, [entry](const auto& e) { return e.get() == entry; });
    KVN_LOG(LOG_STATE, "Count of CScriptlistEntries: %d", static_cast<int>(m_listEntries.size()));
}

// Removes the row alone; the descriptor and entry are the caller's to delete. Deleting the current
// row clears m_pCurrentRow, which makes ProcessCurrentItem skip it.
void CRexDlg::DeleteRow(QTreeWidgetItem* item)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::DeleteRow");
    if (!item)
        return;
    const int index = m_pList->indexOfTopLevelItem(item);
    if (item == m_pCurrentRow)
        m_pCurrentRow = nullptr;
    {
        const QSignalBlocker block(m_pList);
        delete item;
    }
    // Keeps the index in step with the rows: with the current item at 3, deleting row 1 or row 3
    // gives 2, and deleting row 5 leaves 3. It does not go below 0 here.
    if (m_nCurrentItem > 0 && m_nCurrentItem >= index) {
        --m_nCurrentItem;
        KVN_LOG(LOG_STATE, "Current script item decremented to: %d", m_nCurrentItem);
    }
}

// After a sort the row pointer is still right but the index may not be, so the index is taken from
// the row.
void CRexDlg::SyncCursor()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::SyncCursor");
    if (!m_pCurrentRow)
        return;
    const int index = m_pList->indexOfTopLevelItem(m_pCurrentRow);
    if (index != m_nCurrentItem) {
        KVN_LOG(LOG_STATE, "Current script item %s to: %d", index > m_nCurrentItem ? "incremented" : "decremented",
                index);
        m_nCurrentItem = index;
    }
}

void CRexDlg::SortList(int column)
{
    if (!m_pList || column < 0 || column >= COL_COUNT)
        return;
    // Newest start first; every other column ascending, on every click.
    m_pList->sortItems(column, column == COL_START ? Qt::DescendingOrder : Qt::AscendingOrder);
    SyncCursor();
}

void CRexDlg::OnColumnClickScriptlist(int column)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::OnColumnClickScriptlist");
    SortList(column);
}

// Applies one status message: the code says whether the script is added, removed or changed, while
// the state is what the row shows. Removals and changes for an unknown script alter no row.
bool CRexDlg::UpdateScrStatus(const CAcpScriptStatus* status, CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::UpdateScrStatus");
    if (!status || !server || !m_pList)
        return false;
    // 1. Any update ends a pending start.
    m_bStartPending = false;
    m_pNameBox->setEnabled(true);
    m_pStart->setEnabled(true);
    OnUpdateStart();

    const uint32_t hSession = status->GetBoundSession();
    const uint32_t state = status->GetScriptState();
    const uint32_t code = status->GetUpdateCode();
    const std::string name = status->GetScriptName();
    // Null without a bind object; Find and the new descriptor then use null as the link, so both
    // sides still match.
    const CCommHandler* link = server->m_pConnectBind ? server->m_pConnectBind->m_pHandler : nullptr;
    KVN_LOG(LOG_TRACE, "Script Name: %s Session Handle: %d Status: %d Update Code: %d", Esc(name).c_str(),
            static_cast<int>(hSession), static_cast<int>(state), static_cast<int>(code));
    const int image = StatusImage(state);
    if (image == 0)
        KVN_LOG(LOG_TRACE, "Received unknown script status: %d", static_cast<int>(state));

    // Null means that the script is not known on this link, which decides between creating and
    // updating below.
    CScriptDescriptor* d = CScriptDescriptor::Find(link, hSession);
    switch (code) {
    case UPDATE_ADDED:
        if (d) {
            // Only the status changes; the row keeps its stop time.
            d->UpdateStatus(state);
            if (QTreeWidgetItem* item = RowOf(d)) {
                item->setText(COL_STATUS, StatusText(state));
                SetRowState(item, image);
            }
            if (d->m_pEntry)
                d->m_pEntry->m_text[COL_STATUS] = StatusText(state);
        } else {
            const std::string owner = status->GetScriptOwner();
            const std::string parms = status->GetScriptParms();
            d = new CScriptDescriptor(hSession, name, owner, parms, server->GetName(), state, link);
            KVN_LOG(LOG_STATE,
                    "Added new Script Descriptor. hSession: %d lpszScriptName: %s lpszScriptParms: %s "
                    "lpszScriptOwner: %s",
                    static_cast<int>(hSession), Esc(name).c_str(), Esc(parms).c_str(), Esc(owner).c_str());
            auto entry = std::make_unique<CScriptlistEntry>();
            // The order of the texts is the column order of the header labels, because the loop
            // below and CompareRows index m_text by column.
            entry->m_text = {name,  StatusText(state),           server->GetName(),          parms,
                             owner, status->GetScriptStartTime(), status->GetScriptStopTime()};
            // The day counts are kept beside the formatted times because sorting uses the numbers
            // and not the texts.
            entry->m_dStartTime = status->GetF64(48);
            entry->m_dStopTime = status->GetF64(56);
            auto* item = new CScriptItem;
            item->setData(0, kParmRole, QVariant::fromValue<qulonglong>(reinterpret_cast<uintptr_t>(d)));
            for (int c = 0; c < COL_COUNT; ++c)
                item->setText(c, Text(entry->m_text[static_cast<size_t>(c)]));
            SetRowState(item, image);
            // The raw pointer is taken before the entry is moved into m_listEntries; the object
            // keeps its address when the owner moves.
            d->m_pEntry = entry.get();
            d->m_nListIndex = 0;
            m_listEntries.push_back(std::move(entry));
            KVN_LOG(LOG_STATE, "Count of CScriptlistEntries: %d", static_cast<int>(m_listEntries.size()));
            {
                const QSignalBlocker block(m_pList);
                m_pList->insertTopLevelItem(0, item);
            }
            // A failure notice can arrive before the row it is about; NoteStartFailure kept it,
            // and it is attached now.
            TakeKeptFailure(item, server->GetName(), name);
            // A row at the top moves every row down by one.
            if (m_nCurrentItem >= 0) {
                ++m_nCurrentItem;
                KVN_LOG(LOG_STATE, "Current script item incremented to: %d", m_nCurrentItem);
            }
            // The newest start moves to the top, whatever column the operator sorted by last.
            // SortList then corrects the current index.
            SortList(COL_START);
        }
        break;
    case UPDATE_REMOVED:
        if (d) {
            d->m_nStatus = state;
            RemoveEntry(d->m_pEntry);
            d->m_pEntry = nullptr;
            // The row is looked up by the descriptor's address while the descriptor still exists,
            // then both are deleted in the same order as in DeleteServer.
            QTreeWidgetItem* item = RowOf(d);
            CScriptDescriptor::Delete(d);
            DeleteRow(item);
        }
        break;
    case UPDATE_CHANGED:
        if (d) {
            d->UpdateStatus(state);
            const std::string stop = status->GetScriptStopTime();
            if (QTreeWidgetItem* item = RowOf(d)) {
                item->setText(COL_STATUS, StatusText(state));
                item->setText(COL_STOP, Text(stop));
                SetRowState(item, image);
            }
            // The entry is updated along with the row, because sorting reads the entry; otherwise
            // a sort on status or stop time would use the old values.
            if (d->m_pEntry) {
                d->m_pEntry->m_text[COL_STATUS] = StatusText(state);
                d->m_pEntry->m_text[COL_STOP] = stop;
                d->m_pEntry->m_dStopTime = status->GetF64(56);
            }
        }
        break;
    default: break;
    }
    FitColumnsToContents(m_pList);
    return true;
}

// Empties the bar, then deletes every descriptor in the registry. The rows go first, so none is
// left holding the address of a deleted descriptor.
void CRexDlg::RemoveAll()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::RemoveAll");
    if (!m_pList)
        return;
    // Deleting from the end spares the list from moving the remaining rows up each time.
    while (int count = m_pList->topLevelItemCount())
        DeleteRow(m_pList->topLevelItem(count - 1));
    m_listEntries.clear();
    m_keptFailures.clear();
    CScriptDescriptor::DestroyScriptDescriptors();
}

// ---- Operations on the selected scripts ---------------------------------------------

QMenu* CRexDlg::ContextMenuAt(const QPoint& point)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::OnContextMenu");
    QTreeWidgetItem* hit = m_pList ? m_pList->itemAt(point) : nullptr;
    if (!hit)
        return nullptr;
    // Adds the row under the pointer to the selection instead of replacing it, so a command still
    // covers the other selected scripts.
    m_pList->setCurrentItem(hit, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return m_pMenu;
}

// Makes the first selected row not yet visited in this walk current, marks it and copies its
// script's data; -1 means that none is left. Each search starts at the top and relies on the
// marks, so rows that were inserted, sorted or deleted in between cause no row to be skipped or
// taken twice.
int CRexDlg::UpdateItemCurrency()
{
    m_pCurrentRow = nullptr;
    m_nCurrentItem = -1;
    for (int i = 0; m_pList && i < m_pList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_pList->topLevelItem(i);
        if (!item->isSelected() || item->data(0, kWalkRole).toUInt() == m_nWalk)
            continue;
        item->setData(0, kWalkRole, m_nWalk);
        m_pCurrentRow = item;
        m_nCurrentItem = i;
        m_strCurScriptName = StdText(item->text(COL_SCRIPT));
        // Name, server and link are copied, so they remain available if the row is deleted while
        // the question is open.
        m_strCurServerName = StdText(item->text(COL_SERVER));
        if (const CScriptDescriptor* d = DescriptorOf(*item)) {
            m_hCurSession = d->m_hSession;
            m_nCurStatus = d->m_nStatus;
            m_pCurLink = d->m_pLink;
        }
        break;
    }
    return m_nCurrentItem;
}

// Returns 0 if the operation suits the script's state, otherwise the number of the message that
// explains the refusal. The status copied by UpdateItemCurrency serves only if the row or its
// descriptor is gone.
uint32_t CRexDlg::ValidateItemOperation() const
{
    // The state now: updates may have come while the operator was asked.
    const CScriptDescriptor* d = m_pCurrentRow ? DescriptorOf(*m_pCurrentRow) : nullptr;
    const uint32_t s = d ? d->m_nStatus : m_nCurStatus;
    switch (m_nOperation) {
    // Restart and Delete need a state of 6 or more, Trace and Halt one below 5, so state 5,
    // "Stopping", refuses all four. A script in state 7, "Done", can be restarted or deleted but
    // not traced or halted.
    case OP_RESTART: return s >= 6 ? 0u : static_cast<uint32_t>(MSG_RESTART_RUNNING);
    case OP_TRACE: return s < 5 ? 0u : static_cast<uint32_t>(MSG_TRACE_NOT_RUNNING);
    case OP_HALT: return s < 5 ? 0u : static_cast<uint32_t>(MSG_HALT_NOT_RUNNING);
    case OP_DELETE: return s > 5 ? 0u : static_cast<uint32_t>(MSG_DELETE_RUNNING);
    default: return 0;
    }
}

void CRexDlg::PostOperation(uint32_t hSession, const CCommHandler* link, uint32_t operation) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::PostOperation");
    // The server is found again from the link at the time of sending, as it may have been removed
    // or disconnected since the row was selected.
    CServerDescriptor* server = ServerOfLink(link);
    if (!server) {
        KVN_LOG(LOG_TRACE, "Script operation %d not sent: the server's link has ended", static_cast<int>(operation));
        return;
    }
    KVN_LOG(LOG_STATE, "Posting script operation %d for session handle %d", static_cast<int>(operation),
            static_cast<int>(hSession));
    server->m_pConnectBind->PostImmediate(ACP_MESSAGE_SCRIPTOPERATION, hSession & 0xFFFF, operation);
}

void CRexDlg::ProcessCurrentItem()
{
    if (!m_pCurrentRow)
        return; // the row went while the operator was asked
    // Checked again for each script, right before posting; a refusal is reported with the script's
    // name and does not stop the walk over the others.
    const uint32_t refusal = ValidateItemOperation();
    if (refusal != 0) {
        LogClientMessageEx(const_cast<CCommHandler*>(m_pCurLink), refusal,
                           CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, ACP_HSESSION_NONE), m_strCurScriptName.c_str());
        return;
    }
    PostOperation(m_hCurSession, m_pCurLink, m_nOperation);
}

// Runs one operation over the selected scripts, first through the confirmation dialog and then, if
// it switched m_bConfirm off, without asking. With nothing selected it does nothing and still
// returns true.
bool CRexDlg::ProcessScriptOperation(uint32_t operation)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::ProcessScriptOperation");
    if (!m_pList)
        return false;
    KVN_LOG(LOG_STATE, "%d scripts selected", static_cast<int>(m_pList->selectedItems().size()));
    m_nCurrentItem = -1;
    m_pCurrentRow = nullptr;
    m_nOperation = operation;
    // A new number makes all marks of earlier walks stale. 0 is skipped on overflow because an
    // unmarked row reads as 0 and would count as visited.
    if (++m_nWalk == 0)
        ++m_nWalk;
    if (UpdateItemCurrency() >= 0) {
        KVN_LOG(LOG_STATE, "Processing script item: %d", m_nCurrentItem);
        if (m_bConfirm) {
            // exec() runs an event loop in which the bar or the dialog may be deleted. The guarded
            // pointers turn null in that case, so no member is touched after the bar is gone, and
            // deleting a dialog that is already gone has no effect.
            QPointer<CRexDlg> self(this);
            QPointer<CScriptConfirmDlg> dialog = new CScriptConfirmDlg(this, this);
            m_pConfirmDlg = dialog;
            dialog->exec();
            if (!self)
                return false; // the window closed under the question
            m_pConfirmDlg = nullptr;
            delete dialog.data();
            if (m_bConfirm)
                return true; // "No to All", or every script answered
        }
        // Without asking: the current script and every further selected one.
        bool more = true;
        // Begins with the script that is current when the dialog closes, so that one is processed
        // before the search moves on.
        while (more) {
            ProcessCurrentItem();
            more = UpdateItemCurrency() >= 0;
        }
    }
    // The next command asks again, whatever was answered this time.
    m_bConfirm = true;
    return true;
}

// Puts the reason of a failed start in the tool tip of the script's row. False means that no row
// took it; with a valid server and a list, the text is then kept for TakeKeptFailure.
bool CRexDlg::NoteStartFailure(const CServerDescriptor* server, const std::string& text)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexDlg::NoteStartFailure");
    if (!server || !m_pList)
        return false;
    // The row whose script name, followed by ": ", starts the text; the
    // longest such name, should one name begin another.
    QTreeWidgetItem* row = nullptr;
    size_t named = 0;
    for (int i = 0; i < m_pList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_pList->topLevelItem(i);
        const std::string name = item->text(COL_SCRIPT).toStdString();
        // Rows of other servers are passed over, as are names shorter than the best match so far.
        if (item->text(COL_SERVER).toStdString() != server->GetName() || name.size() < named)
            continue;
        // For "a: b: rc 5" with scripts "a" and "a: b", both names match and the longer one wins.
        // named is then 4, and the reason starts at 6, after the colon and the blank: "rc 5".
        if (text.compare(0, name.size() + 2, name + ": ") == 0) {
            row = item;
            named = name.size();
        }
    }
    if (!row) {
        KVN_LOG(LOG_TRACE, "No script row yet for the failed start: %s", Esc(text).c_str());
        // The list is bounded: once it exceeds kKeptFailuresMax, the oldest text is dropped.
        m_keptFailures.emplace_back(server->GetName(), text);
        if (m_keptFailures.size() > kKeptFailuresMax)
            m_keptFailures.pop_front();
        return false;
    }
    const QString reason = Text(text.substr(named + 2));
    for (int c = 0; c < COL_COUNT; ++c)
        row->setToolTip(c, reason);
    return true;
}

// Counterpart of NoteStartFailure, called when a row is added: it moves a kept reason for this
// server and script into the row's tool tips. Without a match the row stays as it is.
void CRexDlg::TakeKeptFailure(QTreeWidgetItem* row, const std::string& serverName, const std::string& scriptName)
{
    const std::string prefix = scriptName + ": ";
    // The newest word for the script holds.
    for (auto it = m_keptFailures.rbegin(); it != m_keptFailures.rend(); ++it) {
        if (it->first != serverName || it->second.compare(0, prefix.size(), prefix) != 0)
            continue;
        const QString reason = Text(it->second.substr(prefix.size()));
        for (int c = 0; c < COL_COUNT; ++c)
            row->setToolTip(c, reason);
        // erase needs a forward iterator, and the base of a reverse iterator points one element
        // further on. Stepping ahead first makes base() point at the matched element itself. The
        // loop must end here, as its iterator is no longer valid.
        m_keptFailures.erase(std::next(it).base());
        return;
    }
}
