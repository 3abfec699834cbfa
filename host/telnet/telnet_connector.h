#pragma once
// CTelnetConnector: one connect of a telnet session to its host, made on a
// thread of its own, so that a host that does not answer holds neither the
// session's to-host thread nor the keys and requests queued behind it.
//
// The session starts one per connect and keeps at most one current. When
// the connect is over (connected, failed or cancelled) the connector calls
// its done function once, on its own thread; the session then takes the
// result on its to-host thread. The time limit is the session's (its
// connect timer, on the to-host thread's clock): the connector itself waits
// until the system gives the connect up or Cancel ends the wait. The
// destructor cancels and waits for the thread, which ends at once unless it
// is in a name lookup (which ends by the resolver's own limits).
#include "platform/tcp_socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CTelnetConnector {
public:
    using Done = std::function<void()>;
    // The connection's send buffer toward its host.
    static constexpr int kHostSendBufferBytes = 64 * 1024;

    // Starts the connect to host (a name or dotted address) and port.
    CTelnetConnector(std::string host, int port, Done done);
    ~CTelnetConnector();
    CTelnetConnector(const CTelnetConnector&) = delete;
    CTelnetConnector& operator=(const CTelnetConnector&) = delete;

    // Ends the connect's wait (any thread); its socket is not handed out.
    void Cancel();
    bool IsOver() const;
    // Once over: 0 (connected) or the errno of the lookup or the connect
    // (ECANCELED after a cancel).
    int GetError() const;
    // Once over: whether the error came from the name lookup.
    bool FailedInLookup() const;
    // Once over and connected: the connected socket, whose descriptor the
    // session's device takes over (null otherwise), and the host's address.
    kvn::TcpSocket* ConnectedSocket();
    uint32_t GetPeerAddress() const;
    const std::string& GetHost() const { return m_strHost; }
    int GetPort() const { return m_nPort; }

private:
    void Run();
    void Finish(int error, bool lookup);

    const std::string m_strHost;
    const int m_nPort;
    Done m_done;
    const std::unique_ptr<kvn::TcpSocket> m_socket; // made before the thread starts
    std::atomic<bool> m_bCancelled{false};
    mutable std::mutex m_lock; // the result below
    bool m_bOver = false;
    int m_nError = 0;
    bool m_bLookup = false;
    uint32_t m_peerAddress = 0;
    std::thread m_thread;
};
