/*
 * Opens each configured serial line and serves its callers one after another. The assistant reads
 * the configured lines, then opens a device and starts a listen thread for each. A thread accepts
 * a caller, posts its device to the manager for a handler to be made, and sleeps until that call
 * ends, because handler and listener share one device. Threads report their start and end by
 * posted messages carrying their own address. A stop sets the shared event first and then wakes
 * the threads, which leave their loops by themselves.
 */
#include "svrcom/client_serial_asst.h"

#include "acp/acp_ids.h"
#include "basui/server_state.h"
#include "config/serial_cfg.h"
#include "device/device_serial.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "svrcom/client_serial_comm_handler.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/comm_mgr.h"

#include <algorithm>

KVN_IMPLEMENT_THREAD_CLASS(CCommSerialListenThread)

namespace {

constexpr uint32_t kMsgHandle = 0x0FFF;
constexpr uint32_t kMsgSerialFailed = 18200;

} // namespace

// Milliseconds between closing a cancelled line and opening it again; a stop cuts the pause short.
uint32_t CCommSerialListenThread::s_nReopenPauseMs = 2000;

// ---------------------------------------------------------------------------
// The listen thread

CCommSerialListenThread::CCommSerialListenThread()
{
    // A started thread object frees itself when it ends. StartSerialListeningThreads deletes one
    // by hand only when CreateThread failed.
    setAutoDelete(true);
}

// The whole listening work runs inside this call, and both paths return false. The start is
// reported either way, with 1 for a listener that has its device and 0 for one without, so that
// each configured line yields one start notice.
bool CCommSerialListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommSerialListenThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CCommSerialListenThread.", GetThreadId());
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    CDeviceSerial* device = m_pDevice;
    m_pDevice = nullptr; // the assistant's: released there
    if (!device) {
        KVN_LOG(LOG_ERROR, "No CDeviceSerial device object exists for this Serial listening thread.");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_SERIALASST_INITNOTIFY, self, 0);
        return false;
    }
    KVN_LOG(LOG_TRACE, "Client Serial listening device at %p is listening on port: %d", static_cast<void*>(this),
            device->GetPort());
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_SERIALASST_INITNOTIFY, self, 1);
    // The start notice is posted before this wait, so the manager hears from the listener even
    // while the server is still starting.
    WaitForServerStart(m_stopEvent.get());
    AcceptLoop(*device);
    // Closes the line but does not release it: the reference belongs to the assistant, which gives
    // it up in RemoveListenerDevice.
    device->Close();
    return false;
}

// Each round handles one call. When a call ends normally the line stays open and the next round
// accepts on it; when blocking was cancelled without a stop, the line is closed, left alone for
// the pause and reopened. A stop, a failed accept or a failed reopen ends the loop, and with it
// the thread.
void CCommSerialListenThread::AcceptLoop(CDeviceSerial& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommSerialListenThread::AcceptLoop");
    const int port = device.GetPort();
    for (;;) {
        // A failed accept ends the listener whatever its cause; the last error only chooses the
        // log text.
        if (!device.Accept()) {
            if (device.m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
                KVN_LOG(LOG_TRACE, "SerialAccept returned. Blocking cancelled. Exiting thread");
            else
                KVN_LOG(LOG_TRACE, "SerialAccept failed. Exiting thread. nLastError: %d", device.m_nLastError.load());
            return;
        }
        // The server may have begun to stop while this thread was blocked in Accept, so the caller
        // is dropped before a handler is asked for.
        if (IsServerStopping()) {
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from serial client on port: %d",
                    port);
            device.Close();
            return;
        }
        KVN_LOG(LOG_TRACE, "SerialAccept succeeded.  Client connection in progress on port: %d", port);
        // The handler shares the line; the assistant's reference keeps it
        // while the message waits.
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_SERIALASST_STARTCOMMHANDLER, reinterpret_cast<uintptr_t>(&device), 1);
        KVN_LOG(LOG_STATE, "Entering WaitForDisconnect on port: %d", port);
        // Accepting again before the call ends would put two users on one line. A stop also ends
        // this wait, through SignalDisconnect.
        device.WaitForDisconnect();
        // Read after the wait, since the stop may be what ended it. Either sign is enough: the
        // server's state or the assistant's stop event.
        const bool stopping = IsServerStopping() || (m_stopEvent && m_stopEvent->isSet());
        if (device.m_nLastError != KV_DEVICE_CANCEL_BLOCKING && !stopping) {
            KVN_LOG(LOG_TRACE, "Device last error: 0x%x", device.m_nLastError.load());
            continue;
        }
        if (stopping) {
            KVN_LOG(LOG_TRACE, "Blocking cancelled, server shutdown in progress");
            return;
        }
        KVN_LOG(LOG_TRACE, "Blocking cancelled but server shutdown not in progress");
        device.Close();
        // Waiting on the stop event instead of sleeping lets a stop during the pause end the
        // thread at once. Without an event there is no pause.
        if (m_stopEvent && m_stopEvent->wait(s_nReopenPauseMs))
            return;
        if (!device.Open()) {
            KVN_LOG(LOG_ERROR, "Failed to reopen serial device for listening port: %d, rc: 0x%x", port,
                    device.m_nLastError.load());
            return;
        }
        KVN_LOG(LOG_TRACE, "Serial reopen successful for listening port: %d", port);
    }
}

// The posted address tells the receiver which listener ended. The object frees itself, so it may
// be gone by the time the message is handled.
int CCommSerialListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommSerialListenThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CCommSerialListenThread.", GetThreadId());
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_SERIALASST_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return CKvnThread::ExitInstance();
}

// ---------------------------------------------------------------------------
// The assistant

CClientSerialAsst::CClientSerialAsst(CCommMgr& mgr)
    : CClientListenAsst(mgr, "CClientSerialAsst", "Serial", KV_COMMASST_SERIAL)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::CClientSerialAsst");
}

CClientSerialAsst::~CClientSerialAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::~CClientSerialAsst");
    // A listener still running (the manager is deleted without its stop)
    // keeps its line: it may still use it.
    m_stopEvent->set();
    // Only lines that RemoveListenerDevice has not taken out are still listed. They are woken as
    // in a normal stop, but their references are deliberately not released.
    for (CDeviceSerial* device : m_listDevices) {
        device->CancelBlocking();
        device->SignalDisconnect();
        KVN_LOG(LOG_ERROR, "Serial listening device %p left to its running listen thread.",
                static_cast<void*>(device));
    }
}

// Resets the counters and copies the configured lines; no line is opened yet. Having no registered
// configuration or no serial lines is not an error: the list stays empty and the result is true.
bool CClientSerialAsst::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::Init");
    m_bInitialized = false;
    m_bInitSystem = false;
    m_bShutSystem = false;
    m_nFailedInitNotify = 0;
    m_nSucceededInitNotify = 0;
    {
        // A throwaway device tests whether serial support starts at all; its scope ends before the
        // lines are read.
        CDeviceSerial probe;
        if (!probe.Init()) {
            KVN_LOG(LOG_ERROR, "Serial environment initialization failed. nLastError: %d", probe.m_nLastError.load());
            return false;
        }
    }
    KVN_LOG(LOG_TRACE, "Serial environment initialization succeeded");
    const CConfiguredClients* clients = CConfiguredClients::GetRegistered();
    const int count = clients ? clients->TotalSerials() : 0;
    KVN_LOG(LOG_STATE, "Number of Serial clients configured: %d", count);
    m_arrLines.clear();
    for (int i = 0; i < count; ++i) {
        CClientSerialCfg line;
        if (!clients->GetSerial(i, line))
            continue;
        KVN_LOG(LOG_STATE, "Retrieved Serial client %d. Port: %d", i,
                line.m_pSerialCfg ? static_cast<int>(line.m_pSerialCfg->m_nComPort) : 0);
        m_arrLines.push_back(line);
    }
    // Counts the lines actually read, not those configured: if one of three cannot be read, two
    // start notices are expected.
    m_nConfiguredListeners = static_cast<int>(m_arrLines.size());
    m_nRemainingNotify = m_nConfiguredListeners;
    return true;
}

bool CClientSerialAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::InitSystem");
    if (!BeginInitSystem())
        return false;
    LogListenersStarted(StartSerialListeningThreads());
    return true;
}

// A line that fails is logged and reported, and the loop goes on with the next. The result is true
// even if no line opened, so failures show only in the notices.
bool CClientSerialAsst::StartSerialListeningThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::StartSerialListeningThreads");
    KVN_LOG(LOG_STATE, "Number of configured Serial listeners to be started: %d", m_nConfiguredListeners);
    for (const CClientSerialCfg& line : m_arrLines) {
        const CSerialCfg settings = line.m_pSerialCfg ? *line.m_pSerialCfg : CSerialCfg();
        const int port = static_cast<int>(settings.m_nComPort);
        auto* device = new CDeviceSerial;
        KVN_LOG(LOG_STATE, "Configured serial listener. dwCommPort: %d eParity: %d dwBaudRate: %d", port,
                static_cast<int>(settings.m_nParity), static_cast<int>(settings.m_nBaudRate));
        KVN_LOG(LOG_STATE, "Attempting serial listener open. dwCommPort: %d", port);
        CCommSerialListenThread* thread = nullptr;
        if (device->Init() && device->Open(port)) {
            KVN_LOG(LOG_TRACE, "SerialOpen successful for listening port %d", port);
            // The data and stop bits are passed as digit characters: 8 data bits become '8'.
            device->SetConfig(static_cast<int>(settings.m_nBaudRate),
                              static_cast<char>('0' + settings.m_nDataBits % 10),
                              static_cast<char>('0' + settings.m_nStopBits % 10),
                              CDeviceSerial::ParityLetter(static_cast<int>(settings.m_nParity)));
            if (settings.m_bJournal) {
                KVN_LOG(LOG_TRACE, "Starting journal for port: %d", port);
                device->StartJournal();
            }
            thread = new CCommSerialListenThread;
            // Created suspended, because InitInstance takes m_pDevice as soon as it runs and would
            // report a failure if it were not yet set.
            if (!thread->CreateThread(true)) {
                delete thread;
                thread = nullptr;
            }
        }
        // Reached when Init, Open or CreateThread failed. No thread will report for this line, so
        // the failure notice is posted here with no listener address.
        if (!thread) {
            KVN_LOG(LOG_ERROR, "Failed to open serial device for port %d", port);
            ::LogServerMessage(kMsgSerialFailed, kMsgHandle);
            device->Release();
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_SERIALASST_INITNOTIFY, 0, 0);
            continue;
        }
        thread->m_pDevice = device;
        thread->m_stopEvent = m_stopEvent;
        // Listed before the thread resumes, because StartCommHandler refuses a device that is not
        // in the list.
        m_listDevices.push_back(device);
        AddListener(thread);
        thread->ResumeThread();
    }
    if (m_nListenerThreads == 0)
        KVN_LOG(LOG_STATE, "No Serial listener threads started. InitNotifying to SerialAsst");
    return true;
}

bool CClientSerialAsst::ShutSystemListenerThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::ShutSystemSerialListenerThreads");
    if (m_listDevices.empty()) {
        KVN_LOG(LOG_TRACE, "No Serial client listeners exist");
        return true;
    }
    // Set before the wake-ups, so that a woken listener sees the stop and returns instead of
    // pausing and reopening its line. The threads are not waited for here, and the lines stay
    // listed.
    m_stopEvent->set();
    // Wakes a listener waiting for a caller and one waiting for a call's end.
    for (CDeviceSerial* device : m_listDevices) {
        device->CancelBlocking();
        device->SignalDisconnect();
    }
    return true;
}

// The index must lie within m_listDevices. Later entries move down by one, so an index taken
// before this call may no longer fit.
void CClientSerialAsst::RemoveListenerDevice(size_t index)
{
    CDeviceSerial* device = m_listDevices[index];
    device->Close();
    // The handler of the line's last call may still hold it.
    device->Release();
    m_listDevices.erase(m_listDevices.begin() + static_cast<std::ptrdiff_t>(index));
}

// Any device that is not a listed serial line, null included, gets no handler and the result
// false.
bool CClientSerialAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::StartCommHandler");
    auto* serial = dynamic_cast<CDeviceSerial*>(device);
    // Only a line of this assistant: the line's own reference keeps it.
    if (!serial || std::find(m_listDevices.begin(), m_listDevices.end(), serial) == m_listDevices.end()) {
        KVN_LOG(LOG_ERROR, "No listening serial line given for a serial connection.");
        return false;
    }
    return StartSerialCommHandler(serial);
}

// The handler works on the listener's own device, not on a new one. Once passed to the manager it
// is neither kept nor deleted here.
bool CClientSerialAsst::StartSerialCommHandler(CDeviceSerial* device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialAsst::StartSerialCommHandler");
    auto* handler = new CClientSerialCommHandler(device, m_mgr.GetHandlerClock());
    KVN_LOG(LOG_STATE, "CClientSerialCommHandler created at %p", static_cast<void*>(handler));
    m_mgr.StartClientCommHandler(handler);
    return true;
}
