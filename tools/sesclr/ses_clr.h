#pragma once
// KvSesClr: lists, and normally deletes, the per-session window entries the
// client keeps under the user root of the key store ("Version120\Servers and
// Sessions\<server>\<session>" below the product key), printing every
// server and session it finds and appending the same lines to a log file.
#include "platform/key_store.h"

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>

namespace kvn::sesclr {

// Where the walk starts: parent path (ending in a backslash) and key name.
inline constexpr const char* kStartParent = "SOFTWARE\\VELMAR\\";
inline constexpr const char* kStartName = "KORVANE";

struct SesClrState {
    bool log = true;           // lines go to the log file too
    bool clear = true;         // keys are deleted
    std::string logFileName;   // default: program name up to its first '.' + ".log"
    const char* logMode = "a"; // "a" append, "w" new, empty log
    uint16_t cleared = 0;      // deleted keys, kept modulo 65536
    FILE* logFile = nullptr;
};

// The default log name from the program's own path: file name without its
// folder, cut before its first '.', then ".log".
std::string DefaultLogFileName(const std::string& programPath);

void SesClrPrintUsage(std::ostream& out);

// The walk below `parent + name`, creating that key when missing. Keys are
// visited from the last to the first; at depths 3 to 5 each visited key is
// deleted after its contents when clearing. A key that still has sub-keys
// is not deleted ("Unable to delete key:").
void ClearSessionKeys(KeyStore& store, SesClrState& state, std::ostream& out,
                      const std::string& parent, const std::string& name, int depth);

// The whole program: switches, log, walk, count. Returns the exit code.
int SesClrMain(int argc, const char* const* argv, KeyStore& store, std::ostream& out,
               std::ostream& err);

} // namespace kvn::sesclr
