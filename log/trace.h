#pragma once
// CTrace: the trace scope opened first in nearly every function. It writes
// "Entering" and "Exiting" lines and prefixes its lines with the thread id and
// the class-and-method name. Whether it is active is decided once, when it is
// made; the level is tested before anything is formatted.
#include "log/log_file.h"
#include "log/log_levels.h"

#include <cstdarg>
#include <cstdint>

// The logs of this module. Libraries set s_pLogFile from the program's object.
extern CLogFile* s_pLogFile;
extern CLogFile* s_pNotifyLogFile;
extern CLogFile* s_pMcLogFile;

class CTrace {
public:
    CTrace(const char* file, int line, const char* date, const char* time,
           uint32_t mask, const char* name);
    // An inactive scope; serves only to write notify lines.
    CTrace() = default;
    virtual ~CTrace();

    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    void Log(int line, uint32_t level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void LogV(int line, uint32_t level, const char* format, va_list args);
    void LogPlain(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void FormatNotifyLine(uint32_t level, const char* format, va_list args);

    // A line of this level would be written now.
    bool Enabled(uint32_t level) const
    {
        return m_bActive && s_pLogFile && level <= s_pLogFile->m_nLevel;
    }

    bool m_bActive = false;
    uint32_t m_nMask = 0;
    uint32_t m_nThreadId = 0;
    const char* m_pszName = nullptr;
    const char* m_pszFile = nullptr;
    const char* m_pszDate = nullptr;
    const char* m_pszTime = nullptr;
};

// Opens the function's trace scope, named `trace`.
#define KVN_TRACE(mask, name) CTrace trace(__FILE__, __LINE__, __DATE__, __TIME__, (mask), (name))

// Writes one line through the scope `trace` at the given level.
#define KVN_LOG(level, ...) trace.Log(__LINE__, (level), __VA_ARGS__)

// Builds the text of one line into out (date, time, letter, thread id, name,
// text, CR LF). Exposed for the tests and the benchmark.
size_t FormatTraceLine(char* out, size_t outSize, uint32_t level, uint32_t threadId,
                       const char* name, const char* text);
