#include "log/trace.h"

#include "platform/thread_id.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

CLogFile* s_pLogFile = nullptr;
CLogFile* s_pNotifyLogFile = nullptr;
CLogFile* s_pMcLogFile = nullptr;

namespace {

constexpr size_t kTextMax = 1024; // text buffer; at most 1023 characters
constexpr size_t kLineMax = 1200;

// Date, blank, time with milliseconds, blank: 22 characters.
size_t FormatStamp(char* out) // out holds at least 32 bytes
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    localtime_r(&tv.tv_sec, &lt);
    std::snprintf(out, 32, "%02d/%02d/%02d %2.2d:%2.2d:%2.2d:%3.3d ",
                  lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100,
                  lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return 22;
}

// Control bytes of a trace line's text become \xNN, so nothing from outside
// can put line breaks or terminal sequences into the log.
size_t EscapeControls(char* text, size_t len, size_t cap)
{
    size_t controls = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            ++controls;
    }
    if (controls == 0)
        return len;
    char tmp[kTextMax * 4];
    size_t o = 0;
    for (size_t i = 0; i < len && o + 4 < sizeof tmp; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            o += std::snprintf(tmp + o, 5, "\\x%02X", c);
        } else {
            tmp[o++] = static_cast<char>(c);
        }
    }
    const size_t n = o < cap - 1 ? o : cap - 1;
    std::memcpy(text, tmp, n);
    text[n] = 0;
    return n;
}

} // namespace

char LogLevelLetter(uint32_t level)
{
    switch (level) {
    case LOG_PRIORITY: return 'P';
    case LOG_ERROR: return 'E';
    case LOG_WARNING: return 'W';
    case LOG_INFO: return 'I';
    case LOG_NOTICE:
    case LOG_TRACE: return 'A';
    case LOG_TRACE_PLAIN: return 'T';
    case LOG_ENTER: return 'N';
    case LOG_EXIT: return 'X';
    case LOG_STATE: return 'S';
    case LOG_VERBOSE: return 'V';
    default: return 'U';
    }
}

size_t FormatTraceLine(char* out, size_t outSize, uint32_t level, uint32_t threadId,
                       const char* name, const char* text)
{
    char stamp[32];
    FormatStamp(stamp);
    const char* pad = threadId < 10 ? "   " : threadId < 100 ? "  " : " ";
    int n = std::snprintf(out, outSize, "%s%c%s%u [ %s ] %s\r\n", stamp, LogLevelLetter(level), pad,
                          threadId, name ? name : "", text);
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
}

CTrace::CTrace(const char* file, int line, const char* date, const char* time,
               uint32_t mask, const char* name)
{
    CLogFile* log = s_pLogFile;
    if (!log || !log->m_bTrace || (mask & log->m_nMask) == 0)
        return;
    m_bActive = true;
    m_nMask = mask;
    m_nThreadId = kvn::CurrentThreadId();
    m_pszName = name;
    m_pszFile = file;
    m_pszDate = date;
    m_pszTime = time;
    Log(line, LOG_ENTER, "Entering");
}

CTrace::~CTrace()
{
    if (m_bActive && s_pLogFile)
        Log(-1, LOG_EXIT, "Exiting");
}

void CTrace::Log(int line, uint32_t level, const char* format, ...)
{
    if (!Enabled(level))
        return;
    va_list args;
    va_start(args, format);
    LogV(line, level, format, args);
    va_end(args);
}

void CTrace::LogV(int line, uint32_t level, const char* format, va_list args)
{
    CLogFile* log = s_pLogFile;
    if (!m_bActive || !log || level > log->m_nLevel)
        return;
    char text[kTextMax];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    EscapeControls(text, len, sizeof text);
    char out[kLineMax + 3 * kTextMax];
    size_t total = FormatTraceLine(out, sizeof out, level, m_nThreadId, m_pszName, text);
    if (level == LOG_VERBOSE && total < sizeof out) {
        int m = std::snprintf(out + total, sizeof out - total, "\t%s (%d) %s %s\r\n",
                              m_pszFile ? m_pszFile : "", line, m_pszDate ? m_pszDate : "",
                              m_pszTime ? m_pszTime : "");
        if (m > 0)
            total += static_cast<size_t>(m) < sizeof out - total ? static_cast<size_t>(m) : 0;
    }
    log->Write(out, total);
}

namespace {

void WritePlain(CLogFile* log, uint32_t level, const char* format, va_list args)
{
    char text[kTextMax];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return;
    char out[kTextMax + 64];
    char stamp[32];
    FormatStamp(stamp);
    int m = std::snprintf(out, sizeof out, "%s%c %s\r\n", stamp, LogLevelLetter(level), text);
    if (m > 0)
        log->Write(out, static_cast<size_t>(m) < sizeof out ? static_cast<size_t>(m) : sizeof out - 1);
}

} // namespace

void CTrace::LogPlain(uint32_t level, const char* format, ...)
{
    if (!Enabled(level))
        return;
    va_list args;
    va_start(args, format);
    WritePlain(s_pLogFile, level, format, args);
    va_end(args);
}

void CTrace::FormatNotifyLine(uint32_t level, const char* format, va_list args)
{
    if (s_pNotifyLogFile)
        WritePlain(s_pNotifyLogFile, level, format, args);
}
