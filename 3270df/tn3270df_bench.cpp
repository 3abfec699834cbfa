// Host records processed into cells: a full 24 x 80 screen with fields and
// extended attributes, rewritten by Erase/Write; beside it s3270, a real
// 3270 client, for the same records over loopback. Both on CPU time, each
// measured over at least 2 s of it: ours in this process, s3270's its user
// and system time for the same records (batches of 1,000 records, each
// ended by a Read Buffer whose answer shows every record of the batch
// processed). The last line gives our rate as a multiple of s3270's.
#include "3270df/s3270_client.h"
#include "3270df/tn3270_test_host.h"
#include "3270df/tn3270df.h"

#include "emul2/buffer_address.h"
#include "emul2/emul_fake_services.h"
#include "tools/bench/ratio_reporter.h"
#include "tools/emulharness/harness_session.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
int kv3270df_new(CEmulBase* session);
int kv3270df_process(CEmulBase* session);
int kv3270df_keyput(CEmulBase* session, int key);
int kv3270df_mouseclick(CEmulBase* session, int click);
int kv3270df_giveDevice(CEmulBase* session, PfnEmulDeviceWrite write);
int kv3270df_giveFn(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine);
}

namespace {

// One Erase/Write filling 24 rows: per row a protected coloured label
// (SFE), an unprotected field with highlighting, text with SA colours.
std::vector<uint8_t> FullScreenRecord()
{
    std::vector<uint8_t> r = {0x00, 0x00, 0x00, 0x00, 0x00, 0xF5, 0xC3};
    for (int row = 0; row < 24; ++row) {
        uint8_t code[2];
        kvn::emul::EncodeBufferAddress12(row * 80, code);
        r.insert(r.end(), {0x11, code[0], code[1], 0x29, 0x02, 0xC0, 0x60, 0x42, 0xF5});
        for (int i = 0; i < 20; ++i)
            r.push_back(static_cast<uint8_t>(0xC1 + i % 9));
        r.insert(r.end(), {0x29, 0x02, 0xC0, 0x40, 0x41, 0xF4});
        for (int i = 0; i < 30; ++i)
            r.push_back(static_cast<uint8_t>(0x81 + i % 9));
        r.insert(r.end(), {0x1D, 0x60, 0x28, 0x42, 0xF2});
        for (int i = 0; i < 26; ++i)
            r.push_back(static_cast<uint8_t>(0xF0 + i % 10));
        r.insert(r.end(), {0x28, 0x00, 0x00});
    }
    r.insert(r.end(), {0x13, 0xFF, 0xEF});
    return r;
}

void BM_FullScreenRecords(benchmark::State& state)
{
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    g_pEmulProfile = &profile;
    g_pEmulOs = &os;
    CEmulEntries e;
    e.pfnNew = kv3270df_new;
    e.pfnProcess = kv3270df_process;
    e.pfnKeyput = kv3270df_keyput;
    e.pfnMouseClick = kv3270df_mouseclick;
    e.pfnGiveDevice = kv3270df_giveDevice;
    e.pfnGiveFn = kv3270df_giveFn;
    CHarnessSession session(EMUL_KIND_TN3270, EMUL_TYPE_TN3270E, 25);
    std::snprintf(session.m_tn3270.m_chTermType, sizeof session.m_tn3270.m_chTermType, "IBM-3278-2-E");
    if (!session.Bind(e, false)) {
        state.SkipWithError("bind failed");
        return;
    }
    const std::vector<uint8_t> record = FullScreenRecord();
    for (auto _ : state) {
        // The session hands over the record in its receive buffer each time.
        std::memcpy(session.m_tn3270.m_achRecvBuffer, record.data(), record.size());
        session.m_tn3270.iResume = 0;
        session.m_tn3270.m_nRecordLen = static_cast<int>(record.size());
        benchmark::DoNotOptimize(kv3270df_process(&session));
    }
    state.SetItemsProcessed(state.iterations());
    g_pEmulProfile = nullptr;
    g_pEmulOs = nullptr;
}
BENCHMARK(BM_FullScreenRecords)->MinTime(2.0);

// s3270 on a scripted TN3270E host: batches of the same records, each
// followed by a Read Buffer; an iteration ends when s3270's answer to it is
// in, so every record of the batch has been processed. Its time is the CPU
// time s3270 used meanwhile.
void BM_S3270FullScreenRecords(benchmark::State& state)
{
    constexpr int kWaitMs = 30000;
    constexpr int kBatch = 1000;
    const std::vector<uint8_t> framed = FullScreenRecord();
    // The record's data: without the TN3270E header and IAC EOR.
    const std::vector<uint8_t> data(framed.begin() + 5, framed.end() - 2);
    CTn3270TestHost host;
    CS3270Client s3270;
    if (host.Port() == 0 || !s3270.Start(kWaitMs)) {
        state.SkipWithError("s3270 does not run");
        return;
    }
    s3270.Send("Connect(127.0.0.1:" + std::to_string(host.Port()) + ")");
    if (!host.AcceptAndNegotiate(kWaitMs)) {
        state.SkipWithError("s3270 did not connect");
        return;
    }
    // Connect answers once the first write has unlocked the keyboard.
    host.SendRecord(data);
    std::vector<std::string> errors;
    s3270.Drain(&errors);
    if (!errors.empty()) {
        state.SkipWithError(errors.front().c_str());
        return;
    }
    CTn3270TestHost::Bytes reply;
    for (auto _ : state) {
        const double before = s3270.CpuSeconds();
        for (int i = 0; i < kBatch; ++i)
            host.SendRecord(data);
        host.SendRecord({0xF2});
        if (!host.ReceiveRecord(&reply, kWaitMs)) {
            state.SkipWithError("no answer to the Read Buffer");
            return;
        }
        const double used = s3270.CpuSeconds() - before;
        if (before < 0 || used <= 0) {
            state.SkipWithError("s3270's CPU time cannot be read");
            return;
        }
        state.SetIterationTime(used);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_S3270FullScreenRecords)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return CRatioReporter::Main(argc, argv,
                                {{"records per second of CPU time", "BM_FullScreenRecords",
                                  "BM_S3270FullScreenRecords", "items_per_second"}});
}
