#pragma once
// The Message Collector's network side. CMcListen listens on the session's
// port (the configured one, or 1090) on its own thread and hands every
// accepted connection to CMcConnections, the session's reader, which owns the
// connections, reads them with poll and closes them. Every block one receive
// returns (at most 1997 bytes, so the line end fits) is handed on as one
// message.
#include "device/device_tcpip.h"
#include "platform/event.h"
#include "platform/wakeup.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What the collector session does with what its connections bring. The
// message and close calls come on the reader thread, the listen report on
// the listen thread (or the caller of Start when no thread could be made).
class CMcSink {
public:
    virtual ~CMcSink() = default;
    virtual void OnMcMessage(const char* data, size_t length, int current, int sinceStartup) = 0;
    virtual void OnMcConnectionClosed(int current, int sinceStartup) = 0;
    // The listener's part has started; listening says whether it accepts.
    virtual void OnMcListenReport(bool listening) = 0;
};

class CMcConnections {
public:
    explicit CMcConnections(CMcSink* sink);
    ~CMcConnections();
    CMcConnections(const CMcConnections&) = delete;
    CMcConnections& operator=(const CMcConnections&) = delete;

    // Runs the reader loop on a thread of its own.
    bool Start();
    // Runs the reader loop on the calling thread (the session's reader
    // thread) until StopWork.
    void RunHere();
    // Any thread: ends the loop, which closes every connection (the count
    // since startup goes back to 0); waits for a thread Start made.
    void StopWork();

    // From any thread: a new connection for the reader to own.
    void OnConnectionReceived(std::unique_ptr<CDeviceTcpip> connection);
    // Counts, as last seen by the reader thread.
    int GetCurrentCount() const { return m_nCurrent.load(); }
    int GetSinceStartup() const { return m_nSinceStartup.load(); }

private:
    void Run();
    void TakePending();
    void CloseConnection(size_t index);

    CMcSink* m_pSink;
    std::thread m_thread;
    kvn::Wakeup m_wakeup;
    std::mutex m_pendingLock;
    std::vector<std::unique_ptr<CDeviceTcpip>> m_pending;
    bool m_bStop = false; // under m_pendingLock
    std::vector<std::unique_ptr<CDeviceTcpip>> m_connections; // reader thread only
    std::atomic<int> m_nCurrent{0};
    std::atomic<int> m_nSinceStartup{0};
};

class CMcListen {
public:
    CMcListen(CMcSink* sink, CMcConnections* reader);
    ~CMcListen();
    CMcListen(const CMcListen&) = delete;
    CMcListen& operator=(const CMcListen&) = delete;

    // Starts the listen thread on configuredPort, or 1090 when it is 0. A
    // listener that cannot start still reports its part (not listening).
    bool Init(int configuredPort);
    // Closes the listening socket and ends the thread.
    bool ShutSystem();

    int GetPort() const { return m_nPort; }
    bool IsListening() const { return m_bListening.load(); }

private:
    void Run();
    bool InitSystem();

    CMcSink* m_pSink;
    CMcConnections* m_pReader;
    std::unique_ptr<CDeviceTcpip> m_pServerSocket;
    std::thread m_thread;
    int m_nPort = 1090;
    std::atomic<bool> m_bListening{false};
    // Set once the listen thread has reported (and made its socket or not).
    kvn::Event m_reported{true};
};

// The process-wide Message Collector port the local sender connects to.
extern std::atomic<int> s_nMcPort;
