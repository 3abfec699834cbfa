#pragma once
// CUserMgr: the server component that owns the users (destination 32,
// component id 0x100). It creates one CUser per client connection, lists the
// users that are bound to their connections, gives out user handles, fans
// user status, user lists and log notifications out to the users, applies
// the duplicate-logon rule, holds the two configuration-file locks, runs the
// CheckUsers timer (deleting users 5 minutes after their logoff, detaching
// users whose logoff hangs) and the general shut-down of every user.
//
// Everything runs on the manager's thread (CUserMgrThread) except
// GetUserCount, IsRunning, LockFile, RemoveLocks, FindUser and
// IsDuplicateUser, which the users' threads call under m_csUserMgr.
#include "server/component_mgr.h"
#include "svrcom/notice_bound.h"
#include "user/logon_throttle.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CAcceptedLogon;
class CAcpBuf;
class CAcpQueueSet;
class CAcpRequestBindList;
class CUser;
class CLogonService;
class IClientUser;
namespace kvn {
class LogConnection;
}
struct CMsgTarget;

class CUserMgr : public CComponentMgr {
public:
    static constexpr uint32_t kCheckUsersPeriodMs = 90000;
    static constexpr int kFlushMinutes = 5;
    static constexpr int kSlowLogoffGraceSeconds = 30;

    explicit CUserMgr(ThreadMode mode = ThreadMode::Own);
    ~CUserMgr() override;

    static CUserMgr* GetUserMgr();
    // The server's product version, sent in connect responses.
    static std::atomic<uint32_t> s_nProductVersion;
    // Any thread: listed users (-1 when no manager runs); whether it runs.
    static int GetUserCount();
    static bool IsRunning();

    // ---- Life cycle ----
    bool Init() override;
    bool InitSystem() override;
    bool ShutSystem() override;
    bool Shutdown() override;
    bool Disable() override;
    bool Destroy();
    bool ShutNotify(uintptr_t user, bool ok);
    bool InitNotify(CUser* user, bool ok);

    // ---- Users ----
    bool ConnectNotify(uintptr_t handlerParam);
    // A connection whose logon was accepted before it had a user (its
    // handler started from the hand-over): its user is made with the
    // reserved handle and bound as ConnectNotify binds one; the reservation
    // becomes the listed user. No user made: the reservation is given up and
    // the connection is answered with none.
    bool LogonAccepted(uintptr_t handlerParam, std::unique_ptr<CAcceptedLogon> accepted);
    bool DestroyUser(CUser* user);
    // ACP_USERMGR_FREEUSER: a user that never logged on and whose end
    // notice was handled is deleted once its thread has ended, on the turn
    // of a message posted after that end, behind everything the thread
    // posted. turn: kFreeNow, else how often its thread was found running.
    static constexpr uint32_t kFreeNow = 0xFFFFFFFF;
    static constexpr uint32_t kFreeTurns = 100000;
    void FreeEndedUser(CUser* user, uint32_t turn);
    bool DetachUser(CUser* user);
    void FlushDeletedUsers(int minutes);
    void Timer(uint32_t timerId);
    CUser* FindUser(const std::string& userId);
    CUser* FindUser(const std::string& userId, uint32_t hUser);
    // True when the logon of user with userId is a refused duplicate; the
    // user is then marked refused in the same step, so of two logons of one
    // id at the same moment exactly one passes.
    bool IsDuplicateUser(const std::string& userId, CUser* user);
    // A logon whose connection has no user yet, after its right password:
    // false when it is a refused duplicate (a listed user or another
    // reservation holds the id), else the id is held for it (a reservation
    // counts as a logged-on user of the id) until ReleaseLogon; of two at
    // once exactly one is reserved. hUser is the handle reserved for the try.
    bool ReserveLogon(const std::string& userId, const std::string& location, int clientType, uint32_t hUser);
    // The reservation of hUser goes (its user was made, or none will be).
    void ReleaseLogon(uint32_t hUser);
    // Reservations held (tests).
    size_t GetLogonReservationCount();
    bool LockFile(bool lock, CUser* user, int index, std::string* holder);
    void RemoveLocks(CUser* user);
    bool HoldsFileLock(CUser* user, int index);
    void RemoveAcpRequests(CUser* user);
    bool ValidateUserManager(const std::string& heading);
    // A user is known (listed, pending or deleted): messages naming it may
    // be dispatched.
    bool IsKnownUser(uintptr_t user);
    // The known user that is this client user, or null.
    CUser* KnownUser(const IClientUser* user);
    // The log context of a known user's connection, null for any other
    // value: the manager's lines while it handles that user are the
    // connection's (log/log_context.h).
    std::shared_ptr<const kvn::LogConnection> LogConnectionOf(const CUser* user);
    // Any thread: runs fn on the listed user of a handle (user handles are
    // never reused in a run, so a handle names one connection), under the
    // manager's lock; false when no such user is listed any more.
    bool WithUser(uint32_t hUser, const std::function<void(CUser&)>& fn);

    // ---- Fan-out ----
    bool NotifyUsers(CUser* user, int clientState);
    bool SendUserList(uint32_t hAcp, CUser* user);
    bool LogNotify(CMsgTarget* record, uint32_t number);
    bool LogNotifyEx(CAcpBuf* message, CMsgTarget* record);
    // A session's status: lParam is the host session as the host manager
    // posted it (looked up again, skipped when gone).
    bool SesStatusUpdate(CAcpBuf* message, intptr_t session);
    bool ScrStatusUpdate(CAcpBuf* message, intptr_t lParam);
    // hUser: the user whose connection asked for the status, or 0 for
    // every subscriber.
    bool SvrStatusUpdate(CAcpBuf* message, uint32_t hUser);
    bool KvnPromptRequest(CAcpBuf* request, intptr_t lParam);
    bool KvnMsg(CAcpBuf* message, intptr_t lParam);
    bool ShutSessionNotify(uintptr_t wParam, int hSession);
    // Another user configuration is active: every listed user takes its
    // rights again on its own thread. The number of users told.
    int UserCfgLoaded();
    // What each sender (a user, a script) has waiting to be sent to others
    // (svrcom/notice_bound.h).
    CNoticeSenders& NoticeSenders() { return *m_pNoticeSenders; }
    // The sender of a script's messages and prompts: the script's owner
    // (the REXX manager's, else ownerHint), whose scripts and whose own
    // message boxes share one sender's share of a connection's room; a
    // script whose owner is not known is a sender of its own.
    NoticeSender ScriptSender(uint32_t threadId, const std::string& ownerHint,
                              NoticeRoom room = NoticeRoom::Others) const;
    // The server's own notices: a room of their own, no sender.
    static NoticeSender ServerSender() { return {nullptr, {}, NoticeRoom::Server}; }
    // The key of a user id as a sender of notices.
    static std::string SenderKeyOf(const std::string& userId);

    // ---- Requests of the users ----
    bool SendMessage(CAcpBuf* request, CUser* user);
    bool LogoffUser(CAcpBuf* request, CUser* user);
    // A user's answer to a prompt (the user's thread): true, with the
    // asking script's thread, when the user was a receiver of the pending
    // prompt of that request handle and is available; the binding is then
    // gone, so only the first answer wins.
    bool TakePromptAnswer(CUser* user, uint16_t hRequest, uint32_t& threadId);
    size_t GetPendingPromptCount();

    // Tests and status: lists' sizes, timer; every user object not yet
    // deleted.
    int GetDeletedUserCount();
    int GetKeptUserCount();
    int GetPendingUserCount();
    bool IsCheckUsersTimerRunning() const { return m_nCheckUsersTimerID != 0; }
    int GetDisconnectWarningTimeout() const { return m_nUserDisconnectWarningTimeout; }
    bool IsShutSystemInProgress() const { return m_bShutSystem; }
    kvn::Clock& Clock() const;
    // What logon tries wait for before and after their checks (any
    // thread), on the manager's clock.
    CLogonThrottle& LogonThrottle() { return m_logonThrottle; }

private:
    // Answers a waiting script's prompt without text: reply kind 3 when
    // nobody could be asked, 1 (cancelled) when everyone asked has left.
    static void AnswerPromptNoUser(uint32_t threadId, uint32_t hAcp, uint32_t replyKind);
    // The receivers of an ACP message chosen by test, under the lock.
    template <class Test>
    std::vector<CUser*> Receivers(Test test);
    // One copy of message in the pool per receiver set, posted to each
    // receiver's thread; the received message is released.
    template <uint32_t Id>
    bool FanOut(CAcpBuf* message, const std::vector<CUser*>& receivers, const char* what);
    // A user for the connection (ConnectNotify), or of its accepted logon.
    bool MakeUser(uintptr_t handlerParam, std::unique_ptr<CAcceptedLogon> accepted);
    void StartCheckUsersTimer();
    void StopCheckUsersTimer();
    // A notice (a script's message or prompt, a log notice to all or the
    // responders) to one receiver, under the lock; one line, within the
    // receiver's budget of refusal lines, when its notices or the sender's
    // are at their bound. True when queued; the caller keeps what the
    // message carries otherwise.
    bool PostNotice(CUser& receiver, uint32_t messageId, uintptr_t wParam, uintptr_t lParam,
                    const NoticeSender& sender, const char* what);

    // Written by the manager's thread; user threads read it.
    std::atomic<bool> m_bShutSystem{false};
    int m_nUsers = 0;
    int m_nUsersRemaining = 0;
    std::vector<CUser*> m_listUsers;
    std::vector<CUser*> m_listPendingUsers; // created, not yet bound
    std::vector<CUser*> m_listDeletedUsers;
    // Every user object not yet deleted, by itself and by its client-user
    // side: the test of a user named by a message (under m_csUserMgr).
    std::unordered_map<const IClientUser*, CUser*> m_mapKnownUsers;
    std::unordered_set<const CUser*> m_setKnownUsers;
    void Know(CUser* user);
    void Forget(CUser* user);
    // Users that never logged on, ended, waiting for their ACP_USERMGR_FREEUSER
    // (under m_csUserMgr).
    std::unordered_set<CUser*> m_setEndedUsers;
    // Takes a user that never logged on from the deleted list once its end
    // notice is handled: its thread is waited for, then it is freed behind
    // what that thread posted. False: it stays on the deleted list.
    bool FreeOnceEnded(CUser* user);
    std::unique_ptr<CAcpQueueSet> m_pFromUserMgrQueueSet;
    std::recursive_mutex m_csUserMgr;
    std::array<CUser*, 3> m_arFileLocks{}; // slots 1 and 2
    int m_nUserDisconnectWarningTimeout = 15;
    // The manager's clock as it is when asked (tests give theirs after the
    // manager is made).
    class ThrottleClock final : public kvn::Clock {
    public:
        explicit ThrottleClock(const CUserMgr& mgr) : m_mgr(mgr) {}
        kvn::TimePoint now() const override { return m_mgr.Clock().now(); }
        bool realTime() const override { return m_mgr.Clock().realTime(); }

    private:
        const CUserMgr& m_mgr;
    };
    ThrottleClock m_throttleClock{*this};
    CLogonThrottle m_logonThrottle{&m_throttleClock};
    bool m_bEnableDuplicateLogons = false;
    // Logons accepted before their connection has a user (under m_csUserMgr).
    struct LogonReservation {
        std::string userId;
        std::string location;
        int clientType = 0;
        uint32_t hUser = 0;
    };
    std::vector<LogonReservation> m_logonReservations;
    std::shared_ptr<CLogonService> m_logonService;
    // Under m_csUserMgr: whether a logon of userId from location and
    // clientType duplicates a listed user (but self) or a reservation (its
    // lines written).
    bool IsDuplicateLocked(const std::string& userId, const std::string& location, int clientType,
                           const CUser* self);
    uint32_t m_nCheckUsersTimerID = 0;
    std::unique_ptr<CAcpRequestBindList> m_pRequestBindList;
    // The receivers of each pending prompt, by request handle (under
    // m_csUserMgr); the binding names the first.
    std::map<uint16_t, std::vector<CUser*>> m_mapPromptReceivers;
    std::map<uint16_t, uint32_t> m_mapPromptHandles; // request handle -> hAcp
    // Held by the notices still queued too: they may outlive the manager.
    std::shared_ptr<CNoticeSenders> m_pNoticeSenders = std::make_shared<CNoticeSenders>();
};
