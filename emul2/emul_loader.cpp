/*
 * Loads emulator plug-ins on request and keeps their entry points for the session code. A bit or
 * name is matched to a row of one table, whose file is opened and whose symbols are looked up by
 * prefix. The library then receives the log, profile and system services before it is recorded.
 * One lock guards both the map of loaded libraries and the mask of their bits. The adapter library
 * has other entries and takes its own path.
 */
#include "emul2/emul_loader.h"

#include "log/trace.h"

#include <array>
#include <strings.h>

namespace {

// The one mapping of the system's library names to file names.
constexpr std::array<CEmulLibraryInfo, 7> kLibraries{{
    {1, "Kv3270.dll", "libkv3270.so", "Kv3270", "Kv3270.DLL", false},
    {2, "KvGlass.dll", "libkvglass.so", "glass_", "KvGlass.DLL", true},
    {4, "KvVt.dll", "libkvvt.so", "vt_", "KvVt.DLL", true},
    {8, "KvTandem.dll", "libkvtandem.so", "tandem_", "KvTandem.DLL", true},
    {16, "KvHp.dll", "libkvhp.so", "hp_", "KvHp.DLL", true},
    {32, "Kv3151.dll", "libkv3151.so", "Kv3151_", "Kv3151.DLL", true},
    {64, "kv3270df.dll", "libkv3270df.so", "kv3270df_", "Kv3270df.DLL", true},
}};

// The sizes are compared first because a string_view need not be zero-terminated, and so that
// "Kv3270" does not match the start of "kv3270df".
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "KvHp.dll" gives "KvHp". Without a dot, find returns npos and the whole name is kept.
std::string_view Stem(std::string_view dllName)
{
    return dllName.substr(0, dllName.find('.'));
}

} // namespace

// The entries point into the library's code, so both are kept in one object and share one
// lifetime.
struct CEmul2Loader::Loaded {
    kvn::SharedLibrary library;
    CEmulEntries entries;
};

// The log, profile and system pointers are not deleted by this class. Each library receives them
// when it loads, so they must outlive its use.
CEmul2Loader::CEmul2Loader(std::string pluginDir, CLogFile* log, IEmulProfile* profile, IEmulOs* os)
    : m_strPluginDir(std::move(pluginDir)), m_pLog(log), m_pProfile(profile), m_pOs(os)
{
}

// Defined here, where Loaded is a complete type, as destroying the owned Loaded objects requires.
CEmul2Loader::~CEmul2Loader() = default;

// Needs an exact match with a single bit: 16 finds the HP row, while a combination such as 24
// finds nothing.
const CEmulLibraryInfo* CEmul2Loader::FindLibrary(int bit)
{
    for (const auto& info : kLibraries)
        if (info.nBit == bit)
            return &info;
    return nullptr;
}

// Accepts the system name, the file name or the name without extension, in any case: "KvHp.dll",
// "libkvhp.so" and "kvhp" all give the same row.
const CEmulLibraryInfo* CEmul2Loader::FindLibrary(std::string_view name)
{
    for (const auto& info : kLibraries) {
        if (SameName(name, info.pszDllName) || SameName(name, info.pszFileName) ||
            SameName(name, Stem(info.pszDllName)))
            return &info;
    }
    return nullptr;
}

// An unknown bit is logged and added to the mask, and the call returns true although nothing is
// loaded. Entries returns null for such a bit, so a caller that needs the functions must check
// there.
bool CEmul2Loader::LoadEmul2(int bit)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul2Loader::LoadEmul2");
    const CEmulLibraryInfo* info = FindLibrary(bit);
    if (!info) {
        KVN_LOG(LOG_ERROR, "HostMgr: Invalid emulation request: %d", bit);
        std::lock_guard guard(m_lock);
        m_nLoadedMask |= static_cast<uint32_t>(bit);
        return true;
    }
    return Load(*info);
}

// Holds the lock for the whole load, so two threads asking for the same library cannot both open
// it.
bool CEmul2Loader::Load(const CEmulLibraryInfo& info)
{
    std::lock_guard guard(m_lock);
    return LoadLocked(info);
}

// The caller must hold m_lock. The mask and map change only after every check has passed. On an
// earlier return the local Loaded object is dropped, and a later request tries again from the
// start.
bool CEmul2Loader::LoadLocked(const CEmulLibraryInfo& info)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul2Loader::Load");
    // A repeated request succeeds without calling the library's setup entries again.
    if (m_libraries.count(info.nBit)) {
        KVN_LOG(LOG_STATE, "Emulator DLL already loaded: %d", info.nBit);
        return true;
    }
    auto loaded = std::make_unique<Loaded>();
    // With no plug-in folder the bare file name is passed on, without a leading slash.
    std::string path = m_strPluginDir.empty() ? std::string(info.pszFileName)
                                              : m_strPluginDir + "/" + info.pszFileName;
    if (!loaded->library.Open(path)) {
        KVN_LOG(LOG_ERROR, "Cannot load %s. LastError: %s", info.pszDllName, loaded->library.Error().c_str());
        return false;
    }
    // The adapter path only fills and checks the entries. Recording the library stays here, so a
    // failed lookup leaves no trace in the map or mask.
    if (!info.bEmulFamily) {
        if (!LoadAdapterLocked(info, *loaded))
            return false;
        m_nLoadedMask |= static_cast<uint32_t>(info.nBit);
        m_libraries.emplace(info.nBit, std::move(loaded));
        return true;
    }
    const std::string prefix = info.pszPrefix;
    auto lookup = [&](const std::string& name) { return loaded->library.Symbol(name.c_str()); };

    CEmulEntries& e = loaded->entries;
    // Looked up first as a quick test that the file belongs to this family. The name is prefix
    // plus suffix, for example "hp_version".
    e.pfnVersion = reinterpret_cast<PfnEmulVersion>(lookup(prefix + "version"));
    if (!e.pfnVersion) {
        KVN_LOG(LOG_TRACE, "Cannot locate the %sversion function. LastError: %s", info.pszPrefix,
                loaded->library.Error().c_str());
        return false;
    }
    e.pfnSetLog = reinterpret_cast<PfnEmulSetLog>(lookup(prefix + "SetLog"));
    e.pfnSetProfile = reinterpret_cast<PfnEmulSetProfile>(lookup(prefix + "SetProfile"));
    e.pfnSetKvnOs = reinterpret_cast<PfnEmulSetKvnOs>(lookup(prefix + "SetKvnOs"));
    e.pfnNew = reinterpret_cast<PfnEmulNew>(lookup(prefix + "new"));
    e.pfnProcess = reinterpret_cast<PfnEmulProcess>(lookup(prefix + "process"));
    // This entry, like report, mouseclick, ShowCursorPos, SetBufferCur, IOTrace and the two mc_
    // entries, is not in the required list below. It may stay null, so users of the entries must
    // test it before calling.
    e.pfnProcessBlock = reinterpret_cast<PfnEmulProcessBlock>(lookup(prefix + "process_block"));
    e.pfnKeyput = reinterpret_cast<PfnEmulKeyput>(lookup(prefix + "keyput"));
    e.pfnGiveFn = reinterpret_cast<PfnEmulGiveFn>(lookup(prefix + "giveFn"));
    e.pfnGiveDevice = reinterpret_cast<PfnEmulGiveDevice>(lookup(prefix + "giveDevice"));
    e.pfnReport = reinterpret_cast<PfnEmulReport>(lookup(prefix + "report"));
    e.pfnMouseClick = reinterpret_cast<PfnEmulMouseClick>(lookup(prefix + "mouseclick"));
    e.pfnShowCursorPos = reinterpret_cast<PfnEmulSessionByte>(lookup(prefix + "ShowCursorPos"));
    e.pfnSetBufferCur = reinterpret_cast<PfnEmulSessionByte>(lookup(prefix + "SetBufferCur"));
    e.pfnIOTrace = reinterpret_cast<PfnEmulIOTrace>(lookup(prefix + "IOTrace"));
    // The mc_ names carry no library prefix and are the same for every library of this family.
    e.pfnMcNew = reinterpret_cast<PfnEmulNew>(lookup("mc_new"));
    e.pfnMcKeyput = reinterpret_cast<PfnEmulKeyput>(lookup("mc_keyput"));

    // An entry the session must call may not be missing: refuse the library
    // now rather than call an empty entry later.
    const std::pair<const void*, const char*> required[] = {
        {reinterpret_cast<const void*>(e.pfnSetLog), "SetLog"},
        {reinterpret_cast<const void*>(e.pfnSetProfile), "SetProfile"},
        {reinterpret_cast<const void*>(e.pfnSetKvnOs), "SetKvnOs"},
        {reinterpret_cast<const void*>(e.pfnNew), "new"},
        {reinterpret_cast<const void*>(e.pfnProcess), "process"},
        {reinterpret_cast<const void*>(e.pfnKeyput), "keyput"},
        {reinterpret_cast<const void*>(e.pfnGiveFn), "giveFn"},
        {reinterpret_cast<const void*>(e.pfnGiveDevice), "giveDevice"},
    };
    // Runs after all lookups and reports the first missing entry in list order, then refuses the
    // library.
    for (const auto& [entry, suffix] : required) {
        if (!entry) {
            KVN_LOG(LOG_ERROR, "Cannot locate the %s%s function. LastError: %s", info.pszPrefix, suffix,
                    "undefined symbol");
            return false;
        }
    }

    // These calls rely on the check above, as each entry is called without another null test.
    e.pfnSetLog(m_pLog);
    e.pfnSetProfile(m_pProfile);
    // The entry that takes the system object also returns the library's contract id. A mismatch
    // means the two sides disagree on the interface, so the library is refused before any emulator
    // object is made with it.
    uint32_t contract = static_cast<uint32_t>(e.pfnSetKvnOs(m_pOs));
    if (contract != EmulContractId()) {
        KVN_LOG(LOG_ERROR, "%s was built for another emulator interface (contract 0x%08x, expected 0x%08x); not loaded",
                info.pszDllName, contract, EmulContractId());
        return false;
    }
    // The version is logged beside the expected one but not compared. It is the contract id that
    // decides whether the library is accepted.
    e.nVersion = e.pfnVersion();
    KVN_LOG(LOG_TRACE, "%s version %i loaded. Expected version: %d", info.pszLogName, e.nVersion,
            EMUL_INTERFACE_VERSION);
    m_nLoadedMask |= static_cast<uint32_t>(info.nBit);
    m_libraries.emplace(info.nBit, std::move(loaded));
    return true;
}

// The adapter screen translation library has its own family: looked up in
// the order version, SetLog, SetProfile, SetKvnOs, report, translate screen,
// convert keystroke, mouse click (which it does not export).
bool CEmul2Loader::LoadAdapterLocked(const CEmulLibraryInfo& info, Loaded& loaded)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul2Loader::Load");
    const std::string prefix = info.pszPrefix;
    auto lookup = [&](const char* suffix) { return loaded.library.Symbol((prefix + suffix).c_str()); };
    CEmulEntries& e = loaded.entries;
    e.pfnAdapterVersion = reinterpret_cast<PfnAdapterVersion>(lookup("Version"));
    if (!e.pfnAdapterVersion) {
        KVN_LOG(LOG_TRACE, "Cannot locate the %sVersion function. LastError: %s", info.pszPrefix,
                loaded.library.Error().c_str());
        return false;
    }
    e.pfnAdapterSetLog = reinterpret_cast<PfnAdapterSetLog>(lookup("SetLog"));
    e.pfnAdapterSetProfile = reinterpret_cast<PfnAdapterSetProfile>(lookup("SetProfile"));
    e.pfnAdapterSetKvnOs = reinterpret_cast<PfnAdapterSetKvnOs>(lookup("SetKvnOs"));
    e.pfnAdapterReport = reinterpret_cast<PfnAdapterReport>(lookup("Report"));
    e.pfnTranslateScreen = reinterpret_cast<PfnAdapterTranslateScreen>(lookup("TranslateScreen"));
    e.pfnConvertKeystroke = reinterpret_cast<PfnAdapterConvertKeystroke>(lookup("ConvertKeystroke"));
    e.pfnAdapterMouseClick = reinterpret_cast<PfnAdapterMouseClick>(lookup("MouseClick"));
    // MouseClick is left out of this list, so its absence does not stop the load and the entry can
    // be null.
    const std::pair<const void*, const char*> required[] = {
        {reinterpret_cast<const void*>(e.pfnAdapterSetLog), "SetLog"},
        {reinterpret_cast<const void*>(e.pfnAdapterSetProfile), "SetProfile"},
        {reinterpret_cast<const void*>(e.pfnAdapterSetKvnOs), "SetKvnOs"},
        {reinterpret_cast<const void*>(e.pfnAdapterReport), "Report"},
        {reinterpret_cast<const void*>(e.pfnTranslateScreen), "TranslateScreen"},
        {reinterpret_cast<const void*>(e.pfnConvertKeystroke), "ConvertKeystroke"},
    };
    for (const auto& [entry, suffix] : required) {
        if (!entry) {
            KVN_LOG(LOG_ERROR, "Cannot locate the %s%s function. LastError: %s", info.pszPrefix, suffix,
                    "undefined symbol");
            return false;
        }
    }
    // The services are set before the version is asked for, in the same order as for the other
    // family.
    e.pfnAdapterSetLog(m_pLog);
    e.pfnAdapterSetProfile(m_pProfile);
    e.pfnAdapterSetKvnOs(m_pOs);
    e.nVersion = e.pfnAdapterVersion();
    KVN_LOG(LOG_TRACE, "%s version %i loaded. Expected version: %d", info.pszLogName, e.nVersion,
            EMUL_INTERFACE_VERSION);
    return true;
}

// Returns null if the library is not loaded. The pointer stays usable after the lock is released
// because each Loaded object has its own heap allocation, which later loads do not move.
const CEmulEntries* CEmul2Loader::Entries(int bit) const
{
    std::lock_guard guard(m_lock);
    auto it = m_libraries.find(bit);
    return it == m_libraries.end() ? nullptr : &it->second->entries;
}

// The mask can also contain bits of unknown requests, so a set bit alone does not prove that
// Entries has something to return.
uint32_t CEmul2Loader::LoadedMask() const
{
    std::lock_guard guard(m_lock);
    return m_nLoadedMask;
}
