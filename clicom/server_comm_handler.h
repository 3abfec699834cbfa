#pragma once
// CServerCommHandler: the client's link to one server. It owns the open
// device, a to-server thread (the only writer of the device, owner of the
// link's timers), a from-server thread (the only reader), the pools that
// received messages are copied into, the consoles bound to this server and
// the inactivity time-out.
//
// Everything the server sends passes PostMessageFromServer (from-server
// thread), which routes it by the session half of hAcp: 4092 the client
// manager, 4093 the link itself, 4094 the main window, any other value the
// console bound to that session. Everything sent to the server passes
// PostExtendedMessageToHandler / PostImmediateMessageToHandler (any thread),
// which queue it for the to-server thread.
//
// Threads and locks: life-cycle calls, InitNotify, ShutNotify and the
// console calls come on the client manager's thread; the send paths, the
// timer operations and the delivery of accumulated screens on the to-server
// thread; routing on the from-server thread. The accumulation lock guards the
// screens held back while the pools are full, the console lock the bound
// consoles; the accumulation lock is taken first, never the other way. The
// flags other threads read are atomics; the connect binding is written only
// through its list (CAcpRequestBindList::UpdateRequest).
//
// The transports (TCP/IP, local pipe, serial line, modem) derive from this
// class and name their thread classes (server_transports.h); the conversions
// for older servers are the Upgrade/Downgrade operations.
#include "acp/acp_msg_screen.h"
#include "acp/acp_queue.h"
#include "basui/comm_handler.h"
#include "clicom/link_console.h"
#include "platform/clock.h"
#include "platform/message_queue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class CAcpBuf;
class CAcpRequestBind;
class CAcpRequestBindList;
class CDevice;
class CFromServerThread;
class CServerCommHandler;
class CToServerThread;
struct CKvnThreadClass;

// Starts the console of a select binding (SelectSession). The console
// thread is created suspended, given the link, the server name, the
// session's name and the binding, then resumed; false when it could not be
// started.
using ConsoleStarter = std::function<bool(CServerCommHandler& link, CAcpRequestBind* binding)>;

class CServerCommHandler : public CCommHandler {
public:
    enum : int32_t { // handler states
        HANDLER_CREATED = 1,
        HANDLER_ENABLED = 2,
        HANDLER_RUNNING = 3,
        HANDLER_SUSPENDED = 4,
        HANDLER_DISABLED = 5,
        HANDLER_ERROR = 6,
    };
    enum : int32_t { // thread states
        THREAD_NONE = 1,
        THREAD_CREATED = 2,
        THREAD_CREATING = 3,
        THREAD_RUNNING = 4,
        THREAD_RESUMING = 5,
        THREAD_SUSPENDED = 6,
        THREAD_SUSPENDING = 7,
    };
    enum : uint32_t { // parts of the link that report (kvcid)
        PART_TOSERVER = 1,
        PART_FROMSERVER = 2,
        PART_CONSOLE = 8,
    };
    enum : int32_t { COMM_NORMAL = 1, COMM_DISABLED = 2 };

    // Pools of received messages (element size x count).
    static constexpr std::array<std::array<int32_t, 2>, 4> kFromServerPools{
        {{344, 500}, {4120, 40}, {14424, 40}, {32792, 2}}};
    static constexpr uint32_t kConnectTimeoutMs = 60000;
    // Area a downgraded copy of an outgoing message is built in.
    static constexpr size_t kDowngradeAreaSize = 200000;

    // linkKind: 1 modem, 2 direct serial, 3 TCP/IP, 4 local pipe.
    explicit CServerCommHandler(int32_t linkKind);
    ~CServerCommHandler() override;

    // Set by the client manager before Init.
    void SetDevice(std::unique_ptr<CDevice> device);
    CDevice* GetDevice() const { return m_pDevice.get(); }
    // The main window's connect binding (ACP_REQUEST_CONNECTCLIENT, session
    // handle 4094, object the server's CServerDescriptor) and its list.
    void SetConnectBinding(CAcpRequestBindList* list, CAcpRequestBind* binding);
    CAcpRequestBind* GetConnectBinding() const { return m_pConnectBind; }
    void SetServerName(const std::string& name);
    std::string GetServerName() const;
    // The clock the link's to-server thread runs its timers on (tests: a
    // manual clock); before InitSystem.
    void SetThreadClock(kvn::Clock* clock) { m_pClock = clock; }
    void SetConsoleStarter(ConsoleStarter starter) { m_consoleStarter = std::move(starter); }
    // The starter of links without one of their own (the console's module
    // installs it at start).
    static void SetDefaultConsoleStarter(ConsoleStarter starter);

    // Life cycle.
    virtual bool Init();
    virtual bool Enable(const CKvnThreadClass& toServer, const CKvnThreadClass& fromServer);
    virtual bool Run();
    virtual bool InitSystem();
    virtual bool InitNotify(uint32_t kvcid, bool result);
    virtual bool InitNotify(CLinkConsole* console, bool result);
    virtual bool Shutdown();
    virtual bool Disable();
    virtual bool Suspend();
    virtual bool ShutSystem();
    virtual bool ShutNotify(uint32_t kvcid, bool result);
    virtual bool ShutSystemFromServerThread();
    virtual bool Destroy();
    bool Detach();

    // Sending (any thread). The extended form takes the message in every
    // case: it is released when it cannot be queued.
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override;
    bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override;

    // Consoles.
    bool SelectSession(CAcpRequestBind* binding);
    bool CreateSessionNotify(CLinkConsole* console);
    bool DeselectSession(uint16_t hSession);
    bool BindHostSession(CLinkConsole* console);
    bool DetachHostSession(const LinkConsolePtr& console);
    bool IsOnlyRexxSession(const CLinkConsole* console);
    LinkConsolePtr GetLastRexxSession(const CLinkConsole* console);
    int32_t GetHostSessionCount() const { return m_nHostSessions.load(); }
    size_t GetBoundConsoleCount();
    // The frame window of the first console bound to the session handle
    // (the bound list walked under its lock), or null.
    void* FindConsoleWindow(uint16_t hSession);

    // Inactivity time-out.
    bool SetTimeoutValue(uint32_t minutes);
    bool EnableTimeout(bool enable);
    bool StartTimer();
    bool Start2ndTimer();
    uint32_t GetTimeout() const { return m_nTimeout; }
    uint32_t GetFirstPeriod() const { return m_nFirstPeriod; }
    uint32_t GetSecondPeriod() const { return m_nSecondPeriod; }
    bool IsSecondStage() const { return m_bSecondStage.load(); }

    // To-server thread.
    virtual int PostExtendedMessageToServerExe(CAcpBuf* message);
    virtual int PostImmediateMessageToServerExe(uint32_t messageId, uintptr_t wParam, uintptr_t lParam);
    void OnConnectTimer(uint32_t timerId);
    void OnInactivityTimer(uint32_t timerId);
    void DeliverAccumulatedScreens(uintptr_t wParam);
    // The connect-request timer (to-server thread).
    void StartConnectTimer();
    uint32_t GetConnectTimerId() const { return m_nConnectTimerId.load(); }
    uint32_t GetInactivityTimerId() const { return m_nInactivityTimerId.load(); }
    // One file transfer message sent; a response from the server ends the
    // exchange (request: +1 request; response: +1 response, both cleared at
    // two; refusal from the server: both cleared).
    void CountFileRequest() { ++m_nFileRequests; }
    void CountFileResponse();
    void ClearFileCounters();
    uint16_t GetFileRequestCount() const { return m_nFileRequests.load(); }
    uint16_t GetFileResponseCount() const { return m_nFileResponses.load(); }

    // From-server thread: area holds the received message, header first, and
    // room behind it for an upgrade to grow. 1 delivered, 0 dropped.
    virtual int PostMessageFromServer(std::span<uint8_t> area);
    virtual bool HandleImmediateMessageFromServer(uint32_t messageId, uint32_t hAcp, uint32_t lParam);
    virtual bool HandleExtendedMessageFromServer(uint32_t messageId, CAcpBuf* message);

    // Conversions for older servers (server_comm_convert.cpp), by the
    // server's ACP version (nothing is converted before it is known).
    // False drops the message: it could not be upgraded.
    virtual bool UpgradeMessageFromServer(std::span<uint8_t> area);
    // The message to send (message itself, or a copy built in area), or null.
    virtual CAcpBuf* DowngradeExtendedMessageToServer(CAcpBuf* message, std::span<uint8_t> area);
    virtual bool DowngradeImmediateMessageToServer(uint32_t& messageId, uintptr_t& wParam, uintptr_t& lParam);

    // Transport hooks: the thread classes InitSystem starts and the numbers
    // of the connecting and lost-link messages (by link kind).
    virtual const CKvnThreadClass& ToServerThreadClass() const;
    virtual const CKvnThreadClass& FromServerThreadClass() const;
    uint32_t ConnectingMessageNumber() const;
    uint32_t LostLinkMessageNumber() const;

    // The client manager's thread turns the link threads' and consoles'
    // reports (ACP_SVRHNDLR_*, wParam the link) and ACP_CLIMGR_SHUTSERVER
    // into link calls; false for any other message.
    static bool RelayLinkReport(const kvn::Message& msg);

    // State.
    int32_t GetLinkKind() const { return m_nLinkKind; }
    int32_t GetHandlerId() const { return m_nHandlerId; }
    int32_t GetHandlerState() const { return m_nHandlerState.load(); }
    bool IsClosing() const { return m_bClosing.load(); }
    bool IsCommunicationDisabled() const { return m_nCommState.load() == COMM_DISABLED; }
    void SetDisconnectRequested(bool requested) { m_bDisconnectRequested.store(requested); }
    bool IsDisconnectRequested() const { return m_bDisconnectRequested.load(); }
    bool IsOldServer() const { return m_bOldServer.load(); }
    // Set on the main thread before the logon request is posted.
    void SetOldServer(bool old) { m_bOldServer.store(old); }
    void SetServerAcpVersion(uint32_t version) { m_nServerAcpVersion.store(version); }
    uint32_t GetServerAcpVersion() const { return m_nServerAcpVersion.load(); }
    CAcpQueueSet* GetFromServerQueueSet() const { return m_pFromServerQueueSet.get(); }
    size_t GetAccumulatedCount();
    uint8_t GetLogonType() const { return m_byLogonType.load(); }

protected:
    // Whether the link still knows its reader (client manager's thread).
    bool HasFromServerThread() const { return m_pFromServerThread != nullptr; }

    int32_t m_nLinkKind;

private:
    bool PostToServerThread(uint32_t id, uintptr_t wParam, intptr_t lParam);
    bool WriteToDevice(const uint8_t* data, size_t length, const char* failureText);
    LinkConsolePtr FindConsole(uint16_t hSession);
    bool PostToConsole(uint16_t hSession, uint32_t id, uintptr_t wParam, CAcpBuf* message, uint32_t lParam,
                       const char* lostText);
    int AccumulateScreen(std::span<const uint8_t> image, uint16_t hSession);
    bool ReadyBesideAccumulated(const CAcpQueueSet& set) const;
    bool HandleConnectReady(uint32_t hAcp);
    void LogReceived(std::span<const uint8_t> image, uint32_t msgid, uint32_t hAcp);
    void CloseIfStopped(uint32_t kvcid);

    const int32_t m_nHandlerId;
    std::atomic<uint32_t> m_nServerAcpVersion{0};

    // Timers (to-server thread).
    std::atomic<uint32_t> m_nInactivityTimerId{0};
    std::atomic<uint32_t> m_nConnectTimerId{0};
    // Set on the main thread, read by the to-server thread.
    std::atomic<uint32_t> m_nTimeout{0};
    std::atomic<uint32_t> m_nFirstPeriod{0};
    std::atomic<uint32_t> m_nSecondPeriod{0};
    std::atomic<bool> m_bTimeoutEnabled{false};
    std::atomic<bool> m_bSecondStage{false};
    std::atomic<uint16_t> m_nFileRequests{0};
    std::atomic<uint16_t> m_nFileResponses{0};

    std::atomic<bool> m_bOldServer{false};
    std::atomic<bool> m_bDisconnectRequested{false};
    std::atomic<uint8_t> m_byLogonType{0};

    std::unique_ptr<CAcpQueueSet> m_pFromServerQueueSet;
    std::vector<uint8_t> m_downgradeArea;
    std::vector<uint8_t> m_sendImage; // the to-server thread's write image
    std::unique_ptr<CDevice> m_pDevice;
    kvn::Clock* m_pClock = nullptr;
    ConsoleStarter m_consoleStarter;

    // The threads: the objects end by themselves; the link keeps their
    // queues to post to and forgets the objects when they report their end.
    CToServerThread* m_pToServerThread = nullptr;
    CFromServerThread* m_pFromServerThread = nullptr;
    std::shared_ptr<kvn::MessageQueue> m_toServerQueue;
    std::shared_ptr<kvn::MessageQueue> m_fromServerQueue;
    std::atomic<bool> m_bToServerGone{false};
    std::atomic<bool> m_bFromServerGone{false};

    CAcpRequestBindList* m_pBindList = nullptr;
    CAcpRequestBind* m_pConnectBind = nullptr;
    mutable std::mutex m_nameLock;
    std::string m_strServerName;

    std::atomic<int32_t> m_nHostSessions{0};
    std::mutex m_consoleLock;
    std::vector<LinkConsolePtr> m_boundConsoles; // under m_consoleLock, oldest first

    struct AccumulatedScreen {
        uint16_t hSession;
        CAcpBuf* screen;
    };
    std::mutex m_accumulationLock;
    std::vector<AccumulatedScreen> m_accumulated; // under m_accumulationLock, first accumulated first
    AcpScreenUpdate m_foldScratch; // from-server thread: the screen being folded in

    uint32_t m_nStartedParts = 0;
    uint32_t m_nStoppedParts = 0;
    std::atomic<int32_t> m_nToServerState{THREAD_NONE};
    std::atomic<int32_t> m_nFromServerState{THREAD_NONE};
    std::atomic<int32_t> m_nHandlerState{HANDLER_CREATED};
    std::atomic<int32_t> m_nCommState{COMM_NORMAL};
    std::atomic<bool> m_bClosing{false};
    bool m_bThreadsStopping = false;
    bool m_bShutdownDone = false;
};
