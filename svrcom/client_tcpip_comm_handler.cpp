/*
 * Connects one accepted TCP/IP device to the generic client handler and supplies the two thread
 * classes that serve it. The handler owns the device through m_device and lends it to the base
 * class as the plain pointer m_pDevice. The reader thread sets keep-alive and then receives inside
 * InitInstance; the writer adds only its log lines to the base behaviour. To stop the reader, the
 * handler cancels the device's blocking calls instead of destroying the device under it.
 */
#include "svrcom/client_tcpip_comm_handler.h"

#include "device/device_tcpip.h"
#include "log/trace.h"
#include "svrcom/prelogon/hand_over.h"

KVN_IMPLEMENT_THREAD_CLASS(CTcpipToClientThread)
KVN_IMPLEMENT_THREAD_CLASS(CTcpipFromClientThread)

bool CTcpipToClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTcpipToClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CTcpipToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::InitInstance();
}

int CTcpipToClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTcpipToClientThread::ExitInstance");
    // Logged before the end report: the handler may go as soon as it is read.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CTcpipToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::ExitInstance();
}

bool CTcpipFromClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTcpipFromClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CTcpipFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    // Keep-alive has to be requested before reading starts, because ReceiveDataFromClient occupies
    // the thread until it returns. A missing handler or a device of another type skips only this
    // setting.
    if (m_pCommHandler)
        if (auto* device = dynamic_cast<CDeviceTcpip*>(m_pCommHandler->GetDevice()))
            device->SetConfigKeepAlive(true);
    ReceiveDataFromClient();
    // Reached only after receiving has finished, so false here is the normal end of the reader and
    // not a failed start.
    return false;
}

int CTcpipFromClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTcpipFromClientThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CTcpipFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CFromClientThread::ExitInstance();
}

CClientTcpipCommHandler::CClientTcpipCommHandler(std::unique_ptr<CDeviceTcpip> device, kvn::Clock& clock)
    : CClientCommHandler(clock), m_device(std::move(device))
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipCommHandler::CClientTcpipCommHandler");
    // A borrowed pointer for the base class; m_device remains the owner, so the base must not
    // delete it.
    m_pDevice = m_device.get();
    m_nConnectionType = KV_CLIENT_TYPE_TCPIP;
    std::string address;
    // The result is not checked: without a device the address stays empty, and the location is
    // then set to an empty text.
    GetConnectedIpAddress(&address);
    SetClientLocation(address);
    KVN_LOG(LOG_TRACE, "Connection started using m_pDevice: %p.", static_cast<void*>(m_pDevice));
}

// The delegated constructor takes the device first, so m_pDevice, the connection type and the
// location are already set when TakeHandOver moves in the rest of the accepted connection.
CClientTcpipCommHandler::CClientTcpipCommHandler(CHandOver& handOver, kvn::Clock& clock)
    : CClientTcpipCommHandler(handOver.TakeDevice<CDeviceTcpip>(), clock)
{
    TakeHandOver(handOver);
}

CClientTcpipCommHandler::~CClientTcpipCommHandler()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipCommHandler::~CClientTcpipCommHandler");
    // m_device is destroyed right after this body and before the base destructor runs. Clearing
    // the borrowed pointer keeps the base from seeing a deleted device.
    m_pDevice = nullptr;
}

bool CClientTcpipCommHandler::ShutSystemFromClientThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTcpipCommHandler::ShutSystemFromClientThread");
    // Only cancels the calls; the device stays allocated because the reader may still be returning
    // from one of them.
    if (m_device)
        m_device->CancelBlocking();
    return true;
}

const CKvnThreadClass& CClientTcpipCommHandler::GetToClientThreadClass() const
{
    return CTcpipToClientThread::ThreadClass();
}

const CKvnThreadClass& CClientTcpipCommHandler::GetFromClientThreadClass() const
{
    return CTcpipFromClientThread::ThreadClass();
}

uint32_t CClientTcpipCommHandler::GetConnectedIpAddress() const
{
    // Zero stands for "no device".
    return m_device ? m_device->GetConnectedIpAddress() : 0;
}

bool CClientTcpipCommHandler::GetConnectedIpAddress(std::string* text) const
{
    if (!text)
        return false;
    // Cleared first, so that a caller's old text does not survive when there is no device. A null
    // pointer is refused before that.
    text->clear();
    return m_device && m_device->GetConnectedIpAddress(text);
}
