/*
 * Serves one call on a client modem line and, when a suitable user asks, replaces it with a call
 * the server dials itself. The receiving thread does its reading inside InitInstance, and DialBack
 * then reuses the same device, blocking its caller through pauses and dials.
 * ShutSystemFromClientThread cuts those waits short through the device's cancel event. InitSystem
 * takes the device reference and Destroy gives it back, with the destructor covering a handler
 * that was not destroyed that way. The pauses are process-wide settings, copied by the
 * constructor.
 */
#include "svrcom/client_modem_comm_handler.h"

#include "acp/acp_ids.h"
#include "device/device_modem.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_user.h"

#include <mutex>
#include <string>

KVN_IMPLEMENT_THREAD_CLASS(CModemToClientThread)
KVN_IMPLEMENT_THREAD_CLASS(CModemFromClientThread)

namespace {

std::mutex s_delayLock;
// Guarded by s_delayLock. A handler copies the values when it is constructed, so a later
// SetDialBackDelays affects new handlers, not existing ones.
ModemDialBackDelays s_delays;

} // namespace

bool CModemToClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CModemToClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CModemToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::InitInstance();
}

int CModemToClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CModemToClientThread::ExitInstance");
    // Logged before the end report: the handler may go as soon as it is read.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CModemToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::ExitInstance();
}

bool CModemFromClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CModemFromClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CModemFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    // The receiving runs to its end within this call, and false is returned whatever ended it.
    ReceiveDataFromClient();
    return false;
}

int CModemFromClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CModemFromClientThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CModemFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CFromClientThread::ExitInstance();
}

void CClientModemCommHandler::SetDialBackDelays(const ModemDialBackDelays& delays)
{
    std::lock_guard guard(s_delayLock);
    s_delays = delays;
}

ModemDialBackDelays CClientModemCommHandler::GetDialBackDelays()
{
    std::lock_guard guard(s_delayLock);
    return s_delays;
}

// Stores the device pointer twice, typed for modem calls and in the base's m_pDevice, without
// taking a reference. Until InitSystem runs, the caller's reference has to keep the device alive.
CClientModemCommHandler::CClientModemCommHandler(CDeviceModem* device, kvn::Clock& clock)
    : CClientCommHandler(clock), m_pModem(device), m_delays(GetDialBackDelays())
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemCommHandler::CClientModemCommHandler");
    m_pDevice = device;
    m_nConnectionType = KV_CLIENT_TYPE_MODEM;
    SetCompressionProposed(true);
    KVN_LOG(LOG_TRACE, "Connection started using m_pDevice: %p.", static_cast<void*>(m_pDevice));
}

CClientModemCommHandler::~CClientModemCommHandler()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemCommHandler::~CClientModemCommHandler");
    // Destroy clears both the flag and the pointer, so a destroyed handler does not release a
    // second time here.
    if (m_bHoldsDevice && m_pModem)
        m_pModem->Release();
    m_pDevice = nullptr;
}

bool CClientModemCommHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemCommHandler::InitSystem");
    // The flag keeps a repeated InitSystem from taking a second reference, which the single
    // Release in Destroy would not balance. If the base's start fails, the reference stays held
    // until Destroy or the destructor.
    if (m_pModem && !m_bHoldsDevice) {
        m_pModem->AddRef();
        m_bHoldsDevice = true;
    }
    return CClientCommHandler::InitSystem();
}

bool CClientModemCommHandler::ShutSystemFromClientThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemCommHandler::ShutSystemFromClientThread");
    // Also ends the listen thread's wait for the call's end: it answers again.
    if (m_pModem)
        m_pModem->CancelBlocking();
    return true;
}

bool CClientModemCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemCommHandler::Destroy");
    m_pDevice = nullptr;
    if (m_bHoldsDevice && m_pModem)
        m_pModem->Release();
    m_bHoldsDevice = false;
    m_pModem = nullptr;
    return CClientCommHandler::Destroy();
}

const CKvnThreadClass& CClientModemCommHandler::GetToClientThreadClass() const
{
    return CModemToClientThread::ThreadClass();
}

const CKvnThreadClass& CClientModemCommHandler::GetFromClientThreadClass() const
{
    return CModemFromClientThread::ThreadClass();
}

// Returns 0 for a dropped request and 1 once a dial-back was tried. The 1 says nothing about
// whether the number answered; DialBack reports that through its messages.
int CClientModemCommHandler::HandleDialBackRequest(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemCommHandler::HandleDialBackRequest");
    IClientUser* user = GetUser();
    if (!m_pModem || !user) {
        KVN_LOG(LOG_ERROR, "Dial-back request without a bound user dropped.");
        return 0;
    }
    // Only a user whose logon was answered with the dial-back code: anyone
    // else (a caller refused at the password) would be logged on by the
    // call back without one.
    const int state = user->GetClientState();
    if (state != kStateDialBackAnswer) {
        KVN_LOG(LOG_ERROR, "Dial-back request in client state %d dropped. User ID: %s", state,
                user->GetUserID().c_str());
        return 0;
    }
    DialBack(hAcp, *user);
    return 1;
}

// Two flags decide the ending. connected means a dial succeeded; dialled means a failure is to be
// reported to the user manager as a disconnect. A cancel during the first pause sets dialled
// although no number was dialled, while a failed Close or SetConfig leaves it false and is just
// logged.
bool CClientModemCommHandler::DialBack(uint32_t hAcp, IClientUser& user)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientModemCommHandler::DialBack");
    CDeviceModem& device = *m_pModem;
    // Set before the hang-up, because the listen thread waits for the call's end on this same
    // device and has to see that a dial-back is under way.
    device.DialBackInProgress(true);
    const std::string number = user.GetDialbackNumber();
    KVN_LOG(LOG_INFO, "Beginning dialback: %s", number.c_str());
    bool dialled = false;
    bool connected = false;
    if (!device.Close()) {
        KVN_LOG(LOG_ERROR, "Modem close for dialback failed: %s", number.c_str());
    } else if (device.m_evCancel.wait(m_delays.delayMs)) {
        // The connection is being stopped.
        KVN_LOG(LOG_TRACE, "CancelBlocking during dialback: %s", number.c_str());
        dialled = true;
    } else if (!device.SetConfig(nullptr, DEVICE_MODE_CLIENT, number.c_str())) {
        KVN_LOG(LOG_ERROR, "Modem SetConfig for dialback failed: %s", number.c_str());
    } else {
        dialled = true;
        // With the default delays the waits are 10000 ms before attempt 0 and 3000 ms after
        // attempts 0 and 1, 16 seconds in all besides the dialling. Attempt 2 gives 2 + 1 < 3,
        // which is false, so no pause follows the last failure.
        for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
            if (device.Open() && device.Connect()) {
                KVN_LOG(LOG_TRACE, "Modem dialback succeeded. Retry count: %d Number: %s", attempt, number.c_str());
                connected = true;
                break;
            }
            // Read before the Close below, while the error still belongs to the failed Open or
            // Connect. A cancel ends the retries at once.
            if (device.m_nLastError == KV_DEVICE_CANCEL_BLOCKING) {
                KVN_LOG(LOG_TRACE, "CancelBlocking during dialback: %s", number.c_str());
                break;
            }
            device.Close();
            KVN_LOG(LOG_ERROR, "Modem dialback failed. Retry count: %d Number: %s", attempt, number.c_str());
            if (attempt + 1 < kDialAttempts && device.m_evCancel.wait(m_delays.retryPauseMs)) {
                KVN_LOG(LOG_TRACE, "CancelBlocking during dialback: %s", number.c_str());
                break;
            }
        }
    }
    device.DialBackInProgress(false);
    if (connected) {
        // Returns the request's own handle, by which the client can match the answer to its
        // request, and travels over the new call.
        PostImmediateMessageToHandler(ACP_RESPONSE_DIALBACKCLIENT, hAcp, 0);
        // State 5 also makes HandleDialBackRequest refuse a further request from this user.
        user.SetClientState(kStateLoggedOn);
        ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(&user, kStateLoggedOn));
        ::PostAcpMessage(
            AcpPack<CHostMgrThread, ACP_HOSTMGR_SENDSESSIONLIST>(user.GetSessionListHandle(), user.GetHostSessionUser()));
        ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SENDUSERLIST>(user.GetUserListHandle(), &user));
        return true;
    }
    if (dialled) {
        KVN_LOG(LOG_ERROR, "Modem unable to dial back. Dialback Number: %s", number.c_str());
        ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(&user, kStateDisconnected));
    }
    return false;
}
