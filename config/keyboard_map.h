#pragma once
// CConfiguredKeyboardMap: one keyboard map, built from one keyboard-mapping
// file and named after it. Its scope says which host sessions it serves; its
// mapped keys turn one key cell into another before a keystroke reaches the
// session.
#include "config/archive_object.h"
#include "config/mapped_key.h"

#include <cstdint>
#include <string>
#include <vector>

// Map types.
enum : uint32_t {
    KEYBOARD_MAP_SERVER = 1,
    KEYBOARD_MAP_CLIENT = 2,
};

// Scopes; a positive scope n stands for every session of session type n.
enum : int32_t {
    KEYBOARD_MAP_SCOPE_NOT_SET = -2,
    KEYBOARD_MAP_SCOPE_SESSIONS = -1, // the sessions of the session entries
    KEYBOARD_MAP_SCOPE_ALL = 0,
};

// Results of AddMappedKey.
enum : int {
    MAPPED_KEY_ADDED = 0,
    MAPPED_KEY_BAD_FROM_KEY = 1,
    MAPPED_KEY_BAD_TO_KEY = 2,
};

class CConfiguredKeyboardMap : public CObject {
    KVN_DECLARE_SERIAL(CConfiguredKeyboardMap)
public:
    static constexpr uint32_t kVersion = 1;

    CConfiguredKeyboardMap() = default;
    explicit CConfiguredKeyboardMap(std::string name) : m_strName(std::move(name)) {}
    virtual ~CConfiguredKeyboardMap() = default;
    CConfiguredKeyboardMap(const CConfiguredKeyboardMap& other) : CObject() { Copy(other); }
    CConfiguredKeyboardMap& operator=(const CConfiguredKeyboardMap&) = delete;

    void Serialize(CArchive& ar) override;

    // Copies name, type, scope, flag, description and the entry count, then
    // appends the other map's three name lists to this map's and gives this
    // map a copy of each of the other's mapped keys. Callers copy into new,
    // empty maps.
    virtual CConfiguredKeyboardMap& Copy(const CConfiguredKeyboardMap& other);
    CConfiguredKeyboardMap& Assign(const CConfiguredKeyboardMap& other) { return Copy(other); }
    void DeepCopyServerNames(const CConfiguredKeyboardMap& other);
    void DeepCopySessionNames(const CConfiguredKeyboardMap& other);
    void DeepCopyMappingsUsedBy(const CConfiguredKeyboardMap& other);
    void DeepCopyMappedKeys(const CConfiguredKeyboardMap& other);

    // Adds the session entry server::session unless the map already serves
    // all sessions or a session type (then a warning and no change); true.
    bool AddSessionMapEntry(const std::string& serverName, const std::string& sessionName);
    // Remaps the key named fromKey (a full key name such as PA1_KEY) to the
    // key named toKey + "_KEY": MAPPED_KEY_ADDED, or MAPPED_KEY_BAD_FROM_KEY /
    // MAPPED_KEY_BAD_TO_KEY when a name is not a key name (nothing added).
    int AddMappedKey(const std::string& fromKey, const std::string& toKey);
    // Gives the first session entry named oldName the new name; true when
    // one did.
    bool RenameSession(const std::string& oldName, const std::string& newName);

    const std::vector<CMappedKey>& GetMappedKeys() const { return m_arrMappedKeys; }

    uint32_t m_nVersion = kVersion;
    std::string m_strName;
    uint32_t m_nMapType = KEYBOARD_MAP_SERVER;
    int32_t m_nScope = KEYBOARD_MAP_SCOPE_NOT_SET;
    bool m_bFlag = true; // stored and copied, read by nobody
    std::string m_strDescription;
    uint32_t m_nSessionMapEntries = 0;
    std::vector<std::string> m_lstServerNames;
    std::vector<std::string> m_lstSessionNames;
    std::vector<std::string> m_lstMappingsUsedBy;

private:
    std::vector<CMappedKey> m_arrMappedKeys;
};
