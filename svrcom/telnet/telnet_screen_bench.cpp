// Host screen updates rendered per second by the telnet front end, one cell
// and a whole screen, into a device that only counts what is written, with
// the bytes written per update; beside the reference of writing the update's
// characters to the same device unrendered.
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "device/device_tcpip.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

class CountingDevice : public CDeviceTcpip {
public:
    size_t Write(const void*, size_t count) override
    {
        written += count;
        return count;
    }
    size_t written = 0;
};

// Two alternating updates of cells screen cells from cell 0, so that no
// update repeats the one before.
std::vector<CAcpBuf*> MakeUpdates(int cells)
{
    static const char kText[] = "IEF403I JOB00123 STARTED - TIME=10.22.31  $HASP373 PAYROLL  STARTED  ";
    std::vector<CAcpBuf*> updates;
    for (int v = 0; v < 2; ++v) {
        AcpScreenUpdate update;
        update.rows = 25;
        update.cols = 80;
        update.cursor = static_cast<uint32_t>(cells % 1999);
        for (int i = 0; i < cells; ++i) {
            const auto ch = static_cast<uint16_t>(static_cast<unsigned char>(kText[(i + v) % (sizeof kText - 1)]));
            // Colour changes every 40 cells, as fields on a host screen do.
            update.cells.push_back({ch, static_cast<uint16_t>((i / 40 + v) % 2 ? 0x07 : 0x02)});
        }
        updates.push_back(CAcpFullScreen::CreateScreenUpdate(ACP_OUTPUT_DELTA, 1, update));
    }
    return updates;
}

void BM_TelnetScreenDelta(benchmark::State& state)
{
    const int cells = static_cast<int>(state.range(0));
    auto owned = std::make_unique<CountingDevice>();
    CountingDevice* device = owned.get();
    CClientTelnetCommHandler handler(std::move(owned));
    handler.InitializeScreenImages();
    std::vector<CAcpBuf*> updates = MakeUpdates(cells);
    int64_t n = 0;
    for (auto _ : state)
        handler.SendScreenDelta(updates[static_cast<size_t>(n++ & 1)]);
    state.SetItemsProcessed(n);
    state.counters["bytes_per_delta"] = n ? static_cast<double>(device->written) / static_cast<double>(n) : 0;
    for (CAcpBuf* u : updates)
        u->Release();
}
BENCHMARK(BM_TelnetScreenDelta)->ArgNames({"cells"})->Arg(1)->Arg(1920);

// The reference: the update read and its characters written as they are.
void BM_PlainCharacterWrite(benchmark::State& state)
{
    const int cells = static_cast<int>(state.range(0));
    CountingDevice device;
    std::vector<CAcpBuf*> updates = MakeUpdates(cells);
    std::vector<uint8_t> out;
    int64_t n = 0;
    for (auto _ : state) {
        AcpScreenUpdate update;
        CAcpFullScreen::ReadScreenUpdate(*updates[static_cast<size_t>(n++ & 1)], update);
        out.clear();
        for (const AcpKeyCell& cell : update.cells)
            out.push_back(static_cast<uint8_t>(cell.character));
        device.Write(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(n);
    state.counters["bytes_per_delta"] = n ? static_cast<double>(device.written) / static_cast<double>(n) : 0;
    for (CAcpBuf* u : updates)
        u->Release();
}
BENCHMARK(BM_PlainCharacterWrite)->ArgNames({"cells"})->Arg(1)->Arg(1920);

} // namespace
