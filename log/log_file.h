#pragma once
// CLogFile: one open log file with its level threshold, component mask,
// switches, size limit and recycle countdown. One per program; libraries get
// the program's object by pointer and write through it, so the field order is
// part of the contract between the server and its plug-ins.
#include <atomic>
#include <cstddef>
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
    // end, otherwise it is created or truncated. False when a file is already
    // open. Throws std::system_error when the file cannot be opened.
    bool Open(const std::string& path, bool append);
    // Disables the log and closes its file; false when none was open or the
    // close failed.
    bool Close();
    // Closes the file and gives the threshold, mask, size limit and recycle
    // interval the values a new log starts with, keeping the object for the
    // threads that write through it.
    void CloseAsNew();
    // Closes the file and starts path as a new, empty file, with the switches
    // left as they are, so no scope made meanwhile goes silent. When path
    // cannot be created the log ends closed and disabled (false).
    bool Restart(const std::string& path);
    bool IsOpen() const { return m_pFile != nullptr; }
    // The path of the open (or last opened) file.
    const std::string& GetPath() const { return m_strPath; }

    void SetEnabled(bool enabled);
    bool SetTrace(bool trace);
    bool SetRecycleInterval(int32_t days);
    bool SetMaxSize(int32_t mb);
    void ResetRecycleCountdown();
    int32_t CountDownRecycleDays();
    // Threshold from a configured level index 0..6; any other index is ignored.
    void SetLevel(int index);
    uint32_t GetLevel() const { return m_nLevel; }
    void SetMask(uint32_t mask) { m_nMask = mask; }
    // Sets the raw threshold (40 for a newly opened program log).
    void SetThreshold(uint32_t threshold) { m_nLevel = threshold; }

    // Writes one line and counts it; a server or client log that passes its
    // maximum size rolls over to ".bak" (see log_recycle.h).
    void Write(const char* text, size_t length);
    // Writes bytes that the size count leaves out (roll-over notice, banner).
    void WriteUncounted(const char* text, size_t length);
    // Copies a file, overwriting the target; false when the copy failed
    // (errno tells why).
    bool CopyFile(const std::string& existing, const std::string& target);

    // Fields read in place by every library holding this object. The
    // threshold, mask and switches are read without the lock (atomics of the
    // plain fields' size, so the layout stays the same).
    int32_t m_nKind;
    std::atomic<uint32_t> m_nLevel{0};
    std::atomic<uint32_t> m_nMask{0};
    std::atomic<bool> m_bEnabled{false};
    std::atomic<bool> m_bTrace{false};
    std::FILE* m_pFile = nullptr;
    static constexpr int32_t kFirstMaxSizeMb = 50;
    static constexpr int32_t kFirstRecycleDays = 7;
    int32_t m_nMaxSizeMb = kFirstMaxSizeMb;
    int32_t m_nMaxSizeBytes = kFirstMaxSizeMb << 20;
    int32_t m_nBytesWritten = 0;
    int32_t m_nRecycleDays = kFirstRecycleDays;
    int32_t m_nRecycleDaysLeft = kFirstRecycleDays;
    std::recursive_mutex m_lock; // the file, its byte count, the size limit and the recycle countdown

private:
    bool PutBytes(const char* text, size_t length);

    std::string m_strPath;
};

// The threshold of a configured level index 0..6 (0 for any other index).
uint32_t LogThresholdOfIndex(int index);

// The configured level index of a threshold: 1010 -> 1, 1030 -> 3, 1040 -> 4,
// 1050 -> 5, 1100 -> 6, anything else -> 2.
int MapLogLevel(uint32_t threshold);
