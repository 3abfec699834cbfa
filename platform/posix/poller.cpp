#include "platform/poller.h"

#include "platform/poll_timers.h"
#include "platform/wakeup.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <unistd.h>
#include <unordered_map>

namespace kvn {

namespace {

constexpr int kEventsPerWait = 256; // more wait for the next turn (level-triggered)
constexpr uint32_t kWakeGeneration = 0; // registrations count from 1

// An event's data: the descriptor and the generation of its registration, so
// an event of a descriptor removed (and perhaps added again) while the same
// wait dispatches is recognised and dropped.
uint64_t EventData(int fd, uint32_t generation)
{
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

uint32_t EpollEvents(uint32_t interest)
{
    uint32_t events = 0;
    if (interest & kPollReadable)
        events |= EPOLLIN | EPOLLRDHUP; // a half-close only wakes a reader
    if (interest & kPollWritable)
        events |= EPOLLOUT;
    return events;
}

uint32_t PollEvents(uint32_t epollEvents)
{
    uint32_t events = 0;
    if (epollEvents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))
        events |= kPollReadable;
    if (epollEvents & EPOLLOUT)
        events |= kPollWritable;
    if (epollEvents & (EPOLLRDHUP | EPOLLHUP))
        events |= kPollHangUp;
    if (epollEvents & EPOLLERR)
        events |= kPollError;
    return events;
}

class EpollPoller final : public Poller, private ClockListener {
public:
    EpollPoller(Clock& clock, int epollFd)
        : m_clock(clock)
        , m_epollFd(epollFd)
    {
        m_clock.addListener(this);
    }

    ~EpollPoller() override
    {
        m_clock.removeListener(this);
        ::close(m_epollFd);
    }

    // The wake-up descriptor joins the set; false when it could not.
    int Start()
    {
        if (!m_wake.valid())
            return EMFILE;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = EventData(m_wake.fd(), kWakeGeneration);
        return ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wake.fd(), &ev) == 0 ? 0 : errno;
    }

    int Add(int fd, uint32_t interest, uint64_t token) override
    {
        if ((interest & ~kPollInterestBits) != 0 || fd < 0)
            return fd < 0 ? EBADF : EINVAL;
        if (++m_generation == kWakeGeneration)
            ++m_generation;
        epoll_event ev{};
        ev.events = EpollEvents(interest);
        ev.data.u64 = EventData(fd, m_generation);
        // The system decides whether fd is added: a descriptor closed without
        // Remove left the set on its close, and its number may come again.
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) != 0)
            return errno;
        m_registered[fd] = Registration{token, interest, m_generation};
        return 0;
    }

    int Modify(int fd, uint32_t interest) override
    {
        if ((interest & ~kPollInterestBits) != 0)
            return EINVAL;
        const auto it = m_registered.find(fd);
        if (it == m_registered.end())
            return ENOENT;
        epoll_event ev{};
        ev.events = EpollEvents(interest);
        ev.data.u64 = EventData(fd, it->second.generation);
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &ev) != 0)
            return errno;
        it->second.interest = interest;
        return 0;
    }

    int Remove(int fd) override
    {
        const auto it = m_registered.find(fd);
        if (it == m_registered.end())
            return ENOENT;
        m_registered.erase(it);
        // EBADF or ENOENT: the descriptor was closed first and left the set.
        ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
        return 0;
    }

    PollTimerId AddTimer(TimePoint deadline, uint64_t token) override { return m_timers.Add(deadline, token); }
    bool CancelTimer(PollTimerId id) override { return m_timers.Cancel(id); }

    int Wait(PollHandler& handler, std::chrono::milliseconds bound) override
    {
        const auto timeout = m_timers.WaitFor(m_clock, bound);
        const int timeoutMs = static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
        epoll_event events[kEventsPerWait];
        const int n = ::epoll_wait(m_epollFd, events, kEventsPerWait, timeoutMs);
        if (n < 0 && errno != EINTR)
            return errno;
        for (int i = 0; i < n; ++i) {
            if (static_cast<uint32_t>(events[i].data.u64 >> 32) == kWakeGeneration) {
                // Cleared before anything is dispatched: a Wake() during the
                // dispatch ends the next wait.
                m_wake.clear();
                if (m_wakeAsked.exchange(false))
                    handler.Woken();
            }
        }
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
            const auto generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
            if (generation == kWakeGeneration)
                continue;
            const auto it = m_registered.find(fd);
            if (it == m_registered.end() || it->second.generation != generation)
                continue; // removed by a handler of this wait
            // Only what is still of interest (a handler may have changed it).
            const uint32_t interest = it->second.interest | kPollHangUp | kPollError;
            const uint32_t ready = PollEvents(events[i].events) & interest;
            if (ready != 0)
                handler.Ready(it->second.token, ready);
        }
        m_timers.FireDue(m_clock.now(), handler);
        return 0;
    }

    void Wake() override
    {
        m_wakeAsked.store(true);
        m_wake.signal();
    }

    Clock& GetClock() override { return m_clock; }

private:
    // A clock moved by hand: the wait looks at the timers again.
    void clockAdvanced() override { m_wake.signal(); }

    struct Registration {
        uint64_t token;
        uint32_t interest;
        uint32_t generation;
    };

    Clock& m_clock;
    int m_epollFd;
    Wakeup m_wake;
    std::atomic<bool> m_wakeAsked{false}; // set by Wake() on any thread
    std::unordered_map<int, Registration> m_registered;
    uint32_t m_generation = kWakeGeneration;
    PollTimers m_timers;
};

} // namespace

std::unique_ptr<Poller> MakePoller(Clock& clock, int* error)
{
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        if (error)
            *error = errno;
        return nullptr;
    }
    auto poller = std::make_unique<EpollPoller>(clock, epollFd);
    if (const int err = poller->Start(); err != 0) {
        if (error)
            *error = err;
        return nullptr;
    }
    if (error)
        *error = 0;
    return poller;
}

} // namespace kvn
