// Message Collector throughput: lines accepted per second from one and from
// ten senders, into one collector writing its log, and into one whole
// Message Collector session (CEmulMc on the VT plug-in: screen, status row,
// log). Each line is one connection that sends it and closes, as the
// command-line sender does, or one of many lines over a kept connection
// (each send waits for a line to be taken, so sends mostly stay one
// message). Runs of a connection per line check that the log holds every
// line exactly once.
#include "acp/acp_ids.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_loader.h"
#include "host/emul_mc.h"
#include "host/mc_collector.h"
#include "host/mc_listen.h"
#include "host/to_host_thread.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint32_t kWaitMs = 10000;

// Where the lines go: counts them and says when the target is reached.
class LineTarget {
public:
    virtual ~LineTarget() = default;
    // Listens on port and logs into logPath; false when it does not listen.
    virtual bool Start(int port, const std::string& logPath) = 0;
    virtual void Stop() = 0;

    // One message of length bytes was taken. Lines a sender sent back to
    // back may come as one receive: the bytes tell when all are in.
    void Taken(size_t length)
    {
        ++count;
        if ((bytes += static_cast<long>(length)) >= target.load())
            done.set();
    }
    std::atomic<long> count{0};
    std::atomic<long> bytes{0};
    std::atomic<long> target{0}; // bytes
    kvn::Event done{true};
};

// The collector alone, with its own reader thread.
class CollectorTarget : public LineTarget {
    class Collector : public CMcCollector {
    public:
        explicit Collector(LineTarget& target) : CMcCollector(nullptr, nullptr), m_target(target) {}
        void OnMcMessage(const char* data, size_t length, int current, int since) override
        {
            CMcCollector::OnMcMessage(data, length, current, since);
            m_target.Taken(length);
        }
        void OnMcListenReport(bool listening) override
        {
            CMcCollector::OnMcListenReport(listening);
            reported.set();
        }
        kvn::Event reported{true};

    private:
        LineTarget& m_target;
    };

public:
    bool Start(int port, const std::string& logPath) override
    {
        m_collector.OpenLog(logPath);
        m_reader.Start();
        m_listener.Init(port);
        return m_collector.reported.wait(kWaitMs) && m_listener.IsListening();
    }
    void Stop() override
    {
        m_listener.ShutSystem();
        m_reader.StopWork();
        m_collector.CloseLog();
    }

private:
    Collector m_collector{*this};
    CMcConnections m_reader{&m_collector};
    CMcListen m_listener{&m_collector, &m_reader};
};

// A whole session with its threads; the routing records what is posted.
class SessionTarget : public LineTarget, private IEmulRouter {
    class Session : public CEmulMc {
    public:
        Session(const CEmulContext& context, LineTarget& target) : CEmulMc(context), m_target(target) {}
        int ProcessHostData() override
        {
            const size_t length = static_cast<size_t>(m_cbProcess_len);
            const int result = CEmulMc::ProcessHostData();
            m_target.Taken(length);
            return result;
        }

    private:
        LineTarget& m_target;
    };

public:
    bool Start(int port, const std::string& logPath) override
    {
        CToHostThread::s_nStartDelayMs = 0;
        CEmulSessionConfig config;
        config.m_strName = "MSGCOLLECTOR";
        config.m_nConnectionKind = HOST_COMM_TCP_SERVER;
        config.m_nPort = port;
        if (!m_session.Init(config) || !m_session.InitSystem())
            return false;
        m_session.StartListenThread(logPath);
        return WaitFor(ACP_EMUL_INITNOTIFYMCLISTEN) && m_session.GetListener()->IsListening();
    }
    void Stop() override
    {
        m_session.ShutSystem();
        WaitFor(ACP_EMUL_SHUTNOTIFYTOHOST); // the to-host thread is done with the session
        CToHostThread::s_nStartDelayMs = 500;
    }

private:
    bool PostAcpMessage(uint32_t, uint32_t id, uintptr_t, intptr_t) override
    {
        std::lock_guard lock(m_lock);
        m_posted.push_back(id);
        m_cv.notify_all();
        return true;
    }
    bool IsUserMgrRunning() override { return false; }
    bool DisableSessionLock(const std::string&) override { return true; }
    bool RemoveSessionLock(const std::string&) override { return true; }
    void LogClientMessage(IEmulClient*, uint32_t, const std::string&) override {}
    void ShowMessageBox(const std::string&) override {}
    bool WaitFor(uint32_t id)
    {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return std::find(m_posted.begin(), m_posted.end(), id) != m_posted.end(); });
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<uint32_t> m_posted;
    CFakeEmulProfile m_profile;
    CFakeEmulOs m_os;
    CEmul2Loader m_loader{KVN_PLUGIN_DIR, nullptr, &m_profile, &m_os};
    Session m_session{CEmulContext{&m_loader, this}, *this};
};

constexpr size_t kLineBytes = 64;

// The line a sender sends as its number-th, 64 bytes, unique in the run.
std::string BenchLine(int run, int sender, int number)
{
    char text[48];
    std::snprintf(text, sizeof text, "KVN benchmark line r%03d s%02d n%05d ", run, sender, number);
    std::string line(text);
    line.resize(kLineBytes, '.');
    return line;
}

// Sends perSender lines from each of senders threads at once, a connection
// per line or over one kept connection each, and waits until the target has
// taken them all. The seconds that took, or a negative value when lines were
// lost.
double SendLines(LineTarget& sink, int port, int run, int senders, int perSender, bool connectionPerLine)
{
    sink.count = 0;
    sink.bytes = 0;
    sink.target = static_cast<long>(senders) * perSender * static_cast<long>(kLineBytes);
    sink.done.reset();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            kvn::TcpSocket kept;
            if (!connectionPerLine) {
                kept.Create();
                kept.Connect(kLoopback, port, 5000);
            }
            for (int i = 0; i < perSender; ++i) {
                const std::string line = BenchLine(run, s, i);
                if (connectionPerLine) {
                    kvn::TcpSocket c;
                    c.Create();
                    c.Connect(kLoopback, port, 30000);
                    c.Send(line.data(), line.size());
                    c.Close();
                } else {
                    // Paced: a sender waits until some line was taken
                    // since its own send, so its lines mostly stay apart.
                    const long before = sink.count.load();
                    kept.Send(line.data(), line.size());
                    while (sink.count.load() == before)
                        std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    if (!sink.done.wait(60000))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The log's text after its date and time, line by line.
std::map<std::string, int> LoggedTexts(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::map<std::string, int> texts;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 18)
            ++texts[line.substr(18)];
    }
    return texts;
}

// Every line sent a connection per line in the runs is in the log exactly
// once (kept connections may join lines in one receive: not counted here).
bool EachLineLoggedOnce(const std::string& path, int runs, int senders, int perSender)
{
    const std::map<std::string, int> texts = LoggedTexts(path);
    for (int r = 0; r < runs; ++r)
        for (int s = 0; s < senders; ++s)
            for (int i = 0; i < perSender; ++i) {
                const auto it = texts.find(BenchLine(r, s, i));
                if (it == texts.end() || it->second != 1)
                    return false;
            }
    return true;
}

// A target listening on a free port with its log in a directory of its own.
class BenchRig {
public:
    BenchRig(benchmark::State& state, LineTarget& sink) : m_sink(sink)
    {
        char pattern[] = "/tmp/kvnmcbenchXXXXXX";
        if (!::mkdtemp(pattern)) {
            state.SkipWithError("no temp dir");
            m_bStopped = true;
            return;
        }
        m_dir = pattern;
        kvn::TcpSocket probe;
        probe.Listen(kLoopback, 0, 1);
        port = probe.LocalPort();
        probe.Close();
        if (!sink.Start(port, LogPath())) {
            state.SkipWithError("not listening");
            return;
        }
        ok = true;
    }
    ~BenchRig()
    {
        Stop();
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    // Stops the target, which ends its log.
    void Stop()
    {
        if (!m_bStopped)
            m_sink.Stop();
        m_bStopped = true;
    }
    std::string LogPath() const { return m_dir + "/msgclect.log"; }

    int port = 0;
    bool ok = false;

private:
    LineTarget& m_sink;
    std::string m_dir;
    bool m_bStopped = false;
};

// Lines per second from range(0) senders. A connection per line runs a fixed
// number of times (each connection leaves a port in TIME_WAIT), and then
// checks that every line was logged exactly once.
template <class Target, bool ConnectionPerLine>
void BM_McLines(benchmark::State& state)
{
    Target sink;
    BenchRig rig(state, sink);
    if (!rig.ok)
        return;
    const int senders = static_cast<int>(state.range(0));
    const int perSender = ConnectionPerLine ? 100 : 1000;
    int runs = 0;
    for (auto _ : state) {
        const double seconds = SendLines(sink, rig.port, runs++, senders, perSender, ConnectionPerLine);
        if (seconds < 0) {
            state.SkipWithError("lines lost");
            break;
        }
        state.SetIterationTime(seconds);
    }
    rig.Stop();
    if (ConnectionPerLine && !EachLineLoggedOnce(rig.LogPath(), runs, senders, perSender))
        state.SkipWithError("a line is missing from the log or there twice");
    state.SetItemsProcessed(state.iterations() * senders * perSender);
}

// Ten senders, each connecting once per line, into one target, beside the
// same ten senders over kept connections in the same run: the rates and
// their ratio (connections per line / kept connections).
template <class Target>
void BM_McTenSendersPerLineVsKept(benchmark::State& state)
{
    constexpr int kSenders = 10;
    constexpr int kPerLine = 100;
    constexpr int kKept = 500;
    Target sink;
    BenchRig rig(state, sink);
    if (!rig.ok)
        return;
    double perLineSeconds = 0;
    double keptSeconds = 0;
    int runs = 0;
    for (auto _ : state) {
        const double kept = SendLines(sink, rig.port, 500 + runs, kSenders, kKept, false);
        const double perLine = SendLines(sink, rig.port, runs++, kSenders, kPerLine, true);
        if (kept < 0 || perLine < 0) {
            state.SkipWithError("lines lost");
            break;
        }
        keptSeconds += kept;
        perLineSeconds += perLine;
        state.SetIterationTime(perLine);
    }
    rig.Stop();
    if (!EachLineLoggedOnce(rig.LogPath(), runs, kSenders, kPerLine))
        state.SkipWithError("a line is missing from the log or there twice");
    if (runs == 0 || perLineSeconds <= 0 || keptSeconds <= 0)
        return;
    const double perLineRate = runs * kSenders * kPerLine / perLineSeconds;
    const double keptRate = runs * kSenders * kKept / keptSeconds;
    state.counters["per_line_lines/s"] = perLineRate;
    state.counters["kept_lines/s"] = keptRate;
    state.counters["per_line/kept"] = perLineRate / keptRate;
}

// BM_McLines<where the lines go, a connection per line or kept ones>.
BENCHMARK_TEMPLATE(BM_McLines, CollectorTarget, true)->Arg(1)->Arg(10)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLines, CollectorTarget, false)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLines, SessionTarget, true)->Arg(1)->Arg(10)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLines, SessionTarget, false)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McTenSendersPerLineVsKept, CollectorTarget)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McTenSendersPerLineVsKept, SessionTarget)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
