/*
 * Renames the ".bak" that a roll is about to replace to a stamped name and deletes the stamped
 * copies beyond the configured number. The settings sit in one map keyed by the log object's
 * address, and setting, clearing and reading them take the same mutex. KeepMcRollCopy keeps no
 * list of its own: it reads the folder, lets OrderOf parse each name into a sortable stamp and
 * number, and removes from the oldest end. It must run before the new ".bak" is written.
 */
#include "log/mc_roll_copies.h"

#include "log/copy_stamp.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char kBakSuffix[] = ".bak";
// "<base>." of the ".bak" name "<base>.bak".
std::string HeadOf(const std::string& bakName)
{
    // sizeof counts the terminating zero, so the + 1 makes the cut exactly the four characters of
    // ".bak".
    const std::string base =
        bakName.ends_with(kBakSuffix) ? bakName.substr(0, bakName.size() - sizeof kBakSuffix + 1) : bakName;
    return base + ".";
}

// A copy's place in time: its stamp, then its number (1 without one).
using CopyOrder = std::pair<std::string, unsigned long>;

bool OrderOf(const std::string& name, const std::string& bakName, CopyOrder* order)
{
    const std::string head = HeadOf(bakName);
    // The length test turns away names where head and suffix overlap, such as the ".bak" itself,
    // so the subtraction for middle cannot wrap.
    if (!name.starts_with(head) || !name.ends_with(kBakSuffix) ||
        name.size() < head.size() + kvn::kCopyStampLength + sizeof kBakSuffix - 1)
        return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - (sizeof kBakSuffix - 1));
    if (!kvn::StartsWithCopyStamp(middle))
        return false;
    const std::string rest = middle.substr(kvn::kCopyStampLength);
    unsigned long n = 1;
    if (!rest.empty()) {
        // A dash and one to nine digits; the cap keeps stoul from overflowing. An unnumbered copy
        // counts as 1, so the next one of that second becomes "-2".
        if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || !kvn::AllDigits(rest, 1, rest.size() - 1))
            return false;
        n = std::stoul(rest.substr(1));
    }
    *order = {middle.substr(0, kvn::kCopyStampLength), n};
    return true;
}

std::string StampOf(const std::string& path)
{
    struct stat st;
    return kvn::FormatCopyStamp(::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr));
}

struct RollSettings {
    int copies = 0;
    McRollObserver observer;
};

std::mutex& SettingsLock()
{
    static std::mutex lock;
    return lock;
}

// Use only with SettingsLock held.
std::map<const CLogFile*, RollSettings>& Settings()
{
    static std::map<const CLogFile*, RollSettings> settings;
    return settings;
}

} // namespace

void SetMcRollSettings(const CLogFile* log, int copies, McRollObserver observer)
{
    std::lock_guard<std::mutex> lock(SettingsLock());
    // A negative count becomes 0, because -1 is what GetMcRollCopies returns for a log without
    // settings.
    Settings()[log] = RollSettings{copies < 0 ? 0 : copies, std::move(observer)};
}

void ClearMcRollSettings(const CLogFile* log)
{
    std::lock_guard<std::mutex> lock(SettingsLock());
    Settings().erase(log);
}

int GetMcRollCopies(const CLogFile* log, McRollObserver* observer)
{
    std::lock_guard<std::mutex> lock(SettingsLock());
    const auto found = Settings().find(log);
    if (found == Settings().end())
        return -1;
    // Copied under the lock, so the caller's observer stays usable after the lock is released or
    // the entry is cleared.
    if (observer)
        *observer = found->second.observer;
    return found->second.copies;
}

bool IsMcRollCopy(const std::string& name, const std::string& bakName)
{
    CopyOrder order;
    return OrderOf(name, bakName, &order);
}

void KeepMcRollCopy(const std::string& bak, int copies, McRollReport& report)
{
    if (copies < 0)
        return; // no settings: the ".bak" is replaced, no copy touched
    const fs::path bakPath(bak);
    const fs::path folder = bakPath.parent_path().empty() ? fs::path(".") : bakPath.parent_path();
    const std::string bakName = bakPath.filename().string();
    std::vector<std::pair<CopyOrder, fs::path>> kept;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        CopyOrder order;
        if (OrderOf(entry.path().filename().string(), bakName, &order))
            kept.emplace_back(order, entry.path());
    }
    // Sorted by parsed order, not as text: '-' comes before '.', so "-2.bak" would sort ahead of
    // the unnumbered copy of the same second.
    std::sort(kept.begin(), kept.end());
    if (copies > 0 && fs::is_regular_file(bakPath, ec)) {
        // After every copy of the same second, so the order of the names
        // stays the order of the rolls.
        CopyOrder order{StampOf(bak), 1};
        for (const auto& [existing, path] : kept)
            if (existing.first == order.first)
                order.second = std::max(order.second, existing.second + 1);
        std::string name = HeadOf(bakName) + order.first;
        if (order.second > 1)
            name += "-" + std::to_string(order.second);
        name += kBakSuffix;
        const fs::path copy = bakPath.parent_path() / name;
        fs::rename(bakPath, copy, ec);
        if (ec) {
            report.notes.push_back("The earlier " + bak + " could not be kept as " + copy.string() + " (" +
                                   ec.message() + ").");
        } else {
            report.keptAs = copy.string();
            kept.emplace_back(order, copy);
            std::sort(kept.begin(), kept.end());
        }
    }
    const size_t keep = copies > 0 ? static_cast<size_t>(copies) : 0;
    // With copies 2 and four entries the loop ends at i = 2, so the two oldest go. A file that is
    // already gone gives false without an error and is neither counted nor noted.
    for (size_t i = 0; i + keep < kept.size(); ++i) {
        if (fs::remove(kept[i].second, ec))
            ++report.removed;
        else if (ec)
            report.notes.push_back("The old copy " + kept[i].second.string() + " could not be removed (" +
                                   ec.message() + ").");
    }
}
