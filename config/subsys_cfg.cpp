/*
 * Stores, reads and copies the beeper, time and system-log settings and keeps a list of logs in
 * memory. CConfiguredSubsystems owns one record of each kind and passes them to the archive in a
 * fixed order; the beeper and time records pass on their own serial line in turn. Reading replaces
 * the owned objects, so pointers to them taken before a load are no longer valid after it. Copying
 * instead writes into the line object the target already has, so two records never share a line.
 */
#include "config/subsys_cfg.h"

#include "config/config_util.h"
#include "log/trace.h"

#include <ctime>

KVN_IMPLEMENT_SERIAL(CSubsysCfg, CObject, VERSIONABLE_SCHEMA | CSubsysCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CNotfCfg, CSubsysCfg, VERSIONABLE_SCHEMA | CNotfCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CNotfBeeperCfg, CNotfCfg, VERSIONABLE_SCHEMA | CNotfBeeperCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CTimeAcqCfg, CSubsysCfg, VERSIONABLE_SCHEMA | CTimeAcqCfg::kVersion)
KVN_IMPLEMENT_SERIAL(CConfiguredSubsystems, CObject, VERSIONABLE_SCHEMA | CConfiguredSubsystems::kVersion)

using kvn::ReadOwnedChild;
using kvn::ValidIndex;
using SubsystemsRegistration = kvn::ProcessWide<CConfiguredSubsystems>;

void CSubsysCfg::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nSubsysVersion;
    } else {
        ar >> m_nSubsysVersion;
        m_nSubsysVersion = kVersion;
    }
}

void CNotfCfg::Serialize(CArchive& ar)
{
    CSubsysCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nNotfVersion;
    } else {
        ar >> m_nNotfVersion;
        m_nNotfVersion = kVersion;
    }
}

// ---------------------------------------------------------------------------

CNotfBeeperCfg::CNotfBeeperCfg() : m_pSerialCfg(std::make_unique<CSerialCfg>(this)) {}

// The new line starts with the beeper's defaults, which remain if the other record has no line to
// copy.
CNotfBeeperCfg::CNotfBeeperCfg(const CNotfBeeperCfg& other)
    : CNotfCfg(), m_pSerialCfg(std::make_unique<CSerialCfg>(this))
{
    Copy(other);
}

void CNotfBeeperCfg::Serialize(CArchive& ar)
{
    // Each level adds its version word after its base's, so a beeper record opens with three:
    // subsystem, notification, then its own.
    CNotfCfg::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strMonitorScript << m_strPagingScript << m_strTriggerText;
        ar.WriteFlag(m_bAutoStart);
        ar.WriteObject(m_pSerialCfg.get());
        return;
    }
    ar >> m_nVersion >> m_strMonitorScript >> m_strPagingScript >> m_strTriggerText;
    m_bAutoStart = ar.ReadFlag();
    // The old line goes before the new one is read. If reading throws, the pointer stays null, a
    // state Copy allows for.
    m_pSerialCfg.reset();
    m_pSerialCfg = ReadOwnedChild<CSerialCfg>(ar, "CNotfBeeperCfg");
    m_nVersion = kVersion;
}

CNotfBeeperCfg& CNotfBeeperCfg::Copy(const CNotfBeeperCfg& other)
{
    if (this == &other)
        return *this;
    m_strMonitorScript = other.m_strMonitorScript;
    m_strPagingScript = other.m_strPagingScript;
    m_strTriggerText = other.m_strTriggerText;
    m_bAutoStart = other.m_bAutoStart;
    // Only a missing line is created; an existing one is kept and overwritten, so its address does
    // not change.
    if (!m_pSerialCfg)
        m_pSerialCfg = std::make_unique<CSerialCfg>(this);
    if (other.m_pSerialCfg)
        m_pSerialCfg->Assign(*other.m_pSerialCfg);
    return *this;
}

// ---------------------------------------------------------------------------

CTimeAcqCfg::CTimeAcqCfg()
    : m_tNextCall(static_cast<int64_t>(std::time(nullptr)) + kDefaultCallInterval),
      m_pSerialCfg(std::make_unique<CSerialCfg>())
{
}

// The next call is not taken from the clock here, because Copy sets it from the other record at
// once.
CTimeAcqCfg::CTimeAcqCfg(const CTimeAcqCfg& other) : CSubsysCfg(), m_pSerialCfg(std::make_unique<CSerialCfg>())
{
    Copy(other);
}

void CTimeAcqCfg::Serialize(CArchive& ar)
{
    // The base's Serialize is not called, so this record opens with one version word. Adding the
    // call would shift every later field and make saved files unreadable.
    if (ar.IsStoring()) {
        ar << m_nVersion << m_strTimeScript << m_strCallScript << m_strServiceNumber;
        ar.WriteTime(m_tNextCall);
        ar << m_nCallInterval;
        ar.WriteFlag(m_bAutoStart);
        ar.WriteObject(m_pSerialCfg.get());
        return;
    }
    ar >> m_nVersion >> m_strTimeScript >> m_strCallScript >> m_strServiceNumber;
    m_tNextCall = ar.ReadTime();
    ar >> m_nCallInterval;
    m_bAutoStart = ar.ReadFlag();
    m_pSerialCfg.reset();
    m_pSerialCfg = ReadOwnedChild<CSerialCfg>(ar, "CTimeAcqCfg");
    m_nVersion = kVersion;
}

CTimeAcqCfg& CTimeAcqCfg::Copy(const CTimeAcqCfg& other)
{
    if (this == &other)
        return *this;
    m_strTimeScript = other.m_strTimeScript;
    m_strCallScript = other.m_strCallScript;
    m_strServiceNumber = other.m_strServiceNumber;
    // The planned call time is copied as it stands, not counted anew from the moment of copying.
    m_tNextCall = other.m_tNextCall;
    m_nCallInterval = other.m_nCallInterval;
    m_bAutoStart = other.m_bAutoStart;
    if (!m_pSerialCfg)
        m_pSerialCfg = std::make_unique<CSerialCfg>();
    if (other.m_pSerialCfg)
        m_pSerialCfg->Assign(*other.m_pSerialCfg);
    return *this;
}

// ---------------------------------------------------------------------------

CConfiguredSubsystems::CConfiguredSubsystems()
    : m_pNotfBeeperCfg(std::make_unique<CNotfBeeperCfg>()),
      m_pTimeAcqCfg(std::make_unique<CTimeAcqCfg>()),
      m_pSystemLogCfg(std::make_unique<CLogCfg>())
{
    // The name is given to the new object only; a load replaces the object and takes the name from
    // the archive.
    m_pSystemLogCfg->m_strFileName = "kvserver.log";
    // Registration comes after the three children exist, so whoever finds this object through
    // GetRegistered finds them too.
    SubsystemsRegistration::Register(this);
}

CConfiguredSubsystems::~CConfiguredSubsystems()
{
    SubsystemsRegistration::Unregister(this);
}

CConfiguredSubsystems* CConfiguredSubsystems::GetRegistered()
{
    return SubsystemsRegistration::Get();
}

// Neither branch touches m_arrLogs: a newly made object loads with an empty list, while loading
// into a used one keeps its entries.
void CConfiguredSubsystems::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar << m_nVersion;
        ar.WriteObject(m_pNotfBeeperCfg.get());
        ar.WriteObject(m_pTimeAcqCfg.get());
        ar.WriteObject(m_pSystemLogCfg.get());
        return;
    }
    ar >> m_nVersion;
    m_pNotfBeeperCfg.reset();
    m_pTimeAcqCfg.reset();
    m_pSystemLogCfg.reset();
    // The children are read in the order they were written. A null record is refused with an
    // exception, so a completed load leaves all three pointers set.
    m_pNotfBeeperCfg = ReadOwnedChild<CNotfBeeperCfg>(ar, "CConfiguredSubsystems");
    m_pTimeAcqCfg = ReadOwnedChild<CTimeAcqCfg>(ar, "CConfiguredSubsystems");
    m_pSystemLogCfg = ReadOwnedChild<CLogCfg>(ar, "CConfiguredSubsystems");
    m_nVersion = kVersion;
}

// When the index is refused, the caller's log is left unchanged.
bool CConfiguredSubsystems::GetLog(int index, CLogCfg& log) const
{
    if (!ValidIndex(index, m_arrLogs))
        return false;
    log.Assign(m_arrLogs[index]);
    return true;
}

bool CConfiguredSubsystems::RemoveLog(int index)
{
    if (!ValidIndex(index, m_arrLogs))
        return false;
    // Later entries move down by one, so indexes found earlier must be looked up again. Removing 0
    // from a, b, c makes b the new 0.
    m_arrLogs.erase(m_arrLogs.begin() + index);
    return true;
}

bool CConfiguredSubsystems::AddLog(const CLogCfg& log)
{
    // Names are not compared with those already listed, so duplicates are possible.
    m_arrLogs.emplace_back().Assign(log);
    return true;
}

// Searches from the front, so of several equal names the lowest index is returned.
int CConfiguredSubsystems::FindLogByName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CConfiguredSubsystems::FindLogByName");
    for (size_t i = 0; i < m_arrLogs.size(); ++i) {
        if (m_arrLogs[i].IsNameEqual(name)) {
            KVN_LOG(LOG_TRACE, "Log found.");
            return static_cast<int>(i);
        }
    }
    KVN_LOG(LOG_TRACE, "Log not found in Log list.");
    return -1;
}

bool CConfiguredSubsystems::SetNotfBeeperCfg(const CNotfBeeperCfg& beeper)
{
    // Copies into the record already owned, so its address and that of its line stay the same and
    // later changes to the caller's object have no effect here.
    m_pNotfBeeperCfg->Copy(beeper);
    return true;
}

bool CConfiguredSubsystems::GetNotfBeeperCfg(CNotfBeeperCfg& beeper) const
{
    beeper.Copy(*m_pNotfBeeperCfg);
    return true;
}
