#pragma once
// CRexxMgr: the REXX component of kvserver (destination 128, component id
// 0x400). At start it loads the interpreter bridge and the optional HMC
// package by name from the program's folder, starts the interpreter,
// registers the system's external functions, reports its start and then
// runs "autoexec.rex" once the server is up. It owns the list of running
// scripts (StartScript, handles, display names, client operations, the
// clean-up of ended scripts, the status fan-out). At stop it stops every
// script, then deregisters, stops the interpreter and unloads the libraries.
//
// The process environment the interpreter reads (PATH, TZ, REGINA_*) is set
// once by PrepareEnvironment, on the main thread before any component starts.
//
// Threads: everything runs on the manager's thread; the interpreter-ready
// flag, the shut-down flag and the bridge entries are read by the scripts.
#include "host/session_lock_keeper.h"
#include "rexx/hmc_package.h"
#include "rexx/rexx_bridge.h"
#include "rexx/rexx_lock_lists.h"
#include "rexx/rexx_pool_info.h"
#include "rexx/rexx_queue_list.h"
#include "rexx/rexx_status_receiver.h"
#include "server/component_mgr.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shared_library.h"

class CRexx;
class CRexxScriptInfo;
struct RexxScriptFacts;
class CScriptRequest;
class IRexxStatusReceiver;

namespace kvn {
class KeyStore;
}

// The HMC function package's four entries.
struct RexxHmcEntries {
    PfnRxHwmcaSetLog RxHwmcaSetLog = nullptr;
    PfnRxHwmcaSetProfile RxHwmcaSetProfile = nullptr;
    PfnRxHwmcaGetVersion RxHwmcaGetVersion = nullptr;
    PfnRxHwmcaDeregisterFunctions RxHwmcaDeregisterFunctions = nullptr;
};

// What PrepareEnvironment did, for the start-up's log lines.
struct RexxEnvironment {
    bool rexxOnPath = false;
    bool scriptsOnPath = false;
    bool timeZone = false;
    std::string scriptsFolder;
};

class CRexxMgr : public CComponentMgr, public ISessionLockKeeper {
public:
    static constexpr int kMaxHandle = 32000;
    static constexpr int kKeepEndedScripts = 30;
    static constexpr int kDisplayNameMax = 64;
    static constexpr const char* kTimeZoneKey = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

    explicit CRexxMgr(ThreadMode mode = ThreadMode::Own);
    ~CRexxMgr() override;

    // The process's REXX manager, or null.
    static CRexxMgr* GetRexxMgr() { return s_pRexxMgr.load(); }
    static bool IsInterpreterReady();
    static bool IsShuttingDown();

    // ---- Environment (main thread, before the components start) ----
    // PATH (the interpreter's folder, the scripts folder), REGINA_OPTIONS,
    // REGINA_MACROS, REGINA_ADDON_DIR (unless set) and TZ (unless set).
    static RexxEnvironment PrepareEnvironment(const kvn::KeyStore& keys, const std::string& programFolder);
    // TZ from the key store's time-zone values; TZ already set is kept.
    // Without values TZ stays unset and the system's zone file (its name
    // logged) gives the zone; false only when neither exists.
    static constexpr const char* kSystemZoneFile = "/etc/localtime";
    static bool SetTimeZoneVar(const kvn::KeyStore& keys, const std::string& systemZoneFile = kSystemZoneFile);
    // The TZ text of a bias in minutes and the two zone names (null: the
    // value is missing).
    static std::string TimeZoneText(int32_t bias, const std::string* standardName, const std::string* daylightName);

    // ---- Test and program settings (before Init) ----
    void SetProgramFolder(std::string folder) { m_strProgramFolder = std::move(folder); }
    void SetScriptsFolder(std::string folder) { m_strScriptsFolder = std::move(folder); }
    // The interpreter's type letter ('R', 'I', 'O' load the bridge); 0: the
    // one the operating-system services found.
    void SetInterpreterType(char type) { m_chRexxType = type; }
    void SetAutoexecDelay(uint32_t ms) { m_nAutoexecDelayMs = ms; }
    // Scripts running at once that one peer link's EXEC records started, and
    // that belong to one user, beyond which the link's and the user's client's
    // starts are refused (the server profile's MAX_SCRIPTS_PER_PEER_LINK and
    // MAX_SCRIPTS_PER_USER by default).
    void SetScriptBounds(int perPeerLink, int perUser)
    {
        m_nMaxScriptsPerPeerLink = perPeerLink;
        m_nMaxScriptsPerUser = perUser;
    }

    // ---- Life cycle (manager thread) ----
    bool Init() override;
    bool InitSystem() override;
    bool ShutSystem() override;
    bool Shutdown() override;
    bool Disable() override;
    // component 0x400: the manager's own start; else a script's start.
    bool InitNotify(uintptr_t component, bool success);
    // A script's thread ended (script null: none left to wait for).
    bool ShutNotify(CRexx* script, bool success);
    bool Destroy();
    bool ReportMemory(uintptr_t wParam, intptr_t lParam);

    // The folder programs are looked for in (any thread; set before Init).
    std::string GetScriptsFolder() const;

    bool LoadRexxDll(char type);
    bool UnloadRexxDll();
    bool IsBridgeBound() const { return m_bBridgeBound; }
    bool IsHmcLoaded() const { return m_hmcLibrary.IsOpen(); }
    const RexxBridgeEntries& Bridge() const { return m_bridge; }

    // ---- Scripts (manager thread) ----
    // Takes the info; false when the script was not created.
    bool StartScript(std::unique_ptr<CRexxScriptInfo> info);
    int CreateRexxHandle();
    // "name (handle)", the folder part dropped, the last 64 characters.
    static std::string MakeDisplayName(const std::string& scriptName, int handle);
    CRexx* FindRexxUsingID(int handle) const;
    // ---- Scripts (any thread: the scripts' functions) ----
    // The facts of the script with that handle; false when there is none.
    bool FindScriptFacts(int handle, RexxScriptFacts& facts) const;
    // The owner of the script whose message thread (CRexxThread) has that
    // id; false when no listed script has it. The process's manager's, as a
    // function (basui's ScriptOwnerLookup).
    bool FindScriptOwnerByThread(uint32_t threadId, std::string& owner) const;
    static bool FindOwnerByThreadId(uint32_t threadId, std::string& owner);
    // KVN_STOP_PROGRAM for a caller's owner: 0 when the halt was posted or
    // no script has the handle, 1 when the caller may not stop it (another
    // owner, and the caller's owner is not logged on with the authority to
    // manage every script).
    int StopProgram(const std::string& callerOwner, int handle);
    // Halts every running script the owner (a user id, any case) started
    // itself, as when it is no longer admitted; what the system started is
    // left alone. The number of halts posted.
    int HaltScriptsOfOwner(const std::string& owner);
    // The same on the process's REXX manager (basui's UserScriptsHalter).
    static int HaltScriptsOfUserId(const std::string& userId);
    // Asks every running script the owner started itself to check its
    // selected session against the owner's rights again (they changed): one
    // the owner may no longer see is let go. The number of asks posted.
    int RecheckSessionsOfOwner(const std::string& owner);
    // The same on the process's REXX manager (basui's UserSessionsRechecker).
    static int RecheckSessionsOfUserId(const std::string& userId);
    // The request of the script with that handle (null: none), for whoever
    // answers or cancels it from outside the script's own thread.
    std::shared_ptr<CScriptRequest> FindScriptRequest(int handle) const;
    // Posts to the thread of the script with that handle (any thread);
    // false when there is none. The process's manager's, as a function.
    bool PostToScript(int handle, uint32_t messageId, uintptr_t wParam, intptr_t lParam) const;
    static bool PostToScriptById(uint32_t handle, uint32_t messageId, uintptr_t wParam, intptr_t lParam);
    // Test seam: whether a logged-on user of that id manages every script
    // (null: the users component decides).
    using ManagesAllScripts = bool (*)(const std::string& owner);
    static void SetManagesAllScripts(ManagesAllScripts check);
    CRexx* FindRexxUsingSessionHandle(int hSession) const;
    bool ScriptOperation(uint32_t hAcp, uint32_t word);
    bool StopScriptNotify();
    // The full status list for one client connection: scripts from state 2
    // on, only the user's own unless the user manages all scripts.
    bool UpdateScrStatus(uint32_t hAcp, IRexxStatusReceiver& receiver);
    void SetStatusPause(uint32_t ms) { m_nStatusPauseMs = ms; }
    // Test seam: what the user handle of ACP_REXXMGR_UPDATESCRSTATUS stands
    // for (unset or null result: the user of that handle, looked up in the
    // users manager at every step, so a connection that has gone meanwhile
    // gets nothing).
    using StatusReceiverFactory = std::function<std::unique_ptr<IRexxStatusReceiver>(uint32_t hUser)>;
    void SetStatusReceiverFactory(StatusReceiverFactory factory) { m_statusReceivers = std::move(factory); }
    std::unique_ptr<IRexxStatusReceiver> MakeStatusReceiver(uint32_t hUser) const
    {
        return m_statusReceivers ? m_statusReceivers(hUser) : nullptr;
    }
    int GetScriptCount() const { return static_cast<int>(m_listScripts.size()); }
    const std::vector<CRexx*>& GetScripts() const { return m_listScripts; }
    // Test seam: the counter of the last handle given and the wrap flag.
    void SetLastHandle(int handle, bool wrapped)
    {
        m_nLastHandle = handle;
        m_bHandleWrapped = wrapped;
    }

    // ---- Locks, the COM-port pool and queues (rexx_mgr_locks.cpp; any thread) ----
    // The lock lists exist from construction: the host manager adds its
    // sessions' locks before this manager starts.
    const std::shared_ptr<CRexxLockLists>& LockLists() const { return m_pLockLists; }
    bool AddSessionLock(const std::string& sessionName) override;
    bool DisableSessionLock(const std::string& sessionName) override;
    bool RemoveSessionLock(const std::string& sessionName) override;
    // One port lock per pool port of the scripts configuration, and the
    // pool; false when there is no scripts configuration.
    bool InitRexxPoolLocking();
    // The pool, null before the start and after the stop.
    std::shared_ptr<CRexxPoolInfo> GetRexxPoolInfo() const;
    const std::shared_ptr<CRexxQueueList>& QueueList() const { return m_pQueueList; }
    // The name of a listed script whose current queue it is, or empty.
    std::string FindQueueUser(const CRexxQueue& queue) const;

private:
    // Posts the message to every running script the owner started itself
    // (what: the trace line's verb): the number posted.
    int PostToScriptsOfOwner(const std::string& owner, uint32_t messageId, const char* what);
    // The pool and the queues go at the stop (Shutdown).
    void ShutLocksAndQueues();
    bool Fail(uint32_t number, const char* text);
    bool InitInterpreter();
    bool ShutInterpreter();
    bool InitRexxApi();
    bool ShutRexxApi();
    void LoadHmcPackage();
    void StartAutoexec();
    bool DestroyRexx(CRexx* script);
    // False, after telling the log and whoever asked, when the start would
    // pass its peer link's or its user's bound.
    bool AdmitStart(const CRexxScriptInfo& info);
    void RefuseStart(const CRexxScriptInfo& info, int running);
    void ReportMemoryStatus();

    static std::atomic<CRexxMgr*> s_pRexxMgr;
    static std::atomic<bool> s_bInterpreterReady;
    static std::atomic<bool> s_bShutSystem;

    std::string m_strProgramFolder;
    std::string m_strScriptsFolder;
    char m_chRexxType = 0;
    uint32_t m_nAutoexecDelayMs = 600;
    uint32_t m_nStatusPauseMs = 250;
    int m_nMaxScriptsPerPeerLink = 32;
    int m_nMaxScriptsPerUser = 32;
    StatusReceiverFactory m_statusReceivers;

    kvn::SharedLibrary m_bridgeLibrary;
    kvn::SharedLibrary m_hmcLibrary;
    RexxBridgeEntries m_bridge;
    RexxHmcEntries m_hmc;
    bool m_bBridgeBound = false;
    bool m_bInterpreterStarted = false;

    int m_nLastHandle = 0;
    bool m_bHandleWrapped = false;
    std::vector<CRexx*> m_listScripts; // start order; owned
    // Guards the list's changes (manager thread) against the scripts'
    // lookups (their worker threads); the manager reads it without.
    mutable std::mutex m_lockScripts;

    const std::shared_ptr<CRexxLockLists> m_pLockLists = std::make_shared<CRexxLockLists>();
    const std::shared_ptr<CRexxQueueList> m_pQueueList = std::make_shared<CRexxQueueList>();
    mutable std::mutex m_lockPool;
    std::shared_ptr<CRexxPoolInfo> m_pPool; // under m_lockPool
};
