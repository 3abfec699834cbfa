// Lock functions: the script's advisory locks on host sessions and pooled
// COM ports (rexx_script_locks.h).
#include "log/trace.h"
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"

#include <climits>
#include <string>

// The arguments are checked before the run time is looked up. A refused argument leaves 1 as the
// result and also returns an error code, which differs for the name and the timeout.
APIRET APIENTRY KvnLock(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnLock");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(2)))
        return rc;
    if (!RexxArgGiven(argv[0])) {
        set_return_int(result, 1);
        return REXX_INVALID_STRING;
    }
    if (!RexxArgGiven(argv[1])) {
        set_return_int(result, 1);
        return REXX_INVALID_WHOLE_NUMBER;
    }
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    // A long can be wider than 32 bits, and a plain cast would wrap: 4294967296 would become a
    // wait of 0. Clamped, it becomes 2147483647.
    const long timeout = rxstring_to_long(argv[1]);
    // Beyond 32 bits: the longest wait there is.
    const int32_t ms = timeout > INT32_MAX ? INT32_MAX : timeout < INT32_MIN ? INT32_MIN : static_cast<int32_t>(timeout);
    // The lock's own code becomes the function result, so a nonzero code is for the script to
    // test; the call itself still counts as valid.
    const int rc = rexx->KvnLock(std::string(argv[0].strptr, argv[0].strlength), ms);
    KVN_LOG(LOG_STATE, "KvnLock completed with rc: %d", rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}

// Follows the same steps as KvnLock with the name alone, and hands the release code to the script
// in the same way.
APIRET APIENTRY KvnUnLock(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnUnLock");
    if (const ULONG rc = BeginRexxCall(trace, {name, argc, argv, queue, result}, RexxArgCount::Exact(1)))
        return rc;
    if (!RexxArgGiven(argv[0])) {
        set_return_int(result, 1);
        return REXX_INVALID_STRING;
    }
    IRexxRunTime* rexx = GetRexxRunTime();
    if (!rexx)
        return REXX_INCORRECT_CALL;
    const int rc = rexx->KvnUnLock(std::string(argv[0].strptr, argv[0].strlength));
    KVN_LOG(LOG_STATE, "KvnUnLock completed with rc: %d", rc);
    set_return_int(result, rc);
    return REXX_VALID_CALL;
}
