// The system exit: the interpreter's SAY, trace output, terminal and debug
// reads go to the script's console; host commands run through the shell.
// The interpreter's data queue (PUSH, QUEUE, PULL from the stack) is its
// own per thread: no queue exit is registered.
//
// A host command that ends with a code other than 0 raises the ERROR
// condition (the error flag), and the interpreter's trace then shows the
// flag ("+++ RC=1 +++"): the exit puts the command's own code into that
// trace line. The interpreter's report of the error that ends a program
// ("Error 40 running ..., line 3: ...") also goes to the server log, as one
// line naming the script; the traced source lines never do (they may hold
// a script's literal values, a password among them).
#include "log/log_escape.h"
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_host_command.h"
#include "rexx/rexx_runtime.h"
#include "rexx/rexx_script_request.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kCommandFailed = 127;

// The code of the last host command of this thread's program that raised a
// condition, until the interpreter has traced it (one program per thread).
thread_local std::optional<int> t_tracedCommandCode;

std::string ToText(const RXSTRING& s)
{
    if (!s.strptr)
        return {};
    return std::string(s.strptr, s.strlength);
}

// "Error <n> running ..." at the start of the text.
bool IsErrorReport(std::string_view text)
{
    constexpr std::string_view kError = "Error ";
    constexpr std::string_view kRunning = " running ";
    if (text.substr(0, kError.size()) != kError)
        return false;
    size_t at = kError.size();
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    return at > kError.size() && text.substr(at, kRunning.size()) == kRunning;
}

// A trace line "<blanks>+++ RC=<flag> +++" with the command's own code in
// place of the flag; other lines as they are.
std::string WithCommandCode(const std::string& line, int code)
{
    constexpr std::string_view kOpen = "+++ RC=";
    constexpr std::string_view kClose = " +++";
    const size_t open = line.find(kOpen);
    if (open == std::string::npos || line.find_first_not_of(' ') != open)
        return line;
    const size_t value = open + kOpen.size();
    const size_t close = line.find(kClose, value);
    if (close == std::string::npos || close == value ||
        line.find_first_not_of("-0123456789", value) != close)
        return line;
    return line.substr(0, value) + std::to_string(code) + line.substr(close);
}

// Trace output: to the console, with a traced command's own code; the
// interpreter's error report also to the log.
void TraceOutput(CTrace& trace, IRexxRunTime& rexx, std::string text)
{
    if (t_tracedCommandCode) {
        const std::string traced = WithCommandCode(text, *t_tracedCommandCode);
        if (traced != text) {
            t_tracedCommandCode.reset();
            text = traced;
        }
    }
    if (IsErrorReport(text))
        KVN_LOG(LOG_INFO, "REXX script %s: %s", rexx.GetScriptName().c_str(), kvn::EscapeForLog(text).c_str());
    rexx.KvnSay(text.c_str());
}

LONG HostCommand(CTrace& trace, IRexxRunTime& rexx, RXCMDHST_PARM& parm)
{
    t_tracedCommandCode.reset();
    const std::string command = ToText(parm.rxcmd_command);
    KVN_LOG(LOG_TRACE, "REXX CMD exit. Command: %s", command.c_str());
    KVN_LOG(LOG_TRACE, "Command line to be executed: /bin/sh -c %s", command.c_str());
    CScriptRequest& request = rexx.GetScriptRequest();
    const uint64_t halts = request.HaltCount();
    int rc = kCommandFailed;
    if (request.IsHaltKept()) {
        // The program halts at its next clause: nothing new is started.
        KVN_LOG(LOG_TRACE, "Command not run: the script is halting");
        request.ConsumeHalts();
    } else {
        HostCommandOptions options;
        options.output = [&rexx](std::string_view piece) { rexx.KvnSay(std::string(piece).c_str()); };
        options.stopRequested = [&request, halts] { return request.HaltCount() != halts; };
        rc = RunHostCommand(command, options);
        if (request.HaltCount() != halts)
            request.ConsumeHalts(); // the halt stopped this command
    }
    KVN_LOG(LOG_TRACE, "REXX CMD: %s completed with rc: %d", command.c_str(), rc);
    parm.rxcmd_flags.rxfcerr = rc != 0 ? 1 : 0;
    parm.rxcmd_flags.rxfcfail = rc == kCommandFailed ? 1 : 0;
    if (rc != 0)
        t_tracedCommandCode = rc;
    if (SetReturnText(&parm.rxcmd_retc, std::to_string(rc)) != REXX_VALID_CALL)
        KVN_LOG(LOG_ERROR, "Command return code not set");
    return RXEXIT_HANDLED;
}

void TerminalRead(CTrace& trace, IRexxRunTime& rexx, RXSTRING& result)
{
    auto buffer = std::make_unique<char[]>(REXX_PULL_BUFFER);
    if (rexx.KvnPull(buffer.get(), REXX_PULL_BUFFER)) {
        const size_t length = std::min(std::strlen(buffer.get()), REXX_PULL_RESULT_MAX);
        if (SetReturnText(&result, std::string_view(buffer.get(), length)) != REXX_VALID_CALL)
            KVN_LOG(LOG_ERROR, "Pulled line not returned");
    } else {
        SetReturnText(&result, {});
    }
}

} // namespace

LONG APIENTRY RexxIoExit(LONG exitNumber, LONG subfunction, PEXIT parameters)
{
    KVN_TRACE(TRACE_MASK_REXX, "::RexxIoExit");
    if (exitNumber == RXINI) {
        RepeatEarlyHalt();
        return RXEXIT_NOT_HANDLED;
    }
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx) {
        // The script let go of this thread and its program is halted. Output
        // is dropped rather than failed: the interpreter writes the report
        // of a failed write through this exit again, and each failure would
        // nest another report until the thread's stack ran out.
        if (exitNumber == RXSIO && (subfunction == RXSIOSAY || subfunction == RXSIOTRC))
            return RXEXIT_HANDLED;
        return RXEXIT_RAISE_ERROR;
    }
    KVN_LOG(LOG_STATE, "Exit %ld subfunction %ld. Script name: %s", static_cast<long>(exitNumber),
            static_cast<long>(subfunction), rexx->GetScriptName().c_str());
    if (!parameters)
        return RXEXIT_NOT_HANDLED;
    if (exitNumber == RXCMD && subfunction == RXCMDHST)
        return HostCommand(trace, *rexx, *reinterpret_cast<RXCMDHST_PARM*>(parameters));
    if (exitNumber == RXSIO) {
        switch (subfunction) {
        case RXSIOSAY:
            rexx->KvnSay(ToText(reinterpret_cast<RXSIOSAY_PARM*>(parameters)->rxsio_string).c_str());
            break;
        case RXSIOTRC:
            TraceOutput(trace, *rexx, ToText(reinterpret_cast<RXSIOTRC_PARM*>(parameters)->rxsio_string));
            break;
        case RXSIOTRD:
            TerminalRead(trace, *rexx, reinterpret_cast<RXSIOTRD_PARM*>(parameters)->rxsiotrd_retc);
            break;
        case RXSIODTR:
            TerminalRead(trace, *rexx, reinterpret_cast<RXSIODTR_PARM*>(parameters)->rxsiodtr_retc);
            break;
        default:
            break;
        }
    }
    KVN_LOG(LOG_STATE, "Exit handled");
    return RXEXIT_HANDLED;
}
