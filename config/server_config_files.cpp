/*
 * Ties each of the two configuration files to its root class, to the classes its archive may name
 * and to the access its saved file gets. Loading hands the path, the expected root class and a
 * registry to LoadConfigFile. Saving hands over the object itself and needs no registry. The
 * registries are built on first use and shared by later loads.
 */
#include "config/server_config_files.h"

#include "config/class_registry.h"
#include "config/client_cfg.h"
#include "config/host_config_classes.h"
#include "config/log_cfg.h"
#include "config/peer_cfg.h"
#include "config/serial_cfg.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

namespace kvn {

void AddServerConfigClasses(CClassRegistry& registry)
{
    // The host-session classes keep their own list, so a class added there reaches this registry
    // without a change here.
    AddHostConfigClasses(registry);
    // A new class stored anywhere below CSysCfg needs an entry here, since the loader is given
    // just the classes in this registry.
    for (const CRuntimeClass* cls : {
             RuntimeClassOf<CSysCfg>(),
             RuntimeClassOf<CLogCfg>(),
             RuntimeClassOf<CSerialCfg>(),
             RuntimeClassOf<CSubsysCfg>(),
             RuntimeClassOf<CNotfCfg>(),
             RuntimeClassOf<CNotfBeeperCfg>(),
             RuntimeClassOf<CTimeAcqCfg>(),
             RuntimeClassOf<CConfiguredSubsystems>(),
             RuntimeClassOf<CStartupCfg>(),
             RuntimeClassOf<CConfiguredScripts>(),
             RuntimeClassOf<CKvnCfg>(),
             RuntimeClassOf<CPeerCfg>(),
             RuntimeClassOf<CConfiguredPeers>(),
             RuntimeClassOf<CClientIpcCfg>(),
             RuntimeClassOf<CClientTcpipCfg>(),
             RuntimeClassOf<CClientSerialCfg>(),
             RuntimeClassOf<CClientModemCfg>(),
             RuntimeClassOf<CConfiguredClients>(),
         })
        registry.Add(cls);
}

void AddUserConfigClasses(CClassRegistry& registry)
{
    for (const CRuntimeClass* cls : {
             RuntimeClassOf<CUserCfg>(),
             RuntimeClassOf<CUserInfo>(),
             RuntimeClassOf<CGroupInfo>(),
         })
        registry.Add(cls);
}

const CClassRegistry& ServerConfigRegistry()
{
    // A local static is initialised once, even when several threads make the first call together,
    // and the returned reference stays valid afterwards. The lambda fills a local object because
    // the static is const and could not be added to.
    static const CClassRegistry registry = [] {
        CClassRegistry r;
        AddServerConfigClasses(r);
        return r;
    }();
    return registry;
}

const CClassRegistry& UserConfigRegistry()
{
    static const CClassRegistry registry = [] {
        CClassRegistry r;
        AddUserConfigClasses(r);
        return r;
    }();
    return registry;
}

ConfigLoadResult LoadServerConfigFile(const std::string& path)
{
    return LoadConfigFile(path, RuntimeClassOf<CSysCfg>(), ServerConfigRegistry());
}

ConfigLoadResult LoadUserConfigFile(const std::string& path)
{
    return LoadConfigFile(path, RuntimeClassOf<CUserCfg>(), UserConfigRegistry());
}

ConfigSaveResult SaveServerConfigFile(const std::string& path, const CSysCfg& config)
{
    return SaveConfigFile(path, config, FileAccess::Default);
}

ConfigSaveResult SaveUserConfigFile(const std::string& path, const CUserCfg& config)
{
    return SaveConfigFile(path, config, FileAccess::OwnerOnly);
}

} // namespace kvn
