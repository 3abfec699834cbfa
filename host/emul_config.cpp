/*
 * Copies the values a running session needs out of a configured host session, and tells whether a
 * host and port name that configured host. MakeEmulSessionConfig picks the protocol and connection
 * settings by their dynamic type, so fields without matching settings keep the defaults of
 * CEmulSessionConfig. IsConfiguredHost then compares against the copy held in m_config, not
 * against the configuration itself.
 */
#include "host/emul_config.h"

#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "host/emul.h"
#include "host/telnet_info.h"

#include <algorithm>
#include <cctype>

CEmulSessionConfig MakeEmulSessionConfig(const CHostCfg& host)
{
    CEmulSessionConfig config;
    config.m_strName = host.m_strName;
    config.m_eUserAccess = host.m_eUserAccess;
    config.m_strClass = host.m_strClass;
    const CProtocolBaseCfg* protocol = host.GetProtocolCfg();
    const CHostCommBaseCfg* comm = host.GetCommCfg();
    config.m_nConnectionKind = comm ? static_cast<uint32_t>(comm->m_eType) : 0;
    if (protocol)
        config.m_nSessionType = static_cast<int>(protocol->m_eSessionType);
    // dynamic_cast of a null pointer gives null, so a session without protocol settings passes
    // over these blocks.
    if (const auto* vt = dynamic_cast<const CProtocolVtCfg*>(protocol)) {
        config.m_bVtProtocol = true;
        config.m_nRows = static_cast<int>(vt->m_nRows);
        config.m_nCols = static_cast<int>(vt->m_nColumns);
    }
    if (const auto* tn3270 = dynamic_cast<const CProtocolTN3270Cfg*>(protocol)) {
        config.m_nModel = static_cast<int>(tn3270->m_nModel);
        config.m_bExtendedDataStream = tn3270->m_bExtendedDataStream;
        config.m_bBeeper = tn3270->m_bBeeperConsole;
    }
    if (const auto* adapter = dynamic_cast<const CProtocol3270Cfg*>(protocol))
        config.m_bBeeper = adapter->m_bBeeperConsole;
    if (const auto* telnet = dynamic_cast<const CHostCommTelnetClientCfg*>(comm)) {
        config.m_strHostName = telnet->m_strHostAddress;
        config.m_nHostPort = static_cast<int>(telnet->m_nPort);
    }
    else if (const auto* tn3270 = dynamic_cast<const CHostCommTn3270Cfg*>(comm)) {
        config.m_strHostName = tn3270->m_strHostName;
        config.m_nHostPort = static_cast<int>(tn3270->m_nPort);
        config.m_strLUName = tn3270->m_strLuName;
        config.m_bGenericLU = tn3270->m_bGenericLu;
    }
    else if (const auto* server = dynamic_cast<const CHostCommTcpServerCfg*>(comm))
        config.m_nPort = static_cast<int>(server->m_nPort);
    return config;
}

bool CEmul::IsConfiguredHost(const std::string& host, uint32_t port) const
{
    // A port outside 1 to 65535 counts as the telnet default, on both sides: a configured 0
    // matches a request for kTelnetDefaultPort. The 64-bit type keeps a large unsigned port from
    // turning negative.
    const auto portOf = [](int64_t value) { return value > 0 && value < 65536 ? value : int64_t{kTelnetDefaultPort}; };
    if (portOf(static_cast<int64_t>(port)) != portOf(m_config.m_nHostPort))
        return false;
    const std::string& configured = m_config.m_strHostName;
    // The sizes must match first, because std::equal takes its length from configured alone and
    // would read past a shorter host.
    return !configured.empty() && configured.size() == host.size() &&
           std::equal(configured.begin(), configured.end(), host.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}
