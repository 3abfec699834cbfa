// The Tandem keyboard: command mode, reset, the 6530 function-key frames,
// conversational and block modes, the scroll-back view.
#include "tandem/tandem.h"

#include "emul2/emul_keys.h"
#include "log/trace.h"

#include <algorithm>

namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kEtx = 0x03;
// Codes below 0xE000 are typed characters; the keys named here lie above that, and the handlers
// test against this border.
constexpr int kKeyEscape = 0xE080;
constexpr int kKeySysRq = 0xE081;
constexpr int kKeyNewLine = 0xE086;
constexpr int kKeyEnter = 0xE100;
constexpr int kKeyInsert = 0xE0C0;
constexpr int kKeyDelete = 0xE0C1;
constexpr int kKeyHome = 0xE0C2;
constexpr int kKeyPageUp = 0xE0C4;
constexpr int kKeyPageDown = 0xE0C5;
constexpr int kKeyUp = 0xE0C6;
constexpr int kKeyDown = 0xE0C7;
constexpr int kKeyLeft = 0xE0C8;
constexpr int kKeyRight = 0xE0C9;
constexpr int kKeyReset = 0xE1F0;
constexpr int kKeyClear = 0xE201;

// Keys without an action of their own. KeyConversational needs the list because it sends the low
// byte of an unhandled key: without it Insert, 0xE0C0, would go out as the character C0.
bool BellKey(int key)
{
    switch (key) {
    case kKeyEscape: case kKeySysRq: case kKeyInsert: case kKeyReset: case kKeyClear:
    case 0xE202: case 0xE20A: case 0xE246: case 0xE247:
        return true;
    default:
        return false;
    }
}

// The 6530 code of a function key, 0 when the key is none.
int FunctionCode(int key)
{
    // Each range counts up from its first code: 0xE001 gives 0x40 and 0xE00C gives 0x4B. The
    // ranges from 0xE00D and from 0xE019 both give 0x4C to 0x4F.
    if (key >= 0xE001 && key <= 0xE00C)
        return 0x40 + key - 0xE001;
    if (key >= 0xE00D && key <= 0xE010)
        return 0x4C + key - 0xE00D;
    if (key >= 0xE019 && key <= 0xE01C)
        return 0x4C + key - 0xE019;
    if (key >= 0xE031 && key <= 0xE03C)
        return 0x60 + key - 0xE031;
    if (key >= 0xE049 && key <= 0xE04C)
        return 0x6C + key - 0xE049;
    // The keys of these three ranges share one code. It is not 0, so Keyput still sends a frame
    // for them.
    if ((key >= 0xE011 && key <= 0xE018) || (key >= 0xE01D && key <= 0xE024) || (key >= 0xE04D && key <= 0xE054))
        return 0x80;
    return 0;
}

} // namespace

// The order of the tests matters: reset and Escape come before the keyboard lock, so a locked
// keyboard can still be freed with Escape then K. Function keys come before the split by mode
// because both modes send them.
int CTandem::Keyput(int key, int)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTandem::Keyput");
    Status(2, ' ');
    key = kvn::emul::RemapCombinedKey(key);
    // The key goes through KeyForLog because typed characters may belong to a password; a unit
    // test checks that they stay out of the log.
    KVN_LOG(LOG_STATE, "Keyput key: %s", kvn::emul::KeyForLog(static_cast<uint32_t>(key)).c_str());
    if (key == kKeyReset) {
        Reset();
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_SCREEN;
    }
    // From here on Enter is a carriage return, so both mode handlers need only their case 13.
    if (key == kKeyEnter)
        key = 13;
    if (key == kKeyEscape) {
        // A second Escape leaves command mode again and blanks the status mark.
        m_bEscapePending = m_bEscapePending ? 0 : 1;
        Status(0, m_bEscapePending ? '\x1b' : ' ');
        return EMUL_KEY_SCREEN;
    }
    if (m_bEscapePending) {
        const int low = key & 0xFF;
        // The range test keeps function keys out: 0xE04B has the low byte of 'K' but is no letter.
        if (key < 0xE000 && (low == 'K' || low == 'k')) {
            m_bKeyboardLocked = 0;
            Status(8, ' ');
            return EMUL_KEY_SCREEN;
        }
        if (key < 0xE000 && (low == 'S' || low == 's')) {
            Reset();
            SendString(s_resetReply.c_str());
            return EMUL_KEY_SCREEN;
        }
        return 0;
    }
    if (m_bKeyboardLocked)
        return EMUL_KEY_CURSOR2;
    const int code = FunctionCode(key);
    if (code)
        return KeyFunction(code);
    return m_chMode == 'B' ? KeyBlock(key) : KeyConversational(key);
}

// Sends SOH, the code and the cursor position, each coordinate raised by 32. Cell 805 on 80
// columns is row 10, column 5, sent as 2A 25. In block mode code 40 gives 01 40 2A 25 03 and the
// check 4C, the XOR of all bytes after SOH up to and including ETX.
int CTandem::KeyFunction(int code)
{
    const int row = std::max(m_iLoc, 0) / LINE_LEN;
    const int col = std::max(m_iLoc, 0) % LINE_LEN;
    std::string frame(1, static_cast<char>(kSoh));
    frame += static_cast<char>(code);
    frame += static_cast<char>(row + 32);
    frame += static_cast<char>(col + 32);
    if (m_chMode == 'B') {
        frame += static_cast<char>(kEtx);
        uint8_t check = 0;
        for (size_t i = 1; i < frame.size(); ++i)
            check ^= static_cast<uint8_t>(frame[i]);
        frame += static_cast<char>(check);
    } else {
        frame += '\r';
    }
    MemToHost(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()));
    return 0;
}

// An empty m_liveScreen means the live screen is showing. Only then is it saved; saving on each
// call would replace it with a page of old rows. Rows past the end of m_aPages are drawn as blanks
// in the default attribute.
void CTandem::ShowView(int topRow)
{
    // Rows of the scroll-back memory on the screen; the live screen is kept
    // aside until host data or the end of the memory brings it back.
    if (m_liveScreen.empty())
        m_liveScreen.assign(m_pEmul->m_arrCells.begin(), m_pEmul->m_arrCells.begin() + TANDEM_PAGE_CELLS);
    m_iViewPos = topRow;
    for (int r = 0; r < 24; ++r) {
        const int memRow = topRow + r;
        for (int c = 0; c < LINE_LEN; ++c) {
            const size_t at = static_cast<size_t>(memRow * LINE_LEN + c);
            m_pEmul->m_arrCells[static_cast<size_t>(r * LINE_LEN + c)] =
                at < m_aPages.size() ? m_aPages[at] : ((static_cast<uint32_t>(m_pEmul->m_wDefaultAttr) << 16) | ' ');
        }
    }
}

int CTandem::KeyConversational(int key)
{
    // The row holding m_iViewEnd counts as written: with 80 columns, 2450 gives 31 rows, so the
    // live screen starts at row 7.
    const int rowsWritten = m_iViewEnd / LINE_LEN + 1;
    const int liveTop = std::max(rowsWritten - 24, 0);
    switch (key) {
    case 0xE085:
    case 0xE092:
        SendChar('\t');
        return 0;
    case kKeyNewLine:
    case 13:
        SendChar('\r');
        return 0;
    case 0xE091:
    case 0xE093:
        SendChar('\b');
        return 0;
    case kKeyDelete:
        SendChar(0x7F);
        return 0;
    case kKeyHome:
        m_iLoc = 0;
        return EMUL_KEY_SCREEN;
    case kKeyUp:
        SendString("\x1b[A");
        return 0;
    case kKeyDown:
        SendString("\x1b[B");
        return 0;
    case kKeyLeft:
        SendString("\x1b[D");
        return 0;
    case kKeyRight:
        SendString("\x1b[C");
        return 0;
    // Steps back 24 rows at a time and stops at row 0. From a live top of 30 the first press shows
    // row 6 on, the second row 0 on, the third rings the bell.
    case kKeyPageUp: {
        const int top = m_liveScreen.empty() ? liveTop : m_iViewPos;
        if (top <= 0) {
            m_pEmul->m_bBell = 1;
            return EMUL_KEY_CURSOR2;
        }
        ShowView(std::max(top - 24, 0));
        return EMUL_KEY_SCREEN;
    }
    case kKeyPageDown: {
        if (m_liveScreen.empty()) {
            m_pEmul->m_bBell = 1;
            return EMUL_KEY_CURSOR2;
        }
        const int top = m_iViewPos + 24;
        // Once the next page would reach the live rows, the saved screen is copied back, and
        // clearing it marks the live screen as showing.
        if (top >= liveTop) {
            std::copy(m_liveScreen.begin(), m_liveScreen.end(), m_pEmul->m_arrCells.begin());
            m_liveScreen.clear();
            m_iViewPos = liveTop;
        } else {
            ShowView(top);
        }
        return EMUL_KEY_SCREEN;
    }
    default:
        break;
    }
    if (BellKey(key)) {
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    }
    int byte = key & 0xFF;
    // Ctrl with either letter case gives the same control byte: 'C' (43) and 'c' (63) both become
    // 03.
    if (key & kvn::emul::kKeyCtrlFlag) {
        if (byte >= 0x40 && byte <= 0x5F)
            byte -= 0x40;
        else if (byte >= 'a' && byte <= 'z')
            byte -= 0x60;
    }
    SendChar(static_cast<char>(byte));
    return 0;
}

int CTandem::KeyBlock(int key)
{
    switch (key) {
    case 0xE085:
    case 0xE092: {
        // A negative result means that no field was found, and the cursor stays where it is.
        const int next = NextUnprotectedField(m_iLoc);
        if (next >= 0)
            m_iLoc = next;
        return EMUL_KEY_CURSOR;
    }
    case kKeyNewLine:
    case 13: {
        // The read position is the page, row and column, each raised by 32 to stay out of the
        // control characters: page 0, cell 805 gives 'V' 20 2A 25.
        std::string body = "V";
        body += static_cast<char>(m_nWritePage + 32);
        body += static_cast<char>(std::max(m_iLoc, 0) / LINE_LEN + 32);
        body += static_cast<char>(std::max(m_iLoc, 0) % LINE_LEN + 32);
        SendSoh(body, true);
        return EMUL_KEY_CURSOR;
    }
    case 0xE091:
    case 0xE093: {
        const int previous = PreviousUnprotectedField(m_iLoc);
        if (previous >= 0)
            m_iLoc = previous;
        return EMUL_KEY_CURSOR;
    }
    case kKeyDelete:
        if (m_iLoc >= 0 && m_iLoc < TANDEM_PAGE_CELLS)
            SetCellChar(m_iLoc, ' ');
        return EMUL_KEY_SCREEN;
    case kKeyHome:
        m_iLoc = std::max(FirstUnprotectedField(), 0);
        return EMUL_KEY_CURSOR;
    case kKeyUp:
        // Up from the top row wraps to row 23 in the same column, cell 5 to 1845; Down takes 1845
        // back to 5.
        m_iLoc = m_iLoc < LINE_LEN ? m_iLoc + 23 * LINE_LEN : m_iLoc - LINE_LEN;
        return EMUL_KEY_CURSOR;
    case kKeyDown:
        m_iLoc = m_iLoc + LINE_LEN >= TANDEM_PAGE_CELLS ? m_iLoc % LINE_LEN : m_iLoc + LINE_LEN;
        return EMUL_KEY_CURSOR;
    case kKeyLeft:
        if (m_iLoc > 0)
            --m_iLoc;
        return EMUL_KEY_CURSOR;
    case kKeyRight:
        // Right wraps from the last cell to 0, whereas Left stops at 0.
        m_iLoc = m_iLoc >= TANDEM_PAGE_CELLS - 1 ? 0 : m_iLoc + 1;
        return EMUL_KEY_CURSOR;
    default:
        break;
    }
    if (BellKey(key) || key < 0x20 || key >= 0xE000) {
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    }
    // The cursor can stand outside the page, and m_abAttr and the cell must not be indexed there.
    if (m_iLoc < 0 || m_iLoc >= TANDEM_PAGE_CELLS) {
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    }
    // The nearest attribute byte at or before the cursor, marked by 0x80, rules the cell; its bit
    // 0x20 means protected. The attribute's own cell takes no typing either. With no attribute in
    // front, the cell is open.
    bool protectedCell = false;
    for (int p = m_iLoc; p >= 0; --p) {
        const uint8_t a = m_abAttr[m_nWritePage][p];
        if (a & 0x80) {
            protectedCell = (a & 0x20) || p == m_iLoc;
            break;
        }
    }
    if (protectedCell) {
        m_pEmul->m_bBell = 1;
        return EMUL_KEY_CURSOR2;
    }
    SetCellChar(m_iLoc, static_cast<char>(key & 0xFF));
    if (m_iLoc < TANDEM_PAGE_CELLS - 1)
        ++m_iLoc;
    return EMUL_KEY_SCREEN;
}
