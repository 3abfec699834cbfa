/*
 * Turns messages posted to the client manager's thread into calls on the CClientMgr object, and
 * passes the server links' reports on to the links. The message map picks the handler, which looks
 * the manager up again for each message instead of keeping a pointer, so a manager that is gone
 * makes a message harmless. Connect requests travel as bare addresses in wParam and become owning
 * pointers again through TakeRequest, both in the connect handlers and when messages left in the
 * queue are released. The thread's end is announced in a fixed order: the main thread first, then
 * the base's exit work, then the shut-down event.
 */
#include "clicom/client_mgr_thread.h"

#include "acp/acp_ids.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "client/client_messages.h"
#include "log/trace.h"

KVN_IMPLEMENT_THREAD_CLASS(CClientMgrThread)

template <uint32_t Id>
void CClientMgrThread::OnLinkReport(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnLinkReport");
    if (Id == ACP_SVRHNDLR_SHUTNOTIFYTOSVR)
        KVN_LOG(LOG_TRACE, "Received ACP_SVRHNDLR_SHUTNOTIFYTOSVR");
    else if (Id == ACP_SVRHNDLR_SHUTNOTIFYFROMSVR)
        KVN_LOG(LOG_TRACE, "Received ACP_SVRHNDLR_SHUTNOTIFYFROMSVR");
    else if (Id == ACP_SVRHNDLR_SHUTNOTIFYSESSION)
        KVN_LOG(LOG_TRACE, "Received ACP_SVRHNDLR_SHUTNOTIFYSESSION");
    // A handler is given only wParam and lParam, so the id is put back from the template argument;
    // RelayLinkReport needs it to tell one report from another.
    CServerCommHandler::RelayLinkReport(kvn::Message{Id, wParam, lParam});
}

namespace {
// Writes the id once for both the map key and the template argument, so that a report cannot be
// relayed under another message's id.
#define KVN_ON_LINK_REPORT(id) KVN_ON_MESSAGE(id, CClientMgrThread, OnLinkReport<id>)
const AcpMessageEntry s_clientMgrMap[] = {
    KVN_ON_MESSAGE(ACP_CLIMGR_INITSYSTEM, CClientMgrThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_CLIMGR_SHUTSYSTEM, CClientMgrThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_CLIMGR_DESTROY, CClientMgrThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_CLIMGR_INITNOTIFY, CClientMgrThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_CLIMGR_SHUTNOTIFY, CClientMgrThread, OnShutNotify),
    KVN_ON_MESSAGE(ACP_CLIMGR_TCPIPCONNECT, CClientMgrThread, OnTcpipConnect),
    KVN_ON_MESSAGE(ACP_CLIMGR_IPCCONNECT, CClientMgrThread, OnIpcConnect),
    KVN_ON_MESSAGE(ACP_CLIMGR_SERIALCONNECT, CClientMgrThread, OnSerialConnect),
    KVN_ON_MESSAGE(ACP_CLIMGR_MODEMCONNECT, CClientMgrThread, OnModemConnect),
    KVN_ON_MESSAGE(ACP_CLIMGR_SELECTSESSION, CClientMgrThread, OnSelectSession),
    KVN_ON_MESSAGE(ACP_CLIMGR_SHUTSERVER, CClientMgrThread, OnShutServer),
    KVN_ON_MESSAGE(ACP_CLIMGR_SHUTSERVERNOTIFY, CClientMgrThread, OnShutServerNotify),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_INITNOTIFYTOSVR),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_INITNOTIFYFROMSVR),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_INITNOTIFYSESSIONSUCCESS),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_INITNOTIFYSESSIONFAIL),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_SHUTNOTIFYTOSVR),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_SHUTNOTIFYFROMSVR),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_SHUTNOTIFYSESSION),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_SELECTSESSION),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_DESELECTSESSION),
    KVN_ON_LINK_REPORT(ACP_SVRHNDLR_CREATESESSIONNOTIFY),
};
#undef KVN_ON_LINK_REPORT

// Takes over the heap request whose address was posted in wParam. Call it at most once per
// message, since a second call would give the request two owners and free it twice. A wParam of 0
// gives an empty pointer.
std::unique_ptr<CClientConnectRequest> TakeRequest(uintptr_t wParam)
{
    return std::unique_ptr<CClientConnectRequest>(reinterpret_cast<CClientConnectRequest*>(wParam));
}
} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CClientMgrThread, CBaseMgrThread, s_clientMgrMap)

void CClientMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnInitSystem");
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->InitSystem();
}

void CClientMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnShutSystem");
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->ShutSystem();
}

void CClientMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnDestroy");
    // The manager normally carries out the destruction. With no manager left, the quit is posted
    // here directly, so that the thread's message loop can still end.
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->Destroy();
    else
        kvn::PostQuitMessage(0);
}

void CClientMgrThread::OnInitNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnInitNotify");
    // Here wParam is passed on as a plain number, while OnShutNotify treats it as a link's
    // address. Any non-zero lParam counts as true.
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->InitNotify(wParam, lParam != 0);
}

void CClientMgrThread::OnShutNotify(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnShutNotify");
    // The address comes back by an unchecked cast, so senders must post a CServerCommHandler
    // pointer and not a pointer to one of its bases, whose address may differ.
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->ShutNotify(reinterpret_cast<CServerCommHandler*>(wParam), lParam != 0);
}

void CClientMgrThread::OnTcpipConnect(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnTcpipConnect");
    // The request is passed on as an owning pointer, so nothing in this handler may use wParam
    // after the call. The other three connects work the same way.
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->TcpipConnect(TakeRequest(wParam));
}

void CClientMgrThread::OnIpcConnect(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnIpcConnect");
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->IpcConnect(TakeRequest(wParam));
}

void CClientMgrThread::OnSerialConnect(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnSerialConnect");
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->SerialConnect(TakeRequest(wParam));
}

void CClientMgrThread::OnModemConnect(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnModemConnect");
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->ModemConnect(TakeRequest(wParam));
}

void CClientMgrThread::OnSelectSession(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnSelectSession");
    // Unlike the connect requests, the binding is passed as a plain pointer and this handler takes
    // no ownership of it.
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->SelectSession(reinterpret_cast<CAcpRequestBind*>(wParam));
}

void CClientMgrThread::OnShutServer(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnShutServer");
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->ShutServer(reinterpret_cast<CServerCommHandler*>(wParam));
}

void CClientMgrThread::OnShutServerNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::OnShutServerNotify");
    if (CClientMgr* mgr = CClientMgr::GetClientMgr())
        mgr->ShutServerNotify();
}

bool CClientMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::InitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CClientMgrThread.", GetThreadId());
    return CBaseMgrThread::InitInstance();
}

int CClientMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgrThread::ExitInstance");
    ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_SHUTNOTIFY, kComponentId, 1);
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CClientMgrThread.", GetThreadId());
    const int code = CBaseMgrThread::ExitInstance();
    // Set last, after the base's exit work, so that whoever waits for the event does not go on
    // while that work is still running. The exit code is kept in a local for this reason.
    ClientShutdownEvent().set();
    return code;
}

// The cases are the messages whose wParam TakeRequest adopts. A new message that carries an owned
// object needs a case here as well as its handler, or the object is lost when the message is never
// dispatched.
void CClientMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    switch (msg.id) {
    case ACP_CLIMGR_TCPIPCONNECT:
    case ACP_CLIMGR_IPCCONNECT:
    case ACP_CLIMGR_SERIALCONNECT:
    case ACP_CLIMGR_MODEMCONNECT: {
        // The binding goes back to the main window; the copy is freed.
        std::unique_ptr<CClientConnectRequest> request = TakeRequest(msg.wParam);
        // A null wParam or a request without a binding posts nothing.
        if (request && request->m_pBind)
            ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_CLOSECONNECTREQUEST,
                             reinterpret_cast<uintptr_t>(request->m_pBind), 0);
        return;
    }
    default:
        CBaseMgrThread::ReleaseQueuedMessage(msg);
    }
}
