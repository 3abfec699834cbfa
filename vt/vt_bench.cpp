// Throughput of a mixed VT byte stream (text, renditions, cursor motion,
// erasing, scrolling) through the block entry vt_process_block, as the
// server feeds it, and byte by byte through vt_process; beside libvterm fed
// the same bytes. All on CPU time, in this process; the last lines give
// our rates as multiples of libvterm's.
#include "emul2/emul_plugin.h"
#include "tools/bench/ratio_reporter.h"
#include "vt/vt.h"

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <string>

extern "C" int vt_new(CEmulBase* session);
extern "C" int vt_process(CEmulBase* session);
extern "C" int vt_process_block(CEmulBase* session, const uint8_t* bytes, int length, int* consumed, int* before);

namespace {

std::string MixedStream()
{
    std::string s;
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    char buf[64];
    while (s.size() < (1u << 20)) {
        switch (next() % 6) {
        case 0: // a line of text with a line feed, scrolling at the bottom
            for (int i = 0, n = 20 + static_cast<int>(next() % 60); i < n; ++i)
                s += static_cast<char>('a' + next() % 26);
            s += "\r\n";
            break;
        case 1:
            std::snprintf(buf, sizeof buf, "\x1b[%u;%um", 30 + next() % 8, 40 + next() % 8);
            s += buf;
            s += "status";
            s += "\x1b[0m";
            break;
        case 2:
            std::snprintf(buf, sizeof buf, "\x1b[%u;%uH", 1 + next() % 24, 1 + next() % 80);
            s += buf;
            break;
        case 3:
            s += "\x1b[K";
            s += "\x1b[2A\x1b[5C";
            break;
        case 4:
            s += "\x1b[5;20r\x1b[20;1H\n\n\x1b[r";
            break;
        default:
            s += "plain words, more words\t\tcolumns\r\n";
            break;
        }
    }
    return s;
}

const std::string& Stream()
{
    static const std::string stream = MixedStream();
    return stream;
}

struct BenchSession : CEmulBase {
    BenchSession()
    {
        m_nSessionKind = EMUL_KIND_TELNET;
        m_arrCells.assign(2000, (2u << 16) | ' ');
    }
    ~BenchSession() override { delete m_pEmul2; }
};

void BM_KvvtProcess(benchmark::State& state)
{
    const std::string& bytes = Stream();
    BenchSession session;
    vt_new(&session);
    for (auto _ : state) {
        for (unsigned char b : bytes) {
            session.m_nProcessChar = b;
            benchmark::DoNotOptimize(vt_process(&session));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_KvvtProcess)->Unit(benchmark::kMillisecond);

// The way the server feeds the plug-in: each received block (at most 2000
// bytes) through the block entry, called again after every line end.
void BM_KvvtProcessBlock(benchmark::State& state)
{
    const std::string& text = Stream();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int size = static_cast<int>(text.size());
    BenchSession session;
    vt_new(&session);
    for (auto _ : state) {
        for (int block = 0; block < size; block += MAX_PROCESS_DATA) {
            const int end = std::min(size, block + MAX_PROCESS_DATA);
            for (int at = block; at < end;) {
                int consumed = 0;
                int before = 0;
                benchmark::DoNotOptimize(vt_process_block(&session, bytes + at, end - at, &consumed, &before));
                at += consumed > 0 ? consumed : 1;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_KvvtProcessBlock)->Unit(benchmark::kMillisecond);

void BM_LibvtermInput(benchmark::State& state)
{
    const std::string& bytes = Stream();
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (auto _ : state)
        vterm_input_write(vt, bytes.data(), bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    vterm_free(vt);
}
BENCHMARK(BM_LibvtermInput)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return CRatioReporter::Main(
        argc, argv,
        {{"VT stream through the block entry", "BM_KvvtProcessBlock", "BM_LibvtermInput", "bytes_per_second"},
         {"VT stream byte by byte", "BM_KvvtProcess", "BM_LibvtermInput", "bytes_per_second"}});
}
