/*
 * Checks the TCP socket wrapper against the options the kernel reports, and the conversion of
 * errno values into portable error numbers. The socket tests use a subclass that runs getsockopt
 * on the wrapped descriptor, so they compare the kernel's own state with what was asked for. The
 * conversion test needs no socket and walks a table of errno, domain and expected number.
 */
#include "platform/sys_error.h"
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A socket whose descriptor the test may look at.
struct InspectableSocket : kvn::TcpSocket {
    int Option(int level, int name) const
    {
        // A failed getsockopt also gives -1, a value no test expects, so it shows up as a
        // mismatch.
        int value = -1;
        socklen_t len = sizeof value;
        return ::getsockopt(Fd(), level, name, &value, &len) == 0 ? value : -1;
    }
};

TEST(TcpSocket, KeepAliveTimesAreSetOnTheSocketInSeconds)
{
    InspectableSocket socket;
    ASSERT_EQ(socket.Create(), 0);
    bool on = true;
    ASSERT_EQ(socket.GetKeepAlive(&on), 0);
    EXPECT_FALSE(on);
    // The two times go in as milliseconds and the kernel keeps seconds: 10000 reads back as 10 and
    // 1000 as 1, while the probe count 5 is unchanged.
    ASSERT_EQ(socket.SetKeepAliveTimes(10000, 1000, 5), 0);
    ASSERT_EQ(socket.SetKeepAlive(true), 0);
    ASSERT_EQ(socket.GetKeepAlive(&on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(socket.Option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(socket.Option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(socket.Option(IPPROTO_TCP, TCP_KEEPCNT), 5);
}

TEST(TcpSocket, ListenerReusesAddress)
{
    InspectableSocket listener;
    uint32_t loopback = 0;
    ASSERT_TRUE(kvn::ParseIPv4("127.0.0.1", &loopback));
    // Port 0 lets the kernel pick a free port, which LocalPort() then has to report.
    ASSERT_EQ(listener.Listen(loopback, 0, 5), 0);
    EXPECT_GT(listener.LocalPort(), 0);
    EXPECT_EQ(listener.Option(SOL_SOCKET, SO_REUSEADDR), 1);
    // The listener is still open here, so a second bind to its port must fail.
    EXPECT_EQ(kvn::TcpSocket::ProbeBind(loopback, listener.LocalPort()), EADDRINUSE);
    EXPECT_EQ(kvn::FormatIPv4(loopback), "127.0.0.1");
    uint32_t parsed = 0;
    EXPECT_FALSE(kvn::ParseIPv4("localhost", &parsed));
}

TEST(SysError, ErrnoToPortableNumbers)
{
    // The domain is part of the key: ECONNREFUSED gives 2 for Pipe but 10061 for Socket.
    struct Case {
        int err;
        kvn::ErrnoDomain domain;
        int expected;
    } cases[] = {
        {0, kvn::ErrnoDomain::Pipe, 0},
        {ENOENT, kvn::ErrnoDomain::Pipe, 2},
        {ECONNREFUSED, kvn::ErrnoDomain::Pipe, 2},
        {EACCES, kvn::ErrnoDomain::Pipe, 5},
        {EPIPE, kvn::ErrnoDomain::Pipe, 109},
        {ECONNRESET, kvn::ErrnoDomain::Pipe, 109},
        {EAGAIN, kvn::ErrnoDomain::Pipe, 231},
        {ENOMEM, kvn::ErrnoDomain::Pipe, 1450},
        {EINTR, kvn::ErrnoDomain::Socket, 10004},
        {EINPROGRESS, kvn::ErrnoDomain::Socket, 10036},
        {EADDRINUSE, kvn::ErrnoDomain::Socket, 10048},
        {EISCONN, kvn::ErrnoDomain::Socket, 10056},
        {ETIMEDOUT, kvn::ErrnoDomain::Socket, 10060},
        {ECONNREFUSED, kvn::ErrnoDomain::Socket, 10061},
        {ECANCELED, kvn::ErrnoDomain::Socket, 995},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(kvn::SysErrorFromErrno(c.err, c.domain), c.expected);
    }
}

} // namespace
