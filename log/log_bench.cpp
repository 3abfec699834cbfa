// Cost of the trace engine: lines per second written through a scope with
// tracing on, and the cost of scopes and lines that the gate turns away.
#include "log/trace.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A server log in a temporary folder, tracing at the given threshold.
class BenchLog {
public:
    BenchLog(uint32_t threshold, uint32_t mask)
    {
        char pattern[] = "/tmp/kvnbenchXXXXXX";
        m_dir = ::mkdtemp(pattern);
        s_pLogFile = new CLogFile(LOGKIND_PDI); // no roll-over while measuring
        s_pLogFile->Open(m_dir + "/bench.log", false);
        s_pLogFile->SetEnabled(true);
        s_pLogFile->SetTrace(true);
        s_pLogFile->SetMask(mask);
        s_pLogFile->SetThreshold(threshold);
    }
    ~BenchLog()
    {
        delete s_pLogFile;
        s_pLogFile = nullptr;
        std::filesystem::remove_all(m_dir);
    }

private:
    std::string m_dir;
};

void BM_TraceLineWritten(benchmark::State& state)
{
    BenchLog log(LOG_INITIAL_THRESHOLD, TRACE_MASK_ALL);
    KVN_TRACE(TRACE_MASK_HOST, "CBench::Write");
    int i = 0;
    for (auto _ : state)
        KVN_LOG(LOG_INFO, "session %d received %d bytes from %s", i++, 1920, "HOSTA");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceLineWritten);

void BM_ScopeMaskedOff(benchmark::State& state)
{
    BenchLog log(LogThresholdOfIndex(LOG_LEVEL_STATE), TRACE_MASK_SERVER);
    for (auto _ : state) {
        KVN_TRACE(TRACE_MASK_HOST, "CBench::Masked");
        KVN_LOG(LOG_ERROR, "never %d", 1);
        benchmark::DoNotOptimize(trace.m_bActive);
    }
}
BENCHMARK(BM_ScopeMaskedOff);

void BM_LineAboveThreshold(benchmark::State& state)
{
    BenchLog log(LOG_INITIAL_THRESHOLD, TRACE_MASK_ALL);
    KVN_TRACE(TRACE_MASK_HOST, "CBench::Quiet");
    for (auto _ : state) {
        KVN_LOG(LOG_TRACE, "never %d", 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LineAboveThreshold);

} // namespace

BENCHMARK_MAIN();
