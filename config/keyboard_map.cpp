/*
 * Saves, loads, copies and edits a keyboard map: a name, a scope, the sessions it applies to and a
 * list of key translations. Server and session names sit in two lists that belong together by
 * position, and AddSessionMapEntry extends both at once. AddMappedKey turns two key names into
 * packed cell values and stores them as one mapped key, which Serialize writes as a record of
 * fixed size.
 */
#include "config/keyboard_map.h"

#include "acp/acp.h"
#include "config/archive.h"
#include "log/trace.h"

KVN_IMPLEMENT_SERIAL(CConfiguredKeyboardMap, CObject, VERSIONABLE_SCHEMA | CConfiguredKeyboardMap::kVersion)

namespace {

// Packs a cell into one word, with the character in the low 16 bits and the attributes above them:
// character 0x0041 with attributes 0x0002 gives 0x00020041. The attributes are widened before the
// shift so that it is done in unsigned 32-bit arithmetic.
uint32_t CellValue(const AcpKeyCell& cell)
{
    return static_cast<uint32_t>(cell.character) | (static_cast<uint32_t>(cell.attributes) << 16);
}

} // namespace

void CConfiguredKeyboardMap::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strName << m_nMapType << m_nScope;
        ar.WriteFlag(m_bFlag);
        // The entry count is stored as a word of its own and is not worked out from the lists
        // again on loading.
        ar << m_strDescription << m_nSessionMapEntries;
        ar.WriteStrings(m_lstServerNames);
        ar.WriteStrings(m_lstSessionNames);
        ar.WriteStrings(m_lstMappingsUsedBy);
        ar.WriteCount(m_arrMappedKeys.size());
        for (const CMappedKey& key : m_arrMappedKeys)
            ar.Write(key.ToRecord());
    } else {
        ar >> m_nVersion >> m_strName >> m_nMapType >> m_nScope;
        m_bFlag = ar.ReadFlag();
        ar >> m_strDescription >> m_nSessionMapEntries;
        m_lstServerNames = ar.ReadStrings();
        m_lstSessionNames = ar.ReadStrings();
        m_lstMappingsUsedBy = ar.ReadStrings();
        // Takes the record size along with the count; the loop then reads that many records of
        // kRecordSize bytes each.
        const uint32_t count = ar.ReadCount(CMappedKey::kRecordSize);
        // Loading into a map that already has keys replaces them, as the loop only appends.
        m_arrMappedKeys.clear();
        for (uint32_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> record = ar.Read(CMappedKey::kRecordSize);
            // The span has a fixed extent, so the record must hold exactly kRecordSize bytes.
            m_arrMappedKeys.push_back(
                CMappedKey::FromRecord(std::span<const uint8_t, CMappedKey::kRecordSize>(record.data(), record.size())));
        }
        // The stored version is dropped after reading, so the next save writes the current one.
        m_nVersion = kVersion;
    }
}

CConfiguredKeyboardMap& CConfiguredKeyboardMap::Copy(const CConfiguredKeyboardMap& other)
{
    if (this == &other)
        return *this;
    m_strName = other.m_strName;
    m_nMapType = other.m_nMapType;
    m_nScope = other.m_nScope;
    m_bFlag = other.m_bFlag;
    m_strDescription = other.m_strDescription;
    m_nSessionMapEntries = other.m_nSessionMapEntries;
    DeepCopyServerNames(other);
    DeepCopySessionNames(other);
    DeepCopyMappingsUsedBy(other);
    DeepCopyMappedKeys(other);
    return *this;
}

void CConfiguredKeyboardMap::DeepCopyServerNames(const CConfiguredKeyboardMap& other)
{
    m_lstServerNames.insert(m_lstServerNames.end(), other.m_lstServerNames.begin(), other.m_lstServerNames.end());
}

void CConfiguredKeyboardMap::DeepCopySessionNames(const CConfiguredKeyboardMap& other)
{
    m_lstSessionNames.insert(m_lstSessionNames.end(), other.m_lstSessionNames.begin(),
                             other.m_lstSessionNames.end());
}

void CConfiguredKeyboardMap::DeepCopyMappingsUsedBy(const CConfiguredKeyboardMap& other)
{
    m_lstMappingsUsedBy.insert(m_lstMappingsUsedBy.end(), other.m_lstMappingsUsedBy.begin(),
                               other.m_lstMappingsUsedBy.end());
}

void CConfiguredKeyboardMap::DeepCopyMappedKeys(const CConfiguredKeyboardMap& other)
{
    // Resizing first gives each source key a slot with the same index and drops surplus keys: a
    // target with three keys and a source with one ends with one.
    m_arrMappedKeys.resize(other.m_arrMappedKeys.size());
    for (size_t i = 0; i < m_arrMappedKeys.size(); ++i)
        m_arrMappedKeys[i].Assign(other.m_arrMappedKeys[i]);
}

bool CConfiguredKeyboardMap::AddSessionMapEntry(const std::string& serverName, const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredKeyboardMap::AddSessionMapEntry");
    // Tested before the general check so that a map for all sessions gets its own warning. Any
    // other value above 0 is taken as a session type in the next test.
    if (m_nScope == KEYBOARD_MAP_SCOPE_ALL) {
        KVN_LOG(LOG_WARNING, "Scope of this keyboard mapping already set to all sessions. Entry not added");
        return true;
    }
    if (m_nScope > 0) {
        KVN_LOG(LOG_WARNING,
                "Scope of this keyboard mapping already set to all sessions of type %d. Entry not added",
                m_nScope);
        return true;
    }
    // From here on the map is tied to named sessions, and the two refusals above leave the scope,
    // the lists and the count unchanged.
    m_nScope = KEYBOARD_MAP_SCOPE_SESSIONS;
    KVN_LOG(LOG_STATE, "Adding keyboard map for %s::%s", serverName.c_str(), sessionName.c_str());
    // Both names are added together so that the same position in the two lists describes one
    // server and session pair.
    m_lstServerNames.push_back(serverName);
    m_lstSessionNames.push_back(sessionName);
    ++m_nSessionMapEntries;
    return true;
}

// Both names are looked up before anything is stored, so a failed call leaves the key list as it
// was and its result tells which name was unknown.
int CConfiguredKeyboardMap::AddMappedKey(const std::string& fromKey, const std::string& toKey)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredKeyboardMap::AddMappedKey");
    KVN_LOG(LOG_STATE, "Keyboard Map: %s From Key: %s To Key: %s", m_strName.c_str(), fromKey.c_str(),
            toKey.c_str());
    AcpKeyCell from;
    if (!CAcp::MapKeyNameToCharInfo(fromKey, from)) {
        KVN_LOG(LOG_ERROR, "From-Key name %s has no ACP value", fromKey.c_str());
        return MAPPED_KEY_BAD_FROM_KEY;
    }
    // Only the to-key gets the suffix; the from-key is looked up as given. With "A" and "B" the
    // lookups are "A" and "B_KEY", and the stored text is "A->B_KEY".
    const std::string toKeyName = toKey + "_KEY";
    AcpKeyCell to;
    if (!CAcp::MapKeyNameToCharInfo(toKeyName, to)) {
        KVN_LOG(LOG_ERROR, "To-Key name %s has no ACP value", toKey.c_str());
        return MAPPED_KEY_BAD_TO_KEY;
    }
    m_arrMappedKeys.emplace_back(CellValue(from), CellValue(to), fromKey + "->" + toKeyName);
    return MAPPED_KEY_ADDED;
}

// Compares session names only, without looking at the server names, and returns true when an entry
// was changed.
bool CConfiguredKeyboardMap::RenameSession(const std::string& oldName, const std::string& newName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredKeyboardMap::RenameSession");
    KVN_LOG(LOG_STATE, "Keyboard Map: %s Old session name: %s New session name: %s nSessions: %d",
            m_strName.c_str(), oldName.c_str(), newName.c_str(), static_cast<int>(m_lstSessionNames.size()));
    if (m_lstSessionNames.empty()) {
        KVN_LOG(LOG_TRACE, "Keyboard map %s not associated with specific sessions", m_strName.c_str());
        return false;
    }
    for (std::string& session : m_lstSessionNames) {
        if (session == oldName) {
            // Written through the reference, so the entry keeps its position and still lines up
            // with its server name. The search ends at the first match.
            session = newName;
            KVN_LOG(LOG_TRACE, "Name of session in session class %s changed from %s to %s", m_strName.c_str(),
                    oldName.c_str(), newName.c_str());
            return true;
        }
    }
    KVN_LOG(LOG_TRACE, "Session %s in keyboard map %s not found", oldName.c_str(), m_strName.c_str());
    return false;
}
