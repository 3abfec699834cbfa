#pragma once
// The starter configuration of a new installation: the user ADMINISTRATOR
// (in the group ADMINISTRATORS, which holds every authority) with the
// password given, one Message Collector session accepting its host on a
// TCP port, and client connections over TCP/IP on the client port (1035
// unless given). Everything else keeps its defaults.
#include <cstdint>
#include <string>

namespace kvn {

inline constexpr const char* kStarterAdminUser = "ADMINISTRATOR";
inline constexpr const char* kStarterAdminGroup = "ADMINISTRATORS";
inline constexpr const char* kStarterCollectorSession = "MSGCOLLECTOR";
inline constexpr uint32_t kStarterClientPort = 1035;

// Writes kvserver.dat and kvuser.dat into configFolder. Refuses (false,
// with the reason in error) when either file is there already, the password
// is empty, a port is not 1 to 65535 or both ports are the same; nothing is
// written then.
bool WriteStarterConfiguration(const std::string& configFolder, const std::string& adminPassword,
                               uint32_t collectorPort, std::string& error,
                               uint32_t clientPort = kStarterClientPort);

// Gives the server of the configuration in configFolder a name of its own
// (the name it reports to a client as it connects); false with the reason
// in error.
bool NameStarterServer(const std::string& configFolder, const std::string& name, std::string& error);

} // namespace kvn
