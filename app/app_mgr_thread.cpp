/*
 * Routes the messages of the application manager's thread to the one CAppMgr and its peer
 * handlers. The table turns a message id into a method call, and most methods look the manager up
 * afresh and pass the work on, so little state is kept here. Notices about a peer link carry the
 * handler's address only as a key, which the manager must still know before it is used. Objects
 * carried by a message need an end on every path: without a manager, or when the queue is released
 * undispatched, they are freed here or the waiting script is answered.
 */
#include "app/app_mgr_thread.h"

#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "app/peer_handler.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "log/trace.h"
#include "peer/peer_handler_info.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"
#include "rexx/rexx.h"
#include "server/acp_contracts.h"
#include "server/rexx_script_info.h"

KVN_IMPLEMENT_THREAD_CLASS(CAppMgrThread)

namespace {

using T = CAppMgrThread;
// An entry whose message carries an object also needs a case in ReleaseQueuedMessage, otherwise a
// message still queued at the end falls through to the base class. A new script operation needs
// its notice in NotifyIdOf and its call in PeerOperation as well. Both open messages share
// OnPeerOpen, but they are released differently.
const AcpMessageEntry s_appMgrMap[] = {
    KVN_ON_MESSAGE(ACP_APPMGR_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_APPMGR_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_APPMGR_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_APPMGR_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_APPMGR_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_STARTA2HANDLER, T, OnStartA2Handler),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_STARTAEHANDLER, T, OnStartAeHandler),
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
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEEROPEN, T, OnPeerOpen),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEEROPENINCOMING, T, OnPeerOpen),
    KVN_ON_MESSAGE(ACP_APPMGR_IDNOTIFY, T, OnIdNotify),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEERCLOSE, T, OnPeerClose),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEERSEND, T, OnPeerSend),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEERRCV, T, OnPeerRcv),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEERSENDRCV, T, OnPeerSendRcv),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEERQUERY, T, OnPeerQuery),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEERRCVCANCEL, T, OnPeerRcvCancel),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_PEERSENDRCVCANCEL, T, OnPeerSendRcvCancel),
    KVN_ON_TYPED_MESSAGE(ACP_REQUESTOR_STARTSCRIPTNOTIFY, T, OnStartScriptNotify),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_SCRIPTFAILED, T, OnScriptFailed),
    KVN_ON_TYPED_MESSAGE(ACP_APPMGR_SCRIPTCOMPLETED, T, OnScriptCompleted),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_INITNOTIFYTOPEER, T, OnToPeerInitNotify),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_INITNOTIFYFROMPEER, T, OnFromPeerInitNotify),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_SHUTNOTIFYTOPEER, T, OnToPeerShutNotify),
    KVN_ON_MESSAGE(ACP_PEERHNDLR_SHUTNOTIFYFROMPEER, T, OnFromPeerShutNotify),
    KVN_ON_TYPED_MESSAGE(ACP_PEERHNDLR_DETACHREXX, T, OnDetachRexx),
    KVN_ON_TYPED_MESSAGE(ACP_PEERHNDLR_DETACHPEERHNDLRNOTIFY, T, OnDetachPeerHndlrNotify),
    KVN_ON_MESSAGE(kvn::kTimerMessage, T, OnTimer),
};

// Can be null, so callers test the result each time instead of keeping the pointer between
// messages.
CAppMgr* Mgr()
{
    return CAppMgr::GetAppMgr();
}

// Resolves a key from a message to a live handler. A notice can still be queued when its handler
// is gone, so the value is not dereferenced here but checked by the manager's KnownHandler; null
// means an unknown handler or no manager.
CPeerHandler* Handler(uintptr_t value)
{
    CAppMgr* mgr = Mgr();
    return mgr ? mgr->KnownHandler(value) : nullptr;
}

// The typed detach messages carry the key as a pointer; it goes through the same lookup and is not
// dereferenced either.
CPeerHandler* Handler(const void* key)
{
    return Handler(reinterpret_cast<uintptr_t>(key));
}

// Ends a listener's request that no manager will take over. The request holds the only pointer
// used here to reach the device, so the device is closed and deleted first and the request last.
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

// The notification that answers a script's operation message.
uint32_t NotifyIdOf(uint32_t operation)
{
    // PEEROPEN is listed although PeerOperation does not handle it, because ReleaseQueuedMessage
    // also answers queued opens through this table. The listener's PEEROPENINCOMING has no entry:
    // it is freed, not answered. Other ids give 0.
    switch (operation) {
    case ACP_APPMGR_PEEROPEN:
        return ACP_REXX_PEEROPENNOTIFY;
    case ACP_APPMGR_PEERCLOSE:
        return ACP_REXX_PEERCLOSENOTIFY;
    case ACP_APPMGR_PEERSEND:
        return ACP_REXX_PEERSENDNOTIFY;
    case ACP_APPMGR_PEERRCV:
        return ACP_REXX_PEERRCVNOTIFY;
    case ACP_APPMGR_PEERSENDRCV:
        return ACP_REXX_PEERSENDRCVNOTIFY;
    case ACP_APPMGR_PEERQUERY:
        return ACP_REXX_PEERQUERYNOTIFY;
    case ACP_APPMGR_PEERRCVCANCEL:
        return ACP_REXX_PEERRCVCANCELNOTIFY;
    case ACP_APPMGR_PEERSENDRCVCANCEL:
        return ACP_REXX_PEERSENDRCVCANCELNOTIFY;
    default:
        return 0;
    }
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

// Settles a message that will not be dispatched, in one of three ways: carried objects are freed,
// waiting scripts are answered, and the rest goes to the base class. The manager is not consulted.
void CAppMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    switch (msg.id) {
    case ACP_APPMGR_PEEROPENINCOMING:
        FreeListenerRequest(acp_typed::FromWord<CPeerHandlerInfo*>(msg.wParam));
        return;
    case ACP_APPMGR_STARTA2HANDLER:
    case ACP_APPMGR_STARTAEHANDLER:
        // The accepted pipe device has no handler yet, so it is closed and deleted here; a null
        // word is skipped.
        if (auto* device = acp_typed::FromWord<CDeviceIpc*>(msg.wParam)) {
            device->Close();
            delete device;
        }
        return;
    case ACP_APPMGR_PEEROPEN:
    case ACP_APPMGR_PEERCLOSE:
    case ACP_APPMGR_PEERSEND:
    case ACP_APPMGR_PEERRCV:
    case ACP_APPMGR_PEERSENDRCV:
    case ACP_APPMGR_PEERQUERY:
    case ACP_APPMGR_PEERRCVCANCEL:
    case ACP_APPMGR_PEERSENDRCVCANCEL:
        // A script waits for every operation it asked for: the link is gone.
        if (auto* request = acp_typed::FromWord<CPeerHandlerInfo*>(msg.wParam)) {
            // The result is stored before the notice goes out, so a script woken by it finds the
            // final value. A queued ACP_APPMGR_PEERSEND, for example, is answered with
            // ACP_REXX_PEERSENDNOTIFY and PEER_RESULT_LINK_GONE. The request is not deleted here,
            // unlike a listener's request.
            request->m_nResult = PEER_RESULT_LINK_GONE;
            request->NotifyScript(NotifyIdOf(msg.id), 0);
        }
        return;
    case ACP_PEERHNDLR_DETACHREXX:
        // lParam holds the script and wParam the handler's key. Both are sent back unchanged, the
        // same answer OnDetachRexx gives when the handler is gone.
        if (auto* rexx = acp_typed::FromWord<CRexx*>(static_cast<uintptr_t>(msg.lParam)))
            rexx->PostAcpMessageToRexx(ACP_REXX_DETACHPEERHNDLR, msg.wParam, msg.lParam);
        return;
    case ACP_REQUESTOR_STARTSCRIPTNOTIFY:
    case ACP_APPMGR_SCRIPTFAILED:
    case ACP_APPMGR_SCRIPTCOMPLETED:
        delete acp_typed::FromWord<CRexxScriptInfo*>(msg.wParam);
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

// Passes the stop on without ending the message loop, so the shut notices of listeners and
// handlers can still be dispatched. The quit message is left to OnDestroy.
void CAppMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->ShutSystem();
}

void CAppMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->Destroy();
    // Posted with or without a manager, so the thread's loop ends in both cases, and after Destroy
    // has returned.
    kvn::PostQuitMessage(0);
}

// The word may be a listener bit instead of a handler address, so it is passed on unresolved;
// running it through Handler() here would drop the listeners' notices.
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

void CAppMgrThread::OnPeerOpen(CPeerHandlerInfo* info, uint32_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->PeerOpen(info);
    else if (info && info->IsListenerRequest())
        FreeListenerRequest(info);
}

// Common path of the seven operations on an open link. The id selects both the manager's method
// and, when there is no manager, the notice that tells the script the link is gone, so that it
// does not wait on.
void CAppMgrThread::PeerOperation(uint32_t id, CPeerHandlerInfo* request)
{
    CAppMgr* mgr = Mgr();
    if (!mgr) {
        if (request) {
            request->m_nResult = PEER_RESULT_LINK_GONE;
            request->NotifyScript(NotifyIdOf(id), 0);
        }
        return;
    }
    switch (id) {
    case ACP_APPMGR_PEERCLOSE:
        mgr->PeerClose(request);
        break;
    case ACP_APPMGR_PEERSEND:
        mgr->PeerSend(request);
        break;
    case ACP_APPMGR_PEERRCV:
        mgr->PeerRcv(request);
        break;
    case ACP_APPMGR_PEERSENDRCV:
        mgr->PeerSendRcv(request);
        break;
    case ACP_APPMGR_PEERQUERY:
        mgr->PeerQuery(request);
        break;
    case ACP_APPMGR_PEERRCVCANCEL:
        mgr->PeerRcvCancel(request);
        break;
    case ACP_APPMGR_PEERSENDRCVCANCEL:
        mgr->PeerSendRcvCancel(request);
        break;
    default:
        break;
    }
}

// A typed handler is not given the message id, so this method and the six after it each supply
// their own.
void CAppMgrThread::OnPeerClose(CPeerHandlerInfo* request, uint32_t)
{
    PeerOperation(ACP_APPMGR_PEERCLOSE, request);
}

void CAppMgrThread::OnPeerSend(CPeerHandlerInfo* request, uint32_t)
{
    PeerOperation(ACP_APPMGR_PEERSEND, request);
}

void CAppMgrThread::OnPeerRcv(CPeerHandlerInfo* request, uint32_t)
{
    PeerOperation(ACP_APPMGR_PEERRCV, request);
}

void CAppMgrThread::OnPeerSendRcv(CPeerHandlerInfo* request, uint32_t)
{
    PeerOperation(ACP_APPMGR_PEERSENDRCV, request);
}

void CAppMgrThread::OnPeerQuery(CPeerHandlerInfo* request, uint32_t)
{
    PeerOperation(ACP_APPMGR_PEERQUERY, request);
}

void CAppMgrThread::OnPeerRcvCancel(CPeerHandlerInfo* request, uint32_t)
{
    PeerOperation(ACP_APPMGR_PEERRCVCANCEL, request);
}

void CAppMgrThread::OnPeerSendRcvCancel(CPeerHandlerInfo* request, uint32_t)
{
    PeerOperation(ACP_APPMGR_PEERSENDRCVCANCEL, request);
}

void CAppMgrThread::OnIdNotify(uintptr_t handler, intptr_t flag)
{
    // A handler can only be found through a manager, which is why Mgr() is used here without its
    // own null test.
    if (CPeerHandler* h = Handler(handler))
        Mgr()->IdNotify(h, flag != 0);
}

// The description goes to the manager, or is deleted here when there is none. The two script end
// handlers below follow the same rule.
void CAppMgrThread::OnStartScriptNotify(CRexxScriptInfo* info, uint32_t started)
{
    if (CAppMgr* mgr = Mgr())
        mgr->StartScriptNotify(info, started != 0);
    else
        delete info;
}

// The description carries what the peer's answer needs. In the component test, completion code -3
// with request 9 and reply 100 reaches the peer under token 9 as "DATARPLY ERROR - RETURN=3"
// followed by the reason.
void CAppMgrThread::OnScriptFailed(CRexxScriptInfo* info, uint32_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->ScriptFailed(info);
    else
        delete info;
}

void CAppMgrThread::OnScriptCompleted(CRexxScriptInfo* info, uint32_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->ScriptComplete(info);
    else
        delete info;
}

// Each direction of a link reports separately, and the bit tells the handler which one it was.
// Here and in the next three methods a notice for a handler no longer known is dropped.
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

void CAppMgrThread::OnDetachRexx(const void* handler, CRexx* script)
{
    CPeerHandler* h = Handler(handler);
    // When DetachRexx returns true nothing more is sent from here. A false result, like an unknown
    // handler, falls through to the direct notice, in which the handler's address serves only as a
    // key.
    if (h && h->DetachRexx(script))
        return;
    // The handler or its entry went first: the script still waits to hear
    // that it is let go.
    if (script)
        script->PostAcpMessageToRexx(ACP_REXX_DETACHPEERHNDLR, reinterpret_cast<uintptr_t>(handler),
                                     reinterpret_cast<intptr_t>(script));
}

// In contrast to OnDetachRexx, an unknown handler ends the matter here and the script is sent
// nothing.
void CAppMgrThread::OnDetachPeerHndlrNotify(const void* handler, CRexx* script)
{
    if (CPeerHandler* h = Handler(handler))
        h->DetachPeerHndlrNotify(script);
}

void CAppMgrThread::OnTimer(uintptr_t timerId, intptr_t)
{
    if (CAppMgr* mgr = Mgr())
        mgr->OnTimer(static_cast<uint32_t>(timerId));
}
