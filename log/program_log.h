#pragma once
// A program's own log file: the shared name ("kvclient.log") held under the
// file's advisory lock while the program runs, or, while another running
// program of the same base folder holds it, a log of the program's own
// beside it ("kvclient.<pid>.log"), so that two programs never empty or
// overwrite each other's lines. A crashed program's lock goes with it: its
// file is free for the next start.
#include "log/log_file.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvn {

// Own logs of programs that have ended are kept, the newest this many.
inline constexpr size_t kKeptOwnLogs = 5;

struct ProgramLogFile {
    std::string path;                // the file the log writes
    bool own = false;                // path is the program's own: the shared one was in use
    bool fresh = false;              // path was made new by this open (nothing of another run in it)
    std::vector<std::string> notes;  // lines to write once the log is enabled, in order
};

// "<folder>/<name>.<pid>.log" of shared "<folder>/<name>.log".
std::string OwnLogName(const std::string& shared, pid_t pid);

// Opens shared into log under its lock. With backup an existing file is
// first copied to its ".bak" name; with append its contents are kept,
// otherwise it is emptied (kept and continued, with a note, when the copy
// failed). When another running program holds
// shared, log opens this process's own log instead, whose first note names
// it and the shared log, and the own logs of programs no longer running
// beyond the newest kKeptOwnLogs are removed (with their ".bak"). Throws as
// CLogFile::Open does.
ProgramLogFile OpenProgramLogFile(CLogFile& log, const std::string& shared, bool append, bool backup);

// At an orderly end, once the log is closed: removes an own log that this
// run made new and that is still bannerEnd bytes long (nothing written
// beyond the program's banner). True when it was removed.
bool RemoveBareOwnLog(const ProgramLogFile& file, int64_t bannerEnd);

} // namespace kvn
