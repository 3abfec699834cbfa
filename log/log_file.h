#pragma once
// CLogFile: one open log file with its level threshold, component mask,
// switches, size limit and recycle countdown. One per program; libraries get
// the program's object by pointer and write through it, so the field order is
// part of the contract between the server and its plug-ins.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Log kinds.
enum : int32_t {
    LOGKIND_NONE = 0,         // the Message Collector log
    LOGKIND_SERVER = 1,
    LOGKIND_CLIENT = 2,
    LOGKIND_PDI = 3,
    LOGKIND_SERVICE = 4,
    LOGKIND_SVCMGR = 5,
    LOGKIND_NOTIFY = 6,
};

class CLogFile {
public:
    explicit CLogFile(int32_t kind = LOGKIND_NONE);
    virtual ~CLogFile();

    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Opens path; with append the file must exist and writing goes on at its
    // end. False when a file is already open. Throws std::system_error when
    // the file cannot be opened.
    bool Open(const std::string& path, bool append);
    bool Close();
    bool IsOpen() const { return m_pFile != nullptr; }

    void SetEnabled(bool enabled);
    bool SetTrace(bool trace);
    bool SetRecycleInterval(int32_t days);
    bool SetMaxSize(int32_t mb);
    void ResetRecycleCountdown();
    int32_t CountDownRecycleDays();
    void SetLevel(int index);
    uint32_t GetLevel() const { return m_nLevel; }
    void SetMask(uint32_t mask) { m_nMask = mask; }
    // Sets the raw threshold (40 for a newly opened program log).
    void SetThreshold(uint32_t threshold) { m_nLevel = threshold; }

    void Write(const char* text, size_t length);
    bool CopyFile(const std::string& existing, const std::string& target);

    // Fields read in place by every library holding this object.
    int32_t m_nKind;
    uint32_t m_nLevel = 0;
    uint32_t m_nMask = 0;
    bool m_bEnabled = false;
    bool m_bTrace = false;
    std::FILE* m_pFile = nullptr;
    int32_t m_nMaxSizeMb = 50;
    int32_t m_nMaxSizeBytes = 50 << 20;
    int32_t m_nBytesWritten = 0;
    int32_t m_nRecycleDays = 7;
    int32_t m_nRecycleDaysLeft = 7;
    std::recursive_mutex m_lock;

    // Path of the open file (kept so a roll-over can reopen it).
    std::string m_strPath;
};

// The threshold of a configured level index 0..6.
uint32_t LogThresholdOfIndex(int index);
