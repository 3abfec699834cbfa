#pragma once
// TcpSocket: one IPv4 TCP stream socket, listening or connected, with the
// waits of StreamSocket. Addresses are 32-bit IPv4 values in network byte
// order, as the callers store and compare them.
#include "platform/stream_socket.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace kvn {

// Any local address, for a listener.
inline constexpr uint32_t kAnyAddress = 0;
// The system's largest listen backlog. Every listener of the server uses it:
// a full accept queue makes the kernel drop new handshakes, and a client
// then tries again only after 1, 3, 7 and 15 s.
inline constexpr int kMaxListenBacklog = SOMAXCONN;

class TcpSocket : public StreamSocket {
public:
    // Makes an unconnected stream socket. 0 or an errno.
    int Create();

    // Tries whether port is free: binds a fresh socket without address
    // reuse and closes it again. 0 or the errno of the failing step.
    static int ProbeBind(uint32_t address, int port);

    // Makes a listening socket with address reuse on, bound to address and
    // port, with the given backlog. 0 or an errno.
    int Listen(uint32_t address, int port, int backlog = kMaxListenBacklog);
    // The port the socket is bound to (host order), 0 when none.
    int LocalPort() const;

    // Connects the socket made by Create() to address:port, waiting at most
    // timeoutMs; a cancel ends the wait (ECANCELED), the limit ETIMEDOUT.
    int Connect(uint32_t address, int port, int timeoutMs);

    // Takes the next connection; the wait ends on a cancel (ECANCELED).
    // *peerAddress receives the peer's address. 0 or an errno.
    int Accept(std::unique_ptr<TcpSocket>* accepted, uint32_t* peerAddress);
    // Takes a connection already waiting in the queue, without waiting and
    // whatever a cancel says (a listener draining its queue at a stop):
    // EAGAIN when none waits. 0 or an errno.
    int AcceptWaiting(std::unique_ptr<TcpSocket>* accepted, uint32_t* peerAddress);

    // Keep-alive for this socket only: whether it is on, and switching it
    // on with the idle time before the first probe, the time between probes
    // and the number of unanswered probes that end the connection.
    int GetKeepAlive(bool* on) const;
    int SetKeepAlive(bool on);
    int SetKeepAliveTimes(int idleMs, int intervalMs, int probes);

    // Whether small writes go out at once (no coalescing while an earlier
    // segment is unacknowledged), for this socket only. 0 or an errno.
    int GetNoDelay(bool* on) const;
    int SetNoDelay(bool on);

private:
    // One accept4 on the listening socket. 0 or an errno.
    int TakeConnection(std::unique_ptr<TcpSocket>* accepted, uint32_t* peerAddress);
};

// The dotted text of an address ("" when it cannot be formed).
std::string FormatIPv4(uint32_t address);
// A dotted address to its value without any lookup; false when text is not
// one.
bool ParseIPv4(const std::string& text, uint32_t* address);
// A sender address or prefix as a list of allowed senders writes it: an
// IPv4 or IPv6 address, optionally followed by "/" and how many leading bits
// count ("10.1.2.0/24", "fd00::/64"; without one the whole address). Kept in
// the IPv6 form, an IPv4 one as its mapped address (::ffff:a.b.c.d, its
// bits + 96).
struct AddressPrefix {
    std::array<uint8_t, 16> bytes{};
    int bits = 0;
};
// False when text is not such an address or prefix.
bool ParseAddressPrefix(const std::string& text, AddressPrefix* prefix);
// Whether the IPv4 address (network order) lies within prefix.
bool PrefixHolds(const AddressPrefix& prefix, uint32_t address);

// A host name or dotted address to its first IPv4 address; 0 or an errno-
// like code (EAI_* values are turned into ENOENT or EAGAIN).
int ResolveIPv4(const std::string& host, uint32_t* address);
// The machine's host name. 0 or an errno.
int LocalHostName(std::string* name);

} // namespace kvn
