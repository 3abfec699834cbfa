#pragma once
// The portable system error numbers that device callers compare. They keep
// the numbers of the original platform so stored logs, peers and callers see
// the same values; the POSIX layer maps errno onto them.
namespace kvn {

enum SysError : int {
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrGenFailure = 31,
    kErrInvalidParameter = 87,
    kErrBrokenPipe = 109,
    kErrPipeBusy = 231,
    kErrOperationAborted = 995,
    kErrIoPending = 997,
    kErrNoSystemResources = 1450,
    kErrSockInterrupted = 10004,
    kErrSockAccess = 10013,
    kErrSockInvalidArgument = 10022,
    kErrSockTooManyOpen = 10024,
    kErrSockWouldBlock = 10035,
    kErrSockInProgress = 10036,
    kErrSockNotSocket = 10038,
    kErrSockAddressInUse = 10048,
    kErrSockAddressNotAvailable = 10049,
    kErrSockNetworkUnreachable = 10051,
    kErrSockConnectionAborted = 10053,
    kErrSockConnectionReset = 10054,
    kErrSockNoBuffers = 10055,
    kErrSockIsConnected = 10056,
    kErrSockNotConnected = 10057,
    kErrSockTimedOut = 10060,
    kErrSockConnectionRefused = 10061,
    kErrSockHostUnreachable = 10065,
    kErrSockNotInitialised = 10093,
    kErrSockHostNotFound = 11001,
};

// What kind of object failed: the same errno means different things for a
// local pipe (file and pipe numbers) and a TCP socket (socket numbers).
enum class ErrnoDomain { Pipe, Socket };

// The portable number of an errno value; 0 stays 0.
int SysErrorFromErrno(int err, ErrnoDomain domain);

} // namespace kvn
