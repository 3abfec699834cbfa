// The TN3270 session's state machine: the pass over each received block, the
// state names, and the negotiation of TN3270E (device type, connect name,
// functions) or of the older TN3270 (terminal type, end of record, binary).
#include "host/telnet/emul_telnet3270.h"

#include "emul2/emul2.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace tn3270e;

namespace {

// Pairs a state number with the name the trace prints for it.
struct StateRow {
    int state;
    const char* name;
};

// StateName searches this table from the top, so the order of the rows has no effect. A row gives
// a number its trace name and nothing more: a new state also needs an action in
// RunNegotiationState or RunDataState, or RunState ends the session when it comes up.
constexpr StateRow kStateNames[] = {
    {0, "StartState"},
    {101, "SendingPortReq"},
    {102, "ReceivedSrvPortPacket"},
    {103, "EvalInitTnResp"},
    {104, "SendIacWillE"},
    {105, "EvalSBInitOpt"},
    {106, "SetDevTypeReq"},
    {107, "SetFuncReq"},
    {108, "LogUnsupInitOption"},
    {109, "EvalInitBfr"},
    {110, "MultSBSetup"},
    {112, "ChkInitNegLoop"},
    {113, "SendInitSBResp"},
    {114, "EvalSubSBResp"},
    {115, "SubSBDevType"},
    {116, "SubSBSetDefDevType"},
    {117, "SubSBConnect"},
    {118, "SubSBRejResp"},
    {119, "DevUseConflict"},
    {121, "SubSBChkBfr"},
    {122, "DevTypeRespChk"},
    {123, "SendFuncReq"},
    {124, "FuncRespChk"},
    {125, "SvrFuncReq"},
    {126, "EvalSrvFuncList"},
    {127, "LogUnsupSrvFuncList"},
    {128, "LogUnkSrvFuncList"},
    {129, "SendBasicFuncReq"},
    {130, "EvalSrvFuncListResp"},
    {131, "NegotiationDone"},
    {132, "EvalIncoming3270Buffer"},
    {133, "RespondWillTimingMark"},
    {134, "SendIacWont3270Regime"},
    {135, "EvalSBTTSOpt"},
    {136, "SetTermTypeReq"},
    {137, "EvalSubSBUnexType"},
    {138, "EvalRFC1576Binary"},
    {139, "EvalRFC1576Negotiation"},
    {140, "SubSBConnMismatch"},
    {141, "SvrFuncReqIOConcepts"},
    {142, "SvrFuncReqVisara"},
    {143, "RespondDontTimingMark"},
    {401, "WaitPortReq"},
    {402, "WaitInitIAC"},
    {403, "WaitSBInitResp"},
    {404, "WaitSrvInitResp"},
    {405, "WaitFuncResp"},
    {406, "WaitBasicFuncListResp"},
    {407, "WaitForDataPkt"},
    {408, "WaitForRFC1576Negotiation"},
    {409, "WaitSBTTSResp"},
    {410, "WaitTTSInitResp"},
    {500, "FutureTN3270Support"},
    {501, "EvalTN3270Ehdr"},
    {502, "Proc3270IacData"},
    {503, "Upd3270RespStatus"},
    {504, "Disp3270NvtData"},
    {505, "Proc3270Req"},
    {506, "Proc3270UndefDataType"},
    {507, "Eval3270Data"},
    {508, "FindIncoming3270End"},
    {509, "ReadNext3270Buffer"},
    {510, "Eval3270RespNeeded"},
    {511, "Send3270PosResp"},
    {512, "Eval3270Command"},
    {513, "Clear3270Screen"},
    {514, "Set3270AltScreenSize"},
    {515, "Eval3270WccKbd"},
    {516, "Reset3270Kbd"},
    {517, "Eval3270WccMdt"},
    {518, "Reset3270Mdt"},
    {519, "Eval3270WccBeep"},
    {520, "Beep3270"},
    {521, "Read3270Bfr"},
    {522, "Read3270Mod"},
    {523, "Write3270StructField"},
    {524, "Undef3270Cmd"},
    {525, "Read3270ModAll"},
    {526, "Proc3270Bind"},
    {527, "Proc3270UnBind"},
    {530, "ChkMoreIn3270Bfr"},
    {540, "Write3270Data"},
    {550, "Send3270SenseData"},
    {801, "SendPortReqFail"},
    {802, "ReceivedSrvPortFail"},
    {803, "IacDoNotRecd"},
    {804, "SendIacWillEFail"},
    {805, "InitSBRespFail"},
    {806, "DevUseConflictFail"},
    {807, "InitNegLoopFail"},
    {808, "SendInitSBRespFail"},
    {809, "SubSBConnNameMismatchFail"},
    {810, "CfgErrFail"},
    {811, "UnkRejFail"},
    {812, "SendFuncReqFail"},
    {813, "SvrFuncRespUnkFail"},
    {814, "SendBasicFuncReqFail"},
    {815, "SrvFuncListRespFail"},
    {901, "WaitPortReqTimeout"},
    {902, "WaitInitIACTimeout"},
    {903, "WaitInitSBRespTimeout"},
    {904, "WaitInitSrvRespTimeout"},
    {905, "WaitFuncRespTimeout"},
    {906, "WaitBasicFuncListRespTimeout"},
    {9998, "NotProgrammedYet"},
    {9999, "EndingState"},
};

// The reasons of a device-type reject, by code (8 for any other).
constexpr const char* kRejectReasons[] = {
    "The client used the CONNECT command to request a specific \nprinter but the printer is already in use.",
    "The requested device-name is already \nassociated with another session.",
    "The client used the ASSOCIATE command and either the device \ntype is not a printer or the device-name is "
    "not a terminal.",
    "The resource-name or device-name specified in the CONNECT \nor ASSOCIATE command is not known to the server.",
    "The server does not support the requested device-type.",
    "The requested device-name or resource-name is \nincompatible with the requested device-type.",
    "Some unknown error in device type \nor name processing has occurred.",
    "The server is unable to satisfy the \ntype of request sent by the client.",
    "Unknown error or illogical condition.",
};

// A pass never needs more steps than this, even on a full store of the
// shortest records; more means a cycle between states.
constexpr long kMaxStepsPerPass = 1000000;

// Names a byte that follows IAC. Null tells the tracer to print the byte in hex instead. IAC
// itself is listed because a doubled 0xFF is traced as two IACs.
const char* TelnetCodeName(uint8_t b)
{
    switch (b) {
    case IAC: return "IAC";
    case DONT: return "DONT";
    case DO: return "DO";
    case WONT: return "WONT";
    case WILL: return "WILL";
    case SB: return "SB";
    case SE: return "SE";
    case NOP: return "NOP";
    case EOR: return "EOR";
    default: return nullptr;
    }
}

// Option numbers overlap the TN3270E sub-commands, so this lookup is right only behind DO, DONT,
// WILL, WONT or SB. The value 3, for example, is SUPPRESS-GO-AHEAD here but FUNCTIONS in SubName.
const char* OptionName(uint8_t b)
{
    switch (b) {
    case OPT_BINARY: return "BINARY";
    case OPT_ECHO: return "ECHO";
    case OPT_SGA: return "SUPPRESS-GO-AHEAD";
    case OPT_TM: return "TIMING-MARK";
    case OPT_TTYPE: return "TERMINAL-TYPE";
    case OPT_EOR: return "END-OF-RECORD";
    case OPT_TN3270E: return "TN3270E";
    case OPT_REGIME: return "3270-REGIME";
    default: return nullptr;
    }
}

// Names the sub-command bytes 1 to 8 inside a sub-negotiation. The tracer asks it only for bytes
// below 0x20, so letters of a device type are printed as text.
const char* SubName(uint8_t b)
{
    switch (b) {
    case CONNECT: return "CONNECT";
    case DEVICE_TYPE: return "DEVICE-TYPE";
    case FUNCTIONS: return "FUNCTIONS";
    case IS: return "IS";
    case REASON: return "REASON";
    case REJECT: return "REJECT";
    case REQUEST: return "REQUEST";
    case SEND: return "SEND";
    default: return nullptr;
    }
}

} // namespace

// Gives "?" for a number without a row, never null, so callers can hand the result straight to a
// %s format.
const char* CEmulTelnet3270::StateName(int state)
{
    for (const StateRow& row : kStateNames)
        if (row.state == state)
            return row.name;
    return "?";
}

// ---------------------------------------------------------------------------
// The pass over a block

int CEmulTelnet3270::ProcessHostData()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::ProcessHostData");
    // The count is held between 0 and MAX_PROCESS_DATA because it sizes the copies below. It is
    // cleared at once, so the same block is not evaluated a second time.
    const int length = std::clamp(m_cbProcess_len, 0, MAX_PROCESS_DATA);
    m_cbProcess_len = 0;
    if (length == 0)
        return 0;
    IOTrace("RECV", m_chProcess_data, length);
    CheckStatusLine();
    KVN_LOG(LOG_STATE, "::RECV [%d bytes] %s - %s.", length, m_bAppend ? "Append" : "Initial",
            m_bNegotiating ? "Negotiating" : "DataStream");
    // State 509 set m_bAppend because a record was still incomplete. The new block goes behind the
    // stored bytes and iResume keeps its value: with 3000 bytes stored and 500 received, the pass
    // sees 3500 bytes as one message.
    if (m_bAppend) {
        m_bAppend = false;
        // The sum is tested before the copy, so the store is never written past kStoreSize.
        // ProcessIAC does not run on this path, and NextState only notes a target, so the current
        // and the published state are set to 9999 by hand.
        if (m_iStoreIndex + length > kStoreSize) {
            KVN_LOG(LOG_ERROR, "3270 record longer than %d bytes: the evaluation ends", kStoreSize);
            NextState(9999);
            m_tn3270.m_iCurrentState = 9999;
            m_nPublishedState = 9999;
            NewScreen(EMUL_NEWSCREEN_SPAN);
            return 0;
        }
        std::memcpy(Store() + m_iStoreIndex, m_chProcess_data, static_cast<size_t>(length));
        m_iStoreIndex += length;
    } else {
        std::memcpy(Store(), m_chProcess_data, static_cast<size_t>(length));
        m_tn3270.iResume = 0;
        m_iStoreIndex = length;
    }
    // The message length covers everything in the store, not just the new block. StartsWith and
    // the parsing states measure against it, so it must be set before ProcessIAC runs.
    m_cbMsg = m_iStoreIndex;
    m_iEnd = 0;
    KVN_LOG(LOG_STATE, "::RECV iResume: %d  m_iStoreIndex: %d", m_tn3270.iResume, m_iStoreIndex);
    ProcessIAC();
    NewScreen(EMUL_NEWSCREEN_SPAN);
    return 0;
}

// Runs one state after another until a state asks for more input, 407 is reached or the session
// ends in 9999. The current state lives in m_tn3270 between calls, so the next block carries on
// where this one stopped.
void CEmulTelnet3270::ProcessIAC()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::ProcessIAC");
    // NextState only ever sets this flag. Left over from the last pass, it would stop this one
    // after a single state.
    m_bWaitForInput = false;
    int& current = m_tn3270.m_iCurrentState;
    // 407 is the resting place between records. A block arriving there is host data, so evaluation
    // starts at 132.
    if (current == 407)
        current = 132;
    // Nothing in this loop leads out of 9999, so blocks received after the end are dropped here.
    if (current == 9999)
        return;
    for (long steps = 0;; ++steps) {
        if (current == 407)
            break;
        // A state that leads back to itself without waiting for input would hold the reader thread
        // forever. The limit turns such a cycle into an ended session.
        if (steps >= kMaxStepsPerPass) {
            KVN_LOG(LOG_ERROR, "State %d repeats without end: the evaluation ends", current);
            NextState(9999);
            current = 9999;
            break;
        }
        KVN_LOG(LOG_STATE, "m_iCurrentState: %d (%s)", current, StateName(current));
        // Cleared so that an action that calls no NextState cannot inherit the previous state's
        // target. States 127, 128 and 905 count on this: they pass the cleared value on and so
        // move to state 0.
        m_iNextState = 0;
        RunState(current);
        KVN_LOG(LOG_STATE, "Moving from %s to %s", StateName(current), StateName(m_iNextState));
        current = m_iNextState;
        // Tested after the move, so a wait state becomes current without its action running. That
        // action runs when the next block is there: 104 sends its answer and picks 403, the pass
        // stops, and the next block starts in 403, which leads to 105.
        if (m_bWaitForInput || current == 9999)
            break;
    }
    // Other threads read this atomic copy. It is written once a pass, so they do not see the
    // states passed through on the way.
    m_nPublishedState = current;
}

// Notes the target for ProcessIAC and applies what entering that state entails; it does not switch
// by itself. An action may call it more than once: the last target wins, but side effects of the
// earlier calls, such as the wait flag, remain.
void CEmulTelnet3270::NextState(int state)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::NextState");
    m_iNextState = state;
    KVN_LOG(LOG_STATE, "m_iNextState: %d (%s)", state, StateName(state));
    // These states need the server's next block. 407 is left out because the loop in ProcessIAC
    // tests for it itself.
    if ((state >= 402 && state <= 406) || (state >= 408 && state <= 410))
        m_bWaitForInput = true;
    if (state == 407)
        m_bNegotiating = false;
    if (state == 509) {
        // Tells ProcessHostData to add the next block to the store instead of overwriting the
        // unfinished record.
        m_bAppend = true;
        m_bWaitForInput = true;
    }
    // After a failure the remembered request is forgotten, so the first request of a new
    // negotiation does not look like a repetition to StateChkInitNegLoop.
    if (state == 801 || state == 802 || (state >= 804 && state <= 814) || state == 906)
        std::memset(m_abPrevNeg, 0, sizeof m_abPrevNeg);
    if (state == 9999) {
        KVN_LOG(LOG_ERROR, "%s Negotiation Ending State. Dumping buffer", kvn::EscapeForLog(GetLUName()).c_str());
        m_bNegotiating = false;
        // Blanks 20 cells of the status row from column 30.
        WriteStatusText(30, "                    ", 20);
    }
}

void CEmulTelnet3270::RunState(int state)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::RunState");
    // The two dispatchers share the state numbers. The data states are tried only if the
    // negotiation dispatcher returned false, so a number handled there never reaches RunDataState.
    if (RunNegotiationState(state) || RunDataState(state))
        return;
    KVN_LOG(LOG_ERROR, "Unknown state %d", state);
    SetIndicator("X [\\] 390 ");
    {
        // The to-host thread uses this flag too, hence the emulator lock, held just for the
        // assignment.
        std::lock_guard emul(m_emulLock);
        m_bInputInhibited = 1;
    }
    NextState(9999);
}

// Compares bytes at an offset of the store. Fewer bytes left than asked for count as a mismatch,
// so callers need no length check and never match leftovers of an earlier, longer block. With 7
// bytes received and an offset of 3, a pattern of four can match and one of five cannot.
bool CEmulTelnet3270::StartsWith(int at, std::initializer_list<uint8_t> bytes) const
{
    if (at < 0 || m_cbMsg - at < static_cast<int>(bytes.size()))
        return false;
    return std::equal(bytes.begin(), bytes.end(), Store() + at);
}

// Measures a name: the result is a length counted from start, not a position, and end itself is
// not read. For "IBM-3278-2" at 5 followed by CONNECT (1) at 15 the result is 10.
int CEmulTelnet3270::FindNextTN3270eCtlByte(int start, int end, const uint8_t* data)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::FindNextTN3270eCtlByte");
    KVN_LOG(LOG_STATE, "Inclusive search range: %d to %d", start, end);
    for (int i = start; i < end; ++i) {
        const uint8_t b = data[i];
        // Values up to 8 cover the TN3270E sub-commands and values from 0x80 cover IAC. 0x25 and
        // 0x28 end a name as well, so a name containing '%' or '(' is measured only up to that
        // character.
        if (b <= 8 || b >= 0x80 || b == 0x18 || b == 0x19 || b == 0x25 || b == 0x28) {
            KVN_LOG(LOG_STATE, "Control char found: 0x%x", b);
            return i - start;
        }
    }
    // Without a control byte the name runs to the end of the range; an empty or reversed range
    // gives 0.
    return end > start ? end - start : 0;
}

// Translates bytes by context: the byte before decides whether a value is read as a command, an
// option or a sub-command. It leaves at once when state tracing is off, so callers need not test
// the level.
void CEmulTelnet3270::Tn32ExtractTelnetCode(const char* tag, const uint8_t* bytes, int length) const
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::Tn32ExtractTelnetCode");
    if (!trace.Enabled(LOG_STATE) || length <= 0)
        return;
    std::string text = std::string("Data ") + tag + ": ";
    bool sub = false;
    uint8_t previous = 0;
    // Stops adding once the text is within 16 characters of LOG_TEXT_MAX, so a long block is
    // traced only in part.
    for (int i = 0; i < length && text.size() < LOG_TEXT_MAX - 16; ++i) {
        const uint8_t b = bytes[i];
        const char* name = nullptr;
        if (previous == IAC)
            name = TelnetCodeName(b);
        else if (b == IAC)
            name = "IAC";
        else if (previous == DO || previous == DONT || previous == WILL || previous == WONT || previous == SB)
            name = OptionName(b);
        else if (sub && b < 0x20)
            name = SubName(b);
        if (name) {
            text += "<";
            text += name;
            text += ">";
        } else if (sub && b >= 0x20 && b < 0x7F) {
            text += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02x>", b);
            text += hex;
        }
        if (previous == IAC && b == SB)
            sub = true;
        if (previous == IAC && b == SE)
            sub = false;
        // A doubled IAC stands for one data byte 0xFF. Forgetting it here keeps the byte after the
        // pair from being read as a command: in FF FF F0 the last byte is data, not SE.
        previous = (previous == IAC && b == IAC) ? 0 : b;
    }
    trace.Log(__LINE__, LOG_STATE, "%s", text.c_str());
}

// ---------------------------------------------------------------------------
// Negotiation states

bool CEmulTelnet3270::RunNegotiationState(int state)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::RunNegotiationState");
    switch (state) {
    case 402: StateWaitInitIac(); return true;
    case 103: StateEvalInitTnResp(); return true;
    case 104:
        Send({IAC, WILL, OPT_TN3270E});
        NextState(403);
        return true;
    case 134:
        // The regime option is declined and the session goes back to waiting for an opening, so
        // the server can still offer TN3270E or a terminal type.
        Send({IAC, WONT, OPT_REGIME});
        NextState(402);
        return true;
    // The action of a wait state runs once its answer has arrived. It traces the block and hands
    // it to the state that parses it, for example 404 to 114, the device-type answer, and 405 to
    // 124, the function answer.
    case 403:
    case 404:
    case 405:
    case 408:
    case 409:
        Tn32ExtractTelnetCode("Rcvd", Store(), m_cbMsg);
        NextState(state == 403 ? 105 : state == 404 ? 114 : state == 405 ? 124 : state == 408 ? 139 : 135);
        return true;
    case 410:
        // Only the first three bytes, the length of one option command, are traced. The block may
        // go on with a whole 3270 record, which state 138 separates from the options.
        Tn32ExtractTelnetCode("Rcvd", Store(), std::min(m_cbMsg, 3));
        NextState(138);
        return true;
    case 105: StateEvalSBInitOpt(); return true;
    case 106: StateSetDevTypeReq(); return true;
    case 108:
        TN32LogErrorState();
        NextState(9998);
        return true;
    case 112: StateChkInitNegLoop(); return true;
    case 113: StateSendInitSBResp(); return true;
    case 114: StateEvalSubSBResp(); return true;
    case 115: NextState(116); return true;
    case 116:
        // Evaluated again with the default type; already the default, the
        // same answer would come round forever.
        if (std::strcmp(m_chTerminalType, "IBM-3278-2") == 0) {
            KVN_LOG(LOG_ERROR, "Device type %s refused by the server", m_chTerminalType);
            NextState(9999);
            return true;
        }
        std::snprintf(m_chTerminalType, sizeof m_chTerminalType, "IBM-3278-2");
        {
            // The copy of the type in m_tn3270 is written under the emulator lock, while the
            // reader's own copy above needs none.
            std::lock_guard emul(m_emulLock);
            std::snprintf(m_tn3270.m_chTermType, sizeof m_tn3270.m_chTermType, "%s", m_chTerminalType);
        }
        NextState(114);
        return true;
    case 118: StateSubSBRejResp(); return true;
    case 119: {
        const std::string text = "Device in use: " + GetLUName();
        KVN_LOG(LOG_ERROR, "%s", kvn::EscapeForLog(text).c_str());
        BuildNVTMessage(true, text);
        NextState(806);
        return true;
    }
    case 122: StateDevTypeRespChk(); return true;
    case 123: StateSendFuncReq(); return true;
    case 124: StateFuncRespChk(); return true;
    case 125: StateSvrFuncReq(); return true;
    case 141: StateSvrFuncReqIOConcepts(); return true;
    case 142: StateSvrFuncReqVisara(); return true;
    case 131: StateNegotiationDone(); return true;
    case 139: StateEvalRFC1576Negotiation(); return true;
    case 135: StateEvalSBTTSOpt(); return true;
    case 136: StateSetTermTypeReq(); return true;
    case 138: StateEvalRFC1576Binary(); return true;
    case 137:
        KVN_LOG(LOG_ERROR, "Undefined Telnet Subnegotiation Received:%02x ",
                m_iRejectPos < m_cbMsg ? Store()[m_iRejectPos] : 0);
        NextState(9999);
        return true;
    case 126: {
        const uint8_t code = m_iFuncPos < m_cbMsg ? Store()[m_iFuncPos] : 0;
        NextState(code > 4 ? 128 : code == 2 ? 131 : 127);
        return true;
    }
    case 127:
    case 128:
    case 905: NextState(m_iNextState); return true; // move on (to state 0)
    case 129:
        Send({IAC, SB, OPT_TN3270E, FUNCTIONS, REQUEST, IAC, SE});
        NextState(406);
        return true;
    // Several failures meet here and move on to 9998. Among them are 803 for an opening that was
    // not recognised, 805 for an unexpected first sub-negotiation and 807 for a request that would
    // only repeat the last one.
    case 406:
    case 107:
    case 109:
    case 110:
    case 117:
    case 121:
    case 130:
    case 803:
    case 804:
    case 805:
    case 807:
    case 808:
    case 814:
    case 815:
    case 901:
    case 902:
    case 903:
    case 904:
    case 906: NextState(9998); return true;
    case 140:
    case 806:
    case 812:
    case 813: NextState(9999); return true;
    case 801:
        KVN_LOG(LOG_ERROR, "SendPortRequest failure. Transitioning to ending state");
        NextState(9999);
        return true;
    case 802:
        KVN_LOG(LOG_ERROR, "Server denied initial connection request. Transitioning to ending state");
        NextState(9999);
        return true;
    case 809: {
        std::string received;
        // The marks were left by StateEvalSubSBResp. They are checked against the message again,
        // and at most kLuNameMax bytes are shown; if they do not fit, the received name stays
        // empty in the message.
        if (m_iConnNamePos >= 0 && m_iConnNameLen > 0 && m_iConnNamePos + m_iConnNameLen <= m_cbMsg)
            received.assign(reinterpret_cast<const char*>(Store() + m_iConnNamePos),
                            static_cast<size_t>(std::min(m_iConnNameLen, kLuNameMax)));
        const std::string text = "Connection Name Mismatch - expected:" + GetLUName() + " Received:" + received;
        KVN_LOG(LOG_ERROR, "%s", kvn::EscapeForLog(text).c_str());
        BuildNVTMessage(true, text);
        NextState(9999);
        return true;
    }
    case 810:
    case 811: {
        // Reads the reason byte again for the text. If the block ended before it,
        // StateSubSBRejResp has chosen 811 and the code counts as 0 here, so the user sees "Reject
        // code:0".
        const uint8_t code = m_iRejectPos < m_cbMsg ? Store()[m_iRejectPos] : 0;
        const char* name = nullptr;
        if (state == 810)
            name = code == 0 ? "Connection Partner" : code == 2 ? "Invalid Associate" : code == 3 ? "Invalid Name"
                                                                  : code == 5 ? "Type/Name Error" : nullptr;
        else
            name = code == 6 ? "Unknown Cause" : code == 7 ? "Unsupported Request" : nullptr;
        char text[64];
        if (name)
            std::snprintf(text, sizeof text, "%s", name);
        else
            std::snprintf(text, sizeof text, "Reject code:%d", code);
        StateShowReject(state, text);
        NextState(state == 810 ? 9998 : 9999);
        return true;
    }
    default: return false;
    }
}

void CEmulTelnet3270::TN32LogErrorState() const
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::TN32LogErrorState");
    KVN_LOG(LOG_ERROR, "Additional data received after Send Device-Type request.");
}

// Logs the reason and shows it on the screen. It does not choose a next state, so the caller has
// to call NextState itself.
void CEmulTelnet3270::StateShowReject(int state, const char* text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateShowReject");
    KVN_LOG(LOG_ERROR, "State %d %s", state, text);
    BuildNVTMessage(true, text);
}

// Runs on the first block of a negotiation. Forgetting the last request lets the repeat check
// start afresh, and input is marked as inhibited before the opening is evaluated.
void CEmulTelnet3270::StateWaitInitIac()
{
    std::memset(m_abPrevNeg, 0, sizeof m_abPrevNeg);
    Tn32ExtractTelnetCode("Rcvd", Store(), m_cbMsg);
    SetIndicator("X Z 505   ");
    {
        std::lock_guard emul(m_emulLock);
        m_bInputInhibited = 1;
    }
    NextState(103);
}

// Chooses the protocol from the first bytes of the block. TN3270E is accepted through 104, the
// regime option is declined through 134, and a terminal-type request goes straight to the older
// negotiation.
void CEmulTelnet3270::StateEvalInitTnResp()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEvalInitTnResp");
    if (m_cbMsg < 3) {
        KVN_LOG(LOG_ERROR, "Not enough input - want: %d have: %d. Transitioning to ending state", 3, m_cbMsg);
        NextState(9999);
    } else if (StartsWith(0, {IAC, DO, OPT_TN3270E})) {
        NextState(104);
    } else if (StartsWith(0, {IAC, DO, OPT_REGIME})) {
        NextState(134);
    } else if (StartsWith(0, {IAC, DO, OPT_TTYPE})) {
        // Nothing is answered yet. State 139 reads the same stored bytes again from offset 0 and
        // answers this DO together with any options that follow it.
        NextState(139);
    } else if (m_cbMsg > 6 && StartsWith(0, {IAC, WILL, OPT_SGA, IAC, WILL, OPT_ECHO})) {
        // A line-mode host: what it says is shown.
        BuildNVTMessage(true, std::string(reinterpret_cast<const char*>(Store() + 6), static_cast<size_t>(m_cbMsg - 6)));
        NextState(9998);
    } else {
        NextState(803);
    }
}

// Expects the server's SEND DEVICE-TYPE as exactly seven bytes, with nothing behind it. The same
// request with more bytes goes to 108, which logs the surplus, and anything else is a failure.
void CEmulTelnet3270::StateEvalSBInitOpt()
{
    if (m_cbMsg == 7 && StartsWith(0, {IAC, SB, OPT_TN3270E, SEND, DEVICE_TYPE, IAC, SE}))
        NextState(106);
    else if (m_cbMsg > 7 && StartsWith(0, {IAC, SB, OPT_TN3270E, SEND, DEVICE_TYPE}))
        NextState(108);
    else
        NextState(805);
}

// Only builds the device-type request. State 112 compares it with the previous one and 113 sends
// it, so the bytes and their length have to stay in m_abNextNeg and m_nNextNegLen.
void CEmulTelnet3270::StateSetDevTypeReq()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateSetDevTypeReq");
    // The unused tail must be zero because StateChkInitNegLoop compares the whole buffer, not just
    // the request's length.
    std::memset(m_abNextNeg, 0, sizeof m_abNextNeg);
    int n = 0;
    for (uint8_t b : {IAC, SB, OPT_TN3270E, DEVICE_TYPE, REQUEST})
        m_abNextNeg[n++] = b;
    for (const char* p = m_chTerminalType; *p; ++p)
        m_abNextNeg[n++] = static_cast<uint8_t>(*p);
    const std::string lu = GetLUName();
    // CONNECT is added only when there is a name to ask for; without it the server is free to
    // assign one. The longest request still fits the 256 bytes: 5 for the head, 15 for the type, 1
    // for CONNECT, 128 for the name and 2 for the end make 151.
    if (m_nLUNameLen > 0 && !lu.empty()) {
        m_abNextNeg[n++] = CONNECT;
        for (char c : lu.substr(0, kLuNameMax))
            m_abNextNeg[n++] = static_cast<uint8_t>(c);
    }
    m_abNextNeg[n++] = IAC;
    m_abNextNeg[n++] = SE;
    m_nNextNegLen = n;
    KVN_LOG(LOG_PRIORITY, "%s: Negotiating Mod-%d: %s %s", kvn::EscapeForLog(m_chSessionName).c_str(), m_Model,
            m_chTerminalType, kvn::EscapeForLog(lu).c_str());
    NextState(112);
}

// Keeps client and server from trading the same request forever. A request equal to the last one
// goes to 807 instead of out on the socket; a new one is remembered and then sent by 113.
void CEmulTelnet3270::StateChkInitNegLoop()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateChkInitNegLoop");
    // Prints the bytes up to SE in hex, so the zero filling of the buffer stays out of the log.
    // Each byte takes three characters and the terminator, hence the array of four.
    const auto dump = [](const uint8_t* buffer) {
        std::string text;
        for (int i = 0; i < kNegBufferSize && buffer[i] != SE; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", buffer[i]);
            text += hex;
        }
        return text;
    };
    // A request starts with IAC, so a zero in the first byte means that nothing has been sent yet.
    if (m_abPrevNeg[0] == 0)
        KVN_LOG(LOG_STATE, "Prev negotiation buffer: None");
    else
        KVN_LOG(LOG_STATE, "Prev negotiation buffer: %s", dump(m_abPrevNeg).c_str());
    KVN_LOG(LOG_STATE, "Next negotiation buffer: %s", dump(m_abNextNeg).c_str());
    // Comparing the full arrays is valid because both builders clear the buffer first: equal
    // requests then have equal tails as well.
    if (std::memcmp(m_abNextNeg, m_abPrevNeg, sizeof m_abNextNeg) == 0) {
        NextState(807);
        return;
    }
    std::memcpy(m_abPrevNeg, m_abNextNeg, sizeof m_abPrevNeg);
    NextState(113);
}

// Sends what 106 or 136 built. The regime tells which answer to wait for: 404 for the TN3270E
// device type, 410 for the options that follow a terminal type.
void CEmulTelnet3270::StateSendInitSBResp()
{
    Send(m_abNextNeg, m_nNextNegLen);
    NextState(m_iRegime == kRegimeTn3270e ? 404 : 410);
}

// Walks through the server's answer to the device-type request. For DEVICE-TYPE IS "IBM-3278-2"
// CONNECT "LU01" the type is at 5 to 14, CONNECT at 15 and the name at 16 to 19. The walk then
// stands on IAC SE at 20, and 122 takes over.
void CEmulTelnet3270::StateEvalSubSBResp()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEvalSubSBResp");
    if (m_cbMsg < 3) {
        KVN_LOG(LOG_ERROR, "Not enough input - want: %d have: %d. Transitioning to ending state", 3, m_cbMsg);
        NextState(9999);
        return;
    }
    // The server has given up TN3270E. State 139 reads the same bytes again, answers WONT and
    // carries on with the older protocol.
    if (StartsWith(0, {IAC, DONT, OPT_TN3270E})) {
        NextState(139);
        return;
    }
    // From here on m_iNextState serves as an error mark: 0 means the answer is good so far. It is
    // assigned directly, so the side effects of a target are applied only by the NextState calls
    // at the end.
    m_iNextState = 0;
    m_iDevTypePos = m_iDevTypeLen = m_iConnNamePos = m_iConnNameLen = m_iRejectPos = 0;
    if (!StartsWith(0, {IAC, SB, OPT_TN3270E})) {
        KVN_LOG(LOG_ERROR, "State %d. IAC SB TN3270E not found", 114);
        NextState(9999);
        return;
    }
    if (!StartsWith(3, {DEVICE_TYPE, IS})) {
        if (StartsWith(0, {IAC, SB, OPT_TN3270E, DEVICE_TYPE, REJECT, REASON}) && m_cbMsg > 6) {
            // The codes index kRejectReasons, which has nine entries. Codes above 7 share the last
            // one: for code 9 the text is entry 8, while the message still prints the 9 that was
            // received.
            int code = Store()[6];
            if (code > 7)
                code = 8;
            char text[512];
            std::snprintf(text, sizeof text, "%s %s : %d : %s ", m_chTerminalType, GetLUName().substr(0, 64).c_str(),
                          Store()[6], kRejectReasons[code]);
            BuildNVTMessage(true, text);
            KVN_LOG(LOG_ERROR, "State %d Reject reason: %d", 114, Store()[6]);
        } else {
            KVN_LOG(LOG_ERROR, "State %d TN3270E IS not found!", 114);
        }
        NextState(9999);
        return;
    }
    const uint8_t* data = Store();
    const int termLen = static_cast<int>(std::strlen(m_chTerminalType));
    m_iDevTypePos = 5;
    m_iDevTypeLen = FindNextTN3270eCtlByte(5, m_cbMsg, data);
    int at = 5;
    // If the answer begins with the type that was asked for, the walk goes on right behind it.
    // "IBM-3278-2" has ten characters, so at becomes 15.
    if (m_cbMsg - 5 >= termLen && std::memcmp(data + 5, m_chTerminalType, static_cast<size_t>(termLen)) == 0)
        at = 5 + termLen;
    else
        m_iNextState = 115;
    bool stop = false;
    // The last two bytes are left out of the walk because they should be the closing IAC SE, which
    // is checked afterwards.
    while (!stop && at < m_cbMsg - 2) {
        switch (data[at]) {
        case CONNECT: {
            KVN_LOG(LOG_STATE, "TN3270E_CONNECT command code found at index %d", at);
            const int length = FindNextTN3270eCtlByte(at + 1, m_cbMsg, data);
            // With a generic name, or none configured, the name the server assigned is adopted. It
            // must have 1 to 128 bytes; otherwise it is marked for the message of state 809 and
            // the walk stops.
            if (m_bGenericLUName || m_nLUNameLen == 0) {
                if (length > kLuNameMax)
                    KVN_LOG(LOG_ERROR, "TN3270E_CONNECT connection name size violation: %d", length);
                if (length >= 1 && length <= kLuNameMax) {
                    // Other threads read the name too, so it is replaced under its own lock and no
                    // reader gets a half-written one.
                    std::lock_guard lock(m_luLock);
                    // Clearing first ends the new name with a zero and leaves no rest of a longer
                    // old one. The array has 129 bytes, so even a name of 128 keeps its
                    // terminator.
                    std::memset(m_chLUName, 0, sizeof m_chLUName);
                    std::memcpy(m_chLUName, data + at + 1, static_cast<size_t>(length));
                } else {
                    m_iConnNamePos = at + 1;
                    m_iConnNameLen = length;
                    m_iNextState = 809;
                    stop = true;
                    break;
                }
                ShowLUName();
            } else {
                const std::string lu = GetLUName();
                // Only the length common to both names is compared. With "LU01" configured, an
                // answer of "LU0123" is accepted on its first four characters, while "LU02" leads
                // to 809.
                const int compare = std::min(length, static_cast<int>(lu.size()));
                if (length == 0 || length > kLuNameMax ||
                    std::memcmp(data + at + 1, lu.data(), static_cast<size_t>(compare)) != 0) {
                    m_iConnNamePos = at + 1;
                    m_iConnNameLen = length;
                    m_iNextState = 809;
                    stop = true;
                    break;
                }
            }
            // Steps over the CONNECT byte and the name, onto the control byte that ended the name.
            at += 1 + length;
            break;
        }
        case DEVICE_TYPE:
            m_iNextState = 115;
            m_iDevTypePos = at + 1;
            m_iDevTypeLen = FindNextTN3270eCtlByte(at + 1, m_cbMsg, data);
            at += 1 + m_iDevTypeLen;
            break;
        case REJECT:
            // The reason byte behind REJECT is only marked here; state 118 reads it and chooses
            // what follows.
            m_iNextState = 118;
            m_iRejectPos = at + 1;
            stop = true;
            break;
        default:
            m_iNextState = 137;
            m_iRejectPos = at;
            stop = true;
            break;
        }
    }
    if (m_iNextState != 0) {
        KVN_LOG(LOG_ERROR, "SB string processing error. NextState: %d", m_iNextState);
        NextState(m_iNextState);
    } else if (StartsWith(at, {IAC, SE})) {
        NextState(122);
    } else {
        NextState(0);
    }
}

// Sorts the reject codes by what can be done about them. Code 1, the device is in use, is reported
// by 119, and code 4, the type is not supported, falls back to the default type in 116. Codes 0,
// 2, 3 and 5 go to 810 and higher ones to 811.
void CEmulTelnet3270::StateSubSBRejResp()
{
    // A missing reason byte counts as 0xFF and so ends among the unknown causes in 811.
    const int code = m_iRejectPos < m_cbMsg ? Store()[m_iRejectPos] : 0xFF;
    if (code > 5)
        NextState(811);
    else if (code == 1)
        NextState(119);
    else if (code == 4)
        NextState(116);
    else
        NextState(810);
}

// Confirms the type at the marks StateEvalSubSBResp left. Length and bytes must both agree, so a
// name that merely begins the same way does not pass. A mismatch sends the request again through
// 113.
void CEmulTelnet3270::StateDevTypeRespChk()
{
    const int termLen = static_cast<int>(std::strlen(m_chTerminalType));
    if (m_iDevTypeLen == termLen && m_iDevTypePos + termLen <= m_cbMsg &&
        std::memcmp(Store() + m_iDevTypePos, m_chTerminalType, static_cast<size_t>(termLen)) == 0)
        NextState(123);
    else
        NextState(113);
}

// Asks for the TN3270E functions and remembers the list, because StateSvrFuncReqVisara agrees only
// to functions that were asked for.
void CEmulTelnet3270::StateSendFuncReq()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateSendFuncReq");
    uint8_t bindImage;
    {
        // The feature flag is copied under the emulator lock, so the decision below and the trace
        // line use the same value.
        std::lock_guard emul(m_emulLock);
        bindImage = m_bBindImageFeature;
    }
    KVN_LOG(LOG_STATE, "m_nTN3270SessionBindImageFeature=%d", bindImage);
    m_nFunctionsAsked = 0;
    // The full list gives the ten bytes FF FA 28 03 07 00 02 04 FF F0. StateSvrFuncReq later looks
    // for 00 02 04 in just this order, so the two places have to change together.
    if (bindImage || m_dwPort == 3270 || m_dwPort == 3271) {
        m_abFunctionsAsked[m_nFunctionsAsked++] = FN_BIND_IMAGE;
        m_abFunctionsAsked[m_nFunctionsAsked++] = FN_RESPONSES;
        m_abFunctionsAsked[m_nFunctionsAsked++] = FN_SYSREQ;
    } else {
        m_abFunctionsAsked[m_nFunctionsAsked++] = FN_RESPONSES;
    }
    uint8_t request[16] = {IAC, SB, OPT_TN3270E, FUNCTIONS, REQUEST};
    int n = 5;
    for (int i = 0; i < m_nFunctionsAsked; ++i)
        request[n++] = m_abFunctionsAsked[i];
    request[n++] = IAC;
    request[n++] = SE;
    Send(request, n);
    NextState(405);
}

// Accepts an answer whose function list is RESPONSES alone; other lists go on to 125. m_iRemaining
// counts the bytes behind the answer, which StateNegotiationDone takes as the start of the host's
// data.
void CEmulTelnet3270::StateFuncRespChk()
{
    m_iRemaining = m_cbMsg;
    if (m_cbMsg < 3 || !StartsWith(0, {IAC, SB, OPT_TN3270E})) {
        NextState(813);
        return;
    }
    if (StartsWith(3, {FUNCTIONS, IS, FN_RESPONSES})) {
        if (m_cbMsg == 7 && Store()[6] == IAC) {
            m_iRemaining = 0;
            NextState(131);
        } else if (m_cbMsg > 7 && StartsWith(6, {IAC, SE})) {
            // The answer takes eight bytes, IAC SE included. A block of 108 bytes therefore leaves
            // 100, and the host's first record starts at offset 8.
            m_iRemaining = m_cbMsg - 8;
            NextState(131);
        } else {
            NextState(9999);
        }
        return;
    }
    m_iRemaining = m_cbMsg - 3;
    // Offset 3 lies just behind IAC SB TN3270E, where the FUNCTIONS byte is expected.
    m_iFuncPos = 3;
    NextState(125);
}

// Handles a function answer other than RESPONSES alone. On ports 3270 and 3271 it reduces the
// request; on other ports it accepts the full list as confirmed and leaves the rest to 141, where
// a request from the server is answered.
void CEmulTelnet3270::StateSvrFuncReq()
{
    if (m_dwPort == 3270 || m_dwPort == 3271) {
        // Such a host is asked again for RESPONSES alone; the same request
        // twice in a row means it keeps answering the same way.
        const uint8_t request[] = {IAC, SB, OPT_TN3270E, FUNCTIONS, REQUEST, FN_RESPONSES, IAC, SE};
        std::memset(m_abNextNeg, 0, sizeof m_abNextNeg);
        std::memcpy(m_abNextNeg, request, sizeof request);
        m_nNextNegLen = static_cast<int>(sizeof request);
        // This state sends by itself instead of going through 112, so it repeats that state's
        // check for a request sent twice.
        if (std::memcmp(m_abNextNeg, m_abPrevNeg, sizeof m_abNextNeg) == 0) {
            NextState(807);
            return;
        }
        std::memcpy(m_abPrevNeg, m_abNextNeg, sizeof m_abPrevNeg);
        // The remembered list shrinks along with the request, so that it names what was last asked
        // for.
        m_nFunctionsAsked = 1;
        m_abFunctionsAsked[0] = FN_RESPONSES;
        Send(request, static_cast<int>(sizeof request));
        NextState(405);
        return;
    }
    if (StartsWith(3, {FUNCTIONS, IS, FN_BIND_IMAGE, FN_RESPONSES, FN_SYSREQ})) {
        // Five bytes of head and three functions put IAC SE at offset 8. The complete answer is
        // therefore ten bytes long, the number taken off below.
        if (m_cbMsg - 8 < 2 || !StartsWith(8, {IAC, SE})) {
            NextState(9999);
            return;
        }
        m_iRemaining = m_cbMsg - 10;
        NextState(131);
        return;
    }
    NextState(141);
}

// Takes the case where the server sends a function request of its own. An empty list is agreed
// with an empty IS; a list with entries goes on to 142, and anything but a request ends the
// session.
void CEmulTelnet3270::StateSvrFuncReqIOConcepts()
{
    if (!StartsWith(3, {FUNCTIONS, REQUEST})) {
        NextState(9999);
        return;
    }
    if (StartsWith(5, {IAC, SE})) {
        Send({IAC, SB, OPT_TN3270E, FUNCTIONS, IS, IAC, SE});
        // IAC SB TN3270E FUNCTIONS REQUEST IAC SE is seven bytes long; what lies behind it is host
        // data.
        m_iRemaining = m_cbMsg - 7;
        NextState(131);
        return;
    }
    NextState(142);
}

void CEmulTelnet3270::StateSvrFuncReqVisara()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateSvrFuncReqVisara");
    // The server asks for functions of its own: a list that is part of what
    // was asked for is agreed as it stands.
    uint8_t answer[16] = {IAC, SB, OPT_TN3270E, FUNCTIONS, IS};
    int n = 5;
    int at = 5;
    // Copies the list in the server's order up to IAC. If 0, 2 and 4 were asked for and the server
    // wants 2 and 4, the answer carries 02 04 between its head and IAC SE.
    for (; at < m_cbMsg && Store()[at] != IAC; ++at) {
        const uint8_t function = Store()[at];
        const bool asked =
            std::find(m_abFunctionsAsked, m_abFunctionsAsked + m_nFunctionsAsked, function) !=
            m_abFunctionsAsked + m_nFunctionsAsked;
        const bool repeated = std::find(answer + 5, answer + n, function) != answer + n;
        // One function that was not asked for, or that comes twice, refuses the whole list, and no
        // answer is sent. The limit of 13 leaves room in the 16 bytes for IAC SE.
        if (!asked || repeated || n >= 13) {
            KVN_LOG(LOG_ERROR, "Function %d asked for by the server cannot be agreed", function);
            NextState(9999);
            return;
        }
        answer[n++] = function;
    }
    if (!StartsWith(at, {IAC, SE})) {
        NextState(9999);
        return;
    }
    answer[n++] = IAC;
    answer[n++] = SE;
    Send(answer, n);
    // at stands on IAC, so the request ends two bytes further on.
    m_iRemaining = m_cbMsg - (at + 2);
    NextState(131);
}

void CEmulTelnet3270::StateNegotiationDone()
{
    // Sets the normal outcome first: negotiation over, wait for data. Bytes left behind the
    // function answer can still replace the target below.
    NextState(407);
    if (m_iRemaining > 0 && m_iRemaining <= m_cbMsg) {
        // The remaining bytes are the tail of the message: 108 received and 100 remaining put the
        // record at offset 8.
        const int at = m_cbMsg - m_iRemaining;
        // IAC at this place is a further telnet command rather than a record header, and the
        // session goes to 813, which ends it.
        if (Store()[at] == IAC) {
            NextState(813);
            return;
        }
        // The host's first record came with the function answer: it is
        // evaluated, not lost.
        ClearScreen();
        // Evaluation in 132 takes up the record at this offset instead of reading the function
        // answer again as data.
        m_tn3270.iResume = at;
        m_iEnd = at;
        NextState(132);
        m_bNegotiating = false;
        return;
    }
    ClearScreen();
}

// Answers the options of the older protocol three bytes at a time. For DONT TN3270E, DO
// TERMINAL-TYPE it sends WONT and WILL in one write and moves to 409. Any unexpected or cut-off
// option ends the session before anything is sent.
void CEmulTelnet3270::StateEvalRFC1576Negotiation()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEvalRFC1576Negotiation");
    // The default is to wait for more options. Once the terminal type has been requested the
    // target becomes 409, and a DO SUPPRESS-GO-AHEAD behind it does not change that.
    NextState(408);
    uint8_t answers[64];
    int n = 0;
    int at = 0;
    while (at < m_cbMsg) {
        if (m_cbMsg - at < 3) {
            KVN_LOG(LOG_ERROR, "Not enough input at offset %d - want: %d have: %d. Transitioning to ending state", at,
                    3, m_cbMsg - at);
            NextState(9999);
            return;
        }
        // 64 bytes hold 21 answers of three. With 63 bytes filled, another option ends the
        // evaluation instead of overrunning the array.
        if (n > static_cast<int>(sizeof answers) - 3) {
            KVN_LOG(LOG_ERROR, "Unexpected input at offset %d. Transitioning to ending state", at);
            NextState(9999);
            return;
        }
        if (StartsWith(at, {IAC, DONT, OPT_TN3270E})) {
            for (uint8_t b : {IAC, WONT, OPT_TN3270E})
                answers[n++] = b;
        } else if (StartsWith(at, {IAC, DO, OPT_TTYPE})) {
            for (uint8_t b : {IAC, WILL, OPT_TTYPE})
                answers[n++] = b;
            // The regime has to be set before the terminal type is sent: StateSendInitSBResp uses
            // it to wait in 410 rather than 404.
            SetRegime(kRegimeTn3270);
            NextState(409);
        } else if (StartsWith(at, {IAC, DO, OPT_SGA})) {
            for (uint8_t b : {IAC, WILL, OPT_SGA})
                answers[n++] = b;
        } else {
            KVN_LOG(LOG_ERROR, "Unexpected input at offset %d. Transitioning to ending state", at);
            NextState(9999);
            return;
        }
        at += 3;
    }
    Send(answers, n);
}

// Expects the server's SEND for the terminal type as exactly six bytes. The same command with more
// behind it goes to 108.
void CEmulTelnet3270::StateEvalSBTTSOpt()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEvalSBTTSOpt");
    if (m_cbMsg < 6) {
        KVN_LOG(LOG_ERROR, "Not enough input - want: %d have: %d. Transitioning to ending state", 6, m_cbMsg);
        NextState(9999);
    } else if (StartsWith(0, {IAC, SB, OPT_TTYPE, TTYPE_SEND, IAC, SE})) {
        NextState(m_cbMsg == 6 ? 136 : 108);
    } else {
        KVN_LOG(LOG_ERROR, "Unexpected input. Transitioning to ending state");
        NextState(9999);
    }
}

// The counterpart of StateSetDevTypeReq for the older protocol: it carries the terminal type and
// no connect name. The result also goes through 112, so a repeated request is caught here too.
void CEmulTelnet3270::StateSetTermTypeReq()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateSetTermTypeReq");
    std::memset(m_abNextNeg, 0, sizeof m_abNextNeg);
    int n = 0;
    for (uint8_t b : {IAC, SB, OPT_TTYPE, TTYPE_IS})
        m_abNextNeg[n++] = b;
    for (const char* p = m_chTerminalType; *p; ++p)
        m_abNextNeg[n++] = static_cast<uint8_t>(*p);
    m_abNextNeg[n++] = IAC;
    m_abNextNeg[n++] = SE;
    m_nNextNegLen = n;
    KVN_LOG(LOG_PRIORITY, "Negotiating Mod-%d: %s", m_Model, m_chTerminalType);
    NextState(112);
}

// Agrees to end-of-record and binary mode in both directions: DO is answered with WILL, and WILL
// with DO. The first byte that is not IAC ends the options and starts the host's first record.
void CEmulTelnet3270::StateEvalRFC1576Binary()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet3270::StateEvalRFC1576Binary");
    uint8_t answers[64];
    int n = 0;
    int at = m_tn3270.iResume;
    while (at < m_cbMsg && Store()[at] == IAC) {
        uint8_t answer[3] = {IAC, 0, 0};
        if (StartsWith(at, {IAC, DO, OPT_EOR})) {
            answer[1] = WILL, answer[2] = OPT_EOR;
        } else if (StartsWith(at, {IAC, WILL, OPT_EOR})) {
            answer[1] = DO, answer[2] = OPT_EOR;
        } else if (StartsWith(at, {IAC, DO, OPT_BINARY})) {
            answer[1] = WILL, answer[2] = OPT_BINARY;
        } else if (StartsWith(at, {IAC, WILL, OPT_BINARY})) {
            answer[1] = DO, answer[2] = OPT_BINARY;
        } else {
            KVN_LOG(LOG_ERROR, "Unexpected input at offset %d. Transitioning to ending state", at);
            // Answers already collected still go out before the session ends, unlike in
            // StateEvalRFC1576Negotiation.
            Send(answers, n);
            NextState(9999);
            return;
        }
        // A full array is sent and refilled, so the number of options in one block is not limited.
        // With 63 bytes collected, the next answer triggers the send.
        if (n + 3 > static_cast<int>(sizeof answers)) {
            Send(answers, n);
            n = 0;
        }
        std::memcpy(answers + n, answer, sizeof answer);
        n += 3;
        at += 3;
    }
    Send(answers, n);
    // The block held nothing but options. State 410 waits for the next one and comes back here,
    // until a block brings data.
    if (at >= m_cbMsg) {
        m_tn3270.iResume = 0;
        NextState(410);
        return;
    }
    // Four options take 12 bytes, so a record sent right behind them is evaluated from offset 12
    // of the same store.
    m_tn3270.iResume = at;
    m_iEnd = at;
    // Cleared here because this path goes straight to 132, and NextState clears the flag only for
    // 407 and 9999.
    m_bNegotiating = false;
    NextState(132);
}
