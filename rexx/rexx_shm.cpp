// Named shared-memory blocks of the scripts: see rexx_shm.h.
#include "rexx/rexx_shm.h"

#include "log/trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace {

// Guards the two collections and the record path below. The public functions keep it locked across
// their system calls too, so a temporary block made by one thread is gone before another thread of
// this process opens the same name. Other processes are not held back by it.
std::mutex s_lock;
// Descriptors of the blocks held until the server ends, by object name.
std::map<std::string, int> s_held;
// The names this process created (unlinked at the end).
std::set<std::string> s_created;
std::string s_recordFile;

// Rewrites the whole list, one object name per line, so the caller must hold s_lock. With
// s_created empty it leaves an empty file; with no path set it does nothing.
void WriteRecord()
{
    if (s_recordFile.empty())
        return;
    std::ofstream out(s_recordFile, std::ios::trunc);
    for (const std::string& name : s_created)
        out << name << '\n';
}

// The -1 on failure is below every valid end position, so the range checks of the callers then
// refuse the access.
int64_t BlockSize(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Opens the block for reading and writing; when nobody holds it, a
// temporary one of tempSize bytes (temporary set). -1 when neither works.
int OpenOrTemporary(const std::string& object, int64_t tempSize, bool& temporary)
{
    temporary = false;
    int fd = shm_open(object.c_str(), O_RDWR, 0600);
    // Only a missing object leads to a temporary one; any other error goes back to the caller as
    // -1.
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // O_EXCL makes this fail if another process created the name since the first attempt, so a
    // block that belongs to someone else is never marked temporary and unlinked later.
    fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return -1;
    temporary = true;
    // A new object has length zero. Growing it here also fills it with zero bytes, which is what a
    // read from a temporary block returns.
    if (ftruncate(fd, static_cast<off_t>(tempSize)) != 0) {
        shm_unlink(object.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Closes just the descriptor of the current call. One kept in s_held for the same object is
// separate and stays open.
void CloseBlock(const std::string& object, int fd, bool temporary)
{
    if (temporary)
        shm_unlink(object.c_str());
    close(fd);
}

// Takes over fd: it is either stored or closed here, so callers must not use it afterwards.
void Hold(const std::string& object, int fd)
{
    if (!s_held.emplace(object, fd).second)
        close(fd); // already held: one descriptor is enough
}

} // namespace

// Turns "abc" into "/kvn.abc". An empty result means the name is refused: a second slash does not
// belong in a portable object name, and a NUL would cut the name short at c_str().
std::string ShrObjectName(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return {};
    return "/kvn." + name;
}

int ShrCreateBlock(const std::string& name, int64_t size)
{
    KVN_TRACE(TRACE_MASK_REXX, "::ShrCreateBlock");
    const std::string object = ShrObjectName(name);
    if (object.empty() || size < 0 || size > kShrMaxSize)
        return SHR_NO_BLOCK;
    std::lock_guard guard(s_lock);
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        // One byte more than asked for: size 10 gives 11 bytes, and size 0 still gives the one
        // byte that ShrClearBlock needs.
        if (ftruncate(fd, static_cast<off_t>(size + 1)) != 0) {
            KVN_LOG(LOG_ERROR, "Shared memory block %s could not be sized: %d", name.c_str(), errno);
            shm_unlink(object.c_str());
            close(fd);
            return SHR_NO_BLOCK;
        }
        // Recorded at once, so that the next run can still find the block if this one ends without
        // RemoveScriptBlocks.
        s_created.insert(object);
        WriteRecord();
    } else {
        // An existing block keeps its own size.
        fd = shm_open(object.c_str(), O_RDWR, 0600);
        if (fd < 0)
            return SHR_NO_BLOCK;
    }
    Hold(object, fd);
    return SHR_OK;
}

int ShrOpenBlock(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "::ShrOpenBlock");
    const std::string object = ShrObjectName(name);
    if (object.empty())
        return SHR_NO_BLOCK;
    std::lock_guard guard(s_lock);
    const int fd = shm_open(object.c_str(), O_RDWR, 0600);
    if (fd < 0)
        return SHR_NO_BLOCK;
    // Not added to s_created, so a block that was merely opened is not unlinked at the end.
    Hold(object, fd);
    return SHR_OK;
}

int ShrClearBlock(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_REXX, "::ShrClearBlock");
    const std::string object = ShrObjectName(name);
    if (object.empty())
        return SHR_NO_BLOCK;
    std::lock_guard guard(s_lock);
    bool temporary = false;
    const int fd = OpenOrTemporary(object, 1, temporary);
    if (fd < 0)
        return SHR_NO_BLOCK;
    int rc = SHR_OK;
    const char zero = 0;
    // Zeroes the first byte alone; the rest of the block keeps its content.
    if (BlockSize(fd) < 1 || pwrite(fd, &zero, 1, 0) != 1)
        rc = SHR_NO_VIEW;
    CloseBlock(object, fd, temporary);
    return rc;
}

int ShrReadBlock(const std::string& name, int64_t offset, std::string& data, int64_t length)
{
    KVN_TRACE(TRACE_MASK_REXX, "::ShrReadBlock");
    data.clear();
    const std::string object = ShrObjectName(name);
    if (object.empty())
        return SHR_NO_BLOCK;
    // Both values are bounded before they are added below.
    if (offset < 0 || length < 0 || length > kShrMaxRead || offset > kShrMaxSize)
        return SHR_NO_VIEW;
    std::lock_guard guard(s_lock);
    bool temporary = false;
    // A temporary block is large enough for the range: offset 4 and length 3 make 8 bytes, so the
    // check below passes and the caller gets three zero bytes with SHR_OK.
    const int fd = OpenOrTemporary(object, offset + length + 1, temporary);
    if (fd < 0)
        return SHR_NO_BLOCK;
    int rc = SHR_OK;
    if (offset + length > BlockSize(fd)) {
        rc = SHR_NO_VIEW;
    } else {
        // Filled with zeros first, so whatever the loop does not reach stays zero.
        data.assign(static_cast<size_t>(length), '\0');
        int64_t done = 0;
        while (done < length) {
            const ssize_t n = pread(fd, data.data() + done, static_cast<size_t>(length - done),
                                    static_cast<off_t>(offset + done));
            if (n <= 0)
                break; // a block shrunk meanwhile reads as zeros
            done += n;
        }
    }
    CloseBlock(object, fd, temporary);
    if (rc != SHR_OK)
        data.clear();
    return rc;
}

int ShrWriteBlock(const std::string& name, int64_t offset, const std::string& data)
{
    KVN_TRACE(TRACE_MASK_REXX, "::ShrWriteBlock");
    const std::string object = ShrObjectName(name);
    if (object.empty())
        return SHR_NO_BLOCK;
    const auto length = static_cast<int64_t>(data.size());
    if (offset < 0 || offset > kShrMaxSize)
        return SHR_NO_VIEW;
    std::lock_guard guard(s_lock);
    bool temporary = false;
    // When nobody holds the block, the data goes into a temporary one and disappears with it in
    // CloseBlock, while the result is still SHR_OK.
    const int fd = OpenOrTemporary(object, offset + length + 1, temporary);
    if (fd < 0)
        return SHR_NO_BLOCK;
    int rc = SHR_OK;
    if (offset + length > BlockSize(fd)) {
        rc = SHR_NO_VIEW;
    } else {
        int64_t done = 0;
        while (done < length) {
            const ssize_t n = pwrite(fd, data.data() + done, static_cast<size_t>(length - done),
                                     static_cast<off_t>(offset + done));
            // Unlike a short read, a short write is reported. The bytes written before it stay in
            // the block.
            if (n <= 0) {
                rc = SHR_NO_VIEW;
                break;
            }
            done += n;
        }
    }
    CloseBlock(object, fd, temporary);
    return rc;
}

// Removes the blocks listed by an earlier run, then starts the list of this one. The old file must
// be read first, because WriteRecord truncates it.
void ShrSetRecordFile(const std::string& path)
{
    KVN_TRACE(TRACE_MASK_REXX, "::ShrSetRecordFile");
    std::lock_guard guard(s_lock);
    s_recordFile = path;
    if (path.empty())
        return;
    std::ifstream in(path);
    std::string object;
    int removed = 0;
    while (std::getline(in, object)) {
        // Only names of the form this process makes.
        if (object.rfind("/kvn.", 0) != 0 || object.find('/', 1) != std::string::npos ||
            s_created.count(object) != 0)
            continue;
        // A name that is already gone fails here and is simply not counted.
        if (shm_unlink(object.c_str()) == 0)
            ++removed;
    }
    if (removed > 0)
        KVN_LOG(LOG_TRACE, "Shared memory blocks left by an earlier run removed: %d", removed);
    WriteRecord();
}

void RemoveScriptBlocks()
{
    KVN_TRACE(TRACE_MASK_REXX, "::RemoveScriptBlocks");
    std::lock_guard guard(s_lock);
    for (const auto& [object, fd] : s_held)
        close(fd);
    s_held.clear();
    // Unlinking removes the name; a process that still has the block open keeps its memory until
    // it closes it.
    for (const std::string& object : s_created)
        shm_unlink(object.c_str());
    s_created.clear();
    // s_created is empty by now, so this empties the record and the next start finds nothing to
    // remove.
    WriteRecord();
}

// Drops this process's descriptors and lists without unlinking anything or touching the record.
// The created blocks stay, and a later ShrSetRecordFile on the same path removes them, since
// s_created no longer protects their names.
void ShrForgetBlocks()
{
    std::lock_guard guard(s_lock);
    for (const auto& [object, fd] : s_held)
        close(fd);
    s_held.clear();
    s_created.clear();
}

size_t ShrCreatedCount()
{
    std::lock_guard guard(s_lock);
    return s_created.size();
}
