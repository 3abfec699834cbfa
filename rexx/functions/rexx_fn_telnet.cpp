// Telnet functions: connect, disconnect, query and set the selected telnet
// session. The argument checks are here; the keyword checks and the request
// itself are the script's (IRexxRunTime::KvnTelnet). Every result code is
// kept as the script's last telnet result.
#include "log/log_escape.h"
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <string>

namespace {

// Turns Rexx telnet calls into requests to the script's run time and gives back the code or the
// text. A handler checks the count, fetches the run time, checks its arguments and then calls
// KvnTelnet with an operation code, leaving the parameters that operation does not use empty, zero
// or null. Most outcomes pass through Answer, which stores the code before returning it, so
// KvnTelnetGetLastError can report it later. Bad arguments end in one of two ways: as code 1 in
// the function's value, or as a Rexx error code with 1 stored.
constexpr int kDefaultPort = 23;
constexpr long kPortMax = 32767;

// KvnTelnet is the single entry for these operations and tells them apart by this number, so the
// values must match what it expects.
enum : int {
    kOpConnect = 1,
    kOpDisconnect = 5,
    kOpQuery = 7,
    kOpSet = 12,
};

std::string ArgText(const RXSTRING& arg)
{
    return arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string();
}

// Keeps the code as the last result and gives it as the function's value.
ULONG Answer(IRexxRunTime& rexx, PRXSTRING result, int code)
{
    rexx.StoreLastTelnetError(code);
    set_return_int(result, code);
    return REXX_VALID_CALL;
}

} // namespace

APIRET APIENTRY KvnTelnetOpen(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnTelnetOpen");
    // The bare test of rc relies on REXX_VALID_CALL being zero.
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(1, 2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // A missing host ends the call with a Rexx error and sets no result; the stored 1 is what
    // KvnTelnetGetLastError finds afterwards.
    if (!RexxArgGiven(argv[0])) {
        rexx->StoreLastTelnetError(1);
        return REXX_INVALID_STRING;
    }
    long port = kDefaultPort;
    // The default of 23 holds when the second argument is absent. One that is passed but empty is
    // an error, not a request for the default.
    if (argc == 2) {
        if (!RexxArgGiven(argv[1])) {
            rexx->StoreLastTelnetError(1);
            return REXX_INVALID_WHOLE_NUMBER;
        }
        port = rxstring_to_long(argv[1]);
    }
    // Checked as a long, before the cast to int below: 32767 passes, 0 and 32768 do not. Unlike an
    // empty port, a port out of range is answered with the value 1.
    if (port <= 0 || port > kPortMax) {
        KVN_LOG(LOG_ERROR, "KVN_TELNET_OPEN contains an invalid PortNumber parameter: %ld", port);
        return Answer(*rexx, result, 1);
    }
    const int code = rexx->KvnTelnet(kOpConnect, ArgText(argv[0]), static_cast<int>(port), {}, {}, nullptr);
    KVN_LOG(LOG_TRACE, "KvnTelnetOpen completed with rc: %d", code);
    return Answer(*rexx, result, code);
}

APIRET APIENTRY KvnTelnetClose(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnTelnetClose");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const int code = rexx->KvnTelnet(kOpDisconnect, {}, 0, {}, {}, nullptr);
    KVN_LOG(LOG_TRACE, "KvnTelnetClose completed with rc: %d", code);
    return Answer(*rexx, result, code);
}

APIRET APIENTRY KvnTelnetQuery(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnTelnetQuery");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // A missing keyword gives the value 1 here, where KvnTelnetOpen and KvnTelnetSet return a Rexx
    // error code for a missing text.
    if (!RexxArgGiven(argv[0]))
        return Answer(*rexx, result, 1);
    std::string answer;
    const int code = rexx->KvnTelnet(kOpQuery, {}, 0, ArgText(argv[0]), {}, &answer);
    KVN_LOG(LOG_TRACE, "KvnTelnetQuery completed with rc: %d", code);
    // Stored directly instead of through Answer, because a successful query returns text and not
    // its code. The script can thus tell an answer of "5" from a failure with code 5: the last
    // error is 0 in the first case and 5 in the second.
    rexx->StoreLastTelnetError(code);
    if (code != 0) {
        set_return_int(result, code);
        return REXX_VALID_CALL;
    }
    // No data is still a success: the value is an empty string and the last error is 0.
    if (answer.empty())
        KVN_LOG(LOG_TRACE, "No data was returned from KVN_TELNET_QUERY");
    else
        KVN_LOG(LOG_STATE, "KVN_TELNET_QUERY returned: %s", kvn::EscapeForLog(answer).c_str());
    return SetReturnText(result, answer);
}

APIRET APIENTRY KvnTelnetSet(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnTelnetSet");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // Keyword and value are both required, so a setting cannot be blanked by passing an empty
    // value.
    if (!RexxArgGiven(argv[0]) || !RexxArgGiven(argv[1])) {
        rexx->StoreLastTelnetError(1);
        return REXX_INVALID_STRING;
    }
    const int code = rexx->KvnTelnet(kOpSet, {}, 0, ArgText(argv[0]), ArgText(argv[1]), nullptr);
    KVN_LOG(LOG_TRACE, "KvnTelnetSet completed with rc: %d", code);
    return Answer(*rexx, result, code);
}

APIRET APIENTRY KvnTelnetGetLastError(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnTelnetGetLastError");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // Reading the code does not store a new one, so asking twice gives the same answer.
    set_return_long(result, static_cast<long>(rexx->GetLastTelnetError()));
    return REXX_VALID_CALL;
}
