// Catalogue messages of the client: decoded, formatted, logged, and shown to
// the operator through the main thread unless the client is closing.
#include "client/client_messages.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "basui/catalogue_text.h"
#include "client/client_catalogue.h"
#include "log/trace.h"

#include <algorithm>
#include <string>

// Gives the registered handlers when the caller is the main thread and empty ones on other
// threads. Both notify functions below depend on this: an empty handler means the message is
// posted.
ClientMainThreadHandlers MainThreadHandlersForCaller();

namespace {

// The longest parameter text that still fits one message.
constexpr size_t kMaxParameter = AcpHeader::kMaxLength - CAcpLogMessageEx::kFixedPart - 1;

// Turns null into an empty string, since neither %s nor std::string may be given a null pointer.
const char* TextOf(const char* s)
{
    return s ? s : "";
}

bool Finish(bool processed)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::FinishClientMessage");
    if (!processed)
        KVN_LOG(LOG_STATE, "Message not fully processed.");
    return processed;
}

// Hands over a message object that has one owner at a time: the handler once called, the receiving
// thread once posted, or this function if the post fails.
void NotifyWithText(uint32_t number, uint32_t hAcp, const std::string& parameter)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::NotifyWithText");
    // Longer parameters are cut here, so the object always fits the largest ACP length. The log
    // line written earlier has the full text.
    const std::string text = parameter.substr(0, kMaxParameter);
    CAcpLogMessageEx* msg = CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYEX, hAcp, number, text);
    if (!msg) {
        KVN_LOG(LOG_ERROR, "ACP Queue element allocation failed.");
        return;
    }
    const ClientMainThreadHandlers handlers = MainThreadHandlersForCaller();
    if (handlers.onLogNotifyEx) {
        handlers.onLogNotifyEx(msg);
        return;
    }
    // A failed post leaves the object with the caller, so without this release it would leak.
    if (!PostAcpMessage(KVCLIDEST_APP, ACP_MESSAGE_LOGNOTIFYEX, reinterpret_cast<uintptr_t>(msg), 0))
        msg->Release();
}

// Number and hAcp travel in the thread message itself, so a failed post leaves nothing to free.
void NotifyWithoutText(uint32_t number, uint32_t hAcp)
{
    const ClientMainThreadHandlers handlers = MainThreadHandlersForCaller();
    if (handlers.onLogNotify)
        handlers.onLogNotify(hAcp, number);
    else
        PostAcpMessage(KVCLIDEST_APP, ACP_MESSAGE_LOGNOTIFY, hAcp, number);
}

} // namespace

bool ProcessClientMessage(uint32_t number, uint32_t hAcp, const std::string& parameter)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::ProcessClientMessage");
    const AcpMessageNumber decoded = CAcp::DecodeMessageId(number);
    // Turns away numbers the client does not handle before any text is looked up: 6017 has level
    // 0, and 6617 is meant for a server's users.
    if (decoded.level < LOG_PRIORITY || decoded.level > LOG_NOTICE || decoded.users)
        return false;
    std::string text;
    if (!LoadClientMessage(number, text))
        return false;
    if (decoded.log && trace.Enabled(decoded.level)) {
        const std::string line = FormatCatalogueMessage(text, parameter);
        // The text goes through "%s" because it may itself contain percent signs.
        KVN_LOG(decoded.level, "%s", line.c_str());
    }
    // Tested after logging, so a closing client still records the message; it counts as processed
    // although nobody sees it.
    if (IsClientClosing())
        return true;
    if (parameter.empty())
        NotifyWithoutText(number, hAcp);
    else
        NotifyWithText(number, hAcp, parameter);
    // True even if the post failed: the result says that the client handles the number, not that
    // the operator saw it.
    return true;
}

bool LogClientMessageEx(const std::string& userId, uint32_t number, uint32_t hAcp, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::LogClientMessageEx");
    KVN_LOG(LOG_STATE, "lpszUserID: %s nIDP: %d hAcp: %x lpszParm: %s", userId.c_str(), number, hAcp,
            TextOf(parameter));
    return Finish(ProcessClientMessage(number, hAcp, TextOf(parameter)));
}

bool LogClientMessageEx(CCommHandler* handler, uint32_t number, uint32_t hAcp, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::LogClientMessageEx");
    KVN_LOG(LOG_STATE, "CCommHandler: %p nIDP: %d hAcp: %x lpszParm: %s", static_cast<void*>(handler), number,
            hAcp, TextOf(parameter));
    return Finish(ProcessClientMessage(number, hAcp, TextOf(parameter)));
}

bool LogClientMessageEx(CCommHandler* handler, uint32_t number, uint32_t hAcp, int32_t value)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::LogClientMessageEx");
    KVN_LOG(LOG_STATE, "CCommHandler: %p nIDP: %d hAcp: %x nParm: %d", static_cast<void*>(handler), number, hAcp,
            value);
    // The decimal text is never empty, so this form always takes the route with text, even for 0.
    return Finish(ProcessClientMessage(number, hAcp, std::to_string(value)));
}

bool ServerStatusUpdate(uint32_t, CCommHandler*)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::ServerStatusUpdate");
    return true;
}

bool LogServerMessage(uint32_t, uint32_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::LogServerMessage");
    return false;
}

bool LogServerMessageEx(uint32_t, uint32_t, const char*)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "::LogServerMessageEx");
    return false;
}

void InstallClientCatalogue()
{
    CTrace::SetResourceLookup(&LoadClientMessage);
}

bool ReportClientDeviceMessage(uint32_t number, const char* parameter)
{
    // The typed null selects the connection form. Numbers meant for users, such as 19604, still
    // come back false.
    return LogClientMessageEx(static_cast<CCommHandler*>(nullptr), number, ACP_HSESSION_NONE, parameter);
}
