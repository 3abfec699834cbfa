// Rebuilding the usage registers of a loaded server configuration.
#include "client/editor/usage_registers.h"

#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/serial_cfg.h"
#include "config/startup_cfg.h"
#include "config/sys_cfg.h"
#include "log/trace.h"

// Resets the registers first and marks second, since clearing after a mark would wipe it. The walk
// then goes through the configured hosts, the client connections and the scripts, passing over a
// part whose pointer is null. COM ports from the three sources go through one lambda, so they
// share the same test for port 0.
void RebuildUsageRegisters(CSysCfg& system)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "RebuildUsageRegisters");
    for (uint32_t& value : system.m_arrCommPortUsage)
        if (value != USAGE_NOT_AVAILABLE)
            value = USAGE_FREE;
    for (uint32_t& value : system.m_arrPci3270Usage)
        if (value != USAGE_NOT_AVAILABLE)
            value = USAGE_FREE;
    // The IP register is a map, so its "in use" entries are erased, where the two arrays above get
    // USAGE_FREE.
    std::erase_if(system.m_mapIpPortUsage, [](const auto& entry) { return entry.second != USAGE_NOT_AVAILABLE; });

    // Port 0 means no port is set and is not registered.
    auto comPort = [&system](uint32_t port) {
        if (port != 0)
            system.CommPortRegisterUsage(port, USAGE_IN_USE);
    };
    if (const CConfiguredHosts* hosts = system.m_pConfiguredHosts.get()) {
        for (const CHostCfg& host : hosts->m_arrHosts) {
            const CHostCommBaseCfg* comm = host.GetCommCfg();
            // A disabled session claims nothing, so its port can be given to another.
            if (!host.m_bEnabled || !comm)
                continue;
            // The object's class and its type tag must agree. If the cast fits but m_eType
            // differs, the next kind is tried, and a host matching none registers nothing.
            if (const auto* serial = dynamic_cast<const CHostCommSerialDirectCfg*>(comm);
                serial && comm->m_eType == HOST_COMM_SERIAL_DIRECT)
                comPort(serial->m_nComPort);
            else if (const auto* server = dynamic_cast<const CHostCommTcpServerCfg*>(comm);
                     server && comm->m_eType == HOST_COMM_TCP_SERVER && server->m_nPort != 0)
                system.IpPortRegisterUsage(server->m_nPort, USAGE_IN_USE);
            else if (const auto* pci = dynamic_cast<const CHostCommAttachmatePciCfg*>(comm);
                     pci && comm->m_eType == HOST_COMM_ATTACHMATE_PCI && pci->m_nPciSlot != 0)
                system.Pci3270RegisterUsage(pci->m_nPciSlot, USAGE_IN_USE);
        }
    }
    if (const CConfiguredClients* clients = system.m_pConfiguredClients.get()) {
        if (clients->m_pTcpipCfg)
            system.IpPortRegisterUsage(clients->m_pTcpipCfg->m_nPort, USAGE_IN_USE);
        // An entry may be null or lack its serial settings.
        for (const auto& serial : clients->m_arrSerials)
            if (serial && serial->m_pSerialCfg)
                comPort(serial->m_pSerialCfg->m_nComPort);
        for (const auto& modem : clients->m_arrModems)
            if (modem)
                comPort(modem->m_nComPort);
    }
    if (const CConfiguredScripts* scripts = system.m_pConfiguredScripts.get())
        for (uint32_t port : scripts->m_arrComPorts)
            comPort(port);
}
