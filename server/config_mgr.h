#pragma once
// CConfigMgr: the first component the server manager starts. On its thread
// it loads the user configuration (kvuser.dat) and then the server
// configuration (kvserver.dat) from the configuration folder and keeps both
// for the life of the run; every other component reads its settings from
// them. It is stopped last. On the main thread it reloads the user
// configuration on a user's request and applies a requested server log
// level. One instance per process (GetConfigMgr).
#include "server/component_mgr.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CSysCfg;
class CUserCfg;

class CConfigMgr : public CComponentMgr {
public:
    // The folder is the installation's configuration folder unless one is
    // given; both configuration classes record it.
    explicit CConfigMgr(ThreadMode mode = ThreadMode::Own, const std::string& configFolder = {});
    ~CConfigMgr() override;

    // The process's configuration manager, or null.
    static CConfigMgr* GetConfigMgr();

    // Enable with CConfigMgrThread (destination 16), then Run.
    bool Init() override;
    // On the thread: loads both files and answers the server manager
    // (ACP_SVRMGR_INITNOTIFY with KVCID_CONFIG and the result).
    bool InitSystem() override;
    // Loads kvuser.dat and, only when that loaded, kvserver.dat; true when
    // both are loaded.
    bool InitConfigModel();
    bool InitNotify(uint32_t id, bool result);
    bool ShutSystem() override;
    bool ShutNotify(uint32_t id, bool result);
    bool Shutdown() override;
    // Ends the thread and answers ACP_SVRMGR_SHUTNOTIFY (KVCID_CONFIG, TRUE).
    bool Disable() override;

    // Re-reads kvuser.dat. Skipped (false) while the user-configuration use
    // count is not 0; a file that fails to load keeps the active one (false).
    // A new configuration made active is told to the user manager, whose
    // users take their rights from it.
    bool UpdateActiveUserConfig();
    // Applies the level (a line level: 1010, 1030, 1040, 1050, 1100; any
    // other stands for errors) to the program log; the stored configuration
    // is not changed. True.
    bool UpdateServerLogLevel(uint32_t level);

    void DestroyUserConfig();
    void DestroySysConfig();
    CUserCfg* GetUserConfig() const;
    CSysCfg* GetSysConfig() const { return m_pSysCfg.get(); }

    std::string GetUserConfigPath() const;
    std::string GetSysConfigPath() const;

private:
    mutable std::mutex m_userCfgMutex; // m_pUserCfg between the threads
    std::unique_ptr<CUserCfg> m_pUserCfg;
    std::unique_ptr<CSysCfg> m_pSysCfg;
};

// The configured level index a requested line level stands for.
int LogLevelIndexForRequest(uint32_t level);
