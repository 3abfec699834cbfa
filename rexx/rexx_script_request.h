#pragma once
// CScriptRequest: the one request a script has open at a time. A function
// that needs another component marks a wait pending (its kind, a sequence
// number), hands its work to the script's message thread or the component,
// and waits; the answering side stores the result and values and wakes it.
//
// Late answers: an answer, a signal or a cancel acts only on a pending wait
// of its own kind (and of its own handle or sequence where it names one);
// anything else is dropped, so an answer that comes after its wait ended
// never ends a later, unrelated wait. A halt that finds no wait pending is
// kept and ends the next non-peer wait at once, so no halt is lost between
// a function's start and its wait.
//
// Threads: the waiting side is the script's interpreter thread only; the
// answering side is any thread. Every field is read and written under
// m_lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// Request codes (the code a function sets before it waits).
enum : uint32_t {
    REQ_NONE = 1,
    REQ_SELECT = 2,
    REQ_SELECT_SEND = 3,
    REQ_ADD_TRAP = 4,
    REQ_ADD_WTOR = 5,
    REQ_SUSPEND = 6,
    REQ_CHECK_TRAP = 7,
    REQ_ASYNC_WTOR = 8,
    REQ_PEER_OPEN = 9,
    REQ_PEER_CLOSE = 10,
    REQ_PEER_SEND = 11,
    REQ_PEER_RCV = 12,
    REQ_PEER_SENDRCV = 13,
    REQ_PEER_QUERY = 14,
    REQ_SEND3270 = 15,
    REQ_DELETE_TRAP = 16,
    REQ_DESELECT = 17,
};

// Waits that keep the request code as it was: their kinds.
enum : uint32_t {
    REQ_WAIT_TELNET = 0x101,
    REQ_WAIT_PROMPT = 0x102,
    REQ_WAIT_CLS = 0x103,
    REQ_WAIT_TAPI = 0x104, // the communications manager's answer to a modem-listener control
};

// How a request ended.
enum : uint32_t {
    REQ_RESULT_SUCCESS = 1,
    REQ_RESULT_CANCELLED = 2,
    REQ_RESULT_FAILED = 3,
    REQ_RESULT_NO_DESTINATION = 4,
    REQ_RESULT_CLEANUP_CANCELLED = 5,
};

// WaitOnCheckTrapRequest's results.
enum : int {
    REQ_WAIT_DONE = 0,
    REQ_WAIT_TRAP_FIRED = 1,
    REQ_WAIT_TIMEOUT = 258,
};

// One answer to a pending wait.
struct ScriptRequestAnswer {
    static constexpr int64_t kAnyHandle = -1;
    uint32_t kind = REQ_NONE;
    uint32_t result = REQ_RESULT_SUCCESS;
    std::optional<uintptr_t> hint;  // stored in m_wHint when given
    std::optional<intptr_t> value;  // the second value, when given
    std::optional<std::string> text; // a reply text (a prompt's answer), when given
    int64_t handle = kAnyHandle;    // the wait's handle it must match
    uint64_t sequence = 0;          // the wait's sequence it must match (0: any)
};

class CScriptRequest {
public:
    static constexpr long kInfinite = -1;
    static constexpr int64_t kAnyHandle = ScriptRequestAnswer::kAnyHandle;

    CScriptRequest() = default;
    CScriptRequest(const CScriptRequest&) = delete;
    CScriptRequest& operator=(const CScriptRequest&) = delete;

    static bool IsPeerCode(uint32_t code) { return code >= REQ_PEER_OPEN && code <= REQ_PEER_QUERY; }

    // ---- The waiting side (the script's interpreter thread) ----
    // Marks a wait of that kind pending, before anything is posted: a code
    // 1..17 becomes the request code, the result goes back to 3 (failed),
    // the hint is the value handed over. handle: what an answer must name
    // (kAnyHandle: any). Returns the wait's sequence (never 0).
    uint64_t BeginRequest(uint32_t kind, uintptr_t hint = 0, int64_t handle = kAnyHandle);
    // Waits for the pending wait's answer (-1: no limit): true when it was
    // answered or cancelled, false after the time-out ("Wait request timed
    // out."). The wait is no longer pending afterwards. A wait begun while
    // a halt was kept ends at once, cancelled.
    bool WaitOnRequest(long timeoutMs);
    // The same over the answer and a fired trap: REQ_WAIT_DONE,
    // REQ_WAIT_TRAP_FIRED (the fired mark is taken) or REQ_WAIT_TIMEOUT.
    int WaitOnCheckTrapRequest(long timeoutMs);
    // Waits for the cleanup confirmation (-1: no limit); false after the
    // time-out.
    bool WaitOnRequestCleanup(long timeoutMs = kInfinite);
    // Ends the pending mark without waiting (a function that could not post).
    void EndRequest();

    // ---- The answering side (any thread) ----
    // Stores the answer and wakes the wait, only while a wait of the
    // answer's kind (handle, sequence) is pending; false when dropped.
    bool SignalRequestor(const ScriptRequestAnswer& answer);
    bool SignalRequestor(uint32_t kind, uint32_t result = REQ_RESULT_SUCCESS);
    // Result 2 for the pending wait, whatever its kind; false when none.
    bool CancelBlockingRequest();
    // A halt or shut-down: cancels the pending wait unless it is a peer
    // request; with no wait pending the halt is kept for the next non-peer
    // wait. Also counts the halt (HaltCount) for a host command to see.
    void CancelForHalt();
    // Result 5 and the cleanup confirmation.
    void CancelBlockingRequestCleanup();
    void SignalTrapFired();
    void ResetTrapFired();
    // Forgets a kept halt (a program's fresh start).
    void ClearKeptHalt();
    // A blocking step other than a wait (a console read, a host command)
    // was ended by the halts counted so far: none of them is kept.
    void ConsumeHalts();

    // ---- Reading (after a wait, or for the logs) ----
    uint32_t GetRequestCode() const;
    uint32_t GetResult() const;
    uintptr_t GetHint() const;
    intptr_t GetValue() const;
    // The reply text the last answer carried, taken (empty afterwards).
    std::string TakeText();
    void SetResult(uint32_t result);
    bool IsPeerRequest() const;
    // The pending wait's sequence, 0 when none is pending.
    uint64_t PendingSequence() const;
    uint32_t PendingKind() const;
    // A halt waits for the next non-peer wait.
    bool IsHaltKept() const;
    // Halts seen so far.
    uint64_t HaltCount() const { return m_nHalts.load(); }

private:
    bool Matches(const ScriptRequestAnswer& answer) const; // under m_lock
    // Waits under the lock until done, a trap (when asked) or the time-out.
    int WaitLocked(std::unique_lock<std::mutex>& lock, long timeoutMs, bool withTrap);

    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    uint32_t m_nRequest = REQ_NONE;
    uint32_t m_result = REQ_RESULT_FAILED;
    uintptr_t m_wHint = 0;
    intptr_t m_lValue = 0;
    std::string m_strText;
    // The pending wait: its kind, sequence (0: none) and handle.
    uint32_t m_nPendingKind = 0;
    uint64_t m_nPendingSequence = 0;
    int64_t m_nPendingHandle = kAnyHandle;
    uint64_t m_nLastSequence = 0;
    bool m_bDone = false;
    bool m_bCleanup = false;
    bool m_bTrapFired = false;
    uint64_t m_nHaltsSeen = 0; // halts that ended (or passed) a wait
    std::atomic<uint64_t> m_nHalts{0};
};
