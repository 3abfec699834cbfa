#pragma once
// CServerConnection and its four kinds: the transport of a configured server
// in kvclient.dat (local pipe, TCP/IP, direct serial line, modem).
#include "config/archive.h"
#include "config/serial_cfg.h"

#include <cstdint>
#include <memory>
#include <string>

enum : uint32_t {
    SVRCON_NONE = 0, // the base class itself
    SVRCON_IPC = 1,
    SVRCON_TCPIP = 2,
    SVRCON_SERIAL = 3,
    SVRCON_MODEM = 4,
};

class CServerConnection : public CObject {
    KVN_DECLARE_SERIAL(CServerConnection)
public:
    static constexpr uint32_t kVersion = 1;

    CServerConnection() = default;
    explicit CServerConnection(uint32_t type) : m_nConnectionType(type) {}
    virtual ~CServerConnection() = default;

    // The base part: own version, connection type.
    void Serialize(CArchive& ar) override;
    // Copies the type, and a kind's own fields when other is of this kind.
    virtual CServerConnection& Copy(const CServerConnection& other);
    CServerConnection& Assign(const CServerConnection& other) { return Copy(other); }
    uint32_t GetType() const { return m_nConnectionType; }

    uint32_t m_nBaseVersion = kVersion;
    uint32_t m_nConnectionType = SVRCON_NONE;

protected:
    CServerConnection(const CServerConnection&) = default;
};

class CSvrConIpc : public CServerConnection {
    KVN_DECLARE_SERIAL(CSvrConIpc)
public:
    CSvrConIpc() : CServerConnection(SVRCON_IPC) {}
    void Serialize(CArchive& ar) override;
    CServerConnection& Copy(const CServerConnection& other) override;

    uint32_t m_nVersion = kVersion;
};

class CSvrConTcpIp : public CServerConnection {
    KVN_DECLARE_SERIAL(CSvrConTcpIp)
public:
    static constexpr uint32_t kDefaultPort = 1035;

    CSvrConTcpIp() : CServerConnection(SVRCON_TCPIP) {}
    void Serialize(CArchive& ar) override;
    CServerConnection& Copy(const CServerConnection& other) override;

    uint32_t m_nVersion = kVersion;
    std::string m_strHost; // host name or dotted address
    uint32_t m_nPort = kDefaultPort;
};

class CSvrConSerial : public CServerConnection {
    KVN_DECLARE_SERIAL(CSvrConSerial)
public:
    CSvrConSerial();
    void Serialize(CArchive& ar) override;
    CServerConnection& Copy(const CServerConnection& other) override;

    uint32_t m_nVersion = kVersion;
    std::unique_ptr<CSerialCfg> m_pSerialCfg; // always present
};

class CSvrConModem : public CServerConnection {
    KVN_DECLARE_SERIAL(CSvrConModem)
public:
    CSvrConModem() : CServerConnection(SVRCON_MODEM) {}
    void Serialize(CArchive& ar) override;
    CServerConnection& Copy(const CServerConnection& other) override;

    uint32_t m_nVersion = kVersion;
    std::string m_strModemName;
    std::string m_strPhoneNumber;
};

// A new default connection of the class of other (null for null).
std::unique_ptr<CServerConnection> NewConnectionLike(const CServerConnection* other);
