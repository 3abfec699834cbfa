// Session functions: select a host session, read its screen and send it keys.
// Each works through the script's selected session (IRexxHostSession); the
// key-sending functions log lengths only, never the characters (logon
// scripts send passwords this way).
#include "basui/server_state.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_host_session.h"
#include "rexx/rexx_runtime.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Longest key string that KVN_SEND and KVN_SEND_3270 style calls take; 255 characters pass, 256
// end the call with an error.
constexpr size_t kKeyStringMax = 255;
// Upper bound for offsets and lengths on the screen. Valid offsets are below it, so 3695 is the
// last one a load accepts.
constexpr int kScreenCellsMax = 3696;
constexpr int kStatusLengthMax = 512;
// 80 characters of a line and one more unit, which is never read as text.
constexpr int kLineUnits = 81;
// Status text for a script without a usable session; KvnGetStatus also answers with it during a
// shutdown.
constexpr const char* kNotSelected = "UNAVAILABLE-NOTSELECTED";

// The null test is needed because a std::string must not be built from a null pointer. The length
// is explicit, so zero bytes inside the argument are kept.
std::string ArgText(const RXSTRING& arg)
{
    return arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string();
}

// The selected session of the calling script, or none.
std::shared_ptr<IRexxHostSession> Selected(IRexxRunTime& rexx)
{
    // Held as a shared_ptr so that the session stays alive through the caller's use of it, even if
    // the script's selection changes meanwhile.
    std::shared_ptr<IRexxHostSession> session = rexx.GetSelectedSession();
    // A selected session that is not bound counts as none, so callers need to test only for null.
    return session && session->IsBound() ? session : nullptr;
}

// The low 8 bits of each word, as the result text.
std::string LowBytes(const uint16_t* words, int count)
{
    // A negative count would turn into a huge size in the cast, so it is raised to 0; the loop
    // below then does not run and the text is empty.
    std::string text(static_cast<size_t>(std::max(count, 0)), '\0');
    for (int i = 0; i < count; ++i)
        text[static_cast<size_t>(i)] = static_cast<char>(words[i] & 0xFF);
    return text;
}

// KVN_LOAD and KVN_LOAD_COLOR.
ULONG Load(CTrace& trace, const RexxCall& call, bool color)
{
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // Missing arguments, a bad range, no session and a failed load all give an empty string with a
    // valid call; of the checks here, only the argument count and a missing run time end the call
    // with an error.
    if (!RexxArgGiven(call.argv[0]) || !RexxArgGiven(call.argv[1]))
        return SetReturnText(call.result, {});
    const long offset = rxstring_to_long(call.argv[0]);
    const long length = rxstring_to_long(call.argv[1]);
    KVN_LOG(LOG_TRACE, color ? "Offset: %ld, Length: %ld" : "Offset: %ld Length: %ld", offset, length);
    // Length has no upper check, as a longer one is cut below; offset must lie on the largest
    // screen because it is passed on unchanged.
    if (offset < 0 || length <= 0 || offset >= kScreenCellsMax)
        return SetReturnText(call.result, {});
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    if (!session)
        return SetReturnText(call.result, {});
    // No screen has more cells than that: the load stops at its end.
    int count = static_cast<int>(std::min<long>(length, kScreenCellsMax));
    // Sized after the cut to at most 3696, so a script cannot ask for a larger buffer. A length of
    // 100000 gives 3696 words.
    std::vector<uint16_t> words(static_cast<size_t>(count));
    const bool loaded = color ? session->KvnLoadColor(words.data(), static_cast<int>(offset), count)
                              : session->KvnLoad(words.data(), static_cast<int>(offset), count);
    // With count 0 the result is empty, so the untouched buffer is not handed out as screen text.
    if (!loaded)
        count = 0;
    // The smaller of count and buffer size keeps LowBytes from reading past the words, whatever
    // count holds after the load.
    return SetReturnText(call.result, LowBytes(words.data(), std::min(count, static_cast<int>(words.size()))));
}

} // namespace

// Problems with the session name or a pending shutdown are told to the script as the value 1, not
// as a failed call; otherwise the value is the run time's own code.
APIRET APIENTRY KvnSelect(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSelect");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[0])) {
        set_return_int(result, 1);
        return REXX_VALID_CALL;
    }
    // Tested before the run time is asked, so that no session is newly selected once the script is
    // to shut down.
    if (rexx->IsShutdownPending()) {
        KVN_LOG(LOG_TRACE, "Shutsystem pending or in progress. Select session not done. Script: %s",
                rexx->GetScriptName().c_str());
        set_return_int(result, 1);
        return REXX_VALID_CALL;
    }
    const std::string session = ArgText(argv[0]);
    // The name comes from the script and may hold any characters, so it is escaped before it goes
    // into the log.
    KVN_LOG(LOG_TRACE, "Selecting session: %s", kvn::EscapeForLog(session).c_str());
    set_return_int(result, rexx->KvnSelect(session));
    return REXX_VALID_CALL;
}

// An empty string means that no bound session is selected, the same test the other functions use
// before they work on a session.
APIRET APIENTRY KvnSelected(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSelected");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    return SetReturnText(result, session ? session->GetSessionName() : std::string());
}

// Passes the session name to the run time and so does not go through Selected() as the other
// sending functions do. The name is not checked here; an empty one is passed on.
APIRET APIENTRY KvnSend(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSend");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // A missing or overlong key string ends the call with an error, and nothing is sent, not even
    // the first 255 characters.
    if (!RexxArgGiven(argv[1]) || argv[1].strlength > kKeyStringMax) {
        KVN_LOG(LOG_ERROR, "Invalid key string. Length: %lu", static_cast<unsigned long>(argv[1].strlength));
        return REXX_INCORRECT_CALL;
    }
    const std::string session = ArgText(argv[0]);
    KVN_LOG(LOG_TRACE, "Session: %s, Data length: %lu", kvn::EscapeForLog(session).c_str(),
            static_cast<unsigned long>(argv[1].strlength));
    set_return_int(result, rexx->KvnSend(session, ArgText(argv[1])));
    return REXX_VALID_CALL;
}

// Sends to the selected session. A bad string is a failed call, while having no session is a valid
// call with the value 1.
APIRET APIENTRY KvnSend3270(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSend3270");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[0]) || argv[0].strlength > kKeyStringMax)
        return REXX_INCORRECT_CALL;
    KVN_LOG(LOG_TRACE, "KvnSend3270 string length: %lu", static_cast<unsigned long>(argv[0].strlength));
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    set_return_int(result, session ? session->KvnSend3270(ArgText(argv[0])) : 1);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnSendAscii(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSendAscii");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // -1 stands for a missing second argument. It is neither 0 nor 1, so the test below refuses it
    // together with other wrong values.
    const long enter = RexxArgGiven(argv[1]) ? rxstring_to_long(argv[1]) : -1;
    if (!RexxArgGiven(argv[0]) || (enter != 0 && enter != 1))
        return REXX_INCORRECT_CALL;
    KVN_LOG(LOG_TRACE, "SendAscii data length: %lu, CrFeed: %ld", static_cast<unsigned long>(argv[0].strlength), enter);
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    // The cast loses nothing, as `enter` can only be 0 or 1 here. Without a session the value is
    // 1.
    set_return_int(result, session ? session->KvnSendAscii(ArgText(argv[0]), static_cast<int>(enter)) : 1);
    return REXX_VALID_CALL;
}

// Takes one number in place of a string of keys; the number is passed to the session as 16 bits.
APIRET APIENTRY KvnSendScan(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSendScan");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[0]))
        return REXX_INCORRECT_CALL;
    const auto code = static_cast<uint16_t>(rxstring_to_long(argv[0]));
    // The top bit must be clear: 32767 is passed on, 32768 ends the call with an error.
    if (code & 0x8000)
        return REXX_INCORRECT_CALL;
    KVN_LOG(LOG_TRACE, "SendScan data: %d", static_cast<int>(code));
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    set_return_int(result, session ? session->KvnSendScan(code) : 1);
    return REXX_VALID_CALL;
}

// Load does the checking and the reading; false picks the screen's characters and true, in
// KvnLoadColor, its colors.
APIRET APIENTRY KvnLoad(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnLoad");
    return Load(trace, {name, argc, argv, queue, result}, false);
}

APIRET APIENTRY KvnLoadColor(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnLoadColor");
    return Load(trace, {name, argc, argv, queue, result}, true);
}

// -1 marks a missing session here, not the 1 of the sending functions, because 1 could be taken
// for a position.
APIRET APIENTRY KvnCursor(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCursor");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    set_return_int(result, session ? session->KvnCursor() : -1);
    return REXX_VALID_CALL;
}

// Without a session the result is an empty string, as this function answers with text.
APIRET APIENTRY KvnConsoleType(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnConsoleType");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    return SetReturnText(result, session ? session->KvnConsoleType() : std::string());
}

// Set as a long because the session's value need not fit the int that set_return_int takes; -1
// again means no session.
APIRET APIENTRY KvnKeyEt(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnKeyEt");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    set_return_long(result, session ? session->KvnKeyEt() : -1);
    return REXX_VALID_CALL;
}

// The number is passed to the session unchanged and the session's code is the result. Without a
// session the call returns -1 at once and does not wait.
APIRET APIENTRY KvnScreenWait(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnScreenWait");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    if (!RexxArgGiven(argv[0]))
        return REXX_INCORRECT_CALL;
    const long ms = rxstring_to_long(argv[0]);
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    set_return_int(result, session ? session->KvnScreenWait(ms) : -1);
    return REXX_VALID_CALL;
}

// An empty string is returned without a session, when the read fails and for an empty line; the
// log tells the first two from the third.
APIRET APIENTRY KvnGetLine(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnGetLine");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    if (!session) {
        KVN_LOG(LOG_TRACE, "Session not available. Empty string returned");
        return SetReturnText(result, {});
    }
    // Zero-filled so that a shorter line still ends at a zero word, which is what the length count
    // below looks for.
    uint16_t line[kLineUnits] = {};
    if (!session->KvnGetLine(std::span<uint16_t>(line, kLineUnits))) {
        KVN_LOG(LOG_TRACE, "Empty string returned");
        return SetReturnText(result, {});
    }
    int length = 0;
    // Stops at the first zero word or after 80 characters, whichever comes first; the bound is
    // tested first, so line[80] is never read.
    while (length < kLineUnits - 1 && line[length] != 0)
        ++length;
    const std::string text = LowBytes(line, length);
    KVN_LOG(LOG_TRACE, "String returned. Length: %d String[%s]", length, kvn::EscapeForLog(text).c_str());
    return SetReturnText(result, text);
}

// All three arguments are optional. Wrong values fail the call, but a missing session or a
// shutdown still gives a valid call with the "not selected" text.
APIRET APIENTRY KvnGetStatus(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnGetStatus");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 3)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    long option = 1;
    if (argc >= 1) {
        if (!RexxArgGiven(argv[0])) {
            KVN_LOG(LOG_ERROR, "Invalid OPTION parameter");
            return REXX_INCORRECT_CALL;
        }
        option = rxstring_to_long(argv[0]);
        // 1 is the only option accepted, and also the default, so scripts may leave it out.
        if (option != 1) {
            KVN_LOG(LOG_ERROR, "Invalid OPTION parameter value: %ld", option);
            return REXX_INCORRECT_CALL;
        }
    }
    // -1 means that no offset was given; it is passed on to the session as such, which is why a
    // given offset must not be negative.
    long offset = -1;
    if (argc >= 2) {
        if (!RexxArgGiven(argv[1])) {
            KVN_LOG(LOG_ERROR, "Invalid OFFSET parameter");
            return REXX_INCORRECT_CALL;
        }
        offset = rxstring_to_long(argv[1]);
        // A full 80 characters must fit behind the offset: 3616 is accepted as 3616 + 80 = 3696,
        // and 3617 is refused.
        if (offset < 0 || offset + 80 > kScreenCellsMax) {
            KVN_LOG(LOG_ERROR, "Invalid OFFSET parameter value: %ld. Valid values: 0 to %d", offset, kScreenCellsMax);
            return REXX_INCORRECT_CALL;
        }
    }
    // The default length runs to the end of the 80-character row that holds the offset: offset 170
    // is 10 into its row, which leaves 70. Without an offset it is a full 80.
    long length = offset < 0 ? 80 : 80 - offset % 80;
    if (argc >= 3 && RexxArgGiven(argv[2])) {
        length = rxstring_to_long(argv[2]);
        // Both ends are allowed, so 0 and 512 pass.
        if (length < 0 || length > kStatusLengthMax) {
            KVN_LOG(LOG_ERROR, "Invalid LENGTH parameter value: %ld. Valid values: 0 to %d", length, kStatusLengthMax);
            return REXX_INCORRECT_CALL;
        }
    } else if (argc >= 3) {
        // A length that is given but empty means 80, not the rest of the row: offset 170 with an
        // empty length asks for 80, with the length left out for 70.
        length = 80;
    }
    KVN_LOG(LOG_TRACE, "Query Option: %ld  Offset: %ld Length: %ld", option, offset, length);
    // Set in advance, so every path below that does not reach the session returns this text.
    std::string status = kNotSelected;
    // Both shutdown tests come before Selected(), so the session is not asked for its status while
    // the server or the script is going down.
    if (IsServerStopping()) {
        KVN_LOG(LOG_ERROR, "KORVANE Server shutdown in progress. Skipping");
    } else if (rexx->IsShutdownPending()) {
        KVN_LOG(LOG_ERROR, "CRexx not bound or shutting down. Skipping");
    } else if (const std::shared_ptr<IRexxHostSession> session = Selected(*rexx)) {
        // The casts lose nothing: option is 1, offset lies in -1 to 3616 and length in 0 to 512 by
        // now.
        status = session->KvnGetStatus(static_cast<int>(option), static_cast<int>(offset), static_cast<int>(length));
    }
    // An empty status from the session is logged as an error but still returned, so a script can
    // tell it from the "not selected" text.
    if (status.empty())
        KVN_LOG(LOG_ERROR, "Query option: %ld  Null Status. Empty string returned", option);
    else
        KVN_LOG(LOG_TRACE, "Query option: %ld  Status: %s", option, kvn::EscapeForLog(status).c_str());
    return SetReturnText(result, status);
}
