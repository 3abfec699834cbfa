// Message Collector throughput: lines accepted per second from one and from
// ten senders into one collector writing its log. Each line is one
// connection that sends it and closes, as the command-line sender does, or
// one of many lines over a kept connection (each send waits for its line to
// be taken, so every send stays one message).
#include "host/mc_collector.h"
#include "host/mc_listen.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kLoopback = 0x0100007F;

class CountingCollector : public CMcCollector {
public:
    CountingCollector() : CMcCollector(nullptr, nullptr) {}
    void OnMcMessage(const char* data, size_t length, int current, int since) override
    {
        CMcCollector::OnMcMessage(data, length, current, since);
        if (++count >= target.load())
            done.set();
    }
    void OnMcListenReport(bool listening) override
    {
        CMcCollector::OnMcListenReport(listening);
        reported.set();
    }
    std::atomic<long> count{0};
    std::atomic<long> target{0};
    kvn::Event done{true};
    kvn::Event reported{true};
};

void SendLines(benchmark::State& state, bool connectionPerLine)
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

    CountingCollector collector;
    collector.OpenLog(std::string(pattern) + "/msgclect.log");
    CMcConnections reader(&collector);
    reader.Start();
    CMcListen listener(&collector, &reader);
    listener.Init(port);
    if (!collector.reported.wait(10000) || !listener.IsListening()) {
        state.SkipWithError("not listening");
        return;
    }
    const std::string line = "KVN benchmark message line of some typical length, 64 bytes..";

    for (auto _ : state) {
        collector.count = 0;
        collector.target = static_cast<long>(senders) * perSender;
        collector.done.reset();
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
                        kvn::TcpSocket s;
                        s.Create();
                        s.Connect(kLoopback, port, 5000);
                        s.Send(line.data(), line.size());
                        s.Close();
                    } else {
                        // Paced: each line is its own receive.
                        const long before = collector.count.load();
                        kept.Send(line.data(), line.size());
                        while (collector.count.load() == before && senders == 1)
                            std::this_thread::yield();
                    }
                }
            });
        }
        for (auto& t : threads)
            t.join();
        if (!collector.done.wait(30000))
            state.SkipWithError("lines lost");
    }
    state.SetItemsProcessed(state.iterations() * senders * perSender);
    listener.ShutSystem();
    reader.StopWork();
    collector.CloseLog();
    std::filesystem::remove_all(pattern);
}

void BM_McConnectionPerLine(benchmark::State& state) { SendLines(state, true); }
void BM_McKeptConnection(benchmark::State& state) { SendLines(state, false); }

BENCHMARK(BM_McConnectionPerLine)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McKeptConnection)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
