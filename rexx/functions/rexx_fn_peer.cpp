// Peer functions: open, close, send, receive, send-and-receive and query a
// peer link through the script's run time, and the script's last peer
// result. Every function but KVN_PEER_GETLASTERROR stores its result code
// as the last peer result.
#include "log/log_escape.h"
#include "log/trace.h"
#include "peer/peer_record.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Largest data length taken for a send and largest reply length that may be asked for; the limit
// itself is allowed, so 32768 passes and 32769 is refused.
constexpr int32_t kMaxPeerData = 32768;
constexpr int32_t kRefused = 1; // an argument is missing or invalid

// Copies by explicit length, so a zero byte inside the argument does not cut it short. An argument
// that is not given becomes an empty string, which lets link ids be passed on without a check of
// their own.
std::string Arg(const RXSTRING& arg)
{
    return RexxArgGiven(arg) ? std::string(arg.strptr, arg.strlength) : std::string();
}

// Works on its own copy of the text. The lambda takes unsigned char because toupper is undefined
// for negative values, which a plain char above 127 can be.
std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A refusal: result 1 stored; the call's code (22, 26) or, with 0, the
// value 1.
ULONG Refuse(IRexxRunTime& rexx, PRXSTRING result, ULONG code)
{
    // Stored before the code is looked at, so a refusal that ends the call with 22 or 26 also
    // leaves 1 for KVN_PEER_GETLASTERROR to read.
    rexx.StoreLastPeerError(kRefused);
    if (code != REXX_VALID_CALL)
        return code;
    set_return_int(result, kRefused);
    return REXX_VALID_CALL;
}

// The optional time-out in seconds of a receive: -1 (no limit) when the
// argument is absent, clamped into -1..2,000,000 when given; false when it
// is given empty.
bool TimeoutArg(ULONG argc, PRXSTRING argv, ULONG index, int32_t& timeout)
{
    // Set first so that an absent argument can return at once with the no-limit value already in
    // place.
    timeout = -1;
    if (argc <= index)
        return true;
    // An argument position that exists but is empty counts as an error, not as absent: a receive
    // with "b1" alone waits without limit, one with "b1" and "" is refused.
    if (!RexxArgGiven(argv[index]))
        return false;
    // The clamp runs on the long, before the narrowing to 32 bits. For example -9 becomes -1, 0
    // and 2 stay as they are, and 99999999 becomes 2000000.
    timeout = static_cast<int32_t>(std::clamp<long>(rxstring_to_long(argv[index]), -1, 2000000));
    return true;
}

// Shared ending of open, close and send: the run time's code becomes both the last peer result and
// the value the script sees.
ULONG Completed(IRexxRunTime& rexx, PRXSTRING result, const char* method, int32_t rc)
{
    KVN_TRACE(TRACE_MASK_REXX, "::PeerCompleted");
    KVN_LOG(LOG_TRACE, "%s completed with rc: %d", method, rc);
    rexx.StoreLastPeerError(rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

// Shared ending of receive, send-and-receive and query. The script gets the data as its result, so
// the code reaches it only through the stored last peer result; a failed call and an empty reply
// both look like "" until that is read.
ULONG CompletedWithData(IRexxRunTime& rexx, PRXSTRING result, const char* method, int32_t rc,
                        const std::string& data)
{
    KVN_TRACE(TRACE_MASK_REXX, "::PeerCompletedWithData");
    KVN_LOG(LOG_TRACE, "%s completed with rc: %d", method, rc);
    rexx.StoreLastPeerError(rc);
    if (data.empty())
        KVN_LOG(LOG_TRACE, "Received no data");
    else
        KVN_LOG(LOG_TRACE, "Received data: %s", kvn::EscapeForLog(data).c_str());
    return SetReturnText(result, data);
}

// An empty argument fails here as well as one that is too long. Both callers turn false into error
// 22.
bool ValidData(const RXSTRING& arg)
{
    return RexxArgGiven(arg) && arg.strlength <= static_cast<size_t>(kMaxPeerData);
}

} // namespace

// Missing or empty arguments end the call with an error code, while a port out of range is a
// normal call with the value 1. The link id is upper-cased on the way to the run time and the host
// is passed as written.
APIRET APIENTRY KvnPeerOpen(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPeerOpen");
    // A wrong argument count leaves before the run time is fetched, so the last peer result keeps
    // its earlier value. The checks below may then index argv up to the count that was asked for.
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(3)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[0]) || !RexxArgGiven(argv[1]))
        return Refuse(*rexx, result, REXX_INVALID_STRING);
    if (!RexxArgGiven(argv[2]))
        return Refuse(*rexx, result, REXX_INVALID_WHOLE_NUMBER);
    const long port = rxstring_to_long(argv[2]);
    // Compared as a signed long, before the cast to unsigned below, so that -5 is refused here and
    // cannot turn into a huge port. 1025 is the lowest port accepted and 32767 the highest.
    if (port <= 1024 || port > 32767) {
        KVN_LOG(LOG_ERROR, "KVN_PEER_OPEN contains an invalid PortNumber parameter: %ld", port);
        return Refuse(*rexx, result, REXX_VALID_CALL);
    }
    const int32_t rc = rexx->KvnPeerOpen(Upper(Arg(argv[0])), Arg(argv[1]), static_cast<uint32_t>(port));
    return Completed(*rexx, result, "KvnPeerOpen", rc);
}

// The link id may be left out or empty; the run time gets an empty string in both cases.
APIRET APIENTRY KvnPeerClose(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPeerClose");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // argc must be tested before argv[0] is read, since the call may come with no arguments.
    const std::string linkId = argc > 0 ? Upper(Arg(argv[0])) : std::string();
    return Completed(*rexx, result, "KvnPeerClose", rexx->KvnPeerClose(linkId));
}

// The link id is not checked here: an empty one goes through to the run time. The type is checked
// before the data, so when both are bad the type decides the answer.
APIRET APIENTRY KvnPeerSend(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPeerSend");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(3)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[1]))
        return Refuse(*rexx, result, REXX_INVALID_STRING);
    const std::string type = Arg(argv[1]);
    // The type is compared as written, without upper-casing: "USRDATA" passes, "datarply" gives
    // the value 1. An empty type never gets this far, having ended the call with 22.
    if (!kvn::peer::ValidatePeerDataType(type))
        return Refuse(*rexx, result, REXX_VALID_CALL);
    if (!ValidData(argv[2]))
        return Refuse(*rexx, result, REXX_INVALID_STRING);
    const int32_t rc = rexx->KvnPeerSend(Upper(Arg(argv[0])), type, Arg(argv[2]));
    return Completed(*rexx, result, "KvnPeerSend", rc);
}

// Both arguments are optional. The time-out is checked before anything is asked of the run time,
// so a refused call receives nothing.
APIRET APIENTRY KvnPeerRcv(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPeerRcv");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    int32_t timeout = -1;
    if (!TimeoutArg(argc, argv, 1, timeout))
        return Refuse(*rexx, result, REXX_INVALID_WHOLE_NUMBER);
    const std::string linkId = argc > 0 ? Upper(Arg(argv[0])) : std::string();
    // Filled by the run time; if it stays empty the script's result is an empty string.
    std::string data;
    const int32_t rc = rexx->KvnPeerRcv(linkId, timeout, data);
    return CompletedWithData(*rexx, result, "KvnPeerRcv", rc, data);
}

// Arguments are link id, type, reply length, data and an optional time-out, checked from the type
// onward in that order; the first bad one decides the answer. An empty link id is passed on.
APIRET APIENTRY KvnPeerSendRcv(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPeerSendRcv");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(4, 5)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[1]))
        return Refuse(*rexx, result, REXX_INVALID_STRING);
    const std::string type = Arg(argv[1]);
    if (!kvn::peer::ValidatePeerDataType(type))
        return Refuse(*rexx, result, REXX_VALID_CALL);
    if (!RexxArgGiven(argv[2]))
        return Refuse(*rexx, result, REXX_INVALID_WHOLE_NUMBER);
    const long replyLength = rxstring_to_long(argv[2]);
    // The range test on the long also makes the later cast to int32_t lossless. 1 and 32768 are
    // accepted, 0 and 32769 give the value 1.
    if (replyLength <= 0 || replyLength > kMaxPeerData) {
        KVN_LOG(LOG_ERROR, "KVN_PEER_SENDRCV contains an invalid ReplyLength parameter: %ld", replyLength);
        return Refuse(*rexx, result, REXX_VALID_CALL);
    }
    if (!ValidData(argv[3]))
        return Refuse(*rexx, result, REXX_INVALID_STRING);
    int32_t timeout = -1;
    if (!TimeoutArg(argc, argv, 4, timeout))
        return Refuse(*rexx, result, REXX_INVALID_WHOLE_NUMBER);
    std::string data;
    const int32_t rc = rexx->KvnPeerSendRcv(Upper(Arg(argv[0])), type, static_cast<int32_t>(replyLength),
                                            Arg(argv[3]), timeout, data);
    return CompletedWithData(*rexx, result, "KvnPeerSendRcv", rc, data);
}

// Neither the keyword nor the parameter is upper-cased, unlike the link ids of the other calls:
// "HOSTNAME" with "b1" reaches the run time exactly so, and "hostname" is refused with the value
// 1.
APIRET APIENTRY KvnPeerQuery(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPeerQuery");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(1, 2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[0]))
        return Refuse(*rexx, result, REXX_INVALID_STRING);
    const std::string keyword = Arg(argv[0]);
    if (!kvn::peer::ValidatePeerQueryKeyword(keyword))
        return Refuse(*rexx, result, REXX_VALID_CALL);
    std::string param;
    // An omitted parameter is passed on as an empty string, but one that is given and empty ends
    // the call with 22.
    if (argc == 2) {
        if (!RexxArgGiven(argv[1]))
            return Refuse(*rexx, result, REXX_INVALID_STRING);
        param = Arg(argv[1]);
    }
    std::string answer;
    const int32_t rc = rexx->KvnPeerQuery(keyword, param, answer);
    return CompletedWithData(*rexx, result, "KvnPeerQuery", rc, answer);
}

// Reads the stored result and leaves it in place, so reading it twice gives the same value. It
// must not end through Completed, which would store a new one.
APIRET APIENTRY KvnPeerGetLastError(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPeerGetLastError");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    set_return_int(result, rexx->GetLastPeerError());
    return REXX_VALID_CALL;
}
