// Feeds the same host bytes to two VT emulators: one byte by byte through
// vt_process, the other through vt_process_block in received blocks cut at
// random points, called again with the rest after every stop as the session
// does. After each call of the block entry both have taken the same bytes and
// must agree on everything the session sees: the cells, the cursor, the line
// text, the last byte's result, the results of the bytes before it, and
// whether a line end (or error) came before the last byte (it must not). At
// the end the bytes sent to the host and the lines handed to the new-line
// callback must be the same.
//
// The first two input bytes choose the configuration:
//   byte 0: bits 0-1 session kind (telnet, serial, REXX console, Message
//           Collector), bit 2 the 43-row telnet screen, bits 3-4 terminal
//           level (100, 220, 420, 100), bit 5 ANSI off (plain printing);
//   byte 1: the seed of the block lengths (1 to 2000 bytes).
#include "vt/vt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int vt_process(CEmulBase* session);
extern "C" int vt_process_block(CEmulBase* session, const uint8_t* bytes, int length, int* consumed, int* before);

namespace {

constexpr int kKinds[] = {EMUL_KIND_TELNET, EMUL_KIND_SERIAL, EMUL_KIND_REXX, EMUL_KIND_MC};
// Protocol session types giving the levels 100, 220, 420 and 100.
constexpr int kSessionTypes[] = {0, 20, 21, 0};

struct FuzzSession : CEmulBase {
    explicit FuzzSession(uint8_t config)
    {
        m_nSessionKind = kKinds[config & 3];
        m_nProtocolRows = (config & 4) ? 43 : 25;
        m_nProtocolSessionType = kSessionTypes[(config >> 3) & 3];
        if (CVt::Create(this) != 0)
            std::abort();
        m_pEmul2->m_pfnDeviceWrite = &Sent;
        m_pEmul2->m_pfnNewLine = &LineEnded;
        if (config & 0x20)
            m_pEmul2->m_bAnsiEmulation = 0;
    }
    ~FuzzSession() override { delete m_pEmul2; }

    static void Sent(CEmulBase* session, const uint8_t* bytes, int length)
    {
        static_cast<FuzzSession*>(session)->device.append(reinterpret_cast<const char*>(bytes),
                                                          static_cast<size_t>(length));
    }
    static void LineEnded(CEmulBase* session, int, int)
    {
        auto* s = static_cast<FuzzSession*>(session);
        s->lines.emplace_back(s->fe.cLastLine);
    }

    std::string device;
    std::vector<std::string> lines;
};

void Same(const FuzzSession& a, const FuzzSession& b)
{
    if (a.m_arrCells != b.m_arrCells || a.m_iCursor != b.m_iCursor || a.m_bBell != b.m_bBell ||
        std::memcmp(a.fe.cLastLine, b.fe.cLastLine, sizeof a.fe.cLastLine) != 0 ||
        a.m_pEmul2->m_iLoc != b.m_pEmul2->m_iLoc || a.m_pEmul2->m_iLineCol != b.m_pEmul2->m_iLineCol ||
        a.m_nProcessChar != b.m_nProcessChar || a.m_strErrorText != b.m_strErrorText)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzSession bytewise(data[0]);
    FuzzSession blockwise(data[0]);
    uint32_t seed = data[1] * 2654435761u + 1;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const uint8_t* host = data + 2;
    const size_t total = size - 2;
    for (size_t block = 0; block < total;) {
        // One received block, cut where the seed says.
        const size_t length = std::min<size_t>(total - block, 1 + next() % (next() % 4 == 0 ? 2000 : 64));
        for (size_t at = block; at < block + length;) {
            const int rest = static_cast<int>(block + length - at);
            int consumed = 0;
            int before = 0;
            const int last = vt_process_block(&blockwise, host + at, rest, &consumed, &before);
            if (consumed < 1 || consumed > rest || (before & CVt::kStopFlags))
                std::abort();
            // The same bytes one by one: only the last may stop, and unless
            // the block ended there it must.
            int earlier = 0;
            int result = 0;
            for (int i = 0; i < consumed; ++i) {
                earlier |= result;
                bytewise.m_nProcessChar = host[at + static_cast<size_t>(i)];
                result = vt_process(&bytewise);
                if (i + 1 < consumed && (result & CVt::kStopFlags))
                    std::abort();
            }
            if (result != last || earlier != before || (consumed < rest && !(last & CVt::kStopFlags)))
                std::abort();
            Same(bytewise, blockwise);
            at += static_cast<size_t>(consumed);
        }
        block += length;
    }
    if (bytewise.device != blockwise.device || bytewise.lines != blockwise.lines)
        std::abort();
    return 0;
}
