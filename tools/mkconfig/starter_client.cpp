/*
 * Builds a client configuration in memory with one TCP/IP server entry and saves it in a single
 * call once the checks have passed, so refused input leaves the folder as it was.
 */
#include "tools/mkconfig/starter_client.h"

#include "client/client_config.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"

#include <memory>

#include <sys/stat.h>

namespace kvn {

bool WriteStarterClientConfiguration(const std::string& configFolder, const LocalServer& server,
                                     std::string& error)
{
    const std::string path = configFolder + "/" + CKvnClientConfig::kFileName;
    struct stat st {};
    // lstat does not follow links, so even a symbolic link whose target is gone counts as a file
    // already there.
    if (::lstat(path.c_str(), &st) == 0) {
        error = "a client configuration is there already: " + path;
        return false;
    }
    if (server.name.empty()) {
        error = "the local server has no name";
        return false;
    }
    if (server.port == 0 || server.port > 65535) {
        error = "the client port must lie between 1 and 65535";
        return false;
    }
    CKvnClientConfig config;
    auto descriptor = std::make_unique<CServerDescriptor>();
    descriptor->m_strName = server.name;
    descriptor->m_strDescription = "The KORVANE server of this machine";
    descriptor->m_nEnableAutoConnect = 1;
    auto tcpip = std::make_unique<CSvrConTcpIp>();
    tcpip->m_strHost = "127.0.0.1";
    tcpip->m_nPort = server.port;
    // Ownership moves upwards, connection into descriptor and then descriptor into config. Set the
    // fields before each move, as the local pointer is null afterwards.
    descriptor->SetConnection(std::move(tcpip));
    config.AddServer(std::move(descriptor));
    const ConfigSaveResult saved = SaveClientConfigFile(path, config);
    if (!saved.ok()) {
        error = "kvclient.dat not written: " + saved.detail;
        return false;
    }
    return true;
}

} // namespace kvn
