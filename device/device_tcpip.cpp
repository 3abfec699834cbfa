/*
 * Implements the TCP device on top of kvn::TcpSocket: configuration, opening, connecting or
 * accepting, transfers, cancellation and teardown. A listener goes SetConfig, Open, Accept; a
 * client goes SetConfig, Open, Connect; then Read and Write, or TryRead and TryWrite, move the
 * data. Errno values from the socket are turned into device codes in m_nLastError, and a cancel is
 * reported in preference to the socket error it provokes. The instance count and started flag are
 * shared by the whole process under s_staticLock, while m_closeLock orders Close, AdoptConnection
 * and ShutdownConnection on one device.
 */
#include "device/device_tcpip.h"

#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/sys_error.h"
#include "platform/tcp_socket.h"

#include <cerrno>
#include <mutex>

namespace {

// Guards the instance count and the start-up and clean-up of the socket layer.
std::mutex s_staticLock;
// Raised by both constructors and lowered by the destructor; reaching 0 ends the use of the socket
// layer.
int s_nInstanceCount = 0;
// Set by the first Init that gets through and cleared by ShutdownLocked, after which another Init
// starts the layer again.
bool s_bStarted = false;

// Goes into the two version lines that Init logs; no decision depends on it.
constexpr int kSocketLayerVersion = 0x0101;

} // namespace

// The socket object is made here, before Open gives it a descriptor, so the other methods use
// m_socket without a null test.
CDeviceTcpip::CDeviceTcpip()
    : CDevice(DEVICE_KIND_TCPIP)
    , m_socket(std::make_unique<kvn::TcpSocket>())
{
    CountInstance();
}

// Used by AcceptConnection for a connection that already exists. The accepted mode is one
// SetConfig refuses, and it keeps both Accept and Connect from running on this device.
CDeviceTcpip::CDeviceTcpip(std::unique_ptr<kvn::TcpSocket> connection, uint32_t peerAddress)
    : CDevice(DEVICE_KIND_TCPIP)
    , m_nMode(DEVICE_MODE_ACCEPTED)
    , m_socket(std::move(connection))
    , m_peerAddress(peerAddress)
    , m_strPeerAddress(kvn::FormatIPv4(peerAddress))
{
    // No Open is needed: reads and writes can start as soon as the object exists.
    m_eStatus = DEVICE_STATUS_OPEN;
    CountInstance();
}

// Both constructors come through here, so each decrement in the destructor has its matching
// increment.
void CDeviceTcpip::CountInstance()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::CDeviceTcpip");
    std::lock_guard<std::mutex> lock(s_staticLock);
    ++s_nInstanceCount;
    KVN_LOG(LOG_STATE, "Constructing CDeviceTcpip %p", static_cast<void*>(this));
    KVN_LOG(LOG_STATE, "CDeviceTcpip count at exit: %d", s_nInstanceCount);
}

CDeviceTcpip::~CDeviceTcpip()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::~CDeviceTcpip");
    KVN_LOG(LOG_STATE, "Destructing CDeviceTcpip %p", static_cast<void*>(this));
    // The socket is closed before s_staticLock is taken, so m_closeLock is never acquired here
    // while the process-wide lock is held.
    Close();
    std::lock_guard<std::mutex> lock(s_staticLock);
    --s_nInstanceCount;
    // A negative count means more destructions than constructions. It is only logged, and the test
    // for 0 below then does not match.
    if (s_nInstanceCount < 0)
        KVN_LOG(LOG_ERROR, "CDeviceTcpip count error: %d", s_nInstanceCount);
    else
        KVN_LOG(LOG_STATE, "CDeviceTcpip count at exit: %d", s_nInstanceCount);
    // With two devices, destroying the first leaves the count at 1 and the layer started;
    // destroying the second brings it to 0 and shuts the layer down.
    if (s_nInstanceCount == 0)
        ShutdownLocked();
}

// Takes s_staticLock, which is not recursive, so code already holding that lock must read the
// variable directly. The value may be out of date once the lock is released.
int CDeviceTcpip::GetInstanceCount()
{
    std::lock_guard<std::mutex> lock(s_staticLock);
    return s_nInstanceCount;
}

bool CDeviceTcpip::IsStarted()
{
    std::lock_guard<std::mutex> lock(s_staticLock);
    return s_bStarted;
}

// A port of 0 or less, a null host, or a host given in server mode leaves the earlier value in
// place and still returns true. For example, after (CLIENT, 23, "host1"), a call with (SERVER, 0,
// nullptr) changes the mode and keeps port 23 and "host1". A refused mode changes nothing.
bool CDeviceTcpip::SetConfig(int mode, int port, const char* host)
{
    if (mode != DEVICE_MODE_SERVER && mode != DEVICE_MODE_CLIENT)
        return false;
    // Must be stored before the host overload is called, because that overload tests m_nMode.
    m_nMode = mode;
    if (port > 0)
        m_nPort = port;
    if (mode == DEVICE_MODE_CLIENT && host)
        SetConfig(host);
    return true;
}

// Here a port below 1 is an error, whereas the three-argument form takes it as "keep the current
// port".
bool CDeviceTcpip::SetConfig(int port)
{
    if (port < 1)
        return false;
    m_nPort = port;
    return true;
}

bool CDeviceTcpip::SetConfig(const char* host)
{
    if (m_nMode != DEVICE_MODE_CLIENT || !host)
        return false;
    m_strHost = host;
    return true;
}

// Callers pass a plain errno value; the stored code uses the socket numbering that the tests
// expect, such as 10061 for a refused connection and 10048 for a port in use.
void CDeviceTcpip::SetSocketError(int err)
{
    m_nLastError = kvn::SysErrorFromErrno(err, kvn::ErrnoDomain::Socket);
}

// True (with the cancel code recorded and logged) when a cancel is in effect.
bool CDeviceTcpip::CancelInEffect(const char* what)
{
    // Without a cancel m_nLastError is left alone, so an earlier code survives this check.
    if (!m_bCancelBlocking.load())
        return false;
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::CancelInEffect");
    m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
    KVN_LOG(LOG_TRACE, "CancelBlocking in effect. Skipping %s. m_nLastError: 0x%x", what, m_nLastError.load());
    return true;
}

// False (with the reason recorded) when no read or write can start.
bool CDeviceTcpip::ReadyForIo(const char* what)
{
    // The cancel is tested first, so a device that is both cancelled and closed reports the
    // cancel.
    if (CancelInEffect(what))
        return false;
    if (!IsOpen()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return false;
    }
    return true;
}

bool CDeviceTcpip::Init()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Init");
    // Held to the end, so two devices starting together cannot both run the start-up. Nothing
    // called from here may take s_staticLock again.
    std::lock_guard<std::mutex> lock(s_staticLock);
    // Comes before the started test: a cancelled device fails Init even when another device has
    // already started the layer.
    if (CancelInEffect("init"))
        return false;
    if (s_bStarted) {
        KVN_LOG(LOG_TRACE, "Winsock already initialized. Skipping");
        return true;
    }
    KVN_LOG(LOG_STATE, "WSAStartup called. WinSock startup successful");
    KVN_LOG(LOG_TRACE, "Winsock version to be used  ............ 0x%x", kSocketLayerVersion);
    KVN_LOG(LOG_TRACE, "Winsock highest version supported ...... 0x%x", kSocketLayerVersion);
    KVN_LOG(LOG_TRACE, "Winsock description .................... %s  ", "POSIX sockets");
    KVN_LOG(LOG_TRACE, "Winsock system status .................. %s  ", "Running");
    std::string name;
    std::string address;
    // A failure here does not fail Init, though m_nLastError keeps the lookup's code. The name can
    // be filled in even when the address is not, which lets the warning quote it.
    if (!GetLocalHostNameAddr(&name, &address)) {
        KVN_LOG(LOG_TRACE, "GetLocalHostNameAddr returned: %d", m_nLastError.load());
        // Listeners and clients need only the loopback and any-address
        // forms: a machine whose own name does not resolve still serves.
        static bool s_bWarned = false; // under s_staticLock
        if (!s_bWarned) {
            // Never reset, so the warning appears once per process even if the layer is shut down
            // and started again.
            s_bWarned = true;
            KVN_LOG(LOG_WARNING, "The local host name %s does not resolve (error %d); going on without its address",
                    kvn::EscapeForLog(name).c_str(), m_nLastError.load());
        }
        address = "(none)";
    }
    s_bStarted = true;
    KVN_LOG(LOG_TRACE, "Local host name ........................ %s  ", name.c_str());
    KVN_LOG(LOG_TRACE, "Local host address ..................... %s  ", address.c_str());
    return true;
}

// Acts for the whole process, not for this device: IsStarted turns false for the others too, while
// their sockets are not touched.
bool CDeviceTcpip::Shutdown()
{
    std::lock_guard<std::mutex> lock(s_staticLock);
    ShutdownLocked();
    return true;
}

// The caller must hold s_staticLock. The destructor already does, so it calls this rather than
// Shutdown, which would lock the same mutex a second time.
void CDeviceTcpip::ShutdownLocked()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Shutdown");
    if (s_bStarted) {
        s_bStarted = false;
        KVN_LOG(LOG_STATE, "WSACleanup called. WinSock cleanup successful");
    }
}

// Outside server mode this only creates the socket; Connect must follow before data can flow.
bool CDeviceTcpip::Open()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Open");
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p opening", static_cast<void*>(this));
    // Tested before the cancel, so an open device returns true even after CancelBlocking. It also
    // means that Close must come first when a fresh socket is wanted.
    if (IsOpen())
        return true;
    if (CancelInEffect("open"))
        return false;
    if (m_nMode == DEVICE_MODE_SERVER)
        return OpenServer();
    if (const int err = m_socket->Create(); err != 0) {
        SetSocketError(err);
        return false;
    }
    // OPEN means that a socket exists, not that a peer is connected.
    m_eStatus = DEVICE_STATUS_OPEN;
    return true;
}

bool CDeviceTcpip::OpenServer()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Open");
    // Tell in the log when another process holds the port; the open goes on.
    const int probe = kvn::TcpSocket::ProbeBind(m_listenAddress, m_nPort);
    // This outcome is only logged, and Listen below decides. When a live listener holds the port,
    // Listen fails as well and its error becomes 10048.
    if (probe == EADDRINUSE) {
        KVN_LOG(LOG_ERROR, "Error: WinSock reports port %d in use by another process. Results unpredictable",
                m_nPort);
    } else if (probe == EMFILE || probe == ENFILE || probe == ENOBUFS || probe == ENOMEM) {
        // A shortage of descriptors or memory ends the open here, unlike the other probe errors,
        // which are logged before Listen is tried.
        SetSocketError(probe); // the probe socket could not be made
        return false;
    } else if (probe != 0) {
        KVN_LOG(LOG_ERROR, "Error: WinSock error %d binding to port %d",
                kvn::SysErrorFromErrno(probe, kvn::ErrnoDomain::Socket), m_nPort);
    } else {
        KVN_LOG(LOG_TRACE, "Listening port %d is available", m_nPort);
    }
    // With port 0 the system picks a free port; m_nPort stays 0 and GetLocalPort tells the real
    // one.
    if (const int err = m_socket->Listen(m_listenAddress, m_nPort, kvn::kMaxListenBacklog); err != 0) {
        SetSocketError(err);
        return false;
    }
    m_eStatus = DEVICE_STATUS_OPEN;
    return true;
}

int CDeviceTcpip::GetLocalPort() const
{
    return m_socket->LocalPort();
}

// Can be called repeatedly, and the destructor calls it too. The cancel flag is not cleared, so a
// cancelled device cannot be opened again.
bool CDeviceTcpip::Close()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Close");
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p closing", static_cast<void*>(this));
    std::lock_guard<std::mutex> lock(m_closeLock);
    if (IsOpen()) {
        // Set before the socket is closed, so calls that test IsOpen from here on are refused
        // while the descriptor is going away.
        m_eStatus = DEVICE_STATUS_CLOSED;
        m_socket->Close();
    }
    m_bNonBlocking.store(false); // the next Open makes a socket that waits
    return true;
}

bool CDeviceTcpip::AdoptConnection(kvn::TcpSocket& connected, uint32_t peerAddress)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::AdoptConnection");
    std::lock_guard<std::mutex> lock(m_closeLock);
    // Refusing before TakeFrom leaves the caller's socket with its descriptor.
    if (CancelInEffect("adopt"))
        return false;
    if (const int err = m_socket->TakeFrom(connected); err != 0) {
        // A failed take leaves the device closed even if it was open before, so later reads and
        // writes report a closed connection.
        m_eStatus = DEVICE_STATUS_CLOSED;
        SetSocketError(err);
        return false;
    }
    m_peerAddress = peerAddress;
    m_strPeerAddress = kvn::FormatIPv4(peerAddress);
    m_eStatus = DEVICE_STATUS_OPEN;
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p connected to %s:%d", static_cast<void*>(this),
            kvn::EscapeForLog(m_strHost).c_str(), m_nPort);
    return true;
}

bool CDeviceTcpip::ShutdownConnection()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::ShutdownConnection");
    // Keeps Close from releasing the descriptor between the test below and the shut-down.
    std::lock_guard<std::mutex> lock(m_closeLock);
    if (!IsOpen() || !m_socket->IsOpen())
        return false;
    KVN_LOG(LOG_STATE, "Shutting down the connection of CDeviceTcpip: %p   m_hSocketHandle: 0x%x",
            static_cast<void*>(this), m_socket->Fd());
    // The status stays OPEN and the cancel flag stays clear, so a woken Read sees 0 bytes and
    // records KV_DEVICE_CONNECTION_CLOSED. The owner must still call Close before Open can make a
    // new socket.
    m_socket->ShutdownConnection();
    return true;
}

std::unique_ptr<CDeviceTcpip> CDeviceTcpip::Accept(std::string* peerText)
{
    return AcceptConnection(peerText, true, nullptr);
}

// nothingWaiting must point to a bool: it is written without a null test when no connection is
// queued.
std::unique_ptr<CDeviceTcpip> CDeviceTcpip::AcceptWaiting(std::string* peerText, bool* nothingWaiting)
{
    return AcceptConnection(peerText, false, nothingWaiting);
}

// Common body of Accept and AcceptWaiting. Both outputs are reset first, so an early return leaves
// no value from an earlier call. A wrong mode or a closed device is logged and leaves m_nLastError
// unchanged.
std::unique_ptr<CDeviceTcpip> CDeviceTcpip::AcceptConnection(std::string* peerText, bool wait, bool* nothingWaiting)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Accept");
    if (nothingWaiting)
        *nothingWaiting = false;
    KVN_LOG(LOG_STATE, "Accepting CDeviceTcpip %p", static_cast<void*>(this));
    if (peerText)
        peerText->clear();
    if (CancelInEffect("accept"))
        return nullptr;
    if (m_nMode != DEVICE_MODE_SERVER || !IsOpen()) {
        KVN_LOG(LOG_ERROR, "Device mode not SERVER or device not OPEN. Mode: %d  Status: %d", m_nMode,
                m_eStatus.load());
        return nullptr;
    }
    std::unique_ptr<kvn::TcpSocket> connection;
    uint32_t peer = 0;
    int err = 0;
    if (wait) {
        KVN_LOG(LOG_STATE, "CDeviceTcpip %p entering select", static_cast<void*>(this));
        err = m_socket->Accept(&connection, &peer);
        KVN_LOG(LOG_STATE, "CDeviceTcpip %p exiting  select", static_cast<void*>(this));
        KVN_LOG(LOG_STATE, "m_bCancelBlocking: 0x%x", m_bCancelBlocking.load() ? 1 : 0);
    } else {
        err = m_socket->AcceptWaiting(&connection, &peer);
        // With a cancel in effect, EAGAIN falls through to the cancel branch instead of being
        // reported as an idle listener.
        if (err == EAGAIN && !m_bCancelBlocking.load()) {
            *nothingWaiting = true;
            return nullptr;
        }
    }
    // The flag counts even when the accept succeeded: a connection that arrived together with the
    // cancel is dropped with the local pointer.
    if (err == ECANCELED || m_bCancelBlocking.load()) {
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        KVN_LOG(LOG_TRACE, "Blocking cancelled. m_nLastError: 0x%x", m_nLastError.load());
        return nullptr;
    }
    if (err != 0) {
        SetSocketError(err);
        KVN_LOG(LOG_TRACE, "Error at accept. m_nLastError: 0x%x", m_nLastError.load());
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    auto device = std::unique_ptr<CDeviceTcpip>(new CDeviceTcpip(std::move(connection), peer));
    if (peerText)
        *peerText = device->m_strPeerAddress;
    return device;
}

// Needs client mode and an earlier Open. A failure leaves the status OPEN, so the caller has to
// Close before Open will create another socket.
bool CDeviceTcpip::Connect(int limitMs)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Connect");
    KVN_LOG(LOG_TRACE, "CDeviceTcpip %p connecting to %s:%d", static_cast<void*>(this),
            kvn::EscapeForLog(m_strHost).c_str(), m_nPort);
    if (CancelInEffect("connect"))
        return false;
    if (m_nMode != DEVICE_MODE_CLIENT || !IsOpen()) {
        KVN_LOG(LOG_ERROR, "Device mode not CLIENT or device not OPEN. Mode: %d  Status: %d", m_nMode,
                m_eStatus.load());
        return false;
    }
    uint32_t address = 0;
    // The lookup runs before the timed connect and limitMs is not passed to it, so a slow name
    // server adds to the total time.
    if (const int err = kvn::ResolveIPv4(m_strHost, &address); err != 0) {
        SetSocketError(err);
        return false;
    }
    const int err = m_socket->Connect(address, m_nPort, limitMs);
    if (err == 0)
        return true;
    // The flag is checked as well as ECANCELED because a cancelled connect can end with some other
    // error.
    if (err == ECANCELED || m_bCancelBlocking.load())
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
    else
        SetSocketError(err);
    return false;
}

// Returns 0 for a cancel, a failure and the end of the connection alike; m_nLastError tells them
// apart. It is not cleared on success, so look at it only after a 0.
size_t CDeviceTcpip::Read(void* buffer, size_t count)
{
    // Only the byte count is passed on, so "nothing has arrived" also reads as 0, with
    // KV_DEVICE_NO_DATA as the code.
    if (m_bNonBlocking.load())
        return TryRead(buffer, count).bytes;
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Read");
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p reading", static_cast<void*>(this));
    if (!ReadyForIo("recv"))
        return 0;
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p entering recv", static_cast<void*>(this));
    const kvn::IoResult result = m_socket->Receive(buffer, count);
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p exiting  recv. bytesRead: %zu", static_cast<void*>(this),
            result.bytes);
    // A cancel shuts the socket down, which can look like the peer closing with 0 bytes; the flag
    // separates the two. Bytes that did arrive are still delivered, and the next Read reports the
    // cancel.
    if (result.error == ECANCELED || (result.bytes == 0 && m_bCancelBlocking.load())) {
        CancelInEffect("recv");
        return 0;
    }
    if (result.error != 0) {
        SetSocketError(result.error);
        KVN_LOG(LOG_TRACE, "CDeviceTcpip::Read -- Connection failed, m_nLastError: %d %x", m_nLastError.load(),
                m_nLastError.load());
        return 0;
    }
    // A request for 0 bytes naturally yields 0, so it must not be taken for the end of the
    // connection.
    if (result.bytes == 0 && count > 0) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_TRACE, "CDeviceTcpip::Read -- connection closed");
    }
    return result.bytes;
}

size_t CDeviceTcpip::Write(const void* buffer, size_t count)
{
    if (m_bNonBlocking.load())
        return TryWrite(buffer, count).bytes;
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::Write");
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p writing", static_cast<void*>(this));
    if (!ReadyForIo("send"))
        return 0;
    KVN_LOG(LOG_STATE, "CDeviceTcpip %p writing %zu bytes", static_cast<void*>(this), count);
    const kvn::IoResult result = m_socket->Send(buffer, count);
    // Here the flag matters only together with an error: a send that succeeded keeps its byte
    // count, and the cancel shows up on the next call.
    if (result.error == ECANCELED || (result.error != 0 && m_bCancelBlocking.load())) {
        CancelInEffect("send");
        return 0;
    }
    if (result.error != 0) {
        SetSocketError(result.error);
        return 0;
    }
    if (result.bytes == 0 && count > 0)
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
    return result.bytes;
}

int CDeviceTcpip::GetFd() const
{
    return m_socket->Fd();
}

bool CDeviceTcpip::SetNonBlocking(bool on)
{
    // Both tests are needed: the status is the device's own view, while the socket may have no
    // descriptor.
    if (!IsOpen() || !m_socket->IsOpen()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return false;
    }
    // A listener waits in Accept or polls with AcceptWaiting, so the mode applies to connections
    // alone. A closed server device has already failed above with the closed code.
    if (m_nMode == DEVICE_MODE_SERVER) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    if (const int err = m_socket->SetNonBlocking(on); err != 0) {
        SetSocketError(err);
        return false;
    }
    // Changed only after the socket accepted the mode, so Read and Write choose the waiting or
    // non-waiting path that matches it.
    m_bNonBlocking.store(on);
    return true;
}

// Why a non-blocking call cannot start: a cancel, or no open connection.
DeviceIoResult CDeviceTcpip::NotReady()
{
    // A cancelled device may also be closed, and the cancel is the reason reported.
    if (m_bCancelBlocking.load())
        return IoOutcome(DeviceIo::Cancelled, KV_DEVICE_CANCEL_BLOCKING);
    return IoOutcome(DeviceIo::Closed, KV_DEVICE_CONNECTION_CLOSED);
}

// The outcome of a failed non-blocking receive or send.
DeviceIoResult CDeviceTcpip::IoFailure(int err)
{
    // Tested before the cancel: a call that merely found no data or room says so, and a cancel
    // arriving meanwhile is reported by the next call.
    if (err == EAGAIN || err == EWOULDBLOCK)
        return IoOutcome(DeviceIo::WouldBlock, KV_DEVICE_NO_DATA);
    // A cancel shuts the connection down, so a send can then fail with EPIPE. Without this test
    // that would be reported as Closed.
    if (m_bCancelBlocking.load())
        return IoOutcome(DeviceIo::Cancelled, KV_DEVICE_CANCEL_BLOCKING);
    // Must precede the return, which passes the converted code on from m_nLastError.
    SetSocketError(err);
    // A reset, or a send after either end shut the connection down.
    return IoOutcome(err == EPIPE || err == ECONNRESET ? DeviceIo::Closed : DeviceIo::Failed, m_nLastError.load());
}

DeviceIoResult CDeviceTcpip::TryRead(void* buffer, size_t count)
{
    if (m_bCancelBlocking.load() || !IsOpen())
        return NotReady();
    // Answered without touching the socket, since 0 received bytes would be read below as the end
    // of the connection.
    if (count == 0)
        return {DeviceIo::Done, 0, 0};
    const kvn::IoResult result = m_socket->ReceiveWaiting(buffer, count);
    if (result.error != 0)
        return IoFailure(result.error);
    // No error and no bytes means the stream has ended, either by the peer or by a local
    // shut-down. The flag is read again because a cancel may have come after the first test.
    if (result.bytes == 0) {
        if (m_bCancelBlocking.load())
            return NotReady();
        return IoOutcome(DeviceIo::Closed, KV_DEVICE_CONNECTION_CLOSED);
    }
    return {DeviceIo::Done, result.bytes, 0};
}

DeviceIoResult CDeviceTcpip::TryWrite(const void* buffer, size_t count)
{
    if (m_bCancelBlocking.load() || !IsOpen())
        return NotReady();
    if (count == 0)
        return {DeviceIo::Done, 0, 0};
    const kvn::IoResult result = m_socket->SendWaiting(buffer, count);
    if (result.error != 0)
        return IoFailure(result.error);
    // The count can be smaller than asked. If 65536 bytes are offered and 20000 fit, the caller
    // must offer the remaining 45536 again from offset 20000.
    return {DeviceIo::Done, result.bytes, 0};
}

// Meant to be called from a thread other than the blocked one. It returns true in all cases,
// including a repeated cancel and a device without a socket.
bool CDeviceTcpip::CancelBlocking()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::CancelBlocking");
    if (m_bCancelBlocking.load()) {
        KVN_LOG(LOG_STATE, "CancelBlocking already set for CDeviceTcpip: %p   m_hSocketHandle: 0x%x",
                static_cast<void*>(this), m_socket->Fd());
        return true;
    }
    // With no socket there is nothing to wake, and the flag stays clear, so a later Open still
    // works.
    if (!m_socket->IsOpen()) {
        KVN_LOG(LOG_STATE, "CDeviceTcpip socket INVALID_SOCKET: %p   m_hSocketHandle: 0x%x",
                static_cast<void*>(this), m_socket->Fd());
        return true;
    }
    // The socket is shut down here and closed only by Close, so its number
    // cannot be reused under a thread still blocked on it.
    KVN_LOG(LOG_STATE, "Closing socket for this CDeviceTcpip: %p   m_hSocketHandle: 0x%x",
            static_cast<void*>(this), m_socket->Fd());
    // Set before the socket is woken: the released thread reads this flag to tell a cancel from a
    // closed connection, and with the opposite order it could miss it.
    m_bCancelBlocking.store(true);
    m_socket->Cancel(true);
    return true;
}

// With the default values a silent peer is probed after 10 s, then every 1 s for 5 probes, so the
// connection is given up after about 15 s. Option failures go to the log alone; of the failures
// here, just the cancel sets m_nLastError.
bool CDeviceTcpip::SetConfigKeepAlive(bool checkTime)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::SetConfigKeepAlive");
    if (CancelInEffect("SetConfig"))
        return false;
    if (checkTime)
        CheckKeepAliveTime(m_nKeepAliveTime);
    else
        KVN_LOG(LOG_STATE, "Skipping KeepAliveTime check");
    // The times apply to this socket only; the machine's settings stay as they are.
    if (const int err = m_socket->SetKeepAliveTimes(m_nKeepAliveTime, kKeepAliveIntervalMs, kKeepAliveProbes);
        err != 0) {
        // Not fatal: keep-alive is still switched on below, with whatever times the socket has.
        KVN_LOG(LOG_TRACE, "setsockopt error: %d WSALastError: %d", -1,
                kvn::SysErrorFromErrno(err, kvn::ErrnoDomain::Socket));
    }
    bool on = false;
    if (const int err = m_socket->GetKeepAlive(&on); err != 0) {
        KVN_LOG(LOG_TRACE, "getsockopt error: %d WSALastError: %d", -1,
                kvn::SysErrorFromErrno(err, kvn::ErrnoDomain::Socket));
        return false;
    }
    KVN_LOG(LOG_STATE, "Current SO_KEEPALIVE value: %d", on ? 1 : 0);
    // A repeated call ends here, after the times above have been applied again.
    if (on) {
        KVN_LOG(LOG_TRACE, "SO_KEEPALIVE option already activated. Skipping");
        return true;
    }
    if (const int err = m_socket->SetKeepAlive(true); err != 0) {
        KVN_LOG(LOG_ERROR, "setsockopt error: %d WSALastError: %d", -1,
                kvn::SysErrorFromErrno(err, kvn::ErrnoDomain::Socket));
        return false;
    }
    KVN_LOG(LOG_TRACE, "SO_KEEPALIVE option activated");
    return true;
}

bool CDeviceTcpip::CheckKeepAliveTime(int wantedMs)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceTcpip::CheckKeepAliveTime");
    // A time up to 20000 ms is kept; a longer one or none becomes the wanted time.
    if (m_nKeepAliveTime <= 0 || m_nKeepAliveTime > 20000) {
        // For example, a current 25000 with 8000 wanted becomes 8000, a current 5000 is kept, and
        // a current 0 with 0 wanted becomes the default 10000.
        m_nKeepAliveTime = wantedMs > 0 ? wantedMs : kDefaultKeepAliveTimeMs;
        KVN_LOG(LOG_TRACE, "KeepAliveTime changed to: %d ms", m_nKeepAliveTime);
    } else {
        KVN_LOG(LOG_TRACE, "Retaining current KeepAliveTime: %d ms", m_nKeepAliveTime);
    }
    return true;
}

// Init calls this while holding s_staticLock, so it must not take that lock. Either pointer may be
// null, and without an address pointer no lookup is made.
bool CDeviceTcpip::GetLocalHostNameAddr(std::string* name, std::string* address)
{
    std::string host;
    if (const int err = kvn::LocalHostName(&host); err != 0) {
        SetSocketError(err);
        return false;
    }
    // Filled before the lookup, so the name is usable even when the result is false because the
    // address was not found.
    if (name)
        *name = host;
    if (address) {
        uint32_t value = 0;
        if (const int err = kvn::ResolveIPv4(host, &value); err != 0) {
            SetSocketError(err);
            return false;
        }
        *address = kvn::FormatIPv4(value);
        // An address that formats to nothing counts as a failure, so true guarantees non-empty
        // text.
        if (address->empty()) {
            m_nLastError = KV_DEVICE_SYSTEM_ERROR;
            return false;
        }
    }
    return true;
}

uint32_t CDeviceTcpip::ConvertIpAddress(const std::string& text)
{
    // Checked before any lookup: 127 characters still go to the resolver, 128 do not.
    if (text.size() >= 128)
        return 0;
    uint32_t address = 0;
    return kvn::ResolveIPv4(text, &address) == 0 ? address : 0;
}

// text must not be null. The address is set by accepting or adopting a connection, not by Connect,
// so a client that connected itself gets an empty string. Close does not clear it.
bool CDeviceTcpip::GetConnectedIpAddress(std::string* text) const
{
    *text = m_strPeerAddress;
    return true;
}
