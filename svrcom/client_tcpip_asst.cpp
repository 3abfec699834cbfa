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

#include <algorithm>

CCommAsst::CCommAsst() = default;
CCommAsst::~CCommAsst() = default;

CClientTcpipAsst::CClientTcpipAsst(CCommMgr& mgr)
    : m_mgr(mgr), m_stopEvent(std::make_shared<kvn::Event>(true, false))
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
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "CClientTcpipAsst initialization already in progress");
        return false;
    }
    if (m_bInitialized) {
        KVN_LOG(LOG_ERROR, "CClientTcpipAsst already initialized");
        return false;
    }
    m_bInitSystem = true;
    m_nFailedInitNotify = 0;
    m_nSucceededInitNotify = 0;
    m_nRemainingNotify = m_nConfiguredListeners;
    m_stopEvent->reset();
    if (StartTcpipListeningThreads())
        KVN_LOG(LOG_TRACE, "TCPIP Listening threads start successful");
    else
        KVN_LOG(LOG_ERROR, "TCPIP Listening threads start failed");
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
            KVN_LOG(LOG_ERROR, "Failed to initialize the TCPIP environment. nLastError: %d", device->m_nLastError);
            device.reset();
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_TCPIPASST_INITNOTIFY, 0, 0);
            continue;
        }
        thread->m_pDevice = device.get();
        thread->m_pAsst = this;
        thread->m_stopEvent = m_stopEvent;
        thread->m_nPort = port;
        m_listThreads.push_back(reinterpret_cast<uintptr_t>(thread));
        m_listDevices.push_back(std::move(device));
        ++m_nListenerThreads;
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

bool CClientTcpipAsst::InitNotify(uintptr_t sender, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::InitNotify");
    KVN_LOG(LOG_STATE, "Remaining listening threads to notify at entry: %d", m_nRemainingNotify);
    if (m_nRemainingNotify <= 0) {
        KVN_LOG(LOG_ERROR, "InitNotify from TCPIP Listen thread at %p not expected. Ignored.",
                reinterpret_cast<void*>(sender));
        return false;
    }
    --m_nRemainingNotify;
    if (ok) {
        ++m_nSucceededInitNotify;
        KVN_LOG(LOG_TRACE, "Successful InitNotify received from TCPIP Listen thread at %p. m_nSucceededInitNotify: %d",
                reinterpret_cast<void*>(sender), m_nSucceededInitNotify);
    } else {
        ++m_nFailedInitNotify;
        KVN_LOG(LOG_TRACE, "Failed InitNotify received from TCPIP Listen thread at %p. m_nFailedInitNotify: %d",
                reinterpret_cast<void*>(sender), m_nFailedInitNotify);
    }
    if (m_nRemainingNotify > 0)
        return true;
    KVN_LOG(LOG_STATE, "m_nSucceededInitNotify: %d m_nFailedInitNotify: %d", m_nSucceededInitNotify,
            m_nFailedInitNotify);
    m_bInitSystem = false;
    m_bInitialized = m_nSucceededInitNotify > 0;
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, KV_COMMASST_TCPIP, m_bInitialized ? 1 : 0);
    return true;
}

bool CClientTcpipAsst::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::ShutSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_STATE, "CClientTcpipAsst InitSystem still in progress");
        return false;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_STATE, "CClientTcpipAsst ShutSystem already in progress");
        return true;
    }
    m_bShutSystem = true;
    if (m_nListenerThreads == 0)
        return ShutNotify(0, true);
    return ShutSystemTcpipListenerThreads();
}

bool CClientTcpipAsst::ShutSystemTcpipListenerThreads()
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

bool CClientTcpipAsst::ShutNotify(uintptr_t sender, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::ShutNotify");
    KVN_LOG(LOG_STATE, "Number of listening threads at entry: %d", m_nListenerThreads);
    if (sender) {
        KVN_LOG(LOG_STATE, "ShutNotify from Listen thread at %p. Number of remaining Listen threads: %d",
                reinterpret_cast<void*>(sender), m_nListenerThreads);
        auto it = std::find(m_listThreads.begin(), m_listThreads.end(), sender);
        if (it != m_listThreads.end()) {
            const auto index = it - m_listThreads.begin();
            // The thread has ended: its device is closed and deleted here.
            m_listDevices[static_cast<size_t>(index)]->Close();
            m_listDevices.erase(m_listDevices.begin() + index);
            m_listThreads.erase(it);
            --m_nListenerThreads;
            KVN_LOG(LOG_STATE, "Removed Listen thread at %p.", reinterpret_cast<void*>(sender));
        }
    } else {
        KVN_LOG(LOG_STATE, "No TCPIP listening threads active. Only driving ShutNotify");
    }
    if (m_bShutSystem && m_nListenerThreads == 0) {
        m_bInitialized = false;
        Shutdown();
        m_bShutSystem = false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, KV_COMMASST_TCPIP, 1);
    }
    return true;
}

bool CClientTcpipAsst::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipAsst::Shutdown");
    return true;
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
    auto* handler = new CClientTcpipCommHandler(std::move(device), m_mgr.GetHandlerClock());
    KVN_LOG(LOG_STATE, "CClientTcpipCommHandler created at %p", static_cast<void*>(handler));
    m_mgr.StartClientCommHandler(handler);
    return true;
}
