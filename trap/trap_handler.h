#pragma once
// CTrapHandler: one host session's traps. This is the part the scanner
// (trap_scanner.h) and the session work with: the session, the trap list
// and the message-trap histories under the trap-list lock, the line-mode
// switch, the wait event the session wakes the scanner with, and the
// handler's side of the screen lock-step (IEmulTrapHandler).
//
// Threads and locks:
// - The trap-list lock (re-entrant) guards the session pointer, the trap
//   list and the histories. The handler's own thread takes it to add,
//   delete and first-scan traps; the scanner holds it for a whole walk and
//   while it reports firings. It is never held while waiting for the
//   session, and never while the scanner is deleted.
// - ScanningEnabled and ClearWaitForEmul are called by the session's reader
//   under the session's screen lock; they touch only atomics and the event.
#include "host/emul_links.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "trap/trap.h"
#include "trap/trap_history.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CEmul;
class CTrapHandlerThread;
class CTrapScanner;

// The handler's part for its session binding (its scanner's is 0x400).
inline constexpr uint32_t TRAP_PART_EMUL = 0x2000;

// A requestor bound to the handler and how many of its traps are active.
struct RequestorBindInfo {
    std::shared_ptr<kvn::MessageQueue> pRequestor;
    int nActiveTraps = 0;
};

// What another thread may read of a trap (a copy taken under the lock).
struct CTrapInfo {
    int32_t hTrap = 0;
    int32_t fType = 0;
    int32_t nA2TrapIndex = -1;
};

class CTrapHandler : public IEmulTrapHandler, public std::enable_shared_from_this<CTrapHandler> {
public:
    // clock: what firing times are read from (null: the steady clock).
    explicit CTrapHandler(CEmul* session, kvn::Clock* clock = nullptr);
    ~CTrapHandler() override;
    CTrapHandler(const CTrapHandler&) = delete;
    CTrapHandler& operator=(const CTrapHandler&) = delete;

    // ---- Life cycle (handler's thread; Init on the manager's) ----
    // Starts the handler's thread (it keeps the handler alive while it
    // runs); the handler must be owned by a shared_ptr.
    bool Init();
    bool Enable();
    bool Run();
    // Asks the host component to bind the handler to its session.
    bool InitSystem();
    bool InitNotify(uint32_t part, bool ok);
    // Stops the scanner, lets the session go and, once every part has
    // ended, destroys the traps and ends the thread. False when stopping
    // already.
    bool ShutSystem();
    // The session goes first: it forgot the handler already.
    bool DetachEmul(CEmul* session);
    bool BindTrapHandlerNotify(CEmul* session);
    bool DetachTrapHandlerNotify(CEmul* session);
    bool ShutNotify(uint32_t part, bool ok);
    bool Shutdown();
    // Forgets the thread and posts it ACP_TRAPHANDLER_DESTROY.
    bool Disable();
    // Deletes the scanner, every trap, history and bind info.
    bool Destroy();
    int GetSessionHandle() const { return m_nSessionHandle; }
    uint32_t GetComponentStateFlags() const { return m_dwComponentStateFlags; }

    // ---- The session's side of the lock-step (reader thread) ----
    // True while a scanner runs and has not been cancelled.
    bool ScanningEnabled() override;
    // Sets the line-mode switch; wakes the scanner only when the
    // ScanningEnabled call just before it answered true.
    bool ClearWaitForEmul(bool lineMode) override;
    // Posts to the handler's thread; false (logged) when it has none: the
    // caller keeps what it posted.
    bool PostAcpMessageToTrapHandler(uint32_t messageId, uintptr_t wParam, intptr_t lParam) override;

    // ---- The scanner ----
    // Constructs, starts and enables the scanner; true when all three
    // succeeded. Handler's thread.
    bool StartTrapScanner();
    // Cancels the scanner and deletes it once its thread has ended (the
    // caller must not hold the trap-list lock). Handler's thread.
    void StopTrapScanner();
    CTrapScanner* GetScanner() const { return m_pTrapScanner.get(); }
    // Set by StartScanning, cleared by CancelBlocking (scanner calls).
    void SetScanningEnabled(bool on);
    // The scanner's queue, recorded when it is enabled (null otherwise).
    void SetScannerThread(std::shared_ptr<kvn::MessageQueue> queue);
    std::shared_ptr<kvn::MessageQueue> GetScannerThread() const;

    // ---- Session ----
    // The session, or null once detached. Under the trap-list lock.
    CEmul* GetEmul() const { return m_pEmul; }
    // Forgets the session under the trap-list lock: from now on no walk
    // reads its screen and no scan releases its reader.
    void ForgetEmul();

    // ---- Requestors' operations (handler's thread) ----
    // Takes the request (deleted on every road), starts the scanner with
    // the first trap, adds the trap, answers ACP_REQUESTOR_ADDTRAPNOTIFY
    // (handle, 1 or 0) and scans the new trap once against the screen.
    bool AddTrap(std::unique_ptr<CTrapRequest> request, intptr_t lParam);
    // 0 when deleted, 1 when there was no such trap; answers
    // ACP_REQUESTOR_DELETETRAPNOTIFY (handle, 1 or 0) when asked.
    int DeleteTrap(int32_t hTrap, const std::shared_ptr<kvn::MessageQueue>& answerTo);
    // Unlinks and deletes the trap, unbinding its history and counting its
    // requestor's active traps down.
    bool RemoveTrap(CTrap* trap);
    // Forgets the requestor and deletes all its traps; returns how many.
    int RemoveAllTrapInfo(const std::shared_ptr<kvn::MessageQueue>& requestor);
    // Records the requestor (once) and answers
    // ACP_REQUESTOR_BINDREQUESTORNOTIFY (CTrapHandlerRef, value).
    bool BindRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor, intptr_t value);
    bool DetachRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor);
    bool DetachRexxSession(const std::shared_ptr<kvn::MessageQueue>& requestor);
    // A copy of the trap's fields other threads read, or none.
    std::optional<CTrapInfo> FindTrap(int32_t hTrap);
    // The requestor's active traps (-1: not bound) and the bind count.
    int GetActiveTraps(const std::shared_ptr<kvn::MessageQueue>& requestor);
    int GetRequestorBindInfoCount();
    int GetHistoryCount();

    // ---- Traps (under the trap-list lock) ----
    // Takes the trap: sets its handler and scanner queue, appends it.
    void AppendTrap(std::unique_ptr<CTrap> trap);
    // Deletes the trap with that handle (its history stays, unbound);
    // false when there is none.
    bool EraseTrap(int32_t hTrap);
    // The trap with that handle, or null (the caller holds the lock).
    CTrap* FindTrapLocked(int32_t hTrap);
    // The history of (requestor id, history id), or null.
    CTrapHistory* FindHistory(int32_t requestorId, int32_t historyId);
    // Takes a history into the handler's list.
    CTrapHistory* AddHistory(std::unique_ptr<CTrapHistory> history);
    int GetTrapCount() const { return static_cast<int>(m_listTraps.size()); }
    const std::vector<std::unique_ptr<CTrap>>& Traps() const { return m_listTraps; }

    std::recursive_mutex& TrapListLock() { return m_trapListLock; }
    kvn::Event& WaitForEmulEvent() { return m_evWaitForEmul; }
    bool LineModeData() const { return m_bLineModeData.load(); }
    bool IsShuttingDown() const { return m_bShutSystem.load(); }
    void SetShuttingDown(bool on) { m_bShutSystem.store(on); }
    const std::string& GetSessionName() const { return m_strSessionName; }
    kvn::Clock& GetClock() const { return *m_pClock; }
    // The handler's thread queue (W2-02's thread sets it; null until then).
    void SetThreadQueue(std::shared_ptr<kvn::MessageQueue> queue);
    // Waits (at most timeoutMs) until the handler's thread has ended, its
    // last clean-up included; true at once for a handler never started.
    bool WaitThreadEnded(uint32_t timeoutMs) const;

private:
    // Posts a notice to a requestor; false (logged) when it has gone.
    static bool PostToRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor, uint32_t id, uintptr_t wParam,
                                intptr_t lParam);
    // A refused add: the answer (handle, 0).
    void RefuseAdd(const CTrapRequest& request);
    RequestorBindInfo* FindRequestorBindInfo(const std::shared_ptr<kvn::MessageQueue>& requestor);
    void IncrementRequestorBindInfo(const CTrap& trap);
    void DecrementRequestorBindInfo(const CTrap& trap);
    // Binds a new message trap to its history; false when the history
    // serves another live trap (the add is then refused).
    bool BindHistory(CTrap& trap);
    // The new trap's first scan, under the session's emulator lock.
    void FirstScan(CTrap& trap);

    std::string m_strSessionName;
    int m_nSessionHandle; // copied at construction
    CEmul* m_pEmul; // under m_trapListLock
    CTrapHandlerThread* m_pThread = nullptr; // deletes itself; reached through its queue
    std::shared_ptr<kvn::MessageQueue> m_ownQueue; // the thread's queue, kept
    uint32_t m_dwComponentStateFlags = 0; // handler's thread
    int m_nState = 1;
    std::unique_ptr<CTrapScanner> m_pTrapScanner; // handler's thread
    mutable std::mutex m_scannerThreadLock;
    std::shared_ptr<kvn::MessageQueue> m_pScannerThread; // under m_scannerThreadLock
    std::atomic<bool> m_bShutSystem{false};
    std::recursive_mutex m_trapListLock;
    std::mutex m_postLock;
    std::shared_ptr<kvn::MessageQueue> m_threadQueue; // under m_postLock
    kvn::Event m_evWaitForEmul{false, false};
    std::vector<std::unique_ptr<CTrap>> m_listTraps; // under m_trapListLock
    std::atomic<bool> m_bLineModeData{false};        // written by the reader
    std::vector<std::unique_ptr<CTrapHistory>> m_listHistory; // under m_trapListLock
    std::vector<RequestorBindInfo> m_listRequestorBindInfo; // under m_trapListLock
    std::atomic<bool> m_bScanningEnabled{false};
    std::atomic<bool> m_bScanAnswered{false}; // the reader's last ScanningEnabled answer
    kvn::Clock* m_pClock;
};
