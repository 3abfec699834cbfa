// Message Collector throughput into one collector writing its log, and into
// one whole Message Collector session (CEmulMc on the VT plug-in: screen,
// status row, log).
//
// Kept connections: ten senders each write their lines (ending in CR LF) as
// fast as the socket takes them, so one receive carries many lines and the
// log holds one stamped line per receive. Lines and receives per second,
// beside a plain sink that receives the same way (at most 1997 bytes a
// receive) and appends each receive to a file, driven by the same senders
// in the same run. The log is then checked: every sender's lines, in order,
// each once (a line cut at a receive boundary rejoined).
//
// A connection per line: each line is one connection that sends it and
// closes, as the command-line sender does; the log must hold every line
// exactly once.
#include "acp/acp_ids.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_loader.h"
#include "host/collector/emul_mc.h"
#include "host/collector/mc_collector.h"
#include "host/collector/mc_listen.h"
#include "host/collector/mc_message.h"
#include "host/to_host_thread.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "platform/wakeup.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <thread>
#include <unistd.h>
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
        void OnMcMessage(const char* data, size_t length, int current, int since, const std::string& source) override
        {
            CMcCollector::OnMcMessage(data, length, current, since, source);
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

// The reference: a plain sink that accepts on the port and, on one thread,
// receives from every connection as the collector does (poll, at most 1997
// bytes a receive) and appends each receive to its file.
class SinkTarget : public LineTarget {
public:
    ~SinkTarget() override { Stop(); }
    bool Start(int port, const std::string& logPath) override
    {
        m_file = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (m_file < 0 || m_listener.Listen(kLoopback, port) != 0)
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() override
    {
        if (m_thread.joinable()) {
            m_stop.signal();
            m_thread.join();
        }
        if (m_file >= 0)
            ::close(m_file);
        m_file = -1;
    }

private:
    void Run()
    {
        std::vector<std::unique_ptr<kvn::TcpSocket>> connections;
        std::vector<pollfd> fds;
        char buffer[kvn::kMcMaxReceive];
        for (;;) {
            fds.assign({pollfd{m_stop.fd(), POLLIN, 0}, pollfd{m_listener.Fd(), POLLIN, 0}});
            for (auto& c : connections)
                fds.push_back(pollfd{c->Fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents)
                return;
            for (size_t f = fds.size(); f-- > 2;) {
                if (!fds[f].revents)
                    continue;
                kvn::TcpSocket& c = *connections[f - 2];
                const kvn::IoResult r = c.ReceiveWaiting(buffer, sizeof buffer);
                if (r.bytes > 0) {
                    if (::write(m_file, buffer, r.bytes) != static_cast<ssize_t>(r.bytes))
                        return;
                    Taken(r.bytes);
                } else if (r.error != EAGAIN && r.error != EWOULDBLOCK && r.error != EINTR) {
                    connections.erase(connections.begin() + static_cast<long>(f - 2));
                }
            }
            if (fds[1].revents) {
                std::unique_ptr<kvn::TcpSocket> accepted;
                uint32_t peer = 0;
                if (m_listener.Accept(&accepted, &peer) == 0)
                    connections.push_back(std::move(accepted));
            }
        }
    }

    kvn::TcpSocket m_listener;
    kvn::Wakeup m_stop;
    std::thread m_thread;
    int m_file = -1;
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
// per line, and waits until the target has taken them all. The seconds that
// took, or a negative value when lines were lost.
double SendLinesPerConnection(LineTarget& sink, int port, int run, int senders, int perSender)
{
    sink.count = 0;
    sink.bytes = 0;
    sink.target = static_cast<long>(senders) * perSender * static_cast<long>(kLineBytes);
    sink.done.reset();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                const std::string line = BenchLine(run, s, i);
                kvn::TcpSocket c;
                c.Create();
                c.Connect(kLoopback, port, 30000);
                c.Send(line.data(), line.size());
                c.Close();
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
// once.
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

// Lines per second from range(0) senders, a connection per line: a fixed
// number of runs (each connection leaves a port in TIME_WAIT), then every
// line must be in the log exactly once.
template <class Target>
void BM_McLinesPerConnection(benchmark::State& state)
{
    Target sink;
    BenchRig rig(state, sink);
    if (!rig.ok)
        return;
    const int senders = static_cast<int>(state.range(0));
    constexpr int kPerSender = 100;
    int runs = 0;
    for (auto _ : state) {
        const double seconds = SendLinesPerConnection(sink, rig.port, runs++, senders, kPerSender);
        if (seconds < 0) {
            state.SkipWithError("lines lost");
            break;
        }
        state.SetIterationTime(seconds);
    }
    rig.Stop();
    if (!EachLineLoggedOnce(rig.LogPath(), runs, senders, kPerSender))
        state.SkipWithError("a line is missing from the log or there twice");
    state.SetItemsProcessed(state.iterations() * senders * kPerSender);
}

// Kept connections. Each sender's lines are made of five letters of its own
// (the line's number in base 5, padded with them), so every piece of a line
// names its sender, and no line looks like the log's date and time.
constexpr int kKeptSenders = 10;
constexpr int kKeptLines = 20000; // per sender and run
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The text of a sender's number-th line, without its line end.
std::string KeptLineText(int sender, int number)
{
    const char* letters = kLetters + 5 * sender;
    std::string text(kLineBytes - 2, letters[0]);
    for (int digit = 7, n = number; digit >= 0; --digit, n /= 5)
        text[static_cast<size_t>(digit)] = letters[n % 5];
    for (size_t i = 8; i < text.size(); ++i)
        text[i] = letters[i % 5];
    return text;
}

// A sender's lines of a run, each ending in CR LF.
std::string KeptStream(int run, int sender)
{
    std::string stream;
    stream.reserve(static_cast<size_t>(kKeptLines) * kLineBytes);
    for (int i = 0; i < kKeptLines; ++i)
        stream += KeptLineText(sender, run * kKeptLines + i) + "\r\n";
    return stream;
}

// Every sender writes its stream over one connection as fast as the socket
// takes it; the seconds until the target has taken every byte, negative when
// it did not.
double SendKept(LineTarget& target, int port, const std::vector<std::string>& streams)
{
    long total = 0;
    for (const std::string& stream : streams)
        total += static_cast<long>(stream.size());
    target.count = 0;
    target.bytes = 0;
    target.target = total;
    target.done.reset();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (const std::string& stream : streams) {
        threads.emplace_back([&stream, port] {
            kvn::TcpSocket c;
            c.Create();
            if (c.Connect(kLoopback, port, 30000) == 0)
                c.SendAll(stream.data(), stream.size(), 60000);
            c.Close();
        });
    }
    for (auto& t : threads)
        t.join();
    if (!target.done.wait(60000))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool IsStamp(std::string_view text)
{
    // "MM/DD/YY HH:MM:SS "
    static constexpr std::string_view kShape = "99/99/99 99:99:99 ";
    if (text.size() < kShape.size())
        return false;
    for (size_t i = 0; i < kShape.size(); ++i)
        if (kShape[i] == '9' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kShape[i])
            return false;
    return true;
}

// The log's receives: the text of each stamped line after its date and time,
// without the line end the collector added. A received text holds CR LF
// itself, so a log line ends only where CR LF is followed by the next stamp.
std::vector<std::string_view> LoggedReceives(std::string_view log)
{
    std::vector<std::string_view> receives;
    size_t at = 0;
    while (at < log.size()) {
        if (!IsStamp(log.substr(at)))
            return {};
        const size_t text = at + 18;
        size_t end = text;
        for (;;) {
            end = log.find("\r\n", end);
            if (end == std::string_view::npos)
                return {};
            if (end + 2 == log.size() || IsStamp(log.substr(end + 2)))
                break;
            end += 1;
        }
        receives.push_back(log.substr(text, end - text));
        at = end + 2;
    }
    return receives;
}

// Every sender's lines of every run in the log, in order, each once: the
// receives of each sender joined (a line cut between two receives comes
// together again) give its lines without their line ends, and the line ends
// of all receives are as many as the lines. Counts the receives.
bool EachSenderInOrder(const std::string& path, int runs, long* receiveCount)
{
    std::ifstream in(path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> joined(kKeptSenders);
    long crs = 0;
    long lfs = 0;
    long receives = 0;
    for (std::string_view text : LoggedReceives(log)) {
        if (text == "Message Collector Log Initialization" || text == "Message Collector Log Termination")
            continue;
        ++receives;
        int sender = -1;
        for (char c : text) {
            if (c == '\r') {
                ++crs;
            } else if (c == '\n') {
                ++lfs;
            } else {
                const char* letter = std::strchr(kLetters, c);
                const int s = letter && c ? static_cast<int>(letter - kLetters) / 5 : -1;
                if (s < 0 || s >= kKeptSenders || (sender >= 0 && s != sender))
                    return false;
                sender = s;
                joined[static_cast<size_t>(s)] += c;
            }
        }
    }
    *receiveCount = receives;
    const long lines = static_cast<long>(runs) * kKeptSenders * kKeptLines;
    if (receives == 0 || crs != lines || lfs != lines)
        return false;
    for (int s = 0; s < kKeptSenders; ++s) {
        std::string expected;
        for (int n = 0; n < runs * kKeptLines; ++n)
            expected += KeptLineText(s, n);
        if (joined[static_cast<size_t>(s)] != expected)
            return false;
    }
    return true;
}

// Ten senders over kept connections into the target, then the same senders
// into the plain sink, in every iteration; the target's time is the
// iteration's. Lines and receives per second of both, and the log checked.
template <class Target>
void BM_McKeptSenders(benchmark::State& state)
{
    Target target;
    BenchRig rig(state, target);
    SinkTarget sink;
    BenchRig sinkRig(state, sink);
    if (!rig.ok || !sinkRig.ok)
        return;
    double targetSeconds = 0;
    double sinkSeconds = 0;
    long targetReceives = 0;
    long sinkReceives = 0;
    int runs = 0;
    for (auto _ : state) {
        std::vector<std::string> streams;
        for (int s = 0; s < kKeptSenders; ++s)
            streams.push_back(KeptStream(runs, s));
        const double seconds = SendKept(target, rig.port, streams);
        const double sinkTime = SendKept(sink, sinkRig.port, streams);
        if (seconds < 0 || sinkTime < 0) {
            state.SkipWithError("lines lost");
            break;
        }
        ++runs;
        targetSeconds += seconds;
        sinkSeconds += sinkTime;
        targetReceives += target.count;
        sinkReceives += sink.count;
        state.SetIterationTime(seconds);
    }
    rig.Stop();
    sinkRig.Stop();
    long logged = 0;
    if (runs == 0 || !EachSenderInOrder(rig.LogPath(), runs, &logged) || logged != targetReceives) {
        state.SkipWithError("the log does not hold every sender's lines once, in order");
        return;
    }
    const double lines = static_cast<double>(runs) * kKeptSenders * kKeptLines;
    state.SetItemsProcessed(static_cast<int64_t>(lines));
    state.counters["lines/s"] = lines / targetSeconds;
    state.counters["receives/s"] = static_cast<double>(targetReceives) / targetSeconds;
    state.counters["sink_lines/s"] = lines / sinkSeconds;
    state.counters["sink_receives/s"] = static_cast<double>(sinkReceives) / sinkSeconds;
    state.counters["lines/sink_lines"] = sinkSeconds / targetSeconds;
}

BENCHMARK_TEMPLATE(BM_McKeptSenders, CollectorTarget)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McKeptSenders, SessionTarget)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLinesPerConnection, CollectorTarget)->Arg(1)->Arg(10)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLinesPerConnection, SessionTarget)->Arg(1)->Arg(10)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
