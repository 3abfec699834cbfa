#pragma once
// The starter configuration of a new installation: the user ADMINISTRATOR
// (in the group ADMINISTRATORS, which holds every authority) with the
// password given, one Message Collector session accepting its host on a
// TCP port, client connections over TCP/IP on the client port (1035 unless
// given), and on request the server's name and its peers. Everything else
// keeps its defaults.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

inline constexpr const char* kStarterAdminUser = "ADMINISTRATOR";
inline constexpr const char* kStarterAdminGroup = "ADMINISTRATORS";
inline constexpr const char* kStarterCollectorSession = "MSGCOLLECTOR";
inline constexpr uint32_t kStarterClientPort = 1035;
inline constexpr uint32_t kStarterCollectorPort = 1090;
// The server name's longest text (the General page's limit).
inline constexpr size_t kServerNameLength = 24;
// The peer ports the Peers page accepts.
inline constexpr uint32_t kLowestPeerPort = 1025;
inline constexpr uint32_t kHighestPeerPort = 32767;

struct StarterOptions {
    uint32_t collectorPort = kStarterCollectorPort;
    uint32_t clientPort = kStarterClientPort;
    // The server's own name, reported to clients (at most 24 characters;
    // empty: none).
    std::string serverName;
    // Peers: 0 leaves them off; otherwise peers are on, on this port, and
    // the hosts (names or dotted addresses) are those accepted.
    uint32_t peerPort = 0;
    std::vector<std::string> peers;
};

// The starter server name of a machine: its host name up to the first dot,
// cut to 24 characters.
std::string StarterServerName(std::string_view hostName);

// Writes kvserver.dat and kvuser.dat into configFolder. Refuses (false,
// with the reason in error) when either file is there already, the password
// is empty, a port is not 1 to 65535 or both ports are the same; nothing is
// written then.
bool WriteStarterConfiguration(const std::string& configFolder, const std::string& adminPassword,
                               uint32_t collectorPort, std::string& error,
                               uint32_t clientPort = kStarterClientPort);
// The same with every choice; also refuses a peer port outside 1025-32767,
// one equal to another port, and peers given without a peer port.
bool WriteStarterConfiguration(const std::string& configFolder, const std::string& adminPassword,
                               const StarterOptions& options, std::string& error);

// Gives the server of the configuration in configFolder a name of its own
// (the name it reports to a client as it connects); false with the reason
// in error.
bool NameStarterServer(const std::string& configFolder, const std::string& name, std::string& error);

// Adds to the server configuration in configFolder an enabled telnet VT220
// host session of that name reaching host on port (the screenshots' host
// session); false with the reason in error (an unreadable configuration, a
// name in use, an empty host, a port outside 1-65535).
bool AddTelnetSession(const std::string& configFolder, const std::string& name, const std::string& host,
                      uint32_t port, std::string& error);

} // namespace kvn
