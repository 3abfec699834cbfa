#pragma once
// Test helper: every trace line of every component, up to the state level,
// into a temporary file the test can search.
#include "log/log_file.h"
#include "log/trace.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace config_test {

class LogCapture {
public:
    LogCapture()
    {
        char name[] = "/tmp/kvn_config_log_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0)
            ::close(fd);
        m_path = name;
        m_log.Open(m_path, false);
        m_log.SetEnabled(true);
        m_log.SetTrace(true);
        m_log.SetMask(TRACE_MASK_ALL);
        m_log.SetThreshold(LOG_STATE);
        m_previous = s_pLogFile;
        s_pLogFile = &m_log;
    }
    ~LogCapture()
    {
        s_pLogFile = m_previous;
        m_log.Close();
        ::unlink(m_path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text()
    {
        std::lock_guard<std::recursive_mutex> lock(m_log.m_lock);
        if (m_log.m_pFile)
            std::fflush(m_log.m_pFile);
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Contains(const std::string& text) { return Text().find(text) != std::string::npos; }
    // Forgets what was written so far.
    void Clear() { m_offset = Text().size(); }
    std::string Recent() { return Text().substr(m_offset); }
    bool RecentContains(const std::string& text) { return Recent().find(text) != std::string::npos; }

private:
    CLogFile m_log{LOGKIND_SERVER};
    CLogFile* m_previous = nullptr;
    std::string m_path;
    size_t m_offset = 0;
};

} // namespace config_test
