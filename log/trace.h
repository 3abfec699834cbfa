#pragma once
// CTrace: the trace scope opened first in nearly every function. It writes
// "Entering" and "Exiting" lines and prefixes its lines with the thread id and
// the class-and-method name. Whether it is active is decided once, when it is
// made; the level is tested before anything is formatted, so a scope whose
// component is masked off costs a few loads and tests.
#include "log/log_file.h"
#include "log/log_levels.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// The logs of this module. Libraries set s_pLogFile from the program's object.
extern CLogFile* s_pLogFile;
extern CLogFile* s_pNotifyLogFile;
extern CLogFile* s_pMcLogFile;

class CTrace {
public:
    CTrace(const char* file, int line, const char* date, const char* time,
           uint32_t mask, const char* name)
    {
        const CLogFile* log = s_pLogFile;
        if (log && log->m_bTrace.load(std::memory_order_relaxed) &&
            (mask & log->m_nMask.load(std::memory_order_relaxed)) != 0)
            Activate(file, line, date, time, mask, name);
    }
    // An inactive scope; serves only to write notify lines.
    CTrace() = default;
    virtual ~CTrace()
    {
        if (m_bActive && s_pLogFile)
            Log(-1, LOG_EXIT, "Exiting");
    }

    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    // A full line; the line number shows only at LOG_VERBOSE.
    void Log(int line, uint32_t level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void LogV(int line, uint32_t level, const char* format, va_list args);
    // A line whose budget its caller has decided already (the strangers',
    // the failed logons', a user's refusals): the thread's connection
    // context does not count it again.
    void LogDecided(int line, uint32_t level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // A line without thread id and name.
    void LogPlain(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A plain line in the notify log, whatever the scope and threshold.
    void FormatNotifyLine(uint32_t level, const char* format, va_list args);

    // A line whose format is the program's string-table entry of stringId:
    // "%1" to "%9" in the entry take the arguments in order (a missing
    // argument leaves the marker empty). Without an entry the line is
    // "Failed to load resource string.".
    void FormatResource(int line, uint32_t level, uint32_t stringId,
                        std::initializer_list<std::string_view> args = {});
    // Where FormatResource finds its entries (number -> text; false when the
    // number has none). Set once at start, before other threads trace.
    using ResourceLookup = bool (*)(uint32_t stringId, std::string& text);
    static void SetResourceLookup(ResourceLookup lookup);

    // A line of this level would be written now.
    bool Enabled(uint32_t level) const
    {
        const CLogFile* log = s_pLogFile;
        return m_bActive && log && level <= log->m_nLevel.load(std::memory_order_relaxed);
    }

    bool m_bActive = false;
    uint32_t m_nMask = 0;
    uint32_t m_nThreadId = 0;
    const char* m_pszName = nullptr;
    const char* m_pszFile = nullptr;
    const char* m_pszDate = nullptr;
    const char* m_pszTime = nullptr;

private:
    // The line, whatever the thread's connection context says.
    void WriteV(int line, uint32_t level, const char* format, va_list args);
    void Activate(const char* file, int line, const char* date, const char* time,
                  uint32_t mask, const char* name);
};

// Opens the function's trace scope, named `trace`.
#define KVN_TRACE(mask, name) CTrace trace(__FILE__, __LINE__, __DATE__, __TIME__, (mask), (name))

// Writes one line through the scope `trace` at the given level; the
// arguments are not evaluated when the line would not be written.
#define KVN_LOG(level, ...)                                  \
    do {                                                     \
        if (trace.Enabled(level))                            \
            trace.Log(__LINE__, (level), __VA_ARGS__);       \
    } while (0)

// Longest text of a line, in characters; longer texts are cut.
inline constexpr size_t LOG_TEXT_MAX = 1023;

// Builds one trace line into out (date, time, letter, thread id, "[ name ]",
// text, CR LF) and returns its length. The text is cut at LOG_TEXT_MAX
// characters, then its control bytes become \xNN.
size_t FormatTraceLine(char* out, size_t outSize, uint32_t level, uint32_t threadId,
                       const char* name, const char* text);

// Writes one plain line (date, time, letter, text) to log, with no gate but
// the log's own enabled switch. The engine's own notices use it.
void WritePlainLine(CLogFile& log, uint32_t level, const char* text);
// The line WritePlainLine writes, CR LF included.
std::string MakePlainLine(uint32_t level, const char* text);

// Writes text literally (a '%' is no directive) as a plain priority line
// through a scope of the log component.
void KvnLogMessage(const char* text);
