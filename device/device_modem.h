#pragma once
// CDeviceModem: the device over a data-modem line of the telephony layer,
// reached through the modem library kvmodem (libkvmodem.so, bound by the
// name "KvModem.DLL" from the library folder the first time Init runs).
//
// This part holds what every modem device of the process shares: the
// telephony start-up (Init, Shutdown, LoadModemDLL) on the dedicated
// CModemInitThread, the modem device list, the line callback that routes
// each telephony event to the device it concerns, and the device fields that
// callback reads and writes. Catalogue messages leave through the reporter
// the program installs (SetMessageReporter), so the device library stays
// below the server.
//
// Locking: the device list lock (s_listLock) guards the list, every
// device's line handle, call handle and request identifier, and the reply
// event; the callback holds it while it changes a device's call state and
// sets its events, and Close takes the device off the list under it, so a
// callback never reaches a device that is being destroyed. The call state
// and disconnect mode are atomic so the owner may read them without it.
#include "device/device_dialback.h"
#include "modem/kvmodem.h"
#include "platform/event.h"
#include "platform/wakeup.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CModemInitThread;

// Call states of a modem device.
enum : int {
    MODEM_STATE_NONE = 0,
    MODEM_STATE_DIALTONE = 2,
    MODEM_STATE_DIALING = 3,
    MODEM_STATE_PROCEEDING = 4,
    MODEM_STATE_CONNECTED = 5,
    MODEM_STATE_UNKNOWN = 6,
    MODEM_STATE_RINGBACK = 7,
    MODEM_STATE_BUSY = 8,
    MODEM_STATE_IDLE = 9,
    MODEM_STATE_SPECIALINFO = 10,
    MODEM_STATE_DISCONNECTED = 11,
    MODEM_STATE_LISTENING = 12,
    MODEM_STATE_OFFERING = 13,
    MODEM_STATE_ACCEPTED = 14,
    MODEM_STATE_MAKECALL_PENDING = 40,
};

// How the device library raises a catalogue message: kvserver installs its
// LogServerMessageEx and LogClientMessageEx, kvclient its own. Without a
// reporter the messages are only logged.
struct ModemMessageReporter {
    void (*serverMessage)(uint32_t number, const char* parameter) = nullptr;
    void (*clientMessage)(uint32_t number, const char* parameter) = nullptr;
};

// Every entry of the modem library, bound at load.
struct ModemEntries {
    PfnModemVersion ModemVersion = nullptr;
    PfnModemGetModemList ModemGetModemList = nullptr;
    PfnModemLineInitialize ModemLineInitialize = nullptr;
    PfnModemShutdown ModemShutdown = nullptr;
    PfnModemVerifyUsableLine ModemVerifyUsableLine = nullptr;
    PfnModemLineGetDevCaps ModemLineGetDevCaps = nullptr;
    PfnModemLineGetAddressCaps ModemLineGetAddressCaps = nullptr;
    PfnModemFreeBuffer ModemFreeBuffer = nullptr;
    PfnModemCreateCallParams ModemCreateCallParams = nullptr;
    PfnModemStartComm ModemStartComm = nullptr;
    PfnModemHandleCommEvent ModemHandleCommEvent = nullptr;
    PfnModemSetupCommEvent ModemSetupCommEvent = nullptr;
    PfnModemHangupCall ModemHangupCall = nullptr;
    PfnModemLineOpen ModemLineOpen = nullptr;
    PfnModemLineMakeCall ModemLineMakeCall = nullptr;
    PfnModemLineAnswer ModemLineAnswer = nullptr;
    PfnModemLineGetCallID ModemLineGetCallID = nullptr;
    PfnModemLineGetCallInfo ModemLineGetCallInfo = nullptr;
    PfnModemSetLog ModemSetLog = nullptr;
    PfnModemLineGetCallStatus ModemLineGetCallStatus = nullptr;
    PfnModemLineDrop ModemLineDrop = nullptr;
    PfnModemGetComPortNumberFromRegistry ModemGetComPortNumberFromRegistry = nullptr;
};

// The link-check text both ends of a modem call exchange before the
// connection is handed to its user: the same six bytes in the server and
// the client, in every build.
inline constexpr char kModemLinkCheckText[6] = {'<', 'K', 'v', 'N', 'L', '>'};
inline constexpr size_t kModemLinkCheckSize = sizeof kModemLinkCheckText;

// The matcher over single-byte reads of the link check: a 6-byte window, the
// position in it, the matching flag and the count of starts.
class CModemLinkMatcher {
public:
    enum class Result { More, Matched, Failed, TooManyStarts };
    // The most starts (sightings of the text's first byte) one check allows.
    static constexpr int kMaxStarts = 6;

    // Takes one received byte; More until six positions have been read since
    // the last start (or the beginning).
    Result Feed(uint8_t byte);
    bool IsMatching() const { return m_bMatching; }
    int Position() const { return m_nPosition; }
    int Starts() const { return m_nStarts; }
    const uint8_t* Window() const { return m_window; }
    // The outcome line: the wanted text, the window as characters and in
    // hexadecimal, OK or ERROR.
    std::string OutcomeLine(bool ok) const;

private:
    uint8_t m_window[kModemLinkCheckSize] = {};
    int m_nPosition = 0;
    bool m_bMatching = false;
    int m_nStarts = 0;
};

// The device's waits and pauses, in milliseconds; tests shorten them.
struct ModemDelays {
    uint32_t linkCheckPauseMs = 5000; // the answering side's pause before its text
    uint32_t openRetryMs = 3000;      // before the second answer-mode line open
    uint32_t connectWaitMs = 120000;  // Connect's wait for progress
    uint32_t replyStepMs = 2000;      // WaitForReply's steps
    uint32_t replyBoundMs = 30000;    // WaitForReply's overall bound
};

class CDeviceModem : public CDialBackDevice {
public:
    CDeviceModem();
    ~CDeviceModem() override;

    // ---- the telephony start-up, once per process ----

    // Binds the library, hands it the program's present log and initialises
    // the lines on the CModemInitThread; true when done or already done
    // (also when the lines refused: the number of devices is then -1).
    bool Init() override;
    // Tells the CModemInitThread to end, shuts the lines down and takes the
    // log back from the library; the answer of ModemShutdown (true when
    // nothing was initialised).
    static bool Shutdown();
    // Binds the library; true when bound.
    bool LoadModemDLL();
    // The names of the data-modem lines, each "name\0digits\0" (free with
    // FreeModemList); null when the lines are not initialised.
    static char** GetModemList();
    static void FreeModemList(char** list);

    // Where the library is loaded from; kvn::ProgramFolder() unless set.
    static void SetLibraryFolder(const std::string& folder);
    static void SetMessageReporter(const ModemMessageReporter& reporter);
    static bool IsInitialized() { return s_bInitialized.load(); }
    // Whether the modem library's entries are bound.
    static bool IsLibraryBound();
    // Number of telephony line devices: 0 before the start-up, -1 when the
    // lines refused to initialise.
    static int GetDeviceCount() { return s_nDevices.load(); }
    // The bound entries (valid once LoadModemDLL succeeded).
    static const ModemEntries& Fn();

    // ---- the line callback and its routing ----

    static void lineCallbackFunc(uint32_t hDevice, uint32_t dwMessage, uintptr_t dwInstance, uintptr_t dwParam1,
                                 uintptr_t dwParam2, uintptr_t dwParam3);
    // The first listed device whose call handle, request identifier or line
    // handle matches, looked up under the list lock; none without a match.
    // The pointer is only safe while the caller keeps the device alive.
    static CDeviceModem* GetCallDevice(HCALL hCall);
    static CDeviceModem* GetRequestDevice(int32_t requestId);
    static CDeviceModem* GetLineDevice(HLINE hLine);
    // Applies the call-state table; the caller holds the list lock.
    void HandleLineCallState(HCALL hCall, uint32_t dwMessage, uintptr_t dwInstance, uint32_t callState,
                             uintptr_t dwParam2, uintptr_t dwParam3);
    // The thread the callbacks run on (0 when none).
    static kvn::ThreadId GetInitThreadId();

    // The list of the devices telephony events are routed to: Open (answer
    // mode) and Connect add, Close removes.
    void AddToDeviceList();
    void RemoveFromDeviceList();
    static size_t GetDeviceListSize();
    static std::mutex& ListLock() { return s_listLock; }

    // ---- the device ----

    static void SetDelays(const ModemDelays& delays);
    static ModemDelays GetDelays();

    // Mode 1 answers, 2 dials; a null name keeps the one set. False without
    // telephony devices, with another mode, without a name, or in mode 2
    // without a number.
    bool SetConfig(const char* modemName, int mode, const char* number) override;
    // Opens the line of the named modem; in answer mode the device listens.
    bool Open() override;
    // Dials the number (mode 2) and runs the link check as the calling side;
    // true when the link is up.
    bool Connect() override;
    // Waits for an answered call (mode 1) and runs the link check as the
    // answering side: the device itself, also when the check failed (the
    // foreign-connection flag is then set); none otherwise.
    CDeviceModem* AcceptCall(uint32_t timeoutMs = kvn::kWaitForever);
    // True when a call was answered and passed the link check.
    bool Accept(uint32_t timeoutMs) override;
    // Ends the I/O in progress, drops the call, hangs up, closes the line.
    bool Close() override;
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    // Sets the cancel flag and the cancel event.
    bool CancelBlocking() override;
    bool WaitForDisconnect() override;
    // Close's wait for the answer to its drop, in steps, up to the bound.
    bool WaitForReply();
    bool HangupCall();
    bool DialBackInProgress(bool inProgress) override;
    bool IsDialBackInProgress() const override { return m_bDialBackInProgress.load(); }
    bool WaitForDialBackCompletion() override;
    // The foreign-connection flag: read and cleared.
    bool TakeForeignConnection() { return m_bForeignConnection.exchange(false); }
    bool IsForeignConnection() const { return m_bForeignConnection.load(); }
    // The system closed the line (LINE_CLOSE) since the last Open: the modem
    // is dead until it is switched off and on.
    bool WasLineClosed() const { return m_bLineClosed.load(); }

    // How many dial-backs have begun on the device (the listener tells a
    // call's end from a dial-back's hang-up by it).
    uint32_t GetDialBackCount() const { return m_nDialBacks.load(); }

    // The hand-over of an answered call to its connection handler: the
    // listener begins it before it posts the device and waits until the
    // handler holds the device (or the manager gave up on it, or a cancel),
    // so no handler of an old call ever acts on a newer one.
    void BeginHandOver() { m_evHandedOver.reset(); }
    void EndHandOver() { m_evHandedOver.set(); }
    bool WaitHandOver();

    // The reference count (1 at construction); the count's 1->2 enters the
    // connection lock, 2->1 leaves it. Release deletes the device at 0.
    int AddRef();
    int Release();

    const std::string& GetPhoneNumber() const { return m_strNumber; }
    int GetComDescriptor() const { return m_nComFd.load(); }

    // Sets the disconnect event and wakes a blocked reader or writer.
    void SignalDisconnect();
    // Sets the cancel event and wakes a blocked reader or writer (a line
    // closed by the system); the cancel flag is CancelBlocking's.
    void SignalCancel();

    // Fields the callback reads and writes. Call state and disconnect mode:
    // atomic, written by the owner and the callback. Handles and the request
    // identifier: under the list lock.
    int GetCallState() const { return m_nCallState.load(); }
    void SetCallState(int state) { m_nCallState.store(state); }
    int GetDisconnectMode() const { return m_nDisconnectMode.load(); }
    HLINE m_hLine = 0;
    HCALL m_hCall = 0;
    int32_t m_nRequestId = 0;
    int m_nMode = DEVICE_MODE_UNSET; // 1 answer, 2 dial
    std::string m_strModemName;
    // Manual-reset events that live as long as the device.
    kvn::Event m_evProgress{true, false};
    kvn::Event m_evDisconnect{true, false};
    kvn::Event m_evCancel{true, false};
    std::atomic<bool> m_bCancel{false};
    // Exists only while Close waits for its drop's answer (list lock).
    std::unique_ptr<kvn::Event> m_pevReply;

private:
    friend class CModemInitThread;
    // The link check on a connected call: the calling side matches first,
    // the answering side pauses and writes first.
    bool LinkCheckCalling();
    bool LinkCheckAnswering();
    bool SendLinkCheckText(bool calling);
    // The call's data channel from the layer; -1 when none.
    int TakeCallDescriptor();
    void CloseComDescriptor();
    // Holds an I/O call for Close to wait for; false when the device closes.
    bool EnterIo();
    void LeaveIo();
    void FailOpen();
    void EnterConnectionLock();
    void LeaveConnectionLock();
    // Look-ups with the list lock held.
    static CDeviceModem* FindCallDeviceLocked(HCALL hCall);
    static CDeviceModem* FindRequestDeviceLocked(int32_t requestId);
    static CDeviceModem* FindLineDeviceLocked(HLINE hLine);
    static void OnLineCallState(uint32_t hDevice, uint32_t dwMessage, uintptr_t dwInstance, uintptr_t dwParam1,
                                uintptr_t dwParam2, uintptr_t dwParam3);
    static void OnLineClose(uint32_t hDevice);
    static void OnLineReply(uintptr_t dwParam1, uintptr_t dwParam2);
    static void ReportServerMessage(uint32_t number, const std::string& parameter);
    static void ReportClientMessage(uint32_t number, const std::string& parameter);

    std::atomic<int> m_nCallState{MODEM_STATE_NONE};
    std::atomic<int> m_nDisconnectMode{0};
    std::atomic<bool> m_bDialBackInProgress{false};
    std::atomic<bool> m_bForeignConnection{false};
    std::atomic<bool> m_bHangupBusy{false};
    std::atomic<bool> m_bLineClosed{false};
    std::atomic<uint32_t> m_nDialBacks{0};
    kvn::Event m_evHandedOver{true, true};
    std::atomic<int> m_nComFd{-1};
    uint32_t m_nDeviceIndex = 0;
    uint32_t m_nApiVersion = 0;
    std::string m_strNumber;
    kvn::Event m_evLineClosed{true, true};
    kvn::Event m_evDialBack{true, false};
    // The wake-ups a blocked Read or Write polls beside the descriptor.
    kvn::Wakeup m_wkCancel;
    kvn::Wakeup m_wkDisconnect;
    kvn::Wakeup m_wkAbort; // Close ends the I/O in progress
    KvModemOverlapped m_ovComm;
    uint32_t m_dwCommMask = 0;
    std::mutex m_writeLock;
    std::mutex m_ioLock;
    std::condition_variable m_ioDone;
    int m_nIoActive = 0;
    bool m_bIoClosing = true;
    std::mutex m_refLock;
    int m_nRefCount = 1;
    // The connection lock: held while a second reference exists; not owned
    // by a thread.
    std::mutex m_connLock;
    std::condition_variable m_connFree;
    bool m_bConnHeld = false;

    static std::mutex s_listLock;
    static std::vector<CDeviceModem*> s_deviceList;
    static std::atomic<int> s_nDevices;
    static std::atomic<bool> s_bInitialized;
};

// The text of a failed telephony request's result (LINE_REPLY), from the
// compiled-in table of the layer's messages; "FormatMessage error=%i" text
// for a result the table does not hold.
std::string LineReplyErrorText(uint32_t result);

// The system's text for an error number, at most 255 characters, or
// "Could not format Message ID: 0x%x".
std::string SystemErrorText(int error);
