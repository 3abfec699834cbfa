// Queue functions: the script's named REXX queues.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnRxqueueGet)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnRxqueueSet)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnRxqueueCreate)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnRxqueueDelete)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnRxqueueExists)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnRxqueuePurge)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnRxqueueExternal)
