#pragma once
// CSendQueueBound: the bytes waiting in one connection's to-client queue,
// held against the connection's bound (MAX_CLIENT_SEND_QUEUE_KB).
//
// Whoever queues a message for the to-client thread adds its bytes before
// the post; the to-client thread takes them off once it has sent or dropped
// the message. At or over the bound the connection is "over": its reader
// waits in WaitForRoom before its next read until the count falls below the
// bound again, or until the wait is stopped (the connection ends). The time
// the connection went over is kept for the communications manager's check of
// how long it stays over. Twice the bound is the ceiling: a message that
// would pass it is not counted, nor is anything after it, and its poster has
// the connection closed.
//
// Close marks the connection as ended for its queue: nothing more is
// counted (Add refuses every message with bytes) and every wait ends. Stop
// only ends the waits (an ordinary stop still sends what was queued).
//
// The handler and its to-client thread share it (the thread may release its
// last messages after the handler has gone); every member may be called
// from any thread, and the lock is never held while calling out.
#include "platform/clock.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

// The bounds of a client connection's sending, from the server profile.
struct ClientSendLimits {
    size_t queueBytes = size_t{8} << 20; // MAX_CLIENT_SEND_QUEUE_KB
    int overSeconds = 60;                // CLIENT_SEND_QUEUE_TIMEOUT
    int stalledSendSeconds = 120;        // CLIENT_SEND_TIMEOUT
    size_t queuedKeys = 16384;           // MAX_QUEUED_KEYS_PER_CONNECTION (keys waiting for hosts)
};

class CSendQueueBound {
public:
    // What Add did with a message.
    enum class Admit {
        Counted,     // counted; post it
        Refused,     // not counted: the connection has ended for its queue
        PastCeiling, // not counted: it would pass twice the bound (once; Refused after)
        Full,        // not counted: it would reach the bound (AddBelowBound only)
    };

    explicit CSendQueueBound(kvn::Clock& clock) : m_clock(clock) {}

    // Before the connection's threads run.
    void SetBound(size_t bytes);
    size_t GetBound() const;

    // Any poster, before it queues a message of that many bytes.
    Admit Add(size_t bytes);
    // A poster whose message must not take the connection to its bound (a
    // notice others sent it): counted only while the count stays below the
    // bound; Full otherwise, and nothing is closed.
    Admit AddBelowBound(size_t bytes);
    // A post that failed after Add, or the to-client thread once the message
    // has been sent or dropped.
    void Remove(size_t bytes);

    size_t Queued() const;
    bool IsOver() const;
    // When the count last reached the bound; none while below it.
    std::optional<kvn::TimePoint> OverSince() const;

    // The reader, before its next read: true at once while below the bound;
    // otherwise waits until the count falls below it (true) or the wait is
    // stopped (false).
    bool WaitForRoom();
    // Ends every wait, now and later.
    void Stop();
    // Stop, and nothing with bytes is counted any more (Add refuses it).
    void Close();
    // Add refuses what has bytes (after Close or the ceiling).
    bool IsClosed() const;

private:
    kvn::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_nBound = ClientSendLimits{}.queueBytes;
    size_t m_nQueued = 0;
    std::optional<kvn::TimePoint> m_tOverSince;
    bool m_bStopped = false;
    bool m_bClosed = false;
};
