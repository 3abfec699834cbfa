#include "clicom/server_transports.h"

#include "basui/comm_handler.h"
#include "device/device.h"
#include "log/trace.h"

KVN_IMPLEMENT_THREAD_CLASS(CTcpipToServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CTcpipFromServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CIpcToServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CIpcFromServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CSerialToServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CSerialFromServerThread)

namespace {

void LogStarted(CTrace& trace, const CDevice* device)
{
    KVN_LOG(LOG_STATE, "Connection started using m_pDevice: 0x%p", static_cast<const void*>(device));
}

// The pipe and serial links: the device goes when the link is destroyed,
// closed first when nobody destroyed it before.
void CloseHeldDevice(CServerCommHandler& link)
{
    if (CDevice* device = link.GetDevice()) {
        device->Close();
        link.SetDevice(nullptr);
    }
}

} // namespace

// ---- TCP/IP ----------------------------------------------------------------

CServerTcpipCommHandler::CServerTcpipCommHandler(std::unique_ptr<CDevice> device)
    : CServerCommHandler(KV_CLIENT_TYPE_TCPIP)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerTcpipCommHandler::CServerTcpipCommHandler");
    LogStarted(trace, device.get());
    SetDevice(std::move(device));
}

// The device is deleted with the link (its destructor closes the socket).
CServerTcpipCommHandler::~CServerTcpipCommHandler() = default;

bool CServerTcpipCommHandler::ShutSystemFromServerThread()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerTcpipCommHandler::ShutSystemFromServerThread");
    if (!HasFromServerThread()) {
        KVN_LOG(LOG_TRACE, "No pointer to CTcpipFromServerThread");
        return true;
    }
    if (CDevice* device = GetDevice())
        device->CancelBlocking();
    return true;
}

const CKvnThreadClass& CServerTcpipCommHandler::ToServerThreadClass() const
{
    return CTcpipToServerThread::ThreadClass();
}

const CKvnThreadClass& CServerTcpipCommHandler::FromServerThreadClass() const
{
    return CTcpipFromServerThread::ThreadClass();
}

// ---- Local pipe --------------------------------------------------------------

CServerIpcCommHandler::CServerIpcCommHandler(std::unique_ptr<CDevice> device)
    : CServerCommHandler(KV_CLIENT_TYPE_LOCAL)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerIpcCommHandler::CServerIpcCommHandler");
    LogStarted(trace, device.get());
    SetDevice(std::move(device));
}

CServerIpcCommHandler::~CServerIpcCommHandler()
{
    CloseHeldDevice(*this);
}

bool CServerIpcCommHandler::ShutSystemFromServerThread()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerIpcCommHandler::ShutSystemFromServerThread");
    if (CDevice* device = GetDevice())
        device->CancelBlocking();
    return true;
}

bool CServerIpcCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerIpcCommHandler::Destroy");
    SetDevice(nullptr);
    return CServerCommHandler::Destroy();
}

const CKvnThreadClass& CServerIpcCommHandler::ToServerThreadClass() const
{
    return CIpcToServerThread::ThreadClass();
}

const CKvnThreadClass& CServerIpcCommHandler::FromServerThreadClass() const
{
    return CIpcFromServerThread::ThreadClass();
}

// ---- Direct serial line ----------------------------------------------------------

CServerSerialCommHandler::CServerSerialCommHandler(std::unique_ptr<CDevice> device)
    : CServerCommHandler(KV_CLIENT_TYPE_SERIAL)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerSerialCommHandler::CServerSerialCommHandler");
    LogStarted(trace, device.get());
    SetDevice(std::move(device));
}

CServerSerialCommHandler::~CServerSerialCommHandler()
{
    CloseHeldDevice(*this);
}

bool CServerSerialCommHandler::ShutSystemFromServerThread()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerSerialCommHandler::ShutSystemFromServerThread");
    if (CDevice* device = GetDevice())
        device->CancelBlocking();
    return true;
}

bool CServerSerialCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerSerialCommHandler::Destroy");
    SetDevice(nullptr);
    return CServerCommHandler::Destroy();
}

const CKvnThreadClass& CServerSerialCommHandler::ToServerThreadClass() const
{
    return CSerialToServerThread::ThreadClass();
}

const CKvnThreadClass& CServerSerialCommHandler::FromServerThreadClass() const
{
    return CSerialFromServerThread::ThreadClass();
}
