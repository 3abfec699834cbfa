/*
 * Passes or leaves out log lines by key and turns what was left out into summary lines. Allow
 * first lets EndMinute close a minute that has run out, then finds or makes the key's KeyMinute
 * and either counts the line as written or hands its source to CountSource. Summaries are only
 * collected while m_lock is held and are written after it is released. No timer runs here, so a
 * finished minute is told only when the next Allow or Flush arrives. The two process-wide limiters
 * are made on first use and can be replaced through atomic pointers.
 */
#include "log/keyed_line_limiter.h"

#include "log/log_levels.h"
#include "log/trace.h"

#include <algorithm>
#include <atomic>

// With no s_pLogFile the text is dropped; by then the limiter has already reset its counts, so the
// summary is not told later.
void WriteLimiterLineToProgramLog(const std::string& text)
{
    if (CLogFile* log = s_pLogFile)
        WritePlainLine(*log, LOG_WARNING, text.c_str());
}

namespace {

// Applied by both the constructor and SetBudget, so Allow can compare against the budget without
// checking its range.
CKeyedLineLimiter::Budget Sane(CKeyedLineLimiter::Budget budget)
{
    budget.perKey = std::max(budget.perKey, 1);
    budget.total = std::max(budget.total, 0);
    return budget;
}

// "from 3 source(s)", "from at least 20000 source(s)"
std::string SourcesText(const CKeyedLineLimiter::Summary& s)
{
    return "from " + std::string(s.moreSources ? "at least " : "") + std::to_string(s.sources) + " source(s)";
}

// Null selects the process's own limiter. The pointers own nothing, so a replacement must stay
// alive while it is in place.
std::atomic<CKeyedLineLimiter*> s_pFailedLogons{nullptr};
std::atomic<CKeyedLineLimiter*> s_pUserRefusals{nullptr};

} // namespace

// The clock is kept by reference and must outlive the limiter.
CKeyedLineLimiter::CKeyedLineLimiter(Budget budget, Formatter format, const kvn::Clock* clock, SummaryWriter writer)
    : m_clock(clock ? *clock : kvn::DefaultClock()), m_format(std::move(format)),
      m_writer(writer ? std::move(writer) : WriteLimiterLineToProgramLog), m_budget(Sane(budget))
{
}

// The running minute keeps its counts: if perKey drops to 5 after a key wrote 10 lines, that key
// gets only first lines of new kinds until the minute ends.
void CKeyedLineLimiter::SetBudget(Budget budget)
{
    std::lock_guard lock(m_lock);
    m_budget = Sane(budget);
}

CKeyedLineLimiter::Budget CKeyedLineLimiter::GetBudget() const
{
    std::lock_guard lock(m_lock);
    return m_budget;
}

// The map is ordered by source text, so its entries are copied out and sorted. Sources A, B and C
// that came in that order and lost 1, 3 and 1 lines give B, A, C.
std::vector<std::string> CKeyedLineLimiter::Summarize(const std::string& key, bool overflow,
                                                      const KeyMinute& minute) const
{
    Summary s;
    s.key = key;
    s.overflow = overflow;
    s.leftOut = minute.leftOut;
    s.sources = minute.sources.size();
    s.moreSources = minute.moreSources;
    std::vector<std::pair<std::string, std::pair<uint64_t, size_t>>> all(minute.sources.begin(),
                                                                         minute.sources.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
    });
    s.top.reserve(all.size());
    for (auto& [source, lost] : all)
        s.top.emplace_back(std::move(source), lost.first);
    // Calling an empty std::function would throw, so a limiter without a formatter gives no lines.
    return m_format ? m_format(s) : std::vector<std::string>();
}

// Without m_start no event has come since the last reset and there is nothing to end. A minute of
// exactly 60 s counts as over.
void CKeyedLineLimiter::EndMinute(kvn::TimePoint now, std::vector<std::string>& summaries)
{
    if (!m_start || now - *m_start < kMinute)
        return;
    const auto add = [&summaries](std::vector<std::string> lines) {
        for (std::string& line : lines)
            summaries.push_back(std::move(line));
    };
    for (const auto& [key, minute] : m_keys)
        if (minute.leftOut > 0)
            add(Summarize(key, false, minute));
    if (m_overflow && m_overflow->leftOut > 0)
        add(Summarize({}, true, *m_overflow));
    // All counts go back together: if m_sourceCount stayed behind while the sources were cleared,
    // CountSource would find the table full too early.
    m_keys.clear();
    m_overflow.reset();
    m_start.reset();
    m_written = 0;
    m_sourceCount = 0;
}

void CKeyedLineLimiter::CountSource(KeyMinute& minute, std::string_view source)
{
    if (auto it = minute.sources.find(source); it != minute.sources.end()) {
        ++it->second.first;
        return;
    }
    // The bound is shared by all keys. The line itself is already in leftOut; only its source goes
    // unrecorded, while sources already held keep counting.
    if (m_sourceCount >= kMaxSources) {
        minute.moreSources = true;
        return;
    }
    // The size before the insertion serves as the order of coming: 0 for the key's first source, 1
    // for its second.
    minute.sources.emplace(std::string(source), std::make_pair(uint64_t{1}, minute.sources.size()));
    ++m_sourceCount;
}

bool CKeyedLineLimiter::Allow(std::string_view key, std::string_view source, std::string_view kind)
{
    std::vector<std::string> summaries;
    bool pass = false;
    {
        std::lock_guard lock(m_lock);
        const kvn::TimePoint now = m_clock.now();
        // Must come before the look-up below, because it clears m_keys and would leave minute
        // pointing at a destroyed entry.
        EndMinute(now, summaries);
        if (!m_start)
            m_start = now;
        KeyMinute* minute = nullptr;
        if (auto it = m_keys.find(key); it != m_keys.end()) {
            minute = &it->second;
        } else if (m_keys.size() < kMaxKeys) {
            minute = &m_keys.emplace(std::string(key), KeyMinute{}).first->second;
        } else {
            if (!m_overflow)
                m_overflow.emplace();
            minute = &*m_overflow;
        }
        // A first line of a kind passes here even when the budgets have room, and may push written
        // past perKey. Once a key holds kMaxKindsPerKey kinds, further new ones depend on the
        // budgets.
        if (!kind.empty() && minute->kinds.size() < kMaxKindsPerKey && !minute->kinds.contains(kind)) {
            minute->kinds.emplace(kind);
            pass = true;
        } else {
            pass = minute->written < m_budget.perKey && (m_budget.total == 0 || m_written < m_budget.total);
        }
        if (pass) {
            ++minute->written;
            ++m_written;
        } else {
            ++minute->leftOut;
            CountSource(*minute, source);
        }
    }
    // Outside the lock, so a slow writer does not hold up other threads and one that calls the
    // limiter again does not deadlock.
    for (const std::string& text : summaries)
        m_writer(text);
    return pass;
}

void CKeyedLineLimiter::Flush()
{
    std::vector<std::string> summaries;
    {
        std::lock_guard lock(m_lock);
        EndMinute(m_clock.now(), summaries);
    }
    for (const std::string& text : summaries)
        m_writer(text);
}

// Ends no minute, so counts of one already over still show until the next Allow or Flush. A key
// that fell into the overflow reads as 0.
uint64_t CKeyedLineLimiter::LeftOut(std::string_view key) const
{
    std::lock_guard lock(m_lock);
    auto it = m_keys.find(key);
    return it == m_keys.end() ? 0 : it->second.leftOut;
}

std::vector<std::string> FailedLogonSummary(const CKeyedLineLimiter::Summary& s)
{
    // overflow is tested first because the overflow summary has an empty key too.
    const std::string whose = s.overflow      ? "further user ids"
                              : s.key.empty() ? "unknown user ids"
                                              : "user id " + s.key;
    const std::string head = "Failed logons left out of the log in the last minute for " + whose;
    // Every source, up to kListedSources, kSourcesPerLine to a line: the
    // first with the counts, the others as its continuation.
    std::vector<std::string> lines;
    std::string line = head + ": " + std::to_string(s.leftOut) + " " + SourcesText(s);
    const size_t listed = std::min(s.top.size(), CKeyedLineLimiter::kListedSources);
    for (size_t i = 0; i < listed; ++i) {
        if (i % CKeyedLineLimiter::kSourcesPerLine == 0) {
            if (i > 0) {
                lines.push_back(line);
                line = head + " (continued):";
            } else {
                line += ":";
            }
        } else {
            line += ",";
        }
        line += " " + s.top[i].first + " " + std::to_string(s.top[i].second);
    }
    // Sources beyond the limiter's table lost lines too: one at least.
    const size_t further = s.sources - listed + (s.moreSources ? 1 : 0);
    if (further > 0)
        line += "; and " + std::string(s.moreSources ? "at least " : "") + std::to_string(further) +
                " further source(s)";
    lines.push_back(line);
    return lines;
}

std::vector<std::string> UserRefusalSummary(const CKeyedLineLimiter::Summary& s)
{
    const std::string whose = s.overflow ? "further users" : "user " + s.key;
    return {"Lines of refused requests left out of the log in the last minute for " + whose + ": " +
            std::to_string(s.leftOut)};
}

CKeyedLineLimiter& FailedLogonLineLimiter()
{
    if (CKeyedLineLimiter* replacement = s_pFailedLogons.load(std::memory_order_acquire))
        return *replacement;
    // Never destroyed: a thread may still log while the process ends.
    static CKeyedLineLimiter* const s_pOwn = new CKeyedLineLimiter({20, 120}, FailedLogonSummary);
    return *s_pOwn;
}

CKeyedLineLimiter& UserRefusalLineLimiter()
{
    if (CKeyedLineLimiter* replacement = s_pUserRefusals.load(std::memory_order_acquire))
        return *replacement;
    // 60 lines a user each minute, and 0 for no limit in all.
    static CKeyedLineLimiter* const s_pOwn = new CKeyedLineLimiter({60, 0}, UserRefusalSummary);
    return *s_pOwn;
}

// Null comes back when the process's own limiter was in use, so passing the result in again
// restores either state.
CKeyedLineLimiter* ReplaceFailedLogonLineLimiter(CKeyedLineLimiter* limiter)
{
    return s_pFailedLogons.exchange(limiter, std::memory_order_acq_rel);
}

CKeyedLineLimiter* ReplaceUserRefusalLineLimiter(CKeyedLineLimiter* limiter)
{
    return s_pUserRefusals.exchange(limiter, std::memory_order_acq_rel);
}
