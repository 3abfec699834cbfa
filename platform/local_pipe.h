#pragma once
// LocalPipe: a Unix-domain stream socket standing in for a named pipe. A
// listening pipe is a socket file in a folder local users can reach; every
// connection accepted from it tells the user id of the process at the other
// end, so the owner can admit or refuse it.
#include "platform/stream_socket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvn {

class LocalPipe : public StreamSocket {
public:
    // Longest socket file path the system takes.
    static size_t MaxPathLength();

    // Makes the folder (0755) when missing, then listens on path; the socket
    // file is made readable and writable for every local user (0666), or
    // for its owner and one group (0660, SetSocketGroup). A socket file
    // left behind by a process that ended is replaced; one that a live
    // listener holds gives EADDRINUSE, anything not a socket EEXIST. A
    // folder that CheckFolder refuses gives EPERM, and Refusal() says why.
    // The socket has its mode and group before it appears under path.
    // 0 or an errno.
    int Listen(const std::string& path);
    // Why the last Listen refused its folder; empty when it did not.
    const std::string& Refusal() const { return m_strRefusal; }
    // A folder a listener may use: owned by this process's account or by
    // root, and written by its owner only. Empty when it may be used, else
    // why not.
    static std::string CheckFolder(const std::string& folder);
    // Before Listen: the socket file is 0660 and belongs to group gid. When
    // the process may not give it that group (not root, not a member), the
    // file keeps the process's own group and SocketGroupSet() is false.
    void SetSocketGroup(uint32_t gid) { m_socketGroup = gid; }
    bool SocketGroupSet() const { return m_bSocketGroupSet; }
    // True when the account of uid belongs to group gid, as its primary
    // group or a supplementary one (the machine's account and group lists).
    static bool IsAccountInGroup(uint32_t uid, uint32_t gid);
    // The names of the accounts in group gid: those whose primary group it
    // is and its listed members, sorted, each once. The group's name goes to
    // *groupName when asked (its number when it has none). Reads the whole
    // account list: not while another thread walks it.
    static std::vector<std::string> AccountsInGroup(uint32_t gid, std::string* groupName = nullptr);

    // Connects to the listener at path without blocking: ENOENT or
    // ECONNREFUSED when nobody listens, EAGAIN when its queue is full.
    // On success PeerUid() tells the listening process's user id.
    int Connect(const std::string& path);

    // The user id of the process at the other end of a connection this
    // pipe made with Connect; none before, or when the system did not say.
    std::optional<uint32_t> PeerUid() const { return m_peerUid; }
    // The process id of the connecting process, on a connection Accept
    // handed out (taken when it connected); none on any other pipe.
    std::optional<int32_t> PeerPid() const { return m_peerPid; }

    // Takes the next connection; the wait ends on a cancel (ECANCELED).
    // On success *accepted holds the connection and *peerUid the user id of
    // the connecting process. 0 or an errno.
    int Accept(std::unique_ptr<LocalPipe>* accepted, uint32_t* peerUid);
    // Takes a connection already waiting, without waiting: EAGAIN when none
    // waits (a connection gone before it was taken is passed over). 0 or an
    // errno.
    int AcceptWaiting(std::unique_ptr<LocalPipe>* accepted, uint32_t* peerUid);

    // Closes the socket; a listener also removes its socket file.
    int Close() override;
    ~LocalPipe() override;

    // The effective user id of this process.
    static uint32_t OwnUid();
    // Record mode (before Listen or Connect): a SOCK_SEQPACKET socket, each
    // send one record, and a listener's socket file readable and writable
    // by its owner only (0600). Accepted connections keep the mode.
    void SetRecordMode(bool on) { m_bRecordMode = on; }
    bool RecordMode() const { return m_bRecordMode; }
    // Record mode: waits for one record and takes it; a record longer than
    // count is cut to count and *truncated set (the rest is lost).
    IoResult ReceiveRecord(void* buffer, size_t count, bool* truncated);
    // The same without waiting: EAGAIN when no record has arrived.
    IoResult ReceiveRecordWaiting(void* buffer, size_t count, bool* truncated);

private:
    // One accept4 on the listener, as it is (blocking or not).
    int TakeConnection(std::unique_ptr<LocalPipe>* accepted, uint32_t* peerUid);
    // Binds fd under path by way of a private folder beside it.
    int BindPrivately(int fd, const std::string& path, unsigned mode);

    std::string m_strBoundPath;
    std::string m_strRefusal;
    uint64_t m_boundInode = 0;
    std::optional<uint32_t> m_peerUid;
    std::optional<int32_t> m_peerPid;
    bool m_bRecordMode = false;
    std::optional<uint32_t> m_socketGroup;
    bool m_bSocketGroupSet = false;
};

} // namespace kvn
