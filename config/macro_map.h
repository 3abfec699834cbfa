#pragma once
// Macro maps: the key names a function-key macro may use for a session type,
// each with its 16-bit ACP key code. A map accepts its own names and those of
// its sub-maps; maps are built when needed and never stored.
#include "config/archive_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CMacroMap;

namespace kvn {

// One pair of a map's name table: the string-table id of a key name and its
// ACP key code. A table ends with a pair of zeros.
struct MacroIdAcpPair {
    uint32_t nId;
    uint32_t nAcp;
};

// String-table ids of the macro language's escape characters.
enum : uint32_t {
    IDS_MACRO_ESCAPE = 63371,
    IDS_MACRO_NAME_START = 63372,
    IDS_MACRO_NAME_END = 63373,
};

// The text of a macro string-table id (key names and escape characters);
// nullptr for an id the table lacks.
const char* LoadMacroString(uint32_t id);

} // namespace kvn

class CMacroMap : public CObject {
    KVN_DECLARE_DYNCREATE(CMacroMap)
public:
    CMacroMap() = default;
    virtual ~CMacroMap() = default;
    CMacroMap(const CMacroMap&) = delete;
    CMacroMap& operator=(const CMacroMap&) = delete;

    // The map a macro of this session type is checked against: a Tandem map
    // for the Tandem 6530 type, none for every other type (the caller then
    // takes a CMacroMapCommon).
    static std::unique_ptr<CMacroMap> Create(uint32_t sessionType);

    // Builds the name table, the key-name list and the sub-maps. False when
    // the map has no name table.
    bool Init();
    // Looks a key name up (exact, case-sensitive), then in the sub-maps.
    bool StringToAcp(const std::string& name, uint16_t& acp) const;
    // The map's own key names in table order (not the sub-maps' names).
    bool GetMacroStrings(std::vector<std::string>& names) const;

    // The name table, ending with {0, 0}; nullptr when the map has none.
    virtual const kvn::MacroIdAcpPair* GetIdsAcpPairs() const { return nullptr; }
    // The classes of the sub-maps, ending with nullptr; nullptr when none.
    virtual const CRuntimeClass* const* GetMapClassSet() const { return nullptr; }

    uint32_t m_nVersion = 1;

private:
    std::vector<std::unique_ptr<CMacroMap>> m_subMaps;
    std::unordered_map<std::string, uint32_t> m_names;
    std::vector<std::string> m_keyNames;
};

// The 33 control-character names ("NUL" to "US" and "DEL").
class CMacroMapCommon : public CMacroMap {
    KVN_DECLARE_DYNCREATE(CMacroMapCommon)
public:
    const kvn::MacroIdAcpPair* GetIdsAcpPairs() const override;

    uint32_t m_nCommonVersion = 1;
};

// The three Tandem 6530 names, with the common names as its sub-map.
class CMacroMapTandem : public CMacroMap {
    KVN_DECLARE_DYNCREATE(CMacroMapTandem)
public:
    const kvn::MacroIdAcpPair* GetIdsAcpPairs() const override;
    const CRuntimeClass* const* GetMapClassSet() const override;

    uint32_t m_nTandemVersion = 1;
};

