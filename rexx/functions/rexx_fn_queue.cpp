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
    // The result is set as well as the error returned by the caller, so the caller must return
    // straight after false and not write a result of its own.
    if (!RexxArgGiven(arg)) {
        set_return_int(result, 1);
        return false;
    }
    name.assign(arg.strptr, arg.strlength);
    // Only a to z are changed, without regard to the locale; digits, signs and bytes above 127
    // stay. For example "myq1" becomes "MYQ1".
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return true;
}

// The four functions that take one queue name and answer the run time's
// code.
APIRET OneQueueCall(CTrace& trace, const char* what, int (IRexxRunTime::*op)(const std::string&),
                    const RexxCall& call)
{
    // The count must be checked before argv[0] is read below.
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    if (!QueueName(call.argv[0], call.result, queueName))
        return REXX_INVALID_STRING;
    // Fetched after the name check, so an empty name gets its error 22 even when there is no run
    // time.
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // Calls the run time's operation through the member pointer the caller chose. An operation
    // that does not fit this shape, such as one that also returns a name, needs a function of its
    // own.
    const int rc = (rexx->*op)(queueName);
    KVN_LOG(LOG_STATE, "%s %s completed with rc: %d", queueName.c_str(), what, rc);
    set_return_int(call.result, rc);
    return REXX_VALID_CALL;
}

} // namespace

// The result is the queue name, not a code; the run time's code goes to the log alone, so the
// script cannot tell a failure from the text it gets.
APIRET APIENTRY KvnRxqueueGet(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueGet");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::None()))
        return rc;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    std::string current;
    const int rc = rexx->KvnRxqueueGet(current);
    KVN_LOG(LOG_STATE, "Current queue: %s", current.c_str());
    KVN_LOG(LOG_STATE, "KvnRxqueueGet completed with rc: %d", rc);
    return SetReturnText(result, current);
}

// Makes the named queue current and answers with the name of the one before it, which lets a
// script put the old queue back later. The code is logged and not returned.
APIRET APIENTRY KvnRxqueueSet(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueSet");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    std::string queueName;
    if (!QueueName(argv[0], result, queueName))
        return REXX_INVALID_STRING;
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // Filled by the run time; it stays empty, and so does the result, if nothing is put in it.
    std::string previous;
    const int rc = rexx->KvnRxqueueSet(queueName, previous);
    KVN_LOG(LOG_STATE, "Previous active queue: %s", previous.c_str());
    KVN_LOG(LOG_STATE, "KvnRxqueueSet completed with rc: %d", rc);
    return SetReturnText(result, previous);
}

// Answers with the name the run time reports back and not with the one asked for. A script should
// go on with the returned name, since the two are kept apart here.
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

// OneQueueCall does all the work, the check of the argument count included; the name given here
// only marks the log line. The value returned to the script is the run time's code.
APIRET APIENTRY KvnRxqueueDelete(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueDelete");
    return OneQueueCall(trace, "KvnRxqueueDelete", &IRexxRunTime::KvnRxqueueDelete, {name, argc, argv, queue, result});
}

// Returns the run time's code as it is; nothing here turns it into a yes or no.
APIRET APIENTRY KvnRxqueueExists(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueExists");
    return OneQueueCall(trace, "KvnRxqueueExists", &IRexxRunTime::KvnRxqueueExists, {name, argc, argv, queue, result});
}

// The queue name goes through the same upper-casing as on create, so both reach the run time in
// the same form.
APIRET APIENTRY KvnRxqueuePurge(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueuePurge");
    return OneQueueCall(trace, "KvnRxqueuePurge", &IRexxRunTime::KvnRxqueuePurge, {name, argc, argv, queue, result});
}

// Same path as delete, exists and purge. The trace object comes from this function, so the log
// shows which of them was called.
APIRET APIENTRY KvnRxqueueExternal(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnRxqueueExternal");
    return OneQueueCall(trace, "KvnRxqueueExternal", &IRexxRunTime::KvnRxqueueExternal, {name, argc, argv, queue, result});
}
