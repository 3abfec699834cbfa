#pragma once
// Small children of the server configuration: the start-up error responses,
// the COM ports reserved for scripts, and CKvnCfg, which keeps the
// process-wide flag telling whether the configuration being edited is the
// local server's.
#include "config/archive.h"

#include <cstdint>
#include <vector>

// What the server does when a part fails at start-up: true continues,
// false shuts down.
class CStartupCfg : public CObject {
    KVN_DECLARE_SERIAL(CStartupCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CStartupCfg() = default;
    virtual ~CStartupCfg() = default;
    CStartupCfg(const CStartupCfg& other) : CObject() { Copy(other); }
    CStartupCfg& operator=(const CStartupCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    CStartupCfg& Assign(const CStartupCfg& other) { return Copy(other); }
    // The six flags.
    virtual CStartupCfg& Copy(const CStartupCfg& other);

    uint32_t m_nVersion = kVersion;
    bool m_bServerConfig = true;
    bool m_bHostMgmt = true;
    bool m_bRexxMgmt = true;
    bool m_bTcpipComm = true;
    bool m_bSerialComm = true;
    bool m_bModemComm = true;
};

// The COM ports (1 to 32) the scripts' COM-port pool hands out.
class CConfiguredScripts : public CObject {
    KVN_DECLARE_SERIAL(CConfiguredScripts)
public:
    static constexpr uint32_t kVersion = 1;

    CConfiguredScripts();
    virtual ~CConfiguredScripts();
    CConfiguredScripts(const CConfiguredScripts&) = delete;
    CConfiguredScripts& operator=(const CConfiguredScripts&) = delete;

    void Serialize(CArchive& ar) override;

    static CConfiguredScripts* GetRegistered();

    uint32_t m_nVersion = kVersion;
    std::vector<uint32_t> m_arrComPorts;
};

class CKvnCfg : public CObject {
    KVN_DECLARE_SERIAL(CKvnCfg)
public:
    static constexpr uint32_t kVersion = 2;

    CKvnCfg();
    virtual ~CKvnCfg();
    CKvnCfg(const CKvnCfg&) = delete;
    CKvnCfg& operator=(const CKvnCfg&) = delete;

    void Serialize(CArchive& ar) override;

    static CKvnCfg* GetRegistered();

    // Stores the flag and returns it.
    static uint8_t SetLocalServerConfig(uint8_t local);
    static bool IsLocalServerConfig();

    uint32_t m_nVersion = kVersion;
};

// Forward to CKvnCfg's process-wide flag.
uint8_t SetLocalServerConfig(uint8_t local);
bool IsLocalServerConfig();
