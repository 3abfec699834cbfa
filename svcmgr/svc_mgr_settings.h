#pragma once
// What the service manager keeps without a window: its command line, the
// keys it reads and writes (the service's Parameters and event source, its
// own values under the product key), the event types of an event level and
// the folder where the service's server listens.
#include "platform/key_store.h"

#include <cstdint>
#include <string>

namespace kvn::svcmgr {

inline constexpr const char* kAppName = "KORVANE Service Manager";
// The single-instance name of the interactive manager.
inline constexpr const char* kInstanceName = "KORVANE_SVCMGR_RUNNING_EVENT";
// The server's activation socket in its pipe folder.
inline constexpr const char* kServerWindowClass = "KvnServerClass";

// Windows-style results of opening a key.
enum : uint32_t {
    KEY_OK = 0,
    KEY_NOT_FOUND = 2,
    KEY_ACCESS_DENIED = 5,
};

// Whether a key can be opened: KEY_OK, KEY_NOT_FOUND, KEY_ACCESS_DENIED, or
// the system's error number for any other failure.
uint32_t OpenKey(const KeyStore& keys, const char* key);
// The result of the last failed value read or write of the store, in the
// same form.
uint32_t LastKeyError();

// The switches: only arguments beginning with '-' or '/' count, and of them
// only the first letter. B sets batch; S sets batch and start and clears
// stop; P sets batch and stop and clears start.
class CKvnSvcMgrCommandLine {
public:
    void ParseParam(const char* param, bool isSwitch, bool isLast);
    // Every argument after the program's name.
    void Parse(int argc, const char* const* argv);

    bool m_bBatch = false;
    bool m_bStartService = false;
    bool m_bStopService = false;
};

// TypesSupported of the service's event source for an EventLogLevel: 0, 1,
// 3, 7, 15 or 31 for 0 to 5, 0 for any other value.
uint32_t TypesSupportedOf(uint32_t eventLogLevel);

// The manager's own log values under the product key, with their defaults.
struct SvcMgrLogValues {
    uint32_t traceLevel = 1;
    uint32_t recycleInterval = 7;
    uint32_t maxSize = 50;
    uint32_t activateLogging = 1;
    uint32_t appendLog = 0;
};

// The folder where the service's server keeps its pipes and activation
// socket: KVN_PIPE_DIR of the service key's Environment lines, else the
// base folder's "pipes" (the server's own rule).
std::string ServicePipeFolder(const KeyStore& keys, const std::string& baseDirectory);

} // namespace kvn::svcmgr
