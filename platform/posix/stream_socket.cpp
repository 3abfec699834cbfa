/*
 * Moves bytes over a stream socket with waits that another thread can cancel. The descriptor sits
 * in an atomic, with -1 for none, and is handed over by exchange so that one caller gets it.
 * Blocking calls go through Wait, which polls the socket together with a wake descriptor; Cancel
 * sets a flag and signals that descriptor. Transfers use MSG_DONTWAIT, so any blocking happens in
 * poll, where a cancel can reach it. Results are errno values, 0 for success.
 */
#include "platform/stream_socket.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvn {

StreamSocket::~StreamSocket()
{
    Close();
}

StreamSocket::StreamSocket() = default;

// Takes ownership of fd even on failure: without a valid wake descriptor waits could not be
// cancelled, so fd is closed and EMFILE returned.
int StreamSocket::Adopt(int fd)
{
    if (!m_wake.valid()) {
        ::close(fd);
        return EMFILE;
    }
    Close();
    m_fd.store(fd);
    return 0;
}

int StreamSocket::Wait(short events, int timeoutMs)
{
    const int fd = m_fd.load();
    // poll ignores negative descriptors, so without this test the wait would last until a cancel
    // or the timeout.
    if (fd < 0)
        return EBADF;
    pollfd fds[2] = {{m_wake.fd(), POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        if (m_cancelled.load())
            return ECANCELED;
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ETIMEDOUT;
        // Cancellation is tested before the socket, so it wins when both are ready.
        if (fds[0].revents != 0 || m_cancelled.load())
            return ECANCELED;
        if (fds[1].revents & POLLNVAL)
            return EBADF;
        // Errors and hang-ups count as ready: the following call reports them.
        return 0;
    }
}

int StreamSocket::WaitReadable()
{
    return Wait(POLLIN, -1);
}

int StreamSocket::WaitWritable(int timeoutMs)
{
    return Wait(POLLOUT, timeoutMs);
}

// Reads what is there without waiting: EAGAIN means nothing has arrived, while 0 bytes with no
// error for a non-zero count means the peer has finished sending.
IoResult StreamSocket::ReceiveWaiting(void* buffer, size_t count)
{
    IoResult result;
    for (;;) {
        const ssize_t n = ::recv(m_fd.load(), buffer, count, MSG_DONTWAIT);
        if (n >= 0) {
            result.bytes = static_cast<size_t>(n);
            return result;
        }
        if (errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
}

size_t StreamSocket::BytesWaiting() const
{
    int waiting = 0;
    // A failed query also gives 0, so 0 does not prove that the connection is healthy.
    if (::ioctl(m_fd.load(), FIONREAD, &waiting) != 0 || waiting < 0)
        return 0;
    return static_cast<size_t>(waiting);
}

IoResult StreamSocket::Receive(void* buffer, size_t count)
{
    for (;;) {
        if (const int err = WaitReadable(); err != 0)
            return {0, err};
        IoResult result = ReceiveWaiting(buffer, count);
        // Another reader may have taken the data between the wait and here.
        if (result.error != EAGAIN)
            return result;
    }
}

IoResult StreamSocket::SendWaiting(const void* buffer, size_t count)
{
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t n = ::send(m_fd.load(), buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return {static_cast<size_t>(n), 0};
        if (errno != EINTR)
            return {0, errno};
    }
}

int StreamSocket::SetNonBlocking(bool on)
{
    const int fd = m_fd.load();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return errno;
    const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // The second call is skipped when the mode is already as wanted.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0)
        return errno;
    return 0;
}

IoResult StreamSocket::Send(const void* buffer, size_t count)
{
    // The send is tried first: a socket with room (nearly always) costs one
    // call, and the wait comes only when the system took nothing.
    if (m_cancelled.load())
        return {0, ECANCELED};
    for (;;) {
        const ssize_t n = ::send(m_fd.load(), buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        // May be fewer than count bytes; SendAll is the one that continues until the whole buffer
        // is taken.
        if (n >= 0)
            return {static_cast<size_t>(n), 0};
        if (errno != EAGAIN && errno != EINTR)
            return {0, errno};
        if (const int err = WaitWritable(-1); err != 0)
            return {0, err};
    }
}

namespace {

// What is left of a bound that began at start (-1: no limit).
int Remaining(int timeoutMs, std::chrono::steady_clock::time_point start)
{
    if (timeoutMs < 0)
        return -1;
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // With a bound of 500 ms, 120 ms spent leaves 380; 500 or more leaves 0, never a negative
    // value that poll would take as no limit.
    return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

} // namespace

IoResult StreamSocket::Receive(void* buffer, size_t count, int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The time left is worked out anew on each pass, so losing the data to another reader does
        // not extend the bound. A bound of 0 times out before any read.
        const int left = Remaining(timeoutMs, start);
        if (left == 0)
            return {0, ETIMEDOUT};
        if (const int err = Wait(POLLIN, left); err != 0)
            return {0, err};
        IoResult result = ReceiveWaiting(buffer, count);
        if (result.error != EAGAIN)
            return result;
    }
}

// On failure result.bytes still tells how much was sent: if 300 of 1000 bytes went before the
// timeout, it returns 300 with ETIMEDOUT. A count of 0 succeeds at once.
IoResult StreamSocket::SendAll(const void* buffer, size_t count, int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    IoResult result;
    while (result.bytes < count) {
        const int left = Remaining(timeoutMs, start);
        if (left == 0) {
            result.error = ETIMEDOUT;
            return result;
        }
        if (const int err = WaitWritable(left); err != 0) {
            result.error = err;
            return result;
        }
        const ssize_t n =
            ::send(m_fd.load(), bytes + result.bytes, count - result.bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            result.bytes += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EINTR) {
            result.error = errno;
            return result;
        }
    }
    return result;
}

void StreamSocket::Cancel(bool shutdownToo)
{
    // The flag is set before the wake, and also stops a Wait or Send that begins later. The
    // descriptor stays open; closing it is left to Close.
    m_cancelled.store(true);
    m_wake.signal();
    const int fd = m_fd.load();
    if (shutdownToo && fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void StreamSocket::ShutdownConnection()
{
    const int fd = m_fd.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

int StreamSocket::TakeFrom(StreamSocket& other)
{
    // The other socket is emptied before the hand-over, so if Adopt fails the connection is
    // closed, not returned to it.
    const int fd = other.m_fd.exchange(-1);
    if (fd < 0)
        return EBADF;
    return Adopt(fd);
}

int StreamSocket::Close()
{
    // The exchange lets concurrent callers close the descriptor once; those that find -1 return 0.
    const int fd = m_fd.exchange(-1);
    if (fd < 0)
        return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace kvn
