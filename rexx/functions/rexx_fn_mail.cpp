// Mail, pager, time-service and Message Collector functions: the arguments
// are checked here, the exchanges run on the script's mail handler
// (IRexxRunTime::KvnSendEMail and its neighbours).
#include "basui/server_state.h"
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

// What KVN_GET_GMT hands the handler to fill.
constexpr int kGmtBufferSize = 160;

// The first steps with the count's own log line.
ULONG BeginMailCall(CTrace& trace, const RexxCall& call, RexxArgCount count)
{
    // The refusal is logged here once, so callers simply pass a nonzero code on. Their plain truth
    // test relies on REXX_VALID_CALL being 0.
    const ULONG rc = BeginRexxCall(trace, call, count);
    if (rc != REXX_VALID_CALL)
        KVN_LOG(LOG_STATE, "Invalid argument count: %d. Exiting with error: %d", static_cast<int>(call.argc),
                static_cast<int>(rc));
    return rc;
}

// A required argument and the name its refusal gives.
struct Required {
    const char* name;
    // A reference, not a copy: the argument must outlive the list, which holds as the lists are
    // built inside the call to CheckRequired.
    const RXSTRING& arg;
};

// The first empty argument: logged, the result 1, REXX_INVALID_STRING.
ULONG CheckRequired(CTrace& trace, std::initializer_list<Required> args, PRXSTRING result)
{
    // The list order decides which argument is named when several are empty, since the loop
    // returns at the first one.
    for (const Required& r : args) {
        if (RexxArgGiven(r.arg))
            continue;
        // The conversion can yield no text, so the log line falls back to an empty string; passing
        // null to %s would be undefined.
        const auto text = rxstring_to_text(r.arg);
        KVN_LOG(LOG_ERROR, "Invalid %s: %s. Exiting with error: %d", r.name, text ? text.get() : "",
                static_cast<int>(REXX_INVALID_STRING));
        set_return_int(result, 1);
        return REXX_INVALID_STRING;
    }
    return REXX_VALID_CALL;
}

// The server is stopping: the result 1 and the text.
bool RefusedWhileStopping(CTrace& trace, const char* text, PRXSTRING result)
{
    // True means that the result is already written and the caller must return REXX_VALID_CALL
    // without starting the exchange. Callers ask only after checking the arguments, so an empty
    // one is still refused as such during a stop.
    if (!IsServerStopping())
        return false;
    KVN_LOG(LOG_ERROR, "%s", text);
    set_return_int(result, 1);
    return true;
}

// The delivery lines after an exchange; what: "Message" or "Page".
void LogDelivery(CTrace& trace, const char* what, const char* server, const char* message, int32_t code,
                 int totalLevel)
{
    if (code != 0) {
        KVN_LOG(LOG_ERROR, "%s not delivered due to error: %d", what, code);
        return;
    }
    const size_t length = std::strlen(message);
    // A message of exactly 40 characters is logged whole. From 41 on, only the first 40 appear,
    // and a second line gives the full length at the level the caller chose.
    if (length > 40) {
        KVN_LOG(LOG_TRACE, "%s delivered to %s (first 40 chars): %.40s", what, server, message);
        KVN_LOG(totalLevel, "Total message length: %d", static_cast<int>(length));
    } else {
        KVN_LOG(LOG_TRACE, "%s delivered to %s: %s", what, server, message);
    }
}

// KVN_SEND_EMAIL's arguments (5 to 7) after the count was checked.
ULONG SendEMail(CTrace& trace, IRexxRunTime& rexx, ULONG argc, PRXSTRING argv, PRXSTRING result)
{
    const bool hasCc = argc >= 6;
    const bool hasBcc = argc == 7;
    // Subject and message are the last two whatever stands before them: indexes 3 and 4 of five
    // arguments, 5 and 6 of seven. The count must already be known to be at least 5, as argc is
    // unsigned.
    const RXSTRING& subjectArg = argv[argc - 2];
    const RXSTRING& messageArg = argv[argc - 1];
    // Stands in for a list that was not given. It has to be declared before the two references and
    // live as long as they do.
    const RXSTRING none{0, nullptr};
    const RXSTRING& ccArg = hasCc ? argv[3] : none;
    const RXSTRING& bccArg = hasBcc ? argv[4] : none;
    // The checks run in stages so that the first empty argument in call order is the one reported.
    // A copy list that is present but empty is refused; to do without one, the script must pass
    // fewer arguments.
    ULONG rc = CheckRequired(trace,
                             {{"Server Address", argv[0]}, {"From Address", argv[1]}, {"To Address", argv[2]}},
                             result);
    if (rc == REXX_VALID_CALL && hasCc)
        rc = CheckRequired(trace, {{"CCList", ccArg}}, result);
    if (rc == REXX_VALID_CALL && hasBcc)
        rc = CheckRequired(trace, {{"BCCList", bccArg}}, result);
    if (rc == REXX_VALID_CALL)
        rc = CheckRequired(trace, {{"Subject String", subjectArg}, {"Message String", messageArg}}, result);
    if (rc != REXX_VALID_CALL)
        return rc;
    if (RefusedWhileStopping(trace, "KORVANE Server shutdown in progress. E-mail not sent", result))
        return REXX_VALID_CALL;
    // These objects own the converted texts until the function returns, so the raw pointers given
    // to the handler below are valid only during that call.
    const auto server = rxstring_to_text(argv[0]);
    const auto from = rxstring_to_text(argv[1]);
    const auto to = rxstring_to_text(argv[2]);
    // A list that was not passed reaches the handler as null, not as an empty string.
    const auto cc = hasCc ? rxstring_to_text(ccArg) : nullptr;
    const auto bcc = hasBcc ? rxstring_to_text(bccArg) : nullptr;
    const auto subject = rxstring_to_text(subjectArg);
    const auto message = rxstring_to_text(messageArg);
    KVN_LOG(LOG_STATE, "E-mail Server Address:   %s", server.get());
    KVN_LOG(LOG_STATE, "E-mail From   Address:   %s", from.get());
    KVN_LOG(LOG_STATE, "E-mail To     Address:   %s", to.get());
    if (cc)
        KVN_LOG(LOG_STATE, "E-mail CC To  Address:   %s", cc.get());
    if (bcc)
        KVN_LOG(LOG_STATE, "E-mail BCC To Address:   %s", bcc.get());
    KVN_LOG(LOG_STATE, "E-mail Subject:          %s", subject.get());
    KVN_LOG(LOG_STATE, "E-mail Message:          %s", message.get());
    const int32_t code =
        rexx.KvnSendEMail(server.get(), from.get(), to.get(), cc.get(), bcc.get(), subject.get(), message.get());
    LogDelivery(trace, "Message", server.get(), message.get(), code, LOG_TRACE);
    // A delivery error is no call error: the handler's code goes to the script as the result, with
    // 0 for success.
    set_return_int(result, code);
    return REXX_VALID_CALL;
}

} // namespace

APIRET APIENTRY KvnSendEMail(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSendEMail");
    // The range protects SendEMail, which indexes argv by the count without checking it again.
    if (const ULONG rc = BeginMailCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(5, 7)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    return SendEMail(trace, *rexx, argc, argv, result);
}

APIRET APIENTRY KvnSendMessage(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSendMessage");
    // Every count but 5 is measured against 2, so 3, 4 or 6 arguments are refused although e-mail
    // through KvnSendEMail accepts 6.
    const RexxArgCount count = argc == 5 ? RexxArgCount::Exact(5) : RexxArgCount::Exact(2);
    if (const ULONG rc = BeginMailCall(trace, {name, argc, argv, queue, result}, count))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (argc == 5) {
        KVN_LOG(LOG_STATE, "Argument count: %d. Treating as SMTP e-mail", static_cast<int>(argc));
        // From here the five arguments are handled exactly as in KvnSendEMail, with neither copy
        // list.
        return SendEMail(trace, *rexx, argc, argv, result);
    }
    KVN_LOG(LOG_STATE, "Argument count: %d. Treating as Message Collector message", static_cast<int>(argc));
    if (const ULONG rc =
            CheckRequired(trace, {{"Server Address", argv[0]}, {"Message String", argv[1]}}, result))
        return rc;
    if (RefusedWhileStopping(trace, "KORVANE Server shutdown in progress. Message not delivered", result))
        return REXX_VALID_CALL;
    const auto server = rxstring_to_text(argv[0]);
    const auto text = rxstring_to_text(argv[1]);
    const int32_t code = rexx->KvnSendMessage(server.get(), text.get());
    // For this form the total length of a long message is logged at LOG_STATE; the e-mail and page
    // paths use LOG_TRACE.
    LogDelivery(trace, "Message", server.get(), text.get(), code, LOG_STATE);
    set_return_int(result, code);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnSendRPage(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSendRPage");
    if (const ULONG rc = BeginMailCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(3)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // Server, page ID and message are checked in that order, and the handler is not reached unless
    // all three are given.
    if (const ULONG rc = CheckRequired(
            trace, {{"Server Address", argv[0]}, {"Page ID", argv[1]}, {"Message String", argv[2]}}, result))
        return rc;
    if (RefusedWhileStopping(trace, "KORVANE Server shutdown in progress. Page not sent", result))
        return REXX_VALID_CALL;
    const auto server = rxstring_to_text(argv[0]);
    const auto pagerId = rxstring_to_text(argv[1]);
    const auto message = rxstring_to_text(argv[2]);
    KVN_LOG(LOG_STATE, "SNPP Page Server Address:   %s", server.get());
    KVN_LOG(LOG_STATE, "SNPP Page ID:               %s", pagerId.get());
    KVN_LOG(LOG_STATE, "SNPP Page Message:          %s", message.get());
    const int32_t code = rexx->KvnSendRPage(server.get(), pagerId.get(), message.get());
    LogDelivery(trace, "Page", server.get(), message.get(), code, LOG_TRACE);
    set_return_int(result, code);
    return REXX_VALID_CALL;
}

// On success the result is the time text and on failure a number, so the script has to tell the
// two apart by content.
APIRET APIENTRY KvnGetGmt(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnGetGmt");
    if (const ULONG rc = BeginMailCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (const ULONG rc = CheckRequired(trace, {{"Server Address", argv[0]}}, result))
        return rc;
    if (RefusedWhileStopping(trace, "KORVANE Server shutdown in progress. GMT not retrieved", result))
        return REXX_VALID_CALL;
    const auto server = rxstring_to_text(argv[0]);
    char buffer[kGmtBufferSize] = {};
    const int32_t code = rexx->KvnGetGmt(server.get(), buffer, kGmtBufferSize);
    // Whatever the handler wrote before failing is dropped, and only its code is returned.
    if (code != 0) {
        set_return_int(result, code);
        return REXX_VALID_CALL;
    }
    // A handler that fills all 160 bytes leaves no end mark. Setting the last byte keeps strlen
    // inside the buffer and limits the text to 159 characters.
    buffer[kGmtBufferSize - 1] = '\0';
    return SetReturnText(result, std::string_view(buffer, std::strlen(buffer)));
}
