/*
 * Stores the client transports and manages the process-wide set of them. CConfiguredClients owns
 * one TCP/IP and one named-pipe configuration plus lists of serial lines and modems; callers pass
 * objects in and get values back through Copy, so they do not share entries with the lists. Its
 * Serialize writes the two single children first and then the serial and modem lists, and loading
 * follows the same order. RemoveModem and RemoveSerial also release the COM port of the entry in
 * the usage table.
 */
#include "config/client_cfg.h"

#include "config/config_util.h"
#include "config/usage_tables.h"
#include "log/log_escape.h"
#include "log/trace.h"

KVN_IMPLEMENT_SERIAL(CClientIpcCfg, CObject, VERSIONABLE_SCHEMA | CClientIpcCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CClientTcpipCfg, CObject, VERSIONABLE_SCHEMA | CClientTcpipCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CClientSerialCfg, CObject, VERSIONABLE_SCHEMA | CClientSerialCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CClientModemCfg, CObject, VERSIONABLE_SCHEMA | CClientModemCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CConfiguredClients, CObject, VERSIONABLE_SCHEMA | CConfiguredClients::kVersion)

using kvn::ReadOwnedChild;
using kvn::ValidIndex;
using ClientsRegistration = kvn::ProcessWide<CConfiguredClients>;

void CClientIpcCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
    } else {
        ar >> m_nVersion;
        // Later stores write the current version, whatever version was read.
        m_nVersion = kVersion;
    }
}

void CClientTcpipCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_nPort;
        ar.WriteFlag(m_bEnabled);
        ar.WriteFlag(m_bCompression);
    } else {
        // The order has to match the storing branch: version, port, enabled, compression.
        ar >> m_nVersion >> m_nPort;
        m_bEnabled = ar.ReadFlag();
        m_bCompression = ar.ReadFlag();
        m_nVersion = kVersion;
    }
}

// Takes the settings and leaves m_nVersion as it is. Copying an object onto itself changes
// nothing.
CClientTcpipCfg& CClientTcpipCfg::Copy(const CClientTcpipCfg& other)
{
    m_nPort = other.m_nPort;
    m_bEnabled = other.m_bEnabled;
    m_bCompression = other.m_bCompression;
    return *this;
}

// ---------------------------------------------------------------------------

CClientSerialCfg::CClientSerialCfg() : m_pSerialCfg(std::make_unique<CSerialCfg>()) {}

// The new object gets a CSerialCfg of its own, which Copy then fills, so the two objects can
// change their line settings independently.
CClientSerialCfg::CClientSerialCfg(const CClientSerialCfg& other)
    : CObject(), m_pSerialCfg(std::make_unique<CSerialCfg>())
{
    Copy(other);
}

void CClientSerialCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteObject(m_pSerialCfg.get());
        return;
    }
    ar >> m_nVersion;
    // The old settings are released before the read, so if the read throws, m_pSerialCfg stays
    // null rather than keeping the previous values.
    m_pSerialCfg.reset();
    m_pSerialCfg = ReadOwnedChild<CSerialCfg>(ar, "CClientSerialCfg");
    m_nVersion = kVersion;
}

CClientSerialCfg& CClientSerialCfg::Copy(const CClientSerialCfg& other)
{
    if (this == &other)
        return *this;
    // Creates the target's settings if it has none, as can be the case after an interrupted load.
    if (!m_pSerialCfg)
        m_pSerialCfg = std::make_unique<CSerialCfg>();
    // A source without settings leaves the target's values unchanged.
    if (other.m_pSerialCfg)
        m_pSerialCfg->Assign(*other.m_pSerialCfg);
    return *this;
}

// ---------------------------------------------------------------------------

void CClientModemCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strModemName << m_nComPort;
    } else {
        ar >> m_nVersion >> m_strModemName >> m_nComPort;
        m_nVersion = kVersion;
    }
}

CClientModemCfg& CClientModemCfg::Copy(const CClientModemCfg& other)
{
    m_strModemName = other.m_strModemName;
    m_nComPort = other.m_nComPort;
    return *this;
}

// ---------------------------------------------------------------------------

CConfiguredClients::CConfiguredClients()
    : m_pTcpipCfg(std::make_unique<CClientTcpipCfg>()), m_pIpcCfg(std::make_unique<CClientIpcCfg>())
{
    // Runs after both child configurations have been created, so the object is registered with
    // them in place.
    ClientsRegistration::Register(this);
}

CConfiguredClients::~CConfiguredClients()
{
    // The registration is withdrawn first, while the children and lists still exist.
    ClientsRegistration::Unregister(this);
    RemoveAllModems();
    RemoveAllSerials();
}

CConfiguredClients* CConfiguredClients::GetRegistered()
{
    return ClientsRegistration::Get();
}

void CConfiguredClients::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteObject(m_pTcpipCfg.get());
        ar.WriteObject(m_pIpcCfg.get());
        ar.WriteObjectArray(m_arrSerials);
        ar.WriteObjectArray(m_arrModems);
        return;
    }
    ar >> m_nVersion;
    // Both old children go before either new one is read, so a read that throws does not leave an
    // old one beside a new one. The lists are handled separately, each being cleared just before
    // its own read.
    m_pTcpipCfg.reset();
    m_pIpcCfg.reset();
    m_pTcpipCfg = ReadOwnedChild<CClientTcpipCfg>(ar, "CConfiguredClients");
    m_pIpcCfg = ReadOwnedChild<CClientIpcCfg>(ar, "CConfiguredClients");
    RemoveAllSerials();
    m_arrSerials = ar.ReadObjectArray<CClientSerialCfg>();
    RemoveAllModems();
    m_arrModems = ar.ReadObjectArray<CClientModemCfg>();
    m_nVersion = kVersion;
}

bool CConfiguredClients::GetTcpipCfg(CClientTcpipCfg& tcpip) const
{
    tcpip.Assign(*m_pTcpipCfg);
    return true;
}

bool CConfiguredClients::SetTcpipCfg(const CClientTcpipCfg& tcpip)
{
    // Changes the owned object in place, so a pointer to it stays valid; only loading replaces the
    // object itself.
    m_pTcpipCfg->Assign(tcpip);
    return true;
}

bool CConfiguredClients::AddModem(const CClientModemCfg& modem)
{
    // The list keeps its own copy, and later changes to the caller's modem do not reach it. Equal
    // names are accepted.
    m_arrModems.push_back(std::make_unique<CClientModemCfg>(modem));
    return true;
}

bool CConfiguredClients::RemoveModem(int index)
{
    if (!ValidIndex(index, m_arrModems))
        return false;
    ::CommPortUnregisterUsage(m_arrModems[index]->m_nComPort);
    // The port has to be released before this step, since erasing destroys the entry that holds
    // its number. Entries behind it move down by one.
    m_arrModems.erase(m_arrModems.begin() + index);
    return true;
}

bool CConfiguredClients::GetModem(int index, CClientModemCfg& modem) const
{
    if (!ValidIndex(index, m_arrModems))
        return false;
    // Reached only for a valid index; otherwise the caller's object keeps its contents.
    modem.Assign(*m_arrModems[index]);
    return true;
}

int CConfiguredClients::FindModemByName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredClients::FindModemByName");
    for (size_t i = 0; i < m_arrModems.size(); ++i) {
        // The match is exact, and with equal names the lowest position is returned.
        if (m_arrModems[i]->m_strModemName == name)
            return static_cast<int>(i);
    }
    // Only the logged text is escaped; the search above uses the name as given.
    KVN_LOG(LOG_TRACE, "Modem %s not found in Modem list.", kvn::EscapeForLog(name).c_str());
    return -1;
}

bool CConfiguredClients::AddSerial(const CClientSerialCfg& serial)
{
    m_arrSerials.push_back(std::make_unique<CClientSerialCfg>(serial));
    return true;
}

bool CConfiguredClients::RemoveSerial(int index)
{
    if (!ValidIndex(index, m_arrSerials))
        return false;
    ::CommPortUnregisterUsage(m_arrSerials[index]->m_pSerialCfg->m_nComPort);
    // As with modems, the entry must still exist when its port number is read, so the erase comes
    // last.
    m_arrSerials.erase(m_arrSerials.begin() + index);
    return true;
}

bool CConfiguredClients::GetSerial(int index, CClientSerialCfg& serial) const
{
    if (!ValidIndex(index, m_arrSerials))
        return false;
    // Copies the values into the caller's own CSerialCfg; the one in the list is not shared.
    serial.Assign(*m_arrSerials[index]);
    return true;
}

int CConfiguredClients::FindSerialByPort(uint32_t comPort) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredClients::FindSerialByPort");
    for (size_t i = 0; i < m_arrSerials.size(); ++i) {
        // Every entry must have its CSerialCfg here; both constructors of CClientSerialCfg create
        // one.
        if (m_arrSerials[i]->m_pSerialCfg->m_nComPort == comPort)
            return static_cast<int>(i);
    }
    KVN_LOG(LOG_TRACE, "Serial port %i not found in Serial list.", static_cast<int>(comPort));
    return -1;
}

bool CConfiguredClients::RemoveAllModems()
{
    // Destroys the entries without the usage-table call that RemoveModem makes. The destructor and
    // loading come through here.
    m_arrModems.clear();
    return true;
}

bool CConfiguredClients::RemoveAllSerials()
{
    // Like RemoveAllModems, this drops the entries and leaves the usage table as it is.
    m_arrSerials.clear();
    return true;
}
