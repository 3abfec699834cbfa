/*
 * Turns the messages queued to the user manager and to single users into method calls on CUserMgr
 * and CUser, made on the thread that takes the message. Two tables pair message ids with handlers.
 * The manager's handlers look the manager up again for each message, while a user's thread keeps
 * the CUser that ACP_USER_INITSYSTEM brings and has nobody to serve before that. Buffers travel as
 * raw pointers inside the message words, so a handler that takes a CAcpBuf either passes it on or
 * releases it. For messages that are discarded instead of handled, the ReleaseQueuedMessage
 * methods free what the words own, guided by one id list that both threads share.
 */
#include "user/user_threads.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "log/log_context.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "svrcom/prelogon/accepted_logon.h"
#include "user/user.h"
#include "user/user_mgr.h"

KVN_IMPLEMENT_THREAD_CLASS(CUserMgrThread)
KVN_IMPLEMENT_THREAD_CLASS(CUserThread)

namespace {

// Ids whose wParam is an owned CAcpBuf, for both threads. A new message that carries a buffer must
// be added here, or ReleaseQueuedMessage passes it to the base class without releasing the buffer.
// An id with anything else in wParam must stay out, because the word is cast to a buffer without a
// check: ACP_USER_SENDUSERLIST brings a finished list and is here, ACP_USERMGR_SENDUSERLIST brings
// only a request handle and is not.
constexpr uint32_t kBufferIds[] = {
    ACP_REQUEST_CONNECTCLIENT,   ACP_REQUEST_LOGINCLIENT,     ACP_REQUEST_LOGINWITHNEWPSW,
    ACP_REQUEST_KVNPROMPT,       ACP_REQUEST_STARTSCRIPT,     ACP_REQUEST_FILETRANSFER,
    ACP_REQUEST_USEROPERATION,   ACP_RESPONSE_KVNPROMPT,      ACP_RESPONSE_FILETRANSFER,
    ACP_RESPONSE_USEROPERATION,  ACP_MESSAGE_KVNMSG,          ACP_MESSAGE_SESSTATUSUPDATE,
    ACP_MESSAGE_SCRSTATUSUPDATE, ACP_MESSAGE_SVRSTATUSUPDATE, ACP_MESSAGE_USRSTATUSUPDATE,
    ACP_USER_SENDUSERLIST,       ACP_MESSAGE_LOGNOTIFYEX,     ACP_USERMGR_SENDMESSAGE,
    ACP_USERMGR_LOGOFFUSER,
};

// Accepts null, so the handlers can give back whatever pointer the message held without testing it
// first.
void ReleaseBuffer(CAcpBuf* message)
{
    if (message)
        message->Release();
}

// Falls back to a fixed word when the id has no name or an empty one, so the result can go
// straight to a %s in a log line.
const char* NameOf(uint32_t id)
{
    const char* name = CKvnThread::AcpMessageName(id);
    return name && *name ? name : "message";
}

// The manager can be gone while its thread still takes messages, so handlers ask here each time,
// test for null and keep no pointer between messages.
CUserMgr* Mgr()
{
    return CUserMgr::GetUserMgr();
}

} // namespace

// Tells from the id alone whether wParam owns a buffer; the message itself is not looked at. A
// plain scan is enough for a list this short.
bool UserMessageCarriesBuffer(uint32_t id)
{
    for (uint32_t known : kBufferIds)
        if (known == id)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The manager's thread

namespace {
using M = CUserMgrThread;
// Plain entries give the handler the two raw message words. Typed ones give it parameters of its
// own types, the first from wParam and the second from lParam, so the order of a handler's
// parameters has to match what the sender posts and what ReleaseQueuedMessage expects.
const AcpMessageEntry s_userMgrMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, M, OnTimer),
    KVN_ON_MESSAGE(ACP_USERMGR_INITSYSTEM, M, OnInitSystem),
    KVN_ON_MESSAGE(ACP_USERMGR_SHUTSYSTEM, M, OnShutSystem),
    KVN_ON_MESSAGE(ACP_USERMGR_DESTROY, M, OnDestroy),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_INITNOTIFY, M, OnInitNotify),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_SHUTNOTIFY, M, OnShutNotify),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_CONNECTNOTIFY, M, OnConnectNotify),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_LOGONACCEPTED, M, OnLogonAccepted),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_SENDUSERLIST, M, OnSendUserList),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_SENDMESSAGE, M, OnSendMessage),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_LOGOFFUSER, M, OnLogoffUser),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_NOTIFYUSERS, M, OnNotifyUsers),
    KVN_ON_TYPED_MESSAGE(ACP_USERMGR_FREEUSER, M, OnFreeUser),
    KVN_ON_MESSAGE(ACP_USERMGR_USERCFGLOADED, M, OnUserCfgLoaded),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_LOGNOTIFY, M, OnLogNotify),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_LOGNOTIFYEX, M, OnLogNotifyEx),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_KVNMSG, M, OnKvnMsg),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_SESSTATUSUPDATE, M, OnSesStatusUpdate),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_SCRSTATUSUPDATE, M, OnScrStatusUpdate),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_SVRSTATUSUPDATE, M, OnSvrStatusUpdate),
    KVN_ON_MESSAGE(ACP_MESSAGE_SHUTSESSIONNOTIFY, M, OnShutSessionNotify),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_KVNPROMPT, M, OnKvnPromptRequest),
    KVN_ON_MESSAGE(ACP_RESPONSE_KVNPROMPT, M, OnLogOnly<ACP_RESPONSE_KVNPROMPT>),
};
} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CUserMgrThread, CBaseMgrThread, s_userMgrMap)

void CUserMgrThread::OnTimer(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnTimer");
    KVN_LOG(LOG_TRACE, "Timer fired: %d", static_cast<int>(wParam));
    if (CUserMgr* mgr = Mgr())
        mgr->Timer(static_cast<uint32_t>(wParam));
}

void CUserMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnInitSystem");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_INITSYSTEM");
    if (CUserMgr* mgr = Mgr())
        mgr->InitSystem();
}

void CUserMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnShutSystem");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_SHUTSYSTEM");
    if (CUserMgr* mgr = Mgr())
        mgr->ShutSystem();
}

void CUserMgrThread::OnUserCfgLoaded(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnUserCfgLoaded");
    if (CUserMgr* mgr = Mgr())
        mgr->UserCfgLoaded();
}

// With a manager, ending the thread is left to its Destroy. Without one nobody else would end the
// message loop, so the quit is posted here.
void CUserMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnDestroy");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_DESTROY");
    if (CUserMgr* mgr = Mgr())
        mgr->Destroy();
    else
        kvn::PostQuitMessage(0);
}

// The scope puts the log lines written during the call under the user's connection, and ends with
// the block. The connection is asked of the manager, not read from the user pointer. The word ok
// counts as true for any value but 0.
void CUserMgrThread::OnInitNotify(CUser* user, uint32_t ok)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnInitNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_INITNOTIFY");
    if (CUserMgr* mgr = Mgr()) {
        const kvn::LogConnectionScope scope(mgr->LogConnectionOf(user));
        mgr->InitNotify(user, ok != 0);
    }
}

// The user goes on as a number, so ShutNotify is given an identity to look up rather than an
// object to use.
void CUserMgrThread::OnShutNotify(CUser* user, uint32_t ok)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnShutNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_SHUTNOTIFY");
    if (CUserMgr* mgr = Mgr()) {
        const kvn::LogConnectionScope scope(mgr->LogConnectionOf(user));
        mgr->ShutNotify(reinterpret_cast<uintptr_t>(user), ok != 0);
    }
}

void CUserMgrThread::OnConnectNotify(IEmulClient* handler, uint32_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnConnectNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_CONNECTNOTIFY");
    if (CUserMgr* mgr = Mgr())
        mgr->ConnectNotify(reinterpret_cast<uintptr_t>(handler));
}

// The message owns the accepted logon. It goes into a unique_ptr before the manager is looked up,
// so it is freed on both paths: by the new owner, or at the end of this method when there is no
// manager.
void CUserMgrThread::OnLogonAccepted(IEmulClient* handler, CAcceptedLogon* accepted)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogonAccepted");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_LOGONACCEPTED");
    std::unique_ptr<CAcceptedLogon> owned(accepted);
    if (CUserMgr* mgr = Mgr())
        mgr->LogonAccepted(reinterpret_cast<uintptr_t>(handler), std::move(owned));
}

// The pointer in the message may be older than the user's end, so only the CUser that KnownUser
// returns for it is used. With no manager or no such user the request is dropped; neither word
// owns anything, so there is nothing to release.
void CUserMgrThread::OnSendUserList(uint32_t hAcp, IClientUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSendUserList");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_SENDUSERLIST");
    CUserMgr* mgr = Mgr();
    if (CUser* known = mgr ? mgr->KnownUser(user) : nullptr) {
        const kvn::LogConnectionScope scope(known->GetLogConnection());
        mgr->SendUserList(hAcp, known);
    }
}

// The log connection is looked up before FreeEndedUser runs, since the user may no longer exist
// afterwards. Nothing here may use the pointer after that call.
void CUserMgrThread::OnFreeUser(CUser* user, uint32_t turn)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnFreeUser");
    if (CUserMgr* mgr = Mgr()) {
        const kvn::LogConnectionScope scope(mgr->LogConnectionOf(user));
        mgr->FreeEndedUser(user, turn);
    }
}

// Same lookup as for the user list: the change of state is passed on only for a user the manager
// still knows, and is dropped for one that has ended meanwhile.
void CUserMgrThread::OnNotifyUsers(IClientUser* user, int clientState)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnNotifyUsers");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_NOTIFYUSERS");
    CUserMgr* mgr = Mgr();
    if (CUser* known = mgr ? mgr->KnownUser(user) : nullptr) {
        const kvn::LogConnectionScope scope(known->GetLogConnection());
        mgr->NotifyUsers(known, clientState);
    }
}

// The target is owned by the message and goes to the manager with the call; only when there is no
// manager is it deleted here.
void CUserMgrThread::OnLogNotify(CMsgTarget* target, uint32_t number)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_LOGNOTIFY");
    if (CUserMgr* mgr = Mgr())
        mgr->LogNotify(target, number);
    else
        delete target;
}

// Two owned objects arrive in one message, the buffer and the target. The manager takes both, or
// both are freed here; freeing only the buffer would leak the target.
void CUserMgrThread::OnLogNotifyEx(CAcpBuf* message, CMsgTarget* target)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogNotifyEx");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_LOGNOTIFYEX");
    if (CUserMgr* mgr = Mgr()) {
        mgr->LogNotifyEx(message, target);
    } else {
        ReleaseBuffer(message);
        delete target;
    }
}

// The user is checked by the pointer's value before it is handed over as an object, because the
// user may have ended while the request waited in the queue. The request is released if the user
// is unknown or the manager gone, and is otherwise the manager's.
void CUserMgrThread::OnSendMessage(CAcpBuf* request, CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSendMessage");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_SENDMESSAGE");
    CUserMgr* mgr = Mgr();
    if (mgr && mgr->IsKnownUser(reinterpret_cast<uintptr_t>(user)))
        mgr->SendMessage(request, user);
    else
        ReleaseBuffer(request);
}

// The user given here is the second word of the message and gets the same check as in
// OnSendMessage; an unknown one costs only the release of the request.
void CUserMgrThread::OnLogoffUser(CAcpBuf* request, CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogoffUser");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_LOGOFFUSER");
    CUserMgr* mgr = Mgr();
    if (mgr && mgr->IsKnownUser(reinterpret_cast<uintptr_t>(user)))
        mgr->LogoffUser(request, user);
    else
        ReleaseBuffer(request);
}

void CUserMgrThread::OnKvnMsg(CAcpBuf* message, uint32_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnKvnMsg");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_KVNMSG");
    if (CUserMgr* mgr = Mgr())
        mgr->KvnMsg(message, 0);
    else
        ReleaseBuffer(message);
}

// The session pointer is used as a number only and is not followed here, so it need not point to a
// live session.
void CUserMgrThread::OnSesStatusUpdate(CAcpBuf* status, const void* session)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSesStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SESSTATUSUPDATE");
    if (CUserMgr* mgr = Mgr())
        mgr->SesStatusUpdate(status, reinterpret_cast<intptr_t>(session));
    else
        ReleaseBuffer(status);
}

void CUserMgrThread::OnScrStatusUpdate(CAcpBuf* status, uint32_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnScrStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SCRSTATUSUPDATE");
    if (CUserMgr* mgr = Mgr())
        mgr->ScrStatusUpdate(status, 0);
    else
        ReleaseBuffer(status);
}

// Unlike the script status, this update keeps its second word: the user handle goes on to the
// manager, where OnScrStatusUpdate passes 0.
void CUserMgrThread::OnSvrStatusUpdate(CAcpBuf* status, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSvrStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SVRSTATUSUPDATE");
    if (CUserMgr* mgr = Mgr())
        mgr->SvrStatusUpdate(status, hUser);
    else
        ReleaseBuffer(status);
}

// Both words are plain values, so without a manager the message can simply be dropped.
void CUserMgrThread::OnShutSessionNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnShutSessionNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SHUTSESSIONNOTIFY");
    if (CUserMgr* mgr = Mgr())
        mgr->ShutSessionNotify(wParam, static_cast<int>(lParam));
}

void CUserMgrThread::OnKvnPromptRequest(CAcpBuf* request, uint32_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnKvnPromptRequest");
    KVN_LOG(LOG_TRACE, "Received ACP_REQUEST_KVNPROMPT");
    if (CUserMgr* mgr = Mgr())
        mgr->KvnPromptRequest(request, 0);
    else
        ReleaseBuffer(request);
}

template <uint32_t Id>
void CUserMgrThread::OnLogOnly(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogOnly");
    KVN_LOG(LOG_TRACE, "Received %s: not served by this server.", NameOf(Id));
}

bool CUserMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CUserMgrThread.", static_cast<int>(GetThreadId()));
    return CBaseMgrThread::InitInstance();
}

// The base class finishes first and the ending line is logged next, so that nothing of this object
// is needed once the notice to the server manager is out. Code added to this method belongs before
// that post.
int CUserMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::ExitInstance");
    CBaseMgrThread::ExitInstance();
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CUserMgrThread.", static_cast<int>(GetThreadId()));
    // Last: the server manager may delete the manager once it reads this.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_USER, 1);
    return 0;
}

// Frees what a message owns without acting on it. The special cases come before the general buffer
// test, and ids that match none of them go to the base class. Pointers that are only borrowed,
// such as the CUser in ACP_USERMGR_INITNOTIFY, are not deleted here.
void CUserMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    if (msg.id == ACP_MESSAGE_LOGNOTIFY) {
        delete acp_typed::FromWord<CMsgTarget*>(msg.wParam);
        return;
    }
    // This id is also in kBufferIds, so the test must stay above the general one: that branch
    // would release the buffer in wParam and return, leaving the target in lParam behind.
    if (msg.id == ACP_MESSAGE_LOGNOTIFYEX) {
        ReleaseBuffer(acp_typed::FromWord<CAcpBuf*>(msg.wParam));
        delete acp_typed::FromWord<CMsgTarget*>(static_cast<uintptr_t>(msg.lParam));
        return;
    }
    // The owned object is in lParam here; wParam holds the connection's handler, which is not the
    // message's to free.
    if (msg.id == ACP_USERMGR_LOGONACCEPTED) {
        // The reservations end with the manager.
        if (auto* accepted = acp_typed::FromWord<CAcceptedLogon*>(static_cast<uintptr_t>(msg.lParam))) {
            accepted->reserved = false;
            delete accepted;
        }
        return;
    }
    if (UserMessageCarriesBuffer(msg.id)) {
        ReleaseBuffer(acp_typed::FromWord<CAcpBuf*>(msg.wParam));
        return;
    }
    CBaseMgrThread::ReleaseQueuedMessage(msg);
}

// ---------------------------------------------------------------------------
// A user's thread

namespace {
using U = CUserThread;
// Several ids also appear in the manager's table with other contents or another handler.
// ACP_MESSAGE_LOGNOTIFY, for one, brings an owned target there and two numbers here, so an id's
// payload has to be read from the table of the thread it is posted to.
const AcpMessageEntry s_userMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, U, OnTimer),
    KVN_ON_TYPED_MESSAGE(ACP_USER_INITSYSTEM, U, OnInitSystem),
    KVN_ON_MESSAGE(ACP_USER_SHUTSYSTEM, U, OnShutSystem),
    KVN_ON_MESSAGE(ACP_USER_DESTROY, U, OnDestroy),
    KVN_ON_MESSAGE(ACP_USER_INITNOTIFY, U, OnInitNotify),
    KVN_ON_MESSAGE(ACP_USER_SHUTNOTIFY, U, OnShutNotify),
    KVN_ON_TYPED_MESSAGE(ACP_USER_DETACHCOMMHANDLER, U, OnDetachCommHandler),
    KVN_ON_MESSAGE(ACP_USER_SENDSESSIONLIST, U, OnSendSessionList),
    KVN_ON_TYPED_MESSAGE(ACP_USER_SENDUSERLIST, U, OnSendUserList),
    KVN_ON_TYPED_MESSAGE(ACP_USER_BINDUSERNOTIFY, U, OnBindUserNotify),
    KVN_ON_TYPED_MESSAGE(ACP_USER_DETACHUSERNOTIFY, U, OnDetachUserNotify),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_CONNECTCLIENT, U, OnConnectClient),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_LOGINCLIENT, U, OnLoginClient),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_LOGINWITHNEWPSW, U, OnLoginWithNewPsw),
    KVN_ON_MESSAGE(ACP_REQUEST_LOGTRACELEVEL, U, OnLogTraceLevel),
    KVN_ON_MESSAGE(ACP_REQUEST_SELECTSESSION, U, OnSelectSession),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_KVNPROMPT, U, OnBuffer<ACP_REQUEST_KVNPROMPT>),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_STARTSCRIPT, U, OnBuffer<ACP_REQUEST_STARTSCRIPT>),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_FILETRANSFER, U, OnBuffer<ACP_REQUEST_FILETRANSFER>),
    KVN_ON_TYPED_MESSAGE(ACP_REQUEST_USEROPERATION, U, OnBuffer<ACP_REQUEST_USEROPERATION>),
    KVN_ON_TYPED_MESSAGE(ACP_RESPONSE_KVNPROMPT, U, OnBuffer<ACP_RESPONSE_KVNPROMPT>),
    KVN_ON_TYPED_MESSAGE(ACP_RESPONSE_FILETRANSFER, U, OnBuffer<ACP_RESPONSE_FILETRANSFER>),
    KVN_ON_TYPED_MESSAGE(ACP_RESPONSE_USEROPERATION, U, OnBuffer<ACP_RESPONSE_USEROPERATION>),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, U, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_SVRSTATUSNOTIFY, U, OnSvrStatusNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRSTATUSNOTIFY, U, OnScrStatusNotify),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_KVNMSG, U, OnBuffer<ACP_MESSAGE_KVNMSG>),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_SESSTATUSUPDATE, U, OnBuffer<ACP_MESSAGE_SESSTATUSUPDATE>),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_SCRSTATUSUPDATE, U, OnBuffer<ACP_MESSAGE_SCRSTATUSUPDATE>),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_SVRSTATUSUPDATE, U, OnBuffer<ACP_MESSAGE_SVRSTATUSUPDATE>),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_USRSTATUSUPDATE, U, OnUsrStatusUpdate),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRIPTOPERATION, U, OnScriptOperation),
    KVN_ON_MESSAGE(ACP_MESSAGE_DESELECTSESSION, U, OnDeselectSession),
    KVN_ON_MESSAGE(ACP_MESSAGE_RESTARTSERVER, U, OnRestartServer),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATEUSERCFG, U, OnUpdateUserCfg),
    KVN_ON_MESSAGE(ACP_USER_USERCFGLOADED, U, OnUserCfgLoaded),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATESRVRLOGLVL, U, OnUpdateSrvrLogLvl),
};
} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CUserThread, CKvnThread, s_userMap)

CUserThread::~CUserThread()
{
    m_pUser = nullptr;
}

// Keeps the id in the thread itself, so that ExitInstance can name the user in its last log line
// without reading the CUser.
void CUserThread::SetUserID(const std::string& userId)
{
    m_hszUserID = userId;
}

void CUserThread::OnTimer(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->Timer(static_cast<uint32_t>(wParam));
}

// Must come before the other messages to have an effect: until it has set m_pUser, handlers drop
// their message or release its buffer. The user learns its thread before InitSystem runs, so that
// InitSystem can already rely on it. A null user leaves the thread with nobody to serve.
void CUserThread::OnInitSystem(CUser* user, uint32_t)
{
    m_pUser = user;
    if (m_pUser) {
        m_pUser->SetUserThread(this);
        m_pUser->InitSystem();
    }
}

void CUserThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (m_pUser)
        m_pUser->ShutSystem();
}

void CUserThread::OnUserCfgLoaded(uintptr_t, intptr_t)
{
    if (m_pUser)
        m_pUser->UserCfgReloaded();
}

// Only ends the message loop. The user is not touched, so this works with or without one.
void CUserThread::OnDestroy(uintptr_t, intptr_t)
{
    kvn::PostQuitMessage(0);
}

void CUserThread::OnInitNotify(uintptr_t, intptr_t)
{
    if (m_pUser)
        m_pUser->InitNotify();
}

void CUserThread::OnShutNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->ShutNotify(static_cast<uint32_t>(wParam), lParam != 0);
}

// The handler is passed as a number, an identity for the user to compare; the second word is not
// used.
void CUserThread::OnDetachCommHandler(IEmulClient* handler, IClientUser*)
{
    if (m_pUser)
        m_pUser->DetachCommHandler(reinterpret_cast<uintptr_t>(handler));
}

void CUserThread::OnSendSessionList(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnSendSessionList");
    KVN_LOG(LOG_TRACE, "Received ACP_USER_SENDSESSIONLIST");
}

// The list belongs to the message until the user takes it, so a thread without a user has to
// release it.
void CUserThread::OnSendUserList(CAcpBuf* list, uint32_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnSendUserList");
    KVN_LOG(LOG_TRACE, "Received ACP_USER_SENDUSERLIST");
    if (m_pUser)
        m_pUser->SendUserList(list);
    else
        ReleaseBuffer(list);
}

void CUserThread::OnBindUserNotify(IEmulClient* handler, uint32_t ok)
{
    if (m_pUser)
        m_pUser->BindUserNotify(reinterpret_cast<uintptr_t>(handler), ok != 0);
}

// The second word serves as a yes or no: a user pointer means the detach succeeded, null that it
// did not. The pointer itself is never followed.
void CUserThread::OnDetachUserNotify(IEmulClient* handler, IClientUser* user)
{
    if (m_pUser)
        m_pUser->DetachUserNotify(reinterpret_cast<uintptr_t>(handler), user != nullptr);
}

void CUserThread::OnConnectClient(CAcpBuf* request, uint32_t)
{
    if (m_pUser)
        m_pUser->ConnectClient(request);
    else
        ReleaseBuffer(request);
}

// Both kinds of logon go to TakeLoginRequest. They arrive as the same CAcpBuf type, so the id is
// passed along to tell a plain logon from one with a new password.
void CUserThread::OnLoginClient(CAcpBuf* request, uint32_t)
{
    if (m_pUser)
        m_pUser->TakeLoginRequest(ACP_REQUEST_LOGINCLIENT, request);
    else
        ReleaseBuffer(request);
}

void CUserThread::OnLoginWithNewPsw(CAcpBuf* request, uint32_t)
{
    if (m_pUser)
        m_pUser->TakeLoginRequest(ACP_REQUEST_LOGINWITHNEWPSW, request);
    else
        ReleaseBuffer(request);
}

// Both words are numbers on this thread, which is why ACP_MESSAGE_LOGNOTIFY needs no case in this
// class's ReleaseQueuedMessage, while the manager's has one.
void CUserThread::OnLogNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->LogNotify(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
}

void CUserThread::OnUsrStatusUpdate(CAcpBuf* status, uint32_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnUsrStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_USRSTATUSUPDATE");
    if (m_pUser)
        m_pUser->UsrStatusUpdate(status);
    else
        ReleaseBuffer(status);
}

void CUserThread::OnDeselectSession(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->DeselectSession(static_cast<uint32_t>(wParam));
}

void CUserThread::OnLogTraceLevel(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->LogTraceLevel(static_cast<uint32_t>(wParam));
}

void CUserThread::OnSelectSession(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->SelectSession(static_cast<uint32_t>(wParam));
}

// The first word is narrowed to 32 bits and the second is a switch: any lParam but 0 turns it on,
// so 1 and -1 mean the same.
void CUserThread::OnSvrStatusNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->SvrStatusNotify(static_cast<uint32_t>(wParam), lParam != 0);
}

void CUserThread::OnScrStatusNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->ScrStatusNotify(static_cast<uint32_t>(wParam), lParam != 0);
}

void CUserThread::OnScriptOperation(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->ScriptOperation(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
}

// lParam goes on at its full width, here and in OnUpdateUserCfg, while wParam is cut to 32 bits.
void CUserThread::OnRestartServer(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->RestartServer(static_cast<uint32_t>(wParam), lParam);
}

void CUserThread::OnUpdateUserCfg(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->UpdateUserCfg(static_cast<uint32_t>(wParam), lParam);
}

void CUserThread::OnUpdateSrvrLogLvl(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->UpdateSrvrLogLvl(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
}

// One body for the messages that differ only in which CUser method takes the buffer. The id is a
// template argument because the handler's parameters do not include it. The table above names the
// instances needed, so the definition has to stay in this source file. A new id needs both a table
// entry and a case below.
template <uint32_t Id>
void CUserThread::OnBuffer(CAcpBuf* message, uint32_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnBuffer");
    // Tested once for all the cases, so the calls below can use the user directly.
    if (!m_pUser) {
        ReleaseBuffer(message);
        return;
    }
    // Id is a constant in each instance, so just one case can apply:
    // OnBuffer<ACP_REQUEST_STARTSCRIPT> always ends in StartScript. The user method then has the
    // buffer, and it must not be used or released here after the call.
    switch (Id) {
    case ACP_REQUEST_KVNPROMPT:
        m_pUser->KvnPromptRequest(message);
        break;
    case ACP_REQUEST_STARTSCRIPT:
        m_pUser->StartScript(message);
        break;
    case ACP_REQUEST_FILETRANSFER:
        m_pUser->FileTransferRequest(message);
        break;
    case ACP_REQUEST_USEROPERATION:
        m_pUser->UserOperationRequest(message);
        break;
    case ACP_RESPONSE_KVNPROMPT:
        m_pUser->KvnPromptResponse(message);
        break;
    case ACP_RESPONSE_FILETRANSFER:
        m_pUser->FileTransferResponse(message);
        break;
    case ACP_RESPONSE_USEROPERATION:
        m_pUser->UserOperationResponse(message);
        break;
    case ACP_MESSAGE_KVNMSG:
        m_pUser->KvnMsg(message);
        break;
    case ACP_MESSAGE_SESSTATUSUPDATE:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SESSTATUSUPDATE");
        m_pUser->SesStatusUpdate(message);
        break;
    case ACP_MESSAGE_SCRSTATUSUPDATE:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SCRSTATUSUPDATE");
        m_pUser->ScrStatusUpdate(message);
        break;
    case ACP_MESSAGE_SVRSTATUSUPDATE:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SVRSTATUSUPDATE");
        m_pUser->SvrStatusUpdate(message);
        break;
    // Reached when the table names an id that has no case here; the buffer is then released
    // instead of being lost.
    default:
        ReleaseBuffer(message);
        break;
    }
}

template <uint32_t Id>
void CUserThread::OnLogOnly(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnLogOnly");
    KVN_LOG(LOG_TRACE, "Received %s: not served by this server.", NameOf(Id));
}

bool CUserThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CUserThread.", static_cast<int>(GetThreadId()));
    return true;
}

// Uses the stored copy of the id, empty if SetUserID was not called. Unlike the manager's thread,
// this one logs before the base class finishes and posts no notice of its end from here.
int CUserThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CUserThread. User: %s", static_cast<int>(GetThreadId()),
            m_hszUserID.c_str());
    CKvnThread::ExitInstance();
    return 0;
}

// One test is enough for a user's thread, since none of the messages in its table owns a second
// object. The CUser in an ACP_USER_INITSYSTEM that was not handled is left alone, as the thread
// does not own it.
void CUserThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    if (UserMessageCarriesBuffer(msg.id)) {
        ReleaseBuffer(acp_typed::FromWord<CAcpBuf*>(msg.wParam));
        return;
    }
    CKvnThread::ReleaseQueuedMessage(msg);
}
