#pragma once
// CHostMgr: the host-session component of the server (destination 4,
// component id 0x8). It starts one session for each configured host session
// whose start flag is set, hands out session handles, and answers the
// server manager when every session has reported in (started, skipped or
// failed). It routes the requests that concern sessions (client selection
// and deselection, telnet operations, session lists for users), stops every
// session at shut-down and destroys each one when its end is reported, and
// keeps the Message Collector statistics.
//
// Everything but the lookups and the statistics runs on the host manager's
// thread. Session classes register a starter per connection kind; a kind
// without one fails its start.
#include "host/host_session.h"
#include "host/host_session_list.h"
#include "server/component_mgr.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CConfiguredHosts;
class CHostCfg;

// Server messages of the component.
enum : uint32_t {
    HOSTMGR_MSG_INIT_FAILED = 3200,   // "An error occurred during Host Management initialization..."
    HOSTMGR_MSG_ADAPTER_FAILED = 3202,
    HOSTMGR_MSG_INIT_OK = 3400,       // "Host Management initialization successful."
    HOSTMGR_MSG_TCPIP_FAILED = 17200,
    HOSTMGR_MSG_SERIAL_FAILED = 18200,
    HOSTMGR_MSG_SERIAL_OK = 18400,
};

inline constexpr uint32_t kHostMgrComponentId = 0x8;

// The last message the Message Collector received and how many it has.
struct CMcStatistics {
    std::string strLastMessage;
    int64_t tLastMessage = 0; // seconds
    int nMessagesReceived = 0;
};

class CHostMgr : public CComponentMgr {
public:
    // Creates, initializes, starts and adds (AddSession) one session of a
    // configured host session; false when it could not be started.
    using SessionStarter = std::function<bool(CHostMgr& mgr, const CHostCfg& host)>;

    // Creates, initializes, starts and adds the REXX console session of a
    // script; none when it could not be created.
    using RexxSessionStarter = std::function<std::shared_ptr<IHostSession>(CHostMgr& mgr, uintptr_t script)>;

    explicit CHostMgr(IHostMgrLinks& links, ThreadMode mode = ThreadMode::Own);
    ~CHostMgr() override;

    // The process's host manager, none before it is made and after its end.
    static CHostMgr* s_pHostMgr;

    void SetSessionStarter(uint32_t connectionKind, SessionStarter starter);
    void SetRexxSessionStarter(RexxSessionStarter starter) { m_rexxStarter = std::move(starter); }

    // ---- Life cycle ----
    // Enable with CHostMgrThread (it becomes destination 4), then Run; true
    // when running.
    bool Init() override;
    bool InitSystem() override; // the registered configured hosts
    bool InitSystem(const CConfiguredHosts* hosts);
    // Sessions in reports are named by their message key (none: a skipped
    // session's or the manager's own report).
    bool InitNotify(const void* session, int result);
    bool ShutSystem() override;
    bool ShutNotify(const void* session, int result);
    bool Shutdown() override;
    bool Disable() override;
    bool Destroy();
    // The thread's end: the component's stop answer to the server manager.
    void NotifyThreadEnd();
    bool DestroyEmul(IHostSession* session);

    // ---- Sessions ----
    bool StartEmul(const CHostCfg& host);
    int AddSession(std::shared_ptr<IHostSession> session);
    int RemoveSession(const IHostSession* session);
    std::shared_ptr<IHostSession> GetSession(int handle) const { return m_sessions.GetSession(handle); }
    // Any thread: the session named so, ignoring case.
    std::shared_ptr<IHostSession> GetEmulPointer(const std::string& name) const
    {
        return m_sessions.GetEmulPointer(name);
    }
    // The listed session behind a message key, or none.
    std::shared_ptr<IHostSession> FindSession(const void* messageKey) const { return m_sessions.Find(messageKey); }
    bool SessionStatusNotify(IHostSession& session, uint32_t status);
    // A catalogue message of the server (the session starters' failures).
    void LogServerMessage(uint32_t number) { m_links.LogServerMessage(number); }
    // A memory-report line of the manager, then every session's.
    int ReportMemory(int argument);

    // ---- Requests ----
    // A selection of the session hAcp names would reach it (there is such a
    // session and it is not stopping); logs why not.
    bool CanSelectSession(uint32_t hAcp) const;
    // Hands the request to the session; false when it was refused before
    // (the request then stays the caller's).
    bool SelectSession(uint32_t hAcp, uintptr_t request);
    bool DeselectSession(uint32_t hAcp, uintptr_t handler);
    // A script asks for a console session of its own, named after it; the
    // script value is its IRexxConsoleScript*.
    bool BindRexx(uintptr_t script);
    bool DetachRexx(const void* session);
    bool TelnetOperation(const void* session, CTelnetInfo* request);
    bool SendSessionList(uint32_t hAcp, IHostSessionUser& user);

    // ---- Message Collector statistics (any thread) ----
    void NoteMcMessage(const std::string& text, int64_t when = 0);
    CMcStatistics GetMcStatistics() const;

    // ---- Counts ----
    int GetSessionCount() const { return m_sessions.Count(); }
    // Any thread: the sessions the process's host managers hold.
    static int GetProcessSessionCount() { return s_nProcessSessions.load(); }
    int GetStarted() const { return m_nStarted; }
    int GetFailed() const { return m_nFailed; }
    int GetSkipped() const { return m_nSkipped; }
    bool IsStarting() const { return m_bStarting; }
    bool IsStopping() const { return m_bStopping; }

private:
    void AnswerStart(bool ok, bool logMessage);
    void PublishSessionCount();

    IHostMgrLinks& m_links;
    bool m_bStopping = false;
    bool m_bStarting = false;
    int m_nConfigured = 0;
    int m_nStarted = 0;
    int m_nFailed = 0;
    int m_nSkipped = 0;
    int m_nEnabledSerialEmuls = 0;
    int m_nAddedSerialEmuls = 0;
    CHostSessionList m_sessions;
    std::map<uint32_t, SessionStarter> m_starters;
    RexxSessionStarter m_rexxStarter;

    static std::atomic<int> s_nProcessSessions;
    int m_nPublishedSessions = 0; // this manager's part of it

    mutable std::mutex m_mcLock; // guards the statistics
    CMcStatistics m_mc;
};
