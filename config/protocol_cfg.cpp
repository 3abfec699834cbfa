#include "config/protocol_cfg.h"

#include "config/owned_copy.h"

#include <typeinfo>

CProtocolBaseCfg& CProtocolBaseCfg::Copy(const CProtocolBaseCfg& other)
{
    if (this == &other)
        return *this;
    kvn::CopyOwnedChild(m_pCommCfg, other.m_pCommCfg.get(), &CHostCommBaseCfg::CreateLike);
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
    if (m_pCommCfg && m_pCommCfg->IsTypeSupported(kind)) {
        m_pCommCfg->m_eType = kind;
        return;
    }
    m_pCommCfg = CHostCommBaseCfg::CreateByKind(kind);
    if (m_pCommCfg)
        m_pCommCfg->m_eType = kind;
}

std::unique_ptr<CProtocolBaseCfg> CProtocolBaseCfg::CreateLike(const CProtocolBaseCfg& other)
{
    const std::type_info& t = typeid(other);
    if (t == typeid(CProtocol3270Cfg))
        return std::make_unique<CProtocol3270Cfg>();
    if (t == typeid(CProtocolTN3270Cfg))
        return std::make_unique<CProtocolTN3270Cfg>();
    if (t == typeid(CProtocolVtCfg))
        return std::make_unique<CProtocolVtCfg>();
    if (t == typeid(CProtocolMsgColCfg))
        return std::make_unique<CProtocolMsgColCfg>();
    return std::make_unique<CProtocolBaseCfg>();
}

CProtocolBaseCfg& CProtocol3270Cfg::Copy(const CProtocolBaseCfg& other)
{
    CProtocolBaseCfg::Copy(other);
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
