// Each mapping of /proc/self/maps stands for a run of pages with equal
// flags: adjacent mappings with the same protection, sharing and file are one
// run. Sizes are the mapped sizes in KB.
#include "server/memory_map.h"

#include "log/trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// One line of the maps list. The end address is exclusive, and path stays empty for a mapping
// without a name.
struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string perms;
    std::string path;
};

// Reads a line such as "1000-3000 r-xp 0 08:01 42 /bin/x" into start 0x1000, end 0x3000, perms
// r-xp and path /bin/x. False means the line is to be passed over.
bool ParseMapping(const std::string& line, Mapping& m)
{
    std::istringstream in(line);
    std::string range, offset, device, inode;
    // Later code reads perms[0] to perms[3] without a check and relies on this length test.
    if (!(in >> range >> m.perms >> offset >> device >> inode) || m.perms.size() < 4)
        return false;
    const size_t dash = range.find('-');
    if (dash == std::string::npos)
        return false;
    char* endp = nullptr;
    // Parsing stops at the dash, so the range need not be split first.
    m.start = std::strtoull(range.c_str(), &endp, 16);
    m.end = std::strtoull(range.c_str() + dash + 1, &endp, 16);
    if (m.end <= m.start)
        return false;
    // Reads the rest of the line, so a path with spaces stays whole. A missing path leaves m.path
    // as it was, which is why the caller passes a new Mapping for each line.
    std::getline(in >> std::ws, m.path);
    return true;
}

// The order of arguments counts: b must begin exactly where a ends.
bool SameRun(const Mapping& a, const Mapping& b)
{
    return a.end == b.start && a.perms == b.perms && a.path == b.path;
}

// Protection as the report shows it: copy-on-write for a private writable
// file mapping, else read-only, read-write or unknown; then executable.
std::string Protection(const Mapping& m)
{
    // For example, rw-p with path /lib/x shows P CW, while rw-p with path [heap] shows P RW,
    // because that path does not begin with a slash.
    const bool read = m.perms[0] == 'r';
    const bool write = m.perms[1] == 'w';
    const bool exec = m.perms[2] == 'x';
    const bool shared = m.perms[3] == 's';
    std::string out = shared ? "  S" : "  P";
    if (write && !shared && !m.path.empty() && m.path[0] == '/')
        out += " CW";
    else if (write)
        out += " RW";
    else if (read)
        out += " RO";
    else
        out += " ??";
    out += exec ? " E  " : "    ";
    return out;
}

void LogRun(CTrace& trace, const Mapping& run)
{
    const auto kb = static_cast<unsigned>((run.end - run.start) / 1024);
    char head[64];
    std::snprintf(head, sizeof head, "%08" PRIX64 "  %4uK", run.start, kb);
    const std::string line = head + Protection(run) + run.path;
    KVN_LOG(LOG_STATE, "Address = %s", line.c_str());
}

unsigned PageTablesKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned kb = 0;
        // The result is 1 only when both the label and a number matched, so other lines fall
        // through.
        if (std::sscanf(line.c_str(), "VmPTE: %u kB", &kb) == 1)
            return kb;
    }
    return 0;
}

} // namespace

bool PrintMemoryMap(std::istream& maps, unsigned pageTablesKb)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::PrintMemoryMap");
    uint64_t privateKb = 0;
    uint64_t sharedKb = 0;
    Mapping run;
    bool haveRun = false;
    // Logs the open run and adds it to one of the totals; before the first mapping there is none.
    // Copy-on-write runs count as private.
    auto closeRun = [&] {
        if (!haveRun)
            return;
        LogRun(trace, run);
        ((run.perms[3] == 's') ? sharedKb : privateKb) += (run.end - run.start) / 1024;
    };
    std::string line;
    while (std::getline(maps, line)) {
        Mapping m;
        if (!ParseMapping(line, m))
            continue;
        if (haveRun && SameRun(run, m)) {
            // With equal flags and path, 1000-3000 followed by 3000-4000 becomes 1000-4000, logged
            // once as 12K.
            run.end = m.end;
            continue;
        }
        closeRun();
        run = m;
        haveRun = true;
    }
    // A run is closed only when a different one follows, so the last one has to be closed here or
    // it would be missing from the list and the totals.
    closeRun();
    KVN_LOG(LOG_STATE, "Total: %" PRIu64 "K", privateKb + sharedKb);
    KVN_LOG(LOG_STATE, "Private: %" PRIu64 "K", privateKb);
    KVN_LOG(LOG_STATE, "Shared: %" PRIu64 "K", sharedKb);
    KVN_LOG(LOG_STATE, "Page Tables: %uK", pageTablesKb);
    return true;
}

bool PrintMemoryMap()
{
    KVN_TRACE(TRACE_MASK_SERVER, "::PrintMemoryMap");
    std::ifstream maps("/proc/self/maps");
    // Failing to open the list is the one case that returns false; an empty list still prints its
    // totals as zero.
    if (!maps) {
        KVN_LOG(LOG_STATE, "QueryWorkingSet call failed, rc: %d", errno);
        return false;
    }
    return PrintMemoryMap(maps, PageTablesKb());
}
