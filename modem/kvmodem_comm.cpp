// The data channel of a connected call: the error watch that stands in for
// the overlapped event wait on a COM port.
#include "modem/kvmodem.h"

#include "log/trace.h"
#include "platform/data_channel.h"
#include "platform/wakeup.h"

namespace kvn::modem {

namespace {

// Read interval of a tty channel: a read returns after this much silence.
constexpr int kReadIntervalMs = 250;

// Takes a completed watch: the event mask when an error is pending, 0 when
// the watch is still pending, -1 when the descriptor is gone.
int TakeCompletion(int fd)
{
    bool closed = false;
    const bool error = DataChannelErrorPending(fd, closed);
    if (closed)
        return -1;
    return error ? static_cast<int>(KVMODEM_EV_ERR) : 0;
}

} // namespace

uint8_t ModemStartComm(int fd, KvModemOverlapped* overlapped, uint32_t* mask)
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemStartComm");
    const DataChannelKind kind = GetDataChannelKind(fd);
    if (kind == DataChannelKind::Other) {
        KVN_LOG(LOG_ERROR, "ModemStartComm: descriptor %d is neither a tty nor a call's socket", fd);
        return 0;
    }
    // termios applies to a tty only; the simulation's socket needs nothing.
    if (kind == DataChannelKind::Tty && !ConfigureModemTty(fd, kReadIntervalMs)) {
        KVN_LOG(LOG_ERROR, "ModemStartComm: the tty's settings were refused");
        return 0;
    }
    if (!overlapped || !mask)
        return 0;
    overlapped->eventMask = KVMODEM_EV_ERR;
    return ModemSetupCommEvent(fd, overlapped, mask);
}

uint8_t ModemSetupCommEvent(int fd, KvModemOverlapped* overlapped, uint32_t* mask)
{
    if (!overlapped || !mask)
        return 0;
    // An event that completes at once is handled and the wait armed again;
    // a descriptor whose error will not clear gives up after a few rounds.
    for (int round = 0; round < 8; ++round) {
        *mask = 0;
        overlapped->armed = 1;
        const int completion = TakeCompletion(fd);
        if (completion < 0) {
            overlapped->armed = 0;
            return 0;
        }
        if (completion == 0)
            return 1; // pending
        *mask = static_cast<uint32_t>(completion);
        if (!ModemHandleCommEvent(fd, overlapped, *mask, 0))
            return 0;
    }
    overlapped->armed = 0;
    return 0;
}

uint8_t ModemHandleCommEvent(int fd, KvModemOverlapped* overlapped, uint32_t mask, uint8_t check)
{
    KVN_TRACE(TRACE_MASK_MODEM, "ModemHandleCommEvent");
    if (!overlapped)
        return 0;
    if (check) {
        // The result of the wait, without waiting.
        const int completion = TakeCompletion(fd);
        if (completion <= 0)
            return 0;
        mask = static_cast<uint32_t>(completion);
    }
    overlapped->armed = 0;
    if (!(mask & KVMODEM_EV_ERR))
        return 0;
    if (overlapped->wakeup)
        static_cast<Wakeup*>(overlapped->wakeup)->signal();
    const bool cleared = ClearDataChannelError(fd);
    KVN_LOG(LOG_TRACE, "Comm error event on descriptor %d %s", fd, cleared ? "cleared" : "not cleared");
    return cleared ? 1 : 0;
}

} // namespace kvn::modem
