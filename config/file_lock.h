#pragma once
// ConfigFileLock: keeps other processes (and other holders in this one) from
// working on a configuration file at the same time. The file itself is
// replaced by rename on every save, so the lock is an advisory lock on a lock
// file beside it ("<file>.lock"), which is never removed.
#include <string>

namespace kvn {

class ConfigFileLock {
public:
    ConfigFileLock() = default;
    ~ConfigFileLock();
    ConfigFileLock(ConfigFileLock&& other) noexcept;
    ConfigFileLock& operator=(ConfigFileLock&& other) noexcept;
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;

    // Takes the lock of the file at path without waiting. 0 when taken;
    // EWOULDBLOCK when another holder has it; otherwise the errno value of
    // creating or opening the lock file.
    int TryLock(const std::string& path);
    void Unlock();
    bool IsLocked() const { return m_fd >= 0; }

    static std::string LockPathFor(const std::string& path) { return path + ".lock"; }

private:
    int m_fd = -1;
};

} // namespace kvn
