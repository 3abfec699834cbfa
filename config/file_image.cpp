#include "config/file_image.h"

#include "acp/acp.h"
#include "log/trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn {

namespace {

// Writes all bytes to fd; 0 or errno.
int WriteAll(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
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

std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory entry of a rename; failures only cost durability.
void SyncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

mode_t ModeFor(const std::string& path, FileAccess access)
{
    if (access == FileAccess::OwnerOnly)
        return 0600;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    return 0644;
}

} // namespace

std::vector<uint8_t> StoreConfigImage(const CObject& root, const std::string& fileName)
{
    CArchive ar(fileName);
    ar.WriteObject(&root);
    std::vector<uint8_t> image = ar.TakeImage();
    CAcp::ScrambleImage(image.data(), image.size());
    return image;
}

bool IsScrambledConfigImage(std::span<const uint8_t> image, const CRuntimeClass* rootClass)
{
    return CAcp::IsScrambledImage(image.data(), image.size(), rootClass->Name(), kPlainImageWindow);
}

std::unique_ptr<CObject> LoadConfigImage(std::vector<uint8_t>& image, const CRuntimeClass* rootClass,
                                         const CClassRegistry& registry, const std::string& fileName)
{
    if (IsScrambledConfigImage(image, rootClass))
        CAcp::UnscrambleImage(image.data(), image.size());
    CArchive ar(image, registry, fileName);
    std::unique_ptr<CObject> root = ar.ReadObject(rootClass);
    if (!root)
        ThrowArchiveException(CArchiveException::badClass, fileName, "the image holds no root object");
    return root;
}

int ReadWholeFile(const std::string& path, std::vector<uint8_t>& contents)
{
    contents.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (n == 0)
            break;
        contents.insert(contents.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (error != 0)
        contents.clear();
    return error;
}

int ReplaceFileContents(const std::string& path, std::span<const uint8_t> bytes, FileAccess access)
{
    const mode_t mode = ModeFor(path, access);
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data()); // created 0600, owner only
    if (fd < 0)
        return errno;
    int error = 0;
    if (mode != 0600 && ::fchmod(fd, mode) != 0)
        error = errno;
    if (error == 0)
        error = WriteAll(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncDirectory(DirectoryOf(path));
    return 0;
}

ConfigLoadResult LoadConfigFile(const std::string& path, const CRuntimeClass* rootClass,
                                const CClassRegistry& registry)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "LoadConfigFile");
    ConfigLoadResult result;
    std::vector<uint8_t> image;
    result.fileError = ReadWholeFile(path, image);
    if (result.fileError != 0) {
        result.detail = std::strerror(result.fileError);
        return result;
    }
    result.length = image.size();
    result.scrambled = IsScrambledConfigImage(image, rootClass);
    try {
        result.root = LoadConfigImage(image, rootClass, registry, path);
    } catch (const CArchiveException& e) {
        result.archiveCause = e.m_cause;
        result.detail = e.what();
    }
    return result;
}

ConfigSaveResult SaveConfigFile(const std::string& path, const CObject& root, FileAccess access)
{
    KVN_TRACE(TRACE_MASK_CONFIG, "SaveConfigFile");
    ConfigSaveResult result;
    std::vector<uint8_t> image;
    try {
        image = StoreConfigImage(root, path);
    } catch (const CArchiveException& e) {
        result.archiveCause = e.m_cause;
        result.detail = e.what();
        return result;
    }
    result.fileError = ReplaceFileContents(path, image, access);
    if (result.fileError != 0)
        result.detail = std::strerror(result.fileError);
    return result;
}

} // namespace kvn
