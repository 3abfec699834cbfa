#include "rexx/functions/rexx_recycle_pace.h"

#include <atomic>

namespace {

std::atomic<CLogRecyclePace*> s_pReplacement{nullptr};

} // namespace

CLogRecyclePace::CLogRecyclePace(const kvn::Clock* clock) : m_clock(clock ? *clock : kvn::DefaultClock()) {}

bool CLogRecyclePace::TakeTurn(const std::string& key)
{
    const kvn::TimePoint now = m_clock.now();
    std::lock_guard guard(m_lock);
    // Turns whose period is over are forgotten: the map holds the owners of
    // the last hour only.
    std::erase_if(m_last, [&](const auto& entry) { return now - entry.second >= kPeriod; });
    const auto [it, fresh] = m_last.emplace(key, now);
    return fresh;
}

void CLogRecyclePace::GiveBack(const std::string& key)
{
    std::lock_guard guard(m_lock);
    m_last.erase(key);
}

CLogRecyclePace& LogRecyclePace()
{
    if (CLogRecyclePace* replacement = s_pReplacement.load(std::memory_order_acquire))
        return *replacement;
    // Never destroyed: a script may still call while the process ends.
    static CLogRecyclePace* const s_pOwn = new CLogRecyclePace();
    return *s_pOwn;
}

CLogRecyclePace* ReplaceLogRecyclePace(CLogRecyclePace* pace)
{
    return s_pReplacement.exchange(pace, std::memory_order_acq_rel);
}
