/*
 * Plays a poller from a table of descriptor numbers whose readiness the test sets. Wait sleeps on
 * m_changed until there is something to report, a wake-up, a clock move or a due timer, then calls
 * the handler in a fixed order: Woken, Ready by ascending descriptor, due timers. Handlers run
 * without m_mutex held, so they may add, change or remove descriptors. The timer calls take no
 * lock and belong to the poller's thread.
 */
#include "platform/fake/poller.h"

#include <cerrno>
#include <vector>

namespace kvn {

FakePoller::FakePoller(Clock& clock)
    : m_clock(clock)
{
    m_clock.addListener(this);
}

FakePoller::~FakePoller()
{
    m_clock.removeListener(this);
}

int FakePoller::Add(int fd, uint32_t interest, uint64_t token)
{
    if (fd < 0)
        return EBADF;
    if ((interest & ~kPollInterestBits) != 0)
        return EINVAL;
    std::lock_guard lock(m_mutex);
    if (m_registered.count(fd) != 0)
        return EEXIST;
    // Each registration gets a new generation, so Wait can tell a number that was removed and
    // added again from the one it found.
    m_registered.emplace(fd, Registration{token, interest, ++m_generation});
    m_changed.notify_all();
    return 0;
}

int FakePoller::Modify(int fd, uint32_t interest)
{
    if ((interest & ~kPollInterestBits) != 0)
        return EINVAL;
    std::lock_guard lock(m_mutex);
    const auto it = m_registered.find(fd);
    if (it == m_registered.end())
        return ENOENT;
    it->second.interest = interest;
    m_changed.notify_all();
    return 0;
}

int FakePoller::Remove(int fd)
{
    std::lock_guard lock(m_mutex);
    // Nobody is notified, since a removal never gives a waiting thread something new to report.
    return m_registered.erase(fd) != 0 ? 0 : ENOENT;
}

PollTimerId FakePoller::AddTimer(TimePoint deadline, uint64_t token)
{
    return m_timers.Add(deadline, token);
}

bool FakePoller::CancelTimer(PollTimerId id)
{
    return m_timers.Cancel(id);
}

namespace {

// Hang-up and error pass whatever the interest: with interest 0, a ready hang-up is still reported
// while readable data is not.
uint32_t Reportable(uint32_t ready, uint32_t interest)
{
    return ready & (interest | kPollHangUp | kPollError);
}

} // namespace

// The caller holds m_mutex. A clock move counts by itself, so Wait returns and works out its time
// limit anew on the next call.
bool FakePoller::AnythingLocked() const
{
    if (m_wakeAsked || m_clockMoved)
        return true;
    for (const auto& [fd, registration] : m_registered) {
        if (Reportable(registration.ready, registration.interest) != 0)
            return true;
    }
    return false;
}

int FakePoller::Wait(PollHandler& handler, std::chrono::milliseconds bound)
{
    struct Found {
        int fd;
        uint32_t generation;
    };
    std::vector<Found> found;
    bool woken = false;
    {
        std::unique_lock lock(m_mutex);
        const auto limit = m_timers.WaitFor(m_clock, bound);
        m_changed.wait_for(lock, limit, [&] { return AnythingLocked() || m_timers.AnyDue(m_clock.now()); });
        woken = m_wakeAsked;
        // Both flags are cleared under the lock that read them. Several Wake() calls before a Wait
        // give one Woken(), and a Wake() made while nobody waits ends the next Wait at once.
        m_wakeAsked = false;
        m_clockMoved = false;
        for (const auto& [fd, registration] : m_registered) {
            if (Reportable(registration.ready, registration.interest) != 0)
                found.push_back({fd, registration.generation});
        }
    }
    if (woken)
        handler.Woken();
    for (const Found& item : found) {
        uint64_t token = 0;
        uint32_t ready = 0;
        {
            // What a handler before it left of it.
            std::lock_guard lock(m_mutex);
            const auto it = m_registered.find(item.fd);
            // If the handler for descriptor 3 removes 4 and adds it again, 4 has a newer
            // generation and is skipped until the next Wait.
            if (it == m_registered.end() || it->second.generation != item.generation)
                continue;
            token = it->second.token;
            // Worked out again, because an earlier handler may have changed the interest or the
            // readiness; 0 means there is nothing left to report.
            ready = Reportable(it->second.ready, it->second.interest);
        }
        if (ready != 0)
            handler.Ready(token, ready);
    }
    // The clock is read again, so timers that came due while the handlers ran fire in this round
    // too.
    m_timers.FireDue(m_clock.now(), handler);
    return 0;
}

void FakePoller::Wake()
{
    std::lock_guard lock(m_mutex);
    m_wakeAsked = true;
    m_changed.notify_all();
}

void FakePoller::clockAdvanced()
{
    std::lock_guard lock(m_mutex);
    m_clockMoved = true;
    m_changed.notify_all();
}

bool FakePoller::SetReady(uint64_t token, uint32_t events)
{
    std::lock_guard lock(m_mutex);
    for (auto& [fd, registration] : m_registered) {
        if (registration.token == token) {
            // Replaces the earlier bits and does not add to them; the value lasts over any number
            // of Waits until it is set again.
            registration.ready = events;
            m_changed.notify_all();
            return true;
        }
    }
    return false;
}

std::optional<uint32_t> FakePoller::Interest(uint64_t token) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [fd, registration] : m_registered) {
        if (registration.token == token)
            return registration.interest;
    }
    return std::nullopt;
}

size_t FakePoller::DescriptorCount() const
{
    std::lock_guard lock(m_mutex);
    return m_registered.size();
}

size_t FakePoller::TimerCount() const
{
    return m_timers.Count();
}

} // namespace kvn
