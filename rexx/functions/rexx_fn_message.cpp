// Message, prompt, log and Message Collector functions: lines into the
// server log, prompts and message boxes for logged-on users (through the
// users component), the recycling of the server and Message Collector logs,
// a line sent to the server's own Message Collector port and the record of
// the last Message Collector message.
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/log_mgr.h"
#include "log/log_recycle.h"
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/functions/rexx_env.h"
#include "rexx/functions/rexx_recycle_pace.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <strings.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// The limit is inclusive: a text of 240 characters is logged, one of 241 answers 1 and nothing is
// logged.
constexpr size_t kLogTextMax = 240;
// Stands in for a missing or empty extension, so a log named capture.log is copied to
// capture.bak.<stamp>.
constexpr char kDefaultExtension[] = "bak";

// A missing argument, a null strptr and a zero-length string all come back empty, so a handler
// that must tell "left out" from "empty" has to look at argc as well. The copy is made by
// strlength and needs no terminating zero.
std::string Arg(ULONG argc, PRXSTRING argv, ULONG i)
{
    if (i >= argc || !argv[i].strptr)
        return {};
    return std::string(argv[i].strptr, argv[i].strlength);
}

// Two results travel here: code is the answer the script reads, the return value tells the
// interpreter whether the call itself worked. A refusal such as 1 or 9 is therefore still a valid
// call; only a result left without a buffer fails it.
ULONG Code(PRXSTRING result, int code)
{
    set_return_int(result, code);
    return result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
}

// The call dump and the count, then the script: its run time, or null
// with rc set.
IRexxRunTime* Begin(CTrace& trace, const RexxCall& call, RexxArgCount count, ULONG& rc)
{
    // rc is written on success too, so callers test the returned pointer and hand rc back only
    // when it is null.
    rc = BeginRexxCall(trace, call, count);
    if (rc != REXX_VALID_CALL)
        return nullptr;
    IRexxRunTime* rexx = ::GetRexxRunTime();
    if (!rexx)
        rc = REXX_INCORRECT_CALL;
    return rexx;
}

// KVN_PROMPT and KVN_PROMPT_USER after their checks: the answer.
ULONG Prompt(CTrace& trace, IRexxRunTime& rexx, const std::string& text, int32_t timeout, bool operators,
             const std::string& target, PRXSTRING result)
{
    // An empty answer is not an error here: it is logged as such and goes back to the script as an
    // empty text.
    const std::string answer = rexx.KvnPrompt(text, timeout, operators, target);
    if (answer.empty())
        KVN_LOG(LOG_TRACE, "No data received data");
    else
        // The operator typed the answer (it may be a password): its length only.
        KVN_LOG(LOG_TRACE, "Received data: %zu characters", answer.size());
    return SetReturnText(result, answer);
}

// KVN_BROADCAST, KVN_ERROR and KVN_OP_ERROR.
ULONG Message(CTrace& trace, const RexxCall& call, uint32_t kind)
{
    ULONG rc = REXX_VALID_CALL;
    IRexxRunTime* rexx = Begin(trace, call, RexxArgCount::Exact(2), rc);
    if (!rexx)
        return rc;
    const std::string text = Arg(call.argc, call.argv, 0);
    // An empty text or a stopped users component drops the message and the script still gets 0,
    // where the prompts refuse the call. Begin has already insisted on two arguments, so argv[1]
    // exists.
    if (!text.empty() && rexx->IsUserMgrRunning())
        rexx->KvnMessage(kind, text, static_cast<int32_t>(rxstring_to_long(call.argv[1])));
    return Code(call.result, 0);
}

// The escape sequence of a colour name or text.
std::string ColourSequence(const std::string& colour)
{
    // The order is part of the result: the index is added to 30 to form the terminal's foreground
    // colour code. RED is at 1, which gives ESC[31m, and WHITE at 7 gives ESC[37m.
    static const char* const kNames[] = {"BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE"};
    if (colour.empty())
        return {};
    for (int i = 0; i < 8; ++i)
        if (strcasecmp(colour.c_str(), kNames[i]) == 0)
            return "\x1b[" + std::to_string(30 + i) + "m";
    // Text that is no colour name is taken as the rest of a sequence: "[1;32m" becomes ESC[1;32m.
    return "\x1b" + colour;
}

// Where the Message Collector log is.
std::string McLogPath()
{
    return s_pLogMgr ? s_pLogMgr->GetMcLogFileName() : std::string(LOG_PATH_MC);
}

// Picks the log in RecycleLog: its file object, fallback path, pacing key, recycle function and
// the words in the log lines.
enum class RecycledLog { Server, Collector };

// KVN_REOPEN_LOG and KVN_MC_REOPEN_LOG: 0 recycled, 1 not. A script's
// recycle never destroys the log's history: its copy takes a name of its own
// (<name>.<ext>.<yyyymmdd-hhmmss>[-n]) and no copy is removed; an extension
// whose copy would be the log itself is refused, and so is a second recycle
// within the hour by a script whose owner lacks the configuration
// authority. Its lines name the script and its owner.
int RecycleLog(CTrace& trace, IRexxRunTime& rexx, RecycledLog which, std::string ext)
{
    const bool server = which == RecycledLog::Server;
    const char* function = server ? "KVN_REOPEN_LOG" : "KVN_MC_REOPEN_LOG";
    const char* what = server ? "Server log file" : "Message Collector log file";
    const std::string script = rexx.GetScriptName();
    const std::string owner = rexx.GetOwner();
    if (ext.empty())
        ext = kDefaultExtension;
    // The file object's own path comes first; the default path serves when there is no object or
    // its path is empty.
    const CLogFile* log = server ? s_pLogFile : s_pMcLogFile;
    std::string path = log ? log->GetPath() : std::string();
    if (path.empty())
        path = server ? LOG_PATH_SERVER : McLogPath();
    // This check stands before the pacing, so a refused extension spends no turn. For capture.log
    // both "log" and ".log" are refused, as are "a/b" and "..".
    if (!IsLogCopyExtension(path, ext)) {
        KVN_LOG_USER_REFUSAL(owner, "log recycle", LOG_WARNING,
                             "%s refused: the extension %s names no copy beside the log. Script: %s Owner: %s",
                             function, kvn::EscapeForLog(ext).c_str(), script.c_str(), owner.c_str());
        return 1;
    }
    // The key joins owner and log, for example "alice|server". All scripts of one owner share that
    // turn, while the server log and the Message Collector log are paced apart. An owner with the
    // configuration authority neither takes a turn nor gives one back.
    const bool paced = !rexx.ActsWithConfigAuthority();
    const std::string turn = owner + (server ? "|server" : "|collector");
    // The turn is taken before the recycle is tried, which is why the failure path below has to
    // give it back.
    if (paced && !LogRecyclePace().TakeTurn(turn)) {
        KVN_LOG_USER_REFUSAL(owner, "log recycle", LOG_WARNING,
                             "%s refused: the owner's scripts recycled the %s within the hour, and the owner has no "
                             "configuration authority. Script: %s Owner: %s",
                             function, server ? "server log" : "Message Collector log", script.c_str(),
                             owner.c_str());
        return 1;
    }
    // Logged before the recycle on purpose of order: for the server log this line becomes one of
    // the last in the copy, and the "reallocated" line below is written to the new log.
    KVN_LOG(LOG_INFO, "Reallocating KORVANE %s... Script: %s Owner: %s", what, script.c_str(), owner.c_str());
    std::string copy;
    // The current time supplies the stamp in the copy's name, and copy receives that name for the
    // closing log line.
    const LogCopyName name{true, std::time(nullptr), &copy};
    const bool recycled = server ? RecycleServerLog(s_pLogFile, ext, name) : RecycleMcLog(s_pMcLogFile, ext, name);
    if (!recycled) {
        // A recycle that did not happen spends no turn.
        if (paced)
            LogRecyclePace().GiveBack(turn);
        KVN_LOG(LOG_ERROR, server ? "KORVANE Server log file could not be reallocated. Script: %s Owner: %s"
                                  : "KORVANE Message Collector could not be reallocated. Script: %s Owner: %s",
                script.c_str(), owner.c_str());
        return 1;
    }
    KVN_LOG(LOG_INFO, "KORVANE %s reallocated. Script: %s Owner: %s Copy: %s", what, script.c_str(), owner.c_str(),
            copy.c_str());
    return 0;
}

} // namespace

// The handlers share this signature, and their bodies build a RexxCall from these parameter names,
// so renaming one here means changing the handlers too.
#define KVN_MESSAGE_HANDLER(handler) \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)

KVN_MESSAGE_HANDLER(KvnLog)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnLog");
    ULONG rc = REXX_VALID_CALL;
    // A refused call also gets the answer 1 in its result, besides the error code; the other
    // handlers here return the code alone.
    if (!Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1), rc)) {
        set_return_int(result, 1);
        return rc;
    }
    const std::string text = Arg(argc, argv, 0);
    // A text that is too long is refused whole, not cut.
    if (text.empty() || text.size() > kLogTextMax)
        return Code(result, 1);
    // The text goes in as an argument, not as the format, so a percent sign in it is logged as it
    // stands.
    KVN_LOG(LOG_INFO, "%s", text.c_str());
    return Code(result, 0);
}

KVN_MESSAGE_HANDLER(KvnPrompt)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPrompt");
    // Any count passes here so that the handler can refuse a wrong one below with a log line of
    // its own.
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, ~ULONG{0}));
        rc != REXX_VALID_CALL)
        return rc;
    IRexxRunTime* rexx = ::GetRexxRunTime();
    // Tested before the count: without a run time or the users component the call is refused and
    // no line about the parameters is logged.
    if (!rexx || !rexx->IsUserMgrRunning())
        return REXX_INCORRECT_CALL;
    if (argc != 2 && argc != 3) {
        KVN_LOG(LOG_ERROR, "Wrong number of parameters passed to KVN_PROMPT");
        return REXX_INCORRECT_CALL;
    }
    bool operators = false;
    if (argc == 3) {
        const std::string word = Arg(argc, argv, 2);
        // argc is 3, so the third argument was given but is empty. That is refused, whereas
        // leaving it out means a prompt to the owner.
        if (word.empty()) {
            KVN_LOG(LOG_ERROR, "Invalid Operator parameter specified in KVN_PROMPT");
            return REXX_INCORRECT_CALL;
        }
        // strcasecmp stops at a zero byte, so the length is compared as well. "Operators" fails on
        // its length, "Operatox" on the comparison, and "OPERATOR" passes.
        if (word.size() != 8 || strcasecmp(word.c_str(), "Operator") != 0) {
            KVN_LOG(LOG_ERROR, "Invalid Operator parameter: %s specified in KVN_PROMPT", word.c_str());
            return REXX_INCORRECT_CALL;
        }
        operators = true;
    }
    const std::string text = Arg(argc, argv, 0);
    // With nothing to ask, no prompt is sent and the script reads 0 as the answer.
    if (text.empty())
        return Code(result, 0);
    // The owner is passed as the target even when the prompt is for the operators; the flag tells
    // the two cases apart.
    return Prompt(trace, *rexx, text, static_cast<int32_t>(rxstring_to_long(argv[1])), operators,
                  rexx->GetOwner(), result);
}

KVN_MESSAGE_HANDLER(KvnPromptUser)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnPromptUser");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, ~ULONG{0}));
        rc != REXX_VALID_CALL)
        return rc;
    IRexxRunTime* rexx = ::GetRexxRunTime();
    if (!rexx || !rexx->IsUserMgrRunning())
        return REXX_INCORRECT_CALL;
    if (argc != 3) {
        KVN_LOG(LOG_ERROR, "Wrong number of parameters passed to KVN_PROMPT_USER");
        return REXX_INCORRECT_CALL;
    }
    const std::string text = Arg(argc, argv, 0);
    const std::string user = Arg(argc, argv, 2);
    // An empty text or user id sends nothing and answers 0, after the count has been accepted.
    if (text.empty() || user.empty())
        return Code(result, 0);
    return Prompt(trace, *rexx, text, static_cast<int32_t>(rxstring_to_long(argv[1])), false, user, result);
}

KVN_MESSAGE_HANDLER(KvnBroadcastMessage)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnBroadcastMessage");
    // The kind is all that separates the three message handlers: 2 here, 1 in KvnError and 0 in
    // KvnOpError.
    return Message(trace, {name, argc, argv, queue, result}, 2);
}

KVN_MESSAGE_HANDLER(KvnError)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnError");
    return Message(trace, {name, argc, argv, queue, result}, 1);
}

KVN_MESSAGE_HANDLER(KvnOpError)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnOpError");
    return Message(trace, {name, argc, argv, queue, result}, 0);
}

KVN_MESSAGE_HANDLER(KvnReopenLog)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnReopenLog");
    ULONG rc = REXX_VALID_CALL;
    IRexxRunTime* rexx = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 1), rc);
    if (!rexx)
        return rc;
    // RecycleLog's 0 or 1 becomes the script's answer; a missing argument arrives as an empty
    // extension and turns into "bak".
    return Code(result, RecycleLog(trace, *rexx, RecycledLog::Server, Arg(argc, argv, 0)));
}

KVN_MESSAGE_HANDLER(KvnMCReopenLog)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnMCReopenLog");
    ULONG rc = REXX_VALID_CALL;
    IRexxRunTime* rexx = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 1), rc);
    if (!rexx)
        return rc;
    return Code(result, RecycleLog(trace, *rexx, RecycledLog::Collector, Arg(argc, argv, 0)));
}

KVN_MESSAGE_HANDLER(KvnMCSend)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnMCSend");
    ULONG rc = REXX_VALID_CALL;
    IRexxRunTime* rexx = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(1, 3), rc);
    if (!rexx)
        return rc;
    const std::string colour = Arg(argc, argv, 0);
    const std::string text = Arg(argc, argv, 1);
    const std::string option = Arg(argc, argv, 2);
    const bool noCrLf = strcasecmp(option.c_str(), "NOCRLF") == 0;
    // An unknown option answers 9 before anything is sent. Left out and empty both count as no
    // option.
    if (!option.empty() && !noCrLf)
        return Code(result, 9);
    std::string line;
    // The NOCRLF marker has to lead the line, ahead of the colour sequence: "red", "x", "nocrlf"
    // gives \x05, ESC[31m, x.
    if (noCrLf)
        line += '\x05';
    line += ColourSequence(colour);
    line += text;
    // Large enough for any port value: "Localhost:" takes 10 characters, a 32-bit int at most 11,
    // and the terminator one.
    char server[32];
    std::snprintf(server, sizeof server, "Localhost:%i", rexx->GetMcPort());
    // The code goes back to the script unchanged, with 0 meaning delivered.
    const int32_t code = rexx->KvnSendMessage(server, line.c_str());
    if (code != 0) {
        KVN_LOG(LOG_ERROR, "Message not delivered due to error: %d", static_cast<int>(code));
    } else if (line.size() > 40) {
        // The 40 characters include the marker and the colour sequence: after ESC[31m, which takes
        // five, 35 of the text are shown.
        KVN_LOG(LOG_TRACE, "Message delivered to %s (first 40 chars): %.40s", server, line.c_str());
        KVN_LOG(LOG_STATE, "Total message length: %d", static_cast<int>(line.size()));
    } else {
        KVN_LOG(LOG_TRACE, "Message delivered to %s: %s", server, line.c_str());
    }
    return Code(result, code);
}

KVN_MESSAGE_HANDLER(KvnMCLogSize)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnMCLogSize");
    ULONG rc = REXX_VALID_CALL;
    // The run time is only required to exist; the size is read from the log's path.
    if (!Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::None(), rc))
        return rc;
    return SetReturnText(result, std::to_string(GetLogFileSize(McLogPath())));
}

KVN_MESSAGE_HANDLER(KvnMCLastMsgNum)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnMCLastMsgNum");
    ULONG rc = REXX_VALID_CALL;
    IRexxRunTime* rexx = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::None(), rc);
    if (!rexx)
        return rc;
    int number = 0;
    int64_t time = 0;
    std::string text;
    rexx->GetMcLastMessage(number, time, text);
    return SetReturnText(result, std::to_string(static_cast<unsigned>(number)));
}

KVN_MESSAGE_HANDLER(KvnMCLastMsgText)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnMCLastMsgText");
    ULONG rc = REXX_VALID_CALL;
    IRexxRunTime* rexx = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::None(), rc);
    if (!rexx)
        return rc;
    int number = 0;
    int64_t time = 0;
    std::string text;
    rexx->GetMcLastMessage(number, time, text);
    return SetReturnText(result, text);
}

KVN_MESSAGE_HANDLER(KvnMCLastMsgTime)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnMCLastMsgTime");
    ULONG rc = REXX_VALID_CALL;
    IRexxRunTime* rexx = Begin(trace, {name, argc, argv, queue, result}, RexxArgCount::None(), rc);
    if (!rexx)
        return rc;
    int number = 0;
    int64_t time = 0;
    std::string text;
    rexx->GetMcLastMessage(number, time, text);
    // Number 0 means no message has been recorded, so "0000" is returned in place of a formatted
    // time.
    if (number == 0)
        return SetReturnText(result, "0000");
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    // Starts zeroed so that a time RexxLocalTime cannot convert gives an empty text.
    char stamp[32] = {};
    // RexxLocalTime follows the zone a script set through KVN_SETENV SYS_TIMEZONE. With -60 set,
    // 16:20 UTC is shown as 17:20.
    if (RexxLocalTime(t, local))
        std::strftime(stamp, sizeof stamp, "%Y %m-%d %H:%M", &local);
    return SetReturnText(result, stamp);
}
