// The catalogue texts, one table sorted by number; a text is stored without
// its "KVnnnnn" head, which LoadClientMessage adds.
#include "client/client_catalogue.h"

#include "server/message_catalogue.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// One row of the table: the lookup key and the text to put after the head.
struct CatalogueEntry {
    uint32_t number;
    // Points to a string literal, so it needs no freeing and stays valid for the whole run. A %1
    // is left in place for the caller to fill.
    const char* text;
};

// Rows must stay in ascending order of number, because LoadClientMessage searches by halving the
// table. A row out of order could make itself or others impossible to find. Of two rows with the
// same number, the first would be used.
constexpr CatalogueEntry s_catalogue[] = {
    {6101, "KORVANE Server %1 logon in progress"},
    {6102, "Logon successful. Dialback to %1 in progress."},
    {6103, "Logon successful to Server %1"},
    {6105, "Client disconnected from Server %1."},
    {6201, "KORVANE Server %1 logon unsuccessful."},
    {6202, "Script %1 is still running. Script must be halted before it can be deleted."},
    {6203, "Script %1 is still running. Script must be halted before it can be restarted."},
    {6204, "Script %1 is not running. Script must be running before trace mode can be set or reset."},
    {6205, "Server version %1 does not support this client."},
    {6206, "KORVANE Server %1 logon unsuccessful. Invalid IP address."},
    {6207, "KORVANE Server %1 logon unsuccessful. Only local connection is permitted."},
    {6208, "KORVANE client failed to receive dialback from Server %1."},
    {6209, "Connection to server %1 already exists from this client."},
    {6215, "Client registry load failed. Session defaults unavailable due to Registry error: %1"},
    {6216, "Selected session has just been deleted: %1"},
    {6217, "Client profile read error or invalid entry: %1"},
    {6218, "Userid %1 not disconnected.  The server does not support User Disconnect operations."},
    {6219, "Message not sent to user(s) on server %1.  That server does not support Send Message operations."},
    {6220, "Logon failed.  This userid is already logged on to Server %1."},
    {6221, "KORVANE Server %1 logon unsuccessful.  Invalid user id."},
    {6222, "KORVANE Server %1 logon unsuccessful.  Invalid password."},
    {6223, "KORVANE Server %1 logon unsuccessful.  Must change password."},
    {6224, "KORVANE Server %1 logon unsuccessful.  Password change not allowed."},
    {6225, "KORVANE Server %1 logon unsuccessful.  Account disabled."},
    {6226, "KORVANE Server %1 logon unsuccessful.  Logon privilege not held."},
    {6227, "KORVANE Server %1 logon unsuccessful.  Invalid account name."},
    {6228, "KORVANE Server %1 logon unsuccessful.  Logon failure."},
    {6229, "KORVANE Server %1 logon unsuccessful.  Wrong password."},
    {6230, "KORVANE Server %1 logon unsuccessful.  Password expired."},
    {6301, "Script %1 is not running. Halt not performed."},
    {6302, "Server %1 disconnected. Config changes cancelled."},
    {12201, "Configuration transfer failure.  Failed to transfer %1."},
    {12202, "Configuration transfer failure.  Failed to read %1."},
    {12203, "Configuration transfer failure.  Failed to open %1."},
    {12204, "The server is currently being configured by %1."},
    {12205, "You are not authorized to perform server configuration."},
    {16101, "KORVANE Server %1 connection in progress via local connection"},
    {16102, "KORVANE Server %1 connection timeout"},
    {16103, "KORVANE Server %1 logon timeout"},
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

// Looks in the client's table first and asks the server's catalogue only when the number isn't
// there, so a client text wins if both have one. False means that neither knows the number.
bool LoadClientMessage(uint32_t number, std::string& text)
{
    // Gives the first row whose number is not below the one asked for, which is not necessarily a
    // match: 6104 has no row and lands on 6105.
    const auto it = std::lower_bound(std::begin(s_catalogue), std::end(s_catalogue), number,
                                     [](const CatalogueEntry& e, uint32_t n) { return e.number < n; });
    // The end test must come first, since the end iterator can't be read. A number above the last
    // row, such as 20000, stops there; 6104 is caught by the second test.
    if (it == std::end(s_catalogue) || it->number != number) {
        // A server tells its users some of its own messages by number (a
        // refused logon, the coming disconnect, the administrator's default
        // password): their texts are the server's.
        if (!LoadServerMessage(number, text))
            return false;
        // "KV" and five digits take up positions 0 to 6, so a blank line at 7 directly follows the
        // head. "KV00123\r\n\r\nText" becomes "KV00123\n\nText", the same layout as the client's
        // own texts. If the first blank line is elsewhere, or there is none, the text is left as
        // it is.
        if (const size_t ends = text.find("\r\n\r\n"); ends == 7)
            text.replace(ends, 4, "\n\n");
        return true;
    }
    // Large enough for any uint32_t: at most ten digits, plus "KV", two newlines and the closing
    // zero, make 15 bytes.
    char head[16];
    // Pads to five digits, so 6208 gives "KV06208" and 12201 gives "KV12201".
    std::snprintf(head, sizeof head, "KV%05u\n\n", number);
    // Assigning drops whatever the caller's string held before; the table text is then added after
    // the blank line.
    text = head;
    text += it->text;
    return true;
}
