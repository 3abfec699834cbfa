// The modem device itself: configuration, the line's open, dialling and
// answering with the link check, reading and writing the call's data
// channel, closing with the drop, and the dial-back mark.
//
// The data channel is a descriptor (a tty, or the simulation's stream
// socket). A blocked Read or Write polls it beside three wake-ups that live
// as long as the device: cancel (CancelBlocking, a line the system closed),
// disconnect (the call ended) and abort (Close ends the I/O in progress and
// waits for it before it closes the descriptor).
#include "device/device_modem.h"

#include "log/trace.h"
#include "platform/sys_error.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A read or write still in progress: what the device keeps in
// m_nLastError after a success.
constexpr int kIoPending = 997;

// Guards s_delays, which is copied as a whole both ways, so a reader never gets a mix of old and
// new values.
std::mutex s_delayLock;
ModemDelays s_delays;

// Keeps control bytes and bytes from 0x7F up out of the log: 0x41 stays "A", 0x0D becomes a dot.
char Printable(uint8_t c)
{
    return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
}

// Reads or writes without blocking: a socket with send/recv, a tty with
// read/write (its descriptor is polled before).
ssize_t ChannelRead(int fd, void* buffer, size_t count)
{
    // A tty answers recv with ENOTSOCK, which selects the read call. A return of 0 means the end
    // of the stream, and on failure errno is left for the caller to test.
    ssize_t n = ::recv(fd, buffer, count, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK)
        n = ::read(fd, buffer, count);
    return n;
}

ssize_t ChannelWrite(int fd, const void* buffer, size_t count)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the SIGPIPE
    // signal would by default end the process.
    ssize_t n = ::send(fd, buffer, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(fd, buffer, count);
    return n;
}

} // namespace

// ---- the link check's matcher ----

CModemLinkMatcher::Result CModemLinkMatcher::Feed(uint8_t byte)
{
    // Looks for the check text in a stream that may begin with noise. Every byte takes one
    // position, so a stream with no start fails after kModemLinkCheckSize bytes, while a first
    // character seen outside a match starts the count again.
    KVN_TRACE(TRACE_MASK_DEVICE, "CModemLinkMatcher::Feed");
    const auto* text = reinterpret_cast<const uint8_t*>(kModemLinkCheckText);
    // Stored before any test, so OutcomeLine can also show noise and the byte that broke a match.
    m_window[m_nPosition] = byte;
    if (m_bMatching) {
        if (byte != text[m_nPosition]) {
            KVN_LOG(LOG_TRACE, "Handshake failed match, expected %c received %c", Printable(text[m_nPosition]),
                    Printable(byte));
            m_bMatching = false;
        } else {
            KVN_LOG(LOG_TRACE, "Handshake matched character %d %c", m_nPosition, Printable(byte));
        }
    } else if (byte == text[0]) {
        // Each start sets the position back, so without this limit a stream that keeps repeating
        // the first character could hold the link check for ever.
        if (++m_nStarts > kMaxStarts)
            return Result::TooManyStarts;
        KVN_LOG(LOG_TRACE, "Handshake match first character");
        // Clears the noise from before the start, so the window holds only what came from the
        // first character on.
        std::memset(m_window, 0, sizeof m_window);
        m_window[0] = byte;
        m_bMatching = true;
        // After three bytes of noise the position is 3; a start sets it to 0 and the step below
        // makes it 1, so the next byte is compared with the second character.
        m_nPosition = 0;
    }
    // Once Matched or Failed is returned the position is past the text, so no further byte may be
    // fed. Both link checks stop there and use a new matcher for every call.
    if (++m_nPosition < static_cast<int>(kModemLinkCheckSize))
        return Result::More;
    return m_bMatching ? Result::Matched : Result::Failed;
}

// Builds the log line with the expected text, then the received window as characters and again in
// hex, because different unprintable bytes all look like the same dot.
std::string CModemLinkMatcher::OutcomeLine(bool ok) const
{
    std::string line = "Handshake text ";
    for (char c : kModemLinkCheckText)
        line += Printable(static_cast<uint8_t>(c));
    line += " received ";
    for (uint8_t c : m_window)
        line += Printable(c);
    for (uint8_t c : m_window) {
        // Room for a space, two hex digits and the terminator: 0x0D gives " 0d".
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", c);
        line += hex;
    }
    line += ok ? " OK" : " ERROR";
    return line;
}

// ---- settings ----

void CDeviceModem::SetDelays(const ModemDelays& delays)
{
    std::lock_guard guard(s_delayLock);
    s_delays = delays;
}

ModemDelays CDeviceModem::GetDelays()
{
    std::lock_guard guard(s_delayLock);
    return s_delays;
}

// Sets the name, mode and number for the next Open. A null name or number keeps the earlier one
// and fails only if there is none. The mode is stored last, so a failed call leaves it alone,
// though a new name may already be in place.
bool CDeviceModem::SetConfig(const char* modemName, int mode, const char* number)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::SetConfig");
    if (s_nDevices.load() == 0) {
        KVN_LOG(LOG_ERROR, "SetConfig failed, number of devices: %d", s_nDevices.load());
        return false;
    }
    if (mode != DEVICE_MODE_SERVER && mode != DEVICE_MODE_CLIENT)
        return false;
    if (modemName) {
        std::lock_guard guard(s_listLock); // the line callback reads the name
        // Takes at most 255 characters, and strnlen does not read past them if the terminator is
        // missing.
        m_strModemName.assign(modemName, ::strnlen(modemName, 255));
    } else if (m_strModemName.empty()) {
        KVN_LOG(LOG_ERROR, "SetConfig failed, device name not provided.");
        return false;
    }
    // A server only answers, so it needs no phone number.
    if (mode == DEVICE_MODE_SERVER) {
        m_nMode = mode;
        return true;
    }
    if (number)
        m_strNumber = number;
    if (m_strNumber.empty()) {
        KVN_LOG(LOG_ERROR, "SetConfig failed, phone number not provided.");
        return false;
    }
    m_nMode = mode;
    return true;
}

// ---- open ----

void CDeviceModem::FailOpen()
{
    // The next Open must not wait for a Close that will not come.
    m_evLineClosed.set();
}

// Waits for the previous Close, resets what the last connection left, finds the line by the
// modem's name and opens it for the mode. Each failure after the wait goes through FailOpen, or
// the next Open would block.
bool CDeviceModem::Open()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Open");
    if (s_nDevices.load() == 0 || !IsLibraryBound()) {
        KVN_LOG(LOG_ERROR, "DeviceOpen failed, number of devices: %d", s_nDevices.load());
        return false;
    }
    // Set by Close and FailOpen. The reset after it claims the device, so a later Open waits until
    // this one has failed or been closed.
    m_evLineClosed.wait(kvn::kWaitForever);
    m_evLineClosed.reset();
    if (m_nMode == DEVICE_MODE_SERVER) {
        // Waits while a connection handler still holds the device.
        EnterConnectionLock();
        LeaveConnectionLock();
    }
    // Signals left from the last connection must go before anything waits again: an old cancel
    // would end the first wait, and an old progress event would wake Connect before its call had
    // an outcome.
    m_bCancel = false;
    m_evCancel.reset();
    m_wkCancel.clear();
    m_evProgress.reset();
    m_evDisconnect.reset();
    m_wkDisconnect.clear();
    m_bForeignConnection = false;
    m_bLineClosed = false;
    m_nDisconnectMode = 0;
    {
        // Close sets the abort signal and the closing flag under this lock, and EnterIo reads the
        // flag under it, so both are taken back together here.
        std::lock_guard io(m_ioLock);
        m_wkAbort.clear();
        m_bIoClosing = false;
    }

    const ModemEntries& fn = Fn();
    const int count = s_nDevices.load();
    LINEDEVCAPS* caps = nullptr;
    bool found = false;
    uint32_t version = 0;
    for (int index = 0; index < count && !found; ++index) {
        // The buffer goes back in on each round and the returned pointer replaces it, so only the
        // last one is freed after the loop.
        caps = fn.ModemLineGetDevCaps(caps, static_cast<uint32_t>(index), &version);
        // The name must lie behind the fixed part and inside the answer. The sum is made in 64
        // bits because offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and pass.
        if (!caps || !caps->dwLineNameSize || caps->dwLineNameOffset < sizeof(LINEDEVCAPS) ||
            uint64_t{caps->dwLineNameOffset} + caps->dwLineNameSize > caps->dwTotalSize)
            continue;
        const char* text = reinterpret_cast<const char*>(caps) + caps->dwLineNameOffset;
        // The name need not end with a zero inside its field, so its length is bounded by the size
        // given.
        const std::string lineName(text, ::strnlen(text, caps->dwLineNameSize));
        // The whole name: "Modem 1" is not the line of "Modem 10".
        if (lineName == m_strModemName) {
            found = true;
            m_nDeviceIndex = static_cast<uint32_t>(index);
            m_nApiVersion = version;
        }
    }
    if (!found) {
        fn.ModemFreeBuffer(caps);
        KVN_LOG(LOG_ERROR, "DeviceOpen failed, unable to find match for modem device name: %s",
                m_strModemName.c_str());
        FailOpen();
        return false;
    }
    // The modem's COM port; the port settings fix older systems needed
    // changes nothing here.
    char name[KVMODEM_NAME_SIZE];
    char port[KVMODEM_PORT_SIZE];
    // The call gets a local copy of the name, cut to the buffer if it is longer. The port number
    // found is only logged and decides nothing.
    std::snprintf(name, sizeof name, "%s", m_strModemName.c_str());
    port[0] = '\0';
    const uint32_t comPort = fn.ModemGetComPortNumberFromRegistry(m_nDeviceIndex, name, port);
    KVN_LOG(LOG_TRACE, "Modem %s: COM port %u", m_strModemName.c_str(), comPort);
    const bool usable = fn.ModemVerifyUsableLine(m_nDeviceIndex, m_nApiVersion, caps) != 0;
    // The capabilities are still needed by the check of the line above, so they are freed only
    // now, before either outcome.
    fn.ModemFreeBuffer(caps);
    if (!usable) {
        KVN_LOG(LOG_ERROR, "DeviceOpen failed, unable to verify a usable line for the modem.");
        FailOpen();
        return false;
    }

    int32_t rc = 0;
    if (m_nMode == DEVICE_MODE_SERVER) {
        // The device listens and is in the list before the line opens, because a call can be
        // offered at once, and HandleLineCallState ignores an offer to a device that is not
        // listening.
        SetCallState(MODEM_STATE_LISTENING);
        AddToDeviceList();
        {
            // Held during the open so that m_hLine is stored before the callback can search for
            // it.
            std::lock_guard guard(s_listLock);
            rc = fn.ModemLineOpen(m_nDeviceIndex, &m_hLine, m_nApiVersion, LINECALLPRIVILEGE_OWNER,
                                  LINEMEDIAMODE_DATAMODEM);
        }
        // Only this error is tried again, and only once. The pause ends early on a cancel, but the
        // second attempt is still made. The message rounds up to whole seconds, so 1500 ms is
        // shown as 2.
        if (static_cast<uint32_t>(rc) == LINEERR_RESOURCEUNAVAIL) {
            const uint32_t retryMs = GetDelays().openRetryMs;
            KVN_LOG(LOG_ERROR, "Encountered LINEERR_RESOURCEUNAVAIL error.  Will retry ModemLineOpen in %u seconds...",
                    (retryMs + 999) / 1000);
            m_evCancel.wait(retryMs);
            std::lock_guard guard(s_listLock);
            rc = fn.ModemLineOpen(m_nDeviceIndex, &m_hLine, m_nApiVersion, LINECALLPRIVILEGE_OWNER,
                                  LINEMEDIAMODE_DATAMODEM);
        }
    } else if (m_nMode == DEVICE_MODE_CLIENT) {
        // A client is not yet in the device list; Connect adds it just before it dials.
        SetCallState(MODEM_STATE_NONE);
        std::lock_guard guard(s_listLock);
        rc = fn.ModemLineOpen(m_nDeviceIndex, &m_hLine, m_nApiVersion, LINECALLPRIVILEGE_NONE,
                              LINEMEDIAMODE_DATAMODEM);
    } else {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        KVN_LOG(LOG_ERROR, "ModemLineOpen failed, invalid mode parameter: %d", m_nMode);
        FailOpen();
        return false;
    }
    if (rc != 0) {
        m_nLastError = rc;
        KVN_LOG(LOG_ERROR, "ModemLineOpen failed, rc: %#x", static_cast<unsigned>(rc));
        // Clears the stored handles before the device leaves the list, so a failed open keeps none
        // of them.
        HangupCall();
        RemoveFromDeviceList();
        FailOpen();
        return false;
    }
    m_eStatus = DEVICE_STATUS_OPEN;
    return true;
}

// ---- the call's data channel ----

int CDeviceModem::TakeCallDescriptor()
{
    HCALL call = 0;
    {
        // Only the handle is copied under the lock; the request to the telephony layer runs
        // without it.
        std::lock_guard guard(s_listLock);
        call = m_hCall;
    }
    LINEVARSTRING* id = call ? Fn().ModemLineGetCallID(call) : nullptr;
    int fd = -1;
    // The descriptor takes four bytes, which must lie behind the fixed part and within the answer;
    // the 64-bit sum cannot wrap.
    if (id && id->dwStringSize >= 4 && id->dwStringOffset >= sizeof(LINEVARSTRING) &&
        uint64_t{id->dwStringOffset} + 4 <= id->dwTotalSize) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(id) + id->dwStringOffset;
        // The bytes are read one at a time, lowest first, which needs no alignment: 2C 01 00 00
        // gives 300. A value above INT32_MAX would turn negative as an int, so it is refused and
        // fd stays -1.
        const uint32_t value = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        if (value <= static_cast<uint32_t>(INT32_MAX))
            fd = static_cast<int>(value);
    }
    Fn().ModemFreeBuffer(id);
    m_nComFd = fd;
    return fd;
}

void CDeviceModem::CloseComDescriptor()
{
    // The exchange hands the descriptor to one caller only; a second one gets -1 and closes
    // nothing. A double close could hit a descriptor that has since been reused.
    const int fd = m_nComFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    m_ovComm = KvModemOverlapped{};
    m_dwCommMask = 0;
}

bool CDeviceModem::EnterIo()
{
    // The flag is tested and the count raised under one lock, so either Close sees this operation
    // and waits for it, or this operation sees the flag and does not begin. Each success needs
    // exactly one LeaveIo.
    std::lock_guard io(m_ioLock);
    if (m_bIoClosing || m_nComFd.load() < 0)
        return false;
    ++m_nIoActive;
    return true;
}

void CDeviceModem::LeaveIo()
{
    std::lock_guard io(m_ioLock);
    // The last operation to leave wakes Close, which waits for the count to reach zero.
    if (--m_nIoActive == 0)
        m_ioDone.notify_all();
}

// ---- dialling and answering ----

bool CDeviceModem::Connect()
{
    // Dials the stored number, waits for an outcome and runs the link check. Where it returns
    // false without hanging up, the call and any descriptor stay with the device until Close.
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Connect");
    if (s_nDevices.load() == 0) {
        KVN_LOG(LOG_ERROR, "DeviceConnect failed, number of devices: %d", s_nDevices.load());
        return false;
    }
    if (m_nMode != DEVICE_MODE_CLIENT || !IsOpen()) {
        KVN_LOG(LOG_ERROR, "DeviceConnect failed, mode: %d, modem status: %d", m_nMode, m_eStatus.load());
        return false;
    }
    const ModemEntries& fn = Fn();
    LINEADDRESSCAPS* caps = fn.ModemLineGetAddressCaps(nullptr, m_nDeviceIndex, 0, m_nApiVersion, 0);
    if (!caps) {
        KVN_LOG(LOG_ERROR, "DeviceConnect failed, unable to obtain line device capabilities.");
        return false;
    }
    // The capabilities are only a probe that the line answers; nothing is read from them.
    fn.ModemFreeBuffer(caps);
    uint8_t* params = fn.ModemCreateCallParams(nullptr, m_strNumber.c_str());
    if (!params) {
        KVN_LOG(LOG_ERROR, "DeviceConnect failed, unable to create modem call parameters.");
        return false;
    }
    // The device must be in the list before the call is made, or its first events would find no
    // owner.
    AddToDeviceList();
    int32_t request = 0;
    {
        // The request and the call are stored before any event looks for them.
        std::lock_guard guard(s_listLock);
        // While this state stands, OnLineReply takes a good reply as the start of dialling and
        // does nothing more.
        SetCallState(MODEM_STATE_MAKECALL_PENDING);
        request = fn.ModemLineMakeCall(m_hLine, &m_hCall, m_strNumber.c_str(), params);
        m_nRequestId = request;
    }
    fn.ModemFreeBuffer(params);
    if (request < 0) {
        // No reply will come for a refused request: fail now, not after the
        // whole wait.
        m_nLastError = request;
        KVN_LOG(LOG_ERROR, "ModemLineMakeCall failed, rc: %#x", static_cast<unsigned>(request));
        return false;
    }
    // The order fixes the numbers tested below: 0 is a cancel, 1 a disconnect, 2 progress, and -1
    // means that the time ran out.
    kvn::Event* events[] = {&m_evCancel, &m_evDisconnect, &m_evProgress};
    switch (kvn::Event::WaitAny(events, GetDelays().connectWaitMs)) {
    case -1:
        m_nLastError = KV_DEVICE_TIMEOUT;
        KVN_LOG(LOG_ERROR, "DeviceConnect wait failed, timeout occurred.");
        return false;
    case 0:
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        KVN_LOG(LOG_ERROR, "DeviceConnect wait failed, blocking cancelled on object: 0x%p, connection terminated.",
                static_cast<void*>(this));
        return false;
    case 1:
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_ERROR, "DeviceConnect wait failed, connection closed.");
        return false;
    default:
        break;
    }
    // Progress is also raised for BUSY and SPECIALINFO, so the state decides. Those two, and a
    // connected call without a usable descriptor, end in the hang-up at the bottom.
    const int state = GetCallState();
    if (state == MODEM_STATE_CONNECTED) {
        const int fd = TakeCallDescriptor();
        if (fd >= 0) {
            if (!fn.ModemStartComm(fd, &m_ovComm, &m_dwCommMask)) {
                m_nLastError = KV_DEVICE_SYSTEM_ERROR;
                KVN_LOG(LOG_ERROR, "ModemStartComm failed, unable to perform device connection.");
                return false;
            }
            return LinkCheckCalling();
        }
    } else if (state == MODEM_STATE_DISCONNECTED) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_ERROR, "Device connection closed, modem disconnected.");
        return false;
    }
    CloseComDescriptor();
    HangupCall();
    m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
    KVN_LOG(LOG_ERROR, "Couldn't start communications, connection closed!");
    return false;
}

// Waits for a call that HandleLineCallState has answered and returns this device, or nullptr on
// failure. A call that fails the link check is also returned, marked as foreign and still open, so
// the caller must look at IsForeignConnection.
CDeviceModem* CDeviceModem::AcceptCall(uint32_t timeoutMs)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Accept");
    if (s_nDevices.load() == 0) {
        KVN_LOG(LOG_ERROR, "DeviceAccept failed, number of devices: %d", s_nDevices.load());
        return nullptr;
    }
    if (m_nMode != DEVICE_MODE_SERVER || !IsOpen()) {
        KVN_LOG(LOG_ERROR, "DeviceAccept failed, mode: %d, modem status: %d", m_nMode, m_eStatus.load());
        return nullptr;
    }
    kvn::Event* events[] = {&m_evCancel, &m_evDisconnect, &m_evProgress};
    switch (kvn::Event::WaitAny(events, timeoutMs)) {
    case -1:
        m_nLastError = KV_DEVICE_TIMEOUT;
        KVN_LOG(LOG_ERROR, "DeviceAccept wait failed, timeout occurred.");
        return nullptr;
    case 0:
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        KVN_LOG(LOG_ERROR, "DeviceAccept wait failed, blocking cancelled on object: 0x%p, connection terminated.",
                static_cast<void*>(this));
        return nullptr;
    case 1:
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_ERROR, "DeviceAccept wait failed, connection closed.");
        return nullptr;
    default:
        break;
    }
    if (GetCallState() == MODEM_STATE_CONNECTED) {
        const int fd = TakeCallDescriptor();
        // The descriptor is tested first, so ModemStartComm is never given -1.
        if (fd >= 0 && Fn().ModemStartComm(fd, &m_ovComm, &m_dwCommMask)) {
            if (LinkCheckAnswering()) {
                KVN_LOG(LOG_TRACE, "Handshake successful, Client & Server connected!");
            } else {
                KVN_LOG(LOG_ERROR, "Handshake unsuccessful, Client/Server connect failed!");
                m_bForeignConnection = true;
            }
            return this;
        }
    }
    CloseComDescriptor();
    HangupCall();
    // The caller looks at the reason: the call is gone.
    m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
    KVN_LOG(LOG_ERROR, "Couldn't start communications, cannot connect Server and Client.");
    return nullptr;
}

bool CDeviceModem::Accept(uint32_t timeoutMs)
{
    // Unlike AcceptCall, this counts a foreign call as a failure, though the call itself stays
    // open until Close.
    return AcceptCall(timeoutMs) != nullptr && !IsForeignConnection();
}

// ---- the link check ----

bool CDeviceModem::SendLinkCheckText(bool calling)
{
    // Sends one byte at a time through Write, which returns 1 or 0 here, so the first failure ends
    // the text.
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::SendLinkCheckText");
    for (char c : kModemLinkCheckText) {
        if (Write(&c, 1) != 1) {
            const std::string text = SystemErrorText(m_nLastError);
            KVN_LOG(LOG_ERROR, "Error occurred while writing handshaking buffer (%s side), rc: %s",
                    calling ? "calling" : "answering", text.c_str());
            return false;
        }
    }
    return true;
}

bool CDeviceModem::LinkCheckAnswering()
{
    // This side sends first and then listens, while LinkCheckCalling listens first. If both began
    // by listening, each would wait for the other.
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::LinkCheckAnswering");
    // The caller's modem settles first; a cancel or hang-up ends the pause.
    kvn::Event* events[] = {&m_evCancel, &m_evDisconnect};
    // The result is not looked at: the text is sent after a full or a shortened pause alike.
    kvn::Event::WaitAny(events, GetDelays().linkCheckPauseMs);
    CModemLinkMatcher matcher;
    // If the sending fails, the loop is skipped and the outcome line shows what the window holds,
    // marked ERROR.
    bool ok = SendLinkCheckText(false);
    while (ok) {
        uint8_t byte = 0;
        const size_t n = Read(&byte, 1);
        if (n == 0 && m_nLastError == kIoPending)
            continue;
        if (n != 1) {
            const std::string text = SystemErrorText(m_nLastError);
            KVN_LOG(LOG_ERROR, "Error occurred while reading handshaking buffer, index:%d iRead:%d LastError: %s",
                    matcher.Position(), static_cast<int>(n), text.c_str());
            ok = false;
            break;
        }
        KVN_LOG(LOG_TRACE, "Handshake received %c %x", Printable(byte), byte);
        const CModemLinkMatcher::Result result = matcher.Feed(byte);
        if (result == CModemLinkMatcher::Result::More)
            continue;
        if (result == CModemLinkMatcher::Result::TooManyStarts)
            KVN_LOG(LOG_ERROR, "Handshake, too many first matches");
        // Failed and TooManyStarts both end the check as unsuccessful.
        ok = result == CModemLinkMatcher::Result::Matched;
        break;
    }
    KVN_LOG(LOG_ERROR, "%s", matcher.OutcomeLine(ok).c_str());
    return ok;
}

bool CDeviceModem::LinkCheckCalling()
{
    // Waits for the answering side's text and sends the same text back only after a full match,
    // which tells the other end that the caller knows it too.
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::LinkCheckCalling");
    CModemLinkMatcher matcher;
    bool ok = false;
    for (;;) {
        uint8_t byte = 0;
        const size_t n = Read(&byte, 1);
        if (n != 1) {
            const std::string text = SystemErrorText(m_nLastError);
            KVN_LOG(LOG_ERROR, "Error occurred while reading handshaking buffer, index:%d iRead:%d LastError: %s",
                    matcher.Position(), static_cast<int>(n), text.c_str());
            break;
        }
        KVN_LOG(LOG_TRACE, "Handshake received %c %x", Printable(byte), byte);
        const CModemLinkMatcher::Result result = matcher.Feed(byte);
        if (result == CModemLinkMatcher::Result::More)
            continue;
        ok = result == CModemLinkMatcher::Result::Matched;
        break;
    }
    KVN_LOG(LOG_ERROR, "%s", matcher.OutcomeLine(ok).c_str());
    if (!ok) {
        KVN_LOG(LOG_ERROR, "Handshake unsuccessful, Client/Server connect failed!");
        // A read error counts here as well: a far end that never completed the text is treated as
        // foreign.
        m_bForeignConnection = true;
        return false;
    }
    // A failure here does not mark the call as foreign, because the other side has already sent
    // the right text.
    if (!SendLinkCheckText(true))
        return false;
    KVN_LOG(LOG_TRACE, "Handshake successful, Client & Server connected!");
    return true;
}

// ---- reading and writing ----

size_t CDeviceModem::Read(void* buffer, size_t count)
{
    // Waits for data and returns what one read gives, which may be less than count. On failure it
    // returns 0 with the reason in m_nLastError. The count must be above zero, since a read of 0
    // bytes is taken as the other end hanging up.
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Read");
    KVN_LOG(LOG_TRACE, "Rec Buffer: 0x%p  Count: %d", buffer, static_cast<int>(count));
    // EnterIo comes last, so a refusal by IsOpen leaves no count that Close would wait for.
    if (!IsOpen() || !EnterIo()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_ERROR, "Read failed, connection closed.");
        return 0;
    }
    // The number can be kept for the whole loop because Close does not close the descriptor before
    // LeaveIo.
    const int fd = m_nComFd.load();
    size_t result = 0;
    for (;;) {
        // The wait has no time limit, so these wake-ups are what ends it on a silent line. The
        // tests below set their rank: cancel, abort, channel error, data, and the end of the call
        // last.
        pollfd p[4] = {{m_wkCancel.fd(), POLLIN, 0},
                       {m_wkAbort.fd(), POLLIN, 0},
                       {fd, POLLIN, 0},
                       {m_wkDisconnect.fd(), POLLIN, 0}};
        const int rc = ::poll(p, 4, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            m_nLastError = errno;
            KVN_LOG(LOG_ERROR, "Wait for read failed, rc: %s", SystemErrorText(errno).c_str());
            break;
        }
        // A cancel wins even when data is waiting; the data stays unread.
        if (p[0].revents & POLLIN) {
            m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
            KVN_LOG(LOG_ERROR, "Wait complete, blocking cancelled, connection terminated on object: 0x%p",
                    static_cast<void*>(this));
            break;
        }
        if (p[1].revents & POLLIN) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            KVN_LOG(LOG_ERROR, "Read operation aborted.  The device is closing.");
            break;
        }
        if (p[2].revents & (POLLERR | POLLNVAL)) {
            KVN_LOG(LOG_ERROR, "Wait complete, %s", "Comm error occurred");
            // The event is set up again only if the handler returns nonzero. In both cases this
            // read ends with an error.
            if (Fn().ModemHandleCommEvent(fd, &m_ovComm, m_dwCommMask, 1))
                Fn().ModemSetupCommEvent(fd, &m_ovComm, &m_dwCommMask);
            m_nLastError = KV_DEVICE_SYSTEM_ERROR;
            break;
        }
        // Bytes that came before the call ended are still delivered.
        if (p[2].revents & (POLLIN | POLLHUP)) {
            // A hang-up is also answered with a read: bytes still queued are delivered first, and
            // the 0 that follows them ends the connection.
            const ssize_t n = ChannelRead(fd, buffer, count);
            if (n > 0) {
                KVN_LOG(LOG_TRACE, "ReadFile - Requested %d read %d bytes, rc: %d", static_cast<int>(count),
                        static_cast<int>(n), 1);
                m_nLastError = kIoPending;
                result = static_cast<size_t>(n);
                break;
            }
            // Being ready is only a hint, so an empty or interrupted read goes back to the poll.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n < 0) {
                m_nLastError = errno;
                KVN_LOG(LOG_ERROR, "ReadFile failed - LastError: %s RC=0", SystemErrorText(errno).c_str());
                break;
            }
            // The other end hung up.
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            KVN_LOG(LOG_ERROR, "Wait complete, %s", "Line Disconnected");
            break;
        }
        // Reached only when the channel has nothing to read, so the end of the call does not cut
        // off its last bytes.
        if (p[3].revents & POLLIN) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            KVN_LOG(LOG_ERROR, "Wait complete, %s", "Line Disconnected");
            break;
        }
    }
    // All ways out of the loop meet here, which keeps the count taken by EnterIo balanced.
    LeaveIo();
    return result;
}

size_t CDeviceModem::Write(const void* buffer, size_t count)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Write");
    // Held for the whole buffer, so the bytes of two writing threads are not mixed.
    std::lock_guard writeGuard(m_writeLock);
    KVN_LOG(LOG_TRACE, "OutputBuffer@%p for %d bytes", buffer, static_cast<int>(count));
    if (!IsOpen() || GetCallState() == MODEM_STATE_DISCONNECTED || !EnterIo()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_ERROR, "Write failed, connection closed.");
        return 0;
    }
    const int fd = m_nComFd.load();
    const auto* data = static_cast<const uint8_t*>(buffer);
    size_t sent = 0;
    bool failed = false;
    // Writes first and polls only when the channel takes nothing. Of 10 bytes, a first send of 6
    // leaves sent at 6, and the next round offers the 4 that remain. A count of 0 skips the loop
    // and returns 0 without setting an error.
    while (sent < count && !failed) {
        const ssize_t n = ChannelWrite(fd, data + sent, count - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full channel is not an error; it falls through to the poll below.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            m_nLastError = errno;
            KVN_LOG(LOG_ERROR, "Write failed, rc: %s", SystemErrorText(errno).c_str());
            failed = true;
            break;
        }
        pollfd p[4] = {{m_wkCancel.fd(), POLLIN, 0},
                       {m_wkAbort.fd(), POLLIN, 0},
                       {fd, POLLOUT, 0},
                       {m_wkDisconnect.fd(), POLLIN, 0}};
        const int rc = ::poll(p, 4, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            m_nLastError = errno;
            KVN_LOG(LOG_ERROR, "Wait for write failed, rc: %s", SystemErrorText(errno).c_str());
            failed = true;
        } else if (p[0].revents & POLLIN) {
            m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
            KVN_LOG(LOG_ERROR, "Error: Blocking cancelled, connection terminated on object: 0x%p",
                    static_cast<void*>(this));
            failed = true;
        } else if (p[2].revents & (POLLERR | POLLNVAL)) {
            m_nLastError = KV_DEVICE_SYSTEM_ERROR;
            KVN_LOG(LOG_ERROR, "Error: comm error");
            failed = true;
        } else if ((p[1].revents & POLLIN) || (p[3].revents & POLLIN) || (p[2].revents & POLLHUP)) {
            // An abort by Close, the end of the call and a hang-up all stop the write at once,
            // unlike in Read, which first empties the channel. If only POLLOUT is set, no branch
            // applies and the loop writes again.
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            KVN_LOG(LOG_ERROR, "Error: Connection closed");
            failed = true;
        }
    }
    LeaveIo();
    // The result is all or nothing: a failure after 6 of 10 bytes also returns 0, though those 6
    // have gone out.
    if (failed)
        return 0;
    KVN_LOG(LOG_TRACE, "%d bytes written of %d", static_cast<int>(sent), static_cast<int>(count));
    return sent;
}

// ---- closing ----

bool CDeviceModem::Close()
{
    // Ends the connection in a fixed order: I/O stopped, descriptor closed, call dropped, handles
    // released, device out of the list, and last the signal that lets the next Open go on.
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::Close");
    {
        // Ends the I/O in progress and waits for it: a dial-back closes the
        // device under its reader and writer.
        std::unique_lock io(m_ioLock);
        // The flag bars new operations before the signal wakes the running ones. The wait gives up
        // m_ioLock meanwhile, which LeaveIo needs to lower the count.
        m_bIoClosing = true;
        m_wkAbort.signal();
        m_ioDone.wait(io, [this] { return m_nIoActive == 0; });
    }
    // A device that is not open still leaves the list, wakes those waiting for a disconnect and
    // releases a waiting Open, so a repeated Close does no harm and returns true.
    if (m_eStatus != DEVICE_STATUS_OPEN) {
        RemoveFromDeviceList();
        SignalDisconnect();
        m_evLineClosed.set();
        return true;
    }
    CloseComDescriptor();
    const ModemEntries& fn = Fn();
    HCALL call = 0;
    {
        std::lock_guard guard(s_listLock);
        call = m_hCall;
    }
    // An idle call, or none at all, needs no drop and goes straight to the hang-up.
    LINECALLSTATUS* status = call ? fn.ModemLineGetCallStatus(nullptr, call) : nullptr;
    if (status && status->dwCallState != LINECALLSTATE_IDLE) {
        int32_t request = 0;
        {
            // Stored before the reply can look for it.
            std::lock_guard guard(s_listLock);
            m_pevReply = std::make_unique<kvn::Event>(true, false);
            request = fn.ModemLineDrop(call, nullptr, 0);
            m_nRequestId = request;
        }
        // Only a positive request number will be answered. Zero or a negative value is logged, and
        // the closing goes on without a wait.
        if (request > 0)
            WaitForReply();
        else
            KVN_LOG(LOG_ERROR, "ModemLineDrop failed, rc: %#x", static_cast<unsigned>(request));
        std::lock_guard guard(s_listLock);
        // Removed under the lock because OnLineReply tests and sets the event under it.
        m_pevReply.reset();
    }
    SignalDisconnect();
    HangupCall();
    fn.ModemFreeBuffer(status);
    RemoveFromDeviceList();
    m_eStatus = DEVICE_STATUS_CLOSED;
    // Set last: an Open waiting for it must find the handles cleared, the device out of the list
    // and the status closed.
    m_evLineClosed.set();
    return true;
}

// Waits for the answer to the drop, in steps, and asks for the call's state after each. An idle
// call counts as dropped even if no reply came. False means that the device was not open or that
// the time limit passed.
bool CDeviceModem::WaitForReply()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::WaitForReply");
    if (!IsOpen() || !m_pevReply) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_ERROR, "WaitForReply failed, connection closed.");
        return false;
    }
    // One copy serves the whole wait, so a SetDelays in between cannot move the limit below the
    // time already waited.
    const ModemDelays delays = GetDelays();
    uint32_t waited = 0;
    for (;;) {
        // The last step is cut to the time left: steps of 1000 under a bound of 2500 run 1000,
        // 1000 and 500. The least step of 1 keeps the time advancing when a delay is 0, so the
        // loop ends.
        const uint32_t step = std::max<uint32_t>(1, std::min(delays.replyStepMs, delays.replyBoundMs - waited));
        if (m_pevReply->wait(step)) {
            m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
            KVN_LOG(LOG_ERROR, "LINE_REPLY Posted, Connection closed");
            return true;
        }
        waited += step;
        HCALL call = 0;
        {
            std::lock_guard guard(s_listLock);
            call = m_hCall;
        }
        LINECALLSTATUS* status = call ? Fn().ModemLineGetCallStatus(nullptr, call) : nullptr;
        const bool idle = status && status->dwCallState == LINECALLSTATE_IDLE;
        Fn().ModemFreeBuffer(status);
        KVN_LOG(LOG_ERROR, "WAIT_TIMEOUT trying: %s", idle ? "TRUE" : "FALSE");
        if (idle)
            return true;
        // A drop that is never answered (the line was closed under it) must
        // not hold Close, its listener and the server's stop for ever.
        if (waited >= delays.replyBoundMs) {
            m_nLastError = KV_DEVICE_TIMEOUT;
            KVN_LOG(LOG_ERROR, "WaitForReply: no answer to the drop within %u ms, the call is hung up",
                    delays.replyBoundMs);
            return false;
        }
    }
}

bool CDeviceModem::HangupCall()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::HangupCall");
    // A second caller returns at once while a hang-up is running, so its true does not mean that
    // the handles are already cleared.
    if (m_bHangupBusy.exchange(true))
        return true;
    HLINE line = 0;
    HCALL call = 0;
    {
        std::lock_guard guard(s_listLock);
        line = m_hLine;
        call = m_hCall;
    }
    // With nothing to hang up or no library bound, the telephony layer is not called. If the
    // hang-up itself returns 0, the handles are kept for a later attempt.
    const bool done = (!line && !call) || !IsLibraryBound() || Fn().ModemHangupCall(0, 0, line, call) != 0;
    if (done) {
        std::lock_guard guard(s_listLock);
        // Cleared under the lock that the callback searches with, so late events for the old
        // handles no longer match this device.
        m_hLine = 0;
        m_hCall = 0;
    }
    m_bHangupBusy = false;
    return true;
}

bool CDeviceModem::WaitForDisconnect()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::WaitForDisconnect");
    if (!IsOpen()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_ERROR, "WaitForDisconnect failed, connection already closed.");
        return false;
    }
    kvn::Event* events[] = {&m_evCancel, &m_evDisconnect};
    // There is no time limit. Index 0 is the cancel, which gives false; true means that the call
    // has ended, and m_nLastError then says that the connection is closed.
    if (kvn::Event::WaitAny(events) == 0) {
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        KVN_LOG(LOG_ERROR, "WaitForDisconnect failed, blocking cancelled on object: 0x%p, connection terminated.",
                static_cast<void*>(this));
        return false;
    }
    m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
    KVN_LOG(LOG_ERROR, "Call disconnected, connection closed!");
    return true;
}

// ---- the dial-back mark ----

bool CDeviceModem::DialBackInProgress(bool inProgress)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::DialBackInProgress");
    if (inProgress) {
        // Setting the mark twice changes nothing, so m_nDialBacks counts the dial-backs begun and
        // not the calls made here.
        if (!m_bDialBackInProgress.load()) {
            KVN_LOG(LOG_TRACE, "Setting m_bDialBackInProgress = true");
            // Reset before the mark is set: a waiter that sees the mark would otherwise pass on
            // the event left from the last dial-back.
            m_evDialBack.reset();
            ++m_nDialBacks;
            m_bDialBackInProgress = true;
        }
    } else if (m_bDialBackInProgress.load()) {
        KVN_LOG(LOG_TRACE, "Setting m_bDialBackInProgress = false");
        // Cleared before the event is set. A waiter that read the mark just before this still
        // finds the event and does not hang.
        m_bDialBackInProgress = false;
        m_evDialBack.set();
    }
    return true;
}

bool CDeviceModem::WaitForDialBackCompletion()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceModem::WaitForDialBackCompletion");
    // With no dial-back running there is nothing to wait for, and an earlier cancel is not
    // reported.
    if (!m_bDialBackInProgress.load())
        return true;
    kvn::Event* events[] = {&m_evCancel, &m_evDialBack};
    if (kvn::Event::WaitAny(events) == 0) {
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        KVN_LOG(LOG_ERROR, "BLOCKING CANCELLED on object: 0x%p, connection terminated.", static_cast<void*>(this));
        return false;
    }
    return true;
}

bool CDeviceModem::WaitHandOver()
{
    // The hand-over stands first here, so index 0 means success, while in the other waits of the
    // device index 0 is the cancel.
    kvn::Event* events[] = {&m_evHandedOver, &m_evCancel};
    return kvn::Event::WaitAny(events) == 0;
}

// ---- references ----

void CDeviceModem::EnterConnectionLock()
{
    // A flag with a condition stands in for a held mutex, because a std::mutex must be unlocked by
    // the thread that locked it, while this may be entered in one thread's AddRef and left in
    // another's Release.
    std::unique_lock guard(m_connLock);
    m_connFree.wait(guard, [this] { return !m_bConnHeld; });
    m_bConnHeld = true;
}

void CDeviceModem::LeaveConnectionLock()
{
    std::lock_guard guard(m_connLock);
    m_bConnHeld = false;
    m_connFree.notify_all();
}

// The second reference takes the connection lock and further ones do not: going from 1 to 2 enters
// it, from 2 to 3 changes only the count. The call can therefore block until an earlier holder has
// left.
int CDeviceModem::AddRef()
{
    int count = 0;
    {
        std::lock_guard guard(m_refLock);
        count = ++m_nRefCount;
    }
    if (count == 2) {
        // Done after m_refLock is released. Waiting here with it held would stop the Release that
        // has to free the connection. The lock is taken before the hand-over ends, so a server's
        // Open after that waits for this holder.
        EnterConnectionLock();
        EndHandOver();
    }
    return count;
}

// Mirrors AddRef: falling from 2 to 1 frees the connection lock, and falling to 0 deletes the
// device, so a caller must not use its pointer after giving up its reference.
int CDeviceModem::Release()
{
    int count = 0;
    {
        std::lock_guard guard(m_refLock);
        // The local copy decides what follows and is also the return value, because the member is
        // gone after the delete.
        count = --m_nRefCount;
    }
    if (count == 1)
        LeaveConnectionLock();
    if (count == 0)
        delete this;
    return count;
}
