/*
 * Starts the pre-logon listening loop for TCP/IP clients and stops it again. Init copies the
 * settings and sets the listener count, so it has to come before InitSystem, which creates the
 * device, the thread and the port object for each listener. The thread receives the device, while
 * the port object is shared with m_ports so that a stop can still reach the loop. Start failures
 * travel as messages to the manager rather than as return values.
 */
#include "svrcom/client_tcpip_asst.h"

#include "acp/acp_ids.h"
#include "device/device_tcpip.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/comm_mgr.h"

CCommAsst::CCommAsst() = default;
CCommAsst::~CCommAsst() = default;

CClientTcpipAsst::CClientTcpipAsst(CCommMgr& mgr)
    : CClientListenAsst(mgr, "CClientTcpipAsst", "TCPIP", KV_COMMASST_TCPIP)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::CClientTcpipAsst");
}

CClientTcpipAsst::~CClientTcpipAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::~CClientTcpipAsst");
    // A loop still running (the manager is deleted without its stop) ends
    // on its own thread, which keeps it.
    m_stopEvent->set();
    for (auto& port : m_ports) {
        port->Stop();
        KVN_LOG(LOG_ERROR, "TCPIP listening loop %p left to its running thread.", static_cast<void*>(port.get()));
    }
}

bool CClientTcpipAsst::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::Init");
    const CConfiguredClients* clients = CConfiguredClients::GetRegistered();
    // Without a registered configuration, or when the copy into m_cfg fails, the listener counts
    // stay untouched and the caller gets false.
    if (!clients || !clients->GetTcpipCfg(m_cfg)) {
        KVN_LOG(LOG_ERROR, "TCPIP Client configuration retrieval failed");
        return false;
    }
    KVN_LOG(LOG_TRACE, "TCPIP Client configuration retrieval succeeded");
    m_nConfiguredListeners = 1;
    // One report is expected for each listener, so this count has to match the number of loops
    // that will be started.
    m_nRemainingNotify = m_nConfiguredListeners;
    return true;
}

bool CClientTcpipAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::InitSystem");
    // When the base refuses the start, no device or thread is created.
    if (!BeginInitSystem())
        return false;
    LogListenersStarted(StartTcpipListeningThreads());
    PrintTcpipParameters();
    return true;
}

bool CClientTcpipAsst::StartTcpipListeningThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::StartTcpipListeningThreads");
    KVN_LOG(LOG_STATE, "Number of configured TCPIP listeners to be started: %d", m_nConfiguredListeners);
    const int port = static_cast<int>(m_cfg.m_nPort);
    for (int n = 0; n < m_nConfiguredListeners; ++n) {
        auto device = std::make_unique<CDeviceTcpip>();
        KVN_LOG(LOG_STATE, "Configured listener: %d Listening on port: %d", n, port);
        device->SetConfig(DEVICE_MODE_SERVER, port, nullptr);
        // The thread is created suspended, because its fields are filled in further down and it
        // must not run before they are set. A failed device Init and a failed CreateThread both
        // end with a null thread and share the error path below.
        auto* thread = device->Init() ? new CPreLogonLoopThread : nullptr;
        if (thread && !thread->CreateThread(true)) {
            delete thread;
            thread = nullptr;
        }
        if (!thread) {
            // The error code has to be read before the device is released. The notification then
            // stands in for the report that a running thread would have sent, with 0 as the sender
            // because there is no thread.
            KVN_LOG(LOG_ERROR, "Failed to initialize the TCPIP environment. nLastError: %d", device->m_nLastError.load());
            device.reset();
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_TCPIPASST_INITNOTIFY, 0, 0);
            continue;
        }
        // Read while the device is still owned here; a few lines down it moves into the thread.
        m_nKeepAliveMs = device->GetKeepAliveTime();
        auto loop = CPreLogonPort::ForClients(m_mgr, PreLogonPort::Tcpip, "the client port " + std::to_string(port),
                                              ClientDescriptorReserve(), ACP_TCPIPASST_STARTLOGGEDON);
        thread->m_kind = PreLogonPort::Tcpip;
        thread->m_pListener = std::move(device);
        thread->m_pPort = loop;
        thread->m_stopEvent = m_stopEvent;
        thread->m_nPort = port;
        // The thread already has its port, so the local pointer can be moved. The port and the
        // thread are added in the same round, which keeps the n-th entry of m_ports matched to the
        // n-th listener.
        m_ports.push_back(std::move(loop));
        AddListener(thread);
        // Resuming comes last: from here on the loop runs concurrently with this object.
        thread->ResumeThread();
    }
    // True even if no listener could be started; the posted notification carries that failure.
    return true;
}

bool CClientTcpipAsst::PrintTcpipParameters() const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::PrintTcpipParameters");
    // The keep-alive time is set on each connection's socket by the device;
    // the machine-wide setting is left as it is.
    const int ms = m_ports.empty() ? CDeviceTcpip::kDefaultKeepAliveTimeMs : m_nKeepAliveMs;
    // The division drops fractions of a second: 90500 ms is logged as 90 seconds. With no port
    // started, the device class's default is shown instead of a measured value.
    KVN_LOG(LOG_TRACE, "TCPIP KeepAliveTime set on each client connection: %d seconds", ms / 1000);
    return true;
}

bool CClientTcpipAsst::ShutSystemListenerThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::ShutSystemTcpipListenerThreads");
    KVN_LOG(LOG_STATE, "TCPIP client listeners (m_nListenerThreads): %d", m_nListenerThreads);
    if (m_ports.empty()) {
        KVN_LOG(LOG_TRACE, "No TCPIP client listeners exist");
        return true;
    }
    // The event ends a thread's wait for the server's start, and Stop ends the loop itself. Both
    // are needed since a thread may be at either point. Returning true means the stop was
    // requested, not that the threads have ended.
    m_stopEvent->set();
    for (auto& port : m_ports)
        port->Stop();
    return true;
}

void CClientTcpipAsst::RemoveListenerDevice(size_t index)
{
    // The thread closed its listener as it ended.
    m_ports.erase(m_ports.begin() + static_cast<std::ptrdiff_t>(index));
}

bool CClientTcpipAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::StartCommHandler");
    // The port's loop hands over only connections whose logon was accepted
    // (ACP_TCPIPASST_STARTLOGGEDON).
    KVN_LOG(LOG_ERROR, "A TCPIP connection not handed over by the port's loop closed.");
    // The device belongs to this call, so it is deleted here even though it is refused.
    delete device;
    return false;
}
