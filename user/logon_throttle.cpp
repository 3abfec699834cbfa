/*
 * Carries each logon try from arrival to answer as a small state machine, kept by ticket in
 * m_tries. Join registers a try and sends it to its id's pacing or straight to its source's
 * places, Advance moves it on after a wake, and Answered or Leave ends it. Answered also turns the
 * failure counts in m_records into the answer's delay. m_lock guards the tries, records and
 * limits; m_pacing and m_places are called with it released, since a try's wake must not run under
 * it.
 */
#include "user/logon_throttle.h"

#include <algorithm>
#include <utility>

// A clock passed in is held by reference, so it must outlive the throttle.
CLogonThrottle::CLogonThrottle(const kvn::Clock* clock)
    : m_clock(clock ? *clock : kvn::DefaultClock()), m_places(&m_clock),
      m_pacing(CLogonIdPacing::Limits{Limits{}.failuresBeforePacing, Limits{}.firstDelay}, &m_clock)
{
}

void CLogonThrottle::SetLimits(Limits limits)
{
    m_pacing.SetLimits(CLogonIdPacing::Limits{limits.failuresBeforePacing, limits.firstDelay});
    std::lock_guard<std::mutex> lock(m_lock);
    m_limits = limits;
}

CLogonThrottle::Limits CLogonThrottle::GetLimits() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_limits;
}

std::chrono::milliseconds CLogonThrottle::DelayAfter(int failures) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return Delay(failures);
}

// The caller holds m_lock, which is not recursive; DelayAfter is the locking way in.
std::chrono::milliseconds CLogonThrottle::Delay(int failures) const
{
    const std::chrono::milliseconds first = m_limits.firstDelay;
    if (failures <= 0 || first.count() <= 0)
        return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = first;
    // Stopping at the cap keeps large counts from overflowing: with a first delay of 1 s, six
    // failures give 1, 2, 4, 8, 16, 32 s, cut to 30 s below.
    for (int n = 1; n < failures && delay < kLongestDelay; ++n)
        delay *= 2;
    return std::min<std::chrono::milliseconds>(delay, kLongestDelay);
}

std::string CLogonThrottle::PairKey(const Keys& keys)
{
    // Pair and source keys share m_records; the newline keeps id and source from running together.
    return keys.userId + "\n" + keys.source;
}

CLogonThrottle::Record& CLogonThrottle::RecordFor(const std::string& key)
{
    auto it = m_records.find(key);
    if (it != m_records.end())
        return it->second;
    // Only a new key evicts. The caller must set lastFailure before unlocking, or the new record
    // would count as the oldest.
    if (m_records.size() >= kMaxKeys) {
        auto oldest = std::min_element(m_records.begin(), m_records.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        m_records.erase(oldest);
    }
    return m_records[key];
}

void CLogonThrottle::SetStage(Ticket ticket, Stage stage)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (auto it = m_tries.find(ticket); it != m_tries.end())
        it->second.stage = stage;
}

CLogonThrottle::Step CLogonThrottle::ToPlace(Ticket ticket, const std::string& source, const Wake& wake)
{
    // Set before joining, so that an Advance on another thread finds the stage matching the line
    // the try is in.
    SetStage(ticket, Stage::Place);
    const CLogonCheckPlaces::Turn turn = m_places.Join(ticket, source, wake);
    if (!turn.now)
        return Step{ticket, Next::Wait, turn.due};
    SetStage(ticket, Stage::Checking);
    return Step{ticket, Next::Check, turn.due};
}

CLogonThrottle::Step CLogonThrottle::Join(const Keys& keys, Wake wake)
{
    Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ticket = m_nextTicket++;
        m_tries[ticket] = Try{keys, Stage::Pacing, wake};
    }
    if (!keys.knownForId && !keys.userId.empty()) {
        const CLogonIdPacing::Turn turn = m_pacing.Join(ticket, keys.userId, wake);
        if (turn.result == CLogonIdPacing::Result::Full) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_tries.erase(ticket);
            // Ticket 0 is never issued, so a refused try has nothing to advance or leave.
            return Step{0, Next::Refuse, std::nullopt};
        }
        if (turn.result == CLogonIdPacing::Result::Wait)
            return Step{ticket, Next::Wait, turn.due};
    }
    return ToPlace(ticket, keys.source, wake);
}

CLogonThrottle::Step CLogonThrottle::Advance(Ticket ticket)
{
    Stage stage = Stage::Checking;
    std::string source;
    Wake wake;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_tries.find(ticket);
        if (it == m_tries.end())
            return Step{ticket, Next::Wait, std::nullopt};
        // Copied out because the try may be erased once the lock is released.
        stage = it->second.stage;
        source = it->second.keys.source;
        wake = it->second.wake;
    }
    switch (stage) {
    case Stage::Pacing: {
        const CLogonIdPacing::Turn turn = m_pacing.Take(ticket);
        if (turn.result != CLogonIdPacing::Result::Now)
            return Step{ticket, Next::Wait, turn.due};
        return ToPlace(ticket, source, wake);
    }
    case Stage::Place: {
        const CLogonCheckPlaces::Turn turn = m_places.Take(ticket);
        if (!turn.now)
            return Step{ticket, Next::Wait, turn.due};
        SetStage(ticket, Stage::Checking);
        return Step{ticket, Next::Check, turn.due};
    }
    case Stage::Checking:
    default:
        return Step{ticket, Next::Check, m_clock.now()};
    }
}

CLogonThrottle::Outcome CLogonThrottle::Answered(Ticket ticket, bool success, bool countsForId)
{
    Outcome outcome;
    Keys keys;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_tries.find(ticket);
        if (it == m_tries.end())
            return outcome;
        keys = it->second.keys;
        // Erasing here makes a later Leave do nothing, so a failure's place stays held for its
        // delay.
        m_tries.erase(it);
        const kvn::TimePoint now = m_clock.now();
        for (const std::string& key : {keys.source, PairKey(keys)}) {
            if (success) {
                m_records.erase(key);
                continue;
            }
            Record& record = RecordFor(key);
            record.failures = std::min(record.failures + 1, 64);
            record.lastFailure = now;
            // The longer delay wins: a source's third failure (4 s) outweighs a pair's first (1
            // s).
            outcome.delay = std::max(outcome.delay, Delay(record.failures));
        }
    }
    if (!success && countsForId && !keys.userId.empty())
        outcome.pacingBegan = m_pacing.NoteFailure(keys.userId);
    m_places.Release(ticket, outcome.delay);
    return outcome;
}

bool CLogonThrottle::RefusedUnchecked(const std::string& userId)
{
    return !userId.empty() && m_pacing.NoteFailure(userId);
}

void CLogonThrottle::Leave(Ticket ticket)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Only a try not yet answered goes on to give up its turn or place.
        if (m_tries.erase(ticket) == 0)
            return;
    }
    m_pacing.Leave(ticket);
    m_places.Leave(ticket);
}

size_t CLogonThrottle::KeyCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records.size();
}
