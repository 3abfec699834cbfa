/*
 * Builds the file-transfer request and response as a header, a block of little-endian 32-bit words
 * and the variable parts back to back, and reads them again. The request's Create only packs paths
 * and modes, while the response's Create can also load a local file and turns a failed load into a
 * status instead of a null result. The readers find each part by adding up the lengths before it,
 * so they run LengthsFit first and return nothing when it fails. Save is the receiving end: it
 * checks the response and then lets ReplaceFile decide from the destination mode.
 */
#include "acp/acp_msg_file.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_fit.h"
#include "log/trace.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, and the second close could hit an unrelated file
    // opened in between.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads the whole file at path for a response; status 0 on success, else
// the response status telling why not.
uint32_t ReadSourceFile(const std::string& path, size_t room, std::vector<uint8_t>& bytes)
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpFileResponse::Create");
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the file read. A
    // directory can be opened read-only, so S_ISREG has to turn it away.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        KVN_LOG(LOG_ERROR, "Open failure for source file: %s, rc=%i", path.c_str(), fd.get() < 0 ? errno : EISDIR);
        return ACP_FILE_OPEN_FAILED;
    }
    if (st.st_size == 0) {
        KVN_LOG(LOG_ERROR, "Empty source file: %s", path.c_str());
        return ACP_FILE_EMPTY;
    }
    // Tested before the buffer is sized, so an oversized file costs no memory.
    if (static_cast<uint64_t>(st.st_size) > room) {
        KVN_LOG(LOG_ERROR, "Read failure for transferred file: %s (%lld bytes exceed the message limit)",
                path.c_str(), static_cast<long long>(st.st_size));
        return ACP_FILE_READ_FAILED;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 here means the file shrank after fstat. That counts as a failure, and the
        // partial bytes are dropped so that the response carries a file length of 0.
        if (n <= 0) {
            KVN_LOG(LOG_ERROR, "Read failure for transferred file: %s", path.c_str());
            bytes.clear();
            return ACP_FILE_READ_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    return ACP_FILE_READ_SOURCE;
}

// Writes bytes over path (replaced whole or left as it was) when the
// destination mode allows it: a file that is not there is made only with
// the create mode, with the owner's permission only; an existing file keeps
// its permission.
bool ReplaceFile(const std::string& path, uint32_t mode, std::span<const uint8_t> bytes, const kvn::SaveCheck& check)
{
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Mode 0x9001 has both bits and may make a new file, 0x0001 replaces an existing file only,
    // and 0x8000 writes nothing. A stat that fails for whatever reason counts as "not there".
    if (!(mode & ACP_FILEMODE_WRITE) || (!exists && !(mode & ACP_FILEMODE_CREATE)))
        return false;
    return kvn::ReplaceFileDurably(path, bytes, exists ? st.st_mode & 07777 : 0600, check) == 0;
}

} // namespace

CAcpFileRequest* CAcpFileRequest::Create(uint32_t hAcp, uint32_t kind, std::string_view sourcePath,
                                         std::string_view destPath, uint32_t sourceMode, uint32_t destMode,
                                         CAcpQueueSet* set)
{
    // Added in 64 bits so that the sum cannot wrap before the limit test. Paths of 12 and 7 bytes
    // give 40 + 12 + 7 = 59.
    const uint64_t length = uint64_t{kFixedPart} + sourcePath.size() + destPath.size();
    if (length > AcpHeader::kMaxLength)
        return nullptr;
    kvn::ByteWriter w;
    w.u32le(static_cast<uint32_t>(sourcePath.size()));
    w.u32le(static_cast<uint32_t>(destPath.size()));
    w.u32le(sourceMode);
    w.u32le(destMode);
    w.bytes(sourcePath);
    w.bytes(destPath);
    CAcpBuf* msg = CreateByMessageId(ACP_REQUEST_FILETRANSFER, static_cast<uint32_t>(length), hAcp, kind, set, 1);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpFileRequest*>(msg);
}

// The getters pass false and IsComplete passes true, so a bad message is logged by the
// completeness check and not again by each getter.
bool CAcpFileRequest::LengthsFit(bool log) const
{
    return AcpLengthsFit(*this, kFixedPart, {GetU32(24), GetU32(28)}, log);
}

bool CAcpFileRequest::IsComplete() const
{
    return LengthsFit(true);
}

std::string CAcpFileRequest::GetSourcePath() const
{
    if (!LengthsFit(false))
        return {};
    return AcpTextAt(*this, kFixedPart, GetU32(24));
}

std::string CAcpFileRequest::GetDestPath() const
{
    if (!LengthsFit(false))
        return {};
    // No terminator separates the paths: with a 12-byte source path the destination starts at 40 +
    // 12 = 52.
    return AcpTextAt(*this, kFixedPart + size_t{GetU32(24)}, GetU32(28));
}

CAcpFileResponse* CAcpFileResponse::Create(uint32_t hAcp, uint32_t kind, uint32_t status,
                                           std::string_view sourcePath, std::string_view destPath,
                                           std::string_view reasonText, uint32_t sourceMode, uint32_t destMode,
                                           const std::string& localFile, CAcpQueueSet* set)
{
    const uint64_t texts = uint64_t{sourcePath.size()} + destPath.size() + reasonText.size();
    // This test also keeps the room computed below from going under zero.
    if (kFixedPart + texts > AcpHeader::kMaxLength)
        return nullptr;
    std::vector<uint8_t> file;
    if (status == ACP_FILE_READ_SOURCE) {
        status = ReadSourceFile(localFile, AcpHeader::kMaxLength - kFixedPart - texts, file);
        // Status 0 is only an order to read, so it never goes on the wire from here: it becomes 2,
        // or the 3, 4 or 5 that ReadSourceFile returned.
        if (status == ACP_FILE_READ_SOURCE)
            status = ACP_FILE_FOLLOWS;
    }
    kvn::ByteWriter w;
    w.u32le(status);
    w.u32le(static_cast<uint32_t>(sourcePath.size()));
    w.u32le(static_cast<uint32_t>(destPath.size()));
    w.u32le(static_cast<uint32_t>(file.size()));
    w.u32le(sourceMode);
    w.u32le(destMode);
    // The reason's length is the last word, at offset 48, yet its text stands before the file. The
    // readers must therefore add word 48 before they reach the file, whose own length is at 36.
    w.u32le(static_cast<uint32_t>(reasonText.size()));
    w.bytes(sourcePath);
    w.bytes(destPath);
    w.bytes(reasonText);
    w.bytes(file);
    CAcpBuf* msg = CreateByMessageId(ACP_RESPONSE_FILETRANSFER, static_cast<uint32_t>(kHeaderSize + w.size()), hAcp,
                                     kind, set, 1);
    if (msg)
        msg->SetBytes(kHeaderSize, w.data());
    return static_cast<CAcpFileResponse*>(msg);
}

CAcpFileResponse* CAcpFileResponse::Create(uint32_t status, const CAcpFileRequest& request,
                                           std::string_view reasonText, const std::string& localFile,
                                           CAcpQueueSet* set)
{
    // The request's getters return empty paths when its lengths do not fit, so the answer then has
    // an empty destination path, which Save refuses.
    return Create(request.hAcp, request.GetFileKind(), status, request.GetSourcePath(), request.GetDestPath(),
                  reasonText, request.GetSourceMode(), request.GetDestMode(), localFile, set);
}

bool CAcpFileResponse::LengthsFit(bool log) const
{
    return AcpLengthsFit(*this, kFixedPart, {GetU32(28), GetU32(32), GetU32(48), GetU32(36)}, log);
}

bool CAcpFileResponse::IsComplete() const
{
    return LengthsFit(true);
}

std::string CAcpFileResponse::GetSourcePath() const
{
    if (!LengthsFit(false))
        return {};
    return AcpTextAt(*this, kFixedPart, GetU32(28));
}

std::string CAcpFileResponse::GetDestPath() const
{
    if (!LengthsFit(false))
        return {};
    return AcpTextAt(*this, kFixedPart + size_t{GetU32(28)}, GetU32(32));
}

std::string CAcpFileResponse::GetReasonText() const
{
    if (!LengthsFit(false))
        return {};
    return AcpTextAt(*this, kFixedPart + size_t{GetU32(28)} + GetU32(32), GetU32(48));
}

std::span<const uint8_t> CAcpFileResponse::GetFile() const
{
    if (GetStatus() != ACP_FILE_FOLLOWS ||
        !LengthsFit(false))
        return {};
    // The span does not own the bytes, so the message must outlive its use.
    return GetBytes(kFixedPart + size_t{GetU32(28)} + GetU32(32) + GetU32(48), GetU32(36));
}

bool CAcpFileResponse::Save(const std::string& localFile, const kvn::SaveCheck& check) const
{
    KVN_TRACE(TRACE_MASK_ACP, "CAcpFileResponse::Save");
    // The status comes first so that a response without a file is refused without a log entry. The
    // destination path only has to be nonempty; it never selects the file written.
    if (GetStatus() != ACP_FILE_FOLLOWS || !IsComplete() || GetDestPath().empty())
        return false;
    if (!ReplaceFile(localFile, GetDestMode(), GetFile(), check)) {
        KVN_LOG(LOG_ERROR, "Write failure for transferred file: %s", localFile.c_str());
        return false;
    }
    return true;
}
