#pragma once
// The copies the Message Collector log's roll-over keeps of its earlier
// ".bak" file, so that a roll does not lose the lines the ".bak" held:
// "<base>.<yyyymmdd-hhmmss>[-n].bak" beside it ("msgclect.20260417-093012.bak"),
// stamped with the time the ".bak" was last written, "-2", "-3", ... after
// the stamp when that second has copies already. Only names of this form
// count and are removed: a script's recycle copies and every other file
// beside the log stay.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class CLogFile;

// What one roll of the Message Collector log did.
struct McRollReport {
    std::string path;               // the log, started anew
    std::string bak;                // where its lines went
    std::string keptAs;             // the earlier ".bak"'s stamped copy, empty when none
    size_t removed = 0;             // older stamped copies removed
    std::vector<std::string> notes; // what failed
};
using McRollObserver = std::function<void(const McRollReport&)>;

// The roll settings of one Message Collector log object, set by its owner
// before lines are written and cleared before the object goes: how many
// stamped copies a roll keeps (without settings none is made or removed:
// the ".bak" is replaced), and what it calls after each roll, under the
// log's lock.
void SetMcRollSettings(const CLogFile* log, int copies, McRollObserver observer);
void ClearMcRollSettings(const CLogFile* log);
// The settings of log: its copies and observer (-1 and none when unset).
int GetMcRollCopies(const CLogFile* log, McRollObserver* observer = nullptr);

// Before bak is replaced: keeps it under its stamped name (copies > 0) and
// removes the stamped copies beyond the newest copies (0: every one; below
// 0, as without settings: nothing).
// Fills report's keptAs, removed and notes.
void KeepMcRollCopy(const std::string& bak, int copies, McRollReport& report);

// Whether name (a file name without folder) is a stamped copy of the ".bak"
// named bakName.
bool IsMcRollCopy(const std::string& name, const std::string& bakName);
