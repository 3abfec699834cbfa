#include "server/ui/app_messages.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "server/message_catalogue.h"
#include "server/ui/kvn_server_app.h"

bool RaiseAppMessage(uint32_t number, uint32_t hAcp, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogServerMessageEx");
    std::string text;
    if (!LoadServerMessage(number, text))
        LoadServerMessage(2700, text);
    const std::string param = parameter ? parameter : "";
    const uint32_t level = CAcp::DecodeMessageId(number).level;
    KVN_LOG(level, "%s", kvn::EscapeForLog(FormatServerMessage(text, param)).c_str());
    auto* msg = new CAppLogMessage{number, hAcp, param};
    if (!CKvnServerApp::PostToApp(ACP_MESSAGE_LOGNOTIFYEX, 0, reinterpret_cast<intptr_t>(msg))) {
        delete msg;
        return false;
    }
    return true;
}
