#pragma once
// CDeviceTcpip: the device over one IPv4 TCP stream socket. In server mode it
// listens on a port and hands out one connected device per connection from
// Accept; in client mode it connects to a host and port. The class counts its
// instances process-wide and offers the address helpers of the client
// connections and the user manager.
//
// CancelBlocking wakes a thread blocked in a wait and shuts the connection
// down; the socket is closed only by Close or the destructor. A cancel lasts
// for the life of the object. ShutdownConnection ends one connection the same
// way without the lasting cancel: the reader wakes, closes the device, and the
// next Open makes a fresh socket.
#include "device/device.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kvn {
class TcpSocket;
}

class CDeviceTcpip : public CDevice {
public:
    static constexpr int kConnectLimitMs = 20000;
    static constexpr int kDefaultKeepAliveTimeMs = 10000;
    static constexpr int kKeepAliveIntervalMs = 1000;
    static constexpr int kKeepAliveProbes = 5;

    CDeviceTcpip();
    ~CDeviceTcpip() override;

    // Mode DEVICE_MODE_SERVER or DEVICE_MODE_CLIENT; a port above 0 replaces
    // the port; in client mode a host given replaces the host.
    bool SetConfig(int mode, int port, const char* host);
    bool SetConfig(int port);
    bool SetConfig(const char* host); // client mode only
    // Switches keep-alive on for the socket, with the keep-alive time, probe
    // interval and probe count set on this socket alone. checkTime first
    // takes the wanted keep-alive time (CheckKeepAliveTime).
    bool SetConfigKeepAlive(bool checkTime);
    bool CheckKeepAliveTime(int wantedMs);
    // The local address a listener binds to; every address by default.
    void SetListenAddress(uint32_t address) { m_listenAddress = address; }

    bool Init() override;
    bool Open() override;
    bool Close() override;
    size_t Write(const void* buffer, size_t count) override;
    size_t Read(void* buffer, size_t count) override;
    bool CancelBlocking() override;

    // Server mode, open: waits for a connection and returns its device
    // (mode 3, open), which the caller owns; *peerText gets the peer's dotted
    // address. None on a cancel or a failure.
    std::unique_ptr<CDeviceTcpip> Accept(std::string* peerText = nullptr);
    // The same without waiting (a loop told the listener is readable): none
    // with *nothingWaiting set when no connection waits, m_nLastError then
    // unchanged.
    std::unique_ptr<CDeviceTcpip> AcceptWaiting(std::string* peerText, bool* nothingWaiting);
    // Client mode, open: resolves the host and connects, for at most limitMs
    // (20 s by default); a connect that reaches the limit fails with 10060.
    bool Connect(int limitMs = kConnectLimitMs);
    // Client mode: the device takes the connection another socket made (its
    // descriptor; whatever socket the device held is closed) and is open.
    // False when a cancel is in effect or the descriptor could not be taken.
    bool AdoptConnection(kvn::TcpSocket& connected, uint32_t peerAddress);
    // Any thread: shuts the open connection down (a blocked Read returns 0)
    // without cancelling the device; Close still closes the socket. Either
    // ends the connection for a poller too: it reports the socket readable
    // with hang-up, and TryRead says Closed (Cancelled after a cancel).
    bool ShutdownConnection();

    // Non-blocking use, by a poller's thread. SetNonBlocking puts an open
    // connection (not a listener) in non-blocking mode or back: while on,
    // Read and Write never wait (Read 0 with KV_DEVICE_NO_DATA when nothing
    // has arrived, Write what there was room for, 0 with KV_DEVICE_NO_DATA
    // when none); off, they wait as always. False (m_nLastError) when the
    // device is not open or is a listener.
    bool SetNonBlocking(bool on);
    bool IsNonBlocking() const { return m_bNonBlocking.load(); }
    // One read or write that never waits, in either mode, telling "would
    // block" apart from the end of the connection, a cancel and a failure.
    DeviceIoResult TryRead(void* buffer, size_t count);
    DeviceIoResult TryWrite(const void* buffer, size_t count);

    // Ends the process's use of the socket layer; the last instance's
    // destructor calls it.
    bool Shutdown();

    // The machine's host name and the dotted form of its first address;
    // either may be absent.
    bool GetLocalHostNameAddr(std::string* name, std::string* address);
    // A dotted address (no lookup) or host name to its IPv4 address in
    // network order; 0 when it does not resolve or is 128 characters or more.
    static uint32_t ConvertIpAddress(const std::string& text);
    uint32_t GetConnectedIpAddress() const { return m_peerAddress; }
    bool GetConnectedIpAddress(std::string* text) const;

    int GetMode() const { return m_nMode; }
    int GetPort() const { return m_nPort; }
    const std::string& GetHost() const { return m_strHost; }
    int GetKeepAliveTime() const { return m_nKeepAliveTime; }
    // The port a listener is bound to (useful when it was configured as 0).
    int GetLocalPort() const;
    kvn::TcpSocket& GetSocket() { return *m_socket; }
    // The socket's descriptor for a poller (-1 when none); the device keeps
    // it until Close.
    int GetFd() const;

    // Process-wide: live instances, and whether the socket layer is started.
    static int GetInstanceCount();
    static bool IsStarted();

private:
    std::unique_ptr<CDeviceTcpip> AcceptConnection(std::string* peerText, bool wait, bool* nothingWaiting);
    CDeviceTcpip(std::unique_ptr<kvn::TcpSocket> connection, uint32_t peerAddress);
    bool CancelInEffect(const char* what);
    bool ReadyForIo(const char* what);
    DeviceIoResult NotReady();
    DeviceIoResult IoFailure(int err);
    void SetSocketError(int err);
    bool OpenServer();
    void CountInstance();
    static void ShutdownLocked();

    int m_nKeepAliveTime = kDefaultKeepAliveTimeMs;
    int m_nMode = DEVICE_MODE_UNSET;
    int m_nPort = 0;
    std::atomic<bool> m_bCancelBlocking{false};
    std::atomic<bool> m_bNonBlocking{false}; // set by the thread that serves the connection
    std::unique_ptr<kvn::TcpSocket> m_socket; // never replaced after construction
    std::mutex m_closeLock; // Close against ShutdownConnection from another thread
    std::string m_strHost;
    uint32_t m_peerAddress = 0;
    std::string m_strPeerAddress;
    uint32_t m_listenAddress = 0;
};
