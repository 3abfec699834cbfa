#pragma once
// Recycling of logs: the roll-over of the server, client and Message
// Collector logs at their size limit, the recycle functions used by the daily timer and by scripts, and the
// sizes and ".bak" names of log files.
#include "log/log_file.h"

#include <cstdint>
#include <ctime>
#include <string>

// Program log names, relative to the program's current directory (its bin
// folder).
inline constexpr char LOG_PATH_SERVER[] = "../logs/kvserver.log";
inline constexpr char LOG_PATH_CLIENT[] = "../logs/kvclient.log";
inline constexpr char LOG_PATH_PDI[] = "../logs/kvpdi.log";
inline constexpr char LOG_PATH_SERVICE[] = "../logs/kvsvc.log";
inline constexpr char LOG_PATH_SVCMGR[] = "../logs/kvsvcmgr.log";
inline constexpr char LOG_PATH_NOTIFY[] = "../logs/kvnotify.log";
inline constexpr char LOG_PATH_MC[] = "../logs/msgclect.log";

// An extension holding a path separator (or "." or ".."), or one whose copy
// would be the log itself ("log"), is refused: the recycle functions then
// return false and change nothing.
//
// What a recycle names its copy: the extension's name beside the log
// (LogBackupName: "kvserver.bak", replaced by the next such recycle), or,
// stamped, a name no other file has: that name, "." and the local time of
// `when` as yyyymmdd-hhmmss, and "-1", "-2", ... while the name is taken
// ("kvserver.bak.20261217-180000"). A stamped copy is never overwritten; a
// script's recycle makes one, so no script can wipe the log's history.
// made, when given, receives the copy's name.
struct LogCopyName {
    bool stamped = false;
    std::time_t when = 0;
    std::string* made = nullptr;
};

// Keeps the log's file under the extension (empty: "bak") and starts a new,
// empty file, enabled and tracing. The log's own file is recycled (the server
// or client log name when it has none). When the copy fails the old file is
// kept and continued, one line says so, the size count restarts at 0 and the
// result is false. Runs under the log's lock, so no line is lost meanwhile.
bool RecycleServerLog(CLogFile* log, const std::string& ext = "", const LogCopyName& copy = {});
bool RecycleClientLog(CLogFile* log, const std::string& ext = "");

// The Message Collector log: with a log object it is disabled, copied, and
// reopened as a new file; a failed copy returns false and leaves it disabled.
// Without one (the session is not running) the file is copied and, when that
// worked, emptied.
bool RecycleMcLog(CLogFile* log, const std::string& ext = "", const LogCopyName& copy = {});

// The size of a file in bytes, -1 when it cannot be found.
int64_t GetLogFileSize(const std::string& path);

// path up to ".log" followed by "." and the extension (empty: "bak"; a
// leading dot is the separator's own: ".bak" is "bak").
std::string LogBackupName(const std::string& path, const std::string& ext = "");
// Whether the extension may name a copy of the log at path: no path of its
// own, and not the log itself.
bool IsLogCopyExtension(const std::string& path, const std::string& ext);

// The line that says a copy of path to bak failed (errno err) and the log
// goes on in its file.
std::string FailedCopyNote(const std::string& path, const std::string& bak, int err);

// The five lines at the top of a log that rolled over.
std::string LogBanner(bool client);

// The roll-over of a log past its maximum size, run by CLogFile::Write under
// the log's lock: a server or client log is copied to its ".bak" name and
// starts again with message 101 and the banner; the Message Collector log
// (kind LOGKIND_NONE) is renamed to its ".bak" name (the name RecycleMcLog
// keeps it under) and starts again empty.
void RollOverLog(CLogFile& log);
