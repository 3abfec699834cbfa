#pragma once
// Connection settings of a host session: how the server reaches the host.
// One class per communication kind; the base holds the kind itself. Every
// record starts with the base's version word and kind, then the class's own
// version word and fields.
#include "config/archive_object.h"
#include "config/host_session_types.h"

#include <cstdint>
#include <memory>
#include <string>

class CHostCommBaseCfg : public CObject {
    KVN_DECLARE_SERIAL(CHostCommBaseCfg)
public:
    static constexpr uint32_t kVersion = 2;

    CHostCommBaseCfg() = default;
    virtual ~CHostCommBaseCfg() = default;
    CHostCommBaseCfg(const CHostCommBaseCfg&) = delete;
    CHostCommBaseCfg& operator=(const CHostCommBaseCfg&) = delete;

    void Serialize(CArchive& ar) override;
    // Copies the kind and, when the other object is of this class, every
    // field after the version words.
    virtual CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other);
    CHostCommBaseCfg& Assign(const CHostCommBaseCfg& other) { return Copy(other); }
    // True when this class serves the communication kind.
    virtual bool IsTypeSupported(uint32_t kind) const;

    // The class that serves the kind, or nullptr for kind 1 and any kind
    // outside 2 to 9.
    static const CRuntimeClass* GetRuntimeClassByKind(uint32_t kind);
    // A new object of that class (its kind still 1), or nullptr.
    static std::unique_ptr<CHostCommBaseCfg> CreateByKind(uint32_t kind);

    uint32_t m_nVersion = kVersion;
    uint32_t m_eType = HOST_COMM_NONE;
};

// Kind 2: a direct serial line.
class CHostCommSerialDirectCfg : public CHostCommBaseCfg {
    KVN_DECLARE_SERIAL(CHostCommSerialDirectCfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other) override;
    bool IsTypeSupported(uint32_t kind) const override;

    uint32_t m_nSerialVersion = kVersion;
    uint32_t m_nComPort = 0;        // 1 to 32
    uint32_t m_nBaudRate = 38400;
    uint32_t m_nDataBits = 8;
    uint32_t m_nParity = 1;         // 1 none, 2 even, 3 odd, 4 mark, 5 space
    uint32_t m_nStopBits = 1;
    uint32_t m_nFlowControl = 1;    // 1 none, 2 RTS/CTS, 3 XON/XOFF
    bool m_bJournal = false;
};

// Kind 3: a telnet connection to a host.
class CHostCommTelnetClientCfg : public CHostCommBaseCfg {
    KVN_DECLARE_SERIAL(CHostCommTelnetClientCfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other) override;
    bool IsTypeSupported(uint32_t kind) const override;

    uint32_t m_nTelnetVersion = kVersion;
    std::string m_strHostAddress;
    uint32_t m_nPort = 0;
    bool m_bLocalEcho = false;
};

// Kind 4: a TCP port on which the server accepts the host side.
class CHostCommTcpServerCfg : public CHostCommBaseCfg {
    KVN_DECLARE_SERIAL(CHostCommTcpServerCfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other) override;
    bool IsTypeSupported(uint32_t kind) const override;

    uint32_t m_nTcpServerVersion = kVersion;
    uint32_t m_nPort = 0;
};

// Kinds 5 and 7: the ISA 3270 adapters.
class CHostComm3270Cfg : public CHostCommBaseCfg {
    KVN_DECLARE_SERIAL(CHostComm3270Cfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other) override;
    bool IsTypeSupported(uint32_t kind) const override;

    uint32_t m_n3270Version = kVersion;
    std::string m_strRegisterLocation;
    std::string m_strMemoryAddress;
    uint32_t m_nEabDetection = 2;   // 1 none, 2 never, 3 automatic
};

// Kind 6: the IRMA 3t convertible adapter; its record follows the 3270 one.
class CHostCommIrma3tCfg : public CHostComm3270Cfg {
    KVN_DECLARE_SERIAL(CHostCommIrma3tCfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other) override;
    bool IsTypeSupported(uint32_t kind) const override;

    uint32_t m_nIrma3tVersion = kVersion;
    std::string m_strMicrocodeFile;
    bool m_bQelMode = false;
};

// Kind 8: the Attachmate IRMA 3270 PCI adapter.
class CHostCommAttachmatePciCfg : public CHostCommBaseCfg {
    KVN_DECLARE_SERIAL(CHostCommAttachmatePciCfg)
public:
    static constexpr uint32_t kVersion = 1;

    void Serialize(CArchive& ar) override;
    CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other) override;
    bool IsTypeSupported(uint32_t kind) const override;

    uint32_t m_nPciVersion = kVersion;
    uint32_t m_nPciSlot = 0;        // 1 to 16
    uint32_t m_nEabDetection = 3;   // 1 none, 2 never, 3 automatic
};

// Kind 9: a TN3270 or TN3270E connection.
class CHostCommTn3270Cfg : public CHostCommBaseCfg {
    KVN_DECLARE_SERIAL(CHostCommTn3270Cfg)
public:
    static constexpr uint32_t kVersion = 2;

    void Serialize(CArchive& ar) override;
    CHostCommBaseCfg& Copy(const CHostCommBaseCfg& other) override;
    bool IsTypeSupported(uint32_t kind) const override;

    uint32_t m_nTn3270Version = kVersion;
    std::string m_strHostName;
    std::string m_strLuName;
    bool m_bGenericLu = false;
    uint32_t m_nPort = 23;
    uint32_t m_nReserved = 3;       // stored and copied; the model comes from the protocol
    bool m_bReserved1 = false;
    bool m_bReserved2 = false;
};
