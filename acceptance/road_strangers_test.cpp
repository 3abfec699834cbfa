// The strangers' road: 2,000 connections from 127.0.0.1 open on the client
// port of an installed kvserver and stay silent, as a stranger holds them;
// meanwhile an operator connecting from 127.0.0.2 logs on and gets the
// session list well within the client's 120 s logon prompt, and the server's
// threads stay under a bound (what it had, three per connection allowed to
// wait for logon from one address, 32, and a margin). Once the strangers
// have gone, the port serves 127.0.0.1 again. The figures go to the test's
// output. Other local accounts are strangers too: an installation's
// configuration and logs are not theirs to read.
#include "acceptance/kvserver_rig.h"

#include "acp/acp_ids.h"
#include "device/device_tcpip.h"
#include "platform/tcp_socket.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace acceptance {
namespace {

// KVN_ROAD_STRANGERS gives another number for a measurement by hand.
int Strangers()
{
    const char* n = std::getenv("KVN_ROAD_STRANGERS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 2000;
}
constexpr int kWaitingPerAddress = 32; // the server's default bound
constexpr const char* kOperatorPassword = "0perPass";

// The soft descriptor limit raised for the strangers' sockets, and put back.
class SoftLimit {
public:
    explicit SoftLimit(rlim_t wanted)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        if (m_saved.rlim_cur >= wanted || m_saved.rlim_max < wanted)
            return;
        rlimit raised = m_saved;
        raised.rlim_cur = wanted;
        m_bRaised = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~SoftLimit()
    {
        if (m_bRaised)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    rlim_t Hard() const { return m_saved.rlim_max; }

private:
    rlimit m_saved{};
    bool m_bRaised = false;
};

// How many of the sockets the server has closed (each is looked at until it
// is seen closed; closed ones are remembered in `closed`).
size_t ClosedByServer(const std::vector<std::unique_ptr<kvn::TcpSocket>>& sockets, std::vector<bool>& closed)
{
    closed.resize(sockets.size());
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < sockets.size(); ++i)
        if (!closed[i]) {
            fds.push_back(pollfd{sockets[i]->Fd(), POLLIN | POLLRDHUP, 0});
            which.push_back(i);
        }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
        for (size_t f = 0; f < fds.size(); ++f) {
            char b;
            if (fds[f].revents != 0 && ::recv(fds[f].fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                closed[which[f]] = true;
        }
    }
    return static_cast<size_t>(std::count(closed.begin(), closed.end(), true));
}

// The starter configuration with OPERATOR, installed and running.
void StartWithOperator(KvserverRig& rig, const std::string& profile = {})
{
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    ASSERT_TRUE(rig.AddUser("OPERATOR", kOperatorPassword)) << rig.Error();
    rig.WriteProfile(profile);
    ASSERT_TRUE(rig.Install()) << rig.Error();
    ASSERT_TRUE(rig.Start()) << rig.Error();
    ASSERT_TRUE(rig.WaitForLog("Host Management initialization successful.")) << rig.Tail();
}

// An operator whose connection comes from source.
std::unique_ptr<AcpOperator> ConnectFrom(const char* source, int port)
{
    auto device = std::make_unique<CDeviceTcpip>();
    device->SetConfig(DEVICE_MODE_CLIENT, port, "127.0.0.1");
    uint32_t address = 0;
    if (!kvn::ParseIPv4(source, &address) || !device->Init() || !device->Open())
        return nullptr;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = address;
    if (::bind(device->GetSocket().Fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        !device->Connect())
        return nullptr;
    return std::make_unique<AcpOperator>(std::make_unique<svrcomtest::AcpTestClient>(std::move(device)));
}

TEST(StrangersRoad, AnOperatorLogsOnWhileStrangersHoldTwoThousandConnections)
{
    const int kStrangers = Strangers();
    const rlim_t wanted = static_cast<rlim_t>(kStrangers) + 100;
    SoftLimit limit(wanted);
    if (limit.Hard() < wanted)
        GTEST_SKIP() << "the hard descriptor limit (" << limit.Hard() << ") is below " << wanted;
    KvserverRig rig;
    StartWithOperator(rig);
    if (HasFatalFailure())
        return;
    const ProcessCost before = CostOf(rig.ServerPid());

    uint32_t loopback = 0;
    kvn::ParseIPv4("127.0.0.1", &loopback);
    std::vector<std::unique_ptr<kvn::TcpSocket>> strangers;
    for (int i = 0; i < kStrangers; ++i) {
        auto socket = std::make_unique<kvn::TcpSocket>();
        ASSERT_EQ(socket->Create(), 0) << i;
        ASSERT_EQ(socket->Connect(loopback, rig.ClientPort(), 20000), 0) << i;
        strangers.push_back(std::move(socket));
    }
    // The server has taken them all: those beyond the bound are closed (the
    // log tells only the first of them within its budget of strangers'
    // lines).
    const size_t refused = static_cast<size_t>(kStrangers - kWaitingPerAddress - 1);
    std::vector<bool> closed;
    ASSERT_TRUE(Eventually([&] { return ClosedByServer(strangers, closed) >= refused; }, std::chrono::seconds(120)))
        << ClosedByServer(strangers, closed) << rig.Tail();
    EXPECT_TRUE(rig.WaitForLog("refused and closed")) << rig.Tail();
    const ProcessCost holding = CostOf(rig.ServerPid());

    const auto start = std::chrono::steady_clock::now();
    auto oper = ConnectFrom("127.0.0.2", rig.ClientPort());
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->LogOn("OPERATOR", kOperatorPassword), 1) << rig.Tail();
    EXPECT_NE(oper->SessionHandle(kvn::kStarterCollectorSession), 0u) << rig.Tail();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took, std::chrono::seconds(120));
    const double threadBound = before.threads + 3 * kWaitingPerAddress + 16;
    EXPECT_LT(holding.threads, threadBound);
    std::printf("[ figures  ] %d silent connections from 127.0.0.1: server threads %.0f (%.0f before, bound %.0f), "
                "resident %.0f kB (%.0f kB before); logon from 127.0.0.2 with its session list in %lld ms\n",
                kStrangers, holding.threads, before.threads, threadBound, holding.rssKb, before.rssKb,
                static_cast<long long>(took.count()));
    ::testing::Test::RecordProperty("logon_ms", static_cast<int>(took.count()));
    ::testing::Test::RecordProperty("server_threads", static_cast<int>(holding.threads));

    // The strangers leave; the port serves their address again.
    strangers.clear();
    std::unique_ptr<AcpOperator> local;
    EXPECT_TRUE(Eventually([&] {
        local = AcpOperator::Connect(rig.ClientPort());
        return local && local->LogOn(kvn::kStarterAdminUser, kAdminPassword) == 1;
    }, std::chrono::seconds(60))) << rig.Tail();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kOperatorPassword}), std::vector<std::string>{});
}

// KVN_ROAD_DROPPED_TRIES gives another number for a measurement by hand.
int DroppedTries()
{
    const char* n = std::getenv("KVN_ROAD_DROPPED_TRIES");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 200;
}

// A logon try from source that leaves as soon as it is sent: false when the
// server refused the connection before the logon could be sent.
bool DropTry(const char* source, int port, const std::string& password)
{
    auto guesser = ConnectFrom(source, port);
    if (!guesser)
        return false;
    svrcomtest::AcpTestClient& client = guesser->Client();
    return client.ReadConnectReady() && client.Connect(18) == 1 &&
           client.SendLogin(kvn::kStarterAdminUser, password);
    // The connection closes here, before any answer.
}

// A guesser at ADMINISTRATOR from 127.0.0.1 has two wrong passwords
// answered, so its failures are on record, then drops 200 tries, each
// connection closed right after its logon request. ADMINISTRATOR with the
// right password from 127.0.0.2 is answered at once: its answer waits for
// no failure of 127.0.0.1's, as the server's wait lines show. The
// guesser's ends before their answers would close it at accept after 20;
// that bound is raised here so that every try reaches the logon check.
TEST(StrangersRoad, DroppedGuessesFromOneAddressHoldNoOtherAddressesLogon)
{
    KvserverRig rig;
    StartWithOperator(rig, "STRANGER_ENDS_BEFORE_PENALTY 1000000\n");
    if (HasFatalFailure())
        return;
    for (int i = 0; i < 2; ++i) {
        // The client port opens a moment after the hosts are up.
        std::unique_ptr<AcpOperator> guesser;
        const auto listenBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(guesser = ConnectFrom("127.0.0.1", rig.ClientPort())) && std::chrono::steady_clock::now() < listenBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(guesser) << rig.Tail();
        ASSERT_EQ(guesser->LogOn(kvn::kStarterAdminUser, "guess" + std::to_string(i)), 5) << rig.Tail();
    }
    const int kTries = DroppedTries();
    const auto attack = std::chrono::steady_clock::now();
    int sent = 0;
    int refused = 0;
    // A try whose place at the gate is still held by an earlier dropped
    // one's ending may be refused: it is sent again on a new connection.
    while (sent < kTries && refused <= 10 * kTries) {
        if (DropTry("127.0.0.1", rig.ClientPort(), "drop" + std::to_string(sent)))
            ++sent;
        else
            ++refused;
    }
    ASSERT_EQ(sent, kTries) << refused << rig.Tail();
    const auto attackTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - attack);
    // 127.0.0.1's failures are on record: its own tries wait for them.
    ASSERT_TRUE(rig.WaitForLog("Logon answer for user ADMINISTRATOR (ip 127.0.0.1) waits")) << rig.Tail();

    const auto start = std::chrono::steady_clock::now();
    auto admin = ConnectFrom("127.0.0.2", rig.ClientPort());
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(rig.WaitForLog("UserID ADMINISTRATOR logged on.")) << rig.Tail();
    // No wait of any kind held 127.0.0.2's answer: its source has no
    // failure on record and no earlier try in line.
    EXPECT_EQ(rig.CountInLog("(ip 127.0.0.2) waits"), 0u) << rig.Tail();
    // The dropped tries gave their turns back: no wait written for
    // 127.0.0.1 goes past the delay's cap of 30 s.
    const std::string log = rig.Log();
    const std::string waits = "(ip 127.0.0.1) waits ";
    for (size_t at = log.find(waits); at != std::string::npos; at = log.find(waits, at + 1))
        EXPECT_LE(std::atoll(log.c_str() + at + waits.size()), 30000) << log.substr(at, 80);
    std::printf("[ figures  ] %d tries on ADMINISTRATOR from 127.0.0.1 dropped at once in %lld ms (%d refused at the "
                "gate and sent again); ADMINISTRATOR from 127.0.0.2 answered in %lld ms\n",
                kTries, static_cast<long long>(attackTook.count()), refused, static_cast<long long>(took.count()));
    ::testing::Test::RecordProperty("administrator_answered_ms", static_cast<int>(took.count()));
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword, kOperatorPassword}), std::vector<std::string>{});
}

// Mode bits of a file, 0 when it is missing.
unsigned ModeOf(const fs::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StrangersRoad, ConfigurationAndLogsAreNotForOtherAccounts)
{
    KvserverRig rig;
    // An earlier installation's log and configuration file, readable by all.
    const fs::path oldLog = rig.Base() / "logs" / "kvserver.old";
    const fs::path oldConfig = rig.Base() / "config" / "notes.txt";
    fs::create_directories(rig.Base() / "logs");
    fs::create_directories(rig.Base() / "config");
    for (const fs::path& file : {oldLog, oldConfig}) {
        std::ofstream(file) << "typed ids\n";
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    }
    StartWithOperator(rig);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
    EXPECT_NE(kvntest::ReadWholeFile(rig.Base() / "install.out").find("install-base: tightened the files in"),
              std::string::npos);
    for (const char* folder : {"bin", "config", "logs", "scripts", "temp"})
        EXPECT_EQ(ModeOf(rig.Base() / folder), 0750u) << folder;
    EXPECT_EQ(ModeOf(oldLog), 0640u);
    EXPECT_EQ(ModeOf(oldConfig), 0640u);
    // What the server and the tools wrote: nothing for other accounts.
    for (const fs::path& file : {rig.Base() / "logs" / "kvserver.log", rig.Base() / "config" / "kvserver.dat",
                                 rig.Base() / "config" / "kvsvrprf.txt"}) {
        const unsigned mode = ModeOf(file);
        EXPECT_NE(mode, 0u) << file;
        EXPECT_EQ(mode & 0027u, 0u) << file << " " << std::oct << mode;
    }
    // A tool started from a shell with a lax umask writes for the
    // installation only as well.
    const std::string dump = "cd '" + (rig.Base() / "bin").string() + "' && umask 022 && ./kvdatdump ../config";
    EXPECT_EQ(std::system((dump + " >/dev/null 2>&1").c_str()), 0);
    const unsigned report = ModeOf(rig.Base() / "config" / "KVServer.TXT");
    EXPECT_NE(report, 0u);
    EXPECT_EQ(report & 0027u, 0u) << std::oct << report;
}

// A guesser trying one password after another, each on a fresh connection,
// as the figures of the closing note were taken: how long each answer took.
// Only with KVN_ROAD_FIGURES=1 (it takes a minute of waiting answers).
TEST(StrangersRoad, GuessFigures)
{
    if (!std::getenv("KVN_ROAD_FIGURES"))
        GTEST_SKIP() << "figures only: KVN_ROAD_FIGURES=1";
    KvserverRig rig;
    StartWithOperator(rig);
    if (HasFatalFailure())
        return;
    std::string line;
    for (int i = 0; i < 7; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto guesser = AcpOperator::Connect(rig.ClientPort());
        ASSERT_TRUE(guesser);
        EXPECT_EQ(guesser->LogOn(kvn::kStarterAdminUser, "guess" + std::to_string(i)), 5);
        line += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count());
    }
    const auto start = std::chrono::steady_clock::now();
    auto oper = ConnectFrom("127.0.0.2", rig.ClientPort());
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->LogOn("OPERATOR", kOperatorPassword), 1) << rig.Tail();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("[ figures  ] wrong ADMINISTRATOR passwords from 127.0.0.1, each on a fresh connection, answered "
                "after (ms):%s; OPERATOR from 127.0.0.2 right after: %lld ms\n",
                line.c_str(), static_cast<long long>(took.count()));
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
}

// A burst of 64 wrong tries on ADMINISTRATOR sent at once from 127.0.0.3,
// each on its own connection: how many are answered within half a second
// (figures only, KVN_ROAD_FIGURES=1).
TEST(StrangersRoad, BurstFigures)
{
    if (!std::getenv("KVN_ROAD_FIGURES"))
        GTEST_SKIP() << "figures only: KVN_ROAD_FIGURES=1";
    KvserverRig rig;
    StartWithOperator(rig);
    if (HasFatalFailure())
        return;
    constexpr int kBurst = 64;
    std::vector<std::unique_ptr<AcpOperator>> guessers;
    int refused = 0;
    for (int i = 0; i < kBurst; ++i) {
        auto guesser = ConnectFrom("127.0.0.3", rig.ClientPort());
        if (guesser && guesser->Client().ReadConnectReady() && guesser->Client().Connect(18) == 1)
            guessers.push_back(std::move(guesser));
        else
            ++refused;
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < guessers.size(); ++i)
        ASSERT_TRUE(guessers[i]->Client().SendLogin(kvn::kStarterAdminUser, "burst" + std::to_string(i)));
    std::vector<long long> answeredMs(guessers.size(), -1);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < guessers.size(); ++i)
        readers.emplace_back([&, i] {
            if (guessers[i]->WaitFor(ACP_RESPONSE_LOGINCLIENT, nullptr, std::chrono::seconds(3)))
                answeredMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start).count();
        });
    for (std::thread& reader : readers)
        reader.join();
    const auto within = std::count_if(answeredMs.begin(), answeredMs.end(), [](long long ms) { return ms >= 0 && ms <= 500; });
    const auto answered = std::count_if(answeredMs.begin(), answeredMs.end(), [](long long ms) { return ms >= 0; });
    std::printf("[ figures  ] burst of %d wrong tries from 127.0.0.3: %d refused at the gate, %zu sent, %ld answered "
                "within 0.5 s, %ld within 3 s\n",
                kBurst, refused, guessers.size(), static_cast<long>(within), static_cast<long>(answered));
    guessers.clear();
    EXPECT_EQ(rig.Stop(), 0) << rig.Tail();
}

} // namespace
} // namespace acceptance
