/*
 * Supplies what differs between transports for a server link: its two thread classes, how the
 * reader's blocked read is cancelled and when the device goes. Constructors hand the device to the
 * base link, and the threads reach it through that link. The modem pair shares more state: the
 * writer sets an in-progress mark and an answered-call count, and the reader uses both to tell the
 * expected hang-up from a lost connection. This needs the mark set before the request is sent, and
 * the count raised before the mark is cleared.
 */
#include "clicom/server_transports.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/comm_handler.h"
#include "client/client_messages.h"
#include "device/device.h"
#include "device/device_dialback.h"
#include "log/trace.h"

#include <string>

KVN_IMPLEMENT_THREAD_CLASS(CTcpipToServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CTcpipFromServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CIpcToServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CIpcFromServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CSerialToServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CSerialFromServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CModemToServerThread)
KVN_IMPLEMENT_THREAD_CLASS(CModemFromServerThread)

namespace {

// The constructors call this before moving the device into the link, because the unique_ptr no
// longer holds the address afterwards.
void LogStarted(CTrace& trace, const CDevice* device)
{
    KVN_LOG(LOG_STATE, "Connection started using m_pDevice: 0x%p", static_cast<const void*>(device));
}

// The pipe and serial links: the device goes when the link is destroyed,
// closed first when nobody destroyed it before.
void CloseHeldDevice(CServerCommHandler& link)
{
    // Does nothing once Destroy has dropped the device. Close must come before SetDevice(nullptr),
    // which deletes the device; the local pointer dangles from there on.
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
    // Both exits return true, so the result doesn't tell the caller whether a read was cancelled.
    if (!HasFromServerThread()) {
        KVN_LOG(LOG_TRACE, "No pointer to CTcpipFromServerThread");
        return true;
    }
    // The device stays in the link here, since the reader still needs it while it finds its way
    // out of the cancelled read.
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
    // Covers a link deleted without Destroy. It works from this destructor because the base part,
    // which holds the device, is still intact.
    CloseHeldDevice(*this);
}

bool CServerIpcCommHandler::ShutSystemFromServerThread()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerIpcCommHandler::ShutSystemFromServerThread");
    // There is no test for a known reader as in the TCP/IP link. After Destroy the device is null
    // and there is nothing to cancel.
    if (CDevice* device = GetDevice())
        device->CancelBlocking();
    return true;
}

bool CServerIpcCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerIpcCommHandler::Destroy");
    // From here GetDevice gives null, so neither thread may still be using the device when Destroy
    // is called. The destructor later finds nothing to close.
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
    // Same order as the pipe link: the device goes first, then the base tears down the rest.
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

// ---- Modem -------------------------------------------------------------------------

namespace {

// Ids not listed here are looked up in the map of CToServerThread, named as the base below, so the
// modem writer still sends what the plain writer sends.
const AcpMessageEntry s_modemToServerMap[] = {
    KVN_ON_MESSAGE(ACP_REQUEST_DIALBACKCLIENT, CModemToServerThread, OnDialBackClient),
};

constexpr int kAnswerMode = 1;
// Text 6208 in client/client_catalogue.cpp; its %1 takes the server name.
constexpr uint32_t kMsgDialBackFailed = 6208;

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CModemToServerThread, CToServerThread, s_modemToServerMap)

void CModemToServerThread::OnDialBackClient(uintptr_t wParam, intptr_t lParam)
{
    // Once the mark is set, each way out clears it: an answered call does so after counting, the
    // others go through FailDialBack. A mark left set would keep the reader waiting.
    KVN_TRACE(TRACE_MASK_CLICOMM, "CModemToServerThread::OnDialBackClient");
    auto* link = dynamic_cast<CServerModemCommHandler*>(m_pLink);
    CDialBackDevice* device = link ? link->GetDialBackDevice() : nullptr;
    // Nothing has been marked yet, so a plain return is enough and the link is not shut down. A
    // null m_pLink ends up here too, as dynamic_cast of null gives null.
    if (!device) {
        KVN_LOG(LOG_ERROR, "No modem device. Dial-back not requested.");
        return;
    }
    // Marked before the request goes: the server may hang up before the
    // send returns, and the reader must take that for the dial-back's
    // hang-up, not for a lost connection.
    device->DialBackInProgress(true);
    if (!link->PostImmediateMessageToServerExe(ACP_REQUEST_DIALBACKCLIENT, wParam, static_cast<uintptr_t>(lParam))) {
        KVN_LOG(LOG_ERROR, "Dial-back request not sent.");
        FailDialBack(*device);
        return;
    }
    // The line has to be free before it can take the server's call, so the end of the old call is
    // awaited first.
    if (!device->WaitForDisconnect()) {
        // Left marked, the reader would wait for a call that never comes.
        KVN_LOG(LOG_ERROR, "Wait for the server's hang-up failed. nLastError: %d", device->m_nLastError.load());
        FailDialBack(*device);
        return;
    }
    device->Close();
    // If the switch to answer mode is refused, the loop is skipped and the dial-back fails without
    // an attempt.
    const bool answering = device->SetConfig(nullptr, kAnswerMode, nullptr);
    const uint32_t waitMs = link->GetDialBackAnswerWaitMs();
    // With the default wait of 60000 ms, three unanswered attempts hold this thread for 3 x 60000
    // = 180000 ms, three minutes. An attempt whose Open fails goes on to the next without using
    // its wait.
    for (int attempt = 1; answering && attempt <= kDialBackAttempts; ++attempt) {
        if (device->Open()) {
            if (device->Accept(waitMs)) {
                // The count is raised before the mark is cleared. The other way round, a reader
                // woken by the cleared mark could still see the old count and give up a connection
                // that was just answered.
                link->CountAnsweredCall();
                device->DialBackInProgress(false);
                return;
            }
            // Lets the next attempt open the device afresh, and leaves it closed after the last
            // one.
            device->Close();
        }
        KVN_LOG(LOG_TRACE, "Dialback connect retry count %d", attempt);
    }
    FailDialBack(*device);
}

// Clearing the mark lets a waiting reader go on with the answered count unchanged, so
// ResumeAfterClose returns false. This runs on the link's own writer thread, so the stop is
// requested from the client manager by message instead of being done here.
void CModemToServerThread::FailDialBack(CDialBackDevice& device)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CModemToServerThread::OnDialBackClient");
    device.DialBackInProgress(false);
    const std::string server = m_pLink->GetServerName();
    LogClientMessageEx(static_cast<CCommHandler*>(m_pLink), kMsgDialBackFailed, ACP_HSESSION_NONE, server.c_str());
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSERVER, reinterpret_cast<uintptr_t>(m_pLink), 0);
}

bool CModemFromServerThread::ResumeAfterClose()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CModemFromServerThread::ResumeAfterClose");
    auto* link = dynamic_cast<CServerModemCommHandler*>(GetLink());
    CDialBackDevice* device = link ? link->GetDialBackDevice() : nullptr;
    if (!device)
        return false;
    // Without this wait the reader would compare the counts before the server had a chance to
    // call.
    if (device->IsDialBackInProgress()) {
        KVN_LOG(LOG_TRACE, "Connection closed during dial-back. Waiting for the server's call.");
        if (!device->WaitForDialBackCompletion())
            return false;
    }
    // Cleared after an answered call, or after a dial-back that failed (the
    // link is being closed then). The read may also have ended on the old
    // call after the dial-back was over.
    const uint32_t answered = link->GetAnsweredCalls();
    // Starting from 0, one answered call makes the count 1: it differs, is remembered, and reading
    // goes on. If that new call is lost later, the count is still 1, equal to the remembered
    // value, and the close is final.
    if (answered == m_nSeenAnsweredCalls)
        return false;
    m_nSeenAnsweredCalls = answered;
    KVN_LOG(LOG_TRACE, "Dial-back call answered. Reading goes on.");
    // The new call may itself have been closed by now; then there is nothing left to read from.
    return device->IsOpen();
}

CServerModemCommHandler::CServerModemCommHandler(std::unique_ptr<CDialBackDevice> device)
    : CServerCommHandler(KV_CLIENT_TYPE_MODEM)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerModemCommHandler::CServerModemCommHandler");
    LogStarted(trace, device.get());
    SetDevice(std::move(device));
}

CServerModemCommHandler::~CServerModemCommHandler()
{
    CloseHeldDevice(*this);
}

CDialBackDevice* CServerModemCommHandler::GetDialBackDevice() const
{
    // Null when the link holds no device, as after Destroy, so callers test the result before
    // using it.
    return dynamic_cast<CDialBackDevice*>(GetDevice());
}

bool CServerModemCommHandler::ShutSystemFromServerThread()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerModemCommHandler::ShutSystemFromServerThread");
    if (CDevice* device = GetDevice())
        device->CancelBlocking();
    return true;
}

bool CServerModemCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerModemCommHandler::Destroy");
    // Dropped before the base teardown, so GetDialBackDevice gives null from here on as well.
    SetDevice(nullptr);
    return CServerCommHandler::Destroy();
}

const CKvnThreadClass& CServerModemCommHandler::ToServerThreadClass() const
{
    return CModemToServerThread::ThreadClass();
}

const CKvnThreadClass& CServerModemCommHandler::FromServerThreadClass() const
{
    return CModemFromServerThread::ThreadClass();
}
