/*
 * Works out the local server's name and client port, starting from fallback values and replacing
 * each only where the server configuration supplies one.
 */
#include "tools/mkconfig/starter_client.h"

#include "config/client_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "tools/mkconfig/starter_config.h"

namespace kvn {

LocalServer ReadLocalServer(const std::string& configFolder, std::string_view hostName, uint32_t defaultPort)
{
    LocalServer local{StarterServerName(hostName), defaultPort};
    const ConfigLoadResult loaded = LoadServerConfigFile(configFolder + "/" + kServerConfigFileName);
    // A null root casts to null as well, so the one test below covers a failed load and a root of
    // another type.
    const auto* system = dynamic_cast<const CSysCfg*>(loaded.root.get());
    if (!system)
        return local;
    if (!system->m_strServerName.empty())
        local.name = system->m_strServerName;
    CClientTcpipCfg tcpip;
    // A stored port of 0 counts as unset and leaves defaultPort standing.
    if (system->m_pConfiguredClients && system->m_pConfiguredClients->GetTcpipCfg(tcpip) && tcpip.m_nPort != 0)
        local.port = tcpip.m_nPort;
    return local;
}

} // namespace kvn
