// Two kvservers working together on loopback, A and B, each with the other's
// address in its peer list. The program is the script starter linked to A:
// each iteration starts a script on A with an EXEC record and waits for the
// record reporting its end; the script times its own loop with TIME('E')
// and writes the elapsed seconds into a file this program reads:
// - push.rex opens a link to B, starts sink.rex there with an EXEC, sends
//   500 USRDATA records with KVN_PEER_SEND and waits for sink.rex's "done",
//   sent once its KVN_PEER_RCV loop has taken them all: records per second
//   from a script loop on A to a script loop on B over one link;
// - ping.rex opens a link to B and sends 20 EXEC records through
//   KVN_PEER_SENDRCV, each starting pong.rex on B, which answers with a
//   DATARPLY: EXEC-to-reply round trips per second. Each round trip starts
//   a script on B, whose console session pauses at its start (the to-host
//   thread's start delay, 500 ms by default): that pause bounds the rate.
// The references run in the same program: the single-server codec figure
// (the same records built and read back through the record codec in one
// process) and the same EXEC and DATARPLY exchanged over loopback TCP
// between two threads of this process with the codec (what the wire costs
// without servers and scripts). After the usual table the program prints
// each server figure as a fraction of its reference.
//
// Run by hand (not in CI): build/test/app/peer_script_bench
#include "app/peer_server_testsupport.h"
#include "peer/peer_record.h"
#include "platform/tcp_socket.h"
#include "platform/testing/server_process.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kvn::peer;

namespace {

constexpr int kRecords = 500; // below the 1,000 records a link keeps
constexpr int kRoundTrips = 20;
constexpr int kWaitMs = 120000;

peertest::PeerServer* g_a = nullptr;
peertest::PeerServer* g_b = nullptr;

// Scripts on A: each writes its elapsed seconds, or a line starting
// "ERROR", into dir/<name> and exits.
constexpr char kPush[] = R"(
parse arg name link port n size
if KVN_PEER_OPEN(link, '127.0.0.1', port) \= 0 then call done name, 'ERROR open' KVN_PEER_GETLASTERROR()
if KVN_PEER_SEND(link, 'EXEC', 'Ex sink.rex' n) \= 0 then call done name, 'ERROR exec' KVN_PEER_GETLASTERROR()
data = copies('u', size)
call time 'R'
do i = 1 to n
  if KVN_PEER_SEND(link, 'USRDATA', data) \= 0 then call done name, 'ERROR send' i KVN_PEER_GETLASTERROR()
end
r = KVN_PEER_RCV(link, 120)
t = time('E')
call KVN_PEER_CLOSE link
if r \= 'done' then call done name, 'ERROR receive ['r']' KVN_PEER_GETLASTERROR()
call done name, t
)";

constexpr char kPing[] = R"(
parse arg name link port n
if KVN_PEER_OPEN(link, '127.0.0.1', port) \= 0 then call done name, 'ERROR open' KVN_PEER_GETLASTERROR()
call time 'R'
do i = 1 to n
  r = KVN_PEER_SENDRCV(link, 'EXEC', 100, 'Ex pong.rex' i)
  if r \= i 'OK' then call done name, 'ERROR round trip' i '['r']' KVN_PEER_GETLASTERROR()
end
t = time('E')
call KVN_PEER_CLOSE link
call done name, t
)";

constexpr char kDone[] = R"(
done: procedure expose dir
  parse arg name, text
  call charout dir'/'name, text
  call stream dir'/'name, 'c', 'close'
  exit 0
)";

// Scripts on B, started by A's EXEC records.
constexpr char kSink[] = R"(
parse arg n
do i = 1 to n
  if KVN_PEER_RCV('', 120) == '' then leave
end
call KVN_PEER_SEND '', 'USRDATA', word('done short', 1 + (i <= n))
exit 0
)";

constexpr char kPong[] = R"(
parse arg i
call KVN_PEER_SEND '', 'DATARPLY', i 'OK'
exit 0
)";

uint32_t Loopback()
{
    uint32_t address = 0;
    kvn::ParseIPv4("127.0.0.1", &address);
    return address;
}

// One connected end that writes and reads whole records.
class RecordLink {
public:
    RecordLink() = default;
    explicit RecordLink(std::unique_ptr<kvn::TcpSocket> socket) : m_socket(std::move(socket)) {}
    bool Connect(int port)
    {
        m_socket = std::make_unique<kvn::TcpSocket>();
        return m_socket->Create() == 0 && m_socket->Connect(Loopback(), port, kWaitMs) == 0;
    }
    bool Send(const std::vector<uint8_t>& record)
    {
        return m_socket->SendAll(record.data(), record.size(), kWaitMs).error == 0;
    }
    std::optional<PeerRecord> Read()
    {
        std::vector<uint8_t> buffer(kBufferSize);
        while (!m_reader.HasRecord()) {
            const kvn::IoResult r = m_socket->Receive(buffer.data(), buffer.size(), kWaitMs);
            if (r.error != 0 || r.bytes == 0 || !m_reader.Feed(std::span(buffer).first(r.bytes)))
                return std::nullopt;
        }
        PeerRecord rec;
        if (!ParsePeerData(m_reader.Take(), rec))
            return std::nullopt;
        return rec;
    }

private:
    std::unique_ptr<kvn::TcpSocket> m_socket;
    CPeerRecordReader m_reader;
};

// The script starter's link to A.
class Starter {
public:
    bool Open(int port)
    {
        if (!m_link.Connect(port) || !m_link.Send(BuildPeerRecord(kTypeId, "BENCH", 0, 0, "NAME=KVRUNREX;REPLY=YES;RRR=YES")))
            return false;
        const std::optional<PeerRecord> id = m_link.Read();
        return id && id->type == kTypeId;
    }
    // Runs a script on A to its end; the text it wrote into `name`.
    std::string Run(const std::string& name, const std::string& command)
    {
        if (!m_link.Send(BuildPeerRecord(kTypeExec, "", ++m_token, 100, "Ex " + command)))
            return "ERROR no link to A";
        const std::optional<PeerRecord> end = m_link.Read();
        if (!end)
            return "ERROR no end record";
        if (end->data.rfind("DATARPLY OK - Script completed: ", 0) != 0)
            return "ERROR " + end->data;
        return kvntest::ReadWholeFile(g_a->Results() / name);
    }

private:
    RecordLink m_link;
    uint64_t m_token = 0;
};

Starter* g_starter = nullptr;
std::atomic<int> g_runs{0};

// Sets the iteration's time from what the script wrote; false on an error.
bool TimeFromScript(benchmark::State& state, const std::string& text)
{
    if (text.empty() || text.rfind("ERROR", 0) == 0) {
        state.SkipWithError(text.empty() ? "the script wrote nothing" : text.c_str());
        return false;
    }
    state.SetIterationTime(std::stod(text));
    return true;
}

void BM_ScriptRecords(benchmark::State& state)
{
    if (!g_starter) {
        state.SkipWithError("the servers do not run");
        return;
    }
    for (auto _ : state) {
        const int run = ++g_runs;
        const std::string name = "push" + std::to_string(run);
        const std::string command = "push.rex " + name + " P" + std::to_string(run) + " " +
                                    std::to_string(g_b->PeerPort()) + " " + std::to_string(kRecords) + " " +
                                    std::to_string(state.range(0));
        if (!TimeFromScript(state, g_starter->Run(name, command)))
            return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_ScriptRecords)->Arg(16)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ScriptRoundTrips(benchmark::State& state)
{
    if (!g_starter) {
        state.SkipWithError("the servers do not run");
        return;
    }
    for (auto _ : state) {
        const int run = ++g_runs;
        const std::string name = "ping" + std::to_string(run);
        const std::string command = "ping.rex " + name + " P" + std::to_string(run) + " " +
                                    std::to_string(g_b->PeerPort()) + " " + std::to_string(kRoundTrips);
        if (!TimeFromScript(state, g_starter->Run(name, command)))
            return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRoundTrips);
}
BENCHMARK(BM_ScriptRoundTrips)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The codec reference: the same records built and read back in one process.
void BM_CodecRecords(benchmark::State& state)
{
    const std::string data(static_cast<size_t>(state.range(0)), 'u');
    for (auto _ : state) {
        std::vector<uint8_t> stream;
        for (int i = 0; i < kRecords; ++i) {
            const std::vector<uint8_t> rec = BuildPeerRecord(kTypeUsrData, "", 0, 0, data);
            stream.insert(stream.end(), rec.begin(), rec.end());
        }
        CPeerRecordReader reader;
        int n = 0;
        for (size_t at = 0; at < stream.size(); at += kBufferSize) {
            reader.Feed(std::span(stream).subspan(at, std::min<size_t>(kBufferSize, stream.size() - at)));
            while (reader.HasRecord()) {
                PeerRecord rec;
                benchmark::DoNotOptimize(ParsePeerData(reader.Take(), rec));
                ++n;
            }
        }
        if (n != kRecords) {
            state.SkipWithError("the codec lost records");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_CodecRecords)->Arg(16)->Arg(256);

// The wire reference: an answering thread replies to each EXEC record with
// a DATARPLY under its token, over loopback TCP.
void BM_LoopbackRoundTrips(benchmark::State& state)
{
    kvn::TcpSocket listener;
    if (listener.Listen(Loopback(), 0) != 0) {
        state.SkipWithError("no listener");
        return;
    }
    std::thread answerer([&] {
        std::unique_ptr<kvn::TcpSocket> socket;
        uint32_t peer = 0;
        if (listener.Accept(&socket, &peer) != 0)
            return;
        RecordLink link(std::move(socket));
        while (const std::optional<PeerRecord> rec = link.Read()) {
            const std::string i = rec->data.substr(rec->data.rfind(' ') + 1);
            if (!link.Send(BuildPeerRecord(kTypeDataRply, "", rec->token, 0, i + " OK")))
                return;
        }
    });
    {
        RecordLink link;
        bool ok = link.Connect(listener.LocalPort());
        uint64_t token = 0;
        for (auto _ : state) {
            for (int i = 1; ok && i <= kRoundTrips; ++i) {
                ok = link.Send(BuildPeerRecord(kTypeExec, "", ++token, 100, "Ex pong.rex " + std::to_string(i)));
                const std::optional<PeerRecord> reply = ok ? link.Read() : std::nullopt;
                ok = reply && reply->token == token && reply->data == std::to_string(i) + " OK";
            }
            if (!ok) {
                state.SkipWithError("the exchange failed");
                break;
            }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRoundTrips);
    } // closing the link ends the answerer
    answerer.join();
}
BENCHMARK(BM_LoopbackRoundTrips);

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
        for (const char* size : {"16", "256"})
            Print(std::string("USRDATA of ") + size + " bytes, script to script",
                  std::string("BM_ScriptRecords/") + size + "/iterations:3/manual_time", "records/s, codec",
                  std::string("BM_CodecRecords/") + size);
        Print("EXEC-to-reply round trips, script to script", "BM_ScriptRoundTrips/iterations:3/manual_time",
              "per s, loopback exchange", "BM_LoopbackRoundTrips");
    }

private:
    void Print(const std::string& what, const std::string& ours, const char* unit, const std::string& reference)
    {
        const auto a = m_rates.find(ours);
        const auto b = m_rates.find(reference);
        if (a != m_rates.end() && b != m_rates.end() && b->second > 0)
            std::printf("%s: %.0f %s %.0f, ratio %.5f\n", what.c_str(), a->second, unit, b->second,
                        a->second / b->second);
    }
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    {
        peertest::PeerServer a("peerbench-a", KVSERVER_PATH, KVN_PLUGIN_DIR);
        peertest::PeerServer b("peerbench-b", KVSERVER_PATH, KVN_PLUGIN_DIR);
        a.WriteScript("push.rex", std::string(kPush) + kDone);
        a.WriteScript("ping.rex", std::string(kPing) + kDone);
        b.WriteScript("sink.rex", kSink);
        b.WriteScript("pong.rex", kPong);
        Starter starter;
        if (!a.Configure(true, false) || !b.Configure(true, false) || !b.Start() || !a.Start())
            std::fprintf(stderr, "the servers did not start:\n%s\n---- B ----\n%s\n", a.Log().c_str(),
                         b.Log().c_str());
        else if (!starter.Open(a.PeerPort()))
            std::fprintf(stderr, "no link to A:\n%s\n", a.Log().c_str());
        else {
            g_a = &a;
            g_b = &b;
            g_starter = &starter;
        }
        CRatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        g_starter = nullptr;
        g_a = g_b = nullptr;
        if (std::getenv("KVN_BENCH_LOGS"))
            std::fprintf(stderr, "%s\n---- B ----\n%s\n", a.Log().c_str(), b.Log().c_str());
        a.Stop();
        b.Stop();
    }
    benchmark::Shutdown();
    return 0;
}
