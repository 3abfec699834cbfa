/*
 * Declares four transport classes built alike and the container that owns them. Each transport has
 * a version word, a Serialize for both directions and a virtual Copy that its copy constructor,
 * assignment and Assign all go through, so a new setting has to be added to both Serialize and
 * Copy. CConfiguredClients takes and returns transports by value, while its public members give
 * direct access to the owned objects.
 */
#pragma once
// Client transports: the TCP/IP and local named-pipe listeners, the serial
// lines and the modems on which clients may connect to the server.
#include "config/archive.h"
#include "config/serial_cfg.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The local named-pipe listener; it has no setting beyond its version.
class CClientIpcCfg : public CObject {
    KVN_DECLARE_SERIAL(CClientIpcCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CClientIpcCfg() = default;
    virtual ~CClientIpcCfg() = default;
    // The members take their default values first, so m_nVersion is kVersion whatever the source
    // holds. Inside a constructor the virtual call reaches this class's Copy and not an override.
    CClientIpcCfg(const CClientIpcCfg& other) : CObject() { Copy(other); }
    CClientIpcCfg& operator=(const CClientIpcCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    // Nothing is taken over: the version is the only field, and the target keeps its own.
    virtual CClientIpcCfg& Copy(const CClientIpcCfg&) { return *this; }
    // Not virtual itself, but it calls the virtual Copy, so an override in a derived class takes
    // effect here too.
    CClientIpcCfg& Assign(const CClientIpcCfg& other) { return Copy(other); }

    uint32_t m_nVersion = kVersion;
};

// A new object already names port 1035 but is disabled, so setting the port alone does not enable
// it.
class CClientTcpipCfg : public CObject {
    KVN_DECLARE_SERIAL(CClientTcpipCfg)
public:
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kDefaultPort = 1035;

    CClientTcpipCfg() = default;
    virtual ~CClientTcpipCfg() = default;
    CClientTcpipCfg(const CClientTcpipCfg& other) : CObject() { Copy(other); }
    CClientTcpipCfg& operator=(const CClientTcpipCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    virtual CClientTcpipCfg& Copy(const CClientTcpipCfg& other);
    CClientTcpipCfg& Assign(const CClientTcpipCfg& other) { return Copy(other); }

    // Written on storing and set back to kVersion after loading, so it does not show which version
    // the data came from.
    uint32_t m_nVersion = kVersion;
    uint32_t m_nPort = kDefaultPort;
    bool m_bEnabled = false;
    bool m_bCompression = false; // the server proposes compressed bodies
};

// A direct serial line; owns its line settings.
class CClientSerialCfg : public CObject {
    KVN_DECLARE_SERIAL(CClientSerialCfg)
public:
    static constexpr uint32_t kVersion = 1;

    // Creates the CSerialCfg at once, so the settings can be filled in directly.
    CClientSerialCfg();
    virtual ~CClientSerialCfg() = default;
    CClientSerialCfg(const CClientSerialCfg& other);
    CClientSerialCfg& operator=(const CClientSerialCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    // The other's line settings into this line's own CSerialCfg.
    virtual CClientSerialCfg& Copy(const CClientSerialCfg& other);
    CClientSerialCfg& Assign(const CClientSerialCfg& other) { return Copy(other); }

    uint32_t m_nVersion = kVersion;
    // Owned by this object alone; copying transfers values into it. Loading replaces it, so a raw
    // pointer taken earlier is no longer valid afterwards.
    std::unique_ptr<CSerialCfg> m_pSerialCfg;
};

// Holds plain values only, so a copy is complete without any allocation of a child.
class CClientModemCfg : public CObject {
    KVN_DECLARE_SERIAL(CClientModemCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CClientModemCfg() = default;
    virtual ~CClientModemCfg() = default;
    CClientModemCfg(const CClientModemCfg& other) : CObject() { Copy(other); }
    CClientModemCfg& operator=(const CClientModemCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    virtual CClientModemCfg& Copy(const CClientModemCfg& other);
    CClientModemCfg& Assign(const CClientModemCfg& other) { return Copy(other); }

    uint32_t m_nVersion = kVersion;
    std::string m_strModemName;
    // RemoveModem releases the port found here at that moment, so changing the number in a listed
    // entry changes which port is freed.
    uint32_t m_nComPort = 0;
};

// Cannot be copied: it registers itself by its address and owns its children and list entries
// through unique_ptr.
class CConfiguredClients : public CObject {
    KVN_DECLARE_SERIAL(CConfiguredClients)
public:
    static constexpr uint32_t kVersion = 1;

    CConfiguredClients();
    virtual ~CConfiguredClients();
    CConfiguredClients(const CConfiguredClients&) = delete;
    CConfiguredClients& operator=(const CConfiguredClients&) = delete;

    void Serialize(CArchive& ar) override;

    // The object stays with its owner, and its destructor withdraws the registration, so the
    // pointer must not be kept beyond that.
    static CConfiguredClients* GetRegistered();

    bool GetTcpipCfg(CClientTcpipCfg& tcpip) const;
    bool SetTcpipCfg(const CClientTcpipCfg& tcpip);

    // Adding registers no COM port; removing always frees the entry's port
    // in the COM-port usage table. Indexes outside a list are refused.
    bool AddModem(const CClientModemCfg& modem);
    bool RemoveModem(int index);
    bool GetModem(int index, CClientModemCfg& modem) const;
    // Gives the first match or -1. The position holds only until an entry is removed or the lists
    // are loaded again.
    int FindModemByName(const std::string& name) const;
    int TotalModems() const { return static_cast<int>(m_arrModems.size()); }

    bool AddSerial(const CClientSerialCfg& serial);
    bool RemoveSerial(int index);
    bool GetSerial(int index, CClientSerialCfg& serial) const;
    // Searches by the COM port in the line settings, since a serial entry has no name; -1 if no
    // entry uses it.
    int FindSerialByPort(uint32_t comPort) const;
    int TotalSerials() const { return static_cast<int>(m_arrSerials.size()); }

    bool RemoveAllModems();
    bool RemoveAllSerials();

    uint32_t m_nVersion = kVersion;
    std::unique_ptr<CClientTcpipCfg> m_pTcpipCfg;
    std::unique_ptr<CClientIpcCfg> m_pIpcCfg;
    // The entries are separate heap objects, so they keep their addresses when the list grows or
    // another entry is removed.
    std::vector<std::unique_ptr<CClientSerialCfg>> m_arrSerials;
    std::vector<std::unique_ptr<CClientModemCfg>> m_arrModems;
};
