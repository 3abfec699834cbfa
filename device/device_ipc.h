#pragma once
// CDeviceIpc: the named-pipe device. A pipe name stands for a socket file in
// the installation's pipe folder; the server end listens there and hands out
// one connected device per client from Accept, the client end connects to
// it. The pipe admits root, this process's own account and the users the
// owner names (or every local user); any other client is closed at once.
//
// A cancel lasts for the life of the object: every later operation reports
// KV_DEVICE_CANCEL_BLOCKING, except that a read still returns data already
// waiting in the pipe. The owner closes and deletes a cancelled device.
#include "device/device.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvn {
class LocalPipe;
}

// The last error of a record-mode read that met a record longer than its
// buffer (the device codes' pattern, beside those of device.h).
inline constexpr int KV_DEVICE_RECORD_CUT = 0x20000007;

class CDeviceIpc : public CDevice {
public:
    static constexpr size_t kMaxNameLength = 245;
    static constexpr size_t kMaxWriteCount = 8192;

    // The folder the pipes' socket files live in. Until set it is the value
    // of KVN_PIPE_DIR, else "/run/kvn"; a program sets its installation's
    // folder at start-up, tests a folder of their own.
    static void SetPipeFolder(const std::string& folder);
    static std::string GetPipeFolder();
    // An installation's programs meet in one folder: KVN_PIPE_DIR when set,
    // else the base folder's "pipes". Sets it and returns it.
    static std::string UseInstallationPipeFolder(const std::string& baseFolder);
    // The socket file of a pipe name.
    static std::string PipePath(const std::string& name);

    CDeviceIpc();
    ~CDeviceIpc() override;

    // Mode DEVICE_MODE_SERVER or DEVICE_MODE_CLIENT and a pipe name of at most
    // 245 characters that names a file in the pipe folder (no '/', not "."
    // or ".."). False changes nothing.
    bool SetConfig(int mode, const std::string& name);

    // Who a listening pipe admits besides root and this process's account.
    void SetAllowedUsers(std::vector<uint32_t> uids);
    void AllowAllLocalUsers();
    // Before Open: the accounts of group gid (primary or supplementary) are
    // admitted too, and the socket file is 0660 in that group, so the
    // system refuses everyone else before the listener sees them.
    void AllowGroup(uint32_t gid);
    bool IsAdmitted(uint32_t uid) const;
    // Record mode (before Open): each write arrives as one read at the other
    // end (SOCK_SEQPACKET), a listener's socket file is 0600, and a read
    // that meets a record longer than its buffer drops the record and
    // fails with KV_DEVICE_RECORD_CUT. Accepted devices keep the mode.
    void SetRecordMode(bool on);
    bool RecordMode() const;

    bool Init() override;
    // A listener refuses a pipe folder that another account owns or that
    // its group or others may write (kvn::LocalPipe::CheckFolder): it logs
    // why at error level and the pipe does not start.
    bool Open() override;
    bool Close() override;
    // At most 8192 bytes per call; callers loop on the returned count.
    size_t Write(const void* buffer, size_t count) override;
    size_t Read(void* buffer, size_t count) override;
    bool CancelBlocking() override;

    // Non-blocking use, by a poller's thread. SetNonBlocking puts an open
    // connection (not a listener) in non-blocking mode or back: while on,
    // Read and Write never wait (Read 0 with KV_DEVICE_NO_DATA when nothing
    // has arrived, Write what there was room for, 0 with KV_DEVICE_NO_DATA
    // when none); off, they wait as always. False (m_nLastError) when the
    // device is not open or is a listener.
    bool SetNonBlocking(bool on);
    bool IsNonBlocking() const { return m_bNonBlocking.load(); }
    // One read or write that never waits, in either mode, telling "would
    // block" apart from the peer's close (Closed, last error broken pipe,
    // also when it left data unread), a
    // cancel and a failure. As with Read, a cancelled pipe still hands out
    // what already waits in it; a cancel does not wake a poller (the loop's
    // own wake-up ends it). In record mode a record longer than count is
    // dropped: Failed with KV_DEVICE_RECORD_CUT. A write takes at most 8192
    // bytes.
    DeviceIoResult TryRead(void* buffer, size_t count);
    DeviceIoResult TryWrite(const void* buffer, size_t count);

    // Server mode: waits for the next admitted client and returns its
    // connected device (mode 3, open), which the caller owns. None on a
    // cancel (the listener is then closed) or a failure; on a device not in
    // server mode none with m_nLastError unchanged.
    std::unique_ptr<CDeviceIpc> Accept();
    // The same without waiting (a loop told the listener is readable): none
    // with *nothingWaiting set when no admitted client waits, m_nLastError
    // then unchanged.
    std::unique_ptr<CDeviceIpc> AcceptWaiting(bool* nothingWaiting);

    // The user id of the process at the other end: in client mode, once
    // open, the listener's (root, this process's account or another); on a
    // connection Accept handed out, the client's. None when not connected.
    std::optional<uint32_t> GetPeerUid() const;
    // On a connection Accept handed out: the connecting process's id.
    std::optional<int32_t> GetPeerPid() const;
    // True for root and for the account this process runs as.
    static bool IsRootOrOwnAccount(uint32_t uid);

    int GetMode() const { return m_nMode; }
    // The descriptor of the pipe's socket (-1 when none).
    int GetFd() const;
    const std::string& GetName() const { return m_strName; }

private:
    // Accept's and AcceptWaiting's road: waits for a client unless
    // nothingWaiting is given.
    std::unique_ptr<CDeviceIpc> AcceptNext(bool* nothingWaiting);
    CDeviceIpc(const CDeviceIpc& listener, std::unique_ptr<kvn::LocalPipe> connection, uint32_t peerUid);

    // Records the portable number of a pipe errno.
    void SetPipeError(int err);
    DeviceIoResult IoFailure(int err);

    int m_nMode = DEVICE_MODE_UNSET;
    std::string m_strName;
    std::unique_ptr<kvn::LocalPipe> m_pipe; // never replaced after construction
    bool m_bAllLocalUsers = false;
    std::vector<uint32_t> m_allowedUids;
    std::optional<uint32_t> m_acceptedPeerUid; // a connection Accept handed out
    std::optional<uint32_t> m_allowedGroup;
    std::atomic<bool> m_bNonBlocking{false}; // set by the thread that serves the connection
};
