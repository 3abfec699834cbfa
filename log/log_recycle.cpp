#include "log/log_recycle.h"

#include "log/copy_stamp.h"
#include "log/log_levels.h"
#include "log/log_version.h"
#include "log/mc_roll_copies.h"
#include "log/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <system_error>

namespace {

// Message 101, written to the old file just before it is recycled.
constexpr char kRecycleNotice[] = "KV00101  Server log recycle size exceeded. Recycling log.";

// An extension names a file beside the log; one that could lead elsewhere
// (scripts pass it) is refused.
bool IsPlainExtension(const std::string& ext)
{
    return ext.find_first_of(std::string("/\\\0", 3)) == std::string::npos && ext != "." && ext != "..";
}

// Stamped copies tried before a recycle gives up (the same second, over and
// over).
constexpr int kMaxStampedNames = 1000;

// Copies path to its copy's name (LogCopyName); the name made, or empty
// when the copy failed (errno tells why).
std::string CopyLog(CLogFile& log, const std::string& path, const std::string& ext, const LogCopyName& copy)
{
    const std::string bak = LogBackupName(path, ext);
    if (!copy.stamped)
        return log.CopyFile(path, bak) ? bak : std::string();
    const std::string base = bak + "." + kvn::FormatCopyStamp(copy.when);
    for (int n = 0; n < kMaxStampedNames; ++n) {
        const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        if (log.CopyFile(path, name, true))
            return name;
        if (errno != EEXIST)
            return {};
    }
    errno = EEXIST;
    return {};
}

// Recycles log under its lock. afterNotice: the message 101 text (no line
// end) was just written, so a failure note starts on a line of its own.
bool RecycleLogFile(CLogFile& log, const char* defaultPath, const std::string& ext, bool afterNotice,
                    const LogCopyName& copy = {})
{
    std::lock_guard guard(log.m_lock);
    const std::string path = log.GetPath().empty() ? defaultPath : log.GetPath();
    if (!IsLogCopyExtension(path, ext))
        return false;
    const std::string bak = LogBackupName(path, ext);
    std::string made;
    if (GetLogFileSize(path) >= 0 && (made = CopyLog(log, path, ext, copy)).empty()) {
        // Truncating now would lose the only copy: go on in the old file and
        // wait for the next threshold before trying again.
        const int err = errno;
        if (!log.IsOpen()) {
            try {
                log.Open(path, true);
            } catch (const std::system_error&) {
                return false;
            }
        }
        if (afterNotice)
            log.WriteUncounted("\r\n", 2);
        log.m_nBytesWritten = 0;
        log.SetEnabled(true);
        log.SetTrace(true);
        WritePlainLine(log, LOG_WARNING, FailedCopyNote(path, bak, err).c_str());
        return false;
    }
    if (copy.made)
        *copy.made = made;
    // A new file that cannot be made yet is tried again by the next write
    // after the retry pause.
    const bool restarted = log.Restart(path);
    log.SetEnabled(true);
    log.SetTrace(true);
    return restarted;
}

// The Message Collector log moves aside to its ".bak" name and starts anew;
// the earlier ".bak" is kept under a stamped name first (the newest few of
// those stay, mc_roll_copies.h). A rename needs no room for a second copy on
// a disk that is filling up and holds the lock for no time while the
// collector's lines wait.
void RollOverMcLog(CLogFile& log)
{
    const std::string path = log.GetPath().empty() ? LOG_PATH_MC : log.GetPath();
    const std::string bak = LogBackupName(path);
    McRollReport report;
    report.path = path;
    report.bak = bak;
    McRollObserver observer;
    KeepMcRollCopy(bak, GetMcRollCopies(&log, &observer), report);
    if (::rename(path.c_str(), bak.c_str()) != 0) {
        const int err = errno;
        log.m_nBytesWritten = 0; // tried again at the next limit
        const std::string note = "Moving " + path + " to " + bak + " failed (" + std::strerror(err) +
                                 "); the log goes on in the same file.";
        log.WriteNote(note.c_str());
        return;
    }
    log.Restart(path);
    if (observer)
        observer(report);
}

} // namespace

std::string FailedCopyNote(const std::string& path, const std::string& bak, int err)
{
    return "Copy of " + path + " to " + bak + " failed (" + std::strerror(err) +
           "); the log goes on in the same file.";
}

std::string LogBackupName(const std::string& path, const std::string& ext)
{
    const std::string name = !ext.empty() && ext.front() == '.' ? ext.substr(1) : ext;
    const std::string suffix = "." + (name.empty() ? std::string("bak") : name);
    const size_t dot = path.size() >= 4 ? path.size() - 4 : std::string::npos;
    if (dot != std::string::npos && path.compare(dot, 4, ".log") == 0)
        return path.substr(0, dot) + suffix;
    return path + suffix;
}

bool IsLogCopyExtension(const std::string& path, const std::string& ext)
{
    // A copy over the log itself would empty it with nothing kept.
    return IsPlainExtension(ext) && LogBackupName(path, ext) != path;
}

int64_t GetLogFileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool RecycleServerLog(CLogFile* log, const std::string& ext, const LogCopyName& copy)
{
    return log && RecycleLogFile(*log, LOG_PATH_SERVER, ext, false, copy);
}

bool RecycleClientLog(CLogFile* log, const std::string& ext)
{
    return log && RecycleLogFile(*log, LOG_PATH_CLIENT, ext, false);
}

bool RecycleMcLog(CLogFile* log, const std::string& ext, const LogCopyName& copy)
{
    if (log) {
        std::lock_guard guard(log->m_lock);
        const std::string path = log->GetPath().empty() ? LOG_PATH_MC : log->GetPath();
        if (!IsLogCopyExtension(path, ext))
            return false;
        log->SetEnabled(false);
        const std::string made = CopyLog(*log, path, ext, copy);
        if (made.empty())
            return false;
        if (copy.made)
            *copy.made = made;
        log->Close();
        try {
            log->Open(path, false);
        } catch (const std::system_error&) {
            return false;
        }
        log->SetEnabled(true);
        log->SetTrace(true);
        return true;
    }
    if (!IsLogCopyExtension(LOG_PATH_MC, ext))
        return false;
    CLogFile temp;
    const std::string made = CopyLog(temp, LOG_PATH_MC, ext, copy);
    if (made.empty())
        return false;
    if (copy.made)
        *copy.made = made;
    try {
        temp.Open(LOG_PATH_MC, false);
    } catch (const std::system_error&) {
        return false;
    }
    temp.Close();
    return true;
}

std::string LogBanner(bool client)
{
    const std::string stars(80, '*');
    const std::string who = client ? "Client" : "Server";
    char lines[512];
    std::snprintf(lines, sizeof lines,
                  "%s\r\n"
                  "KORVANE %s ProductVersion: %s\r\n"
                  "KORVANE %s FileVersion:    %s\r\n"
                  "KORVANE %s Compile Date:   %s   %s\r\n"
                  "%s\r\n",
                  stars.c_str(), who.c_str(), KVN_PRODUCT_VERSION, who.c_str(), KVN_FILE_VERSION,
                  who.c_str(), __DATE__, __TIME__, stars.c_str());
    return lines;
}

void RollOverLog(CLogFile& log)
{
    std::lock_guard guard(log.m_lock);
    if (log.m_nKind == LOGKIND_NONE) {
        RollOverMcLog(log);
        return;
    }
    const bool client = log.m_nKind == LOGKIND_CLIENT;
    log.WriteUncounted(kRecycleNotice, sizeof kRecycleNotice - 1);
    if (RecycleLogFile(log, client ? LOG_PATH_CLIENT : LOG_PATH_SERVER, "bak", true)) {
        const std::string banner = LogBanner(client);
        log.WriteUncounted(banner.data(), banner.size());
    }
}
