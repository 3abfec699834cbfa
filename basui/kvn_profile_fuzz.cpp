// Feeds arbitrary bytes as a server and a client profile; the first byte picks
// a keyword so the value rules of every table row are reached.
#include "basui/kvn_client_profile.h"
#include "basui/kvn_server_profile.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char* const kKeywords[] = {
    "REXX_VOICE_VERSION", "SERVER_LOG_APPEND", "TELNET_SERVER_HOTKEYA", "DIRECT_CONNECT_CONTROL",
    "NODISP_MSG", "COMJOURNAL_PORT", "VT_FUNCTION_KEY_MAP", "TN3270E_EBCDIC_CODEPAGE",
    "TN3270E_BIND_IMAGE_SESSION", "ALARM_PORT", "SERVER_LOG_TRACE_LEVEL", "PEER_PORT_NON_ZOPACKET",
    "SERVER_ACP_VERSION", "PAGE_UP_KEY", "ENABLE_CURSOR_BLINK", "MSGCOLLECT_KEYS",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text;
    if (size > 0)
        text = std::string(kKeywords[data[0] % (sizeof kKeywords / sizeof kKeywords[0])]) + " ";
    text.append(reinterpret_cast<const char*>(data), size);
    {
        CKvnServerProfile server;
        server.LoadText(text);
        server.ReadEntries([&](const std::string& k, const std::string& v) { return server.AssignEntry(k, v); });
        server.FindVKSessionFKMapEntry("A");
    }
    {
        CKvnClientProfile client;
        client.LoadText(text);
        client.ReadEntries([&](const std::string& k, const std::string& v) { return client.AssignEntry(k, v); });
    }
    return 0;
}
