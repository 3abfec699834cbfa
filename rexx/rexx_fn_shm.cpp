// Shared-memory functions.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnShrAlloc)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnShrAccess)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnShrFree)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnShrRead)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnShrWrite)
