/*
 * Shares out a limited number of logon checks per source and queues the tries beyond it. Join
 * gives a place or a spot in the line, Take turns a waiter into a holder, and Release or Leave
 * ends a try and tells the remaining waiters their turns. m_ticketSource leads from a ticket to
 * its source, so callers name the source only when they join. Expired holds are not removed by a
 * timer; the methods prune them when they next look at the source.
 */
#include "user/logon_check_places.h"

#include <algorithm>
#include <utility>

// At least one place is kept, since with none no try could ever be checked. The clock is held by
// reference and must outlive this object.
CLogonCheckPlaces::CLogonCheckPlaces(const kvn::Clock* clock, int places)
    : m_clock(clock ? *clock : kvn::DefaultClock()), m_nPlaces(std::max(places, 1))
{
}

void CLogonCheckPlaces::Prune(Source& source, kvn::TimePoint now)
{
    std::erase_if(source.places, [now](const Place& p) { return p.until && *p.until <= now; });
}

// Expects a pruned source. With 4 places, two checks under way and one hold ending at 10 s, one
// place is free: waiter 0 may go now, waiter 1 at 10 s, and waiter 2 gets no time because it
// depends on a check ending.
std::optional<kvn::TimePoint> CLogonCheckPlaces::DueAt(const Source& source, size_t i, kvn::TimePoint now) const
{
    const size_t taken = source.places.size();
    const size_t free = taken < static_cast<size_t>(m_nPlaces) ? m_nPlaces - taken : 0;
    if (i < free)
        return now;
    std::vector<kvn::TimePoint> ends;
    for (const Place& p : source.places)
        if (p.until)
            ends.push_back(*p.until);
    std::sort(ends.begin(), ends.end());
    const size_t k = i - free;
    if (k < ends.size())
        return ends[k];
    return std::nullopt;
}

void CLogonCheckPlaces::Tidy(const std::string& source)
{
    const auto it = m_sources.find(source);
    if (it != m_sources.end() && it->second.places.empty() && it->second.waiting.empty())
        m_sources.erase(it);
}

CLogonCheckPlaces::Turn CLogonCheckPlaces::Join(Ticket ticket, const std::string& source, Wake wake)
{
    std::lock_guard lock(m_lock);
    const kvn::TimePoint now = m_clock.now();
    if (m_sources.size() >= m_nSweepAt) {
        // Sources left with places held for delays that ran out go; the next
        // sweep comes once as many again are kept.
        for (auto it = m_sources.begin(); it != m_sources.end();) {
            Prune(it->second, now);
            it = it->second.places.empty() && it->second.waiting.empty() ? m_sources.erase(it) : std::next(it);
        }
        // Doubling keeps full sweeps rare as the map grows: 600 sources left put the next sweep at
        // 1200, 300 left put it at 1024.
        m_nSweepAt = std::max<size_t>(1024, 2 * m_sources.size());
    }
    Source& s = m_sources[source];
    Prune(s, now);
    m_ticketSource[ticket] = source;
    // A free place is not enough: while others wait, a newcomer joins the line behind them and
    // does not overtake.
    if (s.waiting.empty() && s.places.size() < static_cast<size_t>(m_nPlaces)) {
        s.places.push_back(Place{ticket, std::nullopt});
        return Turn{true, now};
    }
    s.waiting.push_back(Waiter{ticket, std::move(wake)});
    return Turn{false, DueAt(s, s.waiting.size() - 1, now)};
}

CLogonCheckPlaces::Turn CLogonCheckPlaces::Take(Ticket ticket)
{
    std::lock_guard lock(m_lock);
    const auto from = m_ticketSource.find(ticket);
    if (from == m_ticketSource.end())
        return {};
    Source& s = m_sources[from->second];
    const kvn::TimePoint now = m_clock.now();
    Prune(s, now);
    // Asking again while holding a place is harmless and takes no second one.
    if (std::any_of(s.places.begin(), s.places.end(), [ticket](const Place& p) { return p.ticket == ticket; }))
        return Turn{true, now};
    const auto waiter =
        std::find_if(s.waiting.begin(), s.waiting.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (waiter == s.waiting.end())
        return {};
    const size_t i = static_cast<size_t>(waiter - s.waiting.begin());
    const std::optional<kvn::TimePoint> due = DueAt(s, i, now);
    // Each waiter is measured by its position. With two places free the second in line may take
    // one before the first has asked, and the first still finds its own.
    if (!due || *due > now)
        return Turn{false, due};
    s.waiting.erase(waiter);
    s.places.push_back(Place{ticket, std::nullopt});
    return Turn{true, now};
}

std::optional<std::string> CLogonCheckPlaces::Forget(Ticket ticket)
{
    const auto from = m_ticketSource.find(ticket);
    if (from == m_ticketSource.end())
        return std::nullopt;
    std::string source = std::move(from->second);
    m_ticketSource.erase(from);
    return source;
}

void CLogonCheckPlaces::Release(Ticket ticket, std::chrono::milliseconds hold)
{
    std::optional<std::string> source;
    {
        std::lock_guard lock(m_lock);
        // The ticket is forgotten even when its place stays held, so a later Leave finds nothing
        // and cannot cut the failure's delay short.
        source = Forget(ticket);
        if (!source)
            return;
        Source& s = m_sources[*source];
        const auto place =
            std::find_if(s.places.begin(), s.places.end(), [ticket](const Place& p) { return p.ticket == ticket; });
        if (place != s.places.end()) {
            if (hold.count() > 0)
                place->until = m_clock.now() + hold;
            else
                s.places.erase(place);
        }
        Tidy(*source);
    }
    // Called after the lock is released, because WakeWaiters hands m_lock on to kvn::WakeLogonLine
    // and a std::mutex cannot be taken twice by one thread. The source is looked up again there,
    // as Tidy may have erased it.
    WakeWaiters(*source);
}

void CLogonCheckPlaces::Leave(Ticket ticket)
{
    std::optional<std::string> source;
    {
        std::lock_guard lock(m_lock);
        source = Forget(ticket);
        if (!source)
            return;
        Source& s = m_sources[*source];
        std::erase_if(s.waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
        std::erase_if(s.places, [ticket](const Place& p) { return p.ticket == ticket && !p.until; });
        Tidy(*source);
    }
    WakeWaiters(*source);
}

void CLogonCheckPlaces::WakeWaiters(const std::string& source)
{
    // Copies the wake functions of the waiters whose time is known. Those without one are left out
    // until a Release or Leave brings their turn into view.
    const auto collect = [this, &source](std::vector<kvn::LogonWakeCall>& calls) {
        const auto it = m_sources.find(source);
        if (it == m_sources.end())
            return false;
        const kvn::TimePoint now = m_clock.now();
        Prune(it->second, now);
        for (size_t i = 0; i < it->second.waiting.size(); ++i)
            if (const std::optional<kvn::TimePoint> due = DueAt(it->second, i, now))
                calls.push_back({it->second.waiting[i].ticket, it->second.waiting[i].wake, *due});
        return true;
    };
    // Tries that can no longer be told leave; the others' turns move.
    const auto drop = [this, &source](const std::vector<Ticket>& gone) {
        Source& s = m_sources[source];
        for (Ticket ticket : gone) {
            std::erase_if(s.waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
            m_ticketSource.erase(ticket);
        }
        Tidy(source);
    };
    kvn::WakeLogonLine(m_lock, collect, drop);
}

size_t CLogonCheckPlaces::Taken(const std::string& source)
{
    std::lock_guard lock(m_lock);
    const auto it = m_sources.find(source);
    if (it == m_sources.end())
        return 0;
    // Pruned first, so delays that have run out are not counted.
    Prune(it->second, m_clock.now());
    return it->second.places.size();
}

size_t CLogonCheckPlaces::Waiting(const std::string& source) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_sources.find(source);
    return it == m_sources.end() ? 0 : it->second.waiting.size();
}
