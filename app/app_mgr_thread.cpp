#include "app/app_mgr_thread.h"

#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "app/peer_handler.h"
#include "app/peer_handler_info.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"
#include "rexx/rexx_script_info.h"

KVN_IMPLEMENT_THREAD_CLASS(CAppMgrThread)

namespace {

using T = CAppMgrThread;
const AcpMessageEntry s_appMgrMap[] = {
    KVN_ON_MESSAGE(ACP_APPMGR_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_APPMGR_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_APPMGR_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_APPMGR_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_APPMGR_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_APPMGR_STARTA2HANDLER, T, OnStartA2Handler),
    KVN_ON_MESSAGE(ACP_APPMGR_STARTAEHANDLER, T, OnStartAeHandler),
    KVN_ON_MESSAGE(ACP_APPMGR_STOPA2HANDLER, T, OnStopA2Handler),
    KVN_ON_MESSAGE(ACP_APPMGR_STOPAEHANDLER, T, OnStopAeHandler),
    KVN_ON_MESSAGE(ACP_A2HNDLR_INITNOTIFYTOA2, T, OnInitNotifyToA2),
    KVN_ON_MESSAGE(ACP_A2HNDLR_INITNOTIFYFROMA2, T, OnInitNotifyFromA2),
    KVN_ON_MESSAGE(ACP_A2HNDLR_SHUTNOTIFYTOA2, T, OnShutNotifyToA2),
    KVN_ON_MESSAGE(ACP_A2HNDLR_SHUTNOTIFYFROMA2, T, OnShutNotifyFromA2),
    KVN_ON_MESSAGE(ACP_AEHNDLR_INITNOTIFYTOAE, T, OnInitNotifyToAe),
    KVN_ON_MESSAGE(ACP_AEHNDLR_INITNOTIFYFROMAE, T, OnInitNotifyFromAe),
    KVN_ON_MESSAGE(ACP_AEHNDLR_SHUTNOTIFYTOAE, T, OnShutNotifyToAe),
    KVN_ON_MESSAGE(ACP_AEHNDLR_SHUTNOTIFYFROMAE, T, OnShutNotifyFromAe),
    KVN_ON_MESSAGE(ACP_APPMGR_PEEROPEN, T, OnPeerOpen),
    KVN_ON_MESSAGE(ACP_APPMGR_PEEROPENINCOMING, T, OnPeerOpen),
    KVN_ON_MESSAGE(ACP_APPMGR_IDNOTIFY, T, OnIdNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_STARTSCRIPTNOTIFY, T, OnStartScriptNotify),
    KVN_ON_MESSAGE(ACP_APPMGR_SCRIPTFAILED, T, OnScriptFailed),
    KVN_ON_MESSAGE(ACP_APPMGR_SCRIPTCOMPLETED, T, OnScriptCompleted),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_INITNOTIFYTOPEER, T, OnToPeerInitNotify),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_INITNOTIFYFROMPEER, T, OnFromPeerInitNotify),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_SHUTNOTIFYTOPEER, T, OnToPeerShutNotify),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_SHUTNOTIFYFROMPEER, T, OnFromPeerShutNotify),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_DETACHREXX, T, OnDetachRexx),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_DETACHPEERHNDLRNOTIFY, T, OnDetachPeerHndlrNotify),
    KVN_ON_MESSAGE(kvn::kTimerMessage, T, OnTimer),
};

CAppMgr* Mgr()
{
    return CAppMgr::GetAppMgr();
}

CPeerHandler* Handler(uintptr_t value)
{
    CAppMgr* mgr = Mgr();
    return mgr ? mgr->KnownHandler(value) : nullptr;
}

void FreeListenerRequest(CPeerHandlerInfo* request)
{
    if (!request)
        return;
    if (request->m_pDevice) {
        request->m_pDevice->Close();
        delete request->m_pDevice;
    }
    delete request;
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CAppMgrThread, CBaseMgrThread, s_appMgrMap)

bool CAppMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgrThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CAppMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return CBaseMgrThread::InitInstance();
}

int CAppMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgrThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CAppMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return CBaseMgrThread::ExitInstance();
}

void CAppMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    switch (msg.id) {
    case ACP_APPMGR_PEEROPENINCOMING:
        FreeListenerRequest(reinterpret_cast<CPeerHandlerInfo*>(msg.wParam));
        return;
    case ACP_APPMGR_STARTA2HANDLER:
    case ACP_APPMGR_STARTAEHANDLER:
        if (auto* device = reinterpret_cast<CDeviceIpc*>(msg.wParam)) {
            device->Close();
            delete device;
        }
        return;
    case ACP_REQUESTOR_STARTSCRIPTNOTIFY:
    case ACP_APPMGR_SCRIPTFAILED:
    case ACP_APPMGR_SCRIPTCOMPLETED:
        delete reinterpret_cast<CRexxScriptInfo*>(msg.wParam);
        return;
    default:
        CBaseMgrThread::ReleaseQueuedMessage(msg);
    }
}

void CAppMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->InitSystem();
}

void CAppMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->ShutSystem();
}

void CAppMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->Destroy();
    kvn::PostQuitMessage(0);
}

void CAppMgrThread::OnInitNotify(uintptr_t bitOrHandler, intptr_t result)
{
    if (CAppMgr* mgr = Mgr())
        mgr->InitNotify(bitOrHandler, result != 0);
}

void CAppMgrThread::OnShutNotify(uintptr_t bitOrHandler, intptr_t result)
{
    if (CAppMgr* mgr = Mgr())
        mgr->ShutNotify(bitOrHandler, result != 0);
}

void CAppMgrThread::OnPeerOpen(uintptr_t request, intptr_t)
{
    auto* info = reinterpret_cast<CPeerHandlerInfo*>(request);
    if (CAppMgr* mgr = Mgr())
        mgr->PeerOpen(info);
    else if (info && info->IsListenerRequest())
        FreeListenerRequest(info);
}

void CAppMgrThread::OnIdNotify(uintptr_t handler, intptr_t flag)
{
    if (CPeerHandler* h = Handler(handler))
        Mgr()->IdNotify(h, flag != 0);
}

void CAppMgrThread::OnStartScriptNotify(uintptr_t info, intptr_t started)
{
    if (CAppMgr* mgr = Mgr())
        mgr->StartScriptNotify(reinterpret_cast<CRexxScriptInfo*>(info), started != 0);
    else
        delete reinterpret_cast<CRexxScriptInfo*>(info);
}

void CAppMgrThread::OnScriptFailed(uintptr_t info, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->ScriptFailed(reinterpret_cast<CRexxScriptInfo*>(info));
    else
        delete reinterpret_cast<CRexxScriptInfo*>(info);
}

void CAppMgrThread::OnScriptCompleted(uintptr_t info, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->ScriptComplete(reinterpret_cast<CRexxScriptInfo*>(info));
    else
        delete reinterpret_cast<CRexxScriptInfo*>(info);
}

void CAppMgrThread::OnToPeerInitNotify(uintptr_t handler, intptr_t result)
{
    if (CPeerHandler* h = Handler(handler))
        h->InitNotify(PEER_TOPEER_BIT, result != 0);
}

void CAppMgrThread::OnFromPeerInitNotify(uintptr_t handler, intptr_t result)
{
    if (CPeerHandler* h = Handler(handler))
        h->InitNotify(PEER_FROMPEER_BIT, result != 0);
}

void CAppMgrThread::OnToPeerShutNotify(uintptr_t handler, intptr_t result)
{
    if (CPeerHandler* h = Handler(handler))
        h->ShutNotify(PEER_TOPEER_BIT, result != 0);
}

void CAppMgrThread::OnFromPeerShutNotify(uintptr_t handler, intptr_t result)
{
    if (CPeerHandler* h = Handler(handler))
        h->ShutNotify(PEER_FROMPEER_BIT, result != 0);
}

void CAppMgrThread::OnDetachRexx(uintptr_t handler, intptr_t script)
{
    if (CPeerHandler* h = Handler(handler))
        h->DetachRexx(reinterpret_cast<CRexx*>(script));
}

void CAppMgrThread::OnDetachPeerHndlrNotify(uintptr_t handler, intptr_t script)
{
    if (CPeerHandler* h = Handler(handler))
        h->DetachPeerHndlrNotify(reinterpret_cast<CRexx*>(script));
}

void CAppMgrThread::OnTimer(uintptr_t timerId, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->OnTimer(static_cast<uint32_t>(timerId));
}
