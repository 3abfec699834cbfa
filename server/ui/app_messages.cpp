/*
 * Holds both ends of a log notice's life: RaiseAppMessage logs a catalogue message and posts a
 * heap record of it, and TakeAppLogNotice turns what arrives back into an owned record. Ownership
 * travels with a successful post.
 */
#include "server/ui/app_messages.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "server/message_catalogue.h"
#include "server/ui/kvn_server_app.h"

#include <algorithm>

bool RaiseAppMessage(uint32_t number, uint32_t hAcp, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogServerMessageEx");
    std::string text;
    // A number without a text is logged with text 2700, but the record still carries the number
    // asked for.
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

std::unique_ptr<CAppLogMessage> TakeAppLogNotice(uintptr_t wParam, intptr_t lParam)
{
    std::unique_ptr<CAppLogMessage> notice(reinterpret_cast<CAppLogMessage*>(lParam));
    if (wParam == 0)
        return notice;
    auto* buffer = reinterpret_cast<CAcpBuf*>(wParam);
    // If both forms arrive, the record wins and the buffer is only released. A cbLength of 40
    // gives 12 bytes of text; 28 or less gives none.
    if (!notice) {
        notice = std::make_unique<CAppLogMessage>();
        notice->number = buffer->GetU32(24);
        notice->hAcp = buffer->hAcp;
        const auto text = buffer->GetBytes(28, buffer->cbLength > 28 ? buffer->cbLength - 28 : 0);
        const auto end = std::find(text.begin(), text.end(), uint8_t{0});
        notice->parameter.assign(text.begin(), end);
    }
    buffer->Release();
    return notice;
}
