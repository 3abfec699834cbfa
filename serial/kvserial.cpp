// The serial line library's core: the port table, the port records and every
// entry of the library (the module's exports forward here).
#include "serial/kvserial.h"
#include "serial/kvserial_port.h"

#include "basui/kvn_profile.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/serial_port.h"
#include "platform/wakeup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kvn::serial {

namespace {

// Port event bits of the control lines.
constexpr uint32_t EV_RXCHAR = 0x01;
// These bits appear in the library's own event masks. The line states read from a port use the
// kSerialLine bits instead, and StatusBitOfEvent translates between the two.
constexpr uint32_t EV_CTS = 0x08;
constexpr uint32_t EV_DSR = 0x10;
constexpr uint32_t EV_RLSD = 0x20;

// The size from which CommGetOutputBytes works out the room left for output.
constexpr int kQueueSize = 4096;
constexpr int kLinePollMs = 100;     // control lines of a real port are looked at this often
constexpr int kReadPauseMs = 30;     // lets the rest of a block arrive before it is read
constexpr int kBreakMs = 500;
constexpr size_t kBaseDirectoryMax = 259;

// Copies the settings saved in the record and does not ask the line, so the getters report what
// was last stored. It has no failing case.
bool GetPortSettings(PortRecord& record, SerialSettings& settings)
{
    std::lock_guard lock(record.settingsLock);
    settings = record.settings;
    return true;
}

// The line is set first and the record only if that worked, so a refused change leaves the saved
// settings as they were. One lock covers both steps; without it two callers could leave the line
// with one set and the record with the other.
bool SetPortSettings(PortRecord& record, const SerialSettings& settings)
{
    std::lock_guard lock(record.settingsLock);
    if (!record.line.SetSettings(settings))
        return false;
    record.settings = settings;
    return true;
}

} // namespace

// Built at the first call, which C++ makes safe between threads, so it does not depend on the
// order in which static objects are constructed.
Library& Lib()
{
    static Library lib;
    return lib;
}

bool ValidPort(int port)
{
    // Ports count from 1, and the tables are indexed by the port number itself, not by port - 1.
    return port >= 1 && port <= KVSERIAL_MAXPORTS;
}

// Returns a shared pointer copied under the table lock. The record therefore stays alive for the
// caller even if CommClose takes it out of the table meanwhile. Null means an invalid port as well
// as one that is not open.
PortPtr Find(int port)
{
    if (!ValidPort(port))
        return nullptr;
    Library& lib = Lib();
    std::lock_guard lock(lib.tableLock);
    return lib.ports[static_cast<size_t>(port)];
}

uint32_t ReadLines(const PortRecord& record)
{
    uint32_t lines = 0;
    // Falls back to the simulated word when the device has no control lines or the query fails
    // this time. That word belongs to the port number, not to the record, so it survives a close
    // and can be set before an open.
    if (!record.simulated && record.line.GetLines(lines))
        return lines;
    return Lib().simulatedLines[static_cast<size_t>(record.port)].load();
}

// The watched lines that changed since the last look.
uint32_t TakeLineChange(PortRecord& record)
{
    const uint32_t now = ReadLines(record);
    // The exchange uses up the change, so one caller gets it and the next look starts from the new
    // state. Unwatched lines are stored too but masked from the result: if only CTS changed and
    // DSR alone is watched, the result is 0.
    const uint32_t before = record.seenLines.exchange(now);
    return (now ^ before) & record.watchedLines;
}

// A wait notes the counter when it starts and is cancelled once the counter has moved. One cancel
// thus ends every wait in progress, a cancel from before the wait does not touch it, and no flag
// has to be reset.
bool Cancelled(const PortRecord& record, uint64_t generation)
{
    return record.closed.load() || record.cancelGeneration.load() != generation;
}

namespace {

// For log lines only. The default case is needed because OpenLine logs the type before it checks
// it.
const char* TypeName(int type)
{
    switch (type) {
    case DIRECT_CONNECT:
        return "DIRECT_CONNECT";
    case MODEM_LINE:
        return "MODEM_LINE";
    default:
        return "UNKNOWN_TYPE";
    }
}

// An event with no control line behind it, such as EV_RXCHAR, gives 0 and adds nothing to a mask.
uint32_t StatusBitOfEvent(uint32_t event)
{
    switch (event) {
    case EV_DSR:
        return kSerialLineDsr;
    case EV_RLSD:
        return kSerialLineRlsd;
    case EV_CTS:
        return kSerialLineCts;
    default:
        return 0;
    }
}

void DumpSettings(CTrace& trace, PortRecord& record, const char* title)
{
    // Leaves early so that a log without state messages costs neither the settings lock nor the
    // copy.
    if (!trace.Enabled(LOG_STATE))
        return;
    SerialSettings s;
    GetPortSettings(record, s);
    KVN_LOG(LOG_STATE, "%s", title);
    // The lines follow the fields of a Windows DCB. Only the baud rate, parity check, byte size,
    // parity and stop bits come from the settings; the rest are constants.
    KVN_LOG(LOG_STATE, "DCBlength:          %d", 28);
    KVN_LOG(LOG_STATE, "BaudRate:           %d", s.baudRate);
    KVN_LOG(LOG_STATE, "fBinary:            0x%x", 1);
    KVN_LOG(LOG_STATE, "fParity:            0x%x", s.parityCheck ? 1 : 0);
    KVN_LOG(LOG_STATE, "fOutxCtsFlow:       0x%x", 0);
    KVN_LOG(LOG_STATE, "fOutxDsrFlow:       0x%x", 0);
    KVN_LOG(LOG_STATE, "fDtrControl:        0x%x", 1);
    KVN_LOG(LOG_STATE, "fDsrSensitivity:    0x%x", 0);
    KVN_LOG(LOG_STATE, "fTXContinueOnXoff:  0x%x", 0);
    KVN_LOG(LOG_STATE, "fOutX:              0x%x", 0);
    KVN_LOG(LOG_STATE, "fInX:               0x%x", 0);
    KVN_LOG(LOG_STATE, "fErrorChar:         0x%x", 0);
    KVN_LOG(LOG_STATE, "fNull:              0x%x", 0);
    KVN_LOG(LOG_STATE, "fRtsControl:        0x%x", 2);
    KVN_LOG(LOG_STATE, "fAbortOnError:      0x%x", 0);
    KVN_LOG(LOG_STATE, "fDummy2:            0x%x", 0);
    KVN_LOG(LOG_STATE, "XonLim:             0x%x", 0);
    KVN_LOG(LOG_STATE, "XoffLim:            0x%x", 0);
    KVN_LOG(LOG_STATE, "ByteSize:           0x%x", s.byteSize);
    KVN_LOG(LOG_STATE, "Parity:             0x%x", s.parity);
    KVN_LOG(LOG_STATE, "StopBits:           0x%x", s.stopBits);
    KVN_LOG(LOG_STATE, "XonChar:            0x%x", 0x11);
    KVN_LOG(LOG_STATE, "XoffChar:           0x%x", 0x13);
    KVN_LOG(LOG_STATE, "ErrorChar:          0x%x", 0);
    KVN_LOG(LOG_STATE, "EofChar:            0x%x", 0);
    KVN_LOG(LOG_STATE, "EvtChar:            0x%x", 0);
    KVN_LOG(LOG_STATE, "wReserved1:         0x%x", 0);
}

// Reads what is waiting, at most count bytes; -2 on a read error.
int ReadWaiting(CTrace& trace, PortRecord& record, char* buffer, int count, const char* errorText)
{
    const ssize_t got = record.line.ReadSome(buffer, static_cast<size_t>(count));
    // Not an error: the bytes the caller counted may have been taken by another reader before this
    // read.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    // A read of 0 bytes means the end of the line and also counts as an error. It sets no errno,
    // so 0 is logged for it.
    if (got <= 0) {
        // The caller's text is the format itself and must take two integers, the port and then the
        // error number.
        KVN_LOG(LOG_ERROR, errorText, record.port, got < 0 ? errno : 0);
        return KVSERIAL_READ_ERROR;
    }
    return static_cast<int>(got);
}

// A time-out is not a failure here: the write loop simply tries again until its own deadline.
bool IsFailure(SerialPort::WaitResult result)
{
    return result == SerialPort::WaitResult::Error || result == SerialPort::WaitResult::HungUp;
}

} // namespace

int CommVersion()
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommVersion");
    KVN_LOG(LOG_PRIORITY, "KvSerial.Dll loaded. Version: %d, compiled: %s", KVSERIAL_VERSION, __DATE__);
    return KVSERIAL_VERSION;
}

int CommInit(const char* baseDirectory)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommInit");
    Library& lib = Lib();
    std::lock_guard lock(lib.settingsLock);
    // Null counts as an empty directory, and a longer path than the limit is cut without an error.
    lib.baseDirectory = baseDirectory ? baseDirectory : "";
    if (lib.baseDirectory.size() > kBaseDirectoryMax)
        lib.baseDirectory.resize(kBaseDirectoryMax);
    return 0;
}

int SerialSetLog(CLogFile* log)
{
    // Set before the trace object is made, so this call is already traced to the new log.
    s_pLogFile = log;
    KVN_TRACE(TRACE_MASK_SERIAL, "SerialSetLog");
    return 0;
}

int SerialSetProfile(const CKvnProfile* profile)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "SerialSetProfile");
    Library& lib = Lib();
    std::lock_guard lock(lib.settingsLock);
    // Only the pointer is kept, and OpenLine reads through it at each open. The profile must
    // therefore outlive its use here, until another pointer or null replaces it. A change in it
    // reaches ports opened later, not those already open.
    lib.profile = profile;
    return 0;
}

namespace {

// Returns the port, or 0 with errno set. The record is built aside and enters the table as the
// last step, so every early return just drops it, and with it a line already opened.
int OpenLine(CTrace& trace, int port, int type)
{
    KVN_LOG(LOG_STATE, "port:%d type:%d", port, type);
    KVN_LOG(LOG_TRACE, "Opening port: %d type: %s", port, TypeName(type));
    if (!ValidPort(port)) {
        KVN_LOG(LOG_ERROR, "Error. Invalid port: %d", port);
        errno = EINVAL;
        return 0;
    }
    if (type != DIRECT_CONNECT && type != MODEM_LINE) {
        KVN_LOG(LOG_ERROR, "Error. Invalid type: %d", type);
        errno = EINVAL;
        return 0;
    }
    Library& lib = Lib();
    // Without a profile the masks stay 0, which leads to the DSR default further down, and the
    // path is the plain device name: port 1 is /dev/ttyS0.
    uint32_t dsrMask = 0;
    uint32_t rlsdMask = 0;
    uint32_t ctsMask = 0;
    std::string path = "/dev/ttyS" + std::to_string(port - 1);
    {
        // This lock is let go before the table lock is taken, so the two are not held together
        // here.
        std::lock_guard lock(lib.settingsLock);
        if (lib.profile) {
            dsrMask = lib.profile->m_dwDsrPortMask;
            rlsdMask = lib.profile->m_dwRlsdPortMask;
            ctsMask = lib.profile->m_dwCtsPortMask;
            path = lib.profile->SerialPortDevice(port);
        }
    }

    // Held until the record is stored. Two threads opening the same port or device at once would
    // otherwise both pass the check below.
    std::lock_guard lock(lib.tableLock);
    auto inUse = [&](const PortRecord* other) {
        // Refuses the same device under another port number too, not only the same port.
        return other && (other->port == port || other->path == path);
    };
    for (const PortPtr& other : lib.ports)
        if (inUse(other.get())) {
            KVN_LOG(LOG_ERROR, "Error. Port in use: %d", port);
            errno = EBUSY;
            return 0;
        }

    auto record = std::make_shared<PortRecord>();
    record->port = port;
    record->type = type;
    record->path = path;
    // Bit 0 of each profile mask stands for port 1, so port 3 tests 1 << 2 = 4.
    const uint32_t bit = 1u << (port - 1);
    if (dsrMask & bit)
        record->controlEventMask |= EV_DSR;
    if (rlsdMask & bit)
        record->controlEventMask |= EV_RLSD;
    if (ctsMask & bit)
        record->controlEventMask |= EV_CTS;
    // A port that no mask mentions is watched by DSR, so there is always a line that can tell of a
    // connection.
    if (record->controlEventMask == 0)
        record->controlEventMask = EV_DSR;
    for (uint32_t ev : {EV_DSR, EV_RLSD, EV_CTS})
        if (record->controlEventMask & ev)
            record->statusMask |= StatusBitOfEvent(ev);
    record->fullEventMask = record->controlEventMask | EV_RXCHAR;
    // A direct connection watches the lines chosen by the masks. A modem line watches RLSD alone,
    // whatever the masks say. This mask decides which changes end a wait, while statusMask decides
    // what CommStatus reports.
    record->watchedLines = type == DIRECT_CONNECT ? record->statusMask : kSerialLineRlsd;
    KVN_LOG(LOG_STATE, "CommPortCommMask for port %d:%s %s %s %s", port,
            (record->fullEventMask & EV_RXCHAR) ? " EV_RXCHAR" : "",
            (record->controlEventMask & EV_DSR) ? "EV_DSR" : "", (record->controlEventMask & EV_RLSD) ? "EV_RLSD" : "",
            (record->controlEventMask & EV_CTS) ? "EV_CTS" : "");
    if (!record->wake.valid()) {
        // Saved first because writing the log may change errno, which the caller reads after a
        // result of 0.
        const int err = errno;
        KVN_LOG(LOG_ERROR, "Error. COM port event creation failed for port: %d", port);
        errno = err;
        return 0;
    }

    KVN_LOG(LOG_STATE, "Opening port with device name [%s]", EscapeForLog(path).c_str());
    if (!record->line.Open(path)) {
        const int err = errno;
        KVN_LOG(LOG_ERROR, "Error. COM port CreateFile failed for port: %d nLastError: %d", port, err);
        errno = err;
        return 0;
    }
    // Two different paths can lead to one line, which the comparison of paths above cannot see.
    // The lines' identities can be compared only once this one is open.
    for (const PortPtr& other : lib.ports)
        if (other && other->line.LineId() == record->line.LineId()) {
            KVN_LOG(LOG_ERROR, "Error. Port in use: %d", port);
            errno = EBUSY;
            return 0; // the record closes the line it opened
        }
    KVN_LOG(LOG_STATE, "Port %d CreateFile successful. handle: 0x%x", port, record->line.Fd());

    uint32_t lines = 0;
    // Decided once for the life of the record: a device that cannot report its control lines is
    // served from the simulated word from now on.
    record->simulated = !record->line.GetLines(lines);
    lines = ReadLines(*record);
    // The starting point for TakeLineChange. Without it, lines that were already on would look
    // like a change at the first wait.
    record->seenLines = lines;
    // Such a line may never show a change, because its signal was on before the open. The flag
    // lets the first WaitForConnection accept it by state instead.
    record->raisedAtOpen = record->simulated && type == DIRECT_CONNECT && (lines & record->statusMask) != 0;
    if (type == DIRECT_CONNECT) {
        KVN_LOG(LOG_STATE, "Input control lines for port %d: CTS %d DSR %d RLSD %d", port,
                (lines & kSerialLineCts) ? 1 : 0, (lines & kSerialLineDsr) ? 1 : 0,
                (lines & kSerialLineRlsd) ? 1 : 0);
        KVN_LOG(LOG_STATE, "GetCommModemStatus result: %d Status: 0x%x", 1, lines);
    }
    // Drops what was queued before this open. It comes before DTR is raised, so that bytes the far
    // end sends in answer to DTR are not thrown away.
    record->line.Purge();
    const bool dtr = record->line.SetDtr(true);
    KVN_LOG(LOG_STATE, "SETDTR result: %d", dtr ? 1 : 0);
    SerialSettings settings;
    record->line.GetSettings(settings);
    // The line's present settings are the basis. Only a rate of 0 is replaced, and parity checking
    // is always turned on.
    if (settings.baudRate == 0)
        settings.baudRate = 9600;
    settings.parityCheck = true;
    record->settings = settings;
    const bool set = SetPortSettings(*record, settings);
    KVN_LOG(LOG_STATE, "SetCommState result: %d", set ? 1 : 0);
    DumpSettings(trace, *record, "CommOpen. At exit");

    // From here on Find hands the record to other threads, so all its fields must be set by now.
    // The move leaves the local pointer empty.
    lib.ports[static_cast<size_t>(port)] = std::move(record);
    KVN_LOG(LOG_TRACE, "Port open successful. port: %d type: %s", port, TypeName(type));
    return port;
}

} // namespace

int CommOpen(int port, int type)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommOpen");
    const int opened = OpenLine(trace, port, type);
    // Started only after OpenLine has returned and released the table lock, so the journal code is
    // free to look the port up by its number.
    if (opened > 0)
        StartAutomaticJournal(opened);
    return opened;
}

int CommClose(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommClose");
    PortPtr record;
    if (ValidPort(port)) {
        Library& lib = Lib();
        std::lock_guard lock(lib.tableLock);
        // Moving the record out under the lock makes the close happen once: a second CommClose
        // finds nothing and returns 0. The steps below then run without holding up other ports.
        record = std::move(lib.ports[static_cast<size_t>(port)]);
    }
    if (!record) {
        KVN_LOG(LOG_ERROR, "port: %d not open", port);
        return 0;
    }
    // A wait on another thread ends and lets go of the record; the line
    // closes with its last holder.
    record->closed = true;
    // The closed flag and the counter change before the signal, so a thread woken by it finds
    // itself cancelled at its next check.
    ++record->cancelGeneration;
    record->wake.signal();
    // DTR drops now and not when the last holder lets go, so the far end sees the close even while
    // another thread still holds the record.
    record->line.SetDtr(false);
    record->line.Purge();
    CloseJournal(*record);
    KVN_LOG(LOG_TRACE, "port: %d closed", port);
    return port;
}

// Blocks until input arrives and returns the number of bytes, or one of the KVSERIAL codes. Input
// that is already waiting is read at once, without a look at cancels or line changes.
int CommGetStr(int port, char* buffer, int length)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetStr");
    // Only ports above the limit are caught here; those below 1 fall through to Find and get the
    // same result with another message.
    if (port > KVSERIAL_MAXPORTS) {
        KVN_LOG(LOG_ERROR, "port: %d exceeds MAXPORTS value: %d", port, KVSERIAL_MAXPORTS);
        return KVSERIAL_BAD_REQUEST;
    }
    if (length <= 0 || !buffer) {
        KVN_LOG(LOG_ERROR, "port: %d Invalid buffer length: %d", port, length);
        return KVSERIAL_BAD_REQUEST;
    }
    const PortPtr record = Find(port);
    if (!record) {
        KVN_LOG(LOG_ERROR, "Port not opened: %d", port);
        return KVSERIAL_BAD_REQUEST;
    }
    // Noted before the first look at the input, so a cancel that comes any time after this ends
    // the wait.
    const uint64_t generation = record->cancelGeneration.load();
    // Bytes beyond the buffer stay queued: with 300 waiting and a length of 256, this call takes
    // 256 and the next one finds the other 44.
    int available = std::min(record->line.InputBytes(), length);
    KVN_LOG(LOG_STATE, "port:%d dwBytes available at entry: %d", port, available);
    int loops = 0;
    while (available == 0) {
        KVN_LOG(LOG_STATE, "port: %d WaitCommEvent loop counter: %d", port, ++loops);
        // Tested before the line change, so a closed port reports a cancel even though its lines
        // may have changed as well.
        if (Cancelled(*record, generation)) {
            KVN_LOG(LOG_ERROR, "port: %d WaitCommEvent returned with no event. CancelBlocking", port);
            return KVSERIAL_CANCELLED;
        }
        if (TakeLineChange(*record) != 0) {
            KVN_LOG(LOG_STATE,
                    "port: %d WaitCommEvent returned on control line change (DSR or RLSD). ConnectionClosed", port);
            return KVSERIAL_LINE_CHANGED;
        }
        switch (record->line.WaitReadable(record->wake.fd(), kLinePollMs)) {
        case SerialPort::WaitResult::Woken:
            // Without the clear every later wait would return at once. What the signal meant is
            // found by the checks at the top of the loop.
            record->wake.clear();
            break;
        case SerialPort::WaitResult::Ready:
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadPauseMs));
            // Counted again after the pause to take in what arrived meanwhile. If another reader
            // emptied the queue, the count is 0 and the loop goes on waiting.
            available = std::min(record->line.InputBytes(), length);
            break;
        case SerialPort::WaitResult::HungUp:
        case SerialPort::WaitResult::Error:
            // Bytes that came before the far end went are still delivered; the error is returned
            // only when none are left.
            available = std::min(record->line.InputBytes(), length);
            if (available == 0) {
                // The far end of the line has gone.
                KVN_LOG(LOG_ERROR, "port: %d Read error. dwError: %d", port, EIO);
                return KVSERIAL_READ_ERROR;
            }
            break;
        case SerialPort::WaitResult::TimedOut:
            break;
        }
    }
    const int got = ReadWaiting(trace, *record, buffer, available, "port: %d Read error. dwError: %d");
    // Bytes were counted but none could be read. That is a read error here, whereas CommGetRexxStr
    // passes the 0 on.
    if (got == 0)
        return KVSERIAL_READ_ERROR;
    if (got > 0) {
        KVN_LOG(LOG_STATE, "port: %d returned bytes: %d", port, got);
        CommJournal(*record, buffer, got, JournalDirection::Input);
    }
    return got;
}

// Does not wait for input: it pauses once for a block under way and returns what is there, 0 when
// there is nothing. Cancels and line changes play no part.
int CommGetRexxStr(int port, char* buffer, int maximum)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetRexxStr");
    if (!ValidPort(port) || maximum <= 0 || !buffer)
        return KVSERIAL_BAD_REQUEST;
    const PortPtr record = Find(port);
    if (!record)
        return KVSERIAL_BAD_REQUEST;
    std::this_thread::sleep_for(std::chrono::milliseconds(kReadPauseMs));
    const int available = std::min(record->line.InputBytes(), maximum);
    if (available == 0)
        return 0;
    const int got = ReadWaiting(trace, *record, buffer, available, "port: %d error %d");
    if (got > 0) {
        KVN_LOG(LOG_STATE, "port: %d returned bytes: %d", port, got);
        CommJournal(*record, buffer, got, JournalDirection::Input);
    }
    return got;
}

// Returns the number of bytes written, which is less than length after an error or time-out. A
// port that is not open, null data or a negative length gives 0.
int CommPutStr(int port, const char* data, int length)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommPutStr");
    const PortPtr record = Find(port);
    if (!record || !data || length < 0)
        return 0;
    // Keeps the blocks of two threads from mixing on the line. Find has accepted the port by now,
    // so the index is in range.
    std::lock_guard lock(Lib().writeLocks[static_cast<size_t>(port)]);
    KVN_LOG(LOG_STATE, "port: %d Write %d bytes", port, length);
    // Time-outs of a write: 1000 ms plus 10 ms a byte.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 + 10 * static_cast<int64_t>(length));
    int written = 0;
    while (written < length) {
        // The line may take only part of the data, so each turn offers what is left from the
        // current offset.
        const ssize_t n = record->line.WriteSome(data + written, static_cast<size_t>(length - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            KVN_LOG(LOG_ERROR, "port: %d Write error(a), Error code: %d Bytes: %d", port, errno, written);
            return written;
        }
        // The deadline holds for the whole block and is not extended by progress: 500 bytes get
        // 1000 + 10 * 500 = 6000 ms in all. It was set after the lock was taken, so waiting for
        // another writer does not count.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        KVN_LOG(LOG_STATE, "port: %d waiting for write completion...", port);
        // Waits in slices of at most kLinePollMs so that a close is noticed soon. The wait is
        // given -1 where CommGetStr passes the wakeup's descriptor, so CancelBlocking does not
        // interrupt a write.
        if (left <= 0 || record->closed ||
            IsFailure(record->line.WaitWritable(-1, static_cast<int>(std::min<int64_t>(left, kLinePollMs))))) {
            KVN_LOG(LOG_ERROR, "port: %d - Write error(b), Error code: %d Bytes: %d", port, ETIMEDOUT, written);
            KVN_LOG(LOG_ERROR, "data(c) offset=%ld, towrite=%ld(hex:%X)", static_cast<long>(written),
                    static_cast<long>(length - written), static_cast<unsigned>(length - written));
            return written;
        }
    }
    KVN_LOG(LOG_STATE, "port: %d bytes written: %d", port, written);
    CommJournal(*record, data, written, JournalDirection::Output);
    return written;
}

int CommGetInputBytes(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetInputBytes");
    const PortPtr record = Find(port);
    return record ? record->line.InputBytes() : 0;
}

int CommGetOutputBytes(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetOutputBytes");
    const PortPtr record = Find(port);
    if (!record)
        return 0;
    // The result is the room left, not the bytes waiting: with 96 bytes queued it is 4096 - 96 =
    // 4000. It stops at 0 if the device holds more than kQueueSize.
    return std::max(0, kQueueSize - record->line.OutputBytes());
}

int CommSetBaud(int port, int rate)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommSetBaud");
    const PortPtr record = Find(port);
    if (!record)
        return 0;
    KVN_LOG(LOG_STATE, "port: %d Request baudrate %d", port, rate);
    SerialSettings settings;
    // Starts from the saved settings, so only the rate changes. If the line refuses it, the old
    // rate stays saved and the result is 0.
    GetPortSettings(*record, settings);
    settings.baudRate = rate;
    if (!SetPortSettings(*record, settings)) {
        KVN_LOG(LOG_ERROR, "port: %d SetCommState error: %d", port, errno);
        return 0;
    }
    KVN_LOG(LOG_STATE, "port: %d baudrate set: %d", port, rate);
    return rate;
}

namespace {

// The common part of the getters: finds the port, copies its settings and lets field pick one
// value. A port that is not open gives -1.
template <typename Field>
int GetSetting(int port, Field field)
{
    const PortPtr record = Find(port);
    SerialSettings settings;
    if (!record || !GetPortSettings(*record, settings))
        return -1;
    return field(settings);
}

} // namespace

int CommGetBaud(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetBaud");
    const int rate = GetSetting(port, [](const SerialSettings& s) { return s.baudRate; });
    // Unlike the other getters this one reports a port that is not open as 0.
    return rate < 0 ? 0 : rate;
}

int CommGetBits(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetBits");
    return GetSetting(port, [](const SerialSettings& s) { return s.byteSize; });
}

int CommGetStopBits(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetStopBits");
    return GetSetting(port, [](const SerialSettings& s) { return s.stopBits; });
}

int CommGetParity(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetParity");
    return GetSetting(port, [](const SerialSettings& s) { return s.parity; });
}

// Takes the three values as characters and returns 0, or 1 when the port is not open or a
// character is not accepted. All three are checked on a copy before anything is applied, so a bad
// one changes nothing.
int CommSetLineC(int port, char byteSize, char stopBits, char parity)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommSetLineC");
    const PortPtr record = Find(port);
    SerialSettings settings;
    if (!record || !GetPortSettings(*record, settings))
        return 1;
    if (byteSize < '5' || byteSize > '8')
        return 1;
    // The digit's value is the size: '7' - '0' is 7.
    settings.byteSize = byteSize - '0';
    // The stored code is not the character's number: '1' is stored as 0, '2' as 2 and '3' as 1.
    // CommGetStopBits returns this code.
    switch (stopBits) {
    case '1':
        settings.stopBits = 0;
        break;
    case '2':
        settings.stopBits = 2;
        break;
    case '3':
        settings.stopBits = 1;
        break;
    default:
        return 1;
    }
    // Letters of either case are accepted, and CommGetParity returns the number stored here, not
    // the letter.
    switch (parity) {
    case 'N':
    case 'n':
        settings.parity = 0;
        break;
    case 'O':
    case 'o':
        settings.parity = 1;
        break;
    case 'E':
    case 'e':
        settings.parity = 2;
        break;
    case 'M':
    case 'm':
        settings.parity = 3;
        break;
    case 'S':
    case 's':
        settings.parity = 4;
        break;
    default:
        return 1;
    }
    SetPortSettings(*record, settings);
    KVN_LOG(LOG_STATE, "port: %d ByteSize:%d StopBits: %d Parity:%d", port, settings.byteSize, settings.stopBits,
            settings.parity);
    return 0;
}

int CommControl(int port, int dtr, int rts)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommControl");
    const PortPtr record = Find(port);
    if (!record)
        return 1;
    record->line.SetDtr(dtr != 0);
    record->line.SetRts(rts != 0);
    return 0;
}

int CommStatus(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommStatus");
    const PortPtr record = Find(port);
    if (!record)
        return 0;
    // One line is enough: with DSR and CTS both in statusMask, either of them makes the port count
    // as on.
    const bool on = (ReadLines(*record) & record->statusMask) != 0;
    KVN_LOG(LOG_STATE, on ? "port: %d TRUE" : "port: %d FALSE", port);
    return on ? 1 : 0;
}

int CommDCDStatus(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommDCDStatus");
    const PortPtr record = Find(port);
    if (!record)
        return 0;
    return (ReadLines(*record) & kSerialLineRlsd) ? 1 : 0;
}

int CommGetStatus(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommGetStatus");
    const PortPtr record = Find(port);
    if (!record)
        return 0;
    const uint32_t lines = ReadLines(*record);
    // Bit 0x01 is always added and is logged below as DTR. An open port therefore never returns 0,
    // which is the answer for one that is not open.
    const int status = static_cast<int>(lines | 0x01);
    KVN_LOG(LOG_STATE, "Port:%d Status:%x", port, status);
    if (lines & kSerialLineRlsd)
        KVN_LOG(LOG_STATE, "port:%d MS_RLSD_ON", port);
    if (lines & kSerialLineRing)
        KVN_LOG(LOG_STATE, "port:%d MS_RING_ON", port);
    if (lines & kSerialLineDsr)
        KVN_LOG(LOG_STATE, "port:%d MS_DSR_ON", port);
    if (lines & kSerialLineCts)
        KVN_LOG(LOG_STATE, "port:%d MS_CTS_ON", port);
    KVN_LOG(LOG_STATE, "port:%d MS_DTR_ON", port);
    return status;
}

int CommConnected(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommConnected");
    const PortPtr record = Find(port);
    if (!record)
        return 0;
    // A modem line is connected by its carrier alone, a direct line by any of its chosen lines.
    // Both functions look the port up again, so one closed in between gives 0.
    return record->type == MODEM_LINE ? CommDCDStatus(port) : CommStatus(port);
}

int CommBreak(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CommBreak");
    const PortPtr record = Find(port);
    if (!record)
        return 1;
    record->line.SetBreak(true);
    // The caller's thread is held for the whole break. The record it holds keeps the line open
    // until the break is taken back.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBreakMs));
    record->line.SetBreak(false);
    KVN_LOG(LOG_STATE, "::ComBreak return");
    return 0;
}

int CancelBlocking(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "CancelBlocking");
    const PortPtr record = Find(port);
    if (!record)
        return -1;
    // Counted before the signal, so a woken wait sees the cancel. If no wait is in progress, the
    // signal only costs the next one an extra turn, since that wait notes the counter as it stands
    // then.
    ++record->cancelGeneration;
    record->wake.signal();
    KVN_LOG(LOG_STATE, "returned 0");
    return 0;
}

// Returns 1 when a watched line has changed and 0 when the port is not open, is closed or is
// cancelled. Either direction counts: a line that drops ends the wait just like one that rises.
int WaitForConnection(int port)
{
    KVN_TRACE(TRACE_MASK_SERIAL, "WaitForConnection");
    if (!ValidPort(port)) {
        KVN_LOG(LOG_ERROR, "port: %d Error. Invalid port requested", port);
        return 0;
    }
    const PortPtr record = Find(port);
    if (!record) {
        KVN_LOG(LOG_ERROR, "port: %d Error. Port not opened", port);
        return 0;
    }
    const uint64_t generation = record->cancelGeneration.load();
    const uint32_t current = ReadLines(*record);
    // The previous value serves the log line below; the decision to accept rests on raisedAtOpen
    // and seenLines.
    const uint32_t previous = record->lastModemStatus.exchange(current);
    KVN_LOG(LOG_STATE, "port: %d status. Current: 0x%04x Previous: 0x%04x", port, current, previous);
    if (current & record->statusMask & kSerialLineDsr)
        KVN_LOG(LOG_STATE, "port: %d %s ON before WaitCommEvent call", port, "DSR");
    if (current & record->statusMask & kSerialLineRlsd)
        KVN_LOG(LOG_STATE, "port: %d %s ON before WaitCommEvent call", port, "RLSD");
    if (current & record->statusMask & kSerialLineCts)
        KVN_LOG(LOG_STATE, "port: %d %s ON before WaitCommEvent call", port, "CTS");
    // The exchange makes this a single chance: the first wait after the open uses the flag up,
    // even if the lines have dropped since.
    if (record->raisedAtOpen.exchange(false) && (current & record->statusMask) != 0) {
        KVN_LOG(LOG_STATE, "port: %d line without control lines of its own raised at its open. Accepting connection.",
                port);
        return 1;
    }
    for (;;) {
        if (Cancelled(*record, generation)) {
            KVN_LOG(LOG_ERROR, "port: %d WaitCommEvent fired with non-DSR/RLSD event. Aborting wait.", port);
            return 0;
        }
        // Compared with the last look kept in the record, not with the state at entry, so a change
        // between the open and this call is not lost.
        const uint32_t changed = TakeLineChange(*record);
        if (changed != 0) {
            KVN_LOG(LOG_STATE, "port: %d WaitCommEvent fired. dwEvtMask: 0x%x EV_DSR/EV_RLSD: 0x%x", port, changed,
                    record->controlEventMask);
            KVN_LOG(LOG_STATE, "port: %d WaitCommEvent fired with DSR/RLSD event. Accepting connection.", port);
            return 1;
        }
        // Watches the wakeup only, so incoming bytes do not end the wait. The time-out brings the
        // loop back to look at the control lines.
        if (record->wake.waitReadable(-1, kLinePollMs) == Wakeup::WaitResult::Woken)
            record->wake.clear();
    }
}

int KvSerialTestSetLines(int port, int lines)
{
    if (!ValidPort(port))
        return -1;
    // Only the upper four bits are kept, so 0xFF is stored as 0xF0. The port need not be open: a
    // simulated line opened later starts with these values, which is how raisedAtOpen comes to be
    // set.
    Lib().simulatedLines[static_cast<size_t>(port)] = static_cast<uint32_t>(lines) & 0xF0u;
    if (const PortPtr record = Find(port))
        record->wake.signal();
    return 0;
}

} // namespace kvn::serial
