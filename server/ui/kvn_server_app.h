#pragma once
// CKvnServerApp: the application object of kvserver. Its thread is the
// program's main thread: it owns the main window, the log manager and the
// server manager, starts the server at once and decides, from the start and
// stop answers of the server manager (and of the service link when running
// as the service), whether the process stays up stopped, restarts the server
// or ends. Its messages are served from the Qt event loop, also while a
// modal box runs.
#include "server/server_app_state.h"
#include "server/ui/svc_link.h"
#include "basui/kvn_thread.h"
#include "basui/server_state.h"
#include "platform/descriptor_limit.h"
#include "platform/single_instance.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CKvnOs;
class CKvnHelp;
class CKvnServerMainframe;
class CLogMgr;
class CQtMessagePump;
class CRunMarker;
class CServerMgrLink;
class CSvcHandler;
class QLocalServer;
class QSocketNotifier;

// Component ids of the start and stop answers the application waits for.
enum : uint32_t {
    KVCID_APP_SVRMGR = 0x2,
    KVCID_APP_SVCHANDLER = 0x20000000,
};

// Application states.
enum : int {
    APP_STATE_INIT = 1,         // start-up begun
    APP_STATE_READY = 2,        // console, streams and name table ready
    APP_STATE_STARTABLE = 3,    // main window and server manager exist
    APP_STATE_STARTING = 4,
    APP_STATE_RUNNING = 5,
    APP_STATE_STOPPING = 6,
    APP_STATE_STOPPED = 8,      // stopped after a stop; startable again
};

// Status words of ACP_SVCHNDLR_SERVERSTATUS.
enum : uint32_t {
    SVR_STARTING = 2,
    SVR_RUNNINGOK = 3,
    SVR_RUNNINGERR = 4,
    SVR_CLOSING = 5,
    SVR_STOPPING = 6,
    SVR_STOPPED = 7,
    SVR_FAILED = 8,
};

class CKvnServerApp final : public CKvnThread, public ISvcHandlerOwner {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // The window class; also the name of the local socket through which a
    // second start finds the running server.
    static constexpr const char* kWindowClass = "KvnServerClass";
    static constexpr const char* kServiceName = "KVN_Primary";

    CKvnServerApp();
    ~CKvnServerApp() override;

    // Runs the program on the calling (main) thread, inside a QApplication:
    // start-up, event loop, clean-up. Returns the process's exit code.
    int Run();

    static CKvnServerApp* Instance() { return s_pApp; }
    // The program's main raised the descriptor limit; the start logs it.
    static void SetDescriptorLimit(const kvn::DescriptorLimit& limit);
    // Posts to the application's thread; false when it does not run.
    static bool PostToApp(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0);

    // Service mode: the service KVN_Primary is in any state but stopped.
    static bool IsRunningAsService();
    // No display to show windows on (or the service): Qt's offscreen
    // platform is used and message boxes are only logged.
    static bool NeedsOffscreen(bool serviceMode);

    bool GetVersionInfo();
    bool ActivatePrevInstance();
    bool RegisterWindowClass();
    // Waits up to ms for the server manager's thread to end, then ends the
    // process (exit code 0).
    [[noreturn]] void FastShutdown(uint32_t ms);
    // Any thread: posts to the main thread while the service handler
    // exists; false (logged) otherwise.
    bool PostAcpMessageToSvcHandler(uint32_t id, uintptr_t wParam, intptr_t lParam) override;
    // The service link's stop and fast-stop requests (main thread).
    void OnServiceStopRequest() override;
    void OnServiceForceRequest(uint32_t ms) override;

    // "a, b, c, d" -> ((a * 10000 + b * 100 + c) * 1000 + d); false unless
    // the text holds exactly four numbers.
    static bool ParseProductVersion(const std::string& text, int& version);
    // 30000 ms and 8000 ms for every host session.
    static uint32_t SlowShutdownTime(int hostSessions);
    // The line on standard output once the server serves: the start's
    // errors when there were any, what its listeners serve on, its log.
    static std::string ServingLine(int errors, const std::vector<std::string>& endpoints, const std::string& log);

    int GetState() const { return m_nState; }
    void SetState(int state);
    // A start that ended before every component had started. Without a
    // display the process ends (exit code 1) once the service, when there
    // is one, has been told; with one the window stays, stopped.
    void OnStartFailed();
    bool IsServiceMode() const { return m_bServiceMode; }
    bool IsHeadless() const { return m_bHeadless; }
    CServerMgrLink* GetServerMgr() const { return m_pServerMgr.get(); }
    CKvnServerMainframe* GetMainFrame() const { return m_pMainFrame; }

    // Process-wide flags read by the server's threads.
    // The close flag is the server core's, so its threads see the same one.
    static bool IsCloseRequested() { return ::IsCloseRequested(); }
    static void SetCloseRequested(bool on) { ::SetCloseRequested(on); }
    static bool IsConsoleClose() { return s_bConsoleClose; }
    // The flag itself lives in basui/server_state.h, where components read it.
    static bool IsServerStopping() { return ::IsServerStopping(); }
    static void SetServerStopping(bool on) { ::SetServerStopping(on); }
    static bool IsStopRequestedByService() { return s_bStopRequestedByService; }
    static void SetStopRequestedByService(bool on) { s_bStopRequestedByService = on; }

    // The version block's values.
    static int s_nProductVersion;
    int m_nFileVersion = 0;
    std::string m_strProductVersion;
    std::string m_strLegalCopyright;

    // Thread messages (the message map).
    void OnInitNotify(uintptr_t component, intptr_t result);
    void OnShutNotify(uintptr_t component, intptr_t result);
    void OnNameNotify(uintptr_t, intptr_t);
    void OnUpdateSvrStatus(uintptr_t hAcp, intptr_t hUser);
    void OnMessageSink(uintptr_t, intptr_t) {}
    void OnReInitSvrStatus(uintptr_t row, intptr_t);
    void OnStopSvcHandler(uintptr_t, intptr_t);
    void OnReport(uintptr_t report, intptr_t parameter);
    void OnSvcHndlrInitNotify(uintptr_t, intptr_t);
    void OnSvcHndlrShutNotify(uintptr_t, intptr_t);
    void OnSvcHndlrServiceReady(uintptr_t, intptr_t record);
    void OnSvcHndlrServiceId(uintptr_t, intptr_t record);
    void OnSvcHndlrServiceStop(uintptr_t, intptr_t record);
    void OnSvcHndlrServiceForce(uintptr_t, intptr_t record);
    void OnSvcHndlrServiceStatus(uintptr_t, intptr_t record);
    void OnSvcHndlrServerStatus(uintptr_t status, intptr_t info);
    void OnLogNotify(uintptr_t hAcp, intptr_t number);
    void OnLogNotifyEx(uintptr_t, intptr_t message);
    void OnRestartServer(uintptr_t, intptr_t);
    void OnUpdateUserCfg(uintptr_t, intptr_t);
    void OnUpdateSrvrLogLvl(uintptr_t, intptr_t level);
    void OnMsgBoxNotify(uintptr_t box, intptr_t flag);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;

private:
    bool InitSingleInstance();
    // The folder of the server's pipes: KVN_PIPE_DIR when set, else the
    // base folder's "pipes" (made 0755 when missing); every pipe device
    // of the process uses it.
    void InitPipeFolder();
    void InitConsole();
    // One line each on standard output: the server serves (and on what),
    // and a start told of has stopped.
    void AnnounceServing(int errors);
    void AnnounceStopped();
    // Keeps the server log of a run that did not end in order (see CRunMarker),
    // then opens the logs.
    bool OpenLog();
    // The start-up steps after the log is open.
    bool InitWithLog();
    void WriteBanner();
    void LogDescriptorLimit();
    // Names, once, the accounts beside the server's own in the base
    // folder's group: they may use the client pipe and read the logs.
    void LogBaseFolderGroup();
    void OnConsoleSignal();
    // Names each invalid entry of the server profile (read before the log
    // was open) by line and keyword; the parameter of message 1202, which
    // names the profile by its full path and, for a profile that gave no
    // setting, what the start did with it.
    std::string LogProfileProblems();
    // Removes the temporary copies that configuration saves killed halfway
    // left in the configuration folder.
    void RemoveStrayConfigCopies();
    // A failed start without a display: SVR_FAILED to the service, then the
    // link's stop, whose end ends the process.
    void EndServiceLinkAfterFailedStart();
    void ExitApplication(const char* reason);
    void OnActivateRequest();
    // Hands a received service record to the handler, or frees it.
    void HandServiceRecord(bool (CSvcHandler::*handler)(CSvcRecord*), intptr_t record);

    static CKvnServerApp* s_pApp;
    static std::optional<kvn::DescriptorLimit> s_descriptorLimit; // set by main only
    static bool s_bConsoleClose;
    static bool s_bStopRequestedByService;

    int m_nState = 0;
    bool m_bServiceMode = false;
    bool m_bHeadless = false;
    bool m_bProfileOk = false;
    bool m_bSecondInstance = false;
    bool m_bResultBannerWritten = false;
    bool m_bStartFailed = false;
    bool m_bServingAnnounced = false; // standard output told that the server serves
    uint32_t m_dwComponentFlags = 0;
    uint32_t m_dwExpectedFlags = KVCID_APP_SVRMGR;
    int m_nInitErrors = 0;
    int m_nExitCode = 0;
    std::time_t m_tStart = 0;
    // Why the start was refused before the server was started (a damaged
    // server profile); empty otherwise.
    std::string m_strStartRefusal;

    kvn::SingleInstanceLock m_lock;
    std::unique_ptr<CQtMessagePump> m_pPump;
    std::unique_ptr<QLocalServer> m_pInstanceServer;
    std::unique_ptr<QSocketNotifier> m_pSignalNotifier;
    std::unique_ptr<CKvnOs> m_pOs;
    std::unique_ptr<CLogMgr> m_pLogMgr;
    // This run's mark, removed at the end; what the start found of the run
    // before, for the log.
    std::unique_ptr<CRunMarker> m_pRunMarker;
    std::vector<std::string> m_runNotes;
    std::unique_ptr<CServerMgrLink> m_pServerMgr;
    // Service mode only; created and deleted on the main thread, its
    // existence read by the link's threads.
    std::unique_ptr<CSvcHandler> m_pSvcHandler;
    std::atomic<bool> m_bSvcHandlerExists{false};
    std::unique_ptr<CKvnHelp> m_pHelp;
    std::unique_ptr<CKvnServerMainframe> m_pFrameOwned;
    CKvnServerMainframe* m_pMainFrame = nullptr;
};
