#pragma once
// The links of the Alert Adapter ("KvA2_PIPE") and the Alert Emitter
// ("KvAE_PIPE"). Each accepted pipe connection is one handler with a to-
// thread (start and stop; for the Alert Adapter also the trap requestor that
// writes every answer but INUSE) and a from-thread that reads one record per
// read and acts on it.
//
// Threads: the application manager's thread builds, starts, stops and
// deletes a handler (after both threads have ended) and writes the Alert
// Emitter's status and start results; the from-thread reads; writes to the
// pipe are serialised under m_csWrite so records never interleave.
#include "basui/kvn_thread.h"
#include "platform/event.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class CAppMgr;
class CDeviceIpc;
class CTrapHandlerRef;
class CTrapResponse;
class CRexxScriptInfo;

enum : uint32_t {
    A2_TOA2_BIT = 128,
    A2_FROMA2_BIT = 256,
    AE_TOAE_BIT = 0x10000,
    AE_FROMAE_BIT = 0x20000,
};

enum : int32_t {
    ALERT_THREAD_NONE = 3,
    ALERT_THREAD_CREATED = 2,
    ALERT_THREAD_RESUMING = 5,
    ALERT_THREAD_RUNNING = 4,
    ALERT_STATE_CREATED = 1,
    ALERT_STATE_CHANGING = 6,
    ALERT_STATE_THREADS = 2,
    ALERT_STATE_RUNNING = 3,
};

// How long a handler's deletion waits for a thread that reported its end
// to return.
inline constexpr uint32_t kAlertThreadEndLimitMs = 30000;

// What the two handlers share: the pipe, the threads' start and stop, the
// read loop and the serialised write.
class CAlertLinkHandler {
public:
    CAlertLinkHandler(std::unique_ptr<CDeviceIpc> pipe, uint32_t toBit, uint32_t fromBit);
    virtual ~CAlertLinkHandler();
    CAlertLinkHandler(const CAlertLinkHandler&) = delete;
    CAlertLinkHandler& operator=(const CAlertLinkHandler&) = delete;

    // ---- The manager's thread ----
    bool Init() { return true; }
    bool Suspend() { return true; }
    bool Detach() { return true; }
    bool InitSystem();
    bool InitNotify(uint32_t bit, bool result);
    bool ShutSystem();
    bool ShutNotify(uint32_t bit, bool result);
    bool IsShuttingDown() const { return m_bShutSystem; }
    bool Destroyed() const { return m_bDestroyed; }
    CDeviceIpc* Pipe() const { return m_pPipe.get(); }

    // ---- Any thread ----
    // Writes the text as one record (nothing for an empty text).
    bool SendData(std::string_view text);

    // ---- The from-thread ----
    void ReadLoop();
    std::atomic<bool> m_bStopping{false};

protected:
    virtual const char* Name() const = 0; // "AA" or "AE"
    virtual CKvnThread* NewToThread() = 0;
    virtual CKvnThread* NewFromThread() = 0;
    virtual uint32_t InitSystemMessage() const = 0;
    virtual uint32_t ShutSystemMessage() const = 0;
    virtual uint32_t StopMessage() const = 0;
    virtual void LogReceived(std::string_view block) const = 0;
    virtual void ProcessData(std::string_view block) = 0;
    // Before the stop cancels the reader (the manager's thread).
    virtual void OnShutSystem() {}
    // The manager's thread, once both threads have ended.
    virtual void Destroy();
    // The to-thread (kept by the handler; ended before it is deleted).
    CKvnThread* ToThread() const { return m_pToThread.get(); }

    int32_t m_nState = ALERT_STATE_CREATED;
    int32_t m_nToThreadState = ALERT_THREAD_NONE;
    int32_t m_nFromThreadState = ALERT_THREAD_NONE;
    uint32_t m_dwComponentStateFlags = 0;

private:
    bool Enable();
    bool Run();
    void Shutdown();

    const uint32_t m_toBit;
    const uint32_t m_fromBit;
    std::unique_ptr<CDeviceIpc> m_pPipe;
    std::mutex m_csWrite;
    std::unique_ptr<CKvnThread> m_pToThread;
    std::unique_ptr<CKvnThread> m_pFromThread;
    bool m_bToRunning = false;
    bool m_bFromRunning = false;
    bool m_bToStarted = false;
    bool m_bFromStarted = false;
    bool m_bShutSystem = false;
    bool m_bDestroyed = false;
};

// ---------------------------------------------------------------------------
// Alert Adapter

class CA2Handler;

class CToA2Thread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CToA2Thread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CToA2Thread() = default;
    CA2Handler* m_pHandler = nullptr;

    void OnDestroy(uintptr_t, intptr_t);
    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t, intptr_t);
    void OnShutNotify(uintptr_t, intptr_t);
    void OnAddTrapNotify(uintptr_t handle, intptr_t result);
    void OnDeleteTrapNotify(uintptr_t handle, intptr_t result);
    void OnTrapFired(uintptr_t response, intptr_t);
    void OnBindRequestorNotify(uintptr_t ref, intptr_t);
    void OnDetachRequestorNotify(uintptr_t, intptr_t);
    void OnTimer(uintptr_t timerId, intptr_t);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
    void ReleaseQueuedMessage(const kvn::Message& msg) override;
};

class CFromA2Thread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CFromA2Thread)

public:
    CFromA2Thread() = default;
    CA2Handler* m_pHandler = nullptr;

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

// How long the to-A2 thread waits for a session's trap handler to let the
// link go before it ends anyway (a handler that ended with the request
// still queued never answers).
inline constexpr uint32_t kA2DetachLimitMs = 5000;

class CA2Handler final : public CAlertLinkHandler {
public:
    explicit CA2Handler(std::unique_ptr<CDeviceIpc> pipe);
    ~CA2Handler() override;

    // The wall clock fired traps are stamped from (null: the system clock).
    using WallClock = std::chrono::system_clock::time_point (*)();
    static void SetWallClock(WallClock clock);

    // ---- The from-A2 thread ----
    void ProcessQuery_Host_Session(std::string_view request);
    void ProcessFS_Add_Trap(std::string_view request);
    void ProcessLM_Add_Trap(std::string_view request);
    void ProcessDel_Trap(std::string_view request);

    // ---- The to-A2 thread ----
    void ShutSystemOnToThread(CToA2Thread& thread);
    void BindRequestorNotify(CTrapHandlerRef* ref);
    void DetachRequestorNotify();
    void AddTrapNotify(int32_t handle, bool result);
    void DeleteTrapNotify(int32_t handle, bool result);
    void TrapFired(std::unique_ptr<CTrapResponse> response);

    // The bound session's name ("" until a query found it).
    std::string Session();
    // The bound trap handler (shared with the to-A2 thread), or none.
    std::shared_ptr<CTrapHandlerRef> TrapHandler();

    kvn::Event m_evWaitForTrapHandlerBinding{false, false};

protected:
    const char* Name() const override { return "AA"; }
    CKvnThread* NewToThread() override;
    CKvnThread* NewFromThread() override;
    uint32_t InitSystemMessage() const override;
    uint32_t ShutSystemMessage() const override;
    uint32_t StopMessage() const override;
    void LogReceived(std::string_view block) const override;
    void ProcessData(std::string_view block) override;
    void OnShutSystem() override;
    void Destroy() override;

private:
    bool PostToTrapHandler(uint32_t id, uintptr_t wParam, intptr_t lParam);

    std::mutex m_csBinding; // m_pTrapHandler, m_strSession, m_strQueried
    std::shared_ptr<CTrapHandlerRef> m_pTrapHandler;
    std::string m_strSession;  // upper case
    std::string m_strQueried;  // the name a query waits for, upper case
    std::atomic<bool> m_bDetached{false};
    uint32_t m_nDetachTimer = 0;
};

// ---------------------------------------------------------------------------
// Alert Emitter

class CAeHandler;

class CToAeThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CToAeThread)
    KVN_DECLARE_MESSAGE_MAP()

public:
    CToAeThread() = default;
    CAeHandler* m_pHandler = nullptr;

    void OnDestroy(uintptr_t, intptr_t);
    void OnInitSystem(uintptr_t, intptr_t);
    void OnShutSystem(uintptr_t, intptr_t);
    void OnInitNotify(uintptr_t, intptr_t);
    void OnShutNotify(uintptr_t, intptr_t);

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

class CFromAeThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CFromAeThread)

public:
    CFromAeThread() = default;
    CAeHandler* m_pHandler = nullptr;

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};

// One start the Alert Emitter asked for and that has not been answered.
struct AeStartRecord {
    int32_t nRequestId = 0;
    std::string strScript;
};

class CAeHandler final : public CAlertLinkHandler {
public:
    // serial: the connection's number, carried by its start descriptions.
    CAeHandler(std::unique_ptr<CDeviceIpc> pipe, int32_t serial);
    ~CAeHandler() override;

    int32_t Serial() const { return m_nSerial; }

    // ---- The from-AE thread ----
    void Process_Execute_Rexx(std::string_view request);

    // ---- The manager's thread ----
    // A start result for this link: record 3 and the start's record goes.
    bool StartScriptNotify(const CRexxScriptInfo& info, bool started);
    // The script's end: its record goes (a missing script is answered NO
    // when it had a request number).
    bool ScriptEnded(const CRexxScriptInfo& info, bool failed);
    size_t StartRequests();

protected:
    const char* Name() const override { return "AE"; }
    CKvnThread* NewToThread() override;
    CKvnThread* NewFromThread() override;
    uint32_t InitSystemMessage() const override;
    uint32_t ShutSystemMessage() const override;
    uint32_t StopMessage() const override;
    void LogReceived(std::string_view block) const override;
    void ProcessData(std::string_view block) override;
    void OnShutSystem() override;

private:
    bool DropStartRecord(const CRexxScriptInfo& info);

    const int32_t m_nSerial;
    std::mutex m_csStartRequests;
    std::list<AeStartRecord> m_listStartRequests;
};
