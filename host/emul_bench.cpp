// Screen updates per second from one session to 1, 10 and 100 bound client
// connections (fake connections that release each update as they take it),
// and the cost of one update: a one-cell change fed through the plug-in,
// compared with the previous image, built once and posted to every client.
#include "host/emul_test_support.h"

#include <benchmark/benchmark.h>

using namespace hosttest;

static void BM_UpdateToClients(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    if (!rig.Init()) {
        state.SkipWithError("test plug-in not found");
        return;
    }
    rig.Settle();
    std::vector<std::unique_ptr<FakeClient>> fakes;
    for (int i = 0; i < clients; ++i) {
        fakes.push_back(std::make_unique<FakeClient>(std::to_string(i), true));
        rig.Bind(*fakes.back());
    }
    // Alternate between two characters in a line so every feed is a change.
    const char bytes[2][4] = {{0x1b, 0x03, 0x20, 'a'}, {0x1b, 0x03, 0x20, 'b'}};
    const std::string feeds[2] = {std::string(bytes[0], 4), std::string(bytes[1], 4)};
    int k = 0;
    for (auto _ : state) {
        rig.Feed(feeds[k]);
        k ^= 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * clients, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateToClients)->Arg(1)->Arg(10)->Arg(100);

// A whole-screen update (2000 cells) to 10 clients, as each bind and each
// cleanup's resend sends.
static void BM_WholeScreenToClients(benchmark::State& state)
{
    SessionRig rig(KVN_HOST_TEST_PLUGINS);
    if (!rig.Init()) {
        state.SkipWithError("test plug-in not found");
        return;
    }
    std::vector<std::unique_ptr<FakeClient>> fakes;
    for (int i = 0; i < 10; ++i) {
        fakes.push_back(std::make_unique<FakeClient>(std::to_string(i), true));
        rig.Bind(*fakes.back());
    }
    for (auto _ : state)
        rig.session.NewScreen(EMUL_NEWSCREEN_WHOLE);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeScreenToClients);

BENCHMARK_MAIN();
