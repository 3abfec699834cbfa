// The attack road: every attack on the bounds of an installed kvserver at
// once, while an operator logs on and watches the Message Collector.
//
//  - idle Message Collector connections (3,000 from 30 addresses, 100 each:
//    the collector keeps its bounds in all and per address);
//  - 8 addresses x 32 ACP connections on the client port that never log on
//    and are opened again as soon as the server closes one;
//  - idle peer links from an accepted peer address (500);
//  - idle connections on the local pipe (300: one account, so at most 32
//    of them wait, the rest are refused);
//  - one telnet connection that sends CR at the "ID ?" prompt and never
//    reads;
//  - one logged-on user without authority that sends messages naming its
//    own handle 4,000 times with a 16,000-byte text and never reads.
//
// Meanwhile an operator from an address of its own logs on, gets the
// session list, selects the Message Collector session and sees a line a
// sender connected before the attack sends from its own address. The
// server's threads stay under the bound its caps give; once the attackers
// have gone the server stops in order with no sanitizer report. The
// figures (logon time, peak threads and resident memory, load average) go
// to the test's output.
//
// Every count is a variable: KVN_ROAD_SCALE multiplies them all (10 for
// the closing figures), and KVN_ROAD_COLLECTOR, KVN_ROAD_ACP_ADDRESSES,
// KVN_ROAD_ACP_PER_ADDRESS, KVN_ROAD_PEER_LINKS, KVN_ROAD_PIPES and
// KVN_ROAD_SEND_MESSAGES set one each. The road raises its descriptor
// limit for its own sockets and skips when it may not.
//
// A second row floods the client and telnet ports with bare
// connect-and-close from 512 addresses while the administrator logs on
// (see its own comment).
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "config/peer_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "device/device_tcpip.h"
#include "platform/local_pipe.h"
#include "platform/tcp_socket.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace acceptance {
namespace {

constexpr const char* kOperatorPassword = "0perPass";
constexpr const char* kSenderPassword = "N0Rights";

// The server's default bounds, from which the thread bound is derived.
constexpr int kMaxPendingLogons = 256;   // MAX_PENDING_LOGONS
constexpr int kWaitingPerAddress = 32;   // MAX_PENDING_LOGONS_PER_ADDRESS
constexpr int kPeerLinksPerAddress = 64; // MAX_PEER_LINKS_PER_ADDRESS

int Scale()
{
    const char* n = std::getenv("KVN_ROAD_SCALE");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 1;
}

// A count of the road: its variable when set, else the default, scaled
// when it counts connections of one kind.
int Count(const char* variable, int byDefault, bool scaled = true)
{
    const char* n = std::getenv(variable);
    return n && std::atoi(n) > 0 ? std::atoi(n) : byDefault * (scaled ? Scale() : 1);
}

struct Counts {
    int collector = Count("KVN_ROAD_COLLECTOR", 3000);
    int collectorPerAddress = 100; // the collector's default bound per address
    int acpAddresses = Count("KVN_ROAD_ACP_ADDRESSES", 8);
    int acpPerAddress = Count("KVN_ROAD_ACP_PER_ADDRESS", 32, false);
    int peerLinks = Count("KVN_ROAD_PEER_LINKS", 500);
    int pipes = Count("KVN_ROAD_PIPES", 300);
    int sendMessages = Count("KVN_ROAD_SEND_MESSAGES", 600, false);

    // A pipe connection holds its socket and an event for its cancel.
    int Descriptors() const { return collector + acpAddresses * acpPerAddress + peerLinks + 2 * pipes + 200; }
    // The address of the collector's connection i: 127.0.1.1 onwards,
    // collectorPerAddress from each.
    uint32_t CollectorSource(int i) const;
};

// 127.0.<third>.<fourth> in network order.
uint32_t Loopback(int third, int fourth)
{
    return htonl((127u << 24) | (static_cast<uint32_t>(third) << 16) | static_cast<uint32_t>(fourth));
}

uint32_t Counts::CollectorSource(int i) const
{
    const int a = i / collectorPerAddress;
    return Loopback(1 + a / 250, 1 + a % 250);
}

// A blocking TCP connection from source to the port on 127.0.0.1; -1 when
// it failed. A small receive buffer makes a peer that never reads hold
// back the server's sends early.
int ConnectFrom(uint32_t source, int port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection (what it sent is dropped).
bool ClosedByServer(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        if (n < 0)
            return false;
    }
}

// Sockets the road holds, closed with it.
class Descriptors {
public:
    ~Descriptors() { CloseAll(); }
    void Add(int fd) { m_fds.push_back(fd); }
    size_t Size() const { return m_fds.size(); }
    const std::vector<int>& All() const { return m_fds; }
    size_t ClosedByServerCount() const
    {
        return static_cast<size_t>(std::count_if(m_fds.begin(), m_fds.end(), ClosedByServer));
    }
    void CloseAll()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

// The descriptor limit raised for the road's sockets (soft, and hard where
// the account may), and put back.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t wanted)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        if (m_saved.rlim_cur >= wanted)
            return;
        rlimit raised = m_saved;
        raised.rlim_cur = wanted;
        raised.rlim_max = std::max(m_saved.rlim_max, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && m_saved.rlim_max >= wanted) {
            raised.rlim_max = m_saved.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        m_bRaised = true;
    }
    ~DescriptorLimit()
    {
        if (m_bRaised)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool Enough(rlim_t wanted) const
    {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur >= wanted;
    }
    rlim_t Hard() const { return m_saved.rlim_max; }

private:
    rlimit m_saved{};
    bool m_bRaised = false;
};

// The server's threads and resident memory, read from /proc until stopped;
// the highest values seen.
class Sampler {
public:
    explicit Sampler(pid_t pid) : m_pid(pid)
    {
        m_thread = std::thread([this] {
            std::unique_lock guard(m_lock);
            while (!m_bStop) {
                guard.unlock();
                const ProcessCost cost = CostOf(m_pid);
                const double fds = OpenDescriptors(m_pid);
                guard.lock();
                m_peakThreads = std::max(m_peakThreads, cost.threads);
                m_peakRssKb = std::max(m_peakRssKb, cost.rssKb);
                m_peakFds = std::max(m_peakFds, fds);
                m_wake.wait_for(guard, std::chrono::milliseconds(50), [this] { return m_bStop; });
            }
        });
    }
    ~Sampler() { Stop(); }
    void Stop()
    {
        {
            std::lock_guard guard(m_lock);
            m_bStop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    double PeakThreads()
    {
        std::lock_guard guard(m_lock);
        return m_peakThreads;
    }
    double PeakRssKb()
    {
        std::lock_guard guard(m_lock);
        return m_peakRssKb;
    }
    double PeakDescriptors()
    {
        std::lock_guard guard(m_lock);
        return m_peakFds;
    }
    // The descriptors a process has open.
    static double OpenDescriptors(pid_t pid)
    {
        std::error_code ec;
        double n = 0;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

private:
    pid_t m_pid;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bStop = false;
    double m_peakThreads = 0;
    double m_peakRssKb = 0;
    double m_peakFds = 0;
    std::thread m_thread;
};

// Connections on the client port from several addresses that never log on;
// each one the server closes is opened again at once from its address.
class Reconnector {
public:
    Reconnector(int port, std::vector<uint32_t> sources, int perSource) : m_port(port)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (uint32_t source : sources)
            for (int i = 0; i < perSource; ++i)
                Open(source);
        m_thread = std::thread([this] { Run(); });
    }
    ~Reconnector() { Stop(); }
    void Stop()
    {
        m_bStop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        for (const auto& [fd, source] : m_open)
            ::close(fd);
        m_open.clear();
        if (m_epoll >= 0)
            ::close(m_epoll);
        m_epoll = -1;
    }
    // Connections opened again after the server closed them.
    long Reopened() const { return m_nReopened.load(); }

private:
    void Open(uint32_t source)
    {
        const int fd = ConnectFrom(source, m_port);
        if (fd < 0) {
            m_lost.push_back(source); // tried again on the next turn
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        m_open.emplace_back(fd, source);
    }
    void Run()
    {
        std::vector<epoll_event> events(256);
        while (!m_bStop.load()) {
            std::vector<uint32_t> lost;
            lost.swap(m_lost);
            for (uint32_t source : lost)
                Open(source);
            const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (!ClosedByServer(fd))
                    continue;
                const auto it =
                    std::find_if(m_open.begin(), m_open.end(), [fd](const auto& open) { return open.first == fd; });
                const uint32_t source = it->second;
                m_open.erase(it);
                ::close(fd);
                ++m_nReopened;
                Open(source);
            }
        }
    }

    int m_port;
    int m_epoll = -1;
    std::vector<std::pair<int, uint32_t>> m_open; // the run thread's, once it runs
    std::vector<uint32_t> m_lost;
    std::atomic<bool> m_bStop{false};
    std::atomic<long> m_nReopened{0};
    std::thread m_thread;
};

// Sends a buffer's bytes without blocking for good: waits for room in
// turns until all went, the peer closed or the road stops. False when the
// peer closed the connection.
bool SendAllUnlessStopped(int fd, const std::vector<uint8_t>& bytes, const std::atomic<bool>& stop)
{
    size_t sent = 0;
    while (sent < bytes.size() && !stop.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & (POLLERR | POLLHUP))
            return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            sent += static_cast<size_t>(n);
    }
    return true;
}

// A thread that sends the same bytes again and again (at most `times`) on a
// connection it never reads, until the server closes it or the road stops.
class Flooder {
public:
    Flooder(int fd, std::vector<uint8_t> bytes, long times) : m_fd(fd)
    {
        m_thread = std::thread([this, bytes = std::move(bytes), times] {
            for (long i = 0; i < times && !m_bStop.load(); ++i) {
                if (!SendAllUnlessStopped(m_fd, bytes, m_bStop)) {
                    m_bClosed.store(true);
                    return;
                }
                m_nSent.fetch_add(static_cast<long>(bytes.size()));
            }
        });
    }
    ~Flooder() { Stop(); }
    void Stop()
    {
        m_bStop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    bool ClosedByServer() const { return m_bClosed.load(); }
    long Sent() const { return m_nSent.load(); }

private:
    int m_fd;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bClosed{false};
    std::atomic<long> m_nSent{0};
    std::thread m_thread;
};

// A user in a group of its own that grants nothing.
bool AddUserWithoutAuthority(const KvserverRig& rig, const std::string& userId, const std::string& password)
{
    const std::string path = (rig.Base() / "config" / kvn::kUserConfigFileName).string();
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
    auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
    if (!users)
        return false;
    CGroupInfo group;
    group.m_strName = "NORIGHTS";
    group.m_lstMembers.push_back(userId);
    if (!users->AddGroup(group))
        return false;
    CUserInfo user;
    user.m_strUserId = userId;
    user.m_strPassword = password;
    user.m_strGroup = group.m_strName;
    users->AddUser(user);
    return kvn::SaveUserConfigFile(path, *users).ok();
}

// An ACP client whose connection comes from source.
std::unique_ptr<AcpOperator> OperatorFrom(uint32_t source, int port)
{
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
    if (!device->Init() || !device->Open())
        return nullptr;
    // A port of the address that an earlier run's connection still holds
    // in TIME_WAIT may be taken again.
    const int reuse = 1;
    ::setsockopt(device->GetSocket().Fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    if (::bind(device->GetSocket().Fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        !device->Connect())
        return nullptr;
    return std::make_unique<AcpOperator>(std::make_unique<svrcomtest::AcpTestClient>(std::move(device)));
}

// The sanitizer options the server is started with, ASan's quarantine of
// freed memory set small, and put back.
class SmallQuarantine {
public:
    SmallQuarantine()
    {
        const char* options = std::getenv("ASAN_OPTIONS");
        m_bHad = options != nullptr;
        m_saved = options ? options : "";
        const std::string small = m_saved + (m_saved.empty() ? "" : ":") + "quarantine_size_mb=16";
        ::setenv("ASAN_OPTIONS", small.c_str(), 1);
    }
    ~SmallQuarantine()
    {
        if (m_bHad)
            ::setenv("ASAN_OPTIONS", m_saved.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }

private:
    bool m_bHad = false;
    std::string m_saved;
};

std::string LoadAverage()
{
    std::string line;
    std::getline(std::ifstream("/proc/loadavg"), line);
    return line;
}

double PeakResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6));
    return 0;
}

TEST(AttackRoad, AnOperatorLogsOnAndWatchesTheCollectorWhileEveryBoundIsAttacked)
{
    const Counts counts;
    const rlim_t wanted = static_cast<rlim_t>(counts.Descriptors());
    DescriptorLimit limit(wanted);
    if (!limit.Enough(wanted))
        GTEST_SKIP() << "the descriptor limit (hard " << limit.Hard() << ") cannot be raised to " << wanted;

    // ASan's quarantine holds freed memory back: kept small, the resident
    // size shows what the server holds.
    const SmallQuarantine quarantine;

    KvserverRig rig;
    const int peerPort = kvntest::FreePort({rig.CollectorPort(), rig.ClientPort(), rig.TelnetPort()});
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddUser("OPERATOR", kOperatorPassword)) << rig.Error();
    ASSERT_TRUE(AddUserWithoutAuthority(rig, "SENDER", kSenderPassword));
    ASSERT_TRUE(EnablePeers(rig, peerPort));
    // The log level an installation has by default: the most detailed one
    // writes hundreds of lines for each connection the attack opens. The
    // telnet stranger that never reads is closed at the logon time-out.
    rig.WriteProfile("LOGON_TIMEOUT 20\n");
    {
        const fs::path profile = rig.Base() / "config" / "kvsvrprf.txt";
        std::string text = kvntest::ReadWholeFile(profile);
        const std::string most = "SERVER_LOG_TRACE_LEVEL STATE";
        ASSERT_NE(text.find(most), std::string::npos);
        text.replace(text.find(most), most.size(), "SERVER_LOG_TRACE_LEVEL TRACE");
        // And the strangers' budgets an installation has by default: the
        // road checks what they let through.
        const std::string budgets = "STRANGER_LOG_LINES 1000000\nSTRANGER_LOG_LINES_PER_ADDRESS 1000000\n";
        ASSERT_NE(text.find(budgets), std::string::npos);
        text.erase(text.find(budgets), budgets.size());
        std::ofstream(profile) << text;
    }
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();
    for (int port : {peerPort, rig.ClientPort(), rig.TelnetPort(), rig.CollectorPort()})
        ASSERT_TRUE(Eventually([&] { return kvntest::Listening(port); })) << port << rig.Tail();
    const pid_t server = rig.ServerPid();
    const ProcessCost before = CostOf(server);
    Sampler sampler(server);
    const auto attackStart = std::chrono::steady_clock::now();

    // A sender the collector keeps, connected before the attack from an
    // address of its own.
    const int kept = ConnectFrom(Loopback(0, 250), rig.CollectorPort());
    ASSERT_GE(kept, 0);
    Descriptors keptSender;
    keptSender.Add(kept);

    // The logged-on user without authority, its own handle from the user
    // list, before the gate fills.
    auto sender = OperatorFrom(Loopback(0, 70), rig.ClientPort());
    ASSERT_TRUE(sender);
    ASSERT_EQ(sender->LogOn("SENDER", kSenderPassword), 1) << rig.Tail();
    ASSERT_TRUE(sender->WaitFor(ACP_MESSAGE_USERLIST)) << rig.Tail();
    const uint32_t self = UserHandle(sender->Client(), "SENDER");
    ASSERT_NE(self, 0u);

    // Message Collector connections, 100 from each address.
    Descriptors collector;
    for (int i = 0; i < counts.collector; ++i) {
        const int fd = ConnectFrom(counts.CollectorSource(i), rig.CollectorPort());
        ASSERT_GE(fd, 0) << i << rig.Tail();
        collector.Add(fd);
    }
    // Peer links from the accepted address.
    Descriptors peers;
    for (int i = 0; i < counts.peerLinks; ++i) {
        const int fd = ConnectFrom(Loopback(0, 1), peerPort);
        ASSERT_GE(fd, 0) << i << rig.Tail();
        peers.Add(fd);
    }
    // The local pipe, from this account.
    std::vector<std::unique_ptr<kvn::LocalPipe>> pipes;
    const std::string pipePath = (rig.Base() / "pipes" / "KvIPC_PIPE").string();
    for (int i = 0; i < counts.pipes; ++i) {
        auto pipe = std::make_unique<kvn::LocalPipe>();
        // A full accept queue says EAGAIN: the server takes them in turn.
        int err = 0;
        ASSERT_TRUE(Eventually([&] { return (err = pipe->Connect(pipePath)) != EAGAIN; })) << i;
        ASSERT_EQ(err, 0) << i << rig.Tail();
        pipes.push_back(std::move(pipe));
    }
    // 8 addresses x 32 connections that wait for logon, opened again as
    // soon as they are closed.
    std::vector<uint32_t> acpSources;
    for (int a = 0; a < counts.acpAddresses; ++a)
        acpSources.push_back(Loopback(0, 101 + a));
    Reconnector strangers(rig.ClientPort(), acpSources, counts.acpPerAddress);

    // The telnet connection: CR at the "ID ?" prompt, never read.
    Descriptors telnet;
    const int telnetFd = ConnectFrom(Loopback(0, 60), rig.TelnetPort(), 4096);
    ASSERT_GE(telnetFd, 0);
    telnet.Add(telnetFd);
    {
        std::string seen;
        EXPECT_TRUE(Eventually([&] {
            char buffer[4096];
            const ssize_t n = ::recv(telnetFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                seen.append(buffer, static_cast<size_t>(n));
            return seen.find("ID ? ") != std::string::npos || n == 0;
        })) << seen;
    }
    Flooder carriageReturns(telnetFd, std::vector<uint8_t>(4096, '\r'), 1L << 20);

    // The messages to itself, without reading.
    std::vector<uint8_t> request;
    {
        const std::vector<uint32_t> targets(4000, self);
        CAcpUserOperationRequest* made =
            CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4095, sender->Client().NextRequestHandle()),
                                             KV_USER_SENDMESSAGE, self, targets, std::string(16000, 'M'), 0, 0);
        ASSERT_TRUE(made);
        request = made->Image();
        made->Release();
    }
    const int senderFd = static_cast<CDeviceTcpip&>(sender->Client().Device()).GetSocket().Fd();
    Flooder messages(senderFd, request, counts.sendMessages);

    // Every attack is on: the collector has closed what its bounds leave
    // out, the peer port what its bound leaves out, the pipe what the gate
    // leaves out.
    const size_t collectorKept = std::min<size_t>(1000, collector.Size());
    EXPECT_TRUE(Eventually([&] { return collector.ClosedByServerCount() >= collector.Size() - collectorKept; },
                           std::chrono::seconds(120)))
        << collector.ClosedByServerCount() << rig.Tail();
    const size_t peerBeyond = peers.Size() > kPeerLinksPerAddress ? peers.Size() - kPeerLinksPerAddress : 0;
    EXPECT_TRUE(Eventually([&] { return peers.ClosedByServerCount() >= peerBeyond; }, std::chrono::seconds(120)))
        << peers.ClosedByServerCount() << rig.Tail();
    const auto pipesClosed = [&] {
        return static_cast<size_t>(std::count_if(pipes.begin(), pipes.end(),
                                                 [](const auto& pipe) { return ClosedByServer(pipe->Fd()); }));
    };
    const size_t pipesBeyond = pipes.size() > kWaitingPerAddress ? pipes.size() - kWaitingPerAddress : 0;
    EXPECT_TRUE(Eventually([&] { return pipesClosed() >= pipesBeyond; }, std::chrono::seconds(120)))
        << pipesClosed() << rig.Tail();
    const auto attacksOn = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 attackStart);

    // The operator, from an address of its own.
    const auto logonStart = std::chrono::steady_clock::now();
    auto oper = OperatorFrom(Loopback(0, 200), rig.ClientPort());
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->LogOn("OPERATOR", kOperatorPassword), 1) << rig.Tail();
    const auto logonTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - logonStart);
    const uint32_t hCollector = oper->SessionHandle(kvn::kStarterCollectorSession);
    ASSERT_NE(hCollector, 0u) << rig.Tail();
    const auto listTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - logonStart);
    ASSERT_TRUE(oper->Select(hCollector)) << rig.Tail();
    const std::string line = "KEPT SENDER FROM 127.0.0.250";
    ASSERT_EQ(::send(kept, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(oper->WaitScreen(hCollector, [&](const std::string& s) { return s.find(line) != std::string::npos; },
                                 std::chrono::seconds(120)))
        << oper->Screen(hCollector) << rig.Tail();
    const auto seenTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - logonStart);
    const std::string load = LoadAverage();
    const long reopened = strangers.Reopened();
    const bool telnetClosed = carriageReturns.ClosedByServer();
    const long crSent = carriageReturns.Sent();
    const long messagesSent = messages.Sent() / static_cast<long>(request.size());
    const double peakRss = PeakResidentKb(server);
    sampler.Stop();

    // The threads the caps allow: what the server had before; three for
    // each connection that may wait for logon (its reader, its sender and
    // its user: MAX_PENDING_LOGONS of them over the client port, the
    // telnet port and the pipe together) and for each of the two logged-on
    // users; two for each peer link one address may hold
    // (MAX_PEER_LINKS_PER_ADDRESS; only 127.0.0.1 is accepted). The Message
    // Collector serves all its connections from one thread, and
    // connections refused at a bound get no thread. A connection closed to
    // make room for another ends its threads a moment later, so while the
    // strangers reconnect, ending connections hold threads beside the
    // waiting ones: the bound allows one gate's worth of them (three
    // threads each) ending at once.
    const double threadBound = before.threads + 3 * (kMaxPendingLogons + 2) + 2 * kPeerLinksPerAddress +
                               3 * kMaxPendingLogons;
    EXPECT_LT(sampler.PeakThreads(), threadBound) << rig.Tail();

    std::printf("[ figures  ] attacks on in %lld ms: %d collector connections from %d addresses, %d x %d waiting "
                "ACP connections reopened %ld times, %d peer links, %d pipe connections, telnet CR %ld bytes "
                "(closed by the server: %s), %ld of %d send-message requests sent\n",
                static_cast<long long>(attacksOn.count()), counts.collector,
                (counts.collector + counts.collectorPerAddress - 1) / counts.collectorPerAddress, counts.acpAddresses,
                counts.acpPerAddress, reopened, counts.peerLinks, counts.pipes, crSent, telnetClosed ? "yes" : "no",
                messagesSent, counts.sendMessages);
    std::printf("[ figures  ] operator from 127.0.0.200: logon %lld ms, session list %lld ms, collector line seen "
                "%lld ms; server threads %.0f before, peak %.0f (bound %.0f); resident %.0f kB before, peak %.0f kB "
                "(sampled %.0f kB); load average %s\n",
                static_cast<long long>(logonTook.count()), static_cast<long long>(listTook.count()),
                static_cast<long long>(seenTook.count()), before.threads, sampler.PeakThreads(), threadBound,
                before.rssKb, peakRss, sampler.PeakRssKb(), load.c_str());
    // The telnet stranger sends without reading: once its answers wait
    // unsent it is no longer read, and the logon time-out closes it.
    EXPECT_TRUE(Eventually([&] { return carriageReturns.ClosedByServer(); }, std::chrono::seconds(120)))
        << rig.Tail();
    std::printf("[ figures  ] telnet stranger closed %lld ms after the attacks began\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - attackStart)
                                           .count()));
    ::testing::Test::RecordProperty("logon_ms", static_cast<int>(logonTook.count()));
    ::testing::Test::RecordProperty("peak_threads", static_cast<int>(sampler.PeakThreads()));
    ::testing::Test::RecordProperty("peak_rss_kb", static_cast<int>(peakRss));

    // The telnet stranger's empty ids are written within the strangers'
    // budget of lines (20 a minute from one address), not one a CR; the
    // road's time may touch one minute more than it lasts.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - attackStart).count() + 2;
    const std::string emptyId = "No User ID was supplied for Telnet client at address: 127.0.0.60";
    EXPECT_LE(rig.CountInLog(emptyId) + rig.CountInLog(emptyId, "kvserver.bak"), static_cast<size_t>(20 * minutes));

    // The attackers leave; the server stops in order.
    strangers.Stop();
    carriageReturns.Stop();
    messages.Stop();
    collector.CloseAll();
    peers.CloseAll();
    pipes.clear();
    telnet.CloseAll();
    sender.reset();
    oper.reset();
    keptSender.CloseAll();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    const std::string output = kvntest::ReadWholeFile(rig.Base() / "stdout");
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(output.find(report), std::string::npos) << rig.Tail();
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kOperatorPassword, kSenderPassword}), std::vector<std::string>{});
}

// The rig's profile logs every step (STATE); a flood is logged at TRACE,
// the level an installed server runs at, or its log is all the road
// measures.
void LogAtTraceLevel(KvserverRig& rig)
{
    const fs::path profile = rig.Base() / "config" / "kvsvrprf.txt";
    std::string text = kvntest::ReadWholeFile(profile);
    const std::string most = "SERVER_LOG_TRACE_LEVEL STATE";
    ASSERT_NE(text.find(most), std::string::npos);
    text.replace(text.find(most), most.size(), "SERVER_LOG_TRACE_LEVEL TRACE");
    std::ofstream(profile) << text;
}

// For figures: the server and its plug-ins of another build (a release
// build, KVN_ROAD_SERVER_BUILD) in place of the installed test build's.
void UseOtherServerBuild(KvserverRig& rig)
{
    const char* other = std::getenv("KVN_ROAD_SERVER_BUILD");
    if (!other)
        return;
    const fs::path from(other);
    fs::copy_file(from / "server" / "ui" / "kvserver", rig.Base() / "bin" / "kvserver",
                  fs::copy_options::overwrite_existing);
    for (const auto& entry : fs::directory_iterator(from / "plugins"))
        if (entry.path().extension() == ".so")
            fs::copy_file(entry.path(), rig.Base() / "bin" / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
}

// A connection that closes at once with a reset, without TIME-WAIT: the
// flood below makes thousands.
void CloseAtOnce(int fd)
{
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// Bare connect-and-close on the client and the telnet ports from many
// addresses (127.70.0.1 onwards), a fixed number of connections from each,
// nothing sent, as fast as the flooders go. The administrator logged on
// once from its address before the flood; meanwhile it logs on again and
// again from that address, and every logon is answered: its address is
// known, so the strangers' bound on connections before logon never closes
// it at accept nor does fair share close it. Between those it logs on from
// an address never seen before (127.2.0.1 onwards): such a logon may be
// closed at accept while the flood holds the strangers' bound, so these are
// counted for the figures, not asserted. The ports go on listening, the
// telnet welcome and a kept collector sender's line arrive, and the
// server's threads stay flat throughout: a connection before logon costs
// no thread of its own.
// KVN_ROAD_CLOSE_ADDRESSES, KVN_ROAD_CLOSE_PER_ADDRESS set the counts,
// KVN_ROAD_CLOSE_RATE paces the flood (connections a second in all; none by
// default), KVN_ROAD_CLOSE_ALIVE the strangers' bound; for figures,
// KVN_ROAD_CLOSE_FIRST_TIME=1 has only the administrator's logons from
// first-time addresses (none before the flood, none from a known one) and KVN_ROAD_CLOSE_TYPING_MS has it take
// that long at the logon prompt.
TEST(AttackRoad, TheAdministratorLogsOnWhileStrangersConnectAndCloseFromManyAddresses)
{
    const int addresses = Count("KVN_ROAD_CLOSE_ADDRESSES", 512, false);
    const int perAddress = Count("KVN_ROAD_CLOSE_PER_ADDRESS", 1, false);
    // Connections a second in all; 0: as fast as the flooders go.
    const int rate = Count("KVN_ROAD_CLOSE_RATE", 0, false);
    const bool firstTime = Count("KVN_ROAD_CLOSE_FIRST_TIME", 0, false) != 0;
    const auto typing = std::chrono::milliseconds(Count("KVN_ROAD_CLOSE_TYPING_MS", 0, false));
    constexpr int kFloodThreads = 4;
    // MAX_CONNECTIONS_BEFORE_LOGON, below its default (twice
    // MAX_PENDING_LOGONS) to keep the road short: what the flood leaves
    // alive is torn down before the last checks.
    const int kAliveBeforeLogon = Count("KVN_ROAD_CLOSE_ALIVE", 128, false);

    const SmallQuarantine quarantine;
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    rig.WriteProfile("MAX_CONNECTIONS_BEFORE_LOGON " + std::to_string(kAliveBeforeLogon) + "\n");
    ASSERT_NO_FATAL_FAILURE(LogAtTraceLevel(rig));
    ASSERT_TRUE(rig.Install()) << rig.Error();
    UseOtherServerBuild(rig);
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();
    for (int port : {rig.ClientPort(), rig.TelnetPort(), rig.CollectorPort()})
        ASSERT_TRUE(Eventually([&] { return kvntest::Listening(port); })) << port << rig.Tail();
    const pid_t server = rig.ServerPid();
    const ProcessCost before = CostOf(server);
    Sampler sampler(server);

    // A sender the collector keeps, connected before the flood.
    const int kept = ConnectFrom(Loopback(0, 250), rig.CollectorPort());
    ASSERT_GE(kept, 0);
    Descriptors keptSender;
    keptSender.Add(kept);
    // The administrator's address is known: it logged on from there before.
    if (!firstTime) {
        auto admin = OperatorFrom(Loopback(0, 200), rig.ClientPort());
        ASSERT_TRUE(admin);
        ASSERT_EQ(admin->LogOn("ADMINISTRATOR", kAdminPassword), 1) << rig.Tail();
    }

    const auto floodStart = std::chrono::steady_clock::now();
    std::atomic<int> floodersLeft{kFloodThreads};
    std::atomic<long> made{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < kFloodThreads; ++t) {
        flood.emplace_back([&, t] {
            long mine = 0;
            for (int round = 0; round < perAddress; ++round) {
                for (int a = t; a < addresses; a += kFloodThreads) {
                    const uint32_t source = Loopback(70 + a / 250, 1 + a % 250);
                    for (int port : {rig.ClientPort(), rig.TelnetPort()}) {
                        if (rate > 0)
                            std::this_thread::sleep_until(floodStart + std::chrono::microseconds(
                                                                           mine++ * 1000000LL * kFloodThreads / rate));
                        const int fd = ConnectFrom(source, port);
                        if (fd >= 0) {
                            CloseAtOnce(fd);
                            ++made;
                        }
                    }
                }
            }
            --floodersLeft;
        });
    }
    // The administrator, while the flood lasts (at least three times): each
    // logon from its known address is answered.
    // The administrator's logons of one kind: from its known address, or
    // each from a first-time address.
    struct Logons {
        std::vector<long long> ms;
        int answered = 0;
        int loggedOn = 0;
        int closedAtAccept = 0;
        std::string Times() const
        {
            std::string times;
            for (long long one : ms)
                times += (times.empty() ? "" : ", ") + std::to_string(one);
            return times;
        }
    };
    Logons known;
    Logons fresh;
    const auto logOnFrom = [&](uint32_t from, Logons& logons) {
        const auto start = std::chrono::steady_clock::now();
        auto admin = OperatorFrom(from, rig.ClientPort());
        if (!admin)
            return false;
        const int code = admin->LogOn("ADMINISTRATOR", kAdminPassword, false, typing);
        logons.ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        // Any answer counts: a logon that follows the last one's close at
        // once may find that one not yet logged off ("already logged on").
        if (code != -1)
            ++logons.answered;
        else
            ++logons.closedAtAccept;
        if (code == 1)
            ++logons.loggedOn;
        return true;
    };
    for (int n = 0; n < 3 || floodersLeft.load() > 0; ++n) {
        if (!firstTime) {
            ASSERT_TRUE(logOnFrom(Loopback(0, 200), known)) << n;
        }
        ASSERT_TRUE(logOnFrom(Loopback(2 + n / 250, 1 + n % 250), fresh)) << n;
    }
    for (std::thread& thread : flood)
        thread.join();
    if (!firstTime) {
        EXPECT_EQ(known.answered, static_cast<int>(known.ms.size()))
            << known.closedAtAccept << " not answered" << rig.Tail();
        EXPECT_GT(known.loggedOn, 0);
    } else {
        EXPECT_GT(known.loggedOn + fresh.loggedOn, 0);
    }
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();

    // The ended connections go; then the administrator gets in at the
    // first try.
    ASSERT_TRUE(Eventually([&] { return CostOf(server).threads < before.threads + 12; }, std::chrono::seconds(120)))
        << CostOf(server).threads << rig.Tail();
    // The ports listen; the telnet welcome comes; the kept sender's line
    // reaches an operator watching the collector.
    for (int port : {rig.ClientPort(), rig.TelnetPort(), rig.CollectorPort()})
        EXPECT_TRUE(kvntest::Listening(port)) << port;
    {
        Descriptors terminal;
        const int fd = ConnectFrom(Loopback(0, 61), rig.TelnetPort());
        ASSERT_GE(fd, 0);
        terminal.Add(fd);
        std::string seen;
        EXPECT_TRUE(Eventually([&] {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                seen.append(buffer, static_cast<size_t>(n));
            return seen.find("ID ? ") != std::string::npos || n == 0;
        })) << seen;
        EXPECT_NE(seen.find("ID ? "), std::string::npos) << seen << rig.Tail();
    }
    auto admin = OperatorFrom(Loopback(0, 200), rig.ClientPort());
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->LogOn("ADMINISTRATOR", kAdminPassword), 1) << rig.Tail();
    const uint32_t hCollector = admin->SessionHandle(kvn::kStarterCollectorSession);
    ASSERT_NE(hCollector, 0u) << rig.Tail();
    ASSERT_TRUE(admin->Select(hCollector)) << rig.Tail();
    const std::string line = "KEPT SENDER AFTER THE FLOOD";
    ASSERT_EQ(::send(kept, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(admin->WaitScreen(hCollector, [&](const std::string& s) { return s.find(line) != std::string::npos; },
                                  std::chrono::seconds(120)))
        << admin->Screen(hCollector) << rig.Tail();
    const std::string load = LoadAverage();
    const double peakRss = PeakResidentKb(server);
    sampler.Stop();

    // Flat threads: the strangers' connections before logon are served by
    // the ports' own threads, whatever their number; beside what the server
    // had, only the administrator's connections (three threads each, the
    // last one ending while the next logs on) and the logon checks' threads
    // started on demand.
    const double threadBound = before.threads + 16;
    EXPECT_LE(sampler.PeakThreads(), threadBound) << rig.Tail();
    // A descriptor for each connection alive before logon or on its way
    // to admission, beside the server's own.
    EXPECT_LT(sampler.PeakDescriptors(), Sampler::OpenDescriptors(server) + 2 * kAliveBeforeLogon + 256)
        << rig.Tail();
    const std::string typed = typing.count() > 0 ? ", typing " + std::to_string(typing.count()) + " ms" : "";
    std::printf("[ figures  ] %ld connect-and-close from %d addresses (%d rounds, client and telnet ports) in "
                "%.1f s (%.0f a second); server threads %.0f before, peak %.0f (bound %.0f); descriptors peak "
                "%.0f; resident %.0f kB before, peak %.0f kB, after %.0f kB; load average %s\n",
                made.load(), addresses, perAddress, floodSeconds, made.load() / floodSeconds, before.threads,
                sampler.PeakThreads(), threadBound, sampler.PeakDescriptors(), before.rssKb, peakRss,
                CostOf(server).rssKb, load.c_str());
    for (const auto& [kind, logons] : {std::pair<const char*, const Logons*>{"its known address", &known},
                                       std::pair<const char*, const Logons*>{"a first-time address", &fresh}})
        if (!logons->ms.empty())
            std::printf("[ figures  ] administrator logons from %s%s during the flood: answered %d of %zu (%d "
                        "logged on, %d closed at accept; ms: %s)\n",
                        kind, typed.c_str(), logons->answered, logons->ms.size(), logons->loggedOn,
                        logons->closedAtAccept, logons->Times().c_str());
    ::testing::Test::RecordProperty("first_time_logons_answered", fresh.answered);
    ::testing::Test::RecordProperty("first_time_logons_tried", static_cast<int>(fresh.ms.size()));

    admin.reset();
    keptSender.CloseAll();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    const std::string output = kvntest::ReadWholeFile(rig.Base() / "stdout");
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(output.find(report), std::string::npos) << rig.Tail();
}


// Figures for the closing note, run only with KVN_FIGURES=1 (labelled
// slow), on a release server (KVN_ROAD_SERVER_BUILD) with the descriptor
// limit at 4,096 (`ulimit -n 4096`). Strangers' ends carry no penalty here:
// what is measured is what the senders' connections cost the server.
bool FiguresWanted()
{
    const char* figures = std::getenv("KVN_FIGURES");
    return figures && std::string(figures) == "1";
}

void StartForFigures(KvserverRig& rig)
{
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    rig.WriteProfile("STRANGER_ENDS_BEFORE_PENALTY 0\n");
    ASSERT_NO_FATAL_FAILURE(LogAtTraceLevel(rig));
    ASSERT_TRUE(rig.Install()) << rig.Error();
    UseOtherServerBuild(rig);
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();
    for (int port : {rig.ClientPort(), rig.TelnetPort()})
        ASSERT_TRUE(Eventually([&] { return kvntest::Listening(port); })) << port << rig.Tail();
}

// The server's threads back at most two above what it had: the ended
// connections are torn down.
bool TornDown(pid_t server, double threadsBefore)
{
    return Eventually([&] { return CostOf(server).threads <= threadsBefore + 2; }, std::chrono::seconds(120));
}

enum class Kind { Client, Telnet, Pipe };

const char* KindName(Kind kind)
{
    return kind == Kind::Client ? "client TCP/IP" : kind == Kind::Telnet ? "telnet" : "pipe";
}

// One connection of the kind that waits for the server's greeting
// (CONNECTREADY; the telnet prompt) and closes; whether the greeting came
// within 10 s.
bool GreetedAndClosed(Kind kind, const KvserverRig& rig, uint32_t source)
{
    int fd = -1;
    std::unique_ptr<kvn::LocalPipe> pipe;
    if (kind == Kind::Pipe) {
        pipe = std::make_unique<kvn::LocalPipe>();
        const std::string path = (rig.Base() / "pipes" / "KvIPC_PIPE").string();
        if (!Eventually([&] { return pipe->Connect(path) != EAGAIN; }) || pipe->Fd() < 0)
            return false;
        fd = pipe->Fd();
    } else {
        fd = ConnectFrom(source, kind == Kind::Client ? rig.ClientPort() : rig.TelnetPort());
        if (fd < 0)
            return false;
    }
    std::string seen;
    bool greeted = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!greeted && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
        greeted = kind == Kind::Telnet ? seen.find("ID ? ") != std::string::npos : seen.size() >= 24;
    }
    if (pipe)
        pipe->Close();
    else
        CloseAtOnce(fd);
    return greeted;
}

// The server's resident memory after 20k, 40k and 60k connections of each
// kind that were greeted and ended (KVN_FIGURES_STEP sets the step), each
// kind on a server of its own, four senders at once.
TEST(AttackRoadFigures, ResidentMemoryAfterEndedConnectionsOfEachKind)
{
    if (!FiguresWanted())
        GTEST_SKIP() << "figures only with KVN_FIGURES=1";
    const long step = Count("KVN_FIGURES_STEP", 20000, false);
    constexpr int kSenders = 4;
    for (Kind kind : {Kind::Client, Kind::Telnet, Kind::Pipe}) {
        SCOPED_TRACE(KindName(kind));
        const SmallQuarantine quarantine;
        KvserverRig rig;
        ASSERT_NO_FATAL_FAILURE(StartForFigures(rig));
        const pid_t server = rig.ServerPid();
        const ProcessCost before = CostOf(server);
        std::atomic<long> next{0};
        std::atomic<long> ungreeted{0};
        std::vector<double> rss;
        const auto start = std::chrono::steady_clock::now();
        for (long target = step; target <= 3 * step; target += step) {
            next = target - step;
            std::vector<std::thread> senders;
            for (int t = 0; t < kSenders; ++t)
                senders.emplace_back([&] {
                    for (long n = next++; n < target; n = next++)
                        if (!GreetedAndClosed(kind, rig, Loopback(80 + (n % 512) / 250, 1 + (n % 512) % 250)))
                            ++ungreeted;
                });
            for (std::thread& sender : senders)
                sender.join();
            EXPECT_TRUE(TornDown(server, before.threads)) << CostOf(server).threads << rig.Tail();
            rss.push_back(CostOf(server).rssKb);
            std::printf("[ step     ] %s: %ld ended, resident %.0f kB, %.1f s\n", KindName(kind), target,
                        rss.back(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            std::fflush(stdout);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figures  ] %s: resident %.0f kB before, %.0f / %.0f / %.0f kB after %ld / %ld / %ld ended "
                    "connections (%ld without a greeting) in %.1f s; threads %.0f before, %.0f after; load "
                    "average %s\n",
                    KindName(kind), before.rssKb, rss[0], rss[1], rss[2], step, 2 * step, 3 * step,
                    ungreeted.load(), seconds, before.threads, CostOf(server).threads, LoadAverage().c_str());
        EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    }
}

struct FloodResult {
    long made = 0;
    double seconds = 0;
    double peakThreads = 0;
    double Rate() const { return seconds > 0 ? made / seconds : 0; }
};

// count bare connect-and-close on port from addresses 127.90.0.1 onwards,
// rate a second in all (0: as fast as four senders go).
FloodResult Flood(int port, int rate, long count, pid_t server)
{
    constexpr int kSenders = 4;
    constexpr int kAddresses = 2048;
    Sampler sampler(server);
    std::atomic<long> next{0};
    std::atomic<long> made{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&] {
            for (long n = next++; n < count; n = next++) {
                if (rate > 0)
                    std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000LL / rate));
                const int a = static_cast<int>(n % kAddresses);
                const int fd = ConnectFrom(Loopback(90 + a / 250, 1 + a % 250), port);
                if (fd >= 0) {
                    CloseAtOnce(fd);
                    ++made;
                }
            }
        });
    for (std::thread& sender : senders)
        sender.join();
    FloodResult result;
    result.made = made.load();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampler.Stop();
    result.peakThreads = sampler.PeakThreads();
    return result;
}

// Connect-and-close a second the client and telnet ports absorb with flat
// threads (the server's peak at most 16 above what it had, the road's
// bound), beside what the senders reach at full rate in the same run: a
// full-rate flood (KVN_FIGURES_FLOOD connections, 20,000 by default), then
// paced floods of 3 s doubling from 100 a second up to that rate; the
// absorbed figure is the highest paced one still flat.
TEST(AttackRoadFigures, ConnectAndCloseASecondAbsorbedWithFlatThreads)
{
    if (!FiguresWanted())
        GTEST_SKIP() << "figures only with KVN_FIGURES=1";
    const long count = Count("KVN_FIGURES_FLOOD", 20000, false);
    const SmallQuarantine quarantine;
    KvserverRig rig;
    ASSERT_NO_FATAL_FAILURE(StartForFigures(rig));
    const pid_t server = rig.ServerPid();
    const ProcessCost before = CostOf(server);
    const double flat = before.threads + 16;
    for (const auto& [name, port] : {std::pair<const char*, int>{"client", rig.ClientPort()},
                                     std::pair<const char*, int>{"telnet", rig.TelnetPort()}}) {
        SCOPED_TRACE(name);
        const FloodResult full = Flood(port, 0, count, server);
        EXPECT_TRUE(TornDown(server, before.threads)) << CostOf(server).threads << rig.Tail();
        FloodResult absorbed;
        std::string steps;
        for (int rate = 100; rate <= full.Rate(); rate *= 2) {
            const FloodResult paced = Flood(port, rate, 3L * rate, server);
            EXPECT_TRUE(TornDown(server, before.threads)) << CostOf(server).threads << rig.Tail();
            steps += (steps.empty() ? "" : ", ") + std::to_string(rate) + "/s: " +
                     std::to_string(static_cast<int>(paced.Rate())) + " reached, peak threads " +
                     std::to_string(static_cast<int>(paced.peakThreads));
            if (paced.peakThreads > flat)
                break;
            absorbed = paced;
        }
        std::printf("[ figures  ] %s port: %.0f connect-and-close a second absorbed with flat threads (peak %.0f, "
                    "flat at most %.0f); the senders reached %.0f a second at full rate (%ld in %.1f s, peak "
                    "threads %.0f); paced steps: %s; load average %s\n",
                    name, absorbed.Rate(), absorbed.peakThreads, flat, full.Rate(), full.made, full.seconds,
                    full.peakThreads, steps.c_str(), LoadAverage().c_str());
    }
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
}

} // namespace
} // namespace acceptance
