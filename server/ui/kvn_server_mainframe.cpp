/*
 * Turns the operator's commands, the closing of the window and four timers into state changes of
 * the application and requests to the server manager, and shows server messages in a status panel,
 * a status bar and message boxes. A start or stop is only requested here: the state is set first,
 * then a message is posted, and the application acts on the answer later. Two timers in a row
 * guard a stop, so that it ends even if the server manager never answers. Create must have
 * succeeded before messages, status updates or stops reach the window, because those paths use its
 * widgets unchecked.
 */
#include "server/ui/kvn_server_mainframe.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "basui/comm_handler.h"
#include "basui/kvn_profile.h"
#include "basui/served_endpoints.h"
#include "basui/server_state.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/kvn_status_bar.h"
#include "basui/ui/server_status_dlg.h"
#include "log/log_escape.h"
#include "log/keyed_line_limiter.h"
#include "log/log_line_limiter.h"
#include "log/log_mgr.h"
#include "log/log_recycle.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/message_catalogue.h"
#include "server/ui/app_messages.h"
#include "server/ui/kvn_server_app.h"
#include "server/ui/server_mgr_link.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QStyle>
#include <QToolBar>

#include <algorithm>

CKvnServerMainframe::CKvnServerMainframe(CKvnServerApp& app)
    : m_app(app)
{
    setWindowTitle("KORVANE Server");
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    const int fontHeight = QFontMetrics(QApplication::font()).height();
    if (fontHeight > 16) {
        m_nWidth = 289;
        m_nHeight = 378;
    }
    const struct {
        QTimer* timer;
        int id;
    } timers[] = {{&m_timerSlow, TIMER_SLOW_SHUTDOWN},
                  {&m_timerForced, TIMER_FORCED_SHUTDOWN},
                  {&m_timerRecycle, TIMER_LOG_RECYCLE},
                  {&m_timerMsgBox, TIMER_MSGBOX_EXPIRY}};
    // The id is copied into each connection because the table is gone once the constructor
    // returns; all four timers then meet in OnTimer, which tells them apart by it.
    for (const auto& t : timers) {
        const int id = t.id;
        connect(t.timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
    }
}

CKvnServerMainframe::~CKvnServerMainframe() = default;

// Builds actions, menus, toolbar, status panel and status bar in that order, since menus and
// toolbar share the same actions. Returns false when the panel cannot be created; the status bar
// does not exist then and the window must not be used.
bool CKvnServerMainframe::Create()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::OnCreate");
    QStyle* st = style();
    m_pStart = new QAction(st->standardIcon(QStyle::SP_MediaPlay), "Start Server", this);
    m_pStart->setStatusTip("Start KORVANE Server");
    m_pStop = new QAction(st->standardIcon(QStyle::SP_MediaStop), "Stop Server", this);
    m_pStop->setStatusTip("Stop KORVANE Server");
    m_pViewLog = new QAction(st->standardIcon(QStyle::SP_FileDialogDetailedView), "View Log", this);
    m_pViewLog->setStatusTip("View the server log");
    connect(m_pStart, &QAction::triggered, this, &CKvnServerMainframe::OnKvnServerStart);
    connect(m_pStop, &QAction::triggered, this, &CKvnServerMainframe::OnKvnServerStop);
    connect(m_pViewLog, &QAction::triggered, this, &CKvnServerMainframe::OnViewLog);
    auto* about = new QAction("&About KORVANE Server...", this);
    connect(about, &QAction::triggered, this, [this] {
        QMessageBox::about(this, "About KORVANE Server",
                           QString("KORVANE Server\nVersion %1\n%2")
                               .arg(QString::fromStdString(m_app.m_strProductVersion),
                                    QString::fromStdString(m_app.m_strLegalCopyright)));
    });
    // Help: the contents, context help (Shift+F1, then a click) and the help
    // of what has the focus (F1).
    auto* helpTopics = new QAction(st->standardIcon(QStyle::SP_DialogHelpButton), "&Help Topics", this);
    helpTopics->setStatusTip("List Help topics");
    helpTopics->setToolTip("Help Topics");
    auto* contextHelp = new QAction(st->standardIcon(QStyle::SP_TitleBarContextHelpButton), "What's This", this);
    contextHelp->setStatusTip("Display help for clicked on buttons, menus and windows");
    contextHelp->setToolTip("What's This");
    contextHelp->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1));
    auto* help = new QAction("Help", this);
    help->setShortcut(QKeySequence(Qt::Key_F1));
    connect(helpTopics, &QAction::triggered, this, [] {
        // The help object may not exist; the command then does nothing.
        if (CKvnHelp* h = CKvnHelp::Instance())
            h->ShowContents();
    });
    connect(contextHelp, &QAction::triggered, this, [] {
        if (CKvnHelp* h = CKvnHelp::Instance())
            h->EnterContextHelpMode();
    });
    connect(help, &QAction::triggered, this, [this] {
        if (CKvnHelp* h = CKvnHelp::Instance())
            h->HelpForWindow(this);
    });
    // The F1 action is in no menu or toolbar, so its shortcut works only because the window itself
    // holds it. The context help action is added too, so that Shift+F1 still works while the
    // toolbar is hidden.
    addAction(help);
    addAction(contextHelp);
    CKvnHelp::SetTemplate(this, IDR_MAINFRAME);

    QMenu* start = menuBar()->addMenu("Start");
    start->addAction(m_pStart);
    start->addAction(m_pStop);
    QMenu* view = menuBar()->addMenu("&View");
    QAction* toolbarToggle = view->addAction("&Toolbar");
    QAction* statusToggle = view->addAction("&Status Bar");
    view->addAction(m_pViewLog);
    QMenu* helpMenu = menuBar()->addMenu("&Help");
    helpMenu->addAction(helpTopics);
    helpMenu->addSeparator();
    helpMenu->addAction(about);

    m_pToolBar = addToolBar("Toolbar");
    m_pToolBar->setMovable(false);
    m_pToolBar->addAction(m_pStart);
    m_pToolBar->addAction(m_pStop);
    m_pToolBar->addAction(m_pViewLog);
    m_pToolBar->addSeparator();
    m_pToolBar->addSeparator();
    m_pToolBar->addAction(helpTopics);
    m_pToolBar->addAction(contextHelp);

    m_pStatusPanel = new CServerStatusDlg(this);
    if (!m_pStatusPanel->Create(this, CServerStatusDlg::IDD, 0, 59400, 0))
        return false;
    m_pStatusPanel->InitDlgItems(m_app.GetServerMgr() ? m_app.GetServerMgr()->GetServerName() : std::string());
    // Ties the panel to the clients: when it reports a changed status, its rows are packed and
    // sent on by UpdateSvrStatus.
    m_pStatusPanel->SetStatusChanged([this] { UpdateSvrStatus(4094); });
    setCentralWidget(m_pStatusPanel);

    m_pStatusBar = new CKvnStatusBar(this);
    setStatusBar(m_pStatusBar);

    // The check marks are set before the toggled signals are connected below. The other way round,
    // the first setChecked(true) would call the toggle methods and add the height of bars that are
    // already counted.
    for (QAction* toggle : {toolbarToggle, statusToggle}) {
        toggle->setCheckable(true);
        toggle->setChecked(true);
    }
    connect(toolbarToggle, &QAction::toggled, this, &CKvnServerMainframe::ToggleToolBar);
    connect(statusToggle, &QAction::toggled, this, &CKvnServerMainframe::ToggleStatusBar);
    setFixedSize(m_nWidth, m_nHeight);
    UpdateCommandUI();
    return true;
}

// The window has a fixed size, so it must shrink and grow with the bar or the panel would be
// stretched instead. With a size hint of 30, a height of 378 becomes 348 when the bar is hidden
// and 378 again when it is shown.
void CKvnServerMainframe::ToggleToolBar(bool show)
{
    const int h = m_pToolBar->sizeHint().height();
    m_pToolBar->setVisible(show);
    setFixedHeight(height() + (show ? h : -h));
}

void CKvnServerMainframe::ToggleStatusBar(bool show)
{
    const int h = m_pStatusBar->sizeHint().height();
    m_pStatusBar->setVisible(show);
    setFixedHeight(height() + (show ? h : -h));
}

// Start is possible in the states STARTABLE and STOPPED, Stop and the panel only in RUNNING, so
// neither command can be given while a start or stop is under way. The null checks allow a call
// before Create has made the widgets.
void CKvnServerMainframe::UpdateCommandUI()
{
    const int state = m_app.GetState();
    if (m_pStart)
        m_pStart->setEnabled(state == APP_STATE_STARTABLE || state == APP_STATE_STOPPED);
    if (m_pStop)
        m_pStop->setEnabled(state == APP_STATE_RUNNING);
    if (m_pStatusPanel)
        m_pStatusPanel->setEnabled(state == APP_STATE_RUNNING);
}

void CKvnServerMainframe::BringToFront()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::BringToFront");
    KVN_LOG(LOG_STATE, "Setting KvnServerMainframe window to foreground");
    // A minimized window has to be restored first; raise and activateWindow alone would leave it
    // in the taskbar.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

bool CKvnServerMainframe::IsTimerRunning(int id) const
{
    switch (id) {
    case TIMER_SLOW_SHUTDOWN: return m_timerSlow.isActive();
    case TIMER_FORCED_SHUTDOWN: return m_timerForced.isActive();
    case TIMER_LOG_RECYCLE: return m_timerRecycle.isActive();
    case TIMER_MSGBOX_EXPIRY: return m_timerMsgBox.isActive();
    default: return false;
    }
}

bool CKvnServerMainframe::IsStartEnabled() const
{
    return m_pStart && m_pStart->isEnabled();
}

bool CKvnServerMainframe::IsStopEnabled() const
{
    return m_pStop && m_pStop->isEnabled();
}

bool CKvnServerMainframe::StartMsgBoxTimer()
{
    m_timerMsgBox.start(kMsgBoxTimerMs);
    return true;
}

// The timer is started even without a log file; its tick then does nothing, and the interval is
// logged as 0 days.
bool CKvnServerMainframe::StartLogRecycleTimer()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::StartLogRecycleTimer");
    m_timerRecycle.start(kLogRecycleTimerMs);
    KVN_LOG(LOG_TRACE, "Server Log Recycle interval is %d days.", s_pLogFile ? s_pLogFile->m_nRecycleDays : 0);
    return true;
}

void CKvnServerMainframe::OnTimer(int id)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::OnTimer");
    switch (id) {
    case TIMER_MSGBOX_EXPIRY:
        CKvnMsgBox::CancelExpiredMsgBoxes();
        // The strangers' lines left out in a minute that is over are told
        // even when no stranger comes after them.
        StrangerLineLimiter().Flush();
        FailedLogonLineLimiter().Flush();
        UserRefusalLineLimiter().Flush();
        break;
    case TIMER_LOG_RECYCLE: {
        if (!s_pLogFile)
            break;
        // Each tick counts the log file's remaining days down once. At zero or below, message 100
        // is raised and the log is then recycled with the suffix .bak.
        const int32_t left = s_pLogFile->CountDownRecycleDays();
        KVN_LOG(LOG_ERROR, "%d days left until recycle.", left);
        if (left <= 0) {
            RaiseAppMessage(100, 4095);
            RecycleServerLog(s_pLogFile, ".bak");
        }
        break;
    }
    // First stage of a stop that takes too long: message 1201 is raised and the stop gets one last
    // period. The timer is stopped by hand so that this stage runs once per stop.
    case TIMER_SLOW_SHUTDOWN:
        m_timerSlow.stop();
        RaiseAppMessage(1201, 4095);
        m_timerForced.start(kForcedShutdownMs);
        break;
    // Second stage: the window posts the shut-down notice in the server manager's place, with
    // result 0, so that the application stops waiting for an answer that did not come.
    case TIMER_FORCED_SHUTDOWN:
        m_timerForced.stop();
        CKvnServerApp::PostToApp(ACP_SVRAPP_SHUTNOTIFY, KVCID_APP_SVRMGR, 0);
        break;
    default:
        break;
    }
}

// Either stage may be running, so both are stopped. One left over would later post a shut-down
// notice that belongs to no current stop, possibly into a server started again meanwhile.
void CKvnServerMainframe::KillStopTimers()
{
    m_timerSlow.stop();
    m_timerForced.stop();
}

// Tells whether the result banner of this stop was already taken and marks it as taken in the same
// call. The first call after a start returns false, later ones true, until OnKvnServerStart clears
// the mark; so a caller writes the banner only on false.
bool CKvnServerMainframe::TakeStopResultBanner()
{
    const bool written = m_bStopResultLogged;
    m_bStopResultLogged = true;
    return written;
}

void CKvnServerMainframe::OnKvnServerStart()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::OnKvnServerStart");
    KVN_LOG(LOG_PRIORITY, "*****  KORVANE Server Initialization Beginning  ******");
    // What the last stop left behind is cleared before anything is started: the restart wish, the
    // banner marks and the stopping flag, which the server's threads read.
    m_bRestart = false;
    m_bStopBeginLogged = false;
    m_bStopResultLogged = false;
    CKvnServerApp::SetServerStopping(false);
    // Set again when every component has started.
    s_evServerInitialized.reset();
    // The listeners of this start note what they serve afresh.
    ClearServedEndpoints();
    m_app.SetState(APP_STATE_STARTING);
    if (m_app.IsServiceMode())
        CKvnServerApp::PostToApp(ACP_SVCHNDLR_SERVERSTATUS, SVR_STARTING, 0);
    CServerMgrLink* mgr = m_app.GetServerMgr();
    if (mgr && mgr->IsRunning()) {
        KVN_LOG(LOG_ERROR, "KVN server already started.");
        ShowTextBox("Error: KORVANE Server already started");
        return;
    }
    // Evaluated left to right: the request is posted only after Init has succeeded. Only a failure
    // to hand it over is handled here; how the start itself went is answered later to the
    // application. The state goes back to STOPPED before OnStartFailed, which ends the process
    // when there is no display and otherwise leaves the window ready for another start.
    if (!mgr || !mgr->Init() || !mgr->PostAcpMessage(ACP_SVRMGR_INITSYSTEM, 0, 0)) {
        KVN_LOG(LOG_ERROR, "Server manager thread could not be started.");
        m_app.SetState(APP_STATE_STOPPED);
        m_app.OnStartFailed();
    }
}

// Asks for confirmation where someone can answer, marks the server as stopping, starts the slow
// timer and requests the shut-down. It does not wait: the stop is complete only when the shut-down
// notice reaches the application. It may be called again during a stop; it then skips the question
// and starts the slow time afresh.
void CKvnServerMainframe::OnKvnServerStop()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::OnKvnServerStop");
    const int state = m_app.GetState();
    const bool closing = CKvnServerApp::IsCloseRequested();
    CServerMgrLink* mgr = m_app.GetServerMgr();
    if (state != APP_STATE_STOPPING && state != APP_STATE_STOPPED) {
        // A restart, a console signal or the service has already decided on the stop, so nobody is
        // asked.
        if (m_bRestart || CKvnServerApp::IsConsoleClose() || CKvnServerApp::IsStopRequestedByService()) {
            m_pStop->setEnabled(false);
        } else if (m_app.IsHeadless()) {
            KVN_LOG(LOG_STATE, "No display: shut-down confirmed without asking.");
        } else {
            // -1 stands for no server manager; the question then leaves out the number of clients.
            const int users = mgr ? mgr->GetLoggedOnUserCount() : -1;
            const QString question =
                users >= 0 ? QString("There are currently %1 connected client(s).\nAre you sure you want to shut "
                                     "down the KORVANE Server?")
                                 .arg(users)
                           : QString("Are you sure you want to shut down the KORVANE Server?");
            if (QMessageBox::question(this, "KORVANE Server on Windows NT", question,
                                      QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
                // OnClose sets the close flag before the question is asked. It must be taken back
                // on a No, or UpdateServerUI would go on dropping messages and the next plain stop
                // would count as a close.
                CKvnServerApp::SetCloseRequested(false);
                return;
            }
        }
    }
    // Written once per stop, and not after the result banner has been taken, so that the log never
    // shows a beginning behind its own end.
    if (!m_bStopBeginLogged && !m_bStopResultLogged) {
        KVN_LOG(LOG_PRIORITY, "*****  KORVANE Server Shutdown Beginning  ************");
        m_bStopBeginLogged = true;
    }
    // Set before the request goes out, so that the server's threads already see the flag when
    // their shut-down begins.
    CKvnServerApp::SetServerStopping(true);
    s_evServerInitialized.reset();
    m_app.SetState(APP_STATE_STOPPING);
    if (m_app.IsServiceMode())
        CKvnServerApp::PostToApp(ACP_SVCHNDLR_SERVERSTATUS, closing ? SVR_CLOSING : SVR_STOPPING, 0);
    // Each host session lengthens the wait: none gives 30000 ms, three give 54000 ms.
    const int sessions = mgr ? mgr->GetHostSessionCount() : 0;
    const uint32_t slow = CKvnServerApp::SlowShutdownTime(sessions);
    KVN_LOG(LOG_STATE, "Number of sessions: %d Timeout for slow server shutdown: %d", sessions, static_cast<int>(slow));
    // Only a close ends the service link as well; after a plain stop or a restart the process
    // lives on and still needs it.
    if (m_app.IsServiceMode() && closing)
        CKvnServerApp::PostToApp(ACP_SVRAPP_STOPSVCHANDLER, 0, 0);
    // Started before the request is posted, so that the wait is limited even if the server manager
    // never handles it.
    m_timerSlow.start(static_cast<int>(slow));
    if (mgr && mgr->IsRunning()) {
        mgr->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0);
        return;
    }
    // No server manager thread runs that could answer, so the notice is posted from here with
    // result 1, and the application goes through its usual end of a stop.
    if (!closing)
        ShowTextBox("KORVANE Server shutdown in progress");
    CKvnServerApp::PostToApp(ACP_SVRAPP_SHUTNOTIFY, KVCID_APP_SVRMGR, 1);
}

void CKvnServerMainframe::OnClose()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::OnClose");
    if (CKvnServerApp::IsCloseRequested())
        ShowTextBox("KORVANE Server shutdown in progress");
    // Must be set before OnKvnServerStop, which reads it to choose between SVR_CLOSING and
    // SVR_STOPPING and to decide whether the service link ends too.
    CKvnServerApp::SetCloseRequested(true);
    OnKvnServerStop();
}

void CKvnServerMainframe::closeEvent(QCloseEvent* event)
{
    // The window goes when the stop is complete.
    event->ignore();
    OnClose();
}

void CKvnServerMainframe::OnViewLog()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::OnViewLog");
    if (s_pLogMgr)
        LaunchNotepadProcess(s_pLogMgr->GetServerLogFileName());
}

// The box is modal and returns only when someone closes it. Without a display nobody could, so the
// text goes to the log instead.
void CKvnServerMainframe::ShowTextBox(const char* text)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::ShowTextBox");
    if (m_app.IsHeadless()) {
        KVN_LOG(LOG_TRACE, "Message box (no display): %s", text);
        return;
    }
    QMessageBox::warning(this, "KORVANE Server on Windows NT", text);
}

// Passes one message through the stages of display: panel, status bar, message box. The level
// decides how far it gets: 10, 20 and 30 can reach a box, 40 and messages marked for users end
// after the panel, and other levels end at the status bar. Once a close is requested nothing is
// shown.
void CKvnServerMainframe::UpdateServerUI(uint32_t hAcp, uint32_t number, const std::string* parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::UpdateServerUI");
    if (CKvnServerApp::IsCloseRequested())
        return;
    const AcpMessageNumber decoded = CAcp::DecodeMessageId(number);
    if (decoded.level != 10)
        m_pStatusPanel->UpdateServerStatusPanel(hAcp, number);
    if (decoded.users || decoded.level == 40)
        return;
    int templateId = 0;
    switch (decoded.level) {
    case 10: templateId = CKvnMsgBox::IDD_KVN_PRIORITY; break;
    case 20:
        templateId = CKvnMsgBox::IDD_KVN_ERROR;
        // Posted before the hidden list is checked, so an error whose box is suppressed by the
        // profile still reports the server as running with errors.
        CKvnServerApp::PostToApp(ACP_SVCHNDLR_SERVERSTATUS, SVR_RUNNINGERR, 0);
        break;
    case 30: templateId = CKvnMsgBox::IDD_KVN_WARNING; break;
    default: break;
    }
    std::string text;
    // A number without a text of its own is shown with the text of message 2700.
    if (!LoadServerMessage(number, text))
        LoadServerMessage(2700, text);
    text = FormatServerMessage(text, parameter ? *parameter : std::string());
    // Cut after the parameter has been inserted, so the limit of 256 holds for the finished text,
    // however long the parameter is.
    if (text.size() > 256)
        text.resize(256);
    if (!m_pStatusBar->SetPaneText(0, text))
        KVN_LOG(LOG_ERROR, "SetPaneText error. nIDP: %d", static_cast<int>(number));
    if (!templateId)
        return;
    if (s_pProfile) {
        // The profile's list suppresses only the box; panel and status bar have been updated by
        // now.
        const auto& hidden = s_pProfile->m_arrHiddenMessages;
        if (std::find(hidden.begin(), hidden.end(), static_cast<int32_t>(number)) != hidden.end()) {
            KVN_LOG(LOG_TRACE, "Message %i ignored due to profile setting", static_cast<int>(number));
            return;
        }
    }
    if (m_app.IsHeadless()) {
        // Escaped because the text contains the caller's parameter, whose control characters could
        // otherwise break up the log line.
        KVN_LOG(LOG_TRACE, "Message box (no display): %s", kvn::EscapeForLog(text).c_str());
        return;
    }
    // Only the first box brings the window forward; while others are open, a further message does
    // not pull it to the front again.
    if (CKvnMsgBox::GetMsgBoxCount() == 0) {
        if (isMinimized()) {
            KVN_LOG(LOG_STATE, "Restoring KvnServerMainframe window from taskbar");
            showNormal();
        }
        KVN_LOG(LOG_STATE, "Setting KvnServerMainframe window to foreground");
        raise();
        activateWindow();
    }
    // A message without a connection (hAcp 0) is shown under 4095, the same value the window uses
    // for the messages it raises itself.
    auto* box = parameter ? new CKvnMsgBox(templateId, number, hAcp ? hAcp : 4095, parameter->c_str())
                          : new CKvnMsgBox(templateId, number, hAcp ? hAcp : 4095);
    box->setWindowTitle("KORVANE Server on Windows NT");
    // Messages are still served while the box is open, so this method can be entered again before
    // DoModal returns. Keep no state in members across this call.
    box->DoModal();
    CKvnMsgBox::DeleteMsgBox(box);
}

bool CKvnServerMainframe::UpdateSvrStatus(uint32_t hAcp, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::UpdateSvrStatus");
    std::array<uint32_t, CAcpSvrStatus::kAreas> values{};
    const auto& states = m_pStatusPanel->Rows().States();
    // Bounded by the shorter of the two lists; areas without a panel row stay 0.
    for (size_t i = 0; i < values.size() && i < states.size(); ++i)
        values[i] = static_cast<uint32_t>(states[i]);
    CAcpBuf* status = CAcpSvrStatus::Create(hAcp, values);
    if (!status)
        return true;
    // The user manager reaches one connection only through its user (by
    // the user's handle), which keeps the connection while it is bound;
    // without one it goes to every subscriber.
    if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_SVRSTATUSUPDATE>(status, hUser))) {
        // A refused post leaves the buffer with this method, which must release it; after a
        // successful post it must not be touched here.
        KVN_LOG(LOG_STATE, "Server status update for hAcp %x not sent: no user manager.", hAcp);
        status->Release();
    }
    return true;
}

bool CKvnServerMainframe::ReInitSvrStatus(int row)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::ReInitSvrStatus");
    m_pStatusPanel->Reset(row, CServerStatusRows::STATUS_INITIAL);
    return true;
}

bool CKvnServerMainframe::UpdateServerName()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::UpdateServerName");
    // Without a server manager the name is empty and the title is just the product prefix.
    const std::string name = m_app.GetServerMgr() ? m_app.GetServerMgr()->GetServerName() : std::string();
    setWindowTitle(QString::fromStdString("KORVANE " + name));
    m_pStatusPanel->UpdateServerName(name);
    return true;
}

bool CKvnServerMainframe::RestartServer()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerMainframe::RestartServer");
    // Set before the stop so that OnKvnServerStop asks no question. Nothing is started here: the
    // mark stays set through the stop and is cleared by the next OnKvnServerStart.
    m_bRestart = true;
    OnKvnServerStop();
    return true;
}
