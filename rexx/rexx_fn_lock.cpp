// Lock functions: session and port locks.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnLock)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnUnLock)
