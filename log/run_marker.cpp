/*
 * Detects a run that did not end in order and keeps its logs. Begin takes a mark file left on disk
 * as the sign that the previous run never reached End, copies that run's logs under one common
 * stamp, trims older copies and writes a new mark; End removes it. Begin has to come before this
 * run writes to the logs, since their contents and modification times are taken as the previous
 * run's. Failures come back as notes instead of stopping the start.
 */
#include "log/run_marker.h"

#include "log/copy_stamp.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kLogSuffix[] = ".log";
std::string BaseOf(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    return name.ends_with(kLogSuffix) ? name.substr(0, name.size() - 4) : name;
}

// "<base>.yyyymmdd-hhmmss.log", or with "_<n>" after the stamp when one run
// had the stamp of another already.
bool IsStampedCopy(const std::string& name, const std::string& base)
{
    const std::string head = base + ".";
    if (!name.starts_with(head) || !name.ends_with(kLogSuffix))
        return false;
    // For the log itself, "<base>.log", head and suffix share the dot: the count wraps to npos and
    // middle is "log", which is no stamp.
    const std::string middle = name.substr(head.size(), name.size() - head.size() - 4);
    if (!kvn::StartsWithCopyStamp(middle))
        return false;
    const std::string rest = middle.substr(kvn::kCopyStampLength);
    return rest.empty() || (rest.size() > 1 && rest[0] == '_' && kvn::AllDigits(rest, 1, rest.size() - 1));
}

// When the file was last written; false when it is missing.
bool LastWritten(const std::string& path, std::time_t& when)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    when = st.st_mtime;
    return true;
}

// Removes the stamped copies of path beyond the newest kKeptRuns.
void RemoveOldest(const std::string& path, std::vector<std::string>& notes)
{
    const fs::path folder = fs::path(path).parent_path();
    const std::string base = BaseOf(path);
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? fs::path(".") : folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (IsStampedCopy(name, base))
            copies.push_back(name);
    }
    if (copies.size() <= CRunMarker::kKeptRuns)
        return;
    // The stamp runs from year to second, so text order is time order between different stamps;
    // '.' before '_' puts the unnumbered copy of a stamp first.
    std::sort(copies.begin(), copies.end());
    // With kKeptRuns + 2 copies, i takes 0 and 1, the two oldest.
    for (size_t i = 0; i + CRunMarker::kKeptRuns < copies.size(); ++i) {
        const fs::path old = folder / copies[i];
        if (!fs::remove(old, ec) && ec)
            notes.push_back("The old kept log " + old.string() + " could not be removed (" + ec.message() + ").");
    }
}

} // namespace

CRunMarker::CRunMarker(std::string path) : m_strPath(std::move(path)) {}

// "../logs/kvserver.log" with "20260417-093012" gives "../logs/kvserver.20260417-093012.log".
// IsStampedCopy must accept the names built here, or RemoveOldest would pass them over.
std::string CRunMarker::StampedName(const std::string& path, const std::string& stamp)
{
    const std::string base = path.ends_with(kLogSuffix) ? path.substr(0, path.size() - 4) : path;
    return base + "." + stamp + kLogSuffix;
}

std::vector<std::string> CRunMarker::Begin(const std::vector<std::string>& logs)
{
    std::vector<std::string> notes;
    std::error_code ec;
    if (fs::exists(m_strPath, ec)) {
        // The run's time: when it last wrote one of its logs.
        std::vector<std::string> present;
        std::time_t last = 0;
        for (const std::string& log : logs) {
            std::time_t written = 0;
            if (!LastWritten(log, written))
                continue;
            present.push_back(log);
            last = std::max(last, written);
        }
        // Two runs that ended in the same second keep apart.
        std::string stamp = kvn::FormatCopyStamp(last);
        // One stamp has to be free for all present logs, so that the copies of a run share it. If
        // any log already has a copy with the stamp, "_2" is tried, then "_3", each built from the
        // plain stamp.
        for (int n = 2; std::any_of(present.begin(), present.end(),
                                    [&](const std::string& log) { return fs::exists(StampedName(log, stamp), ec); });
             ++n)
            stamp = kvn::FormatCopyStamp(last) + "_" + std::to_string(n);
        std::string kept;
        size_t copies = 0;
        for (const std::string& log : present) {
            const std::string copy = StampedName(log, stamp);
            // Copied, not renamed, so the log stays in place for this run. Without an overwrite
            // option copy_file fails on an existing target.
            if (fs::copy_file(log, copy, ec)) {
                kept += (kept.empty() ? "" : ", ") + copy;
                ++copies;
                RemoveOldest(log, notes);
            } else {
                notes.push_back("The log " + log + " of the run that did not end in order could not be kept as " +
                                copy + " (" + ec.message() + ").");
            }
        }
        // Put in front because the loop may already have added failure notes. When logs were
        // present but no copy succeeded, those notes stand alone.
        if (!kept.empty())
            notes.insert(notes.begin(), std::string("The previous run did not end in order; ") +
                                            (copies == 1 ? "its log was kept as " : "its logs were kept as ") +
                                            kept + ".");
        else if (present.empty())
            notes.insert(notes.begin(), "The previous run did not end in order; it left no log to keep.");
    }
    // Replaced only after the copying: if this run dies before that, the old mark is still there
    // for the next start.
    std::ofstream mark(m_strPath, std::ios::trunc);
    mark << "pid " << ::getpid() << " started " << kvn::FormatCopyStamp(std::time(nullptr)) << "\n";
    // Closing flushes the buffer, so the test below also sees a write that fails only then.
    mark.close();
    if (mark)
        m_bWritten = true;
    else
        notes.push_back("The run mark " + m_strPath + " could not be written: a crash of this run will not be noticed.");
    return notes;
}

void CRunMarker::End()
{
    // Only a mark that Begin wrote successfully is removed, and a second End does nothing. If the
    // removal fails, the next Begin finds the mark and treats this run as not ended in order.
    if (!m_bWritten)
        return;
    std::error_code ec;
    fs::remove(m_strPath, ec);
    m_bWritten = false;
}
