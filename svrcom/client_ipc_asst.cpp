#include "svrcom/client_ipc_asst.h"

#include "acp/acp_ids.h"
#include "device/device_ipc.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/config_queries.h"
#include "server/kvcid.h"
#include "svrcom/client_ipc_comm_handler.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/comm_mgr.h"

CClientIpcAsst::CClientIpcAsst(CCommMgr& mgr) : m_mgr(mgr), m_stopEvent(std::make_shared<kvn::Event>(true, false))
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::CClientIpcAsst");
}

CClientIpcAsst::~CClientIpcAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::~CClientIpcAsst");
    if (m_pListenThread && m_pDevice) {
        // Deleted without its stop: the running listener keeps the device.
        m_stopEvent->set();
        m_pDevice->CancelBlocking();
        KVN_LOG(LOG_ERROR, "IPC listening device %p left to its running listen thread.",
                static_cast<void*>(m_pDevice.release()));
    }
}

bool CClientIpcAsst::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::Init");
    const CConfiguredClients* clients = CConfiguredClients::GetRegistered();
    if (!clients || !GetIpcCfg(*clients, m_cfg)) {
        KVN_LOG(LOG_ERROR, "IPC Client configuration retrieval failed");
        return false;
    }
    KVN_LOG(LOG_TRACE, "IPC Client configuration retrieval succeeded");
    return true;
}

bool CClientIpcAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::InitSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "CClientIpcAsst initialization already in progress");
        return false;
    }
    if (m_bInitialized) {
        KVN_LOG(LOG_ERROR, "CClientIpcAsst already initialized");
        return false;
    }
    m_bInitSystem = true;
    m_dwInitBits = 0;
    m_stopEvent->reset();
    if (StartIpcListeningThread())
        KVN_LOG(LOG_TRACE, "IPC Listening thread start successful");
    else
        KVN_LOG(LOG_ERROR, "IPC Listening thread start failed");
    return true;
}

bool CClientIpcAsst::StartIpcListeningThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::StartIpcListeningThread");
    m_pDevice = std::make_unique<CDeviceIpc>();
    auto* thread = m_pDevice->Init() ? new CCommIpcListenThread : nullptr;
    if (thread && !thread->CreateThread(true)) {
        delete thread;
        thread = nullptr;
    }
    if (!thread) {
        KVN_LOG(LOG_ERROR, "Failed to initialize the IPC environment. nLastError: %d", m_pDevice->m_nLastError.load());
        m_pDevice.reset();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_IPCASST_INITNOTIFY, KV_IPCLISTEN_THREAD, 0);
        return false;
    }
    thread->m_pDevice = m_pDevice.get();
    thread->m_pAsst = this;
    thread->m_stopEvent = m_stopEvent;
    thread->m_nDescriptorReserve = PipeDescriptorReserve();
    thread->m_pMgr = &m_mgr;
    m_pListenThread = reinterpret_cast<uintptr_t>(thread);
    m_listenQueue = thread->GetQueueHandle();
    thread->ResumeThread();
    return true;
}

bool CClientIpcAsst::InitNotify(uintptr_t bits, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::InitNotify");
    m_dwInitBits |= static_cast<uint32_t>(bits);
    if (bits == KV_IPCLISTEN_THREAD)
        KVN_LOG(LOG_TRACE, "KV_IPCLISTEN_THREAD initialization %s", ok ? "succeeded" : "failed");
    m_bInitialized = ok;
    if (m_bInitSystem && m_dwInitBits == m_dwExpectedBits) {
        m_bInitSystem = false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, KV_COMMASST_IPC, m_bInitialized ? 1 : 0);
    }
    return true;
}

bool CClientIpcAsst::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::ShutSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_STATE, "CClientIpcAsst InitSystem still in progress");
        return false;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_STATE, "CClientIpcAsst ShutSystem already in progress");
        return true;
    }
    m_bShutSystem = true;
    m_dwShutBits = 0;
    return ShutSystemIpcListenThread();
}

bool CClientIpcAsst::ShutSystemIpcListenThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::ShutSystemIpcListenThread");
    if (!m_pListenThread) {
        KVN_LOG(LOG_TRACE, "No CCommIpcListenThread.");
        Shutdown();
        m_bShutSystem = false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, KV_COMMASST_IPC, 1);
        return true;
    }
    // The listener goes on from its wait for the server's start (if it is
    // still there) to its accept, which the cancel ends.
    m_stopEvent->set();
    if (m_pDevice)
        m_pDevice->CancelBlocking();
    return true;
}

bool CClientIpcAsst::ShutNotify(uintptr_t bits, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::ShutNotify");
    m_dwShutBits |= static_cast<uint32_t>(bits);
    if (bits == KV_IPCLISTEN_THREAD) {
        KVN_LOG(LOG_TRACE, "KV_IPCLISTEN_THREAD shutdown %s", ok ? "succeeded" : "failed");
        // The listener has ended: the pipe is closed (its socket file goes).
        WaitForThreadGone(std::exchange(m_listenQueue, nullptr), "CCommIpcListenThread");
        m_pListenThread = 0;
        if (m_pDevice)
            m_pDevice->Close();
    }
    m_bInitialized = false;
    if (m_bShutSystem && m_dwShutBits == m_dwExpectedBits) {
        Shutdown();
        m_bShutSystem = false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, KV_COMMASST_IPC, 1);
    }
    return true;
}

bool CClientIpcAsst::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::Shutdown");
    m_pListenThread = 0;
    return true;
}

bool CClientIpcAsst::StartCommHandler(CDevice* device, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::StartCommHandler");
    std::unique_ptr<CDevice> owned(device);
    auto* pipe = dynamic_cast<CDeviceIpc*>(owned.get());
    if (!pipe) {
        KVN_LOG(LOG_ERROR, "No CDeviceIpc device given for a local connection.");
        return false;
    }
    owned.release();
    return StartIpcCommHandler(std::unique_ptr<CDeviceIpc>(pipe), ok);
}

bool CClientIpcAsst::StartIpcCommHandler(std::unique_ptr<CDeviceIpc> device, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::StartIpcCommHandler");
    if (!ok) {
        KVN_LOG(LOG_ERROR, "False Start request received. Start not done");
        return false;
    }
    // The pipe's connections wait for their logon under the gate's bounds,
    // counted by the connecting account.
    std::unique_ptr<CLogonWaitGate::Place> place = m_mgr.AdmitBeforeLogon(*device);
    if (!place)
        return false;
    auto* handler = new CClientIpcCommHandler(std::move(device), m_mgr.GetHandlerClock());
    handler->WaitForLogon(std::move(place), m_mgr.GetLogonTimeoutSeconds());
    KVN_LOG(LOG_STATE, "CClientIpcCommHandler created at %p", static_cast<void*>(handler));
    m_mgr.StartClientCommHandler(handler);
    return true;
}
