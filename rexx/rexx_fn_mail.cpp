// Mail, pager and time-service functions.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSendMessage)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSendEMail)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnSendRPage)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnGetGmt)
