// Screens per second through the whole lock-step: the reader publishes a
// 24x80 screen, the scanner walks every trap, the reader goes on. Against
// the same reader without a trap handler (the reference), with 0, 10, 100
// and 1,000 enabled traps of mixed types, and 100 full-screen traps, none of
// which fires. "allocs/screen" counts heap allocations made per screen by
// any thread while the loop runs (a scan that fires nothing allocates
// nothing).
#include "trap/trap_test_support.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocations{0};

} // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace traptest;

namespace {

std::vector<std::string> ConsoleScreen()
{
    std::vector<std::string> rows;
    for (int i = 0; i < 24; ++i)
        rows.push_back("IEF403I JOB" + std::to_string(1000 + i) + " - STARTED - TIME=12.00." + std::to_string(10 + i) +
                       "  SYSTEM MESSAGE TEXT OF A CONSOLE ROW");
    return rows;
}

// Adds count traps that never fire: every type in turn, or full-screen only.
void AddTraps(TrapRig& rig, int count, bool fullScreenOnly)
{
    for (int i = 0; i < count; ++i) {
        const int kind = fullScreenOnly ? 0 : i % 4;
        std::unique_ptr<CTrapRequest> request;
        switch (kind) {
        case 0:
            request = Request(TRAP_FULLSCREEN, "NOMATCH" + std::to_string(i));
            request->m_nSearchStop = 1919;
            request->m_nReturnLength = 80;
            break;
        case 1:
            request = Request(TRAP_WTOR, "NOMATCH");
            request->m_nSearchStop = 1919;
            request->m_nReturnLength = 80;
            break;
        case 2:
            request = Request(TRAP_ROWCOLUMN, "NOMATCH");
            break;
        default:
            request = Request(TRAP_MESSAGE, "XYZ");
            request->m_nSearchStart = 1;
            request->m_nSearchStop = 24;
            request->m_nBeginCol1 = 9;
            request->m_nKeyLength = 8;
            request->m_nTrapHistoryID = i;
            break;
        }
        rig.Add(std::move(request));
    }
}

void RunScreens(benchmark::State& state, TrapRig& rig)
{
    int i = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        // One changed cell per screen, as a host's clock or counter does.
        rig.session.m_arrCells[1919 - 80 + 70] = static_cast<uint32_t>('0' + i % 10);
        rig.session.NewScreen(EMUL_NEWSCREEN_SPAN);
        ++i;
    }
    const long allocations = g_allocations.load() - before;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/screen"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_ReaderWithoutTraps(benchmark::State& state)
{
    TrapRig rig;
    Show(rig.session, ConsoleScreen());
    rig.session.NewScreen(EMUL_NEWSCREEN_WHOLE);
    RunScreens(state, rig);
}
BENCHMARK(BM_ReaderWithoutTraps)->UseRealTime();

void LockStep(benchmark::State& state, bool fullScreenOnly)
{
    TrapRig rig;
    Show(rig.session, ConsoleScreen());
    AddTraps(rig, static_cast<int>(state.range(0)), fullScreenOnly);
    rig.session.BindTrapHandler(&rig.handler);
    if (!rig.handler.StartTrapScanner()) {
        state.SkipWithError("scanner did not start");
        return;
    }
    rig.session.NewScreen(EMUL_NEWSCREEN_WHOLE);
    RunScreens(state, rig);
    if (!rig.Take().empty())
        state.SkipWithError("a trap fired");
    rig.handler.StopTrapScanner();
    rig.session.DetachTrapHandler();
}

void BM_LockStepMixedTraps(benchmark::State& state)
{
    LockStep(state, false);
}
BENCHMARK(BM_LockStepMixedTraps)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

void BM_LockStepFullScreenTraps(benchmark::State& state)
{
    LockStep(state, true);
}
BENCHMARK(BM_LockStepFullScreenTraps)->Arg(100)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
