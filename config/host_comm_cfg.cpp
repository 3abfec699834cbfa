/*
 * Saves, loads, copies and creates the connection settings of a host session, one class per
 * communication kind. GetRuntimeClassByKind turns a kind number into a class and CreateByKind
 * builds an object from it, while IsTypeSupported answers the reverse question on an existing
 * object. Serialize and Copy both run the parent class's version first and then handle the class's
 * own fields. The read and write branches of each Serialize must name the same fields in the same
 * order, because the code reads them back by position.
 */
#include "config/host_comm_cfg.h"

#include "config/archive.h"
#include "config/owned_copy.h"

// The second argument is the direct base, which is why CHostCommIrma3tCfg names CHostComm3270Cfg
// and not CHostCommBaseCfg. Each schema number uses the class's own kVersion, the constant that
// Serialize also puts in the version word after a load.
KVN_IMPLEMENT_SERIAL(CHostCommBaseCfg, CObject, VERSIONABLE_SCHEMA | CHostCommBaseCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CHostCommSerialDirectCfg, CHostCommBaseCfg,
                     VERSIONABLE_SCHEMA | CHostCommSerialDirectCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CHostCommTelnetClientCfg, CHostCommBaseCfg,
                     VERSIONABLE_SCHEMA | CHostCommTelnetClientCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CHostCommTcpServerCfg, CHostCommBaseCfg,
                     VERSIONABLE_SCHEMA | CHostCommTcpServerCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CHostComm3270Cfg, CHostCommBaseCfg,
                     VERSIONABLE_SCHEMA | CHostComm3270Cfg::kVersion)
KVN_IMPLEMENT_SERIAL(CHostCommIrma3tCfg, CHostComm3270Cfg,
                     VERSIONABLE_SCHEMA | CHostCommIrma3tCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CHostCommAttachmatePciCfg, CHostCommBaseCfg,
                     VERSIONABLE_SCHEMA | CHostCommAttachmatePciCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CHostCommTn3270Cfg, CHostCommBaseCfg,
                     VERSIONABLE_SCHEMA | CHostCommTn3270Cfg::kVersion)

CHostCommBaseCfg& CHostCommBaseCfg::Copy(const CHostCommBaseCfg& other)
{
    // Runs whatever class the other object has, so a derived Copy takes over the kind even when
    // its own cast fails. The version word stays as it is in the target.
    m_eType = other.m_eType;
    return *this;
}

bool CHostCommBaseCfg::IsTypeSupported(uint32_t) const
{
    // The base serves no kind, not even HOST_COMM_NONE; each derived class names its own.
    return false;
}

// Must agree with the IsTypeSupported overrides: a kind added here needs the class returned for it
// to accept that kind too. For example, kind 7 gives CHostComm3270Cfg, whose IsTypeSupported(7) is
// true.
const CRuntimeClass* CHostCommBaseCfg::GetRuntimeClassByKind(uint32_t kind)
{
    switch (kind) {
    case HOST_COMM_SERIAL_DIRECT:
        return RuntimeClassOf<CHostCommSerialDirectCfg>();
    case HOST_COMM_TELNET_CLIENT:
        return RuntimeClassOf<CHostCommTelnetClientCfg>();
    case HOST_COMM_TCP_SERVER:
        return RuntimeClassOf<CHostCommTcpServerCfg>();
    // Two adapters share one class, so the class alone does not tell them apart; m_eType has to.
    case HOST_COMM_3270_AB:
    case HOST_COMM_ATTACHMATE_ISA:
        return RuntimeClassOf<CHostComm3270Cfg>();
    case HOST_COMM_IRMA3T:
        return RuntimeClassOf<CHostCommIrma3tCfg>();
    case HOST_COMM_ATTACHMATE_PCI:
        return RuntimeClassOf<CHostCommAttachmatePciCfg>();
    case HOST_COMM_TN3270:
        return RuntimeClassOf<CHostCommTn3270Cfg>();
    default:
        return nullptr;
    }
}

// The kind only selects the class and is not stored in the new object, so a caller that wants
// m_eType to match must set it afterwards.
std::unique_ptr<CHostCommBaseCfg> CHostCommBaseCfg::CreateByKind(uint32_t kind)
{
    const CRuntimeClass* cls = GetRuntimeClassByKind(kind);
    return cls ? kvn::CreateObjectOf<CHostCommBaseCfg>(cls) : nullptr;
}

void CHostCommBaseCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_eType;
    } else {
        ar >> m_nVersion >> m_eType;
        // The stored number is read to move past it and then replaced, so an object loaded from an
        // older record is saved again with the current version. No field is read conditionally on
        // it, so a changed layout would need a test before this line.
        m_nVersion = kVersion;
    }
}

void CHostCommSerialDirectCfg::Serialize(CArchive& ar)
{
    // The base part comes first in the record; calling it later would shift every field that
    // follows.
    CHostCommBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nSerialVersion << m_nComPort << m_nBaudRate << m_nDataBits << m_nParity
           << m_nStopBits << m_nFlowControl;
        ar.WriteFlag(m_bJournal);
    } else {
        ar >> m_nSerialVersion >> m_nComPort >> m_nBaudRate >> m_nDataBits >> m_nParity
           >> m_nStopBits >> m_nFlowControl;
        m_bJournal = ar.ReadFlag();
        // kVersion here is this class's constant, which hides the base's: the base word becomes 2
        // and this one 1.
        m_nSerialVersion = kVersion;
    }
}

void CHostCommTelnetClientCfg::Serialize(CArchive& ar)
{
    CHostCommBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nTelnetVersion << m_strHostAddress << m_nPort;
        // The flag goes through WriteFlag and not the << chain, so the read side has to call
        // ReadFlag at the same place.
        ar.WriteFlag(m_bLocalEcho);
    } else {
        ar >> m_nTelnetVersion >> m_strHostAddress >> m_nPort;
        m_bLocalEcho = ar.ReadFlag();
        m_nTelnetVersion = kVersion;
    }
}

void CHostCommTcpServerCfg::Serialize(CArchive& ar)
{
    // Leaves the archive just past the kind, where this class's own version word begins.
    CHostCommBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nTcpServerVersion << m_nPort;
    } else {
        ar >> m_nTcpServerVersion >> m_nPort;
        m_nTcpServerVersion = kVersion;
    }
}

void CHostComm3270Cfg::Serialize(CArchive& ar)
{
    CHostCommBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_n3270Version << m_strRegisterLocation << m_strMemoryAddress << m_nEabDetection;
    } else {
        // CHostCommIrma3tCfg::Serialize also runs this, so a field added here moves the start of
        // the IRMA 3t fields as well.
        ar >> m_n3270Version >> m_strRegisterLocation >> m_strMemoryAddress >> m_nEabDetection;
        m_n3270Version = kVersion;
    }
}

void CHostCommIrma3tCfg::Serialize(CArchive& ar)
{
    // Writes or reads two levels, the base part and the 3270 part, so an IRMA 3t record holds
    // three version words in all.
    CHostComm3270Cfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nIrma3tVersion << m_strMicrocodeFile;
        ar.WriteFlag(m_bQelMode);
    } else {
        ar >> m_nIrma3tVersion >> m_strMicrocodeFile;
        m_bQelMode = ar.ReadFlag();
        m_nIrma3tVersion = kVersion;
    }
}

void CHostCommAttachmatePciCfg::Serialize(CArchive& ar)
{
    CHostCommBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        // The slot comes before the EAB setting, and both are plain words, so swapping them on one
        // side only would exchange their values without any read failing.
        ar << m_nPciVersion << m_nPciSlot << m_nEabDetection;
    } else {
        ar >> m_nPciVersion >> m_nPciSlot >> m_nEabDetection;
        m_nPciVersion = kVersion;
    }
}

// The LU name and the generic flag come before the port.
void CHostCommTn3270Cfg::Serialize(CArchive& ar)
{
    CHostCommBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nTn3270Version << m_strHostName << m_strLuName;
        ar.WriteFlag(m_bGenericLu);
        // The chain is broken up because flags need their own call; the port and reserved word sit
        // between the generic flag and the last two flags.
        ar << m_nPort << m_nReserved;
        ar.WriteFlag(m_bReserved1);
        ar.WriteFlag(m_bReserved2);
    } else {
        ar >> m_nTn3270Version >> m_strHostName >> m_strLuName;
        m_bGenericLu = ar.ReadFlag();
        ar >> m_nPort >> m_nReserved;
        m_bReserved1 = ar.ReadFlag();
        m_bReserved2 = ar.ReadFlag();
        m_nTn3270Version = kVersion;
    }
}

CHostCommBaseCfg& CHostCommSerialDirectCfg::Copy(const CHostCommBaseCfg& other)
{
    CHostCommBaseCfg::Copy(other);
    // The pointer form of dynamic_cast gives null for another class, so a mismatched source leaves
    // the line settings untouched instead of throwing.
    if (const auto* o = dynamic_cast<const CHostCommSerialDirectCfg*>(&other)) {
        m_nComPort = o->m_nComPort;
        m_nBaudRate = o->m_nBaudRate;
        m_nDataBits = o->m_nDataBits;
        m_nParity = o->m_nParity;
        m_nStopBits = o->m_nStopBits;
        m_nFlowControl = o->m_nFlowControl;
        m_bJournal = o->m_bJournal;
    }
    return *this;
}

bool CHostCommSerialDirectCfg::IsTypeSupported(uint32_t kind) const
{
    return kind == HOST_COMM_SERIAL_DIRECT;
}

CHostCommBaseCfg& CHostCommTelnetClientCfg::Copy(const CHostCommBaseCfg& other)
{
    CHostCommBaseCfg::Copy(other);
    // A source of another class changes only the kind here; address, port and echo keep their
    // values.
    if (const auto* o = dynamic_cast<const CHostCommTelnetClientCfg*>(&other)) {
        m_strHostAddress = o->m_strHostAddress;
        m_nPort = o->m_nPort;
        m_bLocalEcho = o->m_bLocalEcho;
    }
    return *this;
}

bool CHostCommTelnetClientCfg::IsTypeSupported(uint32_t kind) const
{
    return kind == HOST_COMM_TELNET_CLIENT;
}

CHostCommBaseCfg& CHostCommTcpServerCfg::Copy(const CHostCommBaseCfg& other)
{
    CHostCommBaseCfg::Copy(other);
    if (const auto* o = dynamic_cast<const CHostCommTcpServerCfg*>(&other))
        m_nPort = o->m_nPort;
    return *this;
}

bool CHostCommTcpServerCfg::IsTypeSupported(uint32_t kind) const
{
    return kind == HOST_COMM_TCP_SERVER;
}

CHostCommBaseCfg& CHostComm3270Cfg::Copy(const CHostCommBaseCfg& other)
{
    CHostCommBaseCfg::Copy(other);
    // The cast also succeeds for a CHostCommIrma3tCfg source, since it derives from this class;
    // its 3270 fields are taken and its microcode file and QEL mode are left behind.
    if (const auto* o = dynamic_cast<const CHostComm3270Cfg*>(&other)) {
        m_strRegisterLocation = o->m_strRegisterLocation;
        m_strMemoryAddress = o->m_strMemoryAddress;
        m_nEabDetection = o->m_nEabDetection;
    }
    return *this;
}

bool CHostComm3270Cfg::IsTypeSupported(uint32_t kind) const
{
    return kind == HOST_COMM_3270_AB || kind == HOST_COMM_ATTACHMATE_ISA;
}

CHostCommBaseCfg& CHostCommIrma3tCfg::Copy(const CHostCommBaseCfg& other)
{
    // Handles the kind and the 3270 fields with a cast of its own, so a plain CHostComm3270Cfg
    // source still fills those, while the fields below keep their values.
    CHostComm3270Cfg::Copy(other);
    if (const auto* o = dynamic_cast<const CHostCommIrma3tCfg*>(&other)) {
        m_strMicrocodeFile = o->m_strMicrocodeFile;
        m_bQelMode = o->m_bQelMode;
    }
    return *this;
}

bool CHostCommIrma3tCfg::IsTypeSupported(uint32_t kind) const
{
    // Does not defer to the 3270 parent, so kinds 5 and 7 are refused although this class inherits
    // from the one that serves them.
    return kind == HOST_COMM_IRMA3T;
}

CHostCommBaseCfg& CHostCommAttachmatePciCfg::Copy(const CHostCommBaseCfg& other)
{
    CHostCommBaseCfg::Copy(other);
    if (const auto* o = dynamic_cast<const CHostCommAttachmatePciCfg*>(&other)) {
        m_nPciSlot = o->m_nPciSlot;
        m_nEabDetection = o->m_nEabDetection;
    }
    return *this;
}

bool CHostCommAttachmatePciCfg::IsTypeSupported(uint32_t kind) const
{
    return kind == HOST_COMM_ATTACHMATE_PCI;
}

CHostCommBaseCfg& CHostCommTn3270Cfg::Copy(const CHostCommBaseCfg& other)
{
    CHostCommBaseCfg::Copy(other);
    // A field added to this class must be listed here as well as in both branches of Serialize, or
    // a copy keeps the target's old value.
    if (const auto* o = dynamic_cast<const CHostCommTn3270Cfg*>(&other)) {
        m_strHostName = o->m_strHostName;
        m_strLuName = o->m_strLuName;
        m_bGenericLu = o->m_bGenericLu;
        m_nPort = o->m_nPort;
        m_nReserved = o->m_nReserved;
        m_bReserved1 = o->m_bReserved1;
        m_bReserved2 = o->m_bReserved2;
    }
    return *this;
}

bool CHostCommTn3270Cfg::IsTypeSupported(uint32_t kind) const
{
    return kind == HOST_COMM_TN3270;
}
