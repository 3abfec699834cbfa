#pragma once
// CClientRegistry: the client's per-user defaults in the user root of the key
// store: the main window's rectangle, per configured server connection the
// automatic connect and logon switches, the stored user id and password, and
// per host session the console window's geometry and automatic select.
//
// Layout below "SOFTWARE\VELMAR\KORVANE\Version120" (value "Version" 1):
//   General                               Top, Bottom, Left, Right
//   Servers and Sessions\<server>         AutoConnect, AutoLogin, User ID, Password
//   Servers and Sessions\<server>\<session> (also "Generic_REXX_Session")
//                                         AutoSelect, Top, Bottom, Left, Right,
//                                         WindowSize, Font, StatusBar, ToolBar
//
// One instance, owned by the application object and reachable through
// CClientRegistry::Get() while it lives. Every call runs on the main thread
// except LoadGenericRexxSession, which a REXX console's thread calls: it only
// reads the store and writes the descriptor its console owns. The results are
// 0, kUnavailable (10) while the registry is unavailable, else the key
// store's error number (kvn::KeyStore::LastError(), ENOENT 2 for a missing
// key or value).
#include "platform/key_store.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class CKvnClientConfig;
class CServerDescriptor;
class CSessionDescriptor;

// A window rectangle in screen coordinates.
struct ClientWindowRect {
    int32_t top = 0;
    int32_t bottom = 0;
    int32_t left = 0;
    int32_t right = 0;
};

// The geometry a console window leaves when it closes; the body of
// ACP_CLIAPP_REGSETSESSION (lParam, owned by the message). The texts keep at
// most 39 (font), 63 (session name) and 3 (window size) characters.
struct CRegSessionRecord {
    CServerDescriptor* m_pServer = nullptr;
    uint32_t m_nAutoSelect = 0;
    int32_t m_nTop = 0;
    int32_t m_nBottom = 0;
    int32_t m_nLeft = 0;
    int32_t m_nRight = 0;
    std::string m_strFont;
    std::string m_strSessionName; // "Generic_REXX_Session" for a REXX console
    std::string m_strWindowSize;  // "Min", "Max" or "Win"
    uint32_t m_nStatusBar = 1;
    uint32_t m_nToolBar = 1;
};

inline constexpr const char* KVCLI_GENERIC_REXX_SESSION = "Generic_REXX_Session";

class CClientRegistry {
public:
    static constexpr uint32_t kLayoutVersion = 1;
    static constexpr int kUnavailable = 10;
    static constexpr const char* kRootKey = "SOFTWARE\\VELMAR\\KORVANE\\Version120";
    static constexpr const char* kVersionName = "Version120";

    enum State : uint32_t {
        STATE_NOT_LOADED = 0,
        STATE_AVAILABLE = 1,
        STATE_UNAVAILABLE = 2,
    };

    explicit CClientRegistry(kvn::KeyStore& store = kvn::KeyStore::Instance());
    ~CClientRegistry();
    CClientRegistry(const CClientRegistry&) = delete;
    CClientRegistry& operator=(const CClientRegistry&) = delete;

    // The living instance, null when there is none.
    static CClientRegistry* Get();

    // Makes sure the root key exists, creating it with "Version" and
    // "General" when missing.
    int OpenClientRegistry();
    int CreateClientRegistry();

    // Loads the main window's rectangle into mainRect (sides not stored keep
    // their value) and the stored servers into the configuration's
    // descriptors; deletes the entries of servers no longer configured.
    int Init(CKvnClientConfig& config, ClientWindowRect& mainRect);

    int RegSetGeneralParameters(const ClientWindowRect& rect);
    int RegSetServer(CServerDescriptor& server);
    int RegDeleteServer(std::unique_ptr<std::string> name);
    int RegSetSession(std::unique_ptr<CRegSessionRecord> record);
    int RegDeleteSession() { return 0; }

    // Loads the stored sessions of a server whose session list has arrived.
    int LoadSessions(CServerDescriptor& server);
    // Loads the REXX console geometry of the session's server (console thread).
    int LoadGenericRexxSession(CSessionDescriptor& session);

    State GetState() const { return m_nState.load(); }
    uint32_t GetVersion() const { return m_nVersion; }

    // True when a name can be one key of the store; logs once per name when not.
    bool IsStorableName(const std::string& name, const char* what);
    // True when the configuration given to Init still lists the server (any
    // server before Init): a record may arrive after its server was deleted.
    bool IsKnownServer(const CServerDescriptor* server) const;

private:
    int LoadGeneral(ClientWindowRect& rect);
    int LoadServers(CKvnClientConfig& config);
    int RegDeleteServerKey(const std::string& parent, const std::string& name);
    int ReadSessionValues(const std::string& key, CSessionDescriptor& session, bool withAutoSelect,
                          const char* kind);
    // 0 when the key exists, else the store's error (ENOENT when missing).
    int OpenKey(const std::string& key) const;
    std::string ServersKey() const;
    std::string ServerKey(const std::string& server) const;

    kvn::KeyStore& m_store;
    CKvnClientConfig* m_pConfig = nullptr; // from Init; main thread
    const uint32_t m_nLayoutVersion = kLayoutVersion;
    uint32_t m_nVersion = kLayoutVersion;
    std::atomic<State> m_nState{STATE_NOT_LOADED};
    std::mutex m_logOnceLock;
    std::set<std::string> m_loggedOnce; // names and notices logged once
};
