// The ESC & and ESC * sequences of the HP host stream. A parameter is an
// optional sign and digits followed by a letter: upper-case letters end a
// sequence, lower-case ones separate parameters.
#include "hp/hp.h"

#include "log/trace.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Interprets the sequences one byte per call, keeping the state between calls in members. A
// handler typically counts the byte with TakeParm, lets TakeNumber gather sign and digits, and at
// a letter copies the number, clears it with ResetNumber and acts. The returned HP_PARM_ code
// tells whether more bytes are wanted, data follows, or the sequence has ended or failed. ParmF
// and ParmJ can point m_pfnParm at a second handler that takes a counted run of data bytes.
constexpr uint8_t kRs = 0x1E;

bool IsUpper(int ch)
{
    return ch >= 'A' && ch <= 'Z';
}

int Lower(int ch)
{
    return IsUpper(ch) ? ch - 'A' + 'a' : ch;
}

} // namespace

// Sign 0 means that none was given, which ParmA reads as an absolute address. m_bNumDigits tells a
// typed 0 from no number at all.
void CHp::ResetNumber()
{
    m_nNumSign = 0;
    m_nNumValue = 0;
    m_bNumDigits = false;
}

// Returns false for anything but a sign or digit and leaves the number as it is, for the caller to
// use with the letter.
bool CHp::TakeNumber(int ch)
{
    if (ch == '+' || ch == '-') {
        m_nNumSign = ch == '+' ? 1 : -1;
        return true;
    }
    if (ch >= '0' && ch <= '9') {
        // The cap prevents overflow on long digit runs: the largest intermediate value is 100000 *
        // 10 + 9, which fits an int.
        m_nNumValue = std::min(m_nNumValue * 10 + (ch - '0'), 100000);
        m_bNumDigits = true;
        return true;
    }
    return false;
}

// Collects one byte of a sequence; HP_PARM_ERROR once the limit is passed.
int CHp::TakeParm(int ch, const char* suffix)
{
    if (m_nParmCount >= HP_PARMS_MAX) {
        KVN_TRACE(TRACE_MASK_HOST, "CHp::TakeParm");
        KVN_LOG(LOG_ERROR, "Max on HP collect%s", suffix);
        return HP_PARM_ERROR;
    }
    // The terminator can land at index HP_PARMS_MAX, so m_achParms needs one byte more than the
    // limit.
    m_achParms[m_nParmCount++] = static_cast<char>(ch);
    m_achParms[m_nParmCount] = '\0';
    return 0;
}

// ESC &a: cursor address by column, screen row or memory row.
int CHp::ParmA(int ch)
{
    if (TakeParm(ch, " EscAa") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    // On the first byte all three targets become -1, meaning not given. This relies on
    // m_nParmCount being 0 when the sequence starts.
    if (m_nParmCount == 1) {
        m_nAddrCol = m_nAddrRow = m_nAddrMemRow = -1;
    }
    if (TakeNumber(ch))
        return HP_PARM_MORE;
    const int letter = Lower(ch);
    const int row = m_iLoc / LINE_LEN;
    const int col = m_iLoc % LINE_LEN;
    const int value = m_nNumSign ? m_nNumSign * m_nNumValue : m_nNumValue;
    // A sign makes the value relative to the cursor. From column 10, +3C gives column 13, and -20C
    // gives -10, which is clamped to 0.
    const bool relative = m_nNumSign != 0;
    ResetNumber();
    switch (letter) {
    case 'c':
        m_nAddrCol = std::clamp(relative ? col + value : value, 0, LINE_LEN - 1);
        break;
    case 'y':
        m_nAddrRow = std::clamp(relative ? row + value : value, 0, HP_SCREEN_ROWS - 1);
        break;
    case 'r':
        // A relative memory row counts from the cursor's own place in memory, the window row plus
        // the screen row.
        m_nAddrMemRow = std::clamp(relative ? WindowRow() + row + value : value, 0, HP_MEMORY_ROWS - 1);
        break;
    default:
        KVN_TRACE(TRACE_MASK_HOST, "CHp::ParmA");
        KVN_LOG(LOG_ERROR, "EscAa invalid code");
        return HP_PARM_ERROR;
    }
    // Lower-case letters only store their target; the cursor moves once, at the closing letter.
    // With 80 columns, 5y10C ends at cell 5 * 80 + 10 = 410.
    if (!IsUpper(ch))
        return HP_PARM_MORE;
    int newRow = m_nAddrRow >= 0 ? m_nAddrRow : row;
    if (m_nAddrMemRow >= 0) {
        // The window moves the least that brings the row on the screen.
        const int target = m_nAddrMemRow;
        if (target < WindowRow() || target >= WindowRow() + HP_SCREEN_ROWS) {
            // The screen goes back to memory before ShowMemory redraws it from another place, or
            // its contents would be lost.
            SaveScreenToMemory(m_iScrollBegin);
            // Above the window the target becomes its top row, below it the bottom row. With 24
            // screen rows, a window at 0 and target 30, top is 30 - 24 + 1 = 7 and row 30 shows at
            // screen row 23.
            int top = target < WindowRow() ? target : target - HP_SCREEN_ROWS + 1;
            top = std::clamp(top, 0, HP_WINDOW_TOP_MAX);
            // Under memory lock m_nWindowTop stays put and only the offset from it moves, never
            // below 0.
            if (m_dwModes & HP_MODE_MEMORY_LOCK) {
                m_nWindowOffset = std::max(top - m_nWindowTop, 0);
            } else {
                m_nWindowTop = top;
            }
            ShowMemory(WindowRow(), 0);
        }
        // The clamp matters when the window could not move far enough, as under memory lock for a
        // row above m_nWindowTop.
        newRow = std::clamp(target - WindowRow(), 0, HP_SCREEN_ROWS - 1);
    }
    const int newCol = m_nAddrCol >= 0 ? m_nAddrCol : col;
    m_iLoc = newRow * LINE_LEN + newCol;
    return HP_PARM_SCREEN;
}

// ESC &d: a display enhancement from the cursor to the end of its row.
int CHp::ParmD(int ch)
{
    if (TakeParm(ch, " EscAd") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    int attribute = -1;
    switch (ch) {
    case '@': case 'P': case 'Q': case 'R': attribute = DefaultAttr(); break;
    case 'A': case 'G': attribute = 0x104; break;
    case 'B': attribute = 0x20; break;
    case 'C': attribute = 0x127; break;
    case 'D': attribute = 0x207; break;
    case 'E': attribute = 0x301; break;
    case 'F': attribute = 0x220; break;
    case 'H': case 'K': case 'M': case 'N': case 'O': attribute = 0x801; break;
    case 'I': case 'L': attribute = 0x900; break;
    case 'J': attribute = 0x61; break;
    case 'S': attribute = 0x1; break;
    default: break;
    }
    // An unknown first byte is let through and one more is awaited; a second unknown byte ends the
    // sequence with an error.
    if (attribute < 0) {
        if (m_nParmCount >= 2) {
            KVN_TRACE(TRACE_MASK_HOST, "CHp::ParmD");
            KVN_LOG(LOG_ERROR, "HP EscAd: Unexpected code");
            return HP_PARM_ERROR;
        }
        return HP_PARM_MORE;
    }
    if (m_iLoc >= 0 && m_iLoc < HP_SCREEN_CELLS) {
        // One past the row's last cell: with 80 columns, cell 410 gives 410 - 10 + 80 = 480.
        const int end = m_iLoc - m_iLoc % LINE_LEN + LINE_LEN;
        for (int p = m_iLoc; p < end; ++p) {
            // A later enhancement in the row keeps its own stretch. The cursor cell is exempt, so
            // its old enhancement can be replaced.
            if (p > m_iLoc && m_abEnhance[p])
                break;
            // The low 16 bits hold the character, which is written back unchanged with the new
            // attribute.
            const uint32_t cell = m_pEmul->m_arrCells[static_cast<size_t>(p)];
            SetCell(p, static_cast<int>(cell & 0xFFFF), attribute);
        }
        m_abEnhance[m_iLoc] = static_cast<uint8_t>(attribute & 0xFF);
    }
    return HP_PARM_SCREEN;
}

int CHp::ParmE(int)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::ParmE");
    KVN_LOG(LOG_ERROR, "HP 2394 cmd only received");
    return HP_PARM_ERROR;
}

// ESC &f: a soft key's label and string.
int CHp::ParmF(int ch)
{
    KVN_TRACE(TRACE_MASK_HOST, "CHp::ParmF");
    if (TakeParm(ch, " EscAf") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    if (m_nParmCount == 1) {
        m_nDefKey = 1;
        // Without d there is no label, and without l the string is one byte long.
        m_nDefLabelLen = 0;
        m_nDefStringLen = 1;
    }
    if (TakeNumber(ch))
        return HP_PARM_MORE;
    const int value = m_nNumValue;
    ResetNumber();
    switch (Lower(ch)) {
    case 'e':
        if (value < 1 || value > HP_KEYS)
            KVN_LOG(LOG_ERROR, "SID_HP_INVALID_KEYDEF fk");
        return IsUpper(ch) ? HP_PARM_SCREEN : HP_PARM_MORE;
    case 'a':
        break;
    case 'k':
        if (value < 1 || value > HP_KEYS) {
            KVN_LOG(LOG_ERROR, "SID_HP_INVALID_KEYDEF h32->fkey + '1'");
            return HP_PARM_ERROR;
        }
        // The host counts keys from 1, the arrays from 0, so 8k selects index 7.
        m_nDefKey = value - 1;
        break;
    case 'd':
        // Only the upper bound needs a test, because the sign is held apart and m_nNumValue is
        // never negative. Lengths up to 16 are accepted so that the right number of bytes is
        // consumed, though fewer may be stored.
        if (value > 16) {
            KVN_LOG(LOG_ERROR, "SID_HP_INVALID_LENDEFh32->cx_l1");
            return HP_PARM_ERROR;
        }
        m_nDefLabelLen = value;
        break;
    case 'l':
        if (value > HP_STRING_MAX) {
            KVN_LOG(LOG_ERROR, "SID_HP_INVALID_LENDEF,h32->cx_l2");
            return HP_PARM_ERROR;
        }
        m_nDefStringLen = value;
        break;
    default:
        return HP_PARM_ERROR;
    }
    if (!IsUpper(ch))
        return HP_PARM_MORE;
    // The label and the string follow, counted against their own lengths.
    m_nDataLeft = m_nDefLabelLen + m_nDefStringLen;
    m_nDataDone = 0;
    m_strDefLabel.clear();
    m_strDefString.clear();
    // With no data to wait for, the definition is stored at once; -1 stands for no byte.
    if (m_nDataLeft == 0)
        return ParmFData(-1);
    m_pfnParm = &CHp::ParmFData;
    return HP_PARM_COLLECT;
}

// The first m_nDefLabelLen bytes form the label, the rest the string: with 16d80L, bytes 0 to 15
// and 16 to 95. TakeParm is not used, so HP_PARMS_MAX does not limit the data.
int CHp::ParmFData(int ch)
{
    if (ch >= 0) {
        if (m_nDataDone < m_nDefLabelLen)
            m_strDefLabel += static_cast<char>(ch);
        else
            m_strDefString += static_cast<char>(ch);
        ++m_nDataDone;
        if (--m_nDataLeft > 0)
            return HP_PARM_COLLECT;
    }
    std::snprintf(m_achLabels[m_nDefKey], sizeof m_achLabels[m_nDefKey], "%s",
                  m_strDefLabel.substr(0, HP_LABEL_MAX).c_str());
    // Clearing the whole slot removes the tail of a longer old string and ends the new one, which
    // SoftKey measures with strlen.
    std::memset(m_achKeyStrings[m_nDefKey], 0, sizeof m_achKeyStrings[m_nDefKey]);
    std::memcpy(m_achKeyStrings[m_nDefKey], m_strDefString.data(), std::min<size_t>(m_strDefString.size(), HP_STRING_MAX));
    ShowLabels();
    return HP_PARM_SCREEN;
}

// ESC &j: label control and host message lines.
int CHp::ParmJ(int ch)
{
    if (TakeParm(ch, " EscAj") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    if (TakeNumber(ch))
        return HP_PARM_MORE;
    const int value = m_nNumValue;
    ResetNumber();
    // Lower-case parameters are dropped with their number. '@' is no letter but still ends the
    // sequence.
    if (!IsUpper(ch) && ch != '@')
        return HP_PARM_MORE;
    switch (ch) {
    case '@':
        m_dwLabels = HP_KEYS_USER;
        break;
    case 'A':
    case 'R':
        m_dwLabels = HP_LABELS_SYSTEM;
        m_nMenuKey = 0;
        break;
    case 'B':
        m_dwLabels = HP_KEYS_USER | HP_LABELS_USER;
        break;
    case 'C':
        m_dwLabels &= ~HP_LABELS_MESSAGE;
        break;
    case 'S':
        m_dwLabels = 0;
        break;
    case 'L':
        // A positive count announces that many message bytes; with none to come, the message flag
        // and bell follow at once.
        if (value > 0) {
            m_nDataLeft = value;
            m_pfnParm = &CHp::ParmJMessage;
            return HP_PARM_COLLECT;
        }
        m_dwLabels |= HP_LABELS_MESSAGE;
        m_pEmul->m_bBell = 1;
        break;
    default:
        break;
    }
    ShowLabels();
    return HP_PARM_SCREEN;
}

// The message bytes are counted but not kept; only the flag and the bell result.
int CHp::ParmJMessage(int)
{
    if (--m_nDataLeft > 0)
        return HP_PARM_COLLECT;
    m_dwLabels |= HP_LABELS_MESSAGE;
    m_pEmul->m_bBell = 1;
    ShowLabels();
    return HP_PARM_SCREEN;
}

// ESC &k: keyboard modes; only B (block mode) acts.
int CHp::ParmK(int ch)
{
    if (TakeParm(ch, " EscAk") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    if (TakeNumber(ch))
        return HP_PARM_MORE;
    // Copied before ResetNumber clears it: B acts only with a number, so 0B leaves block mode and
    // 1B enters it.
    const bool digits = m_bNumDigits;
    const int value = m_nNumValue;
    ResetNumber();
    if (Lower(ch) == 'b' && digits) {
        if (value == 0)
            m_dwModes &= ~HP_MODE_BLOCK;
        else
            m_dwModes |= HP_MODE_BLOCK;
        ShowIndicators();
    }
    static const char kEnds[] = "[]ABCDLNKPRXZ";
    // strchr also finds the terminating zero of kEnds, so a NUL byte has to be excluded
    // separately.
    if (std::strchr(kEnds, ch) && ch != '\0')
        return HP_PARM_SCREEN;
    return HP_PARM_MORE;
}

// ESC &p: device status; ^ asks for the reply.
int CHp::ParmP(int ch)
{
    if (TakeParm(ch, " EscAp") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    // Bytes below '@', digits among them, are parameters; the first one from '@' on ends the
    // sequence.
    if (ch < '@')
        return HP_PARM_MORE;
    if (ch == '^')
        SendString(".p000\r");
    return HP_PARM_SCREEN;
}

int CHp::ParmQ(int ch)
{
    if (TakeParm(ch, " EscAq") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    return ch == 'L' ? HP_PARM_DONE : HP_PARM_MORE;
}

// ESC &s: straps and the transfer kind.
int CHp::ParmS(int ch)
{
    if (TakeParm(ch, " EscAs") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    if (TakeNumber(ch))
        return HP_PARM_MORE;
    // Only an explicit 1 sets a strap; another value or a missing number clears it. For example,
    // 1g0H sets G and clears H, the setting in which SoftKey sends DC2 instead of the string.
    const bool one = m_bNumDigits && m_nNumValue == 1;
    ResetNumber();
    switch (Lower(ch)) {
    case 'b':
        m_dwStraps = one ? (m_dwStraps | HP_STRAP_B) : (m_dwStraps & ~HP_STRAP_B);
        break;
    case 'g':
        m_dwStraps = one ? (m_dwStraps | HP_STRAP_G) : (m_dwStraps & ~HP_STRAP_G);
        break;
    case 'h':
        m_dwStraps = one ? (m_dwStraps | HP_STRAP_H) : (m_dwStraps & ~HP_STRAP_H);
        break;
    case 'd':
        m_dwModes = one ? (m_dwModes | HP_MODE_PAGE) : (m_dwModes & ~HP_MODE_PAGE);
        ShowIndicators();
        break;
    default:
        break;
    }
    return IsUpper(ch) ? HP_PARM_SCREEN : HP_PARM_MORE;
}

int CHp::ParmW(int ch)
{
    if (TakeParm(ch, " EscAw") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    // The bytes are consumed up to a capital letter and have no other effect.
    return IsUpper(ch) ? HP_PARM_DONE : HP_PARM_MORE;
}

int CHp::ParmX(int ch)
{
    if (TakeParm(ch, " EscAx") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    return IsUpper(ch) ? HP_PARM_DONE : HP_PARM_MORE;
}

// ESC *: collected up to ^, the identification request.
int CHp::ParmId(int ch)
{
    if (TakeParm(ch, "") == HP_PARM_ERROR)
        return HP_PARM_ERROR;
    if (ch != '^')
        return HP_PARM_MORE;
    // The reply ends in RS instead of a carriage return only in block mode with G set and H clear.
    // It is sent at once either way.
    const bool waits = (m_dwModes & HP_MODE_BLOCK) && (m_dwStraps & HP_STRAP_G) && !(m_dwStraps & HP_STRAP_H);
    m_achReply = std::string("2392A") + static_cast<char>(waits ? kRs : '\r');
    SendString(m_achReply.c_str());
    // Sent once: a later DC1 must not send the identification again.
    m_dwTransfer &= ~(HP_XFER_REPLY_DC1 | HP_XFER_REPLY_DC2);
    return HP_PARM_DONE;
}
