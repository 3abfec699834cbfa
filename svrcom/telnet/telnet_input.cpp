/*
 * Turns the raw bytes of a telnet terminal, one at a time, into units for a sink: keys, escape
 * sequences, option commands, prompts and the logon. Feed runs each byte through
 * ProcessCurrentCharacter, where m_nInputState decides its meaning, so a sequence may be split
 * over several reads. Before the logon PromptByte gathers the user id, then the password;
 * LogonAccepted or LogonRefused settles what follows. m_lock guards the state, the user id and the
 * logon flags but not the text buffers, so Feed, Snapshot and Restore must not overlap. When a
 * burst ends in ESC ESC, EndOfBurst delivers the double escape.
 */
#include "svrcom/telnet/telnet_input.h"

#include "acp/acp_ids.h"
#include "emul2/emul_keys.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/secret_wipe.h"

#include <cstdio>

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr uint8_t kESC = 0x1B;
constexpr uint8_t kBS = 0x08;
constexpr uint8_t kDEL = 0x7F;
// PF keys are sent as this base plus their number: PF1 is 0xE001, PF20 is 0xE014.
constexpr uint32_t kPfBase = 0xE000;

std::string ForLog(uint8_t byte)
{
    return kvn::emul::KeyForLog(byte);
}

} // namespace

CTelnetInput::CTelnetInput(ITelnetInputSink& sink) : m_sink(sink) {}

int CTelnetInput::GetState() const
{
    std::lock_guard guard(m_lock);
    return m_nInputState;
}

// True only after ESC ESC, the one state whose meaning depends on whether another byte follows at
// once. A lone ESC or CR simply stays pending until the next byte.
bool CTelnetInput::AwaitsMore() const
{
    return GetState() == TELNET_STATE_ESC_ESC;
}

// For the reader to call once nothing more has followed. It does nothing unless ESC ESC is
// pending, so calling it after every burst is harmless.
void CTelnetInput::EndOfBurst()
{
    if (!AwaitsMore())
        return;
    SetState(TELNET_STATE_NORMAL);
    Post(ACP_TOTELNETCLI_DOUBLEESCAPE);
}

bool CTelnetInput::IsLoggedOn() const
{
    std::lock_guard guard(m_lock);
    return m_bLoggedOn;
}

std::string CTelnetInput::GetUserId() const
{
    std::lock_guard guard(m_lock);
    return m_strUserId;
}

// Moves only a terminal that stands at a prompt to normal input. In any other state just the flag
// changes, and LogonState picks it up when the running command ends.
void CTelnetInput::LogonAccepted()
{
    std::lock_guard guard(m_lock);
    m_bLoggedOn = true;
    // A command begun meanwhile (a window size on its way) ends first and
    // then finds the input logged on; its bytes are never keys.
    if (m_nInputState == TELNET_STATE_USERID || m_nInputState == TELNET_STATE_PASSWORD)
        m_nInputState = TELNET_STATE_NORMAL;
}

void CTelnetInput::LogonRefused()
{
    std::lock_guard guard(m_lock);
    m_bLoggedOn = false;
    // The user id and the password flag must both go: PromptByte ignores every byte at a prompt
    // whose string still counts as taken, so the next attempt could not be typed.
    m_strUserId.clear();
    m_bPasswordTaken = false;
    m_nInputState = TELNET_STATE_USERID;
}

// Copies what another input machine needs to go on in the middle of a sequence. Pending echo is
// not part of it, so take the snapshot between calls of Feed, which flushes the echo at its end.
CTelnetInput::State CTelnetInput::Snapshot() const
{
    State state;
    {
        std::lock_guard guard(m_lock);
        state.inputState = m_nInputState;
        state.loggedOn = m_bLoggedOn;
        state.userId = m_strUserId;
        state.passwordTaken = m_bPasswordTaken;
    }
    // What is typed at the password prompt is the password: it stays here.
    const bool atPassword = !state.loggedOn && !state.userId.empty();
    // A half-typed user id is carried over, and so is the buffer once logged on. Between the user
    // id and the logon answer the field stays empty.
    if (!atPassword)
        state.input = m_szInput;
    state.subneg = m_subneg;
    state.decDigits = m_decDigits;
    return state;
}

// Takes over a snapshot, cutting each string to the limits that PromptByte and Append keep, so an
// overlong state cannot break them. Echo still waiting here belongs to the earlier input and is
// dropped.
void CTelnetInput::Restore(const State& state)
{
    {
        std::lock_guard guard(m_lock);
        m_nInputState = state.inputState;
        m_bLoggedOn = state.loggedOn;
        m_strUserId = state.userId.substr(0, kMaxIdLength);
        m_bPasswordTaken = state.passwordTaken;
    }
    m_szInput = state.input.substr(0, kInputSize - 1);
    m_subneg = state.subneg.substr(0, kInputSize - 1);
    m_decDigits = state.decDigits;
    m_echo.clear();
}

void CTelnetInput::SetState(int state)
{
    std::lock_guard guard(m_lock);
    m_nInputState = state;
}

// The state to return to when a telnet command ends, derived from the logon rather than
// remembered. A command begun at the password prompt thus ends in normal input if the logon was
// accepted meanwhile. It takes no lock itself: callers hold m_lock and store the result under the
// same guard.
int CTelnetInput::LogonState() const
{
    // Logged on only by the logon answer, never because both strings are
    // filled while the answer is still pending.
    if (m_bLoggedOn)
        return TELNET_STATE_NORMAL;
    return m_strUserId.empty() ? TELNET_STATE_USERID : TELNET_STATE_PASSWORD;
}

// Sends waiting echo ahead of the unit, so the terminal sees things in typed order: for "ab" and
// CR in one read, the echo "ab" goes out before the password prompt.
void CTelnetInput::Post(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text)
{
    FlushEcho();
    m_sink.PostUnit(id, wParam, lParam, text);
}

void CTelnetInput::FlushEcho()
{
    if (m_echo.empty())
        return;
    std::string echo;
    // The member is emptied before the sink is called, so the same echo cannot be sent twice.
    echo.swap(m_echo);
    m_sink.PostUnit(ACP_TOTELNETCLI_SENDSTRING, 0, 0, echo);
}

// Echo is gathered over the whole read and leaves as one string at the end, unless a posted unit
// forces it out earlier.
void CTelnetInput::Feed(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        ProcessCurrentCharacter(bytes[i], count);
    FlushEcho();
}

void CTelnetInput::Append(uint8_t byte)
{
    // Bytes beyond kInputSize - 1 are dropped without notice; the caller can tell only from the
    // unchanged size.
    if (m_szInput.size() < kInputSize - 1)
        m_szInput.push_back(static_cast<char>(byte));
}

// Handles one byte at either prompt, which share m_szInput. A telnet command may interrupt the
// typing: the buffer stays as it is, and LogonState leads back to the same prompt.
void CTelnetInput::PromptByte(uint8_t byte, bool userId)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetInput::PromptByte");
    {
        std::lock_guard guard(m_lock);
        // Ignored while the prompt's string is already taken (the logon
        // answer is pending).
        if (userId ? !m_strUserId.empty() : m_bPasswordTaken)
            return;
    }
    if (byte == kCR) {
        // Both the user id and the password are cut to kMaxIdLength here, although the buffer may
        // hold more.
        std::string taken = m_szInput.substr(0, kMaxIdLength);
        // What was typed (a password at its prompt) leaves no copy behind.
        kvn::WipeSecret(m_szInput);
        const std::string address = m_sink.Address();
        if (userId) {
            if (taken.empty()) {
                // A stranger's CR at the prompt: through the strangers'
                // budget, or a flood of them rolls the log's history away.
                KVN_LOG_STRANGER(address, LOG_TRACE, "No User ID was supplied for Telnet client at address: %s",
                                 address.c_str());
                // The state stays at the user id prompt, so the terminal simply types again after
                // the message and the new prompt.
                Post(ACP_TOTELNETCLI_SENDSTRING, 0, 0, "\n\rAn Korvane ID must be specified.");
                Post(ACP_TOTELNETCLI_SENDUSERIDPROMPT);
                return;
            }
            KVN_LOG(LOG_TRACE, "Received userid: %s from Telnet client at address: %s", taken.c_str(),
                    address.c_str());
            {
                // User id and state change under one guard, so another thread never sees the new
                // id together with the old prompt.
                std::lock_guard guard(m_lock);
                m_strUserId = taken;
                m_nInputState = TELNET_STATE_PASSWORD;
            }
            Post(ACP_TOTELNETCLI_SENDPASSWORDPROMPT);
            return;
        }
        const std::string user = GetUserId();
        if (taken.empty()) {
            KVN_LOG(LOG_TRACE, "No password was supplied for Telnet user: %s", user.c_str());
            Post(ACP_TOTELNETCLI_SENDSTRING, 0, 0, "\n\rA password for " + user + " must be specified.");
            Post(ACP_TOTELNETCLI_SENDPASSWORDPROMPT);
            return;
        }
        KVN_LOG(LOG_TRACE, "Received password from Telnet user: %s", user.c_str());
        {
            std::lock_guard guard(m_lock);
            // The state remains TELNET_STATE_PASSWORD while the answer is pending; this flag is
            // what makes further bytes at the prompt ignored.
            m_bPasswordTaken = true;
        }
        // PostLogin does not pass through Post, so the echo has to be flushed by hand to keep the
        // order.
        FlushEcho();
        m_sink.PostLogin(user, taken);
        kvn::WipeSecret(taken);
        return;
    }
    if (byte == TELNET_IAC) {
        KVN_LOG(LOG_TRACE, "Received Telnet IAC character");
        SetState(TELNET_STATE_IAC);
        return;
    }
    // The LF or NUL a client sends after CR adds nothing; a blank has no
    // place in a user id (a password keeps it).
    if (byte == kLF || byte == 0 || (userId && byte == ' '))
        return;
    if (byte == kBS || byte == kDEL) {
        if (!m_szInput.empty()) {
            m_szInput.pop_back();
            // Steps back, overwrites the character with a blank and steps back again. At the
            // password prompt nothing was shown, so nothing is erased; on an empty buffer the
            // prompt itself stays untouched.
            if (userId)
                m_echo += "\b \b";
        }
        return;
    }
    // The size before and after tells whether Append took the byte. A character dropped from a
    // full buffer is not echoed, so the screen shows just what was kept.
    const size_t before = m_szInput.size();
    Append(byte);
    // The user id is echoed; the password never is. A control byte (the ESC
    // of a cursor key) is taken but not echoed: the terminal would act on it.
    if (userId && m_szInput.size() > before && byte >= 0x20 && byte != kDEL && (byte < 0x80 || byte > 0x9F))
        m_echo.push_back(static_cast<char>(byte));
}

// The key goes straight to the sink's SendKey, not as a posted unit, hence the explicit flush.
// While the menus are displayed or no session is active, the key is dropped.
void CTelnetInput::FunctionKey(int n)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetInput::FunctionKey");
    SetState(TELNET_STATE_NORMAL);
    if (!m_sink.IsCuaDisplayed() && m_sink.IsSessionActive()) {
        KVN_LOG(LOG_TRACE, "Received PF%d", n);
        FlushEcho();
        m_sink.SendKey(kPfBase + static_cast<uint32_t>(n));
    }
}

// Decides what the byte after an ESC means: a PF key, the start of a longer sequence, or a single
// unit. The state is set before anything is posted.
void CTelnetInput::AfterEscape(uint8_t byte, size_t /*readSize*/)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetInput::AfterEscape");
    // The position gives the PF number, counted from 1: '1' is PF1, '0' PF10, '-' PF11, '=' PF12,
    // '!' PF13 and '*' PF20.
    static const char kPfSigns[] = "1234567890-=!@#$%^&*";
    for (int n = 0; n < 20; ++n) {
        if (byte == static_cast<uint8_t>(kPfSigns[n])) {
            FunctionKey(n + 1);
            return;
        }
    }
    uint8_t unit = 0;
    switch (byte) {
    case kCR:
        KVN_LOG(LOG_TRACE, "Received carriage return");
        SetState(TELNET_STATE_AFTER_CR);
        return;
    case kESC:
        // ESC ESC: the double escape, however the network split the bytes;
        // what follows at once tells a terminal's Meta key sequence apart.
        SetState(TELNET_STATE_ESC_ESC);
        return;
    // These letters become control units, the same for both cases: ESC q posts 0x15. The default
    // branch passes other bytes through unchanged, so the ESC itself is lost there.
    case 'A': case 'a': unit = 0x12; break;
    case 'Y': case 'y': unit = 0x13; break;
    case 'R': case 'r': unit = 0x14; break;
    case 'Q': case 'q': unit = 0x15; break;
    case '{': unit = 0x16; break;
    case 'P': case 'p': unit = 0x17; break;
    case 'W': case 'w': unit = 0x18; break;
    case 'T': case 't': unit = 0x19; break;
    case 'K': case 'k': unit = 0x1A; break;
    // Only the capital letter opens a sequence; ESC o falls to the default branch and posts 'o'.
    case 'O':
        SetState(TELNET_STATE_ESC_O);
        return;
    case '[':
        m_decDigits.clear();
        SetState(TELNET_STATE_ESC_BRACKET);
        return;
    case TELNET_IAC:
        SetState(TELNET_STATE_IAC);
        return;
    default:
        unit = byte;
        break;
    }
    SetState(TELNET_STATE_NORMAL);
    Post(ACP_TOTELNETCLI_SINGLEBYTE, unit);
}

// Lists the sequence so far in hex for the log: after ESC [ 1 5 it gives "1B 5B 31 35".
std::string CTelnetInput::DigitsText() const
{
    std::string text = "1B 5B";
    for (uint8_t d : m_decDigits) {
        char hex[8];
        std::snprintf(hex, sizeof hex, " %2.2X", d);
        text += hex;
    }
    return text;
}

// Continues ESC [ digit. The number is kept in the state itself, not in m_decDigits, which serves
// only the log text. A '~' posts the sequence with that state as its parameter.
void CTelnetInput::DecDigits(uint8_t byte)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetInput::DecDigits");
    const int state = GetState();
    const bool first = state == TELNET_STATE_ESC_BRACKET_1 || state == TELNET_STATE_ESC_BRACKET_2 ||
                       state == TELNET_STATE_ESC_BRACKET_3;
    if (byte == '~') {
        SetState(TELNET_STATE_NORMAL);
        Post(ACP_TOTELNETCLI_DECESCAPESEQUENCE, byte, state);
        return;
    }
    if (first && byte >= '0' && byte <= '9') {
        m_decDigits.push_back(byte);
        // Each first digit has ten states behind it, one for each second digit. For ESC [ 1 5 ~
        // the first digit gives state 8, the second 8 + 1 + 5 = 14, and '~' posts 14. A third
        // digit ends the sequence unposted.
        SetState(state + 1 + (byte - '0'));
        return;
    }
    KVN_LOG(LOG_TRACE, "Received %s after beginning of DEC escape sequence: %s", ForLog(byte).c_str(),
            DigitsText().c_str());
    SetState(TELNET_STATE_NORMAL);
}

// Handles a command that stands alone after IAC. The caller has already put the state back, so the
// next byte is ordinary input again.
void CTelnetInput::TelnetCommand(uint8_t byte)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetInput::TelnetCommand");
    switch (byte) {
    case TELNET_AYT:
        // A client's "are you there": answered on the terminal, never typed.
        KVN_LOG(LOG_TRACE, "Received Telnet AYT");
        Post(ACP_TOTELNETCLI_SENDSTRING, 0, 0, "\r\n[Yes]\r\n");
        break;
    case TELNET_NOP:
    case TELNET_DM:
    case TELNET_BRK:
    case TELNET_IP:
    case TELNET_AO:
    case TELNET_EC:
    case TELNET_EL:
    case TELNET_GA:
        // Keep-alives and the signal commands carry nothing for the host.
        KVN_LOG(LOG_TRACE, "Received Telnet command %x", byte);
        break;
    default:
        // IAC IAC is the data byte 0xFF; anything else is taken as typed.
        Post(ACP_TOTELNETCLI_SINGLEBYTE, byte);
        break;
    }
}

// Runs one byte through the state machine. The return value is always true, and readSize is only
// passed along.
bool CTelnetInput::ProcessCurrentCharacter(uint8_t byte, size_t readSize)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetInput::ProcessCurrentCharacter");
    // A byte that carries a character is logged without its value: after
    // the logon it is a key for a host session, before it part of a
    // password.
    KVN_LOG(LOG_STATE, "Received character: %s", ForLog(byte).c_str());
    // The switch works on this copy. Several cases reset the member first and then post the copy,
    // which tells the receiver which command or sequence the byte completed.
    const int state = GetState();
    switch (state) {
    case TELNET_STATE_USERID:
        PromptByte(byte, true);
        break;
    case TELNET_STATE_PASSWORD:
        PromptByte(byte, false);
        break;
    case TELNET_STATE_NORMAL:
        if (byte == TELNET_IAC) {
            KVN_LOG(LOG_TRACE, "Received Telnet IAC character");
            SetState(TELNET_STATE_IAC);
        } else if (byte == kCR) {
            KVN_LOG(LOG_TRACE, "Received carriage return");
            SetState(TELNET_STATE_AFTER_CR);
        } else if (byte == kESC) {
            KVN_LOG(LOG_TRACE, "Received single escape");
            SetState(TELNET_STATE_AFTER_ESC);
        } else {
            Post(ACP_TOTELNETCLI_SINGLEBYTE, byte);
        }
        break;
    case TELNET_STATE_AFTER_CR:
        // A CR is held until its next byte: CR LF and CR NUL each post one carriage return, never
        // two units.
        SetState(TELNET_STATE_NORMAL);
        if (byte == 0 || byte == kLF) {
            KVN_LOG(LOG_TRACE, byte == 0 ? "Received null character following carriage return"
                                         : "Received line feed following carriage return");
            Post(ACP_TOTELNETCLI_CARRIAGERETURN);
        } else {
            Post(ACP_TOTELNETCLI_SINGLEBYTE, byte);
        }
        break;
    case TELNET_STATE_AFTER_ESC:
        AfterEscape(byte, readSize);
        break;
    case TELNET_STATE_ESC_ESC:
        if (byte == '[' || byte == 'O') {
            // ESC ESC [ ... or ESC ESC O ...: Meta with a cursor or function
            // key goes to the host as it came, an escape and the sequence.
            Post(ACP_TOTELNETCLI_SINGLEBYTE, kESC);
            // AfterEscape then opens the sequence as after a single ESC. ESC ESC [ A thus posts
            // the byte 0x1B and then the sequence ending in 'A', with no double escape.
            SetState(TELNET_STATE_AFTER_ESC);
            AfterEscape(byte, readSize);
            break;
        }
        SetState(TELNET_STATE_NORMAL);
        Post(ACP_TOTELNETCLI_DOUBLEESCAPE);
        // The byte was not part of the double escape and is handled anew. The state must be normal
        // before this call, or it would recurse without end. ESC ESC ESC posts one double escape
        // and leaves a single ESC pending.
        ProcessCurrentCharacter(byte, readSize);
        break;
    case TELNET_STATE_ESC_O:
        KVN_LOG(LOG_TRACE, "Received ANSI escape sequence");
        SetState(TELNET_STATE_NORMAL);
        Post(ACP_TOTELNETCLI_ANSIESCAPESEQUENCE, byte, TELNET_STATE_ESC_O);
        break;
    case TELNET_STATE_ESC_BRACKET:
        if (byte >= '1' && byte <= '9') {
            // Entries are state numbers for '1' to '9'. The gaps after 8, 19 and 30 hold the
            // second-digit states: 9 to 18, 20 to 29 and 31 to 40. Changing the numbering means
            // changing DecDigits too.
            static const int kNext[] = {8, 19, 30, 41, 42, 43, 44, 45, 46};
            m_decDigits.assign(1, byte);
            SetState(kNext[byte - '1']);
        } else if (byte == '0') {
            KVN_LOG(LOG_TRACE, "Unknown DEC escape sequence numeric parameter: %x", byte);
            SetState(TELNET_STATE_NORMAL);
        } else {
            KVN_LOG(LOG_TRACE, "Received DEC escape sequence");
            SetState(TELNET_STATE_NORMAL);
            Post(ACP_TOTELNETCLI_DECESCAPESEQUENCE, byte, TELNET_STATE_ESC_BRACKET);
        }
        break;
    case TELNET_STATE_IAC: {
        // Zero means that no further byte is needed, so none of the states assigned below may have
        // the value 0.
        int next = 0;
        switch (byte) {
        case TELNET_SE: next = TELNET_STATE_SE; break;
        case TELNET_SB: next = TELNET_STATE_SB; break;
        case TELNET_WILL: next = TELNET_STATE_WILL; break;
        case TELNET_WONT: next = TELNET_STATE_WONT; break;
        case TELNET_DO: next = TELNET_STATE_DO; break;
        case TELNET_DONT: next = TELNET_STATE_DONT; break;
        default: break;
        }
        if (next) {
            SetState(next);
            break;
        }
        {
            std::lock_guard guard(m_lock);
            m_nInputState = LogonState();
        }
        TelnetCommand(byte);
        break;
    }
    case TELNET_STATE_SB:
        if (byte == TELOPT_TTYPE || byte == TELOPT_NAWS) {
            // Text left from an earlier subnegotiation must not run into this one.
            m_subneg.clear();
            SetState(byte == TELOPT_TTYPE ? TELNET_STATE_SB_TTYPE : TELNET_STATE_SB_NAWS);
        } else {
            {
                std::lock_guard guard(m_lock);
                m_nInputState = LogonState();
            }
            Post(ACP_TOTELNETCLI_TELNETESCAPESEQUENCE, byte, TELNET_STATE_SB);
        }
        break;
    case TELNET_STATE_SB_TTYPE:
    case TELNET_STATE_SB_NAWS:
        if (byte == TELNET_SE) {
            std::lock_guard guard(m_lock);
            m_nInputState = LogonState();
        } else if (byte == TELNET_IAC) {
            if (state == TELNET_STATE_SB_TTYPE) {
                KVN_LOG(LOG_TRACE, "Telnet client using TERMINAL_TYPE: %s", m_subneg.c_str());
            } else if (m_subneg.size() >= 2) {
                KVN_LOG(LOG_TRACE, "Telnet client using window dimensions: %d x %d",
                        static_cast<uint8_t>(m_subneg[0]), static_cast<uint8_t>(m_subneg[1]));
            }
            // IAC completes the data but not the command: the state stays until SE arrives. A
            // window size sent as 00 50 00 18 leaves 0x50 and 0x18 here, logged as 80 x 24.
            m_subneg.clear();
            Post(ACP_TOTELNETCLI_TELNETESCAPESEQUENCE, TELNET_IAC, state);
        } else if (byte != 0) {
            // NUL bytes (the IS code, the high bytes of a window size) add
            // nothing.
            if (m_subneg.size() < kInputSize - 1)
                m_subneg.push_back(static_cast<char>(byte));
        }
        break;
    case TELNET_STATE_SE:
    case TELNET_STATE_DO:
    case TELNET_STATE_DONT:
    case TELNET_STATE_WILL:
    case TELNET_STATE_WONT: {
        {
            std::lock_guard guard(m_lock);
            m_nInputState = LogonState();
        }
        Post(ACP_TOTELNETCLI_TELNETESCAPESEQUENCE, byte, state);
        break;
    }
    default:
        // Relies on the order of the state numbers: every digit state lies between
        // TELNET_STATE_ESC_BRACKET and TELNET_STATE_IAC. A new state placed there would be treated
        // as a digit.
        if (state > TELNET_STATE_ESC_BRACKET && state < TELNET_STATE_IAC) {
            DecDigits(byte);
            break;
        }
        KVN_LOG(LOG_ERROR, "Undefined Telnet client context state: %d", state);
        {
            std::lock_guard guard(m_lock);
            m_nInputState = LogonState();
        }
        break;
    }
    return true;
}

// An option not listed gives an empty string, never null, so the result can be printed directly.
const char* CTelnetInput::OptionName(uint8_t option)
{
    switch (option) {
    case TELOPT_ECHO: return "ECHO";
    case TELOPT_SGA: return "SUPPRESS_GO_AHEAD";
    case 5: return "STATUS";
    case 18: return "LOGOUT";
    case 23: return "SEND_LOCATION";
    case TELOPT_TTYPE: return "TERMINAL_TYPE";
    case 27: return "OUTPUT_MARKING";
    case TELOPT_NAWS: return "WINDOW_SIZE";
    case 32: return "TERMINAL_SPEED";
    case 33: return "REMOTE_FLOW_CONTROL";
    case TELOPT_LINEMODE: return "LINEMODE";
    case 35: return "X_DISPLAY_LOCATION";
    case 36: return "ENVIRON";
    case 37: return "AUTHENTICATION";
    case 38: return "ENCRYPT";
    case 39: return "NEW_ENVIRON";
    default: return "";
    }
}

// Builds the answer to a DO or WILL. DO 0x1F (window size) gives FF FB 1F; an option not supported
// is refused with WONT or DONT.
std::vector<uint8_t> CTelnetInput::OptionReply(uint8_t option, int state)
{
    switch (state) {
    case TELNET_STATE_DO:
        // The front end offers ECHO and SGA itself: a DO of those is the
        // client's acknowledgement and gets no answer.
        if (option == TELOPT_ECHO || option == TELOPT_SGA)
            return {};
        if (option == TELOPT_TTYPE || option == TELOPT_NAWS)
            return {TELNET_IAC, TELNET_WILL, option};
        return {TELNET_IAC, TELNET_WONT, option};
    case TELNET_STATE_WILL:
        // The front end echoes itself; a second echo would show the password.
        if (option == TELOPT_SGA || option == TELOPT_TTYPE || option == TELOPT_NAWS)
            return {TELNET_IAC, TELNET_DO, option};
        return {TELNET_IAC, TELNET_DONT, option};
    default:
        // DONT, WONT and the remaining states get an empty reply, which means that nothing is to
        // be sent.
        return {};
    }
}
