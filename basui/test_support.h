#pragma once
// Helpers of the basui tests: a program log captured in a temporary file and
// temporary folders.
#include "log/keyed_line_limiter.h"
#include "log/log_file.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kvn_test {

inline std::string MakeTempFolder()
{
    char tmpl[] = "/tmp/kvn_basui_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir ? dir : "";
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The first of the secrets that stands in the text as a whole word (not
// followed by a letter or digit), with what follows it; empty when none does.
// Tests use it to prove typed characters never reach a log.
inline std::string FindLeak(const std::string& text, std::initializer_list<std::string> secrets)
{
    for (const std::string& secret : secrets) {
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
            const size_t end = at + secret.size();
            const bool wordEnds = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
            if (wordEnds)
                return text.substr(at, 60);
        }
    }
    return "";
}

// Every line of every component, at every level, into a temporary file. The
// lines of connections without a logon, failed logons and users' refusals
// get budgets of their own, fresh for each capture and large enough for
// every line at this level (Limiter() changes the strangers'; a test of a
// budget puts its own limiter in place), so tests do not share one minute.
class LogCapture {
public:
    LogCapture() : m_log(LOGKIND_SERVER)
    {
        m_path = MakeTempFolder() + "/capture.log";
        m_log.Open(m_path, false);
        m_log.SetEnabled(true);
        m_log.SetTrace(true);
        m_log.SetMask(TRACE_MASK_ALL);
        m_log.SetThreshold(LOG_VERBOSE);
        m_previous = s_pLogFile;
        s_pLogFile = &m_log;
        m_previousLimiter = ReplaceStrangerLineLimiter(&m_limiter);
        m_previousFailedLogons = ReplaceFailedLogonLineLimiter(&m_failedLogons);
        m_previousRefusals = ReplaceUserRefusalLineLimiter(&m_refusals);
        m_readFd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~LogCapture()
    {
        ReplaceStrangerLineLimiter(m_previousLimiter);
        ReplaceFailedLogonLineLimiter(m_previousFailedLogons);
        ReplaceUserRefusalLineLimiter(m_previousRefusals);
        s_pLogFile = m_previous;
        m_log.Close();
        if (m_readFd >= 0)
            ::close(m_readFd);
        std::remove(m_path.c_str());
        ::rmdir(m_path.substr(0, m_path.rfind('/')).c_str());
    }
    std::string Text()
    {
        {
            // A recycle of a full log closes and reopens the file meanwhile.
            std::lock_guard guard(m_log.m_lock);
            std::fflush(m_log.m_pFile);
        }
        return ReadFile(m_path);
    }
    bool Has(const std::string& text) { return Text().find(text) != std::string::npos; }
    size_t Count(const std::string& text)
    {
        const std::string all = Text();
        size_t n = 0;
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
            ++n;
        return n;
    }
    CLogFile& Log() { return m_log; }
    CLogLineLimiter& Limiter() { return m_limiter; }
    // Has, read through a descriptor the capture opened at its start: for a
    // test that has used up the process's descriptors.
    bool HasWithoutOpening(const std::string& text)
    {
        std::fflush(m_log.m_pFile);
        std::string all;
        char buffer[16384];
        off_t offset = 0;
        ssize_t n = 0;
        while (m_readFd >= 0 && (n = ::pread(m_readFd, buffer, sizeof buffer, offset)) > 0) {
            all.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return all.find(text) != std::string::npos;
    }

private:
    CLogFile m_log;
    CLogFile* m_previous = nullptr;
    static constexpr int kLargeBudget = 1000000;
    CLogLineLimiter m_limiter{{kLargeBudget, kLargeBudget}};
    CLogLineLimiter* m_previousLimiter = nullptr;
    CKeyedLineLimiter m_failedLogons{{kLargeBudget, 0}, FailedLogonSummary};
    CKeyedLineLimiter* m_previousFailedLogons = nullptr;
    CKeyedLineLimiter m_refusals{{kLargeBudget, 0}, UserRefusalSummary};
    CKeyedLineLimiter* m_previousRefusals = nullptr;
    std::string m_path;
    int m_readFd = -1;
};

} // namespace kvn_test
