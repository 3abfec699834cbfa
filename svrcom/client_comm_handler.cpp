// The life cycle of a client connection: start of the threads, binding of
// the user and the sessions, the three-step session detach and the ordered
// shut-down. Everything here but DetachEmulToCli runs on the manager thread.
#include "svrcom/client_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/kvn_server_profile.h"
#include "config/compiled_keyboard_map.h"
#include "host/emul.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_user.h"
#include "svrcom/from_client_thread.h"
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/prelogon/prelogon_service.h"
#include "svrcom/to_client_thread.h"

#include <algorithm>
#include <utility>

namespace {

// The server profile's switch for compressing towards TCP/IP clients.
bool TcpipCompressionEnabled()
{
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    return profile && profile->m_bCompressTcpipClients;
}

} // namespace

CClientCommHandler* CClientCommHandler::FromParam(uintptr_t param)
{
    return static_cast<CClientCommHandler*>(reinterpret_cast<IEmulClient*>(param));
}

// ---------------------------------------------------------------------------
// Posting to the to-client thread

std::shared_ptr<kvn::MessageQueue> CClientCommHandler::ToClientQueue() const
{
    std::lock_guard guard(m_queueLock);
    return m_toClientQueue;
}

bool CClientCommHandler::PostCounted(kvn::MessageQueue& queue, const kvn::Message& message, size_t bytes)
{
    if (queue.post(message.id, message.wParam, message.lParam))
        return true;
    m_pSendQueue->Remove(bytes);
    return false;
}

bool CClientCommHandler::PostToClientThread(const AcpTypedMessage<CToClientThread>& message)
{
    const std::shared_ptr<kvn::MessageQueue> queue = ToClientQueue();
    if (!queue)
        return false;
    const kvn::Message packed{message.Id(), message.WParam(), message.LParam()};
    const size_t bytes = CToClientThread::QueuedBytes(packed);
    if (!CountQueued(bytes))
        return false;
    std::lock_guard pending(m_pendingLock);
    m_pending.CloseRuns();
    return PostCounted(*queue, packed, bytes);
}

bool CClientCommHandler::PostToClientThread(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    if (IsContractedAcpId(AcpReceiver::ToClient, messageId))
        return !CKvnThread::LogUntypedPostRefused(messageId);
    const std::shared_ptr<kvn::MessageQueue> queue = ToClientQueue();
    if (!queue)
        return false;
    const kvn::Message message{messageId, wParam, lParam};
    const size_t bytes = CToClientThread::QueuedBytes(message);
    if (!CountQueued(bytes))
        return false;
    std::lock_guard pending(m_pendingLock);
    m_pending.CloseRuns();
    return PostCounted(*queue, message, bytes);
}

bool CClientCommHandler::PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::PostExtendedMessageToHandler");
    if (messageId == ACP_OUTPUT_DELTA && message)
        return QueueScreenUpdate(message);
    // A message the to-client thread has no use for would stay unreleased,
    // and one of the header-only ids would be read as two values.
    if (messageId < ACP_INPUT_STRING || !CToClientThread::TakesMessage(messageId)) {
        KVN_LOG(LOG_ERROR, "Message not sent to clients. msgid: 0x%x", messageId);
        return false;
    }
    return PostToClientThread(messageId, reinterpret_cast<uintptr_t>(message), 0);
}

bool CClientCommHandler::QueueScreenUpdate(CAcpBuf* update)
{
    const std::shared_ptr<kvn::MessageQueue> queue = ToClientQueue();
    if (!queue)
        return false;
    {
        std::lock_guard pending(m_pendingLock);
        CPendingUpdates::Token token;
        if (!m_pending.Merge(*update, token)) {
            // Not an update that can be merged: it goes as it is, in its place.
            m_pending.CloseRuns();
            const kvn::Message whole{ACP_OUTPUT_DELTA, reinterpret_cast<uintptr_t>(update), 0};
            const size_t bytes = CToClientThread::QueuedBytes(whole);
            return CountQueued(bytes) && PostCounted(*queue, whole, bytes);
        }
        const kvn::Message tokenMessage{ACP_TOCLI_PENDINGUPDATE, token.hSession, static_cast<intptr_t>(token.run)};
        // A queued token goes behind the others; one no longer queued is
        // being handled right now and takes this update with it. A run's
        // token counts once, however many updates it merges.
        if (token.queued) {
            queue->moveToBack(tokenMessage);
        } else {
            const size_t bytes = CToClientThread::QueuedBytes(tokenMessage);
            if (!CountQueued(bytes) || !PostCounted(*queue, tokenMessage, bytes))
                return false; // not queued: the caller keeps its reference
        }
    }
    // The merged image holds the cells: the shared update is not kept.
    update->Release();
    return true;
}

CAcpBuf* CClientCommHandler::TakePendingUpdate(uint32_t hSession, uint32_t run)
{
    CPendingUpdates::TakenRun taken;
    {
        std::lock_guard pending(m_pendingLock);
        if (!m_pending.TakeRun(hSession, run, taken))
            return nullptr;
    }
    // Built outside the lock: the session's reader merges the next update
    // meanwhile.
    return m_pending.BuildTaken(taken);
}

void CClientCommHandler::ForgetPendingUpdates(uint32_t hSession)
{
    std::lock_guard pending(m_pendingLock);
    m_pending.Forget(hSession);
}

bool CClientCommHandler::PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    // The to-client thread reads wParam of an extended id as a message object.
    if (messageId >= ACP_INPUT_STRING && messageId <= AcpHeader::kLastId)
        return false;
    return PostToClientThread(messageId, wParam, static_cast<intptr_t>(lParam));
}

bool CClientCommHandler::EnableToClientQueueCleanup(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::EnableToClientQueueCleanup");
    {
        // Held across the call: the thread cannot be told to end meanwhile.
        std::lock_guard guard(m_queueLock);
        if (m_pToClientThread)
            return m_pToClientThread->EnableToClientQueueCleanup(session);
    }
    // The to-client thread is ending and holds nothing of the session any
    // more: the session learns at once that the purge is done.
    if (session)
        session->PostAcpMessageToHost(
            AcpPack<CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY>(0u, static_cast<IEmulClient*>(this)));
    return true;
}

std::string CClientCommHandler::GetUserId() const
{
    return GetClientUserID();
}

// ---------------------------------------------------------------------------
// Start

bool CClientCommHandler::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::Init");
    m_pFromClientQueueSet = std::make_unique<CAcpQueueSet>();
    const bool small = m_pFromClientQueueSet->AddQueue(344, 20);
    const bool medium = m_pFromClientQueueSet->AddQueue(8216, 10);
    m_pFromClientQueueSet->AddQueue(32792, 4);
    // Whatever the wire carries (a message box's text of up to 100,000
    // bytes) has an element large enough.
    m_pFromClientQueueSet->AddQueue(static_cast<int32_t>(AcpHeader::kMaxLength), 2);
    if (!small && !medium) {
        KVN_LOG(LOG_TRACE, "Failed to create FromClientQueueSet queue.");
        return false;
    }
    return true;
}

bool CClientCommHandler::Enable(const CKvnThreadClass& toClientClass, const CKvnThreadClass& fromClientClass)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::Enable");
    if (m_nHandlerState == CLIHNDLR_STATE_ENABLED)
        return true;
    m_nToClientThreadStatus = CLIHNDLR_THREAD_CREATE_FAILED;
    m_nFromClientThreadStatus = CLIHNDLR_THREAD_CREATE_FAILED;
    m_nHandlerState = CLIHNDLR_STATE_ERROR;

    // Both threads serve this connection alone: their lines are its lines.
    const std::shared_ptr<kvn::LogConnection> logConnection = LogConnection();
    CKvnThread* made = toClientClass.CreateObject();
    auto* toClient = dynamic_cast<CToClientThread*>(made);
    if (toClient) {
        toClient->SetLogConnection(logConnection);
        toClient->setStackSize(kConnectionThreadStackSize);
    }
    if (!toClient || !toClient->CreateThread(true)) {
        KVN_LOG(LOG_ERROR, "CToClientThread creation failed.");
        delete made;
        return false;
    }
    toClient->setAutoDelete(true);
    toClient->m_pCommHandler = this;
    toClient->m_pSendQueue = m_pSendQueue;
    {
        std::lock_guard guard(m_queueLock);
        m_pToClientThread = toClient;
        m_toClientQueue = toClient->GetQueueHandle();
    }
    m_nToClientThreadStatus = CLIHNDLR_THREAD_ENABLED;

    made = fromClientClass.CreateObject();
    auto* fromClient = dynamic_cast<CFromClientThread*>(made);
    if (fromClient) {
        fromClient->SetLogConnection(logConnection);
        fromClient->setStackSize(kConnectionThreadStackSize);
    }
    if (!fromClient || !fromClient->CreateThread(true)) {
        KVN_LOG(LOG_ERROR, "CFromClientThread creation failed.");
        delete made;
        return false;
    }
    fromClient->setAutoDelete(true);
    fromClient->m_pCommHandler = this;
    m_pFromClientThread = fromClient;
    m_nFromClientThreadStatus = CLIHNDLR_THREAD_ENABLED;
    m_nHandlerState = CLIHNDLR_STATE_ENABLED;
    return true;
}

bool CClientCommHandler::Run()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::Run");
    if (m_nHandlerState == CLIHNDLR_STATE_RUNNING)
        return true;
    m_nToClientThreadStatus = CLIHNDLR_THREAD_RESUME_FAILED;
    m_nFromClientThreadStatus = CLIHNDLR_THREAD_RESUME_FAILED;
    m_nHandlerState = CLIHNDLR_STATE_ERROR;
    if (!m_pToClientThread || !m_pFromClientThread)
        return false;
    const int toCount = m_pToClientThread->ResumeThread();
    if (toCount != 0 && toCount != 1)
        return false;
    {
        // The writer reads the handler from its start on: the handler stays
        // until the writer's end report, even when the stop comes before the
        // writer reported its start.
        std::lock_guard guard(m_lock);
        m_bWriterRunning = true;
    }
    m_nToClientThreadStatus = CLIHNDLR_THREAD_RESUMED;
    m_runningQueues.push_back(m_pToClientThread->GetQueueHandle());
    const int fromCount = m_pFromClientThread->ResumeThread();
    if (fromCount != 0 && fromCount != 1)
        return false;
    m_nFromClientThreadStatus = CLIHNDLR_THREAD_RESUMED;
    m_runningQueues.push_back(m_pFromClientThread->GetQueueHandle());
    {
        // The reader holds the handler until its end report, even when the
        // stop comes before its start report.
        std::lock_guard guard(m_lock);
        m_bReaderRunning = true;
    }
    m_nHandlerState = CLIHNDLR_STATE_RUNNING;
    return true;
}

const CKvnThreadClass& CClientCommHandler::GetToClientThreadClass() const
{
    return CToClientThread::ThreadClass();
}

const CKvnThreadClass& CClientCommHandler::GetFromClientThreadClass() const
{
    return CFromClientThread::ThreadClass();
}

bool CClientCommHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::InitSystem");
    if (Enable(GetToClientThreadClass(), GetFromClientThreadClass()))
        Run();
    if (m_nHandlerState != CLIHNDLR_STATE_RUNNING)
        return false;
    return PostToClientThread(ACP_TOCLI_INITSYSTEM, 0, 0);
}

bool CClientCommHandler::BindUser(IClientUser* user)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::BindUser");
    bool answered;
    {
        // The answer to the user asked for: the handler may go from now on.
        std::lock_guard guard(m_lock);
        answered = std::exchange(m_bUserPending, false);
    }
    if (m_bShutSystem || !user) {
        // The connection ended while its user was being made, or no user
        // could be made: a user made hears that it was not bound, and ends;
        // a reader waiting for it ends, and so does the connection.
        KVN_LOG(LOG_TRACE, "No user bound to the connection.");
        if (user)
            user->PostAcpMessageToUser(
                AcpPack<CUserThread, ACP_USER_BINDUSERNOTIFY>(static_cast<IEmulClient*>(this), 0u));
        EndUserWait();
        if (answered && m_bShutSystem)
            ShutNotify(CLIHNDLR_PART_USER, 1); // it may have been all the stop waited for
        return false;
    }
    {
        std::lock_guard guard(m_lock);
        m_pUser = user;
    }
    // The user hears of its binding before the reader hands it a request
    // (InitNotify lets the reader go): its thread takes the notice first, so
    // the users component counts the user as bound before anything the
    // user's requests make it post (a logon's lists above all).
    user->PostAcpMessageToUser(AcpPack<CUserThread, ACP_USER_BINDUSERNOTIFY>(static_cast<IEmulClient*>(this), 1u));
    InitNotify(CLIHNDLR_PART_USER, 1);
    return true;
}

bool CClientCommHandler::BindEmul(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::BindEmul");
    if (!session)
        return false;
    AddKeyboardMapping(session->m_nSessionHandle, session->m_strSessionName);
    int bound;
    {
        std::lock_guard guard(m_lock);
        m_listBoundEmuls.push_back(session);
        bound = ++m_nBoundEmuls;
    }
    KVN_LOG(LOG_TRACE, "Total bound hosts after bind: %d.", bound);
    InitNotify(CLIHNDLR_PART_EMUL, 1);
    ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_BINDEMULNOTIFY, reinterpret_cast<uintptr_t>(session),
                     reinterpret_cast<intptr_t>(static_cast<CEmulBinder*>(static_cast<IEmulClient*>(this))));
    return true;
}

bool CClientCommHandler::InitNotify(uint32_t part, int result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::InitNotify");
    KVN_LOG(LOG_STATE, "rpcid: %x initResult: %d", part, result);
    uint32_t flags;
    {
        std::lock_guard guard(m_lock);
        m_dwComponentStateFlags |= part;
        flags = m_dwComponentStateFlags;
        if (part == CLIHNDLR_PART_EMUL) {
            KVN_LOG(LOG_TRACE, "InitNotify from CEmul binding");
            ++m_nEmulRefCnt;
        }
    }
    if (part == CLIHNDLR_PART_EMUL) {
        // Nothing more for a session.
    } else if (flags == (CLIHNDLR_PART_TOCLIENT | CLIHNDLR_PART_FROMCLIENT) && !m_bShutSystem && m_bHandedOver) {
        // Both threads run for a connection whose client was greeted and
        // whose logon was accepted before: its user is made at once.
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, AsParam(), 1);
        PostLogonAccepted();
        SetStartEvent();
    } else if (flags == (CLIHNDLR_PART_TOCLIENT | CLIHNDLR_PART_FROMCLIENT) && !m_bShutSystem) {
        // Both threads run: the client is greeted at once, and the reader
        // reads. The user is made when the client first speaks.
        if (m_nConnectionType == KV_CLIENT_TYPE_TCPIP && TcpipCompressionEnabled())
            m_bCompressionProposed = true;
        if (m_bCompressionProposed)
            KVN_LOG(LOG_TRACE, "SVRTOCLI compression proposed in CONNECTREADY message");
        else
            KVN_LOG(LOG_TRACE, "SVRTOCLI compression disabled");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, AsParam(), 1);
        ConnectionReady();
        SetStartEvent();
    } else if (flags == (CLIHNDLR_PART_TOCLIENT | CLIHNDLR_PART_FROMCLIENT | CLIHNDLR_PART_USER)) {
        EndUserWait();
    }
    std::lock_guard guard(m_lock);
    KVN_LOG(LOG_STATE, "At exit.  m_nEmulRefCnt: %d m_pUser: %p m_dwComponentStateFlags: %x", m_nEmulRefCnt,
            static_cast<void*>(m_pUser), m_dwComponentStateFlags);
    return true;
}

void CClientCommHandler::ConnectionReady()
{
    PostImmediateMessageToHandler(ACP_MESSAGE_CONNECTREADY,
                                  CAcp::MakeAcpHandle(KV_HACP_CONNECTREADY, m_bCompressionProposed ? 2 : 0),
                                  CAcp::GetAcpVersion());
}

bool CClientCommHandler::WaitForUser()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::WaitForUser");
    {
        std::lock_guard wait(m_userWaitLock);
        if (m_bUserWaitOver)
            return !m_bShutSystem && !m_bReaderCancelled;
    }
    // The first message: the wait ends only once the user is bound or the
    // connection ends, so the user is asked for once (a connection handed
    // over asked for it as it started).
    if (!m_bHandedOver) {
        KVN_LOG(LOG_TRACE, "The client speaks: its user is asked for.");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_REQUESTUSER, AsParam(), 0);
    }
    bool cancelled;
    {
        std::unique_lock wait(m_userWaitLock);
        m_userWaitCv.wait(wait, [this] { return m_bUserWaitOver; });
        cancelled = m_bReaderCancelled;
    }
    return !m_bShutSystem && !cancelled && GetUser() != nullptr;
}

void CClientCommHandler::CancelReader()
{
    {
        std::lock_guard wait(m_userWaitLock);
        m_bReaderCancelled = true;
    }
    ShutSystemFromClientThread();
    EndUserWait();
}

void CClientCommHandler::RequestUser()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RequestUser");
    if (m_bShutSystem || std::exchange(m_bUserRequested, true))
        return;
    {
        // The users component holds the handler until it answers
        // (ACP_CLIHNDLR_BINDUSER, with or without a user).
        std::lock_guard guard(m_lock);
        m_bUserPending = true;
    }
    if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_CONNECTNOTIFY>(static_cast<IEmulClient*>(this), 1u))) {
        {
            std::lock_guard guard(m_lock);
            m_bUserPending = false;
        }
        EndUserWait();
    }
}

void CClientCommHandler::PostLogonAccepted()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::PostLogonAccepted");
    if (m_bShutSystem || std::exchange(m_bUserRequested, true))
        return;
    {
        std::lock_guard guard(m_lock);
        m_bUserPending = true;
    }
    KVN_LOG(LOG_TRACE, "Connection handed over with its logon accepted: its user is asked for.");
    CAcceptedLogon* accepted = m_pAccepted.release();
    if (!::PostAcpMessage(
            AcpPack<CUserMgrThread, ACP_USERMGR_LOGONACCEPTED>(static_cast<IEmulClient*>(this), accepted))) {
        delete accepted;
        {
            std::lock_guard guard(m_lock);
            m_bUserPending = false;
        }
        EndUserWait();
    }
}

void CClientCommHandler::TakeHandOver(CHandOver& handOver)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::TakeHandOver");
    m_bHandedOver = true;
    if (!handOver.location.empty())
        SetClientLocation(handOver.location);
    {
        std::lock_guard guard(m_lock);
        if (handOver.logConnection)
            m_logConnection = std::move(handOver.logConnection);
        // The place is held until the users component answers; no wait
        // is timed any more, and the gate does not close an accepted logon.
        m_pLogonWait = std::move(handOver.place);
        if (m_pLogonWait)
            m_pLogonWait->SetClose([this] { return CloseToMakeRoom(); });
        m_tLogonWaitEnd.reset();
    }
    // The connect request was answered before: a repeated one is dropped.
    if (handOver.version != 0)
        m_wire.SetVersion(handOver.version);
    m_wire.SetConnectRequestSeen();
    m_bCompressionProposed = handOver.compressionProposed;
    SetCompressionState(handOver.compress);
    SetDecompressionState(handOver.decompress);
    m_preRead = std::move(handOver.readAhead);
    m_preReadAt = 0;
    m_pAccepted = std::move(handOver.accepted);
}

size_t CClientCommHandler::TakePreRead(std::span<uint8_t> into)
{
    const size_t n = std::min(into.size(), m_preRead.size() - m_preReadAt);
    if (n == 0)
        return 0;
    std::copy_n(m_preRead.begin() + static_cast<std::ptrdiff_t>(m_preReadAt), n, into.begin());
    m_preReadAt += n;
    if (m_preReadAt == m_preRead.size()) {
        m_preRead.clear();
        m_preRead.shrink_to_fit();
        m_preReadAt = 0;
    }
    return n;
}

void CClientCommHandler::EndUserWait()
{
    {
        std::lock_guard wait(m_userWaitLock);
        m_bUserWaitOver = true;
    }
    m_userWaitCv.notify_all();
}

// ---------------------------------------------------------------------------
// Stop

bool CClientCommHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::ShutSystem");
    if (m_bShutSystem.exchange(true)) {
        return true;
    }
    // A reader waiting for room in the queue, or for its keys to be taken,
    // ends.
    m_pSendQueue->Stop();
    m_pInputBound->Stop();
    {
        // No longer waiting for its logon: its place goes to the next
        // connection, while it counts as alive until it is gone.
        std::lock_guard guard(m_lock);
        if (m_pLogonWait)
            m_pLogonWait->Ending();
        m_tLogonWaitEnd.reset();
    }
    // A reader waiting for its user re-checks the stop and ends.
    EndUserWait();
    if (m_nHandlerState != CLIHNDLR_STATE_RUNNING) {
        // A reader still waiting for the connection to be ready re-checks
        // the stop and ends.
        SetStartEvent();
        return false;
    }
    if (m_pFromClientThread) {
        ShutSystemFromClientThread();
        m_pFromClientThread = nullptr;
    }
    SetStartEvent();
    Detach();
    return true;
}

bool CClientCommHandler::ShutSystemFromClientThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::ShutSystemFromClientThread");
    return true;
}

bool CClientCommHandler::Detach()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::Detach");
    DropQueuedInput("its connection ends");
    std::vector<CEmul*> sessions;
    IClientUser* user;
    int bound;
    {
        std::lock_guard guard(m_lock);
        KVN_LOG(LOG_TRACE, "At entry. CUser: %p Bound emuls: %d", static_cast<void*>(m_pUser), m_nBoundEmuls);
        sessions = m_listBoundEmuls;
        user = m_pUser;
        if (user) {
            m_pDetachingUser = user;
            m_pUser = nullptr;
        }
        bound = m_nBoundEmuls;
    }
    for (CEmul* session : sessions) {
        const uint32_t hAcp =
            CAcp::MakeAcpHandle(static_cast<uint32_t>(session->m_nSessionHandle), KV_HACP_DETACH_DESELECT);
        if (user)
            user->PostAcpMessageToUser(ACP_MESSAGE_DESELECTSESSION, hAcp, 0);
        else
            ::PostAcpMessage(AcpPack<CHostMgrThread, ACP_MESSAGE_DESELECTSESSION>(hAcp, static_cast<IEmulClient*>(this)));
    }
    // A user that has already ended never answers the detach: it is
    // detached here, or the handler's stop would wait for it for ever.
    if (user && !user->PostAcpMessageToUser(
                    AcpPack<CUserThread, ACP_USER_DETACHCOMMHANDLER>(static_cast<IEmulClient*>(this), user)))
        DetachUser(nullptr);
    if (bound == 0)
        ShutNotify(CLIHNDLR_PART_EMUL, 1);
    return true;
}

bool CClientCommHandler::DetachEmul(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::DetachEmul");
    if (!session)
        return false;
    RemoveKeyboardMapping(session->m_nSessionHandle);
    DropQueuedInput("the session was deselected", session);
    {
        std::lock_guard guard(m_lock);
        auto it = std::find(m_listBoundEmuls.begin(), m_listBoundEmuls.end(), session);
        if (it != m_listBoundEmuls.end()) {
            m_listBoundEmuls.erase(it);
            --m_nBoundEmuls;
        }
    }
    // The to-client thread answers only after every message queued before.
    if (!PostImmediateMessageToHandler(ACP_TOCLI_DETACHEMUL, AsParam(), reinterpret_cast<uintptr_t>(session))) {
        // No to-client thread any more: nothing of the session is queued.
        DetachEmulNotify(session);
    }
    return true;
}

bool CClientCommHandler::DetachEmulToCli(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::DetachEmulToCli");
    return ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHEMULNOTIFY, AsParam(),
                            reinterpret_cast<intptr_t>(session));
}

bool CClientCommHandler::DetachEmulNotify(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::DetachEmulNotify");
    ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHEMULNOTIFY, reinterpret_cast<uintptr_t>(session),
                     EMUL_PART_CLIENT);
    ShutNotify(CLIHNDLR_PART_EMUL, 1);
    return true;
}

bool CClientCommHandler::DetachUser(IClientUser* user)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::DetachUser");
    {
        // Let go before the user hears of it: once it has, it may end and
        // be freed at any moment.
        std::lock_guard guard(m_lock);
        m_pUser = nullptr;
        m_pDetachingUser = nullptr;
    }
    if (user)
        user->PostAcpMessageToUser(
            AcpPack<CUserThread, ACP_USER_DETACHUSERNOTIFY>(static_cast<IEmulClient*>(this), user));
    ShutNotify(CLIHNDLR_PART_USER, 1);
    return true;
}

bool CClientCommHandler::DetachCommHandlerNotify()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::DetachCommHandlerNotify");
    KVN_LOG(LOG_TRACE, "CUser has detached CClientCommHandler.");
    {
        std::lock_guard guard(m_lock);
        m_pDetachingUser = nullptr;
    }
    ShutNotify(CLIHNDLR_PART_USER, 1);
    return true;
}

void CClientCommHandler::ReleaseTest()
{
    CToClientThread* thread = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (m_dwComponentStateFlags & (CLIHNDLR_PART_EMUL | CLIHNDLR_PART_USER))
            return;
    }
    {
        std::lock_guard guard(m_queueLock);
        thread = std::exchange(m_pToClientThread, nullptr);
    }
    if (thread)
        PostToClientThread(ACP_TOCLI_SHUTSYSTEM, 0, 0);
}

bool CClientCommHandler::ShutNotify(uint32_t part, int result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::ShutNotify");
    const bool shutting = m_bShutSystem.load();
    KVN_LOG(LOG_STATE, "rpcid: %x shutResult: %d m_bShutSystem: %x", part, result, shutting ? 1 : 0);
    if (result == 0)
        return true;
    bool release = false;
    bool readerEnded = false;
    {
        std::lock_guard guard(m_lock);
        switch (part) {
        case CLIHNDLR_PART_EMUL:
            KVN_LOG(LOG_TRACE, "Detach received from CHostMgrThread.");
            if (m_nEmulRefCnt > 0)
                --m_nEmulRefCnt;
            KVN_LOG(LOG_TRACE, "Total bound hosts after detach: %d.", m_nEmulRefCnt);
            if (m_nEmulRefCnt == 0)
                m_dwComponentStateFlags &= ~CLIHNDLR_PART_EMUL;
            release = shutting;
            break;
        case CLIHNDLR_PART_USER:
            KVN_LOG(LOG_TRACE, "Detach received from CUserThread.");
            m_dwComponentStateFlags &= ~CLIHNDLR_PART_USER;
            release = shutting;
            break;
        case CLIHNDLR_PART_TOCLIENT:
            m_dwComponentStateFlags &= ~CLIHNDLR_PART_TOCLIENT;
            m_bWriterRunning = false;
            KVN_LOG(LOG_TRACE, "ShutNotify received from CToClientThread.");
            break;
        case CLIHNDLR_PART_FROMCLIENT:
            m_dwComponentStateFlags &= ~CLIHNDLR_PART_FROMCLIENT;
            m_bReaderRunning = false;
            KVN_LOG(LOG_TRACE, "ShutNotify received from CFromClientThread.");
            readerEnded = !shutting;
            break;
        default:
            break;
        }
    }
    if (release)
        ReleaseTest();
    // The reader ended by itself (the client went away or sent a bad
    // header): the connection shuts down.
    if (readerEnded)
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, AsParam(), 0);

    bool done;
    {
        std::lock_guard guard(m_lock);
        done = m_nEmulRefCnt == 0 && !m_pUser && !m_pDetachingUser && !m_bUserPending &&
               m_dwComponentStateFlags == 0 && !m_bReaderRunning && !m_bWriterRunning;
        KVN_LOG(LOG_STATE, "At exit.  m_nEmulRefCnt: %d m_pUser: %p m_dwComponentStateFlags: %x", m_nEmulRefCnt,
                static_cast<void*>(m_pUser), m_dwComponentStateFlags);
    }
    if (done) {
        KVN_LOG(LOG_TRACE, "All bindings detached and threads shutdown.");
        Shutdown();
    }
    return true;
}

bool CClientCommHandler::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::Shutdown");
    return Disable();
}

bool CClientCommHandler::Disable()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::Disable");
    return Destroy();
}

bool CClientCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::Destroy");
    {
        // Both threads have ended: nothing takes a copy any more.
        std::lock_guard guard(m_queueLock);
        m_toClientQueue.reset();
    }
    // Their end notices have come; what follows them (their last log
    // lines, what was still queued for them) is over before the handler
    // reports its own end.
    for (const auto& queue : std::exchange(m_runningQueues, {}))
        WaitForThreadGone(queue, "A connection's thread");
    // What the reader copied may still wait at a session or a user (a key
    // string, a telnet operation, a prompt's answer on its way to a
    // script): the pool stays until every copy has come back.
    CAcpQueueSet::Retire(std::move(m_pFromClientQueueSet));
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, AsParam(), 1);
    return true;
}

// ---------------------------------------------------------------------------
// State read by the other components and the tests

std::string CClientCommHandler::GetClientLocation() const
{
    std::lock_guard guard(const_cast<std::recursive_mutex&>(m_lock));
    return m_strClientLocation;
}

void CClientCommHandler::SetClientLocation(const std::string& location)
{
    std::lock_guard guard(m_lock);
    m_strClientLocation = location;
}

std::string CClientCommHandler::GetClientUserID() const
{
    std::lock_guard guard(const_cast<std::recursive_mutex&>(m_lock));
    return m_strClientUserID;
}

void CClientCommHandler::SetClientUserID(const std::string& userId)
{
    std::lock_guard guard(m_lock);
    m_strClientUserID = userId;
}

uint32_t CClientCommHandler::GetComponentStateFlags() const
{
    std::lock_guard guard(const_cast<std::recursive_mutex&>(m_lock));
    return m_dwComponentStateFlags;
}

int CClientCommHandler::GetEmulRefCnt() const
{
    std::lock_guard guard(const_cast<std::recursive_mutex&>(m_lock));
    return m_nEmulRefCnt;
}

int CClientCommHandler::GetBoundEmulCount() const
{
    std::lock_guard guard(const_cast<std::recursive_mutex&>(m_lock));
    return m_nBoundEmuls;
}

IClientUser* CClientCommHandler::GetUser() const
{
    std::lock_guard guard(const_cast<std::recursive_mutex&>(m_lock));
    return m_pUser;
}
