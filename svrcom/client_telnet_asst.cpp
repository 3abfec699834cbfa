/*
 * Listens for telnet clients and turns each accepted connection into a telnet handler. InitSystem
 * creates a listening device and a suspended thread; the thread opens the device, reports through
 * InitNotify, waits for the server's start and then accepts connections. Each connection travels
 * as a raw pointer in a message and becomes owned again in StartCommHandler. ShutSystem only asks
 * the threads to end; the stop is complete when ShutNotify has removed the last one. The assistant
 * owns the listening devices throughout, and the threads merely borrow them.
 */
#include "svrcom/client_telnet_asst.h"

#include "acp/acp_ids.h"
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "device/device_tcpip.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_telnet_comm_handler.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/comm_mgr.h"

#include <algorithm>

KVN_IMPLEMENT_THREAD_CLASS(CCommTelnetListenThread)

CClientTelnetAsst::CClientTelnetAsst(CCommMgr& mgr)
    : m_mgr(mgr), m_stopEvent(std::make_shared<kvn::Event>(true, false))
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::CClientTelnetAsst");
}

CClientTelnetAsst::~CClientTelnetAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::~CClientTelnetAsst");
    // A listener still running keeps its device (it may still use it).
    m_stopEvent->set();
    // CancelBlocking wakes a thread blocked in its device. Releasing the pointer instead of
    // deleting the device keeps memory valid that the thread may still be using.
    for (auto& device : m_listDevices) {
        device->CancelBlocking();
        KVN_LOG(LOG_ERROR, "Telnet listening device %p left to its running listen thread.",
                static_cast<void*>(device.release()));
    }
}

bool CClientTelnetAsst::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::Init");
    KVN_LOG(LOG_TRACE, "Telnet Client configuration retrieval succeeded");
    m_nConfiguredListeners = 1;
    // Each listener owes exactly one InitNotify, whether its thread ran or could not be created.
    m_nRemainingNotify = m_nConfiguredListeners;
    return true;
}

bool CClientTelnetAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::InitSystem");
    // m_bInitSystem covers the time from here to the last InitNotify, and m_bInitialized the time
    // from then until the stop is complete. Together they block a second start in both phases.
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "CClientTelnetAsst initialization already in progress");
        return false;
    }
    if (m_bInitialized) {
        KVN_LOG(LOG_ERROR, "CClientTelnetAsst already initialized");
        return false;
    }
    // With no profile, or one of another type, the cast gives null and m_nListeningPort keeps the
    // value it had.
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    if (profile)
        m_nListeningPort = profile->m_nTelnetListeningPort;
    m_bInitSystem = true;
    // The counters start afresh, so reports from an earlier start do not influence the result of
    // this one.
    m_nFailedInitNotify = 0;
    m_nSucceededInitNotify = 0;
    m_nRemainingNotify = m_nConfiguredListeners;
    // An earlier stop leaves the event set. Without the reset, a restarted thread would find its
    // wait for the server already cancelled.
    m_stopEvent->reset();
    if (StartTelnetListeningThread())
        KVN_LOG(LOG_TRACE, "Telnet Listening threads start successful");
    else
        KVN_LOG(LOG_ERROR, "Telnet Listening threads start failed");
    // True means that the start is under way; whether a listener really came up is known only
    // after InitNotify.
    return true;
}

bool CClientTelnetAsst::StartTelnetListeningThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::StartTelnetListeningThread");
    KVN_LOG(LOG_STATE, "Number of configured Telnet listeners to be started: %d", m_nConfiguredListeners);
    const int port = m_nListeningPort;
    for (int n = 0; n < m_nConfiguredListeners; ++n) {
        auto device = std::make_unique<CDeviceTcpip>();
        KVN_LOG(LOG_STATE, "Configured listener: %d Listening on port: %d", n, port);
        device->SetConfig(DEVICE_MODE_SERVER, port, nullptr);
        // Created suspended so that the device, the stop event and the port can be filled in
        // before InitInstance reads them.
        auto* thread = device->Init() ? new CCommTelnetListenThread : nullptr;
        if (thread && !thread->CreateThread(true)) {
            delete thread;
            thread = nullptr;
        }
        if (!thread) {
            KVN_LOG(LOG_ERROR, "Failed to initialize the Telnet environment. nLastError: %d", device->m_nLastError);
            // The notification replaces the report of a thread that will never run. Without it
            // m_nRemainingNotify would not reach zero, m_bInitSystem would stay set, and
            // ShutSystem would keep refusing.
            device.reset();
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, 0, 0);
            continue;
        }
        // The thread gets a plain pointer only; ownership goes to m_listDevices below.
        thread->m_pDevice = device.get();
        thread->m_pAsst = this;
        thread->m_stopEvent = m_stopEvent;
        thread->m_nPort = port;
        // The thread's address is kept as a number because it serves only as a key for ShutNotify.
        // m_listThreads and m_listDevices are parallel lists: an entry must be added to or removed
        // from both at the same position.
        m_listThreads.push_back(reinterpret_cast<uintptr_t>(thread));
        m_listDevices.push_back(std::move(device));
        ++m_nListenerThreads;
        thread->ResumeThread();
    }
    return true;
}

bool CClientTelnetAsst::InitNotify(uintptr_t sender, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::InitNotify");
    KVN_LOG(LOG_STATE, "Remaining listening threads to notify at entry: %d", m_nRemainingNotify);
    // A report beyond the expected number would drive the counter below zero and could repeat the
    // final report to the manager, so it is dropped.
    if (m_nRemainingNotify <= 0) {
        KVN_LOG(LOG_ERROR, "InitNotify from Telnet Listen thread at %p not expected. Ignored.",
                reinterpret_cast<void*>(sender));
        return false;
    }
    --m_nRemainingNotify;
    if (ok) {
        ++m_nSucceededInitNotify;
        KVN_LOG(LOG_TRACE, "Successful InitNotify received from Telnet Listen thread at %p. m_nSucceededInitNotify: %d",
                reinterpret_cast<void*>(sender), m_nSucceededInitNotify);
    } else {
        ++m_nFailedInitNotify;
        KVN_LOG(LOG_TRACE, "Failed InitNotify received from Telnet Listen thread at %p. m_nFailedInitNotify: %d",
                reinterpret_cast<void*>(sender), m_nFailedInitNotify);
    }
    // Only the last outstanding report decides the result; earlier ones are just counted.
    if (m_nRemainingNotify > 0)
        return true;
    KVN_LOG(LOG_STATE, "m_nSucceededInitNotify: %d m_nFailedInitNotify: %d", m_nSucceededInitNotify,
            m_nFailedInitNotify);
    m_bInitSystem = false;
    // One working listener is enough. With a single listener, a success sends 1 to the manager and
    // a failure sends 0 and leaves m_bInitialized false, so InitSystem can be called again.
    m_bInitialized = m_nSucceededInitNotify > 0;
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, KV_COMMASST_TELNET, m_bInitialized ? 1 : 0);
    return true;
}

bool CClientTelnetAsst::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::ShutSystem");
    // A stop is refused while reports are still due; the caller has to try again after the last
    // InitNotify.
    if (m_bInitSystem) {
        KVN_LOG(LOG_STATE, "CClientTelnetAsst InitSystem still in progress");
        return false;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_STATE, "CClientTelnetAsst ShutSystem already in progress");
        return true;
    }
    // Set before the threads are told to end, because ShutNotify reports to the manager only while
    // this flag is on.
    m_bShutSystem = true;
    // With no thread left to send a report, the stop is completed at once by calling ShutNotify
    // with sender 0.
    if (m_nListenerThreads == 0)
        return ShutNotify(0, true);
    return ShutSystemTelnetListenerThreads();
}

bool CClientTelnetAsst::ShutSystemTelnetListenerThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::ShutSystemTelnetListenerThreads");
    if (m_listDevices.empty()) {
        KVN_LOG(LOG_TRACE, "No Telnet client listeners exist");
        return true;
    }
    // A thread may be waiting for the server's start or blocked in Accept: the event ends the
    // first, CancelBlocking the second. The devices stay in the list until each thread has
    // reported its end.
    m_stopEvent->set();
    for (auto& device : m_listDevices)
        device->CancelBlocking();
    return true;
}

bool CClientTelnetAsst::ShutNotify(uintptr_t sender, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::ShutNotify");
    KVN_LOG(LOG_STATE, "Number of listening threads at entry: %d", m_nListenerThreads);
    if (sender) {
        KVN_LOG(LOG_STATE, "ShutNotify from Listen thread at %p. Number of remaining Listen threads: %d",
                reinterpret_cast<void*>(sender), m_nListenerThreads);
        // Looks the sender up by address without dereferencing it, as the thread object may
        // already have deleted itself. An unknown sender removes nothing.
        auto it = std::find(m_listThreads.begin(), m_listThreads.end(), sender);
        if (it != m_listThreads.end()) {
            // The position is taken before any erase, since it is needed to find the matching
            // device and erasing from m_listThreads invalidates the iterator.
            const auto index = it - m_listThreads.begin();
            // The thread sends this report from ExitInstance, after its accept loop, so it no
            // longer uses the device. Erasing the entry then deletes the device.
            m_listDevices[static_cast<size_t>(index)]->Close();
            m_listDevices.erase(m_listDevices.begin() + index);
            m_listThreads.erase(it);
            --m_nListenerThreads;
            KVN_LOG(LOG_STATE, "Removed Listen thread at %p.", reinterpret_cast<void*>(sender));
        }
    } else {
        KVN_LOG(LOG_STATE, "No Telnet listening threads active. Only driving ShutNotify");
    }
    // A listener that ended without a ShutSystem is only removed from the lists; no stop is
    // reported to the manager. During a stop, the report waits for the last listener: with two
    // running, the first ShutNotify leaves the count at 1 and sends nothing.
    if (m_bShutSystem && m_nListenerThreads == 0) {
        m_bInitialized = false;
        Shutdown();
        m_bShutSystem = false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, KV_COMMASST_TELNET, 1);
    }
    return true;
}

bool CClientTelnetAsst::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::Shutdown");
    return true;
}

bool CClientTelnetAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::StartCommHandler");
    // Takes ownership at once, so a device of the wrong type is deleted on the early return.
    std::unique_ptr<CDevice> owned(device);
    auto* tcpip = dynamic_cast<CDeviceTcpip*>(owned.get());
    if (!tcpip) {
        KVN_LOG(LOG_ERROR, "No CDeviceTcpip device given for a Telnet connection.");
        return false;
    }
    // Ownership moves from the base-typed pointer to a CDeviceTcpip one. Releasing only after the
    // cast has succeeded ensures that exactly one of them deletes the device.
    owned.release();
    return StartTelnetCommHandler(std::unique_ptr<CDeviceTcpip>(tcpip));
}

bool CClientTelnetAsst::StartTelnetCommHandler(std::unique_ptr<CDeviceTcpip> device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::StartTelnetCommHandler");
    auto* handler = new CClientTelnetCommHandler(std::move(device), m_mgr.GetHandlerClock());
    KVN_LOG(LOG_STATE, "CClientTelnetCommHandler created at %p", static_cast<void*>(handler));
    m_mgr.StartClientCommHandler(handler);
    return true;
}

// ---------------------------------------------------------------------------
// The listen thread

CCommTelnetListenThread::CCommTelnetListenThread()
{
    // The thread object frees itself when it ends, which is why the assistant deletes it only when
    // CreateThread failed.
    setAutoDelete(true);
}

bool CCommTelnetListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTelnetListenThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CCommTelnetListenThread.", GetThreadId());
    // The same number the assistant stored in m_listThreads, so the manager's side can tell which
    // listener is reporting.
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    CDeviceTcpip* device = m_pDevice;
    m_pDevice = nullptr; // the assistant's: closed and deleted there
    if (!device) {
        KVN_LOG(LOG_ERROR, "No CDeviceTcpip device exists for Telnet listening thread");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, self, 0);
        return false;
    }
    KVN_LOG(LOG_STATE, "Client Telnet listening device at %p is listening on port: %d", static_cast<void*>(this),
            m_nPort);
    // Opening happens on this thread, so a port that cannot be opened shows up as a failed
    // InitNotify and not as an error from StartTelnetListeningThread.
    if (!device->Open()) {
        KVN_LOG(LOG_ERROR, "Telnet listening device open failed. nLastError: %d", device->m_nLastError);
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, self, 0);
        return false;
    }
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, self, 1);
    // Success is reported before this wait, so the assistant's start can complete while the server
    // itself is still starting. Connections are accepted only afterwards.
    WaitForServerStart(m_stopEvent.get());
    AcceptLoop(*device);
    return false;
}

void CCommTelnetListenThread::AcceptLoop(CDeviceTcpip& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTelnetListenThread::AcceptLoop");
    for (;;) {
        std::string peer;
        std::unique_ptr<CDeviceTcpip> connection = device.Accept(&peer);
        if (!connection) {
            // Cancellation and a real error both end the loop; the code only selects the log text.
            // No retry is made, so after one failed Accept this listener is finished.
            if (device.m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
                KVN_LOG(LOG_TRACE, "TelnetAccept returned. Blocking cancelled. Exiting thread");
            else
                KVN_LOG(LOG_TRACE, "TelnetAccept failed. Exiting thread. nLastError: %d", device.m_nLastError);
            return;
        }
        // A connection that arrives during shutdown is closed instead of being handed over, and
        // the loop ends without waiting for a cancel.
        if (IsServerStopping()) {
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from TCP/IP client at %s",
                    peer.c_str());
            connection->Close();
            return;
        }
        KVN_LOG(LOG_TRACE, "TelnetAccept succeeded.  Client connection in progress from %s", peer.c_str());
        // The message carries the bare address, so ownership leaves this thread once the post
        // succeeds and the connection must not be touched again. If posting fails, nobody else
        // will receive it and it is deleted here.
        CDevice* raw = connection.release();
        if (!::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_STARTCOMMHANDLER, reinterpret_cast<uintptr_t>(raw), 1))
            delete raw;
    }
}

int CCommTelnetListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTelnetListenThread::ExitInstance");
    // The assistant counts this listener as running until the message below arrives, so the post
    // is needed on every way out, including a failed Open. Without it m_nListenerThreads would not
    // reach zero and a stop would never complete.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CCommTelnetListenThread.", GetThreadId());
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return CKvnThread::ExitInstance();
}
