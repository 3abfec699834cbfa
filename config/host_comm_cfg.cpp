#include "config/host_comm_cfg.h"

#include <typeinfo>

CHostCommBaseCfg& CHostCommBaseCfg::Copy(const CHostCommBaseCfg& other)
{
    m_eType = other.m_eType;
    return *this;
}

bool CHostCommBaseCfg::IsTypeSupported(uint32_t) const
{
    return false;
}

std::unique_ptr<CHostCommBaseCfg> CHostCommBaseCfg::CreateByKind(uint32_t kind)
{
    switch (kind) {
    case HOST_COMM_SERIAL_DIRECT:
        return std::make_unique<CHostCommSerialDirectCfg>();
    case HOST_COMM_TELNET_CLIENT:
        return std::make_unique<CHostCommTelnetClientCfg>();
    case HOST_COMM_TCP_SERVER:
        return std::make_unique<CHostCommTcpServerCfg>();
    case HOST_COMM_3270_AB:
    case HOST_COMM_ATTACHMATE_ISA:
        return std::make_unique<CHostComm3270Cfg>();
    case HOST_COMM_IRMA3T:
        return std::make_unique<CHostCommIrma3tCfg>();
    case HOST_COMM_ATTACHMATE_PCI:
        return std::make_unique<CHostCommAttachmatePciCfg>();
    case HOST_COMM_TN3270:
        return std::make_unique<CHostCommTn3270Cfg>();
    default:
        return nullptr;
    }
}

std::unique_ptr<CHostCommBaseCfg> CHostCommBaseCfg::CreateLike(const CHostCommBaseCfg& other)
{
    const std::type_info& t = typeid(other);
    if (t == typeid(CHostCommSerialDirectCfg))
        return std::make_unique<CHostCommSerialDirectCfg>();
    if (t == typeid(CHostCommTelnetClientCfg))
        return std::make_unique<CHostCommTelnetClientCfg>();
    if (t == typeid(CHostCommTcpServerCfg))
        return std::make_unique<CHostCommTcpServerCfg>();
    if (t == typeid(CHostComm3270Cfg))
        return std::make_unique<CHostComm3270Cfg>();
    if (t == typeid(CHostCommIrma3tCfg))
        return std::make_unique<CHostCommIrma3tCfg>();
    if (t == typeid(CHostCommAttachmatePciCfg))
        return std::make_unique<CHostCommAttachmatePciCfg>();
    if (t == typeid(CHostCommTn3270Cfg))
        return std::make_unique<CHostCommTn3270Cfg>();
    return std::make_unique<CHostCommBaseCfg>();
}

CHostCommBaseCfg& CHostCommSerialDirectCfg::Copy(const CHostCommBaseCfg& other)
{
    CHostCommBaseCfg::Copy(other);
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
    CHostComm3270Cfg::Copy(other);
    if (const auto* o = dynamic_cast<const CHostCommIrma3tCfg*>(&other)) {
        m_strMicrocodeFile = o->m_strMicrocodeFile;
        m_bQelMode = o->m_bQelMode;
    }
    return *this;
}

bool CHostCommIrma3tCfg::IsTypeSupported(uint32_t kind) const
{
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
