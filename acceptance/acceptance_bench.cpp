// Load drivers against a running kvserver, installed and started as the
// acceptance roads do (build optimised for figures; never run by CTest):
//  - screen-update fan-out: one Message Collector session fed 1,000 lines a
//    second, its updates to 1, 10 and 100 ACP clients read by one epoll
//    thread; updates per second, the p50/p99 latency from the send of a line
//    until a client's rebuilt screen shows it, the share of lines each
//    client's screen showed, and whether every screen ends equal to the
//    whole screen a fresh client gets when it selects the session;
//  - many sessions: private memory (Private_Clean + Private_Dirty of
//    smaps_rollup) and threads of the server per idle host session with 200
//    Message Collector sessions and with 200 telnet VT sessions (to one
//    telnetd), beside s3270's private memory per process and tmux's growth
//    per session;
//  - the 3270 whole road: full-screen records from a scripted TN3270E host
//    through a TN3270 session to one ACP client's updates, beside s3270's
//    rate for the same records from the same host;
//  - key to screen: a key an ACP client sends to a telnet VT session until
//    the echo of telnetd's shell shows in its screen (p50/p99), beside the
//    same keys sent straight to telnetd;
//  - many consoles: the screen updates one ACP client absorbs with 10
//    consoles open on Message Collector sessions fed 1,000 and 4,000 lines
//    a second each, beside one console on one such session;
//  - a message flood: message boxes from a user without authority to an
//    administrator who reads every 20 ms, the time until its connection
//    is closed (if ever).
// The last lines print the ratios the goals are stated in.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "3270df/s3270_client.h"
#include "3270df/tn3270_test_host.h"
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "emul2/buffer_address.h"
#include "acp/acp_msg_screen.h"
#include "device/device_tcpip.h"
#include "platform/tcp_socket.h"
#include "svrcom/telnet/telnet_test_clients.h"
#include "tools/mkconfig/starter_config.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <tuple>

using namespace acceptance;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;
std::map<std::string, double> g_figures;

// The load average of the last minute.
double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

pid_t PidOfServer(const KvserverRig& rig)
{
    // The server writes no pid file: find the process whose program is the
    // base's kvserver.
    const std::string program = (rig.Base() / "bin" / "kvserver").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec).string() == program)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// The name of the nth operator StartRig adds (a user is logged on once at
// a time, so each client of the fan-out is a user of its own).
std::string OperatorId(int n)
{
    char id[8];
    std::snprintf(id, sizeof id, "OP%03d", n % 1000);
    return id;
}

bool StartRig(KvserverRig& rig, const std::vector<CHostCfg>& hosts = {}, int operators = 0)
{
    if (!rig.WriteStarter())
        return false;
    for (int n = 1; n <= operators; ++n) {
        if (!rig.AddUser(OperatorId(n), kAdminPassword))
            return false;
    }
    for (const CHostCfg& host : hosts) {
        CHostCfg copy;
        copy = host;
        if (!rig.AddHost(std::move(copy)))
            return false;
    }
    rig.WriteProfile();
    std::ofstream(rig.Base() / "config" / "kvsvrprf.txt", std::ios::app) << "SERVER_LOG_TRACE_LEVEL ERROR\n";
    return rig.Install() && rig.Start() &&
           rig.WaitForLog("Host Management initialization successful.", std::chrono::seconds(120));
}

// ---------------------------------------------------------------------------
// Fan-out

struct FanOutResult {
    double updatesPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double delivered = 0;    // share of (line, client) pairs seen
    double seenWorst = 0;    // the lowest share of the lines one client's screen showed
    double screensEqual = 0; // share of the clients whose screen ended as a fresh client's
    double load = 0;         // load average of the last minute, at the end of the run
    double readerBusy = 0;   // CPU seconds of the bench's busiest reading thread per second fed
    std::string error;       // why the clients could not be set up
};

// The updates' counters of a run, or its error: false when it failed.
bool ReportUpdates(benchmark::State& state, const FanOutResult& r)
{
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return false;
    }
    state.counters["updates_per_s"] = r.updatesPerSecond;
    state.counters["p50_ms"] = r.p50Ms;
    state.counters["p99_ms"] = r.p99Ms;
    state.counters["delivered"] = r.delivered;
    return true;
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The median and the 99th percentile of samples.
std::pair<double, double> Percentiles(std::vector<double> samples)
{
    if (samples.empty())
        return {0, 0};
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// The number of the line a row of a screen shows exactly as it was sent
// ("L" and seven digits, then blanks to the row's end); 0 for anything else.
// A line the collector took in one receive behind another shows its
// continuation byte in its first cell.
int LineAt(const AcpScreenCells& screen, uint32_t row)
{
    const uint16_t* at = screen.cells.data() + static_cast<size_t>(row) * screen.cols;
    const uint32_t from = screen.cols > 0 && at[0] == 0x05 ? 1 : 0;
    if (screen.cols < from + 8 || at[from] != 'L')
        return 0;
    int n = 0;
    for (uint32_t k = from + 1; k < from + 8; ++k) {
        if (at[k] < '0' || at[k] > '9')
            return 0;
        n = n * 10 + (at[k] - '0');
    }
    for (uint32_t k = from + 8; k < screen.cols; ++k)
        if (at[k] != ' ')
            return 0;
    return n;
}

// Threads that read the fan-out clients.
constexpr int kFanOutReaders = 4;

// One fan-out client as a reading thread keeps it.
struct FanOutClient {
    int fd = -1;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    size_t have = 0;
    AcpScreenCells screen;
    std::vector<uint8_t> seen; // per line
    int seenCount = 0;
    std::vector<double> latencies;
    long updates = 0;
    bool open = true;
};

// Reads what is waiting on one client's connection (one receive: the epoll
// loop comes back while more waits) and applies its screen updates straight
// from the bytes received; every line a row newly shows is timed from its
// send.
void ReadClient(FanOutClient& c, uint32_t collector, int lines, const std::vector<std::atomic<int64_t>>& sentAt)
{
    const ssize_t n = ::recv(c.fd, c.buffer.data() + c.have, c.buffer.size() - c.have, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.open = false;
        return;
    }
    if (n < 0)
        return;
    c.have += static_cast<size_t>(n);
    const auto word = [&](size_t at) {
        return static_cast<uint32_t>(c.buffer[at]) | static_cast<uint32_t>(c.buffer[at + 1]) << 8 |
               static_cast<uint32_t>(c.buffer[at + 2]) << 16 | static_cast<uint32_t>(c.buffer[at + 3]) << 24;
    };
    size_t at = 0;
    while (c.have - at >= CAcpBuf::kHeaderSize) {
        const uint32_t length = word(at + 8);
        if (length < CAcpBuf::kHeaderSize || length > c.buffer.size()) {
            c.open = false; // not a message: the stream is lost
            return;
        }
        if (c.have - at < length)
            break;
        const size_t message = at;
        at += length;
        if (word(message + 4) != ACP_OUTPUT_DELTA || (word(message + 12) & 0xFFFF) != collector ||
            length < CAcpFullScreen::kFixedPart)
            continue;
        const uint32_t rows = word(message + 32);
        const uint32_t cols = word(message + 36);
        const uint32_t first = word(message + 40);
        const uint32_t count = word(message + 44);
        if (cols == 0 || rows * cols > CAcpFullScreen::kMaxCells || first + count > rows * cols ||
            length != CAcpFullScreen::kFixedPart + 4 * count)
            continue;
        const int64_t now = NowNs();
        ++c.updates;
        AcpScreenCells& screen = c.screen;
        screen.Resize(rows, cols);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t cell = word(message + CAcpFullScreen::kFixedPart + 4 * i);
            if ((cell >> 16) & ACP_CELL_UNCHANGED)
                continue; // the cell keeps what it shows
            screen.cells[first + i] = static_cast<uint16_t>(cell);
            screen.attributes[first + i] = static_cast<uint16_t>(cell >> 16);
        }
        if (count == 0)
            continue;
        for (uint32_t row = first / cols; row <= (first + count - 1) / cols && row < rows; ++row) {
            const int line = LineAt(screen, row);
            if (line <= 0 || line > lines || c.seen[static_cast<size_t>(line)])
                continue;
            c.seen[static_cast<size_t>(line)] = 1;
            ++c.seenCount;
            if (const int64_t sent = sentAt[static_cast<size_t>(line)].load())
                c.latencies.push_back((now - sent) / 1e6);
        }
    }
    std::memmove(c.buffer.data(), c.buffer.data() + at, c.have - at);
    c.have -= at;
}

FanOutResult FanOut(KvserverRig& rig, int clients, int rate, int seconds)
{
    FanOutResult result;
    std::vector<std::unique_ptr<AcpOperator>> ops;
    uint32_t collector = 0;
    for (int i = 0; i < clients; ++i) {
        auto op = AcpOperator::Connect(rig.ClientPort());
        const std::string user = i == 0 ? std::string(kvn::kStarterAdminUser) : OperatorId(i);
        if (!op || op->LogOn(user, kAdminPassword) != 1) {
            result.error = "no logon for " + user;
            return result;
        }
        collector = op->SessionHandle(kvn::kStarterCollectorSession);
        if (!op->Select(collector)) {
            result.error = "the collector session not selected by " + user;
            return result;
        }
        ops.push_back(std::move(op));
    }
    const int lines = rate * seconds;
    std::vector<std::atomic<int64_t>> sentAt(static_cast<size_t>(lines) + 2);
    std::vector<FanOutClient> state(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        FanOutClient& c = state[static_cast<size_t>(i)];
        auto* device = dynamic_cast<CDeviceTcpip*>(&ops[static_cast<size_t>(i)]->Client().Device());
        if (!device) {
            result.error = "not a TCP/IP client";
            return result;
        }
        c.fd = device->GetSocket().Fd();
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        c.seen.assign(static_cast<size_t>(lines) + 1, 0);
        // Updates the logon already read start the screen.
        AcpScreenUpdate update;
        for (const auto& m : ops[static_cast<size_t>(i)]->Client().Received())
            if (m.msgid == ACP_OUTPUT_DELTA && (m.hAcp & 0xFFFF) == collector &&
                CAcpFullScreen::ReadScreenImage(m.image, update))
                c.screen.Apply(update);
    }

    // A few reading threads, each with an epoll set of its share of the
    // clients. At a hundred clients the updates come at about 100,000 a
    // second of some 7.7 KB each: one thread is busy all the time receiving
    // them, and its own backlog would show as the server's latency.
    const int readerCount = std::min(clients, kFanOutReaders);
    const auto share = [&](int t) {
        std::vector<size_t> mine;
        for (size_t i = static_cast<size_t>(t); i < state.size(); i += static_cast<size_t>(readerCount))
            mine.push_back(i);
        return mine;
    };
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> caughtUpBy(static_cast<size_t>(readerCount));
    std::vector<std::atomic<int>> equalBy(static_cast<size_t>(readerCount));
    const auto sum = [](const std::vector<std::atomic<int>>& counts) {
        int n = 0;
        for (const auto& c : counts)
            n += c.load();
        return n;
    };
    std::mutex freshLock;
    AcpScreenCells fresh; // a fresh client's whole screen, once it came
    std::vector<double> readerCpu(static_cast<size_t>(readerCount)); // CPU seconds of each reading thread
    std::vector<std::thread> readers;
    for (int t = 0; t < readerCount; ++t)
        readers.emplace_back([&, t] {
            const std::vector<size_t> mine = share(t);
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            for (size_t i : mine) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, state[i].fd, &ev);
            }
            std::vector<epoll_event> events(256);
            while (!stop.load()) {
                const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
                for (int k = 0; k < n; ++k) {
                    FanOutClient& c = state[events[static_cast<size_t>(k)].data.u64];
                    ReadClient(c, collector, lines, sentAt);
                    if (!c.open)
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                }
                int caught = 0;
                for (size_t i : mine)
                    caught += state[i].seen[static_cast<size_t>(lines)];
                caughtUpBy[static_cast<size_t>(t)].store(caught);
                std::lock_guard guard(freshLock);
                if (!fresh.cells.empty()) {
                    int same = 0;
                    for (size_t i : mine)
                        same += state[i].screen == fresh ? 1 : 0;
                    equalBy[static_cast<size_t>(t)].store(same);
                }
            }
            ::close(ep);
            timespec used{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
            readerCpu[static_cast<size_t>(t)] = static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
        });

    // One sender over a kept connection, paced. Each line carries its own
    // line end behind the continuation byte 0x05, so that two sends the
    // collector takes in one receive still show as two lines.
    kvn::TcpSocket sender;
    sender.Create();
    sender.Connect(kLoopback, rig.CollectorPort(), 5000);
    const auto start = std::chrono::steady_clock::now();
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
    for (int n = 1; n <= lines; ++n) {
        std::this_thread::sleep_until(start + gap * (n - 1));
        char line[16];
        std::snprintf(line, sizeof line, "\x05L%07d\r\n", n);
        sentAt[static_cast<size_t>(n)].store(NowNs());
        sender.Send(line, 11);
    }
    Eventually([&] { return sum(caughtUpBy) == clients; }, std::chrono::seconds(5));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The feed has stopped: a fresh client selects the session, and every
    // client's screen must end as the whole screen it gets.
    auto freshOp = AcpOperator::Connect(rig.ClientPort());
    svrcomtest::AcpReceived whole;
    AcpScreenUpdate wholeUpdate;
    if (freshOp && freshOp->LogOn(OperatorId(clients), kAdminPassword) == 1 && freshOp->Select(collector) &&
        freshOp->WaitFor(ACP_OUTPUT_DELTA, &whole) && CAcpFullScreen::ReadScreenImage(whole.image, wholeUpdate)) {
        AcpScreenCells screen;
        screen.Apply(wholeUpdate);
        {
            std::lock_guard guard(freshLock);
            fresh = screen;
        }
        Eventually([&] { return sum(equalBy) == clients; }, std::chrono::seconds(5));
    }
    stop.store(true);
    for (std::thread& reader : readers)
        reader.join();
    sender.Close();
    result.load = LoadAverage();

    std::vector<double> all;
    long totalUpdates = 0;
    long seen = 0;
    result.seenWorst = 1;
    for (const FanOutClient& c : state) {
        all.insert(all.end(), c.latencies.begin(), c.latencies.end());
        totalUpdates += c.updates;
        seen += c.seenCount;
        result.seenWorst = std::min(result.seenWorst, static_cast<double>(c.seenCount) / lines);
    }
    std::tie(result.p50Ms, result.p99Ms) = Percentiles(all);
    result.updatesPerSecond = totalUpdates / elapsed;
    result.delivered = static_cast<double>(seen) / (static_cast<double>(lines) * clients);
    result.screensEqual = static_cast<double>(sum(equalBy)) / clients;
    result.readerBusy = *std::max_element(readerCpu.begin(), readerCpu.end()) / elapsed;
    return result;
}

void BM_FanOut(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    KvserverRig rig;
    // One operator more than clients: the fresh client of the end check.
    if (!StartRig(rig, {}, clients)) {
        state.SkipWithError(("server did not start: " + rig.Error()).c_str());
        return;
    }
    FanOutResult r;
    for (auto _ : state)
        r = FanOut(rig, clients, 1000, 5);
    rig.Stop();
    if (!ReportUpdates(state, r))
        return;
    state.counters["seen_worst"] = r.seenWorst;
    state.counters["screens_equal"] = r.screensEqual;
    state.counters["load"] = r.load;
    state.counters["reader_busy"] = r.readerBusy;
    g_figures["fanout_p99_" + std::to_string(clients)] = r.p99Ms;
    g_figures["fanout_seen_" + std::to_string(clients)] = r.seenWorst;
    g_figures["fanout_equal_" + std::to_string(clients)] = r.screensEqual;
    g_figures["fanout_load_" + std::to_string(clients)] = r.load;
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// Many sessions

CHostCfg CollectorHost(const std::string& name, int port)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolMsgColCfg>();
    protocol->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
    protocol->SetConnectionKind(HOST_COMM_TCP_SERVER);
    if (auto* comm = dynamic_cast<CHostCommTcpServerCfg*>(protocol->GetCommCfg()))
        comm->m_nPort = static_cast<uint32_t>(port);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// The server's cost with only the starter configuration.
ProcessCost g_baseline;

void BM_IdleServer(benchmark::State& state)
{
    KvserverRig rig;
    if (!StartRig(rig)) {
        state.SkipWithError("server did not start");
        return;
    }
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(2));
    g_baseline = CostOf(PidOfServer(rig));
    rig.Stop();
    state.counters["rss_kb"] = g_baseline.rssKb;
    state.counters["private_kb"] = g_baseline.privateKb;
    state.counters["threads"] = g_baseline.threads;
}
BENCHMARK(BM_IdleServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_CollectorSessions(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    KvserverRig rig;
    std::vector<CHostCfg> hosts;
    std::vector<int> ports = {rig.CollectorPort(), rig.ClientPort(), rig.TelnetPort()};
    for (int i = 0; i < count; ++i) {
        ports.push_back(FreePort(ports));
        hosts.push_back(CollectorHost("MC" + std::to_string(i), ports.back()));
    }
    if (!StartRig(rig, hosts)) {
        state.SkipWithError(("server did not start: " + rig.Error()).c_str());
        return;
    }
    for (auto _ : state)
        Eventually([&] { return Listening(ports.back()); }, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcessCost cost = CostOf(PidOfServer(rig));
    rig.Stop();
    state.counters["rss_kb_per_session"] = (cost.rssKb - g_baseline.rssKb) / count;
    state.counters["private_kb_per_session"] = (cost.privateKb - g_baseline.privateKb) / count;
    state.counters["threads_per_session"] = (cost.threads - g_baseline.threads) / count;
    state.counters["load"] = LoadAverage();
    g_figures["mc_private_kb"] = (cost.privateKb - g_baseline.privateKb) / count;
}
BENCHMARK(BM_CollectorSessions)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Established connections to the port (host sessions connected to telnetd).
int Established(int port)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    int count = 0;
    while (std::getline(tcp, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state;
        words >> slot >> local >> remote >> state;
        if (remote.size() > 5 && remote.substr(remote.size() - 5) == hex && state == "01")
            ++count;
    }
    return count;
}

void BM_TelnetVtSessions(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    KvserverRig rig;
    Telnetd telnetd(rig.Base());
    if (!telnetd.WaitListening()) {
        state.SkipWithError("telnetd does not listen");
        return;
    }
    std::vector<CHostCfg> hosts;
    for (int i = 0; i < count; ++i)
        hosts.push_back(TelnetVtHost("VT" + std::to_string(i), telnetd.Port()));
    if (!StartRig(rig, hosts)) {
        state.SkipWithError(("server did not start: " + rig.Error()).c_str());
        return;
    }
    for (auto _ : state)
        Eventually([&] { return Established(telnetd.Port()) >= count; }, std::chrono::seconds(180));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const ProcessCost cost = CostOf(PidOfServer(rig));
    state.counters["connected"] = Established(telnetd.Port());
    rig.Stop();
    state.counters["rss_kb_per_session"] = (cost.rssKb - g_baseline.rssKb) / count;
    state.counters["private_kb_per_session"] = (cost.privateKb - g_baseline.privateKb) / count;
    state.counters["threads_per_session"] = (cost.threads - g_baseline.threads) / count;
    state.counters["load"] = LoadAverage();
    g_figures["vt_private_kb"] = (cost.privateKb - g_baseline.privateKb) / count;
}
BENCHMARK(BM_TelnetVtSessions)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// s3270, one process a session, idle at its prompt.
void BM_S3270PerSession(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    if (!HavePeer("s3270")) {
        state.SkipWithError("s3270 is not installed");
        return;
    }
    std::vector<pid_t> pids;
    std::vector<int> inputs;
    for (int i = 0; i < count; ++i) {
        int input[2];
        if (::pipe(input) != 0)
            break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(input[0], 0);
            ::close(input[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("s3270", "s3270", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        inputs.push_back(input[1]);
        pids.push_back(pid);
    }
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(2));
    ProcessCost total;
    for (pid_t pid : pids) {
        const ProcessCost c = CostOf(pid);
        total.rssKb += c.rssKb;
        total.privateKb += c.privateKb;
        total.threads += c.threads;
    }
    for (int fd : inputs)
        ::close(fd);
    for (pid_t pid : pids) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    state.counters["rss_kb_per_session"] = total.rssKb / count;
    state.counters["private_kb_per_session"] = total.privateKb / count;
    state.counters["threads_per_session"] = total.threads / count;
    g_figures["s3270_private_kb"] = total.privateKb / count;
}
BENCHMARK(BM_S3270PerSession)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// tmux: the server's growth per session (the shells aside).
void BM_TmuxPerSession(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    if (!HavePeer("tmux")) {
        state.SkipWithError("tmux is not installed");
        return;
    }
    const std::string socket = "kvnbench" + std::to_string(::getpid());
    svrcomtest::Shell("tmux -L " + socket + " new-session -d -s s0 'sleep 600'");
    const auto serverPid = [&] {
        return static_cast<pid_t>(std::atol(svrcomtest::Shell("tmux -L " + socket + " display -p '#{pid}'").c_str()));
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ProcessCost before = CostOf(serverPid());
    for (auto _ : state) {
        for (int i = 1; i <= count; ++i)
            svrcomtest::Shell("tmux -L " + socket + " new-session -d -s s" + std::to_string(i) + " 'sleep 600'");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const ProcessCost after = CostOf(serverPid());
    svrcomtest::Shell("tmux -L " + socket + " kill-server");
    state.counters["rss_kb_per_session"] = (after.rssKb - before.rssKb) / count;
    state.counters["private_kb_per_session"] = (after.privateKb - before.privateKb) / count;
    state.counters["threads_per_session"] = (after.threads - before.threads) / count;
    g_figures["tmux_private_kb"] = (after.privateKb - before.privateKb) / count;
}
BENCHMARK(BM_TmuxPerSession)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// The 3270 whole road

// One Erase/Write filling 24 rows (a protected coloured label, an
// unprotected highlighted field, text with SA colours per row), the 3270
// record benchmark's, with the record's number in the first six label
// characters of row 0 (cells 1 to 6).
CTn3270TestHost::Bytes NumberedRecord(int number)
{
    CTn3270TestHost::Bytes r = {0xF5, 0xC3};
    for (int row = 0; row < 24; ++row) {
        uint8_t code[2];
        kvn::emul::EncodeBufferAddress12(row * 80, code);
        r.insert(r.end(), {0x11, code[0], code[1], 0x29, 0x02, 0xC0, 0x60, 0x42, 0xF5});
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06d", number % 1000000);
        for (int i = 0; i < 20; ++i)
            r.push_back(row == 0 && i < 6 ? static_cast<uint8_t>(0xF0 + (digits[i] - '0'))
                                          : static_cast<uint8_t>(0xC1 + i % 9));
        r.insert(r.end(), {0x29, 0x02, 0xC0, 0x40, 0x41, 0xF4});
        for (int i = 0; i < 30; ++i)
            r.push_back(static_cast<uint8_t>(0x81 + i % 9));
        r.insert(r.end(), {0x1D, 0x60, 0x28, 0x42, 0xF2});
        for (int i = 0; i < 26; ++i)
            r.push_back(static_cast<uint8_t>(0xF0 + i % 10));
        r.insert(r.end(), {0x28, 0x00, 0x00});
    }
    r.insert(r.end(), {0x13});
    return r;
}

constexpr int kRoadRecords = 2000;

void BM_Tn3270Road(benchmark::State& state)
{
    CTn3270TestHost host;
    // The server's TN3270E session takes only the functions it asked for.
    host.AgreeRequestedFunctions(true);
    KvserverRig rig;
    if (host.Port() == 0 || !StartRig(rig, {Tn3270Host("MVS1", host.Port(), true)})) {
        state.SkipWithError(("server did not start: " + rig.Error()).c_str());
        return;
    }
    if (!host.AcceptAndNegotiate(60000)) {
        state.SkipWithError("the session did not negotiate");
        return;
    }
    host.SendRecord(NumberedRecord(0));
    auto client = AcpOperator::Connect(rig.ClientPort());
    if (!client || client->LogOn(kvn::kStarterAdminUser, kAdminPassword) != 1) {
        state.SkipWithError("no logon");
        return;
    }
    const uint32_t session = client->SessionHandle("MVS1");
    const auto shows = [&](int n) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06d", n);
        return client->WaitScreen(session, [&](const std::string& s) { return s.size() > 7 && s.compare(1, 6, digits) == 0; },
                                  std::chrono::seconds(120));
    };
    if (!client->Select(session)) {
        state.SkipWithError(("session MVS1 not selected, handle " + std::to_string(session)).c_str());
        return;
    }
    if (!shows(0)) {
        state.SkipWithError(("the first screen did not arrive: \"" + client->Screen(session).substr(0, 80) + "\"").c_str());
        return;
    }
    int next = 1;
    const double cpuBefore = CS3270Client::ProcessCpuSeconds(rig.ServerPid());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kRoadRecords; ++i)
            host.SendRecord(NumberedRecord(next++));
        if (!shows(next - 1)) {
            state.SkipWithError("the last record did not arrive");
            return;
        }
    }
    g_figures["road_ours"] = (next - 1) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The server's CPU time (every thread) per record, beside s3270's.
    const double cpuAfter = CS3270Client::ProcessCpuSeconds(rig.ServerPid());
    if (cpuBefore >= 0 && cpuAfter > cpuBefore)
        g_figures["road_ours_cpu_us"] = (cpuAfter - cpuBefore) * 1e6 / (next - 1);
    state.SetItemsProcessed(state.iterations() * kRoadRecords);
    rig.Stop();
}
BENCHMARK(BM_Tn3270Road)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// s3270 on the same host with the same records; a Read Buffer after them
// is answered once every record has been processed.
void BM_S3270Road(benchmark::State& state)
{
    CTn3270TestHost host;
    CS3270Client s3270;
    if (host.Port() == 0 || !s3270.Start(10000)) {
        state.SkipWithError("s3270 does not run");
        return;
    }
    s3270.Send("Connect(127.0.0.1:" + std::to_string(host.Port()) + ")");
    if (!host.AcceptAndNegotiate(10000)) {
        state.SkipWithError("s3270 did not connect");
        return;
    }
    host.SendRecord(NumberedRecord(0));
    std::vector<std::string> errors;
    s3270.Drain(&errors);
    int next = 1;
    CTn3270TestHost::Bytes reply;
    const double cpuBefore = s3270.CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kRoadRecords; ++i)
            host.SendRecord(NumberedRecord(next++));
        host.SendRecord({0xF2});
        if (!host.ReceiveRecord(&reply, 60000)) {
            state.SkipWithError("no answer to the Read Buffer");
            return;
        }
    }
    g_figures["road_s3270"] = (next - 1) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuAfter = s3270.CpuSeconds();
    if (cpuBefore >= 0 && cpuAfter > cpuBefore)
        g_figures["road_s3270_cpu_us"] = (cpuAfter - cpuBefore) * 1e6 / (next - 1);
    state.SetItemsProcessed(state.iterations() * kRoadRecords);
}
BENCHMARK(BM_S3270Road)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Key to screen

// Lines of a shell no-op (": Knnn" and letters) typed a key at a time; each
// letter is timed from its send until its echo shows. Enter ends a line.
constexpr int kKeyLines = 40;
constexpr int kKeysPerLine = 25;

struct RoundTrips {
    std::vector<double> ms;
    std::string error;
};

// sendKey(key) hands one key (a character, or 0x0D) to the road; shows(tail)
// reads until the echoed text ends with tail, false when it never did;
// prompt is the shell's prompt as shows() sees it.
RoundTrips TypeLines(const std::function<bool(uint32_t)>& sendKey, const std::function<bool(const std::string&)>& shows,
                     const std::string& prompt)
{
    RoundTrips r;
    for (int line = 0; line < kKeyLines; ++line) {
        char tag[16];
        std::snprintf(tag, sizeof tag, ": K%03d", line);
        std::string typed = tag;
        for (char c : typed)
            sendKey(static_cast<unsigned char>(c));
        if (!shows(typed)) {
            r.error = "no echo of \"" + typed + "\"";
            return r;
        }
        for (int k = 0; k < kKeysPerLine; ++k) {
            const char c = static_cast<char>('a' + k % 26);
            typed += c;
            const int64_t sent = NowNs();
            if (!sendKey(static_cast<unsigned char>(c)) || !shows(typed)) {
                r.error = "no echo of \"" + typed + "\"";
                return r;
            }
            r.ms.push_back((NowNs() - sent) / 1e6);
        }
        // The next line is typed at the shell's next prompt (keys typed
        // ahead would be echoed before it).
        if (!sendKey(0x0D) || !shows(prompt)) {
            r.error = "no prompt after line " + std::to_string(line);
            return r;
        }
    }
    return r;
}

// A row of the screen (cols wide) whose text, trailing blanks aside, ends
// with the tail.
bool RowEndsWith(const std::string& screen, uint32_t cols, const std::string& tail)
{
    if (cols == 0)
        return false;
    for (size_t at = 0; at + cols <= screen.size(); at += cols) {
        std::string row = screen.substr(at, cols);
        row.erase(row.find_last_not_of(' ') + 1);
        if (row.ends_with(tail))
            return true;
    }
    return false;
}

// A telnet connection straight to the VT host, the round trip's reference:
// it agrees to the host's echo and suppress-go-ahead, refuses every other
// option, and keeps the data bytes.
class DirectTelnet {
public:
    explicit DirectTelnet(int port) : m_raw(port) {}
    bool Connected() const { return m_raw.Connected(); }
    bool Key(uint32_t key)
    {
        // Enter as the network virtual terminal's CR NUL.
        return key == 0x0D ? m_raw.Send(std::string("\r\0", 2)) : m_raw.Send(std::string(1, static_cast<char>(key)));
    }
    // Reads (bounded) until the data received ends with the tail.
    bool Shows(const std::string& tail)
    {
        return m_raw.ReadUntil([&](const std::string& raw) {
            Parse(raw);
            return m_data.ends_with(tail);
        });
    }

private:
    static constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
    void Parse(const std::string& raw)
    {
        for (; m_parsed < raw.size(); ++m_parsed) {
            const auto c = static_cast<uint8_t>(raw[m_parsed]);
            switch (m_state) {
            case 0:
                if (c == kIac)
                    m_state = kIac;
                else
                    m_data += static_cast<char>(c);
                break;
            case kIac:
                if (c == kIac)
                    m_data += static_cast<char>(c);
                m_state = (c == kDo || c == kDont || c == kWill || c == kWont || c == kSb) ? c : 0;
                break;
            case kDo:
            case kWill: {
                const bool agree = m_state == kWill && (c == 1 || c == 3); // ECHO, SGA
                const char answer[3] = {static_cast<char>(kIac),
                                        static_cast<char>(m_state == kDo ? kWont : (agree ? kDo : kDont)),
                                        static_cast<char>(c)};
                m_raw.Send(std::string(answer, 3));
                m_state = 0;
                break;
            }
            case kDont:
            case kWont:
                m_state = 0;
                break;
            case kSb:
                if (c == kIac)
                    m_state = kSe;
                break;
            case kSe:
                m_state = c == kSe ? 0 : kSb;
                break;
            }
        }
    }
    svrcomtest::RawClient m_raw;
    size_t m_parsed = 0;
    uint8_t m_state = 0;
    std::string m_data;
};

void ReportRoundTrips(benchmark::State& state, const RoundTrips& r, const std::string& key)
{
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const auto [p50, p99] = Percentiles(r.ms);
    state.counters["keys"] = static_cast<double>(r.ms.size());
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    g_figures[key + "_p50"] = p50;
    g_figures[key + "_p99"] = p99;
}

// A key sent by an ACP client (the client's own protocol, as its console
// sends a typed key) to a telnet VT session of the server, through telnetd
// to a shell whose terminal echoes it, until the client's screen shows it.
void BM_KeyToScreen(benchmark::State& state)
{
    for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
        if (!HavePeer(program)) {
            state.SkipWithError((std::string(program) + " is not installed").c_str());
            return;
        }
    KvserverRig rig;
    Telnetd telnetd(rig.Base());
    if (!telnetd.WaitListening() || !StartRig(rig, {TelnetVtHost("UNIX1", telnetd.Port(), true)})) {
        state.SkipWithError(("server did not start: " + rig.Error()).c_str());
        return;
    }
    auto op = AcpOperator::Connect(rig.ClientPort());
    if (!op || op->LogOn(kvn::kStarterAdminUser, kAdminPassword) != 1) {
        state.SkipWithError("no logon");
        return;
    }
    const uint32_t unix1 = op->SessionHandle("UNIX1");
    if (!op->Select(unix1) ||
        !op->WaitScreen(unix1, [](const std::string& s) { return s.find('$') != std::string::npos; },
                        std::chrono::seconds(60))) {
        state.SkipWithError("no shell prompt in the session");
        return;
    }
    // One bound for the whole run: a lost echo ends the reads.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!finished.wait_for(guard, std::chrono::seconds(300), [&] { return done; }))
            op->Client().Device().CancelBlocking();
    });
    const auto shows = [&](const std::string& tail) {
        for (;;) {
            if (RowEndsWith(op->Screen(unix1), op->Cols(unix1), tail))
                return true;
            svrcomtest::AcpReceived message;
            if (!op->Client().Next(message))
                return false;
            op->Fold(message);
        }
    };
    RoundTrips r;
    for (auto _ : state)
        r = TypeLines([&](uint32_t key) { return op->Key(unix1, key); }, shows, "$");
    {
        std::lock_guard guard(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    rig.Stop();
    ReportRoundTrips(state, r, "key_server");
}
BENCHMARK(BM_KeyToScreen)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same keys straight to the same kind of host: telnetd and its shell
// without the server between.
void BM_KeyToScreenDirect(benchmark::State& state)
{
    for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
        if (!HavePeer(program)) {
            state.SkipWithError((std::string(program) + " is not installed").c_str());
            return;
        }
    const fs::path folder = fs::temp_directory_path() / ("kvn-keybench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    RoundTrips r;
    {
        Telnetd telnetd(folder);
        std::unique_ptr<DirectTelnet> direct;
        if (telnetd.WaitListening())
            direct = std::make_unique<DirectTelnet>(telnetd.Port());
        if (!direct || !direct->Connected() || !direct->Shows("$ ")) {
            r.error = "no shell prompt from telnetd";
        } else {
            for (auto _ : state)
                r = TypeLines([&](uint32_t key) { return direct->Key(key); },
                              [&](const std::string& tail) { return direct->Shows(tail); }, "$ ");
        }
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    ReportRoundTrips(state, r, "key_direct");
}
BENCHMARK(BM_KeyToScreenDirect)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// One client, many busy consoles

// `delivered` is the share of the lines sent that the screens reached.
using AbsorbResult = FanOutResult;

// One ACP client with a console open on each of the Message Collector
// sessions (named MC0, MC1, ...), each fed `rate` lines a second by a loop
// of its own over a kept connection for `seconds`. The client folds every
// update into its screen of the session, as a console does; the updates
// per second are those that arrived while the lines were fed, the latency
// from a line's send until a screen shows it.
AbsorbResult Absorb(KvserverRig& rig, const std::vector<int>& ports, int rate, int seconds)
{
    AbsorbResult result;
    const int consoles = static_cast<int>(ports.size());
    auto op = AcpOperator::Connect(rig.ClientPort());
    if (!op || op->LogOn(kvn::kStarterAdminUser, kAdminPassword) != 1) {
        result.error = "no logon";
        return result;
    }
    std::map<uint32_t, int> console; // session handle to console
    for (int i = 0; i < consoles; ++i) {
        const uint32_t h = op->SessionHandle("MC" + std::to_string(i));
        if (h == 0 || !op->Select(h)) {
            result.error = "session MC" + std::to_string(i) + " not selected";
            return result;
        }
        console[h] = i;
    }
    const int lines = rate * seconds;
    std::vector<std::vector<std::atomic<int64_t>>> sentAt;
    for (int i = 0; i < consoles; ++i)
        sentAt.emplace_back(static_cast<size_t>(lines) + 2);
    std::vector<double> latencies;
    std::vector<int64_t> arrivals;
    std::vector<int> last(static_cast<size_t>(consoles), 0);
    std::atomic<int> caughtUp{0};
    double readerCpu = 0; // CPU seconds of the client's reading thread
    // The reading thread reads the connection itself from here on, into a
    // buffer it keeps (the test client would keep a copy of every message),
    // and decodes each update into an update it keeps.
    std::thread reader([&] {
        std::vector<acceptance::AcpScreenCells> screens(static_cast<size_t>(consoles));
        AcpScreenUpdate update;
        CDevice& device = op->Client().Device();
        std::vector<uint8_t> buffer(1 << 20);
        size_t have = 0;
        const auto word = [&](size_t at) {
            return static_cast<uint32_t>(buffer[at]) | static_cast<uint32_t>(buffer[at + 1]) << 8 |
                   static_cast<uint32_t>(buffer[at + 2]) << 16 | static_cast<uint32_t>(buffer[at + 3]) << 24;
        };
        for (bool open = true; open;) {
            const size_t n = device.Read(buffer.data() + have, buffer.size() - have);
            if (n == 0 && device.m_nLastError != KV_DEVICE_NO_DATA)
                break;
            have += n;
            size_t at = 0;
            while (have - at >= CAcpBuf::kHeaderSize) {
                const uint32_t length = word(at + 8);
                if (length < CAcpBuf::kHeaderSize || length > buffer.size()) {
                    open = false; // not a message: the stream is lost
                    break;
                }
                if (have - at < length)
                    break;
                const std::span<const uint8_t> image(buffer.data() + at, length);
                const uint32_t msgid = word(at + 4);
                const uint32_t hAcp = word(at + 12);
                at += length;
                if (msgid != ACP_OUTPUT_DELTA && msgid != ACP_OUTPUT_FULLSCREEN && msgid != ACP_OUTPUT_FULLSCREEN_DELTA)
                    continue;
                const int64_t now = NowNs();
                const auto it = console.find(hAcp & 0xFFFF);
                if (it == console.end() || !CAcpFullScreen::ReadScreenImage(image, update))
                    continue;
                arrivals.push_back(now);
                const auto c = static_cast<size_t>(it->second);
                acceptance::AcpScreenCells& screen = screens[c];
                screen.Apply(update);
                // The newest line the screen shows: the last "L" and seven
                // digits, searched from the end (lines are added below).
                int newest = last[c];
                const auto& cells = screen.cells;
                for (size_t i = cells.size() >= 8 ? cells.size() - 8 + 1 : 0; i-- > 0;) {
                    if (cells[i] != 'L')
                        continue;
                    int number = 0;
                    size_t k = 1;
                    for (; k < 8 && cells[i + k] >= '0' && cells[i + k] <= '9'; ++k)
                        number = number * 10 + (cells[i + k] - '0');
                    if (k == 8) {
                        if (number <= lines)
                            newest = std::max(newest, number);
                        break;
                    }
                }
                for (int line = last[c] + 1; line <= newest; ++line) {
                    const int64_t sent = sentAt[c][static_cast<size_t>(line)].load();
                    if (sent)
                        latencies.push_back((now - sent) / 1e6);
                }
                if (newest == lines && last[c] < lines)
                    ++caughtUp;
                last[c] = newest;
            }
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
        }
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        readerCpu = static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
    });
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < consoles; ++i) {
        senders.emplace_back([&, i] {
            kvn::TcpSocket sender;
            sender.Create();
            sender.Connect(kLoopback, ports[static_cast<size_t>(i)], 5000);
            const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
            for (int n = 1; n <= lines; ++n) {
                std::this_thread::sleep_until(start + gap * (n - 1));
                char line[16];
                std::snprintf(line, sizeof line, "L%07d", n);
                sentAt[static_cast<size_t>(i)][static_cast<size_t>(n)].store(NowNs());
                sender.Send(line, 8);
            }
            sender.Close();
        });
    }
    for (auto& t : senders)
        t.join();
    const int64_t fedUntil = NowNs();
    const double fedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Eventually([&] { return caughtUp.load() == consoles; }, std::chrono::seconds(10));
    op->Client().Device().CancelBlocking();
    reader.join();
    const auto fed = std::count_if(arrivals.begin(), arrivals.end(), [&](int64_t t) { return t <= fedUntil; });
    result.updatesPerSecond = static_cast<double>(fed) / fedSeconds;
    std::tie(result.p50Ms, result.p99Ms) = Percentiles(latencies);
    result.delivered = static_cast<double>(latencies.size()) / (static_cast<double>(lines) * consoles);
    result.readerBusy = readerCpu / fedSeconds;
    return result;
}

void BM_ClientConsoles(benchmark::State& state)
{
    const int consoles = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    KvserverRig rig;
    std::vector<CHostCfg> hosts;
    std::vector<int> taken = {rig.CollectorPort(), rig.ClientPort(), rig.TelnetPort()};
    std::vector<int> ports;
    for (int i = 0; i < consoles; ++i) {
        ports.push_back(FreePort(taken));
        taken.push_back(ports.back());
        hosts.push_back(CollectorHost("MC" + std::to_string(i), ports.back()));
    }
    if (!StartRig(rig, hosts) || !Eventually([&] { return Listening(ports.back()); }, std::chrono::seconds(60))) {
        state.SkipWithError(("server did not start: " + rig.Error()).c_str());
        return;
    }
    AbsorbResult r;
    for (auto _ : state)
        r = Absorb(rig, ports, rate, 5);
    rig.Stop();
    if (!ReportUpdates(state, r))
        return;
    state.counters["reader_busy"] = r.readerBusy;
    g_figures["consoles_updates_" + std::to_string(consoles) + "_" + std::to_string(rate)] = r.updatesPerSecond;
}
BENCHMARK(BM_ClientConsoles)
    ->ArgsProduct({{1, 10}, {1000, 4000}})
    ->ArgNames({"consoles", "lines_per_s"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// A message flood: a user without authority sends the administrator message
// boxes of the given size in a loop, reading (and dropping) its answers; the
// administrator reads everything it has every 20 ms. The time until the
// server closed the administrator's connection, at most 10 s (10: never).

void BM_MessageFlood(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    KvserverRig rig;
    if (!StartRig(rig, {}, 1)) {
        state.SkipWithError("server did not start");
        return;
    }
    auto admin = AcpOperator::Connect(rig.ClientPort());
    auto flooder = AcpOperator::Connect(rig.ClientPort());
    if (!admin || !flooder || admin->LogOn(kvn::kStarterAdminUser, kAdminPassword) != 1 ||
        flooder->LogOn(OperatorId(1), kAdminPassword) != 1) {
        state.SkipWithError("no logon");
        return;
    }
    // The administrator's handle from the flooder's user lists.
    uint32_t hAdmin = 0;
    uint32_t hFlooder = 0;
    for (const svrcomtest::AcpReceived& m : admin->Client().Received())
        if (m.msgid == ACP_RESPONSE_LOGINCLIENT)
            hAdmin = m.U32(32);
    for (const svrcomtest::AcpReceived& m : flooder->Client().Received())
        if (m.msgid == ACP_RESPONSE_LOGINCLIENT)
            hFlooder = m.U32(32);
    const uint32_t targets[] = {hAdmin};
    CAcpBuf* request = CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(ACP_HSESSION_NONE, 0x100), 5, hFlooder,
                                                        targets, std::string(size, 'F'), 0, 0);
    const std::vector<uint8_t> image = request->Image();
    request->Release();
    const int adminFd = static_cast<CDeviceTcpip&>(admin->Client().Device()).GetSocket().Fd();
    const int flooderFd = static_cast<CDeviceTcpip&>(flooder->Client().Device()).GetSocket().Fd();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sent{0};
    const auto drain = [](int fd, bool wait) {
        // Bytes read; -1 once the server closed the connection.
        std::vector<char> buf(1 << 16);
        int64_t total = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
            if (n == 0)
                return int64_t{-1};
            if (n < 0)
                return total;
            total += n;
            if (wait)
                return total;
        }
    };
    std::thread answers([&] {
        while (!stop && drain(flooderFd, true) >= 0) {
        }
    });
    std::thread flood([&] {
        while (!stop && ::send(flooderFd, image.data(), image.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(image.size()))
            ++sent;
    });
    const auto start = std::chrono::steady_clock::now();
    double closedAfter = 10;
    int64_t read = 0;
    for (auto _ : state) {
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int64_t got = drain(adminFd, false);
            if (got < 0) {
                closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                break;
            }
            read += got;
        }
    }
    stop = true;
    ::shutdown(flooderFd, SHUT_RDWR);
    flood.join();
    answers.join();
    rig.Stop();
    state.counters["closed_after_s"] = closedAfter;
    state.counters["admin_read_kb"] = static_cast<double>(read) / 1024;
    state.counters["requests_sent"] = static_cast<double>(sent.load());
    g_figures["flood_closed_" + std::to_string(size)] = closedAfter;
}
BENCHMARK(BM_MessageFlood)->Arg(32000)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto figure = [](const char* key) {
        const auto it = g_figures.find(key);
        return it == g_figures.end() ? -1.0 : it->second;
    };
    if (figure("fanout_p99_1") > 0 && figure("fanout_p99_100") > 0)
        std::printf("fan-out p99 at 1,000 lines/s: 1 client %.2f ms, 100 clients %.2f ms (aim 5 ms), ratio 100:1 "
                    "%.2f (goal at most 2); load average %.2f\n",
                    figure("fanout_p99_1"), figure("fanout_p99_100"), figure("fanout_p99_100") / figure("fanout_p99_1"),
                    figure("fanout_load_100"));
    for (const char* n : {"1", "10", "100"})
        if (figure((std::string("fanout_seen_") + n).c_str()) >= 0)
            std::printf("fan-out to %s: lowest share of lines a client's screen showed %.3f, screens equal to a fresh "
                        "client's %.3f\n",
                        n, figure((std::string("fanout_seen_") + n).c_str()),
                        figure((std::string("fanout_equal_") + n).c_str()));
    if (figure("s3270_private_kb") > 0) {
        const double s3270 = figure("s3270_private_kb");
        if (figure("mc_private_kb") >= 0)
            std::printf("private memory per idle session: Message Collector %.0f KiB = %.3f of s3270's %.0f KiB per "
                        "process (goal at most 0.1)\n",
                        figure("mc_private_kb"), figure("mc_private_kb") / s3270, s3270);
        if (figure("vt_private_kb") >= 0)
            std::printf("private memory per idle session: telnet VT %.0f KiB = %.3f of s3270's (goal at most 0.1)\n",
                        figure("vt_private_kb"), figure("vt_private_kb") / s3270);
        if (figure("tmux_private_kb") >= 0)
            std::printf("tmux server per session %.0f KiB = %.3f of s3270's\n", figure("tmux_private_kb"),
                        figure("tmux_private_kb") / s3270);
    }
    if (figure("road_ours") > 0 && figure("road_s3270") > 0)
        std::printf("3270 whole road records per second: kvserver to an ACP client %.0f, s3270 %.0f, ratio %.2f (goal 2)\n",
                    figure("road_ours"), figure("road_s3270"), figure("road_ours") / figure("road_s3270"));
    if (figure("road_ours_cpu_us") > 0 && figure("road_s3270_cpu_us") > 0)
        std::printf("3270 whole road CPU time per record: kvserver %.1f us, s3270 %.1f us, ratio %.2f\n",
                    figure("road_ours_cpu_us"), figure("road_s3270_cpu_us"),
                    figure("road_s3270_cpu_us") / figure("road_ours_cpu_us"));
    if (figure("key_server_p50") > 0 && figure("key_direct_p50") > 0)
        std::printf("key to screen through the server: p50 %.2f ms, p99 %.2f ms; straight to telnetd: p50 %.2f ms, "
                    "p99 %.2f ms; ratio p50 %.1f, p99 %.1f\n",
                    figure("key_server_p50"), figure("key_server_p99"), figure("key_direct_p50"),
                    figure("key_direct_p99"), figure("key_server_p50") / figure("key_direct_p50"),
                    figure("key_server_p99") / figure("key_direct_p99"));
    for (const char* rate : {"1000", "4000"}) {
        const double ten = figure((std::string("consoles_updates_10_") + rate).c_str());
        const double one = figure((std::string("consoles_updates_1_") + rate).c_str());
        if (ten > 0 && one > 0)
            std::printf("screen updates one client absorbs at %s lines/s a session: 10 busy consoles %.0f/s, 1 busy "
                        "console %.0f/s, ratio %.2f\n",
                        rate, ten, one, ten / one);
    }
    for (const char* size : {"32000", "1000"})
        if (figure((std::string("flood_closed_") + size).c_str()) >= 0)
            std::printf("message flood of %s-byte texts to an administrator reading every 20 ms: closed after %.2f s "
                        "(10: not closed within 10 s); load average %.2f\n",
                        size, figure((std::string("flood_closed_") + size).c_str()), LoadAverage());
    return 0;
}
