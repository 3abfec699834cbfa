/*
 * Turns a pipe name into a local socket connection behind the blocking device calls, with
 * non-blocking variants for a poller. SetConfig must come before Open, which listens or connects
 * according to the mode; a listener then checks each client's user id and wraps an admitted
 * connection in a device of its own. Read and Write wait unless the non-blocking flag sends them
 * to TryRead and TryWrite. A cancel lives in the pipe object, and the operations test it there and
 * turn it into a last error. The pipe folder is shared by the whole process under a lock.
 */
#include "device/device_ipc.h"

#include "log/trace.h"
#include "platform/local_pipe.h"
#include "platform/sys_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

// Guards s_strPipeFolder, which SetPipeFolder may change while another thread builds a path.
std::mutex s_folderLock;
std::string s_strPipeFolder; // empty: not set

bool IsValidPipeName(const std::string& name)
{
    // A slash would lead out of the pipe folder, and a NUL would cut the path short where it is
    // used as a C string. A name of 245 characters passes, one of 246 does not.
    return !name.empty() && name.size() <= CDeviceIpc::kMaxNameLength && name != "." && name != ".."
        && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

} // namespace

void CDeviceIpc::SetPipeFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(s_folderLock);
    s_strPipeFolder = folder;
}

std::string CDeviceIpc::GetPipeFolder()
{
    std::lock_guard<std::mutex> lock(s_folderLock);
    if (!s_strPipeFolder.empty())
        return s_strPipeFolder;
    // The environment is consulted on every call until a folder is set; an empty KVN_PIPE_DIR
    // counts as unset.
    const char* env = std::getenv("KVN_PIPE_DIR");
    return env && *env ? std::string(env) : std::string("/run/kvn");
}

std::string CDeviceIpc::UseInstallationPipeFolder(const std::string& baseFolder)
{
    const char* env = std::getenv("KVN_PIPE_DIR");
    // One trailing slash is dropped so that the join below gives no double slash: "/opt/app/"
    // becomes "/opt/app", then "/opt/app/pipes". A lone "/" is kept here and treated as empty
    // below, giving "/pipes".
    const std::string base = baseFolder.size() > 1 && baseFolder.back() == '/' ? baseFolder.substr(0, baseFolder.size() - 1)
                                                                                : baseFolder;
    const std::string folder = env && *env ? std::string(env) : (base == "/" ? "" : base) + "/pipes";
    SetPipeFolder(folder);
    return folder;
}

std::string CDeviceIpc::PipePath(const std::string& name)
{
    return GetPipeFolder() + "/" + name;
}

CDeviceIpc::CDeviceIpc()
    : CDevice(DEVICE_KIND_PIPE)
    , m_pipe(std::make_unique<kvn::LocalPipe>())
{
}

// Takes over the connection and copies the listener's name and admission settings, so later
// changes on the listener do not reach this device.
CDeviceIpc::CDeviceIpc(const CDeviceIpc& listener, std::unique_ptr<kvn::LocalPipe> connection, uint32_t peerUid)
    : CDevice(DEVICE_KIND_PIPE)
    , m_nMode(DEVICE_MODE_ACCEPTED)
    , m_strName(listener.m_strName)
    , m_pipe(std::move(connection))
    , m_bAllLocalUsers(listener.m_bAllLocalUsers)
    , m_allowedUids(listener.m_allowedUids)
    , m_acceptedPeerUid(peerUid)
    , m_allowedGroup(listener.m_allowedGroup)
{
    // The connection is already up, so the device starts open without passing through Open, which
    // would refuse this mode.
    m_eStatus = DEVICE_STATUS_OPEN;
}

CDeviceIpc::~CDeviceIpc()
{
    Close();
}

bool CDeviceIpc::SetConfig(int mode, const std::string& name)
{
    if ((mode != DEVICE_MODE_SERVER && mode != DEVICE_MODE_CLIENT) || !IsValidPipeName(name))
        return false;
    m_nMode = mode;
    m_strName = name;
    return true;
}

void CDeviceIpc::SetAllowedUsers(std::vector<uint32_t> uids)
{
    // The later call wins: this ends an earlier AllowAllLocalUsers. A group set by AllowGroup
    // stays admitted.
    m_bAllLocalUsers = false;
    m_allowedUids = std::move(uids);
}

void CDeviceIpc::AllowAllLocalUsers()
{
    m_bAllLocalUsers = true;
}

void CDeviceIpc::AllowGroup(uint32_t gid)
{
    // The group is kept here for the check of each client in IsAdmitted, and handed to the pipe
    // for the socket file.
    m_allowedGroup = gid;
    m_pipe->SetSocketGroup(gid);
}

bool CDeviceIpc::IsAdmitted(uint32_t uid) const
{
    // Any one match is enough. The group lookup comes last, so it runs only for an account that
    // nothing else admits.
    return m_bAllLocalUsers || IsRootOrOwnAccount(uid)
        || std::find(m_allowedUids.begin(), m_allowedUids.end(), uid) != m_allowedUids.end()
        || (m_allowedGroup && kvn::LocalPipe::IsAccountInGroup(uid, *m_allowedGroup));
}

int CDeviceIpc::GetFd() const
{
    return m_pipe ? m_pipe->Fd() : -1;
}

std::optional<uint32_t> CDeviceIpc::GetPeerUid() const
{
    if (!IsOpen())
        return std::nullopt;
    // An accepted connection answers with the user id taken at accept time; a client asks its
    // pipe.
    if (m_nMode == DEVICE_MODE_ACCEPTED)
        return m_acceptedPeerUid;
    if (m_nMode != DEVICE_MODE_CLIENT)
        return std::nullopt;
    return m_pipe->PeerUid();
}

std::optional<int32_t> CDeviceIpc::GetPeerPid() const
{
    if (!IsOpen() || m_nMode != DEVICE_MODE_ACCEPTED)
        return std::nullopt;
    return m_pipe->PeerPid();
}

bool CDeviceIpc::IsRootOrOwnAccount(uint32_t uid)
{
    return uid == 0 || uid == kvn::LocalPipe::OwnUid();
}

void CDeviceIpc::SetPipeError(int err)
{
    m_nLastError = kvn::SysErrorFromErrno(err, kvn::ErrnoDomain::Pipe);
}

bool CDeviceIpc::Init()
{
    return true;
}

void CDeviceIpc::SetRecordMode(bool on)
{
    m_pipe->SetRecordMode(on);
}

bool CDeviceIpc::RecordMode() const
{
    return m_pipe->RecordMode();
}

bool CDeviceIpc::Open()
{
    if (IsOpen())
        return true;
    // Tested before the mode, so a cancelled device reports the cancel even when it was never
    // configured.
    if (m_pipe->IsCancelled()) {
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        return false;
    }
    // Refuses a device without a successful SetConfig, and also an accepted one, which cannot be
    // reopened after Close.
    if (m_nMode != DEVICE_MODE_SERVER && m_nMode != DEVICE_MODE_CLIENT) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    const std::string path = PipePath(m_strName);
    // The limit applies to folder and name together, so a name SetConfig took can still fail here
    // under a long folder.
    if (path.size() > kvn::LocalPipe::MaxPathLength()) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    const int err = m_nMode == DEVICE_MODE_SERVER ? m_pipe->Listen(path) : m_pipe->Connect(path);
    if (err != 0 && !m_pipe->Refusal().empty()) {
        KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceIpc::Open");
        KVN_LOG(LOG_ERROR, "Pipe %s does not start: %s", m_strName.c_str(), m_pipe->Refusal().c_str());
    }
    // EEXIST is reported as EACCES; codes other than these two pass unchanged. The status is not
    // set to open, so a later Open tries again.
    if (err != 0) {
        // A live listener holding the name answers like a pipe with no free
        // instance.
        SetPipeError(err == EADDRINUSE ? EAGAIN : err == EEXIST ? EACCES : err);
        return false;
    }
    // A group that could not be set does not stop the pipe: the listener opens with a warning.
    if (m_nMode == DEVICE_MODE_SERVER && m_allowedGroup && !m_pipe->SocketGroupSet()) {
        KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceIpc::Open");
        KVN_LOG(LOG_WARNING, "Pipe %s: the socket file could not be given group %u; it keeps this account's group",
                m_strName.c_str(), *m_allowedGroup);
    }
    m_eStatus = DEVICE_STATUS_OPEN;
    return true;
}

bool CDeviceIpc::Close()
{
    if (IsOpen()) {
        m_eStatus = DEVICE_STATUS_CLOSED;
        m_pipe->Close();
    }
    // Reset even when the device was not open, so the flag never outlives the socket it described.
    m_bNonBlocking.store(false); // the next Open makes a socket that waits
    return true;
}

std::unique_ptr<CDeviceIpc> CDeviceIpc::Accept()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceIpc::Accept");
    return AcceptNext(nullptr);
}

std::unique_ptr<CDeviceIpc> CDeviceIpc::AcceptWaiting(bool* nothingWaiting)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceIpc::AcceptWaiting");
    *nothingWaiting = false;
    return AcceptNext(nothingWaiting);
}

std::unique_ptr<CDeviceIpc> CDeviceIpc::AcceptNext(bool* nothingWaiting)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceIpc::AcceptNext");
    if (m_nMode != DEVICE_MODE_SERVER)
        return nullptr;
    for (;;) {
        // The accepting thread closes the listener itself; CancelBlocking only raises the cancel.
        // Each turn of the loop comes back through this test.
        if (m_pipe->IsCancelled()) {
            m_eStatus = DEVICE_STATUS_CLOSED;
            m_pipe->Close();
            m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
            return nullptr;
        }
        if (!IsOpen()) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            return nullptr;
        }
        std::unique_ptr<kvn::LocalPipe> connection;
        uint32_t uid = 0;
        // Without nothingWaiting the accept waits for a client.
        const int err = nothingWaiting ? m_pipe->AcceptWaiting(&connection, &uid) : m_pipe->Accept(&connection, &uid);
        // An empty queue is no failure here, so the last error is left alone and the flag tells
        // the caller.
        if (nothingWaiting && err == EAGAIN) {
            *nothingWaiting = true;
            return nullptr;
        }
        if (!nothingWaiting && err == ECANCELED)
            continue; // the cancel check above closes the listener
        if (err != 0) {
            SetPipeError(err);
            return nullptr;
        }
        // Without waiting, the loop also goes on after a refusal, so a refused client does not
        // hide an admitted one queued behind it.
        if (!IsAdmitted(uid)) {
            KVN_LOG(LOG_WARNING, "Pipe %s: client of user id %u refused and closed",
                    m_strName.c_str(), uid);
            continue; // connection closes as it goes; another may wait
        }
        // The constructor is private, which rules out make_unique.
        return std::unique_ptr<CDeviceIpc>(new CDeviceIpc(*this, std::move(connection), uid));
    }
}

size_t CDeviceIpc::Read(void* buffer, size_t count)
{
    // Only the byte count is passed on; on 0 the caller tells the cases apart by the last error.
    if (m_bNonBlocking.load())
        return TryRead(buffer, count).bytes;
    if (!IsOpen()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return 0;
    }
    kvn::IoResult result;
    // When already cancelled, both waiting receives are skipped and the empty result leads to the
    // cancel branch below.
    if (m_pipe->RecordMode() && !m_pipe->IsCancelled()) {
        bool cut = false;
        result = m_pipe->ReceiveRecord(buffer, count, &cut);
        if (cut) {
            m_nLastError = KV_DEVICE_RECORD_CUT;
            return 0;
        }
    } else if (!m_pipe->IsCancelled()) {
        result = m_pipe->Receive(buffer, count);
    }
    // Also reached when the cancel arrives during the wait: the result of that wait, error
    // included, is replaced by one last receive that does not wait.
    if (m_pipe->IsCancelled() && result.bytes == 0) {
        // Data already in the pipe is still handed out; nothing more is waited for.
        result = m_pipe->ReceiveWaiting(buffer, count);
        if (result.bytes == 0) {
            m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
            return 0;
        }
    }
    if (result.error != 0) {
        SetPipeError(result.error);
        return 0;
    }
    // A read of zero bytes also returns 0, so only a non-zero count can mean a close.
    if (result.bytes == 0 && count > 0)
        m_nLastError = kvn::kErrBrokenPipe; // the peer closed its end
    return result.bytes;
}

size_t CDeviceIpc::Write(const void* buffer, size_t count)
{
    if (m_bNonBlocking.load())
        return TryWrite(buffer, count).bytes;
    if (!IsOpen()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return 0;
    }
    if (m_pipe->IsCancelled()) {
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        return 0;
    }
    // A caller with 20000 bytes needs at least three calls: 8192, 8192 and 3616.
    const kvn::IoResult result = m_pipe->Send(buffer, std::min(count, kMaxWriteCount));
    if (result.error == ECANCELED) {
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        return 0;
    }
    // Unlike Read, the count is still returned after an error, so bytes the send reports as taken
    // are not lost to the caller.
    if (result.error != 0)
        SetPipeError(result.error);
    return result.bytes;
}

bool CDeviceIpc::CancelBlocking()
{
    // The device status stays as it is; a thread in Accept or the owner does the closing.
    m_pipe->Cancel(false);
    return true;
}

bool CDeviceIpc::SetNonBlocking(bool on)
{
    if (!IsOpen()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return false;
    }
    if (m_nMode == DEVICE_MODE_SERVER) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    if (const int err = m_pipe->SetNonBlocking(on); err != 0) {
        SetPipeError(err);
        return false;
    }
    // Stored only once the socket has changed mode, so after a failure Read and Write keep their
    // former path.
    m_bNonBlocking.store(on);
    return true;
}

// The outcome of a failed non-blocking receive or send.
DeviceIoResult CDeviceIpc::IoFailure(int err)
{
    // A cancel takes precedence over "would block", so a poller does not keep retrying a cancelled
    // pipe.
    if (err == EAGAIN || err == EWOULDBLOCK) {
        if (m_pipe->IsCancelled())
            return IoOutcome(DeviceIo::Cancelled, KV_DEVICE_CANCEL_BLOCKING);
        return IoOutcome(DeviceIo::WouldBlock, KV_DEVICE_NO_DATA);
    }
    // Must run first: the outcome below carries the last error this call sets.
    SetPipeError(err);
    // The peer closed its end (with data it had not read: a reset).
    return IoOutcome(err == EPIPE || err == ECONNRESET ? DeviceIo::Closed : DeviceIo::Failed, m_nLastError.load());
}

DeviceIoResult CDeviceIpc::TryRead(void* buffer, size_t count)
{
    if (!IsOpen())
        return IoOutcome(DeviceIo::Closed, KV_DEVICE_CONNECTION_CLOSED);
    // Answered before the pipe is touched, since 0 bytes received is read as a close further down.
    if (count == 0)
        return {DeviceIo::Done, 0, 0};
    bool cut = false;
    const kvn::IoResult result = m_pipe->RecordMode() ? m_pipe->ReceiveRecordWaiting(buffer, count, &cut)
                                                      : m_pipe->ReceiveWaiting(buffer, count);
    if (cut)
        return IoOutcome(DeviceIo::Failed, KV_DEVICE_RECORD_CUT);
    if (result.error != 0)
        return IoFailure(result.error);
    if (result.bytes == 0) {
        // Nothing was left to hand out, so a cancelled pipe reports the cancel rather than a close
        // by the peer.
        if (m_pipe->IsCancelled())
            return IoOutcome(DeviceIo::Cancelled, KV_DEVICE_CANCEL_BLOCKING);
        return IoOutcome(DeviceIo::Closed, kvn::kErrBrokenPipe);
    }
    return {DeviceIo::Done, result.bytes, 0};
}

DeviceIoResult CDeviceIpc::TryWrite(const void* buffer, size_t count)
{
    if (!IsOpen())
        return IoOutcome(DeviceIo::Closed, KV_DEVICE_CONNECTION_CLOSED);
    // Tested before sending, whereas TryRead receives first: waiting data may still leave a
    // cancelled pipe, but no new data enters it.
    if (m_pipe->IsCancelled())
        return IoOutcome(DeviceIo::Cancelled, KV_DEVICE_CANCEL_BLOCKING);
    if (count == 0)
        return {DeviceIo::Done, 0, 0};
    // May take fewer bytes than asked; the caller continues from the returned count.
    const kvn::IoResult result = m_pipe->SendWaiting(buffer, std::min(count, kMaxWriteCount));
    if (result.error != 0)
        return IoFailure(result.error);
    return {DeviceIo::Done, result.bytes, 0};
}
