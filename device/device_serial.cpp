/*
 * Drives one serial port by passing each request to entry points resolved from a shared library,
 * and turns the library's return codes into the device's own error codes. LoadSerial fills one
 * process-wide table under a lock and then raises a flag, which the device methods test before
 * they use the table. Open stores a handle that the other methods load for themselves, so one
 * thread may close while another reads. Read sets the disconnect event that WaitForDisconnect
 * sleeps on, and CancelBlocking sets the cancel event that cuts pauses short. A successful Open
 * clears both events and the cancel flag.
 */
#include "device/device_serial.h"

#include "basui/kvn_os.h"
#include "basui/kvn_profile.h"
#include "log/trace.h"
#include "platform/shared_library.h"
#include "platform/sys_error.h"
#include "serial/kvserial.h"

#include <cerrno>
#include <climits>

namespace {

// The library's entries the device binds (all or none).
struct SerialEntries {
    PfnCommVersion CommVersion = nullptr;
    PfnCommOpen CommOpen = nullptr;
    PfnCommInit CommInit = nullptr;
    PfnCommPort CommClose = nullptr;
    PfnCommSetBaud CommSetBaud = nullptr;
    PfnCommSetLineC CommSetLineC = nullptr;
    PfnCommPutStr CommPutStr = nullptr;
    PfnCommGetStr CommGetStr = nullptr;
    PfnCommPort CommConnected = nullptr;
    PfnCommPort CancelBlocking = nullptr;
    PfnCommPort WaitForConnection = nullptr;
    PfnCommGetStr CommGetRexxStr = nullptr;
    PfnCommPort CommGetInputBytes = nullptr;
    PfnCommControl CommControl = nullptr;
    PfnCommPort CommStatus = nullptr;
    PfnCommPort CommBreak = nullptr;
    PfnCommPort CommGetOutputBytes = nullptr;
    PfnCommPort CommGetBaud = nullptr;
    PfnCommPort CommGetBits = nullptr;
    PfnCommPort CommGetStopBits = nullptr;
    PfnCommPort CommGetParity = nullptr;
    PfnCommPort CommGetStatus = nullptr;
    PfnCommJournalStart CommJournalStart = nullptr;
    PfnCommPort CommJournalStop = nullptr;
    PfnModemCall ModemCall = nullptr;
    PfnCommPort ModemDisconnect = nullptr;
    PfnCommPort ModemStatus = nullptr;
    PfnModemAnswer ModemAnswer = nullptr;
    PfnCommPort StartJournal = nullptr;
    PfnCommPort StopJournal = nullptr;
    PfnSerialSetLog SerialSetLog = nullptr;
    PfnSerialSetProfile SerialSetProfile = nullptr;
};

// One instance serves the whole process. The lock covers the folder, the version and the binding
// work; the bound flag and the three pauses are atomic, so reads, writes and waits on an open port
// do not take it.
struct SerialBinding {
    std::mutex lock;
    kvn::SharedLibrary library;
    std::atomic<bool> bound{false};
    int version = 0;
    bool folderSet = false;
    std::string folder;
    SerialEntries fn;
    // Milliseconds, loaded afresh at each pause: a change applies from the next pause on and
    // leaves one already running alone.
    std::atomic<uint32_t> readErrorHoldMs{9000};
    std::atomic<uint32_t> acceptPauseMs{2000};
    std::atomic<uint32_t> acceptRetryMs{1000};
};

SerialBinding& Binding()
{
    // A local static is built on first use, and C++ runs that construction once even when several
    // threads arrive together.
    static SerialBinding binding;
    return binding;
}

// The entries once bound (set before the bound flag, never changed after).
const SerialEntries& Fn()
{
    // Takes no lock. LoadSerial writes the table before it stores true in the atomic flag, so a
    // thread that has seen the flag true also sees the pointers. Callers must therefore pass
    // IsLibraryBound or LoadSerial first.
    return Binding().fn;
}

template <typename Pfn>
bool Resolve(kvn::SharedLibrary& library, const char* name, Pfn& slot)
{
    // The symbol comes back untyped; the slot's own type decides the cast, so each name must be
    // paired with the slot of its real signature. Neither compiler nor linker can check that
    // pairing.
    slot = reinterpret_cast<Pfn>(library.Symbol(name));
    return slot != nullptr;
}

// Copies errno before the mapping call, which could change it. A mapped value of 0 would read as
// no error, so the general device error takes its place.
int LastSystemError()
{
    const int err = errno;
    const int mapped = kvn::SysErrorFromErrno(err, kvn::ErrnoDomain::Pipe);
    return mapped != 0 ? mapped : KV_DEVICE_SYSTEM_ERROR;
}

} // namespace

CDeviceSerial::CDeviceSerial() : CDevice(DEVICE_KIND_SERIAL) {}

CDeviceSerial::~CDeviceSerial()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::~CDeviceSerial");
    // Gives back a port still held when the last owner drops the device without closing it. Inside
    // a destructor the virtual call reaches this class's Close, not an override in a derived
    // class.
    if (IsLibraryBound() && m_nHandle.load() > 0)
        Close();
}

void CDeviceSerial::SetLibraryFolder(const std::string& folder)
{
    SerialBinding& b = Binding();
    std::lock_guard lock(b.lock);
    b.folder = folder;
    // The flag, not the text, tells a chosen folder from the default. The folder matters only
    // until the library is open; later calls change what GetLibraryFolder answers but not the
    // binding.
    b.folderSet = true;
}

std::string CDeviceSerial::GetLibraryFolder()
{
    SerialBinding& b = Binding();
    std::lock_guard lock(b.lock);
    return b.folderSet ? b.folder : kvn::ProgramFolder();
}

void CDeviceSerial::SetPauses(uint32_t readErrorHoldMs, uint32_t acceptPauseMs, uint32_t acceptRetryMs)
{
    // No lock is needed for three independent atomics. A pause that starts during this call may
    // use the old or the new value of its own setting.
    SerialBinding& b = Binding();
    b.readErrorHoldMs = readErrorHoldMs;
    b.acceptPauseMs = acceptPauseMs;
    b.acceptRetryMs = acceptRetryMs;
}

bool CDeviceSerial::IsLibraryBound()
{
    return Binding().bound.load();
}

bool CDeviceSerial::LoadSerial()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::LoadSerial");
    SerialBinding& b = Binding();
    std::lock_guard lock(b.lock);
    // Looked at under the lock, so of two threads that arrive together one binds and the other
    // finds the work done. Each device still copies the version into its own auxiliary value.
    if (b.bound) {
        KVN_LOG(LOG_STATE, "KvSerial.DLL already loaded");
        m_nAuxiliary = b.version;
        return true;
    }
    // Reads the fields directly because GetLibraryFolder takes the same mutex, which is not
    // recursive and is already held here.
    const std::string folder = b.folderSet ? b.folder : kvn::ProgramFolder();
    // A library left open by an earlier attempt that lacked some entries is used again instead of
    // being opened twice.
    if (!b.library.IsOpen() && !b.library.Open(folder + "/libkvserial.so")) {
        KVN_LOG(LOG_ERROR, "Cannot load KvSerial.Dll");
        KVN_LOG(LOG_STATE, "%s", b.library.Error().c_str());
        return false;
    }
    // Resolved into a local table first, so the shared one stays empty unless every entry is
    // found.
    SerialEntries fn;
    // The version is resolved and logged ahead of the rest, so that when other entries turn out to
    // be missing the log already shows which library was found.
    if (!Resolve(b.library, "CommVersion", fn.CommVersion)) {
        KVN_LOG(LOG_ERROR, "Cannot resolve KvSerial function CommVersion(). rc: %d", KV_DEVICE_SYSTEM_ERROR);
        b.library.Close();
        return false;
    }
    b.version = fn.CommVersion();
    m_nAuxiliary = b.version;
    KVN_LOG(LOG_INFO, "KvSerial.dll version %d loaded", b.version);
    kvn::SharedLibrary& l = b.library;
    // The single & is deliberate: unlike && it does not stop at the first false, so each entry is
    // looked up and each slot assigned whatever the others gave. An entry added to the table needs
    // its line here too, or its slot stays null while the binding counts as good.
    const bool all = Resolve(l, "CommOpen", fn.CommOpen) & Resolve(l, "CommInit", fn.CommInit) &
                     Resolve(l, "CommClose", fn.CommClose) & Resolve(l, "CommSetBaud", fn.CommSetBaud) &
                     Resolve(l, "CommSetLineC", fn.CommSetLineC) & Resolve(l, "CommPutStr", fn.CommPutStr) &
                     Resolve(l, "CommGetStr", fn.CommGetStr) & Resolve(l, "CommConnected", fn.CommConnected) &
                     Resolve(l, "CancelBlocking", fn.CancelBlocking) &
                     Resolve(l, "WaitForConnection", fn.WaitForConnection) &
                     Resolve(l, "CommGetRexxStr", fn.CommGetRexxStr) &
                     Resolve(l, "CommGetInputBytes", fn.CommGetInputBytes) &
                     Resolve(l, "CommControl", fn.CommControl) & Resolve(l, "CommStatus", fn.CommStatus) &
                     Resolve(l, "CommBreak", fn.CommBreak) & Resolve(l, "CommGetOutputBytes", fn.CommGetOutputBytes) &
                     Resolve(l, "CommGetBaud", fn.CommGetBaud) & Resolve(l, "CommGetBits", fn.CommGetBits) &
                     Resolve(l, "CommGetStopBits", fn.CommGetStopBits) &
                     Resolve(l, "CommGetParity", fn.CommGetParity) & Resolve(l, "CommGetStatus", fn.CommGetStatus) &
                     Resolve(l, "CommJournalStart", fn.CommJournalStart) &
                     Resolve(l, "CommJournalStop", fn.CommJournalStop) & Resolve(l, "ModemCall", fn.ModemCall) &
                     Resolve(l, "ModemDisconnect", fn.ModemDisconnect) & Resolve(l, "ModemStatus", fn.ModemStatus) &
                     Resolve(l, "ModemAnswer", fn.ModemAnswer) & Resolve(l, "StartJournal", fn.StartJournal) &
                     Resolve(l, "StopJournal", fn.StopJournal) & Resolve(l, "SerialSetLog", fn.SerialSetLog) &
                     Resolve(l, "SerialSetProfile", fn.SerialSetProfile);
    // The bound flag stays false and no failure is remembered, so the next LoadSerial, from Init
    // or from a script wrapper, tries again.
    if (!all) {
        KVN_LOG(LOG_ERROR, "Not all KvSerial entry points resolved. Serial load failure");
        return false;
    }
    KVN_LOG(LOG_INFO, "All KvSerial entry points resolved");
    // Base directory, log and profile are handed over before the flag goes up, so no other thread
    // can reach the library through this table until it has them. This happens once per process; a
    // later change of s_pLogFile or s_pProfile is not passed on from here.
    fn.CommInit(CKvnOs::GetBaseDirectory().c_str());
    fn.SerialSetLog(s_pLogFile);
    fn.SerialSetProfile(s_pProfile);
    // The table must be complete before the flag is stored. In the opposite order a thread could
    // see the flag true and call through a null pointer.
    b.fn = fn;
    b.bound = true;
    return true;
}

bool CDeviceSerial::Init()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::Init");
    const bool good = LoadSerial();
    KVN_LOG(LOG_STATE, "KvSerial.dll bGoodLoad: %d", good ? 1 : 0);
    return good;
}

bool CDeviceSerial::Open(int port)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::Open");
    KVN_LOG(LOG_STATE, "Attempting open on port: %d", port);
    // Refused before anything is changed, so a handle already held survives. Open() on a device
    // that was never opened ends here as well, since m_nPort starts at -1.
    if (port <= 0) {
        KVN_LOG(LOG_STATE, "Invalid port number: %d", port);
        m_nLastError = kvn::kErrInvalidParameter;
        return false;
    }
    if (!IsLibraryBound()) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        KVN_LOG(LOG_ERROR, "Port open failure. LastError: %d", m_nLastError.load());
        return false;
    }
    // Cleared so that a failure the library reports without setting errno is not explained by an
    // old value from some earlier call.
    errno = 0;
    const int handle = Fn().CommOpen(port, DIRECT_CONNECT);
    if (handle <= 0) {
        m_nHandle = -1;
        m_nLastError = LastSystemError();
        KVN_LOG(LOG_ERROR, "Port open failure. LastError: %d", m_nLastError.load());
        return false;
    }
    // Signs of the previous call are wiped before the new handle is published. Were the cancel
    // flag left set, the first Read would return at once; were the disconnect event left set,
    // WaitForDisconnect would report the end of a call that has only begun.
    m_evDisconnect.reset();
    m_evCancel.reset();
    m_bCancel = false;
    m_bClosedUnder = false;
    // Remembered only after success: if port 7 opened and a later Open(33) failed, Open() without
    // a port still tries 7.
    m_nPort = port;
    m_nHandle = handle;
    KVN_LOG(LOG_TRACE, "Port: %d successfully opened. m_nHandle: %d", port, handle);
    return true;
}

bool CDeviceSerial::Open()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::Open");
    KVN_LOG(LOG_STATE, "Reopening m_nPort: %d", m_nPort.load());
    return Open(m_nPort.load());
}

bool CDeviceSerial::SetConfig(int baudRate, char dataBits, char stopBits, char parity)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::SetConfig");
    // Kept even when the library is not bound, so the members show what was asked for, not what
    // the line accepted.
    m_nBaudRate = baudRate;
    m_chDataBits = dataBits;
    m_chStopBits = stopBits;
    m_chParity = parity;
    if (!IsLibraryBound())
        return true;
    const int handle = m_nHandle.load();
    const int rc = Fn().CommSetBaud(handle, baudRate);
    if (rc == -1)
        KVN_LOG(LOG_STATE, "Error from SetConfig(CommSetBaud) %d", errno);
    else
        KVN_LOG(LOG_STATE, "Baud Setting from SetConfig(CommSetBaud) %d", rc);
    const int line = Fn().CommSetLineC(handle, dataBits, stopBits, parity);
    KVN_LOG(LOG_STATE, "Return from SetConfig(CommSetLine) %d", line);
    return true;
}

bool CDeviceSerial::Close()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::Close");
    // The exchange hands the handle to one caller only. When two threads close together, the
    // second gets -1 and returns false, so the library is not asked twice to close the same port,
    // which might by then belong to another holder.
    const int handle = m_nHandle.exchange(-1);
    if (handle <= 0) {
        KVN_LOG(LOG_STATE, "Port not open: %d", m_nPort.load());
        return false;
    }
    if (!IsLibraryBound())
        return false;
    // Sets DTR and RTS to 0, in the argument order KvnCommCtrl shows. It comes before CommClose
    // because it needs the port still open.
    Fn().CommControl(handle, 0, 0);
    const int rc = Fn().CommClose(handle);
    if (m_bJournalOn) {
        Fn().StopJournal(handle);
        m_bJournalOn = false;
    }
    if (rc < 0) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return false;
    }
    return true;
}

size_t CDeviceSerial::Read(void* buffer, size_t count)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::Read");
    // Cleared on entry so that after a return of 0 the code belongs to this read. Callers need it
    // to tell an idle line (KV_DEVICE_NO_DATA) from a lost one.
    m_nLastError = 0;
    const int handle = m_nHandle.load();
    if (handle <= 0 || !IsLibraryBound()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return 0;
    }
    if (m_bCancel) {
        // A stop that came before the read began.
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        SignalDisconnect();
        return 0;
    }
    // The library takes an int length, so a larger count is cut instead of wrapping to a negative
    // number: 3,000,000,000 becomes 2,147,483,647 where int has 32 bits. The return value tells
    // how much really arrived.
    const int length = count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    const int rc = Fn().CommGetStr(handle, static_cast<char*>(buffer), length);
    KVN_LOG(LOG_STATE, "GetStr returned. rc: %d", rc);
    if (rc > 0) {
        // Only the count: on a client line these bytes are logons and keys.
        KVN_LOG(LOG_STATE, "Read %d bytes of data", rc);
        return static_cast<size_t>(rc);
    }
    switch (rc) {
    // No data is not the end of a call: the disconnect event stays unset and the caller may simply
    // read again.
    case 0:
        m_nLastError = KV_DEVICE_NO_DATA;
        KVN_LOG(LOG_TRACE, "CDeviceSerial Read received 0 bytes");
        return 0;
    case KVSERIAL_LINE_CHANGED:
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        KVN_LOG(LOG_STATE, "Connection closed, connection terminated.");
        SignalDisconnect();
        return 0;
    case KVSERIAL_CANCELLED:
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        KVN_LOG(LOG_ERROR, "Blocking cancelled, connection terminated.");
        // A blocked read can also be released by CancelIOBlocking or by another holder's close,
        // neither of which sets the flag. Only a real stop of the device may wake
        // WaitForDisconnect.
        if (m_bCancel)
            SignalDisconnect();
        return 0;
    // The exchange succeeds only if the device still holds the handle this read used. If Close or
    // a new Open on another thread has already replaced it, that newer value is kept and
    // m_bClosedUnder stays as it was. The copy named open is needed because a failed exchange
    // overwrites its expected value.
    case KVSERIAL_BAD_REQUEST:
        // Another holder (a script's KVN_COMCLOSE) closed the port: the
        // device lets go of it rather than read a closed port for ever.
        if (int open = handle; m_nHandle.compare_exchange_strong(open, -1)) {
            m_bClosedUnder = true;
            KVN_LOG(LOG_ERROR, "Port: %d was closed by another holder", handle);
        }
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        SignalDisconnect();
        return 0;
    // The error code is stored before the pause, so it is already visible while Read is held. The
    // disconnect event is not set: an unknown failure does not by itself end the call.
    default:
        KVN_LOG(LOG_STATE, "KV_DEVICE_SYSTEM_ERROR detected");
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        // A failing line must not make its reader spin.
        Pause(Binding().readErrorHoldMs.load());
        return 0;
    }
}

size_t CDeviceSerial::Write(const void* buffer, size_t count)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::Write");
    const int handle = m_nHandle.load();
    if (handle <= 0 || !IsLibraryBound()) {
        m_nLastError = KV_DEVICE_CONNECTION_CLOSED;
        return 0;
    }
    const int length = count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    const int rc = Fn().CommPutStr(handle, static_cast<const char*>(buffer), length);
    if (rc < 0) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        return 0;
    }
    // Nothing written of a non-empty buffer counts as an error, while a request for 0 bytes may
    // answer 0 without one. Success leaves m_nLastError as it was, so judge a write by the
    // returned count first.
    if (rc == 0 && count > 0)
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
    return static_cast<size_t>(rc);
}

bool CDeviceSerial::CancelBlocking()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::CancelBlocking");
    // The flag is raised before the blocked call is released, because the woken Read looks at it
    // to decide whether to signal the disconnect. The event ends a pause under way. The disconnect
    // event is not set here: with no read running, a thread in WaitForDisconnect needs
    // SignalDisconnect as well.
    m_bCancel = true;
    m_evCancel.set();
    return CancelIOBlocking();
}

bool CDeviceSerial::CancelIOBlocking()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::CancelIOBlocking");
    const int handle = m_nHandle.load();
    // With no port open there is nothing to release, and that counts as success.
    if (!IsLibraryBound() || handle <= 0)
        return true;
    const int rc = Fn().CancelBlocking(handle);
    if (rc != 0) {
        m_nLastError = KV_DEVICE_SYSTEM_ERROR;
        KVN_LOG(LOG_ERROR, "CancelBlocking failed, rc: %d", rc);
        return false;
    }
    return true;
}

bool CDeviceSerial::SignalDisconnect()
{
    m_evDisconnect.set();
    return true;
}

CDeviceSerial* CDeviceSerial::Accept()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::Accept");
    bool failedWait = false;
    // Loops until a caller arrives or a cancel comes. A device without a library or an open port
    // is treated like a failed wait: it pauses and tries again, picking up a handle opened
    // meanwhile because the handle is loaded anew each round.
    while (!m_bCancel) {
        const int handle = m_nHandle.load();
        if (IsLibraryBound() && handle > 0 && Fn().WaitForConnection(handle) != 0) {
            KVN_LOG(LOG_ERROR, "Connection accepted on port: %d", m_nPort.load());
            Pause(Binding().acceptPauseMs.load());
            // Returns the device itself without adding a reference; a caller that shares it with
            // another owner must call AddRef.
            return this;
        }
        // A cancel also makes the wait return 0, so the flag is tested again before the result is
        // logged as a failure and retried.
        if (m_bCancel)
            break;
        KVN_LOG(LOG_ERROR, "Wait for connection failed, will retry in one second...");
        failedWait = true;
        Pause(Binding().acceptRetryMs.load());
    }
    m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
    KVN_LOG(LOG_ERROR, failedWait ? "Blocking cancelled, connection terminated!"
                                  : "Blocking cancelled, connection terminated.");
    return nullptr;
}

bool CDeviceSerial::WaitForDisconnect()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::WaitForDisconnect");
    // Has no time limit and does not watch the line itself. It relies on a Read on another thread,
    // or on a direct SignalDisconnect, to set the event.
    m_evDisconnect.wait();
    if (m_bCancel) {
        KVN_LOG(LOG_ERROR, "CancelBlocking, connection terminated.");
        m_nLastError = KV_DEVICE_CANCEL_BLOCKING;
        return false;
    }
    KVN_LOG(LOG_STATE, "Disconnection due to closed connection");
    // Reset only on this path, so the next call waits for a new disconnect. After a cancel the
    // event stays set and further waits return false at once, until Open clears it.
    m_evDisconnect.reset();
    return true;
}

bool CDeviceSerial::CheckConnectionStatus()
{
    const int handle = m_nHandle.load();
    return IsLibraryBound() && handle > 0 && Fn().CommConnected(handle) != 0;
}

bool CDeviceSerial::StartJournal()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::StartJournal");
    // Repeating a start is harmless: the library is asked only when the journal is off, and the
    // flag changes only after it answers 0.
    if (m_bJournalOn)
        return true;
    if (!IsLibraryBound() || Fn().StartJournal(m_nHandle.load()) != 0) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    m_bJournalOn = true;
    return true;
}

bool CDeviceSerial::StopJournal()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::StopJournal");
    if (!m_bJournalOn)
        return true;
    if (!IsLibraryBound() || Fn().StopJournal(m_nHandle.load()) != 0) {
        m_nLastError = KV_DEVICE_INVALID_PARAMETER;
        return false;
    }
    m_bJournalOn = false;
    return true;
}

int CDeviceSerial::AddRef()
{
    std::lock_guard lock(m_lock);
    // The count starts at 1 for the creator, so the first AddRef answers 2.
    return ++m_nRefCount;
}

int CDeviceSerial::Release()
{
    int count = 0;
    {
        std::lock_guard lock(m_lock);
        // The result is copied inside the inner block so that the lock is released before the
        // delete: the mutex is a member and must not be destroyed while held. Only a device made
        // with new may be released down to 0.
        count = --m_nRefCount;
    }
    if (count == 0)
        delete this;
    return count;
}

char CDeviceSerial::ParityLetter(int parityCode)
{
    switch (parityCode) {
    case 2:
        return 'E';
    case 3:
        return 'O';
    case 4:
        return 'M';
    case 5:
        return 'S';
    default:
        return 'N';
    }
}

void CDeviceSerial::Pause(uint32_t milliseconds)
{
    // CancelBlocking leaves the event set, so every later pause also ends at once until Open
    // resets it. CancelIOBlocking does not shorten a pause.
    m_evCancel.wait(milliseconds);
}

// ---- REXX wrappers: the library's answer unchanged, -99 without it ----

#define KVN_SERIAL_WRAP(entry, ...)                     \
    do {                                                \
        if (!LoadSerial() || !Fn().entry)               \
            return kLibraryMissing;                     \
        return Fn().entry(__VA_ARGS__);                 \
    } while (0)

// These wrappers work on the port number they are given and ignore m_nHandle, so a port opened by
// KvnCommOpen is not closed by Close or the destructor. Each tries to bind the library first, so
// Init is not required.
int CDeviceSerial::KvnCommBreak(int port) { KVN_SERIAL_WRAP(CommBreak, port); }
// Closes the port even if another device is using it; that device's read then meets
// KVSERIAL_BAD_REQUEST and lets go of its handle.
int CDeviceSerial::KvnCommClose(int port) { KVN_SERIAL_WRAP(CommClose, port); }
int CDeviceSerial::KvnCommCtrl(int port, int dtr, int rts) { KVN_SERIAL_WRAP(CommControl, port, dtr, rts); }
int CDeviceSerial::KvnCommGetBaud(int port) { KVN_SERIAL_WRAP(CommGetBaud, port); }
int CDeviceSerial::KvnCommGetBits(int port) { KVN_SERIAL_WRAP(CommGetBits, port); }
int CDeviceSerial::KvnCommGetParity(int port) { KVN_SERIAL_WRAP(CommGetParity, port); }
int CDeviceSerial::KvnCommGetStopBits(int port) { KVN_SERIAL_WRAP(CommGetStopBits, port); }
// Goes to CommGetRexxStr, a different entry from the CommGetStr that Read uses.
int CDeviceSerial::KvnCommGetStr(int port, char* buffer, int size) { KVN_SERIAL_WRAP(CommGetRexxStr, port, buffer, size); }
int CDeviceSerial::KvnCommInputBytes(int port) { KVN_SERIAL_WRAP(CommGetInputBytes, port); }
int CDeviceSerial::KvnCommOpen(int port) { KVN_SERIAL_WRAP(CommOpen, port, DIRECT_CONNECT); }
int CDeviceSerial::KvnCommOutputBytes(int port) { KVN_SERIAL_WRAP(CommGetOutputBytes, port); }
int CDeviceSerial::KvnCommSetLineC(int port, char bits, char stop, char parity)
{
    KVN_SERIAL_WRAP(CommSetLineC, port, bits, stop, parity);
}
// Answers from CommGetStatus, not from the similarly named CommStatus.
int CDeviceSerial::KvnCommStatus(int port) { KVN_SERIAL_WRAP(CommGetStatus, port); }
int CDeviceSerial::KvnCommJournalStart(int port, const char* type, char mode, const char* file, const char* stop1,
                                       const char* stop2)
{
    KVN_SERIAL_WRAP(CommJournalStart, port, type, mode, file, stop1, stop2);
}
int CDeviceSerial::KvnCommJournalStop(int port) { KVN_SERIAL_WRAP(CommJournalStop, port); }
int CDeviceSerial::KvnModemAnswer(int port, int timeoutMs)
{
    if (!LoadSerial() || !Fn().ModemAnswer)
        return kLibraryMissing;
    // Published before the blocking call so that CancelModemWait on another thread can find the
    // port, and set back to 0 afterwards. There is a single slot, so a device can track one modem
    // wait at a time.
    m_nModemWaitPort = port;
    const int rc = Fn().ModemAnswer(port, timeoutMs);
    m_nModemWaitPort = 0;
    return rc;
}
int CDeviceSerial::KvnModemCall(int port, const char* number, int timeoutMs)
{
    if (!LoadSerial() || !Fn().ModemCall)
        return kLibraryMissing;
    m_nModemWaitPort = port;
    const int rc = Fn().ModemCall(port, number, timeoutMs);
    m_nModemWaitPort = 0;
    return rc;
}
void CDeviceSerial::CancelModemWait()
{
    // Loaded once so that the test and the call use the same port even if the wait ends in
    // between. The device's own cancel flag is not touched, so its later reads and waits carry on
    // as usual.
    const int port = m_nModemWaitPort.load();
    if (port > 0 && IsLibraryBound())
        Fn().CancelBlocking(port);
}
int CDeviceSerial::KvnModemDisconnect(int port) { KVN_SERIAL_WRAP(ModemDisconnect, port); }
int CDeviceSerial::KvnModemStatus(int port) { KVN_SERIAL_WRAP(ModemStatus, port); }

int CDeviceSerial::KvnCommPutStr(int port, const char* buffer, int size)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::KvnCommPutStr");
    if (!LoadSerial())
        return kLibraryMissing;
    KVN_LOG(LOG_STATE, "KvnCommPutStr bytes to write %d", size);
    const int written = Fn().CommPutStr(port, buffer, size);
    KVN_LOG(LOG_STATE, "KvnCommPutStr bytes written %d", written);
    return written;
}

int CDeviceSerial::KvnCommSetBaud(int port, int baudRate)
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CDeviceSerial::KvnCommSetBaud");
    if (!LoadSerial())
        return kLibraryMissing;
    const int rc = Fn().CommSetBaud(port, baudRate);
    // The one wrapper that alters an answer: the library's -1 becomes 0 for the script, and the
    // errno behind it goes to the log.
    if (rc == -1) {
        KVN_LOG(LOG_STATE, "Error from KvnCommSetBaud %d", errno);
        return 0;
    }
    KVN_LOG(LOG_STATE, "Return from KvnCommSetBaud %d", rc);
    return rc;
}
