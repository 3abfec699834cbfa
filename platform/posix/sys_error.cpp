/*
 * Translates errno values into the program's own error codes and gives those codes a short English
 * text. The same errno can mean different things for a pipe and for a network socket, so
 * SysErrorFromErrno picks one of two tables by domain: ECONNREFUSED becomes kErrFileNotFound for a
 * pipe but kErrSockConnectionRefused for a socket. SysErrorText then serves both sets of codes.
 * Nothing here keeps state or reads the global errno; callers pass the value they saved.
 */
#include "platform/sys_error.h"
#include "platform/sys_error_text.h"

#include <cerrno>

namespace kvn {
namespace {

// Several causes share one code, so the original errno cannot be recovered from the result. A
// value not listed, such as ETIMEDOUT, becomes kErrGenFailure.
int PipeError(int err)
{
    switch (err) {
    case ENOENT: return kErrFileNotFound;
    case ECONNREFUSED: return kErrFileNotFound;   // a socket file nobody listens on
    case ENOTDIR: return kErrPathNotFound;
    case ENAMETOOLONG: return kErrPathNotFound;
    case EACCES:
    case EPERM: return kErrAccessDenied;
    case EBADF:
    case ENOTSOCK: return kErrInvalidHandle;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return kErrBrokenPipe;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both, and a second
    // one would not compile.
    case EAGAIN: return kErrPipeBusy;             // no free place in the listen queue
    case ECANCELED: return kErrOperationAborted;
    case EINPROGRESS: return kErrIoPending;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE: return kErrNoSystemResources;
    case EINVAL: return kErrInvalidParameter;
    default: return kErrGenFailure;
    }
}

// Keeps apart some causes that the pipe table merges: EMFILE gives kErrSockTooManyOpen and ENOMEM
// gives kErrSockNoBuffers, where PipeError answers kErrNoSystemResources to both.
int SocketError(int err)
{
    switch (err) {
    case EINTR: return kErrSockInterrupted;
    case EACCES:
    case EPERM: return kErrSockAccess;
    case EINVAL: return kErrSockInvalidArgument;
    case EMFILE:
    case ENFILE: return kErrSockTooManyOpen;
    case EAGAIN: return kErrSockWouldBlock;
    case EINPROGRESS:
    case EALREADY: return kErrSockInProgress;
    case EADDRINUSE: return kErrSockAddressInUse;
    case EADDRNOTAVAIL: return kErrSockAddressNotAvailable;
    case ENETUNREACH:
    case ENETDOWN: return kErrSockNetworkUnreachable;
    case ECONNABORTED: return kErrSockConnectionAborted;
    case ECONNRESET:
    case EPIPE: return kErrSockConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kErrSockNoBuffers;
    case EISCONN: return kErrSockIsConnected;
    case ENOTCONN: return kErrSockNotConnected;
    case ETIMEDOUT: return kErrSockTimedOut;
    case ECONNREFUSED: return kErrSockConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN: return kErrSockHostUnreachable;
    case EBADF:
    case ENOTSOCK: return kErrSockNotSocket;
    // A cancelled wait gives the same code in both domains, so callers can test for it without
    // knowing the kind of connection.
    case ECANCELED: return kErrOperationAborted;
    case ENOENT: return kErrSockHostNotFound;     // a name lookup found nothing
    default: return kErrGenFailure;
    }
}

} // namespace

int SysErrorFromErrno(int err, ErrnoDomain domain)
{
    // Success is handled before the tables, whose default would turn 0 into a general failure.
    if (err == 0)
        return 0;
    return domain == ErrnoDomain::Pipe ? PipeError(err) : SocketError(err);
}

// Returns string literals, which the caller must not free and may keep. An unknown code gives an
// empty string rather than null. Pipe and socket codes share this switch, so their constants must
// all have different values.
const char* SysErrorText(int code)
{
    switch (code) {
    case kErrFileNotFound: return "File not found";
    case kErrPathNotFound: return "Path not found";
    case kErrAccessDenied: return "Access denied";
    case kErrInvalidHandle: return "Invalid handle";
    case kErrGenFailure: return "General failure";
    case kErrInvalidParameter: return "Invalid parameter";
    case kErrBrokenPipe: return "Broken pipe";
    case kErrPipeBusy: return "Pipe busy";
    case kErrOperationAborted: return "Operation aborted";
    case kErrIoPending: return "Operation in progress";
    case kErrNoSystemResources: return "Out of system resources";
    case kErrSockInterrupted: return "Interrupted";
    case kErrSockAccess: return "Permission denied";
    case kErrSockInvalidArgument: return "Invalid argument";
    case kErrSockTooManyOpen: return "Too many open files";
    case kErrSockWouldBlock: return "Resource temporarily unavailable";
    case kErrSockInProgress: return "Operation in progress";
    case kErrSockNotSocket: return "Not a socket";
    case kErrSockAddressInUse: return "Address already in use";
    case kErrSockAddressNotAvailable: return "Cannot assign requested address";
    case kErrSockNetworkUnreachable: return "Network is unreachable";
    case kErrSockConnectionAborted: return "Connection aborted";
    case kErrSockConnectionReset: return "Connection reset by peer";
    case kErrSockNoBuffers: return "No buffer space available";
    case kErrSockIsConnected: return "Already connected";
    case kErrSockNotConnected: return "Not connected";
    case kErrSockTimedOut: return "Connection timed out";
    case kErrSockConnectionRefused: return "Connection refused";
    case kErrSockHostUnreachable: return "No route to host";
    // Neither errno table produces this code; it has a text for callers that use it directly.
    case kErrSockNotInitialised: return "Network not started";
    case kErrSockHostNotFound: return "Host not found";
    default: return "";
    }
}

} // namespace kvn
