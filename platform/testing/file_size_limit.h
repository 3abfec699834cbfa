#pragma once
// For tests of writers that must survive a full disk: lowers the process's
// file size limit (RLIMIT_FSIZE) with SIGXFSZ ignored, so that a write past
// the limit fails with EFBIG (a write that crosses it is cut there), as one
// on a full disk fails with ENOSPC; and puts both back.
#include <csignal>
#include <sys/resource.h>

namespace kvn_test {

class FileSizeLimit {
public:
    FileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &m_savedAction);
    }
    ~FileSizeLimit()
    {
        Lift();
        ::sigaction(SIGXFSZ, &m_savedAction, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // No file of this process grows past bytes. False when the limit could
    // not be set (it may not rise above the hard limit).
    bool Limit(long long bytes)
    {
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(bytes);
        if (m_saved.rlim_max != RLIM_INFINITY && low.rlim_cur > m_saved.rlim_max)
            return false;
        return ::setrlimit(RLIMIT_FSIZE, &low) == 0;
    }
    // The limit the process had.
    void Lift() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }

private:
    rlimit m_saved{};
    struct sigaction m_savedAction {};
};

} // namespace kvn_test
