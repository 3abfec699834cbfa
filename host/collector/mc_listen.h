#pragma once
// The Message Collector's network side. CMcListen listens on the session's
// port (the configured one, or 1090) on its own thread and hands every
// accepted connection to CMcConnections, the session's reader, which owns the
// connections, reads them with poll and closes them. Every block one receive
// returns (at most 1997 bytes, so the line end fits) is handed on as one
// message.
//
// The collector is open to every sender, but it holds a bounded number of
// connections (McLimits): at most perAddress from one sender address, where
// one more closes that address's connection silent longest, and at most
// total in all, where one more closes, of the connections of the addresses
// holding the most, the one silent longest (the longest since its last byte,
// or since it came when it sent none), whichever address the newcomer has.
// So senders on other addresses never lose a connection for one address's
// flood; among addresses holding one each (a stranger churning from fresh
// addresses), a kept sender that sends less often than the churners come
// can still be the one. A listener that accepts while fewer than
// descriptorReserve descriptors would stay free closes the connection at
// once, leaving those descriptors to the rest of the server.
//
// Connections the listener has accepted and the reader has not yet taken
// are bounded too: while kPendingBound of them wait in all, or perAddress
// from one address, the listener waits for the reader to take them (what
// arrives meanwhile waits in the listening socket's queue, costing no
// descriptor); a reader that takes none within kPendingWait has stalled, and
// a new connection is then closed at accept until it takes again. So the
// collector holds at most total + kPendingBound (+ the one in hand)
// connections, however far the reader falls behind, and a reader that is
// only slow loses no sender's line. A list of allowed senders (MSGCOLLECT_ALLOWED_SENDERS) closes every
// other sender's connection at accept. Each such close writes one line
// through the strangers' budget.
//
// An orderly stop reads what has already arrived on every connection (not
// waiting for more), then takes what still waits in the listening socket's
// queue, one connection at a time, reading each to its end, and only then
// closes the listening socket (a close would reset what its queue holds);
// all within kStopReadLimit.
#include "device/device_tcpip.h"
#include "log/log_context.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "platform/wakeup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The bounds of the collector's connections (the server profile's
// MSGCOLLECT_MAX_CONNECTIONS, MSGCOLLECT_MAX_CONNECTIONS_PER_ADDRESS and
// DESCRIPTOR_RESERVE).
struct McLimits {
    int total = 1000;
    int perAddress = 100;
    int descriptorReserve = 256; // 0: none kept
    // MSGCOLLECT_ALLOWED_SENDERS: when limited, only senders within one of
    // the prefixes are taken.
    bool sendersLimited = false;
    std::vector<kvn::AddressPrefix> allowedSenders;

    // Whether a sender from address (IPv4, network order) is taken.
    bool Allows(uint32_t address) const;
};

// What became of a connection the listener handed to the reader.
enum class McAdmission {
    Taken,              // it waits for the reader
    PendingInAll,       // closed: kPendingBound wait already
    PendingFromAddress, // closed: perAddress from its address wait already
    Stopping,           // closed: the reader has ended
};

// What the collector session does with what its connections bring. The
// message and close calls come on the reader thread, the listen report on
// the listen thread (or the caller of Start when no thread could be made).
class CMcSink {
public:
    virtual ~CMcSink() = default;
    // source: the sender's address as the log names it.
    virtual void OnMcMessage(const char* data, size_t length, int current, int sinceStartup,
                             const std::string& source) = 0;
    virtual void OnMcConnectionClosed(int current, int sinceStartup) = 0;
    // The listener's part has started; listening says whether it accepts.
    virtual void OnMcListenReport(bool listening) = 0;
};

class CMcConnections {
public:
    // How long a stop may spend reading what has arrived on the connections
    // and what waits in the listening socket's queue.
    static constexpr std::chrono::seconds kStopReadLimit{1};
    // Accepted connections the reader has not taken yet, at most, and how
    // long the listener waits for the reader to take some at that bound.
    static constexpr int kPendingBound = 64;
    static constexpr std::chrono::milliseconds kPendingWait{500};
    // How long a connection taken from the queue at a stop may stay silent
    // before it is closed without its end.
    static constexpr int kDrainQuietMs = 100;

    // clock: when a close to make room starts a new episode (one log line
    // each); the steady clock when null.
    explicit CMcConnections(CMcSink* sink, const kvn::Clock* clock = nullptr);
    ~CMcConnections();
    CMcConnections(const CMcConnections&) = delete;
    CMcConnections& operator=(const CMcConnections&) = delete;

    // Runs the reader loop on a thread of its own.
    bool Start();
    // Runs the reader loop on the calling thread (the session's reader
    // thread) until StopWork.
    void RunHere();
    // Any thread: ends the loop, which reads what has arrived on every
    // connection (those accepted and not yet taken too) and closes them (the
    // count since startup goes back to 0); waits for a thread Start made.
    void StopWork();

    // Before the reader starts, or from its thread.
    void SetLimits(const McLimits& limits) { m_limits = limits; }
    const McLimits& GetLimits() const { return m_limits; }

    // From any thread: a new connection for the reader to own; one that is
    // not taken is closed here. At a bound it waits for the reader first
    // (kPendingWait at most, none while the reader has stalled).
    McAdmission OnConnectionReceived(std::unique_ptr<CDeviceTcpip> connection);
    // From the listener: while it stops, a connection in hand waits for no
    // room (the reader's stop reads it); Init clears it.
    void SetListenerStopping(bool stopping);
    // From the listener's stop: the listening socket, still listening, whose
    // queue the reader's stop takes and reads before it closes it (at once
    // on the calling thread when the reader has ended or never ran).
    void DrainAtStop(std::unique_ptr<CDeviceTcpip> listener);
    // Counts, as last seen by the reader thread.
    int GetCurrentCount() const { return m_nCurrent.load(); }
    int GetSinceStartup() const { return m_nSinceStartup.load(); }
    // Connections closed to make room since the start.
    int GetClosedForRoom() const { return m_nClosedForRoom.load(); }
    // Test seam: while held, the reader takes new connections but reads
    // none of them (their lines wait in the sockets, as behind a reader busy
    // elsewhere); a stop still ends the loop.
    void HoldReads(bool hold) { m_bHoldReads = hold; }
    // Test seam: while held, the reader takes no new connection (they wait
    // as accepted, as behind a reader busy elsewhere); a stop still reads
    // them.
    void HoldTakes(bool hold);
    // Accepted connections not yet taken by the reader.
    int GetPendingCount() const;

private:
    struct Connection {
        std::unique_ptr<CDeviceTcpip> device;
        uint32_t address = 0;
        std::string addressText;
        // The connection as the log sees it: a sender never logs on, so the
        // reader's lines for it count in the strangers' budget.
        std::shared_ptr<const kvn::LogConnection> log;
        uint64_t arrived = 0; // the order of arrivals
        uint64_t heard = 0;   // arrival or last message, in the same order
    };

    void Run();
    // Polls the wakeup and the connections for at most timeoutMs and serves
    // each connection that is ready; whether the wakeup came, none when the
    // poll failed.
    std::optional<bool> Serve(int timeoutMs);
    // Takes up to receives messages of the connection; true when it ended
    // (and is closed and gone from the list).
    bool Receive(size_t index, int receives);
    void TakePending();
    // At the loop's end: hands on what has arrived on every connection,
    // those still pending included, without waiting for more.
    void ReadWhatHasArrived(kvn::TimePoint limit);
    // At the stop, after that: takes each connection waiting in the
    // listening socket's queue, reads it to its end and closes it, then
    // closes the listening socket.
    void DrainListener(kvn::TimePoint limit);
    // Hands on a drained connection's messages until its end, a silence of
    // kDrainQuietMs or the limit.
    void ReadToEnd(kvn::TcpSocket& connection, const std::string& source, kvn::TimePoint limit);
    // Before a connection from address joins: closes one when a bound is
    // reached.
    void MakeRoomFor(uint32_t address);
    // Of the connections pick takes, the one silent longest (the list's size
    // when none).
    template <class Pick>
    size_t SilentLongest(Pick pick) const;
    void NoteClosedForRoom(const Connection& closed, const std::string& bound);
    void CloseConnection(size_t index);

    CMcSink* m_pSink;
    const kvn::Clock& m_clock;
    McLimits m_limits;
    std::thread m_thread;
    kvn::Wakeup m_wakeup;
    mutable std::mutex m_pendingLock;
    std::vector<std::unique_ptr<CDeviceTcpip>> m_pending;
    std::unique_ptr<CDeviceTcpip> m_pStopListener; // under m_pendingLock
    bool m_bHoldTakes = false; // under m_pendingLock
    // Under m_pendingLock: the reader's takes so far, the count at which a
    // wait for room last ran out (the reader stalled there), and whether the
    // listener stops; m_taken tells a take, a stop and the listener's stop.
    std::condition_variable m_taken;
    uint64_t m_nTakes = 0;
    uint64_t m_nStalledAt = UINT64_MAX;
    bool m_bListenerStopping = false;
    bool m_bStop = false;    // under m_pendingLock
    bool m_bRunning = false; // under m_pendingLock: the loop has the pending connections read at its end
    // The reader thread's only.
    std::vector<Connection> m_connections;
    uint64_t m_nOrder = 0;
    std::optional<kvn::TimePoint> m_lastClosedForRoom; // the episode's last close
    std::atomic<int> m_nCurrent{0};
    std::atomic<int> m_nSinceStartup{0};
    std::atomic<int> m_nClosedForRoom{0};
    std::atomic<bool> m_bHoldReads{false};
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
    // Ends the thread and hands the listening socket, still listening, to
    // the reader, whose stop reads what its queue holds and closes it.
    bool ShutSystem();
    // Test seam: while held, the listen thread accepts nothing (connections
    // wait in the listening socket's queue); a stop still ends it.
    void HoldAccepts(bool hold);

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
    std::mutex m_holdLock;
    std::condition_variable m_holdChanged;
    bool m_bHoldAccepts = false; // under m_holdLock
    bool m_bStopping = false;    // under m_holdLock
};

// The process-wide Message Collector port the local sender connects to.
extern std::atomic<int> s_nMcPort;
