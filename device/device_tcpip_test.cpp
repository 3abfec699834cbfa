#include "device/device_tcpip.h"
#include "device/device_test_util.h"
#include "platform/poller.h"
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

uint32_t Loopback()
{
    uint32_t address = 0;
    kvn::ParseIPv4("127.0.0.1", &address);
    return address;
}

class DeviceTcpipTest : public ::testing::Test {
protected:
    // A listener on an ephemeral loopback port, open.
    std::unique_ptr<CDeviceTcpip> Listen()
    {
        auto server = std::make_unique<CDeviceTcpip>();
        server->SetListenAddress(Loopback());
        EXPECT_TRUE(server->SetConfig(DEVICE_MODE_SERVER, 0, nullptr));
        EXPECT_TRUE(server->Init());
        EXPECT_TRUE(server->Open()) << server->m_nLastError;
        return server;
    }
    std::unique_ptr<CDeviceTcpip> Call(int port, bool connect = true)
    {
        auto client = std::make_unique<CDeviceTcpip>();
        EXPECT_TRUE(client->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1"));
        EXPECT_TRUE(client->Init());
        EXPECT_TRUE(client->Open());
        if (connect) {
            EXPECT_TRUE(client->Connect()) << client->m_nLastError;
        }
        return client;
    }

    devtest::LogCapture m_log;
};

TEST_F(DeviceTcpipTest, SetConfigRules)
{
    CDeviceTcpip device;
    EXPECT_TRUE(device.SetConfig(DEVICE_MODE_CLIENT, 23, "host1"));
    EXPECT_EQ(device.GetMode(), DEVICE_MODE_CLIENT);
    EXPECT_EQ(device.GetPort(), 23);
    EXPECT_EQ(device.GetHost(), "host1");
    EXPECT_FALSE(device.SetConfig(0));
    EXPECT_FALSE(device.SetConfig(DEVICE_MODE_ACCEPTED, 99, "x"));
    EXPECT_EQ(device.GetPort(), 23);
    EXPECT_TRUE(device.SetConfig(DEVICE_MODE_SERVER, 0, nullptr)); // keeps the port
    EXPECT_EQ(device.GetPort(), 23);
    EXPECT_FALSE(device.SetConfig("host2")); // host only in client mode
    EXPECT_EQ(device.GetHost(), "host1");
    EXPECT_TRUE(device.SetConfig(1090));
    EXPECT_EQ(device.GetPort(), 1090);
}

TEST_F(DeviceTcpipTest, ConvertIpAddress)
{
    const uint8_t expected[4] = {10, 1, 2, 3};
    const uint32_t value = CDeviceTcpip::ConvertIpAddress("10.1.2.3");
    EXPECT_EQ(std::memcmp(&value, expected, 4), 0); // network order
    EXPECT_EQ(CDeviceTcpip::ConvertIpAddress("localhost"), Loopback());
    EXPECT_EQ(CDeviceTcpip::ConvertIpAddress(std::string(127, '1')), 0u);
    EXPECT_EQ(CDeviceTcpip::ConvertIpAddress(std::string(128, 'a')), 0u);
}

TEST_F(DeviceTcpipTest, InstanceCountAndSocketLayerLifetime)
{
    const int before = CDeviceTcpip::GetInstanceCount();
    {
        auto first = std::make_unique<CDeviceTcpip>();
        auto second = std::make_unique<CDeviceTcpip>();
        EXPECT_EQ(CDeviceTcpip::GetInstanceCount(), before + 2);
        EXPECT_TRUE(first->Init());
        EXPECT_TRUE(CDeviceTcpip::IsStarted());
        EXPECT_TRUE(second->Init());
        EXPECT_TRUE(m_log.Contains("Winsock already initialized. Skipping"));
        std::string name, address;
        EXPECT_TRUE(first->GetLocalHostNameAddr(&name, &address));
        EXPECT_FALSE(name.empty());
        EXPECT_FALSE(address.empty());
        first.reset();
        EXPECT_TRUE(CDeviceTcpip::IsStarted()); // the second device still holds it
    }
    EXPECT_EQ(CDeviceTcpip::GetInstanceCount(), before);
    if (before == 0) {
        EXPECT_FALSE(CDeviceTcpip::IsStarted());
        EXPECT_TRUE(m_log.Contains("WSACleanup called. WinSock cleanup successful"));
    }
    EXPECT_TRUE(m_log.Contains("Constructing CDeviceTcpip 0x"));
    EXPECT_TRUE(m_log.Contains("CDeviceTcpip count at exit: "));
}

TEST_F(DeviceTcpipTest, AcceptConnectReadWriteAndPeerClose)
{
    auto server = Listen();
    const int port = server->GetLocalPort();
    ASSERT_GT(port, 0);
    auto client = Call(port);
    std::string peer;
    auto accepted = server->Accept(&peer);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(accepted->GetMode(), DEVICE_MODE_ACCEPTED);
    EXPECT_EQ(accepted->GetConnectedIpAddress(), Loopback());
    std::string text;
    EXPECT_TRUE(accepted->GetConnectedIpAddress(&text));
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_TRUE(accepted->SetConfigKeepAlive(true));
    EXPECT_TRUE(accepted->SetConfigKeepAlive(false));
    EXPECT_TRUE(m_log.Contains("SO_KEEPALIVE option already activated. Skipping"));

    EXPECT_EQ(client->Write("hello", 5), 5u);
    char buffer[16];
    size_t got = 0;
    while (got < 5) {
        const size_t n = accepted->Read(buffer + got, sizeof buffer - got);
        ASSERT_GT(n, 0u);
        got += n;
    }
    EXPECT_EQ(std::string(buffer, 5), "hello");

    client->Close();
    EXPECT_EQ(accepted->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(accepted->m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
}

TEST_F(DeviceTcpipTest, RefusedConnect)
{
    int port = 0;
    {
        auto probe = Listen(); // learn a free port, then give it back
        port = probe->GetLocalPort();
    }
    auto client = Call(port, false);
    EXPECT_FALSE(client->Connect());
    EXPECT_EQ(client->m_nLastError, 10061);
}

TEST_F(DeviceTcpipTest, PortInUseIsLogged)
{
    auto server = Listen();
    CDeviceTcpip second;
    second.SetListenAddress(Loopback());
    ASSERT_TRUE(second.SetConfig(DEVICE_MODE_SERVER, server->GetLocalPort(), nullptr));
    EXPECT_FALSE(second.Open()); // a live listener keeps the port here
    EXPECT_EQ(second.m_nLastError, 10048);
    EXPECT_TRUE(m_log.Contains("in use by another process. Results unpredictable"));
}

// Senders that connect once per message arrive faster than one accepting
// thread takes them. The listener's queue holds them all: with a short queue
// the kernel drops the handshake and the connect stalls for a second or more
// (here it would run into the 5 s limit).
TEST_F(DeviceTcpipTest, ListenQueueHoldsManyConnectionsNotYetAccepted)
{
    auto server = Listen();
    std::vector<std::unique_ptr<kvn::TcpSocket>> waiting;
    for (int i = 0; i < 64; ++i) {
        auto client = std::make_unique<kvn::TcpSocket>();
        ASSERT_EQ(client->Create(), 0);
        ASSERT_EQ(client->Connect(Loopback(), server->GetLocalPort(), 5000), 0) << "connection " << i;
        waiting.push_back(std::move(client));
    }
    // Every one of them is then handed out in turn.
    for (size_t i = 0; i < waiting.size(); ++i)
        ASSERT_NE(server->Accept(), nullptr) << "connection " << i;
}

TEST_F(DeviceTcpipTest, CancelReleasesReadAndLasts)
{
    auto server = Listen();
    auto client = Call(server->GetLocalPort());
    auto accepted = server->Accept();
    ASSERT_NE(accepted, nullptr);

    char buffer[16];
    EXPECT_FALSE(devtest::CancelWhileBlocked(*accepted, [&] { return accepted->Read(buffer, sizeof buffer) > 0; }));
    EXPECT_EQ(accepted->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    EXPECT_TRUE(accepted->IsOpen()); // the state stays until Close

    EXPECT_TRUE(accepted->CancelBlocking());
    EXPECT_TRUE(m_log.Contains("CancelBlocking already set for CDeviceTcpip"));
    for (int op = 0; op < 3; ++op) {
        SCOPED_TRACE(op);
        accepted->m_nLastError = 0;
        const bool failed = op == 0 ? accepted->Read(buffer, 1) == 0
                          : op == 1 ? accepted->Write("x", 1) == 0
                                    : !accepted->SetConfigKeepAlive(true);
        EXPECT_TRUE(failed);
        EXPECT_EQ(accepted->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    }
    // The peer sees the connection end.
    EXPECT_EQ(client->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(client->m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
}

TEST_F(DeviceTcpipTest, CancelReleasesAccept)
{
    auto server = Listen();
    EXPECT_FALSE(devtest::CancelWhileBlocked(*server, [&] { return server->Accept() != nullptr; }));
    EXPECT_EQ(server->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
    EXPECT_FALSE(server->Init());
    EXPECT_EQ(server->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
}

TEST_F(DeviceTcpipTest, CancelReleasesConnect)
{
    // A listener that never accepts and whose queue holds one connection:
    // the next connect stays pending.
    kvn::TcpSocket listener;
    ASSERT_EQ(listener.Listen(Loopback(), 0, 0), 0);
    auto filler = Call(listener.LocalPort());
    auto client = Call(listener.LocalPort(), false);
    if (devtest::CancelWhileBlocked(*client, [&] { return client->Connect(); }))
        GTEST_SKIP() << "this system completed the connect although the listen queue was full";
    EXPECT_EQ(client->m_nLastError, KV_DEVICE_CANCEL_BLOCKING);
}

TEST_F(DeviceTcpipTest, CancelWithoutSocketLeavesFlagClear)
{
    CDeviceTcpip device;
    ASSERT_TRUE(device.SetConfig(DEVICE_MODE_CLIENT, 23, "127.0.0.1"));
    EXPECT_TRUE(device.CancelBlocking());
    EXPECT_TRUE(m_log.Contains("socket INVALID_SOCKET"));
    EXPECT_TRUE(device.Open()); // no cancel in effect
}

} // namespace

namespace {

class DeviceTcpipShutdownTest : public DeviceTcpipTest {};

// An operator's disconnect: the shut-down wakes the blocked reader, the
// device is not cancelled, and after Close the same device opens a fresh
// socket and connects again.
TEST_F(DeviceTcpipShutdownTest, ShutdownConnectionWakesTheReaderAndTheDeviceConnectsAgain)
{
    auto server = Listen();
    auto client = Call(server->GetLocalPort());
    auto first = server->Accept();
    ASSERT_NE(first, nullptr);

    char buffer[16];
    size_t got = 1;
    devtest::BlockingCall blocked([&] { got = client->Read(buffer, sizeof buffer); });
    ASSERT_TRUE(blocked.WaitStarted());
    EXPECT_TRUE(client->ShutdownConnection());
    blocked.Join();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(client->m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
    EXPECT_EQ(first->Read(buffer, sizeof buffer), 0u); // the host sees the end
    EXPECT_TRUE(client->Close());
    EXPECT_FALSE(client->ShutdownConnection()); // nothing left to shut down

    ASSERT_TRUE(client->Open());
    ASSERT_TRUE(client->Connect()) << client->m_nLastError;
    auto second = server->Accept();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(client->Write("ok", 2), 2u);
    ASSERT_EQ(second->Read(buffer, sizeof buffer), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ok");
}

// A connect that cannot complete (the listen queue is full) ends at the
// limit with 10060 (timed out).
TEST_F(DeviceTcpipShutdownTest, ConnectEndsAtItsLimit)
{
    kvn::TcpSocket listener;
    ASSERT_EQ(listener.Listen(Loopback(), 0, 0), 0);
    auto filler = Call(listener.LocalPort());
    auto client = Call(listener.LocalPort(), false);
    if (client->Connect(300))
        GTEST_SKIP() << "this system completed the connect although the listen queue was full";
    EXPECT_EQ(client->m_nLastError, 10060);
}

// True when this process may give a child a host name of its own.
bool CanUseOwnHostName()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::unshare(CLONE_NEWUTS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On a machine whose own name does not resolve, listeners and clients
// still work: the failed lookup is a warning, once.
TEST(DeviceTcpipHostName, ANameThatDoesNotResolveLeavesListenersAndClientsWorking)
{
    if (!CanUseOwnHostName())
        GTEST_SKIP() << "needs the right to a host name of its own (a UTS namespace)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // An empty label: no lookup of this name can ever succeed.
            const char name[] = "kvn..nowhere";
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name, sizeof name - 1) != 0)
                std::exit(2);
            devtest::LogCapture log;
            CDeviceTcpip server;
            server.SetListenAddress(Loopback());
            CDeviceTcpip client;
            if (!server.SetConfig(DEVICE_MODE_SERVER, 0, nullptr) || !server.Init() || !server.Open())
                std::exit(3);
            if (!client.SetConfig(DEVICE_MODE_CLIENT, server.GetLocalPort(), "127.0.0.1") || !client.Init() ||
                !client.Open() || !client.Connect())
                std::exit(4);
            std::unique_ptr<CDeviceTcpip> accepted = server.Accept();
            if (!accepted || client.Write("x", 1) != 1)
                std::exit(5);
            const std::string text = log.Text();
            const std::string warning = "The local host name kvn..nowhere does not resolve";
            const size_t first = text.find(warning);
            std::exit(first != std::string::npos && text.find(warning, first + 1) == std::string::npos ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// An accepted connection in non-blocking mode on a poller, and its client.
class DeviceTcpipNonBlockingTest : public DeviceTcpipTest {
protected:
    void SetUp() override
    {
        m_server = Listen();
        m_client = Call(m_server->GetLocalPort());
        m_accepted = m_server->Accept();
        ASSERT_NE(m_accepted, nullptr);
        ASSERT_TRUE(m_accepted->SetNonBlocking(true)) << m_accepted->m_nLastError;
        EXPECT_TRUE(m_accepted->IsNonBlocking());
        ASSERT_NE(m_poller, nullptr);
        ASSERT_EQ(m_poller->Add(m_accepted->GetFd(), kvn::kPollReadable, 1), 0);
    }

    std::unique_ptr<kvn::Poller> m_poller = kvn::MakePoller();
    std::unique_ptr<CDeviceTcpip> m_server, m_client, m_accepted;
};

TEST_F(DeviceTcpipNonBlockingTest, ReadsTellWouldBlockDataAndThePeersClose)
{
    char buffer[16];
    DeviceIoResult r = m_accepted->TryRead(buffer, sizeof buffer);
    EXPECT_EQ(r.status, DeviceIo::WouldBlock);
    EXPECT_EQ(r.error, KV_DEVICE_NO_DATA);
    // Read does not wait in non-blocking mode either.
    devtest::ExpectNoWait(*m_accepted, [&] { EXPECT_EQ(m_accepted->Read(buffer, sizeof buffer), 0u); });
    EXPECT_EQ(m_accepted->m_nLastError, KV_DEVICE_NO_DATA);

    ASSERT_EQ(m_client->Write("hello", 5), 5u);
    ASSERT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollReadable), 0u) << "readable";
    r = m_accepted->TryRead(buffer, sizeof buffer);
    ASSERT_EQ(r.status, DeviceIo::Done);
    EXPECT_EQ(std::string(buffer, r.bytes), "hello");

    m_client->Close();
    EXPECT_NE(devtest::PollFor(*m_poller, 1, kvn::kPollHangUp), 0u) << "the peer's close";
    r = m_accepted->TryRead(buffer, sizeof buffer);
    EXPECT_EQ(r.status, DeviceIo::Closed);
    EXPECT_EQ(m_accepted->m_nLastError, KV_DEVICE_CONNECTION_CLOSED);
}

TEST_F(DeviceTcpipNonBlockingTest, AWriteStopsWhenTheSocketIsFullAndGoesOnWhenThePeerReads)
{
    ASSERT_EQ(m_poller->Modify(m_accepted->GetFd(), kvn::kPollWritable), 0);
    // Write does not wait either: once the socket is full it takes nothing
    // (TCP may grow its buffer after a write would have blocked: fill again).
    std::vector<char> block(65536, 'x');
    size_t sent = 0;
    for (size_t took = 1; took > 0 && sent < (256u << 20); sent += took) {
        sent += devtest::FillUntilWouldBlock(*m_accepted, 65536, 65536);
        devtest::ExpectNoWait(*m_accepted, [&] { took = m_accepted->Write(block.data(), block.size()); });
    }
    EXPECT_EQ(m_accepted->m_nLastError, KV_DEVICE_NO_DATA);

    // The client reads (blocking) what the poller's side wrote.
    size_t taken = 0;
    const uint32_t events = devtest::PollFor(*m_poller, 1, kvn::kPollWritable, [&] {
        for (size_t n = 1; taken < sent && n > 0; taken += n)
            n = m_client->Read(block.data(), block.size());
    });
    EXPECT_NE(events, 0u) << "writable after the peer took " << taken << " of " << sent;
    EXPECT_EQ(m_accepted->TryWrite("y", 1).status, DeviceIo::Done);
}

// What ends a connection on a poller's thread, from the thread itself or
// another: the poller is told (but of a Close, which the owner does after
// Remove), and the calls after it say so.
TEST_F(DeviceTcpipNonBlockingTest, ShutdownCancelAndCloseEndNonBlockingCalls)
{
    struct Case {
        const char* name;
        std::function<void(CDeviceTcpip&)> end;
        DeviceIo status;
        int lastError;
    };
    const Case cases[] = {
        {"ShutdownConnection", [](CDeviceTcpip& d) { EXPECT_TRUE(d.ShutdownConnection()); }, DeviceIo::Closed,
         KV_DEVICE_CONNECTION_CLOSED},
        {"CancelBlocking", [](CDeviceTcpip& d) { EXPECT_TRUE(d.CancelBlocking()); }, DeviceIo::Cancelled,
         KV_DEVICE_CANCEL_BLOCKING},
        {"Close", [](CDeviceTcpip& d) { EXPECT_TRUE(d.Close()); }, DeviceIo::Closed, KV_DEVICE_CONNECTION_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Call(m_server->GetLocalPort());
        auto accepted = m_server->Accept();
        ASSERT_NE(accepted, nullptr);
        ASSERT_TRUE(accepted->SetNonBlocking(true));
        const int fd = accepted->GetFd();
        ASSERT_EQ(m_poller->Add(fd, kvn::kPollReadable, 2), 0);
        const bool closing = std::string(c.name) == "Close";
        if (closing) {
            ASSERT_EQ(m_poller->Remove(fd), 0);
            c.end(*accepted);
            EXPECT_FALSE(accepted->IsNonBlocking()) << "a device opened again waits";
        } else {
            std::thread other([&] { c.end(*accepted); });
            other.join();
            EXPECT_NE(devtest::PollFor(*m_poller, 2, kvn::kPollHangUp), 0u);
            ASSERT_EQ(m_poller->Remove(fd), 0);
        }
        char buffer[8];
        DeviceIoResult r = accepted->TryRead(buffer, sizeof buffer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(accepted->m_nLastError, c.lastError);
        r = accepted->TryWrite("x", 1);
        EXPECT_TRUE(r.status == c.status || (!closing && r.status == DeviceIo::Closed))
            << static_cast<int>(r.status);
    }
}

TEST_F(DeviceTcpipNonBlockingTest, ModeRulesAndBackToWaitingForTheReaderThread)
{
    EXPECT_FALSE(m_server->SetNonBlocking(true));
    EXPECT_EQ(m_server->m_nLastError, KV_DEVICE_INVALID_PARAMETER);
    CDeviceTcpip unopened;
    EXPECT_FALSE(unopened.SetNonBlocking(true));
    EXPECT_EQ(unopened.m_nLastError, KV_DEVICE_CONNECTION_CLOSED);

    // Handed to a thread of its own, the connection waits again.
    ASSERT_EQ(m_poller->Remove(m_accepted->GetFd()), 0);
    ASSERT_TRUE(m_accepted->SetNonBlocking(false));
    char buffer[8];
    size_t got = 0;
    devtest::BlockingCall reader([&] { got = m_accepted->Read(buffer, sizeof buffer); });
    ASSERT_TRUE(reader.WaitStarted());
    ASSERT_EQ(m_client->Write("abc", 3), 3u);
    reader.Join();
    EXPECT_EQ(got, 3u);
}

} // namespace
