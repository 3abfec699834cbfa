/*
 * Archives macro sets as text and turns a macro text into key values on request. CompileMacro
 * touches no member: it makes one pass from left to right, looks names up in the caller's macro
 * map and fills the caller's vector. Compiled keys are left out of the archive, so they have to be
 * compiled again from the texts after a load.
 */
#include "config/macro_cfg.h"

#include "config/archive.h"
#include "config/macro_map.h"

KVN_IMPLEMENT_SERIAL(CMacroCfg, CObject, VERSIONABLE_SCHEMA | CMacroCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CCompiledMacroCfg, CObject, VERSIONABLE_SCHEMA | CCompiledMacroCfg::kVersion)

void CMacroCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strName << m_strDescription << m_eSessionType;
        ar.WriteStrings(m_arrMacros);
    } else {
        ar >> m_nVersion >> m_strName >> m_strDescription >> m_eSessionType;
        // The array takes the length that was read, which need not be kFunctionKeys.
        m_arrMacros = ar.ReadStrings();
        m_nVersion = kVersion;
    }
}

void CCompiledMacroCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
    } else {
        ar >> m_nVersion;
        m_nVersion = kVersion;
    }
}

CMacroCfg& CMacroCfg::Copy(const CMacroCfg& other)
{
    if (this == &other)
        return *this;
    m_strName = other.m_strName;
    m_strDescription = other.m_strDescription;
    m_eSessionType = other.m_eSessionType;
    m_arrMacros = other.m_arrMacros;
    return *this;
}

CCompiledMacroCfg& CCompiledMacroCfg::Copy(const CCompiledMacroCfg& other)
{
    // Without this test, copying an object to itself would clear the macros before they could be
    // copied.
    if (this == &other)
        return *this;
    RemoveAllPFKMacros();
    m_arrCompiled = other.m_arrCompiled;
    return *this;
}

bool CCompiledMacroCfg::RemoveAllPFKMacros()
{
    m_arrCompiled.clear();
    return true;
}

bool CCompiledMacroCfg::CompileMacro(const std::string& text, std::vector<uint32_t>& keys,
                                     const CMacroMap& map)
{
    const char escape = kvn::LoadMacroString(kvn::IDS_MACRO_ESCAPE)[0];
    const char nameStart = kvn::LoadMacroString(kvn::IDS_MACRO_NAME_START)[0];
    const char nameEnd = kvn::LoadMacroString(kvn::IDS_MACRO_NAME_END)[0];

    keys.clear();
    bool valid = true;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c != escape) {
            // The cast stops sign extension where char is signed: the byte 0xE9 gives 0xE9, not
            // 0xFFFFFFE9.
            keys.push_back(static_cast<uint8_t>(c));
            ++i;
            continue;
        }
        if (i + 1 >= n)
            return false;   // a lone escape at the end
        const char next = text[i + 1];
        if (next == escape) {
            keys.push_back(static_cast<uint8_t>(escape));
            i += 2;
        } else if (next == nameStart) {
            // The first end mark closes the name, so a name cannot contain one. For "~[CR]x" the
            // search starts at 2 and finds 4, the name is the two characters between, and the scan
            // resumes at 5 with "x".
            const size_t end = text.find(nameEnd, i + 2);
            if (end == std::string::npos)
                return false;   // a name that never ends
            const std::string name = text.substr(i + 2, end - (i + 2));
            uint16_t acp = 0;
            if (!name.empty() && map.StringToAcp(name, acp))
                keys.push_back(acp);
            else
                valid = false;
            i = end + 1;
        } else {
            valid = false;   // an unknown escape; both characters are passed over
            i += 2;
        }
    }
    return valid;
}
