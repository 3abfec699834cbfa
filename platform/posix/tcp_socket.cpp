/*
 * Adds IPv4 connecting, listening, accepting and socket options to the cancellable stream socket,
 * along with address parsing and name lookup. New descriptors go to Adopt, which owns them from
 * then on. A client calls Create and then Connect; a server calls Listen and then Accept, which
 * waits, or AcceptWaiting, which takes only what is already queued. IPv4 addresses are held as
 * uint32_t in network byte order throughout, while ports are plain host-order numbers. Most calls
 * return an errno value, with 0 for success.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvn {
namespace {

sockaddr_in MakeAddress(uint32_t address, int port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // The address is already in network byte order and is copied as it is; only the port is
    // converted.
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

int NewSocket(int flags)
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
}

// An accept that fails for the connection it took rather than the listener:
// Linux reports the pending network errors of a TCP connection this way.
bool IsConnectionError(int err)
{
    switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        // Errors such as EMFILE belong to the process or the listener. Retrying them would spin,
        // because the waiting connection keeps the listener readable.
        return false;
    }
}

int SetIntOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

} // namespace

int TcpSocket::Create()
{
    const int fd = NewSocket(0);
    if (fd < 0)
        return errno;
    return Adopt(fd);
}

// Tests whether the address and port can be bound now, without reserving them. SO_REUSEADDR is not
// set here, so this can refuse a port that Listen would get, for example one with old connections
// in TIME_WAIT.
int TcpSocket::ProbeBind(uint32_t address, int port)
{
    const int fd = NewSocket(0);
    if (fd < 0)
        return errno;
    const sockaddr_in addr = MakeAddress(address, port);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

int TcpSocket::Listen(uint32_t address, int port, int backlog)
{
    // Non-blocking, because a connection may vanish between the wait and accept4, which would then
    // block where Cancel cannot reach it.
    const int fd = NewSocket(SOCK_NONBLOCK);
    if (fd < 0)
        return errno;
    const sockaddr_in addr = MakeAddress(address, port);
    // Must be set before bind to have an effect on it. The steps below run only while err is 0, so
    // the first failure is the one returned.
    int err = SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (err == 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        err = errno;
    if (err == 0 && ::listen(fd, backlog) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        return err;
    }
    return Adopt(fd);
}

int TcpSocket::LocalPort() const
{
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    // Useful after listening on port 0, where the system picks the number. A result of 0 means no
    // socket or a failed query.
    if (Fd() < 0 || ::getsockname(Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

int TcpSocket::Connect(uint32_t address, int port, int timeoutMs)
{
    const int fd = Fd();
    if (fd < 0)
        return EBADF;
    // The socket is made non-blocking for the attempt, so that the timeout and Cancel apply to it;
    // the old mode is put back at the end.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const sockaddr_in addr = MakeAddress(address, port);
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            err = WaitWritable(timeoutMs);
            if (err == 0) {
                socklen_t len = sizeof err;
                // Writable means the attempt has ended, not that it succeeded. SO_ERROR puts the
                // outcome into err, 0 if connected.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return err;
}

int TcpSocket::TakeConnection(std::unique_ptr<TcpSocket>* accepted, uint32_t* peerAddress)
{
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    // On Linux the new socket does not inherit the listener's non-blocking mode.
    const int fd = ::accept4(Fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return errno;
    auto socket = std::make_unique<TcpSocket>();
    // Adopt closes the descriptor when it fails, so nothing leaks here. The caller's outputs are
    // written on success alone.
    if (const int err = socket->Adopt(fd); err != 0)
        return err;
    *peerAddress = addr.sin_addr.s_addr;
    *accepted = std::move(socket);
    return 0;
}

int TcpSocket::Accept(std::unique_ptr<TcpSocket>* accepted, uint32_t* peerAddress)
{
    for (;;) {
        // The wait has no time limit; Cancel on the listener ends it with ECANCELED.
        if (const int err = WaitReadable(); err != 0)
            return err;
        const int err = TakeConnection(accepted, peerAddress);
        if (err != 0 && IsConnectionError(err))
            continue; // that connection is gone; the next one may come
        return err;
    }
}

int TcpSocket::AcceptWaiting(std::unique_ptr<TcpSocket>* accepted, uint32_t* peerAddress)
{
    if (Fd() < 0)
        return EBADF;
    const int flags = ::fcntl(Fd(), F_GETFL);
    ::fcntl(Fd(), F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    for (;;) {
        err = TakeConnection(accepted, peerAddress);
        // Tested before IsConnectionError, which also accepts EAGAIN and would keep this loop
        // running on an empty queue.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            err = EAGAIN; // the queue is empty
            break;
        }
        if (err == 0 || !IsConnectionError(err))
            break;
        // That connection went before it was taken; the next one may wait.
    }
    ::fcntl(Fd(), F_SETFL, flags);
    return err;
}

int TcpSocket::GetKeepAlive(bool* on) const
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(Fd(), SOL_SOCKET, SO_KEEPALIVE, &value, &len) != 0)
        return errno;
    *on = value != 0;
    return 0;
}

int TcpSocket::SetKeepAlive(bool on)
{
    return SetIntOption(Fd(), SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

int TcpSocket::GetNoDelay(bool* on) const
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(Fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
        return errno;
    // A null pointer is allowed here and makes the call a mere check that the option can be read.
    if (on)
        *on = value != 0;
    return 0;
}

int TcpSocket::SetNoDelay(bool on)
{
    return SetIntOption(Fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int TcpSocket::SetKeepAliveTimes(int idleMs, int intervalMs, int probes)
{
    // The options take whole seconds: 2500 ms becomes 2, and anything under 1000 ms becomes 1,
    // since 0 is not accepted.
    const auto seconds = [](int ms) { return ms < 1000 ? 1 : ms / 1000; };
    if (int err = SetIntOption(Fd(), IPPROTO_TCP, TCP_KEEPIDLE, seconds(idleMs)); err != 0)
        return err;
    if (int err = SetIntOption(Fd(), IPPROTO_TCP, TCP_KEEPINTVL, seconds(intervalMs)); err != 0)
        return err;
    // If a step fails, the values set before it stay in force.
    return SetIntOption(Fd(), IPPROTO_TCP, TCP_KEEPCNT, probes);
}

std::string FormatIPv4(uint32_t address)
{
    in_addr in;
    in.s_addr = address;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in, text, sizeof text) == nullptr)
        return std::string();
    return text;
}

// Accepts a dotted address with four parts and nothing around it. On failure *address is left
// alone, which lets ResolveIPv4 go on to a name lookup.
bool ParseIPv4(const std::string& text, uint32_t* address)
{
    in_addr in;
    if (::inet_pton(AF_INET, text.c_str(), &in) != 1)
        return false;
    *address = in.s_addr;
    return true;
}

bool ParseAddressPrefix(const std::string& text, AddressPrefix* prefix)
{
    const size_t slash = text.find('/');
    // Without a slash, find gives npos and substr takes the whole text.
    const std::string address = text.substr(0, slash);
    AddressPrefix parsed;
    int most = 128;
    in_addr v4;
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        // IPv4 is stored in its IPv6-mapped form, ::ffff:a.b.c.d, so one 16-byte layout serves
        // both families.
        parsed.bytes[10] = parsed.bytes[11] = 0xFF;
        std::memcpy(parsed.bytes.data() + 12, &v4.s_addr, 4);
        most = 32;
    } else if (::inet_pton(AF_INET6, address.c_str(), parsed.bytes.data()) != 1) {
        return false;
    }
    int bits = most;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // Digits only, and three at most, so stoi can neither throw nor overflow; signs and spaces
        // are refused.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoi(digits);
        if (bits > most)
            return false;
    }
    parsed.bits = bits + (128 - most);
    *prefix = parsed;
    return true;
}

bool PrefixHolds(const AddressPrefix& prefix, uint32_t address)
{
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    std::memcpy(mapped.data() + 12, &address, 4);
    for (int bit = 0; bit < prefix.bits; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((mapped[static_cast<size_t>(bit / 8)] & mask) != (prefix.bytes[static_cast<size_t>(bit / 8)] & mask))
            return false;
    }
    return true;
}

int ResolveIPv4(const std::string& host, uint32_t* address)
{
    // A numeric address needs no lookup, which could block on the network.
    if (ParseIPv4(host, address))
        return 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid. The first
    // address in the list is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (list)
            ::freeaddrinfo(list);
        return rc == EAI_AGAIN ? EAGAIN : rc == EAI_SYSTEM ? errno : ENOENT;
    }
    *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return 0;
}

int LocalHostName(std::string* name)
{
    char text[256];
    if (::gethostname(text, sizeof text) != 0)
        return errno;
    // gethostname may leave a name that was cut short without its terminating null.
    text[sizeof text - 1] = '\0';
    *name = text;
    return 0;
}

} // namespace kvn
