// Control sequences: parameters, finals, renditions, private and second-level
// sequences, rectangular areas.
#include "vt/vt.h"

#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Indexed by the last digit of a colour parameter. It swaps the red and blue bits of the host's
// colour number to suit the cell attribute: 31 gives entry 1, which is 4, and 34 gives entry 4,
// which is 1. Entries 8 and 9 give 7, the same as entry 7.
constexpr int kColour[10] = {0, 4, 2, 6, 1, 5, 3, 7, 7, 7};
// Cells a protection byte is kept for: the largest VT screen.
constexpr size_t kProtectedCells = 4000;
// Within an attribute, bits 0-2 are the foreground, bit 3 bright and bits 4-6 the background;
// blink and underline lie above that byte. A cell keeps its attribute in the upper 16 bits and its
// character in the lower 16.
constexpr int kAttrBright = 0x08;
constexpr int kAttrBlink = 0x100;
constexpr int kAttrUnderline = 0x200;
constexpr int kRectAttr = 0x10;
constexpr int kRexxKind = 4;

bool IsDigit(int ch)
{
    return ch >= '0' && ch <= '9';
}

} // namespace

// Splits the text at semicolons into m_aParm. An empty field counts as 0, so "5;" gives two
// parameters, 5 and 0, while an empty text gives none. Entries past m_nParmCount keep values from
// earlier sequences, so readers must check the count first.
int CVt::GetParameterNumbers(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::GetParameterNumbers");
    m_nParmCount = 0;
    if (!text || !*text)
        return 0;
    bool log = trace.Enabled(LOG_STATE);
    if (log)
        KVN_LOG(LOG_STATE, "Processing string [%s]", kvn::EscapeForLog(text).c_str());
    const char* p = text;
    for (;;) {
        int value = 0;
        // Clamping at each digit keeps the int from overflowing on long digit runs: 99999 is held
        // at 9999 when its fifth digit arrives.
        while (IsDigit(*p))
            value = std::min(value * 10 + (*p++ - '0'), VT_PARM_MAX);
        // Anything after the digits is skipped up to the next semicolon, so "12x3;4" gives 12 and
        // 4.
        while (*p && *p != ';')
            ++p;
        // Parameters past the twentieth are dropped.
        if (m_nParmCount < VT_MAX_PARMS) {
            m_aParm[m_nParmCount] = value;
            if (log)
                KVN_LOG(LOG_STATE, "Parm[%d] = %d", m_nParmCount, value);
            ++m_nParmCount;
        }
        if (!*p)
            break;
        ++p;
    }
    if (log)
        KVN_LOG(LOG_STATE, "Returned %d parms", m_nParmCount);
    return m_nParmCount;
}

// A missing parameter and an explicit 0 both give the fallback. Callers for which 0 is a value of
// its own, such as the erase modes, read m_aParm directly.
int CVt::Parm(int i, int fallback) const
{
    if (i >= m_nParmCount || m_aParm[i] == 0)
        return fallback;
    return m_aParm[i];
}

// The sum of the parameters of a cursor move, each 0 counting as 1.
int CVt::SumMoves() const
{
    if (m_nParmCount == 0)
        return 1;
    int sum = 0;
    // For example, "5;0" moves by 6.
    for (int i = 0; i < m_nParmCount; ++i)
        sum += std::max(m_aParm[i], 1);
    return sum;
}

// Takes one byte of a control sequence per call. Digits and semicolons are collected; an
// intermediate or private marker hands the following bytes to another handler through
// m_pfnSequence; a final byte parses the collected text and runs the action.
int CVt::SeqCsi(int ch)
{
    if (IsDigit(ch) || ch == ';') {
        Collect(ch);
        return kMore;
    }
    switch (ch) {
    case ' ':
    case '"':
    case '$':
        // The parameters must be parsed here, because SeqCsiIntermediate collects nothing and goes
        // straight to the final byte. m_nDesignate carries the intermediate to CsiSecondFinal.
        GetParameterNumbers(m_szSequence);
        m_nDesignate = ch;
        m_pfnSequence = &CVt::SeqCsiIntermediate;
        return kMore;
    case '=':
    case '>':
    case '?':
        // m_nDesignate now holds the private marker for CsiPrivateFinal. Whatever was collected
        // before the marker is dropped, so only the parameters after it count.
        m_nDesignate = ch;
        m_nSequenceLen = 0;
        m_szSequence[0] = '\0';
        m_pfnSequence = &CVt::SeqCsiPrivate;
        return kMore;
    default: break;
    }
    // Sub-parameters, unknown markers and intermediates: the whole sequence
    // is read and ignored.
    if (ch < 0x40 || ch > 0x7E) {
        m_pfnSequence = &CVt::SeqDiscardCsi;
        return kMore;
    }
    GetParameterNumbers(m_szSequence);
    return CsiFinal(ch);
}

int CVt::SeqCsiPrivate(int ch)
{
    if (IsDigit(ch) || ch == ';') {
        Collect(ch);
        return kMore;
    }
    if (ch < 0x40 || ch > 0x7E) {
        m_pfnSequence = &CVt::SeqDiscardCsi;
        return kMore;
    }
    GetParameterNumbers(m_szSequence);
    return CsiPrivateFinal(ch);
}

// Only a final byte may follow the intermediate; a digit or a second intermediate discards the
// sequence.
int CVt::SeqCsiIntermediate(int ch)
{
    if (ch < 0x40 || ch > 0x7E) {
        m_pfnSequence = &CVt::SeqDiscardCsi;
        return kMore;
    }
    return CsiSecondFinal(ch);
}

int CVt::CsiFinal(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::CsiFinal");
    // For counts, a missing or zero first parameter means 1.
    int n = Parm(0, 1);
    switch (ch) {
    case '@': InsertChars(n); return kChanged;
    case 'A':
    case 'B': CursorVertical(ch); return kChanged;
    case 'C':
    case 'D': CursorHorizontal(ch); return kChanged;
    case 'H':
    case 'f': CursorPosition(); return kChanged;
    case 'J':
    case 'K':
        // Each parameter is carried out in turn, and none at all counts as a single 0. The raw
        // value is needed because 0 is a mode of its own, which n would turn into 1.
        for (int i = 0; i < std::max(m_nParmCount, 1); ++i) {
            int mode = i < m_nParmCount ? m_aParm[i] : 0;
            if (ch == 'J')
                EraseDisplay(mode, false);
            else
                EraseLine(mode, false);
        }
        return kChanged;
    case 'L': InsertLines(n); return kChanged;
    case 'M': DeleteLines(n); return kChanged;
    case 'P': DeleteChars(n); return kChanged;
    case 'X': EraseChars(n); return kChanged;
    case 'U':
    case 'V':
        // The cursor is set to the start of the scroll region before the page changes; U goes n
        // pages forward and V n pages back.
        m_iLoc = m_iScrollBegin;
        GoToPage(ch == 'U' ? m_nPage + n : m_nPage - n);
        return kChanged;
    case 'c': PrimaryAttributes(); return kDone;
    case 'g':
        // Mode 0 clears the stop in the cursor's column and mode 3 clears all stops; other values
        // do nothing.
        for (int i = 0; i < std::max(m_nParmCount, 1); ++i) {
            int mode = i < m_nParmCount ? m_aParm[i] : 0;
            if (mode == 0)
                m_abTabStop[m_iLoc % LINE_LEN] = 0;
            else if (mode == 3)
                std::memset(m_abTabStop, 0, sizeof m_abTabStop);
        }
        return kDone;
    // These finals are accepted without effect, which keeps them out of the error log below.
    case 'h':
    case 'l':
    case 'q':
    case 'y': return kDone;
    case 'i':
    case '}':
    case '~': return kChanged;
    case 'm': return SelectGraphicRendition();
    case 'n': DeviceStatus(false); return kChanged;
    case 'p':
        // The count is tested along with the value because m_aParm[0] may still hold 61 or 62 from
        // an earlier sequence.
        m_nVtType = m_aParm[0] == 61 && m_nParmCount ? VT_LEVEL_100
                    : m_aParm[0] == 62 && m_nParmCount ? VT_LEVEL_220
                                                       : VT_LEVEL_420;
        ShowMode();
        return kChanged;
    case 'r': SetScrollRegion(); return kChanged;
    case 't': return kChanged;
    case 'x': TerminalParameters(); return kDone;
    default: break;
    }
    Log("VT CSI case error");
    return kDone;
}

void CVt::CursorVertical(int ch)
{
    m_bWrapPending = 0;
    int moves = SumMoves();
    int loc = m_iLoc + (ch == 'A' ? -moves : moves) * LINE_LEN;
    // Adds whole rows, rounded up, so the column survives the clamp. With the region starting at
    // 0, moving up 5 from cell 165 gives -235; three rows are added back and the cursor lands on
    // cell 5, still in column 5.
    if (ch == 'A' && loc < m_iScrollBegin)
        loc += (m_iScrollBegin - loc + LINE_LEN - 1) / LINE_LEN * LINE_LEN;
    // The same clamp at the bottom: with the region ending at 1919, moving down 3 from cell 1845
    // gives 2085, and three rows back is 1845 again.
    if (ch == 'B' && loc > m_iScrollEnd)
        loc -= (loc - m_iScrollEnd + LINE_LEN - 1) / LINE_LEN * LINE_LEN;
    if (loc < 0 || loc >= VtCells())
        loc = m_iScrollBegin;
    m_iLoc = loc;
}

// The cursor stays in its row: the column stops at either edge and does not wrap, and the scroll
// region plays no part.
void CVt::CursorHorizontal(int ch)
{
    m_bWrapPending = 0;
    int row = m_iLoc - m_iLoc % LINE_LEN;
    int col = m_iLoc % LINE_LEN + (ch == 'C' ? SumMoves() : -SumMoves());
    m_iLoc = row + std::clamp(col, 0, LINE_LEN - 1);
}

// Without parameters the cursor goes to the start of the scroll region. With them, row and column
// count from 1 at the top left of the screen and are clamped to it: "5;10" gives 4 * 80 + 9 = cell
// 329.
void CVt::CursorPosition()
{
    m_bWrapPending = 0;
    if (m_nParmCount == 0) {
        m_iLoc = m_iScrollBegin;
        return;
    }
    int row = std::clamp(Parm(0, 1), 1, VtRows());
    int col = m_nParmCount > 1 ? std::clamp(Parm(1, 1), 1, LINE_LEN) : 1;
    m_iLoc = (row - 1) * LINE_LEN + col - 1;
}

// Both ends are inclusive. A selective erase spares the cells whose protection bit is set; a plain
// one blanks them all.
void CVt::BlankRange(int from, int to, bool selective)
{
    if (!selective) {
        // A reversed range must not reach std::fill, where it would be undefined behaviour.
        if (from <= to)
            std::fill(m_pEmul->m_arrCells.begin() + from, m_pEmul->m_arrCells.begin() + to + 1,
                      (static_cast<uint32_t>(m_pEmul->m_wDefaultAttr) << 16) | ' ');
        return;
    }
    // A cell past the end of m_abProtected counts as unprotected, which covers the empty vector as
    // long as the host has protected nothing.
    for (int i = from; i <= to; ++i)
        if (static_cast<size_t>(i) >= m_abProtected.size() || !(m_abProtected[i] & 1))
            Blank(i);
}

// Mode 1 erases from the start through the cursor and mode 2 the whole screen; any other value
// erases from the cursor to the end. The cursor's own cell is included each time, and the last row
// of the session screen lies outside VtCells, so it is left alone.
void CVt::EraseDisplay(int mode, bool selective)
{
    if (mode == 1)
        BlankRange(0, m_iLoc, selective);
    else
        BlankRange(mode == 2 ? 0 : m_iLoc, VtCells() - 1, selective);
    // In a REXX session a full plain erase also homes the cursor; otherwise erasing leaves it in
    // place.
    if (mode == 2 && !selective && m_pEmul->m_nSessionKind == kRexxKind)
        m_iLoc = m_iScrollBegin;
}

// Uses the modes of EraseDisplay within the cursor's row: at cell 165, mode 1 blanks 160 to 165,
// mode 0 blanks 165 to 239 and mode 2 the whole row.
void CVt::EraseLine(int mode, bool selective)
{
    m_bWrapPending = 0;
    int row = m_iLoc - m_iLoc % LINE_LEN;
    if (mode == 1)
        BlankRange(row, m_iLoc, selective);
    else
        BlankRange(mode == 2 ? row : m_iLoc, row + LINE_LEN - 1, selective);
}

// Moves the cells from..end-1 by count cells: towards the end, blanking the
// cells that open at from (insert), or towards from, blanking the cells that
// open at the end (delete). The count is clamped to the range.
void CVt::ShiftCells(int from, int end, int count, bool insert)
{
    count = std::min(count, end - from);
    auto first = m_pEmul->m_arrCells.begin() + from;
    auto last = m_pEmul->m_arrCells.begin() + end;
    if (insert) {
        // Source and destination overlap, so the copy must run from the end; a forward copy would
        // overwrite cells not yet moved. The last count cells of the range are lost.
        std::copy_backward(first, last - count, last);
        BlankRange(from, from + count - 1, false);
    } else {
        // Here the cells move to lower positions, so the forward copy is the one that suits the
        // overlap.
        std::copy(first + count, last, first);
        BlankRange(end - count, end - 1, false);
    }
}

// Shifts whole rows from the cursor's row to the end of the region, so rows below the region stay
// put. Outside the region the request is ignored, and the cursor does not move.
void CVt::InsertLines(int n)
{
    if (InRegion())
        ShiftCells(m_iLoc - m_iLoc % LINE_LEN, m_iScrollEnd + 1, n * LINE_LEN, true);
}

void CVt::DeleteLines(int n)
{
    if (InRegion())
        ShiftCells(m_iLoc - m_iLoc % LINE_LEN, m_iScrollEnd + 1, n * LINE_LEN, false);
}

// Shifts only within the cursor's row; cells pushed past its last column are lost.
void CVt::InsertChars(int n)
{
    if (InRegion())
        ShiftCells(m_iLoc, m_iLoc - m_iLoc % LINE_LEN + LINE_LEN, n, true);
}

void CVt::DeleteChars(int n)
{
    if (InRegion())
        ShiftCells(m_iLoc, m_iLoc - m_iLoc % LINE_LEN + LINE_LEN, n, false);
}

// Blanks in place without shifting and stops at the end of the row: 5 cells from the last but one
// column blank only 2.
void CVt::EraseChars(int n)
{
    int end = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
    BlankRange(m_iLoc, std::min(end, m_iLoc + n) - 1, false);
}

// Turns 1-based rows into cell bounds, both inclusive: "5;20" gives 320 to 1599. The bounds lie on
// row edges, which CursorVertical relies on to keep the column. Missing or zero values select the
// first and last row.
void CVt::SetScrollRegion()
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::SetScrollRegion");
    int top = Parm(0, 1);
    int bottom = Parm(1, VtRows());
    int begin = std::max((top - 1) * LINE_LEN, 0);
    int end = std::min(bottom * LINE_LEN - 1, VtCells() - 1);
    // Happens when top is below bottom, or when top lies past the screen after bottom was clipped:
    // "30;40" on 24 rows gives 2320 and 1919.
    if (begin > end) {
        KVN_LOG(LOG_ERROR, "ScrollBegin %d > ScrollEnd %d", begin, end);
        SetRegionWhole();
    } else {
        m_iScrollBegin = begin;
        m_iScrollEnd = end;
    }
    m_iLoc = m_iScrollBegin;
    m_bWrapPending = 0;
}

// Builds the attribute from the session default at each call and stores it in CurAttr. Reverse and
// invisible are only noted in the loop and applied after it, so their place among the colours does
// not matter.
int CVt::SelectGraphicRendition()
{
    int attr = m_pEmul->m_wDefaultAttr;
    bool reverse = false;
    bool invisible = false;
    for (int i = 0; i < std::max(m_nParmCount, 1); ++i) {
        int p = i < m_nParmCount ? m_aParm[i] : 0;
        if (p >= 30 && p <= 39) {
            attr = (attr & ~0x07) | kColour[p - 30];
            continue;
        }
        if (p >= 40 && p <= 49) {
            // 44 gives entry 4, which is 1, and sets the background bits to 0x10.
            attr = (attr & ~0x70) | (kColour[p - 40] << 4);
            continue;
        }
        switch (p) {
        case 0:
            attr = m_pEmul->m_wDefaultAttr;
            reverse = invisible = false;
            break;
        case 1: attr |= kAttrBright; break;
        case 4: attr |= kAttrUnderline; break;
        case 5: attr |= kAttrBlink; break;
        case 7: reverse = true; break;
        case 8: invisible = true; break;
        case 21: attr &= ~kAttrBright; break;
        case 24: attr &= ~kAttrUnderline; break;
        case 25: attr &= ~kAttrBlink; break;
        case 27: reverse = false; break;
        case 28: invisible = false; break;
        // Parameters after an unknown one are not read.
        default:
            Log("VT CSI #m error");
            CurAttr() = attr;
            return kChanged;
        }
    }
    // Swaps foreground and background and keeps the other bits. With a default of 0x02, "31;44;7"
    // builds 0x14 and turns it into 0x41.
    if (reverse)
        attr = (attr & ~0x77) | ((attr & 0x07) << 4) | ((attr & 0x70) >> 4);
    // Hides text by copying the background into the foreground. It must follow the swap to pick up
    // the final background: 0x41 becomes 0x44. Bright is cleared because it would set the text
    // apart from the background again.
    if (invisible)
        attr = ((attr & ~0x07) | ((attr & 0x70) >> 4)) & ~(kAttrBright | kAttrBlink);
    CurAttr() = attr;
    return kDone;
}

// Answers each parameter with its own report; unknown ones get no reply. Positions are sent
// 1-based. 0x9B, 0x90 and 0x9C are the eight-bit forms of CSI, DCS and ST.
void CVt::DeviceStatus(bool dec)
{
    int row = m_iLoc / LINE_LEN + 1;
    int col = m_iLoc % LINE_LEN + 1;
    if (!dec && m_nParmCount == 0)
        return;
    for (int i = 0; i < std::max(m_nParmCount, 1); ++i) {
        int p = i < m_nParmCount ? m_aParm[i] : 0;
        if (!dec) {
            if (p == 5)
                Reply("%c0n", 0x9B);
            else if (p == 6)
                Reply("%c%i;%iR", 0x9B, row, col);
            continue;
        }
        switch (p) {
        case 6: Reply("%c%i;%i;%iR", 0x9B, row, col, m_nPage); break;
        case 15: Reply("%c?13n", 0x9B); break;
        case 25: Reply("%c?20n", 0x9B); break;
        case 26: Reply("%c?27;0n", 0x9B); break;
        case 62: Reply("%c4*{", 0x9B); break;
        case 63: Reply("%c%i!~123%c", 0x90, m_nParmCount > 1 ? m_aParm[1] : 0, 0x9C); break;
        case 75: Reply("%c?70n", 0x9B); break;
        case 85: Reply("%c?87n", 0x9B); break;
        default: break;
        }
    }
}

// DECREQTPARM: solicited or unsolicited report, no parity, eight bits,
// 120 for both line speeds, clock multiplier 1, no flags.
void CVt::TerminalParameters()
{
    for (int i = 0; i < std::max(m_nParmCount, 1); ++i) {
        int p = i < m_nParmCount ? m_aParm[i] : 0;
        // The reply starts with 2 for a request of 0 and with 3 for a request of 1; a missing
        // parameter counts as 0.
        if (p == 0 || p == 1)
            Reply("\x1b[%i;1;1;120;120;1;0x", p + 2);
    }
}

// Acts on the marker that SeqCsi left in m_nDesignate together with the final byte. Combinations
// not listed are consumed without effect.
int CVt::CsiPrivateFinal(int ch)
{
    if (m_nDesignate == '=' && ch == 'c') {
        Reply("%c!|%i%c", 0x90, 1234, 0x9C);
        return kDone;
    }
    if (m_nDesignate == '>' && ch == 'c') {
        Reply("%c>%i;%i;0c", 0x9B, 41, 10);
        return kDone;
    }
    if (m_nDesignate != '?')
        return kDone;
    switch (ch) {
    // Only the first parameter is used here, unlike the plain erase, which runs through them all.
    case 'J': EraseDisplay(m_nParmCount ? m_aParm[0] : 0, true); return kChanged;
    case 'K': EraseLine(m_nParmCount ? m_aParm[0] : 0, true); return kChanged;
    case 'n': DeviceStatus(true); return kDone;
    default: return kDone;
    }
}

// Uses the parameters parsed when the intermediate arrived; m_nDesignate says which intermediate
// it was.
int CVt::CsiSecondFinal(int ch)
{
    int n = Parm(0, 1);
    if (m_nDesignate == '"') {
        if (ch == 'q') {
            int p = m_nParmCount ? m_aParm[0] : 0;
            if (p == 0) {
                // Swapping with an empty vector also releases the memory, which clear() would not.
                // Afterwards no cell is protected.
                std::vector<uint8_t>().swap(m_abProtected);
            } else if (p == 1) {
                // The bytes are made on first use, and the bit is set for the cell under the
                // cursor only.
                if (m_abProtected.empty())
                    m_abProtected.assign(kProtectedCells, 0);
                m_abProtected[m_iLoc] |= 1;
            } else if (p == 2 && !m_abProtected.empty()) {
                m_abProtected[m_iLoc] &= static_cast<uint8_t>(~1);
            }
        } else if (ch == 'v') {
            Reply("%c%i;%i;%i;%i;%iw", 0x9B, 24, 80, 1, 1, m_nPage);
        }
        return kDone;
    }
    if (m_nDesignate == ' ') {
        if (ch == 'P')
            GoToPage(n);
        else if (ch == 'Q')
            GoToPage(m_nPage + n);
        else if (ch == 'R')
            GoToPage(m_nPage - n);
        else
            return kDone;
        return kChanged;
    }
    // SeqCsi lets only a space, a quote or a dollar sign through to here, so this is the dollar
    // sign.
    Rectangle(ch);
    return kChanged;
}

void CVt::Rectangle(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::Rectangle");
    // The fill action has its character as first parameter, so its rectangle starts one later:
    // "65;2;5;4;10" fills rows 2 to 4, columns 5 to 10, with 'A'.
    int first = ch == 'x' ? 1 : 0;
    auto value = [&](int i) { return first + i < m_nParmCount ? m_aParm[first + i] : 0; };
    int rows = VtRows();
    // A missing or out-of-range coordinate falls back to the matching screen edge, so after the
    // order check below the loops stay within the VT rows.
    int top = value(0) < 1 || value(0) > rows ? 1 : value(0);
    int left = value(1) < 1 || value(1) > LINE_LEN ? 1 : value(1);
    int bottom = value(2) < 1 || value(2) > rows ? rows : value(2);
    int right = value(3) < 1 || value(3) > LINE_LEN ? LINE_LEN : value(3);
    if (top > bottom || left > right) {
        Log("CSI_2_dollar: Invalid rectangle");
        return;
    }
    auto each = [&](auto fn) {
        for (int r = top - 1; r < bottom; ++r)
            for (int c = left - 1; c < right; ++c)
                fn(m_pEmul->m_arrCells[static_cast<size_t>(r * LINE_LEN + c)]);
    };
    switch (ch) {
    case 'r':
    case 't':
        each([](uint32_t& cell) { cell = (cell & 0xFFFFu) | (static_cast<uint32_t>(kRectAttr) << 16); });
        break;
    case 'v': CopyRectangle(top, left, bottom, right); break;
    case 'x': {
        // Only the low byte of the parameter is used; each cell keeps its attribute.
        uint32_t fill = static_cast<uint32_t>(m_nParmCount ? m_aParm[0] : 0) & 0xFFu;
        each([fill](uint32_t& cell) { cell = (cell & 0xFFFF0000u) | fill; });
        break;
    }
    case 'z': {
        uint32_t blank = (static_cast<uint32_t>(m_pEmul->m_wDefaultAttr) << 16) | ' ';
        each([blank](uint32_t& cell) { cell = blank; });
        break;
    }
    case 'u':
        if (m_nParmCount == 1 && m_aParm[0] == 1)
            Reply("%c1$s%c", 0x90, 0x9C);
        break;
    case 'w': Reply("%c1$u%c", 0x90, 0x9C); break;
    case 'p': Log("CSI_2_dollar: option 'p' ignored"); break;
    case 'q': Log("CSI_2_dollar: option 'q' ignored"); break;
    default: break;
    }
}

// The source corners come already checked from Rectangle. Parameter 4 is the source page, 5 and 6
// the target row and column, and 7 the target page. A missing page reads as 0 and is refused.
void CVt::CopyRectangle(int top, int left, int bottom, int right)
{
    auto value = [&](int i) { return i < m_nParmCount ? m_aParm[i] : 0; };
    int srcPage = value(4);
    int dstPage = value(7);
    if (srcPage < 1 || srcPage > VT_PAGES || dstPage < 1 || dstPage > VT_PAGES) {
        Log("CSI_2_dollar: Invalid page #");
        return;
    }
    int dstRow = value(5) - 1;
    int dstCol = value(6) - 1;
    int height = bottom - top + 1;
    int width = right - left + 1;
    // The source is read completely before anything is written, because on the same page the two
    // areas may overlap.
    std::vector<uint32_t> copy;
    copy.reserve(static_cast<size_t>(height * width));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            copy.push_back(*PageCell(srcPage, (top - 1 + r) * LINE_LEN + left - 1 + c));
    // The part of the destination outside the screen is not written.
    for (int r = 0; r < height; ++r) {
        int row = dstRow + r;
        if (row < 0 || row >= VtRows())
            continue;
        for (int c = 0; c < width; ++c) {
            int col = dstCol + c;
            // Each column is tested by itself, so a 10-wide copy to column 76 writes 5 cells per
            // row. The buffer index comes from r and c, so skipped cells do not shift the rest.
            if (col >= 0 && col < LINE_LEN)
                *PageCell(dstPage, row * LINE_LEN + col) = copy[static_cast<size_t>(r * width + c)];
        }
    }
}
