// Load drivers against a running kvserver, installed and started as the
// acceptance roads do (build optimised for figures; never run by CTest):
//  - screen-update fan-out: one Message Collector session fed 1,000 lines a
//    second, its updates to 1, 10 and 100 ACP clients; updates per second
//    and the p50/p99 latency from the send of a line to its arrival;
//  - many sessions: resident memory and threads of the server per host
//    session with 200 Message Collector sessions and with 200 telnet VT
//    sessions (to one telnetd), beside s3270's and tmux's cost per session
//    measured the same way;
//  - the 3270 whole road: full-screen records from a scripted TN3270E host
//    through a TN3270 session to one ACP client's updates, beside s3270's
//    rate for the same records from the same host.
// The last lines print the ratios the goals are stated in.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "3270df/s3270_client.h"
#include "3270df/tn3270_test_host.h"
#include "acp/acp_ids.h"
#include "emul2/buffer_address.h"
#include "acp/acp_msg_screen.h"
#include "platform/tcp_socket.h"
#include "svrcom/telnet_test_clients.h"
#include "tools/mkconfig/starter_config.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace acceptance;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;
std::map<std::string, double> g_figures;

struct ProcessCost {
    double rssKb = 0;
    double threads = 0;
};

ProcessCost CostOf(pid_t pid)
{
    ProcessCost cost;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            cost.rssKb = std::stod(line.substr(6));
        if (line.rfind("Threads:", 0) == 0)
            cost.threads = std::stod(line.substr(8));
    }
    return cost;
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
    double delivered = 0; // share of (line, client) pairs seen
    std::string error;    // why the clients could not be set up
};

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<long> updates(static_cast<size_t>(clients), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; ++c) {
        readers.emplace_back([&, c] {
            svrcomtest::AcpTestClient& client = ops[static_cast<size_t>(c)]->Client();
            int last = 0;
            AcpScreenUpdate update;
            while (!stop.load() && last < lines) {
                svrcomtest::AcpReceived message;
                if (!client.Next(message))
                    break;
                if (message.msgid != ACP_OUTPUT_DELTA && message.msgid != ACP_OUTPUT_FULLSCREEN &&
                    message.msgid != ACP_OUTPUT_FULLSCREEN_DELTA)
                    continue;
                const int64_t now = NowNs();
                ++updates[static_cast<size_t>(c)];
                if (!CAcpFullScreen::ReadScreenImage(message.image, update))
                    continue;
                // Every "L" and seven digits in the cells.
                const auto& cells = update.cells;
                for (size_t i = 0; i + 8 <= cells.size(); ++i) {
                    if (cells[i].character != 'L')
                        continue;
                    int n = 0;
                    size_t k = 1;
                    for (; k < 8 && cells[i + k].character >= '0' && cells[i + k].character <= '9'; ++k)
                        n = n * 10 + (cells[i + k].character - '0');
                    if (k < 8 || n <= last || n > lines)
                        continue;
                    last = n;
                    const int64_t sent = sentAt[static_cast<size_t>(n)].load();
                    if (sent)
                        latencies[static_cast<size_t>(c)].push_back((now - sent) / 1e6);
                }
            }
        });
    }
    // One sender over a kept connection, paced.
    kvn::TcpSocket sender;
    sender.Create();
    sender.Connect(kLoopback, rig.CollectorPort(), 5000);
    const auto start = std::chrono::steady_clock::now();
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
    for (int n = 1; n <= lines; ++n) {
        std::this_thread::sleep_until(start + gap * (n - 1));
        char line[16];
        std::snprintf(line, sizeof line, "L%07d", n);
        sentAt[static_cast<size_t>(n)].store(NowNs());
        sender.Send(line, 8);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    for (auto& op : ops)
        op->Client().Device().CancelBlocking();
    for (auto& t : readers)
        t.join();
    sender.Close();
    std::vector<double> all;
    long totalUpdates = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[static_cast<size_t>(c)].begin(), latencies[static_cast<size_t>(c)].end());
        totalUpdates += updates[static_cast<size_t>(c)];
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        result.p50Ms = all[all.size() / 2];
        result.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    result.updatesPerSecond = totalUpdates / elapsed;
    result.delivered = static_cast<double>(all.size()) / (static_cast<double>(lines) * clients);
    return result;
}

void BM_FanOut(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    KvserverRig rig;
    if (!StartRig(rig, {}, clients - 1)) {
        state.SkipWithError(("server did not start: " + rig.Error()).c_str());
        return;
    }
    FanOutResult r;
    for (auto _ : state)
        r = FanOut(rig, clients, 1000, 5);
    rig.Stop();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.counters["updates_per_s"] = r.updatesPerSecond;
    state.counters["p50_ms"] = r.p50Ms;
    state.counters["p99_ms"] = r.p99Ms;
    state.counters["delivered"] = r.delivered;
    g_figures["fanout_p99_" + std::to_string(clients)] = r.p99Ms;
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
    state.counters["threads_per_session"] = (cost.threads - g_baseline.threads) / count;
    g_figures["mc_rss_kb"] = (cost.rssKb - g_baseline.rssKb) / count;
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
    state.counters["threads_per_session"] = (cost.threads - g_baseline.threads) / count;
    g_figures["vt_rss_kb"] = (cost.rssKb - g_baseline.rssKb) / count;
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
        total.threads += c.threads;
    }
    for (int fd : inputs)
        ::close(fd);
    for (pid_t pid : pids) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    state.counters["rss_kb_per_session"] = total.rssKb / count;
    state.counters["threads_per_session"] = total.threads / count;
    g_figures["s3270_rss_kb"] = total.rssKb / count;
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
    state.counters["threads_per_session"] = (after.threads - before.threads) / count;
    g_figures["tmux_rss_kb"] = (after.rssKb - before.rssKb) / count;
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
    state.SetItemsProcessed(state.iterations() * kRoadRecords);
}
BENCHMARK(BM_S3270Road)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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
        std::printf("fan-out p99 at 1,000 updates/s: 1 client %.2f ms, 100 clients %.2f ms (goal under 5 ms), "
                    "ratio 100:1 %.1f\n",
                    figure("fanout_p99_1"), figure("fanout_p99_100"), figure("fanout_p99_100") / figure("fanout_p99_1"));
    if (figure("s3270_rss_kb") > 0) {
        if (figure("mc_rss_kb") >= 0)
            std::printf("resident memory per session: Message Collector %.0f KiB = %.3f of s3270's %.0f KiB\n",
                        figure("mc_rss_kb"), figure("mc_rss_kb") / figure("s3270_rss_kb"), figure("s3270_rss_kb"));
        if (figure("vt_rss_kb") >= 0)
            std::printf("resident memory per session: telnet VT %.0f KiB = %.3f of s3270's (goal at most 0.1)\n",
                        figure("vt_rss_kb"), figure("vt_rss_kb") / figure("s3270_rss_kb"));
        if (figure("tmux_rss_kb") >= 0)
            std::printf("tmux server per session %.0f KiB = %.3f of s3270's\n", figure("tmux_rss_kb"),
                        figure("tmux_rss_kb") / figure("s3270_rss_kb"));
    }
    if (figure("road_ours") > 0 && figure("road_s3270") > 0)
        std::printf("3270 whole road records per second: kvserver to an ACP client %.0f, s3270 %.0f, ratio %.2f (goal 2)\n",
                    figure("road_ours"), figure("road_s3270"), figure("road_ours") / figure("road_s3270"));
    return 0;
}
