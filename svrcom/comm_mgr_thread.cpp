/*
 * Serves the message queue of the communications manager's thread: one map picks the method for
 * each message, and that method passes the work to the manager, a connection handler or a
 * transport's assistant. The methods hold no state of their own and fetch the manager afresh for
 * each message, so each copes with there being none. Objects travel as integers in the message
 * parameters. An accepted device or a hand-over belongs to its message, so it must be passed on or
 * deleted here, and the release method does the same for messages that were never dispatched.
 */
#include "svrcom/comm_mgr_thread.h"

#include "acp/acp_ids.h"
#include "device/device.h"
#include "log/log_context.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/client_handler_messages.h"
#include "svrcom/client_user.h"
#include "svrcom/comm_asst.h"
#include "svrcom/comm_mgr.h"
#include "svrcom/prelogon/hand_over.h"

KVN_IMPLEMENT_THREAD_CLASS(CCommMgrThread)

namespace {

// Null covers both cases, no manager and no assistant for this transport, so callers need a single
// check.
CCommAsst* AssistantOf(int transport)
{
    CCommMgr* mgr = CCommMgr::GetCommMgr();
    return mgr ? mgr->GetAssistant(static_cast<CommTransport>(transport)) : nullptr;
}

// The messages whose wParam is an accepted CDevice. ReleaseQueuedMessage relies on this list: a
// transport added to the map below must be added here too, or its queued devices go to the base
// class instead of being deleted as devices.
bool IsStartCommHandler(uint32_t id)
{
    return id == ACP_IPCASST_STARTCOMMHANDLER || id == ACP_TELNETASST_STARTCOMMHANDLER ||
           id == ACP_TCPIPASST_STARTCOMMHANDLER || id == ACP_WEBASST_STARTCOMMHANDLER ||
           id == ACP_MODEMASST_STARTCOMMHANDLER || id == ACP_SERIALASST_STARTCOMMHANDLER;
}

// The messages whose wParam is a CHandOver. They are kept apart from the list above because the
// integer says nothing of its type, and deleting it as the wrong one is undefined behaviour.
bool IsStartLoggedOn(uint32_t id)
{
    return id == ACP_IPCASST_STARTLOGGEDON || id == ACP_TELNETASST_STARTLOGGEDON || id == ACP_TCPIPASST_STARTLOGGEDON;
}

using T = CCommMgrThread;

// The id serves twice, as map key and as template argument, because a method receives only the two
// parameters and could not otherwise tell which message it is serving.
#define KVN_COMM_HANDLER_MESSAGE(id) KVN_ON_MESSAGE(id, T, OnHandlerMessage<id>)
// The prefix is pasted onto each suffix: ACP_IPCASST with COMM_TRANSPORT_IPC maps
// ACP_IPCASST_INITNOTIFY to OnAsstInitNotify<COMM_TRANSPORT_IPC>.
#define KVN_COMM_ASST_MESSAGES(prefix, transport)                                      \
    KVN_ON_MESSAGE(prefix##_INITNOTIFY, T, OnAsstInitNotify<transport>),               \
        KVN_ON_MESSAGE(prefix##_SHUTNOTIFY, T, OnAsstShutNotify<transport>),           \
        KVN_ON_MESSAGE(prefix##_STARTCOMMHANDLER, T, OnAsstStartCommHandler<transport>)

const AcpMessageEntry s_commMgrMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, T, OnTimer),
    KVN_ON_MESSAGE(ACP_COMMMGR_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_COMMMGR_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_COMMMGR_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_COMMMGR_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_COMMMGR_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_COMMMGR_CNTLTAPI, T, OnControlTelephony),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_SHUTSYSTEM),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_INITNOTIFYTOCLI),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_INITNOTIFYFROMCLI),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_SHUTNOTIFYTOCLI),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_SHUTNOTIFYFROMCLI),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_BINDUSER),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_REQUESTUSER),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_BINDEMUL),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_DETACHUSER),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_DETACHEMUL),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_DETACHCOMMHANDLERNOTIFY),
    KVN_COMM_HANDLER_MESSAGE(ACP_CLIHNDLR_DETACHEMULNOTIFY),
    KVN_COMM_ASST_MESSAGES(ACP_IPCASST, COMM_TRANSPORT_IPC),
    KVN_COMM_ASST_MESSAGES(ACP_TELNETASST, COMM_TRANSPORT_TELNET),
    KVN_COMM_ASST_MESSAGES(ACP_TCPIPASST, COMM_TRANSPORT_TCPIP),
    KVN_COMM_ASST_MESSAGES(ACP_WEBASST, COMM_TRANSPORT_WEB),
    KVN_COMM_ASST_MESSAGES(ACP_MODEMASST, COMM_TRANSPORT_MODEM),
    KVN_COMM_ASST_MESSAGES(ACP_SERIALASST, COMM_TRANSPORT_SERIAL),
    KVN_ON_MESSAGE(ACP_IPCASST_STARTLOGGEDON, T, OnStartLoggedOn),
    KVN_ON_MESSAGE(ACP_TELNETASST_STARTLOGGEDON, T, OnStartLoggedOn),
    KVN_ON_MESSAGE(ACP_TCPIPASST_STARTLOGGEDON, T, OnStartLoggedOn),
};

#undef KVN_COMM_HANDLER_MESSAGE
#undef KVN_COMM_ASST_MESSAGES

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CCommMgrThread, CBaseMgrThread, s_commMgrMap)

void CCommMgrThread::OnTimer(uintptr_t timerId, intptr_t)
{
    if (CCommMgr* mgr = CCommMgr::GetCommMgr())
        mgr->Timer(static_cast<uint32_t>(timerId));
}

void CCommMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnInitSystem");
    if (CCommMgr* mgr = CCommMgr::GetCommMgr())
        mgr->InitSystem();
}

void CCommMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnShutSystem");
    if (CCommMgr* mgr = CCommMgr::GetCommMgr())
        mgr->ShutSystem();
}

// Without a manager the quit is posted here, so the loop still ends and ExitInstance can still
// report the stop.
void CCommMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnDestroy");
    if (CCommMgr* mgr = CCommMgr::GetCommMgr())
        mgr->Destroy();
    else
        kvn::PostQuitMessage(0);
}

void CCommMgrThread::OnInitNotify(uintptr_t sender, intptr_t result)
{
    if (CCommMgr* mgr = CCommMgr::GetCommMgr())
        mgr->InitNotify(sender, result != 0);
}

void CCommMgrThread::OnShutNotify(uintptr_t sender, intptr_t result)
{
    if (CCommMgr* mgr = CCommMgr::GetCommMgr())
        mgr->ShutNotify(sender, result != 0);
}

// Any action other than CNTLTAPI_START reaches the manager as false. The reply echoes the action
// with a zero lParam, whether or not there was a manager to act on it.
void CCommMgrThread::OnControlTelephony(uintptr_t action, intptr_t replyThread)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnControlTelephony");
    CCommMgr* mgr = CCommMgr::GetCommMgr();
    if (mgr)
        mgr->ControlTelephony(action == CNTLTAPI_START);
    // The script waits for the answer in every case.
    if (replyThread != 0)
        kvn::PostToThread(static_cast<kvn::ThreadId>(replyThread), ACP_REXX_CNTLTAPINOTIFY, action, 0);
}

// The handler value is looked up in the manager's list before it is used as a pointer, because a
// message can wait in the queue longer than its handler lives.
template <uint32_t Id>
void CCommMgrThread::OnHandlerMessage(uintptr_t handler, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnHandlerMessage");
    CCommMgr* mgr = CCommMgr::GetCommMgr();
    // A handler that has been deleted is not touched.
    if (!mgr || !mgr->FindClientCommHandler(handler)) {
        KVN_LOG(LOG_ERROR, "Message 0x%x for a ClientCommHandler not in the list dropped: %p", Id,
                reinterpret_cast<void*>(handler));
        // A user letting go of a connection that has gone still hears that
        // nothing holds it any more: it waits for this before it ends.
        if constexpr (Id == ACP_CLIHNDLR_DETACHUSER) {
            // For this message lParam is the user. The handler value is packed into the reply only
            // to say which connection is meant; it is not dereferenced here.
            if (auto* user = reinterpret_cast<IClientUser*>(lParam))
                user->PostAcpMessageToUser(AcpPack<CUserThread, ACP_USER_DETACHUSERNOTIFY>(
                    reinterpret_cast<IEmulClient*>(handler), user));
        }
        return;
    }
    // The lines of this turn are the connection's.
    const kvn::LogConnectionScope scope(CClientCommHandler::FromParam(handler)->LogConnection());
    DispatchClientHandlerMessage(Id, handler, lParam);
}

template <int Transport>
void CCommMgrThread::OnAsstInitNotify(uintptr_t sender, intptr_t ok)
{
    if (CCommAsst* assistant = AssistantOf(Transport))
        assistant->InitNotify(sender, ok != 0);
}

template <int Transport>
void CCommMgrThread::OnAsstShutNotify(uintptr_t sender, intptr_t ok)
{
    if (CCommAsst* assistant = AssistantOf(Transport))
        assistant->ShutNotify(sender, ok != 0);
}

// With an assistant the device is handed over even when ok is zero, and is not touched here
// afterwards. Without one nobody else would take it, so it is deleted here.
template <int Transport>
void CCommMgrThread::OnAsstStartCommHandler(uintptr_t device, intptr_t ok)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnAsstStartCommHandler");
    auto* accepted = reinterpret_cast<CDevice*>(device);
    if (CCommAsst* assistant = AssistantOf(Transport)) {
        assistant->StartCommHandler(accepted, ok != 0);
        return;
    }
    KVN_LOG(LOG_ERROR, "No assistant for an accepted connection. Connection closed.");
    delete accepted;
}

void CCommMgrThread::OnStartLoggedOn(uintptr_t handOver, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::OnStartLoggedOn");
    // Ownership is taken before anything can return, so the early exit below also frees the
    // hand-over and its device.
    std::unique_ptr<CHandOver> owned(reinterpret_cast<CHandOver*>(handOver));
    CCommMgr* mgr = CCommMgr::GetCommMgr();
    if (!mgr) {
        KVN_LOG(LOG_ERROR, "No manager for a connection whose logon was accepted. Connection closed.");
        return;
    }
    // Must come before the move, which leaves owned empty. A null hand-over gives a null log
    // connection and is still passed to the manager.
    const kvn::LogConnectionScope scope(owned ? owned->logConnection : nullptr);
    mgr->StartLoggedOnHandler(std::move(owned));
}

// True lets the thread go on to its message loop; CFromClientThread returns false at this point to
// end at once.
bool CCommMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CCommMgrThread.", GetThreadId());
    return true;
}

int CCommMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgrThread::ExitInstance");
    // The base class finishes first and its code is kept in a local, so after the stop report is
    // posted there is nothing left to do but return it.
    const int code = CBaseMgrThread::ExitInstance();
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CCommMgrThread.", GetThreadId());
    // Last: the server manager may delete the manager once it reads this.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_SVRCOMM, 1);
    return code;
}

// Frees what a message owns when its method will not run. A queued ACP_TCPIPASST_STARTCOMMHANDLER
// is deleted as a CDevice, ACP_TCPIPASST_STARTLOGGEDON as a CHandOver, and other ids are left to
// the base class.
void CCommMgrThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    if (IsStartCommHandler(msg.id)) {
        delete reinterpret_cast<CDevice*>(msg.wParam);
        return;
    }
    if (IsStartLoggedOn(msg.id)) {
        // The device closes and the accepted logon's reservation goes.
        delete reinterpret_cast<CHandOver*>(msg.wParam);
        return;
    }
    CBaseMgrThread::ReleaseQueuedMessage(msg);
}
