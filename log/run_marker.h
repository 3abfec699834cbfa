#pragma once
// CRunMarker: the mark a running server keeps beside its logs, removed at an
// orderly end. A start that finds the mark of an earlier run knows that run
// ended otherwise (killed, crashed, the machine lost power) and keeps copies
// of its logs before the usual rotation empties them: two such starts in a
// row would otherwise leave no log of the fault. The kept copies stand
// beside the rotation (".bak" is made as ever) and no size limit counts them;
// the oldest go once more than kKeptRuns runs are kept.
#include <string>
#include <vector>

class CRunMarker {
public:
    static constexpr size_t kKeptRuns = 5;

    // path: the mark's file (the server's: "kvserver.run" beside its log).
    explicit CRunMarker(std::string path);

    // Begins this run; call only once the process holds its installation's
    // single-instance lock, so a refused second start never touches a
    // running server's logs. When the mark of an earlier run is there, each
    // of logs that exists is copied beside itself under its name stamped
    // with the time that run last wrote its logs ("kvserver.log" ->
    // "kvserver.20240607-153012.log"; the same stamp for all of one run),
    // and of each log's stamped copies only the newest kKeptRuns stay. Then
    // the mark of this run is written. The lines to write into the new log
    // once it is open: what was kept, and what could not be done.
    std::vector<std::string> Begin(const std::vector<std::string>& logs);
    // An orderly end: removes the mark this object wrote.
    void End();

    // The stamped name of a log: path up to ".log", ".", stamp, ".log".
    static std::string StampedName(const std::string& path, const std::string& stamp);

private:
    std::string m_strPath;
    bool m_bWritten = false;
};
