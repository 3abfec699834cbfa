#pragma once
// StreamSocket: one connected or listening stream socket that one thread can
// block on while another releases it. Cancel() raises a wake-up descriptor
// that every wait also watches; it stays raised for the life of the object,
// so later waits return at once. The socket itself is closed only by Close()
// or the destructor, never by Cancel(), so its number cannot be reused under
// a thread still blocked on it.
#include "platform/wakeup.h"

#include <atomic>
#include <cstddef>

namespace kvn {

// Result of one receive or send. error is 0, ECANCELED after a cancel, or
// the errno of the failing call. A receive with bytes 0 and error 0 met the
// peer's orderly close.
struct IoResult {
    size_t bytes = 0;
    int error = 0;
};

class StreamSocket {
public:
    StreamSocket();
    virtual ~StreamSocket();

    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    bool IsOpen() const { return m_fd.load() >= 0; }
    bool IsCancelled() const { return m_cancelled.load(); }
    // The descriptor, -1 when none (for log lines and socket options).
    int Fd() const { return m_fd.load(); }

    // Waits without limit until data (or a connection) can be taken, or the
    // socket is cancelled: 0, ECANCELED or an errno.
    int WaitReadable();
    // Waits until readable, then one receive of up to count bytes.
    IoResult Receive(void* buffer, size_t count);
    // One receive of what is already waiting; EAGAIN when nothing is.
    IoResult ReceiveWaiting(void* buffer, size_t count);
    // The bytes that have arrived and wait to be received (0 when none, or
    // when the socket cannot say).
    size_t BytesWaiting() const;
    // Waits until writable, then one send; returns what the system took.
    IoResult Send(const void* buffer, size_t count);
    // One send of what there is room for now; EAGAIN when there is none.
    IoResult SendWaiting(const void* buffer, size_t count);
    // Puts the descriptor in non-blocking mode or back (O_NONBLOCK), for a
    // poller's thread; the waiting calls above wait in either mode. 0 or an
    // errno.
    int SetNonBlocking(bool on);
    // Bounded forms (timeoutMs -1: no limit): a receive that waits at most
    // timeoutMs for data, and a send that loops until every byte is taken
    // within timeoutMs in all. ETIMEDOUT when the time ran out (bytes then
    // says how much a send had already handed over).
    IoResult Receive(void* buffer, size_t count, int timeoutMs);
    IoResult SendAll(const void* buffer, size_t count, int timeoutMs);

    // Releases any thread blocked in a wait of this socket, from any thread.
    // With shutdownToo the connection is also shut down both ways, which the
    // peer sees as the end of the connection.
    void Cancel(bool shutdownToo);
    // Shuts the connection down both ways without a lasting cancel: a thread
    // blocked in a receive wakes and meets the end of the connection, and the
    // socket can be closed and made again afterwards. The caller keeps Close
    // from running at the same time (the descriptor could be reused).
    void ShutdownConnection();

    // Closes the socket; 0 or the errno of close.
    virtual int Close();
    // Takes the descriptor of other (closing any held before); other is left
    // without one and keeps its own cancel. 0, EBADF when other has none,
    // or EMFILE (the descriptor is then closed). Neither socket may be in a
    // wait meanwhile.
    int TakeFrom(StreamSocket& other);

protected:
    // Takes ownership of fd (closing any socket held before); 0, or EMFILE
    // when the wake-up descriptor could not be made (fd is then closed).
    int Adopt(int fd);
    // Waits until the socket is writable (or a connect has ended), or the
    // cancel; timeoutMs -1 waits without limit. 0, ECANCELED, ETIMEDOUT or
    // an errno.
    int WaitWritable(int timeoutMs);

private:
    int Wait(short events, int timeoutMs);

    std::atomic<int> m_fd{-1};
    Wakeup m_wake;
    std::atomic<bool> m_cancelled{false};
};

} // namespace kvn
