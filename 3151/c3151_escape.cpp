// The 3151 escape sequences: the byte after ESC, the second-level tables, the
// handlers on the cells and the attribute plane, and the replies.
#include "3151/c3151.h"

#include "log/log_escape.h"
#include "log/trace.h"

#include <cstring>
#include <string>

namespace {

// Besides recognising a second ESC, this constant begins the replies built here, so the host reads
// them as escape sequences of their own.
constexpr uint8_t kEsc = 0x1B;
// Marks the first cell of a field in m_adwAttributes. Only block mode sets it; SetFieldAttribute
// stops spreading a new attribute when it meets the next cell with this bit.
constexpr uint32_t kFieldStart = 0x4000;
// Set on the cells of a protected field. FormattedPage looks for it, and EraseEOP and EraseInput
// leave cells that carry it alone.
constexpr uint32_t kProtected = 0x8000;

// Sequences that take one more byte, ':' enabling and ';' disabling.
struct Toggle {
    // The receive state that kEscapeStates selects for the introducing byte; ProcessSecondLevel
    // compares it with the state it was called for.
    int state;
    const char* enable;
    const char* disable;
    // Used directly as a format string with the received byte as its one argument, so it must hold
    // exactly one integer conversion. The enable and disable texts are printed through "%s" and
    // may hold anything.
    const char* unknown;
};

// A match here ends the sequence after one log line; no mode flag is changed. A toggle needs an
// entry here and one in kEscapeStates that leads to the same state.
constexpr Toggle kToggles[] = {
    {E3151_RECEIVED_DEFAULT_FIELD_ATTRIBUTE, "Received Enable Default Field Attribute command.",
     "Received Disable Default Field Attribute command.", "Unknown Default Field Attribute request: 0x%x"},
    {E3151_RECEIVED_FIELD_ATTRIBUTE_VISIBLE_RENDITIONS, "Received Enable Field Attribute Visible Renditions command.",
     "Received Disable Field Attribute Visible Renditions command.",
     "Unknown Field Attribute Visible Renditions request: 0x%x"},
    {E3151_RECEIVED_OIA_DIVIDER_LINE, "Received Enable OIA Divider Line command.",
     "Received Disable OIA Divider Line command.", "Unknown OIA Divider Line request: 0x%x"},
    {E3151_RECEIVED_PARTITION_SEPARATOR_LINE, "Received Enable Partition Separator Line command.",
     "Received Disable Partition Separator Line command.", "Unknown Partition Separator Line request: 0x%x"},
    {E3151_RECEIVED_PRINT_KEY_ATTENTION, "Received Enable Print Key Attention command.",
     "Received Disable Print Key Attention command.", "Unknown Print Key Attention request: 0x%x"},
    {E3151_RECEIVED_RESET_KEY_ATTENTION, "Received Enable Reset Key Attention command.",
     "Received Disable Reset Key Attention command.", "Unknown Reset Key Attention request: 0x%x"},
};

// The byte after ESC that leads to a state of its own.
struct EscapeState {
    int ch;
    int state;
};

// Searched before the switch in ProcessEscape, so an entry here hides a case for the same byte
// there. ProcessSecondLevel has no case for the states of X, Y, t, x and y and would log them as
// invalid, so they must not be passed to it.
constexpr EscapeState kEscapeStates[] = {
    {' ', E3151_RECEIVED_ESC_SPACE},
    {'!', E3151_RECEIVED_ESC_EXCLAMATION},
    {0x22, E3151_RECEIVED_ESC_DOUBLEQUOTE},
    {'#', E3151_RECEIVED_ESC_POUND},
    {'$', E3151_RECEIVED_ESC_DOLLAR},
    {'%', E3151_RECEIVED_ESC_PERCENT},
    {'&', E3151_RECEIVED_ESC_AMPERSAND},
    {'9', E3151_RECEIVED_ESC_NINE},
    {'\'', E3151_RECEIVED_DEFAULT_FIELD_ATTRIBUTE},
    {',', E3151_RECEIVED_FIELD_ATTRIBUTE_VISIBLE_RENDITIONS},
    {'*', E3151_RECEIVED_OIA_DIVIDER_LINE},
    {'+', E3151_RECEIVED_PARTITION_SEPARATOR_LINE},
    {')', E3151_RECEIVED_PRINT_KEY_ATTENTION},
    {'(', E3151_RECEIVED_RESET_KEY_ATTENTION},
    {'<', E3151_RECEIVED_SELECT_CHARACTER_SETG0},
    {'>', E3151_RECEIVED_SELECT_CHARACTER_SETG1},
    {'3', E3151_RECEIVED_SET_FIELD_ATTRIBUTE},
    {'4', E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE},
    {'P', E3151_RECEIVED_INSERT_CHARACTER},
    {'X', E3151_RECEIVED_SET_BUFFER_ADDRESS},
    {'Y', E3151_RECEIVED_SET_CURSOR_ADDRESS},
    {'t', E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY},
    {'x', E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS},
    {'y', E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS},
};

} // namespace

// The text goes out through SendString as a C string, which is why a 0 cannot be sent. For ESC " 7
// with Parm(11) equal to 0, only the three bytes ESC " 7 leave, without the turnaround character.
void C3151::Reply(std::initializer_list<uint8_t> bytes)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Reply");
    // Replies are texts: a reported byte of 0 ends the reply there.
    std::string text;
    for (uint8_t b : bytes) {
        if (b == 0)
            break;
        text += static_cast<char>(b);
    }
    KVN_LOG(LOG_STATE, "Sending reply: %s", kvn::EscapeForLog(text).c_str());
    SendString(text.c_str());
}

// Takes the byte after ESC in three steps: a repeated ESC, then the table of bytes that open a
// longer sequence, then the switch for commands that are complete with this byte. The result is a
// set of EMUL_PROCESS_ bits, or 0.
int C3151::ProcessEscape(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ProcessEscape");
    if (trace.Enabled(LOG_STATE)) {
        if (ch >= 0x20 && ch <= 0x7E)
            KVN_LOG(LOG_STATE, "Received ESC %c", ch);
        else
            KVN_LOG(LOG_STATE, "Received ESC 0x%x", ch);
    }
    // Reset first, so a command that is complete returns the parser to plain characters without
    // doing anything itself. Branches that need more bytes overwrite this value afterwards.
    m_eReceiveState = E3151_RECEIVED_CHARACTER;
    // ESC ESC starts over: the second ESC counts as the start of a new sequence, so the byte after
    // it is again read as a command.
    if (ch == kEsc) {
        KVN_LOG(LOG_STATE, "Received another Escape character");
        m_eReceiveState = E3151_RECEIVED_ESCAPE;
        return 0;
    }
    for (const EscapeState& e : kEscapeStates) {
        if (e.ch == ch) {
            m_eReceiveState = e.state;
            return 0;
        }
    }
    // Held as int, so each use in a Reply list needs the cast: a braced list of uint8_t does not
    // accept a narrowing conversion from a variable int.
    const int T = m_chTurnaroundChar;
    switch (ch) {
    case '0':
        KVN_LOG(LOG_STATE, "Setting tab stop at column: %d", m_iLoc % LINE_LEN);
        // The tab searches test for the character '1' only. Both the '0' written by ESC 1 and the
        // zero bytes written when all stops are cleared therefore mean "no stop here".
        m_achTabStops[m_iLoc % LINE_LEN] = '1';
        return 0;
    case '1':
        KVN_LOG(LOG_STATE, "Clearing tab stop at column: %d", m_iLoc % LINE_LEN);
        m_achTabStops[m_iLoc % LINE_LEN] = '0';
        return 0;
    case '2':
        BackTab();
        KVN_LOG(LOG_STATE, "BackTab returned cursor location: %d", m_iLoc);
        return EMUL_PROCESS_CURSOR2;
    case '5':
        SendCursorAddressResponse();
        return 0;
    case '6':
        Reply({kEsc, '6', ' ', 'D', static_cast<uint8_t>(T)});
        return EMUL_PROCESS_SCREEN;
    case ':':
        m_bKeyboardLocked = 1;
        Set3151Message("KEYS LOCKED");
        return EMUL_PROCESS_SCREEN;
    case ';':
        m_bKeyboardLocked = 0;
        Set3151Message("           ");
        return EMUL_PROCESS_SCREEN;
    case '=':
        // The flag outlives the state. An ESC inside the message text resets the state above, and
        // SetCharacterAttribute's caller uses the flag to go back to collecting text after ESC 4.
        // ClearPage drops the flag.
        m_bHostMessageMode = 1;
        m_eReceiveState = E3151_RECEIVED_WRITE_HOST_MESSAGE;
        return 0;
    case 'A':
        KVN_LOG(LOG_STATE, "Received Cursor Up command");
        m_bBufferAddressing = 0;
        // Up and Down also pass through one row beyond the grid. Up from location 5 gives
        // E3151_SCREEN_CELLS + 5, and Down from there gives 5 again. So m_iLoc may lie outside the
        // cells, and code that indexes with it must check the range first.
        if (m_iLoc < LINE_LEN)
            m_iLoc = m_iLoc % LINE_LEN + E3151_SCREEN_CELLS;
        else
            m_iLoc -= LINE_LEN;
        return EMUL_PROCESS_CURSOR2;
    case 'B':
        KVN_LOG(LOG_STATE, "Received Cursor Down command");
        m_bBufferAddressing = 0;
        if (m_iLoc < E3151_SCREEN_CELLS)
            m_iLoc += LINE_LEN;
        else
            m_iLoc -= E3151_SCREEN_CELLS;
        return EMUL_PROCESS_CURSOR2;
    case 'C':
        KVN_LOG(LOG_STATE, "Received Cursor Right command");
        m_bBufferAddressing = 0;
        ++m_iLoc;
        if (m_iLoc > E3151_SCREEN_CELLS)
            m_iLoc = 0;
        return EMUL_PROCESS_CURSOR2;
    case 'D':
        KVN_LOG(LOG_STATE, "Received Cursor Left command");
        m_bBufferAddressing = 0;
        --m_iLoc;
        // Left of location 0 is the last cell of the grid, not the extra row that Cursor Up can
        // reach.
        if (m_iLoc < 0)
            m_iLoc = E3151_SCREEN_CELLS - 1;
        return EMUL_PROCESS_CURSOR2;
    case 'H':
        KVN_LOG(LOG_STATE, "Received Cursor Home command");
        m_bBufferAddressing = 0;
        HomeCursorLoc();
        return EMUL_PROCESS_CURSOR2;
    case 'I':
        EraseEOF();
        return EMUL_PROCESS_SCREEN;
    case 'J':
        EraseEOP();
        return EMUL_PROCESS_SCREEN;
    case 'K':
        EraseInput();
        return EMUL_PROCESS_SCREEN;
    case 'L':
        ClearPage();
        return EMUL_PROCESS_SCREEN;
    case 'M':
        NextLine();
        return EMUL_PROCESS_CURSOR2;
    case 'N':
        InsertLine();
        return EMUL_PROCESS_SCREEN;
    case 'O':
        DeleteLine();
        return EMUL_PROCESS_SCREEN;
    case 'Q':
        DeleteCharacter();
        return EMUL_PROCESS_SCREEN;
    case 'S':
        m_bKeyboardLocked = 0;
        Set3151Message("                ");
        return 0;
    case 'Z':
        KVN_LOG(LOG_STATE, "Received Insert Cursor command");
        m_bBufferAddressing = 0;
        // Only the recorded cursor address takes over the buffer address; m_iLoc stays where it
        // is. The record is what SendCursorAddressResponse reports.
        m_pAddress[kCursorRow] = m_pAddress[kBufferRow];
        m_pAddress[kCursorCol] = m_pAddress[kBufferCol];
        return 0;
    // Accepted without effect. Listing them keeps them from being logged as unknown.
    case 'E':
    case 'U':
    case 'V':
    case 'W':
        return 0;
    default:
        KVN_LOG(LOG_STATE, "Received unknown Escape character: 0x%x", ch);
        return 0;
    }
}

// Handles a byte that follows ESC and its introducing byte, with the state it belongs to passed
// in. Toggles are tried first, then the switch; sequences that need still more bytes set
// m_eReceiveState again and come back here with the new state.
int C3151::ProcessSecondLevel(int state, int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ProcessSecondLevel");
    const int T = m_chTurnaroundChar;
    // As in ProcessEscape, the sequence counts as finished unless a branch below picks another
    // state. That is why the caller's state arrives as a parameter: the member no longer holds it.
    m_eReceiveState = E3151_RECEIVED_CHARACTER;
    for (const Toggle& t : kToggles) {
        if (t.state != state)
            continue;
        if (ch == ':')
            KVN_LOG(LOG_STATE, "%s", t.enable);
        else if (ch == ';')
            KVN_LOG(LOG_STATE, "%s", t.disable);
        else
            KVN_LOG(LOG_ERROR, t.unknown, ch);
        return 0;
    }
    switch (state) {
    case E3151_RECEIVED_CREATE_VIEWPORT:
        if (ch == '!')
            m_eReceiveState = E3151_RECEIVED_CREATE_ONE_VIEWPORT;
        else if (ch == 0x22)
            m_eReceiveState = E3151_RECEIVED_CREATE_TWO_VIEWPORTS;
        else if (ch == '#')
            m_eReceiveState = E3151_RECEIVED_CREATE_THREE_VIEWPORTS;
        else
            KVN_LOG(LOG_ERROR, "Unknown Create Viewport command type: 0x%x", ch);
        return 0;
    case E3151_RECEIVED_CREATE_ONE_VIEWPORT:
    case E3151_RECEIVED_CREATE_TWO_VIEWPORTS:
    case E3151_RECEIVED_CREATE_THREE_VIEWPORTS:
        // The viewport sequence (ESC SP r, then a count) creates nothing. The byte after the count
        // is dropped, and the state then moves on to the one for skipping up to the next escape.
        m_eReceiveState = E3151_RECEIVED_IGNORE_TO_ESCAPE;
        return 0;
    case E3151_RECEIVED_SELECT_CHARACTER_SETG0:
    case E3151_RECEIVED_SELECT_CHARACTER_SETG1: {
        // Both sets share the branch; g1 only widens what is accepted, since B is known after ESC
        // > but not after ESC <. Neither choice changes how characters are stored here.
        const bool g1 = state == E3151_RECEIVED_SELECT_CHARACTER_SETG1;
        if (ch == '@')
            KVN_LOG(LOG_STATE, "U.S. ASCII character set requested.");
        else if (ch == 'A')
            KVN_LOG(LOG_STATE, "Special graphic character set requested.");
        else if (g1 && ch == 'B')
            KVN_LOG(LOG_STATE, "ESC > B received.");
        else if (g1)
            KVN_LOG(LOG_ERROR, "Unknown G1 character set requested: 0x%x", ch);
        else
            KVN_LOG(LOG_ERROR, "Unknown G0 character set requested: 0x%x", ch);
        return 0;
    }
    case E3151_RECEIVED_INSERT_CHARACTER:
        // Parm(0) carries the character to InsertCharacter, which clears it again.
        Parm(0) = static_cast<uint8_t>(ch);
        InsertCharacter();
        return EMUL_PROCESS_SCREEN;
    case E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE:
    case E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE_PARM1:
        if (state == E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE) {
            Parm(0) = static_cast<uint8_t>(ch);
            // Bit 0x20 announces one more byte. ESC 4 H (0x48) has it clear and acts at once with
            // high intensity, while h (0x68) selects the same rendition but waits for an optional
            // byte, which goes to Parm(4). Parm(0) must survive between the two calls.
            if (ch & 0x20) {
                m_eReceiveState = E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE_PARM1;
                return 0;
            }
        } else {
            Parm(4) = static_cast<uint8_t>(ch);
        }
        SetCharacterAttribute();
        // Without this the rest of a host message that changes its attribute midway would be taken
        // for screen text.
        m_eReceiveState = m_bHostMessageMode ? E3151_RECEIVED_WRITE_HOST_MESSAGE : E3151_RECEIVED_CHARACTER;
        return 0;
    case E3151_RECEIVED_SET_FIELD_ATTRIBUTE:
        // The first byte holds the rendition and the second the field properties. Only the second
        // is tested for bit 0x20, so a field attribute takes two bytes, or three with the optional
        // one in Parm(4), the slot Rendition reads.
        Parm(0) = static_cast<uint8_t>(ch);
        m_eReceiveState = E3151_RECEIVED_SET_FIELD_ATTRIBUTE_PARM1;
        return 0;
    case E3151_RECEIVED_SET_FIELD_ATTRIBUTE_PARM1:
    case E3151_RECEIVED_SET_FIELD_ATTRIBUTE_PARM2:
        if (state == E3151_RECEIVED_SET_FIELD_ATTRIBUTE_PARM1) {
            Parm(1) = static_cast<uint8_t>(ch);
            if (ch & 0x20) {
                m_eReceiveState = E3151_RECEIVED_SET_FIELD_ATTRIBUTE_PARM2;
                return 0;
            }
        } else {
            Parm(4) = static_cast<uint8_t>(ch);
        }
        SetFieldAttribute();
        return EMUL_PROCESS_CURSOR2;
    case E3151_RECEIVED_ESC_SPACE:
        return EscSpace(ch);
    case E3151_RECEIVED_ESC_EXCLAMATION:
        return EscExclamation(ch);
    // The reports of the form introducer, 7 read back the slots that the matching SetControl
    // method logs: 11 and 12 here, 14 for #, 16 to 19 for $, 21 to 24 for %, 26 to 28 for &. In
    // each of these the last slot, the optional one, is not reported.
    case E3151_RECEIVED_ESC_DOUBLEQUOTE:
        if (ch == '6')
            Reply({kEsc, 0x22, '6', 0x28, 0x20, 0x21, 0x26, static_cast<uint8_t>(T)});
        else if (ch == '7')
            Reply({kEsc, 0x22, '7', Parm(11), Parm(12), static_cast<uint8_t>(T)});
        else if (ch == '9')
            m_eReceiveState = E3151_RECEIVED_SET_CONTROL3;
        else if (ch != ':' && ch != ';')
            KVN_LOG(LOG_STATE, "Unknown ESC doublequote character: 0x%x", ch);
        return 0;
    case E3151_RECEIVED_ESC_POUND:
        if (ch == '7')
            Reply({kEsc, '#', '7', Parm(14), static_cast<uint8_t>(T)});
        else if (ch == '8')
            ReadAll();
        else if (ch == '9')
            m_eReceiveState = E3151_RECEIVED_SET_CONTROL4;
        else if (ch != ':' && ch != ';')
            KVN_LOG(LOG_STATE, "Unknown ESC # character: 0x%x", ch);
        return 0;
    case E3151_RECEIVED_ESC_DOLLAR:
        if (ch == '7')
            Reply({kEsc, '$', '7', Parm(16), Parm(17), Parm(18), Parm(19), static_cast<uint8_t>(T)});
        else if (ch == '9')
            m_eReceiveState = E3151_RECEIVED_SET_CONTROL5;
        else
            KVN_LOG(LOG_STATE, "Unknown ESC $ character: 0x%x", ch);
        return 0;
    case E3151_RECEIVED_ESC_PERCENT:
        if (ch == '7')
            Reply({kEsc, '%', '7', Parm(21), Parm(22), Parm(23), Parm(24), static_cast<uint8_t>(T)});
        else if (ch == '9')
            m_eReceiveState = E3151_RECEIVED_SET_CONTROL6;
        else if (ch == ':')
            KVN_LOG(LOG_STATE, "Received Enable Read Unprotected Field command.");
        else if (ch == ';')
            KVN_LOG(LOG_STATE, "Received Disable Read Unprotected Field command.");
        else
            KVN_LOG(LOG_STATE, "Unknown ESC %% character: 0x%x", ch);
        return 0;
    case E3151_RECEIVED_ESC_AMPERSAND:
        if (ch == '7')
            Reply({kEsc, '&', '7', Parm(26), Parm(27), Parm(28), static_cast<uint8_t>(T)});
        else if (ch == '9')
            m_eReceiveState = E3151_RECEIVED_SET_CONTROL7;
        else if (ch == ':')
            KVN_LOG(LOG_STATE, "Received Enable Host Protect command.");
        else if (ch == ';')
            KVN_LOG(LOG_STATE, "Received Disable Host Protect command.");
        else
            KVN_LOG(LOG_STATE, "Unknown ESC & character: 0x%x", ch);
        return 0;
    case E3151_RECEIVED_ESC_NINE:
        if (ch == ':')
            KVN_LOG(LOG_STATE, "Received ESC 9 :");
        else if (ch == ';')
            KVN_LOG(LOG_STATE, "Received ESC 9 ;");
        else
            KVN_LOG(LOG_STATE, "Unknown ESC 9 character: 0x%x", ch);
        return 0;
    default:
        KVN_LOG(LOG_ERROR, "Invalid 3151 context state: %i", state);
        return 0;
    }
}

// Called with m_eReceiveState already reset by ProcessSecondLevel, so only the cases that expect
// further bytes (9 and r) set it.
int C3151::EscSpace(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::EscSpace");
    const int T = m_chTurnaroundChar;
    switch (ch) {
    case '1':
        KVN_LOG(LOG_STATE, "Clearing all column tabs");
        std::memset(m_achTabStops, 0, sizeof m_achTabStops);
        return 0;
    case '6':
        Reply({kEsc, ' ', '6', Parm(31), static_cast<uint8_t>(T)});
        return 0;
    case '7':
        Reply({kEsc, ' ', '7', Parm(5), static_cast<uint8_t>(T)});
        return 0;
    case '8':
    case 'W':
        return 0;
    case '9':
        m_eReceiveState = E3151_RECEIVED_SET_CONTROL1;
        return 0;
    case ':':
        Set3151TraceMode("TRACE");
        return 0;
    case ';':
        Set3151TraceMode("     ");
        return 0;
    case 'M':
        // The wrap to 0 comes before NewLine, so a step down from the last row makes NewLine start
        // from the top of the grid instead of beyond it.
        m_iLoc += LINE_LEN;
        if (m_iLoc > E3151_SCREEN_CELLS - 1)
            m_iLoc = 0;
        NewLine();
        return EMUL_PROCESS_CURSOR2 | EMUL_PROCESS_LINE;
    case 'S':
        m_bKeyboardLocked = 0;
        // Screen and memory are cleared with buffer addressing switched off first, so later
        // commands work from the cursor again.
        m_bBufferAddressing = 0;
        ClearScreen();
        ClearMemory();
        return EMUL_PROCESS_SCREEN;
    case 'Z':
        m_bBufferAddressing = 0;
        return 0;
    case 'r':
        m_eReceiveState = E3151_RECEIVED_CREATE_VIEWPORT;
        return 0;
    case 't':
        KVN_LOG(LOG_STATE, "Return all function key definitions to the default value");
        return 0;
    default:
        KVN_LOG(LOG_STATE, "Unknown ESC SP character: 0x%x", ch);
        return 0;
    }
}

// Same contract as EscSpace: the state is already reset, and only 9 and = ask for more bytes. ESC
// ! = hands over to the key definition that LoadFunctionKeyByte collects.
int C3151::EscExclamation(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::EscExclamation");
    const uint8_t T = m_chTurnaroundChar;
    switch (ch) {
    case '6':
        Reply({kEsc, '!', '6', 'A', 'T', 'E', ' ', '3', '1', '5', '1', kEsc, '6', T});
        return 0;
    case '7':
        Reply({kEsc, '!', '7', Parm(8), Parm(9), T});
        return 0;
    case '8':
        return 0;
    case '9':
        m_eReceiveState = E3151_RECEIVED_SET_CONTROL2;
        return 0;
    case '=':
        m_eReceiveState = E3151_RECEIVED_LOAD_PROGRAMMABLE_FUNCTION_KEY;
        return 0;
    case 'L':
        ClearPage();
        return EMUL_PROCESS_SCREEN;
    case 'M':
        if (m_iLoc < LINE_LEN)
            m_iLoc = E3151_SCREEN_CELLS;
        else
            m_iLoc -= LINE_LEN;
        return EMUL_PROCESS_CURSOR2;
    case 'S':
        m_bKeyboardLocked = 0;
        return 0;
    default:
        KVN_LOG(LOG_STATE, "Unknown ESC ! character: 0x%x", ch);
        return 0;
    }
}

// Attributes

int C3151::Rendition()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Rendition");
    const uint8_t first = Parm(0);
    int attribute = 2;
    // The bits are tested from high to low and the first match wins; they are not combined. A byte
    // with 0x10 and 0x08 both set gives 0x402 and ignores the intensity. With none of the five set
    // the result stays 2.
    if (first & 0x10) {
        KVN_LOG(LOG_STATE, "Setting non-display attribute");
        attribute = 0x402;
    } else if (first & 0x08) {
        KVN_LOG(LOG_STATE, "Setting high intensity attribute");
        attribute = 0x0F;
    } else if (first & 0x04) {
        KVN_LOG(LOG_STATE, "Setting blink attribute");
        attribute = 0x102;
    } else if (first & 0x02) {
        KVN_LOG(LOG_STATE, "Setting underline attribute");
        attribute = 0x202;
    } else if (first & 0x01) {
        KVN_LOG(LOG_STATE, "Setting reverse video attribute");
        // The shift moves the low four bits of the default attribute up to the next four, and the
        // mask keeps the result within 16 bits. A default of 0x02 gives 0x20.
        attribute = (DefaultAttribute() << 4) & 0xFFFF;
    }
    const uint8_t optional = Parm(4);
    if (optional) {
        KVN_LOG(LOG_STATE, "Optional parameter: 0x%x", optional);
        if (optional == '`')
            KVN_LOG(LOG_STATE, "Replace the current attribute.");
        else if (optional == 'a')
            KVN_LOG(LOG_STATE, "OR the new value to the current attribute.");
        else if (optional == 'b')
            KVN_LOG(LOG_STATE, "AND the new value to the current attribute.");
    }
    return attribute;
}

// Outside a host message the attribute is written to the cells from the cursor to the end of the
// grid, not stored as a current value. Whole words are replaced, so field start and protection
// bits in that range are lost.
bool C3151::SetCharacterAttribute()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::SetCharacterAttribute");
    const int attribute = Rendition();
    if (m_bHostMessageMode) {
        KVN_LOG(LOG_STATE, "Attribute change in host message text, current length: %d", HostMessageLength());
    } else {
        KVN_LOG(LOG_STATE, "New character attribute: 0x%x starting at cursor location: %d", attribute, m_iLoc);
        // Handles both ends: a negative m_iLoc starts at cell 0, and one in the row beyond the
        // grid makes the loop do nothing.
        for (int p = std::max(m_iLoc, 0); p < E3151_SCREEN_CELLS; ++p)
            m_adwAttributes[p] = static_cast<uint32_t>(attribute);
    }
    // The slots are shared by other sequences. An optional byte left in Parm(4) would be picked up
    // by the next attribute command, even one that sent none.
    Parm(0) = 0;
    Parm(4) = 0;
    return true;
}

// Puts a field attribute at the buffer location or the cursor, spreads it over the cells behind
// and then steps one cell on. The attribute takes up a cell of its own, which becomes blank.
bool C3151::SetFieldAttribute()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::SetFieldAttribute");
    uint32_t attribute = static_cast<uint32_t>(Rendition());
    // Protection wins over the modified data tag when both bits are set; the tag is logged and
    // adds nothing to the attribute word.
    if (Parm(1) & 0x02) {
        KVN_LOG(LOG_STATE, "Setting protected attribute");
        attribute |= kProtected;
    } else if (Parm(1) & 0x01) {
        KVN_LOG(LOG_STATE, "Received modified data tag attribute");
    }
    const bool block = m_chOperatingMode == 'B';
    const bool buffer = BlockAddressing();
    // With buffer addressing in effect the field goes where the host last pointed the buffer
    // address, and the visible cursor is left alone, both here and in the step at the end.
    const int at = buffer ? GetBufferLocation() : m_iLoc;
    if (buffer)
        KVN_LOG(LOG_STATE, "Block Mode: buffer cursor location: %d  m_iLoc: %d", at, m_iLoc);
    // Outside the grid no cell is touched, but the location still advances and the parameters are
    // still cleared below.
    if (at >= 0 && at < E3151_SCREEN_CELLS) {
        SetCellChar(at, ' ');
        if (block && at > 0 && (m_adwAttributes[at] & kFieldStart))
            KVN_LOG(LOG_STATE, "Replacing prior field start attribute: 0x%x at location: %d", m_adwAttributes[at], at);
        // In block mode the starting cell alone gets the marker; the cells after it get the bare
        // attribute. Marking them too would end every later field after one cell.
        m_adwAttributes[at] = block ? attribute | kFieldStart : attribute;
        if (block)
            KVN_LOG(LOG_STATE, "Marking start of new attribute: 0x%x at location: %d", m_adwAttributes[at], at);
        int last = -1;
        for (int p = at + 1; p < E3151_SCREEN_CELLS; ++p) {
            // Block mode fills only up to the next field. With a new field at 10 and the next
            // start at 50, cells 11 to 49 take the attribute and 50 keeps its own. In other modes
            // there is no stop, and the fill runs to the end of the grid.
            if (block && (m_adwAttributes[p] & kFieldStart)) {
                KVN_LOG(LOG_STATE, "Encountered new field start attribute: 0x%x at location: %d", m_adwAttributes[p], p);
                break;
            }
            m_adwAttributes[p] = attribute;
            last = p;
        }
        // Stays -1 when nothing was filled: the field began on the last cell, or another one
        // starts right behind it.
        if (last >= 0)
            KVN_LOG(LOG_STATE, "New attribute: 0x%x begins at location: %d ends at location: %d", attribute, at + 1, last);
    }
    if (buffer)
        SetBufferLocation(at + 1);
    else
        MoveTo(m_iLoc + 1);
    Parm(0) = 0;
    Parm(1) = 0;
    Parm(4) = 0;
    return true;
}

// Addressing

bool C3151::ComputeAddress(int row, int col, bool extended, int* location)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ComputeAddress");
    KVN_LOG(LOG_STATE, "Calculated Row parameter: %d", row);
    KVN_LOG(LOG_STATE, "Calculated Column parameter: %d", col);
    if (extended) {
        // In an extended address 0 counts like 1: row 0, column 5 gives location 4, the same as
        // row 1, column 5.
        if (row == 0 && col == 0)
            *location = 0;
        else if (row == 0)
            *location = col - 1;
        else if (col == 0)
            *location = m_pEmul->m_nColCount * (row - 1);
        else
            *location = (row - 1) * LINE_LEN + col - 1;
    } else {
        if (row == 0)
            *location = col;
        else if (col == 0)
            *location = row * m_pEmul->m_nColCount;
        else
            *location = row * LINE_LEN + col;
    }
    // The limit is E3151_LOCATION_MAX and not the number of cells, so passing this test does not
    // make a location a valid cell index. EraseEOF and InsertCharacter, for example, check for
    // that themselves.
    if (*location < 0 || *location > E3151_LOCATION_MAX)
        return false;
    KVN_LOG(LOG_STATE, "Calculated cursor location: %d", *location);
    return true;
}

// The row and column of ESC X and ESC Y (0-based, from bytes + 32) and the
// location they address; false, with the error logged, when invalid.
bool C3151::PlainAddress(int* row, int* col, int* location)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::PlainAddress");
    // Copied out before the slots are cleared, because the error messages below still need the raw
    // bytes. The bytes ! and % (0x21, 0x25) give row 1, column 5. Clearing happens for bad
    // addresses too, so they leave nothing behind.
    const int rowByte = Parm(0);
    const int colByte = Parm(1);
    Parm(0) = Parm(1) = 0;
    *row = rowByte - 32;
    *col = colByte - 32;
    // The upper limit is inclusive: a 0-based row equal to m_nRowCount, one past the last, is let
    // through, and ComputeAddress makes the final decision. The column test works the same way.
    if (*row < 0 || *row > m_pEmul->m_nRowCount) {
        KVN_LOG(LOG_ERROR, "Invalid Row parameter: 0x%x", rowByte);
        return false;
    }
    if (*col < 0 || *col > m_pEmul->m_nColCount) {
        KVN_LOG(LOG_ERROR, "Invalid Column parameter: 0x%x", colByte);
        return false;
    }
    return ComputeAddress(*row, *col, false, location);
}

// A bad address leaves the addressing mode, the record and the cursor as they were. The return
// value is true either way, so it says nothing about success.
bool C3151::SetBufferAddress()
{
    int row = 0;
    int col = 0;
    int location = 0;
    if (!PlainAddress(&row, &col, &location))
        return true;
    m_bBufferAddressing = 1;
    m_pAddress[kBufferRow] = row;
    m_pAddress[kBufferCol] = col;
    // In block mode the buffer address is separate from the cursor, so only the record changes. In
    // other modes there is one position, and the cursor follows.
    if (m_chOperatingMode != 'B')
        m_iLoc = location;
    return true;
}

// Counterpart of SetBufferAddress: it ends buffer addressing, records the address for the ESC 5
// reply and moves the cursor in every operating mode.
bool C3151::SetCursorAddress()
{
    int row = 0;
    int col = 0;
    int location = 0;
    if (!PlainAddress(&row, &col, &location))
        return true;
    m_bBufferAddressing = 0;
    m_pAddress[kCursorRow] = row;
    m_pAddress[kCursorCol] = col;
    m_iLoc = location;
    return true;
}

namespace {

// Row and column of an extended address (1-based); false with the error logged.
bool ExtendedAddress(const uint8_t* p, int rows, int cols, int* row, int* col)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ExtendedAddress");
    *row = p[1] - 31 + (p[0] == '!' ? 32 : 0);
    int c = p[3] - 31;
    if (c & 0x20)
        c = p[3] - 63;
    if (p[2] == '!')
        c += 32;
    else if (p[2] == 0x22)
        c += 64;
    *col = c;
    if (*row < 0 || *row > rows) {
        KVN_LOG(LOG_ERROR, "Invalid Row parameters: 0x%x 0x%x", p[0], p[1]);
        return false;
    }
    if (*col < 0 || *col > cols) {
        KVN_LOG(LOG_ERROR, "Invalid Column parameters: 0x%x 0x%x", p[2], p[3]);
        return false;
    }
    return true;
}

} // namespace

// Shared body of ESC x and ESC y. Unlike SetBufferAddress it does not look at the operating mode,
// so the buffer variant moves m_iLoc in block mode as well.
bool C3151::ExtendedAddressTo(bool buffer)
{
    int row = 0;
    int col = 0;
    const bool valid = ExtendedAddress(m_pParms->bytes, m_pEmul->m_nRowCount, m_pEmul->m_nColCount, &row, &col);
    // Done before the result is looked at, so an invalid address cannot leave bytes behind for the
    // next sequence.
    std::memset(m_pParms->bytes, 0, 4);
    int location = 0;
    if (!valid || !ComputeAddress(row, col, true, &location))
        return true;
    // Both variants move the cursor; they differ in which address they record.
    m_bBufferAddressing = buffer ? 1 : 0;
    m_pAddress[buffer ? kBufferRow : kCursorRow] = row;
    m_pAddress[buffer ? kBufferCol : kCursorCol] = col;
    m_iLoc = location;
    return true;
}

bool C3151::ExtendedSetBufferAddress()
{
    return ExtendedAddressTo(true);
}

bool C3151::ExtendedSetCursorAddress()
{
    return ExtendedAddressTo(false);
}

// Reports the recorded row and column, not m_iLoc, with 0x20 added to each. This is the reverse of
// PlainAddress: after ESC Y ! % the record is row 1, column 5, and the reply is ESC Y ! % again.
bool C3151::SendCursorAddressResponse()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::SendCursorAddressResponse");
    const char reply[] = {static_cast<char>(kEsc), 'Y', static_cast<char>(m_pAddress[kCursorRow] + 0x20),
                          static_cast<char>(m_pAddress[kCursorCol] + 0x20), '\0'};
    KVN_LOG(LOG_STATE, "Sending cursor address response: %s", kvn::EscapeForLog(reply).c_str());
    SendString(reply);
    return true;
}

// Tabs

bool C3151::ForwardTab()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ForwardTab");
    const int rowStart = m_iLoc - m_iLoc % LINE_LEN;
    const int col = m_iLoc % LINE_LEN;
    // From the last column there is no search; the cursor returns to the start of the same row.
    if (col == LINE_LEN - 1) {
        m_iLoc = rowStart;
        return true;
    }
    for (int c = col; c <= LINE_LEN - 2; ++c) {
        if (m_achTabStops[c] == '1') {
            KVN_LOG(LOG_STATE, "Found a tab stop at column: %d", c);
            MoveTo(rowStart + c);
            return true;
        }
    }
    m_iLoc = 0;
    return true;
}

// Searches towards the start of the row and ends at column 1, since column 0 is not looked up. If
// nothing is found the cursor goes to location 0, whichever row it was in.
bool C3151::BackTab()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::BackTab");
    const int rowStart = m_iLoc - m_iLoc % LINE_LEN;
    for (int c = m_iLoc % LINE_LEN; c >= 1; --c) {
        if (m_achTabStops[c] == '1') {
            KVN_LOG(LOG_STATE, "Found a tab stop at column: %d", c);
            MoveTo(rowStart + c);
            return true;
        }
    }
    m_iLoc = 0;
    return true;
}

// Erasing and clearing

bool C3151::ClearPage()
{
    for (int p = 0; p < E3151_SCREEN_CELLS; ++p)
        BlankPosition(p);
    std::memset(m_achTabStops, 0, sizeof m_achTabStops);
    m_bHostMessageMode = 0;
    m_iLoc = 0;
    return true;
}

bool C3151::EraseEOF()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::EraseEOF");
    if (m_iLoc < 0 || m_iLoc >= E3151_SCREEN_CELLS)
        return true;
    // Last cell of the cursor's row: from LINE_LEN + 5 the range ends at 2 * LINE_LEN - 1. Fields
    // play no part, so protected cells in the range are blanked too.
    const int end = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN - 1;
    KVN_LOG(LOG_STATE, "Clearing from starting location: %d to ending location: %d", m_iLoc, end);
    for (int p = m_iLoc; p <= end; ++p)
        BlankPosition(p);
    return true;
}

// One protected cell anywhere makes the page formatted. Fields without protection do not count, so
// a page holding only those is erased as a whole.
bool C3151::FormattedPage() const
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::FormattedPage");
    for (int p = 0; p < E3151_SCREEN_CELLS; ++p) {
        if (m_adwAttributes[p] & kProtected) {
            KVN_LOG(LOG_STATE, "Formatted page, found protected attribute at location: %d", p);
            return true;
        }
    }
    return false;
}

bool C3151::EraseEOP()
{
    // In block addressing the erase starts at the buffer location instead of the cursor. A
    // negative start is raised to 0; one beyond the grid erases nothing. The cursor does not move.
    const int start = std::max(BlockAddressing() ? GetBufferLocation() : m_iLoc, 0);
    // Decided once, before any cell is blanked, so the answer cannot change partway through the
    // loop.
    const bool formatted = FormattedPage();
    for (int p = start; p < E3151_SCREEN_CELLS; ++p) {
        if (formatted && (m_adwAttributes[p] & kProtected))
            continue;
        BlankPosition(p);
    }
    return true;
}

// Blanks what the operator could have typed. An unformatted page is cleared completely; a
// formatted one loses only its unprotected cells, and the cursor goes to the first of them.
bool C3151::EraseInput()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::EraseInput");
    if (!FormattedPage()) {
        for (int p = 0; p < E3151_SCREEN_CELLS; ++p)
            BlankPosition(p);
        m_iLoc = 0;
        return true;
    }
    int first = -1;
    for (int p = 0; p < E3151_SCREEN_CELLS; ++p) {
        if (m_adwAttributes[p] & kProtected)
            continue;
        BlankPosition(p);
        if (first < 0)
            first = p;
    }
    // A page with every cell protected has nothing to erase, and the cursor then goes to 0.
    m_iLoc = first < 0 ? 0 : first;
    KVN_LOG(LOG_STATE, "Setting cursor to first unprotected field at location: %d", m_iLoc);
    return true;
}

// Lines and characters

bool C3151::NextLine()
{
    MoveTo(m_iLoc - m_iLoc % LINE_LEN + LINE_LEN);
    // Tested after the move, because only the new location shows that the step left the grid.
    // Without auto scroll nothing is scrolled.
    if (m_iLoc > E3151_SCREEN_CELLS - 1 && m_bAutoScroll)
        ScrollUp(DefaultAttribute());
    return true;
}

bool C3151::InsertLine()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::InsertLine");
    const int row = m_iLoc / LINE_LEN;
    KVN_LOG(LOG_STATE, "Inserting line starting at cursor location: %d", m_iLoc);
    if (row < 0 || row > 23)
        return true;
    auto& cells = m_pEmul->m_arrCells;
    // Works from the bottom up so each row is copied before the row above overwrites it; going
    // down would repeat one row to the bottom. The old last row is lost. With the cursor in row 23
    // the loop does not run and that row is just blanked.
    for (int r = 22; r >= row; --r)
        for (int c = 0; c < LINE_LEN; ++c)
            cells[static_cast<size_t>((r + 1) * LINE_LEN + c)] = cells[static_cast<size_t>(r * LINE_LEN + c)];
    for (int c = 0; c < LINE_LEN; ++c)
        BlankPosition(row * LINE_LEN + c);
    return true;
}

bool C3151::DeleteLine()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::DeleteLine");
    const int row = m_iLoc / LINE_LEN;
    // The cursor goes to the start of its row even if that row turns out to be off the screen,
    // since the test for that comes later.
    m_iLoc = row * LINE_LEN;
    KVN_LOG(LOG_STATE, "New cursor location: %d", m_iLoc);
    // The column is reset in whichever address record is in use, to agree with the cursor's move
    // to column 0.
    if (m_bBufferAddressing == 1)
        m_pAddress[kBufferCol] = 0;
    else
        m_pAddress[kCursorCol] = 0;
    if (row > 23)
        return true; // off the screen: no row to delete
    auto& cells = m_pEmul->m_arrCells;
    // Top down this time, the reverse of InsertLine: each row takes the one below before that row
    // is overwritten. The last row has no source, so it is blanked afterwards.
    for (int r = row; r < 23; ++r)
        for (int c = 0; c < LINE_LEN; ++c)
            cells[static_cast<size_t>(r * LINE_LEN + c)] = cells[static_cast<size_t>((r + 1) * LINE_LEN + c)];
    for (int p = 23 * LINE_LEN; p < E3151_SCREEN_CELLS; ++p)
        BlankPosition(p);
    return true;
}

bool C3151::DeleteCharacter()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::DeleteCharacter");
    if (m_iLoc < 0 || m_iLoc >= E3151_SCREEN_CELLS)
        return true;
    const int end = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN - 1;
    KVN_LOG(LOG_STATE, "Shifting left from end of current line: %d", end);
    auto& cells = m_pEmul->m_arrCells;
    // Moves left to right so each cell is read before it is replaced, and stops at the row's end,
    // so the rows below do not shift.
    for (int p = m_iLoc; p < end; ++p)
        cells[static_cast<size_t>(p)] = cells[static_cast<size_t>(p + 1)];
    return true;
}

bool C3151::InsertCharacter()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::InsertCharacter");
    const uint8_t ch = Parm(0);
    Parm(0) = 0;
    if (m_iLoc < 0 || m_iLoc >= E3151_SCREEN_CELLS) {
        KVN_LOG(LOG_ERROR, "Current index: %d  Unable to insert character at location: %d", m_iLoc, m_iLoc);
        return true;
    }
    auto& cells = m_pEmul->m_arrCells;
    // Shifts everything from the cursor to the end of the grid, across row ends, unlike
    // DeleteCharacter, which stays in one row. Going backwards keeps each source intact until it
    // is copied; the last cell of the grid drops out.
    for (int p = E3151_SCREEN_CELLS - 1; p > m_iLoc; --p)
        cells[static_cast<size_t>(p)] = cells[static_cast<size_t>(p - 1)];
    SetCellChar(m_iLoc, static_cast<char>(ch));
    return true;
}

bool C3151::ReadAll()
{
    return true;
}

// Controls

void C3151::LogControl(int first, int count, bool lastOptional)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::LogControl");
    static const char* const kOrdinals[] = {"First", "Second", "Third", "Fourth"};
    for (int i = 0; i < count; ++i) {
        const uint8_t b = Parm(first + i);
        if (i > 0 && b == 0)
            continue;
        if (lastOptional && i == count - 1)
            KVN_LOG(LOG_STATE, "Optional parameter: 0x%x", b);
        else
            KVN_LOG(LOG_STATE, "%s parameter: 0x%x", kOrdinals[i < 4 ? i : 3], b);
    }
}

// The control values stay in their slots after use, unlike the shared slots 0 to 4, so that the
// host can ask for them later; ESC SP 7 returns Parm(5).
bool C3151::SetControl1()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::SetControl1");
    LogControl(5, 3, true);
    const uint8_t mode = Parm(5);
    // The two low bits must be exactly 10 for block mode: a byte of 0x22 selects it, while 0x21
    // and 0x23 both select character mode.
    if ((mode & 0x02) && !(mode & 0x01)) {
        KVN_LOG(LOG_STATE, "Setting the operating mode to Block Mode");
        Set3151OperatingMode("BLOCK");
    } else {
        KVN_LOG(LOG_STATE, "Setting the operating mode to Character Mode");
        Set3151OperatingMode("CHAR");
    }
    return true;
}

bool C3151::SetControl2()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::SetControl2");
    LogControl(8, 3, true);
    // The sense is inverted: transparent mode is on when bit 0x04 of the second byte is clear,
    // which includes a second byte of 0.
    if (!(Parm(9) & 0x04)) {
        KVN_LOG(LOG_STATE, "Enabling Transparent Mode");
        Set3151TransparentMode("TRANSP");
    } else {
        KVN_LOG(LOG_STATE, "Disabling Transparent Mode");
        Set3151TransparentMode("      ");
    }
    return true;
}

// From here to SetControl7 the bytes are only logged and kept for the reports. The slot ranges
// follow each other without gaps (11 to 13, 14 to 15, 16 to 20, 21 to 25, 26 to 29), so a longer
// control would run into the next one.
bool C3151::SetControl3()
{
    LogControl(11, 3, true);
    return true;
}

bool C3151::SetControl4()
{
    LogControl(14, 2, true);
    return true;
}

bool C3151::SetControl5()
{
    LogControl(16, 5, true);
    return true;
}

bool C3151::SetControl6()
{
    LogControl(21, 5, true);
    return true;
}

bool C3151::SetControl7()
{
    LogControl(26, 4, true);
    return true;
}

// Function keys

void C3151::LoadFunctionKeyByte(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::LoadFunctionKeyByte");
    char* text = reinterpret_cast<char*>(&Parm(E3151PARMS_FKEY_TEXT));
    const size_t length = strnlen(text, E3151PARMS_FKEY_TEXT_MAX);
    // An = ends the definition wherever it comes, so it cannot be part of the text. A full buffer
    // ends it as well, and the byte that arrives then is dropped.
    if (length >= E3151PARMS_FKEY_TEXT_MAX || ch == '=') {
        LoadProgrammableFunctionKey();
        m_eReceiveState = E3151_RECEIVED_CHARACTER;
        return;
    }
    if (Parm(0) == 0) {
        Parm(0) = static_cast<uint8_t>(ch);
    } else if (Parm(1) == 0 && Parm(0) == ' ') {
        Parm(1) = static_cast<uint8_t>(ch);
    } else if (Parm(2) == 0) {
        Parm(2) = static_cast<uint8_t>(ch);
    } else {
        text[length] = static_cast<char>(ch);
        // The length test above keeps length + 1 at or below E3151PARMS_FKEY_TEXT_MAX, so the
        // buffer needs one byte more than that limit for the terminator.
        text[length + 1] = '\0';
        KVN_LOG(LOG_STATE, "chFunctionKeyText length: %d  text: %s", static_cast<int>(length + 1),
                kvn::EscapeForLog(text).c_str());
    }
}

// Works out which key is meant, logs it with its text and clears the collection. A single byte !
// is key 33 - 32 = 1; a space followed by % is F36 (32 + 37 - 33).
bool C3151::LoadProgrammableFunctionKey()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::LoadProgrammableFunctionKey");
    const uint8_t first = Parm(0);
    const uint8_t second = Parm(1);
    if (second == 0) {
        if (first < '!')
            KVN_LOG(LOG_ERROR, "Invalid function key parameter: %d", first - 32);
        else
            KVN_LOG(LOG_STATE, "Redefinition of Program Function key: %d", first - 32);
    } else if (second >= '!' && second <= '%') {
        KVN_LOG(LOG_STATE, "Redefinition of Program Function key: F%d", 32 + second - '!');
    } else {
        KVN_LOG(LOG_ERROR, "Invalid function key parameter: %d", second - 32);
    }
    char* text = reinterpret_cast<char*>(&Parm(E3151PARMS_FKEY_TEXT));
    KVN_LOG(LOG_STATE, "Function key text: %s", kvn::EscapeForLog(std::string(text, strnlen(text, 64))).c_str());
    // LoadFunctionKeyByte relies on zeros to know where the next definition starts, so the text
    // with its terminator and the three leading slots must all be cleared, also after an invalid
    // key.
    std::memset(text, 0, E3151PARMS_FKEY_TEXT_MAX + 1);
    Parm(0) = Parm(1) = Parm(2) = 0;
    return true;
}

// Same scheme as the key definition, but counted from A: the byte A alone is key 65 - 64 = 1. The
// second byte comes from Parm(4), not Parm(1), and C there means F34.
bool C3151::SetDefaultFunctionKey()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::SetDefaultFunctionKey");
    const uint8_t first = Parm(0);
    const uint8_t second = Parm(4);
    if (second == 0) {
        if (first < 'A')
            KVN_LOG(LOG_ERROR, "Invalid function key parameter: %d", first - 64);
        else
            KVN_LOG(LOG_STATE, "Setting Default Function key: %d", first - 64);
    } else if (second >= 'A' && second <= 'E') {
        KVN_LOG(LOG_STATE, "Setting F%d as Default Function key", 32 + second - 'A');
    } else {
        KVN_LOG(LOG_ERROR, "Invalid function key parameter: %d", second - 64);
    }
    Parm(0) = 0;
    Parm(4) = 0;
    return true;
}
