#include "svrcom/client_telnet_asst.h"

#include "acp/acp_ids.h"
#include "basui/kvn_server_profile.h"
#include "basui/served_endpoints.h"
#include "basui/server_state.h"
#include "device/accept_pause.h"
#include "device/device_tcpip.h"
#include "log/trace.h"
#include "platform/descriptor_limit.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/telnet/client_telnet_comm_handler.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/client_source.h"
#include "svrcom/comm_mgr.h"

KVN_IMPLEMENT_THREAD_CLASS(CCommTelnetListenThread)

CClientTelnetAsst::CClientTelnetAsst(CCommMgr& mgr)
    : CClientListenAsst(mgr, "CClientTelnetAsst", "Telnet", KV_COMMASST_TELNET)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::CClientTelnetAsst");
}

CClientTelnetAsst::~CClientTelnetAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::~CClientTelnetAsst");
    // A listener still running keeps its device (it may still use it).
    m_stopEvent->set();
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
    m_nRemainingNotify = m_nConfiguredListeners;
    return true;
}

bool CClientTelnetAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::InitSystem");
    if (!BeginInitSystem())
        return false;
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    if (profile)
        m_nListeningPort = profile->m_nTelnetListeningPort;
    LogListenersStarted(StartTelnetListeningThread());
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
        auto* thread = device->Init() ? new CCommTelnetListenThread : nullptr;
        if (thread && !thread->CreateThread(true)) {
            delete thread;
            thread = nullptr;
        }
        if (!thread) {
            KVN_LOG(LOG_ERROR, "Failed to initialize the Telnet environment. nLastError: %d", device->m_nLastError.load());
            device.reset();
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, 0, 0);
            continue;
        }
        thread->m_pDevice = device.get();
        thread->m_pAsst = this;
        thread->m_stopEvent = m_stopEvent;
        thread->m_nPort = port;
        thread->m_nDescriptorReserve = ClientDescriptorReserve();
        thread->m_pMgr = &m_mgr;
        m_listDevices.push_back(std::move(device));
        AddListener(thread);
        thread->ResumeThread();
    }
    return true;
}

bool CClientTelnetAsst::ShutSystemListenerThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::ShutSystemTelnetListenerThreads");
    if (m_listDevices.empty()) {
        KVN_LOG(LOG_TRACE, "No Telnet client listeners exist");
        return true;
    }
    m_stopEvent->set();
    for (auto& device : m_listDevices)
        device->CancelBlocking();
    return true;
}

void CClientTelnetAsst::RemoveListenerDevice(size_t index)
{
    m_listDevices[index]->Close();
    m_listDevices.erase(m_listDevices.begin() + static_cast<std::ptrdiff_t>(index));
}

bool CClientTelnetAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::StartCommHandler");
    std::unique_ptr<CDevice> owned(device);
    auto* tcpip = dynamic_cast<CDeviceTcpip*>(owned.get());
    if (!tcpip) {
        KVN_LOG(LOG_ERROR, "No CDeviceTcpip device given for a Telnet connection.");
        return false;
    }
    owned.release();
    return StartTelnetCommHandler(std::unique_ptr<CDeviceTcpip>(tcpip));
}

bool CClientTelnetAsst::StartTelnetCommHandler(std::unique_ptr<CDeviceTcpip> device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetAsst::StartTelnetCommHandler");
    // No handler and no thread for a connection beyond the bounds of
    // those waiting for logon.
    std::unique_ptr<CLogonWaitGate::Place> place = m_mgr.AdmitBeforeLogon(*device);
    if (!place)
        return false;
    auto* handler = new CClientTelnetCommHandler(std::move(device), m_mgr.GetHandlerClock());
    handler->WaitForLogon(std::move(place), m_mgr.GetLogonTimeoutSeconds());
    KVN_LOG(LOG_STATE, "CClientTelnetCommHandler created at %p", static_cast<void*>(handler));
    m_mgr.StartClientCommHandler(handler);
    return true;
}

// ---------------------------------------------------------------------------
// The listen thread

CCommTelnetListenThread::CCommTelnetListenThread()
{
    setAutoDelete(true);
}

bool CCommTelnetListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTelnetListenThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CCommTelnetListenThread.", GetThreadId());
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
    if (!device->Open()) {
        KVN_LOG(LOG_ERROR, "Telnet listening device open failed. nLastError: %d", device->m_nLastError.load());
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, self, 0);
        return false;
    }
    NoteServedEndpoint(std::to_string(m_nPort) + " (telnet)");
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_INITNOTIFY, self, 1);
    WaitForServerStart(m_stopEvent.get());
    AcceptLoop(*device);
    return false;
}

void CCommTelnetListenThread::AcceptLoop(CDeviceTcpip& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTelnetListenThread::AcceptLoop");
    CAcceptPause pause("the telnet port " + std::to_string(m_nPort));
    kvn::DescriptorReserve reserve(m_nDescriptorReserve);
    for (;;) {
        std::string peer;
        std::unique_ptr<CDeviceTcpip> connection = device.Accept(&peer);
        if (!connection && pause.RideOut(device))
            continue;
        if (!connection) {
            if (device.m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
                KVN_LOG(LOG_TRACE, "TelnetAccept returned. Blocking cancelled. Exiting thread");
            else
                KVN_LOG(LOG_TRACE, "TelnetAccept failed. Exiting thread. nLastError: %d", device.m_nLastError.load());
            return;
        }
        if (IsServerStopping()) {
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from TCP/IP client at %s",
                    peer.c_str());
            connection->Close();
            return;
        }
        pause.Accepted();
        if (CloseForDescriptorReserve(reserve, *connection, connection->GetSocket().Fd(), "Telnet"))
            continue;
        const std::string source = ClientSourceOf(*connection);
        if (m_pMgr && m_pMgr->RefuseAtAccept(source)) {
            connection->Close();
            continue;
        }
        // Screen output goes out as it is written, not held back until the
        // terminal has acknowledged the previous write.
        if (const int err = connection->GetSocket().SetNoDelay(true); err != 0)
            KVN_LOG(LOG_ERROR, "TCP_NODELAY not set for the terminal at %s. errno: %d", peer.c_str(), err);
        KVN_LOG(LOG_TRACE, "TelnetAccept succeeded.  Client connection in progress from %s", peer.c_str());
        CDevice* raw = connection.release();
        if (!::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_STARTCOMMHANDLER, reinterpret_cast<uintptr_t>(raw), 1)) {
            delete raw;
            if (m_pMgr)
                m_pMgr->ArrivalDropped(source);
        }
    }
}

int CCommTelnetListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTelnetListenThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CCommTelnetListenThread.", GetThreadId());
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_TELNETASST_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return CKvnThread::ExitInstance();
}
