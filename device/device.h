#pragma once
// CDevice: the one blocking byte-stream interface the programs read and
// write hosts, clients, the service and outside programs through. A device
// is configured, initialised, opened, then read on one thread and written on
// others; CancelBlocking from any thread releases a blocked call.
//
// A failing call leaves its reason in m_nLastError: one of the device codes
// below or a portable system error number (platform/sys_error.h). After a
// success m_nLastError keeps what it held, so callers look at it only when a
// call returned 0 (and take 997 as no error).
#include <atomic>
#include <cstddef>
#include <cstdint>

// Device last-error codes; the 0x20000000 pattern keeps them apart from
// system error numbers.
enum : int {
    KV_DEVICE_CANCEL_BLOCKING = 0x20000001,   // released by CancelBlocking, or a cancel is in effect
    KV_DEVICE_CONNECTION_CLOSED = 0x20000002, // the peer closed, or the device is not open
    KV_DEVICE_NO_DATA = 0x20000003,           // nothing to read (or to write); repeat
    KV_DEVICE_SYSTEM_ERROR = 0x20000004,      // a failure without a system error number
    KV_DEVICE_TIMEOUT = 0x20000005,           // a wait for a call ran out of time
    KV_DEVICE_INVALID_PARAMETER = 0x20000006, // bad mode, card type, slot or size
};

// Transport kinds.
enum : int {
    DEVICE_KIND_SERIAL = 1,
    DEVICE_KIND_TCPIP = 2,
    DEVICE_KIND_3270 = 3,
    DEVICE_KIND_REXX = 4,
    DEVICE_KIND_PIPE = 5,
    DEVICE_KIND_MODEM = 6,
};

// Device states.
enum : int {
    DEVICE_STATUS_OPEN = 1,
    DEVICE_STATUS_CLOSED = 2,
    DEVICE_STATUS_OPEN_FAILED = 3, // 3270 adapter only
};

// Modes of the devices that listen or call.
enum : int {
    DEVICE_MODE_UNSET = 0,
    DEVICE_MODE_SERVER = 1,   // the listening end
    DEVICE_MODE_CLIENT = 2,   // the calling end
    DEVICE_MODE_ACCEPTED = 3, // a connection handed out by Accept
};

// What one call of a device's non-blocking read or write came to (TryRead,
// TryWrite of the devices a poller serves).
enum class DeviceIo {
    Done,       // bytes moved; a write may take fewer than it was given
    WouldBlock, // nothing to read, or no room to write: wait for the poller
    Closed,     // the peer closed its side or reset the connection (error says
                // which), or the device is not open
    Cancelled,  // a cancel is in effect
    Failed,     // error says why
};

struct DeviceIoResult {
    DeviceIo status = DeviceIo::Failed;
    size_t bytes = 0;
    int error = 0; // unless Done: what m_nLastError was set to
};

class CDevice {
public:
    explicit CDevice(int kind) : m_nKind(kind) {}
    virtual ~CDevice() = default;

    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    virtual bool Init() = 0;
    virtual bool Open() = 0;
    virtual bool Close() = 0;
    // Each returns the number of bytes moved, 0 on failure.
    virtual size_t Write(const void* buffer, size_t count) = 0;
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Releases a call blocked on the device from another thread.
    virtual bool CancelBlocking() { return true; }

    bool IsOpen() const { return m_eStatus == DEVICE_STATUS_OPEN; }

    int m_nKind;
    int m_nAuxiliary = 0; // 1 for the 3270 adapter; the serial library's version
    // A reader and a thread waiting on the line (or cancelling it) may both
    // set it.
    std::atomic<int> m_nLastError{0};
    // Read by a reader on one thread while another closes the device (a
    // modem's listener closes the line under its connection's reader).
    std::atomic<int> m_eStatus{DEVICE_STATUS_CLOSED};

protected:
    // A non-blocking call's outcome other than Done, left in m_nLastError too.
    DeviceIoResult IoOutcome(DeviceIo status, int lastError)
    {
        m_nLastError = lastError;
        return {status, 0, lastError};
    }
};
