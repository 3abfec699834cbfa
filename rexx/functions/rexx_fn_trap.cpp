// Trap and WTOR functions: set traps on the script's selected session, test
// or wait for them, and clear them. The setting goes through the selected
// session (IRexxHostSession); tests and clears go through the script's own
// trap statuses, which are looked up before the session, so a trap that
// fired or whose session has gone is still answered.
#include "log/log_escape.h"
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_host_session.h"
#include "rexx/rexx_runtime.h"

#include <string>

namespace {

// The scanner keeps a message key in 80 characters with its terminator.
constexpr int kKeyLengthMax = 79;
// Bounds a return length the script passes to KvnSetTrap2; a length derived from the row is
// bounded by the screen width instead.
constexpr int kReturnLengthMax = 480;
// Stays 24 on taller screens too, so a script that wants later rows included must pass EndLine
// itself.
constexpr int kDefaultEndLine = 24;

// Null stands for both no selected session and one that is not bound, so callers need a single
// test. The shared pointer keeps the session alive for as long as the caller holds it.
std::shared_ptr<IRexxHostSession> Selected(IRexxRunTime& rexx)
{
    std::shared_ptr<IRexxHostSession> session = rexx.GetSelectedSession();
    return session && session->IsBound() ? session : nullptr;
}

// True for a call without arguments, so it does not replace the count check that its callers make
// first.
bool AllGiven(const RexxCall& call)
{
    for (ULONG i = 0; i < call.argc; ++i)
        if (!RexxArgGiven(call.argv[i]))
            return false;
    return true;
}

// The wide text is read up to its terminator, so anything after an embedded zero character is
// dropped. A null conversion gives an empty string.
std::u16string Wide(const RXSTRING& arg)
{
    const std::unique_ptr<char16_t[]> text = rxstring_to_wide(arg);
    return text ? std::u16string(text.get()) : std::u16string();
}

std::string ForLog(const RXSTRING& arg)
{
    return kvn::EscapeForLog(arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string());
}

// Keeps the low byte of each UTF-16 unit, so the length does not change but characters above
// U+00FF are altered: U+0041 stays "A", while U+20AC becomes the byte 0xAC.
std::string Narrow(const std::u16string& text)
{
    std::string narrow(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        narrow[i] = static_cast<char>(text[i] & 0xFF);
    return narrow;
}

// KVN_CHECK_TRAP and KVN_CHECK_WTOR.
ULONG CheckTrap(CTrace& trace, const RexxCall& call)
{
    // Tested ahead of BeginRexxCall so that a wrong count logs this message and reports the call
    // before it is refused.
    if (call.argc != 2) {
        KVN_LOG(LOG_ERROR, "Invalid number of calling parameters. Returning syntax error.");
        ReportMemoryRegisteredFunction(trace, call);
        return REXX_INCORRECT_CALL;
    }
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(2)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const long hTrap = rxstring_to_long(call.argv[0]);
    const long timeout = rxstring_to_long(call.argv[1]);
    // Handles start at 1 and must fit in 32 bits, which keeps the cast below from changing the
    // value. A timeout of 0 is accepted.
    if (hTrap <= 0 || timeout < 0 || hTrap > INT32_MAX) {
        KVN_LOG(LOG_ERROR, "Invalid trap handle or timeout. Returning syntax error.");
        return REXX_INCORRECT_CALL;
    }
    const auto handle = static_cast<int32_t>(hTrap);
    // The script's own status decides whether the handle is known. The selected session is looked
    // at just to choose the log message; both cases are refused alike.
    if (!rexx->HasTrapStatus(handle)) {
        if (!Selected(*rexx))
            KVN_LOG(LOG_ERROR, "Session not available. Returning syntax error. hTrap: %d", handle);
        else
            KVN_LOG(LOG_ERROR, "Trap %d not found. Returning syntax error.", handle);
        return REXX_INCORRECT_CALL;
    }
    std::u16string text;
    // This is a separate call from HasTrapStatus, so its own failure is handled too, and ends the
    // same way as an unknown handle.
    if (!rexx->KvnCheckTrap(handle, timeout, text)) {
        KVN_LOG(LOG_ERROR, "Trap %d not found. Returning syntax error.", handle);
        return REXX_INCORRECT_CALL;
    }
    // Empty text means that the trap has not fired. The script gets an empty string from a valid
    // call, so it can test again with the same handle.
    if (text.empty()) {
        KVN_LOG(LOG_TRACE, "Trap %d not fired", handle);
        return SetReturnText(call.result, {});
    }
    KVN_LOG(LOG_TRACE, "Trap %d fired. ReturnBuffer length: %d", handle, static_cast<int>(text.size()));
    return SetReturnText(call.result, Narrow(text));
}

// KVN_CLEAR_TRAP, KVN_CLEAR_WTOR and KVN_ASYNC_DELETE.
ULONG ClearTrap(CTrace& trace, const RexxCall& call)
{
    // As in CheckTrap, the count is tested first to log this message and report the call.
    if (call.argc != 1) {
        KVN_LOG(LOG_ERROR, "Invalid number of calling parameters. Returning syntax error");
        ReportMemoryRegisteredFunction(trace, call);
        return REXX_INCORRECT_CALL;
    }
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // A missing handle is a Rexx error, while a handle with an unusable value is answered below
    // with the value 1.
    if (!RexxArgGiven(call.argv[0])) {
        KVN_LOG(LOG_ERROR, "Invalid calling parameter. Returning syntax error");
        return REXX_INCORRECT_CALL;
    }
    const long hTrap = rxstring_to_long(call.argv[0]);
    // The same range as in CheckTrap, but the outcome differs: the call stays valid and the script
    // reads 1, so clearing a bad handle does not stop it with an error.
    if (hTrap <= 0 || hTrap > INT32_MAX) {
        KVN_LOG(LOG_ERROR, "Invalid trap handle value %ld. Returning syntax error", hTrap);
        set_return_int(call.result, 1);
        return REXX_VALID_CALL;
    }
    const auto handle = static_cast<int32_t>(hTrap);
    // Refused when both the status and a usable session are missing. With either of them the
    // request goes on, and KvnClearTrap decides the code, also for a handle that has no status.
    if (!rexx->HasTrapStatus(handle) && !Selected(*rexx)) {
        KVN_LOG(LOG_ERROR, "Host session not available for trap %d", handle);
        set_return_int(call.result, 1);
        return REXX_VALID_CALL;
    }
    set_return_int(call.result, rexx->KvnClearTrap(handle));
    return REXX_VALID_CALL;
}

} // namespace

APIRET APIENTRY KvnSetTrap(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSetTrap");
    const RexxCall call{name, argc, argv, queue, result};
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(5)))
        return rc;
    // An argument can be counted and still be empty, so the count check alone is not enough.
    if (!AllGiven(call))
        return REXX_INCORRECT_CALL;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::u16string target = Wide(argv[0]);
    const long begin = rxstring_to_long(argv[1]);
    const long end = rxstring_to_long(argv[2]);
    const long offset = rxstring_to_long(argv[3]);
    const long length = rxstring_to_long(argv[4]);
    KVN_LOG(LOG_TRACE, "lpszTarget: %s nBegin: %ld nEnd: %ld nOffset: %ld nLength: %ld", ForLog(argv[0]).c_str(),
            begin, end, offset, length);
    // The limits are tested on the long values, before the casts to int. The range needs at least
    // one position, so 0 to 1 passes and 5 to 5 gives -2. The offset may be negative; a length of
    // 0 is accepted.
    if (begin < 0 || begin >= end || length < 0 || end > INT32_MAX || length > INT32_MAX || offset < INT32_MIN ||
        offset > INT32_MAX) {
        KVN_LOG(LOG_ERROR, "Invalid begin, end, or length parameter:");
        set_return_int(result, -2);
        return REXX_VALID_CALL;
    }
    // The session is looked up after the range check, so a bad range gives -2 even when no session
    // is usable; -1 then means that the arguments passed but there was no session.
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    const int rc = session ? session->KvnSetTrap(target, static_cast<int>(begin), static_cast<int>(end),
                                                 static_cast<int>(offset), static_cast<int>(length))
                           : -1;
    KVN_LOG(LOG_TRACE, "Return code: %d", rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

// Takes five to eleven positional arguments and checks them against the size of the session's
// screen, which is why the session is fetched before they are read. Without a session the value is
// an empty string, not the -1 that KvnSetTrap gives. Invalid arguments are collected and refused
// together, and the trap is set after all checks have passed.
APIRET APIENTRY KvnSetTrap2(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSetTrap2");
    const RexxCall call{name, argc, argv, queue, result};
    if (argc < 5 || argc > 11) {
        KVN_LOG(LOG_ERROR, "Invalid number of arguments: %d. Exiting.", static_cast<int>(argc));
        ReportMemoryRegisteredFunction(trace, call);
        return REXX_INCORRECT_CALL;
    }
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Range(5, 11)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    if (!session)
        return SetReturnText(result, {});
    // The column checks below use c and the line checks use r, as they stand after KvnScreenSize.
    // The examples below assume 80 columns.
    int c = 80;
    int r = 24;
    session->KvnScreenSize(c, r);
    // The index is compared with argc first, so argv is not read past its end.
    const auto given = [&](ULONG i) { return i < argc && RexxArgGiven(argv[i]); };
    // A missing argument reads as 0, which is a valid value for several parameters. Where the
    // argument is required, the check must therefore also ask given.
    const auto number = [&](ULONG i) { return given(i) ? rxstring_to_long(argv[i]) : 0L; };
    // Each invalid argument is logged and counted.
    struct {
        // A local struct cannot use the variables of the function around it, so the trace is
        // handed in through scope, which must be set before the first Fail. Fail then binds it to
        // the name trace for KVN_LOG.
        int invalid = 0;
        CTrace* scope = nullptr;
        void Fail(const char* format, long value)
        {
            CTrace& trace = *scope;
            KVN_LOG(LOG_ERROR, format, static_cast<int>(value));
            ++invalid;
        }
    } check;
    check.scope = &trace;
    RexxTrap2Args args;
    // Optional in effect: an empty first argument gives 0, and no check is made on the value.
    args.historyId = static_cast<int>(number(0));
    const long keyOffset = number(1);
    // Offsets count from 0, so with 80 columns the last valid one is 79.
    if (!given(1) || keyOffset < 0 || keyOffset > c - 1)
        check.Fail("Invalid KeyOffset parameter: %d", keyOffset);
    const long keyLength = number(2);
    // The key must end within the row and also fit the scanner's limit. Offset 70 with length 10
    // passes and with length 11 does not, since 81 is over 80; offset 0 with length 80 fits the
    // row but is over 79.
    if (!given(2) || keyLength <= 0 || keyOffset + keyLength > c || keyLength > kKeyLengthMax)
        check.Fail("Invalid KeyLength parameter: %d", keyLength);
    if (!given(3)) {
        KVN_LOG(LOG_ERROR, "Invalid TargetStr parameter: NULL");
        ++check.invalid;
    } else {
        args.target = Wide(argv[3]);
    }
    const long targetOffset = number(4);
    // Uses the length of the target read just above, so the order of these two steps matters. A
    // target of three characters fits at offset 77 but not at 78, which would need 81 columns.
    if (!given(4) || targetOffset < 0 || targetOffset + static_cast<long>(args.target.size()) > c)
        check.Fail("Invalid TargetOffset parameter: %d", targetOffset);
    // With a return length the returned text may run on past the message's
    // row (the scanner keeps it within the screen); without one it is the
    // rest of the row and needs at least one cell of it.
    long returnOffset = 0;
    // Once a sixth argument is passed it must have a value. To get the default of 0 the script has
    // to leave it off entirely, which also rules out the later arguments.
    if (argc >= 6) {
        returnOffset = number(5);
        if (!given(5) || returnOffset < 0 || returnOffset > INT32_MAX)
            check.Fail("Invalid RetOffset parameter: %d", returnOffset);
    }
    long returnLength = 0;
    if (argc < 7) {
        // Offset 10 leaves 70 cells and passes, offset 80 leaves 0 and fails. A negative offset
        // was already counted above and is counted again here, as -1 gives 81.
        returnLength = c - returnOffset;
        if (returnLength < 1 || returnLength > c)
            check.Fail("Invalid RetLength parameter: %d", returnLength);
    } else {
        returnLength = number(6);
        // An empty seventh argument reads as 0 and passes. Zero matters below: it is the value
        // that lets the continuation arguments take effect.
        if (returnLength < 0 || returnLength > kReturnLengthMax)
            check.Fail("Invalid RetLength parameter: %d", returnLength);
    }
    // With any other return length the continuation text is ignored without an error, and the
    // field stays empty.
    if (argc >= 8 && returnLength == 0 && given(7))
        args.continuation = Wide(argv[7]);
    long continuationOffset = 0;
    // The offset is read just when there is a continuation text to place, so a bad value beside an
    // empty text is not counted. The text must end within the row, as the target must.
    if (argc > 8 && returnLength == 0 && !args.continuation.empty()) {
        continuationOffset = number(8);
        if (!given(8) || continuationOffset < 0 ||
            continuationOffset + static_cast<long>(args.continuation.size()) > c)
            check.Fail("Invalid ContOffset parameter: %d", continuationOffset);
    }
    long beginLine = 1;
    if (argc >= 10 && given(9)) {
        beginLine = number(9);
        if (beginLine < 1 || beginLine > r)
            check.Fail("Invalid BeginLine parameter: %d", beginLine);
    }
    long endLine = kDefaultEndLine;
    if (argc == 11 && given(10))
        endLine = number(10);
    if (endLine < beginLine || endLine > r)
        check.Fail("Invalid EndLine parameter: %d", endLine);
    // Refusing here and not at the first failure lets one run of the script log all the arguments
    // that need attention.
    if (check.invalid > 0) {
        KVN_LOG(LOG_ERROR, "Number of invalid parameters: %d", check.invalid);
        return REXX_INCORRECT_CALL;
    }
    // The narrowing comes after the refusal, so these values are already within the limits checked
    // above.
    args.keyOffset = static_cast<int>(keyOffset);
    args.keyLength = static_cast<int>(keyLength);
    args.targetOffset = static_cast<int>(targetOffset);
    args.returnOffset = static_cast<int>(returnOffset);
    args.returnLength = static_cast<int>(returnLength);
    args.continuationOffset = static_cast<int>(continuationOffset);
    args.beginLine = static_cast<int>(beginLine);
    args.endLine = static_cast<int>(endLine);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nTrapHistoryID: %d", args.historyId);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nKeyLength:     %d", args.keyLength);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nKeyOffset:     %d", args.keyOffset);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 cchTargetStr:   %d", static_cast<int>(args.target.size()));
    // The raw argument can be logged here because a missing target has been refused by now.
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 lpwszTargetStr: %s", ForLog(argv[3]).c_str());
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nTargetOffset:  %d", args.targetOffset);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nRetOffset:     %d", args.returnOffset);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nRetLength:     %d", args.returnLength);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 cchContStr:     %d", static_cast<int>(args.continuation.size()));
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 lpwszContStr:   %s", kvn::EscapeForLog(Narrow(args.continuation)).c_str());
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nContOffset:    %d", args.continuationOffset);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nBeginLine:     %d", args.beginLine);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 nEndLine:       %d", args.endLine);
    // The session's code becomes the value unchanged.
    const int rc = session->KvnSetTrap2(args);
    KVN_LOG(LOG_TRACE, "KvnSetTrap2 return code: %d", rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

// Follows the same path as KvnSetTrap without an offset: a missing argument is a Rexx error, a bad
// range gives -2, no usable session gives -1, and otherwise the session's code is returned.
APIRET APIENTRY KvnSetWtor(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSetWtor");
    const RexxCall call{name, argc, argv, queue, result};
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(4)))
        return rc;
    if (!AllGiven(call))
        return REXX_INCORRECT_CALL;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::u16string target = Wide(argv[0]);
    const long begin = rxstring_to_long(argv[1]);
    const long end = rxstring_to_long(argv[2]);
    const long length = rxstring_to_long(argv[3]);
    KVN_LOG(LOG_TRACE, "lpszTarget: %s nBegin: %ld nEnd: %ld nLength: %ld", ForLog(argv[0]).c_str(), begin, end,
            length);
    // Tested before the casts below, so begin, end and length reach the session unchanged. A
    // length of 0 passes; a begin equal to the end does not.
    if (begin < 0 || begin >= end || length < 0 || end > INT32_MAX || length > INT32_MAX) {
        KVN_LOG(LOG_ERROR, "Invalid begin, end, or length parameter:");
        set_return_int(result, -2);
        return REXX_VALID_CALL;
    }
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    const int rc =
        session ? session->KvnSetWtor(target, static_cast<int>(begin), static_cast<int>(end), static_cast<int>(length))
                : -1;
    KVN_LOG(LOG_TRACE, "Return code: %d", rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnAsyncWtor(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAsyncWtor");
    const RexxCall call{name, argc, argv, queue, result};
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(5)))
        return rc;
    if (!AllGiven(call))
        return REXX_INCORRECT_CALL;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const std::u16string target = Wide(argv[0]);
    const long begin = rxstring_to_long(argv[1]);
    const long end = rxstring_to_long(argv[2]);
    // Builds the string straight from the pointer without a null test, relying on AllGiven above.
    // The script text goes on to the session in its full length.
    const std::string script(argv[3].strptr, argv[3].strlength);
    const long timeout = rxstring_to_long(argv[4]);
    KVN_LOG(LOG_TRACE, "lpszTarget: %s nBegin: %ld nEnd: %ld lpszScript: %s nTimeOut: %ld", ForLog(argv[0]).c_str(),
            begin, end, kvn::EscapeForLog(script).c_str(), timeout);
    // A timeout of 0 is accepted. Begin needs no upper test of its own, since it must be less than
    // an end that fits in an int.
    if (begin < 0 || begin >= end || end > INT32_MAX || timeout < 0 || timeout > INT32_MAX) {
        KVN_LOG(LOG_ERROR, "Invalid begin, end, or timeout parameter:");
        set_return_int(result, -2);
        return REXX_VALID_CALL;
    }
    // As in KvnSetTrap, -1 for a missing session is given after the arguments have passed.
    const std::shared_ptr<IRexxHostSession> session = Selected(*rexx);
    const int rc = session ? session->KvnAsyncWtor(target, static_cast<int>(begin), static_cast<int>(end), script,
                                                   static_cast<int>(timeout))
                           : -1;
    KVN_LOG(LOG_TRACE, "Return code: %d", rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnCheckTrap(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCheckTrap");
    return CheckTrap(trace, RexxCall{name, argc, argv, queue, result});
}

// Differs from KvnCheckTrap in the traced name alone, so both accept the same handles and answer
// them alike.
APIRET APIENTRY KvnCheckWtor(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCheckWtor");
    return CheckTrap(trace, RexxCall{name, argc, argv, queue, result});
}

APIRET APIENTRY KvnClearTrap(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnClearTrap");
    return ClearTrap(trace, RexxCall{name, argc, argv, queue, result});
}

// Shares ClearTrap with KvnClearTrap; a change made there for traps also changes this function and
// KvnAsyncDelete.
APIRET APIENTRY KvnClearWtor(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnClearWtor");
    return ClearTrap(trace, RexxCall{name, argc, argv, queue, result});
}

// Needs a handle as its one argument and, like the other clears, answers 1 when that handle is out
// of range.
APIRET APIENTRY KvnAsyncDelete(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAsyncDelete");
    return ClearTrap(trace, RexxCall{name, argc, argv, queue, result});
}
