#pragma once
// kvdatdump: a readable report of the configuration files in a folder,
// either the older product's "KORVANED.DAT" (its 400 user slots) or this
// system's kvserver.dat and kvuser.dat (the server configuration tab by tab,
// then users and groups; passwords never printed). For the latter the
// plain image of kvserver.dat is written beside it as "KVServer.TXT".
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

class CSysCfg;
class CUserCfg;

namespace kvn::datdump {

inline constexpr size_t kOldImageSize = 75955;
inline constexpr size_t kOldSlotOffset = 32268;
inline constexpr size_t kOldSlotSize = 102;
inline constexpr int kOldSlotCount = 400;

// The version a file size names ("JX100" ... "JX280", else "KV100").
const char* VersionOfSize(uint64_t size);

// The report of an unscrambled KORVANED.DAT image (at least 75955 bytes).
void DumpOldUserSlots(std::span<const uint8_t> image, FILE* out);

// The reports of this system's files.
void DumpServerCfg(const CSysCfg& server, const CUserCfg& users, FILE* out);
void DumpUsers(const CUserCfg& users, FILE* out);

// The whole program; returns the exit code.
int DumpMain(int argc, const char* const* argv, FILE* out);

} // namespace kvn::datdump
