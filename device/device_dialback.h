#pragma once
// CDialBackDevice: what a client's server link uses of a device that can
// be called back (the client's modem device): the dial-back mark the link's
// two threads share, the wait for the server's hang-up, the switch to answer
// mode and the wait for the server's call.
#include "device/device.h"

#include <cstdint>

class CDialBackDevice : public CDevice {
public:
    explicit CDialBackDevice(int kind = DEVICE_KIND_MODEM) : CDevice(kind) {}

    // Mode 1 answers, 2 dials; a null name or number keeps the one set.
    virtual bool SetConfig(const char* modemName, int mode, const char* number) = 0;
    // Dials the number set (mode 2) on the open device; true when the call
    // is up and its handshake exchanged.
    virtual bool Connect() = 0;
    // True when a call was answered (and its handshake exchanged) within
    // timeoutMs.
    virtual bool Accept(uint32_t timeoutMs) = 0;
    // True when the call was dropped; false when cancelled or not open.
    virtual bool WaitForDisconnect() = 0;
    // True sets the dial-back mark, false clears it and wakes its waiters.
    virtual bool DialBackInProgress(bool inProgress) = 0;
    virtual bool IsDialBackInProgress() const = 0;
    // True at once without a mark, else once the mark is cleared; false
    // (last error KV_DEVICE_CANCEL_BLOCKING) on a cancel.
    virtual bool WaitForDialBackCompletion() = 0;
};
