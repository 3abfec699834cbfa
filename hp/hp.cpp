// The HP 2392A object: creation, Init, hard reset, the host stream with its
// ESC table, the display memory and paging, replies, the DC1 handshake and
// block transfers, the status row.
#include "hp/hp.h"

#include "emul2/emul_plugin.h"
#include "emul2/emul_services.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kDc1 = 0x11;
constexpr uint8_t kDc2 = 0x12;
// RS marks the end of block data. ReadCells stops just after one found on the screen, a page
// transfer closes with one, and a held status reply ends in one when block mode is on.
constexpr uint8_t kRs = 0x1E;
constexpr int kStatusAttr = 0x74;
constexpr int kLabelAttr = 0x21;
constexpr int kLabelGapAttr = 0x70;
// The first of the four extra gap cells ShowLabels leaves after the fourth label. Labels start at
// column 7 and take 6 cells plus a gap, so four of them fill columns 7 to 34 and the row number
// can use 35 to 37.
constexpr int kRowIndicatorColumn = 35;

constexpr uint8_t kLineDrawing[0x5F] = {
    // 0x21-0x30
    0xC5, 0xB4, 0xC2, 0xC1, 0xC7, 0xB6, 0x27, 0xCF, 0xBA, 0xC5, 0xC5, 0xC4, 0xFA, 0xB3, 0xC5, 0x30,
    // 0x31-0x40
    0xC3, 0xB4, 0xC2, 0xC1, 0xC7, 0xFA, 0xB6, 0xC1, 0xCD, 0xB3, 0xC4, 0xD7, 0x3D, 0xD8, 0xCE, 0xC6,
    // 0x41-0x50
    0xC0, 0xC5, 0xDB, 0xDD, 0xDE, 0xC0, 0xD9, 0xAA, 0xB4, 0xC2, 0xC2, 0xD2, 0xC2, 0xC2, 0xF0, 0xD9,
    // 0x51-0x60
    0xDA, 0xDA, 0xD9, 0xBF, 0xBF, 0xC5, 0xAA, 0xDF, 0xBF, 0xDC, 0xB5, 0x2D, 0xD0, 0xFA, 0xD2, 0xD1,
    // 0x61-0x70
    0xC0, 0xC5, 0xDB, 0xDD, 0xDE, 0xC0, 0xD9, 0xAA, 0xB4, 0xC2, 0xC2, 0xD2, 0xC2, 0xC2, 0xF0, 0xD9,
    // 0x71-0x7F
    0xDA, 0xDA, 0xD9, 0xAA, 0xBF, 0xC5, 0xAA, 0xDF, 0xBF, 0xDC, 0xB5, 0xFA, 0xD0, 0x7E, 0x7F,
};

} // namespace

// Bit 7 is dropped first, so 0xA1 and 0x21 give the same character. Controls and the blank pass
// through unchanged. The rest index the table from 0x21, and the highest value, 0x7F, lands on
// index 0x5E, the last of its 0x5F entries.
uint8_t HpLineDrawing(uint8_t byte)
{
    const uint8_t b = byte & 0x7F;
    if (b <= 0x20)
        return b;
    return kLineDrawing[b - 0x21];
}

CHp::CHp()
{
    m_bWork = 1;
}

CHp::~CHp() = default;

int CHp::Create(CEmulBase* session)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::Create");
    return kvn::emul::AttachNew(session, new CHp, "HP emulation ready.", "HP");
}

bool CHp::Init(const char* readyText)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::Init");
    m_pEmul->m_bAutoLineFeed = 0;
    HardReset();
    m_pEmul->m_bBell = 0; // the reset's bell is for the operator's reset, not for the start
    CEmul2::Init(readyText);
    // The first eight status cells keep their characters and get the status attribute here,
    // because ShowIndicators writes characters without naming an attribute. Column 7 is the first
    // label cell, so ShowLabels recolours it afterwards.
    const int status = StatusRowStart();
    for (int col = 0; col <= 7; ++col) {
        const uint32_t cell = m_pEmul->m_arrCells[static_cast<size_t>(status + col)];
        SetCell(status + col, static_cast<int>(cell & 0xFFFF), kStatusAttr);
    }
    ShowIndicators();
    ShowLabels();
    return true;
}

// Serves both Init and the host's ESC E, so it has to leave the parser, the transfers, the margins
// and the window in their start state as well as the display. The held reply and key texts are not
// emptied, but with m_dwTransfer at 0 Handshake does not send them.
void CHp::HardReset()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::HardReset");
    m_dwModes = 0;
    m_bEscapePending = 0;
    m_dwLabels = HP_LABELS_SYSTEM;
    m_nMenuKey = 0;
    m_iLeftMargin = m_iRightMargin = 0;
    m_dwTransfer = 0;
    m_dwStraps = 0;
    m_nWindowTop = m_nWindowOffset = 0;
    // Zero means the live screen is showing. A value left over here would make the next host byte
    // run RestoreLive and move the cursor and the window back to where they were before the reset.
    m_nRestoreTop = 0;
    m_nParmCount = 0;
    m_nState = 0;
    m_iScrollBegin = 0;
    m_iScrollEnd = HP_SCREEN_CELLS - 1;
    m_pfnParm = nullptr;
    m_pendingTransfer.clear();
    ClearScreen();
    HomeCursorLoc();
    static const char* const kLabels[HP_KEYS] = {"", "Next", "Next", "Prev", "", "", "", "Disp"};
    for (int k = 0; k < HP_KEYS; ++k) {
        std::snprintf(m_achLabels[k], sizeof m_achLabels[k], "%s", kLabels[k]);
        // The default key strings are ESC followed by consecutive letters: ESC p for key 0 up to
        // ESC w for key 7.
        std::snprintf(m_achKeyStrings[k], sizeof m_achKeyStrings[k], "\x1b%c", 'p' + k);
    }
    std::memset(m_abTabs, 0, sizeof m_abTabs);
    std::memset(m_abFields, 0, sizeof m_abFields);
    std::memset(m_abEnhance, 0, sizeof m_abEnhance);
    ClearMemory();
    ShowIndicators();
    ShowLabels();
    m_pEmul->m_bBell = 1;
}

void CHp::ClearMemory()
{
    // A cell packs the attribute in the upper 16 bits and the character in the lower 16, the same
    // layout as the session's screen cells, so rows can be copied between the two with memcpy.
    const uint32_t blank = (static_cast<uint32_t>(DefaultAttr()) << 16) | ' ';
    std::fill(std::begin(m_aMemory), std::end(m_aMemory), blank);
}

// Status row

void CHp::ShowIndicators()
{
    const int status = StatusRowStart();
    const bool block = m_dwModes & HP_MODE_BLOCK;
    SetCellChar(status + 0, (m_dwModes & HP_MODE_COMMAND) ? static_cast<char>(kEsc) : ' ');
    SetCellChar(status + 1, (m_dwModes & HP_MODE_MEMORY_LOCK) ? 'M' : ' ');
    SetCellChar(status + 2, block ? 'B' : 'C');
    SetCellChar(status + 3, (m_dwModes & HP_MODE_FORMAT) ? 'F' : ' ');
    SetCellChar(status + 4, block ? ((m_dwModes & HP_MODE_PAGE) ? 'P' : 'L') : ' ');
    SetCellChar(status + 5, ' ');
    SetCellChar(status + 6, (m_dwModes & HP_MODE_KEYS_LOCKED) ? 'K' : ' ');
}

// Draws eight label fields, or a plain gap when neither label bit is set. User labels win if both
// bits are set. The fields cover the columns where the row number is shown, so the number has to
// be drawn again at the end.
void CHp::ShowLabels()
{
    const int status = StatusRowStart();
    if (!(m_dwLabels & (HP_LABELS_SYSTEM | HP_LABELS_USER))) {
        for (int col = 7; col <= 67; ++col)
            SetCell(status + col, ' ', kLabelGapAttr);
    } else {
        int col = 7;
        for (int k = 0; k < HP_KEYS; ++k) {
            const char* label = (m_dwLabels & HP_LABELS_USER) ? m_achLabels[k] : SystemLabel(k);
            const int length = static_cast<int>(std::min<size_t>(std::strlen(label), HP_LABEL_MAX));
            // A label shorter than six characters is shifted right by one blank, and a full one
            // starts at the edge. "Next" is drawn as a blank, the four letters and another blank.
            const int lead = length < HP_LABEL_MAX ? 1 : 0;
            for (int i = 0; i < HP_LABEL_MAX; ++i) {
                const int at = i - lead;
                const char ch = at >= 0 && at < length ? label[at] : ' ';
                SetCell(status + col + i, static_cast<uint8_t>(ch), kLabelAttr);
            }
            col += HP_LABEL_MAX;
            SetCell(status + col++, ' ', kLabelGapAttr);
            if (k == 3) {
                for (int i = 0; i < 4; ++i)
                    SetCell(status + col++, ' ', kLabelGapAttr);
            }
        }
    }
    m_nShownRow = 0; // the row indicator shares the gap: draw it again
    ShowRowIndicator();
}

// Shows the cursor's row counted from 1 in display memory, not on the screen: screen row 5 with
// the window at memory row 24 reads 30. It returns true when the number was redrawn, which Process
// turns into a screen update.
bool CHp::ShowRowIndicator()
{
    const int row = m_iLoc / LINE_LEN + m_nWindowOffset + m_nWindowTop + 1;
    // Skips the drawing while the number is unchanged. Real rows start at 1, so a caller sets
    // m_nShownRow to 0 to force a redraw.
    if (row == m_nShownRow)
        return false;
    m_nShownRow = row;
    char text[8];
    // The remainder keeps the text at three characters, which is what the loop below copies.
    std::snprintf(text, sizeof text, "%3d", row % 1000);
    const int status = StatusRowStart();
    for (int i = 0; i < 3; ++i)
        SetCell(status + kRowIndicatorColumn + i, static_cast<uint8_t>(text[i]), kStatusAttr);
    return true;
}

// Host stream

int CHp::Process()
{
    m_nChar = m_pEmul->m_nProcessChar;
    if (m_nChar < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Hp process: Invalid data %i", m_nChar);
        return Error(text);
    }
    const int ch = m_nChar & 0xFF;
    // ENQ gets its ACK ahead of the state machine, so one that arrives in the middle of an escape
    // sequence neither ends the sequence nor counts as a parameter. It also leaves a paged-back
    // view alone.
    if (ch == 0x05) {
        SendChar(0x06);
        return 0;
    }
    int flags = 0;
    // The view was paged back. The live window and cursor must return before the byte is handled,
    // or host text would be written into the old page.
    if (m_nRestoreTop) {
        RestoreLive();
        flags |= EMUL_PROCESS_SCREEN;
    }
    switch (m_nState) {
    case 0:
        flags |= TextByte(ch);
        break;
    case 1:
        // Back to text before the call, not after it: EscapeByte sets state 2, 3 or 4 itself when
        // the sequence goes on, and a later reset would undo that.
        m_nState = 0;
        flags |= EscapeByte(ch);
        break;
    case 2: {
        static const struct {
            int letter;
            ParmHandler handler;
        } kLetters[] = {
            {'a', &CHp::ParmA}, {'d', &CHp::ParmD}, {'e', &CHp::ParmE}, {'f', &CHp::ParmF},
            {'j', &CHp::ParmJ}, {'k', &CHp::ParmK}, {'p', &CHp::ParmP}, {'q', &CHp::ParmQ},
            {'s', &CHp::ParmS}, {'w', &CHp::ParmW}, {'x', &CHp::ParmX},
        };
        m_pfnParm = nullptr;
        for (const auto& l : kLetters)
            if (l.letter == ch)
                m_pfnParm = l.handler;
        if (!m_pfnParm) {
            m_nState = 0;
            char text[64];
            std::snprintf(text, sizeof text, "Unknown HP Esc& code: %i", ch);
            flags |= Error(text);
            break;
        }
        // The handler must start with an empty parameter buffer and no half-collected number from
        // an earlier sequence.
        m_nParmCount = 0;
        ResetNumber();
        m_nState = 3;
        break;
    }
    case 3:
        flags |= CollectByte(ch);
        break;
    case 4:
        m_nState = 0;
        break;
    default:
        m_nState = 0;
        break;
    }
    // Handlers such as form feed just advance m_iLoc and may leave it past the scroll region. The
    // scroll is done here, before the row number and the session cursor are taken from m_iLoc.
    if (m_iLoc > m_iScrollEnd)
        ScrollOff();
    if (ShowRowIndicator())
        flags |= EMUL_PROCESS_SCREEN;
    m_pEmul->m_iCursor = m_iLoc;
    return flags;
}

int CHp::TextByte(int ch)
{
    switch (ch) {
    case 0x00:
    case 0x06:
        return 0;
    case 0x07:
        m_pEmul->m_bBell = 1;
        return EMUL_PROCESS_CURSOR;
    case 0x08:
        if (m_iLoc > 0)
            --m_iLoc;
        return EMUL_PROCESS_CURSOR2;
    case 0x0A:
        m_iLoc += LINE_LEN;
        NewLine();
        return EMUL_PROCESS_SCREEN | EMUL_PROCESS_LINE;
    case 0x0B:
        if (m_iLoc >= LINE_LEN)
            m_iLoc -= LINE_LEN;
        return EMUL_PROCESS_CURSOR2;
    case 0x0C:
        ++m_iLoc;
        // Past the end of the region Process will scroll, which changes the whole picture, so a
        // cursor update would not be enough.
        return m_iLoc > m_iScrollEnd ? EMUL_PROCESS_SCREEN : EMUL_PROCESS_CURSOR2;
    case 0x0D: {
        // A carriage return also ends shift-out, so line drawing has to be switched on again for
        // the next line.
        m_dwModes &= ~HP_MODE_SHIFT_OUT;
        if (CarriageReturn()) {
            NewLine();
            return EMUL_PROCESS_SCREEN | EMUL_PROCESS_LINE;
        }
        return EMUL_PROCESS_SCREEN;
    }
    case 0x0E:
        m_dwModes |= HP_MODE_SHIFT_OUT;
        return 0;
    case 0x0F:
        m_dwModes &= ~HP_MODE_SHIFT_OUT;
        return 0;
    case kDc1:
        Handshake();
        return 0;
    case kEsc:
        m_nState = 1;
        return 0;
    default:
        break;
    }
    uint8_t byte = static_cast<uint8_t>(ch);
    // Under shift-out a byte is mapped to the line-drawing set unless the cell at the cursor has a
    // display enhancement. The range test guards the array read, and a cursor outside the screen
    // counts as having no enhancement.
    if ((m_dwModes & HP_MODE_SHIFT_OUT) && !(m_iLoc >= 0 && m_iLoc < HP_SCREEN_CELLS && m_abEnhance[m_iLoc]))
        byte = HpLineDrawing(byte);
    if (PutChar(static_cast<char>(byte))) {
        NewLine();
        return EMUL_PROCESS_SCREEN | EMUL_PROCESS_LINE;
    }
    return EMUL_PROCESS_SCREEN;
}

// Runs in state 3, where m_pfnParm must be set: by Process for ESC & or by EscapeByte for ESC *.
// MORE and COLLECT keep the state and the handler for the next byte. The other results end the
// sequence, and of those SCREEN asks for a repaint and ERROR reports a message.
int CHp::CollectByte(int ch)
{
    const int result = (this->*m_pfnParm)(ch);
    switch (result) {
    case HP_PARM_MORE:
    case HP_PARM_COLLECT:
        return 0;
    case HP_PARM_SCREEN:
        m_nState = 0;
        m_pfnParm = nullptr;
        return EMUL_PROCESS_SCREEN;
    case HP_PARM_ERROR:
        m_nState = 0;
        m_pfnParm = nullptr;
        return Error("Invalid HP state: 0");
    default:
        m_nState = 0;
        m_pfnParm = nullptr;
        return 0;
    }
}

int CHp::EscapeByte(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::EscapeByte");
    switch (ch) {
    // These sequences are accepted without effect, which keeps them from reaching the default
    // branch and its message on the screen.
    case kEsc: case 'L': case 'P': case 'Q': case 'R': case 'S': case 'T': case 'Y': case 'Z': case 'j': case 'k':
        return 0;
    case '&':
        m_nState = 2;
        return 0;
    case ')':
        m_nState = 4;
        return 0;
    case '*':
        // There is no letter to look up after ESC *, so this goes straight to state 3 with a fixed
        // handler and skips state 2.
        m_nState = 3;
        m_pfnParm = &CHp::ParmId;
        m_nParmCount = 0;
        // An assignment, not an OR: the bits of a block, status or key string still waiting for
        // DC1 are dropped.
        m_dwTransfer = HP_XFER_REPLY_DC1;
        return 0;
    case '1':
        m_abTabs[m_iLoc % LINE_LEN] = 1;
        return 0;
    case '2':
        m_abTabs[m_iLoc % LINE_LEN] = 0;
        return 0;
    case '3':
        std::memset(m_abTabs, 0, sizeof m_abTabs);
        return 0;
    case '4':
        m_iLeftMargin = m_iLoc % LINE_LEN;
        return 0;
    case '5':
        m_iRightMargin = m_iLoc % LINE_LEN;
        return 0;
    case '9':
        m_iLeftMargin = m_iRightMargin = 0;
        return 0;
    case '@':
        if (g_pEmulOs)
            g_pEmulOs->Pause(1000);
        return 0;
    case 'A':
        // On the top row the cursor wraps to the same column of the bottom row, 23 rows further
        // down.
        m_iLoc = m_iLoc < LINE_LEN ? m_iLoc + (HP_SCREEN_ROWS - 1) * LINE_LEN : m_iLoc - LINE_LEN;
        return EMUL_PROCESS_CURSOR2;
    case 'B':
        if (m_iLoc + LINE_LEN < m_iScrollEnd)
            m_iLoc += LINE_LEN;
        return EMUL_PROCESS_CURSOR2;
    case 'C':
        ++m_iLoc;
        if (m_iLoc > m_iScrollEnd)
            m_iLoc = 0;
        return EMUL_PROCESS_CURSOR2;
    case 'D':
        if (m_iLoc > 0)
            --m_iLoc;
        return EMUL_PROCESS_CURSOR2;
    case 'E':
        HardReset();
        return EMUL_PROCESS_SCREEN;
    case 'F':
        HomeDown();
        return EMUL_PROCESS_SCREEN;
    case 'H':
    case 'h': {
        // HomeUp repaints when it moves the window, so the window row before and after tells
        // whether a cursor update is enough.
        const int top = WindowRow();
        HomeUp();
        return top != WindowRow() ? EMUL_PROCESS_SCREEN : EMUL_PROCESS_CURSOR2;
    }
    case 'I':
        Tab();
        return EMUL_PROCESS_CURSOR2;
    case 'i':
        BackTab();
        return EMUL_PROCESS_CURSOR2;
    case 'J':
        ClearToEnd();
        return EMUL_PROCESS_SCREEN;
    case 'K':
        if (!(m_dwModes & HP_MODE_FORMAT)) {
            const int end = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
            for (int c = m_iLoc; c < end; ++c)
                BlankCell(c);
        }
        return EMUL_PROCESS_SCREEN;
    case 'M':
        ClearRow();
        return EMUL_PROCESS_SCREEN;
    case 'U':
        return RollUp();
    case 'V':
        return PreviousPage();
    case 'W':
        m_dwModes |= HP_MODE_FORMAT;
        m_iLoc = FirstField();
        ShowIndicators();
        return 0;
    case 'X':
        m_dwModes &= ~HP_MODE_FORMAT;
        ShowIndicators();
        return 0;
    case '[':
        // Field marks are kept per screen cell: 1 opens an unprotected field and 2 closes it. The
        // field searches below rely on these two values.
        if (m_iLoc >= 0 && m_iLoc < HP_SCREEN_CELLS)
            m_abFields[m_iLoc] = 1;
        return 0;
    case ']':
        if (m_iLoc >= 0 && m_iLoc < HP_SCREEN_CELLS)
            m_abFields[m_iLoc] = 2;
        return 0;
    case '^':
        SendPrimaryStatus();
        return 0;
    case '~':
        SendSecondaryStatus();
        return 0;
    case 'a':
        SendCursorSense();
        return 0;
    case 'b':
        m_dwModes &= ~HP_MODE_KEYS_LOCKED;
        ShowIndicators();
        return 0;
    case 'c':
        m_dwModes |= HP_MODE_KEYS_LOCKED;
        ShowIndicators();
        return 0;
    case 'd':
        // With strap G alone the text waits for the handshake: DC2 announces it and the host's DC1
        // releases it. Any other strap setting sends it at once.
        if ((m_dwStraps & HP_STRAP_G) && !(m_dwStraps & HP_STRAP_H)) {
            TransferCharacterMode(); // built now, sent on the host's DC1
            SendChar(kDc2);
        } else {
            TransferCharacterMode();
            while (!m_pendingTransfer.empty()) {
                SendString(m_pendingTransfer.front().c_str());
                m_pendingTransfer.pop_front();
            }
            // TransferCharacterMode set this bit, but the queue has just been sent. If it stayed
            // set, the next DC1 would take the block branch of Handshake with nothing to send, and
            // a waiting reply would be held back until the DC1 after that.
            m_dwTransfer &= ~HP_XFER_BLOCK;
        }
        return 0;
    // Unlike ESC E this frees the keyboard and rings the bell but leaves the screen, the modes and
    // the display memory as they are.
    case 'g':
        m_dwModes &= ~HP_MODE_KEYS_LOCKED;
        m_pEmul->m_bBell = 1;
        ShowIndicators();
        return EMUL_PROCESS_CURSOR2;
    case 'l':
        MemoryLock(true);
        return EMUL_PROCESS_SCREEN;
    case 'm':
        MemoryLock(false);
        return EMUL_PROCESS_SCREEN;
    default: {
        m_pfnParm = nullptr;
        char text[64];
        std::snprintf(text, sizeof text, "Unknown HP Esc code: %i", ch);
        const int result = Error(text);
        PutText(text, false);
        return result;
    }
    }
}

// Cells, fields and tabs

void CHp::BlankCell(int cell)
{
    if (cell < 0 || cell >= HP_SCREEN_CELLS)
        return;
    SetCell(cell, ' ', DefaultAttr());
}

// Looks backward for the nearest mark, which decides. With a start at cell 10 and an end at 15,
// cells 10 to 14 are inside and 15 is not. Without a mark before it, a cell is protected.
bool CHp::InField(int cell) const
{
    for (int p = std::min(cell, HP_SCREEN_CELLS - 1); p >= 0; --p) {
        if (m_abFields[p] == 1)
            return true;
        if (m_abFields[p] == 2)
            return false;
    }
    return false;
}

// Does not stop at an end mark, so the result belongs to this cell only when InField is true for
// it. Without any start mark it gives 0.
int CHp::FieldStart(int cell) const
{
    for (int p = std::min(cell, HP_SCREEN_CELLS - 1); p >= 0; --p)
        if (m_abFields[p] == 1)
            return p;
    return 0;
}

// Returns an exclusive end. A start mark on the cell itself is passed over, but a later one closes
// a field that has no end mark. If neither is found the field runs to the end of the screen.
int CHp::FieldEnd(int cell) const
{
    for (int p = std::max(cell, 0); p < HP_SCREEN_CELLS; ++p)
        if (m_abFields[p] == 2 || (p > cell && m_abFields[p] == 1))
            return p;
    return HP_SCREEN_CELLS;
}

int CHp::NextFieldStart(int cell) const
{
    for (int p = std::max(cell + 1, 0); p < HP_SCREEN_CELLS; ++p)
        if (m_abFields[p] == 1)
            return p;
    return -1;
}

// Without fields it falls back to the top of the scroll region, so the callers can use the result
// as a cursor position unchecked.
int CHp::FirstField() const
{
    for (int p = 0; p < HP_SCREEN_CELLS; ++p)
        if (m_abFields[p] == 1)
            return p;
    return m_iScrollBegin;
}

// Format mode goes to the next field, otherwise to the next tab stop in the same row. If there is
// none the cursor stays where it is. Both searches begin after the cursor, so a repeated Tab moves
// on.
void CHp::Tab()
{
    if (m_dwModes & HP_MODE_FORMAT) {
        const int next = NextFieldStart(m_iLoc);
        if (next >= 0)
            m_iLoc = next;
        return;
    }
    const int rowStart = m_iLoc - m_iLoc % LINE_LEN;
    for (int c = m_iLoc % LINE_LEN + 1; c < LINE_LEN; ++c) {
        if (m_abTabs[c]) {
            m_iLoc = rowStart + c;
            return;
        }
    }
}

void CHp::BackTab()
{
    if (m_dwModes & HP_MODE_FORMAT) {
        for (int p = m_iLoc - 1; p >= 0; --p) {
            if (m_abFields[p] == 1) {
                m_iLoc = p;
                return;
            }
        }
        return;
    }
    const int rowStart = m_iLoc - m_iLoc % LINE_LEN;
    for (int c = m_iLoc % LINE_LEN - 1; c >= 0; --c) {
        if (m_abTabs[c]) {
            m_iLoc = rowStart + c;
            return;
        }
    }
    // Without an earlier stop the cursor goes to the first column. In format mode it stays put
    // instead.
    m_iLoc = rowStart;
}

void CHp::ClearToEnd()
{
    if (m_dwModes & HP_MODE_FORMAT) {
        // The cell with the start mark is spared because the data of a field begins one cell
        // later, as the transfers also assume with FieldStart + 1.
        for (int p = std::max(m_iLoc, 0); p < HP_SCREEN_CELLS; ++p)
            if (InField(p) && m_abFields[p] != 1)
                BlankCell(p);
        return;
    }
    for (int p = std::max(m_iLoc, 0); p < HP_SCREEN_CELLS; ++p) {
        BlankCell(p);
        m_abEnhance[p] = 0;
        m_abFields[p] = 0;
    }
    ClearMemory();
}

void CHp::ClearRow()
{
    if (m_iLoc < 0 || m_iLoc >= HP_SCREEN_CELLS)
        return;
    if (m_dwModes & HP_MODE_FORMAT) {
        if (!InField(m_iLoc))
            return;
        // In format mode the clearing runs from the cursor to the end of the field, which may lie
        // on a later row. Cells before the cursor keep their text.
        const int end = FieldEnd(m_iLoc);
        for (int p = m_iLoc; p < end; ++p)
            BlankCell(p);
        return;
    }
    const int start = m_iLoc - m_iLoc % LINE_LEN;
    for (int p = start; p < start + LINE_LEN; ++p) {
        BlankCell(p);
        m_abEnhance[p] = 0;
    }
}

// Display memory and paging

void CHp::SaveScreenToMemory(int fromCell)
{
    // Screen rows from fromCell's row down go to the memory rows of the window.
    const int firstRow = std::max(fromCell, 0) / LINE_LEN;
    for (int row = firstRow; row < HP_SCREEN_ROWS; ++row) {
        const int memRow = WindowRow() + row;
        if (memRow >= HP_MEMORY_ROWS)
            break;
        std::memcpy(&m_aMemory[memRow * LINE_LEN], &m_pEmul->m_arrCells[static_cast<size_t>(row * LINE_LEN)],
                    LINE_LEN * sizeof(uint32_t));
    }
}

// memoryRow is the row for the first row drawn, not for screen row 0, so callers with a locked top
// add the region's first row. With the window at 20 and a region from row 4 they pass 24, which
// matches where SaveScreenToMemory puts that row. Rows outside the memory show as blanks.
void CHp::ShowMemory(int memoryRow, int fromCell)
{
    const int firstRow = std::max(fromCell, 0) / LINE_LEN;
    const uint32_t blank = (static_cast<uint32_t>(DefaultAttr()) << 16) | ' ';
    for (int row = firstRow; row < HP_SCREEN_ROWS; ++row) {
        const int memRow = memoryRow + row - firstRow;
        for (int c = 0; c < LINE_LEN; ++c) {
            const uint32_t cell = memRow >= 0 && memRow < HP_MEMORY_ROWS ? m_aMemory[memRow * LINE_LEN + c] : blank;
            m_pEmul->m_arrCells[static_cast<size_t>(row * LINE_LEN + c)] = cell;
        }
    }
}

// Keeps the top line of the scroll region in display memory before it leaves the screen, then
// moves the window down by one row while there is room.
void CHp::ScrollOff()
{
    const int beginRow = m_iScrollBegin / LINE_LEN;
    int target = WindowRow();
    // The window is as low as it can go, so the oldest row is given up: rows 1 to 72 move to 0 to
    // 71, and the outgoing line goes to row 72.
    if (target >= HP_WINDOW_TOP_MAX) {
        std::memmove(&m_aMemory[0], &m_aMemory[LINE_LEN], HP_WINDOW_TOP_MAX * LINE_LEN * sizeof(uint32_t));
        target = HP_WINDOW_TOP_MAX;
    }
    std::memcpy(&m_aMemory[target * LINE_LEN], &m_pEmul->m_arrCells[static_cast<size_t>(beginRow * LINE_LEN)],
                LINE_LEN * sizeof(uint32_t));
    if (WindowRow() < HP_WINDOW_TOP_MAX) {
        // WindowRow() is the sum of both counters. Under memory lock the offset takes the
        // movement, so m_nWindowTop still tells where the window stood when the lock began.
        if (m_dwModes & HP_MODE_MEMORY_LOCK)
            ++m_nWindowOffset;
        else
            ++m_nWindowTop;
    }
    // The difference is LINE_LEN - 1 for one row and 2 * LINE_LEN - 1 for two, so two rows or more
    // go on to ScrollUp.
    if (m_iScrollEnd - m_iScrollBegin < 2 * LINE_LEN - 1) {
        // A region of one row (memory lock on the last row): it is blanked.
        for (int p = m_iScrollBegin; p <= m_iScrollEnd; ++p)
            BlankCell(p);
        m_iLoc = m_iScrollBegin;
        return;
    }
    ScrollUp(0);
}

// Undoes paging back by reloading the live rows from display memory. This works because
// PreviousPage saved the screen there before it changed the window.
void CHp::RestoreLive()
{
    m_iLoc = m_iRestoreLoc;
    const int top = std::min(m_nRestoreTop, HP_WINDOW_TOP_MAX);
    if (m_dwModes & HP_MODE_MEMORY_LOCK) {
        // m_nRestoreTop is a full window row, so the fixed top is taken off to get the offset: 30
        // with a top of 10 gives 20.
        m_nWindowOffset = std::max(top - m_nWindowTop, 0);
        ShowMemory(WindowRow() + m_iScrollBegin / LINE_LEN, m_iScrollBegin);
    } else {
        m_nWindowTop = top;
        ShowMemory(m_nWindowTop, 0);
    }
    m_nRestoreTop = 0;
}

void CHp::HomeUp()
{
    m_iLoc = m_iScrollBegin;
    const bool locked = m_dwModes & HP_MODE_MEMORY_LOCK;
    // Nothing has to be copied when the window is already at the top, or when the lock is on and
    // the region has not moved. Then only the cursor changes.
    if (WindowRow() != 0 && !(locked && m_nWindowOffset == 0)) {
        SaveScreenToMemory(m_iScrollBegin);
        if (locked) {
            m_nWindowOffset = 0;
            ShowMemory(m_nWindowTop + m_iScrollBegin / LINE_LEN, m_iScrollBegin);
        } else {
            m_nWindowTop = 0;
            ShowMemory(0, 0);
        }
    }
    if (m_dwModes & HP_MODE_FORMAT)
        m_iLoc = FirstField();
}

void CHp::HomeDown()
{
    // The last page of the memory on the screen, the cursor at the start of
    // its last row; locked rows stay.
    SaveScreenToMemory(m_iScrollBegin);
    if (m_dwModes & HP_MODE_MEMORY_LOCK) {
        // Makes the sum of top and offset 72: with a top of 10 the offset becomes 62.
        m_nWindowOffset = std::max(HP_WINDOW_TOP_MAX - m_nWindowTop, 0);
        ShowMemory(WindowRow() + m_iScrollBegin / LINE_LEN, m_iScrollBegin);
    } else {
        m_nWindowTop = HP_WINDOW_TOP_MAX;
        m_nWindowOffset = 0;
        ShowMemory(m_nWindowTop, 0);
    }
    m_iLoc = HP_SCREEN_CELLS - LINE_LEN;
}

int CHp::PreviousPage()
{
    const bool locked = m_dwModes & HP_MODE_MEMORY_LOCK;
    if ((!locked && m_nWindowTop == 0) || (locked && m_nWindowOffset == 0)) {
        m_pEmul->m_bBell = 1;
        return EMUL_PROCESS_CURSOR;
    }
    // Recorded on the first step back only. Later steps must not replace it, or RestoreLive would
    // return to an older page and not to the live screen. It cannot be 0 here, since a window at
    // the top has already returned with a bell.
    if (!m_nRestoreTop) {
        m_nRestoreTop = WindowRow();
        m_iRestoreLoc = m_iLoc;
    }
    SaveScreenToMemory(m_iScrollBegin);
    if (locked) {
        // A lock from row 4 leaves a region of 20 rows, so the page step is 20 and not 24.
        const int regionRows = (m_iScrollEnd - m_iScrollBegin + 1) / LINE_LEN;
        m_nWindowOffset = std::max(m_nWindowOffset - regionRows, 0);
        ShowMemory(WindowRow() + m_iScrollBegin / LINE_LEN, m_iScrollBegin);
    } else {
        // Goes to a multiple of 24 below the current page: 72 gives 48, 50 gives 24, and 30 gives
        // 0. A top below 24 would come out negative and is held at 0.
        m_nWindowTop = std::max((m_nWindowTop / HP_SCREEN_ROWS - 1) * HP_SCREEN_ROWS, 0);
        if (m_nWindowTop == 0 && m_nRestoreTop == 0)
            m_nRestoreTop = 0;
        ShowMemory(m_nWindowTop, 0);
    }
    m_iLoc = m_iScrollBegin;
    return EMUL_PROCESS_SCREEN;
}

int CHp::NextPage()
{
    const bool locked = m_dwModes & HP_MODE_MEMORY_LOCK;
    if (WindowRow() >= HP_WINDOW_TOP_MAX) {
        m_pEmul->m_bBell = 1;
        return EMUL_PROCESS_CURSOR;
    }
    SaveScreenToMemory(m_iScrollBegin);
    for (int p = m_iScrollBegin; p < HP_SCREEN_CELLS; ++p)
        BlankCell(p);
    if (locked) {
        const int regionRows = (m_iScrollEnd - m_iScrollBegin + 1) / LINE_LEN;
        // The limit is on top plus offset, so the window does not pass row 72. Without a lock the
        // line below does the same: 60 + 24 is cut to 72.
        m_nWindowOffset = std::min(m_nWindowOffset + regionRows, HP_WINDOW_TOP_MAX - m_nWindowTop);
        ShowMemory(WindowRow() + m_iScrollBegin / LINE_LEN, m_iScrollBegin);
    } else {
        m_nWindowTop = std::min(m_nWindowTop + HP_SCREEN_ROWS, HP_WINDOW_TOP_MAX);
        ShowMemory(m_nWindowTop, 0);
    }
    m_iLoc = m_iScrollBegin;
    return EMUL_PROCESS_SCREEN;
}

int CHp::RollUp()
{
    // The number of region rows above the cursor is the distance to roll, which brings the
    // cursor's row to the top of the region. On the region's first row there is nothing to roll
    // and the bell rings.
    const int rows = (std::max(m_iLoc, 0) - m_iScrollBegin) / LINE_LEN;
    if (m_iLoc <= m_iScrollBegin || rows <= 0) {
        m_pEmul->m_bBell = 1;
        return EMUL_PROCESS_CURSOR;
    }
    SaveScreenToMemory(m_iScrollBegin);
    for (int p = m_iScrollBegin; p < HP_SCREEN_CELLS; ++p)
        BlankCell(p);
    if (WindowRow() < HP_WINDOW_TOP_MAX) {
        // Held to the room left below: five rows with the window at 10 move it to 15, but at 70 it
        // moves by two.
        const int step = std::min(rows, HP_WINDOW_TOP_MAX - WindowRow());
        if (m_dwModes & HP_MODE_MEMORY_LOCK)
            m_nWindowOffset += step;
        else
            m_nWindowTop += step;
        ShowMemory(WindowRow() + m_iScrollBegin / LINE_LEN, m_iScrollBegin);
    }
    m_iLoc = m_iScrollBegin;
    return EMUL_PROCESS_SCREEN;
}

// Locking freezes the rows above the cursor by starting the scroll region at the cursor's row, and
// keeps a copy of them. On the top row no rows are frozen.
void CHp::MemoryLock(bool on)
{
    if (on) {
        if (m_iLoc < 0 || m_iLoc >= HP_SCREEN_CELLS)
            return;
        m_dwModes |= HP_MODE_MEMORY_LOCK;
        m_iScrollBegin = m_iLoc - m_iLoc % LINE_LEN;
        std::memcpy(m_aLocked, m_pEmul->m_arrCells.data(), static_cast<size_t>(m_iScrollBegin) * sizeof(uint32_t));
    } else {
        // The frozen rows are put back only if a lock was on, and before m_iScrollBegin is
        // cleared, since it gives the length of the copy.
        if (m_dwModes & HP_MODE_MEMORY_LOCK)
            std::memcpy(m_pEmul->m_arrCells.data(), m_aLocked, static_cast<size_t>(m_iScrollBegin) * sizeof(uint32_t));
        m_dwModes &= ~HP_MODE_MEMORY_LOCK;
        m_iScrollBegin = 0;
        // Folds the offset into the top so the window stays on the same memory row: 10 and 5
        // become 15 and 0.
        m_nWindowTop = std::min(m_nWindowTop + m_nWindowOffset, HP_WINDOW_TOP_MAX);
        m_nWindowOffset = 0;
    }
    ShowIndicators();
}

// Replies and the handshake

void CHp::SendStatus(const std::string& reply)
{
    const bool g = m_dwStraps & HP_STRAP_G;
    const bool h = m_dwStraps & HP_STRAP_H;
    if (g && !h) {
        m_achReply = reply + static_cast<char>((m_dwModes & HP_MODE_BLOCK) ? kRs : '\r');
        m_dwTransfer |= HP_XFER_STATUS;
    } else if (g && h) {
        SendString((reply + "\r").c_str());
    } else {
        m_achReply = reply + "\r";
        m_dwTransfer |= HP_XFER_REPLY_DC1;
    }
}

void CHp::SendPrimaryStatus()
{
    // The modes and straps are added as bits to ASCII characters, so some results are not digits:
    // '2' + 8 is ':' and '4' + 8 is '<'. With no straps or modes set the reply is ESC \4008000.
    char first = (m_dwStraps & HP_STRAP_B) ? '2' : '0';
    if (m_dwModes & HP_MODE_PAGE)
        first = static_cast<char>(first + 8);
    char second = (m_dwStraps & HP_STRAP_G) ? '4' : '0';
    if (m_dwStraps & HP_STRAP_H)
        second = static_cast<char>(second + 8);
    const char third = (m_dwModes & HP_MODE_BLOCK) ? ':' : '8';
    SendStatus(std::string("\x1b\\4") + first + second + third + "000");
}

void CHp::SendSecondaryStatus()
{
    SendStatus("\x1b|0500002");
}

void CHp::SendCursorSense()
{
    char reply[32];
    // Column first, then row, both counted from 0 and relative to the screen: row 4, column 12
    // gives ESC &a012c004R. This reply bypasses SendStatus and does not wait for DC1.
    std::snprintf(reply, sizeof reply, "\x1b&a%03dc%03dR", m_iLoc % LINE_LEN, (m_iLoc / LINE_LEN) % 1000);
    SendString(reply);
}

// Answers the host's DC1 with whatever is waiting, and with nothing if no bit is set. The order
// matters: a status first gets its DC2, then a block goes out alone, then key string and reply go
// together.
void CHp::Handshake()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::Handshake");
    if (m_dwTransfer & HP_XFER_STATUS) {
        // The first of the two rounds: the status bit becomes a reply bit, so a later DC1 sends
        // the text held in m_achReply.
        m_dwTransfer &= ~HP_XFER_STATUS;
        m_dwTransfer |= HP_XFER_REPLY_DC2;
        SendChar(kDc2);
        return;
    }
    if (m_dwTransfer & HP_XFER_BLOCK) {
        m_dwTransfer &= ~HP_XFER_BLOCK;
        while (!m_pendingTransfer.empty()) {
            SendString(m_pendingTransfer.front().c_str());
            m_pendingTransfer.pop_front();
        }
        // Replies that are also waiting keep their bits and go out on the next DC1, not mixed into
        // the block.
        return;
    }
    if (m_dwTransfer & HP_XFER_KEY_STRING) {
        KVN_LOG(LOG_STATE, "Sending a waiting soft-key string of %d bytes", static_cast<int>(m_achText.size()));
        SendString(m_achText.c_str());
    }
    if (m_dwTransfer & (HP_XFER_REPLY_DC1 | HP_XFER_REPLY_DC2))
        SendString(m_achReply.c_str());
    m_dwTransfer &= ~(HP_XFER_KEY_STRING | HP_XFER_REPLY_DC1 | HP_XFER_REPLY_DC2);
}

// Block transfers

std::string CHp::ReadCells(int from, int to, bool stopAfterRs, int* stoppedAt) const
{
    std::string text;
    int p = std::max(from, 0);
    for (; p < to && p < HP_SCREEN_CELLS; ++p) {
        const char ch = static_cast<char>(m_pEmul->m_arrCells[static_cast<size_t>(p)] & 0xFF);
        text += ch;
        if (stopAfterRs && ch == static_cast<char>(kRs)) {
            ++p;
            break;
        }
    }
    if (stoppedAt)
        *stoppedAt = p;
    return text;
}

void CHp::TransferCharacterMode()
{
    int from = m_iLoc;
    int to = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
    if ((m_dwModes & HP_MODE_FORMAT) && InField(m_iLoc)) {
        // The cell holding the start mark is not part of the data. Inside a field the whole field
        // is read, wherever in it the cursor stands.
        from = FieldStart(m_iLoc) + 1;
        to = FieldEnd(m_iLoc);
    }
    int stopped = from;
    std::string text = ReadCells(from, to, true, &stopped);
    // The cursor moves past what was read, so a repeated request continues from there. Reading to
    // the end of the screen would give a position one past the last cell, hence the limit.
    m_iLoc = std::min(stopped, HP_SCREEN_CELLS - 1);
    // Replaces parts still queued from an earlier transfer. Trailing blanks are kept here, unlike
    // in the page and line transfers below.
    m_pendingTransfer.assign(1, text + "\r");
    m_dwTransfer |= HP_XFER_BLOCK;
}

std::deque<std::string> CHp::BuildPageTransfer() const
{
    std::deque<std::string> parts;
    const bool fromStart = m_dwStraps & HP_STRAP_H;
    // Strap H sends the page from its first row, otherwise it starts with the cursor's row. The
    // rows come from the screen, not from the 96-row memory.
    int row = fromStart ? 0 : std::max(m_iLoc, 0) / LINE_LEN;
    for (; row < HP_SCREEN_ROWS; ++row) {
        std::string text = ReadCells(row * LINE_LEN, row * LINE_LEN + LINE_LEN, true, nullptr);
        // Trailing blanks are cut: "AB" followed by blanks gives end 1 and a length of 2. A blank
        // row has no such position and becomes an empty line, still sent as CR LF so the row count
        // holds.
        const size_t end = text.find_last_not_of(' ');
        text.resize(end == std::string::npos ? 0 : end + 1);
        parts.push_back(text + "\r\n");
    }
    parts.push_back(std::string(1, static_cast<char>(kRs)));
    return parts;
}

void CHp::BlockTransfer()
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::BlockTransfer");
    std::deque<std::string> parts;
    if (m_dwModes & HP_MODE_PAGE) {
        parts = BuildPageTransfer();
    } else {
        // Line mode sends one line: from its first column with strap H, otherwise from the cursor.
        // Inside a field in format mode the field's limits replace both ends.
        int from = (m_dwStraps & HP_STRAP_H) ? m_iLoc - m_iLoc % LINE_LEN : m_iLoc;
        int to = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
        if ((m_dwModes & HP_MODE_FORMAT) && InField(m_iLoc)) {
            from = FieldStart(m_iLoc) + 1;
            to = FieldEnd(m_iLoc);
        }
        std::string text = ReadCells(from, to, true, nullptr);
        const size_t end = text.find_last_not_of(' ');
        text.resize(end == std::string::npos ? 0 : end + 1);
        // A blank line still has to send something the host can read as an end, so it goes out as
        // RS and CR.
        parts.push_back(text.empty() ? std::string("\x1e\r") : text + "\r");
    }
    KVN_LOG(LOG_STATE, "Block transfer of %d parts", static_cast<int>(parts.size()));
    const bool g = m_dwStraps & HP_STRAP_G;
    const bool h = m_dwStraps & HP_STRAP_H;
    // Exactly one of the two straps asks for the handshake: DC2 goes now and the parts wait in the
    // queue for DC1. With both or neither they are sent at once. ESC d differs here, as it waits
    // only for G without H.
    if (g != h) {
        m_pendingTransfer = std::move(parts);
        m_dwTransfer |= HP_XFER_BLOCK;
        SendChar(kDc2);
        return;
    }
    for (const std::string& part : parts)
        SendString(part.c_str());
}
