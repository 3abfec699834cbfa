#pragma once
// CCommMgr: the server component for client connections (destination 8,
// component id 0x10). The server manager starts it after the configuration
// manager: it creates one transport assistant per enabled client transport,
// waits until each has reported its start and then reports its own. While
// the server runs it keeps the list of connection handlers, checks every
// handler's outstanding read every 10 s, and deletes the handlers whose
// connection has ended. Its stop stops the assistants and every handler,
// waits for all of them, deletes the assistants and ends its thread, whose
// end is the component's stop report (ACP_SVRMGR_SHUTNOTIFY).
//
// Everything here runs on the manager's thread (CCommMgrThread), which also
// carries the control messages of the handlers and the assistants. One
// instance per process (GetCommMgr).
#include "platform/clock.h"
#include "server/component_mgr.h"
#include "svrcom/logon_wait_gate.h"
#include "svrcom/stranger_penalties.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class CClientCommHandler;
class CKnownSources;
class CUserCfg;
class CCommAsst;
class CDevice;
class CDeviceTcpip;
struct CHandOver;
struct ClientSendLimits;
namespace kvn {
class Clock;
}

// The client transports, in the order of the manager's per-transport states.
enum CommTransport : int {
    COMM_TRANSPORT_SERIAL = 0,
    COMM_TRANSPORT_MODEM = 1,
    COMM_TRANSPORT_IPC = 2,
    COMM_TRANSPORT_WEB = 3,
    COMM_TRANSPORT_TELNET = 4,
    COMM_TRANSPORT_TCPIP = 5,
    COMM_TRANSPORT_COUNT = 6,
};

// Where a transport stands.
// wParam of ACP_COMMMGR_CNTLTAPI: a script's KVN_CNTL_TAPI_STOP or _START.
enum : uintptr_t {
    CNTLTAPI_STOP = 0,
    CNTLTAPI_START = 1,
};

enum : int {
    COMMASST_STATE_NONE = 0,        // no assistant
    COMMASST_STATE_INITIALIZED = 1, // created and initialised
    COMMASST_STATE_STARTED = 2,     // start reported (successfully or not)
    COMMASST_STATE_STOPPED = 3,     // successful stop reported
};

// The server profile's bounds of what waits to be sent to one connection.
ClientSendLimits SendLimitsFromProfile();

class CCommMgr : public CComponentMgr {
public:
    static constexpr uint32_t kReadHealthPeriodMs = 10000;

    explicit CCommMgr(ThreadMode mode = ThreadMode::Own);
    ~CCommMgr() override;

    // The process's communications manager, or null.
    static CCommMgr* GetCommMgr();

    // Enable with CCommMgrThread (destination 8), then Run; true when running.
    bool Init() override;
    // ACP_COMMMGR_INITSYSTEM: creates and starts the assistants; the start is
    // reported once every assistant has reported its own (at once without
    // any assistant).
    bool InitSystem() override;
    // ACP_COMMMGR_INITNOTIFY (transport bit or handler, result).
    bool InitNotify(uintptr_t sender, bool result);
    // ACP_COMMMGR_SHUTSYSTEM: stops the assistants and every handler.
    bool ShutSystem() override;
    // ACP_COMMMGR_SHUTNOTIFY (transport bit, KV_COMMMGR_NO_HANDLERS or
    // handler, result).
    bool ShutNotify(uintptr_t sender, bool result);
    // Deletes the assistants, then Disable.
    bool Shutdown() override;
    // Posts ACP_COMMMGR_DESTROY and gives the thread up.
    bool Disable() override;
    // ACP_COMMMGR_DESTROY: ends the thread's loop.
    bool Destroy();

    // ---- Connection handlers ----
    // Appends a handler (owned from now on); the first starts the
    // read-health timer. True.
    bool AddClientCommHandler(CClientCommHandler* handler);
    // Adds a handler an assistant built for an accepted connection, then
    // initialises and starts it. A handler that cannot be initialised is
    // deleted; one that arrives during the stop is stopped at once.
    bool StartClientCommHandler(CClientCommHandler* handler);
    // ACP_{TCPIP,IPC,TELNET}ASST_STARTLOGGEDON: a connection whose logon a
    // port's loop accepted: its handler is built from the hand-over (no
    // greeting, the logon posted to the users component) and started. A
    // hand-over of no known kind is dropped (its device closed).
    bool StartLoggedOnHandler(std::unique_ptr<CHandOver> handOver);
    // Deletes one handler of the list, or every handler (null). True.
    bool DestroyClientCommHandler(CClientCommHandler* handler);
    // The listed handler a message parameter (AsParam) names, or null: a
    // message for a handler that has gone is dropped.
    CClientCommHandler* FindClientCommHandler(uintptr_t param) const;
    // A thread timer fired.
    void Timer(uint32_t timerId);
    // Every handler's CheckReadHealth and CheckLogonWait, in list order.
    void CheckReadThreadHealth();
    // A script's KVN_CNTL_TAPI_START (Init and InitSystem of the modem
    // assistant, from its stopped state) or _STOP (its ShutSystem, from its
    // started state); anything else is logged and ignored.
    void ControlTelephony(bool start);

    // ---- Connections waiting for logon ----
    // An assistant's check of a connection from the network before it
    // builds a handler: the connection's place among those waiting for
    // logon (a known source's place apart from the strangers'), or none
    // when a bound is reached; the device is then closed and the refusal
    // logged, and no thread was made for it. The connection is no longer on
    // its way from its listener.
    std::unique_ptr<CLogonWaitGate::Place> AdmitBeforeLogon(CDevice& device);
    // A listener's check right after an accept (any thread) on a port with
    // a logon (the client port, the telnet port, the pipe): true when the
    // connection is to be closed at once by the caller: a stranger's source
    // (or its prefix) is penalised for churning, or as many connections
    // before logon of its kind (a known source's, a stranger's) are alive,
    // or accepted and on their way to AdmitBeforeLogon, as may be; one line
    // a spell tells so. Otherwise the connection counts as on its way until
    // AdmitBeforeLogon takes it, or ArrivalDropped when it cannot be handed
    // over.
    bool RefuseAtAccept(const std::string& source);
    void ArrivalDropped(const std::string& source);
    // A connections' loop's check right after an accept (its own thread):
    // the penalties of RefuseAtAccept and the gate's admission in one step,
    // nothing on its way in between. The connection's place, or none: the
    // device is then closed and the refusal told. None before the start
    // has made the gate.
    std::unique_ptr<CLogonWaitGate::Place> AdmitAtAccept(CDevice& device);
    // How long a connection may take to log on (LOGON_TIMEOUT).
    int GetLogonTimeoutSeconds() const { return m_nLogonTimeoutSeconds; }
    const CLogonWaitGate& GetLogonWaitGate() const { return *m_pLogonWaitGate; }
    // The sources known to expect an operator from, and the penalties of
    // those that churn (any thread).
    CKnownSources& KnownSources() const { return *m_pKnownSources; }
    // (Made with the gate, at the start.)
    CStrangerPenalties& StrangerPenalties() const { return *m_pPenalties; }
    // The user configuration loaded (at the start, at each reload): the
    // addresses of users' TCP/IP restrictions become the configured known
    // sources, host names resolved now; ids no longer admitted (removed,
    // disabled, or their group removed) are forgotten by the learned ones.
    void UserConfigLoaded(const CUserCfg& users);

    // ---- The assistants ----
    CCommAsst* GetAssistant(CommTransport transport) const;
    // The clock of the handlers' read timing: the thread's clock.
    kvn::Clock& GetHandlerClock() const;
    bool IsShutSystemInProgress() const { return m_bShutSystem; }

    // Tests (any thread): while held, a handler that has ended is kept, its
    // place among the connections before logon with it, rather than
    // deleted; once let go, the kept ones are deleted at the next
    // admission, the next handler's end or the stop.
    void HoldEndedHandlers(bool hold) { m_bHoldEnded.store(hold); }

    // Any thread (tests, status): handlers listed, and whether the
    // read-health timer runs.
    int GetHandlerCount() const { return m_nHandlersSeen.load(); }
    bool IsReadHealthTimerRunning() const { return m_bTimerRunning.load(); }

protected:
    // A new assistant of the transport, not yet initialised; null when this
    // build has none for it. The manager treats null as a failed Init.
    virtual std::unique_ptr<CCommAsst> CreateAssistant(CommTransport transport);

private:
    void CreateAndInitAssistant(CommTransport transport);
    void StartAssistants();
    void ReportInitWhenComplete();
    void InitNotifyTransport(CommTransport transport, bool result);
    void ShutNotifyTransport(CommTransport transport, bool result);
    void LogFlags(const char* where, uintptr_t sender, bool result) const;
    void StopReadHealthTimer();
    void DeleteHandler(size_t index);
    // Takes the profile's bounds on connections waiting for logon.
    void StartLogonWaitGate();
    // Takes the known sources of the active user configuration, and of each
    // one a reload makes active.
    void WatchUserConfig();
    // A stranger's connection ended before its logon was answered.
    static void NoteStrangerEnd(CStrangerPenalties& penalties, const std::string& source);
    // Connections accepted and on their way to AdmitBeforeLogon, by source
    // and kind, so that each is taken off the count it raised (listeners'
    // threads and the manager's).
    struct Arrivals {
        std::mutex lock;
        std::unordered_map<std::string, std::array<int, 2>> bySource; // [stranger, known]; no entry at 0
        std::array<std::atomic<int>, 2> count{};
        void Raise(const std::string& source, bool known);
        // Lowers what source raised, the kind given first.
        void Lower(const std::string& source, bool known);
    };

    uint32_t m_dwComponentInitStateFlags = 0;
    uint32_t m_dwComponentShutStateFlags = 0;
    uint32_t m_dwComponentRefStateFlags = 0;
    bool m_bShutSystem = false;
    bool m_bInitSystem = false;
    std::array<int, COMM_TRANSPORT_COUNT> m_nTransportState{};
    std::array<std::unique_ptr<CCommAsst>, COMM_TRANSPORT_COUNT> m_assistants;
    std::vector<CClientCommHandler*> m_listHandlers; // owned
    // Ended handlers kept while HoldEndedHandlers holds them (owned).
    std::vector<CClientCommHandler*> m_listHeldHandlers;
    std::atomic<bool> m_bHoldEnded{false};
    void DeleteHeldHandlers(bool all);
    // Replaced with the profile's bounds at each start (manager thread).
    std::unique_ptr<CLogonWaitGate> m_pLogonWaitGate;
    // Events told one line an episode: an episode lasts from its first event
    // until a minute passes without one.
    struct Episode {
        int count = 0; // events of the current episode
        kvn::TimePoint last{};
        // Counts an event at now; the count of the episode that ended when
        // this event begins the next one (its line is to be written).
        std::optional<int> Note(kvn::TimePoint now);
    };
    // The gate's admission of a connection from source, with the refusal's
    // line and the device closed when it has no place.
    std::unique_ptr<CLogonWaitGate::Place> EnterGate(CLogonWaitGate& gate, CDevice& device,
                                                     const std::string& source, bool known);
    // Connections closed to make room (the manager's thread and the loops').
    void NoteRoomMade(const std::string& source, const std::string& from);
    std::mutex m_roomMadeLock; // guards m_roomMade
    Episode m_roomMade;
    // Connections closed at once because as many before logon are alive as
    // may be: strangers' [0] and known sources' [1], each its own spell.
    void NoteAliveRefused(const std::string& source, int bound, bool known);
    std::mutex m_aliveRefusedLock; // the listeners' threads and the manager's
    std::array<Episode, 2> m_aliveRefused;
    // For the listeners: the gate of this start (replaced only before the
    // listeners run), and the connections accepted, not yet admitted.
    std::atomic<CLogonWaitGate*> m_pListenerGate{nullptr};
    Arrivals m_arrivals;
    std::shared_ptr<CKnownSources> m_pKnownSources;
    std::shared_ptr<CStrangerPenalties> m_pPenalties; // made once, with the first gate
    std::atomic<CStrangerPenalties*> m_pListenerPenalties{nullptr}; // for the listeners
    int m_nLogonTimeoutSeconds = 150;
    uint32_t m_nReadHealthTimer = 0;
    std::atomic<int> m_nHandlersSeen{0};
    std::atomic<bool> m_bTimerRunning{false};
};
