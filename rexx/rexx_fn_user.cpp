// User password, logon type and TAPI control functions.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnUserSetPsw)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnUserChangePsw)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnUserLogonType)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnCntlTAPIStart)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnCntlTAPIStop)
