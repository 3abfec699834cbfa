// The 3270 keyboard: local edits of the presentation space, RESET, the
// attention keys and their inbound messages, the status texts, mouse clicks.
#include "3270df/tn3270df.h"

#include "emul2/emul_keys.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>

using namespace kvn::tn3270;

namespace {

// Turns one keystroke into a change of the presentation space or a message to the host. Keyput
// remaps the key, drops it while input is inhibited, brings the cursor into range and lets
// ActionOf choose the handler. Local handlers move m_iLoc or edit m_charbuff and m_attrbuff, whose
// nonzero bytes mark field attributes, and then redraw; Aid and Clear build a message, inhibit
// input and send it. The return value tells the caller whether only the cursor or also the screen
// changed.
constexpr int kOiaColumn = 10;
constexpr int kInsertColumn = 52;
// The status texts are all padded to ten characters, so each one fully covers the one before it,
// and the blank text wipes any of them.
constexpr char kOiaSystem[] = "X SYSTEM  ";
constexpr char kOiaProtected[] = "X <-->    ";
constexpr char kOiaNoRoom[] = "X >>      ";
constexpr char kOiaBlank[] = "          ";
constexpr uint8_t kAidPF7 = 0xF7;
constexpr uint8_t kAidPF8 = 0xF8;
// Codes from here up name keys. Keyput ignores those that ActionOf does not know instead of typing
// their low byte.
constexpr int kNamedKeyFirst = 0xE000;

// These codes get past the inhibited check in Keyput, and ActionOf maps both to Reset, which is
// how the operator unlocks the keyboard.
enum Key : int {
    kKeyEscape = 0xE080,
    kKeyReset = 0xE1F0,
};

// What a named key does.
enum class Action {
    None,
    Backspace,
    Enter,
    Reset,
    Alarm,
    Clear,
    Tab,
    BackTab,
    NewLine,
    Insert,
    Delete,
    Home,
    EraseEof,
    PageUp,
    PageDown,
    Up,
    Down,
    Left,
    Right,
    Dup,
    FieldMark,
    PA1,
    PA2,
    PA3,
    EraseInput,
    PF,
};

struct KeyAction {
    Action action;
    int pf; // the PF number for Action::PF
};

// Several codes may share one action. The result depends on the code alone, never on the
// emulator's state.
KeyAction ActionOf(int code)
{
    switch (code) {
    case 0x08: return {Action::Backspace, 0};
    case 0x0D:
    case 0x1E:
    case 0xE084:
    case 0xE100: return {Action::Enter, 0};
    case kKeyEscape:
    case 0xE083:
    case kKeyReset: return {Action::Reset, 0};
    case 0xE081:
    case 0xE202:
    case 0xE246:
    case 0xE247: return {Action::Alarm, 0};
    case 0xE082:
    case 0xE201: return {Action::Clear, 0};
    case 0xE085:
    case 0xE092: return {Action::Tab, 0};
    case 0xE091:
    case 0xE093: return {Action::BackTab, 0};
    case 0xE086: return {Action::NewLine, 0};
    case 0xE0C0: return {Action::Insert, 0};
    case 0xE0C1: return {Action::Delete, 0};
    case 0xE0C2: return {Action::Home, 0};
    case 0xE0C3:
    case 0xE20A: return {Action::EraseEof, 0};
    case 0xE0C4: return {Action::PageUp, 0};
    case 0xE0C5: return {Action::PageDown, 0};
    case 0xE0C6: return {Action::Up, 0};
    case 0xE0C7: return {Action::Down, 0};
    case 0xE0C8: return {Action::Left, 0};
    case 0xE0C9: return {Action::Right, 0};
    case 0xE0D0:
    case 0xE0D1:
    case 0xE223: return {Action::Dup, 0};
    case 0xE0D2:
    case 0xE0D3:
    case 0xE224: return {Action::FieldMark, 0};
    case 0xE0D4:
    case 0xE0D5:
    case 0xE222: return {Action::PA3, 0};
    case 0xE0F0:
    case 0xE220: return {Action::PA1, 0};
    case 0xE0F1:
    case 0xE0F2:
    case 0xE206:
    case 0xE221: return {Action::PA2, 0};
    case 0xE0F3:
    case 0xE20B: return {Action::EraseInput, 0};
    default: break;
    }
    // The offset in the block gives the number: 0xE003 is PF3. In the blocks below, 0xE01B lies 2
    // past 0xE019 and so gives PF15.
    if (code >= 0xE001 && code <= 0xE00C)
        return {Action::PF, code - 0xE001 + 1};
    // Four blocks of twelve codes give PF13 to PF24.
    for (int first : {0xE00D, 0xE019, 0xE031, 0xE049})
        if (code >= first && code < first + 12)
            return {Action::PF, code - first + 13};
    for (int first : {0xE025, 0xE03D, 0xE055})
        if (code >= first && code < first + 12)
            return {Action::PF, 1};
    // Ordinary characters end up here too; Keyput tells them from unknown named keys by
    // kNamedKeyFirst.
    return {Action::None, 0};
}

} // namespace

// A table is used because the codes do not run on evenly: PF9 gives 0xF9 but PF10 gives 0x7A. A
// number outside 1 to 24 gives the code of PF1.
uint8_t kvn::tn3270::PfAid(int number)
{
    static constexpr uint8_t kAids[24] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x7B, 0x7C,
                                          0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x4A, 0x4B, 0x4C};
    return number >= 1 && number <= 24 ? kAids[number - 1] : kAids[0];
}

// Writes into the session's cells only, not into m_charbuff, so a status text does not become part
// of the presentation space. Text that would fall outside the cells is cut off.
void CTN3270DF::SetOiaText(const char* text)
{
    const int start = StatusRowStart() + kOiaColumn;
    const int cells = static_cast<int>(m_pEmul->m_arrCells.size());
    for (int i = 0; text[i] && start + i < cells; ++i)
        if (start + i >= 0)
            SetCellChar(start + i, text[i]);
}

int CTN3270DF::Redraw()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Redraw");
    // A key's redraw does not dump the screen to the log: it would carry
    // what the operator has just typed.
    RenderScreen(false);
    return EMUL_KEY_SCREEN;
}

// Callers refuse before they touch the buffers, so a refused key leaves the data as it was. Input
// stays inhibited afterwards, and RESET is the local way out.
int CTN3270DF::Refuse(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Refuse");
    m_pEmul->m_bBell = 1;
    SetOiaText(text);
    m_pEmul->m_bInputInhibited = 1;
    return EMUL_KEY_SCREEN;
}

int CTN3270DF::Keyput(int key, int /*option*/)
{
    // Keys edit the buffers and cells as no drawing does: the next write
    // draws the whole screen.
    struct DrawAllAfter {
        // Held by reference so that the destructor sets the member itself on every return path,
        // the early ones included.
        bool& drawAll;
        ~DrawAllAfter() { drawAll = true; }
    } drawAllAfter{m_bDrawAll};
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Keyput");
    const uint32_t received = static_cast<uint32_t>(key);
    if (trace.Enabled(LOG_STATE)) {
        trace.Log(__LINE__, LOG_STATE, "Received keystroke: %s", kvn::emul::KeyForLog(received).c_str());
        trace.Log(__LINE__, LOG_STATE, "Character part:     %s", kvn::emul::KeyForLog(received & 0xFFFF).c_str());
        trace.Log(__LINE__, LOG_STATE, "Attribute part:     0x%04x", received >> 16);
    }
    const uint32_t mapped = static_cast<uint32_t>(kvn::emul::RemapCombinedKey(key));
    if (trace.Enabled(LOG_STATE)) {
        const std::string shown = kvn::emul::KeyForLog(mapped);
        trace.Log(__LINE__, LOG_STATE, "Mapped keystroke:   %s", shown.c_str());
        trace.Log(__LINE__, LOG_STATE, "Character part:     %s", kvn::emul::KeyForLog(mapped & 0xFFFF).c_str());
        trace.Log(__LINE__, LOG_STATE, "Attribute part:     0x%04x", mapped >> 16);
        trace.Log(__LINE__, LOG_STATE, "Emulated key:       %s", shown.c_str());
        trace.Log(__LINE__, LOG_STATE, "Emulated attribute: 0x%08x", mapped & 0xFFFF0000u);
    }
    // Only the low half selects the action: 0x0001E100 is handled as 0xE100, which is Enter.
    const int code = static_cast<int>(mapped & 0xFFFF);
    if (m_pEmul->m_bInputInhibited && code != kKeyReset && code != kKeyEscape)
        return EMUL_KEY_CURSOR2;
    // The handlers index the buffers with m_iLoc without checking it again, so a cursor outside
    // the buffer restarts at 0 here.
    if (m_iLoc < 0 || m_iLoc >= m_buffsize)
        m_iLoc = 0;

    const KeyAction what = ActionOf(code);
    // The fallback keeps the row arithmetic away from a zero or negative width.
    const int cols = m_nSysCols < 1 ? 80 : m_nSysCols;
    switch (what.action) {
    // Moves the cursor without erasing, and stops at 0 where Left would wrap to the end.
    case Action::Backspace: m_iLoc = std::max(0, m_iLoc - 1); return EMUL_KEY_CURSOR;
    case Action::Enter: return Aid(kAidEnter, false);
    case Action::Reset: return Reset();
    case Action::Alarm: m_pEmul->m_bBell = 1; return EMUL_KEY_CURSOR2;
    case Action::Clear: return Clear();
    case Action::Tab: Tab(); return EMUL_KEY_CURSOR;
    case Action::BackTab: BackTab(); return EMUL_KEY_CURSOR;
    case Action::NewLine: NewLineKey(); return EMUL_KEY_CURSOR;
    case Action::Insert: {
        m_bInsertMode = m_bInsertMode ? 0 : 1;
        const int cell = StatusRowStart() + kInsertColumn;
        // The insert mark is skipped when the status row lies outside the cells; the mode itself
        // has still changed.
        if (cell >= 0 && cell < static_cast<int>(m_pEmul->m_arrCells.size()))
            SetCellChar(cell, m_bInsertMode ? '^' : ' ');
        return EMUL_KEY_SCREEN;
    }
    case Action::Delete: return DeleteChar();
    // Starting past the end makes Tab search from position 0. With no unprotected field, Tab
    // leaves the cursor at 0.
    case Action::Home:
        m_iLoc = m_buffsize;
        Tab();
        return EMUL_KEY_CURSOR;
    case Action::EraseEof: return EraseEof();
    case Action::PageUp: return Aid(kAidPF7, false);
    case Action::PageDown: return Aid(kAidPF8, false);
    // Wraps in the same column: with 80 columns and 1920 positions, 5 becomes -75 and then 1845,
    // column 5 of the last row.
    case Action::Up:
        m_iLoc -= cols;
        if (m_iLoc < 0)
            m_iLoc += m_buffsize;
        return EMUL_KEY_CURSOR;
    case Action::Down:
        m_iLoc += cols;
        if (m_iLoc >= m_buffsize)
            m_iLoc -= m_buffsize;
        return EMUL_KEY_CURSOR;
    case Action::Left: m_iLoc = m_iLoc == 0 ? m_buffsize - 1 : m_iLoc - 1; return EMUL_KEY_CURSOR;
    case Action::Right: m_iLoc = m_iLoc + 1 >= m_buffsize ? 0 : m_iLoc + 1; return EMUL_KEY_CURSOR;
    // DUP and FIELD MARK are stored like typed characters, so the same protection and insert rules
    // apply to them.
    case Action::Dup: return EnterChar(kCharDup);
    case Action::FieldMark: return EnterChar(kCharFieldMark);
    case Action::PA1: return Aid(kAidPA1, true);
    case Action::PA2: return Aid(kAidPA2, true);
    case Action::PA3: return Aid(kAidPA3, true);
    case Action::EraseInput: return EraseInput();
    case Action::PF: return Aid(PfAid(what.pf), false);
    case Action::None: break;
    }
    if (code >= kNamedKeyFirst) {
        // A named key this keyboard does not have is not typed as a character.
        KVN_LOG(LOG_TRACE, "Key not handled by the 3270 keyboard: %s", kvn::emul::KeyForLog(mapped).c_str());
        return EMUL_KEY_CURSOR2;
    }
    if (code > 0x7F)
        KVN_LOG(LOG_TRACE, "Possible logic error for key: %s", kvn::emul::KeyForLog(mapped).c_str());
    return EnterChar(static_cast<uint8_t>(code));
}

// The PA keys ask for the short form, which skips BuildReadModBuff. For the others, that call
// takes the length Build3270SendBfr returned, so the two must stay in this order. Input is then
// inhibited, and further keys are dropped until it is released.
int CTN3270DF::Aid(uint8_t aid, bool shortRead)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Aid");
    m_byAid = aid;
    if (shortRead) {
        Build3270SendBfr(aid, m_iLoc, true);
    } else {
        int length = Build3270SendBfr(aid, m_iLoc, false);
        BuildReadModBuff(length);
    }
    SetOiaText(kOiaSystem);
    m_pEmul->m_bInputInhibited = 1;
    SendOutput();
    return EMUL_KEY_SCREEN;
}

int CTN3270DF::Clear()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Clear");
    m_byAid = kAidClear;
    // Built before the cursor is set to 0 below, so it is given the position where the operator
    // pressed the key.
    Build3270SendBfr(kAidClear, m_iLoc, true);
    // The screen is emptied, characters included, so a later read cannot
    // send what was on it before.
    ClearBuffers();
    m_dwFlags &= ~kFlagFormatted;
    m_iLoc = 0;
    Redraw();
    SetOiaText(kOiaSystem);
    m_pEmul->m_bInputInhibited = 1;
    SendOutput();
    return EMUL_KEY_SCREEN;
}

// Purely local: it sends nothing and leaves the buffers and the cursor alone.
int CTN3270DF::Reset()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Reset");
    SetOiaText(kOiaBlank);
    m_pEmul->m_bInputInhibited = 0;
    return EMUL_KEY_SCREEN;
}

// Both ends are included, and the search also stops at the end of the buffer. Gives -1 when no
// attribute is found or the range is empty; from must not be negative.
int CTN3270DF::NextFieldAttr(int from, int to) const
{
    for (int p = from; p <= to && p < m_buffsize; ++p)
        if (m_attrbuff[p])
            return p;
    return -1;
}

// Stores one character at the cursor, shifting the field right first in insert mode, and then
// moves the cursor to the next place to type. Both refusals come before the first change to the
// buffer.
int CTN3270DF::EnterChar(uint8_t ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::EnterChar");
    const int cur = m_iLoc;
    // A field attribute position takes no character, like a protected one.
    if (IsFieldAttr(cur) || IsProtected(cur))
        return Refuse(kOiaProtected);
    if (m_bInsertMode) {
        int next = NextFieldAttr(cur, m_buffsize - 2);
        // The last position that may take a shifted character. With the cursor at 10 and the next
        // attribute at 20 this is 19: a null or blank there is given up, 10 to 18 move to 11 to
        // 19, and the new character goes to 10.
        int last = next < 0 ? m_buffsize - 2 : next - 1;
        // At the end of the field there is nothing to shift, so the character just replaces the
        // one under the cursor.
        if (last > cur) {
            const uint8_t at = m_charbuff[last];
            if (at != kCharNull && at != ' ')
                return Refuse(kOiaNoRoom);
            std::memmove(&m_charbuff[cur + 1], &m_charbuff[cur], static_cast<size_t>(last - cur));
        }
    }
    setModified(cur);
    m_charbuff[cur] = ch;
    // DUP ends the entry in this field, so the cursor goes on to the next unprotected one.
    if (ch == kCharDup) {
        Tab();
    } else {
        m_iLoc = cur + 1 >= m_buffsize ? 0 : cur + 1;
    }
    const int now = m_iLoc;
    const uint8_t attribute = m_attrbuff[now];
    KVN_LOG(LOG_STATE, "Location %d Attribute Value 0x%02x", now, attribute);
    // The cursor must not rest on the attribute that ends the field. After typing at 19 with an
    // attribute at 20, it goes to 21, or, if all the autoskip bits are set, on to the next
    // unprotected field.
    if (attribute) {
        if ((attribute & kFaAutoskip) == kFaAutoskip)
            Tab();
        else
            m_iLoc = now + 1 >= m_buffsize ? 0 : now + 1;
    }
    return Redraw();
}

int CTN3270DF::DeleteChar()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::DeleteChar");
    const int cur = m_iLoc;
    if (IsFieldAttr(cur) || IsProtected(cur))
        return Refuse(kOiaProtected);
    int attr = -1;
    // Looks for the end of the field, going round the end of the buffer, since a field may
    // continue at position 0.
    for (int n = 1; n < m_buffsize; ++n) {
        const int p = (cur + n) % m_buffsize;
        if (m_attrbuff[p]) {
            attr = p;
            break;
        }
    }
    // Without any attribute there is no field end to pull characters from, so only the one under
    // the cursor is blanked.
    if (attr < 0) {
        m_charbuff[cur] = kCharNull;
        return Redraw();
    }
    const int last = attr == 0 ? m_buffsize - 1 : attr - 1;
    int p = cur;
    // With 1920 positions, the cursor at 1918 and the next attribute at 2, last is 1: the
    // characters at 1919, 0 and 1 each move back one place, and position 1 becomes null.
    while (p != last) {
        const int next = p + 1 == m_buffsize ? 0 : p + 1;
        m_charbuff[p] = m_charbuff[next];
        p = next;
    }
    m_charbuff[last] = kCharNull;
    setModified(cur);
    return Redraw();
}

int CTN3270DF::EraseEof()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::EraseEof");
    const int cur = m_iLoc;
    if (IsFieldAttr(cur) || IsProtected(cur))
        return Refuse(kOiaProtected);
    int p = cur;
    // The attribute ends the erasure and is kept. The count stops the walk after one full round in
    // case no attribute turns up.
    for (int n = 0; n < m_buffsize && !m_attrbuff[p]; ++n) {
        m_charbuff[p] = kCharNull;
        // On a formatted screen the field may continue at position 0; on an unformatted one the
        // erasure stops at the end of the buffer.
        if (m_dwFlags & kFlagFormatted) {
            p = p + 1 == m_buffsize ? 0 : p + 1;
        } else if (++p == m_buffsize) {
            break;
        }
    }
    setModified(cur);
    return Redraw();
}

int CTN3270DF::EraseInput()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::EraseInput");
    // The field in force at position 0 is the last one of the buffer.
    int field = -1;
    for (int p = m_buffsize - 1; p >= 0 && field < 0; --p)
        if (m_attrbuff[p])
            field = p;
    if (field < 0) {
        if (m_buffsize <= 0) {
            m_iLoc = 0;
            return EMUL_KEY_SCREEN;
        }
        std::memset(m_attrbuff.get(), 0, static_cast<size_t>(m_buffsize));
        std::memset(m_charbuff.get(), 0, static_cast<size_t>(m_buffsize));
        return Redraw();
    }
    bool any = false;
    // Positions before the first attribute belong to the last field, so the walk starts with that
    // field's protection.
    bool unprotected = !(m_attrbuff[field] & kFaProtected);
    for (int p = 0; p < m_buffsize; ++p) {
        if (const uint8_t attribute = m_attrbuff[p]) {
            unprotected = !(attribute & kFaProtected);
            if (unprotected)
                m_attrbuff[p] = static_cast<uint8_t>(attribute & ~kFaModified);
        } else if (unprotected) {
            // Records that some position can take input; a field with no character positions does
            // not count.
            any = true;
            m_charbuff[p] = kCharNull;
        }
    }
    if (!(m_attrbuff[field] & kFaProtected))
        m_attrbuff[field] &= static_cast<uint8_t>(~kFaModified);
    // Nothing was erased, so there is nothing to redraw and no field to move to.
    if (!any) {
        m_iLoc = 0;
        return EMUL_KEY_SCREEN;
    }
    // From the last position, Tab searches from 0 and so finds the first unprotected field. If the
    // last position itself holds an unprotected attribute, its field begins at 0 and the cursor
    // goes there.
    m_iLoc = m_buffsize - 1;
    Tab();
    return Redraw();
}

void CTN3270DF::NewLineKey()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::NewLineKey");
    const int cols = m_nSysCols < 1 ? 80 : m_nSysCols;
    // The start of the next row: with 80 columns, 165 gives (2 + 1) * 80 = 240.
    int next = (m_iLoc / cols + 1) * cols;
    if (next > m_buffsize - 2)
        next = 0;
    m_iLoc = next;
    // If the start of the row cannot be typed in, the cursor goes on to the next unprotected
    // field.
    if (IsFieldAttr(next) || IsProtected(next))
        Tab();
}

// Moves to the position after the next unprotected attribute, wrapping once round the buffer. If
// there is none the cursor stays, except that from the last position or beyond it goes to 0.
void CTN3270DF::Tab()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::Tab");
    if (m_buffsize <= 0)
        return;
    int cur = m_iLoc;
    // On an unprotected attribute the cursor steps into that field; the search below starts one
    // further on and would pass it by.
    if (cur >= 0 && cur < m_buffsize && m_attrbuff[cur] && !(m_attrbuff[cur] & kFaProtected)) {
        m_iLoc = cur + 1 >= m_buffsize ? 0 : cur + 1;
        return;
    }
    int from = cur + 1;
    if (cur < 0 || cur >= m_buffsize - 1) {
        m_iLoc = 0;
        from = 0;
    }
    for (int n = 0; n < m_buffsize; ++n) {
        const int q = (from + n) % m_buffsize;
        const uint8_t attribute = m_attrbuff[q];
        if (attribute && !(attribute & kFaProtected)) {
            m_iLoc = q + 1 >= m_buffsize ? 0 : q + 1;
            return;
        }
    }
}

void CTN3270DF::BackTab()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::BackTab");
    // The cursor may lie past the end; limiting it keeps the first index inside the buffer.
    const int cur = std::min(m_iLoc, m_buffsize);
    int start = cur - 1;
    // At the first character of a field, its own attribute is skipped so that the key reaches an
    // earlier field. With an attribute at 20, the cursor at 25 goes to 21, but at 21 the search
    // starts at 19.
    if (start >= 0 && m_attrbuff[start])
        --start;
    // Unlike Tab this does not wrap: with no unprotected attribute before it, the cursor stays.
    for (int p = start; p >= 0; --p) {
        const uint8_t attribute = m_attrbuff[p];
        if (attribute && !(attribute & kFaProtected)) {
            m_iLoc = p + 1;
            return;
        }
    }
}

// The click holds the row in bits 8 to 15 and the column in the low byte, both counted from 0:
// 0x0305 with 80 columns is position 245. It works even while input is inhibited, and as it
// changes no cells it need not force a full drawing as Keyput does.
int CTN3270DF::MouseClick(int click, int option)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTN3270DF::MouseClick");
    KVN_LOG(LOG_STATE, "Input key: 0x%x  opt: %d", click, option);
    const int row = (click >> 8) & 0xFF;
    const int col = click & 0xFF;
    const int cols = m_nSysCols < 1 ? 80 : m_nSysCols;
    const int old = m_iLoc;
    // A click outside the presentation space changes nothing.
    if (row >= m_nSysRows || col >= cols || row * cols + col >= m_buffsize)
        return 0;
    const int position = row * cols + col;
    KVN_LOG(LOG_STATE, "row(new/old)=%i,%i col(new/old)=%i,%i loc(new/old)=%i,%i", row, old / cols, col,
            old % cols, position, old);
    if (position == old)
        return 0;
    m_iLoc = position;
    // The session's cursor is updated together with m_iLoc so that the two agree on return.
    m_pEmul->m_iCursor = position;
    return EMUL_KEY_CURSOR;
}
