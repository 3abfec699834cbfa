// Peer functions.
// Not built yet: each answers "not available" and REXX error 40.
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"

KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnPeerOpen)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnPeerClose)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnPeerSend)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnPeerRcv)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnPeerSendRcv)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnPeerQuery)
KVN_REXX_FUNCTION_NOT_AVAILABLE(KvnPeerGetLastError)
