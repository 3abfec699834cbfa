#pragma once
// CSysCfg: the root of the server configuration (kvserver.dat). It holds the
// version pair, the message of the day, the server name, seven children and
// the COM-port, PCI 3270 slot and IP-port usage tables.
#include "config/archive.h"
#include "config/usage_tables.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CConfiguredHosts;
class CConfiguredSubsystems;
class CConfiguredClasses;
class CConfiguredClients;
class CConfiguredScripts;
class CStartupCfg;
class CConfiguredPeers;

class CSysCfg : public CObject, public kvn::ConfigUsageTables {
    KVN_DECLARE_SERIAL(CSysCfg)
public:
    static constexpr uint32_t kMajorVersion = 2;
    static constexpr uint32_t kMinorVersion = 5;
    static constexpr uint32_t kMaxComPort = 32;
    static constexpr uint32_t kMaxPciSlot = 16;

    // Default children; the first CSysCfg constructed while none is
    // registered becomes the process-wide one and owns the usage tables the
    // global usage functions act on.
    CSysCfg();
    virtual ~CSysCfg();
    CSysCfg(const CSysCfg&) = delete;
    CSysCfg& operator=(const CSysCfg&) = delete;

    // A minor version above 5 is refused (badSchema); a major version 1
    // record has no peers. After loading the COM and PCI tables hold at
    // least 33 and 17 entries.
    void Serialize(CArchive& ar) override;

    static CSysCfg* GetRegistered();

    // The configuration and temporary folders, each with a trailing '/',
    // from the installation's folders; false while those are not known.
    static bool SetDirectories();
    static bool SetDirectories(const std::string& configDirectory, const std::string& tempDirectory);
    static std::string GetConfigDirectory();
    static std::string GetTempDirectory();

    // Usage tables. Ports outside 0..32 and slots outside 0..16 are refused
    // (false, or 0 from a check); GetAll gives exactly 33 (17) entries.
    bool CommPortRegisterUsage(uint32_t port, uint32_t value) override;
    bool CommPortUnregisterUsage(uint32_t port) override;
    uint32_t CommPortCheckUsage(uint32_t port) const override;
    bool CommPortGetAll(std::vector<uint32_t>& usage) const override;
    bool Pci3270RegisterUsage(uint32_t slot, uint32_t value) override;
    bool Pci3270UnregisterUsage(uint32_t slot) override;
    bool Pci3270GetAll(std::vector<uint32_t>& usage) const override;
    bool IpPortRegisterUsage(uint32_t port, uint32_t value) override;
    // False when the port had no entry.
    bool IpPortUnregisterUsage(uint32_t port) override;
    uint32_t IpPortCheckUsage(uint32_t port) const override;

    uint32_t m_nMajorVersion = kMajorVersion;
    uint32_t m_nMinorVersion = kMinorVersion;
    std::string m_strMotd;
    std::string m_strServerName;
    uint32_t m_nSadTimeout = 0;

    std::unique_ptr<CConfiguredHosts> m_pConfiguredHosts;
    std::unique_ptr<CConfiguredSubsystems> m_pConfiguredSubsystems;
    std::unique_ptr<CConfiguredClasses> m_pConfiguredClasses;
    std::unique_ptr<CConfiguredClients> m_pConfiguredClients;
    std::unique_ptr<CConfiguredScripts> m_pConfiguredScripts;
    std::unique_ptr<CStartupCfg> m_pStartupCfg;
    std::unique_ptr<CConfiguredPeers> m_pConfiguredPeers;

    std::vector<uint32_t> m_arrCommPortUsage;   // indexed by COM port 0..32
    std::vector<uint32_t> m_arrPci3270Usage;    // indexed by PCI slot 0..16
    std::map<uint32_t, uint32_t> m_mapIpPortUsage;

private:
    void DeleteChildren();
    void CreateMissingChildren();
    void LoadChildren(CArchive& ar, uint32_t storedMajor);
};
