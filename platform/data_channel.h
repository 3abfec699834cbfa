#pragma once
// The data channel of a connected modem call: a descriptor that is a tty on
// real hardware or a Unix stream socket (the simulated telephony layer).
// What the modem library needs to know and do with it.
namespace kvn {

enum class DataChannelKind { Tty, UnixStream, Other };

// What the descriptor is; Other for anything else (or a closed descriptor).
DataChannelKind GetDataChannelKind(int fd);

// A tty: raw binary bytes, no abort on errors, reads that return after
// intervalMs of silence once a byte has come. False when termios refuses.
bool ConfigureModemTty(int fd, int intervalMs);

// Whether an error is pending on the descriptor now (poll reports POLLERR),
// without waiting. closed is set when the descriptor is not valid.
bool DataChannelErrorPending(int fd, bool& closed);

// Clears the pending error state (a socket's error, a tty's queued error);
// true when the descriptor took it.
bool ClearDataChannelError(int fd);

} // namespace kvn
