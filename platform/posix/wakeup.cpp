/*
 * A wake-up flag built on an eventfd, which can be polled together with another descriptor.
 * signal() raises the counter and waiters only poll it, so a wake-up stays visible until clear()
 * reads it. A waiter that sees it takes the mutex signal() writes under, and so returns only once
 * that write is over.
 */
#include "platform/wakeup.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kvn {

Wakeup::Wakeup()
    : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Wakeup::~Wakeup()
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0)
        close(m_fd);
}

void Wakeup::signal()
{
    std::lock_guard lock(m_mutex);
    const uint64_t one = 1;
    // A full counter is still signalled; nothing to do on EAGAIN.
    [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
}

void Wakeup::clear()
{
    uint64_t value;
    // One read takes the whole counter back to zero, however many signals came; on a zero counter
    // it returns at once because the descriptor is non-blocking.
    [[maybe_unused]] ssize_t n = read(m_fd, &value, sizeof value);
}

bool Wakeup::signalled() const
{
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
        return false;
    std::lock_guard lock(m_mutex); // pairs with signal()
    return true;
}

Wakeup::WaitResult Wakeup::waitReadable(int fd, int timeoutMs) const
{
    pollfd p[2] = {{m_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        const int n = poll(p, 2, timeoutMs < 0 ? -1 : timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return WaitResult::Error;
        if (n == 0)
            return WaitResult::TimedOut;
        // Looked at before the other descriptor, so a wake-up wins when both are ready.
        if (p[0].revents & POLLIN) {
            std::lock_guard lock(m_mutex); // pairs with signal()
            return WaitResult::Woken;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
            return WaitResult::Readable;
        if (p[1].revents & POLLNVAL)
            return WaitResult::Error;
    }
}

} // namespace kvn
