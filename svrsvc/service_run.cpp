// The service's run: ServiceMain, the run loop with its restarts, the
// server's launch and the watch on its process, the stop, the recovery
// decision, and the pipe threads that greet and follow the server over
// "KVSVRSVC_PIPE".
#include "svrsvc/kvn_service.h"

#include "basui/kvn_os.h"
#include "device/accept_pause.h"
#include "device/device_ipc.h"
#include "log/log_levels.h"
#include "log/trace.h"
#include "platform/event_log.h"
#include "platform/message_queue.h"
#include "platform/sys_error.h"
#include "svrsvc/server_launch.h"
#include "svrsvc/svc_pipe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iterator>

#include <sys/stat.h>

extern char** environ;

namespace kvn::svc {

CKvnService::~CKvnService()
{
    EndPipeThreads();
    EndServerWatch();
    m_pClock->removeListener(&m_clockWake);
}

void CKvnService::ServiceMain()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::ServiceMain");
    DebugMessage("Entering CKvnService::ServiceMain()");
    DebugMessage("Service name: %s", kServiceName);
    KVN_LOG(LOG_TRACE, "Service name: %s", kServiceName);
    {
        std::lock_guard<std::mutex> g(m_statusLock);
        m_status.currentState = scm::SERVICE_START_PENDING;
    }
    m_hStatus = m_layer.RegisterServiceCtrlHandler(kServiceName, [this](uint32_t control) { Handler(control); });
    if (m_hStatus == 0) {
        ReportServiceEvent(scm::EVENTLOG_ERROR_TYPE, EVMSG_CTRLHANDLERNOTINSTALLED);
        return;
    }
    KVN_LOG(LOG_STATE, "RegisterServiceCtrlHandler completed with rc: %d", 0);
    if (Init()) {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(m_statusLock);
                m_status.win32ExitCode = 0;
                m_status.checkPoint = 0;
                m_status.waitHint = 0;
            }
            KVN_LOG(LOG_STATE, "Calling the Run function...");
            Run();
            // A stop asked for meanwhile wins over a restart.
            if (m_bRestartRequested && !m_bShuttingDown) {
                if (m_nRestarts < kMaxServerRestarts) {
                    ++m_nRestarts;
                    KVN_LOG(LOG_TRACE, "Initiating a server restart.  Server restart count: %d", m_nRestarts.load());
                    Sleep(m_pauses.restart);
                    continue;
                }
                ReportRestartLimit();
            }
            KVN_LOG(LOG_STATE, "Exiting the bContinueRunning loop...");
            break;
        }
    }
    // Nothing of the run may outlive the service: the listener and any
    // connection left (the sixth loss, a failed start) end here, and so
    // does the server it launched.
    EndPipeThreads();
    EndLaunchedServer();
    SetStatus(scm::SERVICE_STOPPED);
}

void CKvnService::ReportRestartLimit()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::ReportRestartLimit");
    char text[128];
    std::snprintf(text, sizeof text, "The KORVANE server ended %d times without running %d minutes; the service stops.",
                  m_nRestarts.load() + 1, static_cast<int>(kRestartWindow.count()));
    KVN_LOG(LOG_PRIORITY, "%s", text);
    ReportServiceEvent(scm::EVENTLOG_ERROR_TYPE, EVMSG_RESTARTLIMIT, text);
}

bool CKvnService::Init()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::Init");
    // One desktop only, the user's own: bound once, it never changes.
    KVN_LOG(LOG_TRACE, "Process desktop: %s", "Default");
    KVN_LOG(LOG_STATE, "CurrentDesktop: %s PreviousDesktop: %s", "Default", "Default");
    KVN_LOG(LOG_TRACE, "Desktop not changed. Does not need rebinding.");
    const char* failed = nullptr;
    uint32_t error = 0;
    if (!SetStatus(scm::SERVICE_START_PENDING)) {
        error = scm::ERROR_NOT_ACTIVE;
        KVN_LOG(LOG_ERROR, "SetStatus error: %d", static_cast<int>(error));
        failed = "SetStatus failed. nLastError: %d/n";
    } else if (!InitServer()) {
        error = static_cast<uint32_t>(KeyStore::LastError());
        KVN_LOG(LOG_ERROR, "InitServer error: %d", static_cast<int>(error));
        failed = "InitServer failed. nLastError: %d/n";
    } else if (!InitSvrListen()) {
        error = static_cast<uint32_t>(errno);
        KVN_LOG(LOG_ERROR, "InitSvrListen error: %d", static_cast<int>(error));
        failed = "InitSvrListen failed. nLastError: %d/n";
    }
    if (failed) {
        ReportServiceEvent(scm::EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
        {
            std::lock_guard<std::mutex> g(m_statusLock);
            m_status.win32ExitCode = error;
        }
        SetStatus(scm::SERVICE_STOPPED);
        std::fprintf(m_pOut, failed, static_cast<int>(error));
        return false;
    }
    Sleep(m_pauses.afterInit);
    DebugMessage("Exiting CKvnService::Init()");
    return true;
}

bool CKvnService::InitServer()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::InitServer");
    if (!m_keys.KeyExists(KeyRoot::Machine, "SOFTWARE\\VELMAR\\KORVANE")) {
        KVN_LOG(LOG_ERROR, "KORVANE registry access error. nRet: %d", KeyStore::LastError());
        return false;
    }
    m_bRegistered = m_keys.KeyExists(KeyRoot::Machine, KVN_PRODUCT_KEY);
    return true;
}

bool CKvnService::OpenListener()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::InitSvrListen");
    std::error_code ec;
    if (std::filesystem::create_directories(CDeviceIpc::GetPipeFolder(), ec))
        ::chmod(CDeviceIpc::GetPipeFolder().c_str(), 0755);
    auto listen = std::make_shared<CDeviceIpc>();
    listen->Init();
    if (!listen->SetConfig(DEVICE_MODE_SERVER, kServicePipeName) || !listen->Open()) {
        KVN_LOG(LOG_ERROR, "Server listen pipe open failed. nLastError: 0x%x",
                static_cast<unsigned>(listen->m_nLastError.load()));
        return false;
    }
    std::lock_guard<std::mutex> g(m_pipeLock);
    m_pListen = std::move(listen);
    return true;
}

bool CKvnService::InitSvrListen()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::InitSvrListen");
    if (!OpenListener())
        return false;
    // Counted in before it runs, so a run's wait never sees zero early.
    IncrementThreadCounter();
    std::lock_guard<std::mutex> g(m_pipeLock);
    m_threads.emplace_back([this] { SvrListenThread(); });
    return true;
}

bool CKvnService::Run()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::Run");
    {
        // A stop is never forgotten: once asked for (between two runs, for
        // one), no further run begins.
        std::lock_guard<std::recursive_mutex> g(m_shutdownLock);
        if (m_bShuttingDown) {
            KVN_LOG(LOG_STATE, "The service is stopping: no further run");
            return false;
        }
        m_bContinueRunning = true;
    }
    m_evPopupEnd.reset();
    ReportServiceEvent(scm::EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED);
    if (m_bRestartRequested) {
        m_bRestartRequested = false;
        SetPopupStatus(kPopupRestarting);
    } else {
        SetStatus(scm::SERVICE_RUNNING);
    }
    TerminateOldServers();
    Sleep(m_pauses.afterTerminate);
    if (!StartServer()) {
        KVN_LOG(LOG_ERROR, "StartServer failed");
        return false;
    }
    WaitForEndOfRun();
    KVN_LOG(LOG_STATE, "Exiting desktop binding loop");
    if (m_bRestartRequested) {
        KVN_LOG(LOG_STATE, "Not waiting for AllThreadsExited because server restart requested.");
    } else {
        m_evAllThreadsExited.wait();
        KVN_LOG(LOG_STATE, "Back from wait for AllThreadsExited, about to sleep for 1 second.");
    }
    Sleep(m_pauses.endOfRun);
    return true;
}

void CKvnService::TerminateOldServers()
{
    std::string bin;
    if (CKvnOs::GetBinDirectory(bin))
        CKvnOs::TerminateProcessInstances(bin + "/kvserver", CKvnOs::ProcessMatch::FullPath);
}

bool CKvnService::StartServer()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::StartServer");
    const std::vector<std::string> block = ConstructEnvironment(environ);
    Sleep(m_pauses.beforeLaunch);
    // A stop during the pause launches nothing: a server started now would
    // find the listener gone.
    if (m_bShuttingDown)
        return true;
    EndServerWatch(); // the previous server's: ended, or ended before this launch
    {
        // Its handle, cancelled now, names no server of the service any
        // more: a launch that fails leaves none for the service's end to
        // wait for and signal.
        std::lock_guard<std::mutex> g(m_runLock);
        m_server.process.reset();
    }
    {
        // Only the server launched now hears from the service.
        std::lock_guard<std::mutex> g(m_pipeLock);
        m_pSvrPipe.reset();
    }
    JoinEndedServerThreads();
    std::shared_ptr<ProcessHandle> process;
    uint64_t run = 0;
    {
        // Held through the launch: the server's connection, however quick,
        // is admitted once its process is known.
        std::lock_guard<std::mutex> g(m_runLock);
        process = Launch(block);
        KVN_LOG(LOG_ERROR, "::StartServer: KvServer.exe started");
        if (!process)
            return false;
        run = m_server.run + 1;
        m_server = RunServer{};
        m_server.run = run;
        m_server.process = process;
        m_server.launchedAt = m_pClock->now();
    }
    // The server is not this process's child (it is started through a
    // second fork): its end is seen on its pidfd.
    m_watchThread = std::thread([this, process, run] {
        if (process->WaitForEnd(kWaitForever))
            ServerProcessEnded(run);
    });
    return true;
}

void CKvnService::ServerProcessEnded(uint64_t run)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::ServerProcessEnded");
    {
        std::lock_guard<std::mutex> g(m_runLock);
        // A connected server's end shows on its pipe, after what it said
        // last (SVR_FAILED, for one).
        if (run != m_server.run || m_server.ended || m_server.connected)
            return;
        m_server.ended = true;
    }
    if (!m_bShuttingDown)
        KVN_LOG(LOG_ERROR, "KORVANE server start failed: the server ended before it connected to the service pipe");
    ServerConnectionLost();
}

void CKvnService::CheckServerId()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::CheckServerId");
    std::shared_ptr<ProcessHandle> process;
    std::shared_ptr<CDeviceIpc> connection;
    {
        std::lock_guard<std::mutex> g(m_runLock);
        if (!m_server.process || m_server.ended || m_server.idReceived
            || m_pClock->now() - m_server.launchedAt < kServerIdLimit)
            return;
        m_server.ended = true;
        process = m_server.process;
        connection = m_server.connection.lock();
    }
    if (!m_bShuttingDown)
        KVN_LOG(LOG_ERROR, "KORVANE server start failed: the server sent no ID message within %d s",
                static_cast<int>(kServerIdLimit.count()));
    // Hung in its start: ended here, its connection with it.
    process->Signal(SIGKILL);
    if (connection)
        connection->CancelBlocking();
    ServerConnectionLost();
}

void CKvnService::EndLaunchedServer()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::EndLaunchedServer");
    std::shared_ptr<ProcessHandle> process;
    {
        std::lock_guard<std::mutex> g(m_runLock);
        process = m_server.process;
    }
    if (process && !process->WaitForEnd(0)) {
        // Asked to stop (STOP or FORCE) with the service, or closing by
        // itself: its own end first, then the signals.
        const int pid = static_cast<int>(process->Pid());
        KVN_LOG(LOG_TRACE, "Waiting up to %u ms for the KORVANE server (process %d) to end", m_pauses.serverStop, pid);
        if (!process->WaitForEnd(m_pauses.serverStop)) {
            KVN_LOG(LOG_ERROR, "The KORVANE server (process %d) did not end within %u ms of the service's end: sending SIGTERM",
                    pid, m_pauses.serverStop);
            process->Signal(SIGTERM);
            if (!process->WaitForEnd(m_pauses.serverTerm)) {
                KVN_LOG(LOG_ERROR, "The KORVANE server (process %d) did not end on SIGTERM: sending SIGKILL", pid);
                process->Signal(SIGKILL);
                if (!process->WaitForEnd(m_pauses.serverTerm))
                    KVN_LOG(LOG_ERROR, "The KORVANE server (process %d) did not end on SIGKILL", pid);
            }
        }
    }
    EndServerWatch();
}

void CKvnService::JoinEndedServerThreads()
{
    // Every run before this launch ended: its pipe thread took the end
    // itself, or its connection was cancelled when the end was taken.
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> g(m_pipeLock);
        ended.swap(m_serverThreads);
    }
    for (std::thread& t : ended)
        t.join();
    std::lock_guard<std::mutex> g(m_pipeLock);
    std::erase_if(m_connections, [](const std::weak_ptr<CDeviceIpc>& weak) { return weak.expired(); });
}

void CKvnService::EndServerWatch()
{
    std::shared_ptr<ProcessHandle> process;
    {
        std::lock_guard<std::mutex> g(m_runLock);
        process = m_server.process;
    }
    if (process)
        process->Cancel();
    if (m_watchThread.joinable())
        m_watchThread.join();
}

bool CKvnService::AdmitServer(const std::shared_ptr<CDeviceIpc>& connection, uint64_t& run)
{
    const std::optional<int32_t> pid = connection->GetPeerPid();
    std::lock_guard<std::mutex> g(m_runLock);
    if (!pid || !m_server.process || *pid != m_server.process->Pid() || m_server.connected || m_server.ended)
        return false;
    m_server.connected = true;
    m_server.connection = connection;
    run = m_server.run;
    return true;
}

bool CKvnService::TakeServerEnd(uint64_t run, RunServer& facts)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::TakeServerEnd");
    bool startsOver = false;
    {
        std::lock_guard<std::mutex> g(m_runLock);
        if (run != m_server.run || m_server.ended)
            return false;
        m_server.ended = true;
        facts = m_server;
        // A server that ran the whole window ended as one that crashes
        // once a month: the count of restarts in a row starts over.
        startsOver = m_server.runningSince && m_pClock->now() - *m_server.runningSince >= kRestartWindow;
    }
    if (startsOver && m_nRestarts > 0) {
        KVN_LOG(LOG_TRACE, "The KORVANE server ran %d minutes or more: the server restart count returns to 0",
                static_cast<int>(kRestartWindow.count()));
        m_nRestarts = 0;
    }
    return true;
}

void CKvnService::NoteServer(uint64_t run, const std::function<void(RunServer&)>& note)
{
    std::lock_guard<std::mutex> g(m_runLock);
    if (run == m_server.run)
        note(m_server);
}

std::unique_ptr<ProcessHandle> CKvnService::Launch(const std::vector<std::string>& environment)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::Launch");
    std::string bin;
    CKvnOs::GetBinDirectory(bin);
    const std::string path = bin + "/kvserver";
    KVN_LOG(LOG_TRACE, "Launching %s", path.c_str());
    const std::string refusal = LaunchRefusal(path, ::geteuid());
    if (!refusal.empty()) {
        KVN_LOG(LOG_ERROR, "CreateProcess failed for %s  LastError: %d (%s)", path.c_str(), EACCES, refusal.c_str());
        return nullptr;
    }
    const std::time_t now = std::time(nullptr);
    char stamp[32] = {};
    if (const std::tm* local = std::localtime(&now))
        std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", local);
    KVN_LOG(LOG_TRACE, "Server process launch time: %s", stamp);
    int error = 0;
    std::unique_ptr<ProcessHandle> process = LaunchProgram(path, environment, error);
    if (!process) {
        KVN_LOG(LOG_ERROR, "CreateProcess failed for %s  LastError: %d", path.c_str(), error);
        return nullptr;
    }
    KVN_LOG(LOG_TRACE, "CreateProcess succeeded for %s ", path.c_str());
    return process;
}

void CKvnService::WaitForEndOfRun()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::WaitForEndOfRun");
    const auto goesOn = [this] { return m_bContinueRunning && !m_bRestartRequested; };
    // No other desktop than the user's own: the popup is never shown, and
    // its dialog loop is a wait its end releases. Either way the wait
    // looks after the launched server's ID, each poll and each move of a
    // test's clock.
    const bool popup = Parameters().popupOff == 0 && goesOn();
    if (popup)
        KVN_LOG(LOG_STATE, "Creating KVSVC_DIALOG");
    Event* const events[] = {&m_evPopupEnd, &m_evWake};
    while (goesOn()) {
        CheckServerId();
        if (!goesOn() || Event::WaitAny(events, m_pauses.poll) == 0)
            break;
    }
    if (popup)
        KVN_LOG(LOG_STATE, "Received %d from ::DialogBox", 1);
}

void CKvnService::EndPopup()
{
    m_evPopupEnd.set();
}

void CKvnService::SetPopupStatus(uint32_t status)
{
    m_popup.UpdateDialogStatus(status);
}

bool CKvnService::Shutdown(bool force)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::Shutdown");
    std::lock_guard<std::recursive_mutex> g(m_shutdownLock);
    KVN_LOG(LOG_TRACE, "%s", m_bShutdownByServer ? "Service shutdown requested by KORVANE server"
                                                 : "Service shutdown requested by SCM");
    if (m_bShuttingDown) {
        KVN_LOG(LOG_STATE, "Shutdown already in progress. Exiting");
        return true;
    }
    m_bContinueRunning = false;
    m_bShuttingDown = true;
    bool result = false;
    if (!m_bShutdownByServer)
        result = SendMessageToServer(BuildStopMessage(force));
    KVN_LOG(LOG_STATE, "Entering shutdown sleep");
    Sleep(m_pauses.shutdown);
    KVN_LOG(LOG_STATE, "Exiting shutdown sleep");
    {
        // Every open connection, not only the newest, so no thread stays
        // blocked.
        std::lock_guard<std::mutex> p(m_pipeLock);
        if (m_pListen)
            m_pListen->CancelBlocking();
        for (const auto& weak : m_connections) {
            if (auto connection = weak.lock())
                connection->CancelBlocking();
        }
    }
    EndPopup();
    return result;
}

bool CKvnService::ServerConnectionLost()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::ServerConnectionLost");
    if (Parameters().recoveryOption != 1) {
        KVN_LOG(LOG_PRIORITY, "Shutting down the service per the KORVANE Server Recovery Option.");
        Shutdown(false);
    } else if (m_bShuttingDown) {
        KVN_LOG(LOG_TRACE, "Ignoring Restart Server option because the service is shutting down.");
    } else {
        KVN_LOG(LOG_PRIORITY, "Restarting the server per the KORVANE Server Recovery Option.");
        m_bRestartRequested = true;
        EndPopup();
    }
    return true;
}

bool CKvnService::SendMessageToServer(const std::vector<uint8_t>& message)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::SendMessageToServer");
    std::lock_guard<std::mutex> g(m_sendLock);
    KVN_LOG(LOG_STATE, "msglen: %d", static_cast<int>(message.size()));
    std::shared_ptr<CDeviceIpc> pipe;
    {
        std::lock_guard<std::mutex> p(m_pipeLock);
        pipe = m_pSvrPipe;
    }
    if (!pipe) {
        KVN_LOG(LOG_ERROR, "Server pipe not open. Message not sent");
        return false;
    }
    WriteServiceMessage(*pipe, message);
    return true;
}

int CKvnService::IncrementThreadCounter()
{
    std::lock_guard<std::mutex> g(m_counterLock);
    const int count = ++m_nThreads;
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::IncrementThreadCounter");
    KVN_LOG(LOG_TRACE, "Number of active worker threads incremented to %d", count);
    m_evAllThreadsExited.reset();
    return count;
}

int CKvnService::DecrementThreadCounter()
{
    std::lock_guard<std::mutex> g(m_counterLock);
    const int count = --m_nThreads;
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::DecrementThreadCounter");
    KVN_LOG(LOG_TRACE, "Number of active worker threads decremented to %d", count);
    if (count == 0) {
        KVN_LOG(LOG_STATE, "Signalling AllThreadsExited event");
        m_evAllThreadsExited.set();
    }
    return count;
}

void CKvnService::SvrListenThread()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "::SvrListenThread");
    KVN_LOG(LOG_TRACE, "Beginning listen for KORVANE server");
    bool reopened = false;
    CAcceptPause pause("the service pipe");
    for (;;) {
        if (m_bShuttingDown) {
            KVN_LOG(LOG_TRACE, "Exiting ServerListen thread due to stopping condition");
            break;
        }
        std::shared_ptr<CDeviceIpc> listen;
        {
            std::lock_guard<std::mutex> g(m_pipeLock);
            listen = m_pListen;
        }
        std::shared_ptr<CDeviceIpc> connection(listen->Accept());
        KVN_LOG(LOG_TRACE, "ServerListenAccept returned. nLastError: 0x%x", static_cast<unsigned>(listen->m_nLastError.load()));
        if (connection) {
            pause.Accepted();
            // Only the process the service launched is its server; any
            // other of the account (a probe, a second server) is closed
            // and changes nothing.
            uint64_t run = 0;
            if (!AdmitServer(connection, run)) {
                const std::optional<int32_t> pid = connection->GetPeerPid();
                KVN_LOG(LOG_ERROR, "Service pipe: connection of process %d refused: it is not the server this service launched",
                        pid ? static_cast<int>(*pid) : -1);
                continue;
            }
            KVN_LOG(LOG_PRIORITY, "Accepted connection from KORVANE server");
            KVN_LOG(LOG_TRACE, "Total number server connections accepted: %d", ++m_nAccepted);
            IncrementThreadCounter();
            std::lock_guard<std::mutex> g(m_pipeLock);
            m_pSvrPipe = connection;
            m_connections.push_back(connection);
            if (m_bShuttingDown)
                connection->CancelBlocking();
            m_serverThreads.emplace_back([this, connection, run] { SvrServiceThread(connection, run); });
            continue;
        }
        if (listen->m_nLastError == KV_DEVICE_CANCEL_BLOCKING) {
            KVN_LOG(LOG_TRACE, "ServerListen thread cancel blocking has occurred");
            break;
        }
        if (!m_bShuttingDown && pause.RideOut(*listen))
            continue;
        KVN_LOG(LOG_ERROR, "ServerListen thread error occurred, rc: 0x%x", static_cast<unsigned>(listen->m_nLastError.load()));
        // Without a listener no restarted server could ever connect: open
        // it again once, else stop the service.
        if (!reopened && !m_bShuttingDown && OpenListener()) {
            reopened = true;
            continue;
        }
        Shutdown(false);
        break;
    }
    DecrementThreadCounter();
}

void CKvnService::SvrServiceThread(std::shared_ptr<CDeviceIpc> connection, uint64_t run)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "::SvrServiceThread");
    KVN_LOG(LOG_TRACE, "Sending KVSVC_SVCTOSVR_READY");
    // Each thread reads only its own connection.
    bool ok = SendMessageToServer(BuildReadyMessage());
    ServiceRecord buffer;
    while (ok) {
        if (ReadMessageFromServer(*connection, buffer) == 0) {
            if (connection->m_nLastError == kErrBrokenPipe || connection->m_nLastError == KV_DEVICE_CONNECTION_CLOSED)
                KVN_LOG(LOG_ERROR, "Connection lost on KORVANE Server pipe");
            else
                KVN_LOG(LOG_ERROR, "Error detected on KORVANE Server pipe. nLastError: 0x%x ",
                        static_cast<unsigned>(connection->m_nLastError.load()));
            break;
        }
        const AcpSvcMsgHdr hdr = ServiceHeader(buffer);
        if (hdr.type == KVSVC_SVRTOSVC_ID) {
            KVN_LOG(LOG_TRACE, "Received KVSVC_SVRTOSVC_ID");
            const ServerId id = ReadServerId(buffer);
            KVN_LOG(LOG_STATE, "nSvrSvcVersion: %d dwFlags: 0x%x nConnectRet: %d", static_cast<int>(id.version),
                    id.flags, static_cast<int>(id.connectRet));
            m_nSvrSvcVersion = id.version;
            NoteServer(run, [](RunServer& server) { server.idReceived = true; });
            SetPopupStatus(SVR_STARTING);
            SendMessageToServer(BuildIdMessage());
        } else if (hdr.type == KVSVC_SVRTOSVC_STATUS) {
            KVN_LOG(LOG_STATE, "Received KVSVC_SVRTOSVC_STATUS");
            const ServerStatus status = ReadServerStatus(buffer);
            KVN_LOG(LOG_STATE, "eStatus: %d dwinfo: %d", static_cast<int>(status.status), static_cast<int>(status.info));
            static const char* const kReceived[] = {
                "Received SVR_UNKNOWN status from server",  "Received SVR_BOUND status from server",
                "Received SVR_STARTING status from server", "Received SVR_RUNNINGOK status from server",
                "Received SVR_RUNNINGERR status from server", "Received SVR_CLOSING status from server",
                "Received SVR_STOPPING status from server", "Received SVR_STOPPED status from server",
                "Received SVR_FAILED status from server",
            };
            if (status.status > SVR_FAILED)
                continue;
            KVN_LOG(LOG_TRACE, "%s", kReceived[status.status]);
            // The server's start is over once it reports SVR_RUNNINGOK or
            // SVR_RUNNINGERR; a start it begins again (SVR_STARTING) is not.
            const TimePoint now = m_pClock->now();
            NoteServer(run, [&](RunServer& server) {
                if (status.status == SVR_RUNNINGOK || status.status == SVR_RUNNINGERR) {
                    server.running = true;
                    if (!server.runningSince)
                        server.runningSince = now;
                } else if (status.status == SVR_STARTING) {
                    server.running = false;
                } else if (status.status == SVR_FAILED) {
                    server.failed = true;
                }
            });
            SetPopupStatus(status.status);
            if (status.status == SVR_CLOSING) {
                RunServer facts;
                TakeServerEnd(run, facts); // its end is the service's
                m_bShutdownByServer = true;
                Shutdown(false);
                DecrementThreadCounter();
                KVN_LOG(LOG_PRIORITY, "Exiting KORVANE server service thread");
                return;
            }
        }
    }
    // The end of the server's connection is the end of its run, unless the
    // run ended otherwise already (no ID in time: the host cut it).
    RunServer facts;
    if (TakeServerEnd(run, facts)) {
        // A server that ends before its start is over did not start (a
        // configuration it cannot read, for one): said here, since nothing
        // else in this log would; it counts as any end does.
        if (!facts.running && !m_bShuttingDown)
            KVN_LOG(LOG_ERROR, facts.failed ? "KORVANE server start failed: the server reported SVR_FAILED and ended"
                                            : "KORVANE server start failed: the server ended before it reported running");
        // A READY that cannot be sent is a lost server too: restarted, or
        // the service stopped, never forgotten while the service reports
        // RUNNING.
        ServerConnectionLost();
    }
    KVN_LOG(LOG_PRIORITY, "Exiting KORVANE server service thread");
    DecrementThreadCounter();
}

void CKvnService::EndPipeThreads()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_pipeLock);
        if (m_pListen)
            m_pListen->CancelBlocking();
        for (const auto& weak : m_connections) {
            if (auto connection = weak.lock())
                connection->CancelBlocking();
        }
    }
    // A thread may still start another while it runs: take until none.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_pipeLock);
            threads.swap(m_threads);
            std::move(m_serverThreads.begin(), m_serverThreads.end(), std::back_inserter(threads));
            m_serverThreads.clear();
        }
        if (threads.empty())
            break;
        for (std::thread& t : threads)
            t.join();
        threads.clear();
    }
    std::lock_guard<std::mutex> g(m_pipeLock);
    m_pSvrPipe.reset();
    m_pListen.reset();
    m_connections.clear();
}

} // namespace kvn::svc
