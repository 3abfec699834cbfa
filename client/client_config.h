#pragma once
// CKvnClientConfig: the root of kvclient.dat, the client's own settings (log,
// keyboard, session font, configured servers with their transports, COM-port
// usage), and the loading and saving of that file.
//
// Built and saved on the main thread; the client manager's thread reads the
// servers and their connections, the console threads the keyboard settings
// and the font; none of them changes it.
#include "client/keyboard_cfg.h"
#include "client/server_descriptor.h"
#include "config/archive.h"
#include "config/file_image.h"
#include "config/log_cfg.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CClassRegistry;
class CClientCommandLine;

class CKvnClientConfig : public CObject {
    KVN_DECLARE_SERIAL(CKvnClientConfig)
public:
    static constexpr uint32_t kVersion = 3;
    static constexpr uint32_t kConfigVersion = 7;
    static constexpr size_t kCommPorts = 33; // index 0 never refers to a port
    static constexpr const char* kFileName = "kvclient.dat";
    static constexpr const char* kDefaultFont = "Lucida Console";

    // The defaults: no servers, 33 free COM ports, the client log (level 2,
    // on, 50 MB, 7 days), keyboard type 1 language 2, "Lucida Console".
    // The first object made becomes the process-wide one.
    CKvnClientConfig();
    ~CKvnClientConfig() override;
    CKvnClientConfig(const CKvnClientConfig&) = delete;
    CKvnClientConfig& operator=(const CKvnClientConfig&) = delete;

    static CKvnClientConfig* GetRegistered();

    // The client configuration directory: the configuration directory and a
    // separator. SetDirectories() takes it from CKvnOs.
    static bool SetDirectories();
    static bool SetDirectories(const std::string& configDirectory);
    static std::string GetConfigDirectory();
    static std::string GetConfigFilePath();

    // Own version, configuration version (above 7 refused: badSchema), log
    // settings, keyboard settings (own version 2 on), session font (3 on),
    // servers, COM-port usage. Always stores the newest layout.
    void Serialize(CArchive& ar) override;

    // Applies the command line: marks (or adds) the command-line server and
    // takes its keyboard option. True.
    bool Init(const CClientCommandLine* commandLine);
    // Destroys and deletes every server, then the log and keyboard settings.
    bool Destroy();

    bool AddServer(std::unique_ptr<CServerDescriptor> server);
    // Destroys and deletes the server at index; false for no such index.
    bool RemoveServer(size_t index);
    CServerDescriptor* FindServerByName(const std::string& name) const;
    bool FindServerIndexByName(const std::string& name, size_t& index) const;
    CServerDescriptor* FindServerByTrueName(const std::string& trueName) const;

    // The port's usage entry; a port outside the table is not in use (0).
    uint32_t CommPortCheckUsage(int32_t port) const;
    bool CommPortGetAll(std::vector<uint32_t>& usage) const;

    bool GetClientLog(CLogCfg& out) const;
    bool SetClientLog(const CLogCfg& in);
    bool GetKeyboardCfg(CKeyboardCfg& out) const;
    bool SetKeyboardCfg(const CKeyboardCfg& in);
    bool GetSessionFont(std::string& out) const;
    bool SetSessionFont(const std::string& in);

    const std::vector<std::unique_ptr<CServerDescriptor>>& GetServers() const { return m_listServers; }
    int32_t GetServerCount() const { return m_nServers; }

    uint32_t m_nVersion = kVersion;
    uint32_t m_nConfigVersion = kConfigVersion;

private:
    int32_t m_nServers = 0;
    std::vector<std::unique_ptr<CServerDescriptor>> m_listServers;
    std::vector<uint32_t> m_arrayCommPorts;
    std::unique_ptr<CLogCfg> m_pLogCfg;
    std::unique_ptr<CKeyboardCfg> m_pKeyboardCfg;
    std::string m_strSessionFont;
};

namespace kvn {

// Adds every class kvclient.dat may hold.
void AddClientConfigClasses(CClassRegistry& registry);
const CClassRegistry& ClientConfigRegistry();

struct ClientConfigLoad {
    std::unique_ptr<CKvnClientConfig> config; // the file's, or the defaults
    int openError = 0;   // errno when the file could not be opened or created
    bool defaults = false; // no configuration was read from the file
};

// Opens the file, creating it empty when it does not exist, and reads its
// configuration. A read error logs "Client configuration read failure.", an
// empty, damaged or newer image "Serialization failure."; either way the
// defaults are used and the file is left as it is. With openError set there
// is no configuration: start-up reports it and ends.
ClientConfigLoad LoadClientConfigFile(const std::string& path);

// Replaces the file by the scrambled image of config (a temporary file in
// the same folder, then a rename: a failed write leaves the old file whole),
// then applies the configuration's log settings to the log.
ConfigSaveResult SaveClientConfigFile(const std::string& path, const CKvnClientConfig& config);

} // namespace kvn
