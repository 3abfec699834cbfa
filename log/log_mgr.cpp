#include "log/log_mgr.h"

#include "log/log_levels.h"
#include "log/log_recycle.h"
#include "log/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>

CLogMgr* s_pLogMgr = nullptr;

namespace {

// Leaves slot holding a closed log of the given kind, as a new one starts.
// A log of that kind already there is closed and kept: other threads may be
// writing through it while a program reopens its log (the service does when
// its settings are reread), so it is never freed under them.
CLogFile* InstallLog(CLogFile*& slot, int32_t kind)
{
    if (slot && slot->m_nKind == kind) {
        slot->CloseAsNew();
        return slot;
    }
    delete slot;
    slot = new CLogFile(kind);
    return slot;
}

// The profile's level index, maximum size and recycle interval, each only
// when given (above 0).
void ApplyProfile(CLogFile& log, const kvn::LogProfileValues& profile)
{
    if (profile.traceLevel > 0)
        log.SetLevel(profile.traceLevel);
    if (profile.maxSizeMb > 0)
        log.SetMaxSize(profile.maxSizeMb);
    if (profile.recycleDays > 0)
        log.SetRecycleInterval(profile.recycleDays);
}

// A log's name: where the program runs when it exists there, else in the
// installation's logs folder when one is recorded, else where the program
// runs.
std::string LogNameIn(const std::optional<std::string>& install, const std::string& local, const char* file)
{
    if (!install || GetLogFileSize(local) >= 0)
        return local;
    return *install + "/logs/" + file;
}

} // namespace

void CloseLogFiles()
{
    delete s_pLogFile;
    s_pLogFile = nullptr;
    delete s_pNotifyLogFile;
    s_pNotifyLogFile = nullptr;
}

CLogMgr::CLogMgr()
{
    s_pLogMgr = this;
}

CLogMgr::~CLogMgr()
{
    CloseLogFiles();
    // An own log that says nothing beyond its banner goes with its program.
    kvn::RemoveBareOwnLog(m_program, m_nBannerEnd);
    if (s_pLogMgr == this)
        s_pLogMgr = nullptr;
}

kvn::LogProfileValues CLogMgr::Profile() const
{
    return m_profile ? m_profile() : kvn::LogProfileValues{};
}

bool CLogMgr::Open(int kind, bool enable, bool append)
{
    InitLogFileNames();
    bool ok = false;
    if (kind == LOGKIND_SERVER) {
        ok = OpenServerLog() && OpenNotifyLog();
    } else if (kind >= LOGKIND_CLIENT && kind <= LOGKIND_SVCMGR) {
        ok = OpenProgramLog(kind, enable, append);
    }
    errno = 0;
    return ok;
}

bool CLogMgr::OpenProgramLog(int kind, bool enable, bool append)
{
    CLogFile* log = InstallLog(s_pLogFile, kind);
    const bool service = kind == LOGKIND_SERVICE || kind == LOGKIND_SVCMGR;
    const std::string& path = kind == LOGKIND_CLIENT ? m_strClientLog
                              : kind == LOGKIND_PDI  ? m_strPdiLog
                              : kind == LOGKIND_SERVICE ? m_strServiceLog
                                                        : m_strSvcMgrLog;
    try {
        // A service log that appends is created when it is missing.
        m_program = kvn::OpenProgramLogFile(*log, path, service && append, true);
    } catch (const std::system_error&) {
        return false;
    }
    const bool on = service ? enable : true;
    log->SetEnabled(on);
    log->SetTrace(on);
    log->SetMask(TRACE_MASK_ALL);
    log->SetThreshold(LOG_INITIAL_THRESHOLD);
    WriteNotes(*log, m_program.notes);
    return true;
}

bool CLogMgr::InitLogFileNames()
{
    m_strClientLog = LOG_PATH_CLIENT;
    m_strServerLog = LOG_PATH_SERVER;
    m_strPdiLog = LOG_PATH_PDI;
    m_strServiceLog = LOG_PATH_SERVICE;
    m_strSvcMgrLog = LOG_PATH_SVCMGR;
    m_strNotifyLog = LOG_PATH_NOTIFY;
    const std::optional<std::string> install = m_installPath ? m_installPath() : std::nullopt;
    if (!install)
        return true;
    CheckLogsDirectory(*install);
    const struct {
        std::string* name;
        const char* file;
    } logs[] = {
        {&m_strClientLog, "kvclient.log"}, {&m_strServerLog, "kvserver.log"},
        {&m_strPdiLog, "kvpdi.log"},       {&m_strServiceLog, "kvsvc.log"},
        {&m_strSvcMgrLog, "kvsvcmgr.log"},
    };
    // A log that exists where the program runs keeps its name; the notify
    // log always stays beside the program.
    for (const auto& log : logs)
        *log.name = LogNameIn(install, *log.name, log.file);
    return true;
}

std::string CLogMgr::GetMcLogFileName() const
{
    const std::optional<std::string> install = m_installPath ? m_installPath() : std::nullopt;
    return LogNameIn(install, LOG_PATH_MC, "msgclect.log");
}

bool CLogMgr::CheckLogsDirectory(const std::string& installPath)
{
    if (!m_strPendingWarning.empty())
        return true; // said already, and waiting for the log
    const std::string dir = installPath + "/logs";
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    char text[600];
    std::snprintf(text, sizeof text,
                  "Warning: KORVANE registry inconsistency.\nLogs directory %.400s does not exist.",
                  dir.c_str());
    std::fprintf(stderr, "%s\n", text);
    // The program's log is not open yet: the warning goes into it once it is.
    m_strPendingWarning = text;
    std::replace(m_strPendingWarning.begin(), m_strPendingWarning.end(), '\n', ' ');
    return true;
}

void CLogMgr::WriteNotes(CLogFile& log, const std::vector<std::string>& notes)
{
    // The first line of an own log names it.
    for (const std::string& note : notes)
        WritePlainLine(log, LOG_WARNING, note.c_str());
    if (!m_strPendingWarning.empty()) {
        WritePlainLine(log, LOG_WARNING, m_strPendingWarning.c_str());
        m_strPendingWarning.clear();
    }
    m_nBannerEnd = GetLogFileSize(m_program.path);
}

void CLogMgr::MarkBannerEnd()
{
    m_nBannerEnd = GetLogFileSize(m_program.path);
}

bool CLogMgr::OpenServerLog()
{
    CLogFile* log = InstallLog(s_pLogFile, LOGKIND_SERVER);
    log->SetMask(TRACE_MASK_ALL);
    log->SetThreshold(LOG_INITIAL_THRESHOLD);
    const kvn::LogProfileValues profile = Profile();
    ApplyProfile(*log, profile);
    try {
        const bool append = profile.logAppend == "YES";
        m_program = kvn::OpenProgramLogFile(*log, m_strServerLog, append, !append);
    } catch (const std::system_error&) {
        return false;
    }
    log->SetEnabled(true);
    log->SetTrace(true);
    WriteNotes(*log, m_program.notes);
    return true;
}

bool CLogMgr::OpenNotifyLog()
{
    CLogFile* log = InstallLog(s_pNotifyLogFile, LOGKIND_NOTIFY);
    try {
        log->Open(m_strNotifyLog, GetLogFileSize(m_strNotifyLog) >= 0);
    } catch (const std::system_error&) {
        return false;
    }
    log->SetEnabled(true);
    log->SetTrace(true);
    log->SetMask(TRACE_MASK_ALL);
    log->SetThreshold(LOG_INITIAL_THRESHOLD);
    return true;
}

bool CLogMgr::ApplyLogConfig(const kvn::LogSettingValues& setting, bool profileOverride)
{
    CLogFile* log = s_pLogFile;
    if (!log)
        return false;
    log->SetTrace(setting.enabled);
    log->SetLevel(setting.levelIndex);
    log->SetRecycleInterval(setting.recycleDays);
    log->SetMaxSize(setting.maxSizeMb);
    if (profileOverride)
        ApplyProfile(*log, Profile());
    log->ResetRecycleCountdown();
    return true;
}

bool CLogMgr::ApplyClientLogConfig(const kvn::LogSettingValues& setting)
{
    CLogFile* log = s_pLogFile;
    if (!log)
        return false;
    if (log->IsOpen()) {
        log->SetEnabled(setting.enabled);
        log->SetTrace(setting.enabled);
    }
    log->SetThreshold(LogTypeToLevel(setting.levelIndex));
    log->SetRecycleInterval(setting.recycleDays);
    log->SetMaxSize(setting.maxSizeMb);
    log->ResetRecycleCountdown();
    return true;
}

uint32_t LogTypeToLevel(int32_t levelIndex)
{
    switch (levelIndex) {
    case LOG_LEVEL_PRIORITY: return 1010;
    case LOG_LEVEL_WARNING: return 1030;
    case LOG_LEVEL_INFORMATION: return 1040;
    case LOG_LEVEL_TRACE: return 1050;
    case LOG_LEVEL_STATE: return 1100;
    default: return 1020;
    }
}
