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
    KVN_ON_MESSAGE(ACP_USERMGR_SENDMESSAGE, M, OnSendMessage),
    KVN_ON_MESSAGE(ACP_USERMGR_LOGOFFUSER, M, OnLogoffUser),
    KVN_ON_MESSAGE(ACP_USERMGR_NOTIFYUSERS, M, OnNotifyUsers),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, M, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFYEX, M, OnLogNotifyEx),
    KVN_ON_MESSAGE(ACP_MESSAGE_KVNMSG, M, OnKvnMsg),
    KVN_ON_MESSAGE(ACP_MESSAGE_SESSTATUSUPDATE, M, OnSesStatusUpdate),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRSTATUSUPDATE, M, OnScrStatusUpdate),
    KVN_ON_MESSAGE(ACP_MESSAGE_SVRSTATUSUPDATE, M, OnSvrStatusUpdate),
    KVN_ON_MESSAGE(ACP_MESSAGE_SHUTSESSIONNOTIFY, M, OnShutSessionNotify),
    KVN_ON_MESSAGE(ACP_REQUEST_KVNPROMPT, M, OnKvnPromptRequest),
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

void CUserMgrThread::OnSendMessage(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSendMessage");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_SENDMESSAGE");
    CUserMgr* mgr = Mgr();
    if (mgr && mgr->IsKnownUser(static_cast<uintptr_t>(lParam)))
        mgr->SendMessage(reinterpret_cast<CAcpBuf*>(wParam), reinterpret_cast<CUser*>(lParam));
    else
        ReleaseBuffer(wParam);
}

void CUserMgrThread::OnLogoffUser(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnLogoffUser");
    KVN_LOG(LOG_TRACE, "Received ACP_USERMGR_LOGOFFUSER");
    CUserMgr* mgr = Mgr();
    if (mgr && mgr->IsKnownUser(static_cast<uintptr_t>(lParam)))
        mgr->LogoffUser(reinterpret_cast<CAcpBuf*>(wParam), reinterpret_cast<CUser*>(lParam));
    else
        ReleaseBuffer(wParam);
}

void CUserMgrThread::OnKvnMsg(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnKvnMsg");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_KVNMSG");
    if (CUserMgr* mgr = Mgr())
        mgr->KvnMsg(reinterpret_cast<CAcpBuf*>(wParam), lParam);
    else
        ReleaseBuffer(wParam);
}

void CUserMgrThread::OnSesStatusUpdate(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSesStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SESSTATUSUPDATE");
    if (CUserMgr* mgr = Mgr())
        mgr->SesStatusUpdate(reinterpret_cast<CAcpBuf*>(wParam), lParam);
    else
        ReleaseBuffer(wParam);
}

void CUserMgrThread::OnScrStatusUpdate(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnScrStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SCRSTATUSUPDATE");
    if (CUserMgr* mgr = Mgr())
        mgr->ScrStatusUpdate(reinterpret_cast<CAcpBuf*>(wParam), lParam);
    else
        ReleaseBuffer(wParam);
}

void CUserMgrThread::OnSvrStatusUpdate(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnSvrStatusUpdate");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SVRSTATUSUPDATE");
    if (CUserMgr* mgr = Mgr())
        mgr->SvrStatusUpdate(reinterpret_cast<CAcpBuf*>(wParam), lParam);
    else
        ReleaseBuffer(wParam);
}

void CUserMgrThread::OnShutSessionNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnShutSessionNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SHUTSESSIONNOTIFY");
    if (CUserMgr* mgr = Mgr())
        mgr->ShutSessionNotify(wParam, static_cast<int>(lParam));
}

void CUserMgrThread::OnKvnPromptRequest(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgrThread::OnKvnPromptRequest");
    KVN_LOG(LOG_TRACE, "Received ACP_REQUEST_KVNPROMPT");
    if (CUserMgr* mgr = Mgr())
        mgr->KvnPromptRequest(reinterpret_cast<CAcpBuf*>(wParam), lParam);
    else
        ReleaseBuffer(wParam);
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
    KVN_ON_MESSAGE(ACP_REQUEST_LOGTRACELEVEL, U, OnLogTraceLevel),
    KVN_ON_MESSAGE(ACP_REQUEST_SELECTSESSION, U, OnSelectSession),
    KVN_ON_MESSAGE(ACP_REQUEST_KVNPROMPT, U, OnBuffer<ACP_REQUEST_KVNPROMPT>),
    KVN_ON_MESSAGE(ACP_REQUEST_STARTSCRIPT, U, OnBuffer<ACP_REQUEST_STARTSCRIPT>),
    KVN_ON_MESSAGE(ACP_REQUEST_FILETRANSFER, U, OnBuffer<ACP_REQUEST_FILETRANSFER>),
    KVN_ON_MESSAGE(ACP_REQUEST_USEROPERATION, U, OnBuffer<ACP_REQUEST_USEROPERATION>),
    KVN_ON_MESSAGE(ACP_RESPONSE_KVNPROMPT, U, OnBuffer<ACP_RESPONSE_KVNPROMPT>),
    KVN_ON_MESSAGE(ACP_RESPONSE_FILETRANSFER, U, OnBuffer<ACP_RESPONSE_FILETRANSFER>),
    KVN_ON_MESSAGE(ACP_RESPONSE_USEROPERATION, U, OnBuffer<ACP_RESPONSE_USEROPERATION>),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, U, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_SVRSTATUSNOTIFY, U, OnSvrStatusNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRSTATUSNOTIFY, U, OnScrStatusNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_KVNMSG, U, OnBuffer<ACP_MESSAGE_KVNMSG>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SESSTATUSUPDATE, U, OnBuffer<ACP_MESSAGE_SESSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRSTATUSUPDATE, U, OnBuffer<ACP_MESSAGE_SCRSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_SVRSTATUSUPDATE, U, OnBuffer<ACP_MESSAGE_SVRSTATUSUPDATE>),
    KVN_ON_MESSAGE(ACP_MESSAGE_USRSTATUSUPDATE, U, OnUsrStatusUpdate),
    KVN_ON_MESSAGE(ACP_MESSAGE_SCRIPTOPERATION, U, OnScriptOperation),
    KVN_ON_MESSAGE(ACP_MESSAGE_DESELECTSESSION, U, OnDeselectSession),
    KVN_ON_MESSAGE(ACP_MESSAGE_RESTARTSERVER, U, OnRestartServer),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATEUSERCFG, U, OnUpdateUserCfg),
    KVN_ON_MESSAGE(ACP_MESSAGE_UPDATESRVRLOGLVL, U, OnUpdateSrvrLogLvl),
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
        m_pUser->TakeLoginRequest(ACP_REQUEST_LOGINCLIENT, reinterpret_cast<CAcpBuf*>(wParam));
    else
        ReleaseBuffer(wParam);
}

void CUserThread::OnLoginWithNewPsw(uintptr_t wParam, intptr_t)
{
    if (m_pUser)
        m_pUser->TakeLoginRequest(ACP_REQUEST_LOGINWITHNEWPSW, reinterpret_cast<CAcpBuf*>(wParam));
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

template <uint32_t Id>
void CUserThread::OnBuffer(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserThread::OnBuffer");
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    if (!m_pUser) {
        ReleaseBuffer(wParam);
        return;
    }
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
    default:
        ReleaseBuffer(wParam);
        break;
    }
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
