// Environment and time functions.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnGetEnv)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSetEnv)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnGmt)
