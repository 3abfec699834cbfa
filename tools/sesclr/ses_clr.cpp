/*
 * Walks the client's key tree, prints the servers and sessions it finds and deletes the session
 * keys from the bottom up. SesClrMain turns the switches into a SesClrState, opens the log and
 * starts ClearSessionKeys, which calls itself for each level. That state carries the open log, the
 * clear flag and the running count through the whole walk. PrintLine sends the walk's lines and
 * the final count to both outputs.
 */
#include "tools/sesclr/ses_clr.h"

#include <ostream>
#include <vector>

namespace kvn::sesclr {
namespace {

const char* const kUsage[] = {
    "KvSesClr version 2",
    "purpose: Lists the registry contents stored by KvClient on exit.",
    "    These entries define the size and positioning of the displayed",
    "    emulation sessions.  Appends the same information to a log file.",
    "    By default the log file name is KvSesClr.log and the registry",
    "    entries are deleted.",
    "usage:--------------------------------------------------------------",
    "KvSesClr [-?] [-f<LogFileName>] [-t] [-c]",
    "    -? = Or -h, produces this output and exits immediately.",
    "    -f = Writes the log to a file of the name given.",
    "    -t = Empties the log file before writing to it.",
    "    -c = Disables clearing of the registry entries.",
    "--------------------------------------------------------------------",
    "For example: KvSesClr -c",
    "",
    "KvSesClr is part of the KORVANE remote operations system.",
    "It changes only the current user's client window entries.",
    "Use it while no client of this user is running.",
    "This program is provided without warranty of any kind.",
    "Copyright the KORVANE developers.",
};

// One output line: standard output, and the log when it is open.
void PrintLine(SesClrState& state, std::ostream& out, const std::string& line) {
    out << line << '\n';
    if (state.logFile) {
        std::fputs(line.c_str(), state.logFile);
        std::fputc('\n', state.logFile);
    }
}

// The key-store path of a walk path ending in a backslash.
std::string StorePath(const std::string& path) {
    // The walk keeps a trailing backslash on its paths so that names can be appended, while the
    // store is called without it.
    if (!path.empty() && path.back() == '\\') return path.substr(0, path.size() - 1);
    return path;
}

} // namespace

std::string DefaultLogFileName(const std::string& programPath) {
    std::string name = programPath;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // The folder is already gone, so a dot in a folder name cannot cut the result:
    // "/opt/v1.2/KvSesClr" gives "KvSesClr.log".
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name + ".log";
}

void SesClrPrintUsage(std::ostream& out) {
    for (const char* line : kUsage) out << line << '\n';
}

// `depth` belongs to the key being listed, not to its sub-keys: the start key is 0, the group key
// holding the servers is 2 and a server is 3. So servers are printed at depth 2, and sessions are
// printed and deleted at depth 3.
void ClearSessionKeys(KeyStore& store, SesClrState& state, std::ostream& out,
                      const std::string& parent, const std::string& name, int depth) {
    const std::string path = parent + name + "\\";
    const std::string key = StorePath(path);
    if (!store.KeyExists(KeyRoot::User, key) && !store.CreateKey(KeyRoot::User, key)) return;
    std::vector<std::string> subKeys;
    if (!store.EnumSubKeys(KeyRoot::User, key, subKeys)) return;
    // The names were collected before anything is deleted, so removing a key does not disturb the
    // loop.
    for (size_t i = subKeys.size(); i-- > 0;) {
        const std::string& sub = subKeys[i];
        // A skipped key is not printed, entered or deleted, so it also keeps the key above it from
        // being deleted.
        if (sub.size() > 80) continue; // longer names are not read
        if (depth == 2) PrintLine(state, out, "Server:" + sub);
        if (depth == 3) PrintLine(state, out, "   Session:" + sub);
        ClearSessionKeys(store, state, out, path, sub, depth + 1);
        if (state.clear && depth >= 3 && depth <= 5) {
            const std::string subKey = key + "\\" + sub;
            std::vector<std::string> below;
            // Listed again after the recursion, since the key can be deleted only if everything
            // below it has gone.
            const bool empty = store.EnumSubKeys(KeyRoot::User, subKey, below) && below.empty();
            if (empty && store.DeleteKey(KeyRoot::User, subKey)) {
                ++state.cleared;
            } else {
                PrintLine(state, out, "Unable to delete key:" + path + sub);
            }
        }
    }
}

int SesClrMain(int argc, const char* const* argv, KeyStore& store, std::ostream& out,
               std::ostream& err) {
    (void)err;
    SesClrState state;
    state.logFileName = DefaultLogFileName(argc > 0 && argv[0] ? argv[0] : "KvSesClr");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The first character is ignored, so "-c", "/c" and "-clear" are the same switch. An
        // argument shorter than two characters counts as unknown.
        const char second = arg.size() >= 2 ? arg[1] : '\0';
        switch (second) {
        case '?':
        case 'h':
        case 'H':
            SesClrPrintUsage(out);
            return 0;
        case 'c':
        case 'C':
            state.clear = false;
            break;
        case 'f':
        case 'F':
            if (arg.size() > 2) state.logFileName = arg.substr(2);
            break;
        case 't':
        case 'T':
            state.logMode = "w";
            break;
        default:
            out << "Unknown switch\n";
            SesClrPrintUsage(out);
            return 0;
        }
    }
    if (state.log) {
        // Opened after all switches are read, so -f and -t work in either order, and a help or
        // unknown switch leaves the log untouched. If opening fails, the walk still runs and still
        // deletes, with screen output only.
        state.logFile = std::fopen(state.logFileName.c_str(), state.logMode);
        if (!state.logFile) {
            out << "KvSesClr: Unable to open log file\n";
            state.log = false;
        }
    }
    ClearSessionKeys(store, state, out, kStartParent, kStartName, 0);
    PrintLine(state, out, "Sessions cleared:" + std::to_string(state.cleared));
    if (state.logFile) std::fclose(state.logFile);
    out.flush();
    return 0;
}

} // namespace kvn::sesclr
