/*
 * Keeps one log file open for appending and turns failed writes into a count of lost lines instead
 * of an error for the caller. A line passes from Write or WriteOrCountLost to WriteLine, which
 * first lets Recover retry a failing file, then ends a cut line, writes through PutCounted and
 * rolls some kinds of log over past their size limit. Open and OpenLocked hand their descriptor to
 * Attach, which sets the byte count and cut-line flag the write path relies on. The lock is
 * recursive because these methods call each other while holding it.
 */
#include "log/log_file.h"

#include "log/log_levels.h"
#include "log/log_recycle.h"
#include "log/trace.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr uint32_t kThresholds[7] = {0, 1010, 1020, 1030, 1040, 1050, 1100};

} // namespace

uint32_t LogThresholdOfIndex(int index)
{
    if (index < 0 || index > 6)
        return 0;
    return kThresholds[index];
}

// Not a full inverse of the table: threshold 0 (index 0) falls to the default and comes back as
// the error level.
int MapLogLevel(uint32_t threshold)
{
    switch (threshold) {
    case 1010: return LOG_LEVEL_PRIORITY;
    case 1030: return LOG_LEVEL_WARNING;
    case 1040: return LOG_LEVEL_INFORMATION;
    case 1050: return LOG_LEVEL_TRACE;
    case 1100: return LOG_LEVEL_STATE;
    default: return LOG_LEVEL_ERROR;
    }
}

CLogFile::CLogFile(int32_t kind) : m_nKind(kind) {}

CLogFile::~CLogFile()
{
    Close();
}

namespace {

// Close-on-exec matters for the lock too: a flock belongs to the open file description, so a
// program started with an inherited descriptor would keep the file locked after this one closed
// it.
constexpr int kOpenFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;

std::system_error OpenError(int err, const std::string& path)
{
    return std::system_error(err, std::generic_category(), "open " + path);
}

// Whether fd is the file path names now (not one moved aside or removed).
bool IsFileAt(int fd, const std::string& path)
{
    struct stat held{}, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

// Owns fd from the call on: the stream closes it later, or it is closed here when fdopen fails.
// The members change only after that point, so a throw leaves them as they were.
void CLogFile::Attach(int fd, const std::string& path, bool append)
{
    std::FILE* f = ::fdopen(fd, "a+b");
    if (!f) {
        const int err = errno;
        ::close(fd);
        throw OpenError(err, path);
    }
    // Every line goes out in one write and is flushed at once: the stream
    // needs no buffer of its own (4 KiB for every log a session opens).
    std::setvbuf(f, nullptr, _IONBF, 0);
    int32_t length = 0;
    bool cut = false;
    struct stat st{};
    if (append && ::fstat(fd, &st) == 0 && st.st_size > 0) {
        // Kept contents count towards the size limit; a size above INT32_MAX is held at that value
        // because the counter has 32 bits.
        length = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
        // A line the last writer of the file could not end (a full disk)
        // is ended before the next one.
        char last = '\n';
        cut = ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    }
    m_pFile = f;
    m_nBytesWritten = length;
    m_strPath = path;
    m_bCutLine = cut;
}

bool CLogFile::Open(const std::string& path, bool append)
{
    std::lock_guard guard(m_lock);
    if (m_pFile)
        return false;
    // A locked log empties its file only once it holds the lock.
    const int fd = ::open(path.c_str(), kOpenFlags | (append || m_bFileLock ? 0 : O_TRUNC), 0666);
    if (fd < 0)
        throw OpenError(errno, path);
    // A lock taken, or a file system without locks, allows the truncation; if that fails, append
    // turns true so that Attach counts the bytes still there.
    if (m_bFileLock && !append) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
            append = ::ftruncate(fd, 0) != 0;
        else
            append = true; // another program writes it: never emptied under it
    } else if (m_bFileLock) {
        ::flock(fd, LOCK_EX | LOCK_NB);
    }
    Attach(fd, path, append);
    return true;
}

bool CLogFile::OpenLocked(const std::string& path)
{
    std::lock_guard guard(m_lock);
    if (m_pFile)
        return false;
    const int fd = ::open(path.c_str(), kOpenFlags, 0666);
    if (fd < 0)
        throw OpenError(errno, path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return false;
    }
    Attach(fd, path, true);
    m_bFileLock = true;
    return true;
}

bool CLogFile::Empty()
{
    std::lock_guard guard(m_lock);
    if (!m_pFile || ::ftruncate(::fileno(m_pFile), 0) != 0)
        return false;
    m_nBytesWritten = 0;
    m_bCutLine = false;
    return true;
}

bool CLogFile::Restart(const std::string& path)
{
    std::lock_guard guard(m_lock);
    // Closing the file would release the lock for a moment, so a locked file still at path is
    // emptied in place.
    if (m_pFile && m_bFileLock && IsFileAt(::fileno(m_pFile), path) && Empty())
        return true;
    if (m_pFile) {
        // Close is not used here because it would also switch the log and its trace off.
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    try {
        Open(path, false);
    } catch (const std::system_error& e) {
        // Counted as lost from here on; the retry opens the file again.
        m_strPath = path;
        m_bFailing = true;
        m_nFailError = e.code().value();
        m_nextTry = m_pClock->now() + kRetryPause;
        return false;
    }
    return true;
}

bool CLogFile::Close()
{
    std::lock_guard guard(m_lock);
    if (!m_pFile)
        return false;
    SetEnabled(false);
    const bool ok = std::fclose(m_pFile) == 0;
    m_pFile = nullptr;
    return ok;
}

void CLogFile::CloseAsNew()
{
    std::lock_guard guard(m_lock);
    Close();
    m_bFileLock = false;
    m_nLevel = 0;
    m_nMask = 0;
    m_nMaxSizeMb = kFirstMaxSizeMb;
    m_nMaxSizeBytes = kFirstMaxSizeMb << 20;
    m_nRecycleDays = kFirstRecycleDays;
    m_nRecycleDaysLeft = kFirstRecycleDays;
}

void CLogFile::SetEnabled(bool enabled)
{
    std::lock_guard guard(m_lock);
    m_bEnabled = enabled;
    if (!enabled)
        m_bTrace = false;
}

// Returns the state that results, so false also answers a successful switching off.
bool CLogFile::SetTrace(bool trace)
{
    if (!m_bEnabled)
        return false;
    m_bTrace = trace;
    return trace;
}

bool CLogFile::SetRecycleInterval(int32_t days)
{
    if (days < 1 || days > 365)
        return false;
    std::lock_guard guard(m_lock);
    m_nRecycleDays = days;
    return true;
}

bool CLogFile::SetMaxSize(int32_t mb)
{
    // The upper bound gives 500 << 20 = 524288000 bytes, which fits the 32-bit field.
    if (mb < 1 || mb > 500)
        return false;
    std::lock_guard guard(m_lock);
    m_nMaxSizeMb = mb;
    m_nMaxSizeBytes = mb << 20;
    return true;
}

void CLogFile::ResetRecycleCountdown()
{
    std::lock_guard guard(m_lock);
    m_nRecycleDaysLeft = m_nRecycleDays;
}

int32_t CLogFile::CountDownRecycleDays()
{
    std::lock_guard guard(m_lock);
    // With 7 days left the calls give 6, 5, 4, 3, 2, 1, 0 and then 6 again; an interval of 1 gives
    // 0 on every call once the countdown is reset.
    if (--m_nRecycleDaysLeft <= 0) {
        m_nRecycleDaysLeft = m_nRecycleDays;
        return 0;
    }
    return m_nRecycleDaysLeft;
}

void CLogFile::SetLevel(int index)
{
    // An index outside the table (a damaged setting) changes nothing.
    if (index < 0 || index > 6)
        return;
    m_nLevel = kThresholds[index];
}

bool CLogFile::PutBytes(const char* text, size_t length)
{
    if (std::fwrite(text, 1, length, m_pFile) == length && std::fflush(m_pFile) == 0)
        return true;
    std::clearerr(m_pFile);
    return false;
}

bool CLogFile::PutCounted(const char* text, size_t length)
{
    const size_t put = std::fwrite(text, 1, length, m_pFile);
    const bool ok = put == length && std::fflush(m_pFile) == 0;
    const int err = errno;
    // Added in 64 bits so that a count near INT32_MAX is clamped and does not overflow. When a
    // 14-byte line finds room for 4 bytes after the first 8, put is 4, the count becomes 12 and
    // the line is marked cut.
    const int64_t count = int64_t{m_nBytesWritten} + static_cast<int64_t>(put);
    m_nBytesWritten = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    if (ok) {
        m_bCutLine = false;
        return true;
    }
    // The stream's error mark would fail every later write as well.
    std::clearerr(m_pFile);
    if (put > 0)
        m_bCutLine = true;
    // Keeps the first write error of a failing spell for the lost-lines text; 0 stands for a
    // disabled log and gives way to a real error.
    if (!m_bFailing || m_nFailError == 0)
        m_nFailError = err ? err : EIO;
    m_bFailing = true;
    m_nextTry = m_pClock->now() + kRetryPause;
    return false;
}

std::string CLogFile::NoteLine(const char* text) const
{
    return m_makeNoteLine ? m_makeNoteLine(text) : MakePlainLine(LOG_WARNING, text);
}

bool CLogFile::Recover()
{
    if (m_pClock->now() < m_nextTry)
        return false;
    if (!m_pFile) {
        try {
            Open(m_strPath, GetLogFileSize(m_strPath) >= 0);
        } catch (const std::system_error&) {
            m_nextTry = m_pClock->now() + kRetryPause;
            return false;
        }
    }
    char text[200];
    const unsigned long long lost = m_nLinesLost;
    const char* lines = lost == 1 ? "line was" : "lines were";
    if (m_nFailError != 0)
        std::snprintf(text, sizeof text, "Writing to this log failed (%s): %llu %s lost.",
                      std::strerror(m_nFailError), lost, lines);
    else
        std::snprintf(text, sizeof text, "This log was not available: %llu %s lost.", lost, lines);
    // A missing line end goes out together with the note. The lost count is cleared only once both
    // are written, so a failed attempt keeps it for the next try.
    const std::string line = (m_bCutLine ? "\r\n" : "") + NoteLine(text);
    if (!PutCounted(line.data(), line.size()))
        return false;
    m_bFailing = false;
    m_nLinesLost = 0;
    return true;
}

bool CLogFile::WriteLine(const char* text, size_t length)
{
    if (m_bFailing && !Recover()) {
        ++m_nLinesLost;
        return false;
    }
    // With no failure pending, a closed log drops the line without counting it.
    if (!m_pFile)
        return false;
    // The file ends in a part of a line (an appended file's last writer
    // could not end it): the new line starts on a line of its own.
    if (m_bCutLine && !PutCounted("\r\n", 2)) {
        ++m_nLinesLost;
        return false;
    }
    const bool written = PutCounted(text, length);
    if (!written)
        ++m_nLinesLost;
    // Checked after the write, so the line that passes the limit stays in the old file; reaching
    // it exactly, such as 1048576 bytes at 1 MB, does not roll over.
    if (m_nBytesWritten > m_nMaxSizeBytes &&
        (m_nKind == LOGKIND_SERVER || m_nKind == LOGKIND_CLIENT || m_nKind == LOGKIND_NONE))
        RollOverLog(*this);
    return written;
}

void CLogFile::Write(const char* text, size_t length)
{
    std::lock_guard guard(m_lock);
    if (m_bEnabled)
        WriteLine(text, length);
}

bool CLogFile::WriteOrCountLost(const char* text, size_t length)
{
    std::lock_guard guard(m_lock);
    if (m_bEnabled)
        return WriteLine(text, length);
    // A log already failing keeps its error and its pause; only the first line to find the log
    // disabled starts this state.
    if (!m_bFailing) {
        m_bFailing = true;
        m_nFailError = 0; // not a failed write: the log was disabled
        m_nextTry = m_pClock->now(); // told as soon as the log is enabled again
    }
    ++m_nLinesLost;
    return false;
}

void CLogFile::SetNoteLineMaker(NoteLineMaker maker)
{
    std::lock_guard guard(m_lock);
    m_makeNoteLine = maker;
}

void CLogFile::WriteNote(const char* text)
{
    std::lock_guard guard(m_lock);
    const std::string line = NoteLine(text);
    Write(line.data(), line.size());
}

uint64_t CLogFile::GetLinesLost() const
{
    std::lock_guard guard(m_lock);
    return m_nLinesLost;
}

int32_t CLogFile::GetMaxSizeMb() const
{
    std::lock_guard guard(m_lock);
    return m_nMaxSizeMb;
}

// Needs an open file but not the enabled switch, and a failure here neither starts the retry pause
// nor counts a lost line.
void CLogFile::WriteUncounted(const char* text, size_t length)
{
    std::lock_guard guard(m_lock);
    if (m_pFile)
        PutBytes(text, length);
}

// Holds m_lock throughout, so no line written through this object lands in the file while it is
// copied.
bool CLogFile::CopyFile(const std::string& existing, const std::string& target, bool exclusive)
{
    std::lock_guard guard(m_lock);
    std::FILE* in = std::fopen(existing.c_str(), "rb");
    if (!in)
        return false;
    std::FILE* out = std::fopen(target.c_str(), exclusive ? "wbx" : "wb");
    if (!out) {
        const int err = errno;
        std::fclose(in);
        errno = err;
        return false;
    }
    char buf[65536];
    int err = 0;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            err = errno ? errno : EIO;
            break;
        }
    }
    if (!err && std::ferror(in))
        err = errno ? errno : EIO;
    std::fclose(in);
    // Buffered bytes may reach the file only at this close, so its result counts as part of the
    // copy.
    if (std::fclose(out) != 0 && !err)
        err = errno ? errno : EIO;
    if (err && exclusive)
        std::remove(target.c_str());
    // Set last because fclose and remove may change errno; after a good copy it is 0.
    errno = err;
    return err == 0;
}
