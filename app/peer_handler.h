#pragma once
// CPeerHandler: one TCP link to a family peer or a foreign program. It owns
// the link's device, a to-peer thread that carries its start and stop, and a
// from-peer thread that reads records and acts on them. It keeps the scripts
// bound to the link, the requests waiting for a record, the records nobody
// waited for and the tokens of replies that found no receiver.
//
// Threads: the application manager's thread creates, starts, stops and
// deletes a handler and writes every record but ID records; the from-peer
// thread reads, writes ID records, and changes the lists only under their
// locks. Each record is written whole under m_csWrite.
#include "basui/kvn_thread.h"
#include "peer/peer_handler_info.h"
#include "platform/event.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

class CDeviceTcpip;
class CPeerHandler;
namespace kvn {
class Clock;
}

// One script bound to a handler.
struct REXXPEERINFO {
    CRexx* pRexx = nullptr;
    CPeerHandlerInfo* pCurrentPeerInfo = nullptr; // the script's request in progress, not owned
    std::shared_ptr<kvn::MessageQueue> pRexxThread;
    int32_t nState = 1;   // 1 added, 2 bound, 3 detaching
    int32_t nContext = 1; // 1 bound, 2 awaiting a reply, 3 receiving
};

enum : uint32_t {
    PEER_TOPEER_BIT = 0x20000,
    PEER_FROMPEER_BIT = 0x40000,
    PEER_BOTH_BITS = 0x60000,
};

enum : int32_t {
    PEER_STATE_CREATED = 1,
    PEER_STATE_THREADS = 2,
    PEER_STATE_RUNNING = 3,
    PEER_STATE_CLOSING = 4,
    PEER_STATE_SHUTTING = 5,
};

// At most this many kept records and dead tokens per link; beyond it the
// link ends.
inline constexpr size_t kMaxKeptRecords = 1000;
// A half-read record is cancelled after this long.
inline constexpr std::chrono::seconds kReadHealthLimit{10};

class CToPeerThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CToPeerThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CToPeerThread() = default;
    CPeerHandler* m_pHandler = nullptr;

    void OnDestroy(uintptr_t, intptr_t);
    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t, intptr_t);
    void OnShutNotify(uintptr_t, intptr_t);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CFromPeerThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CFromPeerThread)

public:
    CFromPeerThread() = default;
    CPeerHandler* m_pHandler = nullptr;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

private:
    void ReadLoop(CPeerHandler& handler);
};

class CPeerHandler {
public:
    // Takes the request's device (when any) and copies the request.
    explicit CPeerHandler(const CPeerHandlerInfo& request, kvn::Clock* clock = nullptr);
    ~CPeerHandler();
    CPeerHandler(const CPeerHandler&) = delete;
    CPeerHandler& operator=(const CPeerHandler&) = delete;

    // The id a bind notice names the handler by (never one of the KV_ kinds).
    uint32_t GetId() const { return m_nId; }

    // ---- The manager's thread ----
    bool Init() { return true; }
    bool InitSystem();
    bool ShutSystem();
    bool InitNotify(uint32_t bit, bool result);
    // A thread bit, or a script (CRexx*) whose entry goes.
    bool ShutNotify(uintptr_t bitOrScript, bool result);
    // Makes the outbound connection (off the manager's thread when the
    // caller wishes: it touches only the handler's device and copy). A
    // ShutSystem cancels a connect under way, so the stop never waits for
    // the connect's limit.
    bool Connect(int limitMs);
    bool SendIdRecord(const CPeerHandlerInfo* request, bool replyWanted);
    bool SendDataRecord(CPeerHandlerInfo& request);
    bool StartScript(const std::string& command, uint64_t token, int32_t replyLength);
    REXXPEERINFO* AddRexx(const CPeerHandlerInfo& request);
    bool RemoveRexx(CRexx* script);
    bool BindRexx(CPeerHandlerInfo& request);
    bool DetachAllRexx();
    bool DetachRexx(CRexx* script);
    bool DetachPeerHndlrNotify(CRexx* script);
    bool CancelRcv(CPeerHandlerInfo& request);
    // Clears the request as the current one of its script's entry.
    bool ClearCurrentPeerInfo(const CPeerHandlerInfo& request);
    // Every 10 s: cancels a half-read record that has waited 10 s or more,
    // and ends an inbound family link that has sent no identification
    // record within its limit.
    void CheckReadThreadHealth();
    // An inbound family link: its identification record is due within
    // seconds from now.
    void LimitIdWait(int seconds);
    bool HasBoundScripts();
    // The newest bound entry's current request, taken from it (null when
    // none); the request gets the copy's result.
    CPeerHandlerInfo* TakeNewestCurrentRequest();
    // The first bound entry: state 2, its current request gets the copy's
    // result and is returned (null when none).
    CPeerHandlerInfo* BindFirstEntry();
    // Scripts bound to the link.
    size_t BoundScriptCount();
    // The script's entry gets the context (2 awaiting a reply, 3 receiving).
    bool SetRexxContext(CRexx* script, int32_t context);
    // A close: the script's entry goes to state 3 and the script is asked to
    // let the handler go; false when it could not be asked (the entry went).
    bool DetachRexxForClose(CRexx* script);

    // ---- The from-peer thread ----
    bool ProcessPeerData(std::span<const uint8_t> record);
    bool ProcessLinkid(const std::string& linkId);

    // ---- Lists (any thread, under the waiting lock) ----
    bool AddWaitingPeerInfo(CPeerHandlerInfo* request);
    bool RemoveWaitingPeerInfo(CPeerHandlerInfo* request);
    CPeerHandlerInfo* FindWaitingPeerInfo(uint64_t token);
    bool AddDeadMsgToken(uint64_t token);
    bool FindDeadMsgToken(uint64_t token);
    bool AddWaitingMessage(std::vector<uint8_t> record);
    std::vector<uint8_t> ReceiveWaitingMessage();
    size_t WaitingMessageCount();

    // Fields shared as the description of the link says.
    CPeerHandlerInfo& Info() { return *m_pPeerInfo; }
    CDeviceTcpip* Device() { return m_pDevice.get(); }
    int32_t m_nState = PEER_STATE_CREATED;
    std::atomic<bool> m_bShutSystem{false};
    // An outbound connect runs on m_connectThread (joined by the destructor).
    bool m_bConnecting = false;
    std::thread m_connectThread;
    std::atomic<bool> m_bConnectNeeded{false};
    // The script's open that made this link, until it is answered (its
    // identity only; the manager's thread).
    const CPeerHandlerInfo* m_pOpenRequest = nullptr;
    std::atomic<bool> m_bAwaitingId{false};
    std::atomic<bool> m_bScriptStarterPeer{false};
    std::atomic<bool> m_bGatewayPeer{false};
    bool m_bAsciiData = false;  // from-peer thread
    bool m_bFormatKnown = false; // from-peer thread
    kvn::Event m_evWaitForConnect{true, false};
    CToPeerThread* m_pToPeerThread = nullptr;
    CFromPeerThread* m_pFromPeerThread = nullptr;
    // The to-peer thread deletes itself when it ends, possibly before its
    // end notice reaches the manager's thread: posts go through its queue.
    std::shared_ptr<kvn::MessageQueue> m_toPeerQueue;

    // Read-health fields, under m_csRead.
    std::mutex m_csRead;
    std::chrono::steady_clock::time_point m_tReadStart;
    bool m_bReadInProgress = false;
    bool m_bReadTimedOut = false;
    std::chrono::steady_clock::time_point Now() const;

    // The kept records and dead tokens reached their limit: the link ends.
    std::atomic<bool> m_bTooManyKept{false};
    // The from-peer thread has read an identification record.
    std::atomic<bool> m_bIdReceived{false};

private:
    friend class CFromPeerThread;
    bool Enable();
    bool Run();
    void Destroy();
    bool SendPeerData(const std::vector<uint8_t>& record, CRexx* script);
    bool SendNonZoPeerData(std::string_view data);
    // A request waits for the token and its script is bound with it as the
    // current request: takes it off the waiting list and the entry.
    CPeerHandlerInfo* ClaimWaitingRequest(uint64_t token, REXXPEERINFO** entry);
    void DeliverData(uint64_t token, const std::string& data, uint16_t replyLength, uint64_t recordToken);
    void DeliverReply(uint64_t token, const std::string& data, uint16_t replyLength, bool error);
    void TerminatePeerOperation(REXXPEERINFO& entry);
    std::string PeerName() const;

    const uint32_t m_nId;
    kvn::Clock* m_pClock;
    std::unique_ptr<CPeerHandlerInfo> m_pPeerInfo;
    std::unique_ptr<CDeviceTcpip> m_pDevice;
    uint32_t m_dwComponentStateFlags = 0;
    bool m_bDestroyed = false;
    // The manager's thread: when the identification record is due.
    std::optional<std::chrono::steady_clock::time_point> m_tIdDue;
    int m_nIdLimitSeconds = 0;
    std::mutex m_csWrite;
    // The device of a connect under way, and the stop's cancel of it.
    std::mutex m_csConnect;
    CDeviceTcpip* m_pConnectingDevice = nullptr;
    bool m_bConnectCancelled = false;
    std::recursive_mutex m_csRexx; // bound scripts and the hand-over of received data
    std::list<REXXPEERINFO> m_listRexxPeerInfo;
    std::mutex m_csWaiting;
    std::deque<std::vector<uint8_t>> m_listWaitingMessages;
    std::list<CPeerHandlerInfo*> m_listWaitingPeerInfo;
    std::deque<uint64_t> m_listDeadMsgTokens;
};
