// USRDATA records per second that one load peer pushes into one link of a
// running kvserver, which keeps them for the link's next receive. Each
// iteration opens a link (the ID exchange, not timed), pushes 1,000
// records and an ID record asking for a reply, and stops the clock when the
// reply arrives: the server's reading thread answers it only after every
// record before it was handled. The reference, in the same run and with
// the same load peer, is a sink in this process that reads the same stream
// with the record codec, keeps each record and answers the ID record: what
// loopback TCP and the codec cost alone. After the usual table the program
// prints the server's rate as a fraction of the sink's.
//
// Run by hand (not in CI): build/test/app/peer_load_bench
#include "app/peer_server_testsupport.h"
#include "peer/peer_record.h"
#include "platform/tcp_socket.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kvn::peer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRecords = 1000;
constexpr int kWaitMs = 60000;

peertest::PeerServer* g_server = nullptr;

uint32_t Loopback()
{
    uint32_t address = 0;
    kvn::ParseIPv4("127.0.0.1", &address);
    return address;
}

bool ReadExactly(kvn::TcpSocket& socket, uint8_t* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const kvn::IoResult r = socket.Receive(out + got, n - got, kWaitMs);
        if (r.error != 0 || r.bytes == 0)
            return false;
        got += r.bytes;
    }
    return true;
}

// One ID record from the other side; its link id.
std::optional<std::string> ReadIdRecord(kvn::TcpSocket& socket)
{
    std::vector<uint8_t> image(kHeaderSize);
    if (!ReadExactly(socket, image.data(), kHeaderSize))
        return std::nullopt;
    const size_t length = HeaderDataLength(image);
    image.resize(kHeaderSize + length);
    if (!ReadExactly(socket, image.data() + kHeaderSize, length))
        return std::nullopt;
    PeerRecord rec;
    if (!ParsePeerData(image, rec) || rec.type != kTypeId)
        return std::nullopt;
    return rec.linkId;
}

// The load peer: a link, its ID exchange, then the timed push.
class LoadPeer {
public:
    explicit LoadPeer(int port)
    {
        m_bOpen = m_socket.Create() == 0 && m_socket.Connect(Loopback(), port, kWaitMs) == 0;
    }
    bool Exchange(const std::string& linkId)
    {
        const std::vector<uint8_t> id = BuildPeerRecord(kTypeId, linkId, 0, 0, "NAME=LOAD;REPLY=YES");
        return m_bOpen && m_socket.SendAll(id.data(), id.size(), kWaitMs).error == 0 &&
               ReadIdRecord(m_socket) == linkId;
    }
    // Pushes the stream (records and the closing ID record) and waits for
    // the answer.
    bool Push(const std::vector<uint8_t>& stream, const std::string& linkId)
    {
        return m_socket.SendAll(stream.data(), stream.size(), kWaitMs).error == 0 && ReadIdRecord(m_socket) == linkId;
    }

private:
    kvn::TcpSocket m_socket;
    bool m_bOpen = false;
};

// The reference: reads whole records with the codec, keeps each, answers
// an ID record that asks for a reply; one link at a time.
class Sink {
public:
    Sink()
    {
        m_listener.Listen(Loopback(), 0);
        m_thread = std::thread([this] { Run(); });
    }
    ~Sink()
    {
        m_listener.Cancel(false);
        m_thread.join();
    }
    int Port() const { return m_listener.LocalPort(); }

private:
    void Run()
    {
        for (;;) {
            std::unique_ptr<kvn::TcpSocket> link;
            uint32_t peer = 0;
            if (m_listener.Accept(&link, &peer) != 0)
                return;
            Serve(*link);
        }
    }
    static void Serve(kvn::TcpSocket& link)
    {
        CPeerRecordReader reader;
        std::deque<std::vector<uint8_t>> kept;
        std::vector<uint8_t> buffer(kBufferSize);
        for (;;) {
            const kvn::IoResult r = link.Receive(buffer.data(), buffer.size(), kWaitMs);
            if (r.error != 0 || r.bytes == 0 || !reader.Feed(std::span(buffer).first(r.bytes)))
                return;
            while (reader.HasRecord()) {
                std::vector<uint8_t> image = reader.Take();
                PeerRecord rec;
                if (!ParsePeerData(image, rec))
                    return;
                if (rec.type == kTypeId) {
                    const std::vector<uint8_t> answer =
                        BuildPeerRecord(kTypeId, rec.linkId, 0, 0, IdRecordData(false, false));
                    if (link.SendAll(answer.data(), answer.size(), kWaitMs).error != 0)
                        return;
                } else {
                    kept.push_back(std::move(image));
                }
            }
        }
    }

    kvn::TcpSocket m_listener;
    std::thread m_thread;
};

std::vector<uint8_t> Stream(size_t dataBytes, const std::string& linkId)
{
    std::vector<uint8_t> stream;
    const std::string data(dataBytes, 'u');
    for (size_t i = 0; i < kRecords; ++i) {
        const std::vector<uint8_t> rec = BuildPeerRecord(kTypeUsrData, "", i + 1, 0, data);
        stream.insert(stream.end(), rec.begin(), rec.end());
    }
    const std::vector<uint8_t> id = BuildPeerRecord(kTypeId, linkId, 0, 0, "REPLY=YES");
    stream.insert(stream.end(), id.begin(), id.end());
    return stream;
}

void PushInto(benchmark::State& state, int port)
{
    static std::atomic<int> links{0};
    for (auto _ : state) {
        const std::string linkId = "LD" + std::to_string(++links);
        const std::vector<uint8_t> stream = Stream(static_cast<size_t>(state.range(0)), linkId);
        LoadPeer peer(port);
        if (!peer.Exchange(linkId)) {
            state.SkipWithError("no ID exchange");
            return;
        }
        const auto start = Clock::now();
        if (!peer.Push(stream, linkId)) {
            state.SkipWithError("no answer after the records");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

void BM_ServerLink(benchmark::State& state)
{
    if (!g_server) {
        state.SkipWithError("kvserver does not run");
        return;
    }
    PushInto(state, g_server->PeerPort());
}
BENCHMARK(BM_ServerLink)->Arg(16)->Arg(256)->UseManualTime();

void BM_SinkReference(benchmark::State& state)
{
    Sink sink;
    PushInto(state, sink.Port());
}
BENCHMARK(BM_SinkReference)->Arg(16)->Arg(256)->UseManualTime();

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (!run.error_occurred && it != run.counters.end())
                m_rates[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* size : {"16", "256"}) {
            const auto ours = m_rates.find(std::string("BM_ServerLink/") + size + "/manual_time");
            const auto sink = m_rates.find(std::string("BM_SinkReference/") + size + "/manual_time");
            if (ours != m_rates.end() && sink != m_rates.end() && sink->second > 0)
                std::printf("USRDATA of %s bytes: kvserver %.0f records/s, sink %.0f records/s, ratio %.3f\n", size,
                            ours->second, sink->second, ours->second / sink->second);
        }
    }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    {
        peertest::PeerServer server("peerload", KVSERVER_PATH, KVN_PLUGIN_DIR);
        if (server.Configure(true, false) && server.Start())
            g_server = &server;
        else
            std::fprintf(stderr, "kvserver did not start:\n%s\n", server.Log().c_str());
        CRatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        g_server = nullptr;
        server.Stop();
    }
    benchmark::Shutdown();
    return 0;
}
