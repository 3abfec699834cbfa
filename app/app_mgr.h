#pragma once
// CAppMgr: the application component of kvserver (destination 512,
// component id 0x4000). It owns the listeners of the Alert Adapter and Alert
// Emitter pipes, of the peer port and of the foreign-peer port, and one
// CPeerHandler per peer link. Every request to it arrives on its thread
// (CAppMgrThread) as a posted message; only FindPeerHandler and the link-id
// map are reached from other threads, under m_csLinkIds. The manager is the
// peer-link look-up of scripts from its making to its end.
//
// Start: the component counts as started when the four listener bits
// (0xC00C000) are in, or at once when peers are not switched on. Stop: the
// listeners are cancelled and every handler stopped; the component answers
// (0x4000, 1) once the last of them has reported its end.
#include "peer/peer_links.h"
#include "server/component_mgr.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CA2Handler;
class CAeHandler;
class CDeviceIpc;
class CDeviceTcpip;
class CKvnThread;
class CPeerHandler;
class CConfiguredPeers;
class CPeerHandlerInfo;
class CRexxScriptInfo;
namespace kvn {
class Clock;
}

enum : uint32_t {
    APP_A2_LISTENER_BIT = 0x8000,
    APP_AE_LISTENER_BIT = 0x4000,
    APP_PEER_LISTENER_BIT = 0x4000000,
    APP_NONZO_LISTENER_BIT = 0x8000000,
    APP_ALL_LISTENER_BITS = 0xC00C000,
};

inline constexpr const char* kA2PipeName = "KvA2_PIPE";
inline constexpr const char* kAePipeName = "KvAE_PIPE";
// The read-health timer's period.
inline constexpr uint32_t kReadHealthPeriodMs = 10000;

class CAppMgr : public CComponentMgr, public IPeerLinkLookup {
public:
    explicit CAppMgr(ThreadMode mode = ThreadMode::Own);
    ~CAppMgr() override;

    static CAppMgr* GetAppMgr() { return s_pAppMgr.load(); }

    // Settings for tests: the peer port (0: a port of the system's choice),
    // the foreign-peer port (-1: the server profile's, 0: none, kAnyPort: a
    // port of the system's choice), the clock of the handlers' read-health
    // check.
    static constexpr int kAnyPort = -2;
    void SetPeerPortOverride(int port) { m_nPeerPortOverride = port; }
    void SetNonZoPortOverride(int port) { m_nNonZoPortOverride = port; }
    void SetClock(kvn::Clock* clock) { m_pClock = clock; }
    // The limit of an outbound connect (the device's own by default).
    void SetConnectLimit(int limitMs) { m_nConnectLimitMs = limitMs; }
    // The bounds of inbound links: how many from one address at once (one
    // more is closed before any thread is made for it; outbound links do
    // not count), the seconds a family link has to send its identification
    // record, and the descriptors the peer listeners leave to the rest of
    // the server. The server profile's MAX_PEER_LINKS_PER_ADDRESS,
    // PEER_ID_TIMEOUT and DESCRIPTOR_RESERVE, read at the making; tests set
    // others before InitSystem.
    struct InboundBounds {
        int perAddress;
        int idTimeoutSeconds;
        int descriptorReserve;
    };
    void SetInboundBounds(const InboundBounds& bounds) { m_inbound = bounds; }
    const InboundBounds& GetInboundBounds() const { return m_inbound; }
    // The ports the peer listeners are bound to (0 while not listening).
    int GetPeerPort() const { return m_nPeerPort.load(); }
    int GetNonZoPort() const { return m_nNonZoPort.load(); }

    // ---- Any thread ----
    CPeerHandler* FindPeerHandler(const std::string& linkId) override;
    // Adds the link id under the lock; false when it is taken.
    bool RegisterLinkId(const std::string& linkId, CPeerHandler* handler);
    // Removes the id when it maps to this handler.
    bool RemoveLinkId(const std::string& linkId, CPeerHandler* handler);
    size_t LinkIdCount();

    // ---- The manager's thread ----
    bool Init() override;
    bool InitSystem() override;
    bool ShutSystem() override;
    bool Disable() override;
    bool Destroy();
    bool InitNotify(uintptr_t bitOrHandler, bool result);
    bool ShutNotify(uintptr_t bitOrHandler, bool result);
    // A refusal's first line is written here, and m_bRefusalLines says
    // whether the caller writes its own (both go through the strangers'
    // line limiter).
    bool AuthenticatePeer(const std::string& host, bool check);
    bool ClearCurrentPeerInfo(const CPeerHandlerInfo& request);
    bool ClearCurrentPeerInfo(const CPeerHandlerInfo& request, CPeerHandler& handler);
    // Takes a listener's request (and frees it); a script's stays the script's.
    bool PeerOpen(CPeerHandlerInfo* request);
    bool IdNotify(CPeerHandler* handler, bool exchanged);
    // A script's operations on an open link; each answers the script with
    // its notification (a query with an unknown keyword excepted).
    bool PeerClose(CPeerHandlerInfo* request);
    bool PeerSend(CPeerHandlerInfo* request);
    bool PeerRcv(CPeerHandlerInfo* request);
    bool PeerSendRcv(CPeerHandlerInfo* request);
    bool PeerQuery(CPeerHandlerInfo* request);
    bool PeerRcvCancel(CPeerHandlerInfo* request);
    bool PeerSendRcvCancel(CPeerHandlerInfo* request);
    bool CancelRcv(CPeerHandlerInfo& request);
    bool StartScriptNotify(CRexxScriptInfo* info, bool started);
    bool ScriptFailed(CRexxScriptInfo* info);
    bool ScriptComplete(CRexxScriptInfo* info);
    void OnTimer(uint32_t timerId);
    // A handler's own messages; null or unknown handlers do nothing.
    CPeerHandler* KnownHandler(uintptr_t handler) const;
    // Read from any thread (the list itself is the manager thread's).
    size_t PeerHandlerCount() const { return m_nPeerHandlers.load(); }

    // A listener's device, once it ends (the manager deletes it).
    void ListenerEnded(uint32_t bit);

    // ---- Alert links (app_mgr_alerts.cpp) ----
    // The session-name map of the Alert Adapter links (names in upper case),
    // under m_csA2Sessions from any thread. Reserve: false when taken.
    bool ReserveA2Session(const std::string& name, CA2Handler* handler);
    // Removes the name when it maps to this handler.
    bool RemoveA2Session(const std::string& name, CA2Handler* handler);
    CA2Handler* FindA2Session(const std::string& name);
    // The manager's thread. The devices are taken (closed when refused).
    bool StartA2Handler(CDeviceIpc* device, bool flag);
    bool StopA2Handler(CDeviceIpc* device, CA2Handler* handler);
    bool StartAeHandler(CDeviceIpc* device, bool flag);
    bool StopAeHandler(CDeviceIpc* device, CAeHandler* handler);
    bool SendStatus(CDeviceIpc* device, const std::string& text);
    CA2Handler* KnownA2Handler(uintptr_t handler) const;
    CAeHandler* KnownAeHandler(uintptr_t handler) const;
    size_t A2HandlerCount() const { return m_listA2Handlers.size(); }
    size_t AeHandlerCount() const { return m_listAeHandlers.size(); }

private:
    static std::atomic<CAppMgr*> s_pAppMgr;

    bool StartTcpListener(bool nonZo, int port);
    bool StartPipeListener(uint32_t bit);
    void CompleteHandlerStart(CPeerHandler& handler);
    // The checks every operation on an open link makes: the running handler
    // the request names, bound to the request's script; null when the
    // request was answered with a failure.
    CPeerHandler* CheckPeerRequest(CPeerHandlerInfo* request, const char* operation, uint32_t notifyId);
    void DestroyPeerHandler(CPeerHandler* handler);
    // Inbound links from the address (handlers a listener's request made).
    size_t InboundLinksFrom(const std::string& host) const;
    void StartReadThreadHealthTimer();
    void CancelReadThreadHealthTimer();
    void ReportStarted();
    void CheckFinished();
    void ResolvePeerNames(const CConfiguredPeers& peers);
    // Alert links: stop them all; whether any is left; delete a known one.
    void ShutAlertHandlers();
    bool AlertHandlersLeft() const;
    bool DestroyAlertHandler(uintptr_t handler);
    // A start result or end report for an Alert Emitter start (true when
    // the description is one; it is freed by the caller).
    bool AlertEmitterReport(const CRexxScriptInfo& info, int kind, bool started);

    uint32_t m_dwComponentStateFlags = 0;
    bool m_bInitSystem = false;
    bool m_bShutSystem = false;
    bool m_bStartReported = false;
    std::unique_ptr<CDeviceIpc> m_pA2ListenDevice;
    std::unique_ptr<CDeviceIpc> m_pAeListenDevice;
    std::unique_ptr<CDeviceTcpip> m_pPeerListenDevice;
    std::unique_ptr<CDeviceTcpip> m_pNonZoListenDevice;
    uint32_t m_dwListenersRunning = 0; // bits of listener threads that have not ended
    // Each running listener's queue, by its bit: its end is waited for
    // before its device goes.
    std::map<uint32_t, std::shared_ptr<kvn::MessageQueue>> m_listenerQueues;
    std::list<std::unique_ptr<CPeerHandler>> m_listPeerHandlers;
    std::atomic<size_t> m_nPeerHandlers{0}; // the list's size, kept by the manager's thread
    std::map<std::string, CPeerHandler*> m_mapLinkIds;
    std::map<std::string, std::string> m_mapResolvedPeers; // configured name to dotted address
    std::mutex m_csLinkIds;
    uint32_t m_nHealthTimer = 0;
    int m_nPeerPortOverride = -1;
    int m_nNonZoPortOverride = -1;
    std::atomic<int> m_nPeerPort{0};
    std::atomic<int> m_nNonZoPort{0};
    kvn::Clock* m_pClock = nullptr;
    int m_nConnectLimitMs;
    InboundBounds m_inbound{64, 30, 256};
    bool m_bRefusalLines = true; // the last refused peer's lines are written
    std::list<std::unique_ptr<CA2Handler>> m_listA2Handlers;
    std::list<std::unique_ptr<CAeHandler>> m_listAeHandlers;
    int32_t m_nAeSerial = 0;
    std::map<std::string, CA2Handler*> m_mapA2Sessions;
    std::mutex m_csA2Sessions;
};
