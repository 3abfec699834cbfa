// CRexxAlarm: the per-script alarm settings and library binding.
#include "rexx/rexx_alarm.h"

#include "basui/kvn_server_profile.h"
#include "log/trace.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace {

// Guards the folder below, since a script's worker thread reads it in LoadAlarmDll while
// SetLibraryFolder may be writing it.
std::mutex s_folderLock;
std::string s_libraryFolder; // empty: the program's folder
// Null until SetShutdownCheck is called, and IsServerShuttingDown then answers false.
std::atomic<bool (*)()> s_shutdownCheck{nullptr};

void NotifyLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void NotifyLine(const char* format, ...)
{
    CTrace notify;
    va_list args;
    va_start(args, format);
    notify.FormatNotifyLine(LOG_NOTICE, format, args);
    va_end(args);
}

} // namespace

RexxAlarmSettings RexxAlarmSettings::FromProfile()
{
    RexxAlarmSettings settings;
    // The cast gives null both when there is no profile and when it is of another type, so the
    // member defaults stay. debugMsg, debugLog, parse and getAll are never taken from the profile.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
        settings.port = profile->m_nAlarmPort;
        settings.host = profile->m_strAlarmHost;
        settings.prefix = profile->m_strAlarmPrefix;
        settings.xml = profile->m_bAlarmXml;
        settings.notifyLog = profile->m_bAlarmLog;
    }
    return settings;
}

std::string RexxAlarmSettings::Report() const
{
    // The blank after each value separates the settings, so the report can be given back to Apply,
    // which ends the prefix at a blank.
    const auto yes = [](bool on) { return on ? "YES " : "NO "; };
    std::string text = "PORT=" + std::to_string(port) + " ";
    text += std::string("NOTIFYLOG=") + yes(notifyLog);
    text += std::string("DEBUGMSG=") + yes(debugMsg);
    text += std::string("DEBUGLOG=") + yes(debugLog);
    text += std::string("PARSE=") + yes(parse);
    text += std::string("GETALL=") + yes(getAll);
    text += "PREFIX=" + prefix + " ";
    text += std::string("XML=") + yes(xml);
    return text;
}

int RexxAlarmSettings::Apply(const std::string& given)
{
    KVN_TRACE(TRACE_MASK_REXX, "RexxAlarmSettings::Apply");
    std::string text = given;
    // Upper-casing the whole text lets keywords and values match in either case, but it also
    // changes the prefix: "prefix=ops_" is stored as "OPS_".
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    int changed = 0;
    bool invalid = false;

    if (const size_t at = text.find("PORT="); at != std::string::npos) {
        // strtol stops at the first character that is not part of the number, so "PORT=5010
        // XML=YES" gives 5010. Text without digits gives 0, the library's default port, and still
        // counts as a change.
        port = static_cast<int32_t>(std::strtol(text.c_str() + at + 5, nullptr, 10));
        ++changed;
    }
    struct Flag {
        const char* keyword;
        bool RexxAlarmSettings::*field;
        const char* invalidText;
    };
    static constexpr Flag kFlags[] = {
        {"NOTIFYLOG=", &RexxAlarmSettings::notifyLog, "KVN_ALARM_CONFIG invalid LOG value"},
        {"DEBUGMSG=", &RexxAlarmSettings::debugMsg, "KVN_ALARM_CONFIG invalid DEBUGMSG value"},
        {"DEBUGLOG=", &RexxAlarmSettings::debugLog, "KVN_ALARM_CONFIG invalid DEBUGLOG value"},
        {"PARSE=", &RexxAlarmSettings::parse, "KVN_ALARM_CONFIG invalid PARSE value"},
        {"GETALL=", &RexxAlarmSettings::getAll, "KVN_ALARM_CONFIG invalid GETALL value"},
        {"XML=", &RexxAlarmSettings::xml, "KVN_ALARM_CONFIG invalid XML value"},
    };
    for (const Flag& flag : kFlags) {
        const size_t at = text.find(flag.keyword);
        if (at == std::string::npos)
            continue;
        // Two characters decide the value: "YES" is cut to "YE", while "MAYBE" becomes "MA" and is
        // refused. A keyword at the very end of the text gives an empty value, which is refused
        // too.
        const std::string value = text.substr(at + std::char_traits<char>::length(flag.keyword), 2);
        if (value == "YE" || value == "NO") {
            this->*flag.field = value == "YE";
            ++changed;
        } else {
            KVN_LOG(LOG_STATE, "%s", flag.invalidText);
            // A refused value leaves its own flag as it was and does not undo or stop the other
            // settings.
            invalid = true;
        }
    }
    if (const size_t at = text.find("PREFIX="); at != std::string::npos) {
        const size_t start = at + 7;
        // The prefix runs to the next blank or to the end of the text. "PREFIX=" with nothing
        // after it sets an empty prefix and counts as a change.
        const size_t end = text.find(' ', start);
        prefix = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        ++changed;
    }
    // An invalid value shows in the result only when nothing else changed: "DEBUGMSG=MAYBE" gives
    // -1, but "XML=YES DEBUGMSG=MAYBE" gives 1.
    if (changed == 0)
        return invalid ? -1 : 0;
    return changed;
}

CRexxAlarm::CRexxAlarm() : m_settings(RexxAlarmSettings::FromProfile()) {}

CRexxAlarm::~CRexxAlarm()
{
    UnLoadAlarmDll();
}

CRexxAlarm& CRexxAlarm::ForThisScript()
{
    // Built at a thread's first call and destroyed when that thread ends, which is when the
    // destructor unloads the library. No lock is needed for the members, as long as the reference
    // stays on its own thread.
    static thread_local CRexxAlarm alarm;
    return alarm;
}

int32_t CRexxAlarm::Flags() const
{
    return m_settings.debugLog ? KVALARM_TRACE_FILE : 0;
}

void CRexxAlarm::SetLibraryFolder(const std::string& folder)
{
    std::lock_guard lock(s_folderLock);
    s_libraryFolder = folder;
}

void CRexxAlarm::SetShutdownCheck(bool (*check)())
{
    s_shutdownCheck.store(check);
}

bool CRexxAlarm::IsServerShuttingDown()
{
    // Loaded once into a local, so the pointer that is tested is also the one that is called.
    bool (*check)() = s_shutdownCheck.load();
    return check && check();
}

int CRexxAlarm::LoadAlarmDll()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::LoadAlarmDll");
    if (m_bLoaded)
        return 0;
    std::string folder;
    {
        // The lock covers only the copy of the folder, so opening the library does not hold up
        // other threads.
        std::lock_guard lock(s_folderLock);
        folder = s_libraryFolder.empty() ? kvn::ProgramFolder() : s_libraryFolder;
    }
    if (!m_library.Open(folder + "/" + kvn::LibraryFileName("KvAlarm.dll"))) {
        KVN_LOG(LOG_ERROR, "Failed to load KvAlarm.dll, rc: %d", m_library.ErrorCode());
        KVN_LOG(LOG_ERROR, "%s", m_library.Error().c_str());
        return -1;
    }
    // The version is looked up before the other entries, so an old library that lacks some of them
    // is reported as too old (-3) and not as incomplete (-2).
    auto version = reinterpret_cast<PfnAlarmVersion>(m_library.Symbol("alarm_version"));
    if (!version) {
        KVN_LOG(LOG_TRACE, "Failed to locate the KvAlarm.DLL procedure version.");
        m_library.Close();
        return -2;
    }
    const int32_t found = version();
    KVN_LOG(LOG_TRACE, "KvAlarm.DLL version %i successfully loaded.", found);
    // 104 is still refused and 105 is the first version accepted, hence the + 1 in the message.
    if (found <= kOldestVersion) {
        KVN_LOG(LOG_ERROR, "KvAlarm.dll too old. Need version %i", kOldestVersion + 1);
        m_library.Close();
        return -3;
    }
    m_pInit = reinterpret_cast<PfnAlarmInit>(m_library.Symbol("alarm_init"));
    m_pExit = reinterpret_cast<PfnAlarmExit>(m_library.Symbol("alarm_exit"));
    m_pCmd = reinterpret_cast<PfnAlarmCmd>(m_library.Symbol("alarm_cmd"));
    m_pCmdScan = reinterpret_cast<PfnAlarmCmdScan>(m_library.Symbol("alarm_cmdScan"));
    m_pCmdEx = reinterpret_cast<PfnAlarmCmdEx>(m_library.Symbol("alarm_cmdEx"));
    // One missing entry refuses the whole library. The pointers are cleared after the close
    // because those that were found would point into code that may be gone.
    if (!m_pInit || !m_pExit || !m_pCmd || !m_pCmdScan || !m_pCmdEx) {
        KVN_LOG(LOG_ERROR, "Failed to locate the KvAlarm.DLL procedures.");
        m_library.Close();
        m_pInit = nullptr;
        m_pExit = nullptr;
        m_pCmd = nullptr;
        m_pCmdScan = nullptr;
        m_pCmdEx = nullptr;
        return -2;
    }
    // A failed start shows up as the library's -10 at the next command.
    m_pInit(Flags());
    // Set only after every check has passed. After a failed load the flag is still false, so
    // UnLoadAlarmDll calls nothing and the next LoadAlarmDll tries again.
    m_bLoaded = true;
    return 0;
}

int CRexxAlarm::UnLoadAlarmDll()
{
    if (m_bLoaded) {
        // Must come before Close, because the exit function is code inside the library. The flags
        // are worked out anew here, so a DEBUGLOG change made since the load is passed on.
        m_pExit(Flags());
        m_library.Close();
        m_bLoaded = false;
    }
    return 0;
}

void CRexxAlarm::WriteAlarmLog(int code, const std::string& command) const
{
    if (!m_settings.notifyLog)
        return;
    std::string line = command;
    // Strips only the line breaks at the end, such as the one that closes a command, so that the
    // log entry stays on one line.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // The command goes in as an argument and not as the format, so a percent sign in an alarm text
    // is written as it stands.
    NotifyLine("rc=%i %s", code, line.c_str());
}
