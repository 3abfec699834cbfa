// Messages per second from a fake server through the from-server thread and
// the link's routing into a console, plain and compressed, for whole screens
// and small deltas; and inflating into the reader's kept buffer against a new
// 100,000-byte block per message.
#include "clicom/clicom_test_support.h"

#include "clicom/from_server_thread.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

using namespace clicomtest;

namespace {

// Messages per pushed batch. The items processed are counted with this number, so the sentinel
// that ends a batch is left out of the rate.
constexpr int kBatch = 200;

// The wire form of an image: the 24 header bytes stay plain, the body is deflated, and the length
// word at 8 is rewritten to the compressed total.
std::vector<uint8_t> Wire(const std::vector<uint8_t>& image, bool compressed)
{
    if (!compressed)
        return image;
    std::vector<uint8_t> body(image.begin() + 24, image.end());
    // Goes into compress as the room available and comes back as the bytes used, hence the resize
    // after the call.
    uLongf n = compressBound(body.size());
    std::vector<uint8_t> out(n);
    compress(out.data(), &n, body.data(), body.size());
    out.resize(n);
    std::vector<uint8_t> wire(image.begin(), image.begin() + 24);
    PutWord(wire, 8, static_cast<uint32_t>(24 + n));
    wire.insert(wire.end(), out.begin(), out.end());
    return wire;
}

// A full screen is 24 x 80 = 1920 cells, a delta 80. The letters repeat every 26 cells, so the
// body compresses well.
std::vector<uint8_t> ScreenTraffic(bool fullScreen)
{
    std::vector<uint32_t> cells(fullScreen ? 1920 : 80);
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = 0x00070000u | static_cast<uint32_t>('A' + i % 26);
    return ScreenImage(5, 0, 0, 24, 80, 0, cells, fullScreen ? ACP_OUTPUT_FULLSCREEN : ACP_OUTPUT_DELTA);
}

// One iteration pushes a batch and ends when the console has received the sentinel, so the time
// covers reading, routing and delivery. The first argument selects full screens, the second
// compression.
void BM_LinkReceive(benchmark::State& state)
{
    const bool fullScreen = state.range(0) != 0;
    const bool compressed = state.range(1) != 0;
    LinkRig rig;
    if (!rig.Start()) {
        state.SkipWithError("link did not start");
        return;
    }
    TestConsole console(5);
    rig.link->BindHostSession(console.record.get());
    if (compressed) {
        // The link has to answer the connect message, 44 bytes, before compressed traffic is
        // pushed.
        rig.device->Push(Image(ACP_MESSAGE_CONNECTREADY, 0x00020FFD, 18));
        rig.device->WaitWritten(44);
    }
    const std::vector<uint8_t> one = Wire(ScreenTraffic(fullScreen), compressed);
    std::vector<uint8_t> batch;
    for (int i = 0; i < kBatch; ++i)
        batch.insert(batch.end(), one.begin(), one.end());
    // The sentinel reaches the console after everything before it.
    const std::vector<uint8_t> sentinel = Image(ACP_MESSAGE_DESELECTSESSION, CAcp::MakeAcpHandle(5, 0), 0);
    batch.insert(batch.end(), sentinel.begin(), sentinel.end());
    for (auto _ : state) {
        rig.device->Push(batch);
        bool done = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done) {
            if (std::chrono::steady_clock::now() > end) {
                state.SkipWithError("batch not delivered");
                break;
            }
            std::this_thread::yield();
            // Messages taken from the console are released here, and done stays set if others
            // follow the sentinel in the same take.
            for (const kvn::Message& m : console.Take()) {
                done = done || m.id == ACP_MESSAGE_DESELECTSESSION;
                TestConsole::Release(m);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // The order matters: the session has to leave the link before ShutSystem, and rig.link has to
    // become null before the console and the rig go out of scope.
    rig.link->DeselectSession(5);
    console.Drain();
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SHUTNOTIFYSESSION, reinterpret_cast<uintptr_t>(rig.link), 1);
    rig.WaitFor([&] { return rig.link->GetHostSessionCount() == 0; });
    rig.link->ShutSystem();
    rig.WaitFor([&] { return rig.link == nullptr; });
}
// Real time, because the from-server thread works outside the benchmark's own thread and its CPU
// time would be missed.
BENCHMARK(BM_LinkReceive)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"full", "zlib"})
    ->UseRealTime();

void BM_InflateKeptBuffer(benchmark::State& state)
{
    const std::vector<uint8_t> wire = Wire(ScreenTraffic(true), true);
    std::vector<uint8_t> image;
    // Reserved once, outside the measured loop, so that inflating can reuse the room.
    image.reserve(AcpHeader::kMaxLength);
    for (auto _ : state) {
        CAcpBuf::InflateImage(wire, image);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InflateKeptBuffer);

void BM_InflateNewBlock(benchmark::State& state)
{
    const std::vector<uint8_t> wire = Wire(ScreenTraffic(true), true);
    for (auto _ : state) {
        // Declared inside the loop so that allocating and freeing the block is part of the
        // measured time.
        std::vector<uint8_t> image;
        CAcpBuf::InflateImage(wire, image);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InflateNewBlock);

} // namespace

BENCHMARK_MAIN();
