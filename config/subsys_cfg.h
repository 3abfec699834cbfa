#pragma once
// The subsystem settings of the server configuration: beeper paging
// notification, time acquisition by dial-out and the system log.
#include "config/log_cfg.h"
#include "config/serial_cfg.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Base of the subsystem settings; stores its version word.
class CSubsysCfg : public CObject {
    KVN_DECLARE_SERIAL(CSubsysCfg)
public:
    static constexpr uint32_t kVersion = 1;
    void Serialize(CArchive& ar) override;
    uint32_t m_nSubsysVersion = kVersion;
};

// Base of the notification settings: the subsystem version, then its own.
class CNotfCfg : public CSubsysCfg {
    KVN_DECLARE_SERIAL(CNotfCfg)
public:
    static constexpr uint32_t kVersion = 1;
    void Serialize(CArchive& ar) override;
    uint32_t m_nNotfVersion = kVersion;
};

// Beeper paging notification: the REXX scripts that watch sessions and page,
// the trigger text and the paging line.
class CNotfBeeperCfg : public CNotfCfg {
    KVN_DECLARE_SERIAL(CNotfBeeperCfg)
public:
    static constexpr uint32_t kVersion = 1;

    CNotfBeeperCfg();
    virtual ~CNotfBeeperCfg() = default;
    CNotfBeeperCfg(const CNotfBeeperCfg& other);
    CNotfBeeperCfg& operator=(const CNotfBeeperCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    CNotfBeeperCfg& Assign(const CNotfBeeperCfg& other) { return Copy(other); }
    // Texts, flag and line settings; no version word.
    virtual CNotfBeeperCfg& Copy(const CNotfBeeperCfg& other);

    uint32_t m_nVersion = kVersion;
    std::unique_ptr<CSerialCfg> m_pSerialCfg;
    std::string m_strMonitorScript = "BEEP.REX";
    std::string m_strPagingScript = "BEEPCALL.REX";
    std::string m_strTriggerText = "!HKBEEP";
    bool m_bAutoStart = false;
};

// Time acquisition by dial-out to a time service. Derives from CSubsysCfg
// without storing its version word.
class CTimeAcqCfg : public CSubsysCfg {
    KVN_DECLARE_SERIAL(CTimeAcqCfg)
public:
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kDefaultCallInterval = 604800; // 7 days, seconds
    // Dial string of a public time service.
    static constexpr const char* kDefaultServiceNumber = "13034944774";

    // The next call lies one call interval after construction.
    CTimeAcqCfg();
    virtual ~CTimeAcqCfg() = default;
    CTimeAcqCfg(const CTimeAcqCfg& other);
    CTimeAcqCfg& operator=(const CTimeAcqCfg& other) { return Copy(other); }

    void Serialize(CArchive& ar) override;

    CTimeAcqCfg& Assign(const CTimeAcqCfg& other) { return Copy(other); }
    virtual CTimeAcqCfg& Copy(const CTimeAcqCfg& other);

    uint32_t m_nVersion = kVersion;
    std::string m_strTimeScript = "TIME.REX";
    std::string m_strCallScript = "TIMECALL.REX";
    std::string m_strServiceNumber = kDefaultServiceNumber;
    int64_t m_tNextCall = 0;                    // seconds since 1970 UTC
    uint32_t m_nCallInterval = kDefaultCallInterval;
    std::unique_ptr<CSerialCfg> m_pSerialCfg;
    bool m_bAutoStart = false;
};

// The subsystem settings; the log list lives in memory only.
class CConfiguredSubsystems : public CObject {
    KVN_DECLARE_SERIAL(CConfiguredSubsystems)
public:
    static constexpr uint32_t kVersion = 1;

    CConfiguredSubsystems();
    virtual ~CConfiguredSubsystems();
    CConfiguredSubsystems(const CConfiguredSubsystems&) = delete;
    CConfiguredSubsystems& operator=(const CConfiguredSubsystems&) = delete;

    void Serialize(CArchive& ar) override;

    // The registered object, or nullptr.
    static CConfiguredSubsystems* GetRegistered();

    // Indexes outside the list are refused (false).
    bool GetLog(int index, CLogCfg& log) const;
    bool RemoveLog(int index);
    bool AddLog(const CLogCfg& log);
    int TotalLogs() const { return static_cast<int>(m_arrLogs.size()); }
    // Exact comparison of file names; -1 when none matches.
    int FindLogByName(const std::string& name) const;

    bool SetNotfBeeperCfg(const CNotfBeeperCfg& beeper);
    bool GetNotfBeeperCfg(CNotfBeeperCfg& beeper) const;

    uint32_t m_nVersion = kVersion;
    std::vector<CLogCfg> m_arrLogs;
    std::unique_ptr<CNotfBeeperCfg> m_pNotfBeeperCfg;
    std::unique_ptr<CTimeAcqCfg> m_pTimeAcqCfg;
    std::unique_ptr<CLogCfg> m_pSystemLogCfg;
};
