/*
 * Starts and stops the thread that serves the local pipe, and reports both outcomes to the manager
 * by posted messages. Starting and stopping are each split in two: InitSystem and ShutSystem set
 * things going and return, and InitNotify and ShutNotify complete the step when the report comes
 * in. The flags for a running start or stop decide whether such a report is passed on. The port
 * and the stop event are shared with the thread, so they stay valid for it whichever side goes
 * first.
 */
#include "svrcom/client_ipc_asst.h"

#include "acp/acp_ids.h"
#include "device/device_ipc.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/config_queries.h"
#include "server/kvcid.h"
#include "svrcom/comm_listen_threads.h"
#include "svrcom/comm_mgr.h"

CClientIpcAsst::CClientIpcAsst(CCommMgr& mgr) : m_mgr(mgr), m_stopEvent(std::make_shared<kvn::Event>(true, false))
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::CClientIpcAsst");
}

CClientIpcAsst::~CClientIpcAsst()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::~CClientIpcAsst");
    // Releasing this object's references is harmless to the running loop, which holds its own to
    // the port and the event.
    if (m_pListenThread && m_pPort) {
        // Deleted without its stop: the running loop ends on its own.
        m_stopEvent->set();
        m_pPort->Stop();
        KVN_LOG(LOG_ERROR, "IPC listening loop %p left to its running thread.", static_cast<void*>(m_pPort.get()));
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

// Returns false when a start is pending or already done. A failed thread start still returns true,
// because the failure has been posted and reaches the manager through InitNotify.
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
    // An earlier stop leaves the event set; without the reset a restarted loop would be told to
    // end at once.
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
    auto device = std::make_unique<CDeviceIpc>();
    auto* thread = device->Init() ? new CPreLogonLoopThread : nullptr;
    // The thread is created suspended, so its fields can be filled in before it runs. If creation
    // fails it has not run and is deleted here.
    if (thread && !thread->CreateThread(true)) {
        delete thread;
        thread = nullptr;
    }
    if (!thread) {
        // The device is moved away further down, on success, so its error code can still be read
        // here.
        KVN_LOG(LOG_ERROR, "Failed to initialize the IPC environment. nLastError: %d", device->m_nLastError.load());
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_IPCASST_INITNOTIFY, KV_IPCLISTEN_THREAD, 0);
        return false;
    }
    // The whole reserve, as the collector and the peer ports keep it: a
    // flood of the pipe leaves the client and telnet ports their half.
    m_pPort = CPreLogonPort::ForClients(m_mgr, PreLogonPort::Ipc, "the client pipe", PipeDescriptorReserve(),
                                        ACP_IPCASST_STARTLOGGEDON);
    thread->m_kind = PreLogonPort::Ipc;
    thread->m_pListener = std::move(device);
    thread->m_pPort = m_pPort;
    thread->m_stopEvent = m_stopEvent;
    m_pListenThread = reinterpret_cast<uintptr_t>(thread);
    // The queue handle is taken before ResumeThread, since the running thread may end and delete
    // itself at any time.
    m_listenQueue = thread->GetQueueHandle();
    thread->ResumeThread();
    return true;
}

// Collects reports until the bits equal the expected set, which is KV_IPCLISTEN_THREAD alone, so
// one report completes the start. A failure clears the progress flag and leaves m_bInitialized
// false, so InitSystem may be called again. A report outside a start updates the state but posts
// nothing.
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

// Refused while a start is pending, so the caller has to ask again after the start has been
// reported. A repeated call during a stop returns true without signalling twice.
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
    // This is also the case after a failed start, which leaves the thread value at zero. No report
    // from a thread will come, so the stop is completed here.
    if (!m_pListenThread) {
        KVN_LOG(LOG_TRACE, "No CPreLogonLoopThread.");
        Shutdown();
        m_bShutSystem = false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, KV_COMMASST_IPC, 1);
        return true;
    }
    // The loop's thread ends its wait for the server's start, or its loop.
    m_stopEvent->set();
    if (m_pPort)
        m_pPort->Stop();
    return true;
}

bool CClientIpcAsst::ShutNotify(uintptr_t bits, bool ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::ShutNotify");
    m_dwShutBits |= static_cast<uint32_t>(bits);
    // The thread's end is awaited before the port is released. This cleanup also runs when the
    // loop ended without a stop request, but then the manager gets no shutdown message.
    if (bits == KV_IPCLISTEN_THREAD) {
        KVN_LOG(LOG_TRACE, "KV_IPCLISTEN_THREAD shutdown %s", ok ? "succeeded" : "failed");
        // The loop's thread has ended and closed the pipe (its socket file
        // went with it).
        WaitForThreadGone(std::exchange(m_listenQueue, nullptr), "CPreLogonLoopThread");
        m_pListenThread = 0;
        m_pPort.reset();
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

// Takes over the device even though it returns false: the device is deleted here, and the caller
// must not use it afterwards.
bool CClientIpcAsst::StartCommHandler(CDevice* device, bool)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcAsst::StartCommHandler");
    // The pipe's loop hands over only connections whose logon was
    // accepted (ACP_IPCASST_STARTLOGGEDON).
    KVN_LOG(LOG_ERROR, "A local connection not handed over by the pipe's loop closed.");
    delete device;
    return false;
}
