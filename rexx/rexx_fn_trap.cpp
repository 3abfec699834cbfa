// Trap and WTOR functions: set, clear and check a session's traps.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSetTrap)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSetTrap2)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSetWtor)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnClearTrap)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnClearWtor)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnCheckTrap)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnCheckWtor)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAsyncDelete)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAsyncWtor)
