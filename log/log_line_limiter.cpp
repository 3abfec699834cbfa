/*
 * Decides, line by line, whether a source may still write to the log, and tells afterwards how
 * much was held back. Allow and Flush let EndMinutes retire expired minutes and collect their
 * summary texts under the lock, then hand the texts to the writer once it is released. Minutes sit
 * in a list ordered by start, with an index into it by source. The free functions at the end
 * choose which limiter a line is charged to.
 */
#include "log/log_line_limiter.h"

#include "log/keyed_line_limiter.h"
#include "log/log_context.h"
#include "log/log_levels.h"
#include "log/trace.h"

#include <algorithm>
#include <atomic>

namespace {

std::string SourceSummary(uint64_t count, const std::string& source)
{
    return std::to_string(count) + " lines caused by connections from " + source +
           " without a logon were left out of the log in the last minute";
}

std::string AllSummary(uint64_t count)
{
    return std::to_string(count) +
           " lines caused by connections without a logon were left out of the log in the last minute, in all";
}

CLogLineLimiter::Budget Sane(CLogLineLimiter::Budget budget)
{
    budget.perSource = std::max(budget.perSource, 1);
    budget.total = std::max(budget.total, 1);
    return budget;
}

std::atomic<CLogLineLimiter*> s_pReplacement{nullptr};

} // namespace

CLogLineLimiter::CLogLineLimiter() : CLogLineLimiter(Budget{}) {}

CLogLineLimiter::CLogLineLimiter(Budget budget, const kvn::Clock* clock, SummaryWriter writer)
    : m_clock(clock ? *clock : kvn::DefaultClock()), m_writer(writer ? std::move(writer) : WriteLimiterLineToProgramLog),
      m_budget(Sane(budget))
{
}

// Counts of running minutes are kept: if perSource drops to 5, a source with 10 lines written is
// over at its next line.
void CLogLineLimiter::SetBudget(Budget budget)
{
    std::lock_guard lock(m_lock);
    m_budget = Sane(budget);
}

CLogLineLimiter::Budget CLogLineLimiter::GetBudget() const
{
    std::lock_guard lock(m_lock);
    return m_budget;
}

void CLogLineLimiter::EndMinutes(kvn::TimePoint now, std::vector<std::string>& summaries)
{
    // Minutes are appended under the lock with the current time, so the front is the oldest and
    // the loop can stop at the first one still running.
    while (!m_minutes.empty() && now - m_minutes.front().start >= kMinute) {
        const SourceMinute& minute = m_minutes.front();
        if (minute.overOwnBudget && minute.leftOut > 0)
            summaries.push_back(SourceSummary(minute.leftOut, minute.source));
        // The index entry goes first, because its key is a view of the string that pop_front
        // destroys.
        m_index.erase(minute.source);
        m_minutes.pop_front();
    }
    if (m_allStart && now - *m_allStart >= kMinute) {
        if (m_allLeftOut > 0)
            summaries.push_back(AllSummary(m_allLeftOut));
        m_allStart.reset();
        m_allWritten = 0;
        m_allLeftOut = 0;
    }
}

void CLogLineLimiter::Write(const std::vector<std::string>& summaries) const
{
    for (const std::string& text : summaries)
        m_writer(text);
}

bool CLogLineLimiter::Allow(std::string_view source, bool firstAlways)
{
    std::vector<std::string> summaries;
    bool pass = false;
    {
        std::lock_guard lock(m_lock);
        const kvn::TimePoint now = m_clock.now();
        // Expired minutes end before the lookup, so this line is charged to a fresh minute, not to
        // one whose summary is due.
        EndMinutes(now, summaries);
        if (!m_allStart)
            m_allStart = now;
        SourceMinute* minute = nullptr;
        if (auto it = m_index.find(source); it != m_index.end()) {
            minute = &*it->second;
        } else if (m_minutes.size() < kMaxSources) {
            m_minutes.push_back(SourceMinute{std::string(source), now});
            minute = &m_minutes.back();
            // The key must view the node's own string, as the caller's may be gone after the call;
            // list nodes keep their address.
            m_index.emplace(minute->source, std::prev(m_minutes.end()));
        }
        const bool allRoom = m_allWritten < m_budget.total;
        if (!minute) {
            pass = allRoom;
        } else if (minute->written >= m_budget.perSource) {
            minute->overOwnBudget = true;
        } else {
            // With firstAlways m_allWritten can pass the total, say 5 written of 3; ordinary lines
            // then find no room until that minute ends.
            pass = firstAlways || allRoom;
        }
        if (pass) {
            ++m_allWritten;
            if (minute)
                ++minute->written;
        } else {
            ++m_allLeftOut;
            if (minute)
                ++minute->leftOut;
        }
    }
    Write(summaries);
    return pass;
}

void CLogLineLimiter::Flush()
{
    std::vector<std::string> summaries;
    {
        std::lock_guard lock(m_lock);
        EndMinutes(m_clock.now(), summaries);
    }
    Write(summaries);
}

// Ends no minutes itself, so an expired one still shows its count until the next Allow or Flush.
uint64_t CLogLineLimiter::LeftOut(std::string_view source) const
{
    std::lock_guard lock(m_lock);
    auto it = m_index.find(source);
    return it == m_index.end() ? 0 : it->second->leftOut;
}

uint64_t CLogLineLimiter::LeftOutInAll() const
{
    std::lock_guard lock(m_lock);
    return m_allLeftOut;
}

CLogLineLimiter& StrangerLineLimiter()
{
    if (CLogLineLimiter* replacement = s_pReplacement.load(std::memory_order_acquire))
        return *replacement;
    // Never destroyed: a thread may still log while the process ends.
    static CLogLineLimiter* const s_pOwn = new CLogLineLimiter();
    return *s_pOwn;
}

// Null comes back when the process's own limiter was in place, so passing the result in again
// restores the earlier state.
CLogLineLimiter* ReplaceStrangerLineLimiter(CLogLineLimiter* limiter)
{
    return s_pReplacement.exchange(limiter, std::memory_order_acq_rel);
}

bool AllowUserRefusalLine(std::string_view userId, std::string_view kind)
{
    // A connection without a logged-on user is a stranger's.
    if (const kvn::LogConnection* connection = kvn::CurrentLogConnection();
        connection && !connection->LoggedOn())
        return StrangerLineLimiter().Allow(connection->Source());
    return UserRefusalLineLimiter().Allow(userId, {}, kind);
}
