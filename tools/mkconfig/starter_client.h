#pragma once
// The starter client configuration of an installation: kvclient.dat holding
// the local server, under the server's own name, reached over TCP/IP at
// 127.0.0.1 on the server's client port, with Enable Auto Connect set.
#include <cstdint>
#include <string>
#include <string_view>

namespace kvn {

struct LocalServer {
    std::string name;
    uint32_t port = 0;
};

// The local server as the server configuration in the folder describes it:
// its name (the starter name of hostName when it has none or the file
// cannot be read) and its TCP/IP client port (defaultPort then).
LocalServer ReadLocalServer(const std::string& configFolder, std::string_view hostName, uint32_t defaultPort);

// Writes kvclient.dat into the folder. Refuses (false, with the reason)
// when the file is there already, the name is empty or the port is not 1 to
// 65535; nothing is written then.
bool WriteStarterClientConfiguration(const std::string& configFolder, const LocalServer& server,
                                     std::string& error);

} // namespace kvn
