/*
 * Turns the lines of a keyboard-mapping file into one map. A line's keyword is looked up in a
 * table of handlers first, then taken as a key name if it ends in _KEY, and refused otherwise. The
 * chosen handler decodes the raw value and writes into the map it is given; false means that this
 * one line was refused, and what earlier lines set stays. Between BeginKeyboardMap and
 * EndKeyboardMap the lines collect in m_pMap, which reaches the set only at the end.
 */
#include "config/keyboard_map_file.h"

#include "basui/kvn_profile.h"
#include "log/trace.h"

#include <array>

namespace kvn {
namespace {

using Handler = bool (*)(CConfiguredKeyboardMap& map, const std::string& keyword, const std::string& value);

bool SetMapType(CConfiguredKeyboardMap& map, const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "KeyboardMappingFiles::SetMapType");
    std::string text;
    CKvnProfile::ParseStringValue(value, text);
    // Upper-casing makes the value case-insensitive, so client is taken as CLIENT.
    text = ProfileUpper(text);
    if (text == "SERVER") {
        map.m_nMapType = KEYBOARD_MAP_SERVER;
    } else if (text == "CLIENT") {
        map.m_nMapType = KEYBOARD_MAP_CLIENT;
    } else {
        KVN_LOG(LOG_ERROR, "Invalid Keyboard Map Type value detected: %s", value.c_str());
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), text.c_str());
    return true;
}

bool SetDescription(CConfiguredKeyboardMap& map, const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "KeyboardMappingFiles::SetDescription");
    // Read as if quoted: blanks stay, a single quote ends the text.
    std::string text;
    // With the added quotes It's short becomes 'It's short', which parses to It.
    CKvnProfile::ParseStringValue("'" + value + "'", text);
    map.m_strDescription = text;
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), text.c_str());
    return true;
}

bool SetMappingFor(CConfiguredKeyboardMap& map, const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "KeyboardMappingFiles::SetMappingFor");
    std::string text;
    CKvnProfile::ParseStringValue(value, text);
    // Only this comparison is upper-cased; server and session names go on in the case they were
    // written in.
    if (ProfileUpper(text) == "ALL") {
        map.m_nScope = KEYBOARD_MAP_SCOPE_ALL;
        KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), text.c_str());
        return true;
    }
    // The first "::" splits the text. In SRV1::MVS1 it stands at 4, so the server is characters 0
    // to 3 and the session starts at 6. SRV1:: has size 6, equal to 4 + 2, and is refused for its
    // empty session.
    const size_t separator = text.find("::");
    if (separator == std::string::npos || separator == 0 || separator + 2 == text.size()) {
        KVN_LOG(LOG_ERROR, "Invalid keyboard mapping session entry: %s. Expected ALL or server::session",
                value.c_str());
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Profile assignment: %s = %s", keyword.c_str(), text.c_str());
    return map.AddSessionMapEntry(text.substr(0, separator), text.substr(separator + 2));
}

bool RemapKey(CConfiguredKeyboardMap& map, const std::string& keyword, const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "KeyboardMappingFiles::RemapKey");
    std::string newKey;
    CKvnProfile::ParseStringValue(value, newKey);
    // AddMappedKey matches names in exact case and appends _KEY to the new key itself, so a value
    // of CLEAR_KEY is looked up as CLEAR_KEY_KEY and refused.
    newKey = ProfileUpper(newKey);
    switch (map.AddMappedKey(keyword, newKey)) {
    case MAPPED_KEY_ADDED:
        KVN_LOG(LOG_PRIORITY, "Key %s remapped to key %s_KEY", keyword.c_str(), newKey.c_str());
        return true;
    case MAPPED_KEY_BAD_FROM_KEY:
        KVN_LOG(LOG_ERROR, "Invalid key name: %s. New key %s not remapped", keyword.c_str(), newKey.c_str());
        return false;
    default:
        KVN_LOG(LOG_ERROR, "Invalid new key: %s. No change made to %s", newKey.c_str(), keyword.c_str());
        return false;
    }
}

struct KeywordEntry {
    const char* keyword;
    Handler handler;
};

constexpr std::array<KeywordEntry, 3> kKeywords = {{
    {"KEYBOARD_MAPPING_TYPE", &SetMapType},
    {"KEYBOARD_MAPPING_DESCRIPTION", &SetDescription},
    {"KEYBOARD_MAPPING_FOR", &SetMappingFor},
}};

// The name must be longer than the suffix, so _KEY alone is an unknown keyword. NOT_A_KEY passes
// here and is refused later by AddMappedKey.
bool IsKeyKeyword(const std::string& keyword)
{
    static constexpr std::string_view kSuffix = "_KEY";
    return keyword.size() > kSuffix.size() &&
           keyword.compare(keyword.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

} // namespace

bool KeyboardMappingFiles::AssignEntry(CConfiguredKeyboardMap& map, const std::string& keyword,
                                       const std::string& value)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "KeyboardMappingFiles::AssignEntry");
    for (const KeywordEntry& entry : kKeywords) {
        if (keyword == entry.keyword)
            return entry.handler(map, keyword, value);
    }
    if (IsKeyKeyword(keyword))
        return RemapKey(map, keyword, value);
    KVN_LOG(LOG_ERROR, "Unknown profile keyword: %s", keyword.c_str());
    return false;
}

// The set is made once and kept for later files, while the map is replaced for each; a map begun
// but not ended is dropped.
void KeyboardMappingFiles::BeginKeyboardMap(const std::string& name)
{
    if (!m_pKeyboardMaps)
        m_pKeyboardMaps = std::make_unique<CConfiguredKeyboardMaps>();
    m_pMap = std::make_unique<CConfiguredKeyboardMap>(name);
}

bool KeyboardMappingFiles::AssignKeyboardMappingEntry(const std::string& keyword, const std::string& value)
{
    if (!m_pMap) // a line outside a file: nothing to add it to
        return false;
    return AssignEntry(*m_pMap, keyword, value);
}

// The set keeps its own copy, so the builder's map can go. The reset also makes further lines
// refused until the next BeginKeyboardMap.
void KeyboardMappingFiles::EndKeyboardMap()
{
    if (m_pMap && m_pKeyboardMaps)
        m_pKeyboardMaps->AddKeyboardMap(*m_pMap);
    m_pMap.reset();
}

} // namespace kvn
