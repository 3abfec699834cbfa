// Posting throughput between two threads and the lateness of a thread timer
// while its thread is busy with posted messages.
#include "basui/kvn_thread.h"
#include "platform/event.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr uint32_t kCount = 0x1FD0;
constexpr uint32_t kLoad = 0x1FD1;
constexpr uint32_t kStartTimer = 0x1FD2;

class CCountingThread : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // Stored by the benchmark's thread and read by the handler's, hence atomic. The plain count is
    // read from outside only between batches, when no kCount message is outstanding.
    std::atomic<int64_t> target{0};
    int64_t count = 0;
    kvn::Event reached{false};
    // Timer side
    std::chrono::steady_clock::time_point timerStart;
    int ticks = 0;
    // Set before CreateThread, so the handler can read it without a lock. The lateness sums are
    // read back only after the thread has ended.
    int wantTicks = 0;
    double maxLateMs = 0;
    double sumLateMs = 0;
    uint32_t timerId = 0;

    void OnCount(uintptr_t, intptr_t)
    {
        // Equality signals once per batch. The count runs on across batches: with batches of
        // 100000 the targets are 100000, 200000 and so on.
        if (++count == target.load(std::memory_order_relaxed))
            reached.set();
    }
    // Shares the counter but never looks at target, so load messages cannot set the event.
    void OnLoad(uintptr_t, intptr_t) { benchmark::DoNotOptimize(++count); }
    void OnStartTimer(uintptr_t ms, intptr_t)
    {
        // Taken before the timer is set, so the time spent setting it counts as lateness.
        timerStart = std::chrono::steady_clock::now();
        timerId = kvn::SetThreadTimer(static_cast<uint32_t>(ms));
    }
    void OnTimer(uintptr_t, intptr_t)
    {
        ++ticks;
        // Each due time comes from the start, not from the previous tick, so delays add up instead
        // of cancelling: a third tick at 320 ms is 20 ms late. The 100 here must match the
        // interval posted with kStartTimer.
        const auto due = timerStart + std::chrono::milliseconds(100) * ticks;
        const double late = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count();
        maxLateMs = std::max(maxLateMs, late);
        sumLateMs += late;
        if (ticks == wantTicks) {
            kvn::KillThreadTimer(timerId);
            reached.set();
        }
    }

protected:
    bool InitInstance() override { return true; }
};

const AcpMessageEntry s_countingMap[] = {
    KVN_ON_MESSAGE(kCount, CCountingThread, OnCount),
    KVN_ON_MESSAGE(kLoad, CCountingThread, OnLoad),
    KVN_ON_MESSAGE(kStartTimer, CCountingThread, OnStartTimer),
    KVN_ON_MESSAGE(kvn::kTimerMessage, CCountingThread, OnTimer),
};
KVN_IMPLEMENT_MESSAGE_MAP(CCountingThread, CKvnThread, s_countingMap)

void EndThread(CCountingThread& t)
{
    kvn::PostQuitToThread(t.GetThreadId(), 0);
    // The thread works on an object on the caller's stack, so the caller must not leave its scope
    // before this wait returns.
    t.GetQueueHandle()->waitEnded();
}

// Messages posted from this thread to another and handled there.
void BM_PostAndHandle(benchmark::State& state)
{
    const int64_t batch = state.range(0);
    CCountingThread t;
    t.setAutoDelete(false);
    t.CreateThread(false);
    for (auto _ : state) {
        t.reached.reset();
        // Must precede the first post; otherwise the handler could count past the new target
        // without ever being equal to it.
        t.target.store(t.count + batch); // the thread is idle between batches
        for (int64_t i = 0; i < batch; ++i)
            t.PostAcpMessage(kCount, 0, 0);
        t.reached.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    EndThread(t);
}
// Real time, because the handling happens on another thread and the posting thread's CPU time
// would miss it.
BENCHMARK(BM_PostAndHandle)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 100 ms timer on a thread that a second thread keeps busy with posts.
void BM_TimerLatenessUnderLoad(benchmark::State& state)
{
    for (auto _ : state) {
        CCountingThread t;
        t.setAutoDelete(false);
        t.wantTicks = 10;
        t.CreateThread(false);
        std::atomic<bool> stop{false};
        std::atomic<int64_t> posted{0};
        std::thread load([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // Keep a backlog without growing the queue without bound.
                if (t.queue().size() < 10000) {
                    t.PostAcpMessage(kLoad, 0, 0);
                    posted.fetch_add(1, std::memory_order_relaxed);
                } else {
                    std::this_thread::yield();
                }
            }
        });
        const auto start = std::chrono::steady_clock::now();
        // Posted rather than called, so that the timer is set up by the thread that is to receive
        // its ticks.
        t.PostAcpMessage(kStartTimer, 100, 0);
        t.reached.wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop = true;
        // The load thread uses t and posted by reference, so it has to be gone before t is ended
        // and both leave scope.
        load.join();
        EndThread(t);
        state.counters["max_late_ms"] = t.maxLateMs;
        state.counters["avg_late_ms"] = t.sumLateMs / t.ticks;
        state.counters["load_msgs_per_s"] = static_cast<double>(posted.load()) / seconds;
    }
}
// One iteration already takes about a second (10 ticks of 100 ms), and each further one would
// overwrite the counters.
BENCHMARK(BM_TimerLatenessUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
