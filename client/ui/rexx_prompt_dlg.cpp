/*
 * Carries one question from its arrival to a single reply. The constructor copies and shortens the
 * request's fields, makes the timer and builds the widgets; Create then starts the time-out and
 * shows the window. OnOK, OnCancel and OnTimer each stop the timer and meet in End, where m_bEnded
 * lets the first through and turns later ones away. Abandon sets the same flag without sending, so
 * a late click or time-out after it has no effect.
 */
#include "client/ui/rexx_prompt_dlg.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "client/ui/kvn_client_mainframe.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QCursor>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

QString Latin1(const std::string& s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// Counts bytes, and a string exactly at the limit is left alone: with a limit of 40, a name of 41
// bytes loses its last one.
std::string Cut(std::string s, size_t limit)
{
    if (s.size() > limit)
        s.resize(limit);
    return s;
}

// The time-out on a Qt timer of the GUI thread.
class CQtPromptTimer final : public CRexxPromptDlg::Timer {
public:
    // Single shot, so each Start leads to one call of fire at most. The connection has no receiver
    // object; it ends when m_timer is destroyed with this wrapper.
    explicit CQtPromptTimer(std::function<void()> fire)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
    }
    void Start(int64_t intervalMs) override
    {
        // QTimer takes an int here, so the interval is capped before the cast: 3,000,000 s is
        // 3,000,000,000 ms and would not fit, and becomes 2,147,483,647 ms, about 24.8 days.
        m_timer.start(static_cast<int>(std::min<int64_t>(intervalMs, INT_MAX)));
    }
    void Stop() override { m_timer.stop(); }
    bool IsRunning() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

// One factory shared by all prompts, created empty on first use; while it is empty the constructor
// falls back on CQtPromptTimer.
CRexxPromptDlg::TimerFactory& Factory()
{
    static CRexxPromptDlg::TimerFactory factory;
    return factory;
}

} // namespace

void CRexxPromptDlg::SetTimerFactory(TimerFactory factory)
{
    // Affects only dialogs constructed from now on; an open prompt keeps the timer it was given.
    Factory() = std::move(factory);
}

// The time-out is turned into a signed number, so 0xFFFFFFFF becomes -1 and Create starts no timer
// for it.
CRexxPromptDlg::CRexxPromptDlg(const CAcpPromptRequest& request, std::shared_ptr<CServerConnectBind> link,
                               const std::string& serverName, CKvnClientMainframe* mainWindow, QWidget* parent)
    : QDialog(parent)
    , m_link(std::move(link))
    , m_pMainWindow(mainWindow)
    , m_nOperator(request.GetTargetKind())
    , m_hAcp(request.hAcp)
    , m_nTimeout(static_cast<int32_t>(request.GetTimeout()))
    , m_strUserId(Cut(request.GetTargetUserId(), kUserIdWidth))
    , m_strQuestion(Cut(request.GetQuestion(), kMaxQuestion))
    , m_strScriptName(Cut(request.GetFirstText(), kMaxScript))
    , m_strServerName(Cut(serverName, kMaxServer))
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxPromptDlg::CRexxPromptDlg");
    setObjectName(QString::number(IDD));
    setModal(false);
    setWindowTitle(kCaption);
    // The callback holds a bare pointer to this dialog, so the timer must not fire once the dialog
    // is gone. The dialog owns the timer and stops it in its destructor.
    auto fire = [this] { OnTimer(TIMER_PROMPT); };
    m_pTimer = Factory() ? Factory()(fire) : std::make_unique<CQtPromptTimer>(fire);
    BuildControls();
}

CRexxPromptDlg::~CRexxPromptDlg()
{
    // Also covers a dialog destroyed without passing through End or Abandon. The pointer can be
    // null if an installed factory returned nothing.
    if (m_pTimer)
        m_pTimer->Stop();
}

void CRexxPromptDlg::BuildControls()
{
    auto* layout = new QVBoxLayout(this);
    m_pQuestion = new QLabel(this);
    m_pQuestion->setObjectName(QString::number(IDC_QUESTION));
    // Without this QLabel guesses the format, and a question containing markup would be rendered
    // instead of shown as sent.
    m_pQuestion->setTextFormat(Qt::PlainText);
    m_pQuestion->setWordWrap(true);
    m_pQuestion->setText(Latin1(m_strQuestion));
    layout->addWidget(m_pQuestion);
    m_pAnswer = new QLineEdit(this);
    m_pAnswer->setObjectName(QString::number(IDC_ANSWER));
    m_pAnswer->setMaxLength(kMaxAnswer);
    layout->addWidget(m_pAnswer);
    auto* form = new QFormLayout;
    m_pScript = new QLabel(this);
    m_pScript->setObjectName(QString::number(IDC_SCRIPT));
    m_pScript->setTextFormat(Qt::PlainText);
    m_pScript->setText(Latin1(m_strScriptName));
    form->addRow("Script Name:", m_pScript);
    m_pServer = new QLabel(this);
    m_pServer->setObjectName(QString::number(IDC_SERVER));
    m_pServer->setTextFormat(Qt::PlainText);
    m_pServer->setText(Latin1(m_strServerName));
    form->addRow("Server Name:", m_pServer);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText("OK");
    buttons->button(QDialogButtonBox::Cancel)->setText("Cancel");
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { OnCancel(); });
    layout->addWidget(buttons);
    // textChanged also reports text set by the program or pasted, so m_strAnswer follows the box
    // however it is filled.
    connect(m_pAnswer, &QLineEdit::textChanged, this, [this] { OnRexxKeyin(); });
}

bool CRexxPromptDlg::Create()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxPromptDlg::OnInitDialog");
    setWindowIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    // For an operator prompt the user id is left out of the caption, whatever the request carried.
    const std::string caption = kCaptionFor + (m_nOperator != 0 ? std::string("OPERATOR") : m_strUserId);
    setWindowTitle(Latin1(caption));
    KVN_LOG(LOG_STATE, "Prompt from script %s, hAcp 0x%x, time-out %d s", kvn::EscapeForLog(m_strScriptName).c_str(),
            m_hAcp, static_cast<int>(m_nTimeout));
    if (m_nTimeout > 0)
        StartTimer();
    // Centred on the mouse pointer and brought forward.
    adjustSize();
    // Needs the size adjustSize has just settled: with a width of 400 and the pointer at x 1000,
    // the left edge starts at 800.
    QPoint at = QCursor::pos() - QPoint(width() / 2, height() / 2);
    if (const QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
        const QRect area = screen->availableGeometry();
        // Keeps the window inside the screen under the pointer. On an area from 0 to 1919 with a
        // width of 400, a left edge of 1700 is pulled back to 1519. The inner max keeps the upper
        // bound from falling below the lower one, which std::clamp does not allow; a window wider
        // than the area starts at its left edge.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    move(at);
    show();
    raise();
    activateWindow();
    return true;
}

void CRexxPromptDlg::StartTimer()
{
    // Widened before multiplying, because a 32-bit product would overflow above 2,147,483 s.
    if (m_pTimer)
        m_pTimer->Start(int64_t{m_nTimeout} * 1000);
}

void CRexxPromptDlg::StopTimer()
{
    if (m_pTimer)
        m_pTimer->Stop();
}

void CRexxPromptDlg::OnRexxKeyin()
{
    // After the end, a change of the box must neither restart the timer nor alter the answer.
    if (m_bEnded)
        return;
    // Each keystroke restarts the wait with the full time-out.
    if (IsTimerRunning()) {
        StopTimer();
        StartTimer();
    }
    // Kept current on each change so that OnOK and OnTimer can send it without reading the widget.
    // Characters outside Latin-1 do not survive the conversion.
    m_strAnswer = m_pAnswer->text().toLatin1().toStdString();
}

void CRexxPromptDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxPromptDlg::OnOK");
    StopTimer();
    // If the box was never touched, m_strAnswer is still empty and goes out as an empty answer
    // under the answered code.
    End(ACP_PROMPT_ANSWERED, m_strAnswer);
}

void CRexxPromptDlg::OnCancel()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxPromptDlg::OnCancel");
    StopTimer();
    End(ACP_PROMPT_CANCELLED, {});
}

void CRexxPromptDlg::OnTimer(int id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxPromptDlg::OnTimer");
    if (id != TIMER_PROMPT)
        return;
    StopTimer();
    End(ACP_PROMPT_TIMEDOUT, m_strAnswer);
}

void CRexxPromptDlg::End(uint32_t code, const std::string& text)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxPromptDlg::End");
    if (m_bEnded)
        return;
    // Set before anything is posted or hidden, so a second click or a time-out that leads back
    // here finds the prompt already ended.
    m_bEnded = true;
    // Builds the response despite the function's name; m_hAcp is the handle taken from the
    // request, which ties the reply to its question.
    CAcpPromptResponse* response = CAcpPromptResponse::CreateAcpPromptRequest(m_hAcp, text, code);
    if (!response) {
        KVN_LOG(LOG_ERROR, "Prompt answer could not be built. hAcp 0x%x", m_hAcp);
    } else if (!m_link) {
        KVN_LOG(LOG_TRACE, "Prompt answer not sent: the link has ended. hAcp 0x%x", m_hAcp);
        // Only this branch, which never posts, releases the response. Once PostExtended has been
        // called the response is not touched again here, whether the post succeeded or not.
        response->Release(1);
    } else if (!m_link->PostExtended(ACP_RESPONSE_KVNPROMPT, response)) {
        KVN_LOG(LOG_TRACE, "Prompt answer not sent: the link has ended. hAcp 0x%x", m_hAcp);
    } else {
        // The code and the length only: the answer itself is the operator's.
        KVN_LOG(LOG_STATE, "Prompt answered. hAcp 0x%x code %d length %d", m_hAcp, static_cast<int>(code),
                static_cast<int>(code == ACP_PROMPT_CANCELLED ? 0 : text.size()));
    }
    m_link.reset();
    hide();
    // The main window takes over the disposal of the dialog, so no member is used after this call.
    if (m_pMainWindow) {
        m_pMainWindow->RemoveRexxPromptDlg(this);
        return;
    }
    // Without a main window the dialog disposes of itself. Deletion is deferred because End may be
    // running inside a signal of its own button or a callback of its own timer.
    deleteLater();
}

void CRexxPromptDlg::Abandon()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CRexxPromptDlg::Abandon");
    // Makes HasAnswered return true although nothing was sent. The dialog is only hidden here;
    // destroying it is left to the caller.
    m_bEnded = true;
    StopTimer();
    m_link.reset();
    hide();
}
