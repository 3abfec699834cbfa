/*
 * Holds an exclusive flock through an open descriptor: 0 or more means locked, -1 means not
 * locked, and a move passes the descriptor on so that one object releases it.
 */
#include "config/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace kvn {

ConfigFileLock::~ConfigFileLock()
{
    Unlock();
}

ConfigFileLock::ConfigFileLock(ConfigFileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

ConfigFileLock& ConfigFileLock::operator=(ConfigFileLock&& other) noexcept
{
    if (this != &other) {
        Unlock();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

int ConfigFileLock::TryLock(const std::string& path)
{
    // A lock this object already holds is given up first, even if the new one is then refused.
    Unlock();
    const int fd = ::open(LockPathFor(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    // Each open has its own lock, so a second holder in this process is
    // refused as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may change errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    m_fd = fd;
    return 0;
}

void ConfigFileLock::Unlock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace kvn
