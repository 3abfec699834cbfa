/*
 * Runs a listen thread for each configured modem and passes answered calls to connection handlers.
 * Init collects the modems and InitSystem starts a thread with its device for each. The threads
 * report their start, calls and end as posted messages, which leaves the assistant's lists to the
 * manager's thread. Listener and handler share one device: the listener answers, posts it, waits
 * until the handler has taken it, and waits for the call to end before it opens the line again.
 */
#include "svrcom/client_modem_asst.h"

#include "acp/acp_ids.h"
#include "basui/server_state.h"
#include "device/device_modem.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "svrcom/client_modem_comm_handler.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/comm_mgr.h"

#include <algorithm>
#include <cstring>

KVN_IMPLEMENT_THREAD_CLASS(CCommModemListenThread)

namespace {

constexpr uint32_t kMsgHandle = 0x0FFF;
constexpr uint32_t kMsgModemFailed = 19200;
// The start report's sender when no modem is configured.
constexpr uintptr_t kNoModemsSender = 1;

} // namespace

// ---------------------------------------------------------------------------
// The listen thread

CCommModemListenThread::CCommModemListenThread()
{
    setAutoDelete(true);
}

bool CCommModemListenThread::IsStopping() const
{
    // Without a stop event only the server's own state counts.
    return IsServerStopping() || (m_stopEvent && m_stopEvent->isSet());
}

// Does the thread's whole work and returns false on each path, also after a normal end. Each path
// posts one start report, which the assistant's countdown depends on.
bool CCommModemListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommModemListenThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CCommModemListenThread.", GetThreadId());
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    CDeviceModem* device = m_pDevice;
    m_pDevice = nullptr; // the assistant's: released there
    if (!device) {
        KVN_LOG(LOG_ERROR, "No CDeviceModem device exists for the Modem listening thread");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_MODEMASST_INITNOTIFY, self, 0);
        return false;
    }
    if (!device->Open()) {
        KVN_LOG(LOG_ERROR, "Modem listening device open failed. nLastError: 0x%x", device->m_nLastError.load());
        device->Close();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_MODEMASST_INITNOTIFY, self, 0);
        return false;
    }
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_MODEMASST_INITNOTIFY, self, 1);
    // The start report has already gone out, so the assistant's count does not depend on when the
    // server is up. The stop event is passed in so that a stop can end this wait too.
    WaitForServerStart(m_stopEvent.get());
    AcceptLoop(*device);
    device->Close();
    return false;
}

// False can also mean that the line opened but a stop is under way. The device is then still open,
// and AcceptLoop closes it.
bool CCommModemListenThread::Reopen(CDeviceModem& device)
{
    device.Close();
    if (!device.Open())
        return false;
    // A stop that came while the line was being opened: its cancel may have
    // been cleared by the open.
    return !IsStopping();
}

// Each turn either sees one call through to its end, reopens the line after an error that allows
// it, or leaves the loop. Where it leaves without closing the device, InitInstance does that.
void CCommModemListenThread::AcceptLoop(CDeviceModem& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommModemListenThread::AcceptLoop");
    for (;;) {
        if (device.AcceptCall()) {
            if (IsServerStopping()) {
                KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from modem client");
                device.Close();
                return;
            }
            KVN_LOG(LOG_TRACE, "ModemAccept succeeded.  Client connection in progress");
            // The handler shares the device; the assistant's reference keeps
            // it while the message waits.
            m_nDialBacksSeen = device.GetDialBackCount();
            // The hand-over is marked and the dial-back count taken before the message is posted.
            // Once it is posted the manager's thread may start the handler at any moment, and a
            // dial-back begun before the count was taken would go unnoticed in ProcessModemAccept.
            device.BeginHandOver();
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_MODEMASST_STARTCOMMHANDLER, reinterpret_cast<uintptr_t>(&device), 1);
            // Until the handler holds the device, its end (and its cancel)
            // could reach the next call.
            device.WaitHandOver();
            if (ProcessModemAccept(device))
                continue;
            KVN_LOG(LOG_ERROR, "ModemAccept processing failed. Exiting listen thread");
            return;
        }
        // Read once, because the reopen below works on the same device and could change its last
        // error; the closing log line should give the condition that ended the accept.
        const int error = device.m_nLastError;
        bool reopen = false;
        if (error == KV_DEVICE_CONNECTION_CLOSED) {
            KVN_LOG(LOG_STATE, "Connection closed. Attempting reopen");
            reopen = true;
        } else if (error == KV_DEVICE_TIMEOUT) {
            KVN_LOG(LOG_STATE, "Connection timed out. Attempting reopen");
            reopen = true;
        } else if (error == KV_DEVICE_CANCEL_BLOCKING && !IsStopping() && !device.WasLineClosed()) {
            // A connection handler's cancel that came after the line was
            // answering again: the end of that call, not of the listener.
            KVN_LOG(LOG_TRACE, "Blocking cancelled but not in general system shutdown, going back to listen mode...");
            reopen = true;
        } else if (error == KV_DEVICE_CANCEL_BLOCKING) {
            KVN_LOG(LOG_STATE, "Connection cancel blocking. Exiting thread");
        } else {
            KVN_LOG(LOG_STATE, "Connection encountered error. Exiting thread");
        }
        // A failed reopen falls through to the same close and exit as an error that allows none.
        if (reopen && Reopen(device))
            continue;
        device.Close();
        KVN_LOG(LOG_TRACE, "Modem listening terminated due to condition: 0x%x", error);
        return;
    }
}

// Waits until the answered call, and any call made by dial-back, is over, then makes the line
// ready for the next one. True means the device is open and listening can go on; false ends the
// listen thread.
bool CCommModemListenThread::ProcessModemAccept(CDeviceModem& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommModemListenThread::ProcessModemAccept");
    uint32_t dialBacks = m_nDialBacksSeen;
    bool ok = device.WaitForDisconnect();
    KVN_LOG(LOG_STATE, "WaitForDisconnect returned: %d", ok ? 1 : 0);
    bool dialBack = false;
    // A dial-back that began since the call was answered (it may even be
    // over already, or have closed the device under the wait): wait for its
    // end, then for the end of the call it made.
    while (device.IsDialBackInProgress() || device.GetDialBackCount() != dialBacks) {
        // A cancelled wait ends the loop even with a dial-back still running; whether the listener
        // survives is decided below. Any other failure is let through, since the dial-back itself
        // may have closed the device, and ok is then set anew by the next wait.
        if (!ok && device.m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
            break;
        dialBack = true;
        // Noted before the waits, so a further dial-back during them makes another turn. If the
        // count was 3 at the answer and is now 4, the loop runs once, stores 4, and ends when the
        // count is still 4 and none is in progress.
        dialBacks = device.GetDialBackCount();
        ok = device.WaitForDialBackCompletion();
        if (!ok)
            break;
        ok = device.WaitForDisconnect();
        KVN_LOG(LOG_STATE, "Second WaitForDisconnect returned: %d", ok ? 1 : 0);
    }
    // Two failures are forgiven: a connection closed after a dial-back, and a cancel that belongs
    // neither to a stop nor to a closed line. Both concern the one call, so the listener goes on.
    if (!ok) {
        const int error = device.m_nLastError;
        if (error == KV_DEVICE_CONNECTION_CLOSED && dialBack) {
            KVN_LOG(LOG_TRACE, "Dialback did not complete, going back to listen mode...");
            ok = true;
        } else if (error == KV_DEVICE_CANCEL_BLOCKING && !IsStopping() && !device.WasLineClosed()) {
            KVN_LOG(LOG_TRACE, "Blocking cancelled but not in general system shutdown, going back to listen mode...");
            ok = true;
        }
    }
    if (!ok) {
        KVN_LOG(LOG_ERROR, "Exiting due to prior failure in WaitForDisconnect processing. nLastError: 0x%x",
                device.m_nLastError.load());
        return false;
    }
    if (device.TakeForeignConnection()) {
        KVN_LOG(LOG_ERROR, "Foreign modem connection detected!");
        // The line is not reopened until this connection has ended as well. The result is only
        // logged, because the close and reopen follow either way.
        const bool dropped = device.WaitForDisconnect();
        KVN_LOG(LOG_STATE, "Second WaitForDisconnect returned: %d", dropped ? 1 : 0);
    }
    device.Close();
    // Sets server mode again while the device is closed, ahead of the open. No modem name is given
    // here, unlike in StartModemListeningThread.
    device.SetConfig(nullptr, DEVICE_MODE_SERVER, nullptr);
    // The stop is checked after the open, so one that arrives while the line is being opened still
    // ends the listener. The device may be open on the false path; InitInstance closes it.
    if (device.Open() && !IsStopping()) {
        KVN_LOG(LOG_ERROR, "Device open succeeded");
        return true;
    }
    KVN_LOG(LOG_ERROR, "Device open failed. Exiting. nLastError: 0x%x", device.m_nLastError.load());
    return false;
}

// The pointer value posted here is the one AddListener stored, and it is how ShutNotify finds the
// matching device.
int CCommModemListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommModemListenThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CCommModemListenThread.", GetThreadId());
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_MODEMASST_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return CKvnThread::ExitInstance();
}

// ---------------------------------------------------------------------------
// The assistant

CClientModemAsst::CClientModemAsst(CCommMgr& mgr)
    : CClientListenAsst(mgr, "CClientModemAsst", "Modem", KV_COMMASST_MODEM)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::CClientModemAsst");
}

CClientModemAsst::~CClientModemAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::~CClientModemAsst");
    // A listener still running (the manager is deleted without its stop)
    // keeps its device: it may still use it.
    m_stopEvent->set();
    for (CDeviceModem* device : m_listDevices) {
        device->CancelBlocking();
        KVN_LOG(LOG_ERROR, "Modem listening device %p left to its running listen thread.", static_cast<void*>(device));
    }
}

bool CClientModemAsst::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::Init");
    m_bInitialized = false;
    m_bInitSystem = false;
    m_bShutSystem = false;
    m_bNoModems = false;
    m_nFailedInitNotify = 0;
    m_nSucceededInitNotify = 0;
    {
        // A throwaway device that tests the modem environment before the configuration is read. It
        // is gone at the end of this block; the listeners get devices of their own.
        CDeviceModem probe;
        if (!probe.Init()) {
            KVN_LOG(LOG_ERROR, "Modem environment initialization failed. nLastError: %d", probe.m_nLastError.load());
            return false;
        }
        KVN_LOG(LOG_TRACE, "Modem TAPI environment initialization succeeded");
        char** list = CDeviceModem::GetModemList();
        if (!list) {
            KVN_LOG(LOG_ERROR, "TAPI initialization failed.  Unable to obtain list of modems.");
            return false;
        }
        // The list ends with a null pointer, and each entry holds two strings back to back: the
        // name, its terminator, then the port. For a name of 6 characters the port text starts at
        // offset 7.
        for (char** entry = list; *entry; ++entry) {
            const char* name = *entry;
            const char* port = name + std::strlen(name) + 1;
            KVN_LOG(LOG_STATE, "Installed modem: %s at COM%s", name, port);
        }
        CDeviceModem::FreeModemList(list);
    }
    // With no registered clients the count is 0 and Init still succeeds; StartModemListeningThread
    // deals with the empty list.
    const CConfiguredClients* clients = CConfiguredClients::GetRegistered();
    const int count = clients ? clients->TotalModems() : 0;
    KVN_LOG(LOG_STATE, "Number of modem clients configured: %d", count);
    m_arrModems.clear();
    for (int i = 0; i < count; ++i) {
        CClientModemCfg modem;
        if (!clients->GetModem(i, modem))
            continue;
        KVN_LOG(LOG_STATE, "Retrieved modem client %d. Name: %s Port: %d", i, modem.m_strModemName.c_str(),
                static_cast<int>(modem.m_nComPort));
        m_arrModems.push_back(modem);
    }
    // Counts the modems actually read, not those configured. If one of three cannot be retrieved,
    // two start reports are expected; expecting three would leave the start unfinished for good.
    m_nConfiguredListeners = static_cast<int>(m_arrModems.size());
    m_nRemainingNotify = m_nConfiguredListeners;
    return true;
}

// True means the start is under way, even if some listeners could not be started. Their failures
// arrive through InitNotify like the threads' own reports.
bool CClientModemAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::InitSystem");
    if (!BeginInitSystem())
        return false;
    LogListenersStarted(StartModemListeningThread());
    return true;
}

bool CClientModemAsst::StartModemListeningThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::StartModemListeningThread");
    KVN_LOG(LOG_TRACE, "Number of configured Modem listeners to be started: %d", m_nConfiguredListeners);
    // With no listener there is nobody to report, so the start is finished by a message with a
    // sender value of its own.
    if (m_arrModems.empty())
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_MODEMASST_INITNOTIFY, kNoModemsSender, 0);
    int started = 0;
    for (size_t i = 0; i < m_arrModems.size(); ++i) {
        const std::string& name = m_arrModems[i].m_strModemName;
        auto* device = new CDeviceModem;
        KVN_LOG(LOG_STATE, "Configured listener: %d name: %s", static_cast<int>(i), name.c_str());
        CCommModemListenThread* thread = nullptr;
        if (device->SetConfig(name.c_str(), DEVICE_MODE_SERVER, nullptr)) {
            thread = new CCommModemListenThread;
            if (!thread->CreateThread(true)) {
                delete thread;
                thread = nullptr;
            }
        }
        // A modem that gets no thread still owes a start report, so a failed one is posted here
        // with sender 0. Its device was never listed and is released on the spot.
        if (!thread) {
            KVN_LOG(LOG_ERROR, "Failed to configure modem %d. Name: %s nLastError: %d", static_cast<int>(i),
                    name.c_str(), device->m_nLastError.load());
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_MODEMASST_INITNOTIFY, 0, 0);
            ::LogServerMessage(kMsgModemFailed, kMsgHandle);
            device->Release();
            continue;
        }
        KVN_LOG(LOG_STATE, "CDeviceModem created at %p", static_cast<void*>(device));
        // The thread was created suspended and reads these fields as soon as it runs, so they are
        // set before ResumeThread. Device and listener are also added together, which keeps the
        // two lists parallel and lets the thread's reports find their entry.
        thread->m_pDevice = device;
        thread->m_stopEvent = m_stopEvent;
        m_listDevices.push_back(device);
        AddListener(thread);
        ++started;
        thread->ResumeThread();
    }
    KVN_LOG(LOG_TRACE, "Number of configured Modem listeners started:       %d", started);
    return started == m_nConfiguredListeners;
}

bool CClientModemAsst::InitNotify(uintptr_t sender, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::InitNotify");
    // Handled apart from the base class, which would refuse this report because no start reports
    // are outstanding. m_bInitialized stays false although success is posted.
    if (sender == kNoModemsSender && m_nConfiguredListeners == 0) {
        KVN_LOG(LOG_TRACE, "No Modem Listen threads configured");
        m_nRemainingNotify = 0;
        KVN_LOG(LOG_STATE, "m_nConfiguredListeners: %d m_nSucceededInitNotify: %d m_nFailedInitNotify: %d",
                m_nConfiguredListeners, m_nSucceededInitNotify, m_nFailedInitNotify);
        m_bInitSystem = false;
        m_bInitialized = false;
        // Nothing to wait for is not a failure.
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, KV_COMMASST_MODEM, 1);
        return true;
    }
    if (sender == 0 && !ok)
        KVN_LOG(LOG_TRACE, "Failed InitNotify received before Modem Listen thread started. m_nFailedInitNotify: %d",
                m_nFailedInitNotify + 1);
    return CClientListenAsst::InitNotify(sender, ok);
}

// Only wakes the listeners and returns. Each thread then ends in its own time, and ShutNotify
// completes the stop when the last end notice is in.
bool CClientModemAsst::ShutSystemListenerThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::ShutSystemModemListenerThreads");
    if (m_listDevices.empty()) {
        KVN_LOG(LOG_TRACE, "No Modem client listeners exist");
        return true;
    }
    // Set before the cancels: a listener that reopens its line meanwhile
    // sees it.
    m_stopEvent->set();
    for (CDeviceModem* device : m_listDevices)
        device->CancelBlocking();
    return true;
}

void CClientModemAsst::RemoveListenerDevice(size_t index)
{
    // The list holds plain pointers, so erasing the entry releases nothing. The pointer is kept
    // here for the explicit Release at the end.
    CDeviceModem* device = m_listDevices[index];
    device->Close();
    m_listDevices.erase(m_listDevices.begin() + static_cast<std::ptrdiff_t>(index));
    // The telephony layer goes with the last modem device of the assistant.
    if (m_listDevices.empty())
        CDeviceModem::Shutdown();
    // The handler of the modem's last call may still hold it.
    device->Release();
}

bool CClientModemAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::StartCommHandler");
    auto* modem = dynamic_cast<CDeviceModem*>(device);
    // Only a device of this assistant: its own reference keeps it.
    if (!modem || std::find(m_listDevices.begin(), m_listDevices.end(), modem) == m_listDevices.end()) {
        KVN_LOG(LOG_ERROR, "No listening modem given for a modem connection.");
        return false;
    }
    // A call can be answered just before the stop, with its message still queued. It gets no
    // handler, but the hand-over has to be ended because the listen thread is waiting for it.
    if (m_bShutSystem) {
        KVN_LOG(LOG_ERROR, "Modem listeners stopping. Connection not served.");
        modem->EndHandOver();
        return false;
    }
    return StartModemCommHandler(modem);
}

bool CClientModemAsst::StartModemCommHandler(CDeviceModem* device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemAsst::StartModemCommHandler");
    // The handler receives the device in its constructor, before EndHandOver lets the listener
    // continue. In the other order the listener could already be waiting on a device that no
    // handler holds yet.
    auto* handler = new CClientModemCommHandler(device, m_mgr.GetHandlerClock());
    KVN_LOG(LOG_STATE, "CClientModemCommHandler created at %p", static_cast<void*>(handler));
    m_mgr.StartClientCommHandler(handler);
    // Also when the handler did not start: the listener goes on.
    device->EndHandOver();
    return true;
}
