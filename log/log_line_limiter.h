#pragma once
// CLogLineLimiter: keeps the lines that connections without a logon cause
// (refused peers, connections closed before their logon, refused logons,
// refusals at the doors) from filling the log or rolling its history away.
//
// Lines are counted by source: a string key that names where the connection
// comes from (the client's dotted address for TCP, "uid N" for the local
// pipe, the line for serial and modem). A source may write a budget of lines
// a minute, and all sources together another budget a minute; a line beyond
// either is not written but counted as left out. Once a minute in which lines
// were left out is over, one line says how many: one per source that went
// beyond its own budget, and one for all sources together. Lines that a
// source's own budget still allows but the budget in all does not appear only
// in the line for all sources. Lines of logged-on users never come here.
//
// A minute is a source's own, from its first line after its last minute
// ended; the minute of all sources likewise. Sources are remembered for their
// minute only, at most kMaxSources at once; a source beyond them has only the
// budget in all.
//
// The summary lines are written by the first Allow or Flush after their
// minute is over: a program calls Flush now and then (kvserver every 30 s),
// so the last minute of a flood is told even when nothing follows it.
//
// Use: one decision per event, before its lines are formatted:
//     if (trace.Enabled(LOG_ERROR) && StrangerLineLimiter().Allow(address))
//         ... the event's one or few lines ...
// or KVN_LOG_STRANGER (below) for a single line. Failed logons have a
// budget of their own (log/keyed_line_limiter.h) that these lines never use.
//
// Thread-safe; the clock is injected (a manual one in tests). Summary lines
// are written after the limiter's lock is let go.
#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CLogLineLimiter {
public:
    struct Budget {
        int perSource = 20; // lines a minute from one source
        int total = 200;    // lines a minute from all sources together
    };
    // Writes one summary line; by default a plain warning line in the
    // program's log (s_pLogFile).
    using SummaryWriter = std::function<void(const std::string& text)>;

    static constexpr std::chrono::seconds kMinute{60};
    static constexpr size_t kMaxSources = 10000;

    // The default budget, the steady clock, the program's log.
    CLogLineLimiter();
    // clock: the steady clock when null.
    explicit CLogLineLimiter(Budget budget, const kvn::Clock* clock = nullptr, SummaryWriter writer = {});
    CLogLineLimiter(const CLogLineLimiter&) = delete;
    CLogLineLimiter& operator=(const CLogLineLimiter&) = delete;

    // Budgets below 1 count as 1.
    void SetBudget(Budget budget);
    Budget GetBudget() const;

    // Whether a line (or the few lines of one event) that source causes may
    // be written now; false: it is counted as left out. firstAlways: the
    // source's own budget alone decides (the first ones of a source are
    // written whatever the others wrote); its lines still count in all.
    bool Allow(std::string_view source, bool firstAlways = false);
    // Writes the summaries of the minutes that are over.
    void Flush();

    // Lines left out so far in the source's current minute, and in the
    // current minute of all sources.
    uint64_t LeftOut(std::string_view source) const;
    uint64_t LeftOutInAll() const;

private:
    struct SourceMinute {
        std::string source;
        kvn::TimePoint start;
        int written = 0;
        uint64_t leftOut = 0;
        bool overOwnBudget = false;
    };
    using Minutes = std::list<SourceMinute>;

    // Under m_lock: ends the minutes that are over, collecting their lines.
    void EndMinutes(kvn::TimePoint now, std::vector<std::string>& summaries);
    void Write(const std::vector<std::string>& summaries) const;

    const kvn::Clock& m_clock;
    SummaryWriter m_writer;
    mutable std::mutex m_lock; // everything below
    Budget m_budget;
    Minutes m_minutes; // oldest first
    std::unordered_map<std::string_view, Minutes::iterator> m_index; // keys view m_minutes' sources
    std::optional<kvn::TimePoint> m_allStart;
    int m_allWritten = 0;
    uint64_t m_allLeftOut = 0;
};

// The limiter of the process's lines that connections without a logon
// cause: its own (default budget, steady clock) unless a test put another in
// place.
CLogLineLimiter& StrangerLineLimiter();
// Puts limiter in place of the process's (null: the process's own again);
// returns the one that was in place. Tests do this while no other thread
// logs through it.
CLogLineLimiter* ReplaceStrangerLineLimiter(CLogLineLimiter* limiter);

// KVN_LOG for one line that a connection without a logon causes: written
// when the scope `trace` would write it and the process's limiter lets the
// source's line through; the arguments are not evaluated otherwise.
#define KVN_LOG_STRANGER(source, level, ...)                                            \
    do {                                                                                \
        if (trace.Enabled(level) && StrangerLineLimiter().Allow(source))                \
            trace.LogDecided(__LINE__, (level), __VA_ARGS__);                           \
    } while (0)

// Whether a line caused by a refused or failed request of the logged-on user
// userId may be written now. kind names the refusal ("read-only key",
// "unknown target", ...): the first of each kind per user and minute is
// always written; beyond the user's budget (UserRefusalLineLimiter, in
// log/keyed_line_limiter.h) lines are counted and told in one summary line a
// minute naming the user. Logons, logoffs, authority changes and
// configuration saves never come here: they are always written.
bool AllowUserRefusalLine(std::string_view userId, std::string_view kind);

// KVN_LOG for one line a logged-on user's refused or failed request causes.
#define KVN_LOG_USER_REFUSAL(userId, kind, level, ...)                                 \
    do {                                                                                \
        if (trace.Enabled(level) && AllowUserRefusalLine((userId), (kind)))             \
            trace.LogDecided(__LINE__, (level), __VA_ARGS__);                           \
    } while (0)
