// The catalogue texts, one table. A text is stored without its "KVnnnnn"
// head, which LoadServerMessage adds.
#include "server/message_catalogue.h"

#include "basui/catalogue_text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// One row of the table. The number is the key of the binary search in LoadServerMessage, so it has
// to be unique and a new row goes in at its sorted place. The text points at a string literal and
// is never freed.
struct CatalogueEntry {
    uint32_t number;
    const char* text;
};

// Sorted by number.
constexpr CatalogueEntry s_catalogue[] = {
    {100, "Server log recycle interval expired. Recycling log."},
    {101, "Server log recycle size exceeded. Recycling log."},
    {400, "Log Manager initialization successful."},
    {601, "User %1 is not authorized to change the server logging level."},
    {1100, "KORVANE Server initialization completed successfully."},
    {1101, "KORVANE Server shutdown completed successfully."},
    {1102, "Server restart requested by user %1."},
    {1103, "User configuration update requested by user %1."},
    {1104, "Shutting down KORVANE due to NT session shutdown."},
    {1200, "Errors detected during KORVANE server initialization."},
    {1201, "Slow KORVANE server shutdown detected. Forcing shutdown."},
    {1202, "Server profile read error or invalid entry: %1"},
    {2700, "Invalid operation."},
    {3200, "An error occurred during Host Management initialization.  Server startup will continue."},
    {3202, "Failed to initialize 3270 device."},
    {3400, "Host Management initialization successful."},
    {3700, "Exclusive access session in use by %1."},
    {8400, "User Management initialization successful."},
    {8601, "User %1 is not authorized to logoff other users."},
    {8701, "You will be disconnected from server %1"},
    {8702, "%1 in %2 seconds."},
    {8801, "Message was sent to %1"},
    {8802, "%1 user(s) on server %2."},
    {10200, "An error occurred during Rexx Management initialization. Server startup will continue."},
    {10201, "KORVANE REXX Support DLL did not load. REXX facility disabled."},
    {10202, "REXX Interpreter did not initialize. REXX facility disabled."},
    {10203, "REXX API registration failed. REXX facility disabled."},
    {10204, "REXX Script Information did not initialize. REXX facility disabled."},
    {10205, "REXX environment not found in search path. REXX facility disabled."},
    {10206, "The following script did not successfuly start: %1"},
    {10207, "REXX script %1 terminated with an exception."},
    {10400, "Rexx Management initialization successful"},
    {12400, "Configuration Manager initialization successful."},
    {16400, "Local Communications initialization successful."},
    {16600, "Ipc functions are not available on this system."},
    {17200, "An error occurred during TCP/IP initialization.  Server startup will continue."},
    {17400, "Client TCP/IP Communications initialization successful."},
    {17401, "Message Collector TCP/IP Communications initialization successful."},
    {17402, "Telnet TCP/IP Communications initialization successful for %1."},
    {17610, "Socket connect failed, rc=%1"},
    {17611, "Socket accept failed, rc=%1"},
    {17612, "Tcp/Ip functions are not available on this system."},
    {18200, "An error occurred during initialization of serial communication.  Server startup will continue."},
    {18400, "Serial Communications initialization successful."},
    {18600, "Serial functions are not available on this system."},
    {19200, "An error occurred during initialization of modem communication.  Server startup will continue."},
    {19202, "LINE_CLOSE Error on %1 modem.  Power the modem off and on, then recycle the Korvane server."},
    {19400, "Modem Communications initialization successful."},
    {19401, "See DEVMODEM for text of message"},
    {19600, "Modem functions are not available on this system."},
    {19601, "Modem unable to dial back."},
    {19602, "Unable to load KvModem.DLL,  rc=%1"},
    {19603, "Unable to load functions from KvModem.DLL, rc=%1"},
    {19604, "LINE_CLOSE Error on %1 modem.  Power the modem off and on, then recycle the Korvane client where the modem is connected."},
    {30600, "Telnet host %1 is unavailable."},
    {30601, "Failed to connect to Telnet host %1"},
    {31601, "The Rexx script name that was entered contains invalid syntax."},
    {31602, "Rexx script %1 could not be started.  Rexx facilities are not available on the server."},
    {31603, "Rexx script %1 could not be started.  You are not authorized to start scripts."},
    {31604, "Operation on Rexx script %1 not authorized."},
    {32601, "Invalid password entered by %1"},
    {32602, "Invalid logon attempt by disabled user %1"},
    {32603, "Invalid remote logon attempt by local user %1"},
    {32604, "Invalid logon attempt by user %1 from non-authorized IP address"},
    {32605, "Logon attempted by unknown user %1"},
    {32606, "Recipient %1 does not support Send Message operations."},
    {32607, "Windows password expired for account %1."},
    {32608, "Windows account %1 disabled."},
    {32609, "Password access denied (Win)"},
    {32610, "Incorrect user or password (Win)"},
    {32611, "Invalid computer name (Win)"},
    {32612, "Cannot change password: Not Primary (Win)"},
    {32613, "Invalid password format (Win)"},
    {32614, "Cannot read password server's domain data (Win)"},
    {32615, "Change password error %1"},
    {32616, "The password was successfully changed (%1)"},
    {32617, "Windows privilege not held for account %1."},
    {32618, "Windows account name %1 invalid."},
    {32619, "Windows logon failure for account %1."},
    {32620, "Windows wrong password for account %1."},
    {32621, "Windows other password error for account %1."},
    {32701, "The password for the \"Administrator\" user ID should be changed."},
    {32702, "The configuration file is buzy, please try again later"},
    {32703, "Password change not allowed (due to profile setting)"},
};

// Message 101 carries two blanks after its number instead of the line ends.
constexpr uint32_t kBlankHeadMessage = 101;

// Texts that fill another message's parameter carry no head.
constexpr uint32_t kHeadlessMessages[] = {8702, 8802};

// A number found in the short list makes LoadServerMessage return the bare text, ready to be put
// into another message.
bool IsHeadless(uint32_t number)
{
    return std::find(std::begin(kHeadlessMessages), std::end(kHeadlessMessages), number) !=
           std::end(kHeadlessMessages);
}

// Two CR LF pairs, four characters. Once formatted they show as four blanks, so message 1100 reads
// KV01100, four blanks, then its text.
constexpr std::string_view kLineEnds = "\r\n\r\n";

} // namespace

// Builds the full text in the caller's string, replacing what it held. For an unknown number the
// string is left as it was, so a caller must test the result before using it.
bool LoadServerMessage(uint32_t number, std::string& text)
{
    // Finds the first entry whose number is not below the one asked for. This relies on the
    // table's order: a row out of place could hide itself or other rows from the search.
    const auto it = std::lower_bound(std::begin(s_catalogue), std::end(s_catalogue), number,
                                     [](const CatalogueEntry& e, uint32_t n) { return e.number < n; });
    // The search may stop at a neighbour: 12200 has no row and lands on 12400, so the number is
    // compared as well. The end is tested first, because a number above 32703 yields the end,
    // which must not be dereferenced.
    if (it == std::end(s_catalogue) || it->number != number)
        return false;
    if (IsHeadless(number)) {
        text = it->text;
        return true;
    }
    // Room for the widest case: two letters, the ten digits a 32-bit number can have and the
    // closing zero make 13. Short numbers are padded to five digits, so 101 becomes KV00101.
    char head[16];
    std::snprintf(head, sizeof head, "KV%05u", number);
    text = head;
    // Message 101 thus starts with KV00101 and two blanks, while the other numbers that reach this
    // line get the line ends.
    text += number == kBlankHeadMessage ? std::string_view("  ") : kLineEnds;
    text += it->text;
    return true;
}

// Meant for a text that LoadServerMessage has built, though a text without a head works too. It
// takes a single parameter; a text with both "%1" and "%2" goes through FillServerMessage.
std::string FormatServerMessage(std::string_view text, std::string_view parameter)
{
    return FormatCatalogueMessage(text, parameter);
}

// Copies the loaded text character by character, putting first for each "%1" and second for each
// "%2". For 8702 with "Shutdown" and "30" the result is "Shutdown in 30 seconds." Where a number
// has a head, the head and its line ends stay in the result, since nothing here turns them into
// blanks.
std::string FillServerMessage(uint32_t number, std::string_view first, std::string_view second)
{
    std::string text;
    if (!LoadServerMessage(number, text))
        return {};
    // One pass, so a value holding "%2" is not filled again.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The length test keeps a percent sign at the very end from being looked at as a pair. A
        // percent sign followed by anything but 1 or 2 is copied as it stands.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
            out += text[i + 1] == '1' ? first : second;
            // Moves onto the digit; the loop's own step then moves past it, so the digit is not
            // copied.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
