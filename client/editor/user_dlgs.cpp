// The dialogs of one user in the server sheet.
#include "client/editor/user_dlgs.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_sheet.h"
#include "config/user_cfg.h"
#include "log/trace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>

namespace {

// The password length the masked fields show whole.
constexpr int kShownPassword = 24;

// The object name is the control id in decimal, so a field can be looked up by its IDC_ number.
// The length limit works on typed text and also cuts longer text passed to setText.
QLineEdit* MakeEdit(QWidget* parent, int id, int maxChars)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setMaxLength(maxChars);
    return edit;
}

// A masked field wide enough to show a password of this many characters
// whole (the mask's bullets are wider than letters).
void WidenMaskedEdit(QLineEdit* edit, int chars)
{
    // The mask character depends on the style, so it is asked for instead of assumed. One
    // character more than requested is measured: for 24 characters the width of 25 masks.
    const QChar mask(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
    const int text = edit->fontMetrics().horizontalAdvance(QString(chars + 1, mask));
    const QMargins margins = edit->textMargins();
    // The frame counts twice, for the left and right edge. This is a minimum, so the layout may
    // still make the field wider.
    edit->setMinimumWidth(text + margins.left() + margins.right() + 2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 8);
}

// Closing the window counts as Cancel, as does every other result that is not Accepted.
int ResultOf(int execResult)
{
    return execResult == QDialog::Accepted ? CKvnPropertySheet::IDOK : CKvnPropertySheet::IDCANCEL;
}

// The result is UTF-8, so its size can exceed the character count that the field's maximum length
// limits: "é" is one character in the field and two bytes here.
std::string Text(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

// Records a change to the users in both places that keep it. The marker names the step: 20 for an
// added address, 21 for accepted restrictions, 22 for accepted notification data. A later call
// replaces the earlier marker, while the flag stays set.
void MarkUsersChanged(int32_t marker)
{
    s_nConfigChanged = marker;
    ServerConfigChangedFlags().m_bUsersChanged = true;
}

// Checks the syntax label by label and looks nothing up. For "pc1.lan." it takes "pc1" at 0 and
// "lan" at 4, then finds an empty label at 8, the end of the text, and accepts the trailing dot.
// In "a..b" the empty label lies inside the text and is refused.
bool IsHostName(const std::string& text)
{
    // The limit is on the whole text, with a trailing dot counted.
    if (text.empty() || text.size() > 253)
        return false;
    size_t start = 0;
    std::string last;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        const std::string label = text.substr(start, dot - start);
        // A trailing dot (the root) is allowed; an empty label elsewhere is not.
        if (label.empty()) {
            if (start == text.size() && start > 0)
                break;
            return false;
        }
        // A hyphen may stand inside a label but not at either end. The empty label was dealt with
        // above, so front() and back() are valid here.
        if (label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        // The characters are taken as unsigned because isalnum is undefined for negative values.
        // An underscore is refused.
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-')
                return false;
        last = label;
        // For the last label dot is the text's size, so start goes one past it and ends the loop.
        // After a trailing dot start equals the size, which gives the one extra round that meets
        // the empty label.
        start = dot + 1;
    }
    // A name ending in an all-digit label is a malformed address, not a name.
    return !std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

// Tries IPv4, then IPv6, then the host name rules. Only the form is checked: a name that does not
// resolve is accepted.
bool IsValidRestrictionAddress(const std::string& text)
{
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
    // used, only the success of the parse.
    unsigned char buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1)
        return true;
    return IsHostName(text);
}

// ---------------------------------------------------------------------------
// TCP/IP Restriction

CTcpipRestrictionDlg::CTcpipRestrictionDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("TCP/IP Restriction");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pAddress = MakeEdit(this, IDC_IP_ADDRESS, kMaxAddress);
    form->addRow("IP Address:", m_pAddress);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(this, [this] { OnOK(); }));
}

// Blocks until done() or a close ends the dialog. The opener sets m_strIpAddress before the call
// and reads it after IDOK.
int CTcpipRestrictionDlg::DoModal()
{
    return ResultOf(exec());
}

// Loads the field at each show, so text typed but not accepted is replaced by the member when the
// dialog is shown again.
void CTcpipRestrictionDlg::showEvent(QShowEvent* event)
{
    m_pAddress->setText(QString::fromStdString(m_strIpAddress));
    QDialog::showEvent(event);
}

// The member is written only after both checks pass. On a refusal the dialog stays open and
// m_strIpAddress keeps its old value.
bool CTcpipRestrictionDlg::OnOK()
{
    const std::string address = Text(m_pAddress);
    if (!DDV_MaxChars(true, this, address, kMaxAddress))
        return false;
    if (!IsValidRestrictionAddress(address)) {
        ShowConfigCheckMessage(this, "Please enter a valid IPv4 or IPv6 address or host name.");
        m_pAddress->setFocus();
        return false;
    }
    m_strIpAddress = address;
    done(QDialog::Accepted);
    return true;
}

// ---------------------------------------------------------------------------
// User Notification

CUserNotificationDlg::CUserNotificationDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("User Notification");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pPhone = MakeEdit(this, IDC_PHONE, kMaxText);
    m_pPager = MakeEdit(this, IDC_PAGER, kMaxText);
    m_pEmail = MakeEdit(this, IDC_EMAIL, kMaxText);
    form->addRow("&Phone Number:", m_pPhone);
    form->addRow("Pager &ID:", m_pPager);
    form->addRow("&E-mail Address:", m_pEmail);
    layout->addLayout(form);
    layout->addWidget(MakeOkCancel(this, [this] { OnOK(); }));
}

int CUserNotificationDlg::DoModal()
{
    return ResultOf(exec());
}

// The three members must be set before DoModal, as the fields are filled from them here.
void CUserNotificationDlg::showEvent(QShowEvent* event)
{
    m_pPhone->setText(QString::fromStdString(m_strPhone));
    m_pPager->setText(QString::fromStdString(m_strPagerId));
    m_pEmail->setText(QString::fromStdString(m_strEmail));
    QDialog::showEvent(event);
}

// All three lengths are checked before the first member is stored, so a refusal leaves the members
// as a consistent set. The form of the phone number or e-mail address is not examined.
bool CUserNotificationDlg::OnOK()
{
    const std::string phone = Text(m_pPhone);
    const std::string pager = Text(m_pPager);
    const std::string email = Text(m_pEmail);
    if (!DDV_MaxChars(true, this, phone, kMaxText) || !DDV_MaxChars(true, this, pager, kMaxText) ||
        !DDV_MaxChars(true, this, email, kMaxText))
        return false;
    m_strPhone = phone;
    m_strPagerId = pager;
    m_strEmail = email;
    done(QDialog::Accepted);
    return true;
}

// ---------------------------------------------------------------------------
// User Restrictions

CUserAccessDlg::CUserAccessDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("User Restrictions");
    auto* layout = new QVBoxLayout(this);
    m_pLocalOnly = new QCheckBox("&User must logon from the local client.", this);
    m_pLocalOnly->setObjectName(QString::number(IDC_LOCAL_ONLY));
    layout->addWidget(m_pLocalOnly);

    auto* callBack = new QGroupBox("Call Back Restrictions", this);
    auto* callBackLayout = new QVBoxLayout(callBack);
    // Radio buttons exclude each other within one parent. Each pair has its own group box as
    // parent, so the choice here does not clear the one under TCP/IP Restrictions.
    m_pNoCallback = new QRadioButton("Do &not require a call back.", callBack);
    m_pNoCallback->setObjectName(QString::number(IDC_NO_CALLBACK));
    m_pCallback = new QRadioButton("Require a &call back to the following phone number:", callBack);
    m_pCallback->setObjectName(QString::number(IDC_CALLBACK));
    m_pPhone = MakeEdit(callBack, IDC_CALLBACK_PHONE, kMaxPhone);
    auto* phoneForm = new QFormLayout;
    phoneForm->addRow("P&hone Number:", m_pPhone);
    callBackLayout->addWidget(m_pNoCallback);
    callBackLayout->addWidget(m_pCallback);
    callBackLayout->addLayout(phoneForm);
    layout->addWidget(callBack);

    auto* tcpip = new QGroupBox("TCP/IP Restrictions", this);
    auto* tcpipLayout = new QVBoxLayout(tcpip);
    m_pAnyAddress = new QRadioButton("&Permit logon using this account from any IP address", tcpip);
    m_pAnyAddress->setObjectName(QString::number(IDC_ANY_ADDRESS));
    m_pListed = new QRadioButton("&Restrict logon using this account to the following IP addresses:", tcpip);
    m_pListed->setObjectName(QString::number(IDC_LISTED_ADDRESSES));
    m_pList = new QListWidget(tcpip);
    m_pList->setObjectName(QString::number(IDC_ADDRESSES));
    // The list shows the addresses sorted, while m_arrAddresses keeps its own order. A row number
    // is therefore no index into the array, and OnUseraccessDelete matches by text.
    m_pList->setSortingEnabled(true);
    m_pList->setSelectionMode(QAbstractItemView::MultiSelection);
    m_pAdd = new QPushButton("&Add...", tcpip);
    m_pAdd->setObjectName(QString::number(IDC_ADD));
    m_pDelete = new QPushButton("&Delete", tcpip);
    m_pDelete->setObjectName(QString::number(IDC_DELETE));
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(m_pAdd);
    listButtons->addWidget(m_pDelete);
    tcpipLayout->addWidget(m_pAnyAddress);
    tcpipLayout->addWidget(m_pListed);
    tcpipLayout->addWidget(m_pList);
    tcpipLayout->addLayout(listButtons);
    layout->addWidget(tcpip);

    auto* timeouts = new QFormLayout;
    // Eleven characters hold any signed 32-bit number, such as -2147483648. Whether the value is
    // allowed is decided in OnOK.
    m_pIdleModem = MakeEdit(this, IDC_IDLE_MODEM, 11);
    m_pIdleTcpip = MakeEdit(this, IDC_IDLE_TCPIP, 11);
    timeouts->addRow("Idle &Modem Timeout:", m_pIdleModem);
    timeouts->addRow("Idle &TCP/IP Timeout:", m_pIdleTcpip);
    layout->addLayout(timeouts);
    layout->addWidget(MakeOkCancel(this, [this] { OnOK(); }));

    // The clicked signal comes from the user and not from setChecked, so OnInitDialog has to call
    // UpdateControlState itself. The radio buttons need no handler, as OnOK reads them.
    connect(m_pLocalOnly, &QCheckBox::clicked, this, [this] { UpdateControlState(); });
    connect(m_pAdd, &QPushButton::clicked, this, [this] { OnUseraccessAdd(); });
    connect(m_pDelete, &QPushButton::clicked, this, [this] { OnUseraccessDelete(); });
}

int CUserAccessDlg::DoModal()
{
    return ResultOf(exec());
}

// The controls are loaded at the first show only, so hiding and showing the dialog keeps what was
// entered.
void CUserAccessDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

// Copies the members into the controls, so the opener must have set them before the dialog is
// shown or OnOK is called.
void CUserAccessDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserAccessDlg::OnInitDialog");
    m_bInitDone = true;
    // Any nonzero value ticks this box, while the two radio pairs below take the restricting
    // choice only for exactly 1.
    m_pLocalOnly->setChecked(m_nLocalOnly != 0);
    (m_nCallbackRequired == 1 ? m_pCallback : m_pNoCallback)->setChecked(true);
    (m_nIpRestricted == 1 ? m_pListed : m_pAnyAddress)->setChecked(true);
    m_pIdleModem->setText(QString::number(m_nIdleModemTimeout));
    m_pIdleTcpip->setText(QString::number(m_nIdleTcpipTimeout));
    m_pPhone->setText(QString::fromStdString(m_strCallbackPhone));
    m_pList->clear();
    for (const std::string& address : m_arrAddresses)
        m_pList->addItem(QString::fromStdString(address));
    UpdateControlState();
}

// A user limited to the local client needs no call back number or address list, so these are
// disabled. Their contents stay, and OnOK still saves the phone number.
void CUserAccessDlg::UpdateControlState()
{
    const bool enabled = !m_pLocalOnly->isChecked();
    m_pPhone->setEnabled(enabled);
    m_pList->setEnabled(enabled);
    m_pAdd->setEnabled(enabled);
    m_pDelete->setEnabled(enabled);
}

// Puts an accepted address into both the array and the visible list, which must hold the same
// entries. Both belong to this dialog, and CUserDlg takes the array over only after OK.
void CUserAccessDlg::OnUseraccessAdd()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserAccessDlg::OnUseraccessAdd");
    CTcpipRestrictionDlg dialog(this);
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    // The configuration counts as changed from here on, whatever becomes of
    // this dialog.
    MarkUsersChanged(20);
    // The array takes the newest address first, while the list places it by sort order.
    m_arrAddresses.insert(m_arrAddresses.begin(), dialog.m_strIpAddress);
    m_pList->addItem(QString::fromStdString(dialog.m_strIpAddress));
}

// Removes the current item from the list and its text from the array. Deleting sets no change mark
// here; CUserDlg::OnUserAccess sets one when this dialog is accepted.
void CUserAccessDlg::OnUseraccessDelete()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserAccessDlg::OnUseraccessDelete");
    QListWidgetItem* item = m_pList->currentItem();
    if (!item)
        return;
    // The text is copied before the item is destroyed below.
    const std::string text = item->text().toStdString();
    // Only the first match is erased. If an address was entered twice, one entry goes from each
    // side and the two stay in step.
    auto found = std::find(m_arrAddresses.begin(), m_arrAddresses.end(), text);
    if (found != m_arrAddresses.end())
        m_arrAddresses.erase(found);
    // takeItem detaches the item and hands its ownership to the caller, so without the delete it
    // would leak.
    delete m_pList->takeItem(m_pList->row(item));
}

// Reads the controls, checks them and only then changes the members.
bool CUserAccessDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserAccessDlg::OnOK");
    // If the dialog was never shown, the controls are still empty and would overwrite the members,
    // so they are loaded first.
    if (!m_bInitDone)
        OnInitDialog();
    const std::string phone = Text(m_pPhone);
    if (!DDV_MaxChars(true, this, phone, kMaxPhone))
        return false;
    // Minutes of inactivity: a negative count would be stored as an endless
    // time-out, so the range starts at 0.
    int32_t idleModem = 0;
    // Both numbers are parsed into locals, so a refusal of the second does not leave the first
    // already stored.
    int32_t idleTcpip = 0;
    if (!DDX_IntRange(this, Text(m_pIdleModem), 0, INT32_MAX, idleModem)) {
        m_pIdleModem->setFocus();
        return false;
    }
    if (!DDX_IntRange(this, Text(m_pIdleTcpip), 0, INT32_MAX, idleTcpip)) {
        m_pIdleTcpip->setFocus();
        return false;
    }
    // The address array is not stored here, because adding and deleting have already updated it.
    m_strCallbackPhone = phone;
    m_nLocalOnly = m_pLocalOnly->isChecked() ? 1 : 0;
    m_nCallbackRequired = m_pCallback->isChecked() ? 1 : 0;
    m_nIpRestricted = m_pListed->isChecked() ? 1 : 0;
    m_nIdleModemTimeout = idleModem;
    m_nIdleTcpipTimeout = idleTcpip;
    done(QDialog::Accepted);
    return true;
}

// ---------------------------------------------------------------------------
// User Properties

CUserDlg::CUserDlg(QWidget* parent) : QDialog(parent), m_pUser(std::make_unique<CUserInfo>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("User Properties");
    auto* layout = new QVBoxLayout(this);

    auto* identification = new QGroupBox("User Identification", this);
    auto* idForm = new QFormLayout(identification);
    m_pUserId = MakeEdit(identification, IDC_USER_ID, kMaxText);
    m_pPassword = MakeEdit(identification, IDC_PASSWORD, kMaxText);
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pConfirm = MakeEdit(identification, IDC_CONFIRM, kMaxText);
    m_pConfirm->setEchoMode(QLineEdit::Password);
    // Both fields get the same width, enough for 24 masked characters. Longer passwords up to
    // kMaxText are accepted and scroll.
    WidenMaskedEdit(m_pPassword, kShownPassword);
    WidenMaskedEdit(m_pConfirm, kShownPassword);
    // The server checks such a user through PAM, against the system account
    // of the same name: the box says so (the stored value is the same).
    m_pWindows = new QCheckBox("&System account (PAM)", identification);
    m_pWindows->setObjectName(QString::number(IDC_WINDOWS));
    idForm->addRow("&User ID:", m_pUserId);
    idForm->addRow("&Password:", m_pPassword);
    idForm->addRow("&Confirm:", m_pConfirm);
    idForm->addRow("&Authentication", m_pWindows);
    layout->addWidget(identification);

    auto* detail = new QGroupBox("Detail", this);
    auto* detailForm = new QFormLayout(detail);
    m_pLastName = MakeEdit(detail, IDC_LAST_NAME, kMaxText);
    m_pFirstName = MakeEdit(detail, IDC_FIRST_NAME, kMaxText);
    detailForm->addRow("&Last Name:", m_pLastName);
    detailForm->addRow("&First Name:", m_pFirstName);
    layout->addWidget(detail);

    auto* membership = new QGroupBox("Group Membership", this);
    auto* groupLayout = new QVBoxLayout(membership);
    m_pGroup = new QComboBox(membership);
    m_pGroup->setObjectName(QString::number(IDC_GROUP));
    KeepComboEntriesWhole(m_pGroup);
    // This entry stays at index 0. OnInitDialog keeps it when it refills the list, and
    // MoveGroupMembership reads index 0 as no group.
    m_pGroup->addItem(kNoGroupText);
    groupLayout->addWidget(m_pGroup);
    layout->addWidget(membership);

    m_pEnabled = new QCheckBox("&Enabled", this);
    m_pEnabled->setObjectName(QString::number(IDC_ENABLED));
    layout->addWidget(m_pEnabled);
    auto* buttons = new QHBoxLayout;
    m_pRestrictions = new QPushButton("&Restrictions...", this);
    m_pRestrictions->setObjectName(QString::number(IDC_RESTRICTIONS));
    m_pNotification = new QPushButton("&Notification...", this);
    m_pNotification->setObjectName(QString::number(IDC_NOTIFICATION));
    m_pNotification->setVisible(false);
    buttons->addWidget(m_pRestrictions);
    buttons->addWidget(m_pNotification);
    layout->addLayout(buttons);
    layout->addWidget(MakeOkCancel(this, [this] { OnOK(); }));

    // The clicked signal is used because OnEnabled and OnWindows flip their flags. A signal that
    // also followed setChecked would flip them while OnInitDialog loads the boxes.
    connect(m_pEnabled, &QCheckBox::clicked, this, [this] { OnEnabled(); });
    connect(m_pWindows, &QCheckBox::clicked, this, [this] { OnWindows(); });
    connect(m_pRestrictions, &QPushButton::clicked, this, [this] { OnUserAccess(); });
    connect(m_pNotification, &QPushButton::clicked, this, [this] { OnUserNotification(); });
}

// Destroying the working user needs the complete CUserInfo, which this file includes.
CUserDlg::~CUserDlg() = default;

// The dialog edits its own copy, so the opener's user stays unchanged until GetUser. Call this
// before the dialog is shown, since OnInitDialog loads the controls once.
void CUserDlg::SetUser(const CUserInfo& user)
{
    m_pUser->Copy(user);
    m_strUserId = user.m_strUserId;
    m_strLastName = user.m_strLastName;
    m_strFirstName = user.m_strFirstName;
}

// Call this only after IDOK. Restrictions and notification data enter the working copy as soon as
// their own dialogs are accepted, so it may hold them even when this dialog was then cancelled.
bool CUserDlg::GetUser(CUserInfo& user) const
{
    user.Copy(*m_pUser);
    return true;
}

int CUserDlg::DoModal()
{
    return ResultOf(exec());
}

void CUserDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

// Disabling the fields does not clear them: the password stays in place, and OnOK stores it as it
// stands.
void CUserDlg::SetPasswordEditsEnabled(bool enabled)
{
    for (QLineEdit* edit : {m_pPassword, m_pConfirm}) {
        edit->setReadOnly(!enabled);
        edit->setEnabled(enabled);
    }
}

// Goes from the working user to the members and from there to the controls. The group list is
// rebuilt from the registered configuration.
void CUserDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserDlg::OnInitDialog");
    m_bInitDone = true;
    m_strUserId = m_pUser->m_strUserId;
    m_strFirstName = m_pUser->m_strFirstName;
    m_strLastName = m_pUser->m_strLastName;
    m_strPassword = m_pUser->m_strPassword;
    // The confirmation starts as the stored password too, so a user saved without touching either
    // field passes the comparison in CheckFields.
    m_strConfirm = m_pUser->m_strPassword;
    m_strGroup = m_pUser->m_strGroup;
    m_nEnabled = m_pUser->m_bEnabled ? 1 : 0;
    m_pUserId->setText(QString::fromStdString(m_strUserId));
    m_pFirstName->setText(QString::fromStdString(m_strFirstName));
    m_pLastName->setText(QString::fromStdString(m_strLastName));
    m_pPassword->setText(QString::fromStdString(m_strPassword));
    m_pConfirm->setText(QString::fromStdString(m_strConfirm));
    // The id of an existing user is fixed. Group member lists refer to users by id, and
    // CheckFields skips its id checks in this mode.
    m_pUserId->setEnabled(m_nMode != kModeEdit);

    // Removes the groups and leaves the no-group entry at index 0.
    while (m_pGroup->count() > 1)
        m_pGroup->removeItem(1);
    int selected = -1;
    if (const CUserCfg* config = CUserCfg::GetRegistered()) {
        for (const CGroupInfo& group : config->m_arrGroups) {
            m_pGroup->addItem(QString::fromStdString(group.m_strName));
            // The entry just added is the last, so its index is the count minus 1: the first group
            // makes the count 2 and gets index 1. If a name occurs twice, the first one is
            // selected.
            if (selected < 0 && group.m_strName == m_strGroup)
                selected = m_pGroup->count() - 1;
        }
    }
    // A group name that is not in the configuration, or a missing configuration, falls back to the
    // no-group entry. A later OK then saves the user without a group.
    m_pGroup->setCurrentIndex(selected < 0 ? 0 : selected);
    m_pEnabled->setChecked(m_nEnabled != 0);
    m_pWindows->setChecked(m_bWindowsAuthentication);
    SetPasswordEditsEnabled(!m_bWindowsAuthentication);
}

// The flag is flipped and not read from the box, and OnOK saves the flag. Code that ticks the box
// must therefore set m_nEnabled as well, or the two drift apart.
void CUserDlg::OnEnabled()
{
    m_nEnabled = m_nEnabled ? 0 : 1;
    if (!m_nEnabled)
        m_pEnabled->setChecked(false);
}

// The flag leads here, and the box is set to match it. The password fields are usable only while
// the flag is off.
void CUserDlg::OnWindows()
{
    m_bWindowsAuthentication = !m_bWindowsAuthentication;
    m_pWindows->setChecked(m_bWindowsAuthentication);
    SetPasswordEditsEnabled(!m_bWindowsAuthentication);
}

// Lends the restriction dialog a copy of the values and writes them back after IDOK. They go into
// the working user, so the registered configuration does not change here.
void CUserDlg::OnUserAccess()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserDlg::OnUserAccess");
    CUserAccessDlg dialog(this);
    dialog.m_strCallbackPhone = m_pUser->m_strCallbackPhone;
    // The dialog works with signed numbers, and a large unsigned value would turn negative and
    // fail its range check. A stored 4294967295 is shown as 2147483647, and accepting the dialog
    // saves that number.
    dialog.m_nIdleModemTimeout = static_cast<int32_t>(std::min<uint32_t>(m_pUser->m_nIdleModemTimeout, INT32_MAX));
    dialog.m_nIdleTcpipTimeout = static_cast<int32_t>(std::min<uint32_t>(m_pUser->m_nIdleTcpipTimeout, INT32_MAX));
    dialog.m_nLocalOnly = m_pUser->m_bLocalAccessOnly ? 1 : 0;
    dialog.m_nCallbackRequired = m_pUser->m_bCallbackRequired ? 1 : 0;
    dialog.m_nIpRestricted = m_pUser->m_bTcpipRestricted ? 1 : 0;
    dialog.m_arrAddresses = m_pUser->m_arrIpAddresses;
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    // An accepted dialog counts as a change even if no value differs.
    MarkUsersChanged(21);
    m_pUser->m_strCallbackPhone = dialog.m_strCallbackPhone;
    // The cast back keeps the value, as the dialog accepts nothing below 0.
    m_pUser->m_nIdleModemTimeout = static_cast<uint32_t>(dialog.m_nIdleModemTimeout);
    m_pUser->m_nIdleTcpipTimeout = static_cast<uint32_t>(dialog.m_nIdleTcpipTimeout);
    m_pUser->m_bLocalAccessOnly = dialog.m_nLocalOnly != 0;
    m_pUser->m_bCallbackRequired = dialog.m_nCallbackRequired != 0;
    m_pUser->m_bTcpipRestricted = dialog.m_nIpRestricted != 0;
    m_pUser->m_arrIpAddresses = dialog.m_arrAddresses;
}

// Follows the same pattern as OnUserAccess: copy in, run, and on IDOK mark the change and copy
// back to the working user.
void CUserDlg::OnUserNotification()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserDlg::OnUserNotification");
    CUserNotificationDlg dialog(this);
    dialog.m_strPhone = m_pUser->m_strPhone;
    dialog.m_strPagerId = m_pUser->m_strPagerId;
    dialog.m_strEmail = m_pUser->m_strEmail;
    if (dialog.DoModal() != CKvnPropertySheet::IDOK)
        return;
    MarkUsersChanged(22);
    m_pUser->m_strPhone = dialog.m_strPhone;
    m_pUser->m_strPagerId = dialog.m_strPagerId;
    m_pUser->m_strEmail = dialog.m_strEmail;
}

// Checks lengths, then the id, then the password, and stops at the first failure with one message
// and the focus on the field concerned. It reads the controls and stores nothing, so OnOK can call
// it before changing the texts.
bool CUserDlg::CheckFields()
{
    const std::pair<QLineEdit*, int> limited[] = {
        {m_pUserId, kMaxText},   {m_pPassword, kMaxText},  {m_pConfirm, kMaxText},
        {m_pLastName, kMaxText}, {m_pFirstName, kMaxText},
    };
    for (const auto& [edit, limit] : limited) {
        if (!DDV_MaxChars(true, this, Text(edit), static_cast<size_t>(limit))) {
            edit->setFocus();
            return false;
        }
    }
    if (!DDV_MaxChars(true, this, m_pGroup->currentText().toStdString(), kMaxGroup)) {
        m_pGroup->setFocus();
        return false;
    }
    const std::string userId = Text(m_pUserId);
    // In edit mode the user's own id is already in the configuration and would be reported as a
    // duplicate, so the id is checked only for other modes. Without a registered configuration the
    // uniqueness test is skipped, but a blank id is still refused.
    if (m_nMode != kModeEdit) {
        const CUserCfg* config = CUserCfg::GetRegistered();
        if (config && config->FindUserById(userId) >= 0) {
            ShowConfigCheckMessage(this, "This User ID already exists.  Please enter a unique user ID.");
            m_pUserId->setFocus();
            return false;
        }
        if (userId.empty()) {
            ShowConfigCheckMessage(this, "The User ID field cannot be blank.  Please enter a unique user ID.");
            m_pUserId->setFocus();
            return false;
        }
    }
    // With system authentication the password fields are disabled, so their contents must not
    // block the OK.
    if (!m_bWindowsAuthentication) {
        if (m_pPassword->text().isEmpty()) {
            ShowConfigCheckMessage(this, "The password is blank.  This is a required field.");
            m_pPassword->setFocus();
            return false;
        }
        if (m_pPassword->text() != m_pConfirm->text()) {
            ShowConfigCheckMessage(this, "Password not confirmed.");
            m_pPassword->setFocus();
            return false;
        }
    }
    return true;
}

// Enters the user in the selected group, takes the id out of the previous one and then records the
// group name. Moving from "Ops" to "Staff" adds the id to Staff, erases it from Ops and sets
// "Staff" as the user's group. The member lists change in the registered configuration itself,
// before the opener calls GetUser.
void CUserDlg::MoveGroupMembership()
{
    CUserCfg* config = CUserCfg::GetRegistered();
    const std::string& userId = m_pUser->m_strUserId;
    if (m_pGroup->currentIndex() < 0 || userId.empty())
        return;
    const std::string selected = m_pGroup->currentText().toStdString();
    // The index decides and not the text, so a group that happens to be named like the no-group
    // entry is still treated as a group.
    const bool none = m_pGroup->currentIndex() == 0;
    const std::string current = m_pUser->m_strGroup;
    auto holds = [&userId](const CGroupInfo& group) {
        return std::find(group.m_lstMembers.begin(), group.m_lstMembers.end(), userId) != group.m_lstMembers.end();
    };
    // A group is replaced by removing it and adding the edited copy, which may change positions.
    // An index found earlier must not be used afterwards, so each block below looks its group up
    // by name again.
    auto writeBack = [config](int index, CGroupInfo group) {
        config->RemoveGroup(index);
        config->AddGroup(group);
    };
    if (config && !none) {
        const int index = config->FindGroupByName(selected);
        if (index >= 0) {
            CGroupInfo group = config->m_arrGroups[static_cast<size_t>(index)];
            const bool held = holds(group);
            // If the user stays in the same group and is already listed, the group is not
            // rewritten.
            if (selected != current || !held) {
                // The id enters the member list once, however often the user
                // was saved into this group.
                if (!held)
                    group.m_lstMembers.push_back(userId);
                writeBack(index, std::move(group));
            }
        }
    }
    // The previous group is left only when it differs from the new choice. With no group chosen
    // the comparison is against an empty name, so "Ops" is left; with "Ops" chosen again it is
    // not.
    if (config && !current.empty() && current != (none ? std::string() : selected)) {
        const int index = config->FindGroupByName(current);
        if (index >= 0) {
            CGroupInfo group = config->m_arrGroups[static_cast<size_t>(index)];
            // The id may be absent from the list, and the group is then written back unchanged.
            auto found = std::find(group.m_lstMembers.begin(), group.m_lstMembers.end(), userId);
            if (found != group.m_lstMembers.end())
                group.m_lstMembers.erase(found);
            writeBack(index, std::move(group));
        }
    }
    m_strGroup = none ? std::string() : selected;
    if (config)
        config->SetGroupName(userId, m_strGroup);
    // Updated last, because the steps above still need the previous group name.
    m_pUser->m_strGroup = m_strGroup;
}

// Runs the checks, carries the fields through the members into the working user, moves the group
// membership and closes. The opener fetches the result with GetUser.
bool CUserDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CUserDlg::OnOK");
    if (!m_bInitDone)
        OnInitDialog();
    m_pUser->m_bEnabled = m_nEnabled != 0;
    if (!CheckFields())
        return false;
    m_strUserId = Text(m_pUserId);
    m_strFirstName = Text(m_pFirstName);
    m_strLastName = Text(m_pLastName);
    m_strPassword = Text(m_pPassword);
    m_strConfirm = Text(m_pConfirm);
    m_pUser->m_strUserId = m_strUserId;
    m_pUser->m_strFirstName = m_strFirstName;
    m_pUser->m_strLastName = m_strLastName;
    m_pUser->m_strPassword = m_strPassword;
    m_pUser->m_bEnabled = m_nEnabled != 0;
    // Needs the new user id already in m_pUser and the previous group still there, so it follows
    // the assignments above, which leave the group alone.
    MoveGroupMembership();
    done(QDialog::Accepted);
    return true;
}
