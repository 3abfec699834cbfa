#pragma once
// CLineHistory: the last 1024 completed lines of a host session, for the
// scripts that read the session line by line ("GetLine"). Each bound script
// has its own read position, so it reads every line written since it bound,
// in order, losing lines only when it falls a whole ring behind (the oldest
// unread line is then dropped and logged). The ring is made by the first
// read of any script; until then no line is kept.
//
// The history takes its own lock: the session's reader thread stores lines
// while script threads read them, and a line is never read half written.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// What the history reads of its session.
class ILineSource {
public:
    virtual ~ILineSource() = default;
    // Characters of a screen row: the width of a stored line.
    virtual int GetLineColumns() const = 0;
    // The text of the session's current line (up to its zero byte).
    virtual std::string GetCurrentLine() const = 0;
    virtual std::string GetSessionName() const = 0;
};

class CLineHistory {
public:
    static constexpr int kLines = 1024;      // slots of the ring
    static constexpr int kMaxReturned = 80;  // characters a read returns
    static constexpr int kMaxColumns = 132;
    // Seconds since the epoch.
    using Clock = std::function<int64_t()>;

    explicit CLineHistory(ILineSource& source, Clock clock = {});
    CLineHistory(const CLineHistory&) = delete;
    CLineHistory& operator=(const CLineHistory&) = delete;

    // A script's record, made when it binds (bound: seconds), dropped when
    // it detaches. Readers are told apart by their key.
    void AddReader(const void* reader, int64_t tBound);
    void RemoveReader(const void* reader);

    // The new-line callback: stores the session's current line as the
    // newest line (nothing before the first read). Returns true.
    bool NewLine();

    // The reader's next line: its characters in the low bytes of the first
    // units of the destination (at most 80, and at most its size - 1),
    // followed by a zero unit. False when the reader has read every line,
    // nothing is held or it has no record.
    bool GetLine(const void* reader, std::span<uint16_t> destination);

    bool IsEnabled() const;
    int GetLinesHeld() const;
    // Lines not yet returned to the reader, -1 without a record.
    int GetLinesBehind(const void* reader) const;

private:
    struct Reader {
        const void* key = nullptr;
        int iLastLine = -1; // slot last returned, -1 before the first read
        int nLinesBehind = 0;
        int64_t tBound = 0;
    };

    void CreateRing();
    void StoreLine(const std::string& text);
    Reader* FindReader(const void* key);
    const char* Slot(int index) const { return &m_buffer[static_cast<size_t>(index) * (m_nCols + 1)]; }
    static int Next(int index) { return (index + 1) % kLines; }
    static int Prev(int index) { return (index + kLines - 1) % kLines; }
    int64_t Now() const;

    ILineSource& m_source;
    Clock m_clock;
    mutable std::mutex m_lock;
    bool m_bEnabled = false;
    int m_nCols = 0;
    int m_nLines = 0;
    int m_iFirstLine = -1;
    int m_iLastLine = -1;
    int m_iNextLine = 0;
    std::vector<char> m_buffer;
    std::vector<int64_t> m_timeStamps;
    std::vector<Reader> m_readers;
};
