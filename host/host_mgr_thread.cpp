/*
 * Receives the messages posted to the host manager's thread and turns each into a call on the
 * manager or on one session. The message map picks the handler; manager messages go through
 * CHostMgr::s_pHostMgr, which is checked for null each time, and session messages first look the
 * session up in the manager's list by its message key. A session that is gone thus means a dropped
 * report or, where a script waits, a failure or release answer. Destroying the manager also posts
 * the quit message, and ExitInstance then tells the manager that its thread is ending.
 */
#include "host/host_mgr_thread.h"

#include "acp/acp_ids.h"
#include "host/emul_host_session.h"
#include "host/host_mgr.h"
#include "host/host_mgr_links.h"
#include "host/telnet_info.h"
#include "log/trace.h"
#include "platform/thread_id.h"
#include "server/acp_contracts.h"

KVN_IMPLEMENT_THREAD_CLASS(CHostMgrThread)

namespace {

// The component id of a session's release answer to a script.
constexpr uintptr_t kRexxSessionDetached = 0x2000;

// A session named in a message by its message key.
const void* AsSession(uintptr_t value)
{
    // The value serves as a key for comparison and is not dereferenced here, so a key whose
    // session has already gone does no harm.
    return reinterpret_cast<const void*>(value);
}

// The listed session of a report, as the CEmul it is; none when the manager
// no longer lists it (the report is dropped).
CEmul* ReportedEmul(uintptr_t value)
{
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    const std::shared_ptr<IHostSession> session = mgr ? mgr->FindSession(AsSession(value)) : nullptr;
    // A listed session of another class gives null here, as does an empty lookup, so the callers
    // need a single check for both.
    auto* adapter = dynamic_cast<CEmulHostSession*>(session.get());
    return adapter ? &adapter->GetEmul() : nullptr;
}

// The listed session of a message, held for the handler's time.
std::shared_ptr<IHostSession> ListedSession(uintptr_t value)
{
    // Returns the shared pointer itself, so the session cannot be destroyed while the handler
    // works with it, even if the list lets go of it.
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    return mgr ? mgr->FindSession(AsSession(value)) : nullptr;
}

// Plain entries pass the two raw message arguments on, while typed entries call handlers with
// their own parameter types, which have to match how the sender packed the message. The part
// reports share one template for each direction, and the entry fixes the part number.
const AcpMessageEntry s_hostMgrMap[] = {
    KVN_ON_MESSAGE(ACP_HOSTMGR_INITSYSTEM, CHostMgrThread, OnInitSystem),
    KVN_ON_MESSAGE(ACP_HOSTMGR_SHUTSYSTEM, CHostMgrThread, OnShutSystem),
    KVN_ON_MESSAGE(ACP_HOSTMGR_DESTROY, CHostMgrThread, OnDestroy),
    KVN_ON_MESSAGE(ACP_HOSTMGR_INITNOTIFY, CHostMgrThread, OnInitNotify),
    KVN_ON_MESSAGE(ACP_HOSTMGR_SHUTNOTIFY, CHostMgrThread, OnShutNotify),
    KVN_ON_TYPED_MESSAGE(ACP_HOSTMGR_SELECTSESSION, CHostMgrThread, OnSelectSession),
    KVN_ON_TYPED_MESSAGE(ACP_MESSAGE_DESELECTSESSION, CHostMgrThread, OnDeselectSession),
    KVN_ON_TYPED_MESSAGE(ACP_HOSTMGR_BINDREXX, CHostMgrThread, OnBindRexx),
    KVN_ON_TYPED_MESSAGE(ACP_HOSTMGR_DETACHREXX, CHostMgrThread, OnDetachRexx),
    KVN_ON_TYPED_MESSAGE(ACP_HOSTMGR_TELNETOPERATION, CHostMgrThread, OnTelnetOperation),
    KVN_ON_TYPED_MESSAGE(ACP_HOSTMGR_SENDSESSIONLIST, CHostMgrThread, OnSendSessionList),
    KVN_ON_MESSAGE(ACP_HOSTMGR_REPORT, CHostMgrThread, OnReport),
    KVN_ON_MESSAGE(ACP_EMUL_INITNOTIFYTOHOST, CHostMgrThread, OnPartInitNotify<EMUL_PART_TOHOST>),
    KVN_ON_MESSAGE(ACP_EMUL_INITNOTIFYFROMHOST, CHostMgrThread, OnPartInitNotify<EMUL_PART_FROMHOST>),
    KVN_ON_MESSAGE(ACP_EMUL_INITNOTIFYMCLISTEN, CHostMgrThread, OnPartInitNotify<EMUL_PART_MCLISTEN>),
    KVN_ON_MESSAGE(ACP_EMUL_SHUTNOTIFYTOHOST, CHostMgrThread, OnPartShutNotify<EMUL_PART_TOHOST>),
    KVN_ON_MESSAGE(ACP_EMUL_SHUTNOTIFYFROMHOST, CHostMgrThread, OnPartShutNotify<EMUL_PART_FROMHOST>),
    KVN_ON_MESSAGE(ACP_EMUL_SHUTNOTIFYMCLISTEN, CHostMgrThread, OnPartShutNotify<EMUL_PART_MCLISTEN>),
    KVN_ON_MESSAGE(ACP_EMUL_SHUTNOTIFYOTHER, CHostMgrThread, OnShutNotifyOther),
    KVN_ON_MESSAGE(ACP_EMUL_BINDEMULNOTIFY, CHostMgrThread, OnBindEmulNotify),
    KVN_ON_MESSAGE(ACP_EMUL_DETACHEMULNOTIFY, CHostMgrThread, OnDetachEmulNotify),
    KVN_ON_MESSAGE(ACP_EMUL_BINDTRAPHANDLER, CHostMgrThread, OnBindTrapHandler),
    KVN_ON_MESSAGE(ACP_EMUL_DETACHTRAPHANDLER, CHostMgrThread, OnDetachTrapHandler),
    KVN_ON_MESSAGE(ACP_EMUL_BINDREXXSESSION, CHostMgrThread, OnBindRexxSession),
    KVN_ON_MESSAGE(ACP_EMUL_DETACHREXXSESSION, CHostMgrThread, OnDetachRexxSession),
    KVN_ON_MESSAGE(ACP_EMUL_NEWSCREENREQUEST, CHostMgrThread, OnNewScreenRequest),
    KVN_ON_MESSAGE(ACP_EMUL_STOPSCRIPTNOTIFY, CHostMgrThread, OnStopScriptNotify),
};

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CHostMgrThread, CBaseMgrThread, s_hostMgrMap)

bool CHostMgrThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgrThread::InitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CHostMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return true;
}

int CHostMgrThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgrThread::ExitInstance");
    // The manager is told before the base class finishes the thread, and only if it still exists.
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->NotifyThreadEnd();
    KVN_LOG(LOG_INFO, "** Thread %d Ending ** CHostMgrThread.", static_cast<int>(kvn::CurrentThreadId()));
    return CBaseMgrThread::ExitInstance();
}

void CHostMgrThread::OnInitSystem(uintptr_t, intptr_t)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->InitSystem();
}

void CHostMgrThread::OnShutSystem(uintptr_t, intptr_t)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->ShutSystem();
}

// Quits the thread even when there is no manager any more, since otherwise its message loop would
// go on with nothing left to serve.
void CHostMgrThread::OnDestroy(uintptr_t, intptr_t)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->Destroy();
    kvn::PostQuitMessage(0);
}

void CHostMgrThread::OnInitNotify(uintptr_t session, intptr_t result)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->InitNotify(AsSession(session), static_cast<int>(result));
}

void CHostMgrThread::OnShutNotify(uintptr_t session, intptr_t result)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->ShutNotify(AsSession(session), static_cast<int>(result));
}

void CHostMgrThread::OnSelectSession(CEmulSelectRequest* request, uint32_t)
{
    // The session takes the request it is given; one refused before it
    // reaches a session is freed here.
    std::unique_ptr<CEmulSelectRequest> owned(request);
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    if (!owned || !mgr)
        return;
    // Copied out before the call below: the order in which arguments are evaluated is not fixed,
    // so reading the handle beside release() could go through an already empty pointer.
    const uint32_t hAcp = owned->hAcp;
    // Asking first decides who owns the request. On a refusal it stays in the unique pointer and
    // is freed on return; otherwise release() hands it on, and it must not be touched here again.
    if (mgr->CanSelectSession(hAcp))
        mgr->SelectSession(hAcp, reinterpret_cast<uintptr_t>(owned.release()));
}

void CHostMgrThread::OnDeselectSession(uint32_t hAcp, IEmulClient* handler)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->DeselectSession(hAcp, reinterpret_cast<uintptr_t>(handler));
}

void CHostMgrThread::OnBindRexx(IRexxConsoleScript* script, uint32_t)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->BindRexx(reinterpret_cast<uintptr_t>(script));
}

// The session alone says which console is meant, so the first argument is not used.
void CHostMgrThread::OnDetachRexx(const void*, const void* session)
{
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->DetachRexx(session);
}

void CHostMgrThread::OnTelnetOperation(const void* session, CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgrThread::OnTelnetOperation");
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    CTelnetInfo* info = request;
    // A missing manager and a refused request lead to the same answer below, so a script is not
    // left waiting in either case.
    if (mgr && mgr->TelnetOperation(session, info))
        return;
    // A script's request the session cannot take is answered as failed (the
    // script removes it from the session's list).
    if (info && info->m_nOrigin == TELNET_ORIGIN_REXX && info->m_nRequester) {
        KVN_LOG(LOG_TRACE, "Telnet request for a session not listed. Answered as failed.");
        // Has to be set before the post, because the script may read the request on its own thread
        // as soon as the message is out.
        info->m_nResult = TELNET_RESULT_FAILED;
        PostAcpMessageToScriptById(info->m_nRequester, ACP_REXX_TELNETOPERATIONNOTIFY,
                                   reinterpret_cast<uintptr_t>(request), 0);
    }
}

void CHostMgrThread::OnReport(uintptr_t argument, intptr_t)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgrThread::OnReport");
    KVN_LOG(LOG_STATE, "Received ACP_HOSTMGR_REPORT message");
    if (CHostMgr* mgr = CHostMgr::s_pHostMgr)
        mgr->ReportMemory(static_cast<int>(argument));
}

// The message has room for the session and the result only, so the part comes from the map entry
// as a template argument.
template <uint32_t Part>
void CHostMgrThread::OnPartInitNotify(uintptr_t session, intptr_t result)
{
    if (CEmul* emul = ReportedEmul(session))
        emul->InitNotify(Part, static_cast<int>(result));
}

// For example, a result of 0 from the EMUL_PART_TOHOST message is passed on as 0, whereas the same
// 0 with EMUL_PART_MCLISTEN becomes 1.
template <uint32_t Part>
void CHostMgrThread::OnPartShutNotify(uintptr_t session, intptr_t result)
{
    // The Message Collector listener's end carries no result: it ended.
    if (CEmul* emul = ReportedEmul(session))
        emul->ShutNotify(Part, Part == EMUL_PART_MCLISTEN ? 1 : static_cast<int>(result));
}

// Serves parts without a message of their own: the second argument is the part number, such as
// 512, and the result is always given as 1.
void CHostMgrThread::OnShutNotifyOther(uintptr_t session, intptr_t part)
{
    if (CEmul* emul = ReportedEmul(session))
        emul->ShutNotify(static_cast<uint32_t>(part), 1);
}

// The second argument carries a pointer to the binder, not a result as in the part reports.
void CHostMgrThread::OnBindEmulNotify(uintptr_t session, intptr_t binder)
{
    if (CEmul* emul = ReportedEmul(session))
        emul->BindEmulNotify(0, reinterpret_cast<CEmulBinder*>(binder));
}

void CHostMgrThread::OnDetachEmulNotify(uintptr_t session, intptr_t part)
{
    if (CEmul* emul = ReportedEmul(session))
        emul->DetachEmulNotify(static_cast<uint32_t>(part));
}

void CHostMgrThread::OnBindTrapHandler(uintptr_t session, intptr_t handler)
{
    if (CEmul* emul = ReportedEmul(session))
        emul->BindTrapHandler(reinterpret_cast<IEmulTrapHandler*>(handler));
}

void CHostMgrThread::OnDetachTrapHandler(uintptr_t session, intptr_t)
{
    if (CEmul* emul = ReportedEmul(session))
        emul->DetachTrapHandler();
}

void CHostMgrThread::OnSendSessionList(uint32_t hAcp, IHostSessionUser* asking)
{
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    if (!mgr || !asking)
        return;
    // A user that logged off (or was stopped with the server) meanwhile
    // gets no list.
    IHostSessionUser::WithLiveUser(
        asking, [&](IHostSessionUser& user) { mgr->SendSessionList(hAcp, user); });
}

// A script's bind or release of a session no longer listed is answered as
// failed (bind) or done (release): the script never waits for an answer
// that cannot come.
void CHostMgrThread::OnBindRexxSession(uintptr_t rexxSession, intptr_t session)
{
    // The script comes first and the session second, unlike in the reports, where the session is
    // the first argument.
    auto* script = reinterpret_cast<IEmulRexxSession*>(rexxSession);
    const std::shared_ptr<IHostSession> held = ListedSession(static_cast<uintptr_t>(session));
    if (auto* adapter = dynamic_cast<CEmulHostSession*>(held.get()))
        adapter->GetEmul().BindRexxSession(script);
    else if (script)
        script->PostAcpMessageToRexx(ACP_REXX_SELECTSESSIONNOTIFY, static_cast<uintptr_t>(session), 0);
}

void CHostMgrThread::OnDetachRexxSession(uintptr_t rexxSession, intptr_t session)
{
    auto* script = reinterpret_cast<IEmulRexxSession*>(rexxSession);
    // Held until the handler returns, so the session stays alive while its script is being
    // detached.
    const std::shared_ptr<IHostSession> held = ListedSession(static_cast<uintptr_t>(session));
    if (auto* adapter = dynamic_cast<CEmulHostSession*>(held.get()))
        adapter->GetEmul().DetachRexxSession(script);
    else if (script)
        script->PostAcpMessageToRexx(ACP_REXX_DETACHREXXSESSIONNOTIFY, kRexxSessionDetached,
                                     static_cast<intptr_t>(rexxSession));
}

void CHostMgrThread::OnNewScreenRequest(uintptr_t session, intptr_t)
{
    if (CEmul* emul = ReportedEmul(session))
        emul->NewScreenRequest();
}

void CHostMgrThread::OnStopScriptNotify(uintptr_t session, intptr_t)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHostMgrThread::OnStopScriptNotify");
    // Logged before the lookup, so the arrival shows in the log even when the session is no longer
    // listed and the message has no effect.
    KVN_LOG(LOG_STATE, "Received ACP_EMUL_STOPSCRIPTNOTIFY");
    if (CEmul* emul = ReportedEmul(session))
        emul->StopScriptNotify();
}
