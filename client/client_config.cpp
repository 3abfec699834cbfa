/*
 * Holds the client's settings in memory and moves them to and from their file.
 * LoadClientConfigFile yields either the stored object or a default one, Init then applies the
 * command line to it, and SaveClientConfigFile writes it back and passes its log settings to the
 * running log. Serialize defines the file layout, and its reading and writing halves must keep the
 * same order. The object owns its servers, log and keyboard settings; the Find methods lend out
 * pointers that end with the server. m_nServers repeats the list size, so code that changes the
 * list must change both.
 */
#include "client/client_config.h"

#include "basui/kvn_os.h"
#include "client/client_command_line.h"
#include "config/class_registry.h"
#include "config/config_util.h"
#include "config/serial_cfg.h"
#include "log/log_escape.h"
#include "log/log_mgr.h"
#include "log/trace.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// The schema number follows kVersion, so raising that constant for a new layout changes it here as
// well.
KVN_IMPLEMENT_SERIAL(CKvnClientConfig, CObject, VERSIONABLE_SCHEMA | CKvnClientConfig::kVersion)

namespace {

using ClientConfigRegistration = kvn::ProcessWide<CKvnClientConfig>;

// Shared by the whole process and empty until SetDirectories succeeds; until then
// GetConfigFilePath gives the bare file name, relative to the working directory.
std::string s_strConfigDirectory;

// Without a log manager the file name stays as CLogCfg sets it.
std::unique_ptr<CLogCfg> DefaultClientLog()
{
    auto log = std::make_unique<CLogCfg>();
    if (s_pLogMgr)
        log->m_strFileName = s_pLogMgr->GetClientLogFileName();
    return log;
}

} // namespace

CKvnClientConfig::CKvnClientConfig()
    : m_arrayCommPorts(kCommPorts, 0)
    , m_pLogCfg(DefaultClientLog())
    , m_pKeyboardCfg(std::make_unique<CKeyboardCfg>())
    , m_strSessionFont(kDefaultFont)
{
    ClientConfigRegistration::Register(this);
}

CKvnClientConfig::~CKvnClientConfig()
{
    ClientConfigRegistration::Unregister(this);
}

CKvnClientConfig* CKvnClientConfig::GetRegistered()
{
    return ClientConfigRegistration::Get();
}

// On failure the directory set earlier stays in force.
bool CKvnClientConfig::SetDirectories()
{
    std::string config;
    if (!CKvnOs::GetConfigDirectory(config))
        return false;
    return SetDirectories(config);
}

bool CKvnClientConfig::SetDirectories(const std::string& configDirectory)
{
    // The separator is added here because GetConfigFilePath simply appends the file name.
    s_strConfigDirectory = kvn::WithTrailingSlash(configDirectory);
    return true;
}

std::string CKvnClientConfig::GetConfigDirectory()
{
    return s_strConfigDirectory;
}

std::string CKvnClientConfig::GetConfigFilePath()
{
    return s_strConfigDirectory + kFileName;
}

// Writes the newest layout but reads older ones too. A version 1 file has neither keyboard
// settings nor font, version 2 adds the keyboard, version 3 the font. What an older file lacks
// keeps the value the constructor gave it: a version 2 file loaded into a new object leaves the
// font at kDefaultFont.
void CKvnClientConfig::Serialize(CArchive& ar)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientConfig::Serialize");
    if (ar.IsStoring()) {
        ar << m_nVersion << m_nConfigVersion;
        ar.WriteObject(m_pLogCfg.get());
        ar.WriteObject(m_pKeyboardCfg.get());
        ar << m_strSessionFont;
        ar.WriteObjectArray(m_listServers);
        ar.WriteDWordArray(m_arrayCommPorts);
        return;
    }
    uint32_t version = 0;
    uint32_t configVersion = 0;
    ar >> version >> configVersion;
    // Comes before the first child is read, so that a newer layout is not taken for this one.
    kvn::RefuseNewerMinorVersion(configVersion, kConfigVersion, "CKvnClientConfig");
    m_pLogCfg = kvn::ReadOwnedChild<CLogCfg>(ar, "CKvnClientConfig");
    if (version >= 2)
        m_pKeyboardCfg = kvn::ReadOwnedChild<CKeyboardCfg>(ar, "CKvnClientConfig");
    if (version >= 3)
        ar >> m_strSessionFont;
    m_listServers = ar.ReadObjectArray<CServerDescriptor>();
    // The count is not a field of its own in the file, so it is taken from the list just read.
    m_nServers = static_cast<int32_t>(m_listServers.size());
    // Replaces the whole table, so its size now comes from the file and need not be kCommPorts.
    m_arrayCommPorts = ar.ReadDWordArray();
    // Storing writes these members in front of the newest layout. If a loaded 1 were kept, the
    // next save would label a version 3 layout as version 1, and reading it back would skip the
    // keyboard and font and go wrong from there.
    m_nVersion = kVersion;
    m_nConfigVersion = kConfigVersion;
}

// Looks for the -H host among the configured servers, first match in list order. A server matches
// by its configured name or, while TCP/IP is the chosen transport, by the host of its TCP/IP
// connection. Without a host name the server list is left alone.
bool CKvnClientConfig::Init(const CClientCommandLine* commandLine)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientConfig::Init");
    if (commandLine && !commandLine->GetHostName().empty()) {
        const std::string& host = commandLine->GetHostName();
        CServerDescriptor* match = nullptr;
        for (const auto& server : m_listServers) {
            if (server->m_strName == host) {
                match = server.get();
                break;
            }
            // The cast gives null for a connection of another kind, which can then match by name
            // alone.
            const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(server->GetConnection());
            if (commandLine->IsTcpip() && tcpip && tcpip->m_strHost == host) {
                match = server.get();
                break;
            }
        }
        if (!match) {
            auto server = std::make_unique<CServerDescriptor>();
            server->m_strName = host;
            server->SetConnection(std::make_unique<CSvrConTcpIp>());
            // Taken before the move: ownership passes to the list, but the object stays at the
            // same address, so match remains valid.
            match = server.get();
            AddServer(std::move(server));
            KVN_LOG(LOG_STATE, "Added command line server: %s", kvn::EscapeForLog(host).c_str());
        }
        match->m_bCmdlineServer = true;
    }
    // The keyboard settings are gone after Destroy.
    if (m_pKeyboardCfg)
        m_pKeyboardCfg->Init(commandLine);
    return true;
}

// Empties the list from the back and keeps the count in step. The destructor does not do this
// work, so a caller that needs Destroy run on the servers must call it first. A second call finds
// nothing left to release.
bool CKvnClientConfig::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientConfig::Destroy");
    while (!m_listServers.empty()) {
        m_listServers.back()->Destroy();
        m_listServers.pop_back();
        --m_nServers;
    }
    m_pLogCfg.reset();
    m_pKeyboardCfg.reset();
    return true;
}

// Takes ownership and does not compare names; with two equal names, the lookups by name find the
// earlier one.
bool CKvnClientConfig::AddServer(std::unique_ptr<CServerDescriptor> server)
{
    if (!server)
        return false;
    m_listServers.push_back(std::move(server));
    ++m_nServers;
    return true;
}

bool CKvnClientConfig::RemoveServer(size_t index)
{
    if (index >= m_listServers.size())
        return false;
    m_listServers[index]->Destroy();
    // Later servers move down by one, so an index obtained earlier may now mean another server:
    // after removing index 1 of three, the former index 2 is 1.
    m_listServers.erase(m_listServers.begin() + static_cast<std::ptrdiff_t>(index));
    --m_nServers;
    return true;
}

CServerDescriptor* CKvnClientConfig::FindServerByName(const std::string& name) const
{
    size_t index = 0;
    return FindServerIndexByName(name, index) ? m_listServers[index].get() : nullptr;
}

// On a miss index is left untouched, so the return value must be checked before it is used.
bool CKvnClientConfig::FindServerIndexByName(const std::string& name, size_t& index) const
{
    for (size_t i = 0; i < m_listServers.size(); ++i) {
        if (m_listServers[i]->m_strName == name) {
            index = i;
            return true;
        }
    }
    return false;
}

CServerDescriptor* CKvnClientConfig::FindServerByTrueName(const std::string& trueName) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientConfig::FindServerByTrueName");
    // Only a connected server has the true name its server reported; every
    // other connection has an empty one. A server reporting no name of its
    // own matches nothing: not the connections not connected, and not the
    // connecting one, whose true name is still empty.
    if (trueName.empty())
        return nullptr;
    for (const auto& server : m_listServers) {
        if (server->m_bConnected && server->m_strTrueName == trueName) {
            KVN_LOG(LOG_ERROR, "Found matching server true name: %s for currently connected server: %s",
                    kvn::EscapeForLog(trueName).c_str(), kvn::EscapeForLog(server->m_strName).c_str());
            return server.get();
        }
    }
    return nullptr;
}

uint32_t CKvnClientConfig::CommPortCheckUsage(int32_t port) const
{
    // Compares with the actual table size, since a loaded table may differ from the default. With
    // the default 33 entries, port 32 is the last one looked up and port 33 gives 0.
    if (port < 0 || static_cast<size_t>(port) >= m_arrayCommPorts.size())
        return 0;
    return m_arrayCommPorts[static_cast<size_t>(port)];
}

bool CKvnClientConfig::CommPortGetAll(std::vector<uint32_t>& usage) const
{
    usage = m_arrayCommPorts;
    return true;
}

// Returns true even when there are no log settings, as after Destroy; out then keeps what the
// caller put in it. GetKeyboardCfg behaves the same way.
bool CKvnClientConfig::GetClientLog(CLogCfg& out) const
{
    if (m_pLogCfg)
        out.Copy(*m_pLogCfg);
    return true;
}

bool CKvnClientConfig::SetClientLog(const CLogCfg& in)
{
    // Destroy leaves no object to copy into, so a new one is made.
    if (!m_pLogCfg)
        m_pLogCfg = std::make_unique<CLogCfg>();
    m_pLogCfg->Copy(in);
    return true;
}

bool CKvnClientConfig::GetKeyboardCfg(CKeyboardCfg& out) const
{
    if (m_pKeyboardCfg)
        out.Copy(*m_pKeyboardCfg);
    return true;
}

bool CKvnClientConfig::SetKeyboardCfg(const CKeyboardCfg& in)
{
    if (!m_pKeyboardCfg)
        m_pKeyboardCfg = std::make_unique<CKeyboardCfg>();
    m_pKeyboardCfg->Copy(in);
    return true;
}

bool CKvnClientConfig::GetSessionFont(std::string& out) const
{
    out = m_strSessionFont;
    return true;
}

bool CKvnClientConfig::SetSessionFont(const std::string& in)
{
    m_strSessionFont = in;
    return true;
}

namespace kvn {

void AddClientConfigClasses(CClassRegistry& registry)
{
    // The list covers the root and the kinds of object stored below it. A new connection or
    // settings class that is to be stored in the file has to be added here, so that reading can
    // find it.
    for (const CRuntimeClass* cls : {
             RuntimeClassOf<CKvnClientConfig>(),
             RuntimeClassOf<CLogCfg>(),
             RuntimeClassOf<CKeyboardCfg>(),
             RuntimeClassOf<CServerDescriptor>(),
             RuntimeClassOf<CSvrConIpc>(),
             RuntimeClassOf<CSvrConTcpIp>(),
             RuntimeClassOf<CSvrConSerial>(),
             RuntimeClassOf<CSvrConModem>(),
             RuntimeClassOf<CSerialCfg>(),
         })
        registry.Add(cls);
}

const CClassRegistry& ClientConfigRegistry()
{
    // Built on the first call and shared afterwards; the language makes this initialisation run
    // once, even when threads arrive together.
    static const CClassRegistry registry = [] {
        CClassRegistry r;
        AddClientConfigClasses(r);
        return r;
    }();
    return registry;
}

// Has two levels of failure. If the file cannot be opened or created, openError is set and config
// stays null; if it opens but yields no configuration, config holds the defaults and the defaults
// flag is set. Callers must therefore check openError before using config.
ClientConfigLoad LoadClientConfigFile(const std::string& path)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "LoadClientConfigFile");
    ClientConfigLoad result;
    // A first start finds no file: it is created empty (an existing file is
    // not truncated).
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once, because a later call could overwrite errno.
        result.openError = errno;
        return result;
    }
    ::close(fd);
    ConfigLoadResult loaded = LoadConfigFile(path, RuntimeClassOf<CKvnClientConfig>(), ClientConfigRegistry());
    if (loaded.fileError != 0)
        KVN_LOG(LOG_ERROR, "Client configuration read failure.");
    // A read error passes through here too, so it logs both its own line and this one.
    if (loaded.fileError != 0 || loaded.archiveCause != 0 || !loaded.root) {
        KVN_LOG(LOG_TRACE, "Serialization failure.");
        if (!loaded.detail.empty())
            KVN_LOG(LOG_TRACE, "%s", kvn::EscapeForLog(loaded.detail).c_str());
    } else {
        // The cast is not checked at run time; it relies on CKvnClientConfig having been passed as
        // the root class above.
        result.config.reset(static_cast<CKvnClientConfig*>(loaded.root.release()));
    }
    if (!result.config) {
        result.config = std::make_unique<CKvnClientConfig>();
        result.defaults = true;
    }
    return result;
}

ConfigSaveResult SaveClientConfigFile(const std::string& path, const CKvnClientConfig& config)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "SaveClientConfigFile");
    ConfigSaveResult result = SaveConfigFile(path, config, FileAccess::Default);
    // An image that could not be built ends the save here, and the running log keeps its settings.
    // A failed write does not: it is logged, and the new log settings are still applied below.
    if (result.archiveCause != 0) {
        KVN_LOG(LOG_TRACE, "Serialization failure.");
        return result;
    }
    if (result.fileError != 0)
        KVN_LOG(LOG_TRACE, "Client configuration write failure.");
    // If config has no log settings, this object keeps the CLogCfg defaults and those are applied.
    CLogCfg log;
    config.GetClientLog(log);
    if (s_pLogMgr)
        s_pLogMgr->ApplyClientLogConfig(log.ToLogSettingValues());
    return result;
}

} // namespace kvn
