#pragma once
// CKvnService: the service host's one process-wide object. This file holds
// its frame: identity, the mode of the command line, the parameters of the
// service's key and of its Parameters key (read at start and again on the
// user control 129), the host log's settings, installation, removal and the
// version report, the event records and the debug output. The service
// control layer and the key store are handed in, so tests run it on the
// layer's in-process fake and a temporary store.
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/key_store.h"
#include "platform/process_handle.h"
#include "platform/service_manager.h"
#include "svrsvc/status_popup.h"

#include <memory>
#include <thread>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kvn::svc {

inline constexpr const char* kServiceName = "KVN_Primary";
inline constexpr const char* kDisplayName = "Velmar KORVANE Service";
// The service's own key, its Parameters and its event source.
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\KVN_Primary";
inline constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\KVN_Primary\\Parameters";
inline constexpr const char* kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KVN_Primary";

// Event ids of the host's message table.
enum : uint32_t {
    EVMSG_INSTALLED = 0x40000064,
    EVMSG_REMOVED = 0x40000065,
    EVMSG_NOTREMOVED = 0x40000066,
    EVMSG_CTRLHANDLERNOTINSTALLED = 0x40000067,
    EVMSG_FAILEDINIT = 0x40000068,
    EVMSG_STARTED = 0x40000069,
    EVMSG_BADREQUEST = 0x4000006A,
    EVMSG_DEBUG = 0x4000006B,
    EVMSG_STOPPED = 0x4000006C,
    EVMSG_RESTARTLIMIT = 0x4000006D,
};

// Registers the texts of the host's event ids with the event sink.
void RegisterServiceMessages();

// The ten values of the Parameters key, with their defaults.
struct ServiceParameters {
    std::string logFileName;
    uint32_t logTraceLevel = 1;
    uint32_t logRecycleInterval = 7;
    uint32_t logMaxSize = 50;
    uint32_t activateLogging = 1;
    uint32_t appendLog = 0;
    uint32_t popupOff = 0;
    uint32_t eventLogLevel = 1;
    uint32_t shutdownOption = 0;
    uint32_t recoveryOption = 1;
};

// The values of the service key the host reads.
struct ServiceKeyValues {
    uint32_t start = 0;
    uint32_t type = 0;
    uint32_t errorControl = 0;
    std::string imagePath;
    std::string objectName;
};

// The configured level index (CLogFile::SetLevel) of a LogTraceLevel: 0 to
// 5 select PRIORITY to STATE, any other value ERROR.
int TraceLevelToLevelIndex(uint32_t logTraceLevel);

// The fixed pauses of the run, in ms; tests shorten them.
struct ServicePauses {
    uint32_t afterInit = 300;       // end of Init
    uint32_t afterTerminate = 1000; // old servers ended
    uint32_t beforeLaunch = 10000;  // environment built
    uint32_t shutdown = 3000;       // STOP or FORCE sent
    uint32_t endOfRun = 1000;       // every pipe thread ended
    uint32_t poll = 1000;           // the run's wait looks after the server's ID
    uint32_t restart = 1000;        // between runs
    uint32_t serverStop = 12000;    // the launched server's own end, once the run is over
    uint32_t serverTerm = 5000;     // its end after SIGTERM, and after SIGKILL
};

// The most restarts of the server in a row: the count returns to 0 once a
// server has run kRestartWindow (from its SVR_RUNNINGOK or SVR_RUNNINGERR
// to its end).
inline constexpr int kMaxServerRestarts = 5;
inline constexpr std::chrono::minutes kRestartWindow{10};
// The longest a launched server may take, from its launch, to send its ID
// message; one that ends or stays silent sooner did not start.
inline constexpr std::chrono::seconds kServerIdLimit{60};

} // namespace kvn::svc

class CDeviceIpc;

namespace kvn::svc {

class CKvnService {
public:
    enum class Mode { None, Service, Version, Install, Uninstall };

    // programPath: the program's own full path (the image the service runs).
    // out: where the program's standard output goes.
    CKvnService(std::string programPath, KeyStore& keys, scm::ServiceLayer& layer, std::FILE* out = stdout,
                ServicePauses pauses = {});
    virtual ~CKvnService();
    CKvnService(const CKvnService&) = delete;
    CKvnService& operator=(const CKvnService&) = delete;

    // The pauses of the program (3000 ms after a mode); tests shorten them.
    void SetSleep(std::function<void(uint32_t ms)> sleep) { m_sleep = std::move(sleep); }
    // The clock the run measures the server's start and its time running
    // on (the steady clock unless a test hands in its own); before the
    // service starts.
    void SetClock(Clock& clock);
    void Sleep(uint32_t ms) const;

    // Only the first argument counts, compared without regard to case.
    bool ParseCommandLine(int argc, char** argv);
    Mode GetMode() const { return m_eMode; }

    // Reads the service key (printing four of its values) and the
    // Parameters key; false when the Parameters key cannot be opened, the
    // values held before then stay.
    bool GetServiceParameters();
    // GetServiceParameters at program start. Values found damaged are not
    // taken for the defaults: the initialisation fails with event
    // 0x40000068, which names the file they are kept in.
    bool InitService();
    // Writes the host log's full path as LogFileName.
    bool StoreLogFileName();
    // Opens the host log through the log manager with the parameters'
    // switches and applies level, size and recycle interval; at program
    // start also stores the log's path.
    bool ApplyLogSettings(bool atProgramStart);

    bool IsInstalled();
    bool Install();
    bool Uninstall();
    bool Version();
    // Runs the dispatcher; its result (ERROR_OK once the service stopped).
    uint32_t StartService();

    // One event record of the source "KVN_Primary" with up to three strings.
    void ReportServiceEvent(uint16_t type, uint32_t eventId, const char* text1 = nullptr,
                            const char* text2 = nullptr, const char* text3 = nullptr);
    // One line "[KVN_Primary](<thread>): <text>" on standard error, the
    // whole line cut to 1024 bytes.
    void DebugMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // A copy: a user control rereads the parameters on the control thread
    // while the run reads them on its own.
    ServiceParameters Parameters() const;
    const ServiceKeyValues& KeyValues() const { return m_keyValues; }
    const std::string& ProgramPath() const { return m_strProgramPath; }
    // The last error of the latest install or removal.
    uint32_t LastError() const { return m_nLastError; }
    // The exit code held in the status record (the program's exit code).
    uint32_t ExitCode() const { return m_status.win32ExitCode; }

    // The control handler, on the dispatcher's thread: 20 log, action and
    // event by the control, then the status record reported.
    void Handler(uint32_t control);
    // Reports a state; the thread's last error stays for the caller on a
    // failure.
    bool SetStatus(uint32_t state);
    uint32_t CurrentState();

protected:
    // The service main routine the dispatcher runs on a new thread.
    virtual void ServiceMain();
    // Ends the current run (the stop and shut-down controls).
    virtual bool Shutdown(bool force);
    bool OnStop();
    bool OnShutdown() { return Shutdown(false); }
    bool OnUserControl(uint32_t code);
    // Reads the parameters again and re-applies the log settings (code 129).
    bool ReinitService();
    // Reports the status record as it stands.
    bool ReportStatus();

    // The run (service main thread).
    bool Init();
    bool InitServer();
    bool InitSvrListen();
    bool Run();
    bool StartServer();
    // Ends the old servers of this installation before a launch.
    virtual void TerminateOldServers();
    // Starts bin/kvserver with the environment block: a handle on the
    // started process, none when it could not be started.
    virtual std::unique_ptr<ProcessHandle> Launch(const std::vector<std::string>& environment);
    // The watch's thread, once the server's process ended.
    void ServerProcessEnded(uint64_t run);
    // A server still silent kServerIdLimit after its launch did not start:
    // it is ended and the run with it.
    void CheckServerId();
    // At the service's end: the launched server still running gets the
    // grace time, then SIGTERM, then SIGKILL.
    void EndLaunchedServer();
    // Ends the watch on the latest launched process and joins its thread.
    void EndServerWatch();
    // Before a launch: joins the pipe threads of the runs before, all
    // ended or cancelled, and forgets their connections.
    void JoinEndedServerThreads();
    // At a loss that finds no restart left.
    void ReportRestartLimit();
    void WaitForEndOfRun();
    // Ends the run's wait (the status popup's end, result 1).
    void EndPopup();
    void SetPopupStatus(uint32_t status);

public:
    // The server's connection failed: restart the server or stop the
    // service, by RecoveryOption. Any thread.
    bool ServerConnectionLost();
    // Writes one message to the newest server connection.
    bool SendMessageToServer(const std::vector<uint8_t>& message);
    int IncrementThreadCounter();
    int DecrementThreadCounter();
    // The status popup's status (0 to 9) last shown, and the popup.
    uint32_t PopupStatus() const { return m_popup.LastStatus(); }
    const CStatusPopup& Popup() const { return m_popup; }
    int RestartCount() const { return m_nRestarts.load(); }
    int ConnectionsAccepted() const { return m_nAccepted.load(); }

protected:
    // What the run knows of the server it launched, under m_runLock.
    struct RunServer {
        uint64_t run = 0; // the launch's number
        std::shared_ptr<ProcessHandle> process;
        TimePoint launchedAt{};
        std::weak_ptr<CDeviceIpc> connection; // its one admitted connection
        bool connected = false;
        bool idReceived = false;
        bool running = false; // SVR_RUNNINGOK or SVR_RUNNINGERR, since its last SVR_STARTING
        bool failed = false;  // SVR_FAILED
        std::optional<TimePoint> runningSince; // its first SVR_RUNNINGOK or SVR_RUNNINGERR
        bool ended = false;   // the end of this run's server was taken
    };
    // Admits a connection of the launched server (its process, not yet
    // connected, not ended); the run it belongs to.
    bool AdmitServer(const std::shared_ptr<CDeviceIpc>& connection, uint64_t& run);
    // Takes the end of the run's server once: false when it was taken
    // already or the run is over. What the server had said goes to facts.
    bool TakeServerEnd(uint64_t run, RunServer& facts);
    // Notes what the server said on its connection (the run's only).
    void NoteServer(uint64_t run, const std::function<void(RunServer&)>& note);

    void SvrListenThread();
    void SvrServiceThread(std::shared_ptr<CDeviceIpc> connection, uint64_t run);
    bool OpenListener();
    // Cancels the listener and every connection, then joins the pipe
    // threads (the end of the service).
    void EndPipeThreads();

    KeyStore& m_keys;
    scm::ServiceLayer& m_layer;
    std::FILE* m_pOut;
    std::string m_strProgramPath;
    Mode m_eMode = Mode::None;
    mutable std::mutex m_paramsLock;
    ServiceParameters m_params; // under m_paramsLock
    ServiceKeyValues m_keyValues;
    uint32_t m_nLastError = 0;
    // Written by the service main and the handler, each on its own thread,
    // under m_statusLock.
    scm::Status m_status;
    std::atomic<scm::ServiceStatusHandle> m_hStatus{0};
    std::mutex m_statusLock;
    std::function<void(uint32_t ms)> m_sleep;
    Clock* m_pClock = &DefaultClock();

    ServicePauses m_pauses;
    // Run flags: written under m_shutdownLock (or by the one thread owning
    // the decision), read by polling from every thread.
    std::atomic<bool> m_bContinueRunning{false};
    std::atomic<bool> m_bShuttingDown{false}; // set by the first stop, never cleared
    std::atomic<bool> m_bShutdownByServer{false};
    std::atomic<bool> m_bRestartRequested{false};
    std::atomic<int> m_nRestarts{0};
    std::atomic<int> m_nAccepted{0};
    CStatusPopup m_popup;
    std::atomic<uint32_t> m_nSvrSvcVersion{0};
    std::recursive_mutex m_shutdownLock;
    std::mutex m_counterLock;
    int m_nThreads = 0;
    Event m_evAllThreadsExited{true};
    Event m_evPopupEnd{true};
    // The listener, the newest connection and every open one (so a stop
    // cancels them all), under m_pipeLock; writes under m_sendLock.
    std::mutex m_pipeLock;
    std::shared_ptr<CDeviceIpc> m_pListen;
    std::shared_ptr<CDeviceIpc> m_pSvrPipe;
    std::vector<std::weak_ptr<CDeviceIpc>> m_connections;
    std::vector<std::thread> m_threads; // the listener's
    // The pipe thread of each admitted server; those of the runs before are
    // joined before each launch, so restarts without end keep none.
    std::vector<std::thread> m_serverThreads;
    std::mutex m_sendLock;
    bool m_bRegistered = false;

    // Wakes the run's wait when the clock is moved by hand.
    class ClockWake final : public ClockListener {
    public:
        explicit ClockWake(Event& event)
            : m_event(event)
        {
        }
        void clockAdvanced() override { m_event.set(); }

    private:
        Event& m_event;
    };
    Event m_evWake{false};
    ClockWake m_clockWake{m_evWake};
    std::mutex m_runLock;
    RunServer m_server; // under m_runLock
    // Waits for the end of the latest launched process (service main thread).
    std::thread m_watchThread;
};

} // namespace kvn::svc
