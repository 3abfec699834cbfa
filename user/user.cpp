/*
 * Carries one client connection's user from its construction through binding, logon and session
 * rights to its teardown. Init creates the user's thread and lets it run; InitSystem asks the
 * communications manager for the bind, and BindUserNotify then reports to the user manager and
 * goes on with the logon. Teardown runs from ShutSystem, with or without a warning timer, through
 * Timer and Detach to ShutNotify, Shutdown and Disable, the detach answer coming back as a
 * message. The connection handler, user data, rights and session list are shared between threads,
 * and each has its own lock.
 */
#include "user/user.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "basui/comm_handler.h"
#include "basui/server_state.h"
#include "log/log_context.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/message_catalogue.h"
#include "server/server_messages.h"
#include "config/sys_cfg.h"
#include "host/host_mgr_thread.h"
#include "server/acp_contracts.h"
#include "server/user_cfg_use.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/client_source.h"
#include "svrcom/prelogon/accepted_logon.h"
#include "user/user_mgr.h"
#include "user/user_threads.h"

#include <algorithm>
#include <ctime>
#include <tuple>

namespace {

std::atomic<uint32_t> s_nLastUserHandle{0};

} // namespace

// Works byte by byte. The lambda takes an unsigned char because toupper is undefined for negative
// values, which a plain char above 127 could give.
std::string UpperCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Gives an empty name when no system configuration is registered, so callers can build their texts
// without a check.
std::string ServerNameForUsers()
{
    const CSysCfg* sys = CSysCfg::GetRegistered();
    return sys ? sys->m_strServerName : std::string();
}

std::string DisconnectWarningText(const std::string& serverName, int seconds)
{
    return FillServerMessage(8702, serverName, std::to_string(seconds));
}

namespace {

std::string SessionClassOf(const IHostSession& session)
{
    return session.GetSessionClassName();
}

std::string ScriptOwnerOf(const IHostSession& session)
{
    return session.GetScriptOwner();
}

} // namespace

// Draws on the same atomic counter as the constructors, so a reserved handle and one given at
// construction differ. The increment comes first: after a start or a reset the first handle is 1,
// and 0 is not given out until the counter wraps.
uint32_t ReserveUserHandle()
{
    return ++s_nLastUserHandle;
}

// The next handle is 1 again, so handles of users still alive would be given out a second time; it
// belongs where no such user is left.
void ResetLastUserHandle()
{
    s_nLastUserHandle.store(0);
}

CUser::CUser(CClientCommHandler* handler) : CUser(handler, ++s_nLastUserHandle) {}

// Takes the handle reserved with the accepted logon, so the counter moves on only when there is
// none. The shared constructor runs first and sets the connection's defaults, which the accepted
// terms below then replace.
CUser::CUser(CClientCommHandler* handler, std::unique_ptr<CAcceptedLogon> accepted)
    : CUser(handler, accepted ? accepted->hUser : ++s_nLastUserHandle)
{
    // Without an accepted logon this is a plain user, whose own logon has still to come.
    if (!accepted)
        return;
    // The client's terms and the id as the logon service accepted them; the
    // rights are taken when the logon is answered.
    // A telnet terminal sends no connect request: it keeps its version.
    if (accepted->clientVersion != 0)
        m_nClientVersion = accepted->clientVersion;
    m_nOemCP = accepted->oemCodePage;
    m_nACP = accepted->ansiCodePage;
    m_dwLCID = accepted->lcid;
    m_bConnectAccepted = true;
    // The session list handle is rebuilt from the upper 16 bits of the login handle: 0x00120034
    // shifted right by 16 gives 0x0012, and the lower half is dropped.
    m_hAcpSesLst = CAcp::MakeAcpHandle(KV_HACP_APPLICATION, static_cast<uint16_t>(accepted->hAcpLogin >> 16));
    {
        std::lock_guard guard(m_csUserInfo);
        m_UserInfo = accepted->info;
        // Must follow the copy of the whole info, which would otherwise overwrite the accepted id
        // with the one held in the info.
        m_UserInfo.m_strUserId = accepted->userId;
    }
    // Counted as the id's logon (duplicates) from its listing on.
    m_eClientState = KV_LOGINREQUESTED;
    // Comes after the last read through accepted, since the move leaves that pointer null.
    m_pAccepted = std::move(accepted);
    m_bAcceptPending = true;
    m_bMadeOfAcceptedLogon = true;
}

// Both other constructors end up here. With a null handler the client type, location and log
// source keep their defaults, and the user is treated later as one whose connection has gone.
CUser::CUser(CClientCommHandler* handler, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::CUser");
    m_hUser = hUser;
    m_pClientCommHandler = handler;
    if (handler) {
        m_eClientType = handler->GetConnectionType();
        m_hszConnectionInfo = handler->GetClientLocation();
        m_strSource = SourceForLog(handler->GetSourceKey());
        m_logConnection = handler->LogConnection();
        // A telnet terminal sends no connect request: its connection is a
        // client of the server's own version, accepted from the start.
        if (m_eClientType == KV_CLIENT_TYPE_TELNET) {
            m_nClientVersion = static_cast<uint32_t>(handler->GetClientAcpVersion());
            m_bConnectAccepted = true;
        }
    }
    m_timeOfConnection = AcpDateFromTime(std::time(nullptr));
    m_hAcpUsrLst = CAcp::MakeAcpHandle(KV_HACP_APPLICATION, CAcp::CreateRequestHandle());
    // Paired with Delist in the destructor, so the entry does not outlive the object.
    IHostSessionUser::Enlist(this);
}

CUser::~CUser()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::~CUser");
    // Messages still held at this point have no one else to release them: the login and the answer
    // each give back the reference the user kept.
    if (m_pHeldLogin)
        m_pHeldLogin->Release();
    if (m_pHeldAnswer)
        m_pHeldAnswer->Release();
    // A try still in a line gives its place back (its timer went with the
    // user's thread).
    if (m_logonTicket)
        if (CUserMgr* mgr = CUserMgr::GetUserMgr())
            mgr->LogonThrottle().Leave(*m_logonTicket);
    IHostSessionUser::Delist(this);
    std::lock_guard guard(m_csSessionInfo);
    m_listSessionInfo.clear();
}

// ---------------------------------------------------------------------------
// Life cycle

bool CUser::Init(kvn::Clock* clock)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Init");
    if (Enable(clock))
        Run();
    return m_eState.load() == USER_STATE_RUNNING;
}

// Creates the user's thread but leaves it waiting for Run. Clock and log connection are set before
// CreateThread, so the thread has them from its first step. A null clock leaves the thread with
// its own default.
bool CUser::Enable(kvn::Clock* clock)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Enable");
    m_pClock = clock;
    auto* thread = new CUserThread;
    if (clock)
        thread->setClock(clock);
    // The thread serves this user's connection alone.
    thread->SetLogConnection(m_logConnection);
    if (!thread->CreateThread(true)) {
        // Only a thread that could not be created is deleted here. After success Disable just lets
        // go of the pointer.
        delete thread;
        m_eLastCondition = USER_COND_THREAD_FAILED;
        m_eState = USER_STATE_ERROR;
        KVN_LOG(LOG_ERROR, "CUserThread creation failed. hUser: %d", static_cast<int>(m_hUser));
        return false;
    }
    m_pUserThread = thread;
    // The queue handle is kept apart from the thread pointer because posting and waiting for the
    // thread's end go through it, also after Disable has cleared m_pUserThread.
    m_threadQueue = thread->GetQueueHandle();
    m_eLastCondition = USER_COND_THREAD_CREATED;
    m_eState = USER_STATE_ENABLED;
    return true;
}

bool CUser::Run()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Run");
    // The result is the earlier suspend count: 1 means the one suspension was lifted, 0 that the
    // thread was running already. Both count as success; a higher count would leave it suspended,
    // and -1 also stands for a missing queue.
    const int previous = m_threadQueue ? m_threadQueue->resume() : -1;
    if (previous == 0 || previous == 1) {
        m_eLastCondition = USER_COND_RESUMED;
        m_eState = USER_STATE_RUNNING;
        return true;
    }
    m_eLastCondition = USER_COND_RESUME_FAILED;
    m_eState = USER_STATE_ERROR;
    return false;
}

// A true result says only that the bind request was posted. Whether the connection was bound
// arrives later through BindUserNotify.
bool CUser::InitSystem()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::InitSystem");
    CClientCommHandler* handler = Handler();
    if (!handler)
        return false;
    // The communications manager drops the bind when the connection has
    // gone meanwhile; the manager's CheckUsers timer ends such a user.
    return ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDUSER, handler->AsParam(),
                            reinterpret_cast<intptr_t>(static_cast<IClientUser*>(this)));
}

bool CUser::BindUserNotify(uintptr_t, bool ok)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::BindUserNotify");
    if (!ok) {
        // The connection went before the bind: the user ends at once (the
        // manager gives up an accepted logon's reservation with it).
        ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_INITNOTIFY>(this, 0u));
        return false;
    }
    // The manager's notice is posted before the logon is taken further, so it stands in the
    // manager's queue ahead of what AcceptLogon may post there.
    const bool listed = InitNotify();
    // Before any request of the connection reaches the user: the reader
    // goes on only once the handler has sent this notice.
    AcceptLogon();
    return listed;
}

// The 1 reports a successful start; BindUserNotify posts the same message with 0 when the bind
// failed.
bool CUser::InitNotify()
{
    return ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_INITNOTIFY>(this, 1u));
}

void CUser::JoinUserHandleList()
{
    std::string type;
    ConvertClientType(m_eClientType, type);
    // Nameless on the user's own road (its logon names it); with the id of
    // an accepted logon.
    m_bInUserHandleList = CAcp::AddUserHandleListEntry(GetUserID(), m_hUser, 0, GetConnectionInfo(), type);
}

// The exchange lets just one caller through, so repeated or concurrent calls remove the entry
// once, and a user that was never listed removes nothing.
void CUser::LeaveUserHandleList()
{
    if (m_bInUserHandleList.exchange(false))
        CAcp::RemoveUserHandleListEntry(m_hUser, 0, StrangerSource());
}

// Starts the logoff and returns false if one is under way already. With a connection and a warning
// time it sends the warning and leaves the rest to the timer; with the server stopping, no warning
// time or no connection it detaches within this call. The one repeated call that still acts is a
// server stop during the warning.
bool CUser::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::ShutSystem");
    CUserMgr* stopping = CUserMgr::GetUserMgr();
    if (m_bLogoffStarted.load() && !m_bShutSystem.load() && m_nTimerID != 0 && stopping &&
        stopping->IsShutSystemInProgress()) {
        // The server stops during the disconnect warning: the connection is
        // released now rather than when the warning ends.
        KVN_LOG(LOG_STATE, "General system shutdown during the disconnect warning of userid: %s",
                GetUserID().c_str());
        // The timer is killed and its id cleared before Timer(0), because Timer turns away an id
        // that differs from m_nTimerID.
        kvn::KillThreadTimer(m_nTimerID);
        m_nTimerID = 0;
        Timer(0);
        return true;
    }
    if (m_bShutSystem.load() || m_bLogoffStarted.load())
        return false;
    // Shutdown disables the user only from this state, so it has to be set before any path below
    // can reach Detach.
    m_eState = USER_STATE_SHUTTING_DOWN;
    {
        std::lock_guard guard(m_csUserInfo);
        m_timeOfLogoff = AcpDateFromTime(std::time(nullptr));
        // The date above is wall-clock time for display or records; this steady time is for
        // measuring how long ago the logoff began, as it does not jump when the system time is
        // changed.
        m_logoffClock = m_pClock ? m_pClock->now() : kvn::DefaultClock().now();
    }
    // Set before any message or timer goes out, so that a second ShutSystem finds the logoff begun
    // and does not warn twice.
    m_bLogoffStarted = true;
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    const std::string userId = GetUserID();
    if (Handler()) {
        Handler()->DropQueuedInput("its user is logged off");
        if (mgr && mgr->IsShutSystemInProgress()) {
            KVN_LOG(LOG_STATE, "General system shutdown.  Not sending disconnect warning message to userid: %s",
                    userId.c_str());
            Timer(0);
            return true;
        }
        // The time is in seconds, and without a user manager it is 0, which means no warning.
        const int timeout = mgr ? mgr->GetDisconnectWarningTimeout() : 0;
        if (timeout > 0) {
            m_eClientState = KV_DISCONNECTREQUESTED;
            ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_DISCONNECTREQUESTED));
        }
        const std::string serverName = ServerNameForUsers();
        KVN_LOG(LOG_WARNING, "Warning: User %s is about to be disconnected from server: %s", UpperCase(userId).c_str(),
                serverName.c_str());
        if (timeout > 0) {
            const std::string text = DisconnectWarningText(serverName, timeout);
            ::LogClientMessageEx(userId.c_str(), 8701, KV_HACP_APPLICATION, text.c_str(),
                                 static_cast<int>(m_hUser));
        }
        // The timer wants milliseconds: a warning time of 30 seconds becomes 30000. When it fires,
        // Timer gets its id and goes on with Detach.
        if (timeout > 0)
            m_nTimerID = kvn::SetThreadTimer(static_cast<uint32_t>(timeout) * 1000);
        // Without warning time (or a timer) the connection ends at once.
        if (m_nTimerID == 0)
            Detach(true);
        return true;
    }
    m_eClientState = KV_DISCONNECTREQUESTED;
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_DISCONNECTED));
    KVN_LOG(LOG_STATE, "Client already disconnected.  Not sending disconnect warning message to userid: %s",
            userId.c_str());
    // With no handler left, Timer(0) leads through Detach straight to ShutNotify, so the user is
    // normally disabled before this call returns.
    Timer(0);
    return true;
}

// Takes the rights anew for a user already logged on and acts on what changed: a user no longer
// admitted is logged off, and one with different rights loses hidden sessions and gets a new
// session list. Other client states are left alone.
void CUser::UserCfgReloaded()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::UserCfgReloaded");
    // A logon on its way takes its rights when its password check ends;
    // one refused or ending has none to take.
    const int state = m_eClientState.load();
    if (m_bLogoffStarted.load() || m_bShutSystem.load() ||
        (state != KV_LOGINRESPONDED_NODIALBACK && state != KV_LOGINRESPONDED_DIALBACK &&
         state != KV_EDITINGSERVERCONFIG))
        return;
    // Takes the rights that decide which sessions are visible as one value, under the lock, so
    // that before and after can be compared as a whole.
    const auto visible = [this] {
        std::lock_guard guard(m_csRights);
        return std::make_tuple(m_bManageScripts.load(), m_bUseScripts.load(), m_nSessionClasses,
                               m_listSessionClasses);
    };
    const auto before = visible();
    const char* reason = nullptr;
    {
        // The block ends the use of the configuration before the logoff or the script calls below,
        // so a waiting replacement is not held up by them.
        const CUserCfgUse use; // the configuration is not replaced while in use
        if (!use.Get())
            return;
        reason = TakeConfiguredRights(*use.Get());
    }
    // A non-null reason means the new configuration refuses the user; its text goes into the log.
    if (reason) {
        LogOffRevoked(reason);
        return;
    }
    if (visible() == before)
        return;
    // Its scripts let go of what it may no longer see too.
    RecheckScriptSessionsOfUser(UpperCase(GetUserID()));
    // A user in the dial-back state has its scripts rechecked but is sent no session list here.
    if (state == KV_LOGINRESPONDED_DIALBACK)
        return;
    // Hidden sessions are dropped first, so the list asked for next does not find the user still
    // bound to them.
    DropHiddenSessions();
    ::PostAcpMessage(
        AcpPack<CHostMgrThread, ACP_HOSTMGR_SENDSESSIONLIST>(m_hAcpSesLst.load(), static_cast<IHostSessionUser*>(this)));
}

// Ends the user the ordinary way through ShutSystem, so it still gets the configured disconnect
// warning. The scripts are halted first and do not run on during that warning time.
void CUser::LogOffRevoked(const char* reason)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::LogOffRevoked");
    const std::string userId = UpperCase(GetUserID());
    KVN_LOG(LOG_PRIORITY, "Userid %s (handle: %d) is logged off: the user configuration no longer admits it (%s)",
            userId.c_str(), static_cast<int>(m_hUser), reason);
    // Its scripts acted for it: they end with it.
    HaltScriptsOfUser(userId);
    ShutSystem();
}

// Copies the handles under the lock and does the work after releasing it: the checks and
// DeselectSession may take a while or change the list, which must not happen in the middle of the
// loop over it.
void CUser::DropHiddenSessions()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::DropHiddenSessions");
    std::vector<int> known;
    {
        std::lock_guard guard(m_csSessionInfo);
        for (const SessionInfo& info : m_listSessionInfo)
            known.push_back(info.hSession);
    }
    // The list may have changed since the copy, so each handle is checked to be still bound before
    // it is deselected.
    for (int hSession : known)
        if (IsSessionBound(hSession) && !MaySeeSession(hSession))
            DeselectSession(static_cast<uint32_t>(hSession));
}

// Serves both the real warning timer and direct calls with 0, which mean "go on without waiting".
// Timers of a delayed logon are taken by LoginDelayTimer before the id is compared.
void CUser::Timer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Timer");
    if (LoginDelayTimer(timerId))
        return;
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    if (mgr)
        mgr->ValidateUserManager("At CUser::Timer entry");
    // Direct callers must have cleared m_nTimerID, or their 0 ends here as an unknown timer and
    // the user is not detached.
    if (timerId != m_nTimerID) {
        KVN_LOG(LOG_ERROR, "Unknown timer fired in CUser thread. ID: %d", static_cast<int>(timerId));
        return;
    }
    if (timerId != 0) {
        KVN_LOG(LOG_STATE, "User shutdown warning timer fired. TimerID: %d", static_cast<int>(timerId));
        kvn::KillThreadTimer(timerId);
    }
    // A warning that ran out ends the connection too. Timer(0) only detaches the user from it.
    Detach(timerId != 0);
    if (mgr)
        mgr->ValidateUserManager("At CUser::Timer exit");
}

// The point of no return: m_bShutSystem makes later ShutSystem calls return false. With a handler
// the end waits for the communications manager's answer in DetachUserNotify; without one it
// follows at once.
void CUser::Detach(bool endConnection)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Detach");
    m_nTimerID = 0;
    m_bShutSystem = true;
    LeaveUserHandleList();
    CClientCommHandler* handler = Handler();
    if (handler) {
        // Forgotten before the detach is posted, so the user sends nothing more to the handler
        // while the request is on its way. The local pointer serves just to name the connection in
        // the messages.
        ForgetHandler();
        const bool posted = ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHUSER, handler->AsParam(),
                                             reinterpret_cast<intptr_t>(static_cast<IClientUser*>(this)));
        // Posted after the detach, so the user is released from the connection before the
        // connection is told to end.
        if (posted && endConnection)
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, handler->AsParam(), 0);
        if (!posted) // no communications manager to answer: end here
            ShutNotify(0x4000, true);
    } else {
        ShutNotify(0x4000, true);
    }
}

// The connection's side lets go first, in contrast to Detach, where the user does. It clears the
// sessions, answers the communications manager and then finishes or starts the logoff.
bool CUser::DetachCommHandler(uintptr_t handlerParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::DetachCommHandler");
    CClientCommHandler* handler = Handler();
    // The parameter must name the handler still bound; a late message for another or an already
    // released connection changes nothing.
    if (!handler || handler->AsParam() != handlerParam) {
        // The user let the connection go itself (its detach is under way).
        KVN_LOG(LOG_TRACE, "DetachCommHandler for a connection no longer bound. hUser: %d",
                static_cast<int>(m_hUser));
        return false;
    }
    ForgetHandler();
    // A logon that waited for its turn gives its place to the next try of
    // its source at once.
    LeaveLogonLine();
    const std::string userId = GetUserID();
    if (!userId.empty())
        KVN_LOG(LOG_PRIORITY, "Userid %s with handle: %d has logged off.", UpperCase(userId).c_str(),
                static_cast<int>(m_hUser));
    // Handle 0 removes all session entries.
    RemoveSessionInfo(0);
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHCOMMHANDLERNOTIFY, handlerParam,
                     reinterpret_cast<intptr_t>(static_cast<IClientUser*>(this)));
    if (m_bLogoffStarted.load() && !m_bShutSystem.load()) {
        // A warning timer runs: the connection is gone, detach now.
        if (m_nTimerID != 0)
            kvn::KillThreadTimer(m_nTimerID);
        // Cleared so that the following Timer(0) matches m_nTimerID and goes through to Detach.
        m_nTimerID = 0;
        Timer(0);
        return true;
    }
    // The handler is already forgotten, so ShutSystem takes its path for a client that has gone:
    // no warning and no waiting.
    return ShutSystem();
}

// Answers the detach that Detach posted and completes the user's end. On a failed answer nothing
// is changed and the user stays in its shutting-down state.
bool CUser::DetachUserNotify(uintptr_t, bool ok)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::DetachUserNotify");
    if (!ok)
        return false;
    const std::string userId = GetUserID();
    if (!userId.empty())
        KVN_LOG(LOG_PRIORITY, "Userid %s with handle: %d has logged off.", UpperCase(userId).c_str(),
                static_cast<int>(m_hUser));
    RemoveSessionInfo(0);
    return ShutNotify(0x4000, true);
}

// The first argument is ignored; the callers' 0x4000 has no effect here.
bool CUser::ShutNotify(uint32_t, bool ok)
{
    return ok ? Shutdown() : false;
}

// May be called again: once Disable has run, the state is no longer shutting down, so nothing is
// posted twice and the result is still true.
bool CUser::Shutdown()
{
    if (m_eState.load() == USER_STATE_SHUTTING_DOWN)
        Disable();
    return m_eState.load() == USER_STATE_DISABLED;
}

bool CUser::Disable()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::Disable");
    if (m_eState.load() == USER_STATE_SUSPENDED)
        return false;
    // Goes to the queue directly and before the state changes, since PostAcpMessageToUser refuses
    // messages once the user is disabled.
    if (m_threadQueue)
        m_threadQueue->post(ACP_USER_DESTROY, 0, 0);
    ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SHUTNOTIFY>(this, 1u));
    // Only the pointer is dropped. The thread ends by itself on the message above, and
    // HasThreadEnded or WaitThreadEnded tells when, through the queue handle.
    m_pUserThread = nullptr;
    m_eLastCondition = USER_COND_DISABLED;
    m_eState = USER_STATE_DISABLED;
    return true;
}

// Asks without waiting. A user whose thread was never created has no queue and counts as ended.
bool CUser::HasThreadEnded() const
{
    return !m_threadQueue || m_threadQueue->waitEnded(0);
}

bool CUser::WaitThreadEnded(uint32_t timeoutMs) const
{
    return !m_threadQueue || m_threadQueue->waitEnded(timeoutMs);
}

// ---------------------------------------------------------------------------
// The connection handler

CClientCommHandler* CUser::Handler() const
{
    // The lock covers just the copying of the pointer. The methods that post to the handler hold
    // it for the whole call instead, so ForgetHandler cannot finish in the middle of a post.
    std::lock_guard guard(m_csHandler);
    return m_pClientCommHandler;
}

void CUser::ForgetHandler()
{
    std::lock_guard guard(m_csHandler);
    m_pClientCommHandler = nullptr;
}

// False means no handler or a refused message; the buffer then still belongs to the caller, who
// has to release it.
bool CUser::PostExtendedToHandler(uint32_t messageId, CAcpBuf* message)
{
    std::lock_guard guard(m_csHandler);
    return m_pClientCommHandler && m_pClientCommHandler->PostExtendedMessageToHandler(messageId, message);
}

bool CUser::PostImmediateToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    std::lock_guard guard(m_csHandler);
    return m_pClientCommHandler && m_pClientCommHandler->PostImmediateMessageToHandler(messageId, wParam, lParam);
}

CClientCommHandler::NoticeResult CUser::PostNoticeToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam,
                                                            const NoticeSender& sender)
{
    // During a server stop the notice is reported as Gone even while the handler exists, the same
    // answer as for a lost connection.
    if (IsServerStopping())
        return CClientCommHandler::NoticeResult::Gone;
    std::lock_guard guard(m_csHandler);
    if (!m_pClientCommHandler)
        return CClientCommHandler::NoticeResult::Gone;
    return m_pClientCommHandler->PostNoticeToHandler(messageId, wParam, lParam, sender);
}

std::string CUser::NoticeSenderKey() const
{
    // The user's message boxes and its scripts' messages count as one
    // sender's.
    return CUserMgr::SenderKeyOf(GetUserID());
}

bool CUser::PostAcpMessageToUser(const AcpTypedMessage<CUserThread>& message)
{
    if (!m_threadQueue || m_eState.load() == USER_STATE_DISABLED)
        return false;
    return PostPacked(*m_threadQueue, message);
}

bool CUser::PostAcpMessageToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    // Message ids with a typed contract are turned away here and logged; they have to use the
    // typed overload above.
    if (IsContractedAcpId(AcpReceiver::User, messageId))
        return !CKvnThread::LogUntypedPostRefused(messageId);
    if (!m_threadQueue || m_eState.load() == USER_STATE_DISABLED)
        return false;
    return m_threadQueue->post(messageId, wParam, lParam);
}

bool CUser::IsReadOnly() const
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::IsReadOnly");
    const std::string userId = GetUserID();
    if (!userId.empty())
        KVN_LOG(LOG_STATE, m_bReadOnly ? "UserID %s is ReadOnly" : "UserID %s is not ReadOnly", userId.c_str());
    return m_bReadOnly;
}

std::string CUser::GetUserID() const
{
    std::lock_guard guard(m_csUserInfo);
    return m_UserInfo.m_strUserId;
}

void CUser::SetUserID(const std::string& userId)
{
    std::lock_guard guard(m_csUserInfo);
    m_UserInfo.m_strUserId = userId;
}

std::string CUser::GetDialbackNumber() const
{
    std::lock_guard guard(m_csUserInfo);
    return m_UserInfo.m_strCallbackPhone;
}

CUserInfo CUser::GetUserInfo() const
{
    std::lock_guard guard(m_csUserInfo);
    return m_UserInfo;
}

double CUser::GetTimeOfConnection() const
{
    std::lock_guard guard(m_csUserInfo);
    return m_timeOfConnection;
}

void CUser::SetTimeOfConnection(double time)
{
    std::lock_guard guard(m_csUserInfo);
    m_timeOfConnection = time;
}

double CUser::GetTimeOfLogoff() const
{
    std::lock_guard guard(m_csUserInfo);
    return m_timeOfLogoff;
}

std::chrono::steady_clock::time_point CUser::GetLogoffClock() const
{
    std::lock_guard guard(m_csUserInfo);
    return m_logoffClock;
}

// Checks the shutdown flag, then the thread, then the logon, and logs the first one that fails.
// The client state is read once, so the logged value is the one that was judged.
bool CUser::IsAvailable() const
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::IsAvailable");
    const std::string userId = GetUserID();
    const int h = static_cast<int>(m_hUser);
    if (m_bShutSystem.load()) {
        KVN_LOG(LOG_STATE, "User %s (handle %d) not available. ShutSystem in progress", userId.c_str(), h);
        return false;
    }
    if (m_eState.load() != USER_STATE_RUNNING) {
        KVN_LOG(LOG_STATE, "User %s (handle %d) not available. UserThread not running", userId.c_str(), h);
        return false;
    }
    const int state = m_eClientState.load();
    if (state != KV_LOGINRESPONDED_NODIALBACK && state != 12) {
        KVN_LOG(LOG_STATE, "User %s (handle %d) not available. Not logged in. Client state: %d", userId.c_str(), h,
                state);
        return false;
    }
    KVN_LOG(LOG_STATE, "User %s (handle %d) available. Client state: %d", userId.c_str(), h, state);
    return true;
}

// ---------------------------------------------------------------------------
// Forwarders

void CUser::LogNotify(uint32_t hAcp, uint32_t number)
{
    PostImmediateToHandler(ACP_MESSAGE_LOGNOTIFYCLIENT, hAcp, number);
}

void CUser::SendUserList(CAcpBuf* list)
{
    if (!list)
        return;
    // A buffer that could be posted is no longer this method's to release; one that could not is
    // released here, or it would leak.
    if (!PostExtendedToHandler(ACP_MESSAGE_USERLIST, list))
        list->Release();
}

void CUser::UsrStatusUpdate(CAcpBuf* status)
{
    if (!status)
        return;
    if (!PostExtendedToHandler(ACP_MESSAGE_USRSTATUSUPDATE, status))
        status->Release();
}

// ---------------------------------------------------------------------------
// Sessions

void CUser::AddSessionInfo(IHostSession& session)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::AddSessionInfo");
    std::lock_guard guard(m_csSessionInfo);
    const int h = session.GetSessionHandle();
    const std::string name = session.GetSessionName();
    // A handle is listed once. A second call for it leaves the first entry as it is, even if the
    // session's name differs by now.
    for (const SessionInfo& info : m_listSessionInfo) {
        if (info.hSession == h) {
            KVN_LOG(LOG_STATE, "Already added pSessionInfo: %p, hSession: %d, session: %s",
                    static_cast<const void*>(&info), h, name.c_str());
            return;
        }
    }
    SessionInfo& info = m_listSessionInfo.emplace_back();
    info.hSession = h;
    // Names are cut to 63 characters: one of 70 loses its last 7.
    info.szSessionName = name.substr(0, 63);
    KVN_LOG(LOG_TRACE, "Added pSessionInfo: %p, hSession: %d, session: %s", static_cast<const void*>(&info), h,
            info.szSessionName.c_str());
    KVN_LOG(LOG_STATE, "m_listSessionInfo now contains %d entries", static_cast<int>(m_listSessionInfo.size()));
}

// Kind 4 is decided by the script rights, other kinds by their session class. A ManageScripts user
// sees kind 4 whoever owns it; a UseScripts user sees just its own.
bool CUser::IsAuthorizedSession(IHostSession& session)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::IsAuthorizedSession");
    const std::string userId = GetUserID();
    const std::string name = session.GetSessionName();
    const int kind = session.GetSessionKind();
    // Version 15 is refused for kind 6, whatever its rights; version 16 goes on to the class check
    // below.
    if (kind == 6 && m_nClientVersion.load() < 16) {
        KVN_LOG(LOG_TRACE, "Client %s is too old for session %s", userId.c_str(), name.c_str());
        return false;
    }
    if (kind != 4) {
        const std::string className = SessionClassOf(session);
        // A session without a class is open to every user whose client is new enough for it.
        if (className.empty() || className == "<none>") {
            KVN_LOG(LOG_STATE, "User %s is authorized for session %s via PublicSession authority", userId.c_str(),
                    name.c_str());
            return true;
        }
        if (IsAuthorizedSession(className)) {
            KVN_LOG(LOG_STATE, "User %s is authorized for session %s via SessionClass authority", userId.c_str(),
                    name.c_str());
            return true;
        }
        KVN_LOG(LOG_TRACE, "User %s is not authorized for session %s via SessionClass authority", userId.c_str(),
                name.c_str());
        return false;
    }
    if (m_bManageScripts) {
        KVN_LOG(LOG_STATE, "User %s is authorized for session %s via ManageScripts authority", userId.c_str(),
                name.c_str());
        return true;
    }
    // Only the owner is turned to upper case, so the user id has to be stored that way: owner
    // "ops1" matches the id "OPS1".
    if (m_bUseScripts && userId == UpperCase(ScriptOwnerOf(session))) {
        KVN_LOG(LOG_STATE, "User %s is authorized for session %s via UseScripts authority", userId.c_str(),
                name.c_str());
        return true;
    }
    KVN_LOG(LOG_TRACE, "User %s is not authorized for session %s", userId.c_str(), name.c_str());
    return false;
}

// The class name must match exactly, including case. The lock keeps a rights change on a
// configuration reload from altering the list during the search.
bool CUser::IsAuthorizedSession(const std::string& className) const
{
    std::lock_guard guard(m_csRights);
    if (m_nSessionClasses == 0)
        return false;
    return std::find(m_listSessionClasses.begin(), m_listSessionClasses.end(), className) !=
           m_listSessionClasses.end();
}

// Unlike SendUserList it does not release the list on failure; the caller does so when it gets
// false.
bool CUser::PostSessionList(CAcpBuf* list)
{
    return PostExtendedToHandler(ACP_MESSAGE_SESSIONLIST, list);
}

// Removes the entry of one session, or all entries for handle 0, and tells whether there was
// anything to remove.
bool CUser::RemoveSessionInfo(int hSession)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RemoveSessionInfo");
    std::lock_guard guard(m_csSessionInfo);
    bool removed = false;
    for (auto it = m_listSessionInfo.begin(); it != m_listSessionInfo.end();) {
        if (hSession == 0 || it->hSession == hSession) {
            // Logged before the erase, which ends the entry that the name is read from.
            KVN_LOG(LOG_STATE, "Deleting the SessionInfo structure for %s, pSessionInfo: %p",
                    it->szSessionName.c_str(), static_cast<const void*>(&*it));
            it = m_listSessionInfo.erase(it);
            KVN_LOG(LOG_STATE, "m_listSessionInfo now contains %d entries", static_cast<int>(m_listSessionInfo.size()));
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

// Returns the list's own entry, not a copy, and null when the handle is unknown. The pointer is
// good only until RemoveSessionInfo takes that entry out.
const SessionInfo* CUser::FindSessionInfo(int hSession)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::FindSessionInfo");
    std::lock_guard guard(m_csSessionInfo);
    for (const SessionInfo& info : m_listSessionInfo) {
        if (info.hSession == hSession) {
            KVN_LOG(LOG_STATE, "Found SessionInfo structure for %s", info.szSessionName.c_str());
            return &info;
        }
    }
    return nullptr;
}

size_t CUser::GetSessionInfoCount() const
{
    std::lock_guard guard(m_csSessionInfo);
    return m_listSessionInfo.size();
}

void CUser::DumpTo(const char*) const
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::DumpTo");
    // The user data is one copy made under its lock. The fields below are read one after another,
    // so a dump during a logoff can mix older and newer states.
    const CUserInfo info = GetUserInfo();
    KVN_LOG(LOG_STATE, "CUser: %p  UserID: %s", static_cast<const void*>(this), info.m_strUserId.c_str());
    KVN_LOG(LOG_STATE, "m_hUser..................%d", static_cast<int>(m_hUser));
    KVN_LOG(LOG_STATE, "m_hszConnectionInfo......%s", m_hszConnectionInfo.c_str());
    KVN_LOG(LOG_STATE, "m_nTimerID...............%d", static_cast<int>(m_nTimerID));
    KVN_LOG(LOG_STATE, "m_pUserThread............%p", static_cast<const void*>(m_pUserThread.load()));
    KVN_LOG(LOG_STATE, "m_nClientVersion.........%d", static_cast<int>(m_nClientVersion.load()));
    KVN_LOG(LOG_STATE, "m_eClientType............%d", m_eClientType);
    KVN_LOG(LOG_STATE, "m_nOemCP.................%d", static_cast<int>(m_nOemCP.load()));
    KVN_LOG(LOG_STATE, "m_nACP...................%d", static_cast<int>(m_nACP.load()));
    KVN_LOG(LOG_STATE, "m_dwLCID.................%x", m_dwLCID.load());
    KVN_LOG(LOG_STATE, "m_pClientCommHandler.....%p", static_cast<const void*>(Handler()));
    KVN_LOG(LOG_STATE, "m_eLastCondition.........%d", m_eLastCondition.load());
    KVN_LOG(LOG_STATE, "m_eState.................%d", m_eState.load());
    KVN_LOG(LOG_STATE, "m_eClientState...........%d", m_eClientState.load());
    KVN_LOG(LOG_STATE, "m_bShutSystem............%d", m_bShutSystem.load() ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bSvrStatusDisplay......%d", m_bSvrStatusDisplay ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bScrStatusDisplay......%d", m_bScrStatusDisplay ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_hAcpSesLst.............%x", m_hAcpSesLst.load());
    KVN_LOG(LOG_STATE, "m_hAcpUsrLst.............%x", m_hAcpUsrLst);
}
