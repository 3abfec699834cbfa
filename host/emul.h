#pragma once
// CEmul: one host session of the server. It holds the emulated screen (cells
// of 32 bits: character low, attribute high; the last row is the status row),
// takes the host's bytes from its reader thread and feeds them one at a time
// to its emulator plug-in, and turns every change of the screen into one
// screen update (ACP_OUTPUT_DELTA) shared by every client connection bound to
// it. It carries keys and clicks from clients and scripts to the plug-in,
// wakes its trap scanner and the scripts that wait on it, and keeps its pool
// of update buffers (made when the first client binds, kept until the
// session ends), cleaning it up when a client that stopped reading fills it.
//
// Locks, always taken in this order: input lock, screen lock, emulator lock,
// line lock, device. The screen lock (re-entrant) guards the bound and purge
// lists, the client records, the trap-handler pointer, the wake-ups and the
// building and delivery of updates. The emulator lock is held around every
// plug-in call and around the comparison with the previous image and its
// refresh; it is never held while the session waits for its trap scanner.
// The input lock serialises keys, scan codes and clicks.
//
// Every session kind derives from this class; the life cycle and bindings
// (emul_life.cpp) run on the host manager's thread.
#include "emul2/emul_loader.h"
#include "emul2/emul_session.h"
#include "host/emul_config.h"
#include "host/emul_links.h"
#include "host/input_scheduler.h"
#include "host/line_history.h"
#include "host/send3270.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "server/acp_contracts.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class CAcpBuf;
class CAcpQueueSet;
class CDevice;
class CKvnThread;
class CKvnWorkerThread;
class CTelnetInfo;
class CToHostThread;
struct CKvnThreadClass;

// What every session is given by the host manager that creates it.
struct CEmulContext {
    CEmul2Loader* pLoader = nullptr;
    IEmulRouter* pRouter = nullptr;
    // The clock of the session's to-host thread and its timers (the connect
    // and echo limits); the steady clock when null (tests hold time still).
    kvn::Clock* pClock = nullptr;
};

// Thread states of the two session threads.
enum : int {
    EMUL_THREAD_RUNNING = 4,
    EMUL_THREAD_CREATED = 2,
    EMUL_THREAD_NOT_CREATED = 3,
    EMUL_THREAD_RESUMING = 5,
    EMUL_THREAD_SUSPENDED = 6,
    EMUL_THREAD_SUSPENDING = 7,
};

// Session states.
enum : int {
    EMUL_STATE_ALLOCATED = 1,
    EMUL_STATE_INITIALIZED = 2,
    EMUL_STATE_RUNNING = 3,
    EMUL_STATE_STOPPING = 4,
    EMUL_STATE_STOPPED = 5,
};

// Update-pool cleanup states and reasons.
enum : int {
    EMUL_CLEANUP_STARTED = 1,
    EMUL_CLEANUP_PURGING = 2,
    EMUL_CLEANUP_MOVING_BACK = 3,
    EMUL_CLEANUP_DONE = 4,
    EMUL_CLEANUP_RESET = 5,
    EMUL_CLEANUP_REASON_NONE = 0,
    EMUL_CLEANUP_REASON_QUEUEFULL = 1,
    EMUL_CLEANUP_REASON_REALLOCATION = 2,
};

// NewScreen options.
enum : int {
    EMUL_NEWSCREEN_SPAN = 0,
    EMUL_NEWSCREEN_WHOLE = 1,
    EMUL_NEWSCREEN_WHOLE_ALWAYS = 2, // also while the session is busy
    EMUL_NEWSCREEN_LINE = 4,
};

// Client record states.
enum : int {
    EMUL_CLIENT_SELECTING = 1,
    EMUL_CLIENT_BOUND = 2,
    EMUL_CLIENT_DESELECTING = 3,
};

// Key codes the session sends itself.
enum : int {
    ACP_KEY_CURSOR_UP = 0xE0C6,
    ACP_KEY_CURSOR_DOWN = 0xE0C7,
    CURSOR_LEFT_KEY = 0xE0C8,
    CURSOR_RIGHT_KEY = 0xE0C9,
    ACP_KEY_ENTER = 0xE100,
    ACP_KEY_NEWLINE = 0xE086,
};

// One client connection that is selecting or has selected the session.
struct CEmulClientInfo {
    IEmulClient* pHandler = nullptr;
    uint32_t hAcp = 0;
    uint32_t nOemCP = 0;
    uint32_t nAnsiCP = 0;
    uint32_t nLCID = 0;
    int nState = EMUL_CLIENT_SELECTING;
};

// A client's selection request (ACP_HOSTMGR_SELECTSESSION); the session
// frees it.
struct CEmulSelectRequest {
    IEmulClient* pHandler = nullptr;
    uint32_t hAcp = 0;
    uint32_t nOemCP = 0;
    uint32_t nAnsiCP = 0;
    uint32_t nLCID = 0;
};

// One script bound to the session to read its screen and lines.
struct CRexxSessionInfo {
    IEmulRexxSession* pRexxSession = nullptr;
    const void* pLastLine = nullptr; // read position in the line history
    int nLinesBehind = 0;
    int nWord = 2;
    int64_t tBound = 0;              // seconds
};

class CEmul : public CEmulBase, public ILineSource, public IHllapiKeyboard {
public:
    static constexpr int kMaxCells = 3696;   // 28 rows of 132
    static constexpr int kKeyEchoMax = 2046; // characters of the key echo text
    static constexpr int kWholeRefreshMargin = 200;

    explicit CEmul(const CEmulContext& context);
    ~CEmul() override;

    // ---- Life cycle (emul_life.cpp) ----
    virtual bool Init(const CEmulSessionConfig& config);
    virtual bool Enable(const CKvnThreadClass& writerClass, const CKvnThreadClass& readerClass);
    virtual bool Run();
    virtual bool InitSystem();
    virtual bool InitNotify(uint32_t partId, int result);
    virtual bool Shutdown();
    virtual bool Disable();
    virtual bool Suspend();
    virtual bool ShutSystem();
    virtual bool ShutNotify(uint32_t partId, int result);
    virtual bool Destroy();
    virtual bool ShutSystemFromHostThread();
    bool CheckPendingShutSystem();

    // ---- Input (emul_input.cpp) ----
    virtual int Scancodeput(uint32_t hAcp, uint32_t scanCode);
    // ACP_MESSAGE_TELNETOPERATION from a client, whose user has the handle
    // hUser (0: none known); the session releases the message (a session
    // that is no telnet session only that).
    virtual bool TelnetOperation(CAcpBuf* message, uint32_t hUser);
    // ACP_TOHOST_COMMONTELNETOPERATION: the request is a listed CTelnetInfo;
    // telnet sessions replace it.
    virtual bool CommonTelnetOperation(CTelnetInfo*, int) { return false; }
    // A telnet session's connect (by its number) is over (to-host thread).
    virtual void TelnetConnectDone(uint32_t) {}
    // The to-host thread is ending (on it): what runs on its behalf stops.
    virtual void ToHostThreadEnding() {}
    virtual int Keyput(uint32_t hAcp, int keyCode);
    virtual int MouseClick(uint32_t hAcp, int click);
    // Whether MouseClick takes the click: the plug-in's own clicks, else a
    // click that places the cursor. Any thread (the client's reader asks
    // before it posts).
    bool TakesMouseClick(int click) const;
    // Keys of ACP_INPUT_STRING; the session takes the array.
    virtual int KeyputString(int count, std::unique_ptr<int[]> keyCodes);
    bool DumpBuffer();

    // ---- Bindings (emul_bind.cpp) ----
    virtual bool BindEmulNotify(uint32_t handle, CEmulBinder* binder);
    virtual bool NewScreenRequest();
    virtual bool StopScriptNotify();
    virtual bool DetachRexx();
    virtual bool SendSessionContext(uint32_t hAcp, IEmulClient* handler);
    virtual void GetSessionParms(int& rows, int& cols, int& keypad, int& reserved);
    virtual bool CursorEnabled();
    bool SelectSession(std::unique_ptr<CEmulSelectRequest> request);
    bool BindEmulClient(uint32_t hAcp, IEmulClient* handler);
    virtual bool SendConnectStatus();
    // What the connect status of a telnet or TN3270 session tells; those
    // sessions replace them.
    virtual bool IsHostConnected() const { return false; }
    virtual bool WasDisconnected() const { return false; }
    virtual std::string GetLUName() const { return {}; }
    virtual uint8_t GetEchoSetting() const { return 0; }
    // The host manager's connect once the session has started (telnet and
    // TN3270 sessions with a host name); on the host manager's thread.
    virtual void ConnectAtStart() {}
    bool DeselectSession(uint32_t hAcp, IEmulClient* handler);
    bool DetachEmulClient(IEmulClient* handler);
    const CEmulClientInfo* FindEmulClientInfo(IEmulClient* handler) const;
    uint32_t FindEmulClientInfoHandle(IEmulClient* handler) const;
    bool DeleteEmulClientInfo(IEmulClient* handler);
    bool DetachEmulNotify(uint32_t partId);
    bool BindTrapHandler(IEmulTrapHandler* handler);
    bool DetachTrapHandler();
    bool DetachEmulTrapHandler();
    bool BindRexxSession(IEmulRexxSession* rexxSession);
    bool DetachRexxSession(IEmulRexxSession* rexxSession);
    bool DetachEmulRexxSession();

    // ---- Plug-in binding (emul_plugin_bind.cpp) ----
    virtual int SelectEmulation(int emulType);

    // ---- Screen (emul.cpp) ----
    virtual int ProcessHostData();
    virtual int ReportMemory(int argument);
    bool NewScreen(int options);
    bool NewCsr();
    // Builds an update of cells first..last (the screen lock is held).
    CAcpBuf* AddDelta(uint32_t messageId, int first, int last);
    void NotifyClients(uint32_t messageId, CAcpBuf* message, uint32_t handle);
    bool Cls();
    void MakeStatusLine(int attribute);
    // Copies the character (resp. attribute) words of up to count cells from
    // first on; count becomes the number copied.
    bool GetDisplay(uint16_t* destination, int first, int& count);
    bool GetAttributes(uint16_t* destination, int first, int& count);
    int GetCursorLocation() const { return m_iCursor; }
    std::string GetSessionName() const override { return m_strSessionName; }
    // The trap scanner's signal that it has scanned the current screen.
    void ClearWaitForTrap() { m_evWaitForTrap.set(); }
    // The emulator lock, for a reader of the cells outside the trap
    // lock-step (a new trap's first scan).
    std::recursive_mutex& GetEmulLock() const { return m_emulLock; }
    bool WaitForTrap();

    // ---- Update-pool cleanup ----
    bool EnableQueueCleanup(int reason);
    bool QueuePurgeNotify(IEmulClient* handler);
    bool ReallocateEmulOutQueueSet();

    // ---- Threads (emul_life.cpp) ----
    // Every message of the to-host thread is typed (server/acp_contracts.h).
    virtual bool PostAcpMessageToHost(const AcpTypedMessage<CToHostThread>& message);
    // What typists send the host (keys, scan codes, clicks, key strings,
    // telnet operations) waits here for its taker's turn on the to-host
    // thread (host/input_scheduler.h); it lives on while a client's reader
    // still holds it after the session has gone.
    std::shared_ptr<CInputScheduler> InputScheduler() const { return m_pInput; }
    // Drops what a client connection or script has queued for this session;
    // the keys dropped.
    size_t DropQueuedInput(const void* taker) { return m_pInput->Drop(taker); }
    // Posts (this session, lParam) to the host manager.
    bool PostToHostMgr(uint32_t messageId, intptr_t lParam);
    virtual const CKvnThreadClass& GetFromHostThreadClass();
    virtual const CKvnThreadClass& GetToHostThreadClass();
    // The to-host thread's pause before it reports its start (a session with
    // a host lets the host settle first).
    virtual uint32_t GetStartPauseMs() const;
    void ForgetToHostThread();
    // Posts ACP_TOHOST_SHUTSYSTEM to the to-host thread and forgets it.
    void IssueToHostShutSystem();
    // Whether the to-host thread is held (read under m_threadLock).
    bool HasToHostThread() const;
    // The to-host thread's queue, copied under m_threadLock (null once the
    // thread was given up): timers and posts go through it.
    std::shared_ptr<kvn::MessageQueue> ToHostQueue() const;

    // ---- Telnet timers (run on the to-host thread) ----
    bool Timer(uint32_t timerId);
    bool StartConnectTimer(uint32_t milliseconds);
    bool StartEchoTimer(uint32_t milliseconds);
    void StopTelnetTimers();
    // Telnet sessions answer a pending connect as failed when the connect
    // timer fires; false when there was none.
    virtual bool SendConnectFailedOnTimer() { return false; }
    // The echo timer ran out before the host answered an echo request.
    virtual void EchoTimerExpired() {}

    // Device-write callback target: writes to the session's device.
    virtual void DeviceWrite(const uint8_t* bytes, int length);
    // New-line callback target: stores the current line in the line history.
    virtual void NewLine();

    // ---- Scripts' lines and keystroke strings ----
    // The script's next line (81 units: up to 80 characters and a zero).
    bool GetLine(IEmulRexxSession* rexxSession, std::span<uint16_t> destination);
    // Keystroke strings: only the 3270 adapter and TN3270 sessions take
    // them (through Send3270Common); others log and return 0.
    virtual int Send3270(const std::string& keys);
    int Send3270Common(const std::string& keys);
    int GetLineColumns() const override { return m_nColCount; }
    std::string GetCurrentLine() const override;
    bool IsInputInhibited() const override { return m_bInputInhibited != 0; }
    bool IsAdapterInputInhibited() const override { return m_bAdapterInputInhibited != 0; }

    // ---- State the other components and tests read ----
    int GetSessionState() const { return m_nSessionState; }
    uint32_t GetComponentStateFlags() const { return m_dwComponentStateFlags; }
    int GetClientsRefCnt() const { return m_nClientsRefCnt; }
    int GetRexxSessionsRefCnt() const { return m_nRexxSessionsRefCnt; }
    int GetBoundClients() const;
    int GetClientsInPurge() const;
    bool IsBusy() const { return m_bBusy; }
    bool IsShuttingDown() const { return m_bShutSystem != 0; }
    int GetCleanupState() const { return m_nCleanupState; }
    CAcpQueueSet* GetOutQueueSet() const { return m_pOutQueueSet.get(); }
    const CEmulSessionConfig& GetConfig() const { return m_config; }
    // Whether a connect naming host and port goes where the session is
    // configured to connect (the host name compared without case; a port
    // outside 1..65535 stands for the telnet port, as in a request). Set at
    // Init and not changed afterwards: any thread may ask.
    bool IsConfiguredHost(const std::string& host, uint32_t port) const;
    // The bound trap handler (read under the screen lock, as it is bound).
    IEmulTrapHandler* GetTrapHandler() const;
    void SetDevice(CDevice* device);
    CDevice* GetDevice() const { return m_pHostDevice; }

    // Fields in the order of the data model.
    char m_chEyeCatcher[24] = "CEmul";
    // The life-cycle state, the parts up and the counts of bound clients and
    // scripts: written on the host manager's thread, read by script threads
    // and status readers as well.
    std::atomic<uint32_t> m_dwComponentStateFlags{0};
    uint32_t m_dwExpectedFlags = 0x260;
    int m_nToHostThreadState = EMUL_THREAD_NOT_CREATED;
    int m_nFromHostThreadState = EMUL_THREAD_NOT_CREATED;
    std::atomic<int> m_nSessionState{EMUL_STATE_ALLOCATED};
    // Written by the host manager's thread; read by the session's reader
    // and script threads as well.
    std::atomic<uint8_t> m_bShutSystem{0};
    std::atomic<uint8_t> m_bShutSystemPending{0};
    uint8_t m_bInitSystem = 0;
    uint8_t m_bDumpRequested = 0;
    int m_nSelectSessions = 0;
    int m_nThreadsReported = 0;
    CEmulSessionConfig m_config;
    uint32_t m_nCurrentOemCP = 0;
    uint32_t m_nCurrentAnsiCP = 0;
    uint32_t m_nCurrentLCID = 0;
    int m_iPrevCursor = 0;
    uint8_t m_bCursorEnabled = 1;
    std::atomic<int> m_nClientsRefCnt{0};
    std::atomic<int> m_nRexxSessionsRefCnt{0};
    std::vector<std::unique_ptr<CRexxSessionInfo>> m_listRexxSessionInfo;
    PfnEmulProcess m_pfnProcess = nullptr;
    PfnEmulProcessBlock m_pfnProcessBlock = nullptr; // when the plug-in has it
    PfnEmulKeyput m_pfnKeyput = nullptr;
    PfnEmulMouseClick m_pfnMouseClick = nullptr;
    std::atomic<bool> m_bPluginClicks{false}; // m_pfnMouseClick is set (read by clients' readers)
    PfnEmulSessionByte m_pfnSetBufferCur = nullptr;
    PfnEmulSessionByte m_pfnShowCursorPos = nullptr;
    PfnEmulReport m_pfnReport = nullptr;
    int64_t m_tKeyTime = 0;
    uint32_t m_nConnectTimer = 0;
    kvn::Event m_evConnectTimerStarted{false, false};
    uint32_t m_nEchoTimer = 0;
    kvn::Event m_evEchoTimerStarted{false, false};
    uint8_t m_bAdapterInputInhibited = 0;
    // The update pools to create: element sizes and counts.
    int m_nPools = 3;
    int m_nPoolElemSize[4] = {384, 8064, 14832, 0};
    int m_nPoolElemCount[4] = {100, 100, 100, 0};
    int m_nDeltaCounter = 0;

protected:
    // Plug-in callbacks, handed over through giveFn, giveDevice and the
    // status-row function.
    static void DeviceWriteFn(CEmulBase* session, const uint8_t* bytes, int length);
    static bool ClsFn(CEmulBase* session);
    static void NewLineFn(CEmulBase* session, int reserved1, int reserved2);
    static void MakeStatusLineFn(CEmulBase* session, int attribute);

    // What one process result asks for besides a line end: the error text
    // and a scroll are logged, cursor and redraw marks are set.
    void NoteProcessResult(int flags, bool& redraw, bool& cursor);
    // After the last host byte: a redraw mark publishes the screen, else a
    // cursor mark the cursor; the received bytes are used up.
    void PublishProcessed(bool redraw, bool cursor);
    bool CreateOutQueueSet();
    // Feeds bytes to the plug-in, a block at a time through its block entry
    // when it has one, else one at a time through its process entry: a line
    // end publishes the screen at once (line mode) and forgets earlier marks;
    // redraw and cursor tell what is left to publish.
    void FeedPlugin(const uint8_t* bytes, int length, bool& redraw, bool& cursor);
    // Deletes the reader object once its thread has ended.
    void ReleaseReader();
    // Resizes both cell arrays (new cells 0).
    void SizeScreen(int cells);
    // Acts on a keyput or mouseclick result, after the plug-in call.
    void ActOnKeyResult(int result);
    // The cursor check: an out-of-bounds cursor becomes the previous one;
    // true when the cursor moved since it was last published.
    bool CheckCursor();
    // Under the emulator lock: span of changed cells and previous-image
    // refresh; returns the count (0 when nothing changed).
    int DiffAndRefresh(int options, int& first, int& last);
    void WakeWaiters(bool lineMode);
    void FinishCleanupLocked(std::vector<IEmulClient*>& deselected, bool& resend);
    void AppendKeyEcho(int keyCode);
    void MoveAll(std::vector<IEmulClient*>& from, std::vector<IEmulClient*>& to);
    CEmulClientInfo* FindRecord(IEmulClient* handler) const;
    bool Post(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam);

    CEmulContext m_context;
    mutable std::recursive_mutex m_screenLock;
    std::recursive_mutex m_inputLock;
    mutable std::recursive_mutex m_emulLock;
    mutable std::recursive_mutex m_lineLock;
    CLineHistory m_lineHistory{*this}; // takes its own lock, innermost
    mutable std::mutex m_threadLock; // the to-host thread pointer and queue
    kvn::Event m_evWaitForTrap{true, true};

    uint8_t m_bBusy = 0;
    uint8_t m_bCleanupInProgress = 0;
    int m_nCleanupState = 0;
    int m_nCleanupReason = EMUL_CLEANUP_REASON_NONE;
    int m_nClientsToPurge = 0;
    std::vector<IEmulClient*> m_listBound;
    std::vector<IEmulClient*> m_listPurge;
    std::vector<std::unique_ptr<CEmulClientInfo>> m_listClientInfo;
    IEmulTrapHandler* m_pTrapHandler = nullptr;
    std::unique_ptr<CAcpQueueSet> m_pOutQueueSet;
    CDevice* m_pHostDevice = nullptr; // owned
    // The to-host thread deletes itself when it ends; posts go through its
    // queue, which outlives it. The reader is the session's: it is deleted
    // (and joined) once its end has been reported.
    CKvnThread* m_pToHostThread = nullptr;
    std::shared_ptr<kvn::MessageQueue> m_toHostQueue;
    const std::shared_ptr<CInputScheduler> m_pInput = std::make_shared<CInputScheduler>();
    CKvnWorkerThread* m_pFromHostThread = nullptr;
    std::unique_ptr<CKvnWorkerThread> m_ownedReader;
};
