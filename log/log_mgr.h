#pragma once
// CLogMgr: one per program. It chooses the program's log file names (falling
// back to the installation path), keeps the previous log as ".bak", creates
// and opens the program's logs and applies the configured log setting.
#include "log/log_file.h"
#include "log/program_log.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvn {

// The server profile's log values; 0 or empty means not given.
struct LogProfileValues {
    int32_t traceLevel = 0;   // configured level index
    int32_t maxSizeMb = 0;
    int32_t recycleDays = 0;
    std::string logAppend;    // exactly "YES" appends to an existing log
};

// One log setting of the configuration.
struct LogSettingValues {
    bool enabled = false;     // governs the trace switch
    int32_t levelIndex = 0;
    int32_t recycleDays = 0;
    int32_t maxSizeMb = 0;
};

// The installation path from the key store, if one is recorded.
using InstallPathSource = std::function<std::optional<std::string>()>;
// The server profile's log values.
using LogProfileSource = std::function<LogProfileValues()>;

} // namespace kvn

class CLogMgr {
public:
    CLogMgr();
    virtual ~CLogMgr();

    CLogMgr(const CLogMgr&) = delete;
    CLogMgr& operator=(const CLogMgr&) = delete;

    void SetInstallPathSource(kvn::InstallPathSource source) { m_installPath = std::move(source); }
    void SetProfileSource(kvn::LogProfileSource source) { m_profile = std::move(source); }

    // Opens the logs of a program: LOGKIND_SERVER (trace and notify logs),
    // LOGKIND_CLIENT, LOGKIND_PDI, LOGKIND_SERVICE or LOGKIND_SVCMGR; only the
    // last two use enable and append. False for any other kind or when a log
    // cannot be opened (it then stays installed, disabled). The program log
    // is held under its file's lock; while another running program holds
    // it, the program writes a log of its own (GetProgramLogFileName).
    bool Open(int kind, bool enable = false, bool append = false);

    bool InitLogFileNames();
    // Warns once when install path + "/logs" is no directory; never fails.
    bool CheckLogsDirectory(const std::string& installPath);
    bool OpenServerLog();
    bool OpenNotifyLog();
    std::string GetServerLogFileName() const { return m_strServerLog; }
    // The Message Collector log ("msgclect.log"), found as the program logs
    // are: beside the program when it exists there, else in the
    // installation's logs folder.
    std::string GetMcLogFileName() const;

    // Applies one log setting to s_pLogFile; with profileOverride the server
    // profile's values (those above 0) are applied again and so win.
    bool ApplyLogConfig(const kvn::LogSettingValues& setting, bool profileOverride);
    // The client's form: logging switched on or off (only while the log file
    // is open), the threshold of LogTypeToLevel, the recycle interval (1 to
    // 365 days) and maximum size (1 to 500 MB) when in range, and a restarted
    // recycle countdown. False when the process has no log.
    bool ApplyClientLogConfig(const kvn::LogSettingValues& setting);
    // A copy of the client log file's path.
    std::string GetClientLogFileName() const { return m_strClientLog; }
    // The file the program's log writes: its log's name, or the program's
    // own log ("kvclient.<pid>.log") while another running program of the
    // base folder writes that (see program_log.h).
    std::string GetProgramLogFileName() const { return m_program.path; }
    // The program has written its banner: an own log that holds nothing
    // beyond it when the log manager ends is removed. Until this is called
    // the banner is the lines the log's opening wrote.
    void MarkBannerEnd();

    std::string m_strClientLog;
    std::string m_strServerLog;
    std::string m_strPdiLog;
    std::string m_strServiceLog;
    std::string m_strSvcMgrLog;
    std::string m_strNotifyLog;

private:
    kvn::LogProfileValues Profile() const;
    bool OpenProgramLog(int kind, bool enable, bool append);
    // Writes the opening's notes and the pending warning, and marks the end
    // of what the opening wrote.
    void WriteNotes(CLogFile& log, const std::vector<std::string>& notes);

    kvn::InstallPathSource m_installPath;
    kvn::LogProfileSource m_profile;
    std::string m_strPendingWarning;
    kvn::ProgramLogFile m_program; // the program log's file, once opened
    int64_t m_nBannerEnd = -1;
};

// The client's threshold of a configured level: 1 -> 1010, 3 -> 1030,
// 4 -> 1040, 5 -> 1050, 6 -> 1100, any other value (0 and unknown levels
// included) -> 1020.
uint32_t LogTypeToLevel(int32_t levelIndex);

// The program's log manager, while one exists.
extern CLogMgr* s_pLogMgr;

// Deletes s_pLogFile and s_pNotifyLogFile (closing their files) and clears
// both.
void CloseLogFiles();
