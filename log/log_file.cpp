#include "log/log_file.h"

#include "log/log_levels.h"

#include <cerrno>
#include <system_error>

namespace {

constexpr uint32_t kThresholds[7] = {0, 1010, 1020, 1030, 1040, 1050, 1100};

} // namespace

uint32_t LogThresholdOfIndex(int index)
{
    if (index < 0 || index > 6)
        return 0;
    return kThresholds[index];
}

CLogFile::CLogFile(int32_t kind) : m_nKind(kind) {}

CLogFile::~CLogFile()
{
    Close();
}

bool CLogFile::Open(const std::string& path, bool append)
{
    std::lock_guard guard(m_lock);
    if (m_pFile)
        return false;
    std::FILE* f = std::fopen(path.c_str(), append ? "r+b" : "w+b");
    if (!f)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    int32_t length = 0;
    if (append) {
        std::fseek(f, 0, SEEK_END);
        long end = std::ftell(f);
        length = end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
    }
    m_pFile = f;
    m_nBytesWritten = length;
    m_strPath = path;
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

void CLogFile::SetEnabled(bool enabled)
{
    std::lock_guard guard(m_lock);
    m_bEnabled = enabled;
    if (!enabled)
        m_bTrace = false;
}

bool CLogFile::SetTrace(bool trace)
{
    if (!m_bEnabled)
        return false;
    m_bTrace = trace;
    return m_bTrace;
}

bool CLogFile::SetRecycleInterval(int32_t days)
{
    if (days < 1 || days > 365)
        return false;
    m_nRecycleDays = days;
    return true;
}

bool CLogFile::SetMaxSize(int32_t mb)
{
    if (mb < 1 || mb > 500)
        return false;
    m_nMaxSizeMb = mb;
    m_nMaxSizeBytes = mb << 20;
    return true;
}

void CLogFile::ResetRecycleCountdown()
{
    m_nRecycleDaysLeft = m_nRecycleDays;
}

int32_t CLogFile::CountDownRecycleDays()
{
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

void CLogFile::Write(const char* text, size_t length)
{
    std::lock_guard guard(m_lock);
    if (!m_bEnabled || !m_pFile)
        return;
    if (std::fwrite(text, 1, length, m_pFile) != length || std::fflush(m_pFile) != 0) {
        SetEnabled(false);
    } else {
        m_nBytesWritten += static_cast<int32_t>(length);
    }
    // Roll-over at the size limit: see the log manager.
}

bool CLogFile::CopyFile(const std::string& existing, const std::string& target)
{
    std::lock_guard guard(m_lock);
    std::FILE* in = std::fopen(existing.c_str(), "rb");
    if (!in)
        return false;
    std::FILE* out = std::fopen(target.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    if (std::ferror(in))
        ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0)
        ok = false;
    return ok;
}
