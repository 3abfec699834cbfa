/*
 * Gathers the runtime classes of host-session configuration into a registry. AddHostConfigClasses
 * fills a registry the caller owns, and HostConfigRegistry uses it to build one shared, read-only
 * registry on first use.
 */
#include "config/host_config_classes.h"

#include "config/class_cfg.h"
#include "config/class_registry.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/macro_cfg.h"
#include "config/protocol_cfg.h"

namespace kvn {

void AddHostConfigClasses(CClassRegistry& registry)
{
    // A new storable host-session class has to be added to this list to be part of either
    // registry. CHostCommBaseCfg is listed too, although GetRuntimeClassByKind never returns it.
    for (const CRuntimeClass* cls : {
             RuntimeClassOf<CHostCommBaseCfg>(),
             RuntimeClassOf<CHostCommSerialDirectCfg>(),
             RuntimeClassOf<CHostCommTelnetClientCfg>(),
             RuntimeClassOf<CHostCommTcpServerCfg>(),
             RuntimeClassOf<CHostComm3270Cfg>(),
             RuntimeClassOf<CHostCommIrma3tCfg>(),
             RuntimeClassOf<CHostCommAttachmatePciCfg>(),
             RuntimeClassOf<CHostCommTn3270Cfg>(),
             RuntimeClassOf<CProtocolBaseCfg>(),
             RuntimeClassOf<CProtocol3270Cfg>(),
             RuntimeClassOf<CProtocolTN3270Cfg>(),
             RuntimeClassOf<CProtocolVtCfg>(),
             RuntimeClassOf<CProtocolMsgColCfg>(),
             RuntimeClassOf<CMacroCfg>(),
             RuntimeClassOf<CCompiledMacroCfg>(),
             RuntimeClassOf<CHostCfg>(),
             RuntimeClassOf<CConfiguredHosts>(),
             RuntimeClassOf<CClassCfg>(),
             RuntimeClassOf<CConfiguredClasses>(),
         })
        registry.Add(cls);
}

const CClassRegistry& HostConfigRegistry()
{
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // can be held. The lambda fills a local registry that can still be changed before the result
    // becomes const.
    static const CClassRegistry registry = [] {
        CClassRegistry r;
        AddHostConfigClasses(r);
        return r;
    }();
    return registry;
}

} // namespace kvn
