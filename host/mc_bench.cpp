// Message Collector throughput: lines accepted per second from one and from
// ten senders, into one collector writing its log, and into one whole
// Message Collector session (CEmulMc on the VT plug-in: screen, status row,
// log). Each line is one connection that sends it and closes, as the
// command-line sender does, or one of many lines over a kept connection
// (each send waits for its line to be taken, so every send stays one
// message).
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
#include <filesystem>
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

void SendLines(benchmark::State& state, LineTarget& sink, bool connectionPerLine)
{
    const int senders = static_cast<int>(state.range(0));
    const int perSender = connectionPerLine ? 100 : 1000;
    char pattern[] = "/tmp/kvnmcbenchXXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("no temp dir");
        return;
    }
    kvn::TcpSocket probe;
    probe.Listen(kLoopback, 0, 1);
    const int port = probe.LocalPort();
    probe.Close();

    if (!sink.Start(port, std::string(pattern) + "/msgclect.log")) {
        state.SkipWithError("not listening");
        sink.Stop();
        std::filesystem::remove_all(pattern);
        return;
    }
    const std::string line = "KVN benchmark message line of some typical length, 64 bytes..";

    for (auto _ : state) {
        sink.count = 0;
        sink.bytes = 0;
        sink.target = static_cast<long>(senders) * perSender * static_cast<long>(line.size());
        sink.done.reset();
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s) {
            threads.emplace_back([&] {
                kvn::TcpSocket kept;
                if (!connectionPerLine) {
                    kept.Create();
                    kept.Connect(kLoopback, port, 5000);
                }
                for (int i = 0; i < perSender; ++i) {
                    if (connectionPerLine) {
                        // A full accept queue (backlog 5) drops the SYN;
                        // the kernel tries again after 1, 3, 7 and 15 s.
                        kvn::TcpSocket s;
                        s.Create();
                        s.Connect(kLoopback, port, 30000);
                        s.Send(line.data(), line.size());
                        s.Close();
                    } else {
                        // Paced: a sender waits until some line was taken
                        // since its own send, so its lines stay apart.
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
            state.SkipWithError("lines lost");
    }
    state.SetItemsProcessed(state.iterations() * senders * perSender);
    sink.Stop();
    std::filesystem::remove_all(pattern);
}

template <class Target, bool ConnectionPerLine>
void BM_McLines(benchmark::State& state)
{
    Target sink;
    SendLines(state, sink, ConnectionPerLine);
}

// A connection per line from ten senders at once overflows the listen
// backlog of 5: the kernel drops handshakes and senders stall for seconds,
// so ten senders are measured over kept connections.
// BM_McLines<where the lines go, a connection per line or kept ones>.
BENCHMARK_TEMPLATE(BM_McLines, CollectorTarget, true)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLines, CollectorTarget, false)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLines, SessionTarget, true)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_McLines, SessionTarget, false)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
