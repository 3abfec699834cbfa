/*
 * Creates the first server and user configuration of a folder, and makes later changes to the
 * server one. Creation checks its options, fills both configurations in memory and only then saves
 * them, the user file before the server file. Later changes share one path: load the server file,
 * let a callback alter the loaded object, save it to the same place. They therefore need a folder
 * whose server configuration exists already. Failures come back as false with a text in the
 * caller's error string.
 */
#include "tools/mkconfig/starter_config.h"

#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/peer_cfg.h"
#include "config/protocol_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

#include <sys/stat.h>

#include <functional>
#include <string>

namespace kvn {

namespace {

// Uses lstat, so a dangling symbolic link also counts as existing and is not written through.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string StarterServerName(std::string_view hostName)
{
    // Without a dot find gives npos, and substr then takes the whole name. A name that starts with
    // a dot gives an empty label, hence an empty server name.
    const std::string_view label = hostName.substr(0, hostName.find('.'));
    return std::string(label.substr(0, kServerNameLength));
}

bool WriteStarterConfiguration(const std::string& configFolder, const std::string& adminPassword,
                               uint32_t collectorPort, std::string& error, uint32_t clientPort)
{
    StarterOptions options;
    options.collectorPort = collectorPort;
    options.clientPort = clientPort;
    // The server name and the peers keep their StarterOptions defaults here: no name, peers off.
    return WriteStarterConfiguration(configFolder, adminPassword, options, error);
}

bool WriteStarterConfiguration(const std::string& configFolder, const std::string& adminPassword,
                               const StarterOptions& options, std::string& error)
{
    const uint32_t collectorPort = options.collectorPort;
    const uint32_t clientPort = options.clientPort;
    const std::string serverPath = configFolder + "/" + kServerConfigFileName;
    const std::string userPath = configFolder + "/" + kUserConfigFileName;
    // Either file alone is enough to refuse, so a new user file is never paired with an older
    // server file or the reverse.
    if (Exists(serverPath) || Exists(userPath)) {
        error = "a configuration is there already: " + configFolder;
        return false;
    }
    if (adminPassword.empty()) {
        error = "no administrator password given";
        return false;
    }
    if (collectorPort == 0 || collectorPort > 65535) {
        error = "the Message Collector port must lie between 1 and 65535";
        return false;
    }
    if (clientPort == 0 || clientPort > 65535) {
        error = "the client port must lie between 1 and 65535";
        return false;
    }
    // Both are TCP ports the same server listens on, so one number cannot serve the two.
    if (clientPort == collectorPort) {
        error = "the client port and the Message Collector port must differ";
        return false;
    }
    // Peer port 0 means peers are off and skips the range check.
    if (options.peerPort != 0 &&
        (options.peerPort < kLowestPeerPort || options.peerPort > kHighestPeerPort)) {
        error = "the peer port must lie between 1025 and 32767";
        return false;
    }
    // The range check alone does not catch this: the default client port 1035 lies within 1025 to
    // 32767 and would pass as a peer port.
    if (options.peerPort != 0 && (options.peerPort == clientPort || options.peerPort == collectorPort)) {
        error = "the peer port must differ from the client and Message Collector ports";
        return false;
    }
    if (options.peerPort == 0 && !options.peers.empty()) {
        error = "peers need a peer port";
        return false;
    }
    // A name that is too long is refused here, not cut; callers that want it shortened pass it
    // through StarterServerName first. An empty name is accepted.
    if (options.serverName.size() > kServerNameLength) {
        error = "the server name must be at most 24 characters";
        return false;
    }

    CSysCfg system;
    system.m_strServerName = options.serverName;
    if (options.peerPort != 0) {
        // A peer port with an empty host list still switches peers on, with no peer entered.
        system.m_pConfiguredPeers->m_bEnabled = true;
        system.m_pConfiguredPeers->m_nPort = options.peerPort;
        for (const std::string& host : options.peers) {
            CPeerCfg peer;
            peer.m_strHost = host;
            system.m_pConfiguredPeers->AddPeer(peer);
        }
    }
    CHostCfg collector;
    collector.m_strName = kStarterCollectorSession;
    auto protocol = std::make_unique<CProtocolMsgColCfg>();
    protocol->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
    protocol->SetConnectionKind(HOST_COMM_TCP_SERVER);
    // tcp only borrows the connection that protocol owns. The cast confirms that the kind set
    // above gave a TCP server connection before its port is filled in.
    auto* tcp = dynamic_cast<CHostCommTcpServerCfg*>(protocol->GetCommCfg());
    if (!tcp) {
        error = "the Message Collector connection could not be made";
        return false;
    }
    tcp->m_nPort = collectorPort;
    collector.m_pProtocolCfg = std::move(protocol);
    system.m_pConfiguredHosts->m_arrHosts.push_back(std::move(collector));
    CClientTcpipCfg clients;
    clients.m_nPort = clientPort;
    clients.m_bEnabled = true;
    system.m_pConfiguredClients->SetTcpipCfg(clients);

    CUserCfg users;
    CGroupInfo group;
    group.m_strName = kStarterAdminGroup;
    group.m_strDescription = "Administrators";
    group.m_bModifyServerConfig = true;
    group.m_bManageScripts = true;
    group.m_bUseScripts = true;
    group.m_bLogoffUsers = true;
    group.m_bRespondToMessages = true;
    // The membership is entered twice, in the group's member list here and in the user's
    // m_strGroup below. Change both together.
    group.m_lstMembers = {kStarterAdminUser};
    users.AddGroup(group);
    CUserInfo admin;
    admin.m_strUserId = kStarterAdminUser;
    admin.m_strPassword = adminPassword;
    admin.m_strLastName = "Administrator";
    admin.m_strGroup = kStarterAdminGroup;
    admin.m_bCallbackRequired = false;
    users.AddUser(admin);

    // The user file first: without it nobody could log on to the server.
    const ConfigSaveResult userSaved = SaveUserConfigFile(userPath, users);
    if (!userSaved.ok()) {
        error = "kvuser.dat not written: " + userSaved.detail;
        return false;
    }
    const ConfigSaveResult serverSaved = SaveServerConfigFile(serverPath, system);
    // The user file just written is removed again. Left behind, it would make the next attempt
    // fail at the existence check above.
    if (!serverSaved.ok()) {
        ::unlink(userPath.c_str());
        error = "kvserver.dat not written: " + serverSaved.detail;
        return false;
    }
    return true;
}

namespace {

// Reads the server configuration of the folder, lets edit change it (false
// with error set: nothing is written) and writes it back.
bool EditServerConfig(const std::string& configFolder, std::string& error,
                      const std::function<bool(CSysCfg&, std::string&)>& edit)
{
    const std::string path = configFolder + "/" + kServerConfigFileName;
    // Must outlive the edit and the save, because system points into the object it holds.
    ConfigLoadResult loaded = LoadServerConfigFile(path);
    auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
    if (!system) {
        error = "server configuration not readable: " + loaded.detail;
        return false;
    }
    // The callback gets the caller's error string itself, so the reason it sets for refusing
    // reaches the caller unchanged.
    if (!edit(*system, error))
        return false;
    if (!SaveServerConfigFile(path, *system).ok()) {
        error = "server configuration not written";
        return false;
    }
    return true;
}

} // namespace

bool NameStarterServer(const std::string& configFolder, const std::string& name, std::string& error)
{
    // This edit cannot refuse, so a failure comes only from loading or saving. Capturing by
    // reference is enough, as the callback runs before EditServerConfig returns.
    return EditServerConfig(configFolder, error, [&](CSysCfg& system, std::string&) {
        system.m_strServerName = name;
        return true;
    });
}

bool AddTelnetSession(const std::string& configFolder, const std::string& name, const std::string& host,
                      uint32_t port, std::string& error)
{
    // Checked before the file is touched, so bad arguments are reported even where no
    // configuration exists.
    if (name.empty() || host.empty() || port == 0 || port > 65535) {
        error = "a telnet session needs a name, a host and a port from 1 to 65535";
        return false;
    }
    return EditServerConfig(configFolder, error, [&](CSysCfg& system, std::string& why) {
        // Session names must stay unique in the list. Returning false on a match skips the save,
        // so the file keeps its contents.
        for (const CHostCfg& existing : system.m_pConfiguredHosts->m_arrHosts) {
            if (existing.m_strName == name) {
                why = "a host session named " + name + " is configured already";
                return false;
            }
        }
        CHostCfg session;
        session.m_strName = name;
        session.m_bEnabled = true;
        auto protocol = std::make_unique<CProtocolVtCfg>();
        protocol->m_eSessionType = HOST_TYPE_VT220;
        auto comm = std::make_unique<CHostCommTelnetClientCfg>();
        comm->m_eType = HOST_COMM_TELNET_CLIENT;
        comm->m_strHostAddress = host;
        comm->m_nPort = port;
        protocol->m_pCommCfg = std::move(comm);
        session.m_pProtocolCfg = std::move(protocol);
        // Appended at the end, so the sessions already configured keep their positions.
        system.m_pConfiguredHosts->m_arrHosts.push_back(std::move(session));
        return true;
    });
}

} // namespace kvn
