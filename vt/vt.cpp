/*
 * Turns host bytes into changes to a session's screen cells, acting as a VT100, VT220 or VT420
 * terminal. FeedBlock handles runs of printable characters and of sequence parameters itself and
 * gives other bytes to ProcessByte, which follows a state machine: ground, after an escape, or
 * inside a sequence whose handler is in m_pfnSequence. These routes share the cursor cell m_iLoc,
 * the pending-wrap mark and the scroll region, and copy the cursor to the session when done.
 * Results are bit flags saying what changed. Create fixes the level and screen size first, since
 * Init derives the scroll region from the cell count.
 */
#include "vt/vt.h"

#include "emul2/emul_plugin.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSessionTypeVt220 = 20;
constexpr int kSessionTypeVt420 = 21;
constexpr int kRows43 = 43;
constexpr int kTabEvery = 8;
constexpr int kStatusAttrCells = 40;
constexpr int kModeColumn = 2;
constexpr int kPageColumn = 20;

// DEC special graphics 0x60 to 0x7E as code-page-437 characters.
constexpr uint8_t kGraphics[31] = {
    0xFE, 0xFE, 0xFC, 0xFD, 0xF7, 0xFD, 0xF8, 0xAD, 0xD3, 0xF7, 0xD9, 0xBF, 0xDA, 0xC0, 0xC5, 0xC4,
    0xC4, 0xC4, 0xC4, 0x5F, 0xC3, 0xB4, 0xC1, 0xC2, 0xB3, 0xF3, 0xF2, 0xE3, 0xED, 0x9C, 0xFA,
};

bool IsC0(int ch)
{
    return ch >= 0 && ch < 0x20;
}

// Bytes the ground state prints with no other effect: the graphic ASCII
// characters and the bytes from 0xA0 on (the remaining C0 and C1 codes that
// print take the byte-by-byte road).
constexpr auto kPrintable = [] {
    std::array<bool, 256> table{};
    for (int b = 0x20; b < 0x7F; ++b)
        table[static_cast<size_t>(b)] = true;
    for (int b = 0xA0; b < 0x100; ++b)
        table[static_cast<size_t>(b)] = true;
    return table;
}();

// A byte a control sequence collects as a parameter.
constexpr bool IsParameterByte(uint8_t b)
{
    return (b >= '0' && b <= '9') || b == ';';
}

// The character half of a cell: the byte sign-extended to 16 bits.
constexpr uint32_t CharHalf(uint8_t ch)
{
    // For example 0x41 gives 0x0041 and 0xB3 gives 0xFFB3. The outer cast to an unsigned 16-bit
    // value keeps the sign bits out of the attribute half when the result widens to 32 bits.
    return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(ch)));
}

} // namespace

CVt::CVt()
{
    // Tab stops every eight columns, as a terminal has them at power-on.
    for (int col = kTabEvery; col < LINE_LEN; col += kTabEvery)
        m_abTabStop[col] = 1;
}

CVt::~CVt() = default;

// The new object goes to AttachNew as a raw pointer and is not freed here. A result of 0 means it
// was attached, and only then is the status text set through the session.
int CVt::Create(CEmulBase* session)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::Create");
    auto* vt = new CVt;
    int kind = session->m_nSessionKind;
    if (kind == EMUL_KIND_SERIAL || kind == EMUL_KIND_TELNET) {
        if (session->m_nProtocolSessionType == kSessionTypeVt220)
            vt->m_nVtType = VT_LEVEL_220;
        else if (session->m_nProtocolSessionType == kSessionTypeVt420)
            vt->m_nVtType = VT_LEVEL_420;
    }
    // Only Telnet sessions get the taller screen. Both cell arrays and both counts change
    // together, because the region, the status row and the line count are worked out from them.
    if (kind == EMUL_KIND_TELNET && session->m_nProtocolRows == kRows43) {
        session->m_arrCells.resize(VT_CELLS_43, 0);
        session->m_arrPrevCells.resize(VT_CELLS_43, 0);
        session->m_nCells = VT_CELLS_43;
        session->m_nRowCount = VT_CELLS_43 / LINE_LEN;
    }
    const char* ready = "";
    const char* type = "VT";
    const char* status = nullptr;
    switch (kind) {
    case EMUL_KIND_TELNET: type = "Telnet"; break;
    case EMUL_KIND_REXX: type = "REXX"; status = ""; break;
    case EMUL_KIND_MC: type = "Message Collector"; status = "Waiting for a connection..."; break;
    default: ready = "VT emulation ready."; break;
    }
    int result = kvn::emul::AttachNew(session, vt, ready, type);
    if (result == 0 && status)
        session->m_pEmul2->SetStatus(status);
    return result;
}

bool CVt::Init(const char* readyText)
{
    m_pEmul->m_bAutoLineFeed = 0;
    m_iScrollBegin = 0;
    // The last cell above the status row: with 25 rows of 80 cells, 2000 - 80 - 1 = 1919, the end
    // of row 24.
    m_iScrollEnd = m_pEmul->m_nCells - LINE_LEN - 1;
    CurAttr() = m_pEmul->m_wDefaultAttr;
    CEmul2::Init(readyText);
    int status = StatusRowStart();
    for (int i = 0; i < kStatusAttrCells; ++i) {
        uint32_t& cell = m_pEmul->m_arrCells[static_cast<size_t>(status + i)];
        // A cell holds its attribute in the upper 16 bits and its character in the lower 16, so
        // this recolours the status row without touching its text.
        cell = (cell & 0xFFFFu) | (static_cast<uint32_t>(EMUL_STATUS_ATTR) << 16);
    }
    ShowMode();
    return true;
}

void CVt::ShowMode()
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::ShowMode");
    const char* name = m_nVtType == VT_LEVEL_220 ? "VT220" : m_nVtType == VT_LEVEL_420 ? "VT420" : "VT100";
    char text[64];
    // The subtraction leaves out the status row: 2000 cells of 80 columns are reported as 24
    // lines.
    std::snprintf(text, sizeof text, "%s (%i lines)", name, m_pEmul->m_nCells / LINE_LEN - 1);
    int start = StatusRowStart() + kModeColumn;
    for (int i = 0; text[i]; ++i)
        SetCellChar(start + i, text[i]);
    KVN_LOG(LOG_STATE, "VT mode string: %s", text);
}

// Changes the level only; the mode text on the status row stays as it is until ShowMode runs
// again.
void CVt::SetVtType(int level)
{
    m_nVtType = level;
}

void CVt::Log(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::Log");
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    KVN_LOG(LOG_TRACE, "%s", text);
}

int CVt::Process()
{
    return ProcessByte(m_pEmul->m_nProcessChar);
}

// FeedBlock may stop early on a stop flag, so it is called again for the rest and the flags are
// merged. The loop ends because each call with bytes left consumes at least one.
int CVt::ProcessBlock(std::span<const uint8_t> bytes)
{
    int all = 0;
    while (!bytes.empty()) {
        int consumed = 0;
        int before = 0;
        all |= FeedBlock(bytes, &consumed, &before) | before;
        bytes = bytes.subspan(static_cast<size_t>(consumed));
    }
    return all;
}

// Returns the flags of the last byte handled and puts those of the bytes before it in *before, so
// a caller can tell what the stopping byte did from what had already changed. *consumed tells
// where to resume.
int CVt::FeedBlock(std::span<const uint8_t> bytes, int* consumed, int* before)
{
    int earlier = 0;
    int last = 0;
    size_t at = 0;
    // The cell count does not change while host bytes are processed.
    const int vtCells = VtCells();
    // PrintRun writes cells without a bounds check, so the fast road needs the whole VT screen to
    // lie inside the cell array. Plain mode goes byte by byte because there control codes print
    // too.
    const bool fast = m_bAnsiEmulation && vtCells > 0 && vtCells <= static_cast<int>(m_pEmul->m_arrCells.size());
    while (at < bytes.size()) {
        earlier |= last;
        const uint8_t b = bytes[at];
        // A pending wrap or a cursor off the screen is left to ProcessByte, which resolves it
        // before or after printing.
        if (fast && m_nState == kGround && kPrintable[b] && !m_bWrapPending && m_iLoc >= 0 && m_iLoc < vtCells) {
            const int start = m_iLoc;
            bool lineEnd = false;
            const size_t taken = PrintRun(bytes.subspan(at), &lineEnd);
            at += taken;
            m_nChar = bytes[at - 1];
            m_pEmul->m_nProcessChar = m_nChar;
            if (taken > 1)
                earlier |= EMUL_PROCESS_SCREEN;
            last = EMUL_PROCESS_SCREEN;
            if (lineEnd) {
                // As byte by byte: the cursor of the bytes before the last
                // stands should the new line fail.
                if (taken > 1)
                    m_pEmul->m_iCursor = start + static_cast<int>(taken) - 1;
                try {
                    NewLine();
                    last |= EMUL_PROCESS_LINE;
                } catch (...) {
                    last = 0; // what the byte-by-byte entry answers
                    // The run is already counted in at, so its bytes stay consumed, and leaving
                    // here skips the cursor update below.
                    break;
                }
            }
            m_pEmul->m_iCursor = m_iLoc;
        } else if ((m_nState == kInSeq || m_nState == kSeqStart) && m_pfnSequence == &CVt::SeqCsi &&
                   IsParameterByte(b) && m_nSequenceLen < VT_SEQUENCE_MAX - 2) {
            // The parameters of a control sequence, collected a run at a
            // time, short of the length that drops the sequence.
            if (m_nState == kSeqStart) {
                m_nState = kInSeq;
                m_nSequenceLen = 0;
            }
            // A run stops at VT_SEQUENCE_MAX - 2 characters. The next byte then goes through
            // Sequence, where reaching VT_SEQUENCE_MAX - 1 calls TooLong, so the limit is enforced
            // in one place.
            const size_t room = static_cast<size_t>(VT_SEQUENCE_MAX - 2 - m_nSequenceLen);
            const size_t end = at + std::min(room, bytes.size() - at);
            while (at < end && IsParameterByte(bytes[at]))
                m_szSequence[m_nSequenceLen++] = static_cast<char>(bytes[at++]);
            m_szSequence[m_nSequenceLen] = '\0';
            m_nChar = bytes[at - 1];
            m_pEmul->m_nProcessChar = m_nChar;
            last = 0;
            if (m_iLoc < 0 || m_iLoc >= vtCells)
                m_iLoc = std::clamp(m_iLoc, 0, vtCells - 1);
            m_pEmul->m_iCursor = m_iLoc;
        } else {
            // The position moves on before the call, so a byte whose processing throws is still
            // consumed and not offered again.
            ++at;
            m_pEmul->m_nProcessChar = b;
            try {
                last = ProcessByte(b);
            } catch (...) {
                last = 0;
            }
        }
        if (last & kStopFlags)
            break;
    }
    *consumed = static_cast<int>(at);
    *before = earlier;
    return last;
}

// Prints as many leading bytes as fit and returns their number. The caller must have checked that
// the first byte is printable, the cursor is on the screen and no wrap is pending, so at least one
// byte is taken.
size_t CVt::PrintRun(std::span<const uint8_t> bytes, bool* lineEnd)
{
    if (m_iLineCol < 0 || m_iLineCol >= LINE_LEN)
        m_iLineCol = 0;
    // The screen column and the host line column can differ, so the nearer end wins: at cell 75
    // with line column 10, 5 cells remain on the row and 70 in the line, so room is 5.
    const size_t room = static_cast<size_t>(std::min(LINE_LEN - m_iLoc % LINE_LEN, LINE_LEN - m_iLineCol));
    const size_t most = std::min(bytes.size(), room);
    const uint32_t attribute = static_cast<uint32_t>(CurAttr()) << 16;
    const bool graphics = m_nCharSet == VT_CHARSET_G0 ? m_bG0Graphics : m_bG1Graphics;
    uint32_t* cell = &m_pEmul->m_arrCells[static_cast<size_t>(m_iLoc)];
    char* line = m_pEmul->fe.cLastLine + m_iLineCol;
    size_t n = 0;
    for (; n < most; ++n) {
        uint8_t ch = bytes[n];
        if (!kPrintable[ch])
            break;
        if (graphics && ch >= 0x60 && ch <= 0x7E)
            ch = kGraphics[ch - 0x60];
        cell[n] = attribute | CharHalf(ch);
        line[n] = static_cast<char>(ch);
    }
    // After a full line the terminator lands at index LINE_LEN, so cLastLine needs room for
    // LINE_LEN + 1 characters.
    line[n] = '\0';
    m_iLoc += static_cast<int>(n);
    m_iLineCol += static_cast<int>(n);
    // At least one cell was written, so a multiple of LINE_LEN means the row was just filled. From
    // cell 75, five characters reach 80; the cursor goes back to 79 and the mark makes the next
    // character wrap.
    if (m_iLoc % LINE_LEN == 0) {
        --m_iLoc;
        m_bWrapPending = 1;
    }
    *lineEnd = m_iLineCol >= LINE_LEN;
    if (*lineEnd)
        m_iLineCol = 0;
    return n;
}

int CVt::ProcessByte(int ch)
{
    m_nChar = ch;
    // Cleared for each byte, so the scroll test below speaks only of what this byte did.
    m_bScrolled = false;
    int result = 0;
    if (!m_bAnsiEmulation) {
        result = ProcessPlain(ch);
    } else {
        ch &= 0xFF;
        m_nChar = ch;
        // CAN and SUB abandon a sequence in whatever state it is.
        if (ch == 0x18 || ch == 0x1A) {
            m_nState = kGround;
            m_nSequenceLen = 0;
            m_bStringPending = false;
        } else if (ch == 0x1B) {
            // m_bStringPending is left set: inside a device-control string this escape may be the
            // first half of the "ESC \" that ends it, which Escape finds out from the next byte.
            m_nState = kEscape;
        } else if (ch != 0x7F) {
            switch (m_nState) {
            case kGround: result = Ground(ch); break;
            case kEscape: result = Escape(ch); break;
            case kSeqStart:
            case kInSeq: result = Sequence(ch); break;
            default:
                Log("VT Invalid state");
                m_nState = kGround;
                break;
            }
        }
    }
    // A scroll changed the screen whatever the action reported, except for
    // the line feed, whose line-end result already sends the screen.
    if (m_bScrolled && !(result & 0x08))
        result |= 0x02;
    // The cursor never leaves the VT screen.
    if (m_iLoc < 0 || m_iLoc >= VtCells())
        m_iLoc = std::clamp(m_iLoc, 0, VtCells() - 1);
    m_pEmul->m_iCursor = m_iLoc;
    return result & 0xFF;
}

// Prints every byte but zero, control codes included. The state goes back to ground so that a
// sequence begun earlier is not resumed when ANSI emulation returns.
int CVt::ProcessPlain(int ch)
{
    if (ch < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "VT/Rexx Invalid Data: %i", ch);
        return Error(text);
    }
    m_nState = kGround;
    if (ch == 0)
        return 0;
    return Print(ch & 0xFF, true);
}

// The C1 codes do the work of their two-byte forms in Escape, whose letter is the code less 0x40:
// 0x84 is "ESC D" (0x44) and 0x9B is "ESC [" (0x5B).
int CVt::Ground(int ch)
{
    switch (ch) {
    case 0x00:
    case 0x8E:
    case 0x8F:
        return 0;
    case 0x84: Index(); return 0x20;
    case 0x85: NextLine(); return 0x20;
    case 0x88: m_abTabStop[m_iLoc % LINE_LEN] = 1; return 0;
    case 0x8D: ReverseIndex(); return 0x20;
    case 0x90:
        StartSequence(&CVt::SeqDcs);
        m_bStringPending = true;
        return 0;
    case 0x9B: StartSequence(&CVt::SeqCsi); return 0;
    case 0x9D: StartSequence(&CVt::SeqOsc); return 0;
    default: break;
    }
    if (IsC0(ch)) {
        int result = ExecuteC0(ch);
        if (result >= 0)
            return result;
    }
    return Print(ch, false);
}

// The C0 controls a VT acts on; -1 for the others, which print.
int CVt::ExecuteC0(int ch)
{
    switch (ch) {
    case 0x00: return 0;
    case 0x07:
        m_pEmul->m_bBell = 1;
        return 0x10;
    case 0x08:
        // The cursor is one running cell index, so a backspace from column 1 lands on the last
        // column of the row above; it stops at cell 0. The wrap mark is left for Print to resolve.
        if (m_iLoc > 0)
            --m_iLoc;
        return 0x20;
    case 0x09: {
        m_bWrapPending = 0;
        int row = m_iLoc - m_iLoc % LINE_LEN;
        int col = m_iLoc % LINE_LEN + 1;
        // The search starts one column on, so a cursor already on a stop goes to the next. With
        // the power-on stops, index 3 goes to 8, and index 72 finds none and ends at 79.
        while (col < LINE_LEN - 1 && !m_abTabStop[col])
            ++col;
        m_iLoc = row + std::min(col, LINE_LEN - 1);
        return 0x20;
    }
    case 0x0A:
    case 0x0B:
    case 0x0C:
        // Index moves the screen cursor, while NewLine ends the host line collected in the
        // session; the result therefore carries both the cursor flag 0x20 and the line-end flag
        // 0x08.
        Index();
        m_bWrapPending = 0;
        NewLine();
        return 0x28;
    case 0x0D:
        m_bWrapPending = 0;
        // If the cursor is now below the region, it steps back a row and Index makes the move
        // instead. With the region ending at 1919, cell 1920 becomes 1840, in the last row, so the
        // region scrolls.
        if (CarriageReturn() && m_iLoc > m_iScrollEnd) {
            m_iLoc -= LINE_LEN;
            Index();
        }
        return 0x20;
    case 0x0E: m_nCharSet = VT_CHARSET_G1; return 0;
    case 0x0F: m_nCharSet = VT_CHARSET_G0; return 0;
    default: return -1;
    }
}

int CVt::Print(int ch, bool plain)
{
    int result = 0x02;
    // The mark moves the cursor one cell on: from column 80 to column 1 of
    // the next row (scrolling at the region's end), or, after a backspace
    // that left the mark set, back onto the cell the backspace left.
    if (m_bWrapPending) {
        m_bWrapPending = 0;
        if (m_iLoc % LINE_LEN == LINE_LEN - 1)
            NextLine();
        else
            ++m_iLoc;
    }
    if (m_iLoc < 0 || m_iLoc >= VtCells())
        return result;
    if (!plain) {
        uint32_t& cell = m_pEmul->m_arrCells[static_cast<size_t>(m_iLoc)];
        // Sets the attribute and keeps the character half, which PutChar fills below. Plain
        // printing skips both this and the graphics mapping.
        cell = (cell & 0xFFFFu) | (static_cast<uint32_t>(CurAttr()) << 16);
        bool graphics = m_nCharSet == VT_CHARSET_G0 ? m_bG0Graphics : m_bG1Graphics;
        if (graphics && ch >= 0x60 && ch <= 0x7E)
            ch = kGraphics[ch - 0x60];
    }
    bool fullLine = PutChar(static_cast<char>(ch));
    if (m_iLoc % LINE_LEN == 0) {
        --m_iLoc;
        m_bWrapPending = 1;
    }
    if (fullLine) {
        NewLine();
        result |= 0x08;
    }
    return result;
}

int CVt::Escape(int ch)
{
    m_nState = kGround;
    // Read before the flag is cleared: a backslash directly after the escape ends the string,
    // while any other byte gives it up.
    bool endsString = ch == '\\' && m_bStringPending;
    m_bStringPending = false;
    switch (ch) {
    case 0x1B: m_nState = kEscape; return 0;
    case ' ':
    case '#':
    case '*':
    case '+': StartSequence(&CVt::SeqDropOne); return 0;
    case '(':
    case ')':
        m_nDesignate = ch;
        StartSequence(&CVt::SeqDesignate);
        return 0;
    case '7': m_iSavedLoc = m_iLoc; return 0;
    case '8': m_iLoc = m_iSavedLoc; return 0x20;
    case 'D': Index(); return 0x20;
    case 'E': NextLine(); return 0x20;
    case 'H': m_abTabStop[m_iLoc % LINE_LEN] = 1; return 0;
    case 'M': ReverseIndex(); return 0x20;
    case 'P':
        StartSequence(&CVt::SeqDcs);
        m_bStringPending = true;
        return 0;
    case 'Z': PrimaryAttributes(); return 0;
    case '[': StartSequence(&CVt::SeqCsi); return 0;
    case ']': StartSequence(&CVt::SeqOsc); return 0;
    case '\\':
        if (endsString) {
            // Going straight to kInSeq keeps Sequence from emptying the buffer, and the handler is
            // still the string's own, so "ESC \" finishes it just as the single byte 0x9C does.
            m_nState = kInSeq;
            return Sequence(0x9C);
        }
        return 0;
    case 'c': Reset(); return 0x02;
    default: break;
    }
    // Other intermediates start an escape sequence nobody here acts on.
    if (ch >= 0x20 && ch <= 0x2F)
        StartSequence(&CVt::SeqEscIntermediate);
    return 0;
}

// Only arms the handler; kSeqStart means that no byte of the sequence has come yet. Clearing
// m_bLogged allows one too-long message for each sequence.
void CVt::StartSequence(SequenceHandler handler)
{
    m_pfnSequence = handler;
    m_nState = kSeqStart;
    m_nSequenceLen = 0;
    m_szSequence[0] = '\0';
    m_bLogged = false;
}

int CVt::Sequence(int ch)
{
    if (m_nState == kSeqStart) {
        m_nState = kInSeq;
        m_nSequenceLen = 0;
        m_szSequence[0] = '\0';
    }
    // In strings a control byte belongs to the handler; 0x07, for instance, ends an
    // operating-system command and must not ring the bell.
    bool isString = m_pfnSequence == &CVt::SeqDcs || m_pfnSequence == &CVt::SeqOsc ||
                    m_pfnSequence == &CVt::SeqDiscardString;
    // Controls inside a control sequence act and the sequence goes on.
    if (IsC0(ch) && !isString) {
        int result = ExecuteC0(ch);
        return result < 0 ? 0 : result;
    }
    // The handler decides when the sequence is over: kMore keeps the state, and any other answer
    // returns to ground, with kChanged also reporting a changed screen.
    int answer = (this->*m_pfnSequence)(ch);
    m_szSequence[std::min(m_nSequenceLen, VT_SEQUENCE_MAX - 1)] = '\0';
    if (answer == kMore) {
        if (m_nSequenceLen >= VT_SEQUENCE_MAX - 1)
            TooLong();
        return 0;
    }
    m_nState = kGround;
    m_nSequenceLen = 0;
    m_bStringPending = false;
    return answer == kChanged ? 0x02 : 0;
}

// Stops one short of the buffer's size so that a terminator still fits, and answers false once it
// is full.
bool CVt::Collect(int ch)
{
    if (m_nSequenceLen >= VT_SEQUENCE_MAX - 1)
        return false;
    m_szSequence[m_nSequenceLen++] = static_cast<char>(ch);
    return true;
}

// A sequence that does not fit is skipped whole, up to its final byte.
void CVt::TooLong()
{
    if (!m_bLogged) {
        m_bLogged = true;
        Log("VT Too long escape string");
    }
    bool isString = m_pfnSequence == &CVt::SeqDcs || m_pfnSequence == &CVt::SeqDiscardString;
    // Swapping the handler lets the rest of the sequence pass unseen: a string up to 0x9C, others
    // up to a byte from 0x40 to 0x7E. The length starts again at zero so the limit is not hit by
    // the discarded bytes.
    m_pfnSequence = isString ? &CVt::SeqDiscardString : &CVt::SeqDiscardCsi;
    m_nSequenceLen = 0;
    m_szSequence[0] = '\0';
}

int CVt::SeqDiscardCsi(int ch)
{
    return (ch >= 0x40 && ch <= 0x7E) ? kDone : kMore;
}

int CVt::SeqDiscardString(int ch)
{
    return ch == 0x9C ? kDone : kMore;
}

int CVt::SeqOsc(int ch)
{
    // Operating-system commands (window titles) are read and dropped.
    return (ch == 0x07 || ch == 0x9C) ? kDone : kMore;
}

// Takes the single byte after "ESC #" and its like, so that it does not print.
int CVt::SeqDropOne(int)
{
    return kDone;
}

int CVt::SeqEscIntermediate(int ch)
{
    return (ch >= 0x30 && ch <= 0x7E) ? kDone : kMore;
}

int CVt::SeqDesignate(int ch)
{
    // Only '0' selects the graphics set; any other final byte selects plain characters. Which of
    // the two sets prints is chosen apart from this, by the shift codes 0x0E and 0x0F.
    bool graphics = ch == '0';
    if (m_nDesignate == '(')
        m_bG0Graphics = graphics;
    else
        m_bG1Graphics = graphics;
    return kDone;
}

int CVt::SeqDcs(int ch)
{
    if (ch != 0x9C) {
        Collect(ch);
        return kMore;
    }
    // In range, because Sequence switches to the discard handler as soon as the length reaches
    // VT_SEQUENCE_MAX - 1.
    m_szSequence[m_nSequenceLen] = '\0';
    DefineUserKeys();
    return kChanged;
}

// Reads "clear;lock|key/hex;key/hex". For example "1;1|17/4142" stores "AB" in m_astrUdk[5] and
// keeps the other keys. The lock value is skipped, and a string without the bar changes nothing.
void CVt::DefineUserKeys()
{
    const char* p = m_szSequence;
    int clear = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
        // Capping after each digit keeps a long number from overflowing.
        clear = std::min(clear * 10 + (*p++ - '0'), VT_PARM_MAX);
        any = true;
    }
    if (*p == ';') {
        ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    if (*p != '|')
        return;
    ++p;
    // A clear value of zero or a missing one erases all keys first; any other value replaces only
    // the keys listed.
    if (!any || clear == 0) {
        for (auto& s : m_astrUdk)
            s.clear();
    }
    while (*p) {
        int key = 0;
        while (*p >= '0' && *p <= '9')
            key = std::min(key * 10 + (*p++ - '0'), VT_PARM_MAX);
        std::string text;
        if (*p == '/') {
            ++p;
            auto hex = [](char c) {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                return -1;
            };
            // Takes whole pairs only, so a lone last digit or a non-hex character ends the text;
            // the loop further down then skips to the next semicolon.
            while (hex(p[0]) >= 0 && hex(p[1]) >= 0) {
                text += static_cast<char>(hex(p[0]) * 16 + hex(p[1]));
                p += 2;
            }
            // Key numbers 17 to 34 map to entries 5 to 22; others are read but not stored.
            if (key >= 17 && key <= 34)
                m_astrUdk[key - 12] = text;
        }
        while (*p && *p != ';')
            ++p;
        if (*p == ';')
            ++p;
    }
}

void CVt::Blank(int cell)
{
    m_pEmul->m_arrCells[static_cast<size_t>(cell)] =
        (static_cast<uint32_t>(m_pEmul->m_wDefaultAttr) << 16) | ' ';
}

// Scrolls the region up one line; the cursor goes to the start of its last row.
void CVt::RegionUp()
{
    m_bScrolled = true;
    // True for two rows or more: with 80 columns, two rows give 159 and one row gives 79. A region
    // of one row has nothing to move up, so it is blanked instead.
    if (m_iScrollEnd - m_iScrollBegin >= 2 * LINE_LEN - 1) {
        ScrollUp(0);
        return;
    }
    for (int i = m_iScrollBegin; i <= m_iScrollEnd; ++i)
        Blank(i);
    m_iLoc = m_iScrollBegin;
}

// Scrolls the region down one line; the cursor goes to the region's first cell.
void CVt::RegionDown()
{
    m_bScrolled = true;
    if (m_iScrollEnd - m_iScrollBegin >= 2 * LINE_LEN - 1) {
        ScrollDown(0);
        return;
    }
    for (int i = m_iScrollBegin; i <= m_iScrollEnd; ++i)
        Blank(i);
    m_iLoc = m_iScrollBegin;
}

// One row down; on the region's last row the region scrolls.
void CVt::Index()
{
    // Rows are compared, not cells, so the column does not matter. A cursor outside the region
    // moves down without scrolling and stays put on the screen's last row.
    if (m_iLoc / LINE_LEN == m_iScrollEnd / LINE_LEN)
        RegionUp();
    else if (m_iLoc + LINE_LEN < VtCells())
        m_iLoc += LINE_LEN;
}

void CVt::NextLine()
{
    m_iLoc -= m_iLoc % LINE_LEN;
    Index();
}

// The mirror of Index: the region's first row scrolls the region down, and elsewhere the cursor
// goes up a row unless it is on the top one.
void CVt::ReverseIndex()
{
    if (m_iLoc / LINE_LEN == m_iScrollBegin / LINE_LEN)
        RegionDown();
    else if (m_iLoc >= LINE_LEN)
        m_iLoc -= LINE_LEN;
}

void CVt::SetRegionWhole()
{
    m_iScrollBegin = 0;
    m_iScrollEnd = VtCells() - 1;
}

void CVt::Reply(const char* format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    // Replies longer than 127 characters are cut to fit the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SendString(text);
}

void CVt::PrimaryAttributes()
{
    Reply("%c?%i;0c", 0x9B, m_nVtType == VT_LEVEL_100 ? 1 : 64);
}

void CVt::UsePageMemory()
{
    // Most sessions never leave page 1: the other pages take memory only
    // once a host uses them.
    if (m_adwPageMemory.empty())
        m_adwPageMemory.assign(VT_PAGE_MEMORY, m_dwPageBlank);
}

// The page on show lives in the session's cells, the others in page memory. With 1920 cells a
// page, cell 5 of page 3 is at 2 * 1920 + 5 = 3845. The pointer goes stale when the page changes
// or Reset frees the memory.
uint32_t* CVt::PageCell(int page, int cell)
{
    if (page == m_nPage)
        return &m_pEmul->m_arrCells[static_cast<size_t>(cell)];
    UsePageMemory();
    return &m_adwPageMemory[static_cast<size_t>((page - 1) * VtCells() + cell)];
}

void CVt::GoToPage(int page)
{
    page = std::clamp(page, 1, VT_PAGES);
    if (page != m_nPage) {
        UsePageMemory();
        int cells = VtCells();
        auto& screen = m_pEmul->m_arrCells;
        // The old page must be saved before the new one is copied over the same cells, and under
        // the old page number.
        std::copy_n(screen.begin(), cells, m_adwPageMemory.begin() + (m_nPage - 1) * cells);
        m_nPage = page;
        std::copy_n(m_adwPageMemory.begin() + (page - 1) * cells, cells, screen.begin());
    }
    // Written even when the page stays the same. One character holds the number, so VT_PAGES must
    // stay below 10.
    SetCellChar(StatusRowStart() + kPageColumn, static_cast<char>('0' + page));
}

void CVt::Reset()
{
    m_nState = kGround;
    m_nSequenceLen = 0;
    m_bStringPending = false;
    m_iLoc = 0;
    m_bWrapPending = 0;
    SetRegionWhole();
    m_bG0Graphics = m_bG1Graphics = 0;
    m_nCharSet = VT_CHARSET_G0;
    ClearScreen();
    // Every other page is blank: made so again when it is next used.
    m_dwPageBlank = (static_cast<uint32_t>(m_pEmul->m_wDefaultAttr) << 16) | ' ';
    // Swapping with an empty vector gives the memory back, which clear() would not; UsePageMemory
    // later refills it with the blank cell set above.
    std::vector<uint32_t>().swap(m_adwPageMemory);
    // Set before the call so that GoToPage sees no change of page: it then copies nothing and only
    // rewrites the page digit.
    m_nPage = 1;
    GoToPage(1);
    for (auto& s : m_astrUdk)
        s.clear();
}

// Clicks are logged and have no other effect; the answer is 0 for every click.
int CVt::MouseClick(int click, int reserved)
{
    KVN_TRACE(TRACE_MASK_HOST, "CVt::MouseClick");
    KVN_LOG(LOG_STATE, "Input key: 0x%x  opt: %d", click, reserved);
    return 0;
}
