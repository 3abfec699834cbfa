// Screen updates per second that one to-client thread writes to a loopback
// client, plain and compressed, beside the reference of writing the same
// bytes to the socket directly. Updates are one row (80 cells) and a whole
// screen (1920 cells) of screen-like text.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "svrcom/to_client_thread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

using namespace svrcomtest;

namespace {

constexpr int kBatch = 200;

// One update of cells screen cells (character and attribute words).
CAcpBuf* MakeUpdate(int cells, uint32_t sequence)
{
    const uint32_t length = 24 + 28 + static_cast<uint32_t>(cells) * 4;
    CAcpBuf* message = CAcpBuf::CreateByMessageId(ACP_OUTPUT_DELTA, length, 1, sequence, nullptr, 1);
    static const char kText[] = "IEF403I JOB00123 STARTED - TIME=10.22.31  $HASP373 PAYROLL  STARTED  ";
    std::vector<uint8_t> body(length - 24, 0);
    for (size_t i = 28; i + 3 < body.size(); i += 4) {
        body[i] = static_cast<uint8_t>(kText[(i / 4 + sequence) % (sizeof kText - 1)]);
        body[i + 2] = 0x07;
    }
    message->SetBytes(24, body);
    return message;
}

// The client's end: reads whole messages and counts them.
struct Drain {
    explicit Drain(std::unique_ptr<CDeviceTcpip> device) : end(std::move(device))
    {
        reader = std::thread([this] {
            std::vector<uint8_t> message;
            while (end.Receive(message))
                ++received;
        });
    }
    ~Drain()
    {
        end.Device().CancelBlocking();
        reader.join();
    }
    void WaitFor(int64_t n)
    {
        while (received.load() < n)
            std::this_thread::yield();
    }
    ClientEnd end;
    std::atomic<int64_t> received{0};
    std::thread reader;
};

void BM_ToClientThread(benchmark::State& state)
{
    const bool compress = state.range(0) != 0;
    const int cells = static_cast<int>(state.range(1));
    LoopbackPair pair = LoopbackPair::Make();
    Drain drain(std::move(pair.client));
    TestTcpipCommHandler handler(std::move(pair.server));
    handler.SetClientAcpVersion(18);
    handler.SetCompressionState(compress);
    auto* thread = new CToClientThread;
    thread->m_pCommHandler = &handler;
    thread->CreateThread(false);
    std::shared_ptr<kvn::MessageQueue> queue = thread->GetQueueHandle();

    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue->post(ACP_OUTPUT_DELTA, reinterpret_cast<uintptr_t>(MakeUpdate(cells, static_cast<uint32_t>(i))), 0);
        sent += kBatch;
        drain.WaitFor(sent);
    }
    state.SetItemsProcessed(sent);
    queue->post(ACP_TOCLI_DESTROY, 0, 0);
    queue->waitEnded();
}
BENCHMARK(BM_ToClientThread)->ArgNames({"compressed", "cells"})->Args({0, 80})->Args({1, 80})->Args({0, 1920})->Args({1, 1920})->UseRealTime();

// The reference: the same images written straight to the socket by one
// thread, without a queue, conversion or compression.
void BM_DirectSocketWrite(benchmark::State& state)
{
    const int cells = static_cast<int>(state.range(0));
    LoopbackPair pair = LoopbackPair::Make();
    Drain drain(std::move(pair.client));
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            CAcpBuf* message = MakeUpdate(cells, static_cast<uint32_t>(i));
            const std::vector<uint8_t> image = message->Image();
            message->Release();
            size_t done = 0;
            while (done < image.size()) {
                const size_t n = pair.server->Write(image.data() + done, image.size() - done);
                if (n == 0)
                    break;
                done += n;
            }
        }
        sent += kBatch;
        drain.WaitFor(sent);
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_DirectSocketWrite)->ArgNames({"cells"})->Arg(80)->Arg(1920)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
