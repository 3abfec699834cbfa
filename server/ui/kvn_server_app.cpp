/*
 * Runs the server's main thread from process start to exit, on Qt's event loop and the thread's
 * message queue together. InitInstance builds things in a fixed order: folders, instance lock,
 * profile, log, service link, window, and then the start command. Components answer by message,
 * and their bits in m_dwComponentFlags decide when the server counts as running and when a
 * requested close may end the program. ExitApplication ends the loop, and ExitInstance then takes
 * everything down, also after a start that failed half way.
 */
#include "server/ui/kvn_server_app.h"

#include "basui/ui/app_instance.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/kvn_profile.h"
#include "basui/kvn_server_profile.h"
#include "basui/served_endpoints.h"
#include "basui/server_state.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/qt_message_pump.h"
#include "device/device_ipc.h"
#include "log/log_escape.h"
#include "log/keyed_line_limiter.h"
#include "log/log_line_limiter.h"
#include "log/log_mgr.h"
#include "log/run_marker.h"
#include "log/trace.h"
#include "platform/key_store.h"
#include "platform/local_pipe.h"
#include "platform/service_control.h"
#include "platform/signal_pipe.h"
#include "device/device_ipc.h"
#include "platform/version_block.h"
#include "server/acp_routing.h"
#include "server/config_files.h"
#include "server/config_mgr.h"
#include "server/message_catalogue.h"
#include "server/ui/app_messages.h"
#include "server/ui/kvn_server_mainframe.h"
#include "server/ui/server_telephony.h"
#include "server/ui/server_mgr_link.h"
#include "server/ui/svc_handler.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

// Set by the constructor and cleared by the destructor, so that the static PostToApp can find the
// application without being handed a pointer.
CKvnServerApp* CKvnServerApp::s_pApp = nullptr;
// Filled by SetDescriptorLimit and kept until the log is open; while it is empty,
// LogDescriptorLimit writes nothing.
std::optional<kvn::DescriptorLimit> CKvnServerApp::s_descriptorLimit;
bool CKvnServerApp::s_bConsoleClose = false;
bool CKvnServerApp::s_bStopRequestedByService = false;
int CKvnServerApp::s_nProductVersion = 0;

namespace {

constexpr const char* kStars =
    "********************************************************************************";

// Console events as the handler numbers them.
constexpr int kCtrlClose = 0;
constexpr int kCtrlLogoff = 5;
constexpr int kCtrlShutdown = 6;

// SIGINT, like any signal not named here, takes the default and counts as a console close.
int CtrlTypeOfSignal(int sig)
{
    switch (sig) {
    case SIGHUP: return kCtrlLogoff;
    case SIGTERM: return kCtrlShutdown;
    default: return kCtrlClose;
    }
}

// Who sent a start or stop answer, for its log line.
const char* AnswerSource(uintptr_t component)
{
    switch (component) {
    case KVCID_APP_SVRMGR: return "SvrMgrThread";
    case KVCID_APP_SVCHANDLER: return "ServiceHandler";
    default: return "Unknown";
    }
}

// Every server of the installation meets its lock and activation socket in
// the installation's pipe folder, whatever its own environment.
kvn::SingleInstanceFiles InstanceFiles(int& error)
{
    return kvn::SingleInstancePaths(CDeviceIpc::GetPipeFolder(), CKvnServerApp::kWindowClass, error);
}

// The error is dropped here because InitSingleInstance has made the same path call by then and
// ends the start when it yields no lock path.
std::string InstanceSocketPath()
{
    int error = 0;
    return InstanceFiles(error).socket;
}

} // namespace

// The ACP_SVCHNDLR messages are in this map because the service handler is driven from the main
// thread: its pipe threads post here, and the methods below pass the message on to m_pSvcHandler.
const AcpMessageEntry s_serverAppMap[] = {
    KVN_ON_MESSAGE(ACP_SVRAPP_INITNOTIFY, CKvnServerApp, OnInitNotify),
    KVN_ON_MESSAGE(ACP_SVRAPP_SHUTNOTIFY, CKvnServerApp, OnShutNotify),
    KVN_ON_MESSAGE(ACP_SVRAPP_NAMENOTIFY, CKvnServerApp, OnNameNotify),
    KVN_ON_MESSAGE(ACP_SVRAPP_UPDATESVRSTATUS, CKvnServerApp, OnUpdateSvrStatus),
    KVN_ON_MESSAGE(ACP_SVRAPP_MESSAGESINK, CKvnServerApp, OnMessageSink),
    KVN_ON_MESSAGE(ACP_SVRAPP_REINITSVRSTATUS, CKvnServerApp, OnReInitSvrStatus),
    KVN_ON_MESSAGE(ACP_SVRAPP_STOPSVCHANDLER, CKvnServerApp, OnStopSvcHandler),
    KVN_ON_MESSAGE(ACP_SVRAPP_REPORT, CKvnServerApp, OnReport),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_INITNOTIFY, CKvnServerApp, OnSvcHndlrInitNotify),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SHUTNOTIFY, CKvnServerApp, OnSvcHndlrShutNotify),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICEREADY, CKvnServerApp, OnSvcHndlrServiceReady),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICEID, CKvnServerApp, OnSvcHndlrServiceId),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICESTOP, CKvnServerApp, OnSvcHndlrServiceStop),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICEFORCE, CKvnServerApp, OnSvcHndlrServiceForce),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVICESTATUS, CKvnServerApp, OnSvcHndlrServiceStatus),
    KVN_ON_MESSAGE(ACP_SVCHNDLR_SERVERSTATUS, CKvnServerApp, OnSvcHndlrServerStatus),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, CKvnServerApp, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFYEX, CKvnServerApp, OnLogNotifyEx),
    KVN_ON_MESSAGE(ACP_MESSAGE_RESTARTSERVER, CKvnServerApp, OnRestartServer),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATEUSERCFG, CKvnServerApp, OnUpdateUserCfg),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATESRVRLOGLVL, CKvnServerApp, OnUpdateSrvrLogLvl),
    KVN_ON_MESSAGE(ACP_BASUI_MSGBOXNOTIFY, CKvnServerApp, OnMsgBoxNotify),
};
KVN_IMPLEMENT_MESSAGE_MAP(CKvnServerApp, CKvnThread, s_serverAppMap)

CKvnServerApp::CKvnServerApp()
{
    // Run still reads m_nExitCode after the thread has ended, so the thread must not delete the
    // object at its end.
    setAutoDelete(false);
    s_pApp = this;
}

CKvnServerApp::~CKvnServerApp()
{
    if (s_pApp == this)
        s_pApp = nullptr;
}

bool CKvnServerApp::PostToApp(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    // False means that nothing was queued: there is no application object, its thread has no id
    // yet, or the post was refused. A caller that passes a heap object in a parameter then still
    // owns it and must free it.
    return s_pApp && s_pApp->threadId() && kvn::PostToThread(s_pApp->threadId(), id, wParam, lParam);
}

bool CKvnServerApp::IsRunningAsService()
{
    return kvn::IsServiceActiveState(kvn::CreateServiceControl()->QueryState(kServiceName));
}

bool CKvnServerApp::NeedsOffscreen(bool serviceMode)
{
    return kvn::NeedsOffscreenPlatform(serviceMode);
}

bool CKvnServerApp::ParseProductVersion(const std::string& text, int& version)
{
    return kvn::ParseProductVersionText(text, version);
}

uint32_t CKvnServerApp::SlowShutdownTime(int hostSessions)
{
    // A fixed 30000 plus 8000 for each host session: 3 sessions give 54000. A negative count is
    // taken as 0 and gives 30000.
    return 30000u + 8000u * static_cast<uint32_t>(hostSessions < 0 ? 0 : hostSessions);
}

void CKvnServerApp::SetState(int state)
{
    // The state is stored before the frame refreshes its commands, so the refresh sees the new
    // value. There is no frame early in the start or after ExitApplication, and then only the
    // value changes.
    m_nState = state;
    if (m_pMainFrame)
        m_pMainFrame->UpdateCommandUI();
}

int CKvnServerApp::Run()
{
    m_pPump = std::make_unique<CQtMessagePump>(*this);
    // Runs InitInstance at once; a failed start has ended the thread
    // (ExitInstance ran) when it returns.
    if (!attachToCurrentThread(m_pPump.get()) || queue().closed())
        return m_nExitCode;
    // Returns once ExitApplication has called exit. Closing the queue and pumping it once more
    // makes ExitInstance run on this thread before Run returns.
    const int code = QApplication::exec();
    queue().quit(code);
    pumpPending(); // ends the thread: ExitInstance
    // The loop's own code went to the queue; the process gets m_nExitCode, which tells a failed
    // start from an orderly end.
    return m_nExitCode;
}

bool CKvnServerApp::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::InitInstance");
    m_tStart = std::time(nullptr);
    SetServerStartTime(m_tStart);
    // Failure is assumed until shown otherwise, so each early return below reports 1 without
    // setting it. InitSingleInstance puts in 0 when it hands over to a running server, and
    // InitWithLog does so near its end.
    m_nExitCode = 1;

    // This comes first because InitPipeFolder derives the pipe folder, and with it the lock's
    // place, from the base directory. The log is not open yet, so failures up to OpenLog go to
    // stderr.
    if (!CKvnOs::InitBaseDirectory()) {
        std::fprintf(stderr, "kvserver: no base folder: run from the bin folder of an installation "
                             "(beside config and logs) or record the installation path\n");
        return false;
    }
    InitPipeFolder();
    // Every server of the installation meets its lock in the pipe folder.
    if (!InitSingleInstance())
        return false;
    m_pOs = std::make_unique<CKvnOs>();
    m_bServiceMode = IsRunningAsService();
    m_bHeadless = NeedsOffscreen(m_bServiceMode) || QGuiApplication::platformName() == "offscreen";
    CAcp::InitAcp();
    CKvnMsgBox::SetStringLookup(LoadServerMessage);
    SetState(APP_STATE_INIT);
    if (!RegisterWindowClass())
        return false;
    CKvnProfile::InitProfile(KV_SERVER_PROFILE);
    // True only for a profile that was read and has no invalid entry. A false value does not stop
    // the start by itself: InitWithLog raises message 1202 for it, and only the Refused state
    // keeps the server from starting.
    m_bProfileOk = s_pProfile && s_pProfile->GetFileState() == CKvnProfile::FileState::Read &&
                   s_pProfile->GetInvalidEntryCount() == 0;
    InitConsole();
    RegisterAcpMessages();
    SetState(APP_STATE_READY);
    if (!OpenLog())
        return false;
    return InitWithLog();
}

bool CKvnServerApp::InitWithLog()
{
    // A trace scope of its own: the log exists from here on.
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::InitInstance");
    if (!GetVersionInfo()) {
        KVN_LOG(LOG_PRIORITY, "KORVANE Server Compile Date:   %s   %s", kvn::VersionBuildDate(), kvn::VersionBuildTime());
        KVN_LOG(LOG_ERROR, "KORVANE Server executable damaged. Exiting.");
        return false;
    }
    WriteBanner();
    // OpenLog gathered these notes before the log was open, so they could not be logged there.
    for (const std::string& note : m_runNotes)
        KVN_LOG(LOG_WARNING, "%s", note.c_str());
    RemoveStrayConfigCopies();
    // The returned phrase is used twice below: as the parameter of message 1202 and, for a refused
    // profile, in the reason for not starting.
    const std::string profileProblems = LogProfileProblems();
    LogBaseFolderGroup();
    LogDescriptorLimit();
    // A fatal signal writes its report to this log before the process ends.
    CKvnOs::InstallCrashReport();
    InstallServerTelephony();
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CKvnServerApp.", static_cast<int>(threadId()));

    if (m_bServiceMode) {
        KVN_LOG(LOG_PRIORITY, "KORVANE server running as NT service. Opening service communications");
        // From here on OnInitNotify also waits for the service handler's answer before it calls
        // the server running. The bit has to be set before InitSystem, whose threads may answer at
        // once.
        m_dwExpectedFlags |= KVCID_APP_SVCHANDLER;
        m_pSvcHandler = std::make_unique<CSvcHandler>(*this);
        // Opens PostAcpMessageToSvcHandler. It is set before the handler's threads start, because
        // the reader thread posts its start notice through that method as its first act.
        m_bSvcHandlerExists = true;
        if (!m_pSvcHandler->Init()) {
            KVN_LOG(LOG_ERROR, "Service handler initialization failed. Exiting");
            return false;
        }
        // Its threads answer the start once the pipe is connected or given
        // up; threads that cannot start leave the answer to us.
        if (!m_pSvcHandler->InitSystem())
            PostToApp(ACP_SVRAPP_INITNOTIFY, KVCID_APP_SVCHANDLER, 0);
    } else {
        KVN_LOG(LOG_PRIORITY, "KORVANE server running as application. Skipping service communications open");
    }

    m_pHelp = std::make_unique<CKvnHelp>("kvserver.hlp");
    m_pFrameOwned = std::make_unique<CKvnServerMainframe>(*this);
    // m_pFrameOwned owns the frame, while m_pMainFrame is the pointer that the handlers test.
    // ExitApplication clears only the second, so handlers stop using the frame while the object
    // itself lives on until ExitInstance.
    m_pMainFrame = m_pFrameOwned.get();
    if (!m_pMainFrame->Create()) {
        KVN_LOG(LOG_ERROR, "Main window could not be created.");
        return false;
    }
    // The raised message is posted, not shown at once: OnLogNotifyEx hands it to the frame when
    // the queue is next pumped. It is raised after Create so that a window exists by then.
    if (!m_bProfileOk)
        RaiseAppMessage(1202, 4095, profileProblems.c_str());
    m_pMainFrame->show();

    m_pServerMgr = CreateServerMgrLink(threadId());
    // A damaged profile is refused as a configuration that cannot be read
    // is: without a display the program ends; with one the window stays,
    // and no server starts on settings the profile did not give.
    const bool refused = s_pProfile && s_pProfile->GetFileState() == CKvnProfile::FileState::Refused;
    if (!refused)
        SetState(APP_STATE_STARTABLE);
    m_pMainFrame->StartMsgBoxTimer();
    m_pMainFrame->StartLogRecycleTimer();
    if (refused) {
        m_strStartRefusal = "the server profile " + profileProblems;
        // The code is cleared before the call because OnStartFailed sets it to 1 when there is no
        // display. With a display that call does nothing, and returning true lets the event loop
        // run with the window in place.
        m_nExitCode = 0;
        OnStartFailed();
        return true;
    }
    m_pMainFrame->OnKvnServerStart();
    m_nExitCode = 0;
    return true;
}

// Builds the one-line account of the profile that the message box and the start refusal use, and
// on the way logs a line for each invalid entry. Without a profile object it returns just the
// file's name, and for a profile without problems just its path.
std::string CKvnServerApp::LogProfileProblems()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::LogProfileProblems");
    if (!s_pProfile)
        return "kvsvrprf.txt";
    std::string named = kvn::EscapeForLog(s_pProfile->m_strPath);
    switch (s_pProfile->GetFileState()) {
    // A refused file stops the start, so its phrase ends with the problem. In the default case
    // below the server can still start, and the phrase adds that every setting takes its default.
    case CKvnProfile::FileState::Refused:
        return named + " " + s_pProfile->GetFileProblem();
    case CKvnProfile::FileState::Read:
        break;
    default:
        return named + " " + s_pProfile->GetFileProblem() + ": every setting takes its default";
    }
    const std::vector<CKvnProfile::InvalidEntry>& entries = s_pProfile->GetInvalidEntries();
    for (const CKvnProfile::InvalidEntry& entry : entries) {
        switch (entry.kind) {
        case CKvnProfile::InvalidEntry::Kind::TooLong:
            KVN_LOG(LOG_ERROR, "Server profile kvsvrprf.txt line %d: too long to read", static_cast<int>(entry.line));
            break;
        case CKvnProfile::InvalidEntry::Kind::Unreadable:
            KVN_LOG(LOG_ERROR, "Server profile kvsvrprf.txt line %d: no keyword can be read",
                    static_cast<int>(entry.line));
            break;
        case CKvnProfile::InvalidEntry::Kind::Value:
            // The keyword is text from the file, so it is cut to 64 characters and escaped: an
            // overlong or odd entry cannot flood the log line or break it in two.
            KVN_LOG(LOG_ERROR, "Server profile kvsvrprf.txt line %d: invalid entry for keyword %s",
                    static_cast<int>(entry.line), kvn::EscapeForLog(entry.keyword.substr(0, 64)).c_str());
            break;
        }
    }
    if (entries.empty())
        return named;
    const CKvnProfile::InvalidEntry& first = entries.front();
    named += " line " + std::to_string(first.line);
    if (!first.keyword.empty())
        named += " (" + kvn::EscapeForLog(first.keyword.substr(0, 64)) + ")";
    if (const int32_t more = s_pProfile->GetInvalidEntryCount() - 1; more > 0)
        named += " and " + std::to_string(more) + " more";
    return named;
}

void CKvnServerApp::RemoveStrayConfigCopies()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::RemoveStrayConfigCopies");
    // The single-instance lock is held and no component has started: no
    // save of this installation is under way, so every such copy is a
    // killed save's.
    std::string folder;
    if (CKvnOs::GetConfigDirectory(folder))
        kvn::RemoveStrayConfigCopies(folder);
}

void CKvnServerApp::OnStartFailed()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnStartFailed");
    // With a display this method does nothing. Without one it acts once: the flag set below turns
    // a second call away and makes OnInitNotify handle only the service link's late answer.
    if (!m_bHeadless || m_bStartFailed)
        return; // the window stays, stopped, for the operator
    m_bStartFailed = true;
    m_nExitCode = 1;
    // The most specific reason wins: first a refusal recorded by InitWithLog, then the last
    // configuration load failure, and last a general sentence.
    std::string reason = m_strStartRefusal.empty() ? kvn::LastConfigLoadFailure() : m_strStartRefusal;
    if (reason.empty())
        reason = "its components did not start";
    const std::string log = m_pLogMgr ? m_pLogMgr->GetServerLogFileName() : std::string();
    KVN_LOG(LOG_ERROR, "The server did not start: %s. Without a display the program ends.",
            kvn::EscapeForLog(reason).c_str());
    std::fprintf(stderr, "kvserver: the server did not start: %s; see %s\n", kvn::EscapeForLog(reason).c_str(),
                 kvn::EscapeForLog(log).c_str());
    // Marks the program as closing. When the service link later reports its end and no component
    // bit is left, OnShutNotify goes on to ExitApplication instead of staying in the stopped
    // state.
    SetCloseRequested(true);
    if (m_bServiceMode && m_pSvcHandler) {
        // The service learns of the server only through the link: it is
        // told once the link has answered its own start.
        if (m_dwComponentFlags & KVCID_APP_SVCHANDLER)
            EndServiceLinkAfterFailedStart();
        // The application now ends through the link's shut notice. If the link has not answered
        // its start yet, OnInitNotify calls EndServiceLinkAfterFailedStart when it does.
        return;
    }
    // From the event loop: the start command may run before it does.
    QTimer::singleShot(0, m_pMainFrame, [this] {
        if (m_pMainFrame)
            ExitApplication("Exiting application due to a failed start without a display");
    });
}

void CKvnServerApp::EndServiceLinkAfterFailedStart()
{
    // The failure status is queued ahead of the stop, so the handler is given it before it is told
    // to shut down.
    PostToApp(ACP_SVCHNDLR_SERVERSTATUS, SVR_FAILED, 0);
    PostToApp(ACP_SVRAPP_STOPSVCHANDLER, 0, 0);
}

void CKvnServerApp::InitPipeFolder()
{
    const std::string folder = CDeviceIpc::UseInstallationPipeFolder(CKvnOs::GetBaseDirectory());
    // mkdir's mode is cut by the umask: 077 would leave 0700. Only a folder made here gets the
    // chmod; one that exists keeps its mode. Other errors are printed and the start goes on to
    // InitSingleInstance.
    if (::mkdir(folder.c_str(), 0755) == 0)
        ::chmod(folder.c_str(), 0755); // whatever the umask took away
    else if (errno != EEXIST)
        std::fprintf(stderr, "kvserver: cannot make the pipe folder %s (errno %d)\n", folder.c_str(), errno);
}

// Returns true only when this process holds the installation's lock. Later steps build on that:
// RegisterWindowClass removes a left socket file, OpenLog judges the run mark, and stray
// configuration copies are deleted. It must therefore run before them.
bool CKvnServerApp::InitSingleInstance()
{
    int error = 0;
    const kvn::SingleInstanceFiles files = InstanceFiles(error);
    // An empty lock path means that the pipe folder could not be had; error then holds the errno
    // for the line below.
    if (files.lock.empty()) {
        std::fprintf(stderr, "kvserver: cannot create the pipe folder %s (errno %d)\n",
                     CDeviceIpc::GetPipeFolder().c_str(), error);
        return false;
    }
    switch (m_lock.acquire(files.lock, error)) {
    case kvn::SingleInstanceLock::Result::Acquired:
        return true;
    case kvn::SingleInstanceLock::Result::HeldElsewhere:
        m_bSecondInstance = true;
        // Without a display no window comes forward: a script that started
        // this copy is told that it did not start, and which server runs.
        if (NeedsOffscreen(false) || QGuiApplication::platformName() == "offscreen") {
            std::fprintf(stderr, "kvserver: a server of this installation runs already (its pipe %s); this start ends\n",
                         files.socket.c_str());
            m_nExitCode = 1;
            return false;
        }
        // Handing over to the running server is the expected end of a second start, so the exit
        // code is 0. The method still returns false, because InitInstance must go no further in
        // this process.
        m_nExitCode = 0;
        ActivatePrevInstance();
        return false;
    case kvn::SingleInstanceLock::Result::Failed:
        break;
    }
    std::fprintf(stderr, "kvserver: cannot lock %s (errno %d)\n", files.lock.c_str(), error);
    return false;
}

// True means that no server took the connection within 1000 ms, false that the request was sent.
// The caller ends its start in both cases and does not look at the result.
bool CKvnServerApp::ActivatePrevInstance()
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(InstanceSocketPath()));
    if (!socket.waitForConnected(1000))
        return true; // no window to bring forward
    socket.write("activate\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return false;
}

bool CKvnServerApp::RegisterWindowClass()
{
    const QString path = QString::fromStdString(InstanceSocketPath());
    // The lock is ours, so a socket file left there is a dead server's.
    QLocalServer::removeServer(path);
    m_pInstanceServer = std::make_unique<QLocalServer>();
    // Qt then creates the socket with access for the same user only, so other accounts cannot ask
    // for the window.
    m_pInstanceServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_pInstanceServer->listen(path)) {
        std::fprintf(stderr, "kvserver: cannot listen on %s: %s\n", path.toLocal8Bit().constData(),
                     m_pInstanceServer->errorString().toLocal8Bit().constData());
        return false;
    }
    QObject::connect(m_pInstanceServer.get(), &QLocalServer::newConnection, m_pInstanceServer.get(),
                     [this] { OnActivateRequest(); });
    return true;
}

void CKvnServerApp::OnActivateRequest()
{
    // One newConnection signal may stand for several clients, so the loop runs until no connection
    // is pending. Each socket deletes itself when its client disconnects.
    while (QLocalSocket* socket = m_pInstanceServer->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            const QByteArray request = socket->readAll();
            // The test is for the start of the text, so the newline that ActivatePrevInstance
            // sends does no harm. A request that comes while there is no frame is ignored.
            if (request.startsWith("activate") && m_pMainFrame)
                m_pMainFrame->BringToFront();
        });
    }
}

void CKvnServerApp::InitConsole()
{
    // Without buffering, the serving and stopped lines reach a script or a log collector at once,
    // even when the output is a pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::printf("Starting KORVANE on Linux standard I/O support...\n");
    // The signals are read from a pipe by the event loop, so OnConsoleSignal runs as ordinary
    // main-thread code and may log and use the window, which a signal handler must not do.
    if (kvn::SignalPipe::Install({SIGTERM, SIGINT, SIGHUP})) {
        m_pSignalNotifier = std::make_unique<QSocketNotifier>(kvn::SignalPipe::ReadFd(), QSocketNotifier::Read);
        QObject::connect(m_pSignalNotifier.get(), &QSocketNotifier::activated, m_pSignalNotifier.get(),
                         [this] { OnConsoleSignal(); });
    }
}

bool CKvnServerApp::OpenLog()
{
    m_pLogMgr = std::make_unique<CLogMgr>();
    // Both sources are in place before the file names are formed and the log is opened. A key
    // store without the value gives nullopt rather than an empty path.
    m_pLogMgr->SetInstallPathSource([]() -> std::optional<std::string> {
        std::string path;
        if (kvn::KeyStore::Instance().GetString(kvn::KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, path))
            return path;
        return std::nullopt;
    });
    m_pLogMgr->SetProfileSource([] {
        kvn::LogProfileValues values;
        // The cast also yields null when there is no profile at all; the log then runs on the
        // defaults of LogProfileValues.
        if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
            values.traceLevel = profile->GetLogTraceLevel();
            values.maxSizeMb = profile->GetMaxLogSize();
            values.recycleDays = profile->GetLogRecycleInterval();
            values.logAppend = profile->m_strLogAppend;
        }
        return values;
    });
    // The single-instance lock is held: a mark found now is a run that
    // ended otherwise than in order, and its log is kept before the
    // rotation below empties it. (msgclect.log keeps every run's lines
    // itself.)
    m_pLogMgr->InitLogFileNames();
    // The run mark lies in the server log's own folder. ExitInstance calls End on it, so a run
    // that never gets there leaves its mark for the next start to find.
    const std::string serverLog = m_pLogMgr->GetServerLogFileName();
    m_pRunMarker = std::make_unique<CRunMarker>(
        (std::filesystem::path(serverLog).parent_path() / "kvserver.run").string());
    m_runNotes = m_pRunMarker->Begin({serverLog});
    // A log that cannot be opened is told on stderr and does not stop the start: the method
    // returns true all the same.
    if (!m_pLogMgr->Open(LOGKIND_SERVER, true, false))
        std::fprintf(stderr, "kvserver: the server log could not be opened\n");
    // Lines that connections without a logon, failed logons and users'
    // refused requests cause: the profile's budgets.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
        StrangerLineLimiter().SetBudget({profile->m_nStrangerLogLinesPerAddress, profile->m_nStrangerLogLines});
        FailedLogonLineLimiter().SetBudget({profile->m_nFailedLogonLogLinesPerUser, profile->m_nFailedLogonLogLines});
        UserRefusalLineLimiter().SetBudget({profile->m_nUserRefusalLogLines, 0});
    }
    return true;
}

bool CKvnServerApp::GetVersionInfo()
{
    kvn::AppVersionInfo info;
    if (!kvn::ReadAppVersionInfo(info))
        return false;
    m_nFileVersion = info.fileVersion;
    m_strProductVersion = info.productVersion;
    m_strLegalCopyright = info.legalCopyright;
    // A product version that cannot be parsed counts as a failure like a missing version block,
    // and InitWithLog then ends the start.
    return ParseProductVersion(m_strProductVersion, s_nProductVersion);
}

void CKvnServerApp::SetDescriptorLimit(const kvn::DescriptorLimit& limit)
{
    s_descriptorLimit = limit;
}

void CKvnServerApp::LogDescriptorLimit()
{
    if (!s_descriptorLimit)
        return;
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::LogDescriptorLimit");
    const kvn::DescriptorLimit& limit = *s_descriptorLimit;
    // A non-zero error means that raising the limit failed, so the line warns with the soft limit
    // still in force and the hard one. Otherwise it shows the limit now and the one the process
    // started with.
    if (limit.error != 0)
        KVN_LOG(LOG_WARNING, "Open descriptor limit not raised (errno %d): %llu, hard limit %llu", limit.error,
                static_cast<unsigned long long>(limit.soft), static_cast<unsigned long long>(limit.hard));
    else
        KVN_LOG(LOG_PRIORITY, "Open descriptor limit: %llu (%llu at start)", static_cast<unsigned long long>(limit.soft),
                static_cast<unsigned long long>(limit.before));
}

void CKvnServerApp::LogBaseFolderGroup()
{
    const std::optional<uint32_t> group = CKvnOs::GetBaseDirectoryGroup();
    if (!group)
        return;
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::LogBaseFolderGroup");
    std::string groupName, account, domain;
    CKvnOs::GetUserAccountAndDomain(account, domain);
    std::vector<std::string> others = kvn::LocalPipe::AccountsInGroup(*group, &groupName);
    // The server's own account is expected in the group and is no reason for a warning. If nobody
    // else is left, the method ends without a line.
    std::erase(others, account);
    if (others.empty())
        return;
    std::string names;
    for (const std::string& name : others)
        names += (names.empty() ? "" : ", ") + name;
    KVN_LOG(LOG_WARNING,
            "The base folder's group %s has accounts beside this server's (%s): %s. They may use the client "
            "pipe and read the logs.",
            groupName.c_str(), account.c_str(), names.c_str());
}

void CKvnServerApp::WriteBanner()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::WriteBanner");
    int major = 0, minor = 0, build = 0;
    // Parts that the text does not give stay 0: a release such as "6.8.0-45-generic" yields 6, 8
    // and 0, and "6.8" leaves build at 0.
    std::sscanf(CKvnOs::s_strSystemRelease.c_str(), "%d.%d.%d", &major, &minor, &build);
    std::string account, domain;
    CKvnOs::GetUserAccountAndDomain(account, domain);
    KVN_LOG(LOG_PRIORITY, "%s", kStars);
    KVN_LOG(LOG_PRIORITY, "KORVANE Server ProductVersion: %s", m_strProductVersion.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE copyright:             %s", m_strLegalCopyright.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE                        %s", "Licensed for the operation of host consoles.");
    KVN_LOG(LOG_PRIORITY, "KORVANE Server FileVersion:    %d", m_nFileVersion);
    KVN_LOG(LOG_PRIORITY, "KORVANE Server Compile Date:   %s   %s", kvn::VersionBuildDate(), kvn::VersionBuildTime());
    KVN_LOG(LOG_PRIORITY, "KORVANE ACP Version:           %d", static_cast<int>(CAcp::GetAcpVersion()));
    KVN_LOG(LOG_PRIORITY, "KORVANE OS Version:            %d %d %d %s", major, minor, build,
            CKvnOs::s_strSystemName.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE Base Directory:        %s", CKvnOs::GetBaseDirectory().c_str());
    if (m_bServiceMode) {
        // Both desktop lines of the banner show the name of the Qt platform in use, for example
        // "offscreen".
        const std::string desktop = QGuiApplication::platformName().toStdString();
        KVN_LOG(LOG_PRIORITY, "KORVANE Execution Mode:        Service");
        KVN_LOG(LOG_PRIORITY, "KORVANE Process Desktop Name:  %s", desktop.c_str());
        KVN_LOG(LOG_PRIORITY, "KORVANE Current Desktop Name:  %s", desktop.c_str());
    } else {
        KVN_LOG(LOG_PRIORITY, "KORVANE Execution Mode:        Application");
    }
    KVN_LOG(LOG_PRIORITY, "KORVANE Current User Account:  %s", account.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE Current User Domain:   %s", domain.c_str());
    KVN_LOG(LOG_PRIORITY, "%s", kStars);
}

void CKvnServerApp::OnInitNotify(uintptr_t component, intptr_t result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnInitNotify");
    const char* who = AnswerSource(component);
    KVN_LOG(LOG_STATE, "InitNotify received from %s. initResult: %d", who, static_cast<int>(result));
    // The component's id is used as a bit. It is set for a failed answer too, because the flags
    // record who has answered; failures are counted apart in m_nInitErrors.
    m_dwComponentFlags |= static_cast<uint32_t>(component);
    if (!result) {
        ++m_nInitErrors;
        if (component == KVCID_APP_SVCHANDLER)
            KVN_LOG(LOG_ERROR, "KORVANE Service connection failed. SvcHndlr InitNotify FALSE");
    }
    if (m_bStartFailed) {
        if (component == KVCID_APP_SVCHANDLER)
            EndServiceLinkAfterFailedStart();
        return;
    }
    // Both answer paths count, so a failed link never leaves the server
    // starting for ever.
    if (m_dwComponentFlags != m_dwExpectedFlags || m_nState != APP_STATE_STARTING)
        return;
    // Errors come from two places: failed answers counted here and the server manager's own count.
    // A sum of 0 raises message 1100, any other 1200, and the server goes to the running state in
    // both cases.
    const int errors = m_nInitErrors + (m_pServerMgr ? m_pServerMgr->GetErrorCount() : 0);
    RaiseAppMessage(errors == 0 ? 1100 : 1200, 4095);
    // Reached when the last expected answer is in. In service mode the manager's bit alone does
    // not equal the expected flags, so whichever answer comes second gets here. After a stop of
    // the manager only its bit is cleared, so on a restart its answer alone is enough.
    SetState(APP_STATE_RUNNING);
    // From here on the client listeners serve their clients.
    s_evServerInitialized.set();
    if (m_bServiceMode)
        PostToApp(ACP_SVCHNDLR_SERVERSTATUS, errors == 0 ? SVR_RUNNINGOK : SVR_RUNNINGERR, 0);
    AnnounceServing(errors);
    KVN_LOG(LOG_PRIORITY, "*****  KORVANE Server Initialization Successful  *****");
    if (!m_bHeadless)
        QApplication::beep();
}

// Builds the line without printing it. Two errors, the endpoints A and B and the log path L give
// "kvserver: serving after 2 start errors on A, B; log L"; without errors the "after" part is left
// out, and without endpoints it says "on nothing".
std::string CKvnServerApp::ServingLine(int errors, const std::vector<std::string>& endpoints, const std::string& log)
{
    std::string line = "kvserver: serving";
    if (errors > 0)
        line += " after " + std::to_string(errors) + (errors == 1 ? " start error" : " start errors");
    line += " on ";
    if (endpoints.empty())
        line += "nothing";
    for (size_t i = 0; i < endpoints.size(); ++i)
        line += (i ? ", " : "") + endpoints[i];
    return line + "; log " + log;
}

void CKvnServerApp::AnnounceServing(int errors)
{
    std::string log = m_pLogMgr ? m_pLogMgr->GetServerLogFileName() : std::string();
    // The path as a shell elsewhere can use it.
    std::error_code error;
    // Makes the path absolute and folds parts such as "bin/../logs" into "logs". If there is no
    // log name or the call fails, the text is printed as it was.
    if (const std::filesystem::path full = std::filesystem::absolute(log, error); !log.empty() && !error)
        log = full.lexically_normal().string();
    std::printf("%s\n", kvn::EscapeForLog(ServingLine(errors, GetServedEndpoints(), log)).c_str());
    // Pairs the line with "kvserver: stopped": a manager that ends without having served prints no
    // stop line.
    m_bServingAnnounced = true;
}

void CKvnServerApp::AnnounceStopped()
{
    // Only a start that was told of is told to have stopped.
    if (!m_bServingAnnounced)
        return;
    m_bServingAnnounced = false;
    std::printf("kvserver: stopped\n");
}

void CKvnServerApp::OnShutNotify(uintptr_t component, intptr_t result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnShutNotify");
    const char* who = AnswerSource(component);
    KVN_LOG(LOG_STATE, "ShutNotify received from %s. shutResult: %d", who, static_cast<int>(result));
    // ExitApplication clears the frame pointer, so an answer that arrives after it is only logged.
    // The code below uses the frame without further tests.
    if (!m_pMainFrame) {
        KVN_LOG(LOG_TRACE, "Redundant ShutNotify received. Skipping. kvcid: %d", static_cast<int>(component));
        return;
    }
    // The server manager ended its start without every component started
    // (a stop would have left the starting state).
    const bool startFailed = component == KVCID_APP_SVRMGR && result && m_nState == APP_STATE_STARTING;
    // Taken off before the tests below, which read the flags as the components still up. The
    // failed-start test above had to come earlier, as it needs the state from before any SetState
    // here.
    m_dwComponentFlags &= ~static_cast<uint32_t>(component);
    if (component == KVCID_APP_SVRMGR) {
        OnReInitSvrStatus(1, 0);
        m_pMainFrame->KillStopTimers();
        AnnounceStopped();
        if (!m_pMainFrame->TakeStopResultBanner()) {
            if (result) {
                KVN_LOG(LOG_PRIORITY, "*****  KORVANE Server Shutdown Successful  ***********");
            } else {
                KVN_LOG(LOG_PRIORITY, "*****  KORVANE Slow Server Shutdown Detected  ********");
                KVN_LOG(LOG_PRIORITY, "*****  KORVANE Server Shutdown Forced      ***********");
            }
        }
    }
    // Without a display nobody could start the server again from a window, so a failed start
    // leaves through OnStartFailed. With one it falls through and is treated as a stop.
    if (startFailed && m_bHeadless) {
        SetState(APP_STATE_STOPPED);
        OnStartFailed();
        return;
    }
    // The program stays, stopped, if no close was requested or another component is still up. In
    // service mode with a close requested, the manager's good answer leaves the handler's bit set,
    // so the program waits for the handler's answer too. A false result goes straight to the exit.
    if (result && (!IsCloseRequested() || m_dwComponentFlags != 0)) {
        SetState(APP_STATE_STOPPED);
        if (m_bServiceMode)
            PostToApp(ACP_SVCHNDLR_SERVERSTATUS, SVR_STOPPED, 0);
        if (m_pMainFrame->IsRestartRequested() && component == KVCID_APP_SVRMGR) {
            // The restart waits 3000 ms, and in that time an operator may start or close the
            // server by hand, so state, close request and frame are tested again. The frame is
            // also the timer's context: if it is destroyed, the call never comes.
            QTimer::singleShot(3000, m_pMainFrame, [this] {
                if (!m_pMainFrame || m_nState != APP_STATE_STOPPED || IsCloseRequested())
                    return;
                SetState(APP_STATE_STARTABLE);
                m_pMainFrame->OnKvnServerStart();
            });
        }
        return;
    }
    ExitApplication(result ? "Exiting application due to Close request and ComponentStateFlags zero"
                           : "Exiting application due to bad ShutNotify result");
}

// The frame must still exist, as it is used without a test; both callers check it first. A second
// call would find it null, so those checks also make the exit happen once.
void CKvnServerApp::ExitApplication(const char* reason)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::ExitApplication");
    KVN_LOG(LOG_TRACE, "%s", reason);
    // An open box would keep its own event loop running, so the boxes are cancelled before the
    // application's loop is asked to end.
    if (const size_t boxes = CKvnMsgBox::GetMsgBoxCount()) {
        KVN_LOG(LOG_STATE, "Number of uncancelled message boxes: %d", static_cast<int>(boxes));
        CKvnMsgBox::CancelMsgBox();
    }
    if (m_pMainFrame->IsRestartRequested())
        KVN_LOG(LOG_ERROR, "Server cannot be restarted due to forced shutdown.");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CKvnServerApp.", static_cast<int>(threadId()));
    m_pMainFrame->hide();
    m_pMainFrame = nullptr; // destroyed by ExitInstance, once every loop has ended
    // This only asks the loop to return. The process's exit code comes from m_nExitCode in Run, so
    // a failed start still ends with 1.
    QCoreApplication::exit(0);
}

void CKvnServerApp::OnConsoleSignal()
{
    KVN_TRACE(TRACE_MASK_SERVER, "::KvnConsoleHandler");
    // One wake-up may cover several signals, so they are taken until Take returns 0.
    for (int sig = kvn::SignalPipe::Take(); sig != 0; sig = kvn::SignalPipe::Take()) {
        const int type = CtrlTypeOfSignal(sig);
        KVN_LOG(LOG_STATE, "dwCtrlType: %d", type);
        if (type == kCtrlLogoff)
            KVN_LOG(LOG_PRIORITY, "NT session logoff detected. Shutting down server now.");
        else if (type == kCtrlShutdown)
            KVN_LOG(LOG_PRIORITY, "NT session shutdown detected. Shutting down server now.");
        else
            KVN_LOG(LOG_PRIORITY, "NT console close detected. Shutting down server now.");
        // A service outlives the session that a hang-up belongs to, so in service mode SIGHUP is
        // skipped. SIGTERM and SIGINT still close the server.
        if (m_bServiceMode && sig == SIGHUP) {
            KVN_LOG(LOG_STATE, "Running as service. Control notification ignored.");
            continue;
        }
        s_bConsoleClose = true;
        if (m_pMainFrame)
            m_pMainFrame->OnClose();
    }
}

// Ends the process from the main thread without returning to the event loop. It waits at most ms
// for the server manager to end, and not at all if there is none. An end in time is followed by
// one more second, a timeout by none.
void CKvnServerApp::FastShutdown(uint32_t ms)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::FastShutdown");
    KVN_LOG(LOG_STATE, "About to wait for s_evShutdownWait...");
    if (!m_pServerMgr || m_pServerMgr->WaitEnded(ms)) {
        KVN_LOG(LOG_STATE, "Server wait signalled occurred. Exiting process after 1 second sleep.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    } else {
        KVN_LOG(LOG_STATE, "Server shutdown timeout occurred. Exiting process.");
        KVN_LOG(LOG_STATE, "About to call TerminateProcess.");
    }
    // No destructor and no ExitInstance runs after this, so the run mark stays and the next start
    // treats this run as one that did not end in order.
    std::_Exit(0);
}

// Called from the link's threads too, which is why the flag is atomic. False means that the caller
// keeps whatever the parameters point to: CFromSvcThread::HandOn relies on this to free its copy.
bool CKvnServerApp::PostAcpMessageToSvcHandler(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::PostAcpMessageToSvcHandler");
    if (m_bSvcHandlerExists.load() && PostToApp(id, wParam, lParam))
        return true;
    KVN_LOG(LOG_ERROR, "SvrHandler not available. Message not posted: %d", static_cast<int>(id));
    return false;
}

void CKvnServerApp::OnServiceStopRequest()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnServiceStopRequest");
    if (IsCloseRequested() || !m_pMainFrame)
        return; // a close is under way already
    // Recorded before OnClose, so the close that begins there already counts as the service's.
    SetStopRequestedByService(true);
    m_pMainFrame->OnClose();
}

// Unlike a stop request, this does not ask whether a close is under way: it can cut a slow one
// short. Since FastShutdown never returns, nothing may be placed after it.
void CKvnServerApp::OnServiceForceRequest(uint32_t ms)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnServiceForceRequest");
    SetStopRequestedByService(true);
    FastShutdown(ms);
}

// Shared end of the five service record messages. The record is the heap copy made by
// CFromSvcThread::HandOn, and it is freed exactly once: by the handler method, or here when there
// is no handler to take it.
void CKvnServerApp::HandServiceRecord(bool (CSvcHandler::*handler)(CSvcRecord*), intptr_t record)
{
    auto* rec = reinterpret_cast<CSvcRecord*>(record);
    if (m_bServiceMode && m_pSvcHandler)
        (m_pSvcHandler.get()->*handler)(rec); // frees the record
    else
        delete rec;
}

void CKvnServerApp::OnNameNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnNameNotify");
    if (m_pMainFrame)
        m_pMainFrame->UpdateServerName();
}

void CKvnServerApp::OnUpdateSvrStatus(uintptr_t hAcp, intptr_t hUser)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnUpdateSvrStatus");
    if (m_pMainFrame)
        m_pMainFrame->UpdateSvrStatus(static_cast<uint32_t>(hAcp), static_cast<uint32_t>(hUser));
}

void CKvnServerApp::OnReInitSvrStatus(uintptr_t row, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnReInitSvrStatus");
    KVN_LOG(LOG_STATE, "Received ACP_SVRAPP_REINITSVRSTATUS");
    if (m_pMainFrame)
        m_pMainFrame->ReInitSvrStatus(static_cast<int>(row));
}

void CKvnServerApp::OnStopSvcHandler(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnStopSvcHandler");
    KVN_LOG(LOG_STATE, "Received ACP_SVRAPP_STOPSVCHANDLER");
    if (m_bServiceMode && m_pSvcHandler)
        m_pSvcHandler->ShutSystem();
}

void CKvnServerApp::OnReport(uintptr_t report, intptr_t parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnReport");
    KVN_LOG(LOG_STATE, "Received ACP_SVRAPP_REPORT message");
    CKvnOs::ReportMemory("CKvnServerApp", 'A', reinterpret_cast<uintptr_t>(this), sizeof(*this));
    if (m_pLogMgr)
        CKvnOs::ReportMemory("CLogMgr", 'A', reinterpret_cast<uintptr_t>(m_pLogMgr.get()), sizeof(CLogMgr));
    // The rest of the report belongs to the server manager, which reports on its own thread, so
    // the request is posted on to it and only while that thread runs.
    if (m_pServerMgr && m_pServerMgr->IsRunning())
        m_pServerMgr->PostAcpMessage(ACP_SVRMGR_REPORT, report, parameter);
}

// The word names which of the link's threads answered, for example KV_FROMSVC_THREAD. The link as
// a whole answers separately, through ACP_SVRAPP_INITNOTIFY.
void CKvnServerApp::OnSvcHndlrInitNotify(uintptr_t thread, intptr_t result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrInitNotify");
    KVN_LOG(LOG_STATE, "Received ACP_SVRHNDLR_INITNOTIFY");
    if (m_bServiceMode && m_pSvcHandler)
        m_pSvcHandler->InitNotify(static_cast<uint32_t>(thread), result != 0);
}

void CKvnServerApp::OnSvcHndlrShutNotify(uintptr_t thread, intptr_t result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrShutNotify");
    KVN_LOG(LOG_STATE, "Received ACP_SVRHNDLR_SHUTNOTIFY");
    if (m_bServiceMode && m_pSvcHandler)
        m_pSvcHandler->ShutNotify(static_cast<uint32_t>(thread), result != 0);
}

void CKvnServerApp::OnSvcHndlrServiceReady(uintptr_t, intptr_t record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrServiceReady");
    KVN_LOG(LOG_STATE, "Received ACP_SVCHNDLR_SERVICEREADY");
    HandServiceRecord(&CSvcHandler::ServiceReady, record);
}

void CKvnServerApp::OnSvcHndlrServiceId(uintptr_t, intptr_t record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrServiceId");
    KVN_LOG(LOG_STATE, "Received ACP_SVCHNDLR_SERVICEID");
    HandServiceRecord(&CSvcHandler::ServiceID, record);
}

void CKvnServerApp::OnSvcHndlrServiceStop(uintptr_t, intptr_t record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrServiceStop");
    KVN_LOG(LOG_STATE, "Received ACP_SVCHNDLR_SERVICESTOP");
    HandServiceRecord(&CSvcHandler::ServiceStop, record);
}

void CKvnServerApp::OnSvcHndlrServiceForce(uintptr_t, intptr_t record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrServiceForce");
    KVN_LOG(LOG_STATE, "Received ACP_SVCHNDLR_SERVICEFORCE");
    HandServiceRecord(&CSvcHandler::ServiceForce, record);
}

void CKvnServerApp::OnSvcHndlrServiceStatus(uintptr_t, intptr_t record)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrServiceStatus");
    KVN_LOG(LOG_STATE, "Received ACP_SVCHNDLR_SERVICESTATUS");
    HandServiceRecord(&CSvcHandler::ServiceStatus, record);
}

void CKvnServerApp::OnSvcHndlrServerStatus(uintptr_t status, intptr_t info)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnSvcHndlrServerStatus");
    KVN_LOG(LOG_STATE, "Received ACP_SVCHNDLR_SERVERSTATUS");
    if (m_bServiceMode && m_pSvcHandler)
        m_pSvcHandler->ServerStatus(static_cast<uint32_t>(status), static_cast<uint32_t>(info));
}

void CKvnServerApp::OnLogNotify(uintptr_t hAcp, intptr_t number)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnLogNotify");
    // This form carries a number only; the null says that there is no parameter text.
    // OnLogNotifyEx is the form with one.
    if (m_pMainFrame)
        m_pMainFrame->UpdateServerUI(static_cast<uint32_t>(hAcp), static_cast<uint32_t>(number), nullptr);
}

void CKvnServerApp::OnLogNotifyEx(uintptr_t buffer, intptr_t message)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnLogNotifyEx");
    // The notice is taken before the frame is tested, so its memory is freed even when there is no
    // window left to show it.
    const std::unique_ptr<CAppLogMessage> msg = TakeAppLogNotice(buffer, message);
    if (m_pMainFrame && msg)
        m_pMainFrame->UpdateServerUI(msg->hAcp, msg->number, &msg->parameter);
}

void CKvnServerApp::OnRestartServer(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnRestartServer");
    if (m_pMainFrame)
        m_pMainFrame->RestartServer();
}

void CKvnServerApp::OnUpdateUserCfg(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnUpdateUserCfg");
    // A user's reload request: the configuration manager reads kvuser.dat
    // again (the result is not reported back to the user).
    CConfigMgr* mgr = CConfigMgr::GetConfigMgr();
    if (!mgr) {
        KVN_LOG(LOG_STATE, "No configuration manager running: user configuration not updated.");
        return;
    }
    const bool reloaded = mgr->UpdateActiveUserConfig();
    KVN_LOG(LOG_TRACE, reloaded ? "User configuration reloaded." : "User configuration not reloaded.");
}

void CKvnServerApp::OnUpdateSrvrLogLvl(uintptr_t, intptr_t level)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnUpdateSrvrLogLvl");
    // An operator's change of the server's log level: applied to the program
    // log at once; the stored configuration keeps its own level.
    CConfigMgr* mgr = CConfigMgr::GetConfigMgr();
    if (!mgr) {
        KVN_LOG(LOG_STATE, "No configuration manager running: log level %d not applied.", static_cast<int>(level));
        return;
    }
    mgr->UpdateServerLogLevel(static_cast<uint32_t>(level));
}

void CKvnServerApp::OnMsgBoxNotify(uintptr_t box, intptr_t flag)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::OnMsgBoxNotify");
    // Only a flag of 0 deletes the box; a notice with any other value changes nothing here.
    if (flag == 0)
        CKvnMsgBox::DeleteMsgBox(reinterpret_cast<CKvnMsgBox*>(box));
}

// Frees what a message carries when it is dropped from the queue without its handler running. A
// new message that owns a heap object needs a branch here as well as a handler that frees it.
void CKvnServerApp::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // The returned record is dropped at once, which deletes it and releases a routing buffer. The
    // second test takes a range of ids, so the five service record ids must stay together with
    // SERVICEREADY lowest and SERVICESTATUS highest, and no id without a record may be put between
    // them.
    if (msg.id == ACP_MESSAGE_LOGNOTIFYEX)
        TakeAppLogNotice(msg.wParam, msg.lParam);
    else if (msg.id >= ACP_SVCHNDLR_SERVICEREADY && msg.id <= ACP_SVCHNDLR_SERVICESTATUS)
        delete reinterpret_cast<CSvcRecord*>(msg.lParam);
}

// Also runs after a start that failed at any step, so members may be empty here: smart pointers
// are reset, which does nothing on an empty one, and the others are tested first. The order of the
// steps matters more than their number.
int CKvnServerApp::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CKvnServerApp::ExitInstance");
    if (m_pMainFrame)
        m_pMainFrame->hide();
    m_pMainFrame = nullptr;
    CKvnMsgBox::DeleteMsgBox();
    m_pFrameOwned.reset();
    // The server manager goes first: it waits for its thread, which waits
    // for the other managers' threads, and those read the profile (a host
    // session still starting when a stop ends the program, for one).
    m_pServerMgr.reset();
    // Must follow the server manager's end, since its threads read the profile. InitInstance sets
    // a state before it creates the profile.
    if (m_nState != 0)
        CKvnProfile::DestroyProfile(KV_SERVER_PROFILE);
    StopServerTelephony();
    // Cleared before the handler goes, so that its ending threads are refused by
    // PostAcpMessageToSvcHandler instead of posting to a queue that is no longer served.
    m_bSvcHandlerExists = false;
    m_pSvcHandler.reset();
    m_pLogMgr.reset();
    // An orderly end: the next start keeps no copy of these logs.
    if (m_pRunMarker)
        m_pRunMarker->End();
    // The notifier watches the pipe's read end, so it has to go before Uninstall.
    m_pSignalNotifier.reset();
    kvn::SignalPipe::Uninstall();
    if (m_pInstanceServer) {
        m_pInstanceServer->close();
        m_pInstanceServer.reset();
    }
    // Released after the socket is closed. The other way round, a new server could take the lock
    // and create its own socket at the same path while this one is still removing it.
    m_lock.release();
    m_pOs.reset();
    return m_nExitCode;
}
