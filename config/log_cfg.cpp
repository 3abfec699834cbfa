/*
 * Stores, loads, copies and prints the settings of one log file, and converts them for the log
 * manager. The message level is kept as the number that was read, and both dump methods test it
 * with KnownLevel before using it to pick a name. Loading accepts older records and brings the
 * version up to date, so that a later store matches its own layout.
 */
#include "config/log_cfg.h"

#include "log/log_escape.h"
#include "log/trace.h"

KVN_IMPLEMENT_SERIAL(CLogCfg, CObject, VERSIONABLE_SCHEMA | CLogCfg::kVersion)

namespace {

// Both tables are indexed by level minus one, so level 1 picks the first entry. Their order must
// follow the level constants, and a new level needs an entry in each table as well as a wider
// range in KnownLevel.
const char* const kLevelNames[] = {"PRIORITY", "ERROR", "WARNING", "INFORMATION", "TRACE", "STATE"};
const char* const kLevelTypes[] = {"Priority", "Error", "Warning", "Information", "Trace", "State"};

bool KnownLevel(uint32_t level)
{
    // The lower bound matters as much as the upper: the level is unsigned, so subtracting one from
    // 0 would wrap to a huge index.
    return level >= LOG_LEVEL_PRIORITY && level <= LOG_LEVEL_STATE;
}

} // namespace

void CLogCfg::Serialize(CArchive& ar)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CLogCfg::Serialize");
    if (ar.IsStoring()) {
        KVN_LOG(LOG_TRACE, "Archive Is STORING");
        ar << m_nVersion << m_strFileName << m_nLevel;
        ar.WriteFlag(m_bEnabled);
        ar << m_nMaxSizeMb << m_nRecycleDays;
        return;
    }
    KVN_LOG(LOG_TRACE, "Archive Is LOADING");
    ar >> m_nVersion >> m_strFileName >> m_nLevel;
    m_bEnabled = ar.ReadFlag();
    // A version 1 record ends after the flag; reading on would consume data that belongs to
    // whatever follows it. The two members then keep the values they had before the load.
    if (m_nVersion >= 2) {
        ar >> m_nMaxSizeMb >> m_nRecycleDays;
        KVN_LOG(LOG_TRACE, "Log recycle interval currently set to %d days", static_cast<int>(m_nRecycleDays));
    }
    // Storing writes the size and recycle fields unconditionally, so the version must say 2 even
    // after a version 1 record was read.
    m_nVersion = kVersion;
}

CLogCfg& CLogCfg::Copy(const CLogCfg& other)
{
    m_strFileName = other.m_strFileName;
    m_nLevel = other.m_nLevel;
    m_bEnabled = other.m_bEnabled;
    m_nMaxSizeMb = other.m_nMaxSizeMb;
    m_nRecycleDays = other.m_nRecycleDays;
    return *this;
}

void CLogCfg::DumpContents() const
{
    KVN_TRACE(TRACE_MASK_CONFIG, "CLogCfg::DumpContents");
    // Leaves before any name is escaped or line formatted when nothing would be traced.
    if (!trace.Enabled(LOG_TRACE))
        return;
    KVN_LOG(LOG_TRACE, "Log Filename: %s", kvn::EscapeForLog(m_strFileName).c_str());
    KVN_LOG(LOG_TRACE, "Log message level:  %s", KnownLevel(m_nLevel) ? kLevelNames[m_nLevel - 1] : "UNKNOWN");
    KVN_LOG(LOG_TRACE, "Log Enabled . . . . . . %s", m_bEnabled ? "YES" : "NO");
    KVN_LOG(LOG_TRACE, "Log Maximum size. . . . %d", static_cast<int>(m_nMaxSizeMb));
    KVN_LOG(LOG_TRACE, "Log Recycle time. . . . %d days", static_cast<int>(m_nRecycleDays));
}

void CLogCfg::DumpContentsStdio(FILE* out) const
{
    std::fprintf(out, "Log Filename. . . . . . %s\n", m_strFileName.c_str());
    std::fputs("Log type. . . . . . . . ", out);
    if (KnownLevel(m_nLevel))
        std::fprintf(out, "%s\n", kLevelTypes[m_nLevel - 1]);
    else
        std::fprintf(out, "Unknown level: %d\n", static_cast<int>(m_nLevel));
    std::fprintf(out, "Log Enabled . . . . . . %s\n", m_bEnabled ? "YES" : "NO");
    std::fprintf(out, "Log Maximum size. . . . %d\n", static_cast<int>(m_nMaxSizeMb));
    std::fprintf(out, "Log Recycle time. . . . %d days\n", static_cast<int>(m_nRecycleDays));
}

kvn::LogSettingValues CLogCfg::ToLogSettingValues() const
{
    kvn::LogSettingValues values;
    values.enabled = m_bEnabled;
    // The level goes over unchanged, without the minus one that the name tables need.
    values.levelIndex = static_cast<int32_t>(m_nLevel);
    values.recycleDays = static_cast<int32_t>(m_nRecycleDays);
    values.maxSizeMb = static_cast<int32_t>(m_nMaxSizeMb);
    return values;
}
