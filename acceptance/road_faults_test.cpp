// Faults on a running kvserver while a client watches the Message Collector
// and receives, in order and without a gap, every line a sender feeds it:
// a client that sends garbage is disconnected; one that stops inside a
// header is dropped after the read timeout; one that disconnects during a
// flood of updates is released and the flood goes on to the watcher; and
// `exit` typed into the telnet VT session ends the host's shell, so bound
// clients are told of the disconnect and see a blank screen.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "host/collector/mc_test_support.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace acceptance {
namespace {

// A raw TCP connection to the client port.
class RawSocket {
public:
    explicit RawSocket(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Send(const std::string& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads (and drops) until the server closes; false after the limit.
    bool WaitClosed(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return true;
        }
    }
    // Reads until at least count bytes came (bounded).
    bool ReadAtLeast(size_t count)
    {
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got < count && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return got >= count;
    }

private:
    int m_fd = -1;
};

// Feeds numbered lines to the Message Collector, one connection a line (one
// receive is one message), paced or as fast as it can.
class Sender {
public:
    explicit Sender(int port) : m_port(port) {}
    ~Sender() { Stop(); }
    void StartPaced(std::chrono::milliseconds gap)
    {
        m_thread = std::thread([this, gap] {
            while (!m_stop.load()) {
                Send();
                std::this_thread::sleep_for(gap);
            }
        });
    }
    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    // A flood: count lines, one every gap (200 updates a second at 5 ms).
    void Flood(int count, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
    {
        for (int i = 0; i < count; ++i) {
            Send();
            std::this_thread::sleep_for(gap);
        }
    }
    int Sent() const { return m_sent.load(); }

private:
    void Send()
    {
        std::lock_guard lock(m_mutex);
        char line[16];
        std::snprintf(line, sizeof line, "SEQ%05d", m_sent.load() + 1);
        auto socket = mctest::Connect(m_port);
        mctest::SendAll(*socket, line);
        socket->Close();
        ++m_sent;
    }
    int m_port;
    std::mutex m_mutex;
    std::atomic<int> m_sent{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The numbers of the SEQ lines a screen shows, top to bottom.
std::vector<int> Numbers(const std::string& screen)
{
    std::vector<int> numbers;
    for (size_t at = screen.find("SEQ"); at != std::string::npos; at = screen.find("SEQ", at + 3)) {
        if (at + 8 > screen.size())
            break;
        const std::string digits = screen.substr(at + 3, 5);
        if (digits.find_first_not_of("0123456789") == std::string::npos)
            numbers.push_back(std::stoi(digits));
    }
    return numbers;
}

const char* const kOtherPassword = "0therPw";

TEST(FaultsRoad, BadClientsAndAHostThatEndsWhileAWatcherMissesNoLine)
{
    for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
        if (!HavePeer(program))
            GTEST_SKIP() << program << " is installed by scripts/install-deps";
    KvserverRig rig;
    Telnetd telnetd(rig.Base());
    ASSERT_TRUE(telnetd.WaitListening());
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddHost(TelnetVtHost("UNIX1", telnetd.Port()))) << rig.Error();
    // One user a client (a user logs on once at a time).
    for (const char* user : {"LEAVER", "BINDER"})
        ASSERT_TRUE(rig.AddUser(user, kOtherPassword)) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();
    ASSERT_TRUE(rig.WaitForLog("Message Collector Log Initialization", std::chrono::seconds(30), "msgclect.log"));

    // The watcher, read on a thread of its own: each SEQ line's first
    // appearance, in order.
    auto watcher = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(watcher);
    ASSERT_EQ(watcher->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    const uint32_t collector = watcher->SessionHandle(kvn::kStarterCollectorSession);
    ASSERT_NE(collector, 0u);
    ASSERT_TRUE(watcher->Select(collector)) << rig.Tail();
    std::mutex seenLock;
    std::vector<int> seen; // first appearances
    std::atomic<int> expected{-1};
    std::thread watching([&] {
        std::set<int> known;
        watcher->WaitScreen(
            collector,
            [&](const std::string& screen) {
                // Lines new in one update arrive together (the collector's
                // screen wraps, so their rows do not tell their order).
                std::vector<int> fresh;
                for (int n : Numbers(screen))
                    if (known.insert(n).second)
                        fresh.push_back(n);
                std::sort(fresh.begin(), fresh.end());
                std::lock_guard lock(seenLock);
                seen.insert(seen.end(), fresh.begin(), fresh.end());
                return expected.load() > 0 && known.size() >= static_cast<size_t>(expected.load()) &&
                       known.count(expected.load()) != 0;
            },
            std::chrono::seconds(150));
    });
    // A failed step still ends the watcher before the test returns.
    struct Joiner {
        std::thread& thread;
        AcpOperator& client;
        ~Joiner()
        {
            if (thread.joinable()) {
                client.Client().Device().CancelBlocking();
                thread.join();
            }
        }
    } joiner{watching, *watcher};
    Sender sender(rig.CollectorPort());
    sender.StartPaced(std::chrono::milliseconds(100));

    // A client that stops after 10 header bytes: dropped 20 to 30 s later.
    RawSocket stalled(rig.ClientPort());
    ASSERT_TRUE(stalled.ReadAtLeast(24)) << "no CONNECTREADY";
    ASSERT_TRUE(stalled.Send(std::string("\x00\x00\x00\x00\x04\x24\x00\x00\x40\x00", 10)));
    const auto stalledAt = std::chrono::steady_clock::now();

    // A client that sends garbage is disconnected.
    {
        RawSocket garbage(rig.ClientPort());
        ASSERT_TRUE(garbage.ReadAtLeast(24));
        ASSERT_TRUE(garbage.Send(std::string(64, '\xEE')));
        EXPECT_TRUE(garbage.WaitClosed(std::chrono::seconds(30))) << rig.Tail();
    }

    // A client that leaves during a flood is released; the flood goes on.
    {
        const size_t handlersGone = rig.CountInLog("Deleting ClientCommHandler object");
        auto leaving = AcpOperator::Connect(rig.ClientPort());
        ASSERT_TRUE(leaving);
        ASSERT_EQ(leaving->LogOn("LEAVER", kOtherPassword), 1) << rig.Tail();
        ASSERT_TRUE(leaving->Select(leaving->SessionHandle(kvn::kStarterCollectorSession)));
        // Paced so that no more than a screen's rows pass while the session
        // lets the leaving client go (it sends no update meanwhile; lines
        // that scroll through then are never shown to anybody).
        std::thread flood([&] { sender.Flood(200, std::chrono::milliseconds(5)); });
        ASSERT_TRUE(leaving->WaitScreen(collector, [](const std::string& s) { return !Numbers(s).empty(); }));
        leaving.reset(); // the socket closes in the middle of the flood
        flood.join();
        EXPECT_TRUE(Eventually([&] { return rig.CountInLog("Deleting ClientCommHandler object") > handlersGone; }))
            << rig.Tail();
    }

    // `exit` in the telnet VT session ends telnetd's shell: the host closes.
    {
        auto bound = AcpOperator::Connect(rig.ClientPort());
        ASSERT_TRUE(bound);
        ASSERT_EQ(bound->LogOn("BINDER", kOtherPassword), 1) << rig.Tail();
        const uint32_t unix1 = bound->SessionHandle("UNIX1");
        ASSERT_NE(unix1, 0u);
        ASSERT_TRUE(bound->Select(unix1)) << rig.Tail();
        ASSERT_TRUE(bound->WaitScreen(unix1, [](const std::string& s) { return s.find_first_of("$#") != std::string::npos; }))
            << bound->Screen(unix1) << rig.Tail();
        ASSERT_TRUE(bound->Type(unix1, "exit"));
        ASSERT_TRUE(bound->Key(unix1, 0x0D));
        bool told = false;
        svrcomtest::AcpReceived operation;
        while (!told && bound->WaitFor(ACP_MESSAGE_TELNETOPERATION, &operation))
            told = operation.U32(24) == KV_TELNET_DISCONNECT;
        EXPECT_TRUE(told) << rig.Tail();
        EXPECT_TRUE(bound->WaitScreen(unix1, [](const std::string& s) {
            return !s.empty() && s.find_first_not_of(' ') == std::string::npos;
        })) << bound->Screen(unix1);
        EXPECT_TRUE(rig.WaitForLog("Device read error on Telnet host socket. Disconnect in progress...")) << rig.Tail();
    }

    // The stalled client's end.
    EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(60))) << rig.Tail();
    const auto stalledFor = std::chrono::steady_clock::now() - stalledAt;
    EXPECT_GE(stalledFor, std::chrono::seconds(19));
    EXPECT_LE(stalledFor, std::chrono::seconds(45));

    // One more line after the count is known, so the watcher looks again.
    sender.Stop();
    expected.store(sender.Sent() + 1);
    sender.Flood(1);
    watching.join();
    {
        std::lock_guard lock(seenLock);
        std::vector<int> all(static_cast<size_t>(sender.Sent()));
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = static_cast<int>(i) + 1;
        std::string missing;
        std::set<int> known(seen.begin(), seen.end());
        for (int n : all)
            if (!known.count(n) && missing.size() < 400)
                missing += std::to_string(n) + " ";
        // Every line reached the watcher's screen. Their order is the
        // collector's (checked on its log below): a screen that wraps, sent
        // as deltas of cell ranges, shows a burst's rows in no set order.
        std::vector<int> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, all) << seen.size() << " of " << all.size() << " seen; missing: " << missing;
    }

    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    const std::string log = rig.Tail();
    EXPECT_EQ(rig.CountInLog("Bad header detected. Initiating CommHandler shutdown"), 1u) << log;
    EXPECT_EQ(rig.CountInLog("Client read operation from "), 1u) << log;
    EXPECT_EQ(rig.CountInLog("Device read error on Telnet host socket. Disconnect in progress..."), 1u) << log;
    // The collector's log holds every line once, in order.
    const std::vector<int> logged = Numbers(rig.Log("msgclect.log"));
    EXPECT_EQ(logged.size(), static_cast<size_t>(sender.Sent()));
    EXPECT_TRUE(std::is_sorted(logged.begin(), logged.end()));
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kOtherPassword}), std::vector<std::string>{});
}

} // namespace
} // namespace acceptance
