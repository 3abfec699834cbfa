#pragma once
// CLogFile: one open log file with its level threshold, component mask,
// switches, size limit and recycle countdown. One per program; libraries get
// the program's object by pointer and write through it, so the field order is
// part of the contract between the server and its plug-ins.
#include "platform/clock.h"

#include <atomic>
#include <chrono>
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

    // Opens path, creating it when missing; with append its contents are
    // kept and writing goes on at its end, otherwise it is emptied. Every
    // write goes to the file's end (O_APPEND), so another writer of the same
    // file, or one that empties it, never leaves a hole. An appended file
    // whose last line has no end gets one before the next line. False when a
    // file is already open. Throws std::system_error when the file cannot be
    // opened.
    //
    // After OpenLocked every later open of this log (a roll-over, a retry)
    // takes the file's lock again, and never empties a file another open
    // holds locked: it then appends.
    bool Open(const std::string& path, bool append);
    // Opens path keeping its contents (creating it when missing) and takes
    // the file's advisory lock without waiting; the lock is held as long as
    // the file is open (a crashed program's lock goes with it). False, with
    // nothing opened or changed, when another open of the file holds the
    // lock: another running program writes this log. A file system without
    // locks opens the file unlocked. Throws as Open does.
    bool OpenLocked(const std::string& path);
    // Empties the open file; the log starts anew in it and keeps its lock.
    // False when no file is open or it cannot be emptied.
    bool Empty();
    // Disables the log and closes its file; false when none was open or the
    // close failed.
    bool Close();
    // Closes the file and gives the threshold, mask, size limit and recycle
    // interval the values a new log starts with, keeping the object for the
    // threads that write through it.
    void CloseAsNew();
    // Closes the file and starts path as a new, empty file, with the switches
    // left as they are, so no scope made meanwhile goes silent. When path
    // cannot be created (false) the log is closed and counts its lines as
    // lost; a write after the retry pause opens path again (see Write). A
    // locked log whose file is still path empties it in place, keeping the
    // lock.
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

    // Writes one line and counts it; a server, client or Message Collector
    // log that passes its maximum size rolls over to ".bak" (see
    // log_recycle.h).
    //
    // A line that cannot be written (a full disk, a file size limit) is
    // counted as lost and the log stays enabled: for the retry pause after a
    // failure the lines that come are only counted, then the next one tries
    // the file again (opening it again when it was closed). When that works,
    // one line says how many lines were lost before the line itself is
    // written; a line cut by the failure is ended first.
    void Write(const char* text, size_t length);
    // Write, for a log whose every line matters (the Message Collector's): a
    // line that finds the log disabled is counted as lost as well, and told
    // in the lost-lines line once the log writes again. False when the line
    // was not written.
    bool WriteOrCountLost(const char* text, size_t length);
    // Writes bytes that the size count leaves out (roll-over notice, banner).
    void WriteUncounted(const char* text, size_t length);
    // Copies a file, overwriting the target; false when the copy failed
    // (errno tells why). exclusive: the target must not exist yet (EEXIST
    // when it does); a copy that fails half-way is removed again.
    bool CopyFile(const std::string& existing, const std::string& target, bool exclusive = false);

    // How long a log whose write failed only counts its lines before it
    // tries its file again.
    static constexpr std::chrono::seconds kRetryPause{10};
    // The clock of the retry pause (the steady clock unless a test sets
    // its own); set before lines are written.
    void SetClock(kvn::Clock& clock) { m_pClock = &clock; }
    // Makes a whole line, line end included, of a text of the log engine's
    // own (the lost-lines line, a failed roll-over): a plain warning line
    // unless a log with lines of another form sets its own maker.
    using NoteLineMaker = std::string (*)(const char* text);
    void SetNoteLineMaker(NoteLineMaker maker);
    // Writes text as a line made by the note-line maker.
    void WriteNote(const char* text);
    // Lines lost and not yet told in the log.
    uint64_t GetLinesLost() const;
    int32_t GetMaxSizeMb() const;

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
    mutable std::recursive_mutex m_lock; // the file, its byte count, the size limit and the recycle countdown

private:
    // Makes the open log of fd (closed on failure, which throws).
    void Attach(int fd, const std::string& path, bool append);
    bool PutBytes(const char* text, size_t length);
    // Writes and counts the bytes that reached the file; on a failure
    // remembers a cut line and starts the retry pause.
    bool PutCounted(const char* text, size_t length);
    // Write under the lock of an enabled log; false when the line was lost.
    bool WriteLine(const char* text, size_t length);
    // While failing: false until the retry pause is over and the file takes
    // the lost-lines line.
    bool Recover();
    std::string NoteLine(const char* text) const;

    std::string m_strPath;
    bool m_bFileLock = false; // under m_lock: the file is opened with its lock (OpenLocked)
    kvn::Clock* m_pClock = &kvn::DefaultClock();
    NoteLineMaker m_makeNoteLine = nullptr;
    // Under m_lock: a write failed and the lines since are counted in
    // m_nLinesLost; nothing is tried before m_nextTry.
    bool m_bFailing = false;
    bool m_bCutLine = false; // the file ends in a part of a line
    int m_nFailError = 0;
    uint64_t m_nLinesLost = 0;
    kvn::TimePoint m_nextTry{};
};

// The threshold of a configured level index 0..6 (0 for any other index).
uint32_t LogThresholdOfIndex(int index);

// The configured level index of a threshold: 1010 -> 1, 1030 -> 3, 1040 -> 4,
// 1050 -> 5, 1100 -> 6, anything else -> 2.
int MapLogLevel(uint32_t threshold);
