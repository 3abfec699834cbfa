/*
 * Loads the user and server configuration files, owns the two resulting objects, and can swap the
 * user configuration or change the log level while the server runs. Init only starts the
 * component. The files are read when the thread's start message calls InitSystem, which posts the
 * outcome to the server manager. Stopping runs from ShutSystem through ShutNotify and Shutdown to
 * Disable, which posts the final answer. The user configuration pointer changes hands under
 * m_userCfgMutex, and a reload also waits until nobody counts as using it.
 */
#include "server/config_mgr.h"

#include "acp/acp_ids.h"
#include "config/config_util.h"
#include "config/log_cfg.h"
#include "config/server_config_files.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "log/log_mgr.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/config_files.h"
#include "server/config_mgr_thread.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "server/user_cfg_use.h"

#include <atomic>

namespace {

// Lets the thread's message handlers find the manager without being handed a pointer. It is atomic
// because construction, destruction and lookup can happen on different threads.
std::atomic<CConfigMgr*> s_pConfigMgr{nullptr};

constexpr uint32_t kMsgConfigStarted = 12400;
constexpr uint32_t kMsgConfigFailed = 12200;

} // namespace

// 1020 has no case of its own: it reaches the default, as 0 or 20 do.
int LogLevelIndexForRequest(uint32_t level)
{
    switch (level) {
    case 1010:
        return LOG_LEVEL_PRIORITY;
    case 1030:
        return LOG_LEVEL_WARNING;
    case 1040:
        return LOG_LEVEL_INFORMATION;
    case 1050:
        return LOG_LEVEL_TRACE;
    case 1100:
        return LOG_LEVEL_STATE;
    default:
        return LOG_LEVEL_ERROR;
    }
}

CConfigMgr::CConfigMgr(ThreadMode mode, const std::string& configFolder)
    : CComponentMgr(KVDEST_CFGMGR, mode)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::CConfigMgr");
    s_pConfigMgr.store(this);
    if (configFolder.empty()) {
        // The || stops at the first false, so CSysCfg::SetDirectories is not called when the user
        // class's call failed. The failure is only logged; construction goes on.
        if (!CUserCfg::SetDirectories() || !CSysCfg::SetDirectories())
            KVN_LOG(LOG_ERROR, "The configuration folder is not known.");
    } else {
        CUserCfg::SetDirectories(configFolder);
        // The temporary folder already recorded is passed back in, so that only the configuration
        // folder changes.
        CSysCfg::SetDirectories(configFolder, CSysCfg::GetTempDirectory());
    }
}

CConfigMgr::~CConfigMgr()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::~CConfigMgr");
    DestroyUserConfig();
    DestroySysConfig();
    // The exchange clears the pointer only while it still names this object, so a newer instance
    // stays registered. It needs a local copy because it writes the value it found into its first
    // argument on a mismatch.
    CConfigMgr* self = this;
    s_pConfigMgr.compare_exchange_strong(self, nullptr);
}

CConfigMgr* CConfigMgr::GetConfigMgr()
{
    return s_pConfigMgr.load();
}

std::string CConfigMgr::GetUserConfigPath() const
{
    // The two parts are joined as they stand, so the separator must already be in one of them.
    return CUserCfg::GetConfigDirectory() + kvn::kUserConfigFileName;
}

std::string CConfigMgr::GetSysConfigPath() const
{
    return CSysCfg::GetConfigDirectory() + kvn::kServerConfigFileName;
}

bool CConfigMgr::Init()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::Init");
    // A true result says nothing about the files: they are read later, when ACP_CFGMGR_INITSYSTEM
    // arrives.
    if (!Enable(CConfigMgrThread::ThreadClass()))
        return false;
    return Run();
}

bool CConfigMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::InitSystem");
    const bool loaded = InitConfigModel();
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_CONFIG, loaded ? 1 : 0);
    if (loaded) {
        ::LogServerMessage(kMsgConfigStarted, KV_HACP_NOSESSION);
    } else if (!::LogServerMessage(kMsgConfigFailed, KV_HACP_NOSESSION)) {
        // The catalogue has no text of its own for this number.
        KVN_LOG(LOG_ERROR, "KV%05u Configuration Manager initialization failed.", kMsgConfigFailed);
    }
    return loaded;
}

bool CConfigMgr::InitConfigModel()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::InitConfigModel");
    // Earlier objects go first, so a failed load leaves null behind and not outdated settings.
    DestroyUserConfig();
    DestroySysConfig();
    // The file is read before the mutex is taken, so GetUserConfig waits at most for a pointer
    // move and not for disk access.
    std::unique_ptr<CUserCfg> user = LoadUserConfig(GetUserConfigPath());
    if (!user)
        return false;
    {
        std::lock_guard lock(m_userCfgMutex);
        m_pUserCfg = std::move(user);
    }
    // If this load fails, the user configuration just stored stays in place although the result is
    // false.
    m_pSysCfg = LoadSysConfig(GetSysConfigPath());
    return m_pSysCfg != nullptr;
}

bool CConfigMgr::InitNotify(uint32_t, bool)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::InitNotify");
    return true;
}

bool CConfigMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::ShutSystem");
    return ShutNotify(0, true);
}

bool CConfigMgr::ShutNotify(uint32_t, bool result)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::ShutNotify");
    if (result)
        Shutdown();
    return true;
}

bool CConfigMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::Shutdown");
    return Disable();
}

bool CConfigMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::Disable");
    // A repeated stop ends here, so the server manager is not sent a second shutdown answer.
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    ::PostAcpMessage(KVDEST_CFGMGR, ACP_CFGMGR_DESTROY, 0, 0);
    // The destroy message has to be posted before this call, while the destination still has a
    // thread: its handler is what ends the message loop.
    const bool disabled = CComponentMgr::Disable();
    // The answer goes last: the server manager may delete this manager as
    // soon as it reads it, so nothing of this object is touched afterwards.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_CONFIG, 1);
    return disabled;
}

void CConfigMgr::DestroyUserConfig()
{
    // Declared outside the locked block, so the old configuration is destroyed after the mutex is
    // released.
    std::unique_ptr<CUserCfg> old;
    {
        std::lock_guard lock(m_userCfgMutex);
        old = std::move(m_pUserCfg);
    }
}

void CConfigMgr::DestroySysConfig()
{
    m_pSysCfg.reset();
}

CUserCfg* CConfigMgr::GetUserConfig() const
{
    // The lock covers only the read of the pointer. The object can be replaced afterwards, so a
    // caller that keeps the pointer must hold a use (CUserCfgUse) for as long.
    std::lock_guard lock(m_userCfgMutex);
    return m_pUserCfg.get();
}

bool CConfigMgr::UpdateActiveUserConfig()
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::UpdateActiveUserConfig");
    // This early check merely saves reading the file. The check that decides is made by
    // RunWhileUserCfgUnused, since a use may begin during the load.
    if (GetUserCfgUseCount() != 0) {
        KVN_LOG(LOG_TRACE, "User configuration in use; reload skipped.");
        return false;
    }
    // The new file is read first; the active configuration is replaced only
    // when it loaded and nobody took the configuration meanwhile.
    std::unique_ptr<CUserCfg> loaded = LoadUserConfig(GetUserConfigPath());
    if (!loaded) {
        KVN_LOG(LOG_ERROR, "User configuration reload failed; the active configuration is kept.");
        return false;
    }
    // Outlives the lambda, so the former configuration is destroyed on return, after the new one
    // is registered and the mutex is free.
    std::unique_ptr<CUserCfg> old;
    const bool replaced = kvn::RunWhileUserCfgUnused([&] {
        std::lock_guard lock(m_userCfgMutex);
        old = std::move(m_pUserCfg);
        m_pUserCfg = std::move(loaded);
        kvn::ProcessWide<CUserCfg>::Unregister(CUserCfg::GetRegistered());
        kvn::ProcessWide<CUserCfg>::Register(m_pUserCfg.get());
    });
    if (!replaced) {
        KVN_LOG(LOG_TRACE, "User configuration in use; reload skipped.");
        return false;
    }
    kvn::NotifyUserCfgLoaded();
    // The logged-on users take their rights from the new configuration.
    ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_USERCFGLOADED, 0, 0);
    return true;
}

bool CConfigMgr::UpdateServerLogLevel(uint32_t level)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfigMgr::UpdateServerLogLevel");
    CLogCfg setting;
    // Before the server configuration is loaded, the registered subsystems serve as the source, if
    // there are any.
    const CConfiguredSubsystems* subsystems =
        m_pSysCfg ? m_pSysCfg->m_pConfiguredSubsystems.get() : CConfiguredSubsystems::GetRegistered();
    if (subsystems && subsystems->m_pSystemLogCfg)
        setting.Copy(*subsystems->m_pSystemLogCfg);
    KVN_LOG(LOG_TRACE, "Requested server log trace level: %d", static_cast<int>(level));
    // Only the level of the copy is overwritten, so the other log settings keep their configured
    // values. A request of 1040, for example, becomes LOG_LEVEL_INFORMATION.
    setting.m_nLevel = static_cast<uint32_t>(LogLevelIndexForRequest(level));
    if (s_pLogMgr)
        s_pLogMgr->ApplyLogConfig(setting.ToLogSettingValues(), false);
    return true;
}
