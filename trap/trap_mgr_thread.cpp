/*
 * Maps the trap manager's messages to handlers that look up the process's CTrapMgr and pass the
 * work on to it. The lookup is made anew for each message, so one that arrives while no manager
 * exists calls nothing, except that OnDestroy then ends the message loop itself. Pointers travel
 * as integers in the two parameters and are cast back here. The heap objects of
 * ACP_TRAPMGR_ADDTRAP and ACP_TRAPMGR_BINDREQUESTOR have one owner at a time: the handler once the
 * message is dispatched, ReleaseQueuedMessage if it is still queued at the end.
 */
#include "trap/trap_mgr_thread.h"

#include "acp/acp_ids.h"
#include "log/trace.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_thread.h"
#include "trap/trap_mgr.h"
#include "trap/trap_request.h"

#include <memory>
#include <string>

KVN_IMPLEMENT_THREAD_CLASS(CTrapMgrThread)

namespace {

using T = CTrapMgrThread;
const AcpMessageEntry s_trapMgrMap[] = {
    KVN_ON_MESSAGE(ACP_TRAPMGR_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TRAPMGR_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TRAPMGR_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_TRAPMGR_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TRAPMGR_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_TRAPMGR_BINDEMUL, T, OnBindEmul),
    KVN_ON_MESSAGE(ACP_TRAPMGR_ADDTRAP, T, OnAddTrap),
    KVN_ON_MESSAGE(ACP_TRAPMGR_BINDREQUESTOR, T, OnBindRequestor),
};

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CTrapMgrThread, CBaseMgrThread, s_trapMgrMap)

void CTrapMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    // The casts must name the same types as the handlers' casts. A new message that carries a heap
    // object needs a case here too, or the object leaks when the message stays queued.
    switch (msg.id) {
    case ACP_TRAPMGR_ADDTRAP:
        delete reinterpret_cast<CTrapRequest*>(msg.wParam);
        break;
    case ACP_TRAPMGR_BINDREQUESTOR:
        delete reinterpret_cast<RequestorParam*>(msg.wParam);
        delete reinterpret_cast<std::string*>(msg.lParam);
        break;
    default:
        CBaseMgrThread::ReleaseQueuedMessage(msg);
        break;
    }
}

void CTrapMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->InitSystem();
}

void CTrapMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->ShutSystem();
}

void CTrapMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->Destroy();
    else
        kvn::PostQuitMessage(0);
}

void CTrapMgrThread::OnInitNotify(uintptr_t handler, intptr_t ok)
{
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->InitNotify(reinterpret_cast<CTrapHandler*>(handler), ok != 0);
}

void CTrapMgrThread::OnShutNotify(uintptr_t handler, intptr_t ok)
{
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->ShutNotify(reinterpret_cast<CTrapHandler*>(handler), ok != 0);
}

void CTrapMgrThread::OnBindEmul(uintptr_t session, intptr_t)
{
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->BindEmul(reinterpret_cast<CEmul*>(session));
}

void CTrapMgrThread::OnAddTrap(uintptr_t request, intptr_t sessionHandle)
{
    // Owned before the manager is looked up, so the request is freed on return when there is no
    // manager.
    std::unique_ptr<CTrapRequest> owned(reinterpret_cast<CTrapRequest*>(request));
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->AddTrap(std::move(owned), static_cast<int>(sessionHandle));
}

void CTrapMgrThread::OnBindRequestor(uintptr_t requestor, intptr_t sessionName)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgrThread::OnBindRequestor");
    KVN_LOG(LOG_STATE, "Received ACP_TRAPMGR_BINDREQUESTOR");
    // Both heap holders are freed on return, while the manager is handed copies. A null parameter
    // becomes an empty RequestorParam or an empty name instead of being dereferenced.
    std::unique_ptr<RequestorParam> queue(reinterpret_cast<RequestorParam*>(requestor));
    std::unique_ptr<std::string> name(reinterpret_cast<std::string*>(sessionName));
    if (CTrapMgr* mgr = CTrapMgr::GetTrapMgr())
        mgr->BindRequestor(queue ? *queue : RequestorParam(), name ? *name : std::string());
}
