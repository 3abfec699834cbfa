#pragma once
// CKeyedLineLimiter: a budget of log lines a minute by key, for lines whose
// count a stranger or a user could otherwise drive without end: failed
// logons (key: the user id tried, one key for every unknown id) and the
// refused requests of logged-on users (key: the user id).
//
// A key may write perKey lines (one event's lines count once) a minute and
// all keys together total (0: no limit in all). A line of a kind the key has
// not written yet this minute is written whatever the budgets say (and
// counts). Beyond the budgets a line is left out and counted with its source;
// once the minute is over one summary per key that lost lines tells how many
// and from how many sources; the failed logons' summary names every source
// it left out, up to kListedSources, kSourcesPerLine to a line (continuation
// lines of the one summary), then counts the rest. Nothing is left out
// silently.
//
// The minute is the limiter's own, from its first event after the last one
// ended. Memory stays bounded whatever arrives: at most kMaxKeys keys a
// minute (later keys share one overflow key, told as such) and kMaxSources
// sources in all (beyond them the summary says "at least").
//
// Summaries are written by the first Allow or Flush after their minute is
// over (kvserver flushes every 30 s), after the lock is let go. Thread-safe;
// the clock is injected (a manual one in tests).
#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Where the limiters write their summary lines unless told otherwise: the
// program's log, at warning level.
void WriteLimiterLineToProgramLog(const std::string& text);

class CKeyedLineLimiter {
public:
    struct Budget {
        int perKey = 20;
        int total = 0; // 0: no limit in all
    };
    // What one key lost in a minute.
    struct Summary {
        std::string key;
        bool overflow = false; // the key of the keys beyond kMaxKeys
        uint64_t leftOut = 0;
        size_t sources = 0;
        bool moreSources = false; // more sources lost lines than were kept
        // Every source kept, most lines lost first (then in the order they
        // came), with its lines.
        std::vector<std::pair<std::string, uint64_t>> top;
    };
    // The lines of one summary, in order.
    using Formatter = std::function<std::vector<std::string>(const Summary&)>;
    using SummaryWriter = std::function<void(const std::string& text)>;

    static constexpr std::chrono::seconds kMinute{60};
    static constexpr size_t kMaxKeys = 10000;
    static constexpr size_t kMaxSources = 20000;
    static constexpr size_t kMaxKindsPerKey = 64;
    // Sources a failed logons' summary names, and to a line.
    static constexpr size_t kListedSources = 256;
    static constexpr size_t kSourcesPerLine = 32;

    // clock: the steady clock when null; writer: a plain warning line in the
    // program's log (s_pLogFile) when empty.
    CKeyedLineLimiter(Budget budget, Formatter format, const kvn::Clock* clock = nullptr, SummaryWriter writer = {});
    CKeyedLineLimiter(const CKeyedLineLimiter&) = delete;
    CKeyedLineLimiter& operator=(const CKeyedLineLimiter&) = delete;

    // perKey below 1 counts as 1, total below 0 as 0.
    void SetBudget(Budget budget);
    Budget GetBudget() const;

    // Whether the line (or the few lines of one event) of key may be written
    // now; false: it is counted as left out, under source. kind, when not
    // empty: the first of that kind for the key this minute always is.
    bool Allow(std::string_view key, std::string_view source = {}, std::string_view kind = {});
    // Writes the summaries of the minute when it is over.
    void Flush();

    // Lines of key left out so far this minute.
    uint64_t LeftOut(std::string_view key) const;

private:
    struct KeyMinute {
        int written = 0;
        uint64_t leftOut = 0;
        std::set<std::string, std::less<>> kinds;
        // Lines lost and the order of coming, by source.
        std::map<std::string, std::pair<uint64_t, size_t>, std::less<>> sources;
        bool moreSources = false;
    };

    // Under m_lock: ends the minute when it is over, collecting its lines.
    void EndMinute(kvn::TimePoint now, std::vector<std::string>& summaries);
    void CountSource(KeyMinute& minute, std::string_view source);
    std::vector<std::string> Summarize(const std::string& key, bool overflow, const KeyMinute& minute) const;

    const kvn::Clock& m_clock;
    const Formatter m_format;
    const SummaryWriter m_writer;
    mutable std::mutex m_lock; // everything below
    Budget m_budget;
    std::optional<kvn::TimePoint> m_start;
    std::map<std::string, KeyMinute, std::less<>> m_keys;
    std::optional<KeyMinute> m_overflow;
    int m_written = 0;
    size_t m_sourceCount = 0;
};

// The process's limiter of failed logons' lines: key the user id tried,
// "" for every id the configuration does not hold; source where the logon
// came from. Budget per id FAILED_LOGON_LOG_LINES_PER_USER, in all
// FAILED_LOGON_LOG_LINES.
CKeyedLineLimiter& FailedLogonLineLimiter();
// The process's limiter of the lines that logged-on users' refused and failed
// requests cause: key the user id, kind the refusal's. Budget per user
// USER_REFUSAL_LOG_LINES, none in all.
CKeyedLineLimiter& UserRefusalLineLimiter();
// Put limiter in place of the process's (null: its own again) and return the
// one that was in place. Tests do this while no other thread logs through it.
CKeyedLineLimiter* ReplaceFailedLogonLineLimiter(CKeyedLineLimiter* limiter);
CKeyedLineLimiter* ReplaceUserRefusalLineLimiter(CKeyedLineLimiter* limiter);
// The summary lines of the two.
std::vector<std::string> FailedLogonSummary(const CKeyedLineLimiter::Summary& summary);
std::vector<std::string> UserRefusalSummary(const CKeyedLineLimiter::Summary& summary);
