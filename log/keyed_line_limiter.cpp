#include "log/keyed_line_limiter.h"

#include "log/log_levels.h"
#include "log/trace.h"

#include <algorithm>
#include <atomic>

void WriteLimiterLineToProgramLog(const std::string& text)
{
    if (CLogFile* log = s_pLogFile)
        WritePlainLine(*log, LOG_WARNING, text.c_str());
}

namespace {

CKeyedLineLimiter::Budget Sane(CKeyedLineLimiter::Budget budget)
{
    budget.perKey = std::max(budget.perKey, 1);
    budget.total = std::max(budget.total, 0);
    return budget;
}

// "from 3 sources (most: 10.0.0.1 40, 10.0.0.2 3)"
std::string SourcesText(const CKeyedLineLimiter::Summary& s)
{
    std::string text = "from " + std::string(s.moreSources ? "at least " : "") + std::to_string(s.sources) +
                       " source(s)";
    if (s.top.empty())
        return text;
    text += " (most: ";
    for (size_t i = 0; i < s.top.size(); ++i) {
        if (i)
            text += ", ";
        text += s.top[i].first + " " + std::to_string(s.top[i].second);
    }
    return text + ")";
}

std::atomic<CKeyedLineLimiter*> s_pFailedLogons{nullptr};
std::atomic<CKeyedLineLimiter*> s_pUserRefusals{nullptr};

} // namespace

CKeyedLineLimiter::CKeyedLineLimiter(Budget budget, Formatter format, const kvn::Clock* clock, SummaryWriter writer)
    : m_clock(clock ? *clock : kvn::DefaultClock()), m_format(std::move(format)),
      m_writer(writer ? std::move(writer) : WriteLimiterLineToProgramLog), m_budget(Sane(budget))
{
}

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

std::string CKeyedLineLimiter::Summarize(const std::string& key, bool overflow, const KeyMinute& minute) const
{
    Summary s;
    s.key = key;
    s.overflow = overflow;
    s.leftOut = minute.leftOut;
    s.sources = minute.sources.size();
    s.moreSources = minute.moreSources;
    std::vector<std::pair<std::string, uint64_t>> all(minute.sources.begin(), minute.sources.end());
    const size_t top = std::min(kTopSources, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    all.resize(top);
    s.top = std::move(all);
    return m_format ? m_format(s) : std::string();
}

void CKeyedLineLimiter::EndMinute(kvn::TimePoint now, std::vector<std::string>& summaries)
{
    if (!m_start || now - *m_start < kMinute)
        return;
    for (const auto& [key, minute] : m_keys)
        if (minute.leftOut > 0)
            summaries.push_back(Summarize(key, false, minute));
    if (m_overflow && m_overflow->leftOut > 0)
        summaries.push_back(Summarize({}, true, *m_overflow));
    m_keys.clear();
    m_overflow.reset();
    m_start.reset();
    m_written = 0;
    m_sourceCount = 0;
}

void CKeyedLineLimiter::CountSource(KeyMinute& minute, std::string_view source)
{
    if (auto it = minute.sources.find(source); it != minute.sources.end()) {
        ++it->second;
        return;
    }
    if (minute.sources.size() >= kMaxSourcesPerKey || m_sourceCount >= kMaxSources) {
        minute.moreSources = true;
        return;
    }
    minute.sources.emplace(std::string(source), 1);
    ++m_sourceCount;
}

bool CKeyedLineLimiter::Allow(std::string_view key, std::string_view source, std::string_view kind)
{
    std::vector<std::string> summaries;
    bool pass = false;
    {
        std::lock_guard lock(m_lock);
        const kvn::TimePoint now = m_clock.now();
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

uint64_t CKeyedLineLimiter::LeftOut(std::string_view key) const
{
    std::lock_guard lock(m_lock);
    auto it = m_keys.find(key);
    return it == m_keys.end() ? 0 : it->second.leftOut;
}

std::string FailedLogonSummary(const CKeyedLineLimiter::Summary& s)
{
    const std::string whose = s.overflow      ? "further user ids"
                              : s.key.empty() ? "unknown user ids"
                                              : "user id " + s.key;
    return "Failed logons left out of the log in the last minute for " + whose + ": " + std::to_string(s.leftOut) +
           " " + SourcesText(s);
}

std::string UserRefusalSummary(const CKeyedLineLimiter::Summary& s)
{
    const std::string whose = s.overflow ? "further users" : "user " + s.key;
    return "Lines of refused requests left out of the log in the last minute for " + whose + ": " +
           std::to_string(s.leftOut);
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
    static CKeyedLineLimiter* const s_pOwn = new CKeyedLineLimiter({60, 0}, UserRefusalSummary);
    return *s_pOwn;
}

CKeyedLineLimiter* ReplaceFailedLogonLineLimiter(CKeyedLineLimiter* limiter)
{
    return s_pFailedLogons.exchange(limiter, std::memory_order_acq_rel);
}

CKeyedLineLimiter* ReplaceUserRefusalLineLimiter(CKeyedLineLimiter* limiter)
{
    return s_pUserRefusals.exchange(limiter, std::memory_order_acq_rel);
}
