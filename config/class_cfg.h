#pragma once
// Session classes: a host session names the class it belongs to and a user
// group lists the classes its members may use. A class keeps the names of
// its sessions so that renaming a session follows into it.
#include "config/archive_object.h"

#include <cstdint>
#include <string>
#include <vector>

class CClassCfg : public CObject {
    KVN_DECLARE_SERIAL(CClassCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CClassCfg() = default;
    virtual ~CClassCfg() = default;
    CClassCfg(const CClassCfg& other) : CObject() { Copy(other); }
    CClassCfg& operator=(const CClassCfg& other) { return Copy(other); }
    CClassCfg(CClassCfg&&) = default;
    CClassCfg& operator=(CClassCfg&&) = default;

    void Serialize(CArchive& ar) override;

    // Copies the name, the description and both name lists; the reserved
    // flags stay as they are.
    virtual CClassCfg& Copy(const CClassCfg& other);
    CClassCfg& Assign(const CClassCfg& other) { return Copy(other); }
    virtual bool IsNameEqual(const std::string& name) const { return m_strName == name; }
    virtual void DumpContents() const;

    // Gives the first entry of the session list equal to the old name the new
    // name; true when one was found.
    bool RenameSession(const std::string& oldName, const std::string& newName);

    uint32_t m_nVersion = kVersion;
    std::string m_strName;
    std::string m_strDescription;
    bool m_bReserved1 = false;
    bool m_bReserved2 = false;
    std::vector<std::string> m_lstSessions;
    std::vector<std::string> m_lstSecondNames;
};

// The list of session classes; the first one constructed while none is
// registered is the process-wide one.
class CConfiguredClasses : public CObject {
    KVN_DECLARE_SERIAL(CConfiguredClasses)
public:
    static constexpr uint32_t kVersion = 1;

    CConfiguredClasses();
    virtual ~CConfiguredClasses();
    CConfiguredClasses(const CConfiguredClasses&) = delete;
    CConfiguredClasses& operator=(const CConfiguredClasses&) = delete;

    void Serialize(CArchive& ar) override;

    // The registered list, or nullptr.
    static CConfiguredClasses* GetRegistered();

    int TotalClasses() const { return static_cast<int>(m_arrClasses.size()); }
    bool GetClass(int index, CClassCfg& cls) const;
    bool AddClass(const CClassCfg& cls);
    bool RemoveClass(int index);
    int FindClassByName(const std::string& name) const;
    // Renames the session in every class; true.
    bool RenameSessionInClass(const std::string& oldName, const std::string& newName);

    uint32_t m_nVersion = kVersion;
    std::vector<CClassCfg> m_arrClasses;
};
