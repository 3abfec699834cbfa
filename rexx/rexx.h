#pragma once
// CRexx: one running REXX script. It lives on its own message thread
// (CRexxThread), where every notice meant for the script arrives; a worker
// thread (CRexxScriptThread) runs the program in the interpreter.
//
// Start: the manager's StartScript calls Init (manager thread) and posts
// ACP_REXX_INITSYSTEM; the script binds its mail handler and voice assistant
// (destination 256) and its REXX console session (host component); when all
// three have bound, the worker runs the program (state 2). The end of the
// program gives state 6, 7 or 8 and the script stays listed; a halt or a
// shut-down gives state 5 first. ShutSystem (server stop, a client's delete,
// the clean-up of ended scripts) detaches every bound part; once each has
// answered, the script destroys itself and the manager deletes it.
//
// Threads: everything runs on the CRexxThread except Init (manager thread)
// and what the worker does. The state, the completion code, the console
// session handle and the shut-down-issued flag are atomics the manager and
// the console read.
#include "host/rexx_console_script.h"
#include "rexx/rexx_bridge.h"
#include "rexx/rexx_mail_binder.h"
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_script_locks.h"
#include "rexx/rexx_script_queues.h"
#include "rexx/rexx_script_request.h"
#include "server/rexx_script_info.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CAcpBuf;
class CPeerHandler;
class CPeerHandlerInfo;
class CRexxPeers;
class CDeviceRexx;
class CRexxTrapStatus;
class CTrapHandlerRef;
class CTrapRequest;
class CTrapResponse;
class CEmulRexx;
class CRexxSession;
class CRexxThread;
class CRexxScriptThread;
class CRexxScriptState;
class IHostSession;

namespace kvn {
class Clock;
class MessageQueue;
}

// Script states (sent to clients, reported by KVN_WHOIS).
enum : int {
    REXX_STATE_DETACHED = 0,
    REXX_STATE_STARTING = 1,
    REXX_STATE_RUNNING = 2,
    REXX_STATE_STOPPING = 5,
    REXX_STATE_HALTED = 6,
    REXX_STATE_DONE = 7,
    REXX_STATE_FAILED = 8,
};

// Completion codes the system gives (the interpreter gives the others).
enum : int32_t {
    REXX_CC_NOT_FOUND = -3,   // a refused or missing program
    REXX_CC_HALTED = -4,      // did not end within 10 s of a halt
    REXX_CC_NOT_READY = -5,   // interpreter not ready, or no bindings
};

// "The following script did not successfuly start: %1", told to the user
// whose start failed.
inline constexpr uint32_t kScriptStartFailedMessage = 10206;
// Tells the user whose client asked for a start (its handle hUser; 0: no
// user's, nothing is told) that it failed: "<name>: <reason>" as %1.
void TellScriptStartFailed(const std::string& owner, uint32_t hUser, const std::string& name, const char* reason);

// Status update codes of NotifyUsers.
enum : uint32_t {
    REXX_UPDATE_RUNNING = 1,
    REXX_UPDATE_DETACHED = 2,
    REXX_UPDATE_STOPPING = 3,
};

class CRexx final : public IRexxConsoleScript, public IRexxRunTime {
public:
    static constexpr uint32_t kExpectedBindMask = 0x102802;
    static constexpr uint32_t kPartsBeforeStart = KV_VOICE_ASST | KV_EMUL_REXX | KV_MAIL_HANDLER;
    static constexpr uint32_t kSlowShutdownMs = 10000;
    static constexpr uint32_t kDestroyWaitMs = 3000;

    // bridge: the manager's bound entries (copied); clock: the thread's
    // timers (null: steady).
    CRexx(const RexxBridgeEntries& bridge, kvn::Clock* clock);
    ~CRexx() override;
    CRexx(const CRexx&) = delete;
    CRexx& operator=(const CRexx&) = delete;

    // Whether the users component runs (status notices go to it only
    // then); tests replace it.
    using UserMgrRunning = bool (*)();
    static void SetUserMgrRunning(UserMgrRunning check);

    // ---- Manager thread ----
    // Takes the info, creates and resumes the script's thread; false when
    // the thread cannot be made (the info is then the caller's again).
    bool Init(std::unique_ptr<CRexxScriptInfo>& info);
    void SetScriptHandle(int32_t handle) { m_hScript = handle; }
    bool IsShutSystemIssued() const;
    // Marks the script as told to shut down; the previous IsShutSystemIssued.
    bool SetShutSystemIssued();

    // ---- Any thread ----
    bool PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;
    int GetScriptState() const override { return m_nState.load(); }
    std::string GetProgramName() const override;
    std::string GetScriptName() const override { return m_strDisplayName; }
    int GetScriptNumber() const override { return m_hScript; }
    // The console's reader: the screen is clear (ends a KVN_CLS wait only).
    bool SignalRequestor() override;
    int32_t GetScriptHandle() const { return m_hScript; }
    const std::string& GetDisplayName() const { return m_strDisplayName; }
    int32_t GetConsoleSession() const { return m_hConsoleSession.load(); }
    int32_t GetCompletionCode() const { return m_lCompletionCode.load(); }
    // The worker thread refused the program's name (a path, or too long):
    // the script never ran.
    void MarkProgramRefused() { m_bProgramRefused = true; }
    // The info (the start and end times are written by the worker).
    const CRexxScriptInfo& GetInfo() const { return *m_pInfo; }
    double GetEndTime() const;
    // The info's start and end times.
    std::pair<double, double> GetTimes() const;
    bool IsShutdownPending() const override;
    // Waits (at most ms) until the script's thread has ended.
    bool WaitEnded(uint32_t ms) const;
    // The console's device while the console is bound, else null.
    CDeviceRexx* GetDeviceRexx() const { return m_pDeviceRexx.load(); }

    // The script's request (created with the script, shared with its worker).
    CScriptRequest& GetScriptRequest() override { return *m_pRequest; }
    const std::shared_ptr<CScriptRequest>& ScriptRequest() const { return m_pRequest; }
    std::string GetOwner() const override;
    bool ActsWithConfigAuthority() const override { return ConfigAuthorityRefusal() == nullptr; }

    // ---- The worker (the interpreter's thread): console and programs ----
    bool KvnSay(const char* text) override;
    bool KvnApiSay(const char* text) override;
    bool KvnPull(char* buffer, size_t size) override;
    int KvnKbHit() override;
    int KvnCls() override;
    bool KvnSuspend(long ms) override;
    int KvnAnsi(char option) override;
    bool StartProgram(const std::string& program, const std::string& parameters) override;
    int StopProgram(int handle) override;
    bool FindScriptFacts(int handle, RexxScriptFacts& facts) const override;
    // ---- The worker: mail, pager, time and Message Collector (rexx_mail.cpp) ----
    int32_t KvnSendEMail(const char* server, const char* from, const char* to, const char* cc, const char* bcc,
                         const char* subject, const char* data) override;
    int32_t KvnSendMessage(const char* server, const char* text) override;
    int32_t KvnSendRPage(const char* server, const char* pagerId, const char* message) override;
    int32_t KvnGetGmt(const char* server, char* buffer, int size) override;

    // ---- The worker: prompts, script messages, the Message Collector (rexx_message.cpp) ----
    bool IsUserMgrRunning() const override;
    std::string KvnPrompt(const std::string& text, int32_t timeout, bool operators,
                          const std::string& targetUser) override;
    bool KvnMessage(uint32_t kind, const std::string& text, int32_t value) override;
    int GetMcPort() const override;
    void GetMcLastMessage(int& number, int64_t& time, std::string& text) const override;
    // KVN_GETENV and KVN_SETENV on the loaded server configuration.
    bool GetSetting(const std::string& name, std::string& value) const override;
    bool MoveTimeAcqCall(int days, int hours) override;
    // The user password functions (rexx_user.cpp).
    bool FindConfiguredUser(const std::string& userId, std::string& group) const override;
    int SetKvnPassword(const std::string& userId, const std::string* oldPassword,
                       const std::string& newPassword) override;
    int SetSystemPassword(const std::string& userId, const std::string* oldPassword,
                          const std::string& newPassword) override;
    void ControlModemListeners(bool start) override;
    // The script's message thread (the reply address of prompts), 0 when gone.
    uint32_t ScriptThreadId() const;
    // Whether the users component runs (SetUserMgrRunning's check).
    static bool IsUserMgrUp();

    // ---- The worker: locks and queues (rexx_locks_queues.cpp) ----
    int KvnLock(const std::string& name, int32_t timeoutMs) override;
    int KvnUnLock(const std::string& name) override;
    int KvnRxqueueGet(std::string& name) override;
    int KvnRxqueueSet(const std::string& name, std::string& previous) override;
    int KvnRxqueueCreate(const std::string& name, std::string& actual) override;
    int KvnRxqueueDelete(const std::string& name) override;
    int KvnRxqueueExists(const std::string& name) override;
    int KvnRxqueuePurge(const std::string& name) override;
    int KvnRxqueueExternal(const std::string& name) override;
    // Every lock the script holds given back (DestroyLocks at the
    // program's end: later claims are refused), every lock wait ended
    // (CancelLocks at a halt). Any thread.
    void DestroyLocks();
    void CancelLocks();
    // Whether the queue is this script's current queue (any thread).
    bool IsCurrentRexxQueue(const CRexxQueue& queue) const;
    // The script's held locks and queues (made by Init).
    const std::shared_ptr<CRexxScriptLocks>& ScriptLocks() const { return m_pLocks; }
    const std::shared_ptr<CRexxScriptQueues>& ScriptQueues() const { return m_pQueues; }

    // The script's thread: a prompt's answer (released here) ends a
    // pending prompt wait with its text (the request's TakeText).
    bool GetResponseFromKvnPrompt(CAcpBuf* message);
    // What KVN_WHOIS and KVN_GETOWNER read of this script (any thread,
    // under the manager's script-list lock).
    void FillScriptFacts(RexxScriptFacts& facts) const;
    // Test seam: the device of a console that is not a CEmulRexx.
    using ConsoleDeviceFinder = CDeviceRexx* (*)(IRexxBinder* console);
    static void SetConsoleDeviceFinder(ConsoleDeviceFinder finder);

    // ---- The worker: the script's host session (rexx_select.cpp) ----
    int KvnSelect(const std::string& name) override;
    int KvnSend(const std::string& sessionName, const std::string& keys) override;
    std::shared_ptr<IRexxHostSession> GetSelectedSession() override;
    int KvnTelnet(int operation, const std::string& host, int port, const std::string& keyword,
                  const std::string& value, std::string* answer) override;
    int32_t GetLastTelnetError() const override { return m_lLastTelnetError.load(); }
    void StoreLastTelnetError(int32_t code) override { m_lLastTelnetError = code; }
    // The script's serial device (rexx_comm_device.cpp): kept by the state
    // the worker shares, made on first use, deleted when the program returns.
    CDeviceSerial* GetCommDevice() override;
    std::shared_ptr<CRexxPoolInfo> GetRexxPoolInfo() override;
    // A 3270 key string through the script's thread: 0 all sent, 1 not.
    int KvnSend3270(const std::string& keys);
    bool IsSessionSelected() const;
    // Test seams: how a session is found by name (null: the host
    // manager's), and whether an owner may select a session of a class
    // (null: the users component decides).
    using SessionFinder = std::shared_ptr<IHostSession> (*)(const std::string& name);
    static void SetSessionFinder(SessionFinder finder);
    using SessionAuthorizer = bool (*)(const std::string& owner, IHostSession& session);
    static void SetSessionAuthorizer(SessionAuthorizer authorizer);

    // ---- The worker: peer links (rexx_peer.cpp) ----
    int32_t KvnPeerOpen(const std::string& linkId, const std::string& host, uint32_t port) override;
    int32_t KvnPeerClose(const std::string& linkId) override;
    int32_t KvnPeerSend(const std::string& linkId, const std::string& type, const std::string& data) override;
    int32_t KvnPeerRcv(const std::string& linkId, int32_t timeoutSec, std::string& reply) override;
    int32_t KvnPeerSendRcv(const std::string& linkId, const std::string& type, int32_t replyLength,
                           const std::string& data, int32_t timeoutSec, std::string& reply) override;
    int32_t KvnPeerQuery(const std::string& keyword, const std::string& param, std::string& answer) override;
    int32_t GetLastPeerError() const override;
    void StoreLastPeerError(int32_t code) override;
    // The script's thread: the application manager's answers (request,
    // success), a peer handler's bind, its detach notice and its request to
    // let it go, and the release of every handler at the program's end.
    void PeerNotify(uint32_t messageId, uintptr_t request, bool ok);
    void PeerCancelNotify(uint32_t messageId, uintptr_t request);
    bool AddPeerHandler(CPeerHandlerInfo& request);
    bool RemovePeerHandler(CPeerHandler* handler);
    bool RemovePeerHandlerById(uint32_t handlerId);
    bool DetachPeerHndlr(uintptr_t handler);
    void DetachPeerHandlers();
    size_t PeerHandlerCount() const;
    const std::shared_ptr<CRexxPeers>& Peers() const { return m_pPeers; }

    // ---- The script's thread (CRexxThread) ----
    bool InitSystem();
    bool BindRexxNotify(uintptr_t object, intptr_t success);
    bool InitNotify(uint32_t component, bool success);
    bool ShutSystem();
    bool ShutNotify(uint32_t component, bool result);
    bool DetachRexxNotify(uint32_t component, intptr_t result);
    bool HaltScript();
    bool TraceScript();
    bool RestartScript(uint32_t userHandle);
    void Timer(uint32_t timerId);
    bool Destroy();
    // The notification component wants the mail handler back
    // (ACP_REXX_DETACHMAILHNDLR): a running exchange is cancelled and the
    // handler goes back at the end of its bracket, else at once.
    bool DetachMailHandler(uintptr_t handler, intptr_t script);
    // The voice assistant goes away (ACP_REXX_DETACHVOICEASST); answered
    // with ACP_VOICEASST_DETACHVOICEASSTNOTIFY in every case.
    bool DetachVoiceAsst(uintptr_t component, intptr_t result);
    // The host session selection (rexx_select.cpp): ACP_REXX_SELECTSESSION
    // (code 2 select, 3 select for a send, 17 release the send's session),
    // its answers from the host component, the session's going away, the
    // 3270 send and the telnet requests.
    void SelectSession(uint32_t code);
    void SelectSessionNotify(uintptr_t session, bool ok);
    void BindRexxSessionNotify(uintptr_t object, intptr_t value);
    void DetachRexxSessionNotify(uint32_t component, uintptr_t rexxSession);
    void DetachEmul(uintptr_t session, intptr_t trapHandler);
    // The owner's rights changed (ACP_REXX_RECHECKSESSION): a selected
    // session the owner may no longer see is let go, as by a deselect.
    void RecheckSelection();
    void Send3270();
    void TelnetOperation(uintptr_t request);
    void TelnetOperationNotify(uintptr_t request, intptr_t success);

    // ---- Traps (rexx_trap.cpp) ----
    // The interpreter thread: hands a filled request (code 4, 5 or 8) to the
    // script's thread and waits; the trap's handle, or -1.
    int32_t SetTrapRequest(std::unique_ptr<CTrapRequest> request, uint32_t code);
    bool HasTrapStatus(int32_t hTrap) override;
    bool KvnCheckTrap(int32_t hTrap, long timeoutMs, std::u16string& text) override;
    int KvnClearTrap(int32_t hTrap) override;
    // Set while a trap's add is on its way (the interpreter sets it).
    void SetTrapAddInProgress(bool on) { m_bTrapAddInProgress = on; }
    bool IsTrapAddInProgress() const { return m_bTrapAddInProgress.load(); }
    // The script's thread: ACP_REXX_SETTRAP, ACP_REXX_DELETETRAP and the
    // trap component's answers.
    void SetTrap(uintptr_t request, uint32_t code);
    void DeleteTrap(int32_t hTrap);
    void AddTrapNotify(int32_t hTrap, bool ok);
    void TrapFired(uintptr_t response, bool ok);
    void DeleteTrapNotify(int32_t hTrap, bool ok);
    void BindRequestorNotify(uintptr_t handlerRef, intptr_t hTrap);
    // A script session lets its trap handler go (its release): the
    // statuses become inactive and the handler is told; the session part
    // waits for its answer.
    void ReleaseTrapHandler(const std::shared_ptr<CTrapHandlerRef>& handler);
    // A script session's host session went away: the statuses its handler
    // holds are orphaned.
    void OrphanTrapStatuses(const std::shared_ptr<CTrapHandlerRef>& handler);
    // Trap-status list operations (any thread; they take the lock).
    bool AddTrapStatus(std::unique_ptr<CRexxTrapStatus> status);
    bool RemoveTrapStatus(int32_t hTrap);
    int RemoveAllTrapStatus();
    void BindTrapStatus(int32_t hTrap, const std::shared_ptr<CTrapHandlerRef>& handler);
    void SetTrapStatusInactive();
    void KillAsyncTimers();
    // Statuses held, for tests and logs.
    int GetTrapStatusCount() const;

    // ---- The interpreter thread: the mail handler's bracket ----
    // Runs one handler operation inside the bracket; 1 (and the operation
    // not run) when the handler is gone or being taken back.
    int32_t RunMailHandler(const char* requestor, const std::function<int32_t(IRexxMailHandler&)>& operation);
    // begin: 1 skip, 0 go on (handler set); end: 0, or 1 when the handler
    // was given back because the notification component asked for it.
    int SynchronizeMailHandler(bool begin, const char* requestor, IRexxMailHandler** handler = nullptr);
    // A halt (any thread): ends the exchange running or about to begin; the
    // next bracket's exchange runs as usual.
    void CancelMailForHalt();

    void SetScriptState(int state);
    void SetScriptCompletionCode(int32_t code);
    void NotifyUsers(uint32_t code);

    // The worker's side: the thread it runs on and the shared state.
    const std::shared_ptr<CRexxScriptState>& ScriptThreadState() const { return m_pScriptState; }
    const RexxBridgeEntries& Bridge() const { return m_bridge; }
    // Sets the start or end time of the info (worker thread).
    void StampStart();
    void StampEnd();
    // Shows a text on the console's status row (its left part).
    void ShowProgram(const std::string& text);
    // The state text at the right of the console's status row.
    void ShowStatus(const char* text);
    void SetFullPath(const std::string& path);

private:
    bool Enable();
    bool StartScriptThread();
    bool StopScriptThread();
    bool CommonShutNotify1(uint32_t component);
    bool CommonShutNotify2(uint32_t component);
    bool Detach();
    bool Shutdown();
    bool Disable();
    bool AllPartsReleased() const;
    // A binding was refused and every part has answered: the start failed.
    void FailStart();
    // A start that failed (the program not found or refused, the interpreter
    // not ready, a binding refused) is told to the user whose client asked,
    // as message 10206 with "<script>: <reason>".
    void ReportFailedStart();
    // Releases at the program's end (the notification component answers).
    bool DetachMailHandler();
    bool DetachVoiceAsst();
    // Gives the mail handler back (under m_lockMail): the mail part is
    // reported shut and the notification component told.
    bool DetachMailHandlerNotify();
    void ReportStart(bool started);
    void ReportEnd();
    // Host session selection (rexx_select.cpp, the script's thread).
    void EndSelect(bool ok);
    bool IsAuthorizedSession(IHostSession& host);
    // Lets the selected session go when the owner may no longer see it:
    // true when it did.
    bool DropHiddenSelection();
    // A connect of the session to another host or port than its configured
    // ones: allowed for a script without an owner user (the system's) and
    // for one whose owner the active user configuration holds, enabled,
    // with the configuration authority. Each is logged with the script, its
    // owner, the session and the host; a refusal within the owner's budget.
    bool MayConnectElsewhere(const std::string& sessionName, const std::string& host, int port);
    // Why the script may not act with the configuration authority now (its
    // owner not in the active user configuration, disabled, or without the
    // authority), or null when it may (also: no owner user).
    const char* ConfigAuthorityRefusal() const;
    std::shared_ptr<CRexxSession> CurrentSession() const;
    // A script session's release ended: a pending select is bound, a
    // waiting release or select is ended.
    void SessionReleased(const std::shared_ptr<CRexxSession>& session);
    // Forgets sessions no longer held by the host; reports the session part.
    void UpdateSessionPart();
    // Releases every script session (the program's end).
    void ReleaseSessions();
    bool Send3270Step();
    // A tick of the 3270 send's timer: false when the timer is another.
    bool Send3270Tick(uint32_t timerId);
    void EndSend3270(uint32_t result);
    void CancelSend3270();

    const RexxBridgeEntries m_bridge;
    kvn::Clock* const m_pClock;

    std::string m_strDisplayName;
    int32_t m_hScript = -1;
    std::atomic<int32_t> m_hConsoleSession{0};

    // Guards the thread's queue between posting threads and Destroy.
    mutable std::mutex m_lockThread;
    std::shared_ptr<kvn::MessageQueue> m_pRexxQueue;
    // Kept after Destroy: the script is deleted once its thread has ended.
    std::shared_ptr<kvn::MessageQueue> m_pRexxThreadEnd;

    std::unique_ptr<CRexxScriptInfo> m_pInfo;
    mutable std::mutex m_lockTimes; // the info's start and end times and its full path

    // Bound parts (the script's thread). The console's key is what the host
    // component knows it by (its CEmul*).
    CEmulRexx* m_pEmulRexx = nullptr;
    uintptr_t m_pConsoleKey = 0;
    std::atomic<CDeviceRexx*> m_pDeviceRexx{nullptr};
    // The mail handler, its operations, and whether one runs or the
    // notification component asked for it meanwhile: the script's thread
    // and the interpreter thread share them under m_lockMail.
    std::mutex m_lockMail;
    uintptr_t m_pMailHandler = 0;
    IRexxMailHandler* m_pMailHandlerOps = nullptr;
    bool m_bMailBusy = false;
    // A halt cancelled the exchange of the open bracket: its end lets later
    // exchanges (the halt label's) run again.
    bool m_bMailHaltCancel = false;
    bool m_bMailDetachRequested = false;
    uintptr_t m_pVoiceAsst = 0;

    uint32_t m_dwBindBits = 0;
    uint32_t m_dwShutBits = 0;
    uint32_t m_dwAnswered = 0; // parts that answered their bind, either way
    std::atomic<int32_t> m_lCompletionCode{0};
    uint32_t m_nSlowShutdownTimer = 0;

    bool m_bInitSystem = false;
    std::atomic<bool> m_bShutSystem{false};
    std::atomic<bool> m_bProgramRefused{false}; // the worker writes it
    std::atomic<bool> m_bShutSystemDeferred{false};
    std::atomic<bool> m_bShutSystemIssued{false};
    std::atomic<bool> m_bSlowShutdownPending{false};
    bool m_bRexxSessionBound = false;
    bool m_bBindRefused = false;
    bool m_bDestroyed = false;
    std::atomic<int> m_nState{REXX_STATE_STARTING};

    // The host session selection. m_lockSession guards the current session
    // and the name and keys handed to the script's thread; the list (the
    // script's thread) keeps every script session the host may still hold.
    mutable std::mutex m_lockSession;
    std::shared_ptr<CRexxSession> m_pCurrentSession;
    std::atomic<bool> m_bSessionSelected{false};
    std::atomic<bool> m_bSelectInProgress{false};
    std::string m_strSelectName;
    std::string m_strSend3270Request;
    std::vector<std::shared_ptr<CRexxSession>> m_listSessions;
    std::shared_ptr<CRexxSession> m_pDeselecting; // a send's session being released
    uint32_t m_nSelectCode = 0;
    bool m_bSessionsClosing = false;
    // Rechecks of the selection after a change of the owner's rights: a
    // select or send in flight across one checks what it ends with.
    std::atomic<uint32_t> m_nSelectionChecks{0};
    uint32_t m_nSelectionChecksAtSelect = 0; // the script's thread

    // The 3270 send in progress (the script's thread).
    std::string m_strSend3270;
    size_t m_nSend3270Index = 0;
    int m_nSend3270Ticks = 0;
    uint32_t m_nSend3270Timer = 0;
    std::shared_ptr<IHostSession> m_pSend3270Host;
    // Telnet requests in flight: answered by the session, or abandoned by
    // a halted wait (the answer then frees the request).
    struct TelnetPending {
        std::shared_ptr<IHostSession> host;
        bool answered = false;
        bool abandoned = false;
        int code = 0;
    };
    std::mutex m_lockTelnet;
    std::map<const void*, TelnetPending> m_telnetPending;
    std::atomic<int32_t> m_lLastTelnetError{0};

    std::shared_ptr<CRexxScriptState> m_pScriptState;
    std::shared_ptr<kvn::MessageQueue> m_pScriptQueue;
    const std::shared_ptr<CScriptRequest> m_pRequest = std::make_shared<CScriptRequest>();
    // The peer links (rexx_peer.cpp): one request with the application
    // manager at a time.
    const std::shared_ptr<CRexxPeers> m_pPeers;
    int32_t PeerRequest(uint32_t code, uint32_t messageId, std::unique_ptr<CPeerHandlerInfo> info,
                        int32_t timeoutSec, std::string* reply);
    // After the last handler went during a stop: the script ends.
    void PeerReleased();
    // Made by Init (the display name is known then); a KVN_LOCK call keeps
    // its own reference while it waits.
    std::shared_ptr<CRexxScriptLocks> m_pLocks;
    std::shared_ptr<CRexxScriptQueues> m_pQueues;
    // Makes the two above (rexx_locks_queues.cpp).
    void MakeLocksAndQueues();

    // Traps (rexx_trap.cpp). The list and the two handles under
    // m_lockTrapStatus; the interpreter thread never waits holding it.
    CRexxTrapStatus* FindTrapStatus(int32_t hTrap); // under the lock
    bool IsAsyncWtorTimer(uint32_t timerId);
    bool AsyncWtorTimer(uint32_t timerId);
    void KillTimer(uint32_t timerId);
    void EndTrapAdd(uint32_t result, int32_t hTrap);
    std::shared_ptr<kvn::MessageQueue> RexxQueue() const;
    mutable std::mutex m_lockTrapStatus;
    std::vector<std::unique_ptr<CRexxTrapStatus>> m_listTrapStatus;
    int32_t m_hCheckTrap = 0;
    int32_t m_hClearTrap = 0;
    std::atomic<bool> m_bTrapAddInProgress{false};
    // The script's thread: the session and code of the add in flight, and
    // the handler releases not answered yet.
    std::shared_ptr<CRexxSession> m_pTrapSession;
    uint32_t m_nTrapAddCode = 0;
    int m_nTrapReleases = 0;
    // The worker, deleted (joined) by Destroy once it has ended, so the
    // interpreter's per-thread clean-up is over; a worker still running
    // then deletes itself.
    CRexxScriptThread* m_pScriptThread = nullptr;
};
