/*
 * Lets a script's thread wait for an answer that another thread delivers. BeginRequest opens the
 * wait under a new sequence number, WaitOnRequest or WaitOnCheckTrapRequest sleeps on it, and
 * SignalRequestor stores a matching answer and wakes the sleeper. The wait must be opened before
 * the request goes out, or a quick answer finds nothing pending and is dropped. Halts are counted,
 * so one that arrives between two waits ends the next.
 */
#include "rexx/rexx_script_request.h"

#include "log/trace.h"

#include <chrono>
#include <utility>

uint64_t CScriptRequest::BeginRequest(uint32_t kind, uintptr_t hint, int64_t handle)
{
    std::lock_guard lock(m_lock);
    // A kind outside the range still opens a wait through m_nPendingKind; only the code that
    // GetRequestCode reports keeps its earlier value.
    if (kind >= REQ_NONE && kind <= REQ_DESELECT)
        m_nRequest = kind;
    // Failure is the starting value, so a wait that times out without an answer reads as failed.
    m_result = REQ_RESULT_FAILED;
    m_wHint = hint;
    m_strText.clear();
    m_nPendingKind = kind;
    // The number rises with each wait and 0 means that none is pending, so an answer carrying an
    // older number cannot end this one.
    m_nPendingSequence = ++m_nLastSequence;
    m_nPendingHandle = handle;
    m_bDone = false;
    // A halt kept from before ends this wait at once (peer waits time their
    // own and withdraw through the cleanup pair).
    if (m_nHaltsSeen < m_nHalts.load() && !IsPeerCode(kind)) {
        // Takes in all halts so far: with 2 seen and 5 counted, seen becomes 5 and only this one
        // wait is cancelled.
        m_nHaltsSeen = m_nHalts.load();
        m_result = REQ_RESULT_CANCELLED;
        m_bDone = true;
    }
    return m_nPendingSequence;
}

int CScriptRequest::WaitLocked(std::unique_lock<std::mutex>& lock, long timeoutMs, bool withTrap)
{
    // Testing flags rather than the wake-up itself covers spurious wake-ups and an answer that
    // came before the wait began.
    const auto ready = [&] { return m_bDone || (withTrap && m_bTrapFired); };
    if (timeoutMs < 0) {
        m_cv.wait(lock, ready);
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return REQ_WAIT_TIMEOUT;
    }
    // An answer wins over a trap when both are there; the trap flag then stays set for the next
    // trap wait.
    if (m_bDone) {
        m_bDone = false;
        return REQ_WAIT_DONE;
    }
    m_bTrapFired = false;
    return REQ_WAIT_TRAP_FIRED;
}

bool CScriptRequest::WaitOnRequest(long timeoutMs)
{
    KVN_TRACE(TRACE_MASK_REXX, "CScriptRequest::WaitOnRequest");
    std::unique_lock lock(m_lock);
    const int rc = WaitLocked(lock, timeoutMs, false);
    // Closed under the same hold of m_lock in which the wait ended, so an answer after a time-out
    // is dropped and cannot change the result.
    m_nPendingKind = 0;
    m_nPendingSequence = 0;
    m_nPendingHandle = kAnyHandle;
    if (rc == REQ_WAIT_TIMEOUT) {
        lock.unlock();
        KVN_LOG(LOG_TRACE, "Wait request timed out.");
        return false;
    }
    return true;
}

int CScriptRequest::WaitOnCheckTrapRequest(long timeoutMs)
{
    KVN_TRACE(TRACE_MASK_REXX, "CScriptRequest::WaitOnCheckTrapRequest");
    KVN_LOG(LOG_TRACE, "CheckTrap waiting for %d ms", static_cast<int>(timeoutMs));
    std::unique_lock lock(m_lock);
    const int rc = WaitLocked(lock, timeoutMs, true);
    // A fired trap closes the request as well; its answer, if it still comes, is dropped.
    m_nPendingKind = 0;
    m_nPendingSequence = 0;
    m_nPendingHandle = kAnyHandle;
    lock.unlock();
    KVN_LOG(LOG_TRACE, "CheckTrap lock exited. dwRet: %d", rc);
    return rc;
}

// Uses a flag of its own, independent of any pending request. A signal given before the call is
// kept and ends the wait at once.
bool CScriptRequest::WaitOnRequestCleanup(long timeoutMs)
{
    std::unique_lock lock(m_lock);
    const auto ready = [&] { return m_bCleanup; };
    if (timeoutMs < 0)
        m_cv.wait(lock, ready);
    else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    m_bCleanup = false;
    return true;
}

// Withdraws a wait so that late answers no longer match; result, hint and text stay readable.
void CScriptRequest::EndRequest()
{
    std::lock_guard lock(m_lock);
    m_nPendingKind = 0;
    m_nPendingSequence = 0;
    m_nPendingHandle = kAnyHandle;
    m_bDone = false;
}

// Needs m_lock held. The first answer wins, because m_bDone turns away later ones.
bool CScriptRequest::Matches(const ScriptRequestAnswer& answer) const
{
    if (m_nPendingSequence == 0 || m_bDone || answer.kind != m_nPendingKind)
        return false;
    // An answer with sequence 0 fits any wait of its kind: with 7 pending, 0 and 7 pass and 6 does
    // not.
    if (answer.sequence != 0 && answer.sequence != m_nPendingSequence)
        return false;
    if (m_nPendingHandle != kAnyHandle && answer.handle != kAnyHandle && answer.handle != m_nPendingHandle)
        return false;
    return true;
}

bool CScriptRequest::SignalRequestor(const ScriptRequestAnswer& answer)
{
    KVN_TRACE(TRACE_MASK_REXX, "CScriptRequest::SignalRequestor");
    {
        std::lock_guard lock(m_lock);
        if (Matches(answer)) {
            m_result = answer.result;
            // Only what the answer carries is overwritten. Otherwise the hint stays as
            // BeginRequest set it, and m_lValue may still be from an earlier answer.
            if (answer.hint)
                m_wHint = *answer.hint;
            if (answer.value)
                m_lValue = *answer.value;
            if (answer.text)
                m_strText = *answer.text;
            m_bDone = true;
            m_cv.notify_all();
            return true;
        }
    }
    KVN_LOG(LOG_TRACE, "Answer of kind %u dropped: no such wait pending", answer.kind);
    return false;
}

bool CScriptRequest::SignalRequestor(uint32_t kind, uint32_t result)
{
    ScriptRequestAnswer answer;
    answer.kind = kind;
    answer.result = result;
    return SignalRequestor(answer);
}

// Cancels a peer wait too and, unlike CancelForHalt, leaves nothing behind for a later wait.
bool CScriptRequest::CancelBlockingRequest()
{
    std::lock_guard lock(m_lock);
    if (m_nPendingSequence == 0 || m_bDone)
        return false;
    m_result = REQ_RESULT_CANCELLED;
    m_bDone = true;
    m_cv.notify_all();
    return true;
}

void CScriptRequest::CancelForHalt()
{
    KVN_TRACE(TRACE_MASK_REXX, "CScriptRequest::CancelForHalt");
    std::lock_guard lock(m_lock);
    m_nHalts.fetch_add(1);
    if (m_nPendingSequence == 0)
        return; // kept for the next wait
    // A halt during a wait counts as seen even if a peer wait goes on or the answer is already
    // there, so it does not cancel the next wait.
    m_nHaltsSeen = m_nHalts.load();
    if (IsPeerCode(m_nPendingKind) || m_bDone)
        return;
    m_result = REQ_RESULT_CANCELLED;
    m_bDone = true;
    m_cv.notify_all();
}

void CScriptRequest::CancelBlockingRequestCleanup()
{
    std::lock_guard lock(m_lock);
    m_result = REQ_RESULT_CLEANUP_CANCELLED;
    // Leaves m_bDone alone, so this ends WaitOnRequestCleanup but not a normal wait.
    m_bCleanup = true;
    m_cv.notify_all();
}

void CScriptRequest::SignalTrapFired()
{
    std::lock_guard lock(m_lock);
    m_bTrapFired = true;
    m_cv.notify_all();
}

void CScriptRequest::ResetTrapFired()
{
    std::lock_guard lock(m_lock);
    m_bTrapFired = false;
}

void CScriptRequest::ClearKeptHalt()
{
    ConsumeHalts();
}

void CScriptRequest::ConsumeHalts()
{
    std::lock_guard lock(m_lock);
    m_nHaltsSeen = m_nHalts.load();
}

bool CScriptRequest::IsHaltKept() const
{
    std::lock_guard lock(m_lock);
    return m_nHaltsSeen < m_nHalts.load();
}

uint32_t CScriptRequest::GetRequestCode() const
{
    std::lock_guard lock(m_lock);
    return m_nRequest;
}

uint32_t CScriptRequest::GetResult() const
{
    std::lock_guard lock(m_lock);
    return m_result;
}

uintptr_t CScriptRequest::GetHint() const
{
    std::lock_guard lock(m_lock);
    return m_wHint;
}

intptr_t CScriptRequest::GetValue() const
{
    std::lock_guard lock(m_lock);
    return m_lValue;
}

// Empties the stored text, so a second call gets an empty string until another answer brings text.
std::string CScriptRequest::TakeText()
{
    std::lock_guard lock(m_lock);
    return std::exchange(m_strText, std::string());
}

void CScriptRequest::SetResult(uint32_t result)
{
    std::lock_guard lock(m_lock);
    m_result = result;
}

// Goes by the last valid request code, so it still answers after the wait has closed, when
// PendingKind is 0.
bool CScriptRequest::IsPeerRequest() const
{
    std::lock_guard lock(m_lock);
    return IsPeerCode(m_nRequest);
}

uint64_t CScriptRequest::PendingSequence() const
{
    std::lock_guard lock(m_lock);
    return m_nPendingSequence;
}

uint32_t CScriptRequest::PendingKind() const
{
    std::lock_guard lock(m_lock);
    return m_nPendingKind;
}
