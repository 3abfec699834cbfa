/*
 * Turns macro key names into 16-bit ACP key codes. A concrete map supplies a zero-terminated table
 * of id and code pairs and, if it wants sub-maps, a null-terminated list of their classes. Init
 * turns these into a name index, an ordered name list and ready sub-maps. Lookups read only what
 * Init built, and Create does not call it, so the caller must run Init before asking for names.
 */
#include "config/macro_map.h"

#include "config/host_session_types.h"
#include "config/owned_copy.h"

KVN_IMPLEMENT_DYNCREATE(CMacroMap, CObject)
KVN_IMPLEMENT_DYNCREATE(CMacroMapCommon, CMacroMap)
KVN_IMPLEMENT_DYNCREATE(CMacroMapTandem, CMacroMap)

namespace kvn {
namespace {

struct MacroString {
    uint32_t id;
    const char* text;
};

// The string-table texts of the macro language: the 33 common key names
// (63338 to 63370), the escape characters (63371 to 63373) and the Tandem
// key names (63374 to 63376).
constexpr MacroString kMacroStrings[] = {
    {63338, "NUL"}, {63339, "SOH"}, {63340, "STX"}, {63341, "ETX"},
    {63342, "EOT"}, {63343, "ENQ"}, {63344, "ACK"}, {63345, "BEL"},
    {63346, "BS"}, {63347, "HT"}, {63348, "LF (10)"}, {63349, "VT"},
    {63350, "LF (12)"}, {63351, "CR"}, {63352, "SO"}, {63353, "SI"},
    {63354, "DLE"}, {63355, "DC1"}, {63356, "DC2"}, {63357, "DC3"},
    {63358, "DC4"}, {63359, "NAK"}, {63360, "SYN"}, {63361, "ETB"},
    {63362, "CAN"}, {63363, "EM"}, {63364, "SUB"}, {63365, "ESC"},
    {63366, "FS"}, {63367, "GS"}, {63368, "RS"}, {63369, "US"},
    {63370, "DEL"},
    {IDS_MACRO_ESCAPE, "~"}, {IDS_MACRO_NAME_START, "["}, {IDS_MACRO_NAME_END, "]"},
    {63374, "Current Page"}, {63375, "Cursor Position"}, {63376, "Turnaround"},
};

// Ids 63338 + n carry code 0xE300 + n: the control character's value for the
// first 32 names, 0xE320 for "DEL".
constexpr auto MakeCommonPairs()
{
    struct Table {
        MacroIdAcpPair pairs[34];
    } t{};
    // For n = 27 this gives {63365, 0xE31B}, the pair of "ESC"; the last round, n = 32, gives
    // {63370, 0xE320}.
    for (uint32_t n = 0; n < 33; ++n)
        t.pairs[n] = {63338 + n, 0xE300 + n};
    // Init has no element count and stops at this pair; without it the walk would leave the array.
    t.pairs[33] = {0, 0};
    return t;
}

constexpr auto kCommonPairs = MakeCommonPairs();

constexpr MacroIdAcpPair kTandemPairs[] = {
    {63374, 0xE380}, {63375, 0xE381}, {63376, 0xE382}, {0, 0},
};

} // namespace

const char* LoadMacroString(uint32_t id)
{
    for (const auto& s : kMacroStrings) {
        if (s.id == id)
            return s.text;
    }
    return nullptr;
}

} // namespace kvn

std::unique_ptr<CMacroMap> CMacroMap::Create(uint32_t sessionType)
{
    if (sessionType == HOST_TYPE_TANDEM_6530)
        return std::make_unique<CMacroMapTandem>();
    return nullptr;
}

bool CMacroMap::Init()
{
    const kvn::MacroIdAcpPair* pairs = GetIdsAcpPairs();
    if (!pairs)
        return false;
    m_keyNames.clear();
    m_names.clear();
    // Either zero ends the walk, so a pair with a zero code would hide the pairs after it.
    for (const kvn::MacroIdAcpPair* p = pairs; p->nId != 0 && p->nAcp != 0; ++p) {
        const char* text = kvn::LoadMacroString(p->nId);
        std::string name = text ? text : "";
        // The index must be filled first, because the next line moves the name away.
        m_names[name] = p->nAcp;
        m_keyNames.push_back(std::move(name));
    }
    if (const CRuntimeClass* const* classes = GetMapClassSet()) {
        m_subMaps.clear();
        for (const CRuntimeClass* const* cls = classes; *cls; ++cls) {
            std::unique_ptr<CMacroMap> sub = kvn::CreateObjectOf<CMacroMap>(*cls);
            if (!sub)
                continue;
            // A sub-map builds its own sub-maps in the same way, so class sets must never form a
            // cycle.
            sub->Init();
            m_subMaps.push_back(std::move(sub));
        }
    }
    return true;
}

bool CMacroMap::StringToAcp(const std::string& name, uint16_t& acp) const
{
    auto it = m_names.find(name);
    if (it != m_names.end()) {
        acp = static_cast<uint16_t>(it->second);
        return true;
    }
    // The map's own names win over equal names below. "ESC" on a Tandem map misses the three own
    // names and is found in the common sub-map as 0xE31B. On a miss acp keeps its old value.
    for (const auto& sub : m_subMaps) {
        if (sub->StringToAcp(name, acp))
            return true;
    }
    return false;
}

bool CMacroMap::GetMacroStrings(std::vector<std::string>& names) const
{
    names = m_keyNames;
    return true;
}

const kvn::MacroIdAcpPair* CMacroMapCommon::GetIdsAcpPairs() const
{
    return kvn::kCommonPairs.pairs;
}

const kvn::MacroIdAcpPair* CMacroMapTandem::GetIdsAcpPairs() const
{
    return kvn::kTandemPairs;
}

const CRuntimeClass* const* CMacroMapTandem::GetMapClassSet() const
{
    // The array is static because the caller walks it after this method has returned.
    static const CRuntimeClass* const classes[] = {RuntimeClassOf<CMacroMapCommon>(), nullptr};
    return classes;
}
