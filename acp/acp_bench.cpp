// Pool acquisition and release, header encoding and decoding, scramble speed.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_PoolAcquireRelease(benchmark::State& state)
{
    CAcpQueueSet set;
    set.AddQueue(384, 100);
    set.AddQueue(8064, 100);
    // The element goes back within the same pass, so the pool does not run dry however long the
    // loop runs.
    for (auto _ : state) {
        void* p = set.AcquireElement(48);
        benchmark::DoNotOptimize(p);
        set.GetQueue(0)->FreeQueueElement(CAcpQueueElemHdr::FromData(p));
    }
}
BENCHMARK(BM_PoolAcquireRelease);

// The message starts with one reference, so the single Release destroys it and returns its
// element; the loop times the whole life of a pooled message.
void BM_MessageCreateRelease(benchmark::State& state)
{
    CAcpQueueSet set;
    set.AddQueue(384, 100);
    for (auto _ : state) {
        CAcpBuf* msg = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, 48, 0x10001, 0, &set, 1);
        benchmark::DoNotOptimize(msg);
        msg->Release();
    }
}
BENCHMARK(BM_MessageCreateRelease);

void BM_HeaderEncode(benchmark::State& state)
{
    const AcpHeader hdr{ACP_OUTPUT_DELTA, 48, 0x00C90001, 7};
    for (auto _ : state) {
        kvn::ByteWriter out;
        hdr.Write(out);
        benchmark::DoNotOptimize(out.data().data());
    }
}
BENCHMARK(BM_HeaderEncode);

// The bytes are encoded once outside the timed loop; the reader is rebuilt in each pass because
// reading moves it forward.
void BM_HeaderDecode(benchmark::State& state)
{
    kvn::ByteWriter out;
    AcpHeader{ACP_OUTPUT_DELTA, 48, 0x00C90001, 7}.Write(out);
    const std::vector<uint8_t> bytes = out.take();
    for (auto _ : state) {
        kvn::ByteReader in(bytes);
        AcpHeader hdr = AcpHeader::Read(in);
        benchmark::DoNotOptimize(hdr);
        benchmark::DoNotOptimize(hdr.IsValid());
    }
}
BENCHMARK(BM_HeaderDecode);

// The same buffer is scrambled over and over without being restored, which leaves the work per
// pass unchanged, since the rotation depends on a word's position and not on its content.
void BM_Scramble(benchmark::State& state)
{
    std::vector<uint8_t> image(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        CAcp::ScrambleImage(image.data(), image.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Scramble)->Arg(64)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
