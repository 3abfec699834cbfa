/*
 * Lets one process at a time hold a named lock file, and picks the folders and paths for it.
 * SingleInstancePaths prepares the folder and returns the lock path and a sibling path without the
 * suffix; SingleInstanceLock then holds an flock for as long as its descriptor stays open.
 */
#include "platform/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn {

std::string RuntimeDirectory()
{
    struct stat st {};
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        xdg && *xdg == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode))
        return xdg;
    // The fallback is per user. lstat does not follow links, so a link by that name fails the
    // folder test; an empty string means no usable folder.
    std::string dir = "/tmp/kvn-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // A folder of that name made by another user is not ours to use.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return {};
    return dir;
}

SingleInstanceFiles SingleInstancePaths(const std::string& folder, const std::string& name, int& error)
{
    error = 0;
    if (folder.empty() || name.empty()) {
        error = EINVAL;
        return {};
    }
    std::error_code ec;
    // create_directories returns true only when it made the folder, so an existing one keeps its
    // permissions.
    if (std::filesystem::create_directories(folder, ec))
        ::chmod(folder.c_str(), 0755);
    if (!ec && !std::filesystem::is_directory(folder, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        error = ec.value();
        return {};
    }
    return {folder + "/" + name + ".lock", folder + "/" + name};
}

SingleInstanceLock::~SingleInstanceLock()
{
    release();
}

SingleInstanceLock::Result SingleInstanceLock::acquire(const std::string& path, int& error)
{
    // An earlier lock is dropped first, even if the new one then fails.
    release();
    error = 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return Result::Failed;
    }
    // LOCK_NB returns at once instead of waiting for the holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}

void SingleInstanceLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Closing the descriptor releases the lock; the file itself stays on disk.
        m_fd = -1;
    }
}

} // namespace kvn
