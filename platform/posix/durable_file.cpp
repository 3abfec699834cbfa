/*
 * Replaces a file so that its path names either the old content or the complete new one.
 * ReplaceFileDurably writes a temporary copy beside the target, syncs it, lets the caller's check
 * look at it, renames it over the target and then syncs the folder. IsSaveTemporaryName recognizes
 * copies left behind by a writer that died before the rename.
 */
#include "platform/durable_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn {

namespace {

// mkstemp's part of the name.
constexpr size_t kRandomPart = 6;

int WriteAll(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The folder part of a path: "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
std::string SaveFolder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes and syncs the temporary copy; 0 or errno.
int WriteTemporary(int fd, std::span<const uint8_t> bytes, uint32_t mode)
{
    // mkostemp creates the file as 0600, and fchmod is not subject to the umask, so the mode comes
    // out exactly as asked.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0)
        return errno;
    if (const int error = WriteAll(fd, bytes); error != 0)
        return error;
    // Synced before the rename, or a crash could leave the new name on unwritten data.
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace

void SyncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

int ReplaceFileDurably(const std::string& path, std::span<const uint8_t> bytes, uint32_t mode,
                       const SaveCheck& check)
{
    std::string temp = path + std::string(kSaveMark) + std::string(kRandomPart, 'X');
    // Close-on-exec: a program started while the save runs must not keep
    // the copy open.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = WriteTemporary(fd, bytes, mode);
    // The first error is the one reported.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // The check reads the finished copy by its path; a refusal leaves the target untouched.
    if (error == 0 && check && !check(temp))
        error = ECANCELED;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncFolder(SaveFolder(path));
    return 0;
}

bool IsSaveTemporaryName(std::string_view name, std::string_view file)
{
    // The exact length is tested first, which keeps the substr calls below in range.
    if (name.size() != file.size() + kSaveMark.size() + kRandomPart || !name.starts_with(file) ||
        name.substr(file.size(), kSaveMark.size()) != kSaveMark)
        return false;
    const std::string_view random = name.substr(file.size() + kSaveMark.size());
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

} // namespace kvn
