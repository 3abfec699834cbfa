#pragma once
// One running copy of a program: a lock file in a folder the program
// chooses (the user's runtime folder for one copy per user, the
// installation's pipe folder for one per installation), held (flock) for
// the life of the process, beside the program's activation socket. The lock
// goes with the process, so a crashed program never blocks the next start.
#include <string>

namespace kvn {

// The user's runtime folder: $XDG_RUNTIME_DIR when it names a folder, else
// "/tmp/kvn-<uid>" (made with mode 0700 when missing). Empty when neither
// can be used.
std::string RuntimeDirectory();

// The files of a program's single instance in folder: the lock
// "<folder>/<name>.lock" and the activation socket "<folder>/<name>". The
// folder is made (mode 0755) when missing; empty paths, with errno in
// error, when it cannot be.
struct SingleInstanceFiles {
    std::string lock;
    std::string socket;
};
SingleInstanceFiles SingleInstancePaths(const std::string& folder, const std::string& name, int& error);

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
