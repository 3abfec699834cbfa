/*
 * Runs the queue of messages for one client: each is dispatched through s_toClientMap to a handler
 * that passes it to m_pCommHandler for sending. Beside the sending, the code keeps the weight of
 * what is queued: the bytes QueuedBytes gives are taken off m_pSendQueue once, whichever way a
 * message leaves the queue. It also carries out purges asked for by EnableToClientQueueCleanup:
 * the next handler to run drops the listed sessions' screen updates through PurgeFirst and replays
 * the rest in order. A carried buffer, text or notice must be handed on or released exactly once
 * along these paths.
 */
#include "svrcom/to_client_thread.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "host/emul.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/notice_bound.h"
#include "svrcom/send_queue_bound.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// For an id in this range a nonzero wParam is treated as an owned CAcpBuf by QueuedBytes and
// ReleaseCarried, after they have ruled out notices and owned texts.
bool IsExtendedId(uint32_t id)
{
    return id >= ACP_INPUT_STRING && id <= AcpHeader::kLastId;
}

// How long the thread waits before it repeats a deselect the session was too
// busy to take.
constexpr auto kBusyRetryDelay = std::chrono::milliseconds(10);

} // namespace

CQueuedNotice::~CQueuedNotice() = default;

KVN_IMPLEMENT_THREAD_CLASS(CToClientThread)

CToClientThread::CToClientThread() = default;

// Reads the message map that dispatching uses, base maps included, so a new row in s_toClientMap
// is enough to make its id accepted here.
bool CToClientThread::TakesMessage(uint32_t id)
{
    for (const AcpMessageMap* map = GetThisMessageMap(); map; map = map->base)
        for (const AcpMessageEntry& e : map->entries)
            if (e.id == id)
                return true;
    return false;
}

int CToClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::ExitInstance");
    // Tells the communication manager that this thread is done with the handler; without a handler
    // there is nobody to report.
    if (m_pCommHandler)
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTNOTIFYTOCLI, m_pCommHandler->AsParam(), 1);
    return CKvnThread::ExitInstance();
}

// The weight of a message against the send bound. It reads through the pointers in the message, so
// it must be asked while the carried object still exists, and it must give the same number when a
// message is added and when it is removed. A text of 5 characters weighs kQueuedSlotBytes + 5.
size_t CToClientThread::QueuedBytes(const kvn::Message& msg)
{
    // Control steps, the purge wake-up and timers weigh nothing. The first test is a range, so an
    // id numbered between DESTROY and DETACHEMUL becomes weightless too.
    if ((msg.id >= ACP_TOCLI_DESTROY && msg.id <= ACP_TOCLI_DETACHEMUL) || msg.id == ACP_SVRAPP_MESSAGESINK ||
        msg.id == kvn::kTimerMessage)
        return 0;
    // A busy session's answer to the connection's own detach is a step of
    // its stop: a connection closed at its send bound refuses everything
    // that weighs, and without this answer it would never ask again, never
    // leave the session and never end.
    if (msg.id == ACP_MESSAGE_SESSIONBUSY && (msg.wParam >> 16) == KV_HACP_DETACH_DESELECT)
        return 0;
    // A notice weighs what the message inside it weighs, with nothing added for the wrapper.
    if (msg.id == ACP_TOCLI_NOTICE)
        return msg.wParam ? QueuedBytes(reinterpret_cast<const CQueuedNotice*>(msg.wParam)->message) : 0;
    if (CClientCommHandler::CarriesOwnedText(msg.id)) {
        const auto* text = acp_typed::FromWord<std::string*>(msg.wParam);
        return kQueuedSlotBytes + (text ? text->size() : 0);
    }
    // A buffer counts with its full length on top of the slot; a null one falls through to the
    // slot alone.
    if (IsExtendedId(msg.id) && msg.wParam)
        return kQueuedSlotBytes + reinterpret_cast<const CAcpBuf*>(msg.wParam)->cbLength;
    return kQueuedSlotBytes;
}

// Has to run before ReleaseCarried, because the weight is read from the object that ReleaseCarried
// frees.
void CToClientThread::Uncount(const kvn::Message& msg)
{
    if (m_pSendQueue)
        m_pSendQueue->Remove(QueuedBytes(msg));
}

void CToClientThread::DispatchMessage(const kvn::Message& msg)
{
    // Read before the handler: it releases what the message carries.
    const size_t bytes = QueuedBytes(msg);
    // The bytes stay counted while the handler runs, so a message that is just being sent still
    // fills its part of the bound.
    DispatchToMap(msg);
    if (m_pSendQueue)
        m_pSendQueue->Remove(bytes);
}

// Drops a message that was never dispatched: its weight comes off first, then what it carries is
// freed.
void CToClientThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    Uncount(msg);
    ReleaseCarried(msg);
}

// Frees what a message owns without touching the byte count, for callers that have already settled
// it. The kinds are told apart in the same order as in QueuedBytes, and the two must stay in step
// when a new kind of payload is added.
void CToClientThread::ReleaseCarried(const kvn::Message& msg)
{
    if (msg.id == ACP_TOCLI_NOTICE) {
        // The inner message is released by the same rules; the notice itself is deleted when this
        // scope ends.
        std::unique_ptr<CQueuedNotice> notice(reinterpret_cast<CQueuedNotice*>(msg.wParam));
        if (notice)
            ReleaseCarried(notice->message);
        return;
    }
    if (CClientCommHandler::CarriesOwnedText(msg.id))
        delete acp_typed::FromWord<std::string*>(msg.wParam);
    else if (IsExtendedId(msg.id) && msg.wParam)
        reinterpret_cast<CAcpBuf*>(msg.wParam)->Release();
    else
        CKvnThread::ReleaseQueuedMessage(msg);
}

// ---------------------------------------------------------------------------
// Purge of queued screen updates

bool CToClientThread::EnableToClientQueueCleanup(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::EnableToClientQueueCleanup");
    // The list and its flag change together under this lock, and the purge clears them together
    // under it, so a request made during a purge waits and is not lost.
    std::lock_guard guard(m_cleanupLock);
    m_bQueueCleanupPending = true;
    // Only the pointer is kept. The purge later reads the session's name and handle and posts to
    // it, so the session must stay alive until then.
    m_listHostSessionCleanup.push_back(session);
    // The purge runs even when nothing else arrives.
    post(ACP_SVRAPP_MESSAGESINK, 0, 0);
    return true;
}

// Called by a handler before it touches its message. True means that the purge has taken the
// message over, and it may already be sent or freed, so the handler must return at once. During a
// replay the answer is false, which lets the saved messages reach their real handlers instead of
// starting another purge.
bool CToClientThread::PurgeFirst(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    if (!m_bQueueCleanupPending || m_bReplayingSavedMessages)
        return false;
    const kvn::Message current{id, wParam, lParam};
    ReleaseHostAcpMessages(&current);
    return true;
}

// Purges for the sessions on the list. The message whose handler started the purge comes in as
// current, or null when the wake-up did, and is judged like the queued ones.
void CToClientThread::ReleaseHostAcpMessages(const kvn::Message* current)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::ReleaseHostAcpMessages");
    std::vector<kvn::Message> kept;
    {
        std::unique_lock guard(m_cleanupLock);
        if (m_listHostSessionCleanup.empty()) {
            m_bQueueCleanupPending = false;
            // The lock is dropped before the handler runs, so that a send does not hold up a
            // thread asking for another purge.
            guard.unlock();
            KVN_LOG(LOG_TRACE, "HostSessionCleanup list is empty. User ID: %s", m_strClientUserID.c_str());
            if (current)
                DispatchSaved(*current);
            return;
        }
        for (CEmul* session : m_listHostSessionCleanup)
            KVN_LOG(LOG_TRACE, "Client %s releasing ACP messages from session: %s hSession: %d",
                    m_strClientUserID.c_str(), session->m_strSessionName.c_str(), session->m_nSessionHandle);

        std::vector<kvn::Message> collected;
        // The current message left the queue before all the others, so it goes first and the
        // replay keeps the order of posting. It is not uncounted here: DispatchMessage, still
        // waiting for its handler to return, takes its bytes off.
        if (current)
            collected.push_back(*current);
        std::vector<kvn::Message> queued = queue().takeRange(AcpHeader::kFirstId, AcpHeader::kLastId);
        // Out of the queue now: released here or handled in the replay.
        for (const kvn::Message& msg : queued)
            Uncount(msg);
        collected.insert(collected.end(), queued.begin(), queued.end());
        // Compares handles and not pointers, since a queued message names its session only by
        // handle.
        const auto listed = [this](int hSession) {
            return std::any_of(m_listHostSessionCleanup.begin(), m_listHostSessionCleanup.end(),
                               [hSession](const CEmul* session) { return session->m_nSessionHandle == hSession; });
        };
        for (const kvn::Message& msg : collected) {
            // With session 7 on the list, a delta of session 7 is released and a pending-update
            // message for 7 is dropped, which owns nothing to free. A delta of session 9 is kept,
            // and so is any other kind of message, even a full screen of session 7 or a delta
            // wrapped in a notice.
            if (msg.id == ACP_OUTPUT_DELTA && msg.wParam &&
                listed(reinterpret_cast<CAcpBuf*>(msg.wParam)->GetSessionHandle()))
                reinterpret_cast<CAcpBuf*>(msg.wParam)->Release();
            else if (msg.id != ACP_TOCLI_PENDINGUPDATE || !listed(static_cast<int>(msg.wParam)))
                kept.push_back(msg);
        }
        // The merged updates waiting for these sessions go too.
        if (m_pCommHandler)
            for (CEmul* session : m_listHostSessionCleanup)
                m_pCommHandler->ForgetPendingUpdates(static_cast<uint32_t>(session->m_nSessionHandle));
        // Each session then gives this client back its place and the whole
        // screen.
        for (CEmul* session : m_listHostSessionCleanup)
            session->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY>(
                0u, m_pCommHandler ? static_cast<IEmulClient*>(m_pCommHandler) : nullptr));
        // Cleared only after the sessions have been told. A request that comes in once the lock is
        // free starts a new list and posts its own wake-up.
        m_listHostSessionCleanup.clear();
        m_bQueueCleanupPending = false;
    }
    if (kept.empty()) {
        KVN_LOG(LOG_TRACE, "No saved ACP messages to process for client: %s", m_strClientUserID.c_str());
        return;
    }
    KVN_LOG(LOG_TRACE, "Processing %d saved ACP messages for client: %s", static_cast<int>(kept.size()),
            m_strClientUserID.c_str());
    // Handlers see this mark through PurgeFirst. A purge requested meanwhile waits until the whole
    // replay is over.
    m_bReplayingSavedMessages = true;
    for (const kvn::Message& msg : kept)
        DispatchSaved(msg);
    m_bReplayingSavedMessages = false;
}

// Handles a message that DispatchMessage did not get from the queue in this form: one saved by a
// purge, or one unpacked from a notice. It leaves the byte count alone, and a message without a
// handler is released here.
void CToClientThread::DispatchSaved(const kvn::Message& msg)
{
    for (const AcpMessageMap* map = GetMessageMap(); map; map = map->base) {
        for (const AcpMessageEntry& e : map->entries) {
            if (e.id == msg.id) {
                e.handler(*this, msg.wParam, msg.lParam);
                return;
            }
        }
    }
    // Its bytes were taken off when it left the queue.
    ReleaseCarried(msg);
}

// ---------------------------------------------------------------------------
// The thread's start and stop

void CToClientThread::OnDestroy(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(ACP_TOCLI_DESTROY, wParam, lParam))
        return;
    // The end of the stop sequence: SHUTSYSTEM posts SHUTNOTIFY, SHUTNOTIFY posts DESTROY, and
    // DESTROY ends the queue.
    queue().quit(0);
}

void CToClientThread::OnInitSystem(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(ACP_TOCLI_INITSYSTEM, wParam, lParam))
        return;
    post(ACP_TOCLI_INITNOTIFY, 8, 1);
}

void CToClientThread::OnShutSystem(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(ACP_TOCLI_SHUTSYSTEM, wParam, lParam))
        return;
    // Posted instead of called, so that messages already waiting in the queue are handled before
    // the stop goes on.
    post(ACP_TOCLI_SHUTNOTIFY, 8, 1);
}

void CToClientThread::OnInitNotify(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(ACP_TOCLI_INITNOTIFY, wParam, lParam))
        return;
    if (m_pCommHandler)
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITNOTIFYTOCLI, m_pCommHandler->AsParam(), 1);
}

void CToClientThread::OnShutNotify(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(ACP_TOCLI_SHUTNOTIFY, wParam, lParam))
        return;
    post(ACP_TOCLI_DESTROY, 0, 0);
}

void CToClientThread::OnDetachEmul(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::OnDetachEmul");
    if (PurgeFirst(ACP_TOCLI_DETACHEMUL, wParam, lParam))
        return;
    KVN_LOG(LOG_TRACE, "Received ACP_TOCLI_DETACHEMUL");
    if (!m_pCommHandler)
        return;
    // Nothing of the session is left to send: a later selection starts
    // from a whole screen again.
    if (auto* session = reinterpret_cast<CEmul*>(lParam))
        m_pCommHandler->ForgetPendingUpdates(static_cast<uint32_t>(session->m_nSessionHandle));
    // Reached for a null session as well; only the forgetting of updates needs its handle.
    m_pCommHandler->DetachEmulToCli(reinterpret_cast<CEmul*>(lParam));
}

// ---------------------------------------------------------------------------
// Sends

template <uint32_t Id>
void CToClientThread::OnExtendedSend(uintptr_t wParam, intptr_t lParam)
{
    // A handler receives just the two words, so the id comes as the template argument; the purge
    // needs it to save the message and find its handler again.
    if (PurgeFirst(Id, wParam, lParam))
        return;
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    if (m_pCommHandler) {
        // The buffer belongs to the communication handler from here on and must not be used
        // afterwards. Without a handler this thread still owns it and releases it below.
        m_pCommHandler->PostExtendedMessageToClientExe(message);
        // Compiled only into the logon response's handler, and called after the answer has been
        // passed on.
        if constexpr (Id == ACP_RESPONSE_LOGINCLIENT)
            m_pCommHandler->LogonAnswerSent();
    } else if (message) {
        message->Release();
    }
}

template <uint32_t Id>
void CToClientThread::OnImmediateSend(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(Id, wParam, lParam))
        return;
    // Id and words go out as they are; no buffer is taken over, so nothing is released when there
    // is no handler.
    if (m_pCommHandler)
        m_pCommHandler->PostImmediateMessageToClientExe(Id, wParam, static_cast<uintptr_t>(lParam));
}

void CToClientThread::OnDelta(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::OnDelta");
    if (PurgeFirst(ACP_OUTPUT_DELTA, wParam, lParam))
        return;
    if (auto* message = reinterpret_cast<CAcpBuf*>(wParam))
        KVN_LOG(LOG_TRACE, "m_cbLength: %d hSession: %d", static_cast<int>(message->cbLength),
                static_cast<int>(message->GetSessionHandle()));
    // The log line above has to come first, since this call gives the buffer away. OnExtendedSend
    // checks for a purge once more and catches one requested since the check above.
    OnExtendedSend<ACP_OUTPUT_DELTA>(wParam, lParam);
}

void CToClientThread::OnPendingUpdate(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(ACP_TOCLI_PENDINGUPDATE, wParam, lParam))
        return;
    if (!m_pCommHandler)
        return;
    // The message holds only two numbers; the merged update itself waits in the communication
    // handler. Null means that nothing is waiting any more, for example after
    // ForgetPendingUpdates.
    CAcpBuf* update =
        m_pCommHandler->TakePendingUpdate(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
    if (update)
        OnDelta(reinterpret_cast<uintptr_t>(update), 0);
}

void CToClientThread::OnSelectSession(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(ACP_RESPONSE_SELECTSESSION, wParam, lParam))
        return;
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    // The status is added before the send, while the buffer is still ours, and only if the
    // buffer's own id agrees with the queued one.
    if (message && message->msgid == ACP_RESPONSE_SELECTSESSION && m_pCommHandler)
        m_pCommHandler->AddReadOnlyStatus(message);
    OnExtendedSend<ACP_RESPONSE_SELECTSESSION>(wParam, lParam);
}

void CToClientThread::OnUsrStatusUpdate(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::OnUsrStatusUpdate");
    if (PurgeFirst(ACP_MESSAGE_USRSTATUSUPDATE, wParam, lParam))
        return;
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_USRSTATUSUPDATE");
    OnExtendedSend<ACP_MESSAGE_USRSTATUSUPDATE>(wParam, lParam);
}

void CToClientThread::OnSessionBusy(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::OnSessionBusy");
    if (PurgeFirst(ACP_MESSAGE_SESSIONBUSY, wParam, lParam))
        return;
    // The upper 16 bits tell who asked. If they hold KV_HACP_DETACH_DESELECT the answer is dealt
    // with here and never reaches the client; otherwise it is forwarded.
    const auto hAcp = static_cast<uint32_t>(wParam);
    KVN_LOG(LOG_TRACE, "hAcp: %x hSession: %d", hAcp, static_cast<int>(lParam));
    if ((hAcp >> 16) == KV_HACP_DETACH_DESELECT) {
        // The busy answer concerns the server's own deselect for a
        // detaching connection: repeat it until the session takes it.
        std::this_thread::sleep_for(kBusyRetryDelay);
        // The new request carries the session's number, cut to 16 bits, and the same mark, so
        // another busy answer comes back to this branch. The pause before it holds up all of this
        // thread's sends for 10 ms.
        if (m_pCommHandler)
            ::PostAcpMessage(AcpPack<CHostMgrThread, ACP_MESSAGE_DESELECTSESSION>(
                CAcp::MakeAcpHandle(static_cast<uint32_t>(lParam) & 0xFFFF, KV_HACP_DETACH_DESELECT),
                static_cast<IEmulClient*>(m_pCommHandler)));
        return;
    }
    if (m_pCommHandler)
        m_pCommHandler->PostImmediateMessageToClientExe(ACP_MESSAGE_SESSIONBUSY, wParam,
                                                        static_cast<uintptr_t>(lParam));
}

void CToClientThread::OnSessionLocked(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CToClientThread::OnSessionLocked");
    if (PurgeFirst(ACP_MESSAGE_SESSIONLOCKED, wParam, lParam))
        return;
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SESSIONLOCKED");
    KVN_LOG(LOG_TRACE, "hAcp: %x hSession: %d", static_cast<uint32_t>(wParam), static_cast<int>(lParam));
    if (m_pCommHandler)
        m_pCommHandler->PostImmediateMessageToClientExe(ACP_MESSAGE_SESSIONLOCKED, wParam,
                                                        static_cast<uintptr_t>(lParam));
}

template <uint32_t Id>
void CToClientThread::OnTelnetMessage(uintptr_t wParam, intptr_t lParam)
{
    if (PurgeFirst(Id, wParam, lParam))
        return;
    // The meaning of the two words depends on the id and is left to the communication handler.
    if (m_pCommHandler)
        m_pCommHandler->HandleTelnetMessage(Id, wParam, lParam);
}

template <uint32_t Id>
void CToClientThread::OnTelnetText(std::string* text, uint32_t length)
{
    // A purge hands the message on again later, still owning the text.
    if (PurgeFirst(Id, acp_typed::ToWord(text), static_cast<intptr_t>(length)))
        return;
    // Owned from here, so the text is freed even when there is no handler to take it.
    std::unique_ptr<std::string> owned(text);
    if (m_pCommHandler)
        m_pCommHandler->HandleTelnetText(Id, std::move(owned));
}

void CToClientThread::OnMessageSink(uintptr_t, intptr_t)
{
    // The wake-up has no content of its own, hence the null. If an earlier message has already
    // done the purge, the flag is clear and nothing happens.
    if (m_bQueueCleanupPending && !m_bReplayingSavedMessages)
        ReleaseHostAcpMessages(nullptr);
}

void CToClientThread::OnNotice(uintptr_t wParam, intptr_t lParam)
{
    // A purge keeps the notice whole, with its room, and replays it here.
    if (PurgeFirst(ACP_TOCLI_NOTICE, wParam, lParam))
        return;
    // Its room is given back once the message is sent or dropped.
    std::unique_ptr<CQueuedNotice> notice(reinterpret_cast<CQueuedNotice*>(wParam));
    // The inner message goes through the map under its own id, as if it had been queued alone. Its
    // bytes come off in DispatchMessage, as the weight of the notice.
    if (notice)
        DispatchSaved(notice->message);
}

// The choice of macro fixes who owns wParam: EXTENDED treats it as a CAcpBuf to hand on or
// release, IMMEDIATE and TELNET pass both words on untouched.
#define KVN_TOCLI_EXTENDED(id) KVN_ON_MESSAGE(id, CToClientThread, OnExtendedSend<id>)
#define KVN_TOCLI_IMMEDIATE(id) KVN_ON_MESSAGE(id, CToClientThread, OnImmediateSend<id>)
#define KVN_TOCLI_TELNET(id) KVN_ON_MESSAGE(id, CToClientThread, OnTelnetMessage<id>)

// An id needs a row here to be sent: TakesMessage answers from this table, and DispatchSaved
// releases a message that has no row here or in a base map.
static const AcpMessageEntry s_toClientMap[] = {
    KVN_ON_MESSAGE(ACP_TOCLI_DESTROY, CToClientThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_TOCLI_INITSYSTEM, CToClientThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TOCLI_SHUTSYSTEM, CToClientThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TOCLI_INITNOTIFY, CToClientThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TOCLI_SHUTNOTIFY, CToClientThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_TOCLI_DETACHEMUL, CToClientThread, OnDetachEmul),
    KVN_TOCLI_EXTENDED(ACP_OUTPUT_FULLSCREEN),
    KVN_ON_MESSAGE(ACP_OUTPUT_DELTA, CToClientThread, OnDelta),
    KVN_ON_MESSAGE(ACP_TOCLI_PENDINGUPDATE, CToClientThread, OnPendingUpdate),
    KVN_TOCLI_EXTENDED(ACP_REQUEST_KVNPROMPT),
    KVN_TOCLI_EXTENDED(ACP_RESPONSE_CONNECTCLIENT),
    KVN_ON_MESSAGE(ACP_RESPONSE_SELECTSESSION, CToClientThread, OnSelectSession),
    KVN_TOCLI_EXTENDED(ACP_RESPONSE_LOGINCLIENT),
    KVN_TOCLI_IMMEDIATE(ACP_RESPONSE_DIALBACKCLIENT),
    KVN_TOCLI_EXTENDED(ACP_RESPONSE_FILETRANSFER),
    KVN_TOCLI_EXTENDED(ACP_RESPONSE_USEROPERATION),
    KVN_TOCLI_IMMEDIATE(ACP_RESPONSE_LOGTRACELEVEL),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_SVRSTATUSUPDATE),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_SESSTATUSUPDATE),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_SCRSTATUSUPDATE),
    KVN_ON_MESSAGE(ACP_MESSAGE_USRSTATUSUPDATE, CToClientThread, OnUsrStatusUpdate),
    KVN_TOCLI_IMMEDIATE(ACP_MESSAGE_LOGNOTIFYCLIENT),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_LOGNOTIFYCLIENTEX),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_KVNMSG),
    KVN_TOCLI_IMMEDIATE(ACP_MESSAGE_CONNECTREADY),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_SESSIONLIST),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_USERLIST),
    KVN_TOCLI_IMMEDIATE(ACP_MESSAGE_SHUTSESSIONNOTIFY),
    KVN_TOCLI_EXTENDED(ACP_MESSAGE_TELNETOPERATION),
    KVN_ON_MESSAGE(ACP_MESSAGE_SESSIONBUSY, CToClientThread, OnSessionBusy),
    KVN_ON_MESSAGE(ACP_MESSAGE_SESSIONLOCKED, CToClientThread, OnSessionLocked),
    KVN_ON_MESSAGE(ACP_SVRAPP_MESSAGESINK, CToClientThread, OnMessageSink),
    KVN_ON_MESSAGE(ACP_TOCLI_NOTICE, CToClientThread, OnNotice),
    // The logon type follows every logon response.
    KVN_TOCLI_IMMEDIATE(ACP_OUTPUT_WINDOWSLOGON),
    // The telnet front end's own messages (only its handler posts them).
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_SENDWELCOMESCREEN),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_SENDUSERIDPROMPT),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_SENDPASSWORDPROMPT),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_ERASECUAMENU),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_SINGLEBYTE),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_CARRIAGERETURN),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_DOUBLEESCAPE),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_ANSIESCAPESEQUENCE),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_DECESCAPESEQUENCE),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_TELNETESCAPESEQUENCE),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_SETCURSORPOSITION),
    KVN_ON_TYPED_MESSAGE(ACP_TOTELNETCLI_SENDSTRING, CToClientThread, OnTelnetText<ACP_TOTELNETCLI_SENDSTRING>),
    KVN_ON_TYPED_MESSAGE(ACP_TOTELNETCLI_SENDMESSAGEPOPUP, CToClientThread,
                         OnTelnetText<ACP_TOTELNETCLI_SENDMESSAGEPOPUP>),
    KVN_TOCLI_TELNET(ACP_TOTELNETCLI_PENDINGSELECT),
};

KVN_IMPLEMENT_MESSAGE_MAP(CToClientThread, CKvnThread, s_toClientMap)
