/*
 * Turns keyword and value pairs from the server's profile into checked settings held in the fields
 * of CKvnServerProfile. AssignEntry offers a pair to AssignSharedEntry first, then finds the
 * keyword in kKeywords and calls the handler listed there; handlers that serve a whole family of
 * keywords look the keyword up again in their own table to learn the field, its limits and its
 * messages. A handler that returns false has left its setting as it was. Per-session entries
 * gather in lists, which the Find methods search later. KEYBOARD_MAPPING_NAME reads a second file
 * on the spot and passes its lines to the keyboard mapping target, so that target has to be set
 * before the profile is read.
 */
#include "basui/kvn_server_profile.h"

#include "basui/kvn_os.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/system_accounts.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace {

// One row of the dispatch table: a keyword and the member function that checks and stores its
// value.
struct KeywordEntry {
    const char* keyword;
    // Called with the keyword as well as the value, so that one handler can serve several keywords
    // and tell them apart.
    CKvnServerProfile::Handler handler;
};

// Y/N switches: the field they set and their messages.
struct YesNoEntry {
    const char* keyword;
    // A row sets exactly one of flag and tri and leaves the other null. SetYesNoSwitch tests flag
    // and otherwise writes through tri, so a row with both null would write through a null member
    // pointer.
    bool CKvnServerProfile::*flag;     // a bool setting, or
    int32_t CKvnServerProfile::*tri;   // 1 yes, 2 no
    // May be null for a switch that has no message of its own. Only yesText is tested before
    // either text is used, so yesText and noText are given together or left out together.
    const char* yesText;
    const char* noText;
    // Used as a printf format with one %s, which receives the value as it was read.
    const char* badText;
    // A printf format with two %s: the keyword, then YES or NO.
    const char* assignText;
};

// Rows for SetYesNoSwitch. For example, ENABLE_DUPLICATE_LOGONS has a null flag, so a no stores 2
// in m_nDuplicateLogons, logs its noText and then logs the assignment with NO.
const YesNoEntry kYesNo[] = {
    {"ENABLE_SVRTOCLI_TCPIP_COMPRESSION", &CKvnServerProfile::m_bCompressTcpipClients, nullptr,
     "TCP/IP client messages will be compressed", "TCP/IP client messages will not be compressed",
     "Invalid TCPIP Compression value detected: %s", "Profile assignment: %s = %s"},
    {"ENABLE_TELNET_CLIENT_CONNECTIONS", nullptr, &CKvnServerProfile::m_nTelnetClientConnections,
     "Telnet client connections feature will be enabled", "Telnet client connections feature will not be enabled",
     "Invalid Enable Telnet Server value detected: %s", "Profile assignment: %s = %s"},
    {"ENABLE_DUPLICATE_LOGONS", nullptr, &CKvnServerProfile::m_nDuplicateLogons,
     "Duplicate logon feature will be enabled", "Duplicate logon feature will not be enabled",
     "Invalid Enable Duplicate Logon value detected: %s", "Profile assignment: %s = %s"},
    {"ACCEPT_READPARTITION_FE", &CKvnServerProfile::m_bAcceptReadPartitionFE, nullptr,
     "TN3270E ReadPartitionQuery Partition ID xFE will be accepted",
     "TN3270E ReadPartitionQuery Partition ID xFE will not be accepted",
     "Invalid TN3270E AcceptReadPartition value detected: %s", "Profile assignment: %s = %s"},
    {"ACCEPT_SETBUFFERADDRESS_10", &CKvnServerProfile::m_bAcceptSetBufferAddress10, nullptr,
     "m_bAcceptSetBufferAddress10 x10 will be accepted", "TN3270E SetBufferAddress Order x10 will not be accepted",
     "Invalid m_bAcceptSetBufferAddress10 value detected: %s", "Profile assignment: %s = %s"},
    {"TN3270E_BIND_IMAGE_FEATURE", &CKvnServerProfile::m_bBindImageFeature, nullptr, nullptr, nullptr,
     "Invalid TN3270E Bind Image Feature value detected: %s", "Profile assignment: %s = %s"},
    {"SERVER_CALLS_WINDOWS_LOGONUSER", &CKvnServerProfile::m_bServerCallsWindowsLogon, nullptr, nullptr, nullptr,
     "Invalid Server Uses Windows LogonUser Feature value detected: %s",
     "Server Uses Windows LogonUser Feature Default Profile assignment: %s = %s"},
    {"ALLOW_KVN_USER_REXX", &CKvnServerProfile::m_bAllowUserRexx, nullptr, nullptr, nullptr,
     "Invalid ALLOW_KVN_USER_REXX detected: %s",
     "Server Uses Windows LogonUser Feature Default Profile assignment: %s = %s"},
    {"ALLOW_LOGON_CHANGE_PASSWORD", &CKvnServerProfile::m_bAllowLogonChangePassword, nullptr, nullptr, nullptr,
     "Invalid ALLOW_LOGON_CHANGE_PASSWORD detected: %s",
     "Server Uses Windows LogonUser Feature Default Profile assignment: %s = %s"},
};

// YES/NO words: the whole value must be one of the two.
struct YesNoWordEntry {
    // Compared as a whole string with the keyword that AssignEntry passed on, so it has to be
    // spelled as in kKeywords.
    const char* keyword;
    bool CKvnServerProfile::*flag;
    // The two formats stand in the opposite order from YesNoEntry: here the assignment text, with
    // two %s, comes before the error text, with one. Both are plain strings, so the compiler would
    // accept them swapped.
    const char* assignText;
    const char* badText;
};

// Rows for SetYesNoWord. A keyword routed to that handler in kKeywords but absent here would be
// refused without any message.
const YesNoWordEntry kYesNoWords[] = {
    {"MSGCOLLECT_KEYS", &CKvnServerProfile::m_bMsgCollectKeys, "Message Collector Keys: %s = %s",
     "Invalid Message Collector Keys: %s. Not assigned"},
    {"ALARM_XML", &CKvnServerProfile::m_bAlarmXml, "Alarm assignment: %s = %s", "Invalid Alarm XML: %s. Not assigned"},
    {"ALARM_LOG", &CKvnServerProfile::m_bAlarmLog, "Alarm assignment: %s = %s", "Invalid Alarm Log: %s. Not assigned"},
};

// Searched from the top by AssignEntry, which stops at the first equal keyword. Whole strings are
// compared, so TN3270E_EBCDIC_CODEPAGE does not catch TN3270E_EBCDIC_CODEPAGE_DEFAULT, whatever
// the order of the rows. A keyword given to SetYesNoSwitch, SetYesNoWord or SetLogonBound needs a
// row in that handler's table too.
const KeywordEntry kKeywords[] = {
    {"REXX_VOICE_VERSION", &CKvnServerProfile::SetRexxVoiceVersion},
    {"SERVER_LOG_APPEND", &CKvnServerProfile::SetLogAppend},
    {"ENABLE_SVRTOCLI_TCPIP_COMPRESSION", &CKvnServerProfile::SetYesNoSwitch},
    {"USER_DISCONNECT_WARNING_TIMEOUT", &CKvnServerProfile::SetUserDisconnectWarningTimeout},
    {"KEYBOARD_MAPPING_NAME", &CKvnServerProfile::SetKeyboardMappingName},
    {"ENABLE_TELNET_CLIENT_CONNECTIONS", &CKvnServerProfile::SetYesNoSwitch},
    {"TELNET_SERVER_LISTENING_PORT", &CKvnServerProfile::SetTelnetListeningPort},
    {"TELNET_SERVER_HOTKEYA", &CKvnServerProfile::SetTelnetHotKey},
    {"TELNET_SERVER_HOTKEYB", &CKvnServerProfile::SetTelnetHotKey},
    {"TELNET_SERVER_HOTKEYC", &CKvnServerProfile::SetTelnetHotKey},
    {"TELNET_SERVER_HOTKEYD", &CKvnServerProfile::SetTelnetHotKey},
    {"ENABLE_DUPLICATE_LOGONS", &CKvnServerProfile::SetYesNoSwitch},
    {"SEND_3270_KEYBOARD_DELAY", &CKvnServerProfile::SetSend3270KeyboardDelay},
    {"ACCEPT_READPARTITION_FE", &CKvnServerProfile::SetYesNoSwitch},
    {"ACCEPT_SETBUFFERADDRESS_10", &CKvnServerProfile::SetYesNoSwitch},
    {"RXAPI_TERMINATE_DELAY", &CKvnServerProfile::SetRxapiTerminateDelay},
    {"RXAPI_TERMINATE_OPTION", &CKvnServerProfile::SetRxapiTerminateOption},
    {"SERVER_LOG_TRACE_LEVEL", &CKvnServerProfile::SetLogTraceLevel},
    {"SERVER_LOG_RECYCLE_INTERVAL", &CKvnServerProfile::SetLogRecycleInterval},
    {"SERVER_MAXIMUM_LOG_SIZE", &CKvnServerProfile::SetMaxLogSize},
    {"VT_FUNCTION_KEY_MAP", &CKvnServerProfile::SetVtFunctionKeyMap},
    {"TN3270E_EBCDIC_CODEPAGE", &CKvnServerProfile::SetEbcdicCodePage},
    {"TN3270E_EBCDIC_CODEPAGE_DEFAULT", &CKvnServerProfile::SetEbcdicCodePageDefault},
    {"TN3270E_BIND_IMAGE_FEATURE", &CKvnServerProfile::SetYesNoSwitch},
    {"TN3270E_BIND_IMAGE_SESSION", &CKvnServerProfile::SetBindImageSession},
    {"SERVER_CALLS_WINDOWS_LOGONUSER", &CKvnServerProfile::SetYesNoSwitch},
    {"ALLOW_KVN_USER_REXX", &CKvnServerProfile::SetYesNoSwitch},
    {"ALLOW_LOGON_CHANGE_PASSWORD", &CKvnServerProfile::SetYesNoSwitch},
    {"MSGCOLLECT_DISPLAYSIZE", &CKvnServerProfile::SetMsgCollectDisplaySize},
    {"MSGCOLLECT_KEYS", &CKvnServerProfile::SetYesNoWord},
    {"MSGCOLLECT_MAXIMUM_LOG_SIZE", &CKvnServerProfile::SetLogonBound},
    {"PEER_PORT_NON_ZOPACKET", &CKvnServerProfile::SetPeerPortNonZoPacket},
    {"ALARM_HOST", &CKvnServerProfile::SetAlarmText},
    {"ALARM_PREFIX", &CKvnServerProfile::SetAlarmText},
    {"ALARM_PORT", &CKvnServerProfile::SetAlarmPort},
    {"ALARM_XML", &CKvnServerProfile::SetYesNoWord},
    {"ALARM_LOG", &CKvnServerProfile::SetYesNoWord},
    {"FACTORY_ADMIN_PASSWORD", &CKvnServerProfile::SetFactoryAdminPassword},
    {"PAM_SERVICE_NAME", &CKvnServerProfile::SetPamServiceName},
    {"LOGON_TIMEOUT", &CKvnServerProfile::SetLogonBound},
    {"MAX_PENDING_LOGONS", &CKvnServerProfile::SetLogonBound},
    {"MAX_PENDING_LOGONS_PER_ADDRESS", &CKvnServerProfile::SetLogonBound},
    {"MAX_CONNECTIONS_BEFORE_LOGON", &CKvnServerProfile::SetLogonBound},
    {"KNOWN_MAX_CONNECTIONS_BEFORE_LOGON", &CKvnServerProfile::SetLogonBound},
    {"STRANGER_ENDS_BEFORE_PENALTY", &CKvnServerProfile::SetLogonBound},
    {"STRANGER_PENALTY_SECONDS", &CKvnServerProfile::SetLogonBound},
    {"LOGON_FAILURE_DELAY", &CKvnServerProfile::SetLogonBound},
    {"FAILED_LOGONS_BEFORE_ID_PACING", &CKvnServerProfile::SetLogonBound},
    {"STRANGER_LOG_LINES", &CKvnServerProfile::SetLogonBound},
    {"STRANGER_LOG_LINES_PER_ADDRESS", &CKvnServerProfile::SetLogonBound},
    {"MSGCOLLECT_MAX_CONNECTIONS", &CKvnServerProfile::SetLogonBound},
    {"MSGCOLLECT_MAX_CONNECTIONS_PER_ADDRESS", &CKvnServerProfile::SetLogonBound},
    {"MSGCOLLECT_LOG_COPIES", &CKvnServerProfile::SetLogonBound},
    {"MSGCOLLECT_ALLOWED_SENDERS", &CKvnServerProfile::SetMcAllowedSenders},
    {"DESCRIPTOR_RESERVE", &CKvnServerProfile::SetLogonBound},
    {"PEER_ID_TIMEOUT", &CKvnServerProfile::SetLogonBound},
    {"MAX_PEER_LINKS_PER_ADDRESS", &CKvnServerProfile::SetLogonBound},
    {"MAX_SCRIPTS_PER_PEER_LINK", &CKvnServerProfile::SetLogonBound},
    {"MAX_SCRIPTS_PER_USER", &CKvnServerProfile::SetLogonBound},
    {"MAX_CLIENT_SEND_QUEUE_KB", &CKvnServerProfile::SetLogonBound},
    {"CLIENT_SEND_QUEUE_TIMEOUT", &CKvnServerProfile::SetLogonBound},
    {"MAX_QUEUED_KEYS_PER_CONNECTION", &CKvnServerProfile::SetLogonBound},
    {"CLIENT_SEND_TIMEOUT", &CKvnServerProfile::SetLogonBound},
};

// The bounds on connections before logon, on strangers' log lines, on
// Message Collector connections, on inbound peer links and the scripts they
// and users start, what may wait to
// be sent to a client connection, and the Message Collector log's size:
// keyword, field, smallest and largest value.
struct LogonBound {
    const char* keyword;
    // The setting written when the value is in range; it must be an int32_t member, as
    // SetLogonBound assigns the parsed number directly.
    int32_t CKvnServerProfile::*field;
    // Both limits are inclusive: SetLogonBound refuses only what is below least or above most.
    int32_t least;
    int32_t most;
};

// Limits differ in whether they admit 0: LOGON_FAILURE_DELAY takes 0 to 30, so 0 and 30 are stored
// and 31 is refused, while LOGON_TIMEOUT starts at 1 and refuses 0. Changing a limit here also
// changes the range shown in the error message.
constexpr LogonBound kLogonBounds[] = {
    {"MSGCOLLECT_MAXIMUM_LOG_SIZE", &CKvnServerProfile::m_nMsgCollectMaxLogSize, 1, 500},
    {"LOGON_TIMEOUT", &CKvnServerProfile::m_nLogonTimeout, 1, 86400},
    {"MAX_PENDING_LOGONS", &CKvnServerProfile::m_nMaxPendingLogons, 1, 1000000},
    {"MAX_PENDING_LOGONS_PER_ADDRESS", &CKvnServerProfile::m_nMaxPendingLogonsPerAddress, 1, 1000000},
    {"MAX_CONNECTIONS_BEFORE_LOGON", &CKvnServerProfile::m_nMaxConnectionsBeforeLogon, 0, 1000000},
    {"KNOWN_MAX_CONNECTIONS_BEFORE_LOGON", &CKvnServerProfile::m_nKnownMaxConnectionsBeforeLogon, 1, 1000000},
    {"STRANGER_ENDS_BEFORE_PENALTY", &CKvnServerProfile::m_nStrangerEndsBeforePenalty, 0, 1000000},
    {"STRANGER_PENALTY_SECONDS", &CKvnServerProfile::m_nStrangerPenaltySeconds, 1, 600},
    {"LOGON_FAILURE_DELAY", &CKvnServerProfile::m_nLogonFailureDelay, 0, 30},
    {"FAILED_LOGONS_BEFORE_ID_PACING", &CKvnServerProfile::m_nFailedLogonsBeforeIdPacing, 0, 1000000},
    {"STRANGER_LOG_LINES", &CKvnServerProfile::m_nStrangerLogLines, 1, 1000000},
    {"STRANGER_LOG_LINES_PER_ADDRESS", &CKvnServerProfile::m_nStrangerLogLinesPerAddress, 1, 1000000},
    {"FAILED_LOGON_LOG_LINES", &CKvnServerProfile::m_nFailedLogonLogLines, 1, 1000000},
    {"FAILED_LOGON_LOG_LINES_PER_USER", &CKvnServerProfile::m_nFailedLogonLogLinesPerUser, 1, 1000000},
    {"USER_REFUSAL_LOG_LINES", &CKvnServerProfile::m_nUserRefusalLogLines, 1, 1000000},
    {"MSGCOLLECT_MAX_CONNECTIONS", &CKvnServerProfile::m_nMcMaxConnections, 1, 1000000},
    {"MSGCOLLECT_MAX_CONNECTIONS_PER_ADDRESS", &CKvnServerProfile::m_nMcMaxConnectionsPerAddress, 1, 1000000},
    {"MSGCOLLECT_LOG_COPIES", &CKvnServerProfile::m_nMcLogCopies, 0, 1000},
    {"DESCRIPTOR_RESERVE", &CKvnServerProfile::m_nDescriptorReserve, 0, 1000000},
    {"PEER_ID_TIMEOUT", &CKvnServerProfile::m_nPeerIdTimeout, 1, 86400},
    {"MAX_PEER_LINKS_PER_ADDRESS", &CKvnServerProfile::m_nMaxPeerLinksPerAddress, 1, 1000000},
    {"MAX_SCRIPTS_PER_PEER_LINK", &CKvnServerProfile::m_nMaxScriptsPerPeerLink, 1, 32000},
    {"MAX_SCRIPTS_PER_USER", &CKvnServerProfile::m_nMaxScriptsPerUser, 1, 32000},
    {"MAX_CLIENT_SEND_QUEUE_KB", &CKvnServerProfile::m_nMaxClientSendQueueKb, 256, 1048576},
    {"CLIENT_SEND_QUEUE_TIMEOUT", &CKvnServerProfile::m_nClientSendQueueTimeout, 1, 86400},
    {"MAX_QUEUED_KEYS_PER_CONNECTION", &CKvnServerProfile::m_nMaxQueuedKeysPerConnection, 1, 16777216},
    {"CLIENT_SEND_TIMEOUT", &CKvnServerProfile::m_nClientSendTimeout, 10, 86400},
};

// The one list of EBCDIC code pages accepted, used both for the per-session entries and for the
// default.
constexpr int32_t kEbcdicCodePages[] = {37, 273, 274, 277, 280, 284, 285, 297, 500, 871};

} // namespace

CKvnServerProfile::CKvnServerProfile()
{
    // Marks this object as the server's profile, in contrast to the KV_PLAIN_PROFILE reader that
    // ReadKeyboardMappingFile creates.
    m_nProfileType = KV_SERVER_PROFILE;
}

CKvnServerProfile::~CKvnServerProfile() = default;

// Tests for membership of kEbcdicCodePages, not for a range: 273 and 274 are accepted, but 275 is
// not, although it lies between accepted numbers.
bool CKvnServerProfile::IsSupportedEbcdicCodePage(int32_t codePage)
{
    for (int32_t page : kEbcdicCodePages) {
        if (page == codePage)
            return true;
    }
    return false;
}

// Stores one profile entry and returns whether it was accepted. The keyword must match a table row
// exactly, upper case included, because nothing here changes its case.
bool CKvnServerProfile::AssignEntry(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::AssignEntry");
    bool handled = false;
    // The handled flag, not the result, tells whether the keyword was a shared one. A shared
    // keyword with a refused value gives handled true and a false result; testing the result alone
    // would send it on to the table below.
    const bool shared = AssignSharedEntry(keyword, value, handled);
    if (handled)
        return shared;
    for (const KeywordEntry& entry : kKeywords) {
        // The handler is a pointer to a member function, so it has to be called on this object;
        // its result becomes the result of the entry.
        if (keyword == entry.keyword)
            return (this->*entry.handler)(keyword, value);
    }
    KVN_LOG(LOG_ERROR, "Unknown profile keyword: %s", keyword.c_str());
    return false;
}

// Accepts only the versions 1 and 2; a value that does not parse as an integer, or any other
// number, leaves the former version in place.
bool CKvnServerProfile::SetRexxVoiceVersion(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetRexxVoiceVersion");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    if (n != 1 && n != 2) {
        KVN_LOG(LOG_ERROR, "Invalid Rexx Voice version detected: %d", n);
        return false;
    }
    m_nRexxVoiceVersion = n;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

bool CKvnServerProfile::SetLogAppend(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetLogAppend");
    bool yes = false;
    if (!ParseYesNo(value, yes)) {
        KVN_LOG(LOG_ERROR, "Invalid Server Log Append value detected: %s", value.c_str());
        return false;
    }
    // Kept as the word YES or NO and not as a bool, so code that reads m_strLogAppend has to
    // compare text. A short form that ParseYesNo accepts is stored as the full word too.
    m_strLogAppend = yes ? "YES" : "NO";
    KVN_LOG(LOG_PRIORITY, "%s", yes ? "Appending to previous KvServer log" : "Starting new KvServer log");
    KVN_LOG(LOG_PRIORITY, "KVN Server Log Append Profile assignment: %s = %s", keyword.c_str(), m_strLogAppend.c_str());
    return true;
}

// Common handler for the switches in kYesNo. It finds the row by keyword, lets ParseYesNo judge
// the value, and writes the answer through the row's member pointer, so a new switch needs table
// rows and no new code.
bool CKvnServerProfile::SetYesNoSwitch(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetYesNoSwitch");
    for (const YesNoEntry& entry : kYesNo) {
        if (keyword != entry.keyword)
            continue;
        bool yes = false;
        if (!ParseYesNo(value, yes)) {
            // The row's text is itself the format string, so a percent sign added to a message in
            // kYesNo would be read as a conversion.
            KVN_LOG(LOG_ERROR, entry.badText, value.c_str());
            return false;
        }
        if (entry.flag)
            this->*entry.flag = yes;
        else
            this->*entry.tri = yes ? 1 : 2;
        // The feature message is passed as an argument to "%s" and is not a format itself, unlike
        // badText and assignText.
        if (entry.yesText)
            KVN_LOG(LOG_PRIORITY, "%s", yes ? entry.yesText : entry.noText);
        KVN_LOG(LOG_PRIORITY, entry.assignText, keyword.c_str(), yes ? "YES" : "NO");
        return true;
    }
    // Reached only when kKeywords routes a keyword here that has no row in kYesNo. No field is
    // touched and nothing is logged.
    return false;
}

// Common handler for the kYesNoWords rows. It reads the value as a string and compares the whole
// word, in place of the ParseYesNo used by SetYesNoSwitch. Case does not matter, so yes is stored
// as true, but a bare Y is refused.
bool CKvnServerProfile::SetYesNoWord(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetYesNoWord");
    for (const YesNoWordEntry& entry : kYesNoWords) {
        if (keyword != entry.keyword)
            continue;
        std::string text;
        if (!ParseStringValue(value, text))
            text.clear();
        text = ProfileUpper(text);
        if (text != "YES" && text != "NO") {
            KVN_LOG(LOG_ERROR, entry.badText, value.c_str());
            return false;
        }
        this->*entry.flag = text == "YES";
        KVN_LOG(LOG_PRIORITY, entry.assignText, keyword.c_str(), text.c_str());
        return true;
    }
    return false;
}

// Takes 0 and every positive number that ParseIntegerValue can deliver; there is no upper limit
// here, only negative numbers are refused.
bool CKvnServerProfile::SetUserDisconnectWarningTimeout(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetUserDisconnectWarningTimeout");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    if (n < 0) {
        KVN_LOG(LOG_ERROR, "Invalid User disconnect warning timeout value detected: %d", n);
        return false;
    }
    m_nUserDisconnectWarningTimeout = n;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

// Returns 0 for a usable name and 1 for a bad one, so the result must not be read as a bool
// meaning valid. Letters, digits, underscore and hyphen are allowed. Dots and slashes are refused
// because the name is put into a file path: "vt-keys_2" passes, while "../keys" fails at its first
// character.
int CKvnServerProfile::ValidateKeyboardMappingName(const std::string& name)
{
    if (name.empty())
        return 1;
    for (char c : name) {
        // The cast is needed because isalnum is defined only for EOF and values of unsigned char;
        // a plain char above 0x7F may be negative.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return 1;
    }
    return 0;
}

// Checks the name and then reads the mapping file at once, while the server's profile is itself
// still being read. The result of that read is not used, so a missing or empty mapping file does
// not turn this entry into a refused one.
bool CKvnServerProfile::SetKeyboardMappingName(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetKeyboardMappingName");
    std::string name;
    if (!ParseStringValue(value, name) || ValidateKeyboardMappingName(name) != 0) {
        KVN_LOG(LOG_ERROR, "Keyboard mapping name invalid syntax");
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), name.c_str());
    ReadKeyboardMappingFile(name); // the entry stands whatever the file holds
    return true;
}

namespace {

// Shared by all CKvnServerProfile objects in the process and not owned here: nothing in this code
// deletes it. Null means that no target receives the mapping lines.
kvn::KeyboardMappingTarget* s_pKeyboardMappingTarget = nullptr;

} // namespace

// Only stores the pointer, so the target must stay alive for as long as mapping files may be read.
// Passing null detaches it. Setting it after the profile was read is too late for a
// KEYBOARD_MAPPING_NAME entry, whose file was read when the entry was met.
void CKvnServerProfile::SetKeyboardMappingTarget(kvn::KeyboardMappingTarget* target)
{
    s_pKeyboardMappingTarget = target;
}

// Reads the file named after the mapping in the configuration folder and hands its entries to the
// target. Returns 0 when the file was read, 2 when it is empty and 3 when the name is bad or the
// file cannot be opened or read. A result of 0 says nothing about the single lines, which may have
// been refused.
int CKvnServerProfile::ReadKeyboardMappingFile(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::ReadKeyboardMappingFile");
    if (ValidateKeyboardMappingName(name) != 0) { // the name becomes part of a path
        KVN_LOG(LOG_ERROR, "Keyboard mapping name invalid syntax");
        return 3;
    }
    // Taken before the reader is created and put back after it is deleted, so that s_pProfile
    // again names the profile that was current on entry. Reading the pointer any later could save
    // the temporary reader, which would be left dangling.
    CKvnProfile* const saved = s_pProfile;
    auto* reader = new CKvnProfile(); // the process's profile while it reads
    // The mapping file gets a plain reader of its own, which keeps its file status, length and
    // totals apart from those of the server's profile being read around it.
    reader->m_nProfileType = KV_PLAIN_PROFILE;
    std::string folder;
    if (!CKvnOs::GetConfigDirectory(folder))
        folder = "../config";
    const std::string path = folder + "/" + name + ".txt";
    int result = 0;
    // The results told apart here are 2 for an empty file, 3 for a failed open and 4 for a failed
    // read; any other result goes on to read the entries. A failed read is passed to the caller as
    // 3 as well.
    const int opened = reader->OpenFile(path);
    if (opened == 3) {
        KVN_LOG(LOG_ERROR, "Keyboard mapping file open failure: %s LastError: %d", path.c_str(), reader->m_nLastStatus);
        result = 3;
    } else if (opened == 4) {
        KVN_LOG(LOG_ERROR, "Keyboard mapping file read failure. LastError: %d", reader->m_nLastStatus);
        result = 3;
    } else {
        KVN_LOG(LOG_PRIORITY, "Opened keyboard mapping file: %s", path.c_str());
        KVN_LOG(LOG_STATE, "Keyboard mapping file length: %d", reader->m_nFileLength);
        if (opened == 2) {
            KVN_LOG(LOG_WARNING, "Keyboard mapping file is empty: %s", path.c_str());
            result = 2;
        } else {
            // The target hears of a mapping only once the file is open and not empty, so a missing
            // or empty file does not start a new map. Begin and End enclose the entries, and an
            // End follows each Begin even when lines were refused.
            if (s_pKeyboardMappingTarget)
                s_pKeyboardMappingTarget->BeginKeyboardMap(name);
            // The plain reader splits the lines, but the callback runs on this object, so each
            // pair reaches AssignKeyboardMappingEntry and not the keyword table of the server's
            // profile.
            reader->ReadEntries([this](const std::string& keyword, const std::string& value) {
                return AssignKeyboardMappingEntry(keyword, value);
            });
            reader->ReportTotals();
            if (s_pKeyboardMappingTarget)
                s_pKeyboardMappingTarget->EndKeyboardMap();
        }
    }
    // The error messages above use reader->m_nLastStatus, so the reader is closed and deleted only
    // here, where every path after its creation meets.
    reader->CloseFile();
    delete reader;
    s_pProfile = saved;
    return result;
}

// Passes one line of the mapping file to the target and returns its verdict, which goes back to
// the reader's ReadEntries.
bool CKvnServerProfile::AssignKeyboardMappingEntry(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::AssignKeyboardMappingEntry");
    if (s_pKeyboardMappingTarget)
        return s_pKeyboardMappingTarget->AssignKeyboardMappingEntry(keyword, value);
    // Without a keyboard-map builder each line is reported and not taken.
    KVN_LOG(LOG_ERROR, "Unknown profile keyword: %s", keyword.c_str());
    return false;
}

bool CKvnServerProfile::SetTelnetListeningPort(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetTelnetListeningPort");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    if (n < 0) {
        KVN_LOG(LOG_ERROR, "Invalid Telnet server listening port value detected: %d", n);
        return false;
    }
    // Zero passes the test above and is stored like any other port number.
    m_nTelnetListeningPort = n;
    KVN_LOG(LOG_PRIORITY, "Telnet server listening port value: %d", n);
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

// Serves the four keywords TELNET_SERVER_HOTKEYA to TELNET_SERVER_HOTKEYD, which differ only in
// their last letter. A value that cannot be parsed leaves the former key text alone.
bool CKvnServerProfile::SetTelnetHotKey(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetTelnetHotKey");
    std::string text;
    if (!ParseStringValue(value, text))
        return false;
    // Longer text is cut to its first 64 bytes and not refused; the log line below shows the
    // shortened text.
    if (text.size() > 64)
        text.resize(64);
    // The last letter picks the slot: 'A' gives 0 and 'D' gives 3, so TELNET_SERVER_HOTKEYC fills
    // slot 2. This holds only for keywords that end in a letter for which the array has a slot;
    // another keyword routed here would index outside it.
    m_strTelnetHotKey[static_cast<size_t>(keyword.back() - 'A')] = text;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), text.c_str());
    return true;
}

bool CKvnServerProfile::SetSend3270KeyboardDelay(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetSend3270KeyboardDelay");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    // Both ends are accepted: 0 and 2000 are stored, 2001 is refused.
    if (n < 0 || n > 2000) {
        KVN_LOG(LOG_ERROR, "Invalid Send3270 keyboard delay value detected: %d", n);
        return false;
    }
    m_nSend3270KeyboardDelay = n;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

bool CKvnServerProfile::SetRxapiTerminateDelay(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetRxapiTerminateDelay");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    // The accepted range is 0 to 10, both included.
    if (n < 0 || n > 10) {
        KVN_LOG(LOG_ERROR, "Invalid RXAPI termination wait interval value detected: %d", n);
        return false;
    }
    m_nRxapiTerminateDelay = n;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

bool CKvnServerProfile::SetRxapiTerminateOption(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetRxapiTerminateOption");
    std::string text;
    // An unreadable value is treated as an empty option, so it fails the comparison below and is
    // reported there.
    if (!ParseStringValue(value, text))
        text.clear();
    text = ProfileUpper(text);
    if (text != "IMPLICIT" && text != "AT_SERVER_START" && text != "AT_SERVER_STOP" &&
        text != "AT_SERVER_START_AND_STOP") {
        KVN_LOG(LOG_ERROR, "Invalid RXAPI termination option: %s. Not assigned", text.c_str());
        return false;
    }
    // Stored in upper case, so readers of the field need to compare it only with the four
    // spellings tested above, however the profile wrote it.
    m_strRxapiTerminateOption = text;
    KVN_LOG(LOG_PRIORITY, "RXAPI termination option validated");
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), text.c_str());
    return true;
}

// Turns a level's name into its number, which is its position in kLevels: CONFIG is 0, ERROR is 2
// and STATE is 6. Case does not matter, but the name must be complete.
bool CKvnServerProfile::SetLogTraceLevel(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetLogTraceLevel");
    // The order of the names defines the stored numbers, so moving or inserting one changes the
    // meaning of m_nLogTraceLevel. The loop's limit of 7 is the length of this array and must
    // change with it.
    static const char* const kLevels[] = {"CONFIG", "PRIORITY", "ERROR", "WARNING", "INFORMATION", "TRACE", "STATE"};
    std::string text;
    if (!ParseStringValue(value, text))
        text.clear();
    text = ProfileUpper(text);
    for (int32_t i = 0; i < 7; ++i) {
        if (text == kLevels[i]) {
            m_nLogTraceLevel = i;
            KVN_LOG(LOG_PRIORITY, "KVN Server log trace level validated");
            KVN_LOG(LOG_PRIORITY, "KVN Server Log Trace Level Profile assignment: %s = %s", keyword.c_str(), text.c_str());
            return true;
        }
    }
    KVN_LOG(LOG_ERROR, "Invalid KVN Server log trace level: %s. Not assigned", text.c_str());
    return false;
}

bool CKvnServerProfile::SetLogRecycleInterval(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetLogRecycleInterval");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    // The interval is in days, from 1 to 365; 0 is refused, so it cannot be used to switch
    // recycling off.
    if (n < 1 || n > 365) {
        KVN_LOG(LOG_ERROR, "Invalid KVN Server Log Recycle Interval value detected: %d", n);
        return false;
    }
    m_nLogRecycleInterval = n;
    KVN_LOG(LOG_PRIORITY, "KVN Server Log Recycle Interval (in days) Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

bool CKvnServerProfile::SetMaxLogSize(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetMaxLogSize");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    // The size is in megabytes, from 1 to 500.
    if (n < 1 || n > 500) {
        KVN_LOG(LOG_ERROR, "Invalid KVN Server Maximum Log Size value detected: %d", n);
        return false;
    }
    m_nMaxLogSize = n;
    KVN_LOG(LOG_PRIORITY, "KVN Server Maximum Log Size (in MB) Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

// Splits the value into a session name and a map number and appends them to the list. The two
// output parameters may already be filled when it returns false, so a caller should use them only
// after a true result.
bool CKvnServerProfile::AddVKSessionFKMapEntry(const std::string& value, std::string& sessionName,
                                               int32_t& mapNumber)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::AddVKSessionFKMapEntry");
    if (!SplitNamedNumber(value, "Session name not found in hszValue",
                          "VT Function Key map Number not found in hszValue", sessionName, mapNumber))
        return false;
    // There are three maps, numbered from 1, so 0 and 4 are both refused.
    if (mapNumber < 1 || mapNumber > 3) {
        KVN_LOG(LOG_ERROR, "Invalid VT Function Key Map Number detected: %d", mapNumber);
        return false;
    }
    // No check for a session already listed: a second entry for the same name is added too, but
    // FindVKSessionFKMapEntry stops at the first match, so the earlier entry wins.
    m_listVKSessionFKMap.push_back({sessionName, mapNumber});
    KVN_LOG(LOG_STATE, "VT Session Function Key Map entry added. Number of entries: %d",
            static_cast<int>(m_listVKSessionFKMap.size()));
    return true;
}

// Works like AddVKSessionFKMapEntry, with the number checked against the list of supported code
// pages. Here too a repeated session is appended and the first entry is the one found later.
bool CKvnServerProfile::AddTN3270SessionEbcdicCodePageEntry(const std::string& value, std::string& sessionName,
                                                            int32_t& codePage)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::AddTN3270SessionEbcdicCodePageEntry");
    if (!SplitNamedNumber(value, "Session name not found in hszValue", "EBCDIC code page number not found in hszValue",
                          sessionName, codePage))
        return false;
    if (!IsSupportedEbcdicCodePage(codePage)) {
        KVN_LOG(LOG_ERROR, "Invalid EBCDIC code page detected: %d", codePage);
        return false;
    }
    KVN_LOG(LOG_TRACE, "Valid EBCDIC code page detected: %d", codePage);
    m_listEbcdicCodePage.push_back({sessionName, codePage});
    KVN_LOG(LOG_STATE, "TN3270E EBCDIC code page entry added. Number of entries: %d",
            static_cast<int>(m_listEbcdicCodePage.size()));
    return true;
}

// Adds a session to the list of those that do not follow the default Bind Image Feature setting.
// There is no number to split off: the whole trimmed value is the name, and the trimmed form is
// returned in sessionName.
bool CKvnServerProfile::AddTN3270SessionBindImageFeatureEntry(const std::string& value, std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::AddTN3270SessionBindImageFeatureEntry");
    sessionName = ProfileTrim(value);
    if (sessionName.empty()) {
        KVN_LOG(LOG_ERROR, "hszValue too short. nLength: %d", 0);
        return false;
    }
    // A session already listed, in whatever case, counts as success without a second entry. If
    // "HOST1" is listed, "host1" returns true and the list does not grow.
    if (FindTN3270SessionBindImageFeatureEntry(sessionName))
        return true;
    m_listBindImageSessions.push_back({sessionName});
    KVN_LOG(LOG_STATE, "TN3270E Bind Image Feature entry added. Number of entries: %d",
            static_cast<int>(m_listBindImageSessions.size()));
    return true;
}

bool CKvnServerProfile::SetVtFunctionKeyMap(const std::string&, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetVtFunctionKeyMap");
    std::string text;
    std::string session;
    int32_t number = 0;
    // The order matters: the value is first freed of its string syntax by ParseStringValue, and
    // only the resulting text is split into name and number.
    if (!ParseStringValue(value, text) || !AddVKSessionFKMapEntry(text, session, number))
        KVN_LOG(LOG_STATE, "Invalid VT_FUNCTION_KEY_MAP value detected");
    return true; // a bad value is reported, not counted
}

bool CKvnServerProfile::SetEbcdicCodePage(const std::string&, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetEbcdicCodePage");
    std::string text;
    std::string session;
    int32_t page = 0;
    if (!ParseStringValue(value, text) || !AddTN3270SessionEbcdicCodePageEntry(text, session, page))
        KVN_LOG(LOG_STATE, "Invalid TN3270E_EBCDIC_CODEPAGE value detected");
    return true; // a bad value is reported, not counted
}

// Unlike the per-session form, a page that is not supported makes this entry fail, and the former
// default stays.
bool CKvnServerProfile::SetEbcdicCodePageDefault(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetEbcdicCodePageDefault");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    if (!IsSupportedEbcdicCodePage(n)) {
        KVN_LOG(LOG_ERROR, "Invalid TN3270E EBCDIC CodePage Default value detected: %d", n);
        return false;
    }
    m_nDefaultEbcdicCodePage = n;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %d", keyword.c_str(), n);
    return true;
}

bool CKvnServerProfile::SetBindImageSession(const std::string&, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetBindImageSession");
    std::string text;
    std::string session;
    // In contrast to the two other per-session keywords, a bad value here returns false.
    if (!ParseStringValue(value, text) || !AddTN3270SessionBindImageFeatureEntry(text, session)) {
        KVN_LOG(LOG_ERROR, "Invalid TN3270E session value detected");
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "TN3270E session %s will not use default Bind Image Feature value", session.c_str());
    return true;
}

bool CKvnServerProfile::SetMsgCollectDisplaySize(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetMsgCollectDisplaySize");
    std::string text;
    if (!ParseStringValue(value, text))
        text.clear();
    text = ProfileUpper(text);
    if (text != "MOD2" && text != "MOD4") {
        KVN_LOG(LOG_ERROR, "Invalid Message Collector display size: %s. Not assigned", text.c_str());
        return false;
    }
    // Only MOD2 and MOD4 get this far, so whatever is not MOD2 must be MOD4; accepting a further
    // size above means extending this choice as well.
    m_nMsgCollectDisplaySize = text == "MOD2" ? 2 : 4;
    KVN_LOG(LOG_PRIORITY, "Message Collector assignment: %s = %s", keyword.c_str(), text.c_str());
    return true;
}

bool CKvnServerProfile::SetPeerPortNonZoPacket(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetPeerPortNonZoPacket");
    int32_t n = 0;
    if (!ParseIntegerValue(value, n))
        return false;
    if (n < 0) {
        // A negative number switches the port off, replacing any port that an earlier entry had
        // set. An unparsable value, by contrast, returns false above and keeps the earlier port.
        m_nPeerPortNonZoPacket = 0;
        KVN_LOG(LOG_ERROR, "Invalid Peer Port for for Non ZO Connections: %i. Not assigned", n);
        return true; // the entry stands, with no listener
    }
    m_nPeerPortNonZoPacket = n;
    KVN_LOG(LOG_PRIORITY, "Peer Port for Non ZO connections: %s = %i", keyword.c_str(), n);
    return true;
}

// Serves ALARM_HOST and ALARM_PREFIX. Every keyword other than ALARM_HOST is taken as the prefix,
// so a third text keyword could not simply be routed here.
bool CKvnServerProfile::SetAlarmText(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetAlarmText");
    std::string text;
    if (!ParseStringValue(value, text))
        return false;
    (keyword == "ALARM_HOST" ? m_strAlarmHost : m_strAlarmPrefix) = text;
    KVN_LOG(LOG_PRIORITY, "Alarm assignment: %s = %s", keyword.c_str(), text.c_str());
    return true;
}

// Does its own unquoting. A quoted value runs to the next quote of the same kind, and what follows
// is ignored; an unquoted one ends at the first blank, tab or slash, so a password that contains
// one of these has to be quoted. An empty result is refused. Refusals return false without a
// message, which keeps the text out of the log.
bool CKvnServerProfile::SetFactoryAdminPassword(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetFactoryAdminPassword");
    // Read without the string parser, which logs the values it reads.
    std::string text = value;
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        // The search starts at 1 to pass over the opening quote. For the text "a b" with its
        // quotes, the closing quote is at index 4, so substr(1, 3) yields the three characters
        // between them. Without a closing quote the value is refused and not guessed at.
        const size_t close = text.find(text[0], 1);
        if (close == std::string::npos)
            return false;
        text = text.substr(1, close - 1);
    } else {
        // When none of these characters occurs, find_first_of returns npos and substr keeps the
        // whole text.
        text = text.substr(0, text.find_first_of(" \t/"));
    }
    if (text.empty())
        return false;
    m_strFactoryAdminPassword = text;
    // The value is a secret: only that it was set is logged.
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = ********", keyword.c_str());
    return true;
}

bool CKvnServerProfile::SetPamServiceName(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetPamServiceName");
    std::string name;
    // The name is a file name in the system's PAM folder: no path, no
    // leading dot.
    if (!ParseStringValue(value, name) || !kvn::IsValidAccountName(name)) {
        // The refused value may hold control characters, so it is escaped before it reaches the
        // log. The accepted name below has passed the name check and is logged as it is.
        KVN_LOG(LOG_ERROR, "Invalid PAM_SERVICE_NAME detected: %s", kvn::EscapeForLog(value).c_str());
        return false;
    }
    m_strPamServiceName = name;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), name.c_str());
    return true;
}

// Reads the value as a string and converts it here, so that the port may be written in quotes like
// the other alarm texts.
bool CKvnServerProfile::SetAlarmPort(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetAlarmPort");
    std::string text;
    if (!ParseStringValue(value, text))
        text.clear();
    // Text without a leading number gives 0, as does the empty text left by a parse failure, and
    // the range test refuses both. The wider type matters for large numbers: 4294967297 would turn
    // into 1 if it were narrowed before the test, and strtoll returns its largest value on
    // overflow, which is refused too.
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (n < 1 || n > INT32_MAX) {
        KVN_LOG(LOG_ERROR, "Invalid Alarm port: %s. Not assigned", text.c_str());
        return false;
    }
    m_nAlarmPort = static_cast<int32_t>(n);
    KVN_LOG(LOG_PRIORITY, "Alarm assignment: %s = %s", keyword.c_str(), text.c_str());
    return true;
}

// Returns the session's map number, 1 to 3, or -1 when no entry applies. Names are compared
// without regard to case, and the first entry in profile order decides.
int32_t CKvnServerProfile::FindVKSessionFKMapEntry(const std::string& sessionName) const
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::FindVKSessionFKMapEntry");
    // Tested before the name, so that a profile without any such entry does not log a message
    // about an undefined session name.
    if (m_listVKSessionFKMap.empty())
        return -1;
    if (sessionName.empty()) {
        KVN_LOG(LOG_STATE, "Host session name not defined. Skipping");
        return -1;
    }
    for (const auto& entry : m_listVKSessionFKMap) {
        if (::strcasecmp(entry.m_strSessionName.c_str(), sessionName.c_str()) == 0)
            return entry.m_nMapNumber;
    }
    return -1;
}

// Returns the session's own code page, or -1 when it has none; the default page is not consulted
// here, so choosing it is left to the caller.
int32_t CKvnServerProfile::FindTN3270SessionEbcdicCodePageEntry(const std::string& sessionName) const
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::FindTN3270SessionEbcdicCodePageEntry");
    if (m_listEbcdicCodePage.empty())
        return -1;
    if (sessionName.empty()) {
        KVN_LOG(LOG_STATE, "Host session name not defined. Skipping");
        return -1;
    }
    for (const auto& entry : m_listEbcdicCodePage) {
        if (::strcasecmp(entry.m_strSessionName.c_str(), sessionName.c_str()) == 0)
            return entry.m_nCodePage;
    }
    return -1;
}

// Tells whether the session is listed, ignoring case. AddTN3270SessionBindImageFeatureEntry uses
// it to keep the list free of repeats.
bool CKvnServerProfile::FindTN3270SessionBindImageFeatureEntry(const std::string& sessionName) const
{
    if (sessionName.empty())
        return false;
    for (const auto& entry : m_listBindImageSessions) {
        if (::strcasecmp(entry.m_strSessionName.c_str(), sessionName.c_str()) == 0)
            return true;
    }
    return false;
}

// Common handler for the numeric settings with a row in kLogonBounds. A value outside the limits
// is refused and not moved to the nearest limit: CLIENT_SEND_TIMEOUT starts at 10, so 5 is logged
// as invalid and the former timeout stays.
bool CKvnServerProfile::SetLogonBound(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetLogonBound");
    for (const LogonBound& bound : kLogonBounds) {
        if (keyword != bound.keyword)
            continue;
        int32_t n = 0;
        if (!ParseIntegerValue(value, n))
            return false;
        if (n < bound.least || n > bound.most) {
            KVN_LOG(LOG_ERROR, "Invalid %s value detected: %d (from %d to %d)", keyword.c_str(), n, bound.least,
                    bound.most);
            return false;
        }
        this->*bound.field = n;
        // Records that the profile gave this setting itself, which the number alone cannot show
        // when it equals the default. Only accepted values get here, so a refused one does not
        // count as given.
        m_setBoundsGiven.insert(keyword);
        KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %d", keyword.c_str(), n);
        return true;
    }
    return false;
}

// Reads a comma-separated list of address prefixes. Bad entries are logged and left out while the
// others are kept, and the result is always true. A second line with this keyword adds to the list
// and does not replace it.
bool CKvnServerProfile::SetMcAllowedSenders(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnServerProfile::SetMcAllowedSenders");
    // Given once, the list limits the senders, even when no entry of it
    // could be read: a list meant to shut strangers out never lets all in.
    m_bMcAllowedSendersGiven = true;
    // Quoted, or up to a "//" comment; blanks may follow the commas.
    std::string list = value.substr(0, value.find("//"));
    // For a quoted value the parser's text replaces the one cut at "//". If the quotes cannot be
    // parsed, the raw value is split instead, and the pieces must then pass the address check one
    // by one.
    if (!value.empty() && (value[0] == '"' || value[0] == '\'') && !ParseStringValue(value, list))
        list = value;
    size_t pos = 0;
    // The test is <= so that the text after the last comma is handled too, even when it is empty.
    // With "a,b" of size 3, the first pass takes "a" and sets pos to 2, the second takes "b" and
    // sets pos to 4, which ends the loop. An empty list makes one pass that finds nothing.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        const std::string entry = ProfileTrim(list.substr(pos, comma - pos));
        pos = comma + 1;
        // Empty entries, as left by a doubled or trailing comma, are passed over without a
        // message.
        if (entry.empty())
            continue;
        kvn::AddressPrefix prefix;
        if (!kvn::ParseAddressPrefix(entry, &prefix)) {
            // The entry failed to parse and may hold anything, so it is escaped for the log.
            KVN_LOG(LOG_ERROR, "Invalid %s entry left out: %s", keyword.c_str(), kvn::EscapeForLog(entry).c_str());
            continue;
        }
        m_listMcAllowedSenders.push_back(prefix);
        KVN_LOG(LOG_PRIORITY, "Profile assignment: %s += %s", keyword.c_str(), entry.c_str());
    }
    return true;
}
