/*
 * Ties one accepted pipe device to a sending and a receiving thread of its own kinds, which the
 * base class learns of through the two thread class getters. The device is held twice: m_device
 * owns it and m_pDevice is the base's plain view of it, so the view has to be cleared whenever the
 * owner lets go. The receiving thread blocks on the device, and cancelling the device is what
 * brings it to its end.
 */
#include "svrcom/client_ipc_comm_handler.h"

#include "device/device_ipc.h"
#include "log/trace.h"
#include "svrcom/prelogon/hand_over.h"

KVN_IMPLEMENT_THREAD_CLASS(CIpcToClientThread)
KVN_IMPLEMENT_THREAD_CLASS(CIpcFromClientThread)

bool CIpcToClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CIpcToClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CIpcToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::InitInstance();
}

int CIpcToClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CIpcToClientThread::ExitInstance");
    // Logged before the end report: the handler may go as soon as it is read.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CIpcToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::ExitInstance();
}

bool CIpcFromClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CIpcFromClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CIpcFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    // The thread's whole work happens in this call, which returns when receiving is over. The
    // false result then says that nothing is left to run.
    ReceiveDataFromClient();
    return false;
}

int CIpcFromClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CIpcFromClientThread::ExitInstance");
    // The user id is read through the handler, so this line comes before the base's ExitInstance,
    // as in the sending thread.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CIpcFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CFromClientThread::ExitInstance();
}

CClientIpcCommHandler::CClientIpcCommHandler(std::unique_ptr<CDeviceIpc> device, kvn::Clock& clock)
    : CClientCommHandler(clock), m_device(std::move(device))
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcCommHandler::CClientIpcCommHandler");
    // Taken from the member, because the parameter is empty after the move.
    m_pDevice = m_device.get();
    m_nConnectionType = KV_CLIENT_TYPE_LOCAL;
    SetClientLocation("Local");
    KVN_LOG(LOG_STATE, "Connection started using m_pDevice: %p.", static_cast<void*>(m_pDevice));
}

// The device is taken first and the delegated constructor sets up type and location; TakeHandOver
// then runs on a complete handler.
CClientIpcCommHandler::CClientIpcCommHandler(CHandOver& handOver, kvn::Clock& clock)
    : CClientIpcCommHandler(handOver.TakeDevice<CDeviceIpc>(), clock)
{
    TakeHandOver(handOver);
}

CClientIpcCommHandler::~CClientIpcCommHandler()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcCommHandler::~CClientIpcCommHandler");
    // m_device is destroyed before the base's destructor runs, which would otherwise be left with
    // a dangling pointer.
    m_pDevice = nullptr;
}

bool CClientIpcCommHandler::ShutSystemFromClientThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcCommHandler::ShutSystemFromClientThread");
    // Cancelling does not delete the device, as the reader may still be inside it. After Destroy
    // there is nothing to cancel and the result is still true.
    if (m_device)
        m_device->CancelBlocking();
    return true;
}

bool CClientIpcCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientIpcCommHandler::Destroy");
    // Cleared before the deletion, so the base's Destroy finds null and not a deleted device.
    m_pDevice = nullptr;
    m_device.reset();
    return CClientCommHandler::Destroy();
}

const CKvnThreadClass& CClientIpcCommHandler::GetToClientThreadClass() const
{
    return CIpcToClientThread::ThreadClass();
}

// This class does its receiving in InitInstance, so a stop has to go through
// ShutSystemFromClientThread.
const CKvnThreadClass& CClientIpcCommHandler::GetFromClientThreadClass() const
{
    return CIpcFromClientThread::ThreadClass();
}
