#pragma once
// The starter configuration of a new installation: the user ADMINISTRATOR
// (in the group ADMINISTRATORS, which holds every authority) with the
// password given, and one Message Collector session accepting its host on a
// TCP port. Everything else keeps its defaults.
#include <cstdint>
#include <string>

namespace kvn {

inline constexpr const char* kStarterAdminUser = "ADMINISTRATOR";
inline constexpr const char* kStarterAdminGroup = "ADMINISTRATORS";
inline constexpr const char* kStarterCollectorSession = "MSGCOLLECTOR";

// Writes kvserver.dat and kvuser.dat into configFolder. Refuses (false,
// with the reason in error) when either file is there already, the password
// is empty or the port is not 1 to 65535; nothing is written then.
bool WriteStarterConfiguration(const std::string& configFolder, const std::string& adminPassword,
                               uint32_t collectorPort, std::string& error);

} // namespace kvn
