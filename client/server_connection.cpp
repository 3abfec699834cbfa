/*
 * Saves, loads, copies and creates the kinds of server connection. Each derived Serialize and Copy
 * runs the base version first and then handles its own fields, so a record holds the base part
 * followed by the kind's part. Copy takes any kind as its source and uses a cast to find out
 * whether the kind's own fields can be taken over. NewConnectionLike makes an empty object of the
 * same class, which Copy can then fill.
 */
#include "client/server_connection.h"

#include "config/config_util.h"

KVN_IMPLEMENT_SERIAL(CServerConnection, CObject, VERSIONABLE_SCHEMA | CServerConnection::kVersion)
KVN_IMPLEMENT_SERIAL(CSvrConIpc, CServerConnection, VERSIONABLE_SCHEMA | CServerConnection::kVersion)
KVN_IMPLEMENT_SERIAL(CSvrConTcpIp, CServerConnection, VERSIONABLE_SCHEMA | CServerConnection::kVersion)
KVN_IMPLEMENT_SERIAL(CSvrConSerial, CServerConnection, VERSIONABLE_SCHEMA | CServerConnection::kVersion)
KVN_IMPLEMENT_SERIAL(CSvrConModem, CServerConnection, VERSIONABLE_SCHEMA | CServerConnection::kVersion)

void CServerConnection::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nBaseVersion << m_nConnectionType;
    } else {
        // The stored type is read but the kind decides what this is: a
        // record whose type disagrees with its class keeps its class's type.
        uint32_t type = 0;
        ar >> m_nBaseVersion >> type;
        // The number read is replaced so that the next save states the layout it really writes.
        m_nBaseVersion = kVersion;
        if (GetRuntimeClass() == RuntimeClassOf<CServerConnection>())
            m_nConnectionType = type;
    }
}

CServerConnection& CServerConnection::Copy(const CServerConnection& other)
{
    m_nConnectionType = other.m_nConnectionType;
    return *this;
}

void CSvrConIpc::Serialize(CArchive& ar)
{
    CServerConnection::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nVersion;
    } else {
        ar >> m_nVersion;
        m_nVersion = kVersion;
    }
}

CServerConnection& CSvrConIpc::Copy(const CServerConnection& other)
{
    return CServerConnection::Copy(other);
}

void CSvrConTcpIp::Serialize(CArchive& ar)
{
    // The base values come first in the record, when storing and when loading; moving this call
    // would shift every later value.
    CServerConnection::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strHost << m_nPort;
    } else {
        ar >> m_nVersion >> m_strHost >> m_nPort;
        m_nVersion = kVersion;
    }
}

CServerConnection& CSvrConTcpIp::Copy(const CServerConnection& other)
{
    CServerConnection::Copy(other);
    // For a source of another kind the cast gives null, and host and port keep their values.
    if (const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(&other)) {
        m_strHost = tcpip->m_strHost;
        m_nPort = tcpip->m_nPort;
    }
    return *this;
}

CSvrConSerial::CSvrConSerial() : CServerConnection(SVRCON_SERIAL), m_pSerialCfg(std::make_unique<CSerialCfg>()) {}

void CSvrConSerial::Serialize(CArchive& ar)
{
    CServerConnection::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteObject(m_pSerialCfg.get());
        return;
    }
    ar >> m_nVersion;
    // The loaded child replaces the one made by the constructor, which the unique_ptr frees.
    m_pSerialCfg = kvn::ReadOwnedChild<CSerialCfg>(ar, "CSvrConSerial");
    m_nVersion = kVersion;
}

CServerConnection& CSvrConSerial::Copy(const CServerConnection& other)
{
    CServerConnection::Copy(other);
    // Copying onto itself is skipped here, so the settings are never assigned from themselves.
    if (const auto* serial = dynamic_cast<const CSvrConSerial*>(&other); serial && serial != this) {
        // The settings are copied by value into this object's own child, so two connections never
        // share one. A source without settings leaves the present ones as they are.
        if (!m_pSerialCfg)
            m_pSerialCfg = std::make_unique<CSerialCfg>();
        if (serial->m_pSerialCfg)
            m_pSerialCfg->Assign(*serial->m_pSerialCfg);
    }
    return *this;
}

void CSvrConModem::Serialize(CArchive& ar)
{
    CServerConnection::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strModemName << m_strPhoneNumber;
    } else {
        ar >> m_nVersion >> m_strModemName >> m_strPhoneNumber;
        m_nVersion = kVersion;
    }
}

CServerConnection& CSvrConModem::Copy(const CServerConnection& other)
{
    CServerConnection::Copy(other);
    if (const auto* modem = dynamic_cast<const CSvrConModem*>(&other)) {
        m_strModemName = modem->m_strModemName;
        m_strPhoneNumber = modem->m_strPhoneNumber;
    }
    return *this;
}

std::unique_ptr<CServerConnection> NewConnectionLike(const CServerConnection* other)
{
    if (!other)
        return nullptr;
    // The runtime class gives the real kind behind the base pointer; no field values are carried
    // over.
    std::unique_ptr<CObject> object = other->GetRuntimeClass()->CreateObject();
    auto* connection = dynamic_cast<CServerConnection*>(object.get());
    if (!connection)
        return nullptr;
    // Ownership is given up only after the cast has succeeded; on the null return above, the first
    // pointer still frees the object.
    object.release();
    return std::unique_ptr<CServerConnection>(connection);
}
