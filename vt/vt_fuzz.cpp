// Feeds arbitrary host bytes, keys and mouse clicks to a VT emulator; the
// cursor must stay on the VT screen and the scroll region inside it.
//
// The first two input bytes choose the configuration:
//   byte 0: bits 0-1 session kind (telnet, serial, REXX console, Message
//           Collector), bit 2 the 43-row telnet screen, bits 3-4 terminal
//           level (100, 220, 420, 100), bit 5 ANSI off (plain printing),
//           bit 6 block feeding instead of byte by byte;
//   byte 1: bits 0-5 how many host bytes come between two key or mouse
//           actions (1 to 64), bit 7 actions on.
// With actions on, each action takes five bytes after its host bytes: a
// type byte (bit 0: mouse click, else key) and a 32-bit value (little-endian),
// so any key code reaches the keyboard (control flag 0x20000, 0xE262 to
// 0xE2AD, ...).
#include "vt/vt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void DropBytes(CEmulBase*, const uint8_t*, int)
{
}

constexpr int kKinds[] = {EMUL_KIND_TELNET, EMUL_KIND_SERIAL, EMUL_KIND_REXX, EMUL_KIND_MC};
// Protocol session types giving the levels 100, 220, 420 and 100.
constexpr int kSessionTypes[] = {0, 20, 21, 0};

void Check(const CEmulBase& session, const CVt& vt)
{
    const int vtCells = session.m_nCells - LINE_LEN;
    if (session.m_iCursor < 0 || session.m_iCursor >= vtCells)
        std::abort();
    if (vt.m_iScrollBegin < 0 || vt.m_iScrollEnd >= vtCells || vt.m_iScrollBegin > vt.m_iScrollEnd)
        std::abort();
    if (vt.m_nSequenceLen >= VT_SEQUENCE_MAX || vt.m_nPage < 1 || vt.m_nPage > VT_PAGES)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t config = size > 0 ? data[0] : 0;
    const uint8_t actions = size > 1 ? data[1] : 0;
    const size_t header = size < 2 ? size : 2;
    CEmulBase session;
    session.m_nSessionKind = kKinds[config & 3];
    session.m_nProtocolRows = (config & 4) ? 43 : 25;
    session.m_nProtocolSessionType = kSessionTypes[(config >> 3) & 3];
    if (CVt::Create(&session) != 0)
        std::abort();
    auto* vt = static_cast<CVt*>(session.m_pEmul2);
    vt->m_pfnDeviceWrite = &DropBytes;
    if (config & 0x20)
        vt->m_bAnsiEmulation = 0;
    const bool block = (config & 0x40) != 0;
    const bool withActions = (actions & 0x80) != 0;
    const size_t spacing = withActions ? (actions & 0x3F) + 1u : size;

    size_t pos = header;
    while (pos < size) {
        const size_t count = std::min(spacing, size - pos);
        if (block) {
            vt->ProcessBlock(std::span<const uint8_t>(data + pos, count));
            Check(session, *vt);
        } else {
            for (size_t i = 0; i < count; ++i) {
                session.m_nProcessChar = data[pos + i];
                vt->Process();
                Check(session, *vt);
            }
        }
        pos += count;
        if (!withActions || size - pos < 5)
            continue;
        const uint32_t value = static_cast<uint32_t>(data[pos + 1]) | static_cast<uint32_t>(data[pos + 2]) << 8 |
                               static_cast<uint32_t>(data[pos + 3]) << 16 |
                               static_cast<uint32_t>(data[pos + 4]) << 24;
        if (data[pos] & 1)
            vt->MouseClick(static_cast<int>(value), 0);
        else
            vt->Keyput(static_cast<int>(value), 0);
        Check(session, *vt);
        pos += 5;
    }
    delete session.m_pEmul2;
    return 0;
}
