/*
 * Runs the connection of one caller on a serial line, with one thread class for each direction of
 * the traffic. InitSystem takes a reference on the line before the base starts, and Destroy, or
 * else the destructor, gives it back; m_bHoldsDevice keeps the two in balance. When the
 * from-client side is shut, the pending read is cancelled and the line's last error then decides
 * whether its listener is woken.
 */
#include "svrcom/client_serial_comm_handler.h"

#include "basui/server_state.h"
#include "device/device_serial.h"
#include "log/trace.h"

#include <string>

KVN_IMPLEMENT_THREAD_CLASS(CSerialToClientThread)
KVN_IMPLEMENT_THREAD_CLASS(CSerialFromClientThread)

bool CSerialToClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CSerialToClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CSerialToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::InitInstance();
}

int CSerialToClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CSerialToClientThread::ExitInstance");
    // Logged before the end report: the handler may go as soon as it is read.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CSerialToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::ExitInstance();
}

bool CSerialFromClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CSerialFromClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CSerialFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    // The receiving runs inside InitInstance itself and the result is false however it ended,
    // whereas the to-client thread returns its base's result.
    ReceiveDataFromClient();
    return false;
}

int CSerialFromClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CSerialFromClientThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CSerialFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CFromClientThread::ExitInstance();
}

CClientSerialCommHandler::CClientSerialCommHandler(CDeviceSerial* device, kvn::Clock& clock)
    : CClientCommHandler(clock), m_pSerial(device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialCommHandler::CClientSerialCommHandler");
    // m_pDevice and m_pSerial are the same line under two types. No reference is taken yet, so
    // until InitSystem the creator must keep the device alive.
    m_pDevice = device;
    m_nConnectionType = KV_CLIENT_TYPE_SERIAL;
    SetCompressionProposed(true);
    KVN_LOG(LOG_STATE, "Connection started using m_pDevice: %p.", static_cast<void*>(m_pDevice));
}

CClientSerialCommHandler::~CClientSerialCommHandler()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialCommHandler::~CClientSerialCommHandler");
    // Releases only when Destroy has not run, since Destroy clears both the flag and the pointer.
    if (m_bHoldsDevice && m_pSerial)
        m_pSerial->Release();
    m_pDevice = nullptr;
}

bool CClientSerialCommHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialCommHandler::InitSystem");
    // The flag makes a repeated call skip the AddRef, so one Release is enough. Port 11 gives the
    // location "COM11".
    if (m_pSerial && !m_bHoldsDevice) {
        m_pSerial->AddRef();
        m_bHoldsDevice = true;
        SetClientLocation("COM" + std::to_string(m_pSerial->GetPort()));
    }
    return CClientCommHandler::InitSystem();
}

bool CClientSerialCommHandler::ShutSystemFromClientThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialCommHandler::ShutSystemFromClientThread");
    if (!m_pSerial)
        return true;
    // The line stays with its listen thread: only the current read ends.
    m_pSerial->CancelIOBlocking();
    // Read after the cancel: 0 or KV_DEVICE_CANCEL_BLOCKING counts as a plain cancel, and another
    // error is only logged, with no signal from here.
    const int error = m_pSerial->m_nLastError;
    if (error != 0 && error != KV_DEVICE_CANCEL_BLOCKING) {
        KVN_LOG(LOG_TRACE, "Device last error: 0x%x", error);
    } else if (IsServerStopping()) {
        KVN_LOG(LOG_TRACE, "Blocking cancelled, server shutdown in progress");
    } else {
        KVN_LOG(LOG_TRACE, "Blocking cancelled but server shutdown not in progress");
        m_pSerial->SignalDisconnect();
    }
    return true;
}

bool CClientSerialCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientSerialCommHandler::Destroy");
    // Both pointers end up null, so a later ShutSystemFromClientThread returns true at once. The
    // base's Destroy comes last and no member is touched after it.
    m_pDevice = nullptr;
    if (m_bHoldsDevice && m_pSerial)
        m_pSerial->Release();
    m_bHoldsDevice = false;
    m_pSerial = nullptr;
    return CClientCommHandler::Destroy();
}

const CKvnThreadClass& CClientSerialCommHandler::GetToClientThreadClass() const
{
    return CSerialToClientThread::ThreadClass();
}

const CKvnThreadClass& CClientSerialCommHandler::GetFromClientThreadClass() const
{
    return CSerialFromClientThread::ThreadClass();
}
