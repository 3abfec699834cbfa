/*
 * Runs a modeless window in which the operator reads a received message, picks recipients and
 * sends a text to them. Construction builds the controls; Create then fills the two lists and the
 * incoming text, places the window and shows it. The vector m_distribution holds the recipients
 * that are sent to, and the To box mirrors it, so the handlers change both together. On Send the
 * recipients are grouped by server, split back into user id, server and suffix, and posted as one
 * request per group. The servers, the active users and the list of open windows come from the main
 * window, so the code tests that pointer before using it.
 */
#include "client/ui/user_send_msg_dlg.h"

#include "acp/acp.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "client/client_config.h"
#include "client/ui/kvn_client_mainframe.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>

namespace {

// User and server names pass through here before they go into a log line.
std::string Esc(const std::string& s)
{
    return kvn::EscapeForLog(s);
}

// Latin-1 maps each byte to one character, so a string survives the trip through Text and Std
// unchanged. The Remove handler relies on this when it looks a row's text up in m_distribution.
QString Text(const std::string& s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// The inverse of Text. Characters outside Latin-1, which an operator can type or paste, have no
// byte here and do not survive the conversion.
std::string Std(const QString& s)
{
    return s.toLatin1().toStdString();
}

// The positioning rule's process-wide values: the screen's size, read once,
// and where the last window went.
struct Placement {
    bool screenRead = false;
    int screenWidth = 0;
    int screenHeight = 0;
    // The position last chosen by SetDialogPosition. It does not follow a window the operator
    // drags afterwards.
    QRect last;
};

// A function-local static, built on the first call and shared by every dialog in the process,
// which is what lets one window cascade from the previous one.
Placement& Place()
{
    static Placement placement;
    return placement;
}

} // namespace

// Only the controls exist after this. Recipients already in m_distribution when Create runs are
// copied to the To box then.
CUserSendMsgDlg::CUserSendMsgDlg(std::shared_ptr<CServerConnectBind> link, CKvnClientMainframe* frame,
                                 QWidget* parent)
    : QDialog(parent), m_link(std::move(link)), m_pMainframe(frame)
{
    setObjectName(QString::number(IDD));
    BuildControls();
}

// For a window opened by a received message. The delegated constructor has already built the
// controls when these texts are stored, so the incoming box stays empty until OnInitDialog
// composes its content.
CUserSendMsgDlg::CUserSendMsgDlg(std::shared_ptr<CServerConnectBind> link, CKvnClientMainframe* frame,
                                 const std::string& sender, const std::string& text, const std::string& time,
                                 QWidget* parent)
    : CUserSendMsgDlg(std::move(link), frame, parent)
{
    m_strSender = sender;
    m_strReceived = text;
    m_strTime = time;
}

void CUserSendMsgDlg::BuildControls()
{
    // A top-level window of its own: the dialog is modeless.
    setWindowFlag(Qt::Window, true);
    setModal(false);
    setWindowTitle("Send Message");
    auto* grid = new QGridLayout(this);
    // In this and the next two helpers the object name is the control id written as decimal text,
    // so a control can be found by its id.
    auto label = [this](const char* text, int id) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QString::number(id));
        return l;
    };
    auto button = [this](const char* text, int id, void (CUserSendMsgDlg::*handler)()) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::number(id));
        // QDialog makes its push buttons auto-default unless told otherwise, and Enter could then
        // press one of them, Send included.
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
        return b;
    };
    auto listBox = [this](int id) {
        auto* box = new QListWidget(this);
        box->setObjectName(QString::number(id));
        box->setSelectionMode(QAbstractItemView::ExtendedSelection);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        return box;
    };
    m_pIncoming = new QPlainTextEdit(this);
    m_pIncoming->setObjectName(QString::number(IDC_INCOMING));
    m_pIncoming->setReadOnly(true);
    m_pOutgoing = new QPlainTextEdit(this);
    m_pOutgoing->setObjectName(QString::number(IDC_OUTGOING));
    m_pToList = listBox(IDC_TO_LIST);
    m_pActiveList = listBox(IDC_ACTIVE_LIST);
    m_pSend = button("Send", IDC_SEND, &CUserSendMsgDlg::OnSendButton);

    grid->addWidget(label("Incoming Message:", IDC_INCOMING_LABEL), 0, 0, 1, 3);
    grid->addWidget(m_pIncoming, 1, 0, 1, 3);
    grid->addWidget(label("Outgoing Message:", IDC_OUTGOING_LABEL), 2, 0, 1, 3);
    grid->addWidget(m_pOutgoing, 3, 0, 1, 3);
    grid->addWidget(label("To:", IDC_TO_LABEL), 4, 0);
    grid->addWidget(label("Active Users:", IDC_ACTIVE_LABEL), 4, 2);
    grid->addWidget(m_pToList, 5, 0);
    auto* middle = new QVBoxLayout();
    middle->addWidget(button("<< &To   ", IDC_TO, &CUserSendMsgDlg::OnDistributionListTo));
    middle->addWidget(button("<< To &All  ", IDC_TO_ALL, &CUserSendMsgDlg::OnDistributionListToAll));
    middle->addWidget(button("&Remove", IDC_REMOVE, &CUserSendMsgDlg::OnDistributionListRemove));
    middle->addWidget(button("Remove A&ll", IDC_REMOVE_ALL, &CUserSendMsgDlg::OnDistributionListRemoveAll));
    middle->addStretch(1);
    grid->addLayout(middle, 5, 1);
    grid->addWidget(m_pActiveList, 5, 2);
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    bottom->addWidget(m_pSend);
    bottom->addWidget(button("Close", IDC_CLOSE, &CUserSendMsgDlg::OnClose));
    grid->addLayout(bottom, 6, 0, 1, 3);

    connect(m_pOutgoing, &QPlainTextEdit::textChanged, this, [this] {
        // The edit holds at most kMaxText characters.
        if (m_pOutgoing->document()->characterCount() - 1 > kMaxText) {
            // The document's character count includes the final paragraph separator, hence the
            // minus one in the test: a text of exactly kMaxText characters is left alone, and one
            // more is cut.
            QString text = m_pOutgoing->toPlainText().left(kMaxText);
            // Without the blocker setPlainText would emit textChanged and enter this handler
            // again. It ends with this block, and the Send button is refreshed by the direct call
            // below.
            const QSignalBlocker block(m_pOutgoing);
            m_pOutgoing->setPlainText(text);
            // setPlainText puts the cursor back at the start, so it is moved to the end for typing
            // to go on there.
            m_pOutgoing->moveCursor(QTextCursor::End);
        }
        OnUpdateSendButton();
    });
    // The standard edit commands act on the outgoing text.
    auto shortcut = [this](QKeySequence::StandardKey key, void (CUserSendMsgDlg::*handler)()) {
        auto* action = new QAction(this);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        addAction(action);
    };
    shortcut(QKeySequence::Copy, &CUserSendMsgDlg::OnSendMessageCopy);
    shortcut(QKeySequence::Cut, &CUserSendMsgDlg::OnSendMessageCut);
    shortcut(QKeySequence::Paste, &CUserSendMsgDlg::OnSendMessagePaste);
}

// The main window's configuration wins, and the process-wide one is the fallback. The result can
// be null, which PostSendMessageRequest checks for.
CKvnClientConfig* CUserSendMsgDlg::Config() const
{
    if (m_pMainframe && m_pMainframe->ClientConfig())
        return m_pMainframe->ClientConfig();
    return CKvnClientConfig::GetRegistered();
}

// Initialisation comes before show so that the window appears filled and in place. It is brought
// to the front only when it carries a received message, that is, when both sender and text are
// set.
void CUserSendMsgDlg::Create()
{
    OnInitDialog();
    show();
    if (!m_strSender.empty() && !m_strReceived.empty()) {
        raise();
        activateWindow();
    }
}

void CUserSendMsgDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::OnInitDialog");
    for (const std::string& r : m_distribution)
        if (!ToBoxHolds(Text(r)))
            m_pToList->addItem(Text(r));
    FitExtent(m_pToList);
    if (m_pMainframe) {
        // findItems with MatchFixedString ignores case, so names differing only in case give one
        // row, the same rule as ToBoxHolds applies to the To box.
        std::vector<std::string> active;
        m_pMainframe->LoadActiveUsersList(active);
        for (const std::string& a : active)
            if (m_pActiveList->findItems(Text(a), Qt::MatchFixedString).isEmpty())
                m_pActiveList->addItem(Text(a));
    }
    FitExtent(m_pActiveList);
    // Recipients may already be present, but there is no outgoing text yet; the first edit enables
    // the button through OnUpdateSendButton.
    m_pSend->setEnabled(false);
    if (!m_strSender.empty() && !m_strReceived.empty()) {
        std::string from = m_strSender;
        if (m_link && m_link->m_pServer)
            from += "@" + m_link->m_pServer->GetName();
        m_pIncoming->setPlainText(Text("Message received from " + from + " at " + m_strTime + ":\n\n" + m_strReceived));
    }
    // A size set explicitly beforehand is kept. The size must be settled before SetDialogPosition,
    // which computes from width and height.
    if (!testAttribute(Qt::WA_Resized))
        adjustSize();
    SetDialogPosition();
}

// Centres the window, or steps it from the last one when the main window lists more than one
// message window. On a 1920 by 1080 screen a 600 by 500 window is centred at (660, 290).
void CUserSendMsgDlg::SetDialogPosition()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::SetDialogPosition");
    if (!m_pMainframe) {
        KVN_LOG(LOG_ERROR, "No longer have a valid client environment.  Unable to position Send Message dialog.");
        return;
    }
    Placement& p = Place();
    if (!p.screenRead) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            p.screenWidth = screen->geometry().width();
            p.screenHeight = screen->geometry().height();
        }
        p.screenRead = true;
    }
    const int w = width();
    const int h = height();
    const QRect centred((p.screenWidth - w) / 2, (p.screenHeight - h) / 2, w, h);
    QRect next = centred;
    if (m_pMainframe->SendMsgWindows().size() > 1) {
        // The step is kCascade right and down from the last position, with this window's own size.
        // A candidate that would cross the right or bottom edge is dropped and the cascade starts
        // again from the centre.
        const QRect cascade = p.last.translated(kCascade, kCascade);
        const QRect candidate(cascade.topLeft(), QSize(w, h));
        if (candidate.x() + w <= p.screenWidth && candidate.y() + h <= p.screenHeight)
            next = candidate;
    }
    move(next.topLeft());
    p.last = next;
}

// Sets the scroll range to the part of the widest row that does not fit: a 300 pixel row in a 180
// pixel viewport gives 0 to 120, and rows that all fit give 0. Call it after the rows of the box
// change.
void CUserSendMsgDlg::FitExtent(QListWidget* box)
{
    int widest = 0;
    const QFontMetrics metrics(box->font());
    for (int i = 0; i < box->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(box->item(i)->text()));
    box->horizontalScrollBar()->setRange(0, std::max(0, widest - box->viewport()->width()));
}

// Case is ignored, so "Ann@hq" and "ann@hq" count as one recipient.
bool CUserSendMsgDlg::ToBoxHolds(const QString& text) const
{
    for (int i = 0; i < m_pToList->count(); ++i)
        if (m_pToList->item(i)->text().compare(text, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Send needs at least one recipient and a non-empty text, so both the edit's handler and the
// handlers that change the recipients end by setting this state.
void CUserSendMsgDlg::OnUpdateSendButton()
{
    m_pSend->setEnabled(!m_distribution.empty() && !m_pOutgoing->toPlainText().isEmpty());
}

// Adds to the box and to m_distribution together; an entry in only one of them would be shown but
// not sent, or sent but not shown. Empty and duplicate texts are ignored.
void CUserSendMsgDlg::AddToRecipient(const QString& text)
{
    if (text.isEmpty() || ToBoxHolds(text))
        return;
    m_pToList->addItem(text);
    m_distribution.push_back(Std(text));
}

void CUserSendMsgDlg::OnDistributionListTo()
{
    for (int i = 0; i < m_pActiveList->count(); ++i)
        if (m_pActiveList->item(i)->isSelected())
            AddToRecipient(m_pActiveList->item(i)->text());
    OnUpdateSendButton();
    FitExtent(m_pToList);
}

void CUserSendMsgDlg::OnDistributionListToAll()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::OnDistributionListToAll");
    for (int i = 0; i < m_pActiveList->count(); ++i) {
        const QString text = m_pActiveList->item(i)->text();
        // AddToRecipient makes the same test; it is repeated here so that the log names only
        // recipients really added.
        if (!text.isEmpty() && !ToBoxHolds(text)) {
            KVN_LOG(LOG_STATE, "Adding %s to the distribution list", Esc(Std(text)).c_str());
            AddToRecipient(text);
        }
    }
    OnUpdateSendButton();
    FitExtent(m_pToList);
}

void CUserSendMsgDlg::OnDistributionListRemove()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::OnDistributionListRemove");
    // Walking from the last row down keeps the indexes still to be visited valid when a row is
    // taken out.
    for (int i = m_pToList->count() - 1; i >= 0; --i) {
        if (!m_pToList->item(i)->isSelected())
            continue;
        KVN_LOG(LOG_TRACE, "Removing Distribution listbox index item: %d", i);
        const std::string text = Std(m_pToList->item(i)->text());
        if (text.empty())
            continue;
        const auto it = std::find(m_distribution.begin(), m_distribution.end(), text);
        if (it != m_distribution.end())
            m_distribution.erase(it);
        // takeItem hands ownership of the row to the caller, so it has to be deleted here.
        delete m_pToList->takeItem(i);
    }
    OnUpdateSendButton();
    FitExtent(m_pToList);
}

void CUserSendMsgDlg::OnDistributionListRemoveAll()
{
    m_pToList->clear();
    m_distribution.clear();
    // With no recipients left the text no longer matters, so the button is disabled without asking
    // OnUpdateSendButton.
    m_pSend->setEnabled(false);
    FitExtent(m_pToList);
}

// Copies the whole outgoing text, whatever part was selected before, and leaves all of it
// selected.
void CUserSendMsgDlg::OnSendMessageCopy()
{
    m_pOutgoing->selectAll();
    m_pOutgoing->ensureCursorVisible();
    QApplication::clipboard()->setText(m_pOutgoing->toPlainText());
}

void CUserSendMsgDlg::OnSendMessageCut()
{
    // As Copy: the text stays where it is.
    OnSendMessageCopy();
}

// Replaces the whole outgoing text with the clipboard's instead of inserting at the cursor.
void CUserSendMsgDlg::OnSendMessagePaste()
{
    m_pOutgoing->selectAll();
    m_pOutgoing->ensureCursorVisible();
    m_pOutgoing->setPlainText(QApplication::clipboard()->text().left(kMaxText));
}

void CUserSendMsgDlg::OnClose()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::OnClose");
    // Stops a second pass when closing the window triggers another close while the first is under
    // way.
    if (m_bClosing)
        return;
    m_bClosing = true;
    if (m_pMainframe) {
        const auto& list = m_pMainframe->SendMsgWindows();
        if (std::find(list.begin(), list.end(), this) != list.end()) {
            // For a window the main window lists, the rest of the closing is left to this call,
            // and nothing here touches the dialog after it.
            m_pMainframe->RemoveUserSendMsgDlg(this);
            return;
        }
    }
    ForgetLink();
    hide();
    // Deletion waits for the event loop because this can run inside the Close button's clicked
    // signal, whose sender is a child of the dialog.
    deleteLater();
}

void CUserSendMsgDlg::closeEvent(QCloseEvent* event)
{
    // The event is refused so that Qt does not close the window by itself; the title bar's close
    // takes the same path as the Close button.
    event->ignore();
    OnClose();
}

// ---- Sending ----------------------------------------------------------------------

bool CUserSendMsgDlg::SplitRecipient(const std::string& recipient, std::string& userId, std::string& server,
                                     std::string& suffix)
{
    // The first "@" ends the user id and the first " (" after it ends the server. For "ann@hq
    // (Modem/COM3)", at is 3 and open is 6, so the server is the 2 characters from 4, "hq". The
    // suffix keeps its leading space, which ExtractTypeLocation matches on. Without " (" the rest
    // is the server and the suffix is empty.
    const size_t at = recipient.find('@');
    if (at == std::string::npos)
        return false;
    userId = recipient.substr(0, at);
    const size_t open = recipient.find(" (", at + 1);
    server = recipient.substr(at + 1, open == std::string::npos ? std::string::npos : open - at - 1);
    suffix = open == std::string::npos ? std::string() : recipient.substr(open);
    return true;
}

// Turns a recipient's suffix back into the type and location used to find the user's handle. An
// unknown form returns false with both left empty.
bool CUserSendMsgDlg::ExtractTypeLocation(const std::string& suffix, std::string& type, std::string& location)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::ExtractTypeLocation");
    type.clear();
    location.clear();
    // Reads up to the first closing parenthesis, or to the end of the suffix if there is none.
    auto until = [&](size_t from) {
        const size_t close = suffix.find(')', from);
        return suffix.substr(from, close == std::string::npos ? std::string::npos : close - from);
    };
    if (suffix == " (Local)") {
        type = location = "Local";
        return true;
    }
    if (suffix.starts_with(" (TCP/IP ")) {
        type = "TCP/IP";
        // 9 is the length of " (TCP/IP " with both spaces; it must change with the prefix above.
        location = until(9);
        return true;
    }
    for (const char* kind : {"Modem", "Serial", "Telnet"}) {
        const std::string prefix = std::string(" (") + kind + "/";
        if (suffix.starts_with(prefix)) {
            type = kind;
            // For " (Modem/COM3)" the prefix is 8 characters long and the location becomes "COM3".
            location = until(prefix.size());
            return true;
        }
    }
    KVN_LOG(LOG_TRACE, "Unable to extract type and location info from string: %s", Esc(suffix).c_str());
    return false;
}

// Brings recipients of one server next to each other, keeping the order in which servers, and
// users within a server, first appear. On a malformed recipient it returns false and leaves the
// list as it was.
bool CUserSendMsgDlg::SortDistributionListByServer(std::vector<std::string>& list)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::SortDistributionListByServer");
    // Two or fewer entries are grouped in any order. They are not checked for form here, so
    // OnSendButton checks each one itself.
    if (list.size() <= 2)
        return true;
    std::vector<std::string> servers;
    for (const std::string& r : list) {
        std::string id, server, suffix;
        if (!SplitRecipient(r, id, server, suffix)) {
            KVN_LOG(LOG_TRACE, "Invalid Userid@Servername value: %s", Esc(r).c_str());
            return false;
        }
        servers.push_back(server);
    }
    std::vector<std::string> grouped;
    std::vector<bool> taken(list.size(), false);
    for (size_t i = 0; i < list.size(); ++i) {
        if (taken[i])
            continue;
        // Each entry not yet taken pulls in the later ones of its server: a@X, b@Y, c@X becomes
        // a@X, c@X, b@Y.
        for (size_t j = i; j < list.size(); ++j)
            if (!taken[j] && servers[j] == servers[i]) {
                taken[j] = true;
                grouped.push_back(list[j]);
            }
    }
    list = std::move(grouped);
    return true;
}

// exec runs a nested event loop, so links and users can change before it returns. Callers must
// check again whatever they depend on.
void CUserSendMsgDlg::Inform(const std::string& text)
{
    QMessageBox box(QMessageBox::Information, "Send Message", Text(text), QMessageBox::Ok, this);
    box.exec();
}

// Groups the recipients, then posts one batch for each run of equal server names. The text and the
// recipients stay in place afterwards, so the same message can be sent again.
void CUserSendMsgDlg::OnSendButton()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::OnSendButton");
    const std::string text = Std(m_pOutgoing->toPlainText());
    std::vector<std::string> list = m_distribution;
    if (SortDistributionListByServer(list))
        m_distribution = list;
    std::string names;
    for (const std::string& r : m_distribution)
        names += (names.empty() ? "" : ", ") + r;
    // The recipients and the length only: the text is the operator's.
    KVN_LOG(LOG_TRACE, "Send message to %s; text length %d", Esc(names).c_str(), static_cast<int>(text.size()));

    std::string current;
    std::vector<std::string> ids;
    std::vector<std::string> suffixes;
    // Posting can open message boxes that run an event loop; walking a copy keeps the iteration
    // valid if m_distribution changes meanwhile.
    for (const std::string& r : std::vector<std::string>(m_distribution)) {
        std::string id, server, suffix;
        if (!SplitRecipient(r, id, server, suffix)) {
            KVN_LOG(LOG_TRACE, "Invalid Userid@Servername value: %s", Esc(r).c_str());
            continue;
        }
        // A change of server closes the batch. With a@X, c@X, b@Y, the batch {a, c} goes to X when
        // b is reached, and {b} goes to Y after the loop.
        if (!ids.empty() && server != current) {
            PostSendMessageRequest(current, ids, suffixes, text);
            ids.clear();
            suffixes.clear();
        }
        current = server;
        ids.push_back(id);
        suffixes.push_back(suffix);
    }
    if (!ids.empty())
        PostSendMessageRequest(current, ids, suffixes, text);
}

// Sends the text to users of one server; userIds and suffixes run in parallel. False means there
// was no usable link, recipient list or main window. True does not prove that anything was sent:
// it is also returned when no recipient is left, the request cannot be created or the post fails.
bool CUserSendMsgDlg::PostSendMessageRequest(const std::string& serverName, const std::vector<std::string>& userIds,
                                             const std::vector<std::string>& suffixes, const std::string& text)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CUserSendMsgDlg::PostSendMessageRequest");
    CKvnClientConfig* config = Config();
    CServerDescriptor* server = config ? config->FindServerByName(serverName) : nullptr;
    // The link comes from the server's current binding, not from m_link, since recipients may be
    // on other servers than the one this window was opened for. The shared pointer keeps the link
    // object alive while message boxes are open.
    std::shared_ptr<CServerConnectBind> link = server && server->IsBound() ? server->m_pConnectBind : nullptr;
    if (!link) {
        KVN_LOG(LOG_TRACE, "Unable to locate the CServerCommHandler for server: %s", Esc(serverName).c_str());
        return false;
    }
    if (serverName.empty() || userIds.empty()) {
        KVN_LOG(LOG_ERROR, "Unable to send the ACP_REQUEST_USEROPERATION message.");
        return false;
    }
    if (!m_pMainframe) {
        KVN_LOG(LOG_ERROR,
                "No longer have a valid client environment.  Unable to send the ACP_REQUEST_USEROPERATION message.");
        return false;
    }
    // Only recipients that can receive: logged-off users and telnet clients
    // are named to the operator and left out.
    std::vector<uint32_t> targets;
    for (size_t i = 0; i < userIds.size(); ++i) {
        // A missing suffix is treated as empty. The conditional yields a temporary string, whose
        // life the const reference extends to the end of the iteration.
        const std::string& suffix = i < suffixes.size() ? suffixes[i] : std::string();
        const std::string recipient = userIds[i] + "@" + serverName + suffix;
        std::string type, location;
        ExtractTypeLocation(suffix, type, location);
        // Type and location tell apart connections that share a user id on the same server.
        const uint32_t hUser = CAcp::FindUserHandleGivenIDLocationType(userIds[i], location, type, server->m_hServer);
        if (!m_pMainframe->IsActiveUser(hUser, server)) {
            Inform("Unable to send message to " + recipient + ".  User has logged off.");
            continue;
        }
        if (suffix.starts_with(" (Telnet/")) {
            Inform("Unable to send message to Telnet client " + recipient);
            continue;
        }
        if (hUser == 0) {
            KVN_LOG(LOG_ERROR, "Could not find handle for target user: %s  type: %s  location: %s",
                    Esc(userIds[i]).c_str(), Esc(type).c_str(), Esc(location).c_str());
            continue;
        }
        targets.push_back(hUser);
    }
    // Each recipient has been dropped by now, so there is nothing to post.
    if (targets.empty())
        return true;
    // The boxes above ran an event loop: the link may have ended meanwhile.
    if (!server->IsBound() || server->m_pConnectBind != link) {
        KVN_LOG(LOG_TRACE, "Unable to locate the CServerCommHandler for server: %s", Esc(serverName).c_str());
        return false;
    }
    // The handle recorded for this logon is used first; the lookup by user id is needed only while
    // that is 0.
    uint32_t requester = server->m_hUser;
    if (requester == 0)
        requester = CAcp::FindUserHandleGivenID(server->m_strUserId, server->m_hServer);
    const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_NONE, CAcp::CreateRequestHandle());
    // One request carries all targets of the server, with the current time as its date. The
    // operation 5 has the same value as OP_SENDMSG in CUserControlDlg.
    CAcpUserOperationRequest* request = CAcpUserOperationRequest::Create(
        hAcp, 5, requester, targets, text, AcpDateFromTime(std::time(nullptr)), 0);
    if (!request) {
        KVN_LOG(LOG_TRACE, "User operation create request failed.");
        return true;
    }
    if (!link->PostExtended(ACP_REQUEST_USEROPERATION, request))
        KVN_LOG(LOG_TRACE, "Send message to server %s not sent: the link has ended.", Esc(serverName).c_str());
    return true;
}
