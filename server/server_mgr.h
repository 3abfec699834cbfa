#pragma once
// CServerMgr: owns the eight component managers of the server and starts
// them one after another, each when the previous one has answered its start
// (ACP_SVRMGR_INITNOTIFY): configuration, client communications, traps, host
// sessions, REXX, users, then notification and application links together.
// When all have answered it tells the main thread (ACP_SVRAPP_INITNOTIFY with
// KVCID_SVRMGR, TRUE). A stop runs the chain backwards on each
// ACP_SVRMGR_SHUTNOTIFY, then deletes the managers and ends the thread; a
// stop asked while a component is still starting begins once it answered.
//
// The chain runs on the server manager's thread; everything reaches it by
// posts to destination 2. One instance per process (GetServerMgr).
#include "server/component_mgr.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Where the server manager gets its component managers and the two things
// it takes from the loaded configuration. The program passes the real
// managers; tests pass doubles.
class IServerComponentFactory {
public:
    virtual ~IServerComponentFactory() = default;
    // A new manager of a component (one KVCID_ value), not yet started; null
    // when there is none. Its Init must start its thread and make it the
    // component's destination; its thread answers the start message with
    // ACP_SVRMGR_INITNOTIFY (kvcid, TRUE/FALSE) and the stop message with
    // ACP_SVRMGR_SHUTNOTIFY (kvcid, TRUE) to KVDEST_SVRMGR; deleting it
    // releases the component.
    virtual std::unique_ptr<CBaseMgr> CreateManager(uint32_t kvcid) = 0;
    // Called once the configuration has loaded: applies the configured log
    // settings (the server profile's values take precedence).
    virtual void ApplyConfiguredLogSettings() {}
    // The server name of the active system configuration.
    virtual std::string GetConfiguredServerName() { return {}; }
};

class CServerMgr : public CComponentMgr {
public:
    explicit CServerMgr(IServerComponentFactory& factory, ThreadMode mode = ThreadMode::Own);
    ~CServerMgr() override;

    // The process's server manager, or null.
    static CServerMgr* GetServerMgr();

    // How long the managers' deletion waits for each thread given up to end.
    static constexpr uint32_t kManagerThreadEndMs = 5000;

    // Starts the thread (CServerMgrThread) as destination 2; true when running.
    bool Init() override;
    // On the thread: the chain.
    bool InitSystem() override;
    bool InitNotify(uint32_t kvcid, bool result);
    bool ShutSystem() override;
    bool ShutNotify(uint32_t kvcid, bool result);
    // Disable: posts ACP_SVRMGR_DESTROY to itself and gives the thread up.
    bool Shutdown() override;
    bool Disable() override;
    // On ACP_SVRMGR_DESTROY: deletes the managers, raises message 1101 and
    // ends the thread.
    bool Destroy();

    // An empty name takes the configured server name.
    bool SetServerName(const std::string& name);
    std::string GetServerName() const;
    bool InitFromConfig();
    bool DestroyManagers();
    bool ReportMemory(uintptr_t report, intptr_t parameter);

    // Components whose start failed (REXX not counted); readable from any
    // thread once the start has completed.
    int GetErrorCount() const { return m_nErrorCount.load(); }
    // The components that answered their start and not yet their stop.
    uint32_t GetComponentFlags() const { return m_nComponentFlags; }
    bool IsStopping() const { return m_bStopping; }
    // A component's manager (KVCID_ value), or null.
    CBaseMgr* GetManager(uint32_t kvcid) const;

    // One row of the chain's component table.
    struct Component;

private:
    static const Component* FindComponent(uint32_t kvcid);
    // Init of the component's manager, then its start message.
    void StartComponent(uint32_t kvcid);
    void StartNext(uint32_t kvcid);
    void CompletionTest();
    void LateInitNotify(uint32_t kvcid, bool result);
    void ConfigFailed();
    void StopComponent(const Component& c);
    // Asks the next components of the stop order that are running; asks
    // none while a start answer is outstanding.
    void AdvanceStopChain();
    // Shutdown when nothing runs or starts any more, else AdvanceStopChain.
    void ContinueStop();
    std::string RemainingNames() const;
    std::unique_ptr<CBaseMgr>& Slot(uint32_t kvcid);

    IServerComponentFactory& m_factory;
    std::unique_ptr<CBaseMgr> m_managers[8];
    uint32_t m_nComponentFlags = 0;
    // Components told to stop that have not answered yet.
    uint32_t m_nStopAsked = 0;
    // Components told to start that have not answered yet.
    uint32_t m_nStartAsked = 0;
    bool m_bStopping = false;
    std::atomic<int> m_nErrorCount{0};
    mutable std::mutex m_nameMutex;
    std::string m_strServerName;
};
