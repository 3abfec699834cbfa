#pragma once
// Function-key macro sets (F1 to F24) and the compiler of the macro language.
//
// The language: a character other than the escape "~" stands for itself;
// "~~" is the escape itself; "~[name]" is a named key of the session type's
// macro map. Anything else after an escape is an error.
#include "config/archive_object.h"
#include "config/host_session_types.h"

#include <cstdint>
#include <string>
#include <vector>

class CMacroMap;

// One macro set: a name that protocol settings refer to, a description, the
// session type it is written for, and one macro text per function key.
class CMacroCfg : public CObject {
    KVN_DECLARE_SERIAL(CMacroCfg)
public:
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kFunctionKeys = 24;

    CMacroCfg() : m_arrMacros(kFunctionKeys) {}
    virtual ~CMacroCfg() = default;
    CMacroCfg(const CMacroCfg& other) : CObject() { Copy(other); }
    CMacroCfg& operator=(const CMacroCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    virtual CMacroCfg& Copy(const CMacroCfg& other);
    CMacroCfg& Assign(const CMacroCfg& other) { return Copy(other); }

    uint32_t m_nVersion = kVersion;
    std::string m_strName;
    std::string m_strDescription;
    uint32_t m_eSessionType = HOST_TYPE_NONE;
    std::vector<std::string> m_arrMacros;   // index 0 is F1
};

// Holder of compiled macros; only its version word is ever stored.
class CCompiledMacroCfg : public CObject {
    KVN_DECLARE_SERIAL(CCompiledMacroCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CCompiledMacroCfg() = default;
    virtual ~CCompiledMacroCfg() { RemoveAllPFKMacros(); }
    CCompiledMacroCfg(const CCompiledMacroCfg& other) : CObject() { Copy(other); }
    CCompiledMacroCfg& operator=(const CCompiledMacroCfg& other) { return Copy(other); }

    // The version word alone: compiled macros are never stored.
    void Serialize(CArchive& ar) override;

    virtual CCompiledMacroCfg& Copy(const CCompiledMacroCfg& other);
    CCompiledMacroCfg& Assign(const CCompiledMacroCfg& other) { return Copy(other); }
    bool RemoveAllPFKMacros();

    // Compiles a macro text into key values (ACP key code in the low 16
    // bits). True when the whole text is valid; the values appended before
    // and after an error are kept.
    static bool CompileMacro(const std::string& text, std::vector<uint32_t>& keys,
                             const CMacroMap& map);

    uint32_t m_nVersion = kVersion;
    std::vector<std::vector<uint32_t>> m_arrCompiled;
};
