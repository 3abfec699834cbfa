// Records per second through the peer record codec in one process: the
// reader reassembling 1,000 USRDATA records from a stream that arrives in
// pieces of 4,096 bytes, and the writer building them. The reference, in
// the same run, copies the same bytes in the same pieces (what moving the
// bytes costs alone). After the usual table the program prints each rate
// as a fraction of its reference's.
#include "peer/peer_record.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecords = 1000;
constexpr size_t kPiece = 4096;

std::vector<uint8_t> Stream(size_t dataBytes)
{
    std::vector<uint8_t> stream;
    const std::string data(dataBytes, 'd');
    for (size_t i = 0; i < kRecords; ++i) {
        const std::vector<uint8_t> rec = kvn::peer::BuildPeerRecord(kvn::peer::kTypeUsrData, "", i + 1, 0, data);
        stream.insert(stream.end(), rec.begin(), rec.end());
    }
    return stream;
}

void BM_ReadRecords(benchmark::State& state)
{
    const std::vector<uint8_t> stream = Stream(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        kvn::peer::CPeerRecordReader reader;
        size_t n = 0;
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            reader.Feed(std::span(stream).subspan(at, std::min(kPiece, stream.size() - at)));
            while (reader.HasRecord()) {
                benchmark::DoNotOptimize(reader.Take());
                ++n;
            }
        }
        if (n != kRecords) {
            state.SkipWithError("the reader lost records");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ReadRecords)->Arg(16)->Arg(256)->Arg(4096);

void BM_WriteRecords(benchmark::State& state)
{
    const std::string data(static_cast<size_t>(state.range(0)), 'd');
    uint64_t token = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kRecords; ++i)
            benchmark::DoNotOptimize(kvn::peer::BuildPeerRecord(kvn::peer::kTypeUsrData, "", ++token, 0, data));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_WriteRecords)->Arg(16)->Arg(256)->Arg(4096);

// The reference: the same bytes copied in the same pieces.
void BM_CopyReference(benchmark::State& state)
{
    const std::vector<uint8_t> stream = Stream(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(stream.size());
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kPiece)
            std::memcpy(out.data() + at, stream.data() + at, std::min(kPiece, stream.size() - at));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_CopyReference)->Arg(16)->Arg(256)->Arg(4096);

// Prints as usual, then each codec rate beside the copy's of the same size.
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
        for (const char* size : {"16", "256", "4096"}) {
            const auto reference = m_rates.find(std::string("BM_CopyReference/") + size);
            if (reference == m_rates.end() || reference->second <= 0)
                continue;
            for (const char* ours : {"BM_ReadRecords/", "BM_WriteRecords/"}) {
                const auto rate = m_rates.find(ours + std::string(size));
                if (rate != m_rates.end())
                    std::printf("%s%s bytes: %.0f records/s, copy %.0f records/s, ratio %.3f\n", ours, size,
                                rate->second, reference->second, rate->second / reference->second);
            }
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
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
