// The logon prompt and the new-password confirmation.
#include "client/ui/login_prompt_dlg.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "basui/ui/title_width.h"
#include "basui/ui/window_place.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "client/ui/kvn_client_mainframe.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// The in-progress message is logged with the logon's hAcp, the key under which OnCancel later ends
// its box. The time-out message goes out with 0 instead, so it is not tied to that logon.
constexpr uint32_t MSG_LOGON_IN_PROGRESS = 6101;
constexpr uint32_t MSG_LOGON_TIMEOUT = 16103;
constexpr int kCascadeStep = 25;

// Shared by both dialogs through TimeoutMs(); zero or less selects the default length.
int s_timeoutMs = 0;

// Builds one labelled row for either dialog. The control id becomes the object name, by which
// findChild can fetch the edit. The limit of 24 counts QString characters and also cuts text set
// by code.
QLineEdit* AddEdit(QWidget* owner, QFormLayout* form, const char* label, int id, bool secret)
{
    auto* edit = new QLineEdit(owner);
    edit->setObjectName(QString::number(id));
    edit->setMaxLength(CLoginPromptDlg::kMaxText);
    if (secret)
        edit->setEchoMode(QLineEdit::Password);
    // addRow makes the edit the buddy of its label, so the letter after the ampersand works as a
    // shortcut to the field.
    form->addRow(label, edit);
    return edit;
}

std::string EditText(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

// The refusal CAcpLoginRequest::Create and CAcpLoginPswRequest::Create log.
const char* MissingText(const std::string& userId, const std::string& password, const std::string* newPassword)
{
    // Tested in field order, so the first empty field names the reason. A null newPassword marks a
    // plain logon, where no new password is needed; the last text is left for a request that
    // failed with its fields filled.
    if (userId.empty())
        return "A User ID must be specified.";
    if (password.empty())
        return "A password must be specified.";
    if (newPassword && newPassword->empty())
        return "A new password must be specified.";
    return "The logon message could not be created.";
}

} // namespace

// Moves the dialog and remembers its rectangle in the cascade for the next one. Without a frame it
// records the screen size, leaves the dialog where it is and returns false. The dialog must have
// its final size beforehand, since both centring and the fit test use it.
bool PlaceInCascade(QWidget* dialog, CDialogCascade& cascade, const CKvnClientMainframe* frame)
{
    QRect rect = dialog->frameGeometry();
    // The screen the client's window is on; the prompts open over that
    // window, so that a second client's prompt never covers the first one.
    const QRect area = ScreenArea(frame);
    cascade.screen = area.size();
    cascade.measured = true;
    if (!frame)
        return false;
    const int w = rect.width();
    const int h = rect.height();
    auto centre = [&] {
        cascade.last = CentredOver(OwnerFrame(frame), QSize(w, h), area);
        dialog->move(cascade.last.topLeft());
    };
    // A count of one means that no other prompt is open to step away from, so a place remembered
    // from an earlier logon is dropped. A null rectangle means nothing has been placed yet.
    if (frame->LoginPromptCount() == 1 || cascade.last.isNull()) {
        centre();
        return true;
    }
    QRect next = cascade.last.translated(kCascadeStep, kCascadeStep);
    // The fit is tested with this dialog's own size, as titles make the widths differ. On a 1024
    // by 768 screen starting at 0,0, a 300 wide dialog after one at x 700 would span 725 to 1025
    // and is centred; after one at x 699 it ends exactly at 1024 and still fits.
    if (area.contains(QRect(next.topLeft(), QSize(w, h)))) {
        cascade.last = QRect(next.topLeft(), QSize(w, h));
        dialog->move(cascade.last.topLeft());
    } else {
        centre();
    }
    return true;
}

// ---- Logon prompt -----------------------------------------------------------------

void CLoginPromptDlg::SetTimeoutMs(int ms)
{
    // The value is read each time a timer starts, so a countdown already running keeps its old
    // length until the next keystroke.
    s_timeoutMs = ms;
}

int CLoginPromptDlg::TimeoutMs()
{
    // The default comes to 120 * 1000 = 120000 ms.
    return s_timeoutMs > 0 ? s_timeoutMs : kTimeoutSeconds * 1000;
}

CDialogCascade& CLoginPromptDlg::Cascade()
{
    // Lives as long as the program, so the last place outlasts the prompts. It is handed out by
    // reference so that placing can update it.
    static CDialogCascade cascade;
    return cascade;
}

// Builds the widgets and connections only. Title, size, place, the state of the new-password field
// and the time-out wait for OnInitDialog at the first show, so a prompt not yet shown cannot time
// out.
CLoginPromptDlg::CLoginPromptDlg(CKvnClientMainframe* frame, uint32_t hAcp, std::shared_ptr<CServerConnectBind> link,
                                 std::string serverName, uint32_t acpVersion, std::string greeting)
    : QDialog(frame), m_pFrame(frame), m_hAcp(hAcp), m_link(std::move(link)), m_strServerName(std::move(serverName)),
      m_nAcpVersion(acpVersion), m_strGreeting(std::move(greeting))
{
    setObjectName(QString::number(IDD));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    // Only the label is cut to kMaxGreeting; GetGreeting() still returns the whole text.
    auto* greetingLabel = new QLabel(QString::fromStdString(m_strGreeting.substr(0, kMaxGreeting)), this);
    greetingLabel->setObjectName(QString::number(IDC_GREETING));
    greetingLabel->setWordWrap(true);
    layout->addWidget(greetingLabel);
    auto* form = new QFormLayout;
    m_pUserId = AddEdit(this, form, "&User ID:", IDC_USERID, false);
    m_pPassword = AddEdit(this, form, "&Password:", IDC_PASSWORD, true);
    m_pNewPassword = AddEdit(this, form, "&New password:", IDC_NEWPASSWORD, true);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The buttons call OnOK and OnCancel directly. Escape and the window's close button arrive at
    // the same OnCancel through the reject() override, so each of these ways out disconnects the
    // server.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { OnCancel(); });
    layout->addWidget(buttons);
    for (QLineEdit* edit : {m_pUserId, m_pPassword, m_pNewPassword})
        connect(edit, &QLineEdit::textChanged, this, [this] { OnKeyin(); });
    m_timer.setSingleShot(true);
    // Qt's default coarse timer may be off by about 5 percent, which would be six seconds in 120.
    m_timer.setTimerType(Qt::PreciseTimer);
    // The id is read when the timer fires, so OnTimer gets the one set by the latest StartTimer.
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(m_nTimerId); });
}

CLoginPromptDlg::~CLoginPromptDlg()
{
    StopTimer();
    // The confirmation is a child of the main window, not of this prompt, so Qt would not delete
    // it along with the prompt. The QPointer is null if the window has already deleted it, and
    // deleting null does nothing.
    delete m_pConfirm.data();
}

void CLoginPromptDlg::showEvent(QShowEvent* event)
{
    // The set-up runs once; a prompt that is hidden and shown again keeps its place and is not
    // given a new time-out.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

bool CLoginPromptDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLoginPromptDlg::OnInitDialog");
    m_bInitDone = true;
    setWindowTitle(QString::fromStdString("KORVANE Logon to Server " + m_strServerName));
    // The order matters: the minimum width must be known before adjustSize, and the final size
    // before the dialog is placed, because centring works from the size.
    FitMinimumWidthToTitle(this);
    adjustSize();
    SetDialogPosition();
    // A server at version 16 gets a disabled field and one at 17 an enabled one. OnOK ignores the
    // text of a disabled field.
    m_pNewPassword->setEnabled(m_nAcpVersion > 16);
    StartTimer(TIMER_FIRST);
    return true;
}

void CLoginPromptDlg::StartTimer(int id)
{
    // The id tells whether this is the first countdown or one restarted by typing.
    m_nTimerId = id;
    m_timer.start(TimeoutMs());
}

void CLoginPromptDlg::StopTimer()
{
    m_timer.stop();
    // Zero marks that no countdown runs; OnKeyin depends on it.
    m_nTimerId = 0;
}

void CLoginPromptDlg::OnKeyin()
{
    // After OK, Cancel or a time-out the id is 0, so a change of text in the hidden prompt does
    // not start a countdown that would later cancel the logon.
    if (m_nTimerId == 0)
        return;
    StopTimer();
    StartTimer(TIMER_RESTARTED);
}

void CLoginPromptDlg::OnTimer(int id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLoginPromptDlg::OnTimer");
    // Only the prompt's own two ids count; a call with 0, after StopTimer, does nothing.
    if (id != TIMER_FIRST && id != TIMER_RESTARTED)
        return;
    StopTimer();
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_LOGON_TIMEOUT, 0, m_strServerName.c_str());
    // A time-out ends like the operator's Cancel, with the server disconnected. It is logged
    // first, so the log tells the two apart.
    OnCancel();
}

void CLoginPromptDlg::SetServerCommHandler(std::shared_ptr<CServerConnectBind> link)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLoginPromptDlg::SetServerCommHandler");
    if (link)
        KVN_LOG(LOG_STATE, "Setting CLoginPromptDlg %p ServerCommHandler to %s", static_cast<void*>(this),
                kvn::EscapeForLog(m_strServerName).c_str());
    else
        KVN_LOG(LOG_STATE, "Setting CLoginPromptDlg %p ServerCommHandler to NULL", static_cast<void*>(this));
    // A null link is allowed; OnOK then releases its request instead of posting it.
    m_link = std::move(link);
}

// Takes the prompt and its confirmation off the screen without disconnecting the server, unlike
// OnCancel. The objects themselves stay until they are deleted.
void CLoginPromptDlg::DestroyDialog()
{
    StopTimer();
    if (m_pConfirm)
        m_pConfirm->hide();
    hide();
}

bool CLoginPromptDlg::SetDialogPosition()
{
    return PlaceInCascade(this, Cascade(), m_pFrame);
}

// Stops the countdown, stores the logon data with the server and then takes one of three ways:
// open the confirmation for a new password, send the plain logon, or report the refusal and offer
// a new prompt.
void CLoginPromptDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLoginPromptDlg::OnOK");
    const std::string userId = EditText(m_pUserId);
    const std::string password = EditText(m_pPassword);
    // A disabled field counts as empty, which leads to the plain logon even if text was put into
    // it.
    const std::string newPassword = m_pNewPassword->isEnabled() ? EditText(m_pNewPassword) : std::string();
    StopTimer();
    CServerDescriptor* server = m_pFrame ? m_pFrame->FindConfigServer(m_strServerName) : nullptr;
    if (server) {
        // Stored before the server has answered, and also when the request is refused below.
        server->m_strUserId = userId;
        server->m_strPassword = password;
    }
    hide();
    if (!newPassword.empty()) {
        // A confirmation left from an earlier OK would otherwise stay behind as a second dialog
        // for the same logon.
        delete m_pConfirm.data();
        m_pConfirm = new CNewPswConfirmDlg(m_pFrame, m_hAcp, m_link, m_strServerName, userId, password, newPassword);
        // Nothing is sent on this way. Showing the confirmation starts its own time-out, and from
        // here it answers for the logon.
        m_pConfirm->show();
        return;
    }
    CAcpLoginRequest* request = CAcpLoginRequest::Create(m_hAcp, userId, password, "");
    if (request) {
        // Counts the requests made here; a logon that changes the password is counted by the
        // confirmation's m_nCount.
        ++m_nLogonCount;
        // The progress box is queued before the request goes: an answer
        // that comes at once then finds it and ends it.
        LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_LOGON_IN_PROGRESS, m_hAcp,
                           m_strServerName.c_str());
        // Without a link nobody takes the request over, so the other branch releases it here.
        if (m_link)
            m_link->PostExtended(ACP_REQUEST_LOGINCLIENT, request);
        else
            request->Release(1);
        return;
    }
    if (m_pFrame) {
        // Create gives no reason for its null, so MissingText looks at the same fields again to
        // find the text to show.
        m_pFrame->ShowLogonRefusal(MissingText(userId, password, nullptr));
        if (server)
            m_pFrame->OfferLogonAgain(this, server);
    }
}

void CLoginPromptDlg::OnCancel()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLoginPromptDlg::OnCancel");
    StopTimer();
    hide();
    if (!m_pFrame)
        return;
    // Copied before the disconnect, so that the box is still found by its key if ClearHAcp() runs
    // meanwhile.
    const uint32_t hAcp = m_hAcp;
    // OnServerDisconnect takes no server and works on the current connection, so this one has to
    // be made current first. If that fails, nothing is disconnected.
    if (m_pFrame->SetCurrentServerConnection(m_strServerName))
        m_pFrame->OnServerDisconnect();
    // Ends the in-progress box of a logon already sent. A handle of 0 is no key and is skipped.
    if (hAcp)
        m_pFrame->MsgBoxes().EndByKey(hAcp);
}

// ---- New-password confirmation ----------------------------------------------------

CDialogCascade& CNewPswConfirmDlg::Cascade()
{
    // Separate from the prompt's cascade, so a confirmation steps away from the last confirmation
    // and not from the last prompt.
    static CDialogCascade cascade;
    return cascade;
}

// Takes over what was typed in the prompt and leaves only the confirmation field empty. The
// prefilled fields stay editable, and OnOK reads them afresh, so the operator can still correct
// them here.
CNewPswConfirmDlg::CNewPswConfirmDlg(CKvnClientMainframe* frame, uint32_t hAcp,
                                     std::shared_ptr<CServerConnectBind> link, std::string serverName,
                                     const std::string& userId, const std::string& password,
                                     const std::string& newPassword)
    : QDialog(frame), m_pFrame(frame), m_hAcp(hAcp), m_link(std::move(link)), m_strServerName(std::move(serverName))
{
    setObjectName(QString::number(IDD));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    m_pText = new QLabel("Type the new password again to confirm it.", this);
    m_pText->setObjectName(QString::number(IDC_TEXT));
    m_pText->setWordWrap(true);
    layout->addWidget(m_pText);
    auto* form = new QFormLayout;
    m_pUserId = AddEdit(this, form, "&User ID:", IDC_USERID, false);
    m_pOldPassword = AddEdit(this, form, "&Old password:", IDC_OLDPASSWORD, true);
    m_pNewPassword = AddEdit(this, form, "&New password:", IDC_NEWPASSWORD, true);
    m_pConfirm = AddEdit(this, form, "&Confirm new password:", IDC_CONFIRM, true);
    layout->addLayout(form);
    m_pUserId->setText(QString::fromStdString(userId));
    m_pOldPassword->setText(QString::fromStdString(password));
    m_pNewPassword->setText(QString::fromStdString(newPassword));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { OnCancel(); });
    layout->addWidget(buttons);
    // The countdown restarts on changes to the confirmation field, the one the operator has to
    // fill.
    connect(m_pConfirm, &QLineEdit::textChanged, this, [this] { OnKeyin(); });
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(m_nTimerId); });
}

CNewPswConfirmDlg::~CNewPswConfirmDlg()
{
    m_timer.stop();
}

void CNewPswConfirmDlg::showEvent(QShowEvent* event)
{
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

bool CNewPswConfirmDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CNewPswConfirmDlg::OnInitDialog");
    m_bInitDone = true;
    setWindowTitle(QString::fromStdString("KORVANE Logon to Server " + m_strServerName));
    FitMinimumWidthToTitle(this);
    adjustSize();
    SetDialogPosition();
    // Shares the prompt's timer ids and its length, so SetTimeoutMs applies to both dialogs.
    m_nTimerId = CLoginPromptDlg::TIMER_FIRST;
    m_timer.start(CLoginPromptDlg::TimeoutMs());
    // The other fields are filled already, so typing can begin at the empty one.
    m_pConfirm->setFocus();
    return false;
}

bool CNewPswConfirmDlg::SetDialogPosition()
{
    return PlaceInCascade(this, Cascade(), m_pFrame);
}

void CNewPswConfirmDlg::OnKeyin()
{
    if (m_nTimerId == 0)
        return;
    m_nTimerId = CLoginPromptDlg::TIMER_RESTARTED;
    // start() on a running QTimer begins the full interval again, so no stop is needed first.
    m_timer.start(CLoginPromptDlg::TimeoutMs());
}

void CNewPswConfirmDlg::OnTimer(int id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CNewPswConfirmDlg::OnTimer");
    // An id of 0 means the dialog has been confirmed or cancelled already.
    if (id == 0)
        return;
    m_timer.stop();
    m_nTimerId = 0;
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_LOGON_TIMEOUT, 0, m_strServerName.c_str());
    OnCancel();
}

// Shows the reason in place of the instruction text. The dialog stays open with its countdown
// running, so the operator can correct the entry and press OK again.
void CNewPswConfirmDlg::Refuse(const char* text)
{
    m_pText->setText(text);
    QApplication::beep();
}

void CNewPswConfirmDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CNewPswConfirmDlg::OnOK");
    const std::string userId = EditText(m_pUserId);
    const std::string oldPassword = EditText(m_pOldPassword);
    const std::string newPassword = EditText(m_pNewPassword);
    const std::string confirm = EditText(m_pConfirm);
    // The first failing check decides the text: with both the user ID and the confirmation
    // missing, only the user ID is reported. Nothing is stored or sent until all of them pass.
    if (userId.empty())
        return Refuse("Empty user ID!");
    if (oldPassword.empty())
        return Refuse("Empty old password!");
    if (newPassword.empty())
        return Refuse("Empty new password!");
    if (confirm.empty())
        return Refuse("Empty confirmation password!");
    // The comparison is exact, so New-Pass2 and new-pass2 do not match.
    if (newPassword != confirm)
        return Refuse("The confirmation password does not match!");
    CAcpLoginPswRequest* request = CAcpLoginPswRequest::Create(m_hAcp, userId, oldPassword, newPassword, "");
    if (!request) {
        KVN_LOG(LOG_ERROR, "Cannot create the change password message!");
        // The reason goes to the main window's refusal box, while this dialog stays open for
        // another try.
        if (m_pFrame)
            m_pFrame->ShowLogonRefusal(MissingText(userId, oldPassword, &newPassword));
        return Refuse("Cannot create the change password message!");
    }
    // Should the server take the change, the new password is the one a
    // later automatic logon needs.
    if (CServerDescriptor* server = m_pFrame ? m_pFrame->FindConfigServer(m_strServerName) : nullptr) {
        server->m_strUserId = userId;
        server->m_strPassword = newPassword;
    }
    hide();
    // Stopped once the request is certain to go, or the countdown could still cancel a logon that
    // waits for its answer.
    m_timer.stop();
    m_nTimerId = 0;
    ++m_nCount;
    // The box is queued before the request is posted, for the same reason as in the prompt's OnOK:
    // a quick answer must find it to end it.
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_LOGON_IN_PROGRESS, m_hAcp, m_strServerName.c_str());
    if (m_link)
        m_link->PostExtended(ACP_REQUEST_LOGINPSWCLIENT, request);
    else
        request->Release(1);
}

// Also the end of a time-out. The prompt was hidden when it opened this dialog and is not shown
// again; the server is disconnected instead.
void CNewPswConfirmDlg::OnCancel()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CNewPswConfirmDlg::OnCancel");
    m_timer.stop();
    m_nTimerId = 0;
    hide();
    if (!m_pFrame)
        return;
    if (m_pFrame->SetCurrentServerConnection(m_strServerName))
        m_pFrame->OnServerDisconnect();
    if (m_hAcp)
        m_pFrame->MsgBoxes().EndByKey(m_hAcp);
}
