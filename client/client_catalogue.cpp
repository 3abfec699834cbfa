// The catalogue texts, one table sorted by number; a text is stored without
// its "KVnnnnn" head, which LoadClientMessage adds.
#include "client/client_catalogue.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct CatalogueEntry {
    uint32_t number;
    const char* text;
};

constexpr CatalogueEntry s_catalogue[] = {
    {6105, "Client disconnected from Server %1."},
    {6208, "KORVANE client failed to receive dialback from Server %1."},
    {6215, "Client registry load failed. Session defaults unavailable due to Registry error: %1"},
    {6217, "Client profile read error or invalid entry: %1"},
    {6218, "Userid %1 not disconnected.  The server does not support User Disconnect operations."},
    {6219, "Message not sent to user(s) on server %1.  That server does not support Send Message operations."},
    {16101, "KORVANE Server %1 connection in progress via local connection"},
    {16102, "KORVANE Server %1 connection timeout"},
    {16104, "Session input required in %1 to prevent timeout"},
    {16106, "KORVANE Server %1 connection request timeout"},
    {16107, "KORVANE Server %1 local connection lost."},
    {16201, "KORVANE Server %1 not available via local connection"},
    {17101, "KORVANE Server %1 connection in progress via TCP/IP"},
    {17107, "KORVANE Server %1 TCP/IP connection lost."},
    {17201, "KORVANE Server %1 not available via TCP/IP connection"},
    {18101, "KORVANE Server %1 connection in progress via direct serial connection"},
    {18107, "KORVANE Server %1 direct serial connection lost."},
    {18201, "KORVANE Server %1 not available via direct serial connection"},
    {19101, "KORVANE Server %1 connection in progress via modem connection"},
    {19107, "KORVANE Server %1 modem connection lost."},
    {19201, "KORVANE Server %1 not available via modem connection"},
    {19202, "LINE_CLOSE Error on %1 modem.  Power the modem off and on, then recycle the Korvane server."},
    {19602, "Unable to load KvModem.DLL,  rc=%1"},
    {19603, "Unable to load functions from KvModem.DLL, rc=%1"},
    {19604, "LINE_CLOSE Error on %1 modem.  Power the modem off and on, then recycle the Korvane client where the "
            "modem is connected."},
};

} // namespace

bool LoadClientMessage(uint32_t number, std::string& text)
{
    const auto it = std::lower_bound(std::begin(s_catalogue), std::end(s_catalogue), number,
                                     [](const CatalogueEntry& e, uint32_t n) { return e.number < n; });
    if (it == std::end(s_catalogue) || it->number != number)
        return false;
    char head[16];
    std::snprintf(head, sizeof head, "KV%05u\n\n", number);
    text = head;
    text += it->text;
    return true;
}
