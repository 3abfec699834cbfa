#include "user/user_mgr.h"

#include "user/logon_service.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_queue.h"
#include "acp/acp_request_bind_list.h"
#include "acp/user_handle_list.h"
#include "basui/kvn_server_profile.h"
#include "log/log_context.h"
#include "log/trace.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "svrcom/client_comm_handler.h"
#include "user/user.h"
#include "user/user_threads.h"

#include <algorithm>
#include <ctime>
#include <thread>

namespace {

std::atomic<CUserMgr*> s_pUserMgr{nullptr};

// How long the manager waits for a leaving user's thread to end before it
// deletes the user object.
constexpr uint32_t kThreadEndWaitMs = 5000;

bool SameIdIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}

} // namespace

std::atomic<uint32_t> CUserMgr::s_nProductVersion{0};

CUserMgr::CUserMgr(ThreadMode mode)
    : CComponentMgr(KVDEST_USERMGR, mode), m_pRequestBindList(std::make_unique<CAcpRequestBindList>())
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::CUserMgr");
    s_pUserMgr.store(this);
    // The telnet front end's hang-up asks about another user by id and
    // handle; the answer is read under the manager's lock.
    // Connections without a user yet log on through the logon service.
    m_logonService = std::make_shared<CLogonService>();
    SetPreLogonService(m_logonService);
    SetClientUserFinder([this](const std::string& userId, uint32_t hUser) {
        std::lock_guard guard(m_csUserMgr);
        CUser* user = FindUser(userId, hUser);
        if (!user)
            return ClientUserState::NotFound;
        return user->IsShutSystem() || user->HasLoggedOff() ? ClientUserState::ShuttingDown
                                                            : ClientUserState::Active;
    });
}

CUserMgr::~CUserMgr()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::~CUserMgr");
    // No logon check runs on once the manager goes.
    if (GetPreLogonService() == m_logonService)
        SetPreLogonService(nullptr);
    m_logonService->Stop();
    CUserMgr* self = this;
    if (s_pUserMgr.compare_exchange_strong(self, nullptr))
        SetClientUserFinder({});
    // Users still around have had their threads told to end; a user whose
    // thread has not ended is left alone rather than freed under it.
    std::vector<CUser*> all;
    {
        std::lock_guard guard(m_csUserMgr);
        all = m_listDeletedUsers;
        all.insert(all.end(), m_listUsers.begin(), m_listUsers.end());
        all.insert(all.end(), m_listPendingUsers.begin(), m_listPendingUsers.end());
        all.insert(all.end(), m_setEndedUsers.begin(), m_setEndedUsers.end());
        m_listDeletedUsers.clear();
        m_listUsers.clear();
        m_listPendingUsers.clear();
        m_setEndedUsers.clear();
        m_mapKnownUsers.clear();
        m_setKnownUsers.clear();
    }
    for (CUser* user : all) {
        if (user->m_threadQueue && !user->m_threadQueue->closed())
            user->m_threadQueue->post(ACP_USER_DESTROY, 0, 0);
        if (user->WaitThreadEnded(kThreadEndWaitMs))
            delete user;
        else
            KVN_LOG(LOG_ERROR, "User thread did not end. User %d not deleted.", static_cast<int>(user->m_hUser));
    }
    ResetLastUserHandle();
    CAcp::ReplaceUserHandleList(nullptr);
    // Copies of the pool's messages may still wait in connections' queues.
    CAcpQueueSet::Retire(std::move(m_pFromUserMgrQueueSet));
}

CUserMgr* CUserMgr::GetUserMgr()
{
    return s_pUserMgr.load();
}

int CUserMgr::GetUserCount()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::GetUserCount");
    CUserMgr* mgr = GetUserMgr();
    if (!mgr)
        return -1;
    std::lock_guard guard(mgr->m_csUserMgr);
    KVN_LOG(LOG_STATE, "UserMgr user count: %d", mgr->m_nUsers);
    return mgr->m_nUsers;
}

bool CUserMgr::IsRunning()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::IsRunning");
    CUserMgr* mgr = GetUserMgr();
    const bool running = mgr && mgr->GetState() == MGR_STATE_RUNNING;
    KVN_LOG(LOG_STATE, "UserMgr MANAGER_RUNNING: %d", running ? 1 : 0);
    return running;
}

kvn::Clock& CUserMgr::Clock() const
{
    return GetThreadClock() ? *GetThreadClock() : kvn::DefaultClock();
}

// ---------------------------------------------------------------------------
// Life cycle

bool CUserMgr::Init()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::Init");
    if (Enable(CUserMgrThread::ThreadClass()))
        Run();
    m_pFromUserMgrQueueSet = std::make_unique<CAcpQueueSet>();
    if (!m_pFromUserMgrQueueSet->AddQueue(2048, 400)) {
        KVN_LOG(LOG_TRACE, "User Manager queue creation failed.");
        return false;
    }
    return GetState() == MGR_STATE_RUNNING;
}

bool CUserMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::InitSystem");
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
        m_nUserDisconnectWarningTimeout = std::max(0, profile->m_nUserDisconnectWarningTimeout);
        m_bEnableDuplicateLogons = profile->m_nDuplicateLogons == 1;
        m_logonThrottle.SetLimits(CLogonThrottle::Limits{std::chrono::seconds(profile->m_nLogonFailureDelay),
                                                         profile->m_nFailedLogonsBeforeIdPacing});
    }
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_USER, 1);
    ::LogServerMessage(8400, KV_HACP_NOSESSION);
    return CComponentMgr::InitSystem();
}

bool CUserMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::ShutSystem");
    if (m_bShutSystem)
        return false;
    m_bShutSystem = true;
    // No logon try starts once the users stop, a queued check is dropped and
    // one still in the system's accounts ends touching nothing of the users
    // (the configuration goes before this manager does). The wait for the
    // running checks is bounded.
    if (GetPreLogonService() == m_logonService)
        SetPreLogonService(nullptr);
    m_logonService->Stop();
    int users = 0;
    {
        std::lock_guard guard(m_csUserMgr);
        m_nUsersRemaining = m_nUsers;
        users = m_nUsers;
        KVN_LOG(LOG_STATE, "Total users: %d.", m_nUsers);
        // A user that has already ended has its report queued here.
        for (CUser* user : m_listUsers)
            user->PostAcpMessageToUser(ACP_USER_SHUTSYSTEM, 0, 0);
        // A user still binding may already be held by its connection (its
        // bind request can be on the way to the communications manager): it
        // lets the connection go like any other user, after its bind, and
        // is waited for; it is deleted only when the manager itself goes.
        for (CUser* user : m_listPendingUsers) {
            user->PostAcpMessageToUser(ACP_USER_SHUTSYSTEM, 0, 0);
            ++m_nUsersRemaining;
        }
        users = m_nUsersRemaining;
    }
    const bool result = CComponentMgr::ShutSystem();
    if (users <= 0)
        ShutNotify(32, true);
    return result;
}

bool CUserMgr::ShutNotify(uintptr_t userParam, bool)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::ShutNotify");
    if (m_bShutSystem) {
        if (userParam != 32) {
            std::lock_guard guard(m_csUserMgr);
            --m_nUsersRemaining;
        }
        if (m_nUsersRemaining <= 0)
            return Shutdown();
        return true;
    }
    auto* user = reinterpret_cast<CUser*>(userParam);
    if (!IsKnownUser(userParam))
        return false;
    {
        std::lock_guard guard(m_csUserMgr);
        KVN_LOG(LOG_STATE, "Total users: %d", m_nUsers);
    }
    NotifyUsers(user, KV_DISCONNECTED);
    RemoveLocks(user);
    RemoveAcpRequests(user);
    DestroyUser(user);
    // A connection that never logged on keeps nothing past its end.
    FreeOnceEnded(user);
    return true;
}

bool CUserMgr::FreeOnceEnded(CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::FreeOnceEnded");
    if (user->m_bLoggedOnOnce.load())
        return false;
    {
        std::lock_guard guard(m_csUserMgr);
        auto it = std::find(m_listDeletedUsers.rbegin(), m_listDeletedUsers.rend(), user);
        if (it == m_listDeletedUsers.rend())
            return false;
        m_listDeletedUsers.erase(std::next(it).base());
        m_setEndedUsers.insert(user);
    }
    // Its end notice comes just before its thread's end.
    if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_FREEUSER>(user, 0u))) {
        std::lock_guard guard(m_csUserMgr);
        m_setEndedUsers.erase(user);
        m_listDeletedUsers.push_back(user);
        return false;
    }
    return true;
}

void CUserMgr::FreeEndedUser(CUser* user, uint32_t turn)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::FreeEndedUser");
    {
        std::lock_guard guard(m_csUserMgr);
        if (m_setEndedUsers.count(user) == 0)
            return; // freed with every other at the stop
    }
    // Once its thread has ended, one more turn through the queue: what the
    // thread posted before its end is then handled (and finds the user no
    // longer known), so no late message can name a new user at its address.
    // A thread that does not end goes to the deleted list, for the
    // CheckUsers timer.
    uint32_t next = kFreeNow;
    if (turn != kFreeNow) {
        next = user->HasThreadEnded() ? kFreeNow : turn + 1;
        if ((next != kFreeNow && next > kFreeTurns) ||
            !::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_FREEUSER>(user, next))) {
            std::lock_guard guard(m_csUserMgr);
            m_setEndedUsers.erase(user);
            m_listDeletedUsers.push_back(user);
        }
        return;
    }
    {
        std::lock_guard guard(m_csUserMgr);
        m_setEndedUsers.erase(user);
        Forget(user);
    }
    delete user;
}

void CUserMgr::Know(CUser* user)
{
    m_setKnownUsers.insert(user);
    m_mapKnownUsers[static_cast<const IClientUser*>(user)] = user;
}

void CUserMgr::Forget(CUser* user)
{
    m_setKnownUsers.erase(user);
    m_mapKnownUsers.erase(static_cast<const IClientUser*>(user));
}

bool CUserMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::Shutdown");
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    DestroyUser(nullptr);
    RemoveAcpRequests(nullptr);
    return CComponentMgr::Shutdown();
}

bool CUserMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::Disable");
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_DESTROY, 0, 0);
    return CComponentMgr::Disable();
}

bool CUserMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::Destroy");
    // Copies of the pool's messages may still wait in connections' queues.
    CAcpQueueSet::Retire(std::move(m_pFromUserMgrQueueSet));
    return kvn::PostQuitMessage(0);
}

// ---------------------------------------------------------------------------
// Users

bool CUserMgr::ConnectNotify(uintptr_t handlerParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::ConnectNotify");
    return MakeUser(handlerParam, nullptr);
}

bool CUserMgr::LogonAccepted(uintptr_t handlerParam, std::unique_ptr<CAcceptedLogon> accepted)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::LogonAccepted");
    if (!accepted) {
        // Nothing was accepted: the connection is answered with no user.
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDUSER, handlerParam, 0);
        return false;
    }
    return MakeUser(handlerParam, std::move(accepted));
}

bool CUserMgr::MakeUser(uintptr_t handlerParam, std::unique_ptr<CAcceptedLogon> accepted)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::MakeUser");
    CClientCommHandler* handler = CClientCommHandler::FromParam(handlerParam);
    // The connection waits for an answer, with or without a user; a logon
    // accepted for it holds its id until a user is made of it.
    const auto noUser = [handlerParam, &accepted, this] {
        if (accepted)
            ReleaseLogon(accepted->hUser);
        accepted.reset();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDUSER, handlerParam, 0);
    };
    if (!handler) {
        if (accepted)
            ReleaseLogon(accepted->hUser);
        return false;
    }
    if (m_bShutSystem) {
        noUser();
        return false;
    }
    // The new user's lines are its connection's.
    const kvn::LogConnectionScope scope(handler->LogConnection());
    if (accepted)
        // From here the reservation is the user's: the manager gives it up
        // when it lists the user or ends it.
        accepted->reserved = false;
    const uint32_t reserved = accepted ? accepted->hUser : 0;
    auto* user = accepted ? new CUser(handler, std::move(accepted)) : new CUser(handler);
    {
        std::lock_guard guard(m_csUserMgr);
        Know(user);
    }
    if (!user->Init(GetThreadClock())) {
        KVN_LOG(LOG_ERROR, "User creation failed. hUser: %d", static_cast<int>(user->GetUserHandle()));
        // A thread that exists but did not start is given up with the user.
        if (user->m_threadQueue)
            user->m_threadQueue->post(ACP_USER_DESTROY, 0, 0);
        {
            std::lock_guard guard(m_csUserMgr);
            m_listDeletedUsers.push_back(user);
        }
        if (reserved != 0)
            ReleaseLogon(reserved);
        noUser();
        return false;
    }
    {
        std::lock_guard guard(m_csUserMgr);
        m_listPendingUsers.push_back(user);
    }
    // Before the bind: the connection reads no request until it is bound,
    // so its logon always finds the entry it names itself in. A user of an
    // accepted logon joins with its id when its logon is answered.
    if (reserved == 0)
        user->JoinUserHandleList();
    StartCheckUsersTimer();
    user->PostAcpMessageToUser(AcpPack<CUserThread, ACP_USER_INITSYSTEM>(user, 0u));
    return true;
}

bool CUserMgr::InitNotify(CUser* user, bool ok)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::InitNotify");
    bool others = false;
    {
        std::lock_guard guard(m_csUserMgr);
        auto it = std::find(m_listPendingUsers.begin(), m_listPendingUsers.end(), user);
        // Once the stop began, a user still binding is left for the end.
        if (it == m_listPendingUsers.end() || m_bShutSystem)
            return false;
        m_listPendingUsers.erase(it);
        // An accepted logon's reservation becomes the listed user in this
        // step, or goes with the user: the id is never free nor counted
        // twice meanwhile.
        ReleaseLogon(user->GetUserHandle());
        if (ok) {
            m_listUsers.push_back(user);
            ++m_nUsers;
            KVN_LOG(LOG_TRACE, "User added. Total users: %d", m_nUsers);
            // A user of an accepted logon is told to the others with its
            // answer (AcceptLogon), not before.
            others = m_nUsers > 1 && !user->IsMadeOfAcceptedLogon();
        } else {
            user->LeaveUserHandleList();
            user->PostAcpMessageToUser(ACP_USER_DESTROY, 0, 0);
            m_listDeletedUsers.push_back(user);
        }
    }
    if (ok) {
        StartCheckUsersTimer();
        if (others)
            SendUserList(user->GetUserListHandle(), user);
    } else {
        // Never bound (its connection went first): freed once its thread
        // has ended, like any user that never logged on.
        FreeOnceEnded(user);
    }
    ValidateUserManager("After CUser InitNotify");
    return ok;
}

void CUserMgr::StartCheckUsersTimer()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::StartCheckUsersTimer");
    if (m_nCheckUsersTimerID != 0)
        return;
    m_nCheckUsersTimerID = kvn::SetThreadTimer(kCheckUsersPeriodMs);
    KVN_LOG(LOG_STATE, "Started CheckUsers timer at interval: %d seconds. m_nCheckUsersTimerID: %d",
            static_cast<int>(kCheckUsersPeriodMs / 1000), static_cast<int>(m_nCheckUsersTimerID));
}

void CUserMgr::StopCheckUsersTimer()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::StopCheckUsersTimer");
    if (m_nCheckUsersTimerID == 0)
        return;
    KVN_LOG(LOG_STATE, "Killing CheckUsers timer. m_nCheckUsersTimerID: %d", static_cast<int>(m_nCheckUsersTimerID));
    kvn::KillThreadTimer(m_nCheckUsersTimerID);
    m_nCheckUsersTimerID = 0;
}

bool CUserMgr::IsKnownUser(uintptr_t param)
{
    const auto* user = reinterpret_cast<const CUser*>(param);
    std::lock_guard guard(m_csUserMgr);
    return m_setKnownUsers.count(user) != 0;
}

CUser* CUserMgr::KnownUser(const IClientUser* user)
{
    if (!user)
        return nullptr;
    std::lock_guard guard(m_csUserMgr);
    const auto it = m_mapKnownUsers.find(user);
    return it == m_mapKnownUsers.end() ? nullptr : it->second;
}

std::shared_ptr<const kvn::LogConnection> CUserMgr::LogConnectionOf(const CUser* user)
{
    if (!user)
        return nullptr;
    std::lock_guard guard(m_csUserMgr);
    return m_setKnownUsers.count(user) != 0 ? user->GetLogConnection() : nullptr;
}

bool CUserMgr::WithUser(uint32_t hUser, const std::function<void(CUser&)>& fn)
{
    if (hUser == 0)
        return false;
    std::lock_guard guard(m_csUserMgr);
    for (CUser* user : m_listUsers) {
        if (user->GetUserHandle() == hUser) {
            fn(*user);
            return true;
        }
    }
    return false;
}

bool CUserMgr::DestroyUser(CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::DestroyUser");
    if (!user) {
        StopCheckUsersTimer();
        {
            std::lock_guard guard(m_csUserMgr);
            for (CUser* u : m_listUsers) {
                u->LeaveUserHandleList();
                KVN_LOG(LOG_TRACE, "Destroyed user %s (handle %d)", u->GetUserID().c_str(),
                        static_cast<int>(u->GetUserHandle()));
                m_listDeletedUsers.push_back(u);
            }
            KVN_LOG(LOG_TRACE, "Total users destroyed: %d", static_cast<int>(m_listUsers.size()));
            m_listUsers.clear();
            m_nUsers = 0;
        }
        std::this_thread::yield();
        FlushDeletedUsers(0);
        ValidateUserManager("After destroying all users");
        return true;
    }
    const std::string userId = user->GetUserID();
    KVN_LOG(LOG_STATE, "Destroying user: %s  (handle %d)", userId.c_str(), static_cast<int>(user->GetUserHandle()));
    {
        std::lock_guard guard(m_csUserMgr);
        auto it = std::find(m_listUsers.begin(), m_listUsers.end(), user);
        auto pending = std::find(m_listPendingUsers.begin(), m_listPendingUsers.end(), user);
        if (it == m_listUsers.end() && pending != m_listPendingUsers.end()) {
            // A user that ended before its bind was reported.
            m_listPendingUsers.erase(pending);
            ReleaseLogon(user->GetUserHandle());
            user->LeaveUserHandleList();
            m_listDeletedUsers.push_back(user);
        } else if (it == m_listUsers.end()) {
            KVN_LOG(LOG_ERROR, "User not found: %s  Destroy skipped.", userId.c_str());
            KVN_LOG(LOG_TRACE, "Total users: %d", m_nUsers);
        } else {
            m_listUsers.erase(it);
            user->LeaveUserHandleList();
            m_listDeletedUsers.push_back(user);
            --m_nUsers;
            KVN_LOG(LOG_TRACE, "Destroyed user %s (handle %d)", userId.c_str(), static_cast<int>(user->GetUserHandle()));
            KVN_LOG(LOG_TRACE, "Total users remaining: %d", m_nUsers);
        }
    }
    ValidateUserManager("After destroying user: " + userId);
    return true;
}

bool CUserMgr::DetachUser(CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::DetachUser");
    if (!user)
        return false;
    const std::string userId = user->GetUserID();
    KVN_LOG(LOG_STATE, "Destroying user: %s  (handle %d)", userId.c_str(), static_cast<int>(user->GetUserHandle()));
    {
        std::lock_guard guard(m_csUserMgr);
        auto it = std::find(m_listUsers.begin(), m_listUsers.end(), user);
        if (it == m_listUsers.end()) {
            KVN_LOG(LOG_ERROR, "User not found: %s  Detach skipped.", userId.c_str());
            KVN_LOG(LOG_TRACE, "Total users: %d", m_nUsers);
        } else {
            m_listUsers.erase(it);
            user->LeaveUserHandleList();
            m_listDeletedUsers.push_back(user);
            --m_nUsers;
            KVN_LOG(LOG_TRACE, "Detached user %s (handle %d)", userId.c_str(), static_cast<int>(user->GetUserHandle()));
            KVN_LOG(LOG_TRACE, "Total users remaining: %d", m_nUsers);
            RemoveLocks(user);
        }
    }
    // Its pending prompts must not keep the user once it may be deleted.
    RemoveAcpRequests(user);
    ValidateUserManager("After detaching user: " + userId);
    return true;
}

void CUserMgr::FlushDeletedUsers(int minutes)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::FlushDeletedUsers");
    const auto limit = Clock().now() - std::chrono::minutes(minutes);
    std::vector<CUser*> gone;
    {
        std::lock_guard guard(m_csUserMgr);
        for (auto it = m_listDeletedUsers.begin(); it != m_listDeletedUsers.end();) {
            CUser* user = *it;
            KVN_LOG(LOG_STATE, "testTime: %s  LogoffTime: %s", AcpFormatDate(AcpDateFromTime(std::time(nullptr))).c_str(),
                    AcpFormatDate(user->GetTimeOfLogoff()).c_str());
            // A user never logged off (a failed start) has no logoff time.
            const bool old = minutes == 0 || !user->HasLoggedOff() || user->GetLogoffClock() <= limit;
            if (old) {
                gone.push_back(user);
                it = m_listDeletedUsers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Deleted outside the lock: a user's thread that is still ending may need it.
    std::vector<CUser*> keep;
    for (CUser* user : gone) {
        if (user->WaitThreadEnded(minutes == 0 ? kThreadEndWaitMs : 0)) {
            KVN_LOG(LOG_TRACE, "Really destroyed user %s", user->GetUserID().c_str());
            {
                std::lock_guard guard(m_csUserMgr);
                Forget(user);
            }
            delete user;
        } else {
            keep.push_back(user); // its thread has not ended yet: next time
        }
    }
    std::lock_guard guard(m_csUserMgr);
    m_listDeletedUsers.insert(m_listDeletedUsers.end(), keep.begin(), keep.end());
    KVN_LOG(LOG_STATE, "m_listDeletedUsers.IsEmpty(%d)", m_listDeletedUsers.empty() ? 1 : 0);
}

void CUserMgr::Timer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::Timer");
    FlushDeletedUsers(kFlushMinutes);
    if (timerId != m_nCheckUsersTimerID || timerId == 0) {
        KVN_LOG(LOG_ERROR, "Unknown timer fired in CUserMgr thread. ID: %d", static_cast<int>(timerId));
        return;
    }
    std::vector<CUser*> slow;
    {
        std::lock_guard guard(m_csUserMgr);
        KVN_LOG(LOG_STATE, "CheckUsers timer fired. m_nCheckUsersTimerID: %d  m_nUsers: %d ",
                static_cast<int>(m_nCheckUsersTimerID), m_nUsers);
        const auto now = Clock().now();
        const auto limit = std::chrono::seconds(m_nUserDisconnectWarningTimeout + kSlowLogoffGraceSeconds);
        // A user whose connection went before it bound never hears of it:
        // it is ended once it has waited as long as a slow logoff.
        // During the stop a user still binding is ending already and is
        // waited for.
        for (auto it = m_listPendingUsers.begin(); it != m_listPendingUsers.end();) {
            CUser* user = *it;
            if (!m_bShutSystem && ++user->m_nPendingTicks > 1 &&
                std::chrono::seconds((user->m_nPendingTicks - 1) * (kCheckUsersPeriodMs / 1000)) > limit) {
                KVN_LOG(LOG_ERROR, "User never bound to its connection: hUser: %d  ConnectionInfo: %s",
                        static_cast<int>(user->GetUserHandle()), user->GetConnectionInfo().c_str());
                ReleaseLogon(user->GetUserHandle());
                user->LeaveUserHandleList();
                user->PostAcpMessageToUser(ACP_USER_DESTROY, 0, 0);
                user->m_eState = USER_STATE_DISABLED;
                it = m_listPendingUsers.erase(it);
                m_listDeletedUsers.push_back(user);
            } else {
                ++it;
            }
        }
        if (m_nUsers == 0 && m_listPendingUsers.empty()) {
            if (m_listDeletedUsers.empty())
                StopCheckUsersTimer();
            return;
        }
        for (CUser* user : m_listUsers) {
            if (user->GetState() < USER_STATE_DISABLED || !user->HasLoggedOff())
                continue;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - user->GetLogoffClock());
            if (age > limit) {
                KVN_LOG(LOG_ERROR, "Slow user logoff detected: %s  hUser: %d  ConnectionInfo: %s",
                        user->GetUserID().c_str(), static_cast<int>(user->GetUserHandle()),
                        user->GetConnectionInfo().c_str());
                KVN_LOG(LOG_ERROR, "LoginTime: %s  LogoffTime: %s",
                        AcpFormatDate(user->GetTimeOfConnection()).c_str(),
                        AcpFormatDate(user->GetTimeOfLogoff()).c_str());
                slow.push_back(user);
            }
        }
    }
    for (CUser* user : slow)
        DetachUser(user);
}

CUser* CUserMgr::FindUser(const std::string& userId)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::FindUser");
    std::lock_guard guard(m_csUserMgr);
    for (CUser* user : m_listUsers) {
        if (SameIdIgnoringCase(user->GetUserID(), userId)) {
            KVN_LOG(LOG_TRACE, "User found for user ID: %s", userId.c_str());
            return user;
        }
    }
    KVN_LOG(LOG_TRACE, "User not found for user ID: %s", userId.c_str());
    return nullptr;
}

CUser* CUserMgr::FindUser(const std::string& userId, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::FindUser");
    std::lock_guard guard(m_csUserMgr);
    KVN_LOG(LOG_STATE, "lpszUserID: %s  hUser: %d", userId.c_str(), static_cast<int>(hUser));
    for (CUser* user : m_listUsers) {
        if (user->GetUserHandle() != hUser)
            continue;
        if (userId.empty()) {
            KVN_LOG(LOG_TRACE, "User found for handle: %d. UserID not supplied", static_cast<int>(hUser));
            return user;
        }
        if (SameIdIgnoringCase(user->GetUserID(), userId)) {
            KVN_LOG(LOG_TRACE, "User found for user ID: %s  handle: %d", userId.c_str(), static_cast<int>(hUser));
            return user;
        }
    }
    if (userId.empty())
        KVN_LOG(LOG_TRACE, "User not found for handle: %d  UserID not supplied", static_cast<int>(hUser));
    else
        KVN_LOG(LOG_TRACE, "User not found for user ID: %s  handle: %d", userId.c_str(), static_cast<int>(hUser));
    return nullptr;
}

int CUserMgr::UserCfgLoaded()
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::UserCfgLoaded");
    std::lock_guard guard(m_csUserMgr);
    int told = 0;
    for (CUser* user : m_listUsers)
        if (user->PostAcpMessageToUser(ACP_USER_USERCFGLOADED, 0, 0))
            ++told;
    // A user still binding may be one of an accepted logon, whose rights
    // are taken when it is answered: told too, so none taken before this
    // reload stays.
    for (CUser* user : m_listPendingUsers)
        if (user->IsAcceptPending())
            user->PostAcpMessageToUser(ACP_USER_USERCFGLOADED, 0, 0);
    KVN_LOG(LOG_TRACE, "User configuration reloaded: %d users take their rights again", told);
    return told;
}

bool CUserMgr::IsDuplicateUser(const std::string& userId, CUser* user)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::IsDuplicateUser");
    if (userId.empty()) {
        KVN_LOG(LOG_STATE, "Input UserID is empty. Exiting");
        return false;
    }
    if (!user) {
        KVN_LOG(LOG_STATE, "Input userID %s target CUser is NULL. Skipping", userId.c_str());
        return false;
    }
    std::lock_guard guard(m_csUserMgr);
    if (!IsDuplicateLocked(userId, user->GetConnectionInfo(), user->GetClientType(), user))
        return false;
    // Refused in the same step: a concurrent logon of the id no longer
    // counts this one.
    user->SetClientState(KV_LOGINRESPONDED_NOTAUTHORIZED);
    return true;
}

bool CUserMgr::ReserveLogon(const std::string& userId, const std::string& location, int clientType, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::ReserveLogon");
    if (userId.empty())
        return false;
    std::lock_guard guard(m_csUserMgr);
    if (IsDuplicateLocked(userId, location, clientType, nullptr))
        return false;
    m_logonReservations.push_back(LogonReservation{userId, location, clientType, hUser});
    return true;
}

void CUserMgr::ReleaseLogon(uint32_t hUser)
{
    std::lock_guard guard(m_csUserMgr);
    std::erase_if(m_logonReservations, [hUser](const LogonReservation& r) { return r.hUser == hUser; });
}

size_t CUserMgr::GetLogonReservationCount()
{
    std::lock_guard guard(m_csUserMgr);
    return m_logonReservations.size();
}

bool CUserMgr::IsDuplicateLocked(const std::string& userId, const std::string& location, int clientType,
                                 const CUser* self)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::IsDuplicateUser");
    int count = 0;
    // The logon duplicates one of the others unless duplicates are allowed
    // and the two are distinct (another location or kind of client).
    const auto refuses = [&](uint32_t hOther, const std::string& otherLocation, int otherType) {
        ++count;
        const bool distinct = otherLocation != location || otherType != clientType;
        if (m_bEnableDuplicateLogons && distinct)
            return false;
        if (!m_bEnableDuplicateLogons)
            KVN_LOG(LOG_STATE, "Duplicate logons not enabled. Duplicate logon condition. hUser: %d",
                    static_cast<int>(hOther));
        else
            KVN_LOG(LOG_STATE,
                    "Duplicate logons enabled but clients not distinct. Duplicate logon condition. hUser: %d",
                    static_cast<int>(hOther));
        KVN_LOG(LOG_STATE, "Duplicate logon. Duplicates not allowed. UserID %s logged in from %d other location(s)",
                userId.c_str(), count);
        return true;
    };
    for (CUser* other : m_listUsers) {
        if (other == self) {
            KVN_LOG(LOG_STATE, "Target user encountered in UserList. hUser: %d Skipping it",
                    static_cast<int>(other->GetUserHandle()));
            continue;
        }
        const std::string otherId = other->GetUserID();
        if (otherId.empty()) {
            KVN_LOG(LOG_STATE, "Empty userID encountered. hUser: %d  Skipping", static_cast<int>(other->GetUserHandle()));
            continue;
        }
        // Refused and leaving users do not hold their id.
        const int state = other->GetClientState();
        if (state >= KV_LOGINRESPONDED_NOTAUTHORIZED && state <= KV_NOTRESPONDING)
            continue;
        if (!SameIdIgnoringCase(otherId, userId))
            continue;
        if (refuses(other->GetUserHandle(), other->GetConnectionInfo(), other->GetClientType()))
            return true;
    }
    // A logon accepted before its user exists holds its id as a user would.
    for (const LogonReservation& reserved : m_logonReservations)
        if (SameIdIgnoringCase(reserved.userId, userId) &&
            refuses(reserved.hUser, reserved.location, reserved.clientType))
            return true;
    if (count > 0)
        KVN_LOG(LOG_STATE, "Duplicate logon. Duplicates allowed. UserID %s logged in from %d other location(s)",
                userId.c_str(), count);
    else
        KVN_LOG(LOG_STATE, "Not duplicate logon. UserID %s logged in from this location only: %s", userId.c_str(),
                location.c_str());
    return false;
}

bool CUserMgr::LockFile(bool lock, CUser* user, int index, std::string* holder)
{
    if (index < 1 || index > 2 || !user)
        return false;
    {
        std::lock_guard guard(m_csUserMgr);
        if (lock) {
            if (m_arFileLocks[index]) {
                if (holder)
                    *holder = m_arFileLocks[index]->GetUserID();
                return false;
            }
            m_arFileLocks[index] = user;
        } else {
            if (m_arFileLocks[index] != user)
                return false;
            m_arFileLocks[index] = nullptr;
        }
    }
    ::PostAcpMessage(KVDEST_CFGMGR, ACP_CFGMGR_FILELOCKNOTIFY, reinterpret_cast<uintptr_t>(user), lock ? 1 : 0);
    return true;
}

bool CUserMgr::HoldsFileLock(CUser* user, int index)
{
    if (index < 1 || index > 2 || !user)
        return false;
    std::lock_guard guard(m_csUserMgr);
    return m_arFileLocks[index] == user;
}

void CUserMgr::RemoveLocks(CUser* user)
{
    {
        std::lock_guard guard(m_csUserMgr);
        for (CUser*& slot : m_arFileLocks)
            if (slot == user)
                slot = nullptr;
    }
    ::PostAcpMessage(KVDEST_CFGMGR, ACP_CFGMGR_FILELOCKNOTIFY, reinterpret_cast<uintptr_t>(user), 0);
}

bool CUserMgr::ValidateUserManager(const std::string& heading)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::ValidateUserManager");
    KVN_LOG(LOG_STATE, "***  %s  ***", heading.c_str());
    if (!trace.Enabled(LOG_STATE))
        return CAcp::ValidateUserHandleList(heading);
    std::lock_guard guard(m_csUserMgr);
    KVN_LOG(LOG_STATE, "s_pUserMgr.......................%p", static_cast<void*>(GetUserMgr()));
    KVN_LOG(LOG_STATE, "s_nProductVersion................%u", s_nProductVersion.load());
    KVN_LOG(LOG_STATE, "m_bShutSystem....................%d", m_bShutSystem ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bEnableDuplicateLogons.........%d", m_bEnableDuplicateLogons ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_nUserDisconnectWarningTimeout..%d", m_nUserDisconnectWarningTimeout);
    KVN_LOG(LOG_STATE, "m_nUsers.........................%d", m_nUsers);
    KVN_LOG(LOG_STATE, "m_listUsers.GetCount.............%d", static_cast<int>(m_listUsers.size()));
    for (const CUser* user : m_listUsers)
        user->DumpTo(heading.c_str());
    const bool valid = CAcp::ValidateUserHandleList(heading);
    if (valid)
        KVN_LOG(LOG_TRACE, "UserManager in valid state");
    else
        KVN_LOG(LOG_ERROR, "UserManager in invalid state");
    return valid;
}

int CUserMgr::GetDeletedUserCount()
{
    std::lock_guard guard(m_csUserMgr);
    return static_cast<int>(m_listDeletedUsers.size());
}

int CUserMgr::GetKeptUserCount()
{
    std::lock_guard guard(m_csUserMgr);
    return static_cast<int>(m_setKnownUsers.size());
}

int CUserMgr::GetPendingUserCount()
{
    std::lock_guard guard(m_csUserMgr);
    return static_cast<int>(m_listPendingUsers.size());
}
