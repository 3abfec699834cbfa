// The 3151 object: construction, Init, the status row, the receive machine
// with its character and host-message states, the cursor hooks and the
// memory report.
#include "3151/c3151.h"

#include "emul2/emul_plugin.h"
#include "emul2/emul_services.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// These are the session's own type numbers as found in m_nProtocolSessionType. They differ from
// the E3151_TYPE values stored in the object: session type 15 becomes E3151_TYPE_ES9000, which is
// 2, so the two sets must not be mixed.
constexpr int kSessionTypeEs9000 = 15;
constexpr int kSessionTypeAs400 = 16;
constexpr int kSessionType3745 = 17;
constexpr int kSessionTypeUnix = 27;

constexpr uint8_t kEsc = 0x1B;
// Cells that keep character and attribute in one word hold the attribute in the upper 16 bits,
// which is why this value is shifted left by 16 where the host message is reset.
constexpr int kStatusAttr = EMUL_STATUS_ATTR; // 116
// Highest index of cLastLine that takes a character. Indices 0 to 81 give 82 characters and the
// terminator then goes to index 82, so the buffer must hold at least 83 bytes.
constexpr int kLineTextLimit = 81;
// Last status column the type name may occupy, inclusive; SetType aligns the name to the right
// against it.
constexpr int kTypeNameEndColumn = 77;

// Indexed directly by the byte value, so the order must stay that of the ASCII codes 0x00 to 0x1F.
// DEL (0x7F) lies outside the table and is named separately in ProcessCharacter.
constexpr const char* kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
};

// Parameter states: the slot each stores its byte in, the state that follows
// (0: the sequence is complete), whether the stored byte decides on a further
// byte, and the handler's name for the log.
struct ParmState {
    int state;
    const char* name;
    // Index into E3151PARMS::bytes. The address sequences share slots 0 to 3 and overwrite each
    // other's bytes, while the control sequences own slots 5 to 29, so their last settings stay
    // there between sequences.
    int slot;
    // Taken without condition when decides is false; otherwise only if the byte just stored
    // announces a further one.
    int next;
    bool decides; // the byte announces a further one (bit 0x40 set, 0x80 clear)
    // A null here on a deciding state marks the function key sequence, which gets its own log text
    // in ProcessParameter.
    const char* missing; // "third", "second", ... when a decider announced nothing
};

// Each row describes one received byte. A sequence is a chain of rows linked through next, and its
// completion is handled by the switch at the end of ProcessParameter. A new row that can end a
// sequence therefore needs a case there too, or the bytes are stored and nothing acts on them.
constexpr ParmState kParmStates[] = {
    {E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS, "E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS", 0,
     E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM1, false, nullptr},
    {E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM1, "E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM1", 1,
     E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM2, false, nullptr},
    {E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM2, "E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM2", 2,
     E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM3, false, nullptr},
    {E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM3, "E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM3", 3, 0,
     false, nullptr},
    {E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS, "E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS", 0,
     E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM1, false, nullptr},
    {E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM1, "E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM1", 1,
     E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM2, false, nullptr},
    {E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM2, "E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM2", 2,
     E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM3, false, nullptr},
    {E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM3, "E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM3", 3, 0,
     false, nullptr},
    {E3151_RECEIVED_SET_BUFFER_ADDRESS, "E3151_RECEIVED_SET_BUFFER_ADDRESS", 0,
     E3151_RECEIVED_SET_BUFFER_ADDRESS_PARM1, false, nullptr},
    {E3151_RECEIVED_SET_BUFFER_ADDRESS_PARM1, "E3151_RECEIVED_SET_BUFFER_ADDRESS_PARM1", 1, 0, false, nullptr},
    {E3151_RECEIVED_SET_CURSOR_ADDRESS, "E3151_RECEIVED_SET_CURSOR_ADDRESS", 0,
     E3151_RECEIVED_SET_CURSOR_ADDRESS_PARM1, false, nullptr},
    {E3151_RECEIVED_SET_CURSOR_ADDRESS_PARM1, "E3151_RECEIVED_SET_CURSOR_ADDRESS_PARM1", 1, 0, false, nullptr},
    {E3151_RECEIVED_SET_CONTROL1, "E3151_RECEIVED_SET_CONTROL1", 5, E3151_RECEIVED_SET_CONTROL1_PARM1, false,
     nullptr},
    {E3151_RECEIVED_SET_CONTROL1_PARM1, "E3151_RECEIVED_SET_CONTROL1_PARM1", 6, E3151_RECEIVED_SET_CONTROL1_PARM2,
     true, "third"},
    {E3151_RECEIVED_SET_CONTROL1_PARM2, "E3151_RECEIVED_SET_CONTROL1_PARM2", 7, 0, false, nullptr},
    {E3151_RECEIVED_SET_CONTROL2, "E3151_RECEIVED_SET_CONTROL2", 8, E3151_RECEIVED_SET_CONTROL2_PARM1, false,
     nullptr},
    {E3151_RECEIVED_SET_CONTROL2_PARM1, "E3151_RECEIVED_SET_CONTROL2_PARM1", 9, E3151_RECEIVED_SET_CONTROL2_PARM2,
     true, "third"},
    {E3151_RECEIVED_SET_CONTROL2_PARM2, "E3151_RECEIVED_SET_CONTROL2_PARM2", 10, 0, false, nullptr},
    {E3151_RECEIVED_SET_CONTROL3, "E3151_RECEIVED_SET_CONTROL3", 11, E3151_RECEIVED_SET_CONTROL3_PARM1, false,
     nullptr},
    {E3151_RECEIVED_SET_CONTROL3_PARM1, "E3151_RECEIVED_SET_CONTROL3_PARM1", 12, E3151_RECEIVED_SET_CONTROL3_PARM2,
     true, "third"},
    {E3151_RECEIVED_SET_CONTROL3_PARM2, "E3151_RECEIVED_SET_CONTROL3_PARM2", 13, 0, false, nullptr},
    {E3151_RECEIVED_SET_CONTROL4, "E3151_RECEIVED_SET_CONTROL4", 14, E3151_RECEIVED_SET_CONTROL4_PARM1, true,
     "second"},
    {E3151_RECEIVED_SET_CONTROL4_PARM1, "E3151_RECEIVED_SET_CONTROL4_PARM1", 15, 0, false, nullptr},
    {E3151_RECEIVED_SET_CONTROL5, "E3151_RECEIVED_SET_CONTROL5", 16, E3151_RECEIVED_SET_CONTROL5_PARM1, false,
     nullptr},
    {E3151_RECEIVED_SET_CONTROL5_PARM1, "E3151_RECEIVED_SET_CONTROL5_PARM1", 17, E3151_RECEIVED_SET_CONTROL5_PARM2,
     false, nullptr},
    {E3151_RECEIVED_SET_CONTROL5_PARM2, "E3151_RECEIVED_SET_CONTROL5_PARM2", 18, E3151_RECEIVED_SET_CONTROL5_PARM3,
     false, nullptr},
    {E3151_RECEIVED_SET_CONTROL5_PARM3, "E3151_RECEIVED_SET_CONTROL5_PARM3", 19, E3151_RECEIVED_SET_CONTROL5_PARM4,
     true, "fifth"},
    {E3151_RECEIVED_SET_CONTROL5_PARM4, "E3151_RECEIVED_SET_CONTROL5_PARM4", 20, 0, false, nullptr},
    {E3151_RECEIVED_SET_CONTROL6, "E3151_RECEIVED_SET_CONTROL6", 21, E3151_RECEIVED_SET_CONTROL6_PARM1, false,
     nullptr},
    {E3151_RECEIVED_SET_CONTROL6_PARM1, "E3151_RECEIVED_SET_CONTROL6_PARM1", 22, E3151_RECEIVED_SET_CONTROL6_PARM2,
     false, nullptr},
    {E3151_RECEIVED_SET_CONTROL6_PARM2, "E3151_RECEIVED_SET_CONTROL6_PARM2", 23, E3151_RECEIVED_SET_CONTROL6_PARM3,
     false, nullptr},
    {E3151_RECEIVED_SET_CONTROL6_PARM3, "E3151_RECEIVED_SET_CONTROL6_PARM3", 24, E3151_RECEIVED_SET_CONTROL6_PARM4,
     true, "fifth"},
    {E3151_RECEIVED_SET_CONTROL6_PARM4, "E3151_RECEIVED_SET_CONTROL6_PARM4", 25, 0, false, nullptr},
    {E3151_RECEIVED_SET_CONTROL7, "E3151_RECEIVED_SET_CONTROL7", 26, E3151_RECEIVED_SET_CONTROL7_PARM1, false,
     nullptr},
    {E3151_RECEIVED_SET_CONTROL7_PARM1, "E3151_RECEIVED_SET_CONTROL7_PARM1", 27, E3151_RECEIVED_SET_CONTROL7_PARM2,
     false, nullptr},
    {E3151_RECEIVED_SET_CONTROL7_PARM2, "E3151_RECEIVED_SET_CONTROL7_PARM2", 28, E3151_RECEIVED_SET_CONTROL7_PARM3,
     true, "fourth"},
    {E3151_RECEIVED_SET_CONTROL7_PARM3, "E3151_RECEIVED_SET_CONTROL7_PARM3", 29, 0, false, nullptr},
    {E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY, "E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY", 0,
     E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY_PARM1, true, nullptr},
    {E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY_PARM1, "E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY_PARM1", 4, 0, false,
     nullptr},
};

// Returns null for a state that is not in the table. Process relies on this to tell parameter
// states from the ones that go to ProcessSecondLevel.
const ParmState* FindParmState(int state)
{
    for (const ParmState& p : kParmStates)
        if (p.state == state)
            return &p;
    return nullptr;
}

// The set-control handler whose deciding byte sits in the slot.
int ControlNumber(int slot)
{
    // Only asked about slots of deciding rows that have a missing text: 6, 9, 12, 14, 19, 24 and
    // 28. The default therefore stands for slot 28, and a new deciding control row needs its own
    // case.
    switch (slot) {
    case 6: return 1;
    case 9: return 2;
    case 12: return 3;
    case 14: return 4;
    case 19: return 5;
    case 24: return 6;
    default: return 7;
    }
}

bool Announces(uint8_t byte)
{
    // For example 'L' (0x4C) has bit 0x40 set and 0x80 clear, so one more byte follows; '.' (0x2E)
    // lacks 0x40 and 0xC1 has 0x80 set, so both end the sequence.
    return (byte & 0x40) && !(byte & 0x80);
}

} // namespace

C3151::C3151()
    : m_arrHostMessage(E3151_HOST_MESSAGE_CELLS, 0), m_pParms(new E3151PARMS), m_pAddress(new int[4]{})
{
}

C3151::~C3151()
{
    // The object owns both blocks. The address block comes from new[] and has to be released with
    // delete[].
    delete m_pParms;
    delete[] m_pAddress;
}

// The type and turnaround character are set before AttachNew because Init chooses the operating
// mode and scrolling from the type and would log an error if it were still unknown.
int C3151::Create(CEmulBase* session)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Create");
    auto* emulator = new C3151;
    switch (session->m_nProtocolSessionType) {
    case kSessionTypeEs9000:
        KVN_LOG(LOG_STATE, "Setting 3151 type to ES9000");
        emulator->Set3151Type(E3151_TYPE_ES9000);
        emulator->SetTurnaroundChar(0x0D);
        break;
    case kSessionTypeAs400:
        KVN_LOG(LOG_STATE, "Setting 3151 type to AS/400");
        emulator->Set3151Type(E3151_TYPE_AS400);
        emulator->SetTurnaroundChar(0x03);
        break;
    case kSessionType3745:
        KVN_LOG(LOG_STATE, "Setting 3151 type to 3745");
        emulator->Set3151Type(E3151_TYPE_3745);
        emulator->SetTurnaroundChar(0x13);
        break;
    case kSessionTypeUnix:
        KVN_LOG(LOG_STATE, "Setting 3151 type to UNIX");
        emulator->Set3151Type(E3151_TYPE_UNIX);
        emulator->SetTurnaroundChar(0x0D);
        break;
    default:
        // An unknown type keeps no turnaround character: replies end without one.
        KVN_LOG(LOG_ERROR, "Unknown 3151 emulation type: %d", session->m_nProtocolSessionType);
        emulator->Set3151Type(E3151_TYPE_UNKNOWN);
        break;
    }
    int result = kvn::emul::AttachNew(session, emulator, "3151 emulation ready.", "3151");
    // The new object is touched again only when attaching succeeded. The call records the starting
    // location if it differs from the initial m_iLastCursorLoc of 0.
    if (result == 0)
        emulator->UpdateCursorAddress();
    return result;
}

// Needs m_pEmul to be set already, since the session is written before the base Init runs. It then
// resets the status row, host message buffer, attribute plane, operating mode and control
// parameters.
bool C3151::Init(const char* readyText)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Init");
    m_pEmul->m_bAutoLineFeed = 0; // a carriage return never moves down a line
    CEmul2::Init(readyText);
    const int status = StatusRowStart();
    // Keeps whatever characters the status row holds after the base Init and replaces only their
    // attribute.
    for (int col = 0; col < LINE_LEN; ++col) {
        const uint32_t cell = m_pEmul->m_arrCells[static_cast<size_t>(status + col)];
        SetCell(status + col, static_cast<int>(cell & 0xFFFF), kStatusAttr);
    }
    // A cell with zero in its low 16 bits is empty, so this leaves a message of length 0 whose
    // cells already carry the status attribute. Only the first 80 of the 320 cells are prepared,
    // the same range HostMessageLength searches.
    for (int i = 0; i < E3151_HOST_MESSAGE_USED; ++i)
        m_arrHostMessage[static_cast<size_t>(i)] = static_cast<uint32_t>(kStatusAttr) << 16;
    for (uint32_t& a : m_adwAttributes)
        a = static_cast<uint32_t>(DefaultAttribute());
    switch (m_n3151Type) {
    case E3151_TYPE_3745:
        Set3151OperatingMode("BLOCK");
        break;
    case E3151_TYPE_UNIX:
        Set3151OperatingMode("ECHO");
        // Among the types handled here only UNIX turns scrolling on. For the others a location
        // past m_iScrollEnd stays where it is, within the limit MoveTo sets.
        m_bAutoScroll = 1;
        break;
    case E3151_TYPE_AS400:
    case E3151_TYPE_ES9000:
        Set3151OperatingMode("CHAR");
        break;
    default:
        KVN_LOG(LOG_ERROR, "Unknown 3151 emulation type: %d", m_n3151Type);
        break;
    }
    // Clears all slots first, so those not assigned below start at 0. That includes the optional
    // last bytes of the control sequences, slots 7, 10, 13, 15, 20, 25 and 29.
    std::memset(m_pParms->bytes, 0, sizeof m_pParms->bytes);
    Parm(5) = '@';
    Parm(8) = '(';
    Parm(9) = 'L';
    Parm(11) = '$';
    Parm(12) = 'H';
    Parm(14) = 'D';
    Parm(16) = '.';
    Parm(17) = '+';
    Parm(18) = 0x22;
    Parm(19) = 'Y';
    Parm(21) = '.';
    Parm(22) = '+';
    Parm(23) = '#';
    Parm(24) = 'Y';
    Parm(26) = ' ';
    Parm(27) = '*';
    Parm(28) = '@';
    Parm(30) = 1;
    Parm(31) = 'T';
    return true;
}

void C3151::SetType(const char* name)
{
    // A null name is treated as empty and writes nothing.
    const std::string text = name ? name : "";
    const int length = static_cast<int>(std::min<size_t>(text.size(), kTypeNameEndColumn + 1));
    // Places the last character in column 77. "UNIX" has length 4 and so fills columns 74 to 77. A
    // name over 78 characters keeps its first 78 and starts in column 0. Cells left of a shorter
    // name are not cleared.
    const int first = StatusRowStart() + kTypeNameEndColumn - length + 1;
    for (int i = 0; i < length; ++i)
        SetCell(first + i, static_cast<uint8_t>(text[static_cast<size_t>(i)]), kStatusAttr);
}

// Status row

void C3151::WriteStatus(int column, const char* text, bool typeIndependent)
{
    // On UNIX sessions only text marked as type independent reaches the row. In this file that is
    // the operating mode; the transparent, message, insert and trace fields are dropped silently.
    if (!typeIndependent && m_n3151Type == E3151_TYPE_UNIX)
        return;
    const int status = StatusRowStart();
    // Stops at the end of the row, so long text is cut there and cannot spill into other cells.
    // Nothing after the text is blanked: a caller replacing longer text has to pad with spaces.
    for (int i = 0; text[i] && column + i < LINE_LEN; ++i)
        SetCellChar(status + column + i, text[i]);
}

bool C3151::Set3151OperatingMode(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Set3151OperatingMode");
    if (!text || !*text) {
        KVN_LOG(LOG_ERROR, "Invalid operating mode string supplied to Set3151OperatingMode");
        return true;
    }
    // The first letter is the mode itself, not just a label: 'B' is what BlockAddressing and
    // UpdateCursorAddress test. Changing the wording passed in can therefore change how characters
    // are placed.
    m_chOperatingMode = text[0];
    WriteStatus(1, text, true);
    return true;
}

// Returns true for rejected text as well, as the other Set3151 text methods do, so the result does
// not tell a caller whether anything was written.
bool C3151::Set3151TransparentMode(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Set3151TransparentMode");
    if (!text || !*text) {
        KVN_LOG(LOG_ERROR, "Invalid transparent mode string supplied to Set3151TransparentMode");
        return true;
    }
    WriteStatus(7, text, false);
    return true;
}

bool C3151::Set3151Message(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Set3151Message");
    if (!text || !*text) {
        KVN_LOG(LOG_ERROR, "Invalid operator message supplied to Set3151Message");
        return true;
    }
    if (text[0] == ' ')
        KVN_LOG(LOG_STATE, "Blanking out operator message");
    else
        KVN_LOG(LOG_STATE, "Setting operator message to: %s", text);
    // The field starts at column 13 and the insert mode field at column 38, which leaves 25
    // characters; longer text runs on into the next fields.
    WriteStatus(13, text, false);
    return true;
}

bool C3151::Set3151InsertMode(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Set3151InsertMode");
    if (!text || !*text) {
        KVN_LOG(LOG_ERROR, "Invalid insert mode string supplied to Set3151InsertMode");
        return true;
    }
    WriteStatus(38, text, false);
    return true;
}

bool C3151::Set3151TraceMode(const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Set3151TraceMode");
    if (!text || !*text) {
        KVN_LOG(LOG_ERROR, "Invalid trace mode string supplied to Set3151TraceMode");
        return true;
    }
    WriteStatus(57, text, false);
    return true;
}

// Resets the attribute plane, and with it the field marks, and drops all tab stops. The screen
// cells are not touched here.
void C3151::ClearMemory()
{
    for (uint32_t& a : m_adwAttributes)
        a = static_cast<uint32_t>(DefaultAttribute());
    std::memset(m_achTabStops, 0, sizeof m_achTabStops);
}

// Locations

int C3151::GetBufferLocation() const
{
    // Turns the stored row and column into a linear position: with a LINE_LEN of 80, row 3 and
    // column 5 give 245. The result is not range checked, so DisplayCharacter tests it before
    // using it as an index.
    const int row = m_pAddress[kBufferRow];
    const int col = m_pAddress[kBufferCol];
    if (row == 0)
        return col;
    if (col == 0)
        return row * m_pEmul->m_nColCount;
    return row * LINE_LEN + col;
}

void C3151::SetBufferLocation(int location)
{
    // Anything off the screen goes to the home position. This gives the wrap in block mode: after
    // a character at 1919 the caller passes 1920 and the next one lands at 0.
    if (location < 0 || location >= E3151_SCREEN_CELLS) {
        m_pAddress[kBufferRow] = 0;
        m_pAddress[kBufferCol] = 0;
        return;
    }
    m_pAddress[kBufferRow] = location / LINE_LEN;
    m_pAddress[kBufferCol] = location % LINE_LEN;
}

bool C3151::MoveTo(int location)
{
    // The location may run onto the status row and a little past it, never
    // further: a move beyond leaves it where it was.
    if (location < 0 || location > E3151_LOCATION_MAX)
        return false;
    m_iLoc = location;
    return true;
}

int C3151::PlaneAttribute(int location) const
{
    if (location < 0 || location >= E3151_SCREEN_CELLS)
        return DefaultAttribute();
    return static_cast<int>(m_adwAttributes[location]);
}

// Off-screen positions are ignored, so callers may pass a computed location without testing it
// first.
void C3151::SetPlane(int location, uint32_t attribute)
{
    if (location >= 0 && location < E3151_SCREEN_CELLS)
        m_adwAttributes[location] = attribute;
}

void C3151::BlankPosition(int location)
{
    if (location < 0 || location >= E3151_SCREEN_CELLS)
        return;
    // Cell and plane are reset together, because DisplayCharacter takes its attribute from the
    // plane: a stale entry would colour the next character written here. Replacing the entry also
    // drops a field mark held in it.
    SetCell(location, ' ', DefaultAttribute());
    m_adwAttributes[location] = static_cast<uint32_t>(DefaultAttribute());
}

// The receive machine

int C3151::Process()
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::Process");
    // The mask keeps the byte in 0 to 255, so a byte above 0x7F cannot arrive as a negative number
    // and slip into the control character range.
    m_nChar = m_pEmul->m_nProcessChar & 0xFF;
    int ch = m_nChar;
    if (!m_bHostMessageMode && trace.Enabled(LOG_STATE)) {
        if (ch >= 0x20 && ch <= 0x7E)
            KVN_LOG(LOG_STATE, "Received host character: %c  Current cursor location: %d", ch, m_iLoc);
        else
            KVN_LOG(LOG_STATE, "Received host character: 0x%x  Current cursor location: %d", ch, m_iLoc);
    }
    // Only the local copy is changed: m_nChar keeps the original 0. The conversion comes before
    // the dispatch, so it also applies to parameter bytes and to host message text.
    if (m_n3151Type == E3151_TYPE_ES9000 && ch == 0) {
        KVN_LOG(LOG_STATE, "Converting zero to space");
        ch = ' ';
    }

    int flags = 0;
    switch (m_eReceiveState) {
    case E3151_RECEIVED_CHARACTER:
        flags = ProcessCharacter(ch);
        break;
    case E3151_RECEIVED_ESCAPE:
        flags = ProcessEscape(ch);
        break;
    case E3151_RECEIVED_WRITE_HOST_MESSAGE:
        flags = ProcessHostMessage(ch);
        break;
    case E3151_RECEIVED_WRITE_HOST_MESSAGE_ESCAPE:
        flags = ProcessHostMessageEscape(ch);
        break;
    case E3151_RECEIVED_IGNORE_TO_ESCAPE:
        // Skips the rest of a sequence without acting on it. The ESC that ends the skipping is
        // itself the start of the next sequence, hence the move to the escape state and not back
        // to plain characters.
        if (ch == kEsc) {
            KVN_LOG(LOG_STATE, "Received an Escape character, previous ESC sequence has ended.");
            m_eReceiveState = E3151_RECEIVED_ESCAPE;
        } else {
            KVN_LOG(LOG_STATE, "In the middle of an escape sequence, received character: 0x%x", ch);
        }
        break;
    case E3151_RECEIVED_LOAD_PROGRAMMABLE_FUNCTION_KEY:
        LoadFunctionKeyByte(ch);
        break;
    default:
        // The range test uses the first and last enumerators, so a new state has to be added
        // between them or it will be treated as invalid. An invalid state is reset to plain
        // characters and the current byte is dropped.
        if (m_eReceiveState < E3151_RECEIVED_CHARACTER || m_eReceiveState > E3151_RECEIVED_WRITE_HOST_MESSAGE_ESCAPE) {
            KVN_LOG(LOG_ERROR, "Invalid 3151 context state: %i", m_eReceiveState);
            m_eReceiveState = E3151_RECEIVED_CHARACTER;
        } else if (FindParmState(m_eReceiveState)) {
            flags = ProcessParameter(ch);
        } else {
            flags = ProcessSecondLevel(m_eReceiveState, ch);
        }
        break;
    }

    // Repeats the scroll test for handlers that move the location without testing it themselves.
    // It must come before the next line, so that the session's cursor gets the location as it
    // stands after scrolling.
    if (m_iLoc > m_iScrollEnd && m_bAutoScroll)
        ScrollUp(DefaultAttribute());
    m_pEmul->m_iCursor = m_iLoc;
    return flags;
}

int C3151::ProcessCharacter(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ProcessCharacter");
    // Logs control characters by name before they are handled. The ones without a case below, DEL
    // included, have no other effect and return 0.
    if (ch < 0x20 || ch == 0x7F) {
        if (trace.Enabled(LOG_STATE))
            KVN_LOG(LOG_STATE, "Received ASCII_%s", ch == 0x7F ? "DEL" : kControlNames[ch]);
    }
    switch (ch) {
    case 0x07:
        m_pEmul->m_bBell = 1;
        return EMUL_PROCESS_CURSOR;
    case 0x08:
        // Backspace at the top left position wraps to the end of the scroll area.
        m_iLoc = m_iLoc == 0 ? m_iScrollEnd : m_iLoc - 1;
        return EMUL_PROCESS_CURSOR2;
    case 0x09:
        ForwardTab();
        return EMUL_PROCESS_CURSOR2;
    case 0x0A:
    case 0x0C:
        // With scrolling on, a line feed that would pass m_iScrollEnd adds a full row directly,
        // without MoveTo and its limit, and leaves it to ScrollUp to deal with the excess. The
        // text line is closed as well, which the session learns from EMUL_PROCESS_LINE.
        if (m_iLoc + LINE_LEN > m_iScrollEnd && m_bAutoScroll) {
            m_iLoc += LINE_LEN;
            ScrollUp(DefaultAttribute());
            NewLine();
            return EMUL_PROCESS_CURSOR2 | EMUL_PROCESS_SCREEN | EMUL_PROCESS_LINE;
        }
        // Keeps the column, since exactly one row is added. MoveTo refuses a target above 2080, in
        // which case the location stays unchanged.
        MoveTo(m_iLoc + LINE_LEN);
        return EMUL_PROCESS_CURSOR2;
    case 0x0B:
        if (m_iLoc < LINE_LEN)
            m_iLoc = E3151_SCREEN_CELLS;
        else
            m_iLoc -= LINE_LEN;
        return EMUL_PROCESS_CURSOR2;
    case 0x0D: {
        const bool lineFeed = CarriageReturn();
        int flags = EMUL_PROCESS_SCREEN;
        // Scrolling is settled before the text line is closed. The line flag is added only if
        // CarriageReturn asked for it.
        if (m_iLoc > m_iScrollEnd && m_bAutoScroll)
            ScrollUp(DefaultAttribute());
        if (lineFeed) {
            NewLine();
            flags |= EMUL_PROCESS_LINE;
        }
        return flags;
    }
    case kEsc:
        m_eReceiveState = E3151_RECEIVED_ESCAPE;
        return 0;
    default:
        break;
    }
    if (ch >= 0x20 && ch <= 0x7E)
        return DisplayCharacter(ch);
    if (ch > 0x7F)
        KVN_LOG(LOG_STATE, "Received non-displayable character: 0x%x from host", ch);
    return 0;
}

// Block mode with buffer addressing writes at the buffer address and leaves m_iLoc alone;
// otherwise the character goes to m_iLoc, which then advances. In both cases the attribute comes
// from the private plane and the character is added to the session's text line.
int C3151::DisplayCharacter(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::DisplayCharacter");
    if (BlockAddressing()) {
        const int at = GetBufferLocation();
        if (at >= 0 && at < E3151_SCREEN_CELLS) {
            uint32_t active = static_cast<uint32_t>(DefaultAttribute());
            // Bit 0x4000 marks the start of a field. Writing over a mark removes that field, so
            // its cells have to join the field before it. With marks at 100, 160 and 200, a
            // character at 160 gives entries 160 to 199 the attribute of 100 without the mark bit.
            // If no mark precedes it, they get the default attribute.
            if (m_adwAttributes[at] & 0x4000) {
                KVN_LOG(LOG_STATE, "Clearing field start attribute: 0x%x at location: %d", m_adwAttributes[at], at);
                m_adwAttributes[at] = active;
                for (int p = at - 1; p >= 0; --p) {
                    if (m_adwAttributes[p] & 0x4000) {
                        KVN_LOG(LOG_STATE, "Found previous field start attribute: 0x%x at location: %d",
                                m_adwAttributes[p], p);
                        // The mark bit is stripped because the value is copied to a whole run of
                        // cells; otherwise each of them would become a field start.
                        active = m_adwAttributes[p] & ~0x4000u;
                        break;
                    }
                }
                KVN_LOG(LOG_STATE, "Setting active attribute to: 0x%x", active);
                for (int p = at; p < E3151_SCREEN_CELLS; ++p) {
                    // The next field's mark ends the run, and that field keeps its attributes. The
                    // fill goes to the end of the screen if there is none.
                    if (p > at && (m_adwAttributes[p] & 0x4000)) {
                        KVN_LOG(LOG_STATE, "Encountered new field start attribute: 0x%x at location: %d",
                                m_adwAttributes[p], p);
                        break;
                    }
                    m_adwAttributes[p] = active;
                }
            }
            KVN_LOG(LOG_STATE, "About to display character: %c at location: %d with attribute: 0x%x", ch, at,
                    m_adwAttributes[at]);
            SetCell(at, ch, static_cast<int>(m_adwAttributes[at]));
        }
        SetBufferLocation(at + 1);
    } else {
        // Past the screen nothing is drawn, but the location still advances, up to the limit in
        // MoveTo.
        if (m_iLoc >= 0 && m_iLoc < E3151_SCREEN_CELLS)
            SetCell(m_iLoc, ch, static_cast<int>(m_adwAttributes[m_iLoc]));
        MoveTo(m_iLoc + 1);
        if (m_iLoc > m_iScrollEnd && m_bAutoScroll)
            ScrollUp(DefaultAttribute());
    }
    return EMUL_PROCESS_SCREEN | AppendLineText(ch);
}

int C3151::AppendLineText(int ch)
{
    // Restarts the text line if the column is out of range, which protects the index used just
    // below.
    if (m_iLineCol < 0 || m_iLineCol > kLineTextLimit)
        m_iLineCol = 0;
    m_pEmul->fe.cLastLine[m_iLineCol] = static_cast<char>(ch);
    ++m_iLineCol;
    // Terminated after each character, so cLastLine is a valid string at any moment. The 82nd
    // character goes to index 81 and raises the column to 82, which closes the line and reports
    // it.
    m_pEmul->fe.cLastLine[m_iLineCol] = '\0';
    if (m_iLineCol > kLineTextLimit) {
        NewLine();
        return EMUL_PROCESS_LINE;
    }
    return 0;
}

// Host message

int C3151::HostMessageLength() const
{
    // The length is not stored anywhere: it is the number of cells before the first one with a
    // zero character. This works because only bytes from 0x20 to 0x7E are stored, one after the
    // other, and WriteHostMessage zeroes them again.
    int length = 0;
    while (length < E3151_HOST_MESSAGE_USED && (m_arrHostMessage[static_cast<size_t>(length)] & 0xFFFF) != 0)
        ++length;
    return length;
}

int C3151::ProcessHostMessage(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ProcessHostMessage");
    const int length = HostMessageLength();
    KVN_LOG(LOG_STATE, "Current host message length: %d", length);
    // With all 80 cells taken, the arriving byte is not stored; it only causes the message to be
    // shown and ends the state.
    if (length >= E3151_HOST_MESSAGE_USED) {
        WriteHostMessage(length);
        m_eReceiveState = E3151_RECEIVED_CHARACTER;
        return EMUL_PROCESS_SCREEN;
    }
    if (ch == kEsc) {
        m_eReceiveState = E3151_RECEIVED_WRITE_HOST_MESSAGE_ESCAPE;
        return 0;
    }
    if (ch >= 0x20 && ch <= 0x7E) {
        uint32_t& cell = m_arrHostMessage[static_cast<size_t>(length)];
        // Replaces the character and keeps the attribute already waiting in the upper half of the
        // cell.
        cell = (cell & 0xFFFF0000u) | static_cast<uint32_t>(ch);
        return 0;
    }
    // A control character or a byte above 0x7E ends the message. It is used up here and is not
    // passed on to ProcessCharacter.
    KVN_LOG(LOG_STATE, "Encountered invalid host message character: 0x%x", ch);
    WriteHostMessage(length);
    m_eReceiveState = E3151_RECEIVED_CHARACTER;
    return EMUL_PROCESS_SCREEN;
}

int C3151::ProcessHostMessageEscape(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ProcessHostMessageEscape");
    const int length = HostMessageLength();
    KVN_LOG(LOG_STATE, "Current host message length: %d, m_iLoc: %d", length, m_iLoc);
    // ESC 4 changes the attribute inside a message. The message is neither shown nor cleared here,
    // so the cells collected so far survive. Any other byte after the ESC shows the message and
    // ends it.
    if (ch == '4') {
        m_eReceiveState = E3151_RECEIVED_SET_CHARACTER_ATTRIBUTE;
        return 0;
    }
    if (ch == '=')
        KVN_LOG(LOG_STATE, "Encountered terminating ESC= sequence");
    else
        KVN_LOG(LOG_STATE, "Encountered invalid terminating host message character: 0x%x", ch);
    WriteHostMessage(length);
    m_eReceiveState = E3151_RECEIVED_CHARACTER;
    return EMUL_PROCESS_SCREEN;
}

bool C3151::WriteHostMessage(int count)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::WriteHostMessage");
    const bool es9000 = m_n3151Type == E3151_TYPE_ES9000;
    // ES9000 messages start in column 0 and may fill columns 0 to 62, ending just before the
    // cursor position at 63. Other types use columns 13 to 37, ending before the insert mode field
    // at 38.
    const int shown = std::min(count, es9000 ? 63 : 25);
    const int first = StatusRowStart() + (es9000 ? 0 : 13);
    std::string text;
    for (int i = 0; i < shown; ++i) {
        const uint32_t cell = m_arrHostMessage[static_cast<size_t>(i)];
        SetCell(first + i, static_cast<int>(cell & 0xFFFF), static_cast<int>(cell >> 16));
        text += static_cast<char>(cell & 0xFF);
    }
    KVN_LOG(LOG_STATE, "Writing host message: %s", kvn::EscapeForLog(text).c_str());
    // Clears all counted cells, not just the shown ones. Of a 70 character message on an AS/400
    // session, 25 are displayed and all 70 removed; a remainder would spoil the length of the next
    // message.
    for (int i = 0; i < count && i < E3151_HOST_MESSAGE_CELLS; ++i)
        m_arrHostMessage[static_cast<size_t>(i)] = static_cast<uint32_t>(kStatusAttr) << 16;
    m_bHostMessageMode = 0;
    return true;
}

// Parameter states

int C3151::ProcessParameter(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "C3151::ProcessParameter");
    // The pointer is used without a null test, so this may run only in a state found in
    // kParmStates. Process checks that before calling.
    const ParmState& p = *FindParmState(m_eReceiveState);
    // Stored before the decision below, so the handler finds the final byte in its slot too.
    Parm(p.slot) = static_cast<uint8_t>(ch);
    if (trace.Enabled(LOG_STATE)) {
        if (p.state == E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY || p.state == E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY_PARM1)
            KVN_LOG(LOG_STATE, "Inside %s, received: 0x%x", p.name, ch);
        else
            KVN_LOG(LOG_STATE, "Inside %s, received: %c", p.name, ch);
    }
    int next = p.next;
    // For the first control sequence, 'L' as second byte leads to a wait for a third, while '.'
    // completes it at once. In the second case slot 7 is not written and still holds its earlier
    // value.
    if (p.decides && !Announces(static_cast<uint8_t>(ch))) {
        next = 0;
        if (p.missing)
            KVN_LOG(LOG_STATE, "Calling SetControl%d because there's no %s parameter", ControlNumber(p.slot),
                    p.missing);
        else
            KVN_LOG(LOG_STATE, "Calling SetDefaultFunctionKey because there's no second function key parameter");
    }
    if (next != 0) {
        m_eReceiveState = next;
        return 0;
    }
    // The state is reset before the handler runs, so that the next host byte is treated as plain
    // data unless the handler chooses another state.
    m_eReceiveState = E3151_RECEIVED_CHARACTER;
    // Selected by the state that took the last byte. Sequences with an optional byte therefore
    // have two cases, one for the short and one for the long form. The address handlers report a
    // cursor change, the control handlers report nothing.
    switch (p.state) {
    case E3151_RECEIVED_EXTENDED_SET_BUFFER_ADDRESS_PARM3:
        ExtendedSetBufferAddress();
        return EMUL_PROCESS_CURSOR2;
    case E3151_RECEIVED_EXTENDED_SET_CURSOR_ADDRESS_PARM3:
        ExtendedSetCursorAddress();
        return EMUL_PROCESS_CURSOR2;
    case E3151_RECEIVED_SET_BUFFER_ADDRESS_PARM1:
        SetBufferAddress();
        return EMUL_PROCESS_CURSOR2;
    case E3151_RECEIVED_SET_CURSOR_ADDRESS_PARM1:
        SetCursorAddress();
        return EMUL_PROCESS_CURSOR2;
    case E3151_RECEIVED_SET_CONTROL1_PARM1:
    case E3151_RECEIVED_SET_CONTROL1_PARM2:
        SetControl1();
        return 0;
    case E3151_RECEIVED_SET_CONTROL2_PARM1:
    case E3151_RECEIVED_SET_CONTROL2_PARM2:
        SetControl2();
        return 0;
    case E3151_RECEIVED_SET_CONTROL3_PARM1:
    case E3151_RECEIVED_SET_CONTROL3_PARM2:
        SetControl3();
        return 0;
    case E3151_RECEIVED_SET_CONTROL4:
    case E3151_RECEIVED_SET_CONTROL4_PARM1:
        SetControl4();
        return 0;
    case E3151_RECEIVED_SET_CONTROL5_PARM3:
    case E3151_RECEIVED_SET_CONTROL5_PARM4:
        SetControl5();
        return 0;
    case E3151_RECEIVED_SET_CONTROL6_PARM3:
    case E3151_RECEIVED_SET_CONTROL6_PARM4:
        SetControl6();
        return 0;
    case E3151_RECEIVED_SET_CONTROL7_PARM2:
    case E3151_RECEIVED_SET_CONTROL7_PARM3:
        SetControl7();
        return 0;
    case E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY:
    case E3151_RECEIVED_SET_DEFAULT_FUNCTION_KEY_PARM1:
        SetDefaultFunctionKey();
        return 0;
    default:
        return 0;
    }
}

// Cursor hooks and the memory report

bool C3151::UpdateCursorAddress()
{
    if (m_iLoc == m_iLastCursorLoc)
        return false;
    // Noted before the mode is examined, so a location counts as seen and returns false next time
    // even when the address is left alone below.
    m_iLastCursorLoc = m_iLoc;
    const int row = m_iLoc / LINE_LEN;
    const int col = m_iLoc % LINE_LEN;
    if (m_bBufferAddressing == 1) {
        // In block mode the buffer address is advanced by DisplayCharacter through
        // SetBufferLocation. Copying m_iLoc over it would lose the place where the host is
        // writing.
        if (m_chOperatingMode == 'B')
            return true;
        m_pAddress[kBufferRow] = row;
        m_pAddress[kBufferCol] = col;
    } else {
        m_pAddress[kCursorRow] = row;
        m_pAddress[kCursorCol] = col;
    }
    return true;
}

bool C3151::ShowCursorPosition()
{
    const bool buffer = m_bBufferAddressing == 1;
    // Addresses are kept from 0 and shown from 1: row 3 and column 5 appear as (004,006).
    const int row = (buffer ? m_pAddress[kBufferRow] : m_pAddress[kCursorRow]) + 1;
    const int col = (buffer ? m_pAddress[kBufferCol] : m_pAddress[kCursorCol]) + 1;
    char text[16];
    // The remainder keeps both numbers to two digits, so the text has the 9 characters that the
    // loop below copies to columns 63 to 71.
    std::snprintf(text, sizeof text, "(0%02d,0%02d)", row % 100, col % 100);
    const int status = StatusRowStart();
    for (int i = 0; i < 9; ++i)
        SetCellChar(status + 63 + i, text[i]);
    return true;
}

int C3151::ReportMemory(int marker)
{
    // Without the service object nothing is reported, not even the base class part.
    if (!g_pEmulOs)
        return 0;
    CEmul2::ReportMemory(marker);
    const std::string label = m_pEmul->m_strSessionName + " C3151";
    // sizeof covers the members held inside the object, including the attribute plane and keyed
    // data. The message cells, parameter bytes and addresses are separate allocations and are
    // reported on their own below.
    g_pEmulOs->ReportMemory(label.c_str(), marker, this, sizeof(C3151));
    g_pEmulOs->ReportMemory((label + "HostMessage Area").c_str(), marker, m_arrHostMessage.data(),
                            m_arrHostMessage.size() * 4);
    g_pEmulOs->ReportMemory((label + "E3151PARMS").c_str(), marker, m_pParms, E3151PARMS_SIZE);
    g_pEmulOs->ReportMemory((label + "E3151PARMS").c_str(), marker, m_pAddress, 4 * sizeof(int));
    return 0;
}
