/*
 * Takes the REXX component from environment set-up to unload. PrepareEnvironment fills the process
 * environment first; InitSystem then loads the bridge library, starts the interpreter, registers
 * the functions, reports to the server manager and launches autoexec.rex. The stop works by
 * messages: ShutSystem asks the scripts to end, ShutNotify deletes those that have ended, and the
 * last one leads to Shutdown, which undoes the start in reverse order and finishes in Disable.
 * Both halves depend on the entries bound in m_bridge, while static atomic flags tell other
 * threads whether the interpreter is ready or the stop has begun.
 */
#include "rexx/rexx_mgr.h"

#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/kvn_profile.h"
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "host/host_mgr_links.h"
#include "log/trace.h"
#include "platform/event.h"
#include "platform/key_store.h"
#include "platform/shared_library.h"
#include "rexx/rexx.h"
#include "rexx/rexx_alarm.h"
#include "rexx/rexx_function_table.h"
#include "rexx/rexx_mgr_thread.h"
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_shm.h"
#include "rexx/rexxzo_exports.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"
#include "server/server_messages.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

// Static and atomic, so that script threads can read them without holding a manager. The
// constructor sets all three, and the destructor resets them only for the manager still registered
// here.
std::atomic<CRexxMgr*> CRexxMgr::s_pRexxMgr{nullptr};
std::atomic<bool> CRexxMgr::s_bInterpreterReady{false};
std::atomic<bool> CRexxMgr::s_bShutSystem{false};

namespace {

// The names of this run's shared-memory blocks, for the next start.
constexpr char kShmRecordFile[] = "../logs/kvshm.lst";

constexpr uint32_t kHAcpServer = 4095;

// Numeric comparison of dotted version texts ("1.0.10" is above "1.0.3").
int CompareVersions(const std::string& a, const std::string& b)
{
    // The parts are compared as numbers from the left, and the first difference decides: "1.0.10"
    // against "1.0.3" passes 1=1 and 0=0, then 10 > 3 gives 1. A text compare would order these
    // two the other way round.
    std::istringstream sa(a);
    std::istringstream sb(b);
    for (;;) {
        std::string pa;
        std::string pb;
        const bool ha = static_cast<bool>(std::getline(sa, pa, '.'));
        const bool hb = static_cast<bool>(std::getline(sb, pb, '.'));
        // Reached only when both texts ran out in the same round without a difference.
        if (!ha && !hb)
            return 0;
        // A text that has run out counts as 0 for its missing parts, so "1.0" equals "1.0.0". A
        // part that doesn't begin with a number also reads as 0.
        const long na = ha ? std::strtol(pa.c_str(), nullptr, 10) : 0;
        const long nb = hb ? std::strtol(pb.c_str(), nullptr, 10) : 0;
        if (na != nb)
            return na < nb ? -1 : 1;
    }
}

bool VersionBelowMinimum()
{
    // InitSystem merely warns about such a version, but at the stop ShutRexxApi, ShutInterpreter
    // and UnloadRexxDll skip their calls into the bridge because of it.
    return CompareVersions(CKvnOs::s_strRexxVersion, "1.0.3") < 0;
}

const CKvnServerProfile* ServerProfile()
{
    // Null when the current profile is absent or of another type; the callers below then use their
    // own defaults.
    return dynamic_cast<const CKvnServerProfile*>(s_pProfile);
}

std::string RxapiOption()
{
    const CKvnServerProfile* profile = ServerProfile();
    return profile ? profile->m_strRxapiTerminateOption : std::string("IMPLICIT");
}

int RxapiDelay()
{
    const CKvnServerProfile* profile = ServerProfile();
    return profile ? profile->m_nRxapiTerminateDelay : 1;
}

// The first character of each of the first four blank-separated words.
std::string ZoneInitials(const std::string& name)
{
    // "Central Standard Time" gives "CST". Extraction with >> skips runs of blanks and never
    // yields an empty word, so word[0] is valid; an empty name gives an empty result.
    std::istringstream words(name);
    std::string word;
    std::string initials;
    while (initials.size() < 4 && words >> word)
        initials += word[0];
    return initials;
}

} // namespace

CRexxMgr::CRexxMgr(ThreadMode mode) : CComponentMgr(KVDEST_REXXMGR, mode)
{
    // Published before the hooks are installed, because they are static functions that have no
    // object of their own to work on.
    s_pRexxMgr = this;
    // The flags outlive a manager, so they are reset here; a stop flag left set would make
    // ShutSystem return at once without stopping anything.
    s_bShutSystem = false;
    s_bInterpreterReady = false;
    CRexxAlarm::SetShutdownCheck(&CRexxMgr::IsShuttingDown);
    // Sessions answer the scripts' telnet requests through the manager.
    SetScriptPoster(&CRexxMgr::PostToScriptById);
    SetScriptOwnerLookup(&CRexxMgr::FindOwnerByThreadId);
    SetUserScriptsHalter(&CRexxMgr::HaltScriptsOfUserId);
    SetUserSessionsRechecker(&CRexxMgr::RecheckSessionsOfUserId);
    // Without a server profile the bounds keep their member defaults of 32 and 32. A later
    // SetScriptBounds call overrides either source.
    if (const CKvnServerProfile* profile = ServerProfile())
        SetScriptBounds(profile->m_nMaxScriptsPerPeerLink, profile->m_nMaxScriptsPerUser);
}

CRexxMgr::~CRexxMgr()
{
    // The hooks go first, so that sessions and the user component stop reaching for scripts that
    // are about to be deleted.
    SetScriptPoster(nullptr);
    SetScriptOwnerLookup(nullptr);
    SetUserScriptsHalter(nullptr);
    SetUserSessionsRechecker(nullptr);
    std::vector<CRexx*> scripts;
    {
        // The list is emptied under the lock but the scripts are deleted outside it: lookups from
        // other threads find nothing from here on, and a script's destructor doesn't run with the
        // non-recursive mutex held.
        std::lock_guard lock(m_lockScripts);
        scripts.swap(m_listScripts);
    }
    for (CRexx* script : scripts)
        delete script;
    CRexxMgr* self = this;
    // Succeeds only while this object is still the registered manager. If another one has been
    // constructed since, its pointer, flags and published state are left alone.
    if (s_pRexxMgr.compare_exchange_strong(self, nullptr)) {
        SetRexxMgrState(0);
        s_bInterpreterReady = false;
        s_bShutSystem = false;
    }
}

bool CRexxMgr::IsInterpreterReady()
{
    return s_bInterpreterReady.load();
}

bool CRexxMgr::IsShuttingDown()
{
    return s_bShutSystem.load();
}

// ---- Environment ----

std::string CRexxMgr::TimeZoneText(int32_t bias, const std::string* standardName, const std::string* daylightName)
{
    // A bias of 300 with "Eastern Standard Time" and "Eastern Daylight Time" gives "EST5EDT". The
    // bias counts minutes west of UTC, which is also the sign TZ uses, so no negation is needed.
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::TimeZoneText");
    const int32_t hours = bias / 60;
    std::string standard = "XXX";
    std::string daylight = "XXX";
    // Outside 4 to 10 hours the names aren't looked at and both stay "XXX": a bias of -60 gives
    // "XXX-1XXX". Inside the range a null name is logged and keeps "XXX" as well.
    if (hours >= 4 && hours <= 10) {
        if (standardName)
            standard = ZoneInitials(*standardName);
        else
            KVN_LOG(LOG_ERROR, "Failed to find StandardTime key in registry.");
        if (daylightName)
            daylight = ZoneInitials(*daylightName);
        else
            KVN_LOG(LOG_ERROR, "Failed to find DaylightTime key in registry.");
    }
    return standard + std::to_string(hours) + daylight;
}

bool CRexxMgr::SetTimeZoneVar(const kvn::KeyStore& keys, const std::string& systemZoneFile)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::SetTimeZoneVar");
    // A TZ that is set but empty counts as unset and is worked out below.
    if (const char* tz = std::getenv("TZ"); tz && *tz)
        return true;
    if (!keys.KeyExists(kvn::KeyRoot::Machine, kTimeZoneKey)) {
        // Without TZ the C library takes the system's zone file: nothing to
        // set, only to say which zone that is.
        std::error_code error;
        // The error_code overloads report trouble without throwing, so an unreadable path just
        // counts as no zone file.
        if (std::filesystem::is_regular_file(systemZoneFile, error)) {
            // The zone file is commonly a link, and resolving it reveals the name:
            // "/usr/share/zoneinfo/Europe/Berlin" is cut after the 9 characters of "zoneinfo/" to
            // "Europe/Berlin". A path without that part is logged whole.
            std::string zone = std::filesystem::canonical(systemZoneFile, error).string();
            if (const size_t at = zone.rfind("zoneinfo/"); at != std::string::npos)
                zone.erase(0, at + 9);
            ::tzset();
            // The tzset call just before fills tzname from the zone file, so the two abbreviations
            // logged are those in effect.
            KVN_LOG(LOG_INFO, "TZ not set: the system's time zone %s applies (%s/%s)", zone.c_str(), ::tzname[0],
                    ::tzname[1]);
            return true;
        }
        KVN_LOG(LOG_ERROR, "Failed to find TimeZoneInformation in registry.");
        KVN_LOG(LOG_PRIORITY, "TZ not set and the system names no time zone: UTC applies");
        return false;
    }
    uint32_t bias = 0;
    if (!keys.GetDword(kvn::KeyRoot::Machine, kTimeZoneKey, "Bias", bias)) {
        KVN_LOG(LOG_ERROR, "Failed to find Bias key in registry.");
        KVN_LOG(LOG_PRIORITY, "TZ not set: the system's time zone applies");
        return false;
    }
    std::string standard;
    std::string daylight;
    // Whether a value exists is kept apart from its text, since TimeZoneText tells a missing name
    // by a null pointer.
    const bool hasStandard = keys.GetString(kvn::KeyRoot::Machine, kTimeZoneKey, "StandardName", standard);
    const bool hasDaylight = keys.GetString(kvn::KeyRoot::Machine, kTimeZoneKey, "DaylightName", daylight);
    // The key store holds the bias unsigned; the cast brings back the sign for zones east of UTC,
    // so 4294967236 becomes -60.
    const std::string tz = TimeZoneText(static_cast<int32_t>(bias), hasStandard ? &standard : nullptr,
                                        hasDaylight ? &daylight : nullptr);
    KVN_LOG(LOG_PRIORITY, "TZ variable = %s", tz.c_str());
    // The following tzset makes the C library take over the new value; on failure TZ stays as it
    // was and the caller gets false.
    if (::setenv("TZ", tz.c_str(), 1) != 0) {
        KVN_LOG(LOG_ERROR, "Failed to set TZ variable. rc: %d", errno);
        return false;
    }
    ::tzset();
    return true;
}

RexxEnvironment CRexxMgr::PrepareEnvironment(const kvn::KeyStore& keys, const std::string& programFolder)
{
    // Steps that fail are recorded in the returned structure instead of ending the set-up.
    // InitSystem later checks PATH and TZ again for itself.
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::PrepareEnvironment");
    RexxEnvironment env;
    env.rexxOnPath = CKvnOs::SetObjRexxDirectoryInSearchPath();
    CKvnOs::GetScriptsDirectory(env.scriptsFolder);
    // An empty folder name means that none was found; PATH and REGINA_MACROS are then left alone
    // and scriptsOnPath stays false.
    if (!env.scriptsFolder.empty())
        env.scriptsOnPath = CKvnOs::AppendDirectoryToPath(env.scriptsFolder);
    // Unknown names raise an error instead of running a program of that
    // name; scripts call each other from the scripts folder; function
    // packages are found beside the program.
    ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
    if (!env.scriptsFolder.empty())
        ::setenv("REGINA_MACROS", env.scriptsFolder.c_str(), 1);
    // Unlike the other two REGINA variables, which are overwritten, a non-empty value from outside
    // is kept here.
    if (const char* addon = std::getenv("REGINA_ADDON_DIR"); !addon || !*addon)
        ::setenv("REGINA_ADDON_DIR", programFolder.c_str(), 1);
    env.timeZone = SetTimeZoneVar(keys);
    return env;
}

std::string CRexxMgr::GetScriptsFolder() const
{
    // A folder given through SetScriptsFolder wins; otherwise the operating-system services are
    // asked again on each call and nothing is cached.
    if (!m_strScriptsFolder.empty())
        return m_strScriptsFolder;
    std::string folder;
    CKvnOs::GetScriptsDirectory(folder);
    return folder;
}

// ---- Start-up ----

bool CRexxMgr::Init()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::Init");
    if (!Enable(CRexxMgrThread::ThreadClass()))
        return false;
    // The state is published after either outcome, so a start that failed in Run is visible to
    // others too. Only a refused Enable returns before that.
    const bool running = Run() && GetState() == MGR_STATE_RUNNING;
    // Users start scripts while a real REXX manager runs.
    SetRexxMgrState(GetState());
    return running;
}

bool CRexxMgr::Fail(uint32_t number, const char* text)
{
    // Shared exit for a failed start step: it logs, tells the server manager through InitNotify,
    // which also sets the error state, and returns false so that InitSystem can return the call
    // itself.
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::Fail");
    KVN_LOG(LOG_TRACE, "%s", text);
    ::LogServerMessage(number, kHAcpServer);
    InitNotify(KVCID_REXX, false);
    return false;
}

bool CRexxMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::InitSystem");
    CComponentMgr::InitSystem();
    // A letter given by SetInterpreterType takes precedence over the detected one; 0 means none
    // was given. 'N' ends the start before any library is touched.
    const char type = m_chRexxType ? m_chRexxType : CKvnOs::s_chRexxKind;
    // 1. The interpreter (PrepareEnvironment found it and put its folder on
    // PATH before the start).
    if (type == 'N')
        return Fail(10205, "REXX environment not found in path.");
    // 2. Version.
    if (VersionBelowMinimum())
        KVN_LOG(LOG_ERROR, "Warning: REXX version %s not supported. Recommend Object REXX V2.1 or higher",
                CKvnOs::s_strRexxVersion.c_str());
    // 3. This interpreter has no API process to end.
    const std::string option = RxapiOption();
    // The option is only logged; its value changes nothing in the start.
    KVN_LOG(LOG_TRACE, "RXAPI termination option: %s", option.c_str());
    KVN_LOG(LOG_TRACE, "Start-time RXAPI termination not requested. Skipping");
    // 4. Libraries.
    if (!LoadRexxDll(type))
        return Fail(10201, "REXX Support DLL load failed.");
    KVN_LOG(LOG_TRACE, "Load of REXX interface DLLs successful.");
    // 5. Interpreter.
    if (!InitInterpreter())
        return Fail(10202, "REXX Interpreter initialization failed.");
    KVN_LOG(LOG_TRACE, "REXX Interpreter initialization successful.");
    // 6, 7. PATH and TZ were set on the main thread before any component
    // started (setenv is not safe beside other threads).
    const std::string scripts = GetScriptsFolder();
    // This check and the TZ check below only log, and the start goes on. The folder is searched
    // for as a substring of PATH, not as a whole entry.
    if (const char* path = std::getenv("PATH"); !path || std::string(path).find(scripts) == std::string::npos)
        KVN_LOG(LOG_TRACE, "Unable to add REXX Scripts directory to the current path.");
    if (const char* tz = std::getenv("TZ"); !tz || !*tz)
        KVN_LOG(LOG_TRACE, "Unable to set TZ variable.");
    // 8. Functions.
    if (!InitRexxApi()) {
        KVN_LOG(LOG_TRACE, "REXX API registration failed.");
        ::LogServerMessage(10203, kHAcpServer);
        InitNotify(KVCID_REXX, false);
        return false;
    }
    KVN_LOG(LOG_TRACE, "REXX API registration successful.");
    // 9. Ready.
    s_bInterpreterReady = true;
    InitRexxPoolLocking();
    // Shared-memory blocks a killed run left are removed; this run's are
    // recorded for the next start.
    ShrSetRecordFile(kShmRecordFile);
    ::LogServerMessage(10400, kHAcpServer);
    // Reported before StartAutoexec, because that call holds this thread until the server is
    // initialized or its stop begins, and may sleep after that.
    InitNotify(KVCID_REXX, true);
    // 10. Autoexec, once the server is up.
    StartAutoexec();
    return true;
}

void CRexxMgr::StartAutoexec()
{
    // Nothing here can fail the start: InitSystem has already reported success and returns true
    // whether or not the script runs.
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::StartAutoexec");
    const std::string folder = GetScriptsFolder();
    std::error_code ec;
    // Checked before the wait, so without such a script the manager's thread is free at once. An
    // empty folder name must not be joined, or the current directory would be searched.
    if (folder.empty() || !std::filesystem::is_regular_file(std::filesystem::path(folder) / "autoexec.rex", ec)) {
        KVN_LOG(LOG_INFO, "Autoexec.rex was not found in the scripts path.");
        return;
    }
    // The whole server must be up, or its stop must have begun.
    std::array<kvn::Event*, 2> events{&s_evServerInitialized, &s_evServerStopBegun};
    // Waiting for the first event alone would hang this thread if the server stopped during its
    // start. The wait ends for either event, so the check below finds out which case applies.
    kvn::Event::WaitAny(events);
    if (IsServerStopping()) {
        KVN_LOG(LOG_ERROR, "System shutdown in progress. Program not started");
        return;
    }
    auto info = std::make_unique<CRexxScriptInfo>("autoexec.rex", "", "Operator");
    // HaltScriptsOfOwner leaves system-started scripts alone, so the script isn't halted as one
    // that its owner started himself.
    info->m_bSystemStarted = true;
    KVN_LOG(LOG_TRACE, "CRexxScriptInfo initialization succeeded. Starting %s", "autoexec.rex");
    // 600 ms unless SetAutoexecDelay changed it; 0 skips the sleep. The stop check above is not
    // repeated afterwards.
    if (m_nAutoexecDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_nAutoexecDelayMs));
    // The info is moved away here whatever the result, so the messages below use the literal name
    // and not the info.
    if (StartScript(std::move(info))) {
        KVN_LOG(LOG_TRACE, "%s start successful.", "autoexec.rex");
    } else {
        KVN_LOG(LOG_TRACE, "%s start failed.", "autoexec.rex");
        ::LogServerMessageEx(10206, kHAcpServer, "autoexec.rex");
    }
}

bool CRexxMgr::InitNotify(uintptr_t component, bool success)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::InitNotify");
    if (component == KVCID_REXX) {
        // Success leaves m_nState alone; failure sets both the member and the state published to
        // other components before the server manager is told.
        if (!success) {
            m_nState = MGR_STATE_ERROR;
            SetRexxMgrState(MGR_STATE_ERROR);
        }
        ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_REXX, success ? 1 : 0);
        return true;
    }
    KVN_LOG(LOG_STATE, success ? "InitNotify success from CRexx at %x" : "InitNotify failure from CRexx at %x",
            static_cast<unsigned>(component));
    return true;
}

bool CRexxMgr::LoadRexxDll(char type)
{
    // The result depends on the bridge alone. The HMC package is tried even when the bridge didn't
    // load, and its absence doesn't affect the return value.
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::LoadRexxDll");
    const char* name = nullptr;
    int expected = REXXZO_VERSION;
    switch (type) {
    case 'R':
    case 'I':
    case 'O':
        // One bridge serves every interpreter this system runs on.
        name = type == 'O' ? "KvRexxOO.DLL" : "KvRexxZO.DLL";
        break;
    default:
        KVN_LOG(LOG_ERROR, "No installed RexxType specified.");
        return false;
    }
    const std::string file = kvn::LibraryFileName(name);
    const std::string folder = m_strProgramFolder.empty() ? kvn::ProgramFolder() : m_strProgramFolder;
    // Cleared before the attempt, so a failed load can't leave the flag from an earlier one
    // standing. InitInterpreter, InitRexxApi and the stop steps test it before they call through
    // m_bridge.
    m_bBridgeBound = false;
    if (!m_bridgeLibrary.Open(folder + "/" + file)) {
        KVN_LOG(LOG_ERROR, "Failed to load %s. rc: %d", file.c_str(), m_bridgeLibrary.ErrorCode());
        KVN_LOG(LOG_TRACE, "%s", m_bridgeLibrary.Error().c_str());
    } else if (BindRexxBridge(m_bridgeLibrary, m_bridge)) {
        // BindRexxBridge returning true means that binding failed; the library stays open, but
        // m_bBridgeBound remains false and the start ends with this step.
        KVN_LOG(LOG_ERROR, "Failed to verify %s imported procedures.", file.c_str());
    } else {
        m_bBridgeBound = true;
        // Entries may be called from here on, since binding succeeded. A version other than the
        // expected one is only visible in the log and isn't refused.
        m_bridge.RexxzoSetLog(s_pLogFile);
        KVN_LOG(LOG_PRIORITY, "%s version %d loaded. Expected version: %d", file.c_str(), m_bridge.RexxzoGetVersion(),
                expected);
        m_bridge.RexxzoSetProfile(s_pProfile);
    }
    LoadHmcPackage();
    return m_bBridgeBound;
}

void CRexxMgr::LoadHmcPackage()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::LoadHmcPackage");
    const std::string folder = m_strProgramFolder.empty() ? kvn::ProgramFolder() : m_strProgramFolder;
    if (!m_hmcLibrary.Open(folder + "/" + kvn::LibraryFileName("kvrxhmc.dll"))) {
        // This code can stand for the package itself or for a library it needs, which is why the
        // text names both.
        if (m_hmcLibrary.ErrorCode() == kvn::SharedLibrary::kModuleNotFound)
            KVN_LOG(LOG_WARNING, "Failed to load KvRxhmc.dll or Hwmcawin.dll (HMC Interface DLL)");
        else
            KVN_LOG(LOG_WARNING, "Failed to load KvRxhmc.dll. rc: %d", m_hmcLibrary.ErrorCode());
        return;
    }
    // Starts from null entries, so one that isn't found stays null; ShutRexxApi relies on that
    // before it calls the deregistration.
    m_hmc = RexxHmcEntries{};
    int found = 0;
    // Lookup, storing and the null test happen in one condition. Each entry is handled by itself,
    // so a missing one costs only its own function and a warning.
    if ((m_hmc.RxHwmcaSetLog = reinterpret_cast<PfnRxHwmcaSetLog>(m_hmcLibrary.Symbol("RxHwmcaSetLog")))) {
        m_hmc.RxHwmcaSetLog(s_pLogFile);
        ++found;
    } else {
        KVN_LOG(LOG_WARNING, "Failed to locate the KvRxhmc.dll SetLog imported procedure");
    }
    if ((m_hmc.RxHwmcaSetProfile = reinterpret_cast<PfnRxHwmcaSetProfile>(m_hmcLibrary.Symbol("RxHwmcaSetProfile")))) {
        m_hmc.RxHwmcaSetProfile(s_pProfile);
        ++found;
    } else {
        KVN_LOG(LOG_WARNING, "Failed to locate the KvRxhmc.dll SetProfile imported procedure");
    }
    if ((m_hmc.RxHwmcaGetVersion = reinterpret_cast<PfnRxHwmcaGetVersion>(m_hmcLibrary.Symbol("RxHwmcaGetVersion")))) {
        KVN_LOG(LOG_INFO, "KvRxhwmca.DLL version loaded: %d. Expected version: %d", m_hmc.RxHwmcaGetVersion(),
                KVRXHMC_DLL_VERSION);
        ++found;
    } else {
        KVN_LOG(LOG_WARNING, "Failed to locate the KvRxhmc.dll GetVersion imported procedure");
    }
    if ((m_hmc.RxHwmcaDeregisterFunctions =
             reinterpret_cast<PfnRxHwmcaDeregisterFunctions>(m_hmcLibrary.Symbol("RxHwmcaDeregisterFunctions"))))
        ++found;
    else
        KVN_LOG(LOG_WARNING, "Failed to locate the KvRxhmc.dll DeregisterFunctions imported procedure");
    // Four is the number of entries in RexxHmcEntries; each lookup that succeeds adds one.
    if (found == 4)
        KVN_LOG(LOG_INFO, "Successfully loaded KvRxhmc.dll imported procedures");
}

bool CRexxMgr::InitInterpreter()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::InitInterpreter");
    if (!m_bBridgeBound)
        return false;
    // Remembered so that ShutInterpreter stops the interpreter only if it was really started.
    // RexxIoExit is handed over as the exit for the scripts' input and output.
    m_bInterpreterStarted = m_bridge.StartRexxInterpreter(&RexxIoExit) != 0;
    return m_bInterpreterStarted;
}

bool CRexxMgr::InitRexxApi()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::InitRexxApi");
    if (!m_bBridgeBound)
        return false;
    // The same helper serves both directions: here it gets the bridge's register entry, in
    // ShutRexxApi the deregister entry.
    return RegisterDeregisterRexxApi(m_bridge.KvRegisterRexxFunction);
}

// ---- Shut-down ----

bool CRexxMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ShutSystem");
    // The exchange lets exactly one caller through, even if two arrive together; later ones get
    // true without posting anything again.
    if (s_bShutSystem.exchange(true)) {
        KVN_LOG(LOG_TRACE, "ShutSystem already in progress. Exiting");
        return true;
    }
    CComponentMgr::ShutSystem();
    KVN_LOG(LOG_TRACE, "CRexx count at ShutSystem entry: %d", GetScriptCount());
    if (m_listScripts.empty()) {
        KVN_LOG(LOG_TRACE, "No Rexx scripts exist");
        // With no script left to report its end, the notification is made here with a null script,
        // which leads straight to Shutdown.
        return ShutNotify(nullptr, true);
    }
    // Only asks the scripts to end and returns; each one answers later through ShutNotify. The
    // list is read without the lock because only this thread changes it.
    for (CRexx* script : m_listScripts) {
        // Marked before the message is posted, so the script already carries the mark when its
        // thread takes the message.
        script->SetShutSystemIssued();
        script->PostAcpMessageToRexx(ACP_REXX_SHUTSYSTEM, 0, 0);
    }
    return true;
}

bool CRexxMgr::ShutNotify(CRexx* script, bool success)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ShutNotify");
    // Runs for ordinary script ends as well as during a stop. A null script or a reported failure
    // removes nothing from the list.
    if (success && script && !m_listScripts.empty())
        DestroyRexx(script);
    // With two scripts at the stop, the first end leaves one listed and nothing more happens; the
    // second empties the list and starts Shutdown. The manager may be deleted once Shutdown has
    // posted its answer, so only a constant is returned after it.
    if (s_bShutSystem && m_listScripts.empty())
        Shutdown();
    return true;
}

bool CRexxMgr::DestroyRexx(CRexx* script)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::DestroyRexx");
    // The pointer is only compared, not used, until it is found in the list, so one already
    // removed is logged and refused.
    auto it = std::find(m_listScripts.begin(), m_listScripts.end(), script);
    if (it == m_listScripts.end()) {
        KVN_LOG(LOG_ERROR, "CRexx not found: %p", static_cast<void*>(script));
        return false;
    }
    KVN_LOG(LOG_TRACE, "Removing CRexx: %s", script->GetDisplayName().c_str());
    {
        std::lock_guard lock(m_lockScripts);
        // Taken off the list under the lock before it is deleted, so a lookup from another thread
        // can't find a script that is being destroyed.
        m_listScripts.erase(it);
    }
    delete script;
    KVN_LOG(LOG_TRACE, "CRexx count at DestroyRexx exit: %d", GetScriptCount());
    return true;
}

bool CRexxMgr::ShutRexxApi()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ShutRexxApi");
    if (!m_bBridgeBound) {
        KVN_LOG(LOG_TRACE, "Failed to Unregister Rexx API.");
        return false;
    }
    // Counts as done although nothing is deregistered; the HMC functions are skipped too.
    if (VersionBelowMinimum()) {
        KVN_LOG(LOG_ERROR, "Warning: REXX version %s deregistration incorrect. Skipping",
                CKvnOs::s_strRexxVersion.c_str());
        KVN_LOG(LOG_ERROR, "Recommend Object REXX V2.1 or higher");
        return true;
    }
    // Must come before ShutInterpreter and UnloadRexxDll, as it still needs the running
    // interpreter and the bound entry.
    RegisterDeregisterRexxApi(m_bridge.KvDeregisterRexxFunction);
    // The HMC package is optional, so a closed library, a missing entry or a failed call only
    // leaves a log line and the result stays true.
    if (!m_hmcLibrary.IsOpen()) {
        KVN_LOG(LOG_ERROR, "KvRxhmc.dll handle not defined. Skipping");
    } else if (!m_hmc.RxHwmcaDeregisterFunctions) {
        KVN_LOG(LOG_ERROR, "RxHwmcaDeregisterFunctions function not defined. Skipping");
    } else if (m_hmc.RxHwmcaDeregisterFunctions()) {
        KVN_LOG(LOG_TRACE, "KvRxhmc.dll functions deregistered successfully");
    } else {
        KVN_LOG(LOG_TRACE, "KvRxhmc.dll functions deregistration error occurred");
    }
    return true;
}

bool CRexxMgr::ShutInterpreter()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ShutInterpreter");
    if (!m_bBridgeBound) {
        KVN_LOG(LOG_TRACE, "Failed to shutdown interpreter.");
        return false;
    }
    if (VersionBelowMinimum()) {
        KVN_LOG(LOG_ERROR, "Warning: REXX version %s deregistration incorrect. Skipping",
                CKvnOs::s_strRexxVersion.c_str());
        KVN_LOG(LOG_ERROR, "Recommend Object REXX V2.1 or higher");
        return true;
    }
    // The exits were registered on this thread by InitInterpreter.
    if (m_bInterpreterStarted)
        m_bridge.StopRexxInterpreter();
    // Cleared so that a second call doesn't stop the interpreter again.
    m_bInterpreterStarted = false;
    return true;
}

bool CRexxMgr::UnloadRexxDll()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::UnloadRexxDll");
    if (!m_hmcLibrary.IsOpen()) {
        KVN_LOG(LOG_TRACE, "Handle to KvRxhmc.dll not defined. Skipping");
    } else {
        // The entries are nulled together with the close, since they point into the library and
        // must not be called afterwards.
        m_hmcLibrary.Close();
        m_hmc = RexxHmcEntries{};
        KVN_LOG(LOG_TRACE, "KvRxhmc.dll successfully unloaded");
    }
    if (VersionBelowMinimum()) {
        KVN_LOG(LOG_ERROR, "Warning: REXX version %s does not terminate cleanly. Skipping %s unload",
                CKvnOs::s_strRexxVersion.c_str(), kvn::LibraryFileName("KvRexxZO.DLL").c_str());
        KVN_LOG(LOG_ERROR, "Warning: Recommend Object REXX V2.1 or higher");
        // For an old version the entries are dropped but the library is not closed; the false
        // result makes Shutdown log that the environment was not unloaded.
        m_bridge = RexxBridgeEntries{};
        m_bBridgeBound = false;
        return false;
    }
    if (!m_bridgeLibrary.IsOpen()) {
        KVN_LOG(LOG_TRACE, "Handle to %s not defined. Skipping", kvn::LibraryFileName("KvRexxZO.DLL").c_str());
        return true;
    }
    // The bridge stays mapped (it is built not to unload): a halted program
    // may still be inside the interpreter.
    m_bridgeLibrary.Close();
    // After this IsBridgeBound answers false and the entries are null, even though the code itself
    // stays mapped.
    m_bridge = RexxBridgeEntries{};
    m_bBridgeBound = false;
    KVN_LOG(LOG_TRACE, "%s successfully unloaded", kvn::LibraryFileName("KvRexxZO.DLL").c_str());
    return true;
}

bool CRexxMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::Shutdown");
    // The order matters: functions are deregistered while the interpreter still runs, the
    // interpreter stops while the bridge is still bound, and the library goes last. Results of the
    // first two steps are ignored, so a failure doesn't keep the manager from ending.
    ShutRexxApi();
    ShutInterpreter();
    // Cleared before the pool and the queues go, so the flag no longer promises a working
    // interpreter while they are taken down.
    s_bInterpreterReady = false;
    ShutLocksAndQueues();
    RemoveScriptBlocks();
    // This interpreter has no API process: the delays wait for nothing.
    KVN_LOG(LOG_TRACE, "RXAPI exit delay: %d (seconds)", RxapiDelay());
    if (!UnloadRexxDll())
        KVN_LOG(LOG_ERROR, "KORVANE REXX environment not unloaded");
    KVN_LOG(LOG_TRACE, "RXAPI termination option: %s", RxapiOption().c_str());
    KVN_LOG(LOG_TRACE, "Stop-time RXAPI termination not requested. Skipping");
    return Disable();
}

bool CRexxMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::Disable");
    // Returning here keeps a second call from posting another shut-down answer to the server
    // manager. A suspended manager is refused below, also without an answer.
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    if (GetState() == MGR_STATE_SUSPENDED)
        return false;
    if (CKvnThread* thread = GetThread())
        thread->PostAcpMessage(ACP_REXXMGR_DESTROY, 0, 0);
    // Kept in a local variable, so the return below reads nothing from this object after the
    // answer is posted.
    const bool disabled = CComponentMgr::Disable();
    SetRexxMgrState(0);
    // The answer goes last: the server manager may delete this manager as
    // soon as it reads it, so nothing of this object is touched afterwards.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_REXX, 1);
    return disabled;
}

bool CRexxMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::Destroy");
    return kvn::PostQuitMessage(0);
}

bool CRexxMgr::ReportMemory(uintptr_t wParam, intptr_t)
{
    // The size covers the manager object alone, not the scripts, locks or queues it points to. The
    // low byte of wParam is passed on as a character.
    CKvnOs::ReportMemory("CRexxMgr", static_cast<char>(wParam), reinterpret_cast<uintptr_t>(this), sizeof(*this));
    return true;
}
