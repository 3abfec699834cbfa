// Queue functions: the script's default and current queue and the named
// queues all scripts share (rexx_script_queues.h). Each takes one name (GET
// none); an empty name gives the result "1" and error 22.
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <string>

namespace {

// The name argument in upper case; false (result "1", error 22 to return)
// when it is empty.
bool QueueName(const RXSTRING& arg, PRXSTRING result, std::string& name)
{
    if (!RexxArgGiven(arg)) {
        set_return_int(result, 1);
        return false;
    }
    // An RXSTRING carries its own length, so the copy uses it and does not depend on a closing
    // zero byte.
    name.assign(arg.strptr, arg.strlength);
    // Only the letters a to z change, whatever the locale: jobs_1 becomes JOBS_1. Every handler
    // here that takes a name passes it through this loop, so scripts may write a queue name in
    // either case.
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return true;
}

} // namespace

APIRET APIENTRY KvnRxqueueGet(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueGet");
    // A nonzero code ends the call at once and goes back to the interpreter as it is. This rc
    // lives only inside the if, apart from the runtime's rc below.
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    std::string current;
    // The runtime's rc goes to the log alone; the script gets the text in current whatever the
    // code was.
    const int rc = rexx->KvnRxqueueGet(current);
    KVN_LOG(LOG_STATE, "Current queue: %s", current.c_str());
    KVN_LOG(LOG_STATE, "KvnRxqueueGet completed with rc: %d", rc);
    return SetReturnText(result, current);
}

// Answers with the name of the queue that was active before, so that a script can keep it and
// switch back later. The runtime's code is only logged.
APIRET APIENTRY KvnRxqueueSet(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueSet");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    // Reading argv[0] relies on the count check above, which asks for exactly one argument. The
    // name is also checked before the runtime, so an empty one gives error 22 even when there is
    // no runtime.
    if (!QueueName(argv[0], result, queueName))
        return REXX_INVALID_STRING;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    std::string previous;
    const int rc = rexx->KvnRxqueueSet(queueName, previous);
    KVN_LOG(LOG_STATE, "Previous active queue: %s", previous.c_str());
    KVN_LOG(LOG_STATE, "KvnRxqueueSet completed with rc: %d", rc);
    return SetReturnText(result, previous);
}

// The result is the name the runtime reports in actual, not the one passed in, so a script should
// go on with the returned name. The code is only logged.
APIRET APIENTRY KvnRxqueueCreate(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueCreate");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    if (!QueueName(argv[0], result, queueName))
        return REXX_INVALID_STRING;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    std::string actual;
    const int rc = rexx->KvnRxqueueCreate(queueName, actual);
    KVN_LOG(LOG_STATE, "Actual queue name: %s", actual.c_str());
    KVN_LOG(LOG_STATE, "KvnRxqueueCreate completed with rc: %d", rc);
    return SetReturnText(result, actual);
}

// Unlike the handlers above, this one gives the script the runtime's code as its result. The call
// itself still counts as valid, so a failed delete reaches the script as a number and not as a
// REXX error.
APIRET APIENTRY KvnRxqueueDelete(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueDelete");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    if (!QueueName(argv[0], result, queueName))
        return REXX_INVALID_STRING;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const int rc = rexx->KvnRxqueueDelete(queueName);
    KVN_LOG(LOG_STATE, "KvnRxqueueDelete completed with rc: %d", rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnRxqueueExists(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueExists");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    if (!QueueName(argv[0], result, queueName))
        return REXX_INVALID_STRING;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // The runtime's code is the answer itself and goes out unchanged, with no mapping to 0 or 1
    // here.
    const int rc = rexx->KvnRxqueueExists(queueName);
    KVN_LOG(LOG_STATE, "%s KvnRxqueueExists completed with rc: %d", queueName.c_str(), rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

APIRET APIENTRY KvnRxqueuePurge(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueuePurge");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    if (!QueueName(argv[0], result, queueName))
        return REXX_INVALID_STRING;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const int rc = rexx->KvnRxqueuePurge(queueName);
    KVN_LOG(LOG_STATE, "%s KvnRxqueuePurge completed with rc: %d", queueName.c_str(), rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

// Takes the same path as delete and purge: the checked upper-case name goes to the runtime, whose
// code becomes the result. Without a runtime the handler returns an error and sets no result
// itself.
APIRET APIENTRY KvnRxqueueExternal(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueExternal");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    if (!QueueName(argv[0], result, queueName))
        return REXX_INVALID_STRING;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const int rc = rexx->KvnRxqueueExternal(queueName);
    KVN_LOG(LOG_STATE, "%s KvnRxqueueExternal completed with rc: %d", queueName.c_str(), rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}
