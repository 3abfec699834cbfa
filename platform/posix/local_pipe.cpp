/*
 * Listens on, connects to and accepts Unix domain sockets named by a file path, as a byte stream
 * or, in record mode, as SOCK_SEQPACKET records. Listen vets the folder, checks that no live
 * listener holds the name, then binds in a private folder and renames the socket into place.
 * Accept and AcceptWaiting both go through TakeConnection, which hands out a new pipe and the
 * client's uid. A descriptor worth keeping passes to StreamSocket through Adopt. Record mode has
 * to be settled before Listen or Connect, because it picks the socket type there.
 */
#include "platform/local_pipe.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kvn {
namespace {

// Fills addr with path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The size must stay below sizeof sun_path so that the zeroed array keeps a terminating null
    // after the copy.
    if (path.empty() || path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// "/run/kvn/s" gives "/run/kvn". Both "s" and "/s" give an empty string, so Listen looks at the
// first character to tell the root from the current folder.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string OctalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// True when a listener answers at addr.
bool SomeoneListens(const sockaddr_un& addr, int type)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // EAGAIN from a non-blocking connect means the listener's backlog is full, so somebody does
    // hold the name. The result is taken before close, which may change errno.
    const bool alive = rc == 0 || errno == EAGAIN;
    ::close(fd);
    return alive;
}

} // namespace

size_t LocalPipe::MaxPathLength()
{
    return sizeof(sockaddr_un::sun_path) - 1;
}

uint32_t LocalPipe::OwnUid()
{
    return static_cast<uint32_t>(::geteuid());
}

LocalPipe::~LocalPipe()
{
    Close();
}

// Returns an empty string when the folder is acceptable, otherwise the reason as text. stat
// follows links, so it is the link's target that is judged.
std::string LocalPipe::CheckFolder(const std::string& folder)
{
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
        return "the pipe folder " + folder + " cannot be read (" + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode))
        return "the pipe folder " + folder + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "the pipe folder " + folder + " belongs to user id " + std::to_string(st.st_uid) +
               ", neither this account nor root";
    // The sticky bit makes no difference: a folder of mode 1777 still has the bits 0022 set and is
    // refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the pipe folder " + folder + " may be written by its group or by others (mode " + OctalMode(st.st_mode) +
               ")";
    return {};
}

int LocalPipe::Listen(const std::string& path)
{
    m_strRefusal.clear();
    sockaddr_un addr;
    if (!MakeAddress(path, &addr))
        return ENAMETOOLONG;
    std::string folder = FolderOf(path);
    if (!folder.empty()) {
        // Only the last folder of the path is made; a missing parent ends here with ENOENT. A
        // folder that already exists keeps its mode and is judged by CheckFolder.
        if (::mkdir(folder.c_str(), 0755) == 0)
            ::chmod(folder.c_str(), 0755); // whatever the umask took away
        else if (errno != EEXIST)
            return errno;
    }
    // Whoever may write in the folder could put another file in the
    // socket's place: only the process's own folders and root's are used.
    m_strRefusal = CheckFolder(folder.empty() ? std::string(path.front() == '/' ? "/" : ".") : folder);
    // EPERM from here comes with the explanation in m_strRefusal.
    if (!m_strRefusal.empty())
        return EPERM;

    struct stat st;
    // lstat does not follow links, so a symbolic link at path counts as a foreign file and gives
    // EEXIST. A socket nobody answers on is left for the rename in BindPrivately to replace.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return EEXIST;
        if (SomeoneListens(addr, m_bRecordMode ? SOCK_SEQPACKET : SOCK_STREAM))
            return EADDRINUSE;
    }

    const int fd = ::socket(AF_UNIX, (m_bRecordMode ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    // Connecting needs write permission on the socket file, so the mode decides who may connect:
    // the owner alone in record mode, the group too when one is set, otherwise everyone.
    const mode_t mode = m_bRecordMode ? 0600 : m_socketGroup ? 0660 : 0666;
    if (const int err = BindPrivately(fd, path, mode); err != 0) {
        ::close(fd);
        return err;
    }
    // The inode is read from the name after the rename; Close compares it later. errno is saved
    // first because unlink and close may overwrite it.
    if (::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        ::close(fd);
        return err;
    }
    if (const int err = Adopt(fd); err != 0)
        return err;
    m_strBoundPath = path;
    m_boundInode = st.st_ino;
    return 0;
}

int LocalPipe::BindPrivately(int fd, const std::string& path, unsigned mode)
{
    // The socket is made in a folder of its own that no other account may
    // enter, given its mode and group there by name (nothing there can be a
    // link), and only then moved to its name, replacing a dead listener's
    // socket file. The process's umask is left alone: other threads make
    // files meanwhile.
    const std::string folder = FolderOf(path);
    std::string privateFolder = (folder.empty() ? std::string(".") : folder) + "/.kvnXXXXXX";
    if (::mkdtemp(privateFolder.data()) == nullptr)
        return errno;
    // The name bound is the folder plus 13 characters ("/.kvnXXXXXX" and "/s"). With a 108-byte
    // sun_path, a folder longer than 94 characters therefore fails with ENAMETOOLONG even if path
    // itself fits.
    const std::string made = privateFolder + "/s";
    sockaddr_un addr;
    int err = 0;
    if (!MakeAddress(made, &addr))
        err = ENAMETOOLONG;
    else if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(made.c_str(), static_cast<mode_t>(mode)) != 0)
        err = errno;
    if (err == 0) {
        // The uid -1 leaves the owner alone. A failed group change does not fail the bind; it only
        // leaves m_bSocketGroupSet false.
        m_bSocketGroupSet = m_socketGroup && ::lchown(made.c_str(), static_cast<uid_t>(-1), *m_socketGroup) == 0;
        // The private folder lies beside the target, so the rename stays in one file system and
        // swaps the name in a single step.
        if (::rename(made.c_str(), path.c_str()) != 0)
            err = errno;
    }
    if (err != 0)
        ::unlink(made.c_str());
    ::rmdir(privateFolder.c_str());
    return err;
}

bool LocalPipe::IsAccountInGroup(uint32_t uid, uint32_t gid)
{
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    if (found->pw_gid == static_cast<gid_t>(gid))
        return true;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        // When the array is too small, getgrouplist stores the count it needs: 100 groups against
        // 64 slots leads to a resize to 100 and a second call. A count that asks for no more room
        // would loop forever, so it ends the search.
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return false;
        groups.resize(static_cast<size_t>(count));
    }
    // Unused slots hold zero and would pass for membership of group 0, so they are cut off before
    // the search.
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

std::vector<std::string> LocalPipe::AccountsInGroup(uint32_t gid, std::string* groupName)
{
    std::vector<std::string> names;
    std::vector<char> buffer(65536);
    group entry;
    group* found = nullptr;
    if (groupName)
        *groupName = std::to_string(gid);
    if (::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        if (groupName && found->gr_name)
            *groupName = found->gr_name;
        for (char** member = found->gr_mem; member && *member; ++member)
            names.emplace_back(*member);
    }
    // Accounts whose primary group it is are not listed as members.
    std::vector<char> line(16384);
    passwd account;
    passwd* next = nullptr;
    ::setpwent();
    while (::getpwent_r(&account, line.data(), line.size(), &next) == 0 && next) {
        if (next->pw_gid == static_cast<gid_t>(gid))
            names.emplace_back(next->pw_name);
    }
    ::endpwent();
    // An account can be both a listed member and have the group as its primary one. unique drops
    // only neighbouring duplicates, hence the sort first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

int LocalPipe::Connect(const std::string& path)
{
    sockaddr_un addr;
    if (!MakeAddress(path, &addr))
        return ENAMETOOLONG;
    const int fd = ::socket(AF_UNIX, (m_bRecordMode ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // Receives and sends wait through poll; the socket itself blocks.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The listener's credentials, taken when it called listen.
    ucred cred;
    socklen_t len = sizeof cred;
    // Stays empty when the credentials cannot be read; the connection is kept all the same, with
    // the peer's uid unknown.
    std::optional<uint32_t> peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        peer = static_cast<uint32_t>(cred.uid);
    if (const int err = Adopt(fd); err != 0)
        return err;
    m_peerUid = peer;
    return 0;
}

int LocalPipe::Accept(std::unique_ptr<LocalPipe>* accepted, uint32_t* peerUid)
{
    for (;;) {
        if (const int err = WaitReadable(); err != 0)
            return err;
        const int err = TakeConnection(accepted, peerUid);
        // A client may be gone between the wait and the accept. These errors concern that one
        // connection, so waiting starts again.
        if (err == EAGAIN || err == EINTR || err == ECONNABORTED)
            continue;
        return err;
    }
}

int LocalPipe::AcceptWaiting(std::unique_ptr<LocalPipe>* accepted, uint32_t* peerUid)
{
    if (Fd() < 0)
        return EBADF;
    // The listener is made non-blocking for this call and gets its former flags back afterwards.
    // EAGAIN tells the caller that nobody is waiting.
    const int flags = ::fcntl(Fd(), F_GETFL);
    ::fcntl(Fd(), F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    do
        err = TakeConnection(accepted, peerUid);
    while (err == EINTR || err == ECONNABORTED); // the next one may wait
    ::fcntl(Fd(), F_SETFL, flags);
    return err == EWOULDBLOCK ? EAGAIN : err;
}

int LocalPipe::TakeConnection(std::unique_ptr<LocalPipe>* accepted, uint32_t* peerUid)
{
    const int fd = ::accept4(Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return errno;
    ucred cred;
    socklen_t len = sizeof cred;
    // Unlike in Connect, a client whose credentials cannot be read is dropped. The two outputs are
    // written only once everything has succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    auto pipe = std::make_unique<LocalPipe>();
    pipe->m_bRecordMode = m_bRecordMode;
    if (const int err = pipe->Adopt(fd); err != 0)
        return err;
    pipe->m_peerPid = static_cast<int32_t>(cred.pid);
    *peerUid = static_cast<uint32_t>(cred.uid);
    *accepted = std::move(pipe);
    return 0;
}

IoResult LocalPipe::ReceiveRecord(void* buffer, size_t count, bool* truncated)
{
    for (;;) {
        if (const int err = WaitReadable(); err != 0) {
            *truncated = false;
            return {0, err};
        }
        IoResult result = ReceiveRecordWaiting(buffer, count, truncated);
        // Readiness can be gone by the time of the receive; EAGAIN then means wait again, not
        // failure.
        if (result.error != EAGAIN)
            return result;
    }
}

IoResult LocalPipe::ReceiveRecordWaiting(void* buffer, size_t count, bool* truncated)
{
    *truncated = false;
    for (;;) {
        // MSG_TRUNC gives the record's whole length.
        const ssize_t n = ::recv(Fd(), buffer, count, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) {
            IoResult result;
            // A 300-byte record read into 256 bytes makes recv return 300: bytes becomes 256 and
            // truncated true. The remaining 44 bytes are lost, as the next receive starts at the
            // next record.
            result.bytes = std::min(static_cast<size_t>(n), count);
            *truncated = static_cast<size_t>(n) > count;
            return result;
        }
        if (errno != EINTR)
            return {0, errno};
    }
}

int LocalPipe::Close()
{
    if (!m_strBoundPath.empty()) {
        // Remove the socket file only while it is still the one bound here.
        struct stat st;
        // Another listener may have renamed its own socket over this name since; a different inode
        // then keeps its file from being removed.
        if (::lstat(m_strBoundPath.c_str(), &st) == 0 && st.st_ino == m_boundInode)
            ::unlink(m_strBoundPath.c_str());
        // Clearing the path makes a repeated Close, such as the destructor's, skip the removal.
        m_strBoundPath.clear();
    }
    m_peerUid.reset();
    m_peerPid.reset();
    return StreamSocket::Close();
}

} // namespace kvn
