// CMailHandler::SendEMail: the SMTP dialogue, its recipients and its body.
#include "notf/mail_handler.h"

#include "log/trace.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Turns a null pointer into an empty string, so the result can build a std::string or fill a %s
// where null would be undefined behaviour.
const char* Text(const char* value)
{
    return value ? value : "";
}

// A lone CR or a lone LF is enough for true. Null gives false, so an absent CC or BCC passes the
// check in SendEMail.
bool HoldsLineEnd(const char* value)
{
    return value && std::strpbrk(value, "\r\n") != nullptr;
}

// The failure text of each step, as its log line.
const char* StepFailureText(int step)
{
    // FailStep hands these texts to the log as the format itself with one int32_t behind it, so a
    // new text needs exactly one %d and no other conversion.
    switch (step) {
    case 1: return "Problem connecting to SMTP server. SMTP Return Code: %d";
    case 2: return "Problem with initial reply from SMTP server. SMTP Return Code: %d";
    case 3: return "Problem with SMTP HELO command. SMTP Return Code: %d";
    case 4: return "Problem with SMTP RSET command. SMTP Return Code: %d";
    case 5: return "Problem with SMTP MAIL FROM command. SMTP Return Code: %d";
    case 6: return "Problem with SMTP RCPT TO command. SMTP Return Code: %d";
    case 7: return "Problem with SMTP RCPT CC command. SMTP Return Code: %d";
    case 8: return "Problem with SMTP RCPT BCC command. SMTP Return Code: %d";
    case 9: return "Problem with SMTP DATA INPUT command. SMTP Return Code: %d";
    case 10: return "Problem with SMTP DATA From: line. SMTP Return Code: %d";
    case 12: return "Problem with SMTP DATA cc: line. SMTP Return Code: %d";
    case 14: return "Problem with SMTP DATA Subject: line. SMTP Return Code: %d";
    case 15: return "Problem with SMTP DATA command. SMTP Return Code: %d";
    case 16: return "Problem with SMTP END command. SMTP Return Code: %d";
    case 17: return "Problem with SMTP RSET command after DATA sent. SMTP Return Code: %d";
    case 18: return "Problem with SMTP QUIT command after DATA sent. SMTP Return Code: %d";
    case 19: return "Problem with SMTP Disconnect after DATA sent. SMTP Return Code: %d";
    // The pager, time and Message Collector exchanges (mail_handler_page.cpp).
    case 31: return "Problem connecting to SNPP server. SNPP Return Code: %d";
    case 32: return "Problem with initial reply from SNPP server. SNPP Return Code: %d";
    case 33: return "Problem with SNPP PAGE command. SNPP Return Code: %d";
    case 35: return "Problem with SNPP MESS command. SNPP Return Code: %d";
    case 36: return "Problem with SNPP SEND command. SNPP Return Code: %d";
    case 37: return "Problem with SNPP RSET command after PAGE sent. SNPP Return Code: %d";
    case 38: return "Problem with SNPP QUIT command after PAGE sent. SNPP Return Code: %d";
    case 39: return "Problem with SNPP Disconnect after PAGE sent. SNPP Return Code: %d";
    case 51: return "Problem connecting to GMT server. GMT Return Code: %d";
    case 52: return "Problem with initial reply from GMT server. GMT Return Code: %d";
    case 54: return "Problem with GMT Disconnect after time retrieved. GMT Return Code: %d";
    case 61: return "Problem connecting to server. Server return Code: %d";
    case 62: return "Problem sending data to server. Server return Code: %d";
    // For a step without a text FailStep writes no line of its own but still runs the failure
    // handler.
    default: return nullptr;
    }
}

} // namespace

// The body as it goes between the header lines and the end mark: every line
// end a CR LF (a bare CR or LF becomes one), every line that begins with a
// period one period longer.
std::string MailBodyLines(const char* data)
{
    // Works on a copy, because periods and line ends can make the text longer than the input. Null
    // data gives an empty body.
    std::string out;
    const std::string in = Text(data);
    out.reserve(in.size() + in.size() / 8 + 8);
    // The start of the body counts as a line start, so a period as the very first character is
    // doubled too.
    bool lineStart = true;
    for (size_t i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        if (ch == '\r' || ch == '\n') {
            out += "\r\n";
            // A CR LF pair is one line end: the LF is skipped here, or "a\r\nb" would gain an
            // empty line. Two CRs in a row stay two line ends.
            if (ch == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
            lineStart = true;
            continue;
        }
        // In SMTP a line holding a single period ends the message, and the receiver takes one
        // leading period off again. "x\n.\ny" becomes "x\r\n..\r\ny", so the text after the period
        // still arrives as body.
        if (lineStart && ch == '.')
            out.push_back('.');
        out.push_back(ch);
        lineStart = false;
    }
    // No line end is added after the last line. SmtpDialogue puts it there, so that the end mark
    // begins on a line of its own.
    return out;
}

int32_t CMailHandler::FailStep(const char* server, int step, int32_t code)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::FailStep");
    // During or after a cancel the step's text is left out of the log, since the failure then
    // comes from the cancel. The handler below is called either way.
    if (const char* text = StepFailureText(step); text && !(m_bCancelBlockingInProgress || m_bBlockingCancelled))
        KVN_LOG(LOG_ERROR, text, code);
    // The callers stop only on a nonzero result, so the dialogue relies on this handler to return
    // one for a failed step.
    return ErrorFailureHandler(server, step, code);
}

namespace {

// 0 when the reply was the awaited one, else the step's code. A reply with
// no number at its start is no reply the step can use (its code 0 would
// read as success).
int32_t Awaited(int32_t code, int awaited)
{
    // Only the exact code counts: with 250 awaited, a 251 comes back as 251 and fails the step.
    if (code == awaited)
        return 0;
    return code == 0 ? MAIL_RC_NO_REPLY : code;
}

} // namespace

// Sends one line and judges the result. With awaited 0 no reply is read, which the header and body
// lines need: a server answers nothing between DATA and the end mark, so a read there would wait
// until its bound.
int32_t CMailHandler::Command(const char* format, const char* value, int awaited)
{
    // Without a read the send's own result: 250 when it went out.
    const int32_t code = SendReceive(format, value, awaited != 0);
    return Awaited(code, awaited != 0 ? awaited : 250);
}

// Sends one RCPT TO for each piece between commas and returns 0 once the list is through. Pieces
// go out untrimmed: "a, b" gives <a> and < b>. The step number (6, 7 or 8) tells FailStep which
// list failed.
int32_t CMailHandler::ParseRecipients(const char* server, const char* list, int step)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::ParseRecipients");
    const std::string recipients = Text(list);
    // The limit is on the characters of the whole list, not on the number of addresses. By this
    // time the dialogue is open, so the refusal goes through FailStep and not through a plain
    // return.
    if (recipients.size() > kMaxRecipients) {
        KVN_LOG(LOG_ERROR, "Too many mail recipients in %s", recipients.c_str());
        return FailStep(server, step, MAIL_RC_NOT_STARTED);
    }
    size_t begin = 0;
    for (;;) {
        const size_t comma = recipients.find(',', begin);
        const std::string one = recipients.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        const int32_t code = SendReceive("RCPT TO:<%s>\r\n", one.c_str(), true);
        // Only a failed send or a missing reply ends the message. A server's refusal such as 550
        // does not, so one bad address does not keep the mail from the others.
        if (code == MAIL_RC_SEND || code == MAIL_RC_NO_REPLY)
            return FailStep(server, step, code);
        KVN_LOG(LOG_TRACE, "SMTP RCPT TO %s command successful to SMTP server %s. SMTP Return Code: %d", one.c_str(),
                Text(server), code);
        // Checked after each recipient, so a cancel takes effect in the middle of a long list.
        if (!TestStateContinueMail())
            return FailStep(server, step, MAIL_RC_NOT_STARTED);
        // The piece without a comma behind it is the last one. An empty list therefore still sends
        // one command, with nothing between the brackets.
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    return 0;
}

// Stores the code as the handler's return code and passes it on, so that an exit can do both in
// one return statement.
int32_t CMailHandler::Done(int32_t code)
{
    m_nKvnReturnCode = code;
    return code;
}

// Checks and prepares a message, then leaves the exchange to SmtpDialogue. What can be refused
// without the server is refused here with MAIL_RC_NOT_STARTED: a handler not ready, a line end in
// a field, a send buffer that cannot grow.
int32_t CMailHandler::SendEMail(const char* server, const char* from, const char* to, const char* cc,
                                const char* bcc, const char* subject, const char* data)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::SendEMail");
    // Counted before the checks, so a refused message raises both the attempted and the failed
    // count.
    ++m_nTotalMailsAttempted;
    if (!TestStateStartMail()) {
        ++m_nTotalMailsFailed;
        return Done(MAIL_RC_NOT_STARTED);
    }
    // Set before the checks that follow, so each early return below has to clear it again.
    m_bMessageInProgress = true;
    auto logArgument = [&](const char* format, const char* nullText, const char* value) {
        if (value)
            KVN_LOG(LOG_TRACE, format, value);
        else
            KVN_LOG(LOG_TRACE, "%s", nullText);
    };
    logArgument("SMTP Server Address .. %s", "SMTP Server Address .. NULL", server);
    logArgument("From Address ......... %s", "From Address ......... NULL", from);
    logArgument("To Address ........... %s", "To Address ........... NULL", to);
    logArgument("CC Address ........... %s", "CC Address ........... NULL", cc);
    logArgument("BCC Address .......... %s", "BCC Address .......... NULL", bcc);
    logArgument("Subject .............. %s", "Subject .............. NULL", subject);
    if (!data)
        KVN_LOG(LOG_TRACE, "Data ................. NULL");
    else if (std::strlen(data) > 80)
        KVN_LOG(LOG_TRACE, "Data (first 80 chars)  %.80s", data);
    else
        KVN_LOG(LOG_TRACE, "Data ................. %s", data);

    // Script arguments may come from host screens: a line end in a command
    // or header field would add commands or header lines of its own.
    const struct {
        const char* name;
        const char* value;
    } fields[] = {{"Server Address", server}, {"From Address", from}, {"To Address", to},
                  {"CC Address", cc},         {"BCC Address", bcc},   {"Subject", subject}};
    // The body is not in this list: it may hold line ends, and MailBodyLines makes them harmless
    // to the dialogue. The first bad field ends the message.
    for (const auto& field : fields) {
        if (HoldsLineEnd(field.value)) {
            KVN_LOG(LOG_ERROR, "%s holds a line end. E-mail not sent", field.name);
            m_bMessageInProgress = false;
            ++m_nTotalMailsFailed;
            return Done(MAIL_RC_NOT_STARTED);
        }
    }

    // Starts at the present size, so the request never asks for a smaller buffer. The 256 leaves
    // room for the command text around a value: a subject of 2000 characters asks for at least
    // 2256.
    size_t need = m_sendBuffer.size();
    for (const char* value : {server, from, to, cc, bcc, subject})
        if (value)
            need = std::max(need, std::strlen(value) + 256);
    const std::string body = MailBodyLines(data);
    // Measured after the conversion, as the body can grow: ".\n" is two characters, "..\r\n" four.
    // The 32 covers the line ends put around it.
    need = std::max(need, body.size() + 32);
    if (TestAndAdjustSendBufferSize(need) == 0) {
        m_bMessageInProgress = false;
        ++m_nTotalMailsFailed;
        return Done(MAIL_RC_NOT_STARTED);
    }
    // ConnectService gets only the address, so the port for an address without a usable one has to
    // be set before the dialogue starts.
    m_nDefaultPort = m_nSmtpPort;
    // Null data stays null, so the dialogue can tell no data from an empty text. The body string
    // lives until the call returns.
    return SmtpDialogue(server, from, to, cc, bcc, subject, data ? body.c_str() : nullptr);
}

// Runs the exchange in the order SMTP asks for: greeting, HELO, RSET, sender, recipients, DATA,
// header, body, end mark, RSET, QUIT. The first step that fails ends it.
int32_t CMailHandler::SmtpDialogue(const char* server, const char* from, const char* to, const char* cc,
                                   const char* bcc, const char* subject, const char* body)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::SmtpDialogue");
    if (const int32_t code = ConnectService(server); code != 0)
        return FailStep(server, 1, code);
    // Each step: its code (0 when it went as awaited); after a step that
    // went well the continue check.
    auto step = [&](int number, int32_t code) -> int32_t {
        if (code != 0)
            return FailStep(server, number, code);
        // A step that went well still ends the message when it may not go on, for example after a
        // cancel.
        if (!TestStateContinueMail())
            return FailStep(server, number, MAIL_RC_NOT_STARTED);
        return 0;
    };
    // The server speaks first, so its greeting is read without a command. Sending HELO earlier
    // would take the greeting as the reply to HELO.
    const int32_t greeting = ReadString();
    if (const int32_t code = step(2, Awaited(greeting, 220)))
        return Done(code);
    if (const int32_t code = step(3, Command("HELO %s\r\n", server, 250)))
        return Done(code);
    if (const int32_t code = step(4, Command("RSET\r\n", 250)))
        return Done(code);
    if (const int32_t code = step(5, Command("MAIL FROM:<%s>\r\n", from, 250)))
        return Done(code);
    if (const int32_t code = ParseRecipients(server, to, 6))
        return Done(code);
    if (cc) {
        if (const int32_t code = ParseRecipients(server, cc, 7))
            return Done(code);
    } else {
        KVN_LOG(LOG_TRACE, "No CC recipient. Skipping");
    }
    if (bcc) {
        if (const int32_t code = ParseRecipients(server, bcc, 8))
            return Done(code);
    } else {
        KVN_LOG(LOG_TRACE, "No BCC recipient. Skipping");
    }
    // After the 354 the server takes every line as message text up to the end mark, so steps 10 to
    // 15 await no reply.
    if (const int32_t code = step(9, Command("DATA\r\n", 354)))
        return Done(code);
    if (const int32_t code = step(10, Command("From: %s\r\n", from, 0)))
        return Done(code);
    if (const int32_t code = step(11, Command("To: %s\r\n", to, 0)))
        return Done(code);
    if (cc) {
        if (const int32_t code = step(12, Command("cc: %s\r\n", cc, 0)))
            return Done(code);
    } else {
        KVN_LOG(LOG_TRACE, "SMTP DATA command (CC:) skipped. CC not defined");
    }
    // The blind copies go out as recipients only: a header line would show
    // them to every recipient.
    if (bcc)
        KVN_LOG(LOG_TRACE, "SMTP DATA command (bcc:) skipped. BCC recipients are not shown");
    else
        KVN_LOG(LOG_TRACE, "SMTP DATA command (bcc:) skipped. BCC not defined");
    if (const int32_t code = step(14, Command("Subject: %s\r\n", Text(subject), 0)))
        return Done(code);
    if (body) {
        KVN_LOG(LOG_TRACE, "%d chars of Data provided", static_cast<int>(std::strlen(body)));
        // The first CR LF makes the empty line that ends the header, the last one closes the
        // body's final line.
        if (const int32_t code = step(15, Command("\r\n%s\r\n", body, 0)))
            return Done(code);
    } else {
        KVN_LOG(LOG_TRACE, "No Data provided");
        if (const int32_t code = step(15, Command("\r\n\r\n", 0)))
            return Done(code);
    }
    // This one reply covers the header and the body together, as the first read since the 354.
    if (const int32_t code = step(16, Command(".\r\n", 250)))
        return Done(code);
    // The server has accepted the message by now. A failure in this step or a later one is still
    // returned as an error, although the mail may be delivered.
    if (const int32_t code = step(17, Command("RSET\r\n", 250)))
        return Done(code);
    if (const int32_t code = step(18, Command("QUIT\r\n", 221)))
        return Done(code);
    if (const int32_t closed = DisconnectService(); closed != 0)
        return Done(FailStep(server, 19, closed));
    ++m_nTotalMailsSucceeded;
    KVN_LOG(LOG_TRACE, "E-mail successfully sent to SMTP server %s", Text(server));
    // The reset comes before Done, so the stored return code is written last.
    ResetMailHandler();
    return Done(0);
}
