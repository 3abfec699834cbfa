/*
 * Turns a configuration object into a scrambled image in a file and back. Saving builds and
 * scrambles the whole image in memory before the file is replaced; loading reads the whole file,
 * unscrambles it if needed and then reads the root object. The image functions throw archive
 * exceptions, while LoadConfigFile and SaveConfigFile turn these and errno values into fields of
 * their results.
 */
#include "config/file_image.h"

#include "acp/acp.h"
#include "log/trace.h"
#include "platform/durable_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn {

namespace {

mode_t ModeFor(const std::string& path, FileAccess access)
{
    if (access == FileAccess::OwnerOnly)
        return 0600;
    struct stat st {};
    // An existing regular file keeps its permissions. The mask drops the file type bits: 0100640
    // gives 0640.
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
    // Plain images are accepted as they are. Unscrambling works in place and so changes the
    // caller's buffer.
    if (IsScrambledConfigImage(image, rootClass))
        CAcp::UnscrambleImage(image.data(), image.size());
    CArchive ar(image, registry, fileName);
    std::unique_ptr<CObject> root = ar.ReadObject(rootClass);
    if (!root)
        ThrowArchiveException(CArchiveException::badClass, fileName, "the image holds no root object");
    return root;
}

// Returns 0 or the errno value; after an error contents is empty, even if part of the file had
// been read.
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
            // A signal interrupted the read before any data came, so it is tried again.
            if (errno == EINTR)
                continue;
            // Kept before close, which may overwrite errno.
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
    return ReplaceFileDurably(path, bytes, ModeFor(path, access));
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
    // Has to be asked before LoadConfigImage, which unscrambles this same buffer.
    result.scrambled = IsScrambledConfigImage(image, rootClass);
    try {
        result.root = LoadConfigImage(image, rootClass, registry, path);
    } catch (const CArchiveException& e) {
        // The root stays null, and the length and scrambled state remain for the caller to report.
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
        // Returning here leaves the file on disk untouched when the object cannot be stored.
        return result;
    }
    result.fileError = ReplaceFileContents(path, image, access);
    if (result.fileError != 0)
        result.detail = std::strerror(result.fileError);
    return result;
}

} // namespace kvn
