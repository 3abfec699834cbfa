/*
 * Runs a byte-by-byte state machine over the host's stream and turns it into three kinds of sink
 * callback: data, replies and events. Feed drives it; OnIacByte picks the state that follows an
 * IAC, OnOption passes a finished option request to its handler, and EndSubnegotiation judges a
 * subnegotiation closed by IAC SE. Plain bytes gather in m_data, and Reply and Event flush it
 * before they call the sink, so data never arrives after an answer to something that followed it.
 */
#include "host/telnet/telnet_parser.h"

#include "log/trace.h"

namespace {

// "Received DO ECHO request", or "Received DO 0x%x" for an option without a
// name (WONT lines end in " notification" either way).
void LogOption(const char* verb, uint8_t option, const char* tail, const char* unnamedTail)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetParser::LogOption");
    if (const char* name = CTelnetParser::OptionName(option))
        KVN_LOG(LOG_TRACE, "Received %s %s%s", verb, name, tail);
    else
        KVN_LOG(LOG_TRACE, "Received %s 0x%x%s", verb, option, unnamedTail);
}

} // namespace

// Null means the code has no name here, and LogOption then prints the number. TELOPT_EOR has a
// constant but no case, so it is logged as 0x19.
const char* CTelnetParser::OptionName(uint8_t option)
{
    switch (option) {
    case TELOPT_BINARY: return "BINARY_OPTION";
    case TELOPT_ECHO: return "ECHO";
    case TELOPT_SGA: return "SUPPRESS_GA";
    case TELOPT_STATUS: return "STATUS";
    case TELOPT_SNDLOC: return "SEND_LOCATION";
    case TELOPT_TTYPE: return "TERMINAL_TYPE";
    case TELOPT_OUTMRK: return "OUTPUT_MARKING";
    case TELOPT_NAWS: return "WINDOW_SIZE";
    case TELOPT_TSPEED: return "TERMINAL_SPEED";
    case TELOPT_LFLOW: return "REMOTE_FLOW_CONTROL";
    case TELOPT_XDISPLOC: return "XDISPLAY_LOCATION";
    case TELOPT_ENVIRON: return "ENVIRONMENT";
    case TELOPT_AUTHENTICATION: return "AUTHENTICATION";
    case TELOPT_ENCRYPT: return "ENCRYPTION";
    case TELOPT_NEW_ENVIRON: return "NEW_ENVIRONMENT";
    case TELOPT_TN3270E: return "TN3270E";
    default: return nullptr;
    }
}

// The window size is kept, since it is a setting and not part of the stream. m_command and
// m_sbOption need no clearing: both are written on the way into the state that reads them.
void CTelnetParser::Reset()
{
    m_state = State::Data;
    m_sb.clear();
    m_sbOverflow = false;
    m_data.clear();
}

void CTelnetParser::Feed(std::span<const uint8_t> bytes)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetParser::Feed");
    for (const uint8_t byte : bytes) {
        switch (m_state) {
        case State::Data:
            if (byte == TELNET_IAC)
                m_state = State::Iac;
            else
                m_data.push_back(byte);
            break;
        case State::Iac:
            OnIacByte(byte);
            break;
        case State::Option:
            // Set before the handler runs, because OnOption leaves the state alone: without this
            // the next data byte would be taken for another option. A sink that feeds the parser
            // from its callback also finds the command finished.
            m_state = State::Data;
            OnOption(m_command, byte);
            break;
        case State::SbOption:
            m_sbOption = byte;
            // Cleared at the start and not at the end, so what an unfinished subnegotiation left
            // behind cannot leak into this one.
            m_sb.clear();
            m_sbOverflow = false;
            m_state = State::SbData;
            break;
        case State::SbData:
            if (byte == TELNET_IAC) {
                // Nothing is stored yet: the next byte decides whether this was half of a doubled
                // 0xFF, the end, or a new command.
                m_state = State::SbIac;
            } else if (m_sb.size() < kMaxSubnegotiation) {
                m_sb.push_back(byte);
            } else if (!m_sbOverflow) {
                // The flag also keeps the log to one line per subnegotiation, however many bytes
                // are skipped.
                m_sbOverflow = true;
                KVN_LOG(LOG_TRACE, "Subnegotiation of option 0x%x too long; skipped to its end", m_sbOption);
            }
            break;
        case State::SbIac:
            if (byte == TELNET_IAC) { // a data byte 0xFF
                m_state = State::SbData;
                // The cap holds for a doubled 0xFF too; the pair counts as one byte.
                if (m_sb.size() < kMaxSubnegotiation)
                    m_sb.push_back(byte);
            } else if (byte == TELNET_SE) {
                // The state changes first, since EndSubnegotiation may call the sink.
                m_state = State::Data;
                EndSubnegotiation();
            } else {
                // A command inside a subnegotiation ends it unfinished.
                KVN_LOG(LOG_TRACE, "Subnegotiation of option 0x%x ended by command 0x%x", m_sbOption, byte);
                // OnIacByte sets the next state itself. For IAC SB 24 1 IAC DO 24 it goes on to
                // Option, so the DO is answered and the cut-off SEND raises no event.
                OnIacByte(byte);
            }
            break;
        }
    }
    // Data does not wait for the next read: what is left after the last command goes out before
    // Feed returns.
    FlushData();
}

void CTelnetParser::OnIacByte(uint8_t byte)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetParser::OnIacByte");
    // The default for commands without an operand; the option commands and SB override it below.
    m_state = State::Data;
    switch (byte) {
    case TELNET_IAC:
        m_data.push_back(TELNET_IAC);
        break;
    case TELNET_WILL:
    case TELNET_WONT:
    case TELNET_DO:
    case TELNET_DONT:
        m_command = byte;
        m_state = State::Option;
        break;
    case TELNET_SB:
        m_state = State::SbOption;
        break;
    case TELNET_SE:
        KVN_LOG(LOG_TRACE, "Received SE 0x%x", byte);
        break;
    // GA and other commands without an operand end here: two bytes are consumed and the sink hears
    // nothing.
    default:
        KVN_LOG(LOG_TRACE, "Received 0x%x", byte);
        break;
    }
}

void CTelnetParser::OnOption(uint8_t command, uint8_t option)
{
    switch (command) {
    case TELNET_WILL: OnWill(option); break;
    case TELNET_WONT: OnWont(option); break;
    case TELNET_DO: OnDo(option); break;
    // DONT needs no label of its own, since OnIacByte stores just these four commands in
    // m_command.
    default: OnDont(option); break;
    }
}

void CTelnetParser::OnWill(uint8_t option)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetParser::OnWill");
    // BINARY and SUPPRESS GO AHEAD have cases for their log text; the answer is the same DONT as
    // for an unknown option. ECHO gets no reply from here, just the event.
    switch (option) {
    case TELOPT_BINARY:
        KVN_LOG(LOG_TRACE, "Received WILL BINARY notification");
        Reply({TELNET_IAC, TELNET_DONT, option});
        break;
    case TELOPT_ECHO:
        KVN_LOG(LOG_TRACE, "Received WILL ECHO notification");
        Event(TelnetEvent::WillEcho);
        break;
    case TELOPT_SGA:
        KVN_LOG(LOG_TRACE, "Received WILL SUPPRESS GO AHEAD notification");
        Reply({TELNET_IAC, TELNET_DONT, option});
        break;
    default:
        KVN_LOG(LOG_TRACE, "Received WILL %x", option);
        Reply({TELNET_IAC, TELNET_DONT, option});
        break;
    }
}

void CTelnetParser::OnWont(uint8_t option)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetParser::OnWont");
    // No branch sends a reply. ECHO and TERMINAL_TYPE are reported to the sink, the rest is
    // logged.
    if (option == TELOPT_ECHO) {
        KVN_LOG(LOG_TRACE, "Received WONT ECHO notification");
        Event(TelnetEvent::WontEcho);
    } else if (option == TELOPT_TTYPE) {
        KVN_LOG(LOG_TRACE, "Received WONT TERMINAL_TYPE notification");
        Event(TelnetEvent::WontTerminalType);
    } else {
        LogOption("WONT", option, " notification", " notification");
    }
}

void CTelnetParser::OnDo(uint8_t option)
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetParser::OnDo");
    switch (option) {
    case TELOPT_ECHO:
        KVN_LOG(LOG_TRACE, "Received DO ECHO request. Sending WILL ECHO response");
        Reply({TELNET_IAC, TELNET_WILL, option});
        break;
    case TELOPT_TTYPE:
        KVN_LOG(LOG_TRACE, "Received DO TERMINAL_TYPE request. Sending WILL TERMINAL_TYPE response.");
        Reply({TELNET_IAC, TELNET_WILL, option});
        break;
    case TELOPT_NAWS: {
        KVN_LOG(LOG_TRACE, "Received DO WINDOW_SIZE request.  Sending WILL WINDOW_SIZE response");
        KVN_LOG(LOG_TRACE, "Requesting %d x %d window size", m_nColumns, m_nRows);
        // The agreement goes out first, then the size as a second reply.
        Reply({TELNET_IAC, TELNET_WILL, option});
        // Built in a vector because its length varies with the doubling, while Reply takes a fixed
        // list. 80 x 24 gives FF FA 1F 00 50 00 18 FF F0; 255 columns would give 00 FF FF for the
        // width.
        std::vector<uint8_t> size{TELNET_IAC, TELNET_SB, TELOPT_NAWS};
        for (const int value : {m_nColumns, m_nRows}) {
            // High byte first; just the low 16 bits of each value are sent.
            for (const uint8_t b : {static_cast<uint8_t>((value >> 8) & 0xFF), static_cast<uint8_t>(value & 0xFF)}) {
                size.push_back(b);
                if (b == TELNET_IAC)
                    size.push_back(b); // 255 in subnegotiation data is doubled
            }
        }
        size.push_back(TELNET_IAC);
        size.push_back(TELNET_SE);
        // The sink is called directly here, so this keeps the order that Reply would keep.
        FlushData();
        m_sink.OnTelnetReply(size);
        break;
    }
    default:
        LogOption("DO", option, " request", "");
        Reply({TELNET_IAC, TELNET_WONT, option});
        break;
    }
}

void CTelnetParser::OnDont(uint8_t option)
{
    LogOption("DONT", option, " request", "");
}

void CTelnetParser::EndSubnegotiation()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetParser::EndSubnegotiation");
    if (m_sbOption != TELOPT_TTYPE) {
        KVN_LOG(LOG_TRACE, "Received SB %x", m_sbOption);
        return;
    }
    // SEND has to be the whole content. The size is tested first, so m_sb[0] is not read from an
    // empty buffer.
    if (m_sb.size() == 1 && m_sb[0] == TELQUAL_SEND && !m_sbOverflow) {
        KVN_LOG(LOG_TRACE, "Received SB 0x%x", m_sbOption);
        Event(TelnetEvent::TerminalTypeSend);
        return;
    }
    KVN_LOG(LOG_TRACE, "Received SB TERMINAL_TYPE 0x%x", m_sb.empty() ? 0 : m_sb[0]);
}

void CTelnetParser::Reply(std::initializer_list<uint8_t> bytes)
{
    FlushData();
    // The span points into the caller's temporary list, so it is valid only during this call.
    m_sink.OnTelnetReply(std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

void CTelnetParser::Event(TelnetEvent event)
{
    FlushData();
    m_sink.OnTelnetEvent(event);
}

void CTelnetParser::FlushData()
{
    // The sink is never called with an empty run.
    if (m_data.empty())
        return;
    // The sink may feed the parser again (it does not today): hand on a copy.
    std::vector<uint8_t> data;
    // The swap empties m_data before the call, so a nested Feed starts a new run and does not send
    // these bytes again.
    data.swap(m_data);
    m_sink.OnTelnetData(data);
}
