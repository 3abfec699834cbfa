#pragma once
// CLogCfg: the settings of one log file (name, message level, on or off,
// maximum size, recycle interval), as the server configuration stores them.
#include "config/archive.h"
#include "log/log_levels.h"
#include "log/log_mgr.h"

#include <cstdint>
#include <cstdio>
#include <string>

class CLogCfg : public CObject {
    KVN_DECLARE_SERIAL(CLogCfg)
public:
    static constexpr uint32_t kVersion = 2;

    CLogCfg() = default;
    virtual ~CLogCfg() = default;
    CLogCfg(const CLogCfg& other) : CObject() { Copy(other); }
    CLogCfg& operator=(const CLogCfg& other) { return Copy(other); }

    // Version 1 records have no size and recycle fields; they keep 50 and 7.
    void Serialize(CArchive& ar) override;

    // Copies every setting but the version.
    virtual CLogCfg& Copy(const CLogCfg& other);
    CLogCfg& Assign(const CLogCfg& other) { return Copy(other); }
    // File names equal exactly.
    virtual bool IsNameEqual(const std::string& name) const { return m_strFileName == name; }
    // One trace line a setting.
    virtual void DumpContents() const;
    // The settings as the configuration dumper prints them.
    virtual void DumpContentsStdio(FILE* out = stdout) const;

    // The values the log manager applies to the program's log.
    kvn::LogSettingValues ToLogSettingValues() const;

    uint32_t m_nVersion = kVersion;
    std::string m_strFileName;
    uint32_t m_nLevel = LOG_LEVEL_ERROR;
    bool m_bEnabled = true;
    uint32_t m_nMaxSizeMb = 50;
    uint32_t m_nRecycleDays = 7;
};
