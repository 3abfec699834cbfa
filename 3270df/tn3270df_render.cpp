// Drawing the presentation space into the session's cells after a write.
#include "3270df/tn3270df.h"

#include "log/trace.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace kvn::tn3270;

namespace {

constexpr uint16_t kNoCode = 0xFFFF;
constexpr int kAttrLogBytes = 16;

// The cell colour code of every 3270 colour value; kNoCode for values that
// are no colour.
constexpr auto kColorCodes = [] {
    std::array<uint16_t, 256> codes{};
    codes.fill(kNoCode);
    codes[0xF1] = 1; // blue
    codes[0xF2] = 4; // red
    codes[0xF3] = 5; // pink
    codes[0xF4] = 2; // green
    codes[0xF5] = 3; // turquoise
    codes[0xF6] = 6; // yellow
    codes[0xF0] = 7; // neutral
    codes[0xF7] = 7; // white
    codes[0xFF] = 7;
    return codes;
}();

uint16_t ColorCode(uint8_t color)
{
    return kColorCodes[color];
}

// The character half of a cell: the byte sign-extended to 16 bits, as every
// emulator writes it.
constexpr uint32_t CharHalf(uint8_t ch)
{
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(ch)));
}

// How each character of the buffer shows in its cell: the character half,
// and in the high half the bits it flips in the cell's attribute word. A
// null shows as a blank, DUP as "*" and FIELD MARK as ";", both flipping
// 0x208.
constexpr auto kShownChars = [] {
    std::array<uint32_t, 256> shown{};
    for (int b = 0; b < 256; ++b)
        shown[static_cast<size_t>(b)] = CharHalf(static_cast<uint8_t>(b));
    shown[kCharNull] = ' ';
    shown[kCharDup] = (uint32_t{kCellDupXor} << 16) | '*';
    shown[kCharFieldMark] = (uint32_t{kCellDupXor} << 16) | ';';
    return shown;
}();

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

// The first position from `from` on (before `end`) whose byte is not 0;
// end when there is none. Eight bytes are looked at a time.
int NextNonZero(const uint8_t* bytes, int from, int end)
{
    int p = from;
    for (; p + 8 <= end; p += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + p, sizeof word);
        if (word)
            break;
    }
    while (p < end && !bytes[p])
        ++p;
    return p;
}

} // namespace

int CTN3270DF::RenderScreen(bool dump)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::RenderScreen");
    return Draw(trace, dump, false);
}

int CTN3270DF::RenderWrite()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::RenderScreen");
    return Draw(trace, true, true);
}

int CTN3270DF::Draw(CTrace& trace, bool dump, bool written)
{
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
    // A write that changed only characters, on a screen as the last drawing
    // left it, is drawn over the positions it touched; unless the lines of
    // a whole drawing are to be logged.
    const bool ranged = written && m_bDrawRange && !trace.Enabled(LOG_ENTER) && !trace.Enabled(LOG_STATE);
    DrawState state;
    bool propagated = false;
    bool unknown = false;
    if (!ranged) {
        state.word = state.fieldDefault = GetDefaultColor(m_attrbuff[0]);
        DrawPositions(trace, 0, m_buffsize - 1, drawable, state, unknown);
        if (state.lastAttr >= 0) // past the end and round to the first attribute
            PropagateFieldAttr(state.lastAttr, state.fieldExt, &propagated);
    } else if (m_iTouchedFirst <= m_iTouchedLast) {
        const bool beforeFirstField = StateAt(m_iTouchedFirst, state);
        DrawPositions(trace, m_iTouchedFirst, m_iTouchedLast, drawable, state, unknown);
        // The last field spreads over the positions before the first
        // attribute after they are drawn: those the write touched take it
        // as a whole drawing gives it to them.
        if (beforeFirstField) {
            int last = m_buffsize - 1;
            while (last >= 0 && !m_attrbuff[last])
                --last;
            if (last >= 0)
                PropagateFieldAttr(last, m_eab[last], &propagated);
        }
    }
    m_iBufferAddress = m_buffsize;
    KeepDrawn(drawable, !ranged, propagated || unknown);
    if (dump)
        ScreenDump(m_charbuff.get());
    return flags;
}

bool CTN3270DF::StateAt(int position, DrawState& state) const
{
    int field = position - 1;
    while (field >= 0 && !m_attrbuff[field])
        --field;
    if (field < 0) {
        state.word = state.fieldDefault = GetDefaultColor(m_attrbuff[0]);
        return true;
    }
    state.lastAttr = field;
    state.fieldExt = m_eab[field];
    int displayed = field;
    while (displayed >= 0 && (!m_attrbuff[displayed] || (m_attrbuff[displayed] & kFaDisplayMask) == kFaNonDisplay))
        --displayed;
    state.fieldDefault = GetDefaultColor(m_attrbuff[displayed >= 0 ? displayed : 0]);
    state.word = displayed == field ? state.fieldDefault : kCellNonDisplay;
    return false;
}

void CTN3270DF::DrawPositions(CTrace& trace, int from, int to, int drawable, DrawState& state, bool& unknown)
{
    const uint8_t* attrs = m_attrbuff.get();
    const uint8_t* chars = m_charbuff.get();
    const uint32_t* sabs = m_sab.get();
    uint32_t* eabs = m_eab.get();
    uint32_t* out = m_pEmul->m_arrCells.data();
    uint16_t word = state.word;
    uint16_t fieldDefault = state.fieldDefault;
    int lastAttr = state.lastAttr;
    uint32_t fieldExt = state.fieldExt;
    // The colours of the last position drawn: a run of positions with the
    // same attributes takes them without working them out again.
    uint32_t runExt = 0;
    uint32_t runKey = 0;
    uint16_t runValue = 0;
    bool runKnown = true;
    bool haveRun = false;
    auto colors = [&](uint32_t ext, int p) {
        const uint32_t key = (uint32_t{word} << 16) | fieldDefault;
        if (!haveRun || ext != runExt || key != runKey) {
            runKnown = true;
            runValue = CellColors(ext, word, fieldDefault, runKnown);
            runExt = ext;
            runKey = key;
            haveRun = true;
        }
        if (!runKnown) {
            unknown = true;
            KVN_LOG(LOG_ERROR, "Unknown highlighting attribute:%d [%x] at %d", ExtGet(ext, kExtHighlight),
                    ExtGet(ext, kExtHighlight), p);
        }
    };
    // Each field's extended attributes spread over its characters up to the
    // next attribute (PropagateFieldAttr), here as the walk reaches them; the
    // last field's wrap over the positions before the first attribute comes
    // after the walk, as those were drawn before any field was seen.
    for (int p = from; p <= to;) {
        if (const uint8_t attribute = attrs[p]) {
            if ((attribute & kFaDisplayMask) == kFaNonDisplay) {
                word = kCellNonDisplay;
            } else {
                KVN_LOG(LOG_STATE, "Displayed attribute. buffaddr: %d", p);
                fieldDefault = word = GetDefaultColor(attribute);
            }
            const uint32_t sab = sabs[p];
            const uint32_t own = ExtNonZeroBytes(sab) & kExtCharBytes;
            const uint32_t ext = (eabs[p] & ~own) | (sab & own);
            eabs[p] = ext;
            colors(ext, p);
            lastAttr = p;
            fieldExt = ext;
            if (p < drawable)
                out[p] = ' ';
            ++p;
            continue;
        }
        // The character positions up to the next attribute share the field.
        const int end = NextNonZero(attrs, p, to + 1);
        const bool inField = lastAttr >= 0;
        for (; p < end; ++p) {
            const uint32_t sab = sabs[p];
            if (!sab && inField) {
                // Characters without attributes of their own: the field's
                // extended attributes and colours over the whole run.
                colors(fieldExt, p);
                if (runKnown) {
                    const uint32_t value = uint32_t{runValue} << 16;
                    int q = p;
                    for (; q < end && !sabs[q]; ++q) {
                        eabs[q] = fieldExt;
                        if (q < drawable)
                            out[q] = value ^ kShownChars[chars[q]];
                    }
                    p = q - 1;
                    continue;
                }
            }
            uint32_t ext;
            if (!sab) {
                ext = inField ? fieldExt : eabs[p]; // all the field's
            } else {
                // The field's where the character sets none, then the
                // character's own colours and highlighting over its field's.
                const uint32_t set = ExtNonZeroBytes(sab);
                uint32_t eab = eabs[p];
                if (inField)
                    eab = (eab & set) | (fieldExt & ~set);
                const uint32_t own = set & kExtCharBytes;
                ext = (eab & ~own) | (sab & own);
            }
            eabs[p] = ext;
            colors(ext, p);
            if (p < drawable)
                out[p] = (uint32_t{runValue} << 16) ^ kShownChars[chars[p]];
        }
    }
    state.word = word;
    state.fieldDefault = fieldDefault;
    state.lastAttr = lastAttr;
    state.fieldExt = fieldExt;
}

bool CTN3270DF::DrawnScreenHolds() const
{
    const CEmulBase& session = *m_pEmul;
    const int cells = std::min(session.m_nCells, static_cast<int>(session.m_arrCells.size()));
    const size_t drawable = static_cast<size_t>(std::max(0, cells - LINE_LEN));
    const size_t positions = static_cast<size_t>(m_buffsize);
    if (m_drawnCells.size() != drawable || m_drawnAttrs.size() != positions ||
        m_nDrawnDefaultAttr != session.m_wDefaultAttr)
        return false;
    if (drawable && std::memcmp(m_drawnCells.data(), session.m_arrCells.data(), drawable * sizeof(uint32_t)) != 0)
        return false;
    // The session resets modified tags in the attributes it was lent; a
    // drawing does not show them.
    const uint8_t* attrs = m_attrbuff.get();
    for (size_t p = 0; p < positions; ++p)
        if ((attrs[p] ^ m_drawnAttrs[p]) & ~kFaModified)
            return false;
    return true;
}

void CTN3270DF::KeepDrawn(int drawable, bool whole, bool settle)
{
    m_bDrawAll = settle;
    const uint32_t* cells = m_pEmul->m_arrCells.data();
    if (whole) {
        m_drawnCells.assign(cells, cells + drawable);
        m_drawnAttrs.assign(m_attrbuff.get(), m_attrbuff.get() + m_buffsize);
        m_nDrawnDefaultAttr = m_pEmul->m_wDefaultAttr;
    } else if (m_iTouchedFirst < drawable && m_iTouchedFirst <= m_iTouchedLast) {
        const int end = std::min(m_iTouchedLast + 1, drawable);
        std::copy(cells + m_iTouchedFirst, cells + end, m_drawnCells.begin() + m_iTouchedFirst);
    }
}

void CTN3270DF::BeginWriteDrawing(bool erase)
{
    m_bDrawRange = !erase && m_bDrawTouched && !m_bDrawAll && DrawnScreenHolds();
    m_iTouchedFirst = m_buffsize;
    m_iTouchedLast = -1;
}
