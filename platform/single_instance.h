#pragma once
// One running copy of a program per user: a lock file in the user's runtime
// folder, held (flock) for the life of the process. The lock goes with the
// process, so a crashed program never blocks the next start.
#include <string>

namespace kvn {

// The user's runtime folder: $XDG_RUNTIME_DIR when it names a folder, else
// "/tmp/kvn-<uid>" (made with mode 0700 when missing). Empty when neither
// can be used.
std::string RuntimeDirectory();

class SingleInstanceLock {
public:
    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    enum class Result { Acquired, HeldElsewhere, Failed };

    // Opens (creating) and locks path without waiting. Failed carries errno
    // in error.
    Result acquire(const std::string& path, int& error);
    void release();
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace kvn
