#pragma once
// Configured host sessions and the list of them with its function-key macro
// sets. Adding and removing sessions keeps the resource usage tables up to
// date; renaming a session renames it in the session classes and keyboard
// maps as well.
#include "config/macro_cfg.h"
#include "config/protocol_cfg.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum : uint32_t {
    HOST_ACCESS_SHARED = 1,
    HOST_ACCESS_EXCLUSIVE = 2,
};

enum : uint32_t {
    SCRIPT_ACCESS_NONE = 1,
    SCRIPT_ACCESS_LIMITED = 2,
    SCRIPT_ACCESS_UNLIMITED = 3,
};

// Results of CConfiguredHosts::RenameHost.
enum : int {
    RENAME_HOST_OK = 0,
    RENAME_HOST_EXISTS = 1,
    RENAME_HOST_EMPTY = 2,
    RENAME_HOST_SAME = 3,
    RENAME_HOST_BAD_INDEX = -1,   // no session at the index
};

class CHostCfg : public CObject {
    KVN_DECLARE_SERIAL(CHostCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CHostCfg() = default;
    virtual ~CHostCfg() = default;
    CHostCfg(const CHostCfg& other) : CObject() { Copy(other); }
    CHostCfg& operator=(const CHostCfg& other) { return Copy(other); }
    CHostCfg(CHostCfg&&) = default;
    CHostCfg& operator=(CHostCfg&&) = default;

    void Serialize(CArchive& ar) override;

    // Makes this session an equal copy of the other; the protocol settings
    // are copied, never shared.
    virtual CHostCfg& Copy(const CHostCfg& other);
    CHostCfg& Assign(const CHostCfg& other) { return Copy(other); }
    virtual bool IsNameEqual(const std::string& name) const { return m_strName == name; }

    CProtocolBaseCfg* GetProtocolCfg() const { return m_pProtocolCfg.get(); }
    // The connection settings, or nullptr when there are no protocol or
    // connection settings.
    CHostCommBaseCfg* GetCommCfg() const;

    uint32_t m_nVersion = kVersion;
    std::unique_ptr<CProtocolBaseCfg> m_pProtocolCfg;
    uint32_t m_eUserAccess = HOST_ACCESS_SHARED;
    uint32_t m_eScriptAccess = SCRIPT_ACCESS_UNLIMITED;
    uint32_t m_nScriptLimit = 0;
    std::string m_strName;
    std::string m_strClass;       // empty: no class
    bool m_bEnabled = true;
};

class CConfiguredHosts : public CObject {
    KVN_DECLARE_SERIAL(CConfiguredHosts)
public:
    static constexpr uint32_t kVersion = 1;

    CConfiguredHosts();
    virtual ~CConfiguredHosts();
    CConfiguredHosts(const CConfiguredHosts&) = delete;
    CConfiguredHosts& operator=(const CConfiguredHosts&) = delete;

    // Version, sessions, macro sets. Loading replaces both lists and leaves
    // the usage tables alone (they are stored with the configuration root).
    void Serialize(CArchive& ar) override;

    // The registered list, or nullptr.
    static CConfiguredHosts* GetRegistered();

    int TotalHosts() const { return static_cast<int>(m_arrHosts.size()); }
    bool GetHost(int index, CHostCfg& host) const;
    // Inserts a copy at the index (clamped to 0..count); an enabled session
    // registers its COM port, TCP server port or PCI slot as in use.
    bool AddHost(int index, const CHostCfg& host);
    // Removes the session and releases its resource unless another enabled
    // session uses the same one.
    bool RemoveHost(int index);
    // RENAME_HOST_OK, _EXISTS, _EMPTY or _SAME.
    int RenameHost(int index, const std::string& newName);
    int RenameHostReferences(const std::string& oldName, const std::string& newName);
    int FindHostByName(const std::string& name) const;
    // The first enabled session of the type, or -1.
    int FindHostByType(uint32_t sessionType) const;

    int TotalMacros() const { return static_cast<int>(m_arrMacros.size()); }
    bool AddMacro(const CMacroCfg& macro);
    bool RemoveMacro(int index);
    bool GetMacro(int index, CMacroCfg& macro) const;
    int FindMacroByName(const std::string& name) const;
    bool RemoveAllMacros();

    uint32_t m_nVersion = kVersion;
    std::vector<CHostCfg> m_arrHosts;
    std::vector<std::unique_ptr<CMacroCfg>> m_arrMacros;

private:
    // Another enabled session than the one at `skip` holds the same resource.
    bool ResourceHeldByOther(size_t skip, const CHostCommBaseCfg& comm) const;
};
