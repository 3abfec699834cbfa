#include "user/user_threads.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "user/user.h"
#include "user/user_mgr.h"

KVN_IMPLEMENT_THREAD_CLASS(CUserMgrThread)
KVN_IMPLEMENT_THREAD_CLASS(CUserThread)

namespace {

constexpr uint32_t kBufferIds[] = {
    ACP_REQUEST_CONNECTCLIENT,   ACP_REQUEST_LOGINCLIENT,     ACP_REQUEST_LOGINWITHNEWPSW,
    ACP_REQUEST_KVNPROMPT,       ACP_REQUEST_STARTSCRIPT,     ACP_REQUEST_FILETRANSFER,
    ACP_REQUEST_USEROPERATION,   ACP_RESPONSE_KVNPROMPT,      ACP_RESPONSE_FILETRANSFER,
    ACP_RESPONSE_USEROPERATION,  ACP_MESSAGE_KVNMSG,          ACP_MESSAGE_SESSTATUSUPDATE,
    ACP_MESSAGE_SCRSTATUSUPDATE, ACP_MESSAGE_SVRSTATUSUPDATE, ACP_MESSAGE_USRSTATUSUPDATE,
    ACP_USER_SENDUSERLIST,       ACP_MESSAGE_LOGNOTIFYEX,     ACP_USERMGR_SENDMESSAGE,
    ACP_USERMGR_LOGOFFUSER,
};

void ReleaseBuffer(uintptr_t wParam)
{
    if (auto* message = reinterpret_cast<CAcpBuf*>(wParam))
        message->Release();
}

const char* NameOf(uint32_t id)
{
    const char* name = CKvnThread::AcpMessageName(id);
    return name && *name ? name : "message";
}

CUserMgr* Mgr()
{
    return CUserMgr::GetUserMgr();
}

} // namespace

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
const AcpMessageEntry s_userMgrMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, M, OnTimer),
    KVN_ON_MESSAGE(ACP_USERMGR_INITSYSTEM, M, OnInitSystem),
    KVN_ON_MESSAGE(ACP_USERMGR_SHUTSYSTEM, M, OnShutSystem),
    KVN_ON_MESSAGE(ACP_USERMGR_DESTROY, M, OnDestroy),
    KVN_ON_MESSAGE(ACP_USERMGR_INITNOTIFY, M, OnInitNotify),
    KVN_ON_MESSAGE(ACP_USERMGR_SHUTNOTIFY, M, OnShutNotify),
    KVN_ON_MESSAGE(ACP_USERMGR_CONNECTNOTIFY, M, OnConnectNotify),
    KVN_ON_MESSAGE(ACP_USERMGR_SENDUSERLIST, M, OnSendUserList),
    KVN_ON_MESSAGE(ACP_USERMGR_SENDMESSAGE, M, OnReleaseWParam<ACP_USERMGR_SENDMESSAGE>),
    KVN_ON_MESSAGE(ACP_USERMGR_LOGOFFUSER, M, OnReleaseWParam<ACP_USERMGR_LOGOFFUSER>),
    KVN_ON_MESSAGE(ACP_USERMGR_NOTIFYUSERS, M, OnNotifyUsers),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, M, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFYEX, M, OnLogNotifyEx),
    KVN_ON_MESSAGE(ACP_MESSAGE_KVNMSG, M, OnReleaseWParam<ACP_MESSAGE_KVNMSG>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SESSTATUSUPDATE, M, OnReleaseWParam<ACP_MESSAGE_SESSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRSTATUSUPDATE, M, OnReleaseWParam<ACP_MESSAGE_SCRSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SVRSTATUSUPDATE, M, OnReleaseWParam<ACP_MESSAGE_SVRSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SHUTSESSIONNOTIFY, M, OnLogOnly<ACP_MESSAGE_SHUTSESSIONNOTIFY>),
    KVN_ON_MESSAGE(ACP_REQUEST_KVNPROMPT, M, OnReleaseWParam<ACP_REQUEST_KVNPROMPT>),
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

void CUserMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnDestroy");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_DESTROY");
    if (CUserMgr* mgr = Mgr())
        mgr->Destroy();
    else
        kvn::PostQuitMessage(0);
}

void CUserMgrThread::OnInitNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnInitNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_INITNOTIFY");
    if (CUserMgr* mgr = Mgr())
        mgr->InitNotify(reinterpret_cast<CUser*>(wParam), lParam != 0);
}

void CUserMgrThread::OnShutNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnShutNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_SHUTNOTIFY");
    if (CUserMgr* mgr = Mgr())
        mgr->ShutNotify(wParam, lParam != 0);
}

void CUserMgrThread::OnConnectNotify(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnConnectNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_CONNECTNOTIFY");
    if (CUserMgr* mgr = Mgr())
        mgr->ConnectNotify(wParam);
}

void CUserMgrThread::OnSendUserList(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSendUserList");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_SENDUSERLIST");
    CUserMgr* mgr = Mgr();
    if (mgr && mgr->IsKnownUser(static_cast<uintptr_t>(lParam)))
        mgr->SendUserList(static_cast<uint32_t>(wParam), reinterpret_cast<CUser*>(lParam));
}

void CUserMgrThread::OnNotifyUsers(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnNotifyUsers");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_NOTIFYUSERS");
    CUserMgr* mgr = Mgr();
    if (mgr && mgr->IsKnownUser(wParam))
        mgr->NotifyUsers(reinterpret_cast<CUser*>(wParam), static_cast<int>(lParam));
}

void CUserMgrThread::OnLogNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_LOGNOTIFY");
    auto* record = reinterpret_cast<CMsgTarget*>(wParam);
    if (CUserMgr* mgr = Mgr())
        mgr->LogNotify(record, static_cast<uint32_t>(lParam));
    else
        delete record;
}

void CUserMgrThread::OnLogNotifyEx(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogNotifyEx");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_LOGNOTIFYEX");
    auto* record = reinterpret_cast<CMsgTarget*>(lParam);
    if (CUserMgr* mgr = Mgr()) {
        mgr->LogNotifyEx(reinterpret_cast<CAcpBuf*>(wParam), record);
    } else {
        ReleaseBuffer(wParam);
        delete record;
    }
}

template <uint32_t Id>
void CUserMgrThread::OnReleaseWParam(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnReleaseWParam");
    KVN_LOG(LOG_TRACE, "Received %s: not served by this server, released.", NameOf(Id));
    ReleaseBuffer(wParam);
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

int CUserMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::ExitInstance");
    CBaseMgrThread::ExitInstance();
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CUserMgrThread.", static_cast<int>(GetThreadId()));
    // Last: the server manager may delete the manager once it reads this.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_USER, 1);
    return 0;
}

void CUserMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    if (msg.id == ACP_MESSAGE_LOGNOTIFY) {
        delete reinterpret_cast<CMsgTarget*>(msg.wParam);
        return;
    }
    if (msg.id == ACP_MESSAGE_LOGNOTIFYEX) {
        ReleaseBuffer(msg.wParam);
        delete reinterpret_cast<CMsgTarget*>(msg.lParam);
        return;
    }
    if (UserMessageCarriesBuffer(msg.id)) {
        ReleaseBuffer(msg.wParam);
        return;
    }
    CBaseMgrThread::ReleaseQueuedMessage(msg);
}

// ---------------------------------------------------------------------------
// A user's thread

namespace {
using U = CUserThread;
const AcpMessageEntry s_userMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, U, OnTimer),
    KVN_ON_MESSAGE(ACP_USER_INITSYSTEM, U, OnInitSystem),
    KVN_ON_MESSAGE(ACP_USER_SHUTSYSTEM, U, OnShutSystem),
    KVN_ON_MESSAGE(ACP_USER_DESTROY, U, OnDestroy),
    KVN_ON_MESSAGE(ACP_USER_INITNOTIFY, U, OnInitNotify),
    KVN_ON_MESSAGE(ACP_USER_SHUTNOTIFY, U, OnShutNotify),
    KVN_ON_MESSAGE(ACP_USER_DETACHCOMMHANDLER, U, OnDetachCommHandler),
    KVN_ON_MESSAGE(ACP_USER_SENDSESSIONLIST, U, OnSendSessionList),
    KVN_ON_MESSAGE(ACP_USER_SENDUSERLIST, U, OnSendUserList),
    KVN_ON_MESSAGE(ACP_USER_BINDUSERNOTIFY, U, OnBindUserNotify),
    KVN_ON_MESSAGE(ACP_USER_DETACHUSERNOTIFY, U, OnDetachUserNotify),
    KVN_ON_MESSAGE(ACP_REQUEST_CONNECTCLIENT, U, OnConnectClient),
    KVN_ON_MESSAGE(ACP_REQUEST_LOGINCLIENT, U, OnLoginClient),
    KVN_ON_MESSAGE(ACP_REQUEST_LOGINWITHNEWPSW, U, OnLoginWithNewPsw),
    KVN_ON_MESSAGE(ACP_REQUEST_LOGTRACELEVEL, U, OnLogOnly<ACP_REQUEST_LOGTRACELEVEL>),
    KVN_ON_MESSAGE(ACP_REQUEST_SELECTSESSION, U, OnLogOnly<ACP_REQUEST_SELECTSESSION>),
    KVN_ON_MESSAGE(ACP_REQUEST_KVNPROMPT, U, OnReleaseWParam<ACP_REQUEST_KVNPROMPT>),
    KVN_ON_MESSAGE(ACP_REQUEST_STARTSCRIPT, U, OnReleaseWParam<ACP_REQUEST_STARTSCRIPT>),
    KVN_ON_MESSAGE(ACP_REQUEST_FILETRANSFER, U, OnReleaseWParam<ACP_REQUEST_FILETRANSFER>),
    KVN_ON_MESSAGE(ACP_REQUEST_USEROPERATION, U, OnReleaseWParam<ACP_REQUEST_USEROPERATION>),
    KVN_ON_MESSAGE(ACP_RESPONSE_KVNPROMPT, U, OnReleaseWParam<ACP_RESPONSE_KVNPROMPT>),
    KVN_ON_MESSAGE(ACP_RESPONSE_FILETRANSFER, U, OnReleaseWParam<ACP_RESPONSE_FILETRANSFER>),
    KVN_ON_MESSAGE(ACP_RESPONSE_USEROPERATION, U, OnReleaseWParam<ACP_RESPONSE_USEROPERATION>),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, U, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_SVRSTATUSNOTIFY, U, OnLogOnly<ACP_MESSAGE_SVRSTATUSNOTIFY>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRSTATUSNOTIFY, U, OnLogOnly<ACP_MESSAGE_SCRSTATUSNOTIFY>),
    KVN_ON_MESSAGE(ACP_MESSAGE_KVNMSG, U, OnReleaseWParam<ACP_MESSAGE_KVNMSG>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SESSTATUSUPDATE, U, OnReleaseWParam<ACP_MESSAGE_SESSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRSTATUSUPDATE, U, OnReleaseWParam<ACP_MESSAGE_SCRSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SVRSTATUSUPDATE, U, OnReleaseWParam<ACP_MESSAGE_SVRSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_USRSTATUSUPDATE, U, OnUsrStatusUpdate),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRIPTOPERATION, U, OnLogOnly<ACP_MESSAGE_SCRIPTOPERATION>),
    KVN_ON_MESSAGE(ACP_MESSAGE_DESELECTSESSION, U, OnDeselectSession),
    KVN_ON_MESSAGE(ACP_MESSAGE_RESTARTSERVER, U, OnLogOnly<ACP_MESSAGE_RESTARTSERVER>),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATEUSERCFG, U, OnLogOnly<ACP_MESSAGE_UPDATEUSERCFG>),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATESRVRLOGLVL, U, OnLogOnly<ACP_MESSAGE_UPDATESRVRLOGLVL>),
};
} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CUserThread, CKvnThread, s_userMap)

CUserThread::~CUserThread()
{
    m_pUser = nullptr;
}

void CUserThread::SetUserID(const std::string& userId)
{
    m_hszUserID = userId;
}

void CUserThread::OnTimer(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->Timer(static_cast<uint32_t>(wParam));
}

void CUserThread::OnInitSystem(uintptr_t wParam, intptr_t)
{
    m_pUser = reinterpret_cast<CUser*>(wParam);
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

void CUserThread::OnDetachCommHandler(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->DetachCommHandler(wParam);
}

void CUserThread::OnSendSessionList(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnSendSessionList");
    KVN_LOG(LOG_TRACE, "Received ACP_USER_SENDSESSIONLIST");
}

void CUserThread::OnSendUserList(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnSendUserList");
    KVN_LOG(LOG_TRACE, "Received ACP_USER_SENDUSERLIST");
    auto* list = reinterpret_cast<CAcpBuf*>(wParam);
    if (m_pUser)
        m_pUser->SendUserList(list);
    else
        ReleaseBuffer(wParam);
}

void CUserThread::OnBindUserNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->BindUserNotify(wParam, lParam != 0);
}

void CUserThread::OnDetachUserNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->DetachUserNotify(wParam, lParam != 0);
}

void CUserThread::OnConnectClient(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->ConnectClient(reinterpret_cast<CAcpBuf*>(wParam));
    else
        ReleaseBuffer(wParam);
}

void CUserThread::OnLoginClient(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->LoginClient(reinterpret_cast<CAcpBuf*>(wParam));
    else
        ReleaseBuffer(wParam);
}

void CUserThread::OnLoginWithNewPsw(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->LoginWithNewPsw(reinterpret_cast<CAcpBuf*>(wParam));
    else
        ReleaseBuffer(wParam);
}

void CUserThread::OnLogNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_pUser)
        m_pUser->LogNotify(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
}

void CUserThread::OnUsrStatusUpdate(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnUsrStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_USRSTATUSUPDATE");
    if (m_pUser)
        m_pUser->UsrStatusUpdate(reinterpret_cast<CAcpBuf*>(wParam));
    else
        ReleaseBuffer(wParam);
}

void CUserThread::OnDeselectSession(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->DeselectSession(static_cast<uint32_t>(wParam));
}

template <uint32_t Id>
void CUserThread::OnReleaseWParam(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnReleaseWParam");
    KVN_LOG(LOG_TRACE, "Received %s: not served by this server, released.", NameOf(Id));
    ReleaseBuffer(wParam);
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

int CUserThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CUserThread. User: %s", static_cast<int>(GetThreadId()),
            m_hszUserID.c_str());
    CKvnThread::ExitInstance();
    return 0;
}

void CUserThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    if (UserMessageCarriesBuffer(msg.id)) {
        ReleaseBuffer(msg.wParam);
        return;
    }
    CKvnThread::ReleaseQueuedMessage(msg);
}
