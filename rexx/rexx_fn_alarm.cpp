// Alarm functions and alert-listener queries.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmConfig)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarm)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmFF)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmSet)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmQuery)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmQuery2)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmReload)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmUnload)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmAck)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnAlarmParse)
