// The TN3270 session's data states: telnet commands between records, the
// end of each record (an incomplete one waits for the next block), the
// TN3270E header and the response a record asks for, screen sizes of erase
// commands, the write control character, structured fields and query
// replies, and the hand-off of each record to the 3270 data-stream plug-in.
#include "host/telnet/emul_telnet3270.h"

#include "emul2/buffer_address.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>

using namespace tn3270e;

namespace {

// Data type, request flag, response flag and a two-byte sequence number. This is the unescaped
// length: each sequence byte of 0xFF arrives doubled, so a header can take up to 7 bytes in the
// store.
constexpr int kHeaderLength = 5;
constexpr int kAttrPositions = 4096; // the plug-in's field-attribute buffer

const char* CommandName(uint8_t command)
{
    switch (command) {
    case 0x01: return "Local Write";
    case 0x02: return "Local Read Buffer";
    case 0x05: return "Local Erase Write";
    case 0x06: return "Local Read Modified";
    case 0x0D: return "Local Erase Write Alternate";
    case 0x11: return "Local Write Structured Fields";
    case 0x6E: return "Remote Read Modified All";
    case 0x7E: return "Remote Erase Write Alternate";
    case 0xF1: return "Remote Write";
    case 0xF2: return "Remote Read Buffer";
    case 0xF3: return "Remote Write Structured Fields";
    case 0xF5: return "Remote Erase Write";
    case 0xF6: return "Remote Read Modified";
    default: return "Unknown";
    }
}

// These helpers accept both the local and the remote code of a command, since a host may send
// either one.
bool IsWsf(uint8_t command)
{
    return command == 0x11 || command == 0xF3;
}

bool IsEraseWrite(uint8_t command)
{
    return command == 0x05 || command == 0xF5;
}

bool IsEraseWriteAlternate(uint8_t command)
{
    return command == 0x0D || command == 0x7E;
}

// Reads two bytes, high byte first: 00 08 gives 8. The caller must make sure both bytes lie inside
// the data.
int Be16(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

} // namespace

// Runs one step of the state machine and returns false for a state number not handled here. Each
// handler names its successor through NextState. State 132 looks at what comes next in the block,
// 508 finds the record's end, 510 to 512 pick the command, and 530 either returns to 132 or goes
// on to 407.
bool CEmulTelnet3270::RunDataState(int state)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::RunDataState");
    switch (state) {
    case 132: StateEvalIncoming3270Buffer(); return true;
    case 133: StateRespondTimingMark(true); return true;
    case 143: StateRespondTimingMark(false); return true;
    case 501: StateEvalTN3270Ehdr(); return true;
    case 502:
        KVN_LOG(LOG_ERROR, "Telnet IAC received in data mode for %s...ending.",
                kvn::EscapeForLog(m_chSessionName).c_str());
        Tn32ExtractTelnetCode("Data Skipped", Store() + m_tn3270.iResume, m_cbMsg - m_tn3270.iResume);
        NextState(9999);
        return true;
    case 503:
    case 505:
    case 506:
    case 550: NextState(9998); return true;
    case 504: StateDisp3270NvtData(); return true;
    case 507:
    case 509:
    case 526:
    case 527: NextState(508); return true;
    case 500: {
        const std::string text = "Host only supports old protocol for:" + m_chSessionName;
        KVN_LOG(LOG_ERROR, "%s", kvn::EscapeForLog(text).c_str());
        BuildNVTMessage(true, text);
        NextState(9998);
        return true;
    }
    case 508: StateFindIncoming3270End(); return true;
    case 510: StateEval3270RespNeeded(); return true;
    case 511: StateSend3270PosResp(); return true;
    case 512: StateEval3270Command(); return true;
    // Erase writes clear the screen before the write control character is looked at. Any change of
    // size has been made in state 510 by then, so the clear works on the new dimensions.
    case 513:
        ClearScreen();
        NextState(515);
        return true;
    case 514: NextState(513); return true;
    case 515: StateEval3270WccKbd(); return true;
    // Entered when the write control character has bit 0x02 set: the indicator is blanked and the
    // keyboard is released again.
    case 516:
        SetIndicator("          ");
        {
            std::lock_guard emul(m_emulLock);
            m_bInputInhibited = 0;
        }
        NextState(517);
        return true;
    case 517: {
        // m_iEnd - 2 is the position of the closing IAC, so a command without a write control
        // character counts as 0. For F1 FF EF at offset 0, m_iCmdPos + 1 is 1 and m_iEnd - 2 is 1,
        // and the IAC is not mistaken for a control character.
        const uint8_t wcc = m_iCmdPos + 1 < m_iEnd - 2 ? Store()[m_iCmdPos + 1] : 0;
        NextState((wcc & 0x01) ? 518 : 519);
        return true;
    }
    case 518: StateReset3270Mdt(); return true;
    case 519: {
        const uint8_t wcc = m_iCmdPos + 1 < m_iEnd - 2 ? Store()[m_iCmdPos + 1] : 0;
        NextState((wcc & 0x04) ? 520 : 540);
        return true;
    }
    case 520:
        {
            std::lock_guard emul(m_emulLock);
            m_bBell = 1;
        }
        NextState(540);
        return true;
    // The plug-in gets the record as it lies in the store, with its TN3270E header and the closing
    // IAC EOR included in the length.
    case 540:
        KVN_LOG(LOG_STATE, "Processing %d bytes at offset %d in state %d", i3270DataLen, m_tn3270.iResume, 540);
        ProcessRecord(m_tn3270.iResume, i3270DataLen);
        CheckStatusLine();
        NextState(530);
        return true;
    case 521:
        ProcessRecord(m_tn3270.iResume, i3270DataLen);
        {
            // The read start offset is cleared after the plug-in has run, because the reply to
            // this read still needs it. State 512 leaves it alone for the same reason.
            std::lock_guard emul(m_emulLock);
            m_iChainedWriteCursor = 0;
        }
        NextState(530);
        return true;
    case 522:
    case 525:
        ProcessRecord(m_tn3270.iResume, i3270DataLen);
        NextState(530);
        return true;
    case 523: StateWrite3270StructField(); return true;
    case 524:
        KVN_LOG(LOG_ERROR, "%% Undefined 3270 Command Received");
        NextState(530);
        return true;
    case 530: StateChkMoreIn3270Bfr(); return true;
    default: return false;
    }
}

// Looks at the bytes at iResume, where a new record or a telnet command may begin. A NOP or DONT
// TIMING-MARK is stepped over, and DO or WILL TIMING-MARK goes to the state that answers it.
// Anything else is taken as the start of a record; state 407 follows when the block is used up.
void CEmulTelnet3270::StateEvalIncoming3270Buffer()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEvalIncoming3270Buffer");
    int& at = m_tn3270.iResume;
    const std::string name = kvn::EscapeForLog(m_chSessionName);
    int skip = 0;
    if (StartsWith(at, {IAC, NOP})) {
        KVN_LOG(LOG_STATE, "Bypassing Telnet NOP for %s at offset:%d", name.c_str(), at);
        skip = 2;
    } else if (StartsWith(at, {IAC, DO, OPT_TM})) {
        KVN_LOG(LOG_STATE, "Received Telnet Do Timing Mark for %s", name.c_str());
        NextState(133);
        return;
    } else if (StartsWith(at, {IAC, WILL, OPT_TM})) {
        KVN_LOG(LOG_STATE, "Received Telnet Will Timing Mark for %s", name.c_str());
        NextState(143);
        return;
    } else if (StartsWith(at, {IAC, DONT, OPT_TM})) {
        KVN_LOG(LOG_STATE, "Received Telnet Don't Timing Mark for %s", name.c_str());
        skip = 3;
    }
    // m_iEnd moves along with iResume because state 508 restarts from m_iEnd, not from iResume.
    if (skip > 0 || at >= m_cbMsg) {
        at += skip;
        m_iEnd = at;
        NextState(at >= m_cbMsg ? 407 : 132);
        return;
    }
    const int left = m_cbMsg - at;
    const uint8_t* d = Store();
    // In the TN3270E regime a record starts with its data type, so an IAC here that is no known
    // command leads to state 502, which ends the session. A command that is merely cut short must
    // therefore wait. With FF FD as the last two bytes, both move to offset 0 and m_iStoreIndex
    // becomes 2, so the next block is appended behind them. The plain regime needs no such step,
    // as state 508 keeps its own remainder.
    if (m_iRegime == kRegimeTn3270e && d[at] == IAC &&
        (left == 1 || (left == 2 && (d[at + 1] == DO || d[at + 1] == DONT || d[at + 1] == WILL ||
                                     d[at + 1] == WONT)))) {
        // A telnet command cut by the block's end: the next block completes it.
        std::memmove(Store(), Store() + at, static_cast<size_t>(left));
        m_iStoreIndex = left;
        at = 0;
        m_iEnd = 0;
        m_bAppend = true;
        NextState(407);
        return;
    }
    if (m_iRegime == kRegimeTn3270)
        NextState(507);
    else if (d[at] == IAC)
        NextState(502);
    else
        NextState(501);
}

// Answers DO TIMING-MARK with WILL, and WILL TIMING-MARK with DONT. Both requests are three bytes
// long, so the position moves on by 3 before the rest of the block is examined.
void CEmulTelnet3270::StateRespondTimingMark(bool will)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateRespondTimingMark");
    const std::string name = kvn::EscapeForLog(m_chSessionName);
    if (will) {
        KVN_LOG(LOG_STATE, "Sending Telnet Will Timing Mark for %s", name.c_str());
        Send({IAC, WILL, OPT_TM});
    } else {
        KVN_LOG(LOG_STATE, "Sending Telnet Dont Timing Mark for %s", name.c_str());
        Send({IAC, DONT, OPT_TM});
    }
    m_tn3270.iResume += 3;
    m_iEnd = m_tn3270.iResume;
    NextState(m_tn3270.iResume >= m_cbMsg ? 407 : 132);
}

void CEmulTelnet3270::StateEvalTN3270Ehdr()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEvalTN3270Ehdr");
    const int at = m_tn3270.iResume;
    const uint8_t type = Store()[at];
    KVN_LOG(LOG_STATE, "EvalTN3270Ehdr testing:%02x iResume:%d for %s", type, at,
            kvn::EscapeForLog(m_chSessionName).c_str());
    // State 508 takes its start from m_iEnd, so this must point at the header, not behind it.
    m_iEnd = at;
    switch (type) {
    case 0: NextState(507); break;
    case 1:
        KVN_LOG(LOG_STATE, "SCS_DATA data type received");
        NextState(506);
        break;
    case 2: NextState(503); break;
    // Types 3 and 4 also go through state 508. It finds their end, sees a nonzero type and passes
    // straight to 530, so the record is skipped without reaching the plug-in.
    case 3: NextState(526); break;
    case 4: NextState(527); break;
    case 5:
    case 6: NextState(504); break;
    case 7:
        KVN_LOG(LOG_STATE, "SSCP_LU_DATA data type received");
        NextState(506);
        break;
    default:
        KVN_LOG(LOG_STATE, "Unexpected data type received");
        NextState(506);
        break;
    }
}

// Hands a record of type 5 or 6 to the plug-in without looking for a command or a response flag.
// If its end has not arrived, state 508 keeps the partial record and sends it back here by its
// type once it is complete.
void CEmulTelnet3270::StateDisp3270NvtData()
{
    const int at = m_tn3270.iResume;
    const int eor = FindEor(at);
    if (eor < 0) {
        // Not complete yet: it waits for the next block.
        m_iEnd = at;
        NextState(508);
        return;
    }
    m_iEnd = eor + 2;
    i3270DataLen = eor + 2 - at;
    i3270DataLeft = m_cbMsg - (eor + 2);
    ProcessRecord(at, i3270DataLen);
    NextState(530);
}

// Returns the offset of the IAC that begins IAC EOR, or -1 if the record is not complete. Bytes
// after an IAC are taken in pairs: in 41 FF FF EF FF EF the doubled FF at 1 and 2 is data, so the
// EF at 3 ends nothing and the result is 4. Stepping one byte at a time would wrongly report 2.
int CEmulTelnet3270::FindEor(int start) const
{
    const uint8_t* d = Store();
    int i = start;
    while (i + 1 < m_cbMsg) {
        if (d[i] != IAC) {
            ++i;
            continue;
        }
        if (d[i + 1] == EOR)
            return i;
        i += 2; // a doubled 0xFF or another command inside the record
    }
    return -1;
}

// Measures the record that starts at m_iEnd. Its length includes IAC EOR: with the record at 0,
// IAC at 10 and 20 bytes in the block, m_iEnd and i3270DataLen become 12 and i3270DataLeft becomes
// 8.
void CEmulTelnet3270::StateFindIncoming3270End()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateFindIncoming3270End");
    int& at = m_tn3270.iResume;
    at = m_iEnd;
    const std::string name = kvn::EscapeForLog(m_chSessionName);
    while (StartsWith(at, {IAC, NOP})) {
        KVN_LOG(LOG_STATE, "State 508 skipping Telnet NOP for:%s offset:%d", name.c_str(), at);
        at += 2;
    }
    if (at >= m_cbMsg) {
        NextState(407);
        return;
    }
    KVN_LOG(LOG_STATE, "State 508 iResume %d m_cbMsg %d BufLen %d", at, m_cbMsg, m_iStoreIndex);
    const int eor = FindEor(at);
    if (eor >= 0) {
        m_iEnd = eor + 2;
        i3270DataLeft = m_cbMsg - (eor + 2);
        i3270DataLen = eor + 2 - at;
        KVN_LOG(LOG_STATE, "State 508 i3270DataLen %d i3270DataLeft %d m_iEnd %d", i3270DataLen, i3270DataLeft,
                m_iEnd);
        // The first header byte is the data type. Only type 0 carries a 3270 command; types 5 and
        // 6 go to state 504 and others are passed over.
        if (m_iRegime == kRegimeTn3270e && Store()[at] != 0) {
            const uint8_t type = Store()[at];
            NextState(type == 5 || type == 6 ? 504 : 530);
            return;
        }
        NextState(510);
        return;
    }
    NextState(509);
    // The start of an incomplete record moves to the front of the store, leaving the most room for
    // the rest of it.
    if (at > 0) {
        const int partial = m_cbMsg - at;
        std::memmove(Store(), Store() + at, static_cast<size_t>(partial));
        at = 0;
        m_iStoreIndex = partial;
        KVN_LOG(LOG_STATE, "State 508 next iResume %d partial BufLen %d", at, partial);
    }
    // The next search begins again at offset 0. Rescanning from the record's start keeps the IAC
    // pairs aligned, and finds an IAC EOR that was split between two blocks.
    m_iEnd = 0;
}

// Locates the command behind the header, unescapes structured fields in place and sets the screen
// size before anything is drawn. It fills m_iSeqNumLen, m_iCmdPos and Cmd3270, which the following
// states rely on.
void CEmulTelnet3270::StateEval3270RespNeeded()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEval3270RespNeeded");
    const int start = m_tn3270.iResume;
    uint8_t* d = Store();
    const bool tn3270e = m_iRegime == kRegimeTn3270e;
    const int header = tn3270e ? kHeaderLength : 0;
    // Bit 0x02 of the response flag sends the record through state 511, which answers before the
    // command runs. Without it the session goes straight to 512.
    NextState(tn3270e && i3270DataLen > kHeaderLength && (d[start + 2] & 0x02) ? 511 : 512);
    m_iSeqNumLen = 2;
    // Finds how many bytes the sequence number takes with its 0xFF bytes doubled: 00 05 takes 2,
    // 00 FF FF and FF FF 01 take 3, FF FF FF FF takes 4. A wrong count would put m_iCmdPos on the
    // wrong byte.
    if (tn3270e && i3270DataLen > kHeaderLength + 1) {
        if (d[start + 3] != IAC)
            m_iSeqNumLen = d[start + 4] == IAC ? 3 : 2;
        else
            m_iSeqNumLen = d[start + 5] == IAC ? 4 : 3;
    }
    const int extra = tn3270e ? m_iSeqNumLen - 2 : 0;
    m_iCmdPos = start + header + extra;
    const int commandLength = i3270DataLen - header - extra;
    // The length still counts IAC EOR, so 2 or less means there is no command. The 0 set then ends
    // up as an unknown command in state 512.
    Cmd3270 = commandLength > 2 ? d[m_iCmdPos] : 0;
    m_bSizeCmd = Cmd3270;
    m_bSizeCmdFromWsf = false;

    if (IsWsf(Cmd3270)) {
        // Doubled 0xFF are collapsed inside the record; the next record
        // still starts at m_iEnd.
        const int dataEnd = start + i3270DataLen - 2;
        // Field lengths count unescaped bytes, so doubling must go before the fields are walked.
        // The write position never passes the read position, which makes copying in place
        // possible. Each removed byte also shortens i3270DataLen, so start + i3270DataLen still
        // lies just behind the rewritten IAC EOR.
        int w = m_iCmdPos;
        for (int r = m_iCmdPos; r < dataEnd; ++r) {
            d[w++] = d[r];
            if (d[r] == IAC && r + 1 < dataEnd && d[r + 1] == IAC) {
                ++r;
                KVN_LOG(LOG_STATE, "Removed duplicate 0xff at offset: %d New Length: %d", r, i3270DataLen - 1);
                --i3270DataLen;
            }
        }
        d[w] = IAC;
        d[w + 1] = EOR;
        const int fieldsEnd = w;
        int p = m_iCmdPos + 1;
        while (fieldsEnd - p >= 2) {
            const int length = Be16(d + p);
            // A length of 0 means the field runs to the end of the record. Otherwise the length
            // includes its own two bytes, so with the id byte 3 is the smallest usable value.
            const int fieldLength = length == 0 ? fieldsEnd - p : length;
            if (fieldLength < 3 || fieldLength > fieldsEnd - p)
                break;
            // A write inside a structured field can erase too. In 00 08 40 00 F5 C3 11 40 the byte
            // at p + 4 is F5, so the screen is sized as for a plain F5. If several fields match,
            // the last one decides.
            if (d[p + 2] == 0x40 && fieldLength >= 5 && d[p + 3] == 0x00) {
                m_bSizeCmd = d[p + 4];
                m_bSizeCmdFromWsf = true;
                KVN_LOG(LOG_STATE, "Found WSD 3270DS at offset: %d cmd %02x", p, m_bSizeCmd);
            }
            if (length == 0)
                break;
            p += fieldLength;
        }
    }

    int rows = 0;
    int cols = 0;
    if (IsEraseWrite(m_bSizeCmd)) {
        rows = 24;
        cols = 80;
    } else if (IsEraseWriteAlternate(m_bSizeCmd)) {
        rows = m_nAltRows ? m_nAltRows : 24;
        cols = m_nAltCols ? m_nAltCols : 80;
    }
    // m_nCurRows counts one row more than the 3270 screen, so a 24 by 80 screen is compared and
    // set as 25 by 80. Nothing is sent when the size already fits.
    if (rows > 0 && (rows + 1 != m_nCurRows || cols != m_nCurCols)) {
        SendChangeScreenSize(rows + 1, cols);
        KVN_LOG(LOG_TRACE, "New screen size: %d x %d", rows, cols);
    }
    // Structured fields go through state 523 and never reach the clear in state 513, so their
    // erase is done here.
    if (rows > 0 && m_bSizeCmdFromWsf)
        ClearScreen();
}

// Validates the command and sends a positive or negative response, before the plug-in has seen the
// record. The outcome does not stop the record: state 512 follows either way. A failed check is
// reported with reason 0x02, an unknown command with 0x00.
void CEmulTelnet3270::StateSend3270PosResp()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateSend3270PosResp");
    const int start = m_tn3270.iResume;
    const int header = kHeaderLength + m_iSeqNumLen - 2;
    const int commandLength = i3270DataLen - header;
    const uint8_t* data = Store() + m_iCmdPos;
    bool ok = false;
    uint8_t reason = 0x02;
    switch (Cmd3270) {
    case 0x01:
    case 0x02:
    case 0x05:
    case 0x06:
    case 0x0D:
    case 0x6E:
    case 0x7E:
    case 0xF1:
    case 0xF2:
    case 0xF5:
    case 0xF6:
        ok = Validate3270DataStream(data, commandLength);
        if (ok)
            KVN_LOG(LOG_STATE, "Validate3270DataStream returned OK");
        else
            KVN_LOG(LOG_ERROR, "Validate3270DataStream returned false: iResume %d i %d SeqNumLen %d Cmd3270 %x",
                    start, m_iCmdPos, m_iSeqNumLen, Cmd3270);
        break;
    case 0x11:
    case 0xF3:
        ok = ValidateWsf(data, commandLength);
        if (ok)
            KVN_LOG(LOG_STATE, "ValidateWsf returned OK");
        else
            KVN_LOG(LOG_ERROR, "ValidateWsf returned false: iResume %d i %d SeqNumLen %d Cmd3270 %x", start,
                    m_iCmdPos, m_iSeqNumLen, Cmd3270);
        break;
    default:
        reason = 0x00;
        KVN_LOG(LOG_ERROR, "Unrecognized command State 511: iResume %d i %d SeqNumLen %d Cmd3270 %x", start,
                m_iCmdPos, m_iSeqNumLen, Cmd3270);
        break;
    }
    if (!ok)
        KVN_LOG(LOG_ERROR, "State 524 iResume %d i %d SeqNumLen %d Cmd3270 %x", start, m_iCmdPos, m_iSeqNumLen,
                Cmd3270);
    SendResponse(ok, reason);
    NextState(512);
}

// Builds a response header, one status byte and IAC EOR. The sequence number is copied as it
// arrived, doubled 0xFF included, so it needs no new escaping. For sequence 00 07 a positive
// answer is 02 00 00 00 07 00 FF EF; with four sequence bytes it is 10 bytes, which fits the
// array.
void CEmulTelnet3270::SendResponse(bool positive, uint8_t reason)
{
    uint8_t response[12] = {0x02, 0x00, static_cast<uint8_t>(positive ? 0x00 : 0x01)};
    int n = 3;
    const uint8_t* seq = Store() + m_tn3270.iResume + 3;
    for (int i = 0; i < m_iSeqNumLen; ++i)
        response[n++] = seq[i];
    response[n++] = positive ? 0x00 : reason;
    response[n++] = IAC;
    response[n++] = EOR;
    Send(response, n);
}

// Chooses the state that carries out Cmd3270. Commands other than Read Buffer drop the chained
// read start offset here, ahead of state 515, which may set a new one for the read that follows.
// An unknown command locks input and shows a program check.
void CEmulTelnet3270::StateEval3270Command()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEval3270Command");
    KVN_LOG(LOG_STATE, "State 512, Cmd %x, %s", Cmd3270, CommandName(Cmd3270));
    int next = 524;
    switch (Cmd3270) {
    case 0x01:
    case 0xF1: next = 515; break;
    case 0x02:
    case 0xF2: NextState(521); return; // the read start offset stays for the reply
    case 0x05:
    case 0xF5: next = 513; break;
    case 0x06:
    case 0xF6: next = 522; break;
    case 0x0D:
    case 0x7E: next = 514; break;
    case 0x11:
    case 0xF3: next = 523; break;
    case 0x6E: next = 525; break;
    default: break;
    }
    {
        std::lock_guard emul(m_emulLock);
        m_iChainedWriteCursor = 0;
        if (next == 524)
            m_bInputInhibited = 1;
    }
    if (next == 524)
        SetIndicator("X PROG 401");
    NextState(next);
}

void CEmulTelnet3270::StateEval3270WccKbd()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEval3270WccKbd");
    const uint8_t* d = Store();
    const int commandLength = m_iEnd - 2 - m_iCmdPos; // command and data, without IAC EOR
    const uint8_t wcc = commandLength > 1 ? d[m_iCmdPos + 1] : 0;
    KVN_LOG(LOG_STATE, "State 515, Wcc %x", wcc);
    if (!(wcc & 0x02)) {
        NextState(517);
        return;
    }
    NextState(516);
    // Recognizes a write that does nothing but set the buffer address for a following Read Buffer:
    // command, control character 02, order 11 and two address bytes, 5 in all.
    if ((Cmd3270 == 0x01 || Cmd3270 == 0xF1) && wcc == 0x02 && commandLength == 5 && d[m_iCmdPos + 2] == 0x11) {
        const int address =
            (m_pfnDecodeBufferAddress ? m_pfnDecodeBufferAddress : &::DecodeBufferAddress)(d + m_iCmdPos + 3);
        std::lock_guard emul(m_emulLock);
        // Stored one higher than the address, so address 0 becomes 1 and differs from the 0 that
        // means no offset is set.
        m_iChainedWriteCursor = address + 1;
        KVN_LOG(LOG_STATE, "State 515, command chain read start offset %d", m_iChainedWriteCursor);
    }
}

// Clears the modified bit 0x01 of field attributes and cuts the matching cells to their low 16
// bits. The extra last row is left out: 25 rows of 80 give 1920 positions. The limit also respects
// the attribute buffer and the cell array, and with no attribute buffer nothing is touched.
void CEmulTelnet3270::StateReset3270Mdt()
{
    std::lock_guard emul(m_emulLock);
    const int above = std::min({(m_nCurRows - 1) * m_nCurCols, kAttrPositions, static_cast<int>(m_arrCells.size())});
    for (int i = 0; m_pAttrBuffer && i < above; ++i) {
        if (m_pAttrBuffer[i] & 0x01) {
            m_pAttrBuffer[i] = static_cast<uint8_t>(m_pAttrBuffer[i] & ~0x01);
            m_arrCells[static_cast<size_t>(i)] &= 0xFFFF;
        }
    }
    NextState(519);
}

// Walks the fields that state 510 has already unescaped. Each starts with a two-byte length and an
// id.
void CEmulTelnet3270::StateWrite3270StructField()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateWrite3270StructField");
    uint8_t* d = Store();
    const int recordEnd = m_tn3270.iResume + i3270DataLen;
    const int fieldsEnd = recordEnd - 2;
    int p = m_iCmdPos + 1;
    KVN_LOG(LOG_STATE, "Processing WSF data - length %d at %x", fieldsEnd - p, p);
    // Set before the loop so that each early return below still leads on to the next record.
    NextState(530);
    while (fieldsEnd - p >= 2) {
        const int left = fieldsEnd - p;
        const int length = Be16(d + p);
        KVN_LOG(LOG_STATE, "Comparing WSF Data length %d at %x next bytes %02x%02x%02x", length, p, d[p],
                d[p + 1], left > 2 ? d[p + 2] : 0);
        const bool last = length == 0;
        const int fieldLength = last ? left : length;
        if (fieldLength > left) {
            KVN_LOG(LOG_ERROR, "Length error processing WSF data - %d > %d", fieldLength, left);
            return;
        }
        // A shorter field has no room for an id.
        if (fieldLength < 3)
            return;
        const uint8_t id = d[p + 2];
        const uint8_t second = fieldLength > 3 ? d[p + 3] : 0;
        switch (id) {
        case 0x01: {
            const uint8_t type = fieldLength > 4 ? d[p + 4] : 0;
            if (type == 0x02 || type == 0x03) {
                if (type == 0x03)
                    KVN_LOG(LOG_STATE, "WSF Query List request received");
                KVN_LOG(LOG_STATE, "Partition: 0x%x", second);
                SendQueryReply(d + p, fieldLength);
            } else if (type == 0x6E || type == 0xF2 || type == 0xF6) {
                // The read is answered by the plug-in as the plain read command.
                ProcessBuiltRecord(type, nullptr, 0);
                // Fields behind such a read are not processed.
                return;
            } else {
                KVN_LOG(LOG_ERROR, "Ignoring WSF command - %x", type);
            }
            break;
        }
        case 0x0F:
            if (second != 0x0A && second != 0x71 && second != 0xC1)
                KVN_LOG(LOG_ERROR, "Ignoring WSF control command %x", second);
            break;
        // For 00 08 40 00 F5 C3 11 40 the command is F5 and the data is the 3 bytes C3 11 40.
        case 0x40:
            // The write for partition 0 is drawn by the plug-in as a record
            // of its own.
            if (second == 0x00 && fieldLength >= 5)
                ProcessBuiltRecord(d[p + 4], d + p + 5, fieldLength - 5);
            break;
        case 0x00:
        case 0x03:
        case 0x09:
        case 0x0C:
        case 0x0D:
        case 0x0E: break;
        default: KVN_LOG(LOG_ERROR, "Ignoring WSF command - %x", id); break;
        }
        if (last)
            return;
        p += fieldLength;
    }
}

// Going back to state 132 rather than 508 lets telnet commands and a new header between two
// records be examined first.
void CEmulTelnet3270::StateChkMoreIn3270Bfr()
{
    if (i3270DataLeft >= 1) {
        m_tn3270.iResume = m_iEnd;
        NextState(132);
    } else {
        NextState(407);
    }
}

// The plug-in receives only this object and finds the record through iResume and m_nRecordLen, so
// both are set under the same lock that is held during the call.
void CEmulTelnet3270::ProcessRecord(int start, int length)
{
    std::lock_guard emul(m_emulLock);
    m_tn3270.iResume = start;
    m_tn3270.m_nRecordLen = length;
    if (m_pfnProcess)
        m_pfnProcess(this);
}

// Builds a complete record from a structured field and runs the plug-in on it. The record is
// written behind m_cbMsg, so records still waiting in the store are not overwritten. Data may be
// null when length is 0.
void CEmulTelnet3270::ProcessBuiltRecord(uint8_t command, const uint8_t* data, int length)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::ProcessBuiltRecord");
    const int at = m_cbMsg;
    // Worst case, with each data byte doubled: 3 data bytes need 5 + 1 + 6 + 2 = 14. The header is
    // counted in the plain regime too, where it is not written.
    const int needed = kHeaderLength + 1 + 2 * length + 2;
    if (at + needed > kStoreSize) {
        KVN_LOG(LOG_ERROR, "No room for a structured field's record of %d bytes", needed);
        return;
    }
    uint8_t* d = Store();
    int n = at;
    if (m_iRegime == kRegimeTn3270e)
        for (int i = 0; i < kHeaderLength; ++i)
            d[n++] = 0x00;
    d[n++] = command;
    for (int i = 0; i < length; ++i) {
        d[n++] = data[i];
        // The data was unescaped in state 510, so 0xFF must be doubled again or the plug-in could
        // read it as a telnet command.
        if (data[i] == IAC)
            d[n++] = IAC;
    }
    d[n++] = IAC;
    d[n++] = EOR;
    const int resume = m_tn3270.iResume;
    const int recordLength = m_tn3270.m_nRecordLen;
    ProcessRecord(at, n - at);
    // ProcessRecord has pointed the shared position at the built record, so the outer record's
    // values are put back. The lock is taken after that call because ProcessRecord takes the same
    // mutex itself.
    std::lock_guard emul(m_emulLock);
    m_tn3270.iResume = resume;
    m_tn3270.m_nRecordLen = recordLength;
}

// Answers a query with a data header in the TN3270E regime, the byte 0x88, the reply fields and
// IAC EOR.
void CEmulTelnet3270::SendQueryReply(const uint8_t* field, int fieldLength)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::SendQueryReply");
    std::memset(m_abReply, 0, sizeof m_abReply);
    int n = 0;
    if (m_iRegime == kRegimeTn3270e) {
        uint16_t seq;
        {
            std::lock_guard emul(m_emulLock);
            seq = m_wTn3270eSeqNum;
            // The number is taken and advanced in one locked step so no two replies share it;
            // after 65535 it returns to 0.
            m_wTn3270eSeqNum = static_cast<uint16_t>(seq + 1);
        }
        m_abReply[n++] = 0x00;
        m_abReply[n++] = 0x00;
        m_abReply[n++] = 0x00;
        // Sequence bytes are escaped like other data: 0x00FF goes out as 00 FF FF, which makes the
        // header 6 bytes long.
        for (uint8_t b : {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq & 0xFF)}) {
            m_abReply[n++] = b;
            if (b == IAC)
                m_abReply[n++] = IAC;
        }
    }
    m_abReply[n++] = 0x88;
    // Two bytes are kept back for IAC EOR.
    const int space = std::min((m_nCurRows - 1) * m_nCurCols + 1, kReplyBufferSize - n - 2);
    const int written = FormQueryReply(field, fieldLength, m_abReply + n, space);
    if (written < 1) {
        KVN_LOG(LOG_ERROR, "No query reply sent");
        return;
    }
    // IAC goes onto the last counted position, not behind it: with n at 6 and 20 written, it lands
    // at 25 and 27 bytes are sent.
    n += written - 1;
    m_abReply[n++] = IAC;
    m_abReply[n++] = EOR;
    Send(m_abReply, n);
}
