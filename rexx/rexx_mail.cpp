// CRexx's side of the mail, pager, time and Message Collector functions, on
// the script's worker: each exchange runs inside the mail handler's bracket
// (RunMailHandler), so the notification component can take the handler back
// while one runs.
#include "log/trace.h"
#include "rexx/rexx.h"

// Null arguments are replaced by "" for the log only, since %s must not be given a null pointer.
// The handler receives the pointers as they came and can still tell an absent argument from an
// empty one. The copy addresses and the body are not logged.
int32_t CRexx::KvnSendEMail(const char* server, const char* from, const char* to, const char* cc, const char* bcc,
                            const char* subject, const char* data)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSendEMail");
    KVN_LOG(LOG_TRACE, "ServerAddress: %s", server ? server : "");
    KVN_LOG(LOG_TRACE, "FromAddress:   %s", from ? from : "");
    KVN_LOG(LOG_TRACE, "ToAddress:     %s", to ? to : "");
    KVN_LOG(LOG_TRACE, "Subject:       %s", subject ? subject : "");
    return RunMailHandler("KvnSendEMail", [&](IRexxMailHandler& handler) {
        return handler.SendEMail(server, from, to, cc, bcc, subject, data);
    });
}

int32_t CRexx::KvnSendMessage(const char* server, const char* text)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSendMessage");
    // Only the address is logged, not the message text, and at LOG_STATE where the other exchanges
    // use LOG_TRACE.
    KVN_LOG(LOG_STATE, "strServerAddress: %s", server ? server : "");
    return RunMailHandler("KvnSendMessage",
                          [&](IRexxMailHandler& handler) { return handler.SendMessage(server, text); });
}

// Unlike SendMessage, this writes the whole page text to the trace log.
int32_t CRexx::KvnSendRPage(const char* server, const char* pagerId, const char* message)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSendRPage");
    KVN_LOG(LOG_TRACE, "ServerAddress: %s", server ? server : "");
    KVN_LOG(LOG_TRACE, "Pager ID:      %s", pagerId ? pagerId : "");
    KVN_LOG(LOG_TRACE, "Message:       %s", message ? message : "");
    return RunMailHandler("KvnSendRPage",
                          [&](IRexxMailHandler& handler) { return handler.SendRPage(server, pagerId, message); });
}

// The buffer can come back untouched, when no exchange ran or no text arrived, so the caller
// should set it to a known value first.
int32_t CRexx::KvnGetGmt(const char* server, char* buffer, int size)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnGetGmt");
    KVN_LOG(LOG_TRACE, "ServerAddress: %s", server ? server : "");
    return RunMailHandler("KvnGetGmt",
                          [&](IRexxMailHandler& handler) { return handler.GetGmt(server, buffer, size); });
}
