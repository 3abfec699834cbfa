#pragma once
// The server's two configuration files: the classes their archives may hold
// and their loading and saving through the file images. kvuser.dat holds
// passwords and is written readable by its owner only.
#include "config/file_image.h"

#include <memory>
#include <string>

class CClassRegistry;
class CSysCfg;
class CUserCfg;

namespace kvn {

inline constexpr const char* kServerConfigFileName = "kvserver.dat";
inline constexpr const char* kUserConfigFileName = "kvuser.dat";

// Adds every class kvserver.dat may hold (the host-session classes
// included), and CKvnCfg.
void AddServerConfigClasses(CClassRegistry& registry);
// Adds the classes of kvuser.dat.
void AddUserConfigClasses(CClassRegistry& registry);

// Registries filled by the two functions above.
const CClassRegistry& ServerConfigRegistry();
const CClassRegistry& UserConfigRegistry();

// Loading gives the root in `root` (a CSysCfg or CUserCfg) on success.
ConfigLoadResult LoadServerConfigFile(const std::string& path);
ConfigLoadResult LoadUserConfigFile(const std::string& path);
ConfigSaveResult SaveServerConfigFile(const std::string& path, const CSysCfg& config);
ConfigSaveResult SaveUserConfigFile(const std::string& path, const CUserCfg& config);

} // namespace kvn
