/*
 * Turns argv into the values behind the getters of CClientCommandLine. ParseCommandLine strips the
 * switch character and hands each non-null argument to ParseParam, which picks the field by its
 * first letter and leaves -M, -N and -O to their own parsers. A text over its limit leaves the
 * field as it was and is reported in the log, not to the caller, so parsing goes on with the next
 * argument. The environment password comes last, because it depends on m_bPasswordSwitch, which is
 * settled once the switches are read.
 */
#include "client/client_command_line.h"

#include "log/trace.h"

#include <cctype>
#include <cstdlib>

namespace {

// Takes value into field when it is short enough: logs the taken line with
// the stored value, or the refusal line.
void TakeText(CTrace& trace, const std::string& value, size_t limit, std::string& field, const char* takenFormat,
              const char* refusedLine)
{
    // The limit is inclusive: a user ID of 16 characters is taken, one of 17 is refused whole and
    // not cut short.
    if (value.size() > limit) {
        KVN_LOG(LOG_TRACE, "%s", refusedLine);
        return;
    }
    // An empty value passes the limit, so a bare -C after -Coper1 clears the user ID again.
    field = value;
    KVN_LOG(LOG_TRACE, takenFormat, field.c_str());
}

} // namespace

void CClientCommandLine::ParseParam(const char* param, bool flag, bool /*last*/)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientCommandLine::ParseParam");
    // A lone "-" arrives as an empty string with flag set and ends here, before argument[0] is
    // used to choose a switch.
    if (!flag || !param || !*param)
        return;
    const std::string argument = param;
    const std::string value = argument.substr(1);
    // The cast is needed because toupper is undefined for a negative char. Just the switch letter
    // is folded: "-ni" reaches case 'N', but its value stays a lower-case "i", which ParseNetwork
    // does not accept.
    switch (std::toupper(static_cast<unsigned char>(argument[0]))) {
    // Accepted without effect, so that these letters do not reach the unrecognized line below.
    case 'A':
    case 'D':
    case 'L':
        break;
    case 'B':
        if (value.empty()) {
            m_bBufferDump = true;
            KVN_LOG(LOG_TRACE, "Command line argument Buffer Dump set");
        } else {
            KVN_LOG(LOG_TRACE, "Invalid command line argument: %s", argument.c_str());
        }
        break;
    case 'C':
        TakeText(trace, value, kMaxUserId, m_strUserId, "Command line argument User ID: %s",
                 "-C User ID parameter is too long");
        break;
    case 'H':
        TakeText(trace, value, kMaxHostName, m_strHostName, "Command line argument Hostname: %s",
                 "-H Hostname parameter is too long");
        break;
    case 'K':
        TakeText(trace, value, kMaxKeyboardType, m_strKeyboardType, "Command line argument Keyboard Type: %s",
                 "-K Keyboard Type parameter is too long");
        break;
    case 'M':
        ParseModem(value);
        break;
    case 'N':
        ParseNetwork(value);
        break;
    case 'O':
        ParsePort(value);
        break;
    case 'P':
        // Set before the length check, so that even a refused -P keeps the environment password
        // out. TakeText cannot serve here, because it logs the value it stores.
        m_bPasswordSwitch = true;
        if (value.size() > kMaxPassword)
            KVN_LOG(LOG_TRACE, "-P Password parameter is too long");
        else
            m_strPassword = value;
        break;
    case 'S':
        TakeText(trace, value, kMaxSessionName, m_strSessionName, "Command line argument Session Name: %s",
                 "-S Session Name parameter is too long");
        break;
    default:
        KVN_LOG(LOG_TRACE, "Unrecognized command line argument: %s", argument.c_str());
        break;
    }
}

void CClientCommandLine::ParseModem(const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientCommandLine::ParseModem");
    // Both flags change before the option is looked at: -MZ logs an invalid option and still
    // selects the modem.
    m_bTcpip = false;
    m_bModem = true;
    const char option = value.empty() ? '\0' : value[0];
    if (option == 'N') {
        m_bModemNoDial = true;
    } else if (option == 'P') {
        const std::string number = value.substr(1);
        if (number.size() > kMaxPhoneNumber) {
            KVN_LOG(LOG_TRACE, "Modem Phone Number parameter is too long");
        } else {
            m_strPhoneNumber = number;
            KVN_LOG(LOG_TRACE, "Command line argument Modem Phone Number: %s", m_strPhoneNumber.c_str());
        }
    } else {
        // The precision limits the output to one character, and a bare -M prints none.
        KVN_LOG(LOG_TRACE, "-M modem parameter %.1s is invalid", value.c_str());
    }
}

void CClientCommandLine::ParseNetwork(const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientCommandLine::ParseNetwork");
    // The character after the switch decides; any further ones are not read.
    const char option = value.empty() ? '\0' : value[0];
    if (option == 'I') {
        m_bLocal = true;
        m_bTcpip = false;
    } else if (option == 'N') {
        KVN_LOG(LOG_TRACE, "Korvane NT does not support NetBIOS");
    } else if (option != 'T') {
        KVN_LOG(LOG_TRACE, "-N network protocol parameter %.1s is invalid", value.c_str());
    }
}

void CClientCommandLine::ParsePort(const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientCommandLine::ParsePort");
    if (value.size() > kMaxPort) {
        KVN_LOG(LOG_TRACE, "-O Port Number parameter is too long");
    } else {
        // At most 8 characters: the number always fits.
        m_nPort = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
        KVN_LOG(LOG_TRACE, "Command line argument Port Number: %i", m_nPort);
    }
    // Tests the port now held, whether or not this value was taken. After -O2000 an overlong
    // -O123456789 logs its length alone; as the first -O it leaves 0 and logs both lines. Text
    // without leading digits converts to 0 and is reported too. The line does not undo the
    // assignment: -O-5 leaves -5.
    if (m_nPort <= 0)
        KVN_LOG(LOG_TRACE, "-O Port Number parameter is invalid");
}

void CClientCommandLine::TakePasswordFromEnvironment()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientCommandLine::TakePasswordFromEnvironment");
    const char* variable = std::getenv(kPasswordVariable);
    if (variable && !m_bPasswordSwitch) {
        const std::string value = variable;
        if (value.size() > kMaxPassword)
            KVN_LOG(LOG_TRACE, "-P Password parameter is too long");
        else
            m_strPassword = value;
    }
    ::unsetenv(kPasswordVariable);
}

void CClientCommandLine::ParseCommandLine(int argc, const char* const* argv)
{
    // Starts at 1 because argv[0] is the program name.
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!argument)
            continue;
        const bool flag = argument[0] == '-' || argument[0] == '/';
        ParseParam(flag ? argument + 1 : argument, flag, i + 1 == argc);
    }
    TakePasswordFromEnvironment();
}
