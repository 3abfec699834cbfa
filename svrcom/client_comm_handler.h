#pragma once
// CClientCommHandler: one client connection of the server, whatever its
// transport. It owns the connection's two threads (the to-client thread that
// sends, the from-client thread that reads), binds the connection's user and
// the host sessions the client selected, remembers the client's ACP version
// for the conversions of older clients, and keeps one compiled keyboard map
// per bound session.
//
// Threads:
// - manager thread (client communications, destination 8): every control
//   operation from Init to Destroy except DetachEmulToCli, CheckReadHealth,
//   and the changes of the bound-session list, the compiled maps and the
//   user pointer (under m_lock);
// - reader thread: PostMessageFromClient and the upgrade, which read those
//   three under m_lock;
// - to-client thread: the sends, the downgrades, AddReadOnlyStatus,
//   DetachEmulToCli and the purge of queued screen updates;
// - any thread: PostExtendedMessageToHandler, PostImmediateMessageToHandler.
//
// Screen updates are not queued one by one: each is merged into the
// connection's pending update of its session (CPendingUpdates, under
// m_pendingLock) and released at once; the to-client thread sends the merged
// update when the session's token comes up. Every other message queued
// closes the pending runs first, so no merged update passes it.
//
// Every message queued for the to-client thread is counted against the
// connection's bound (CSendQueueBound, ClientSendLimits): while over it the
// reader waits before its next read; a connection that stays over it too
// long, goes over it before logon, would pass twice it, or whose send makes
// no progress for too long is closed with one warning line.
//
// What others' requests send the connection (notices: message boxes,
// scripts' messages and prompts, log notices) waits in bounds of its own
// (CNoticeBound: one room for users' and scripts' messages, one for the
// server's own notices, one for scripts' prompts, each sender a share) and
// never takes the connection to its send bound: beyond either, the notice
// is refused and its poster decides what that means.
//
// A message that carries the handler carries its IEmulClient base pointer
// (AsParam); the receiver turns it back with FromParam, never by reading the
// integer as a CClientCommHandler*.
#include "basui/acp_typed.h"
#include "basui/comm_handler.h"
#include "host/emul_links.h"
#include "host/input_scheduler.h"
#include "log/log_context.h"
#include "platform/clock.h"
#include "svrcom/acp_wire.h"
#include "svrcom/pending_updates.h"
#include "svrcom/logon_wait_gate.h"
#include "svrcom/notice_bound.h"
#include "svrcom/send_queue_bound.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CAcceptedLogon;
class CAcpBuf;
class CAcpQueueSet;
struct AcpHeader;
class CCompiledKeyboardMap;
class CDevice;
class CEmul;
class CFromClientThread;
class CKvnThread;
class CToClientThread;
class CToHostThread;
class CUserThread;
class IClientUser;
struct CHandOver;
struct CKvnThreadClass;
namespace kvn {
class MessageQueue;
struct Message;
}

// Bits of m_dwComponentStateFlags (also the first argument of InitNotify and
// ShutNotify).
enum : uint32_t {
    CLIHNDLR_PART_EMUL = 4,
    CLIHNDLR_PART_TOCLIENT = 8,
    CLIHNDLR_PART_FROMCLIENT = 16,
    CLIHNDLR_PART_USER = 32,
};

// Handler and thread states (the codes of CBaseMgr).
enum : int {
    CLIHNDLR_STATE_CREATED = 1,
    CLIHNDLR_STATE_ENABLED = 2,
    CLIHNDLR_STATE_RUNNING = 3,
    CLIHNDLR_STATE_ERROR = 6,
    CLIHNDLR_THREAD_ENABLED = 2,
    CLIHNDLR_THREAD_CREATE_FAILED = 3,
    CLIHNDLR_THREAD_RESUMED = 4,
    CLIHNDLR_THREAD_RESUME_FAILED = 5,
};

// High words of the handles the handler makes itself.
inline constexpr uint16_t KV_HACP_DETACH_DESELECT = 0x0FFF;
inline constexpr uint16_t KV_HACP_CONNECTREADY = 0x0FFD;
// Session handle of a request that concerns no session (never routed).
inline constexpr uint16_t KV_HSESSION_NOROUTE = 0x7FFF;
// Key code of the left control modifier: a key mapped to it is not sent.
inline constexpr uint32_t KV_KEY_LEFT_CONTROL_MODIFIER = 0xE102;
// lParam of ACP_CLIHNDLR_SHUTSYSTEM when a poster found the connection's
// queue past twice its bound: the manager's thread logs it and stops it.
inline constexpr intptr_t KV_SHUTSYSTEM_SEND_QUEUE = 2;

class CClientCommHandler : public CCommHandler, public IEmulClient {
public:
    static constexpr size_t kWorkAreaSize = 100000;
    static constexpr int64_t kReadTimeoutSeconds = 20;
    // The stack of each of the connection's two threads: what they hold on
    // it is small, and connections come and go by the thousand.
    static constexpr size_t kConnectionThreadStackSize = 1024 * 1024;

    explicit CClientCommHandler(kvn::Clock& clock = kvn::DefaultClock());
    ~CClientCommHandler() override;

    // The handler as a message parameter, and back.
    uintptr_t AsParam() { return reinterpret_cast<uintptr_t>(static_cast<IEmulClient*>(this)); }
    static CClientCommHandler* FromParam(uintptr_t param);

    // ---- Posting to the to-client thread (any thread) ----
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override;
    bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override;
    bool EnableToClientQueueCleanup(CEmul* session) override;
    std::string GetUserId() const override;

    // ---- Life cycle (manager thread) ----
    virtual bool Init();
    virtual bool Enable(const CKvnThreadClass& toClientClass, const CKvnThreadClass& fromClientClass);
    virtual bool Run();
    virtual bool InitSystem();
    virtual bool BindUser(IClientUser* user);
    virtual bool BindEmul(CEmul* session);
    virtual bool InitNotify(uint32_t part, int result);
    virtual bool ShutSystem();
    // Stops the reader's blocking read. The base only traces; every
    // transport replaces it.
    virtual bool ShutSystemFromClientThread();
    virtual bool Detach();
    virtual bool DetachEmul(CEmul* session);
    virtual bool DetachUser(IClientUser* user);
    virtual bool ShutNotify(uint32_t part, int result);
    virtual bool DetachCommHandlerNotify();
    // Second step of a session detach, on the to-client thread.
    virtual bool DetachEmulToCli(CEmul* session);
    virtual bool DetachEmulNotify(CEmul* session);
    virtual bool Shutdown();
    virtual bool Disable();
    virtual bool Destroy();

    // ---- The connection's user ----
    // A connection gets its user (and the user's thread) when its client
    // first speaks, not when it connects: one that goes without a word costs
    // no user. Reader thread, before it hands on the first bytes read: asks
    // for the user (once) and waits until it is bound; false when the
    // connection ends instead.
    bool WaitForUser();
    // Manager thread (ACP_CLIHNDLR_REQUESTUSER): asks the users component
    // for the connection's user, once, unless the connection ends.
    void RequestUser();

    // ---- A connection handed over with its logon accepted ----
    // Such a handler greets nobody: once both threads run it hands the
    // accepted logon to the users component (ACP_USERMGR_LOGONACCEPTED)
    // instead, and its reader reads what was read past the logon before
    // anything from the device. Set before Init.
    bool IsHandedOver() const { return m_bHandedOver; }
    // Reader thread: moves bytes read before the handler existed into
    // `into`; how many (0 once all are read).
    size_t TakePreRead(std::span<uint8_t> into);

    // ---- Receiving (reader thread) ----
    // Upgrades and routes one received message (the image may change size).
    // 0 when it was dropped.
    virtual int PostMessageFromClient(std::vector<uint8_t>& image);
    virtual bool UpgradeMessageFromClient(std::vector<uint8_t>& image);
    virtual bool HandleImmediateMessageFromClient(uint32_t messageId, uintptr_t wParam, intptr_t lParam);
    virtual bool HandleExtendedMessageFromClient(uint32_t messageId, CAcpBuf* message);
    // Manager thread, every 10 s: cancels a read stalled in mid-message.
    void CheckReadHealth();

    // ---- Waiting for logon (connections from the network) ----
    // Before Init (manager thread): the connection's place among those
    // waiting for logon, held until LoggedOn or the handler's end, and how
    // long it may wait.
    void WaitForLogon(std::unique_ptr<CLogonWaitGate::Place> place, int limitSeconds);
    // The gate's way to close this connection while it waits for logon
    // (manager's thread); false once it logged on or ends already.
    bool CloseToMakeRoom();
    // The connection's logon is being answered (the user's thread): the gate
    // does not close it meanwhile.
    void SetLogonInProgress(bool inProgress);
    // Where the connection comes from (svrcom/client_source.h).
    std::string GetSourceKey();
    // The connection's user has logged on (any thread): it no longer counts.
    void LoggedOn();
    // The connection as the log sees it (log/log_context.h): its source, and
    // whether its user logged on. Made at the first ask, once the device is
    // set; the handler's threads, its user's thread and the managers' loops
    // handling it log under it.
    std::shared_ptr<kvn::LogConnection> LogConnection();
    // Manager thread, every 10 s: ends a connection that has not logged on
    // within its limit (once). True when it did.
    bool CheckLogonWait();
    // The users component (any thread): the connection ends once the next
    // logon answer has been sent.
    void EndAfterLogonAnswer() { m_bEndAfterLogonAnswer.store(true); }
    // To-client thread, after a logon answer went out.
    void LogonAnswerSent();

    // ---- The bound of what waits to be sent ----
    // Manager thread, before InitSystem.
    void SetSendLimits(const ClientSendLimits& limits);
    const ClientSendLimits& GetSendLimits() const { return m_sendLimits; }
    // Bytes queued for the to-client thread and not yet sent or dropped.
    size_t GetSendQueueBytes() const { return m_pSendQueue->Queued(); }
    // Keys this connection has queued for its sessions and not yet handed to
    // their hosts (MAX_QUEUED_KEYS_PER_CONNECTION bounds them).
    const std::shared_ptr<CInputBound>& GetInputBound() const { return m_pInputBound; }
    // Drops what this connection has queued for its bound sessions (or for
    // the one named), with one line per session naming user, session and
    // the number of keys, and why. Any thread; takes m_lock.
    void DropQueuedInput(const char* why, const CEmul* only = nullptr);
    // Reader thread, before each read: true to read on (at once while the
    // queue is below its bound, else once it has fallen below it); false
    // when the connection ends instead (its stop, or a queue over its bound
    // before logon, which is logged here).
    bool WaitForSendRoom();
    // Manager thread, every 10 s: ends a connection whose send has made no
    // progress for CLIENT_SEND_TIMEOUT, that is over its bound before logon
    // or has been over it for CLIENT_SEND_QUEUE_TIMEOUT. True when it did.
    bool CheckSendHealth();
    // Manager thread: a poster found the queue past twice its bound
    // (ACP_CLIHNDLR_SHUTSYSTEM with KV_SHUTSYSTEM_SEND_QUEUE).
    void ShutSystemForSendQueue();
    // Reader thread: a logon request whose user id or password is longer
    // than any logon can have (255 bytes) is answered "not authorized" here
    // and the connection ends after the answer. True when it was one.
    bool RefuseOverlongLogon(const AcpHeader& header, const std::vector<uint8_t>& image);

    // ---- Notices (any thread) ----
    enum class NoticeResult {
        Queued,
        Full,        // the connection has its bound of notices waiting, or its send queue is near its bound
        SenderFull,  // the sender has its bound of notices waiting
        SenderShare, // the sender holds its share of the connection's room
        Gone,        // the connection is ending or takes no such message
    };
    // Queues a message the connection's own requests did not cause, as
    // PostExtendedMessageToHandler (an extended id) or
    // PostImmediateMessageToHandler would; the caller keeps what the
    // message carries unless it was queued.
    NoticeResult PostNoticeToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam,
                                     const NoticeSender& sender);
    // Before the connection's threads run.
    void SetNoticeLimits(const NoticeLimits& limits, NoticeRoom room = NoticeRoom::Others)
    {
        Notices(room).SetLimits(limits);
    }
    size_t GetNoticeCount(NoticeRoom room = NoticeRoom::Others) const { return Notices(room).Count(); }

    // ---- Sending (to-client thread) ----
    // Sends and releases one reference; true when sent.
    virtual bool PostExtendedMessageToClientExe(CAcpBuf* message);
    virtual bool PostImmediateMessageToClientExe(uint32_t messageId, uintptr_t wParam, uintptr_t lParam);
    // The image to send to this client, converted for its version; false
    // when the client must not get the message.
    virtual bool DowngradeExtendedMessageToClient(const CAcpBuf& message, std::vector<uint8_t>& area);
    virtual bool DowngradeImmediateMessageToClient(uint32_t& messageId, uintptr_t& wParam, uintptr_t& lParam);
    // Sets the read-only byte of a session context from the bound user.
    bool AddReadOnlyStatus(CAcpBuf* sessionContext);
    // The merged update of a session's run whose token came up (one
    // reference, to send), or null when nothing is left to send. On the
    // to-client thread only.
    CAcpBuf* TakePendingUpdate(uint32_t hSession, uint32_t run);
    // Drops a session's pending update and what its client was sent (the
    // session's updates were purged or it let the connection go).
    void ForgetPendingUpdates(uint32_t hSession);
    // The telnet front end's thread messages (ACP_TOTELNETCLI_), on the
    // to-client thread. A text message carries an owned std::string* in
    // wParam, which the handler deletes; the base deletes it and drops the
    // message.
    virtual bool HandleTelnetMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam);
    // The front end's texts (ACP_TOTELNETCLI_SENDSTRING, ...SENDMESSAGEPOPUP).
    virtual bool HandleTelnetText(uint32_t messageId, std::unique_ptr<std::string> text);
    static bool CarriesOwnedText(uint32_t messageId);

    // ---- Sessions and keyboard maps ----
    CEmul* FindBoundEmul(uint32_t hAcp);
    // The session bound to hAcp; when there is none, an extended message
    // writes its user's refusal line.
    CEmul* BoundEmulOrRefusal(uint32_t hAcp, bool extended);
    bool AddKeyboardMapping(int hSession, const std::string& sessionName);
    bool RemoveKeyboardMapping(int hSession);
    CCompiledKeyboardMap* FindCompiledKeyboardMap(int hSession);
    // False: the key is dropped; otherwise key is the key to send.
    bool MapKey(int hSession, uint32_t& key);

    // ---- What the transports and the users component set and read ----
    virtual const CKvnThreadClass& GetToClientThreadClass() const;
    virtual const CKvnThreadClass& GetFromClientThreadClass() const;
    int GetConnectionType() const { return m_nConnectionType; }
    CDevice* GetDevice() const { return m_pDevice; }
    std::string GetClientLocation() const;
    void SetClientLocation(const std::string& location);
    std::string GetClientUserID() const;
    // Filled by the users component at logon; used in log lines.
    void SetClientUserID(const std::string& userId);
    int GetClientAcpVersion() const { return m_wire.Version(); }
    // The user's answer to the connect request sets the version again.
    void SetClientAcpVersion(int version) { m_wire.SetVersion(version); }
    bool IsCompressionProposed() const { return m_bCompressionProposed.load(); }
    // A transport that proposes compression from its start (modem, serial).
    void SetCompressionProposed(bool proposed) { m_bCompressionProposed.store(proposed); }
    bool IsShuttingDown() const { return m_bShutSystem.load(); }
    // The connection's ACP framing: its input side is the reader's, its
    // output side the to-client thread's.
    CAcpWire& Wire() { return m_wire; }
    uint32_t GetComponentStateFlags() const;
    int GetHandlerState() const { return m_nHandlerState; }
    int GetEmulRefCnt() const;
    int GetBoundEmulCount() const;
    IClientUser* GetUser() const;
    kvn::Clock& GetClock() const { return m_clock; }
    CAcpQueueSet* GetFromClientQueueSet() const { return m_pFromClientQueueSet.get(); }

    // ---- Read timing (reader thread, under m_lock) ----
    void BeginTimedRead();
    void EndRead();
    // True (once) when the read-health check cancelled the read.
    bool TakeReadTimedOut();

    // Stops the connection's device by connection type (bad header, stalled
    // read); a transport with more to stop replaces it.
    virtual void StopDevice();

    // ACP_REQUEST_DIALBACKCLIENT from the client, on the reader: only a
    // connection that can call its client back acts on it; 1 when handled.
    virtual int HandleDialBackRequest(uint32_t hAcp);

protected:
    // Manager thread, once both of the connection's threads run: what the
    // client is sent first (the ACP greeting; the telnet front end replaces
    // it with its welcome). Not for a connection handed over.
    virtual void ConnectionReady();
    // A transport's constructor from a hand-over, once it took the device:
    // location, log connection, place, version, compression, the bytes read
    // past the logon and the accepted logon.
    void TakeHandOver(CHandOver& handOver);

    // A transport supplies these before Init.
    int m_nConnectionType = 0;
    CDevice* m_pDevice = nullptr;

    // Queues a message for the to-client thread, behind every pending
    // screen update.
    // The untyped post refuses an id with a contract at the to-client thread.
    bool PostToClientThread(uint32_t messageId, uintptr_t wParam, intptr_t lParam);
    bool PostToClientThread(const AcpTypedMessage<CToClientThread>& message);
    bool WriteToDevice(const uint8_t* bytes, size_t count, const char* failureLine);
    // A key for the bound session hAcp names: dropped without a user, for a
    // read-only user, for a session not bound, or when the keyboard map
    // drops it. 1 when posted.
    int RouteInput(uint32_t messageId, uint32_t hAcp, uint32_t lParam);
    // To the bound user's thread; false when none is bound (the caller still
    // owns what the message points to).
    bool RouteToUser(const AcpTypedMessage<CUserThread>& message);

private:
    friend class CToClientThread;
    // Merges a screen update into the session's pending one.
    bool QueueScreenUpdate(CAcpBuf* update);
    std::shared_ptr<kvn::MessageQueue> ToClientQueue() const;
    bool RouteToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam);
    // Posts to the bound session of hAcp; 0 when none is bound (the caller
    // still owns what the message points to).
    int RouteToSession(uint32_t hAcp, const AcpTypedMessage<CToHostThread>& message, bool extended);
    // Queues what the user types (keys, a key string, a telnet operation) for
    // its turn at the bound session of hAcp, counted as that many keys
    // against the connection's bound; while the message would take the
    // connection over it, waits (reader thread) until the sessions have taken
    // enough, the connection or the session stops, or CLIENT_SEND_QUEUE_TIMEOUT
    // passes (then what the connection has queued for the session is dropped,
    // this message with it). 0 when not queued (the caller still owns what
    // the message points to).
    int QueueInputForSession(uint32_t hAcp, const AcpTypedMessage<CToHostThread>& message, size_t keys,
                             bool extended);
    // A client's extended request or response, by its id.
    bool RouteBufferToUser(uint32_t messageId, CAcpBuf* copy);
    // A client's key string (its count in lParam, its body the key codes).
    int RouteInputString(const AcpHeader& header, std::span<const uint8_t> body);
    int RouteExtended(uint32_t messageId, CAcpBuf* copy);
    // A telnet operation the user may not ask for: a read-only user's, or a
    // connect to another host or port than the session's configured ones
    // without the configuration authority (answered to this client alone
    // with a failed connect). True when it was refused; the caller releases
    // the message.
    bool RefuseTelnetOperation(const CAcpBuf& message);
    // The bound user's handle, 0 when none (reader thread).
    uint32_t UserHandle();
    void ReleaseTest();
    // The reader's wait for the user is over: bound, or the connection ends.
    void EndUserWait();
    // Manager thread, once both threads of a handed-over connection run:
    // its accepted logon to the users component, which answers as to
    // RequestUser (ACP_CLIHNDLR_BINDUSER).
    void PostLogonAccepted();
    // Ends the reader wherever it waits: in a read (the transport's cancel)
    // or for its user. The connection's stop follows the reader's end.
    void CancelReader();

    // Counts one message for the queue before it is posted; false when it
    // must not be queued (the connection ends for its queue).
    bool CountQueued(size_t bytes);
    // Posts a message counted by CountQueued, or takes the count back.
    bool PostCounted(kvn::MessageQueue& queue, const kvn::Message& message, size_t bytes);
    // Logs the end of the connection for its queue and closes the count;
    // false (nothing logged) when that was done before. Reader or manager
    // thread.
    bool EndForSendQueue(const std::string& reason);

    kvn::Clock& m_clock;
    // The client's version and the connect request's mark are its atomics.
    CAcpWire m_wire;
    CToClientThread* m_pToClientThread = nullptr;     // manager thread
    CFromClientThread* m_pFromClientThread = nullptr; // manager thread
    std::unique_ptr<CAcpQueueSet> m_pFromClientQueueSet;
    std::string m_strClientUserID;                    // under m_lock
    IClientUser* m_pUser = nullptr;                   // under m_lock
    IClientUser* m_pDetachingUser = nullptr;          // under m_lock
    int m_nEmulRefCnt = 0;                            // under m_lock
    int m_nBoundEmuls = 0;                            // under m_lock
    std::vector<CEmul*> m_listBoundEmuls;             // under m_lock
    uint32_t m_dwComponentStateFlags = 0;             // under m_lock
    bool m_bReaderRunning = false;                    // under m_lock: resumed, no end report yet
    bool m_bWriterRunning = false;                    // under m_lock: resumed, no end report yet
    int m_nToClientThreadStatus = CLIHNDLR_THREAD_CREATE_FAILED;
    int m_nFromClientThreadStatus = CLIHNDLR_THREAD_CREATE_FAILED;
    int m_nHandlerState = CLIHNDLR_STATE_CREATED;
    std::atomic<bool> m_bShutSystem{false};
    // The reader's wait for the user.
    bool m_bUserRequested = false;                    // manager thread
    bool m_bUserPending = false;                      // under m_lock: asked for, not yet answered
    std::mutex m_userWaitLock;
    std::condition_variable m_userWaitCv;
    bool m_bUserWaitOver = false;                     // under m_userWaitLock
    bool m_bReaderCancelled = false;                  // under m_userWaitLock
    // A handed-over connection (set before the threads run): what was read
    // past its logon (the reader's), its accepted logon until posted (the
    // manager thread's).
    bool m_bHandedOver = false;
    std::vector<uint8_t> m_preRead;
    size_t m_preReadAt = 0;
    std::unique_ptr<CAcceptedLogon> m_pAccepted;
    std::atomic<bool> m_bCompressionProposed{false};
    std::string m_strClientLocation;                  // under m_lock
    uint32_t m_dwDialbackDelay = 10000;
    int m_nCompiledMaps = 0;                                              // under m_lock
    std::vector<std::unique_ptr<CCompiledKeyboardMap>> m_listCompiledMaps; // under m_lock
    int m_hLastMappedSession = -1;                                        // under m_lock
    CCompiledKeyboardMap* m_pLastMappedMap = nullptr;                     // under m_lock
    // Waiting for logon, under m_lock: the place, and when the wait ends
    // (on m_clock; none once logged on or ended).
    std::unique_ptr<CLogonWaitGate::Place> m_pLogonWait;
    std::optional<kvn::TimePoint> m_tLogonWaitEnd;
    std::atomic<bool> m_bEndAfterLogonAnswer{false};
    int m_nLogonLimitSeconds = 0;
    // Read timing, under m_lock: start (milliseconds on m_clock), flags.
    int64_t m_tReadStartMs = 0;
    bool m_bReadOutstanding = false;
    bool m_bReadTimedOut = false;
    // A refused key string was logged (once per connection; reader thread).
    bool m_bBadKeyStringLogged = false;
    // A message dropped for want of pool room was logged (once per
    // connection; reader thread).
    bool m_bPoolDropLogged = false;
    // What waits to be sent, shared with the to-client thread; the limits
    // (manager thread, set before the threads run); the start of the write
    // now blocked (milliseconds on m_clock, kNoWrite when none; the
    // to-client thread writes it); the logon (the users component); the
    // connection's end for its queue was logged.
    static constexpr int64_t kNoWrite = INT64_MIN;
    std::shared_ptr<CSendQueueBound> m_pSendQueue;
    const std::shared_ptr<CInputBound> m_pInputBound = std::make_shared<CInputBound>();
    std::shared_ptr<CNoticeBound> m_pNotices = std::make_shared<CNoticeBound>();
    std::shared_ptr<CNoticeBound> m_pServerNotices = std::make_shared<CNoticeBound>(kServerNoticeLimits);
    std::shared_ptr<CNoticeBound> m_pPromptNotices = std::make_shared<CNoticeBound>(kPromptNoticeLimits);
    const std::shared_ptr<CNoticeBound>& NoticeRoomOf(NoticeRoom room) const
    {
        return room == NoticeRoom::Server ? m_pServerNotices : room == NoticeRoom::Prompts ? m_pPromptNotices : m_pNotices;
    }
    CNoticeBound& Notices(NoticeRoom room) const { return *NoticeRoomOf(room); }
    ClientSendLimits m_sendLimits;
    std::atomic<int64_t> m_tWriteStartMs{kNoWrite};
    std::atomic<bool> m_bLoggedOn{false};
    std::shared_ptr<kvn::LogConnection> m_logConnection; // under m_lock
    std::atomic<bool> m_bSendQueueEnded{false};
    // The to-client thread's queue: posts go there from any thread; it
    // outlives the thread object.
    mutable std::mutex m_queueLock;
    std::shared_ptr<kvn::MessageQueue> m_toClientQueue;
    // The queues of the threads that were resumed (the comm manager's
    // thread only).
    std::vector<std::shared_ptr<kvn::MessageQueue>> m_runningQueues;
    // The pending screen updates, per session. Taken after a session's
    // screen lock, before the queue's own lock; never held while calling a
    // session.
    std::mutex m_pendingLock;
    CPendingUpdates m_pending; // under m_pendingLock, but for what was sent
};

// The user id of a thread's connection, or empty when it has none.
inline std::string ClientUserIdOf(const CClientCommHandler* handler)
{
    return handler ? handler->GetClientUserID() : std::string();
}
