// CMailHandler's other exchanges: a page over SNPP (SendRPage), the text of
// a time service (GetGmt) and one raw text to a Message Collector port
// (SendMessage). They share the SMTP exchange's conditions, connection,
// replies, recoveries and cancel (mail_handler.cpp).
#include "notf/mail_handler.h"

#include "log/trace.h"
#include "platform/tcp_socket.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Runs three blocking conversations on the script's interpreter thread and turns each outcome into
// one result code that leaves through Done. A public call checks the start conditions, marks a
// message in progress, sets the default port of its service and only then connects. Between steps
// the continue conditions are tested again, so a cancel from another thread ends the conversation
// at the next step. Failures mostly go to FailStep with a step number, in the thirties for a page,
// the fifties for the time and the sixties for a collector text; a completed conversation
// disconnects and then resets the handler.
const char* Text(const char* value)
{
    // A null pager ID thus goes out as an empty value, and a null server prints as nothing in a
    // log line.
    return value ? value : "";
}

bool HoldsLineEnd(const char* value)
{
    // Either character alone counts, so a bare LF is caught as well as CR LF; null holds none.
    return value && std::strpbrk(value, "\r\n") != nullptr;
}

size_t Length(const char* value)
{
    return value ? std::strlen(value) : 0;
}

} // namespace

// ---- Page ----

int32_t CMailHandler::SendRPage(const char* server, const char* pagerId, const char* message)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::SendRPage");
    if (server)
        KVN_LOG(LOG_TRACE, "SNPP Server Address ..... %s", server);
    else
        KVN_LOG(LOG_TRACE, "SNPP Server Address ..... NULL");
    if (pagerId)
        KVN_LOG(LOG_TRACE, "PID Address ............. %s", pagerId);
    else
        KVN_LOG(LOG_TRACE, "PID Address ............ NULL");
    if (!message)
        KVN_LOG(LOG_TRACE, "Data ................. NULL");
    else if (std::strlen(message) > 80)
        KVN_LOG(LOG_TRACE, "Message (first 80 chars)  %.80s", message);
    else
        KVN_LOG(LOG_TRACE, "Message ................. %s", message);

    // The current size is among the candidates, so the request never asks for less than the buffer
    // has. A message of 9000 characters asks for at least 9032, which leaves room for "MESS ", the
    // line end and the terminator.
    const size_t need = std::max({m_sendBuffer.size(), Length(server) + 256, Length(pagerId) + 256,
                                  Length(message) + 32});
    if (TestAndAdjustSendBufferSize(need) == 0)
        return Done(MAIL_RC_ADDRESS_TOO_LONG);
    // Each goes inside one command line ("PAGE %s", "MESS %s"): a line end
    // would add commands of its own.
    if (HoldsLineEnd(pagerId) || HoldsLineEnd(message)) {
        KVN_LOG(LOG_ERROR, "%s holds a line end. Page not sent", HoldsLineEnd(pagerId) ? "Pager ID" : "Message");
        ++m_nTotalMailsFailed;
        return Done(MAIL_RC_NOT_STARTED);
    }
    if (!TestStateStartMail())
        return Done(MAIL_RC_NOT_STARTED);
    m_bMessageInProgress = true;
    // Used when the server address names no port of its own, so it must be set before
    // ConnectService runs.
    m_nDefaultPort = m_nSnppPort;
    return SnppDialogue(server, pagerId, message);
}

int32_t CMailHandler::SnppDialogue(const char* server, const char* pagerId, const char* message)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::SnppDialogue");
    // The command has already run when step is called, since it is the argument. A nonzero code
    // wins over a cancel; with code 0 a failed continue condition still ends the page with
    // MAIL_RC_NOT_STARTED.
    auto step = [&](int number, int32_t code) -> int32_t {
        if (code != 0)
            return FailStep(server, number, code);
        if (!TestStateContinueMail())
            return FailStep(server, number, MAIL_RC_NOT_STARTED);
        return 0;
    };
    if (const int32_t code = step(31, ConnectService(server)))
        return Done(code);
    // Three outcomes: 220 goes on, 0 (no usable number) becomes 50, and another code such as 421
    // is passed on as it is.
    const int32_t greeting = ReadString();
    if (const int32_t code = step(32, greeting == 220 ? 0 : (greeting == 0 ? MAIL_RC_NO_REPLY : greeting)))
        return Done(code);
    if (const int32_t code = step(33, Command("PAGE %s\r\n", Text(pagerId), 250)))
        return Done(code);
    if (const int32_t code = step(35, Command("MESS %s\r\n", Text(message), 250)))
        return Done(code);
    if (const int32_t code = step(36, Command("SEND\r\n", 250)))
        return Done(code);
    // The server has accepted the page by now, but a refused RESE or QUIT still gives its code to
    // the caller. A nonzero result therefore does not prove that no page went out.
    if (const int32_t code = step(37, Command("RESE\r\n", 250)))
        return Done(code);
    if (const int32_t code = step(38, Command("QUIT\r\n", 221)))
        return Done(code);
    if (const int32_t closed = DisconnectService(); closed != 0)
        return Done(FailStep(server, 39, closed));
    KVN_LOG(LOG_TRACE, "Page successfully sent to SNPP server %s", Text(server));
    ResetMailHandler();
    return Done(0);
}

// ---- Time ----

int32_t CMailHandler::GetGmt(const char* server, char* buffer, int size)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::GetGmt");
    if (server) {
        KVN_LOG(LOG_TRACE, "GMT Server Address ....... %s", server);
        KVN_LOG(LOG_TRACE, "GMT Tome Buffer Size ..... %d", size);
    } else {
        KVN_LOG(LOG_TRACE, "GMT Server Address ..... NULL");
    }
    if (TestAndAdjustSendBufferSize(std::max(m_sendBuffer.size(), Length(server) + 256)) == 0)
        return Done(MAIL_RC_ADDRESS_TOO_LONG);
    if (!TestStateStartMail())
        return Done(MAIL_RC_NOT_STARTED);
    m_bMessageInProgress = true;
    m_nDefaultPort = m_nGmtPort;
    return GmtExchange(server, buffer, size);
}

int32_t CMailHandler::GmtExchange(const char* server, char* buffer, int size)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::GmtExchange");
    if (const int32_t code = ConnectService(server); code != 0)
        return Done(FailStep(server, 51, code));
    if (!TestStateContinueMail())
        return Done(FailStep(server, 51, MAIL_RC_NOT_STARTED));
    // The service speaks first and says one thing.
    // No reply (a time-out, an error, a cancel) leaves the response empty:
    // that is a failure, never an empty time text.
    ReadString();
    if (m_strResponse.empty())
        return Done(FailStep(server, 52, MAIL_RC_NO_REPLY));
    // Usable when it begins with a number other than 0, as the daytime
    // text begins with the day.
    if (m_nResponseCode <= 0)
        return Done(FailStep(server, 52, 0));
    KVN_LOG(LOG_TRACE, "Time response is:  %s", m_strResponse.c_str());
    if (buffer && size > 0) {
        // With size 160 at most 159 characters are copied. A text of 26 gets its terminator at
        // index 26 and another at index 159; the bytes between keep what the caller had there.
        const size_t count = std::min(m_strResponse.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, m_strResponse.data(), count);
        buffer[count] = '\0';
        buffer[size - 1] = '\0';
        KVN_LOG(LOG_TRACE, "GMTBuffer returned to caller: %s", buffer);
    }
    // A cancel noticed here fails the call although the caller's buffer is already filled.
    if (!TestStateContinueMail())
        return Done(FailStep(server, 52, MAIL_RC_NOT_STARTED));
    if (DisconnectService() != 0)
        return Done(FailStep(server, 54, MAIL_RC_NOT_STARTED));
    KVN_LOG(LOG_TRACE, "GMT successfully retrieved from GMT server %s", Text(server));
    ResetMailHandler();
    return Done(0);
}

// ---- Message Collector text ----

int32_t CMailHandler::SendMessage(const char* server, const char* text)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::SendMessage");
    if (!TestStateStartMail())
        return Done(MAIL_RC_NOT_STARTED);
    m_bMessageInProgress = true;
    m_nDefaultPort = m_nMcPort;
    if (const int32_t code = ConnectService(server); code != 0) {
        // A cancelled connect goes through the common failure handling; an ordinary one is logged
        // and reset here, and the caller gets the connect's own code.
        if (m_bBlockingCancelled)
            return Done(ErrorFailureHandler(server, 61, code));
        KVN_LOG(LOG_ERROR, "Error %d connecting to server: %s", code, Text(server));
        ResetMailHandler();
        return Done(code);
    }
    if (!TestStateContinueMail())
        return Done(FailStep(server, 61, MAIL_RC_NOT_STARTED));
    // The text goes to the socket directly, not through the send buffer or a format. That is why
    // this exchange neither sizes the buffer nor refuses line ends, and why a null text sends zero
    // bytes.
    const size_t length = Length(text);
    kvn::TcpSocket* socket = m_socket.get();
    const kvn::IoResult sent = socket ? socket->SendAll(text, length, m_nReplyMs.load()) : kvn::IoResult{0, ENOTCONN};
    if (sent.error != 0) {
        if (m_bBlockingCancelled)
            return Done(ErrorFailureHandler(server, 62, sent.error));
        KVN_LOG(LOG_ERROR, "Unable to send message to server %s on port %d. WinSock error code: %d", Text(server),
                m_nPort, sent.error);
        ResetMailHandler();
        return Done(MAIL_RC_MC_SEND);
    }
    KVN_LOG(LOG_TRACE, "Message sent: %s", Text(text));
    if (!TestStateContinueMail())
        return Done(FailStep(server, 62, 0));
    DisconnectService();
    ResetMailHandler();
    return Done(0);
}
