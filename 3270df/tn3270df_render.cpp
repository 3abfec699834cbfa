// Drawing the presentation space into the session's cells after a write.
#include "3270df/tn3270df.h"

#include "log/trace.h"

#include <algorithm>

using namespace kvn::tn3270;

namespace {

constexpr uint16_t kNoCode = 0xFFFF;
constexpr int kAttrLogBytes = 16;

// The cell colour code of a 3270 colour value; kNoCode for other values.
uint16_t ColorCode(uint8_t color)
{
    switch (color) {
    case 0xF1: return 1; // blue
    case 0xF2: return 4; // red
    case 0xF3: return 5; // pink
    case 0xF4: return 2; // green
    case 0xF5: return 3; // turquoise
    case 0xF6: return 6; // yellow
    case 0xF0:           // neutral
    case 0xF7:           // white
    case 0xFF: return 7;
    default: return kNoCode;
    }
}

// The character half of a cell: the byte sign-extended to 16 bits, as every
// emulator writes it.
uint32_t CharHalf(uint8_t ch)
{
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(ch)));
}

} // namespace

int CTN3270DF::RenderScreen(bool dump)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::RenderScreen");
    if (trace.Enabled(LOG_STATE)) {
        const uint8_t* a = m_attrbuff.get();
        for (int p = 0; p < m_buffsize; p += kAttrLogBytes) // the buffer has 4096 positions
            trace.Log(__LINE__, LOG_STATE, "%4d: %2x%2x%2x%2x%2x%2x%2x%2x  %2x%2x%2x%2x%2x%2x%2x%2x", p, a[p],
                      a[p + 1], a[p + 2], a[p + 3], a[p + 4], a[p + 5], a[p + 6], a[p + 7], a[p + 8], a[p + 9],
                      a[p + 10], a[p + 11], a[p + 12], a[p + 13], a[p + 14], a[p + 15]);
    }
    CEmulBase& session = *m_pEmul;
    // The status row is never part of the presentation space.
    const int cells = std::min(session.m_nCells, static_cast<int>(session.m_arrCells.size()));
    const int drawable = std::max(0, cells - LINE_LEN);
    int flags = 0;
    uint16_t word = GetDefaultColor(m_attrbuff[0]);
    uint16_t fieldDefault = word;
    for (m_iBufferAddress = 0; m_iBufferAddress < m_buffsize; ++m_iBufferAddress) {
        const int p = m_iBufferAddress;
        const uint8_t attribute = m_attrbuff[p];
        if (attribute) {
            if ((attribute & kFaDisplayMask) == kFaNonDisplay) {
                word = kCellNonDisplay;
            } else {
                KVN_LOG(LOG_STATE, "Displayed attribute. buffaddr: %d", p);
                fieldDefault = word = GetDefaultColor(attribute);
            }
        }
        uint32_t ext = m_eab[p];
        for (int which = kExtForeground; which <= kExtHighlight; ++which)
            if (uint8_t b = ExtGet(m_sab[p], which))
                ext = ExtSet(ext, which, b);
        m_eab[p] = ext;

        uint16_t value = word;
        const uint8_t fore = ExtGet(ext, kExtForeground);
        if (fore) {
            uint16_t code = ColorCode(fore);
            value = static_cast<uint16_t>(code != kNoCode ? (word & 0xFF0) + code : (word & 0xFF0) | fieldDefault);
        }
        const uint8_t back = ExtGet(ext, kExtBackground);
        if (back) {
            uint16_t code = ColorCode(back);
            value = static_cast<uint16_t>((value & 0xF0F) + (code != kNoCode ? 16 * code : 0));
        }
        const uint8_t highlight = ExtGet(ext, kExtHighlight);
        if (highlight) {
            value &= static_cast<uint16_t>(~(kCellBlink | kCellUnderscore));
            switch (highlight) {
            case 0xF0: break;
            case 0xF1: value |= kCellBlink; break;
            case 0xF4: value |= kCellUnderscore; break;
            case 0xF2: {
                uint16_t code = ColorCode(fore);
                value = static_cast<uint16_t>((value & ~0x7) | (code != kNoCode ? code : fieldDefault));
                uint16_t f = value & 0x7;
                uint16_t b = (value >> 4) & 0x7;
                value = static_cast<uint16_t>((value & ~0x77) | (f << 4) | b);
                break;
            }
            default:
                KVN_LOG(LOG_ERROR, "Unknown highlighting attribute:%d [%x] at %d", highlight, highlight, p);
                break;
            }
        }
        if (attribute)
            PropagateFieldAttr(p, m_eab[p]);
        if (p < drawable) {
            uint16_t cellWord = attribute ? 0 : value;
            uint8_t ch = attribute ? ' ' : m_charbuff[p];
            if (ch == kCharNull) {
                ch = ' ';
            } else if (ch == kCharDup) {
                ch = '*';
                cellWord ^= kCellDupXor;
            } else if (ch == kCharFieldMark) {
                ch = ';';
                cellWord ^= kCellDupXor;
            }
            session.m_arrCells[static_cast<size_t>(p)] = (uint32_t{cellWord} << 16) | CharHalf(ch);
        }
        if (!session.m_bInputInhibited)
            flags |= EMUL_PROCESS_SCREEN;
    }
    if (dump)
        ScreenDump(m_charbuff.get());
    return flags;
}
