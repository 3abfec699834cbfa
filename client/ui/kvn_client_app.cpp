/*
 * Runs the client's main thread: it couples Qt's event loop to the ACP message queue, builds up
 * the program and takes it down again. Run attaches the thread, which calls InitInstance; that
 * finds the base folder, settles the single-instance question and opens the log, and InitWithLog
 * then loads the configuration and creates client manager, window and registry. From then on
 * messages arrive through s_clientAppMap, and those the application does not handle itself go on
 * to the main window. A signal or a closing client leads to the end of the event loop, after which
 * ExitInstance destroys the parts in an order that respects their borrowed pointers.
 */
#include "client/ui/kvn_client_app.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "acp/user_handle_list.h"
#include "basui/kvn_client_profile.h"
#include "basui/kvn_os.h"
#include "basui/ui/fixed_font.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/qt_message_pump.h"
#include "clicom/client_mgr.h"
#include "clicom/client_mgr_thread.h"
#include "clicom/server_comm_handler.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/client_registry.h"
#include "client/editor/client_sheet_pages.h"
#include "client/keyboard_cfg.h"
#include "client/server_descriptor.h"
#include "client/ui/kvn_client_mainframe.h"
#include "config/log_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "consol/console_settings.h"
#include "consol/screen_save.h"
#include "consol/ui/gui_console_starter.h"
#include "device/device_ipc.h"
#include "log/log_file.h"
#include "log/log_mgr.h"
#include "log/trace.h"
#include "platform/signal_pipe.h"
#include "platform/version_block.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

// Set by the constructor and cleared by the destructor, so it is null outside the object's life.
CKvnClientApp* CKvnClientApp::s_pApp = nullptr;

namespace {

constexpr const char* kStars =
    "********************************************************************************";

// Puts the id into the map entry and also into the template argument of OnForward. A handler
// receives just wParam and lParam, so the template argument is how OnForward knows which message
// it has.
#define KVN_ON_FORWARD(id) KVN_ON_MESSAGE(id, CKvnClientApp, OnForward<id>)
// A KVN_ON_MESSAGE entry names a handler of this class; a KVN_ON_FORWARD entry hands the message
// to the main window. A new message that carries an allocated payload needs an owner either way:
// its own handler, or a case in the main window's dispatch and release.
const AcpMessageEntry s_clientAppMap[] = {
    KVN_ON_MESSAGE(ACP_CLIAPP_INITNOTIFY, CKvnClientApp, OnInitNotify),
    KVN_ON_MESSAGE(ACP_CLIAPP_SHUTNOTIFY, CKvnClientApp, OnShutNotify),
    KVN_ON_FORWARD(ACP_CLIAPP_CLOSESESSIONNOTIFY),
    KVN_ON_FORWARD(ACP_CLIAPP_SHUTSERVERNOTIFY),
    KVN_ON_MESSAGE(ACP_CLIAPP_MESSAGESINK, CKvnClientApp, OnMessageSink),
    KVN_ON_FORWARD(ACP_CLIAPP_CLOSECONNECTREQUEST),
    KVN_ON_FORWARD(ACP_CLIAPP_CREATESESSIONNOTIFY),
    KVN_ON_MESSAGE(ACP_CLIAPP_REGSETSERVER, CKvnClientApp, OnRegSetServer),
    KVN_ON_MESSAGE(ACP_CLIAPP_REGDELETESERVER, CKvnClientApp, OnRegDeleteServer),
    KVN_ON_MESSAGE(ACP_CLIAPP_REGSETSESSION, CKvnClientApp, OnRegSetSession),
    KVN_ON_MESSAGE(ACP_CLIAPP_REGDELETESESSION, CKvnClientApp, OnRegDeleteSession),
    KVN_ON_MESSAGE(ACP_CLIAPP_MOVEWINDOW, CKvnClientApp, OnMoveWindow),
    KVN_ON_MESSAGE(ACP_CLIAPP_PRINTSETUP, CKvnClientApp, OnPrintSetup),
    KVN_ON_FORWARD(ACP_MESSAGE_LOGNOTIFY),
    KVN_ON_FORWARD(ACP_MESSAGE_LOGNOTIFYCLIENT),
    KVN_ON_FORWARD(ACP_MESSAGE_LOGNOTIFYEX),
    KVN_ON_FORWARD(ACP_MESSAGE_LOGNOTIFYCLIENTEX),
    KVN_ON_FORWARD(ACP_MESSAGE_SHUTSESSIONNOTIFY),
    KVN_ON_FORWARD(ACP_MESSAGE_SESSIONLOCKED),
    KVN_ON_MESSAGE(ACP_BASUI_MSGBOXNOTIFY, CKvnClientApp, OnMsgBoxNotify),
    KVN_ON_MESSAGE(ACP_BASUI_MSGBOXDELETE, CKvnClientApp, OnMsgBoxDelete),
    KVN_ON_FORWARD(ACP_RESPONSE_DIALBACKCLIENT),
    KVN_ON_FORWARD(ACP_RESPONSE_LOGTRACELEVEL),
    KVN_ON_FORWARD(ACP_REQUEST_KVNPROMPT),
    KVN_ON_FORWARD(ACP_RESPONSE_CONNECTCLIENT),
    KVN_ON_FORWARD(ACP_RESPONSE_LOGINCLIENT),
    KVN_ON_FORWARD(ACP_RESPONSE_FILETRANSFER),
    KVN_ON_FORWARD(ACP_RESPONSE_USEROPERATION),
    KVN_ON_FORWARD(ACP_MESSAGE_SVRSTATUSUPDATE),
    KVN_ON_FORWARD(ACP_MESSAGE_SESSTATUSUPDATE),
    KVN_ON_FORWARD(ACP_MESSAGE_SCRSTATUSUPDATE),
    KVN_ON_FORWARD(ACP_MESSAGE_USRSTATUSUPDATE),
    KVN_ON_FORWARD(ACP_MESSAGE_SESSIONLIST),
    KVN_ON_FORWARD(ACP_MESSAGE_USERLIST),
    KVN_ON_FORWARD(ACP_MESSAGE_KVNMSG),
};
#undef KVN_ON_FORWARD

// Frees what a message carries in wParam when nobody has taken it. The id tells the type behind
// the bare number. The call is static, so it also works while no main window exists.
void ReleasePayload(uint32_t id, uintptr_t wParam)
{
    CKvnClientMainframe::ReleaseAcpPayload(id, wParam);
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CKvnClientApp, CKvnThread, s_clientAppMap)

CKvnClientApp::CKvnClientApp(std::vector<std::string> arguments)
    : m_arguments(std::move(arguments))
{
    // The object lives on the stack of main(), so the end of the thread must not delete it.
    setAutoDelete(false);
    s_pApp = this;
}

CKvnClientApp::~CKvnClientApp()
{
    // Clears the pointer just when it still means this object; a later instance that has replaced
    // it keeps its entry.
    if (s_pApp == this)
        s_pApp = nullptr;
}

bool CKvnClientApp::ParseProductVersion(const std::string& text, int& version)
{
    return kvn::ParseProductVersionText(text, version);
}

// The result is m_nExitCode, not the value exec() returns: a start that fails or ends early has no
// event loop whose code could be returned.
int CKvnClientApp::Run()
{
    m_pPump = std::make_unique<CQtMessagePump>(*this);
    // Runs InitInstance at once; a failed start has ended the thread.
    if (!attachToCurrentThread(m_pPump.get()) || queue().closed())
        return m_nExitCode;
    // Blocks until QCoreApplication::exit is called, by OnShutNotify at an orderly close or by
    // OnSignal when there is no window.
    const int code = QApplication::exec();
    // Leaving Qt's loop does not end the message thread by itself. The quit is put into the queue,
    // and the pump below then works through what is pending and reaches the end of the thread.
    queue().quit(code);
    pumpPending(); // ends the thread: ExitInstance
    return m_nExitCode;
}

// The part of the start that comes before the log, so its failures go to stderr. Each step leans
// on the ones above it: the directories need the base folder, the profile needs the directories,
// and the instance check needs the profile.
bool CKvnClientApp::InitInstance()
{
    // Failure is assumed until the last lines of InitWithLog set 0, so a plain "return false" on
    // the way gives exit code 1. The second start under an enforced single client sets 0 itself,
    // because it has done its work.
    m_nExitCode = 1;
    if (!CKvnOs::InitBaseDirectory()) {
        std::fprintf(stderr, "kvclient: no base folder: run from the bin folder of an installation "
                             "(beside config and logs) or record the installation path\n");
        return false;
    }
    // The local socket meets the server's.
    CDeviceIpc::UseInstallationPipeFolder(CKvnOs::GetBaseDirectory());
    CSysCfg::SetDirectories();
    CUserCfg::SetDirectories();
    CKvnClientConfig::SetDirectories();
    // A first, short load of the profile for one answer: whether a single client is enforced. The
    // answer is copied into a bool because the profile is destroyed again below; InitWithLog loads
    // it anew once the log is there. Without a client profile the cast gives null and nothing is
    // enforced.
    CKvnProfile::InitProfile(KV_CLIENT_PROFILE);
    const auto* profile = dynamic_cast<const CKvnClientProfile*>(s_pProfile);
    const bool enforceSingle = profile && profile->m_bEnforceSingleClient;

    int error = 0;
    switch (m_instance.Acquire(kvn::RuntimeDirectory(), kWindowClass, error)) {
    case kvn::AppInstance::Start::First: {
        std::string why;
        // Listening begins long before the main window is created, so the callback has to test
        // m_pMainFrame. A failure to listen is reported and the start goes on.
        if (!m_instance.Listen([this] {
                KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::ActivateOtherInstance");
                KVN_LOG(LOG_PRIORITY, "Activation requested by another client start.");
                if (m_pMainFrame)
                    m_pMainFrame->BringToFront();
            }, why))
            std::fprintf(stderr, "kvclient: cannot listen on %s: %s\n", m_instance.SocketPath().c_str(), why.c_str());
        break;
    }
    case kvn::AppInstance::Start::Second:
        // Leaves before OpenLog, so this start does not touch the logs of the running client. The
        // profile is destroyed here because the common call after the switch is not reached.
        if (enforceSingle) {
            m_instance.ActivateOther();
            CKvnProfile::DestroyProfile(KV_CLIENT_PROFILE);
            m_nExitCode = 0;
            return false;
        }
        break; // runs beside the first one
    // Without the lock nobody can tell whether another client runs; the start goes on as if alone,
    // even when the profile enforces a single client.
    case kvn::AppInstance::Start::Failed:
        std::fprintf(stderr, "kvclient: no single-instance lock in %s (errno %d)\n", kvn::RuntimeDirectory().c_str(),
                     error);
        break;
    }
    CKvnProfile::DestroyProfile(KV_CLIENT_PROFILE);

    CAcp::InitAcp();
    RegisterAcpMessages();
    InstallClientCatalogue();
    CKvnMsgBox::SetStringLookup(&LoadClientMessage);
    // Gives this thread the destination KVCLIDEST_APP, to which InitWithLog posts the first
    // ACP_CLIAPP_MOVEWINDOW. It has to stand before anything that posts there; ExitInstance takes
    // it back.
    RegisterClientThread(KVCLIDEST_APP, threadId());
    InitSignals();
    if (!OpenLog())
        return false;
    return InitWithLog();
}

// A log that cannot be opened does not stop the client: the result is true in both cases, and
// m_bLogOpen keeps the difference. The manager object stays in place, as InitWithLog uses it to
// apply the log settings.
bool CKvnClientApp::OpenLog()
{
    m_pLogMgr = std::make_unique<CLogMgr>();
    m_bLogOpen = m_pLogMgr->Open(LOGKIND_CLIENT, true, false);
    if (!m_bLogOpen)
        std::fprintf(stderr, "kvclient: the client log could not be opened\n");
    return true;
}

// Fails when the version block cannot be read and also when its product version text does not
// parse into a number. InitWithLog treats both as a damaged executable.
bool CKvnClientApp::GetVersionInfo()
{
    kvn::AppVersionInfo info;
    if (!kvn::ReadAppVersionInfo(info))
        return false;
    m_nFileVersion = info.fileVersion;
    m_strProductVersion = info.productVersion;
    m_strLegalCopyright = info.legalCopyright;
    return ParseProductVersion(m_strProductVersion, m_nProductVersion);
}

// Prints the fields that GetVersionInfo has filled, so it must come after it. The closing line of
// stars is not written here but in InitWithLog, after the keyboard and font lines, which need the
// configuration.
void CKvnClientApp::WriteBanner()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::WriteBanner");
    KVN_LOG(LOG_PRIORITY, "%s", kStars);
    KVN_LOG(LOG_PRIORITY, "KORVANE Client ProductVersion: %s", m_strProductVersion.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE copyright:             %s", m_strLegalCopyright.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE                        %s", "Licensed for the operation of host consoles.");
    KVN_LOG(LOG_PRIORITY, "KORVANE Client FileVersion:    %d", m_nFileVersion);
    KVN_LOG(LOG_PRIORITY, "KORVANE Client Compile Date:   %s   %s", kvn::VersionBuildDate(), kvn::VersionBuildTime());
    KVN_LOG(LOG_PRIORITY, "KORVANE ACP Version:           %d", static_cast<int>(CAcp::GetAcpVersion()));
    KVN_LOG(LOG_PRIORITY, "KORVANE Base Directory:        %s", CKvnOs::GetBaseDirectory().c_str());
}

// The part of the start that needs the log. The order matters: the command line feeds the
// configuration, the configuration and profile feed the console settings, and the client manager,
// window and registry build on these. A false return leaves the exit code at 1.
bool CKvnClientApp::InitWithLog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::InitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CKvnClientApp.", static_cast<int>(threadId()));
    if (!GetVersionInfo()) {
        KVN_LOG(LOG_ERROR, "KORVANE Client executable damaged.  Exiting...");
        return false;
    }
    WriteBanner();
    if (m_pLogMgr)
        m_pLogMgr->MarkBannerEnd();

    m_pCommandLine = std::make_unique<CClientCommandLine>();
    // The pointers borrow the text of m_arguments, so that vector must not change while they are
    // in use. The program name is passed along as the first element.
    std::vector<const char*> argv;
    for (const std::string& a : m_arguments)
        argv.push_back(a.c_str());
    m_pCommandLine->ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    m_bUserIdOnCommandLine = !m_pCommandLine->GetUserId().empty();
    m_bSessionOnCommandLine = !m_pCommandLine->GetSessionName().empty();

    const std::string path = CKvnClientConfig::GetConfigFilePath();
    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(path);
    if (load.openError != 0 || !load.config) {
        // A start-up box before any window: logged (and shown with a display).
        char text[512];
        std::snprintf(text, sizeof text, "Unable to open configuration file %s - reason code: %d", path.c_str(),
                      load.openError);
        KVN_LOG(LOG_ERROR, "%s", text);
        std::fprintf(stderr, "kvclient: %s\n", text);
        // On the offscreen platform nobody could close a modal box, and the process would hang
        // instead of ending.
        if (QGuiApplication::platformName() != "offscreen")
            QMessageBox::critical(nullptr, "KORVANE Client", text);
        return false;
    }
    m_pConfig = std::move(load.config);
    m_pConfig->Init(m_pCommandLine.get());
    CKeyboardCfg keyboard;
    m_pConfig->GetKeyboardCfg(keyboard);
    std::string font;
    m_pConfig->GetSessionFont(font);
    std::string layout;
    // A keyboard type without a layout name is logged as its number, so the line is not left
    // blank.
    if (!KBEnumToLayoutStr(keyboard.m_nKeyboardType, layout))
        layout = std::to_string(keyboard.m_nKeyboardType);
    KVN_LOG(LOG_PRIORITY, "Using Keyboard Layout:           %s", layout.c_str());
    KVN_LOG(LOG_PRIORITY, "Using Session Font:              %s", font.c_str());
    KVN_LOG(LOG_PRIORITY, "%s", kStars);
    // A session font the system does not have: the substitute is logged now.
    InstalledFontFamily(ParseSessionFontName(font).family);

    // The log was opened before the configuration could be read, so its configured settings take
    // effect from here on and not for the lines above.
    CLogCfg log;
    m_pConfig->GetClientLog(log);
    m_pLogMgr->ApplyClientLogConfig(log.ToLogSettingValues());
    // False when the load fails, no profile results or an entry is invalid. The start continues in
    // each case; message 6217 is held back until the window can show it.
    const bool profileOk = CKvnProfile::InitProfile(KV_CLIENT_PROFILE) && s_pProfile &&
                           s_pProfile->GetInvalidEntryCount() == 0;
    m_strSaveDirectory = CKvnOs::GetBaseDirectory() + "/save";
    KVN_LOG(LOG_STATE, "Save directory: %s", m_strSaveDirectory.c_str());

    // Consoles start on this thread's event loop with the client's values
    // of now (the client manager's thread reads only this copy).
    const kvn::consol::ConsoleSettings consoleSettings = kvn::consol::ConsoleSettings::FromClient(
        dynamic_cast<const CKvnClientProfile*>(s_pProfile), m_pConfig.get());
    m_pConsoleStarter = std::make_unique<kvn::consol::CGuiConsoleStarter>(
        [consoleSettings] { return consoleSettings; }, m_pCommandLine->IsBufferDump());
    // Set before the client manager exists, so that the server handlers find a starter from the
    // first connection on.
    CServerCommHandler::SetDefaultConsoleStarter(m_pConsoleStarter->Starter());

    m_pClientMgr = std::make_unique<CClientMgr>(m_pCommandLine.get());
    m_pClientMgr->Init();

    kvn::consol::SetSaveDirectory(m_strSaveDirectory);

    m_pHelp = std::make_unique<CKvnHelp>("kvclient.hlp");
    m_pMainFrame = std::make_unique<CKvnClientMainframe>();
    // On failure the window object is dropped at once, so that the many tests of m_pMainFrame see
    // no half-built window.
    if (!m_pMainFrame->Create(m_pConfig.get())) {
        KVN_LOG(LOG_PRIORITY, "Client mainframe window creation failed. Exiting.");
        m_pMainFrame.reset();
        return false;
    }
    m_pMainFrame->SetCommandLine(m_pCommandLine.get(), m_bUserIdOnCommandLine);
    // A console's Help > About is the application's About command.
    m_pConsoleStarter->SetAboutCommand([this] {
        // ExitInstance destroys the window before the console starter, so this callback and the
        // printer source below can outlive the window and must test for it.
        if (QAction* about = m_pMainFrame ? m_pMainFrame->Action(CKvnClientMainframe::ID_APP_ABOUT) : nullptr)
            about->trigger();
    });
    // Console printing uses the main window's printer, which Print Setup
    // sets up.
    m_pConsoleStarter->SetPrinterSource(
        [this]() -> QPrinter* { return m_pMainFrame ? &m_pMainFrame->GetPrinter() : nullptr; });
    // Catalogue messages raised on this thread reach the window at once.
    ClientMainThreadHandlers handlers;
    // The message arrives as a raw pointer. The window takes it over when there is one; otherwise
    // it must be freed here, or it would leak.
    handlers.onLogNotifyEx = [this](CAcpLogMessageEx* message) {
        if (m_pMainFrame)
            m_pMainFrame->LogNotifyEx(reinterpret_cast<uintptr_t>(message), 0);
        else
            ReleasePayload(ACP_MESSAGE_LOGNOTIFYEX, reinterpret_cast<uintptr_t>(message));
    };
    handlers.onLogNotify = [this](uint32_t hAcp, uint32_t number) {
        if (m_pMainFrame)
            m_pMainFrame->UpdateClientUI(hAcp, number, nullptr);
    };
    // Must precede the LogClientMessageEx calls below, so that messages 6217 and 6215 reach the
    // window.
    SetClientMainThreadHandlers(std::move(handlers));
    if (!profileOk)
        LogClientMessageEx(static_cast<CCommHandler*>(nullptr), 6217, ACP_HSESSION_NONE, "/kvcliprf.txt");

    m_pRegistry = std::make_unique<CClientRegistry>();
    ClientWindowRect rect{-1, -1, -1, -1};
    const int ret = m_pRegistry->Init(*m_pConfig, rect);
    if (ret != 0)
        LogClientMessageEx(static_cast<CCommHandler*>(nullptr), 6215, ACP_HSESSION_NONE, ret);
    // The rectangle started as four times -1, and -1 means "not stored". One missing side is
    // enough to discard it: top 40, left 30, bottom 640 and right -1 give false, and the window
    // keeps its own placement.
    m_pMainFrame->m_bRectLoaded = rect.top != -1 && rect.bottom != -1 && rect.left != -1 && rect.right != -1;
    if (m_pMainFrame->m_bRectLoaded) {
        m_pMainFrame->m_rect = rect;
        m_pMainFrame->m_rectLoaded = rect;
    }
    ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_MOVEWINDOW, 0, 0);

    m_pMainFrame->StartLogRecycleTimer();
    m_pMainFrame->OnKvnClientStart();
    // From here on the start counts as successful, and Run will return 0.
    m_nExitCode = 0;
    return true;
}

// Turns SIGTERM and SIGINT into ordinary events of the Qt loop. OnSignal therefore runs outside
// the signal handler and may log, allocate and use the window, which a handler must not do.
void CKvnClientApp::InitSignals()
{
    if (kvn::SignalPipe::Install({SIGTERM, SIGINT})) {
        m_pSignalNotifier = std::make_unique<QSocketNotifier>(kvn::SignalPipe::ReadFd(), QSocketNotifier::Read);
        // The notifier is also the context object of the connection, so destroying it in
        // ExitInstance ends the calls to OnSignal.
        QObject::connect(m_pSignalNotifier.get(), &QSocketNotifier::activated, m_pSignalNotifier.get(),
                         [this] { OnSignal(); });
    }
}

void CKvnClientApp::OnSignal()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnSignal");
    // The signal has to be taken out of the pipe here: a QSocketNotifier keeps firing while its
    // descriptor has unread data.
    const int signal = kvn::SignalPipe::Take();
    KVN_LOG(LOG_PRIORITY, "Signal %d received: ending the session.", signal);
    // With a window the close takes the normal end-of-session road. Without one there is no
    // session to wind up, and the event loop is simply left.
    if (m_pMainFrame)
        m_pMainFrame->OnQueryEndSession();
    else
        QCoreApplication::exit(0);
}

// Takes the parts down so that users go before what they use. Members may be empty here, since
// resetting an empty unique_ptr does nothing; m_pConfig is tested because a method is called on
// it.
int CKvnClientApp::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::ExitInstance");
    CAcp::ReplaceUserHandleList(nullptr);
    // The handlers lead to the main window, so they are removed before it is destroyed.
    SetClientMainThreadHandlers({});
    // The window goes before the configuration and the command line, as it was given plain
    // pointers to both.
    m_pMainFrame.reset();
    if (m_pConfig)
        m_pConfig->Destroy();
    m_pConfig.reset();
    // The client manager also holds a plain pointer to the command line, so it goes first. The
    // default starter is then withdrawn before the object behind it is destroyed.
    m_pClientMgr.reset();
    CServerCommHandler::SetDefaultConsoleStarter({});
    m_pConsoleStarter.reset();
    m_pCommandLine.reset();
    m_pRegistry.reset();
    UnregisterClientThread(KVCLIDEST_APP, threadId());
    m_pSignalNotifier.reset();
    // Near the end, so that the destructors above can still write to the log.
    m_pLogMgr.reset();
    CKvnProfile::DestroyProfile(KV_CLIENT_PROFILE);
    return m_nExitCode;
}

// For a message that leaves the queue without reaching a handler. Its payload is freed by the same
// rule as in OnForward: by id, from wParam.
void CKvnClientApp::ReleaseQueuedMessage(const kvn::Message& msg)
{
    ReleasePayload(msg.id, msg.wParam);
}

// ---- Handlers -------------------------------------------------------------------

void CKvnClientApp::OnInitNotify(uintptr_t component, intptr_t flag)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnInitNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_INITNOTIFY. kvcid: %d", static_cast<int>(component));
    // The component is used as a bit mask: with bit 1 already set, component 4 makes the mask 5,
    // and OnShutNotify for component 4 brings it back to 1. A notice with flag 0 leaves the mask
    // alone and starts no automatic connects.
    if (flag)
        m_nInitMask |= static_cast<uint32_t>(component);
    KVN_LOG(LOG_PRIORITY, "*****  KORVANE Client Initialization Successful  *****");
    // The automatic connects: the command-line server, and servers with
    // AutoConnect.
    if (m_pMainFrame && component == CClientMgrThread::kComponentId && flag)
        m_pMainFrame->StartAutoConnects();
}

// The counterpart of OnInitNotify, and the place where an orderly close leaves the event loop. A
// notice with flag 0 changes nothing.
void CKvnClientApp::OnShutNotify(uintptr_t component, intptr_t flag)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnShutNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_SHUTNOTIFY. kvcid: %d", static_cast<int>(component));
    if (!flag)
        return;
    m_nInitMask &= ~static_cast<uint32_t>(component);
    if (IsClientClosing()) {
        if (CKvnMsgBox::GetMsgBoxCount() > 0)
            CKvnMsgBox::CancelMsgBox();
        // The window goes after the event loop (a wait of the end-of-session
        // road may still run inside one of its calls).
        if (m_pMainFrame)
            m_pMainFrame->hide();
        // Queued, so that this handler and the calls around it can return first; exec() then ends
        // and Run goes on to ExitInstance, which destroys the window hidden above.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        KVN_LOG(LOG_INFO, "** Thread %d Ending ** CKvnClientApp.", static_cast<int>(threadId()));
    }
    KVN_LOG(LOG_PRIORITY, "*****  KORVANE Client Shutdown Successful  ***********");
}

// Accepts the message and does no more than trace it; it is not passed to the window.
void CKvnClientApp::OnMessageSink(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnMessageSink");
}

void CKvnClientApp::OnRegSetServer(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnRegSetServer");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_REGSETSERVER");
    // The descriptor is borrowed and may be gone by the time the message is handled. The registry
    // is therefore asked about the bare pointer before it is dereferenced.
    auto* server = reinterpret_cast<CServerDescriptor*>(wParam);
    if (m_pRegistry && m_pRegistry->IsKnownServer(server))
        m_pRegistry->RegSetServer(*server);
}

void CKvnClientApp::OnRegDeleteServer(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnRegDeleteServer");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_REGDELETESERVER");
    // Here the message owns the string. Taking it into a unique_ptr first means it is freed even
    // when there is no registry.
    std::unique_ptr<std::string> name(reinterpret_cast<std::string*>(wParam));
    if (m_pRegistry)
        m_pRegistry->RegDeleteServer(std::move(name));
}

void CKvnClientApp::OnRegSetSession(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnRegSetSession");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_REGSETSESSION");
    // Ownership comes with the message as in OnRegDeleteServer, and passes on to the registry if
    // there is one.
    std::unique_ptr<CRegSessionRecord> record(reinterpret_cast<CRegSessionRecord*>(wParam));
    if (m_pRegistry)
        m_pRegistry->RegSetSession(std::move(record));
}

void CKvnClientApp::OnRegDeleteSession(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnRegDeleteSession");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_REGDELETESESSION");
    if (m_pRegistry)
        m_pRegistry->RegDeleteSession();
}

void CKvnClientApp::OnMoveWindow(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnMoveWindow");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_MOVEWINDOW");
    // InitWithLog posts this message instead of showing the window itself, so the window appears
    // once the queue is served. A start that has lost its window by then has nothing to show.
    if (!m_pMainFrame)
        return;
    m_pMainFrame->show();
    m_pMainFrame->PlaceWhenShown();
    m_pMainFrame->update();
}

void CKvnClientApp::OnPrintSetup(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnPrintSetup");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIAPP_PRINTSETUP");
    if (!m_pMainFrame)
        return;
    m_pMainFrame->BringToFront();
    // The dialog works on the main window's own printer, which the consoles print with too. Qt
    // stores accepted choices in that object, so the result of exec() is not needed and nothing is
    // printed here.
    QPrintDialog dialog(&m_pMainFrame->GetPrinter(), m_pMainFrame.get());
    dialog.exec();
}

void CKvnClientApp::OnMsgBoxNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnMsgBoxNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_BASUI_MSGBOXNOTIFY");
    // Just lParam 0 asks for the box to be deleted; with another value the box stays alive. A null
    // wParam is ignored.
    if (lParam == 0 && wParam)
        CKvnMsgBox::DeleteMsgBox(reinterpret_cast<CKvnMsgBox*>(wParam));
}

void CKvnClientApp::OnMsgBoxDelete(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnMsgBoxDelete");
    KVN_LOG(LOG_TRACE, "Received ACP_BASUI_MSGBOXDELETE");
    if (m_pMainFrame)
        m_pMainFrame->OnMsgBoxDelete(wParam, lParam);
}

// Common handler of the KVN_ON_FORWARD entries, made once for each id.
template <uint32_t Id>
void CKvnClientApp::OnForward(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientApp::OnForward");
    // A true result means that the window has handled the message and its payload is no longer our
    // concern. With no window, or a false result, the payload is freed here, so it must not be
    // freed by a dispatch that returns false.
    if (!m_pMainFrame || !m_pMainFrame->DispatchAcpMessage(Id, wParam, lParam)) {
        KVN_LOG(LOG_TRACE, "Received %s", ::GetAcpMessageName(Id));
        ReleasePayload(Id, wParam);
    }
}
