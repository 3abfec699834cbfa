#pragma once
// CUser: the user of one client connection. Created by the user manager when
// the connection is up, it runs on a thread of its own (CUserThread): it
// binds itself to the connection's handler, answers the client's connect
// and logon requests, checks the password and the user's restrictions
// against the user configuration, loads the group's authorities, forwards
// what the user manager fans out to its client, and runs its own logoff.
//
// The logon operations run on the user's thread only. Other threads read the
// client state, the user id and the authorities (plain values written before
// the user becomes available); the connection handler pointer is guarded so
// that the manager's thread can post to a handler that is still bound.
#include "config/user_cfg.h"
#include "host/host_session.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/client_user.h"
#include "user/logon_throttle.h"
#include "user/logon_try.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CAcceptedLogon;
class CAcpBuf;
class CClientCommHandler;
class CUserThread;
namespace kvn {
class Clock;
class LogConnection;
class ISystemAccounts;
class MessageQueue;
}

// Client states (the client program uses the same values).
enum : int {
    KV_CONNECTREADY = 1,
    KV_CONNECTREQUESTED = 2,
    KV_CONNECTRESPONDED = 3,
    KV_LOGINREQUESTED = 4,
    KV_LOGINRESPONDED_NODIALBACK = 5,
    KV_LOGINRESPONDED_DIALBACK = 6,
    KV_LOGINRESPONDED_NOTAUTHORIZED = 7,
    KV_DISCONNECTREQUESTED = 8,
    KV_DISCONNECTED = 9,
    KV_FAILED = 10,
    KV_NOTRESPONDING = 11,
};

// Object states and last conditions of a user.
enum : int {
    USER_STATE_CREATED = 1,
    USER_STATE_ENABLED = 2,
    USER_STATE_RUNNING = 3,
    USER_STATE_SUSPENDED = 4,
    USER_STATE_DISABLED = 5,
    USER_STATE_SHUTTING_DOWN = 6,
    USER_STATE_ERROR = 7,
    USER_COND_NEW = 1,
    USER_COND_THREAD_CREATED = 2,
    USER_COND_THREAD_FAILED = 3,
    USER_COND_RESUMED = 4,
    USER_COND_RESUME_FAILED = 5,
    USER_COND_DISABLED = 8,
};

// A host session this user has seen.
struct SessionInfo {
    int hSession = 0;
    std::string szOwner;       // at most 24 characters
    std::string szSessionName; // at most 63 characters
};

class CUser : public IClientUser, public IHostSessionUser, private CLogonTry::Seat {
public:
    // The machine's accounts, for system-account logons and password
    // changes (a server whose profile says so). None installed: PAM on the
    // service the server profile names.
    static void SetSystemAccounts(std::shared_ptr<kvn::ISystemAccounts> accounts);
    static std::shared_ptr<kvn::ISystemAccounts> GetSystemAccounts();

    explicit CUser(CClientCommHandler* handler);
    // The user of a connection whose logon was accepted before it had one:
    // the handle reserved for the logon, the id, its record and the client's
    // terms of the accepted logon. Other users are told of it only once its
    // logon is answered (AcceptLogon).
    CUser(CClientCommHandler* handler, std::unique_ptr<CAcceptedLogon> accepted);
    ~CUser() override;
    CUser(const CUser&) = delete;
    CUser& operator=(const CUser&) = delete;

    // ---- Life cycle (manager thread: Init; the user's thread: the rest) ----
    // Enable then Run; true when the thread runs.
    virtual bool Init(kvn::Clock* clock);
    virtual bool Enable(kvn::Clock* clock);
    virtual bool Run();
    virtual bool InitSystem();
    virtual bool BindUserNotify(uintptr_t handler, bool ok);
    virtual bool InitNotify();
    virtual bool ShutSystem();
    virtual void Timer(uint32_t timerId);
    // The detachment after the warning: the user lets its connection go
    // and, when endConnection, tells the connection to end.
    void Detach(bool endConnection);
    virtual bool DetachCommHandler(uintptr_t handler);
    virtual bool DetachUserNotify(uintptr_t handler, bool ok);
    virtual bool ShutNotify(uint32_t part, bool ok);
    virtual bool Shutdown();
    virtual bool Disable();

    // ---- Logon (the user's thread) ----
    void ConnectClient(CAcpBuf* request);
    void LoginClient(CAcpBuf* request);
    bool Login_01(uint32_t hAcpLogin, uint16_t requestHandle, std::string& userId);
    bool Login_02(uint32_t hAcpLogin, const std::string& userId);
    // warnOfFactoryPassword false: the caller warns about the factory
    // administrator password itself, once a password change in the same
    // request has taken effect or failed.
    bool Login_03(uint32_t hAcpLogin, const std::string& userId, const std::string& password,
                  bool warnOfFactoryPassword = true);
    // Message 32701 to the client when the ADMINISTRATOR's password in
    // force is the factory default one.
    void WarnOfFactoryPassword(const std::string& userId, const std::string& password);
    void SendFactoryPasswordWarning();
    // After a password change at logon: the warning by the password the
    // configuration now holds for userId, else by inForce (wiped).
    void WarnOfPasswordInForce(const std::string& userId, std::string inForce);
    // The answer to a logon request and its "Login response." line (not
    // written when told is false: the logon service wrote it).
    int RespondToLoginRequest(const std::string& text, uint32_t hAcpLogin, uint32_t code, std::string& dialback,
                              bool told = false);
    // The accepted logon the user was made of, the first thing after its bind
    // notice: the id in the handle list, the rights of the configuration
    // active now, the answer, the lists, a product password change carried
    // with it, the factory password's warning and the logon line, as a right
    // password on the user's own road gives them. An id the configuration
    // no longer admits, and a terminal's dial-back, are answered with their
    // refusal instead, and the connection ends after the answer: it has no
    // logon of its own to try again.
    void AcceptLogon();
    // Made of an accepted logon not answered yet: not listed to other users.
    bool IsAcceptPending() const { return m_bAcceptPending.load(); }
    // Made of a logon accepted before the connection had a user.
    bool IsMadeOfAcceptedLogon() const { return m_bMadeOfAcceptedLogon; }
    uint32_t GetIdleTimeout() const;
    bool IsAvailable() const;

    // ---- Logon requests and their answers after failed logons (the
    // user's thread; user_logon_delay.cpp) ----
    // ACP_REQUEST_LOGINCLIENT or ACP_REQUEST_LOGINWITHNEWPSW from the
    // client: checked now, or held until its turn (its id's, when the id is
    // paced, and a place among its source's checks; the throttle of the
    // users manager, a thread timer), or refused unchecked when its paced
    // id has too many waiting. A failure's answer waits its delay (a thread
    // timer). One request at a time; a second while one is held, or while
    // its answer waits, is refused.
    void TakeLoginRequest(uint32_t messageId, CAcpBuf* request);
    // The held request's or the held answer's timer: true when timerId was
    // one of them.
    bool LoginDelayTimer(uint32_t timerId);
    // Called with every logon answer: the first for a request tells the
    // throttle its outcome, and gives the delay a failure's answer waits; a
    // successful one takes the connection out of those waiting for logon
    // and makes its source known for the id.
    std::chrono::milliseconds NoteLogonAnswer(uint32_t code);

    // ---- System accounts and passwords (the user's thread) ----
    // A logon that changes the password; true when both were done.
    bool LoginWithNewPsw(CAcpBuf* request);
    // Codes 0 done, 11 empty, 16, 17, 20, 30 (the system's refusals); with a
    // logon request (hAcpLogin not 0) the client is answered too.
    uint32_t WinChangePsw(uint32_t hAcpLogin, std::string userId, std::string oldPassword,
                          std::string newPassword);
    uint32_t WinSetPsw(std::string userId, std::string newPassword);
    // 0 attempted (the client is told the outcome), 1 the user file is
    // locked by another user, 2 no such user in the configuration.
    int KvnChangePsw(const std::string& userId, const std::string& newPassword);

    // ---- Forwarders to the client (the user's thread) ----
    // After a successful reload of the user configuration, on the user's
    // thread: a logged-on user takes its rights again; one the configuration
    // no longer admits is logged off, a session its new rights hide is
    // deselected and its session list sent again.
    void UserCfgReloaded();

    void LogNotify(uint32_t hAcp, uint32_t number);
    void SendUserList(CAcpBuf* list);
    void UsrStatusUpdate(CAcpBuf* status);
    // The status and script messages the user manager fans out: forwarded
    // to the client while the tests of the message still hold; otherwise
    // the user's reference is released.
    void SesStatusUpdate(CAcpBuf* status);
    void ScrStatusUpdate(CAcpBuf* status);
    void SvrStatusUpdate(CAcpBuf* status);
    void KvnPromptRequest(CAcpBuf* request);
    void KvnMsg(CAcpBuf* message);
    // The client switches its status subscriptions; switching one on asks
    // for the current status at once.
    void SvrStatusNotify(uint32_t hAcp, bool on);
    void ScrStatusNotify(uint32_t hAcp, bool on);
    // The client's answer to a script prompt.
    void KvnPromptResponse(CAcpBuf* answer);
    // Posts an extended message to the bound handler; false (the caller
    // releases it) when none is bound.
    bool PostExtendedToHandler(uint32_t messageId, CAcpBuf* message);
    bool PostImmediateToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam);
    // A message this user's own requests did not cause (another user's
    // message box, a script's message or prompt, a log notice to all or to
    // the responders), within the bounds of its connection's notices and
    // its sender's (CClientCommHandler::PostNoticeToHandler); the caller
    // keeps what it carries unless it was queued. Gone while no handler is
    // bound or the server stops.
    CClientCommHandler::NoticeResult PostNoticeToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam,
                                                         const NoticeSender& sender);
    // The key that counts this user's notices to others.
    std::string NoticeSenderKey() const;

    // ---- Sessions (host manager's and user manager's threads) ----
    void AddSessionInfo(IHostSession& session) override;
    bool IsAuthorizedSession(IHostSession& session) override;
    bool IsAuthorizedSession(const std::string& className) const;
    bool PostSessionList(CAcpBuf* list) override;
    bool RemoveSessionInfo(int hSession);
    // The first script owner a script status names for its session stays.
    bool UpdateSessionInfo(const CAcpBuf& scriptStatus);
    // Script authority: the user may operate on the script of the session.
    bool IsAuthorizedSession(int hSession);
    // The session exists and the user may see it (its session list shows it).
    bool MaySeeSession(int hSession);
    // ACP_REQUEST_SELECTSESSION, ACP_MESSAGE_DESELECTSESSION and
    // ACP_MESSAGE_SCRIPTOPERATION from the client (the telnet front end
    // calls SelectSession and DeselectSession on the user's thread too).
    bool SelectSession(uint32_t hAcp);
    bool DeselectSession(uint32_t hAcp);
    bool ScriptOperation(uint32_t hAcp, uint32_t operation);

    // ---- Requests (the user's thread); each releases what it does not pass on ----
    bool UserOperationRequest(CAcpBuf* request);
    void UserOperationResponse(CAcpBuf* response);
    bool StartScript(CAcpBuf* request);
    bool FileTransferRequest(CAcpBuf* request);
    bool FileTransferResponse(CAcpBuf* response);
    bool RestartServer(uint32_t hAcp, intptr_t lParam);
    bool UpdateUserCfg(uint32_t hAcp, intptr_t lParam);
    bool UpdateSrvrLogLvl(uint32_t hAcp, uint32_t level);
    bool LogTraceLevel(uint32_t hAcp);
    const SessionInfo* FindSessionInfo(int hSession);
    size_t GetSessionInfoCount() const;

    // ---- IClientUser (any thread) ----
    bool PostAcpMessageToUser(const AcpTypedMessage<CUserThread>& message) override;
    bool PostAcpMessageToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    bool IsReadOnly() const override;
    std::string GetUserID() const override;
    // Names a user made for the server's own work (a script's change of the
    // user file holds its lock as "REXX").
    void SetUserID(const std::string& userId);
    std::string GetDialbackNumber() const override;

    uint32_t GetUserHandle() const override { return m_hUser; }
    int GetClientState() const override { return m_eClientState.load(); }
    void SetClientState(int state) override { m_eClientState.store(state); }
    int GetState() const { return m_eState.load(); }
    int GetClientType() const { return m_eClientType; }
    uint32_t GetClientVersion() const { return m_nClientVersion.load(); }
    bool IsShutSystem() const { return m_bShutSystem.load(); }
    bool HasLogoffAuthority() const { return m_bLogoffUsers; }
    bool HasRespondAuthority() const { return m_bRespondToMessages; }
    bool HasManageScriptsAuthority() const { return m_bManageScripts; }
    bool HasConfigAuthority() const override { return m_bConfigAuthority; }
    bool IsSvrStatusSubscribed() const { return m_bSvrStatusDisplay.load(); }
    bool IsScrStatusSubscribed() const { return m_bScrStatusDisplay.load(); }
    // The bound connection handler's message parameter (AsParam), 0 when none.
    uintptr_t GetHandlerParam() const;
    // The connection has the session bound (selected and not deselected).
    bool IsSessionBound(int hSession) const;
    const std::string& GetConnectionInfo() const { return m_hszConnectionInfo; }
    // The connection as the log sees it (null without a handler); set at
    // creation. The managers' loops log under it while they handle this user.
    std::shared_ptr<const kvn::LogConnection> GetLogConnection() const { return m_logConnection; }
    uint32_t GetUserListHandle() const override { return m_hAcpUsrLst; }
    uint32_t GetSessionListHandle() const override { return m_hAcpSesLst; }
    IHostSessionUser* GetHostSessionUser() override { return this; }
    // Copies for the user list (manager thread, under the manager's lock).
    CUserInfo GetUserInfo() const;
    double GetTimeOfConnection() const;
    void SetTimeOfConnection(double time);
    double GetTimeOfLogoff() const;
    // Time of the logoff on the manager's clock, for the CheckUsers ages.
    std::chrono::steady_clock::time_point GetLogoffClock() const;
    bool HasLoggedOff() const { return m_bLogoffStarted.load(); }
    // The thread's queue; the object may be deleted once it has ended.
    bool HasThreadEnded() const;
    bool WaitThreadEnded(uint32_t timeoutMs) const;
    void SetUserThread(CUserThread* thread) { m_pUserThread = thread; }
    uint32_t GetTimerId() const { return m_nTimerID; }
    void DumpTo(const char* heading) const;

private:
    friend class CUserMgr;
    CUser(CClientCommHandler* handler, uint32_t hUser);
    CClientCommHandler* Handler() const;
    void ForgetHandler();
    // The user's entry in the user-handle list: added (nameless) by the
    // manager before the user's thread is told to bind, so that no request
    // of the connection can reach a logon before it; removed once, by
    // whichever of the user's detachment and the manager's destroy comes
    // first.
    void JoinUserHandleList();
    void LeaveUserHandleList();
    // The connection as a logon try of this user sees it now.
    CLogonTry::Connection LogonConnection() const;
    // CLogonTry::Seat: the rights go to this user; the duplicate is asked of
    // the manager, which marks the refusal in the same step.
    const char* TakeRights(const CUserCfg& users, const std::string& userId) override;
    bool IsDuplicate(const std::string& userId) override;
    // The try under way on the user's thread (LoginClient, LoginWithNewPsw),
    // for Login_01 to Login_03.
    struct TryScope {
        TryScope(CUser& user, CLogonTry& attempt) : m_user(user) { m_user.m_pLogonTry = &attempt; }
        ~TryScope() { m_user.m_pLogonTry = nullptr; }
        TryScope(const TryScope&) = delete;
        TryScope& operator=(const TryScope&) = delete;
        CUser& m_user;
    };
    // The try's explanations: held with its answer while a try runs, else
    // sent now.
    void KeepExplanations(CLogonTry& attempt);
    // LoginWithNewPsw once the request is read (its copies of the passwords
    // are wiped by the caller).
    bool LoginWithNewPsw(uint32_t hAcpLogin, std::string userId, const std::string& password,
                         const std::string& newPassword);
    // Forwards a fanned-out message when pass holds, else releases it.
    void ForwardOrRelease(uint32_t messageId, CAcpBuf* message, bool pass, const char* what);
    // A request from a user that is not logged on: logged and released.
    bool RefuseUnavailable(const char* request, CAcpBuf* message);
    void RefuseLogLevel();
    // The user's rights as users grants them to its id now: its group's
    // authorities and session classes. The reason users no longer admits a
    // logged-on id ("id removed", "disabled", "group removed": a group the
    // user had is gone), else null. The logon and every reload take them
    // here.
    const char* TakeConfiguredRights(const CUserCfg& users);
    void LogOffRevoked(const char* reason);
    void DropHiddenSessions();
    void StoreAuthorities(bool config, bool manage, bool use, bool logoff, bool respond, bool readOnly,
                          std::vector<std::string> classes, int classCount);
    // After a refused telnet logon: client state 3, no user record, no
    // authorities, ready for the next logon request.
    void AwaitNextLogon();
    void SendClientMessage(uint32_t number, const std::string& text);
    bool GetClientAddress(uint32_t& address, std::string& text) const;
    // The throttle's keys of a logon for userId from this connection.
    CLogonThrottle::Keys LogonKeys(const std::string& userId);
    // The source the lines of a connection without a logon count under
    // (log/log_line_limiter.h): its source for logs (svrcom/client_source.h);
    // empty once the user has logged on, whose lines are never limited.
    std::string StrangerSource() const;
    // The source a refusal line names.
    const char* RefusalSource() const { return m_strSource.empty() ? "unknown" : m_strSource.c_str(); }
    void RunLoginRequest(uint32_t messageId, CAcpBuf* request);
    // Runs the try whose turn came, and reports its answer to the throttle.
    void RunLogonTry(uint32_t messageId, CAcpBuf* request);
    // The try of this connection leaves its source's line unanswered (the
    // connection ended, or the refusal tested no password).
    void LeaveLogonLine();
    // A logon request on a connection that has one already: refused without
    // a password test; past three the connection is closed.
    void RefuseRedundantLogon(uint32_t hAcp);
    // A try of a paced id beyond its waiting tries: "not authorized" at
    // once, its password not checked.
    void RefuseUncheckedLogon(uint32_t hAcp, const CLogonThrottle::Keys& keys);
    // Keeps a failure's answer, and the explanations that go before it,
    // until its delay has run (the user's thread).
    void HoldLogonAnswer(CAcpBuf* response, uint32_t hAcpLogin, std::chrono::milliseconds delay,
                         std::vector<std::pair<uint32_t, std::string>> explanations);
    // Client messages that explain a refusal (trace level), to this
    // connection.
    void SendExplanations(std::vector<std::pair<uint32_t, std::string>> explanations);
    // Sends the held answer (when its connection is still there).
    void SendHeldLogonAnswer();
    // The line that userId's logons are now paced (within its failed
    // logons' budget).
    void NotePacingBegan(const std::string& userId);

    uint32_t m_hUser = 0;
    std::atomic<uint32_t> m_nClientVersion{0};
    int m_eClientType = 0;
    // Set on the user's thread at logon and read by the manager's dump of
    // every user on another.
    std::atomic<uint32_t> m_nOemCP{0};
    std::atomic<uint32_t> m_nACP{0};
    std::atomic<uint32_t> m_dwLCID{0};
    std::atomic<CUserThread*> m_pUserThread{nullptr};
    std::shared_ptr<kvn::MessageQueue> m_threadQueue;
    kvn::Clock* m_pClock = nullptr;
    mutable std::mutex m_csHandler; // guards m_pClientCommHandler
    CClientCommHandler* m_pClientCommHandler = nullptr;
    std::atomic<int> m_eLastCondition{USER_COND_NEW};
    std::atomic<int> m_eState{USER_STATE_CREATED};
    std::atomic<int> m_eClientState{0};
    std::atomic<bool> m_bShutSystem{false};
    std::atomic<bool> m_bLogoffStarted{false};
    std::atomic<bool> m_bConnectAccepted{false};
    std::atomic<bool> m_bSvrStatusDisplay{false};
    std::atomic<bool> m_bScrStatusDisplay{false};
    mutable std::mutex m_csUserInfo; // guards m_UserInfo and the two times
    CUserInfo m_UserInfo;
    // The group's authorities: the connection's reader and the managers'
    // threads read them while a reload may change them.
    std::atomic<bool> m_bConfigAuthority{false};
    std::atomic<bool> m_bManageScripts{false};
    std::atomic<bool> m_bUseScripts{false};
    std::atomic<bool> m_bLogoffUsers{false};
    std::atomic<bool> m_bReadOnly{false};
    std::atomic<bool> m_bRespondToMessages{false};
    mutable std::mutex m_csRights; // guards the session classes
    int m_nSessionClasses = 0;
    std::vector<std::string> m_listSessionClasses;
    bool m_bFileRefusalSent = false;
    std::string m_hszConnectionInfo;
    std::string m_strSource; // where the connection comes from, for logs and the lines' limit
    // The connection as the log sees it (null without a handler); the
    // logon marks it logged on.
    std::shared_ptr<kvn::LogConnection> m_logConnection;
    double m_timeOfConnection = 0;
    double m_timeOfLogoff = 0;
    std::chrono::steady_clock::time_point m_logoffClock{};
    std::atomic<uint32_t> m_hAcpSesLst{0}; // the dump reads it on another thread
    uint32_t m_hAcpUsrLst = 0;
    std::atomic<uint32_t> m_nTimerID{0}; // the user's thread writes it
    // The logon request waiting for its turn (a copy of its own), and the
    // try's place in its source's line (the user's thread).
    CAcpBuf* m_pHeldLogin = nullptr;
    uint32_t m_nHeldLoginId = 0;
    uint32_t m_nHeldLoginTimer = 0;
    std::optional<CLogonThrottle::Ticket> m_logonTicket;
    CLogonThrottle::Keys m_logonKeys;
    // A failure's answer waiting for its delay (the user's thread).
    CAcpBuf* m_pHeldAnswer = nullptr;
    uint32_t m_hHeldAnswerAcp = 0;
    uint32_t m_nHeldAnswerTimer = 0;
    // The refusal's explanations (message number, text) of the try under
    // way, then of the held answer (the user's thread).
    std::vector<std::pair<uint32_t, std::string>> m_heldExplanations;
    std::vector<std::pair<uint32_t, std::string>> m_answerExplanations;
    bool m_bRunningLogonTry = false;
    // The accepted logon the user was made of, until AcceptLogon takes it.
    std::unique_ptr<CAcceptedLogon> m_pAccepted;
    std::atomic<bool> m_bAcceptPending{false};
    bool m_bMadeOfAcceptedLogon = false; // set at creation
    int m_nRedundantLogons = 0;
    // Set once a logon was authorized; read by the manager's thread.
    std::atomic<bool> m_bLoggedOnOnce{false};
    std::atomic<bool> m_bInUserHandleList{false}; // JoinUserHandleList's entry is there
    CLogonTry* m_pLogonTry = nullptr;   // user thread: the try under way
    std::string m_strFailedLogonKey;    // user thread: the id tried, once known; else empty
    int m_nPendingTicks = 0; // CheckUsers ticks seen before the bind
    std::list<SessionInfo> m_listSessionInfo;
    mutable std::mutex m_csSessionInfo;
};

// Texts of the users component.
std::string UpperCase(std::string text);
// The server name of the active system configuration (empty when none).
std::string ServerNameForUsers();
// The script-start text split into the script's name (".rex" added when it
// has no extension) and its parameters.
void SplitScriptText(const std::string& text, std::string& name, std::string& parameters);
// The server's own configuration file of a transfer kind (1 kvuser.dat, 2
// kvserver.dat); empty for any other kind.
std::string ConfigFileOfKind(uint32_t kind);
// Message 8702 filled with the server name and the seconds.
std::string DisconnectWarningText(const std::string& serverName, int seconds);
// Equal texts, compared in time that does not depend on where they differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b);
// User handles start at 1 again (the manager's end).
void ResetLastUserHandle();
// The next user handle, for a logon tried before its connection has a user.
uint32_t ReserveUserHandle();
// The name of a client state ("KV_CONNECTNOTREADY" ...), unknown for a value
// out of range.
const char* ClientStateName(int state, const char* unknown = nullptr);
