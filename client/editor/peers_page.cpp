// The Peers page and the peer dialog.
#include "client/editor/peers_page.h"

#include "basui/comm_handler.h"
#include "basui/ui/fit_columns.h"
#include "basui/ui/list_context_menu.h"
#include "client/editor/config_texts.h"
#include "log/trace.h"
#include "log/log_escape.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <strings.h>
#include <thread>

// Resolves the host with MakeDottedDecimal on a detached thread and waits at most two seconds for
// the answer. Detaching is what makes the limit work: joining would wait for the slow look-up
// after all, and destroying a joinable std::thread ends the program. On a timeout the result is
// false and address stays as the caller passed it.
bool ResolvePeerNameWithLimit(const std::string& host, std::string& address)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "ResolvePeerNameWithLimit");
    // The look-up runs on a thread of its own that may outlive this call;
    // the state it writes is shared, never this frame's.
    struct Lookup {
        // Guards the fields below, which the look-up thread writes and the waiting caller reads.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool found = false;
        std::string address;
    };
    // Both sides hold a reference to the state, so it lives until the later of the two is
    // finished. After a timeout the thread still has a valid place to write its late answer.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
        std::string resolved;
        // The slow call runs before the mutex is taken. Held across the look-up, the lock would
        // keep wait_for from returning after its two seconds, as it must take the mutex again
        // first.
        const bool found = MakeDottedDecimal(host, resolved);
        std::lock_guard lock(lookup->m);
        lookup->done = true;
        lookup->found = found;
        lookup->address = resolved;
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->m);
    // The predicate covers an answer that arrives before the wait begins, whose notification would
    // otherwise be missed, and it ignores spurious wake-ups.
    if (!lookup->cv.wait_for(lock, std::chrono::seconds(2), [&] { return lookup->done; })) {
        KVN_LOG(LOG_WARNING, "Name look-up of %s took longer than 2 s; taken as not found.",
                kvn::EscapeForLog(host).c_str());
        return false;
    }
    address = lookup->address;
    return lookup->found;
}

// ---------------------------------------------------------------------------

CPeerDialog::CPeerDialog(QWidget* parent)
    : QDialog(parent), m_pPeer(std::make_unique<CPeerCfg>()), m_resolve(&ResolvePeerNameWithLimit)
{
    // The control ids serve as object names, so the widgets can be found by number.
    setObjectName(QString::number(IDD));
    setWindowTitle("Peer Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pAddress = new QLineEdit(this);
    m_pAddress->setObjectName(QString::number(IDC_ADDRESS));
    m_pAddress->setMaxLength(static_cast<int>(kMaxText));
    m_pDescription = new QLineEdit(this);
    m_pDescription->setObjectName(QString::number(IDC_DESCRIPTION));
    m_pDescription->setMaxLength(static_cast<int>(kMaxText));
    form->addRow("&IP Address:", m_pAddress);
    form->addRow("&Description:", m_pDescription);
    // The button's handler and the accept() override both lead to OnOK, so each way of confirming
    // passes the same checks.
    auto* buttons = MakeOkCancel(this, [this] { OnOK(); });
    layout->addLayout(form);
    layout->addWidget(buttons);
}

CPeerDialog::~CPeerDialog() = default;

// Call this before the dialog is first shown: OnInitDialog copies the peer into the fields once,
// and a later SetPeer would not reach them.
void CPeerDialog::SetPeer(const CPeerCfg& peer)
{
    m_pPeer->Copy(peer);
}

// Hands out the dialog's own copy, which takes over the edited texts in a successful OnOK. After a
// cancel it still holds what SetPeer gave.
void CPeerDialog::GetPeer(CPeerCfg& peer) const
{
    peer.Copy(*m_pPeer);
}

// Fills the fields on the first show only. A second show must not overwrite what the user has
// typed.
void CPeerDialog::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CPeerDialog::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeerDialog::OnInitDialog");
    m_bInitDone = true;
    m_pAddress->setText(QString::fromStdString(m_pPeer->m_strHost));
    m_pDescription->setText(QString::fromStdString(m_pPeer->m_strDescription));
    // A disabled field still returns its text, so OnOK reads the fixed address back unchanged.
    m_pAddress->setEnabled((m_nMode & MODE_FIXED) == 0);
}

// Looks the address up among the registered peers, using the resolver for host names, and refuses
// it when an index of 0 or more comes back. Without registered peer settings only the blank check
// remains. A refusal shows the message and puts the focus back into the address field.
bool CPeerDialog::DDV_PeerName(const std::string& address)
{
    std::string text;
    const CConfiguredPeers* peers = CConfiguredPeers::GetRegistered();
    if (peers && peers->FindPeerByName(address, m_resolve) >= 0)
        text = "Peer \"" + address + "\" already exists.  Please enter a unique peer address.";
    else if (address.empty())
        text = "The IP Address field cannot be blank.  Please enter a unique peer address.";
    if (text.empty())
        return true;
    ShowConfigCheckMessage(this, text);
    m_pAddress->setFocus();
    return false;
}

// Checks first and stores afterwards, so a refusal leaves the dialog's peer untouched and the
// window open. The initialisation at the start covers a call made before the dialog was shown;
// without it the empty fields would replace the peer given by SetPeer.
bool CPeerDialog::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeerDialog::OnOK");
    if (!m_bInitDone)
        OnInitDialog();
    const std::string description = m_pDescription->text().toStdString();
    const std::string address = m_pAddress->text().toStdString();
    if (!DDV_MaxChars(true, this, description, kMaxText) || !DDV_MaxChars(true, this, address, kMaxText))
        return false;
    // MODE_FIXED replaces the default MODE_UNIQUE, so an edit skips this check. Otherwise the peer
    // being edited would be found as its own duplicate.
    if ((m_nMode & MODE_UNIQUE) != 0 && !DDV_PeerName(address))
        return false;
    m_pPeer->m_strHost = address;
    m_pPeer->m_strDescription = description;
    // Closes through done() because accept() is overridden to call OnOK and would lead straight
    // back here.
    done(QDialog::Accepted);
    return true;
}

// ---------------------------------------------------------------------------

CPeersPropertyPage::CPeersPropertyPage(QWidget* parent) : CKvnSheetPage(parent), m_resolve(&ResolvePeerNameWithLimit)
{
    setObjectName(QString::number(IDD));
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox("Peer Connections", this);
    auto* groupLayout = new QVBoxLayout(group);
    auto* portRow = new QHBoxLayout;
    m_pAllow = new QCheckBox("Allow peer connections on port:", group);
    m_pAllow->setObjectName(QString::number(IDC_ALLOW));
    m_pPort = new QLineEdit(group);
    m_pPort->setObjectName(QString::number(IDC_PORT));
    portRow->addWidget(m_pAllow);
    portRow->addWidget(m_pPort);
    groupLayout->addLayout(portRow);
    groupLayout->addWidget(new QLabel("Accept peer connections from the following IP addresses:", group));
    m_pList = new QTreeWidget(group);
    m_pList->setObjectName(QString::number(IDC_LIST));
    m_pList->setRootIsDecorated(false);
    m_pList->setHeaderLabels({"IP Address", "Description"});
    m_pList->setColumnWidth(0, 125);
    m_pList->setColumnWidth(1, 275);
    m_pList->header()->setSectionsClickable(true);
    connect(m_pList->header(), &QHeaderView::sectionClicked, this, [this](int column) { SortByColumn(column); });
    // The handler reads m_pMenu when a menu is requested, so it may be installed before the menu
    // is created below. PeerContextMenu has to run before exec(), as it records the row the
    // commands act on and enables them to match.
    InstallListContextMenu(
        m_pList,
        [this](const QPoint& viewportPos, const QPoint& globalPos) {
            PeerContextMenu(ListRowAt(m_pList, viewportPos));
            m_pMenu->exec(globalPos);
        },
        MenuKeyRow::Selected);
    groupLayout->addWidget(m_pList);
    groupLayout->addWidget(new QLabel("Note:  IP addresses can also be entered as DNS names.", group));
    layout->addWidget(group);

    m_pMenu = new QMenu(this);
    m_pAdd = m_pMenu->addAction("&Add...", this, [this] { OnPeerAdd(); });
    m_pEdit = m_pMenu->addAction("&Properties...", this, [this] { OnPeerEdit(); });
    m_pCopy = m_pMenu->addAction("&Duplicate...", this, [this] { OnPeerCopy(); });
    m_pDelete = m_pMenu->addAction("&Remove", this, [this] { OnPeerDelete(); });
}

CPeersPropertyPage::~CPeersPropertyPage() = default;

// Loads the flag and port into the page and fills the list. The settings pointer is kept for the
// later commands; when it is null the page shows defaults and an empty list.
void CPeersPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeersPropertyPage::OnInitDialog");
    m_pPeers = CConfiguredPeers::GetRegistered();
    if (m_pPeers) {
        m_nPort = m_pPeers->m_nPort;
        m_bAllow = m_pPeers->m_bEnabled;
    } else {
        KVN_LOG(LOG_TRACE, "Cannot locate peer configuration data.  Using default values.");
        m_nPort = CConfiguredPeers::kDefaultPort;
        m_bAllow = false;
    }
    // A stored port outside the range is shown as stored; leaving the page
    // refuses it.
    m_pAllow->setChecked(m_bAllow);
    m_pPort->setText(QString::number(m_nPort));
    UpdatePeerList();
}

// Validates the port before anything is stored, even when the box is unchecked. With 1024 entered,
// the range 1025 to 32767 refuses it, the focus returns to the field, and neither the page's
// values nor the configuration change.
bool CPeersPropertyPage::OnKillActive()
{
    int32_t port = 0;
    if (!DDX_IntRange(this, m_pPort->text().toStdString(), kMinPort, kMaxPort, port)) {
        m_pPort->setFocus();
        return false;
    }
    m_nPort = static_cast<uint32_t>(port);
    m_bAllow = m_pAllow->isChecked();
    if (m_pPeers) {
        m_pPeers->m_bEnabled = m_bAllow;
        m_pPeers->m_nPort = m_nPort;
    }
    return true;
}

// Rebuilds the rows from the configuration, then sorts, then selects. The selection comes last
// because sorting moves the rows and refilling the list discards its items. The order returns to
// the address column, whatever column was sorted before.
void CPeersPropertyPage::UpdatePeerList(const std::string& currentAddress)
{
    m_rows.clear();
    if (m_pPeers) {
        for (int i = 0; i < m_pPeers->TotalPeers(); ++i) {
            CPeerCfg peer;
            m_pPeers->GetPeer(i, peer);
            m_rows.emplace_back(peer.m_strHost, peer.m_strDescription);
        }
    }
    SortByColumn(0);
    SelectPeerRow(currentAddress);
}

// Takes the position in m_rows as the list row, which holds because FillRows adds the items in
// that order. With rows "alpha" and "beta", the address "beta" selects row 1. An empty or unknown
// address gives -1.
void CPeersPropertyPage::SelectPeerRow(const std::string& address)
{
    const auto found = std::find_if(m_rows.begin(), m_rows.end(), [&address](const auto& row) { return row.first == address; });
    // The keys act on the row just added or changed, never on one nobody chose.
    SelectListRow(m_pList, address.empty() || found == m_rows.end() ? -1 : static_cast<int>(found - m_rows.begin()));
}

// Sorts m_rows and rebuilds the list from it, so that a row number means the same in both. The
// comparison is by text, not by number: an address starting with "100" comes before one starting
// with "20".
void CPeersPropertyPage::SortByColumn(int column)
{
    m_nSortColumn = column == 1 ? 1 : 0;
    // A stable sort keeps the earlier order among equal texts: peers with the same description
    // stay sorted by address if they were so before.
    std::stable_sort(m_rows.begin(), m_rows.end(), [this](const auto& a, const auto& b) {
        const std::string& left = m_nSortColumn == 0 ? a.first : a.second;
        const std::string& right = m_nSortColumn == 0 ? b.first : b.second;
        return strcasecmp(left.c_str(), right.c_str()) < 0;
    });
    FillRows();
}

void CPeersPropertyPage::FillRows()
{
    m_pList->clear();
    for (const auto& [address, description] : m_rows)
        m_pList->addTopLevelItem(
            new QTreeWidgetItem({QString::fromStdString(address), QString::fromStdString(description)}));
    FitColumnsToContents(m_pList);
}

// Stores the hit row for the command that follows. A row outside m_rows becomes -1, which leaves
// only Add enabled.
void CPeersPropertyPage::PeerContextMenu(int hitRow)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeersPropertyPage::PeerContextMenu");
    m_nHitItem = hitRow >= 0 && hitRow < static_cast<int>(m_rows.size()) ? hitRow : -1;
    const bool hit = m_nHitItem >= 0;
    if (!hit)
        KVN_LOG(LOG_STATE, "No item hit.");
    m_pAdd->setEnabled(true);
    m_pEdit->setEnabled(hit);
    m_pCopy->setEnabled(hit);
    m_pDelete->setEnabled(hit);
}

// Translates the recorded row into its address, checking the range again because the rows may have
// been refilled since the hit. Without a valid row the result is empty.
std::string CPeersPropertyPage::HitAddress() const
{
    return m_nHitItem >= 0 && m_nHitItem < static_cast<int>(m_rows.size()) ? m_rows[m_nHitItem].first
                                                                            : std::string();
}

// Searches the configuration by address instead of using the row number, since the shown order is
// sorted and need not match the configured one. When nothing is found, peer is left as it was.
int CPeersPropertyPage::FindPeer(const std::string& address, CPeerCfg& peer) const
{
    const int index = m_pPeers ? m_pPeers->FindPeerByName(address, m_resolve) : -1;
    if (index >= 0)
        m_pPeers->GetPeer(index, peer);
    return index;
}

// Passes the page's resolver on, so the dialog's uniqueness check resolves names the same way as
// FindPeer.
bool CPeersPropertyPage::RunDialog(CPeerDialog& dialog) const
{
    dialog.SetResolver(m_resolve);
    return dialog.exec() == QDialog::Accepted;
}

// Needs m_pPeers to be set. OnPeerAdd tests it, while OnPeerEdit and OnPeerCopy get here only
// after FindPeer returned an index, which it cannot do without the settings.
void CPeersPropertyPage::AddFromDialog(const CPeerDialog& dialog)
{
    MarkServerSystemChanged();
    CPeerCfg peer;
    dialog.GetPeer(peer);
    m_pPeers->AddPeer(peer);
    UpdatePeerList(peer.m_strHost);
}

void CPeersPropertyPage::OnPeerAdd()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeersPropertyPage::OnPeerAdd");
    CPeerDialog dialog(this);
    if (RunDialog(dialog) && m_pPeers)
        AddFromDialog(dialog);
}

// Replaces the peer by removing the old entry and adding the dialog's copy. The removal waits
// until the dialog is confirmed, so a cancel leaves the configuration as it was.
void CPeersPropertyPage::OnPeerEdit()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeersPropertyPage::OnPeerEdit");
    const std::string address = HitAddress();
    KVN_LOG(LOG_TRACE, "Peer found in list:  %s", kvn::EscapeForLog(address).c_str());
    CPeerCfg peer;
    const int index = FindPeer(address, peer);
    if (index < 0)
        return;
    CPeerDialog dialog(this);
    dialog.SetPeer(peer);
    dialog.SetMode(CPeerDialog::MODE_FIXED);
    if (!RunDialog(dialog)) {
        KVN_LOG(LOG_TRACE, "Peer edit cancelled.");
        return;
    }
    KVN_LOG(LOG_TRACE, "Peer edit OK'd for %s.  Updating Peer properties.", kvn::EscapeForLog(address).c_str());
    m_pPeers->RemovePeer(index);
    AddFromDialog(dialog);
}

// Opens the dialog with the chosen peer's values but in the default MODE_UNIQUE, so the copy must
// be given an address of its own before OK stores it as an additional peer.
void CPeersPropertyPage::OnPeerCopy()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeersPropertyPage::OnPeerCopy");
    const std::string address = HitAddress();
    KVN_LOG(LOG_TRACE, "Peer being copied:  %s", kvn::EscapeForLog(address).c_str());
    CPeerCfg peer;
    if (FindPeer(address, peer) < 0)
        return;
    CPeerDialog dialog(this);
    dialog.SetPeer(peer);
    if (RunDialog(dialog))
        AddFromDialog(dialog);
}

// Asks first and changes the configuration only after a yes. The list is refilled without an
// address, so no row is selected and a further key command does not fall on a neighbouring peer.
void CPeersPropertyPage::OnPeerDelete()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CPeersPropertyPage::OnPeerDelete");
    const std::string address = HitAddress();
    KVN_LOG(LOG_TRACE, "Peer being deleted:  %s", kvn::EscapeForLog(address).c_str());
    CPeerCfg peer;
    const int index = FindPeer(address, peer);
    if (index < 0)
        return;
    if (!AskYesNo("Are you sure you want to delete peer " + address + " from the configuration?",
                  QMessageBox::Question))
        return;
    MarkServerSystemChanged();
    m_pPeers->RemovePeer(index);
    UpdatePeerList();
}
