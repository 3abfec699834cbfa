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

// The colour and highlighting half of a character's cell: the field's word,
// the character's effective extended attributes over it. known is false for
// a highlighting value no terminal has (the word keeps its colours).
uint16_t CellColors(uint32_t ext, uint16_t word, uint16_t fieldDefault, bool& known)
{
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
        default: known = false; break;
        }
    }
    return value;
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
    // The session's input state does not change while the screen is drawn.
    const int flags = m_buffsize > 0 && !session.m_bInputInhibited ? EMUL_PROCESS_SCREEN : 0;
    uint16_t word = GetDefaultColor(m_attrbuff[0]);
    uint16_t fieldDefault = word;
    const uint8_t* attrs = m_attrbuff.get();
    const uint8_t* chars = m_charbuff.get();
    const uint32_t* sabs = m_sab.get();
    uint32_t* eabs = m_eab.get();
    uint32_t* out = session.m_arrCells.data();
    // Each field's extended attributes spread over its characters up to the
    // next attribute (PropagateFieldAttr), here as the walk reaches them; the
    // last field's wrap over the positions before the first attribute comes
    // after the walk, as those were drawn before any field was seen.
    int lastAttr = -1;
    uint32_t fieldExt = 0;
    int p = 0;
    for (; p < m_buffsize; ++p) {
        const uint8_t attribute = attrs[p];
        if (attribute) {
            if ((attribute & kFaDisplayMask) == kFaNonDisplay) {
                word = kCellNonDisplay;
            } else {
                KVN_LOG(LOG_STATE, "Displayed attribute. buffaddr: %d", p);
                fieldDefault = word = GetDefaultColor(attribute);
            }
        }
        const uint32_t sab = sabs[p];
        const uint32_t set = ExtNonZeroBytes(sab);
        uint32_t eab = eabs[p];
        if (!attribute && lastAttr >= 0)
            eab = (eab & set) | (fieldExt & ~set); // the field's where the character sets none
        // The character's own colours and highlighting over its field's.
        const uint32_t own = set & kExtCharBytes;
        const uint32_t ext = (eab & ~own) | (sab & own);
        eabs[p] = ext;

        bool known = true;
        const uint16_t value = CellColors(ext, word, fieldDefault, known);
        if (!known)
            KVN_LOG(LOG_ERROR, "Unknown highlighting attribute:%d [%x] at %d", ExtGet(ext, kExtHighlight),
                    ExtGet(ext, kExtHighlight), p);
        if (attribute) {
            lastAttr = p;
            fieldExt = ext;
        }
        if (p < drawable) {
            uint16_t cellWord = attribute ? 0 : value;
            uint8_t ch = attribute ? ' ' : chars[p];
            if (ch == kCharNull) {
                ch = ' ';
            } else if (ch == kCharDup) {
                ch = '*';
                cellWord ^= kCellDupXor;
            } else if (ch == kCharFieldMark) {
                ch = ';';
                cellWord ^= kCellDupXor;
            }
            out[p] = (uint32_t{cellWord} << 16) | CharHalf(ch);
        }
    }
    m_iBufferAddress = p;
    if (lastAttr >= 0)
        PropagateFieldAttr(lastAttr, fieldExt); // past the end and round to the first attribute
    if (dump)
        ScreenDump(m_charbuff.get());
    return flags;
}
