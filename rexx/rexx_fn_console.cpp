// Console and program functions: the script's console, its owner, other scripts.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAnsi)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnCls)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnGetOwner)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnKbHit)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSay)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnStartProgram)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnStopProgram)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSuspend)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnWhoAmI)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnWhoIs)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnCrash)
