#include "svrcom/client_tcpip_asst.h"

#include "acp/acp_ids.h"
#include "device/device_tcpip.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_tcpip_comm_handler.h"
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
    // A listener still running (the manager is deleted without its stop)
    // is released; its device stays with it, since it may still use it.
    m_stopEvent->set();
    for (auto& device : m_listDevices) {
        device->CancelBlocking();
        KVN_LOG(LOG_ERROR, "TCPIP listening device %p left to its running listen thread.",
                static_cast<void*>(device.release()));
    }
}

bool CClientTcpipAsst::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::Init");
    const CConfiguredClients* clients = CConfiguredClients::GetRegistered();
    if (!clients || !clients->GetTcpipCfg(m_cfg)) {
        KVN_LOG(LOG_ERROR, "TCPIP Client configuration retrieval failed");
        return false;
    }
    KVN_LOG(LOG_TRACE, "TCPIP Client configuration retrieval succeeded");
    m_nConfiguredListeners = 1;
    m_nRemainingNotify = m_nConfiguredListeners;
    return true;
}

bool CClientTcpipAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::InitSystem");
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
        auto* thread = device->Init() ? new CCommTcpipListenThread : nullptr;
        if (thread && !thread->CreateThread(true)) {
            delete thread;
            thread = nullptr;
        }
        if (!thread) {
            KVN_LOG(LOG_ERROR, "Failed to initialize the TCPIP environment. nLastError: %d", device->m_nLastError.load());
            device.reset();
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_TCPIPASST_INITNOTIFY, 0, 0);
            continue;
        }
        thread->m_pDevice = device.get();
        thread->m_pAsst = this;
        thread->m_stopEvent = m_stopEvent;
        thread->m_nPort = port;
        thread->m_nDescriptorReserve = ClientDescriptorReserve();
        m_listDevices.push_back(std::move(device));
        AddListener(thread);
        thread->ResumeThread();
    }
    return true;
}

bool CClientTcpipAsst::PrintTcpipParameters() const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::PrintTcpipParameters");
    // The keep-alive time is set on each connection's socket by the device;
    // the machine-wide setting is left as it is.
    const int ms = m_listDevices.empty() ? CDeviceTcpip::kDefaultKeepAliveTimeMs : m_listDevices.front()->GetKeepAliveTime();
    KVN_LOG(LOG_TRACE, "TCPIP KeepAliveTime set on each client connection: %d seconds", ms / 1000);
    return true;
}

bool CClientTcpipAsst::ShutSystemListenerThreads()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::ShutSystemTcpipListenerThreads");
    KVN_LOG(LOG_STATE, "TCPIP client listeners (m_nListenerThreads): %d", m_nListenerThreads);
    if (m_listDevices.empty()) {
        KVN_LOG(LOG_TRACE, "No TCPIP client listeners exist");
        return true;
    }
    m_stopEvent->set();
    for (auto& device : m_listDevices)
        device->CancelBlocking();
    return true;
}

void CClientTcpipAsst::RemoveListenerDevice(size_t index)
{
    m_listDevices[index]->Close();
    m_listDevices.erase(m_listDevices.begin() + static_cast<std::ptrdiff_t>(index));
}

bool CClientTcpipAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::StartCommHandler");
    std::unique_ptr<CDevice> owned(device);
    auto* tcpip = dynamic_cast<CDeviceTcpip*>(owned.get());
    if (!tcpip) {
        KVN_LOG(LOG_ERROR, "No CDeviceTcpip device given for a TCPIP connection.");
        return false;
    }
    owned.release();
    return StartTcpipCommHandler(std::unique_ptr<CDeviceTcpip>(tcpip));
}

bool CClientTcpipAsst::StartTcpipCommHandler(std::unique_ptr<CDeviceTcpip> device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::StartTcpipCommHandler");
    // No handler and no thread for a connection beyond the bounds of
    // those waiting for logon.
    std::unique_ptr<CLogonWaitGate::Place> place = m_mgr.AdmitBeforeLogon(*device);
    if (!place)
        return false;
    auto* handler = new CClientTcpipCommHandler(std::move(device), m_mgr.GetHandlerClock());
    handler->WaitForLogon(std::move(place), m_mgr.GetLogonTimeoutSeconds());
    KVN_LOG(LOG_STATE, "CClientTcpipCommHandler created at %p", static_cast<void*>(handler));
    m_mgr.StartClientCommHandler(handler);
    return true;
}
