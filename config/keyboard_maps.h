#pragma once
// CConfiguredKeyboardMaps: a set of keyboard maps. The set made last is the
// process's active set, the one the server compiles a session's map from;
// while it is active it also follows host-session renames (it registers
// itself as the host list's rename target).
#include "config/archive_object.h"
#include "config/keyboard_map.h"
#include "config/keyboard_map_link.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CClassRegistry;

// Adds the keyboard-map classes to a loading archive's registry.
void AddKeyboardMapClasses(CClassRegistry& registry);

class CConfiguredKeyboardMaps : public CObject, public kvn::KeyboardMapRenameTarget {
    KVN_DECLARE_SERIAL(CConfiguredKeyboardMaps)
public:
    static constexpr uint32_t kVersion = 1;

    // The new set becomes the active set.
    CConfiguredKeyboardMaps();
    // Removes every map; the active set is cleared when it is this set.
    ~CConfiguredKeyboardMaps() override;
    CConfiguredKeyboardMaps(const CConfiguredKeyboardMaps&) = delete;
    CConfiguredKeyboardMaps& operator=(const CConfiguredKeyboardMaps&) = delete;

    // Version, then one object record per map.
    void Serialize(CArchive& ar) override;

    // The active set, or nullptr.
    static CConfiguredKeyboardMaps* GetActive();

    int TotalKeyboardMaps() const { return static_cast<int>(m_arrKeyboardMaps.size()); }
    // Appends a copy of map; true.
    bool AddKeyboardMap(const CConfiguredKeyboardMap& map);
    // Deletes every map; true.
    bool RemoveAllKeyboardMaps();
    // Renames the session in every map that names it; true.
    bool RenameSessionInKeyboardMap(const std::string& oldName, const std::string& newName) override;

    // The maps in the order they were added.
    const std::vector<std::unique_ptr<CConfiguredKeyboardMap>>& GetKeyboardMaps() const { return m_arrKeyboardMaps; }

    uint32_t m_nVersion = kVersion;

private:
    std::vector<std::unique_ptr<CConfiguredKeyboardMap>> m_arrKeyboardMaps;
};
