/*
 * Stores and reads three small configuration records and holds one process-wide flag. Each record
 * begins with its version word, which reading replaces with the current kVersion.
 * CConfiguredScripts and CKvnCfg also register themselves from construction to destruction, which
 * is how GetRegistered finds them. The flag belongs to no object and is not stored.
 */
#include "config/startup_cfg.h"

#include "config/config_util.h"

#include <atomic>

KVN_IMPLEMENT_SERIAL(CStartupCfg, CObject, VERSIONABLE_SCHEMA | CStartupCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CConfiguredScripts, CObject, VERSIONABLE_SCHEMA | CConfiguredScripts::kVersion)
KVN_IMPLEMENT_SERIAL(CKvnCfg, CObject, VERSIONABLE_SCHEMA | CKvnCfg::kVersion)

namespace {

// Atomic, so threads can set and read it without a lock. It works with no CKvnCfg alive, and
// loading a configuration leaves it alone.
std::atomic<uint8_t> s_bLocalServerConfig{0};

} // namespace

void CStartupCfg::Serialize(CArchive& ar)
{
    // One table serves both directions, which keeps the order written equal to the order read.
    // Reordering it would silently swap settings in files already saved, as the six flags look
    // alike in the archive.
    bool* const flags[] = {&m_bServerConfig, &m_bHostMgmt, &m_bRexxMgmt,
                           &m_bTcpipComm, &m_bSerialComm, &m_bModemComm};
    if (ar.IsStoring()) {
        ar << m_nVersion;
        for (bool* flag : flags)
            ar.WriteFlag(*flag);
    } else {
        ar >> m_nVersion;
        for (bool* flag : flags)
            *flag = ar.ReadFlag();
        m_nVersion = kVersion;
    }
}

CStartupCfg& CStartupCfg::Copy(const CStartupCfg& other)
{
    m_bServerConfig = other.m_bServerConfig;
    m_bHostMgmt = other.m_bHostMgmt;
    m_bRexxMgmt = other.m_bRexxMgmt;
    m_bTcpipComm = other.m_bTcpipComm;
    m_bSerialComm = other.m_bSerialComm;
    m_bModemComm = other.m_bModemComm;
    return *this;
}

// ---------------------------------------------------------------------------

CConfiguredScripts::CConfiguredScripts()
{
    kvn::ProcessWide<CConfiguredScripts>::Register(this);
}

CConfiguredScripts::~CConfiguredScripts()
{
    kvn::ProcessWide<CConfiguredScripts>::Unregister(this);
}

CConfiguredScripts* CConfiguredScripts::GetRegistered()
{
    return kvn::ProcessWide<CConfiguredScripts>::Get();
}

void CConfiguredScripts::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteDWordArray(m_arrComPorts);
    } else {
        ar >> m_nVersion;
        m_arrComPorts = ar.ReadDWordArray();
        m_nVersion = kVersion;
    }
}

// ---------------------------------------------------------------------------

CKvnCfg::CKvnCfg()
{
    kvn::ProcessWide<CKvnCfg>::Register(this);
}

CKvnCfg::~CKvnCfg()
{
    kvn::ProcessWide<CKvnCfg>::Unregister(this);
}

CKvnCfg* CKvnCfg::GetRegistered()
{
    return kvn::ProcessWide<CKvnCfg>::Get();
}

void CKvnCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
    } else {
        ar >> m_nVersion;
        // The version word is the whole record; a stored 1 becomes 2 here and is saved as 2 next
        // time.
        m_nVersion = kVersion;
    }
}

uint8_t CKvnCfg::SetLocalServerConfig(uint8_t local)
{
    s_bLocalServerConfig.store(local);
    return local;
}

bool CKvnCfg::IsLocalServerConfig()
{
    // Any nonzero byte counts as true: after SetLocalServerConfig(2), which returns 2, this gives
    // true.
    return s_bLocalServerConfig.load() != 0;
}

uint8_t SetLocalServerConfig(uint8_t local)
{
    return CKvnCfg::SetLocalServerConfig(local);
}

bool IsLocalServerConfig()
{
    return CKvnCfg::IsLocalServerConfig();
}
