/*
 * Keeps an ordered list of keyboard maps that it owns, and publishes the newest set through two
 * pointers: one local to this unit, which GetActive returns, and one handed to the kvn side, which
 * sends session renames. Maps enter through AddKeyboardMap, which stores a copy, or through a
 * load, which replaces the whole list. The constructor and destructor set and clear both pointers
 * together, so neither outlives its set.
 */
#include "config/keyboard_maps.h"

#include "config/archive.h"
#include "config/class_registry.h"
#include "config/compiled_keyboard_map.h"
#include "log/trace.h"

KVN_IMPLEMENT_SERIAL(CConfiguredKeyboardMaps, CObject, VERSIONABLE_SCHEMA | CConfiguredKeyboardMaps::kVersion)

namespace {

// Filled at start-up before clients connect; read-only afterwards.
CConfiguredKeyboardMaps* s_pActiveKeyboardMaps = nullptr;

} // namespace

void AddKeyboardMapClasses(CClassRegistry& registry)
{
    registry.Add(RuntimeClassOf<CMappedKey>());
    registry.Add(RuntimeClassOf<CConfiguredKeyboardMap>());
    registry.Add(RuntimeClassOf<CConfiguredKeyboardMaps>());
    registry.Add(RuntimeClassOf<CCompiledKeyboardMap>());
}

CConfiguredKeyboardMaps::CConfiguredKeyboardMaps()
{
    // Merely making a set displaces the earlier one, even if it is still empty. After A and then B
    // are made, destroying B leaves no active set; A does not come back.
    s_pActiveKeyboardMaps = this;
    kvn::SetActiveKeyboardMaps(this);
}

CConfiguredKeyboardMaps::~CConfiguredKeyboardMaps()
{
    // A set that is no longer the active one leaves the newer set in place.
    if (s_pActiveKeyboardMaps == this) {
        s_pActiveKeyboardMaps = nullptr;
        kvn::SetActiveKeyboardMaps(nullptr);
    }
    RemoveAllKeyboardMaps();
}

CConfiguredKeyboardMaps* CConfiguredKeyboardMaps::GetActive()
{
    return s_pActiveKeyboardMaps;
}

void CConfiguredKeyboardMaps::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteObjectArray(m_arrKeyboardMaps);
    } else {
        ar >> m_nVersion;
        // The assignment destroys the maps held before, so references taken through
        // GetKeyboardMaps do not survive a load.
        m_arrKeyboardMaps = ar.ReadObjectArray<CConfiguredKeyboardMap>();
        // A later store then writes the current version, whatever the record held.
        m_nVersion = kVersion;
    }
}

bool CConfiguredKeyboardMaps::AddKeyboardMap(const CConfiguredKeyboardMap& map)
{
    // The list gets an object of its own, so the caller keeps its map. Adding the same map twice
    // makes two entries.
    auto copy = std::make_unique<CConfiguredKeyboardMap>();
    copy->Copy(map);
    m_arrKeyboardMaps.push_back(std::move(copy));
    return true;
}

bool CConfiguredKeyboardMaps::RemoveAllKeyboardMaps()
{
    m_arrKeyboardMaps.clear();
    return true;
}

bool CConfiguredKeyboardMaps::RenameSessionInKeyboardMap(const std::string& oldName, const std::string& newName)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredKeyboardMaps::RenameSessionInKeyboardMap");
    KVN_LOG(LOG_STATE, "Old session name: %s New session name: %s nKeyboardMaps: %d", oldName.c_str(),
            newName.c_str(), TotalKeyboardMaps());
    if (m_arrKeyboardMaps.empty()) {
        KVN_LOG(LOG_TRACE, "No keyboard maps are defined");
        return true;
    }
    for (const auto& map : m_arrKeyboardMaps) {
        // The result decides only whether a trace line is written; the loop goes on, because
        // several maps may name the same session.
        if (map->RenameSession(oldName, newName))
            KVN_LOG(LOG_TRACE, "Session renamed from %s to %s in keyboard map %s", oldName.c_str(),
                    newName.c_str(), map->m_strName.c_str());
    }
    return true;
}
