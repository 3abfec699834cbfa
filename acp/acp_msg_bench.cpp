// The steady flow of screen traffic (build and read a whole-screen update
// from a pool) and the session-list conversion for old clients.
#include "acp/acp_messages.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Each update is 48 bytes plus 1920 cells of four bytes, 7728 in all, so it fits a pool buffer of
// 16384. The update and the read-back target live outside the loop to keep their setup out of the
// timing.
void BM_ScreenUpdateBuildRead(benchmark::State& state)
{
    CAcpQueueSet set;
    set.AddQueue(16384, 8);
    AcpScreenUpdate update;
    update.rows = 24;
    update.cols = 80;
    update.cells.assign(1920, AcpKeyCell{'A', 7});
    AcpScreenUpdate back;
    for (auto _ : state) {
        CAcpBuf* msg = CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_DELTA, 5, update, &set, 1);
        CAcpFullScreen::ReadScreenUpdate(*msg, back);
        benchmark::DoNotOptimize(back.cells.data());
        // Gives the message back on each pass; otherwise every pass would hold one more buffer.
        msg->Release();
    }
    state.SetBytesProcessed(state.iterations() * (48 + 4 * 1920));
}
BENCHMARK(BM_ScreenUpdateBuildRead);

// The list of 100 sessions is built once, so the loop measures only the conversion.
void BM_SessionListDowngrade(benchmark::State& state)
{
    CAcpSessionList* list = CAcpSessionList::Create(0, 100);
    for (uint32_t i = 0; i < 100; ++i)
        list->AddSession(i, "SESSION-" + std::to_string(i), i % 10 + 1);
    std::vector<uint8_t> wire;
    for (auto _ : state) {
        list->BuildWireImage(wire, 14, false);
        benchmark::DoNotOptimize(wire.data());
    }
    list->Release();
}
BENCHMARK(BM_SessionListDowngrade);

} // namespace

BENCHMARK_MAIN();
