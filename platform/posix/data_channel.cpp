/*
 * Tells which kind of descriptor carries the data, sets up a terminal for raw timed reads, and
 * detects and clears errors on the channel. ClearDataChannelError relies on GetDataChannelKind to
 * choose the call that fits the descriptor.
 */
#include "platform/data_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kvn {

DataChannelKind GetDataChannelKind(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return DataChannelKind::Other;
    // A character device alone is not enough: /dev/null is one too, but no terminal.
    if (S_ISCHR(st.st_mode) && ::isatty(fd))
        return DataChannelKind::Tty;
    if (!S_ISSOCK(st.st_mode))
        return DataChannelKind::Other;
    int domain = 0, type = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
        return DataChannelKind::Other;
    // getsockopt writes the length back, so it is set afresh for the second call.
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return DataChannelKind::Other;
    return domain == AF_UNIX && type == SOCK_STREAM ? DataChannelKind::UnixStream : DataChannelKind::Other;
}

bool ConfigureModemTty(int fd, int intervalMs)
{
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    // Must follow cfmakeraw, which clears IGNBRK.
    tio.c_iflag |= IGNBRK;
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    tio.c_cflag |= CLOCAL | CREAD;
    // With VMIN 0 a read returns as soon as a byte is there, or with 0 bytes once VTIME runs out.
    tio.c_cc[VMIN] = 0;
    // VTIME counts tenths of a second, rounded up: 250 ms becomes 3. The cap is 255, or 25.5
    // seconds.
    const int tenths = (intervalMs + 99) / 100;
    tio.c_cc[VTIME] = static_cast<cc_t>(tenths > 255 ? 255 : tenths);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool DataChannelErrorPending(int fd, bool& closed)
{
    // No events are requested: poll reports POLLERR and POLLNVAL regardless.
    pollfd p{fd, 0, 0};
    closed = false;
    if (::poll(&p, 1, 0) < 0 || (p.revents & POLLNVAL)) {
        closed = true;
        return false;
    }
    return (p.revents & POLLERR) != 0;
}

bool ClearDataChannelError(int fd)
{
    switch (GetDataChannelKind(fd)) {
    case DataChannelKind::UnixStream: {
        int error = 0;
        socklen_t len = sizeof error;
        // Reading SO_ERROR also resets it.
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0;
    }
    case DataChannelKind::Tty:
        // A tty's line errors arrive as data marks; nothing stays pending.
        return ::tcflow(fd, TCOON) == 0;
    case DataChannelKind::Other:
        break;
    }
    return false;
}

} // namespace kvn
