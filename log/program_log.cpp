#include "log/program_log.h"

#include "log/log_recycle.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kvn {

namespace {

constexpr char kLogSuffix[] = ".log";

// The shared name without ".log" and its folder.
std::string BaseName(const std::string& shared)
{
    const std::string name = fs::path(shared).filename().string();
    return name.ends_with(kLogSuffix) ? name.substr(0, name.size() - 4) : name;
}

// "<base>.<digits>.log".
bool IsOwnLogOf(const std::string& name, const std::string& base)
{
    const std::string head = base + ".";
    if (name.size() <= head.size() + 4 || !name.starts_with(head) || !name.ends_with(kLogSuffix))
        return false;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - 4);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A probe of an own log: held open and locked while it may be removed.
struct EndedLog {
    std::string path;
    std::time_t written = 0;
    int fd = -1;
};

// Removes the own logs of shared whose programs have ended (nobody holds
// their lock) beyond the newest kKeptOwnLogs; mine is never among them.
void RemoveOldOwnLogs(const std::string& shared, const std::string& mine)
{
    const fs::path folder = fs::path(shared).parent_path();
    const std::string base = BaseName(shared);
    std::vector<EndedLog> ended;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? fs::path(".") : folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string path = (folder / name).string();
        if (!IsOwnLogOf(name, base) || fs::path(path) == fs::path(mine))
            continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd); // its program still runs
            continue;
        }
        ended.push_back({path, st.st_mtime, fd});
    }
    std::sort(ended.begin(), ended.end(),
              [](const EndedLog& a, const EndedLog& b) { return a.written > b.written; });
    for (size_t i = 0; i < ended.size(); ++i) {
        if (i >= kKeptOwnLogs) {
            fs::remove(ended[i].path, ec);
            fs::remove(LogBackupName(ended[i].path), ec);
        }
        ::close(ended[i].fd);
    }
}

} // namespace

std::string OwnLogName(const std::string& shared, pid_t pid)
{
    const std::string stem = shared.ends_with(kLogSuffix) ? shared.substr(0, shared.size() - 4) : shared;
    return stem + "." + std::to_string(pid) + kLogSuffix;
}

ProgramLogFile OpenProgramLogFile(CLogFile& log, const std::string& shared, bool append, bool backup)
{
    ProgramLogFile file;
    const bool existed = GetLogFileSize(shared) >= 0;
    if (log.OpenLocked(shared)) {
        file.path = shared;
        file.fresh = !existed;
        const std::string bak = LogBackupName(shared);
        if (existed && backup && !log.CopyFile(shared, bak))
            file.notes.push_back(FailedCopyNote(shared, bak, errno)); // emptying would lose the only copy
        else if (!append)
            file.fresh = log.Empty();
        return file;
    }
    const std::string own = OwnLogName(shared, ::getpid());
    const bool ownExisted = GetLogFileSize(own) > 0;
    if (!log.OpenLocked(own)) {
        // Not expected (the name carries this process's id): the shared log
        // then takes this program's lines too, each appended whole.
        log.Open(shared, true);
        file.path = shared;
        file.notes.push_back("The log " + shared + " is in use by another running program, and so is " + own +
                             "; this program writes to " + shared + " as well.");
        return file;
    }
    file.path = own;
    file.own = true;
    file.fresh = !ownExisted; // an earlier run of the same id left lines: they stay
    file.notes.push_back("This program's log is " + own + ": the log " + shared +
                         " is in use by another running program.");
    RemoveOldOwnLogs(shared, own);
    return file;
}

bool RemoveBareOwnLog(const ProgramLogFile& file, int64_t bannerEnd)
{
    if (!file.own || !file.fresh || GetLogFileSize(file.path) != bannerEnd ||
        GetLogFileSize(LogBackupName(file.path)) >= 0)
        return false;
    std::error_code ec;
    return fs::remove(file.path, ec);
}

} // namespace kvn
