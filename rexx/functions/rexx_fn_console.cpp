// Console and program functions: the script's console, its owner, other scripts.
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <cstring>
#include <string>

namespace {

// The empty entry at index 0 lets month numbers index the table directly and doubles as the answer
// for a month out of range.
const char* const kMonthNames[] = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// The month arrives as text, so it is converted before the range test: "3" gives MAR and "13"
// gives an empty string rather than a read past the table.
const char* MonthName(const std::string& month)
{
    const long n = rxstring_to_long(month.size(), month.c_str());
    return n >= 1 && n <= 12 ? kMonthNames[n] : kMonthNames[0];
}

// States not listed give an empty word, so the line built by FormatWhoIs then ends in a blank.
const char* StateWord(int state)
{
    switch (state) {
    case 2:
        return "Running";
    case 6:
        return "Halted";
    case 7:
        return "Done";
    case 8:
        return "Failed";
    default:
        return "";
    }
}

// Uses the stored length, not a terminator, and turns a null argument into an empty string.
std::string ArgText(const RXSTRING& arg)
{
    return arg.strptr ? std::string(arg.strptr, arg.strlength) : std::string();
}

} // namespace

// Builds one line of blank-separated fields: program, parameters, date, time and state. The parts
// of a date or time run together, so day 07 and month 3 give 07MAR with the year directly behind.
// Empty parameters are left out with their blank, so the number of fields varies; parameters that
// contain blanks change it too.
std::string FormatWhoIs(const RexxScriptFacts& facts)
{
    std::string text = facts.program + " ";
    if (!facts.parameters.empty())
        text += facts.parameters + " ";
    text += facts.startDay + MonthName(facts.startMonth) + facts.startYear + " ";
    text += facts.startHour + facts.startMinute + facts.startSecond + " ";
    text += StateWord(facts.state);
    return text;
}

APIRET APIENTRY KvnSay(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSay");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // An empty argument writes nothing to the console, yet the script still gets 0.
    if (RexxArgGiven(argv[0])) {
        const auto text = rxstring_to_text(argv[0]);
        KVN_LOG(LOG_STATE, "Say data: %s", text.get());
        rexx->KvnApiSay(text.get());
    }
    set_return_int(result, 0);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnKbHit(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnKbHit");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const int c = rexx->KvnKbHit();
    // The runtime's 0 is turned into -1 for the script; other values pass unchanged.
    set_return_int(result, c == 0 ? -1 : c);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnCls(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCls");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    set_return_int(result, rexx->KvnCls());
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnAnsi(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnAnsi");
    // Any count: one argument chooses, anything else queries.
    ReportMemoryRegisteredFunction(trace, {name, argc, argv, queue, result});
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // This value stands when a shutdown is pending, because the runtime's KvnAnsi is then not
    // called.
    int answer = -1;
    if (rexx->IsShutdownPending()) {
        KVN_LOG(LOG_ERROR, "Rexx script shutsystem in progress. Operation not done");
    } else {
        // A blank option is the query. Only the first character of the argument is used, so "ON"
        // is sent as O. Since the count has not been checked in this handler, argc and argv must
        // be tested before the argument is read.
        char option = ' ';
        if (argc == 1 && argv && RexxArgGiven(argv[0]))
            option = argv[0].strptr[0];
        answer = rexx->KvnAnsi(option);
    }
    set_return_int(result, answer);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnStartProgram(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnStartProgram");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    std::string command = ArgText(argv[0]);
    // With nothing but blanks the search finds no position and the minimum becomes the whole
    // length, so the command ends up empty and is answered with 1 below. Only blanks are removed,
    // not tabs.
    command.erase(0, std::min(command.find_first_not_of(' '), command.size()));
    if (command.empty()) {
        set_return_int(result, 1);
        return REXX_VALID_CALL;
    }
    std::string program = command;
    std::string parameters;
    // The first blank ends the program name, and further blanks before the parameters are dropped:
    // "DIAL  5 6" gives the program DIAL and the parameters "5 6". Blanks inside or after the
    // parameters are kept. Quotes have no meaning here, so a program name cannot contain a blank.
    if (const size_t blank = command.find(' '); blank != std::string::npos) {
        program = command.substr(0, blank);
        parameters = command.substr(blank);
        parameters.erase(0, std::min(parameters.find_first_not_of(' '), parameters.size()));
    }
    KVN_LOG(LOG_STATE, "Start name: %s, parms: %s, owner: %s", program.c_str(), parameters.c_str(),
            rexx->GetOwner().c_str());
    rexx->StartProgram(program, parameters);
    // Zero says that the request was handed to the runtime, not how the program fared.
    set_return_int(result, 0);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnStopProgram(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnStopProgram");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const long handle = rxstring_to_long(argv[0]);
    // The runtime's own answer is the script's result, so a refused stop is not a failed call.
    set_return_int(result, rexx->StopProgram(static_cast<int>(handle)));
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnGetOwner(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnGetOwner");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Range(0, 1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    std::string owner;
    // Without an argument the script asks about itself, and argv must not be touched. With one,
    // the owner of that script is looked up; an unknown number leaves the text empty, which is
    // returned as a normal result.
    if (argc == 0) {
        owner = rexx->GetOwner();
    } else {
        RexxScriptFacts facts;
        if (rexx->FindScriptFacts(static_cast<int>(rxstring_to_long(argv[0])), facts))
            owner = facts.owner;
    }
    return SetReturnText(result, owner);
}

APIRET APIENTRY KvnWhoAmI(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnWhoAmI");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    set_return_int(result, rexx->GetScriptNumber());
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnWhoIs(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnWhoIs");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    RexxScriptFacts facts;
    bool found = false;
    // An empty argument skips the lookup and gives the same empty text as a script that is not
    // found.
    if (RexxArgGiven(argv[0])) {
        const long handle = rxstring_to_long(argv[0]);
        // A negative number fails the call itself, so the script gets an error from the
        // interpreter instead of an empty text.
        if (handle < 0)
            return REXX_INVALID_WHOLE_NUMBER;
        found = rexx->FindScriptFacts(static_cast<int>(handle), facts);
    }
    return SetReturnText(result, found ? FormatWhoIs(facts) : std::string());
}

APIRET APIENTRY KvnSuspend(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnSuspend");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    // An empty argument is given the value -1 so that it is refused together with negative delays.
    // This happens before the runtime is fetched, so a bad delay is reported without one.
    const long ms = RexxArgGiven(argv[0]) ? rxstring_to_long(argv[0]) : -1;
    if (ms < 0) {
        KVN_LOG(LOG_TRACE, "Invalid delay");
        return REXX_INCORRECT_CALL;
    }
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // A delay of 0 is valid but does not reach the runtime; the script continues at once with the
    // result 0.
    if (ms > 0)
        rexx->KvnSuspend(ms);
    set_return_int(result, 0);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnCrash(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnCrash");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    // The runtime is only tested for, not used: the argument is not read, and the script carries
    // on with the result 0.
    if (!GetRexxRunTime())
        return REXX_INCORRECT_CALL;
    set_return_int(result, 0);
    return REXX_VALID_CALL;
}
