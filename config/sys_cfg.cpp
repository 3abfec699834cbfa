/*
 * Builds, stores and loads the root of the server configuration. The first object constructed
 * while none is registered becomes the process-wide one, and its usage tables are installed for
 * the global usage functions. Storing and loading go through one Serialize, whose two branches
 * must keep the same field order; loading hands the children to LoadChildren and then pads the
 * tables. The table methods share two local helpers that enforce the index limits and the fixed
 * output length. The two directory strings belong to the process, not to an object.
 */
#include "config/sys_cfg.h"

#include "config/class_cfg.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/peer_cfg.h"
#include "config/config_util.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "basui/kvn_os.h"
#include "log/trace.h"

// The major version is also the schema number in the class record, so raising kMajorVersion
// changes the record header as well as the version pair in the body.
KVN_IMPLEMENT_SERIAL(CSysCfg, CObject, VERSIONABLE_SCHEMA | CSysCfg::kMajorVersion)

using kvn::ReadOwnedChild;
using kvn::WithTrailingSlash;
using SysCfgRegistration = kvn::ProcessWide<CSysCfg>;

namespace {

// The limits are inclusive, hence the extra entry: ports 0..32 need 33 entries.
constexpr size_t kComPortEntries = CSysCfg::kMaxComPort + 1;
constexpr size_t kPciSlotEntries = CSysCfg::kMaxPciSlot + 1;

std::string s_strConfigDirectory;
std::string s_strTempDirectory;

// Exactly `entries` values: the table's first ones, zeros for those it lacks.
void FillFixed(const std::vector<uint32_t>& table, size_t entries, std::vector<uint32_t>& out)
{
    // Whatever the caller had in the vector is dropped. A stored table of 40 entries still gives
    // 33 here, and one of 3 gives its 3 followed by 30 zeros.
    out.assign(entries, 0);
    for (size_t i = 0; i < entries && i < table.size(); ++i)
        out[i] = table[i];
}

bool SetEntry(std::vector<uint32_t>& table, uint32_t index, uint32_t limit, uint32_t value)
{
    // The limit itself is a legal index, so 32 passes for COM ports and 33 is refused with the
    // table untouched.
    if (index > limit)
        return false;
    // The tables are public members and may be shorter than the limit; growing first keeps the
    // write in bounds.
    if (table.size() <= index)
        table.resize(index + 1, 0);
    table[index] = value;
    return true;
}

} // namespace

CSysCfg::CSysCfg() : m_arrCommPortUsage(kComPortEntries, 0), m_arrPci3270Usage(kPciSlotEntries, 0)
{
    if (!SysCfgRegistration::Get()) {
        SysCfgRegistration::Register(this);
        kvn::SetConfigUsageTables(this);
    }
    // Runs for an unregistered object too, so each constructed CSysCfg has all seven children.
    CreateMissingChildren();
}

CSysCfg::~CSysCfg()
{
    if (SysCfgRegistration::Get() == this) {
        SysCfgRegistration::Unregister(this);
        // The installed tables are cleared only if they are still this object's; otherwise another
        // object's tables would be disconnected.
        if (kvn::GetConfigUsageTables() == this)
            kvn::SetConfigUsageTables(nullptr);
    }
    DeleteChildren();
}

CSysCfg* CSysCfg::GetRegistered()
{
    return SysCfgRegistration::Get();
}

// Creation order: hosts, subsystems, classes, client transports, scripts,
// start-up, peers.
void CSysCfg::CreateMissingChildren()
{
    if (!m_pConfiguredHosts)
        m_pConfiguredHosts = std::make_unique<CConfiguredHosts>();
    if (!m_pConfiguredSubsystems)
        m_pConfiguredSubsystems = std::make_unique<CConfiguredSubsystems>();
    if (!m_pConfiguredClasses)
        m_pConfiguredClasses = std::make_unique<CConfiguredClasses>();
    if (!m_pConfiguredClients)
        m_pConfiguredClients = std::make_unique<CConfiguredClients>();
    if (!m_pConfiguredScripts)
        m_pConfiguredScripts = std::make_unique<CConfiguredScripts>();
    if (!m_pStartupCfg)
        m_pStartupCfg = std::make_unique<CStartupCfg>();
    if (!m_pConfiguredPeers)
        m_pConfiguredPeers = std::make_unique<CConfiguredPeers>();
}

void CSysCfg::DeleteChildren()
{
    m_pConfiguredHosts.reset();
    m_pConfiguredSubsystems.reset();
    m_pConfiguredClasses.reset();
    m_pConfiguredClients.reset();
    m_pConfiguredScripts.reset();
    m_pStartupCfg.reset();
    m_pConfiguredPeers.reset();
}

bool CSysCfg::SetDirectories()
{
    std::string config;
    std::string temp;
    // On failure neither static string is touched, so earlier directories stay in force.
    if (!CKvnOs::GetConfigDirectory(config) || !CKvnOs::GetTempDirectory(temp))
        return false;
    return SetDirectories(config, temp);
}

bool CSysCfg::SetDirectories(const std::string& configDirectory, const std::string& tempDirectory)
{
    s_strConfigDirectory = WithTrailingSlash(configDirectory);
    s_strTempDirectory = WithTrailingSlash(tempDirectory);
    return true;
}

std::string CSysCfg::GetConfigDirectory()
{
    return s_strConfigDirectory;
}

std::string CSysCfg::GetTempDirectory()
{
    return s_strTempDirectory;
}

void CSysCfg::Serialize(CArchive& ar)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CSysCfg::Serialize");
    if (ar.IsStoring()) {
        // The order of these writes is the file format. The load branch reads in the same order,
        // and a field added here must be added there at the same place.
        ar << m_nMajorVersion << m_nMinorVersion << m_strMotd << m_strServerName << m_nSadTimeout;
        ar.WriteObject(m_pConfiguredHosts.get());
        ar.WriteObject(m_pConfiguredSubsystems.get());
        ar.WriteObject(m_pConfiguredClasses.get());
        ar.WriteObject(m_pConfiguredClients.get());
        ar.WriteObject(m_pConfiguredScripts.get());
        ar.WriteObject(m_pStartupCfg.get());
        ar.WriteObject(m_pConfiguredPeers.get());
        ar.WriteDWordArray(m_arrCommPortUsage);
        ar.WriteDWordArray(m_arrPci3270Usage);
        ar.WriteDWordMap(m_mapIpPortUsage);
        return;
    }

    uint32_t major = 0;
    uint32_t minor = 0;
    ar >> major >> minor;
    // Checked while the version is still in locals, so a refused record has not yet changed any
    // member.
    kvn::RefuseNewerMinorVersion(minor, kMinorVersion, "CSysCfg");
    ar >> m_strMotd >> m_strServerName >> m_nSadTimeout;
    LoadChildren(ar, major);
    m_arrCommPortUsage = ar.ReadDWordArray();
    m_arrPci3270Usage = ar.ReadDWordArray();
    m_mapIpPortUsage = ar.ReadDWordMap();
    // A short stored table would leave ports and slots without an entry.
    if (m_arrCommPortUsage.size() < kComPortEntries)
        m_arrCommPortUsage.resize(kComPortEntries, 0);
    if (m_arrPci3270Usage.size() < kPciSlotEntries)
        m_arrPci3270Usage.resize(kPciSlotEntries, 0);
    KVN_LOG(LOG_STATE, "Sys Config file loaded ver=%i,%i", static_cast<int>(major), static_cast<int>(minor));
    // The object now has the current layout, peers included, whatever was read. A record stored as
    // 1,x is therefore written back as 2,5, which matches the peers record that storing always
    // emits.
    m_nMajorVersion = kMajorVersion;
    m_nMinorVersion = kMinorVersion;
}

void CSysCfg::LoadChildren(CArchive& ar, uint32_t storedMajor)
{
    // The old children are destroyed before the first new one is read, so the two sets do not
    // exist side by side.
    DeleteChildren();
    try {
        m_pConfiguredHosts = ReadOwnedChild<CConfiguredHosts>(ar, "CSysCfg");
        m_pConfiguredSubsystems = ReadOwnedChild<CConfiguredSubsystems>(ar, "CSysCfg");
        m_pConfiguredClasses = ReadOwnedChild<CConfiguredClasses>(ar, "CSysCfg");
        m_pConfiguredClients = ReadOwnedChild<CConfiguredClients>(ar, "CSysCfg");
        m_pConfiguredScripts = ReadOwnedChild<CConfiguredScripts>(ar, "CSysCfg");
        m_pStartupCfg = ReadOwnedChild<CStartupCfg>(ar, "CSysCfg");
        // In a major version 1 record the COM table follows the start-up record directly; reading
        // peers there would take table bytes for a class record.
        if (storedMajor >= 2)
            m_pConfiguredPeers = ReadOwnedChild<CConfiguredPeers>(ar, "CSysCfg");
        else
            m_pConfiguredPeers = std::make_unique<CConfiguredPeers>();
    } catch (...) {
        // A failed load leaves a whole object behind.
        CreateMissingChildren();
        // Children read before the failure are kept and only the absent ones get defaults. The
        // message of the day, server name and timeout already hold the new values, while the usage
        // tables still hold the old ones.
        throw;
    }
}

bool CSysCfg::CommPortRegisterUsage(uint32_t port, uint32_t value)
{
    return SetEntry(m_arrCommPortUsage, port, kMaxComPort, value);
}

bool CSysCfg::CommPortUnregisterUsage(uint32_t port)
{
    // Freeing a port means writing 0, so this succeeds for a port that was not in use; only a port
    // above 32 gives false.
    return SetEntry(m_arrCommPortUsage, port, kMaxComPort, 0);
}

uint32_t CSysCfg::CommPortCheckUsage(uint32_t port) const
{
    // The first test hides entries that a longer stored table may have beyond port 32; the second
    // covers a table shorter than the limit.
    if (port > kMaxComPort || port >= m_arrCommPortUsage.size())
        return 0;
    return m_arrCommPortUsage[port];
}

bool CSysCfg::CommPortGetAll(std::vector<uint32_t>& usage) const
{
    FillFixed(m_arrCommPortUsage, kComPortEntries, usage);
    return true;
}

bool CSysCfg::Pci3270RegisterUsage(uint32_t slot, uint32_t value)
{
    return SetEntry(m_arrPci3270Usage, slot, kMaxPciSlot, value);
}

bool CSysCfg::Pci3270UnregisterUsage(uint32_t slot)
{
    return SetEntry(m_arrPci3270Usage, slot, kMaxPciSlot, 0);
}

bool CSysCfg::Pci3270GetAll(std::vector<uint32_t>& usage) const
{
    FillFixed(m_arrPci3270Usage, kPciSlotEntries, usage);
    return true;
}

bool CSysCfg::IpPortRegisterUsage(uint32_t port, uint32_t value)
{
    // Inserts or overwrites, so the last value for a port wins. Unlike the COM and PCI tables
    // there is no range check.
    m_mapIpPortUsage[port] = value;
    return true;
}

bool CSysCfg::IpPortUnregisterUsage(uint32_t port)
{
    return m_mapIpPortUsage.erase(port) != 0;
}

uint32_t CSysCfg::IpPortCheckUsage(uint32_t port) const
{
    // A lookup with find adds no entry, so checking a port cannot change what is stored later.
    const auto it = m_mapIpPortUsage.find(port);
    return it == m_mapIpPortUsage.end() ? 0 : it->second;
}
