#include "log/trace.h"

#include "log/log_context.h"

#include "platform/server_zone.h"
#include "platform/thread_id.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/time.h>

CLogFile* s_pLogFile = nullptr;
CLogFile* s_pNotifyLogFile = nullptr;
CLogFile* s_pMcLogFile = nullptr;

namespace {

constexpr size_t kStampLen = 22;          // date, blank, time, blank
constexpr size_t kEscapedMax = 4 * LOG_TEXT_MAX;
constexpr size_t kLineMax = 5120;         // one line, its source line included

void PutDigits(char* out, unsigned value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Date (the short "mm/dd/yy"), blank, local time with milliseconds
// ("hh:mm:ss:mmm"), blank: 22 characters. Local is the server's zone, which
// a script may have set.
void FormatStamp(char* out) // out holds at least kStampLen bytes
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    kvn::ServerLocalTime(tv.tv_sec, lt);
    const struct {
        int value;
        int digits;
        char after;
    } fields[] = {
        {lt.tm_mon + 1, 2, '/'}, {lt.tm_mday, 2, '/'}, {lt.tm_year, 2, ' '},
        {lt.tm_hour, 2, ':'},    {lt.tm_min, 2, ':'},  {lt.tm_sec, 2, ':'},
        {static_cast<int>(tv.tv_usec / 1000), 3, ' '},
    };
    for (const auto& f : fields) {
        PutDigits(out, static_cast<unsigned>(f.value), f.digits);
        out += f.digits;
        *out++ = f.after;
    }
}

bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
}

// Appends at most LOG_TEXT_MAX characters of text with its control bytes as
// \xNN, so nothing from outside can put line breaks or terminal sequences into
// the log. out has room for kEscapedMax bytes.
size_t AppendEscaped(char* out, const char* text)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (size_t i = 0; i < LOG_TEXT_MAX && text[i]; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (IsControl(c)) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 15];
        } else {
            out[o++] = static_cast<char>(c);
        }
    }
    return o;
}

constexpr size_t kHeadMax = 320;         // thread id and "[ name ]"

// Bytes the escaped text takes in a line.
size_t EscapedLength(const char* text)
{
    size_t n = 0;
    for (size_t i = 0; i < LOG_TEXT_MAX && text[i]; ++i)
        n += IsControl(static_cast<unsigned char>(text[i])) ? 4 : 1;
    return n;
}

// Room for one line: on the stack when the text is short enough (nearly
// every line is), else from the heap, so that a thread that logs needs a
// few KiB of stack less. There is always room for the head, CR LF and a
// source line of 512 bytes.
class LineBuffer {
public:
    explicit LineBuffer(const char* text)
    {
        if (kStampLen + 1 + kHeadMax + EscapedLength(text) + 2 + 512 > sizeof m_small) {
            m_large = std::make_unique<char[]>(kLineMax);
            m_data = m_large.get();
            m_size = kLineMax;
        }
    }
    char* data() { return m_data; }
    size_t size() const { return m_size; }

private:
    char m_small[1536];
    std::unique_ptr<char[]> m_large;
    char* m_data = m_small;
    size_t m_size = sizeof m_small;
};

// Stamp, letter, head (at most kHeadMax - 1 bytes), escaped text, CR LF; out
// holds kLineMax bytes, which leaves room for a source line after it.
size_t BuildLine(char* out, uint32_t level, const char* head, const char* text)
{
    static_assert(kLineMax > kStampLen + 1 + kHeadMax + kEscapedMax + 2 + 512);
    FormatStamp(out);
    size_t n = kStampLen;
    out[n++] = LogLevelLetter(level);
    const size_t headLen = std::min(std::strlen(head), kHeadMax - 1);
    std::memcpy(out + n, head, headLen);
    n += headLen;
    n += AppendEscaped(out + n, text);
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

size_t FormatPlainLine(char* out, uint32_t level, const char* text)
{
    return BuildLine(out, level, " ", text);
}

size_t BuildTraceLine(char* out, uint32_t level, uint32_t threadId, const char* name,
                      const char* text)
{
    // Ids below 1000 end in the same column.
    const char* pad = threadId < 10 ? "   " : threadId < 100 ? "  " : " ";
    char head[kHeadMax];
    std::snprintf(head, sizeof head, "%s%u [ %s ] ", pad, threadId, name ? name : "");
    return BuildLine(out, level, head, text);
}

void WritePlainV(CLogFile& log, uint32_t level, const char* format, va_list args)
{
    char text[LOG_TEXT_MAX + 1];
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        return;
    LineBuffer out(text);
    log.Write(out.data(), FormatPlainLine(out.data(), level, text));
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
    char line[kLineMax];
    const size_t n = BuildTraceLine(line, level, threadId, name, text);
    const size_t copy = outSize == 0 ? 0 : std::min(n, outSize - 1);
    std::memcpy(out, line, copy);
    if (outSize)
        out[copy] = 0;
    return copy;
}

void WritePlainLine(CLogFile& log, uint32_t level, const char* text)
{
    LineBuffer out(text);
    log.Write(out.data(), FormatPlainLine(out.data(), level, text));
}

std::string MakePlainLine(uint32_t level, const char* text)
{
    LineBuffer out(text);
    return std::string(out.data(), FormatPlainLine(out.data(), level, text));
}

void CTrace::Activate(const char* file, int line, const char* date, const char* time,
                      uint32_t mask, const char* name)
{
    m_bActive = true;
    m_nMask = mask;
    m_nThreadId = kvn::CurrentThreadId();
    m_pszName = name;
    m_pszFile = file;
    m_pszDate = date;
    m_pszTime = time;
    Log(line, LOG_ENTER, "Entering");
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

void CTrace::LogDecided(int line, uint32_t level, const char* format, ...)
{
    if (!Enabled(level))
        return;
    va_list args;
    va_start(args, format);
    WriteV(line, level, format, args);
    va_end(args);
}

void CTrace::LogV(int line, uint32_t level, const char* format, va_list args)
{
    // A line for a connection without a logon counts in the strangers'
    // budget, decided before anything is formatted.
    if (!Enabled(level) || !kvn::AllowContextLine())
        return;
    WriteV(line, level, format, args);
}

void CTrace::WriteV(int line, uint32_t level, const char* format, va_list args)
{
    CLogFile* log = s_pLogFile;
    if (!m_bActive || !log || level > log->m_nLevel.load(std::memory_order_relaxed))
        return;
    char text[LOG_TEXT_MAX + 1];
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        return;
    LineBuffer buffer(text);
    char* out = buffer.data();
    size_t total = BuildTraceLine(out, level, m_nThreadId, m_pszName, text);
    if (level == LOG_VERBOSE) {
        const int m = std::snprintf(out + total, buffer.size() - total, "\t%.300s (%d) %.40s %.40s\r\n",
                                    m_pszFile ? m_pszFile : "", line, m_pszDate ? m_pszDate : "",
                                    m_pszTime ? m_pszTime : "");
        if (m > 0 && static_cast<size_t>(m) < buffer.size() - total)
            total += static_cast<size_t>(m);
    }
    log->Write(out, total);
}

void CTrace::LogPlain(uint32_t level, const char* format, ...)
{
    if (!Enabled(level) || !kvn::AllowContextLine())
        return;
    va_list args;
    va_start(args, format);
    WritePlainV(*s_pLogFile, level, format, args);
    va_end(args);
}

void CTrace::FormatNotifyLine(uint32_t level, const char* format, va_list args)
{
    if (s_pNotifyLogFile)
        WritePlainV(*s_pNotifyLogFile, level, format, args);
}

void KvnLogMessage(const char* text)
{
    KVN_TRACE(TRACE_MASK_LOG, "::KvnLogMessage");
    trace.LogPlain(LOG_PRIORITY, "%s", text ? text : "");
}

namespace {

std::atomic<CTrace::ResourceLookup> s_resourceLookup{nullptr};

} // namespace

void CTrace::SetResourceLookup(ResourceLookup lookup)
{
    s_resourceLookup.store(lookup, std::memory_order_relaxed);
}

void CTrace::FormatResource(int line, uint32_t level, uint32_t stringId, std::initializer_list<std::string_view> args)
{
    if (!Enabled(level))
        return;
    std::string entry;
    const ResourceLookup lookup = s_resourceLookup.load(std::memory_order_relaxed);
    if (!lookup || !lookup(stringId, entry)) {
        Log(line, level, "%s", "Failed to load resource string.");
        return;
    }
    std::string text;
    text.reserve(entry.size());
    for (size_t i = 0; i < entry.size(); ++i) {
        const char next = i + 1 < entry.size() ? entry[i + 1] : '\0';
        if (entry[i] == '%' && next >= '1' && next <= '9') {
            const size_t index = static_cast<size_t>(next - '1');
            if (index < args.size())
                text += *(args.begin() + index);
            ++i;
        } else {
            text += entry[i];
        }
    }
    Log(line, level, "%s", text.c_str());
}
