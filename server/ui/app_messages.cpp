#include "server/ui/app_messages.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "server/ui/kvn_server_app.h"

#include <cstdio>

namespace {

struct Entry {
    uint32_t number;
    const char* text;
};

constexpr Entry kMessages[] = {
    {100, "Server log recycle interval expired. Recycling log."},
    {1100, "KORVANE Server initialization completed successfully."},
    {1200, "Errors detected during KORVANE server initialization."},
    {1201, "Slow KORVANE server shutdown detected. Forcing shutdown."},
    {1202, "Server profile read error or invalid entry: %1"},
    {2700, "Invalid operation."},
};

} // namespace

bool LoadAppMessage(uint32_t number, std::string& text)
{
    for (const Entry& e : kMessages) {
        if (e.number == number) {
            char head[16];
            std::snprintf(head, sizeof head, "KV%05u\n\n", number);
            text = std::string(head) + e.text;
            return true;
        }
    }
    return false;
}

std::string FormatAppMessage(const std::string& text, const std::string& parameter)
{
    std::string out = text;
    for (size_t at = out.find("%1"); at != std::string::npos; at = out.find("%1", at + parameter.size()))
        out.replace(at, 2, parameter);
    if (const size_t nl = out.find("\n\n"); nl != std::string::npos)
        out.replace(nl, 2, "    ");
    return out;
}

bool RaiseAppMessage(uint32_t number, uint32_t hAcp, const char* parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "::LogServerMessageEx");
    std::string text;
    if (!LoadAppMessage(number, text))
        LoadAppMessage(2700, text);
    const std::string param = parameter ? parameter : "";
    const uint32_t level = CAcp::DecodeMessageId(number).level;
    KVN_LOG(level, "%s", kvn::EscapeForLog(FormatAppMessage(text, param)).c_str());
    auto* msg = new CAppLogMessage{number, hAcp, param};
    if (!CKvnServerApp::PostToApp(ACP_MESSAGE_LOGNOTIFYEX, 0, reinterpret_cast<intptr_t>(msg))) {
        delete msg;
        return false;
    }
    return true;
}
