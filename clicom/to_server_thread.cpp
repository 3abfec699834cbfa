/*
 * Turns messages posted to a link's writer thread into calls on that link, so sending happens on
 * one thread in queue order. Handlers for extended messages receive an object in wParam and must
 * either pass it to the link or release it; immediate messages carry plain values and own nothing.
 * Starting and stopping run as chains of messages the thread posts to itself, with the outcome
 * reported to the client manager. The link pointer must be set before the thread starts, since
 * InitInstance refuses to run without a link and its device.
 */
#include "clicom/to_server_thread.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "client/client_messages.h"
#include "clicom/server_comm_handler.h"
#include "log/trace.h"

KVN_IMPLEMENT_THREAD_CLASS(CToServerThread)

namespace {

// One handler serves the extended ids because the message object is all that the link's send call
// needs.
#define EXT(id) KVN_ON_MESSAGE(id, CToServerThread, OnExtendedMessage)
// A handler is given wParam and lParam but not the id, so the id is fixed as a template argument,
// one instance for each entry.
#define IMM(id) KVN_ON_MESSAGE(id, CToServerThread, OnImmediateMessage<id>)

// Connect and file transfer messages have handlers of their own because they also start a timer or
// keep a count; EXT and IMM entries are passed on as they are.
const AcpMessageEntry s_toServerMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, CToServerThread, OnTimer),
    KVN_ON_MESSAGE(ACP_TOSVR_INITSYSTEM, CToServerThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TOSVR_SHUTSYSTEM, CToServerThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TOSVR_INITNOTIFY, CToServerThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TOSVR_SHUTNOTIFY, CToServerThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_TOSVR_DESTROY, CToServerThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_TOSVR_TIMEOUTENABLED, CToServerThread, OnTimeoutEnabled),
    KVN_ON_MESSAGE(ACP_TOSVR_CHECKQUEUE, CToServerThread, OnCheckQueue),
    KVN_ON_MESSAGE(ACP_REQUEST_CONNECTCLIENT, CToServerThread, OnConnectClient),
    KVN_ON_MESSAGE(ACP_REQUEST_CONNECTCLIENT_V1, CToServerThread, OnConnectClientVer1),
    KVN_ON_MESSAGE(ACP_REQUEST_FILETRANSFER, CToServerThread, OnFileRequest),
    KVN_ON_MESSAGE(ACP_RESPONSE_FILETRANSFER, CToServerThread, OnFileResponse),
    EXT(ACP_REQUEST_LOGINCLIENT),
    EXT(ACP_REQUEST_LOGINPSWCLIENT),
    EXT(ACP_REQUEST_STARTSCRIPT),
    EXT(ACP_REQUEST_USEROPERATION),
    EXT(ACP_RESPONSE_KVNPROMPT),
    EXT(ACP_MESSAGE_TELNETOPERATION),
    IMM(ACP_REQUEST_SELECTSESSION),
    IMM(ACP_REQUEST_LOGTRACELEVEL),
    IMM(ACP_INPUT_KEYSTROKE),
    IMM(ACP_INPUT_MOUSECLICK),
    IMM(ACP_MESSAGE_SVRSTATUSNOTIFY),
    IMM(ACP_MESSAGE_SCRSTATUSNOTIFY),
    IMM(ACP_MESSAGE_SCRIPTOPERATION),
    IMM(ACP_MESSAGE_DESELECTSESSION),
    IMM(ACP_MESSAGE_RESTARTSERVER),
    IMM(ACP_MESSAGE_UPDATEUSERCFG),
    IMM(ACP_MESSAGE_UPDATESRVRLOGLVL),
    IMM(ACP_MESSAGE_DUMPBUFFER),
};

#undef EXT
#undef IMM

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CToServerThread, CKvnThread, s_toServerMap)

bool CToServerThread::MapsMessage(uint32_t id)
{
    // The walk starts at this class's own map and goes up through its bases. Ids mapped in a
    // derived class alone, such as the modem writer's dial-back request, are not found.
    for (const AcpMessageMap* map = GetThisMessageMap(); map; map = map->base) {
        for (const AcpMessageEntry& e : map->entries) {
            if (e.id == id)
                return true;
        }
    }
    return false;
}

bool CToServerThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::InitInstance");
    // The link may be missing here, since it is tested only after the start line is logged; the
    // name is then empty.
    const std::string server = m_pLink ? m_pLink->GetServerName() : std::string();
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** %s. Server: %s", static_cast<int>(GetThreadId()),
            ClassName(), server.c_str());
    if (!m_pLink) {
        KVN_LOG(LOG_TRACE, "CServerCommHandler object not available.");
        return false;
    }
    // The link constructors store the device, so it is in place before a thread is started on the
    // link.
    if (!m_pLink->GetDevice()) {
        KVN_LOG(LOG_TRACE, "Did not receive device handle.");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Received device handle %p.", static_cast<void*>(m_pLink->GetDevice()));
    return true;
}

int CToServerThread::ExitInstance()
{
    // Runs after a refused start as well as after a normal end, so it can't count on m_pLink being
    // set.
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::ExitInstance");
    const std::string server = m_pLink ? m_pLink->GetServerName() : std::string();
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** %s. Server: %s", static_cast<int>(GetThreadId()), ClassName(),
            server.c_str());
    // Reported whether or not the thread ever ran its loop, so the link's
    // stop completes.
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SHUTNOTIFYTOSVR, reinterpret_cast<uintptr_t>(m_pLink), 1);
    return CKvnThread::ExitInstance();
}

// Frees what a queued message owns when no handler will take it. The class and id tests come
// before the cast because in other messages wParam is a plain value, such as a timer id, and not
// an object. A null wParam has nothing to release.
void CToServerThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // Extended messages carry the message object in wParam.
    if (CAcpBuf::GetMessageClass(msg.id) >= 0x2000 && msg.id <= AcpHeader::kLastId && msg.wParam)
        reinterpret_cast<CAcpBuf*>(msg.wParam)->Release(1);
    CKvnThread::ReleaseQueuedMessage(msg);
}

void CToServerThread::OnTimer(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnTimer");
    if (!m_pLink)
        return;
    const uint32_t id = static_cast<uint32_t>(wParam);
    // The test for 0 keeps a timer message with id 0 from matching a link whose connect timer id
    // is 0. If the connect timer is 7, id 7 goes to OnConnectTimer and id 9 to OnInactivityTimer.
    if (id != 0 && id == m_pLink->GetConnectTimerId())
        m_pLink->OnConnectTimer(id);
    else
        m_pLink->OnInactivityTimer(id);
}

void CToServerThread::OnInitSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnInitSystem");
    // Posted rather than called, so the start is reported only after the message has made a trip
    // through this thread's queue.
    post(ACP_TOSVR_INITNOTIFY, 1, 1);
}

void CToServerThread::OnShutSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnShutSystem");
    // The stop takes two more trips through the queue, SHUTNOTIFY and then DESTROY. Work queued
    // ahead of each step is handled first; quitting here directly would cut it off.
    post(ACP_TOSVR_SHUTNOTIFY, 1, 1);
}

void CToServerThread::OnInitNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnInitNotify");
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_INITNOTIFYTOSVR, reinterpret_cast<uintptr_t>(m_pLink), 1);
}

void CToServerThread::OnShutNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnShutNotify");
    post(ACP_TOSVR_DESTROY, 0, 0);
}

void CToServerThread::OnDestroy(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnDestroy");
    // Ends the message loop; the client manager learns of it from ExitInstance.
    queue().quit(0);
}

void CToServerThread::OnTimeoutEnabled(uintptr_t, intptr_t)
{
    // Started from this thread because its map is the one that routes the timer message to
    // OnTimer.
    if (m_pLink)
        m_pLink->StartTimer();
}

void CToServerThread::OnCheckQueue(uintptr_t wParam, intptr_t)
{
    if (m_pLink)
        m_pLink->DeliverAccumulatedScreens(wParam);
}

void CToServerThread::OnConnectClient(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnConnectClient");
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    if (!m_pLink) {
        // With no link to take the message over, it has to be released here or it would leak.
        if (message)
            message->Release(1);
        return;
    }
    // Started before the send, so the time limit also covers the time the send itself takes.
    m_pLink->StartConnectTimer();
    m_pLink->PostExtendedMessageToServerExe(message);
}

void CToServerThread::OnConnectClientVer1(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnConnectClientVer1");
    // Unlike OnConnectClient there is no message object, so nothing needs releasing when the link
    // is missing.
    if (!m_pLink)
        return;
    m_pLink->StartConnectTimer();
    m_pLink->PostImmediateMessageToServerExe(ACP_REQUEST_CONNECTCLIENT_V1, wParam, static_cast<uintptr_t>(lParam));
}

void CToServerThread::OnFileRequest(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnFileRequest");
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    if (!m_pLink) {
        if (message)
            message->Release(1);
        return;
    }
    // The message is handed over here and must not be used afterwards. The count below goes up
    // whatever the send returns.
    m_pLink->PostExtendedMessageToServerExe(message);
    m_pLink->CountFileRequest();
}

void CToServerThread::OnFileResponse(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CToServerThread::OnFileRequest");
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    if (!m_pLink) {
        if (message)
            message->Release(1);
        return;
    }
    // Same hand-over as for a request, but counted separately.
    m_pLink->PostExtendedMessageToServerExe(message);
    m_pLink->CountFileResponse();
}

void CToServerThread::OnExtendedMessage(uintptr_t wParam, intptr_t)
{
    // The link takes the message over, or it is released here; doing both would release it twice.
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    if (m_pLink)
        m_pLink->PostExtendedMessageToServerExe(message);
    else if (message)
        message->Release(1);
}

void CToServerThread::ForwardImmediate(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    // Without a link the values are simply dropped, as they own nothing.
    if (m_pLink)
        m_pLink->PostImmediateMessageToServerExe(id, wParam, static_cast<uintptr_t>(lParam));
}
