/*
 * Keeps, for each user id, its recent failure times and a line of waiting tries, and lets the
 * tries of a paced id through one interval apart. NoteFailure feeds the times; Join answers at
 * once or puts the try in line, and Take later grants the turn to the first. Take and Leave both
 * shorten the line, then wake those still in it with new due times. Each waiting ticket stands in
 * its id's line and in m_ticketId, and the two must change together under m_lock.
 */
#include "user/logon_id_pacing.h"

#include <algorithm>
#include <utility>
#include <vector>

CLogonIdPacing::CLogonIdPacing(Limits limits, const kvn::Clock* clock)
    : m_clock(clock ? *clock : kvn::DefaultClock()), m_limits(limits)
{
}

void CLogonIdPacing::SetLimits(Limits limits)
{
    std::lock_guard lock(m_lock);
    m_limits = limits;
}

bool CLogonIdPacing::PacedLocked(const Id& id, kvn::TimePoint now) const
{
    if (m_limits.failures <= 0 || m_limits.interval.count() <= 0)
        return false;
    // NoteFailure trims the list to the limit, so front is the failure that many back. With a
    // limit of 20, an id is paced while its 20th last failure is 59 s old and no longer at 60 s.
    return id.failures.size() >= static_cast<size_t>(m_limits.failures) && now - id.failures.front() < kMinute;
}

kvn::TimePoint CLogonIdPacing::DueAt(const Id& id, size_t i, kvn::TimePoint now) const
{
    const kvn::TimePoint next = id.lastTurn ? *id.lastTurn + m_limits.interval : now;
    // With the last turn at 10 s and an interval of 1 s, places 0 and 2 are due at 11 s and 13 s.
    // A time already past becomes now.
    return std::max(now, next + m_limits.interval * static_cast<int64_t>(i));
}

CLogonIdPacing::Id& CLogonIdPacing::IdFor(const std::string& id)
{
    if (auto it = m_ids.find(id); it != m_ids.end())
        return it->second;
    if (m_ids.size() >= kMaxIds) {
        // The id failed longest ago and with nobody waiting goes.
        auto oldest = m_ids.end();
        for (auto it = m_ids.begin(); it != m_ids.end(); ++it) {
            // An id with a line must stay, since Take looks it up through m_ticketId. If every id
            // has one, nothing is erased and the map grows past kMaxIds.
            if (!it->second.waiting.empty())
                continue;
            const kvn::TimePoint last = it->second.failures.empty() ? kvn::TimePoint{} : it->second.failures.back();
            if (oldest == m_ids.end() || last < (oldest->second.failures.empty() ? kvn::TimePoint{}
                                                                                  : oldest->second.failures.back()))
                oldest = it;
        }
        if (oldest != m_ids.end())
            m_ids.erase(oldest);
    }
    return m_ids[id];
}

bool CLogonIdPacing::NoteFailure(const std::string& id)
{
    std::lock_guard lock(m_lock);
    if (m_limits.failures <= 0)
        return false;
    const kvn::TimePoint now = m_clock.now();
    Id& entry = IdFor(id);
    // Asked before the new failure is added, so that only the change to paced returns true. With a
    // limit of 3 and failures at 0, 10 and 20 s, the third returns true and one at 30 s returns
    // false.
    const bool before = PacedLocked(entry, now);
    entry.failures.push_back(now);
    while (entry.failures.size() > static_cast<size_t>(m_limits.failures))
        entry.failures.pop_front();
    if (before || !PacedLocked(entry, now))
        return false;
    // The failure that begins the pacing was the last turn: the next try
    // waits an interval.
    entry.lastTurn = now;
    return true;
}

bool CLogonIdPacing::Paced(const std::string& id)
{
    std::lock_guard lock(m_lock);
    const auto it = m_ids.find(id);
    return it != m_ids.end() && PacedLocked(it->second, m_clock.now());
}

CLogonIdPacing::Turn CLogonIdPacing::Join(Ticket ticket, const std::string& id, Wake wake)
{
    std::lock_guard lock(m_lock);
    const auto it = m_ids.find(id);
    const kvn::TimePoint now = m_clock.now();
    // While others wait, a new try joins them even if the pacing has lapsed, so it cannot
    // overtake.
    if (it == m_ids.end() || (it->second.waiting.empty() && !PacedLocked(it->second, now)))
        return Turn{Result::Now, now};
    Id& entry = it->second;
    // A try turned away is not recorded, and Take answers Now for a ticket it does not know: the
    // caller must not ask again after Full.
    if (entry.waiting.size() >= kMaxWaiting)
        return Turn{Result::Full, std::nullopt};
    if (entry.waiting.empty() && DueAt(entry, 0, now) <= now) {
        entry.lastTurn = now;
        return Turn{Result::Now, now};
    }
    entry.waiting.push_back(Waiter{ticket, std::move(wake)});
    m_ticketId[ticket] = id;
    return Turn{Result::Wait, DueAt(entry, entry.waiting.size() - 1, now)};
}

CLogonIdPacing::Turn CLogonIdPacing::Take(Ticket ticket)
{
    std::string id;
    {
        std::lock_guard lock(m_lock);
        const auto from = m_ticketId.find(ticket);
        if (from == m_ticketId.end())
            return Turn{Result::Now, m_clock.now()}; // not in a line (any more)
        // Copied, as the erase below destroys the string that WakeWaiters still needs.
        id = from->second;
        Id& entry = m_ids[id];
        const kvn::TimePoint now = m_clock.now();
        const auto waiter = std::find_if(entry.waiting.begin(), entry.waiting.end(),
                                         [ticket](const Waiter& w) { return w.ticket == ticket; });
        const size_t i = static_cast<size_t>(waiter - entry.waiting.begin());
        const kvn::TimePoint due = DueAt(entry, i, now);
        // Being due is not enough: after a long pause several places are due now, and only the
        // first may go.
        if (i != 0 || due > now)
            return Turn{Result::Wait, due};
        entry.waiting.pop_front();
        entry.lastTurn = now;
        m_ticketId.erase(from);
    }
    // After the block, because wakes are called without m_lock held.
    WakeWaiters(id);
    return Turn{Result::Now, m_clock.now()};
}

void CLogonIdPacing::Leave(Ticket ticket)
{
    std::string id;
    {
        std::lock_guard lock(m_lock);
        const auto from = m_ticketId.find(ticket);
        if (from == m_ticketId.end())
            return;
        id = from->second;
        m_ticketId.erase(from);
        // lastTurn stays as it was, so those behind move up one interval each.
        std::erase_if(m_ids[id].waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
    }
    WakeWaiters(id);
}

void CLogonIdPacing::WakeWaiters(const std::string& id)
{
    const auto collect = [this, &id](std::vector<kvn::LogonWakeCall>& calls) {
        const auto it = m_ids.find(id);
        if (it == m_ids.end())
            return false;
        const kvn::TimePoint now = m_clock.now();
        // The whole line is collected, not just its head, as each place may have a new due time.
        for (size_t i = 0; i < it->second.waiting.size(); ++i)
            calls.push_back({it->second.waiting[i].ticket, it->second.waiting[i].wake, DueAt(it->second, i, now)});
        return true;
    };
    const auto drop = [this, &id](const std::vector<Ticket>& gone) {
        for (Ticket ticket : gone) {
            std::erase_if(m_ids[id].waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
            m_ticketId.erase(ticket);
        }
    };
    kvn::WakeLogonLine(m_lock, collect, drop);
}

size_t CLogonIdPacing::Waiting(const std::string& id) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_ids.find(id);
    return it == m_ids.end() ? 0 : it->second.waiting.size();
}
