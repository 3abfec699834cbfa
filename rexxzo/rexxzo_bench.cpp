// External-function calls from a REXX loop through the bridge, beside
// Regina's built-in LENGTH in the same loop, on 1 and on 8 threads.
#include "rexx/rexx_bridge.h"
#include "rexx/rexx_conventions.h"

#include "platform/shared_library.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// Starts bench.rex through the bridge once per benchmark iteration and passes it the kind of call
// and how many calls to make. Both benchmarks share RunLoop and differ just in that kind word. The
// bridge sits in a function-local static, so the benchmark threads use one loaded library and one
// function table while each runs programs of its own. Work is counted in calls, not programs:
// three iterations report 60000 items.
constexpr int kCallsPerProgram = 20000;

APIRET APIENTRY BenchFn(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING result)
{
    set_return_int(result, 1);
    return REXX_VALID_CALL;
}

LONG APIENTRY BenchExit(LONG, LONG, PEXIT)
{
    return RXEXIT_NOT_HANDLED;
}

struct BenchBridge {
    kvn::SharedLibrary library;
    RexxBridgeEntries bridge;

    BenchBridge()
    {
        ::setenv("REGINA_OPTIONS", "NOEXT_COMMANDS_AS_FUNCS", 1);
        if (!library.Open(KVN_REXXZO_PATH) || BindRexxBridge(library, bridge) != nullptr)
            std::abort();
        bridge.StartRexxInterpreter(BenchExit);
        bridge.KvRegisterRexxFunction("BENCH_FN", BenchFn);
    }
};

// Loaded once, by whichever benchmark thread comes first.
RexxBridgeEntries& Bridge()
{
    static BenchBridge loaded;
    return loaded.bridge;
}

void RunLoop(benchmark::State& state, const char* kind)
{
    // Fetched before the timed loop begins, so loading, binding and registering stay out of the
    // measured time.
    RexxBridgeEntries& bridge = Bridge();
    const std::string program = std::string(KVN_REXXZO_TESTDATA) + "/bench.rex";
    const std::string args = std::string(kind) + " " + std::to_string(kCallsPerProgram);
    for (auto _ : state) {
        if (bridge.StartRexxProgram(program.c_str(), args.c_str()) != 0)
            state.SkipWithError("program failed");
    }
    state.SetItemsProcessed(state.iterations() * kCallsPerProgram);
}

void BM_ExternalFunction(benchmark::State& state)
{
    RunLoop(state, "EXT");
}

void BM_BuiltinLength(benchmark::State& state)
{
    RunLoop(state, "LEN");
}

BENCHMARK(BM_ExternalFunction)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BuiltinLength)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
