// Telnet functions.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnTelnetOpen)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnTelnetClose)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnTelnetQuery)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnTelnetSet)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnTelnetGetLastError)
