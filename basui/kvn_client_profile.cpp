/*
 * Takes the keyword and value pairs of a client profile and stores them in the object's fields.
 * The shared entries get the first chance at a keyword; then come two tables that link keywords to
 * member fields, and last the server version list, which is handled by hand. A value that cannot
 * be used is logged and leaves its field as it was.
 */
#include "basui/kvn_client_profile.h"

#include "acp/acp.h"
#include "log/trace.h"


namespace {

// Ties a keyword to a bool member and to its log texts. badText is itself used as the format
// string with the value as its one argument, so a new row needs exactly one %s in it.
struct SwitchEntry {
    const char* keyword;
    bool CKvnClientProfile::*flag;
    const char* yesText;
    const char* noText;
    const char* badText;
};

const SwitchEntry kSwitches[] = {
    {"ENABLE_3270_BEEP", &CKvnClientProfile::m_b3270Beep, "Enable audio beep for 3270 console alarm",
     "Disable audio beep for 3270 console alarm", "Invalid console alarm value: %s"},
    {"ENFORCE_SINGLE_CLIENT", &CKvnClientProfile::m_bEnforceSingleClient,
     "Enable enforcement of single KvClient.exe execution", "Disable enforcement of single KvClient.exe execution",
     "Invalid ENFORCE_SINGLE_CLIENT value: %s"},
    {"ENABLE_CURSOR_BLINK", &CKvnClientProfile::m_bCursorBlink, "Host session cursor blink enabled",
     "Host session cursor blink disabled", "Invalid ENABLE_CURSOR_BLINK value: %s"},
    {"ENABLE_CURSOR_BLOCK", &CKvnClientProfile::m_bCursorBlock, "Host session cursor block enabled",
     "Host session cursor block disabled", "Invalid ENABLE_CURSOR_BLOCK value: %s"},
};

// The pointer to member lets one loop fill any of the key fields, so a new key needs only a row in
// the table.
struct KeyEntry {
    const char* keyword;
    uint32_t CKvnClientProfile::*key;
};

const KeyEntry kKeys[] = {
    {"ENTER_KEY", &CKvnClientProfile::m_nEnterKey},
    {"NEW_LINE_KEY", &CKvnClientProfile::m_nNewLineKey},
    {"RIGHT_CONTROL_KEY", &CKvnClientProfile::m_nRightControlKey},
    {"PAGE_UP_KEY", &CKvnClientProfile::m_nPageUpKey},
    {"PAGE_DOWN_KEY", &CKvnClientProfile::m_nPageDownKey},
};

} // namespace

CKvnClientProfile::CKvnClientProfile()
{
    m_nProfileType = KV_CLIENT_PROFILE;
}

CKvnClientProfile::~CKvnClientProfile() = default;

bool CKvnClientProfile::AssignEntry(const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnClientProfile::AssignEntry");
    bool handled = false;
    const bool shared = AssignSharedEntry(keyword, value, handled);
    // handled tells whether the keyword was a shared one; the result alone cannot, as false may
    // also stand for a shared keyword with a bad value.
    if (handled)
        return shared;
    for (const KeyEntry& entry : kKeys) {
        if (keyword == entry.keyword)
            return AssignKey(keyword, value, this->*entry.key);
    }
    for (const SwitchEntry& entry : kSwitches) {
        if (keyword != entry.keyword)
            continue;
        bool yes = false;
        if (!ParseYesNo(value, yes)) {
            KVN_LOG(LOG_ERROR, entry.badText, value.c_str());
            return false;
        }
        this->*entry.flag = yes;
        KVN_LOG(LOG_PRIORITY, "%s", yes ? entry.yesText : entry.noText);
        return true;
    }
    if (keyword == "SERVER_ACP_VERSION") {
        std::string text;
        std::string server;
        int32_t version = 0;
        // The order matters: the text must be parsed before it can be split into server name and
        // version, and the || skips the second step when the first fails.
        if (!ParseStringValue(value, text) || !AddServerVersionEntry(text, server, version))
            KVN_LOG(LOG_STATE, "Invalid SERVER_VERSION value detected");
        return true; // a bad value is reported, not counted
    }
    KVN_LOG(LOG_ERROR, "Unknown profile keyword: %s", keyword.c_str());
    return false;
}

bool CKvnClientProfile::AssignKey(const std::string& keyword, const std::string& value, uint32_t& key)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnClientProfile::AssignKey");
    std::string name;
    // An unreadable value is treated like an empty name, so both take the same error path below.
    if (!ParseStringValue(value, name))
        name.clear();
    const std::string keyName = name + "_KEY";
    // Code 0 stands for "no such key". The suffix is added here, so a profile value of ENTER is
    // looked up as ENTER_KEY.
    const uint32_t code = name.empty() ? 0 : CAcp::MapKeyNameToAcp(keyName);
    if (code == 0) {
        KVN_LOG(LOG_ERROR, "Invalid key position: %s. %s key not remapped", value.c_str(), keyword.c_str());
        return false;
    }
    key = code;
    KVN_LOG(LOG_STATE, "%s now mapped to ACP key %d", keyword.c_str(), static_cast<int>(code));
    return true;
}

bool CKvnClientProfile::AddServerVersionEntry(const std::string& value, std::string& serverName, int32_t& version)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnClientProfile::AddServerVersionEntry");
    if (!SplitNamedNumber(value, "Server name not found in hszValue", "Version not found in hszValue", serverName,
                          version))
        return false;
    // Version 0 is refused because FindServerVersionEntry returns 0 for a server that is not
    // listed.
    if (version == 0) {
        KVN_LOG(LOG_ERROR, "Invalid server version detected: %d", version);
        return false;
    }
    // Entries are appended without a check for the same name, and the count is taken from the list
    // right after, so the two agree.
    m_listServerVersions.push_back({serverName, version});
    m_nServerVersions = static_cast<int32_t>(m_listServerVersions.size());
    KVN_LOG(LOG_STATE, "ACP version %d assigned to server connection %s", version, serverName.c_str());
    KVN_LOG(LOG_STATE, "Server version entry added. m_nServerVersions: %d", m_nServerVersions);
    return true;
}

int32_t CKvnClientProfile::FindServerVersionEntry(const std::string& serverName) const
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnClientProfile::FindServerVersionEntry");
    // The first match wins, so with two entries for one server the earlier one counts. Names are
    // compared exactly, including upper and lower case.
    for (const auto& entry : m_listServerVersions) {
        if (entry.m_strServerName == serverName) {
            KVN_LOG(LOG_STATE, "Server version %d found for: %s", entry.m_nVersion, serverName.c_str());
            return entry.m_nVersion;
        }
    }
    KVN_LOG(LOG_STATE, "Server version not found for: %s", serverName.c_str());
    return 0;
}
