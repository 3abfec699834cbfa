#pragma once
// CAcceptPause: how a listener's accept loop rides out a passing shortage.
// When the process runs out of descriptors (or the system out of descriptors,
// buffers or memory), an accept fails while the connection waits in the
// queue; ending the loop would close the port for good. The loop instead
// logs the shortage once at error level, waits a short while and accepts
// again; it ends only when its listener was cancelled or closed. Once an
// accept succeeds again a later shortage is logged anew. Both lines count
// in the strangers' budget of lines (log/log_line_limiter.h), the listener's
// name as their source: strangers are what bring the spells.
#include <string>

class CDevice;

class CAcceptPause {
public:
    static constexpr int kPauseMs = 100;

    // what: the listener as the log names it ("the client port 1035").
    explicit CAcceptPause(std::string what);

    // True when lastError (a device's m_nLastError, a pipe's or a
    // socket's number) tells a shortage of descriptors, buffers or memory.
    static bool IsShortage(int lastError);

    // After an accept on listener that returned none: true when it failed
    // for a shortage and the listener is still open, after the log line
    // (first failure of a spell only) and the pause; the loop then accepts
    // again. False: the accept ended for another reason.
    bool RideOut(const CDevice& listener);
    // The same without the pause, for a listener on a poller's thread that
    // stops watching for kPauseMs by a timer of its own.
    bool NoteShortage(const CDevice& listener);

    // After an accept that returned a connection.
    void Accepted();

private:
    std::string m_strWhat;
    bool m_bShort = false; // a shortage was logged and has not cleared yet
};
