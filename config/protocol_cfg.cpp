/*
 * Stores, loads and copies the protocol settings of a session, and replaces its owned connection
 * settings when the connection kind changes. Subclass versions of Serialize and Copy run the base
 * method first and then handle their own fields, so a stored object holds the base part followed
 * by the subclass part. Every class answers IsTypeSupported from one shared table, using its own
 * protocol constant.
 */
#include "config/protocol_cfg.h"

#include "config/archive.h"
#include "config/owned_copy.h"

KVN_IMPLEMENT_SERIAL(CProtocolBaseCfg, CObject, VERSIONABLE_SCHEMA | CProtocolBaseCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CProtocol3270Cfg, CProtocolBaseCfg,
                     VERSIONABLE_SCHEMA | CProtocol3270Cfg::kVersion)
KVN_IMPLEMENT_SERIAL(CProtocolTN3270Cfg, CProtocolBaseCfg,
                     VERSIONABLE_SCHEMA | CProtocolTN3270Cfg::kVersion)
KVN_IMPLEMENT_SERIAL(CProtocolVtCfg, CProtocolBaseCfg, VERSIONABLE_SCHEMA | CProtocolVtCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CProtocolMsgColCfg, CProtocolBaseCfg,
                     VERSIONABLE_SCHEMA | CProtocolMsgColCfg::kVersion)

CProtocolBaseCfg& CProtocolBaseCfg::Copy(const CProtocolBaseCfg& other)
{
    // Without this check CopyOwnedChild would get the same connection object as source and target.
    if (this == &other)
        return *this;
    // A connection object of the same class is kept and overwritten, while one of another class is
    // destroyed. Pointers from GetCommCfg therefore survive only the first case.
    kvn::CopyOwnedChild(m_pCommCfg, other.m_pCommCfg.get());
    m_eSessionType = other.m_eSessionType;
    m_strMacroSetName = other.m_strMacroSetName;
    m_bSystemActivityDisplay = other.m_bSystemActivityDisplay;
    return *this;
}

bool CProtocolBaseCfg::IsTypeSupported(uint32_t sessionType) const
{
    return kvn::ProtocolServesType(kvn::PROTOCOL_BASE, sessionType);
}

void CProtocolBaseCfg::SetConnectionKind(uint32_t kind)
{
    // The object stays in place here, so pointers from GetCommCfg remain valid; on the path below
    // they do not.
    if (m_pCommCfg && m_pCommCfg->IsTypeSupported(kind)) {
        m_pCommCfg->m_eType = kind;
        return;
    }
    m_pCommCfg = CHostCommBaseCfg::CreateByKind(kind);
    // A new object does not know its kind yet, because one class can serve several. The result is
    // null for a kind without a class.
    if (m_pCommCfg)
        m_pCommCfg->m_eType = kind;
}

void CProtocolBaseCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion << m_eSessionType;
        ar.WriteObject(m_pCommCfg.get());
        ar << m_strMacroSetName;
        ar.WriteFlag(m_bSystemActivityDisplay);
    } else {
        ar >> m_nVersion >> m_eSessionType;
        // The old settings go first, so a read that throws cannot leave them paired with the newly
        // loaded session type.
        m_pCommCfg.reset();
        m_pCommCfg = ar.ReadObject<CHostCommBaseCfg>();
        ar >> m_strMacroSetName;
        m_bSystemActivityDisplay = ar.ReadFlag();
        m_nVersion = kVersion;
    }
}

void CProtocol3270Cfg::Serialize(CArchive& ar)
{
    CProtocolBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        // The subclass part has its own version word, separate from the base's, and the load
        // branch must read the fields in this same order.
        ar << m_n3270Version << m_eLanguage << m_nModel;
        ar.WriteFlag(m_bBeeperConsole);
    } else {
        ar >> m_n3270Version >> m_eLanguage >> m_nModel;
        m_bBeeperConsole = ar.ReadFlag();
        m_n3270Version = kVersion;
    }
}

void CProtocolTN3270Cfg::Serialize(CArchive& ar)
{
    CProtocolBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nTn3270Version << m_eLanguage << m_nModel;
        ar.WriteFlag(m_bBeeperConsole);
        ar.WriteFlag(m_bExtendedDataStream);
    } else {
        ar >> m_nTn3270Version >> m_eLanguage >> m_nModel;
        m_bBeeperConsole = ar.ReadFlag();
        m_bExtendedDataStream = ar.ReadFlag();
        // Here kVersion is this class's 3, which hides the base's 1; the base part has already
        // reset its own version.
        m_nTn3270Version = kVersion;
    }
}

void CProtocolVtCfg::Serialize(CArchive& ar)
{
    CProtocolBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nVtVersion << m_nRows << m_nColumns;
    } else {
        ar >> m_nVtVersion >> m_nRows >> m_nColumns;
        m_nVtVersion = kVersion;
    }
}

void CProtocolMsgColCfg::Serialize(CArchive& ar)
{
    CProtocolBaseCfg::Serialize(ar);
    if (ar.IsStoring()) {
        // The version is all this class adds, which is why it needs no Copy of its own.
        ar << m_nMsgColVersion;
    } else {
        ar >> m_nMsgColVersion;
        m_nMsgColVersion = kVersion;
    }
}

CProtocolBaseCfg& CProtocol3270Cfg::Copy(const CProtocolBaseCfg& other)
{
    CProtocolBaseCfg::Copy(other);
    // The source may be of another protocol class. A VT source, for example, passes on its session
    // type, macro set and connection, while language, model and beeper flag here keep their
    // values.
    if (const auto* o = dynamic_cast<const CProtocol3270Cfg*>(&other)) {
        m_eLanguage = o->m_eLanguage;
        m_nModel = o->m_nModel;
        m_bBeeperConsole = o->m_bBeeperConsole;
    }
    return *this;
}

bool CProtocol3270Cfg::IsTypeSupported(uint32_t sessionType) const
{
    return kvn::ProtocolServesType(kvn::PROTOCOL_3270, sessionType);
}

CProtocolBaseCfg& CProtocolTN3270Cfg::Copy(const CProtocolBaseCfg& other)
{
    CProtocolBaseCfg::Copy(other);
    // CProtocol3270Cfg is a sibling, not a base, so its language and model are not taken over
    // although the fields have the same names.
    if (const auto* o = dynamic_cast<const CProtocolTN3270Cfg*>(&other)) {
        m_eLanguage = o->m_eLanguage;
        m_nModel = o->m_nModel;
        m_bBeeperConsole = o->m_bBeeperConsole;
        m_bExtendedDataStream = o->m_bExtendedDataStream;
    }
    return *this;
}

bool CProtocolTN3270Cfg::IsTypeSupported(uint32_t sessionType) const
{
    return kvn::ProtocolServesType(kvn::PROTOCOL_TN3270, sessionType);
}

CProtocolBaseCfg& CProtocolVtCfg::Copy(const CProtocolBaseCfg& other)
{
    CProtocolBaseCfg::Copy(other);
    if (const auto* o = dynamic_cast<const CProtocolVtCfg*>(&other)) {
        m_nRows = o->m_nRows;
        m_nColumns = o->m_nColumns;
    }
    return *this;
}

bool CProtocolVtCfg::IsTypeSupported(uint32_t sessionType) const
{
    return kvn::ProtocolServesType(kvn::PROTOCOL_VT, sessionType);
}

bool CProtocolMsgColCfg::IsTypeSupported(uint32_t sessionType) const
{
    return kvn::ProtocolServesType(kvn::PROTOCOL_MSGCOL, sessionType);
}
