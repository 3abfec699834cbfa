// A script's traps. The interpreter thread fills a trap request through its
// selected session and hands it to the script's thread, which records a
// trap status, sends the request to the session's trap handler (or to the
// trap manager while none is bound) and takes every answer: the handler's
// binding, the add, each firing, each delete. Tests and clears read the
// statuses under the trap-status lock; asynchronous WTOR traps have a
// thread timer each and start a script when they fire.
//
// A trap's target is compared with the bytes the screen holds, the bytes
// KVN_LOAD gives the script. A 3270, 3151, Tandem or HP screen holds its
// text in the OEM character set: there a target goes to the trap component
// converted from ANSI to OEM and its texts come back converted from OEM to
// ANSI. VT, glass-teletype, Message Collector and REXX console screens hold
// the bytes as they were written (the host's; on the REXX console what its
// device wrote): there targets and texts pass unconverted.
#include "acp/acp_ids.h"
#include "acp/ansi_oem.h"
#include "emul2/emul_session.h"
#include "host/emul.h"
#include "host/host_session.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "rexx/rexx.h"
#include "rexx/rexx_session.h"
#include "rexx/rexx_trap_status.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_ref.h"
#include "trap/trap_handler_thread.h"
#include "trap/trap_mgr.h"
#include "trap/trap_request.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint32_t kTrapHandlerPart = 0x200;
// KvnAsyncWtor takes no length from the script, so each of its requests asks for this many
// characters of return text.
constexpr int kAsyncWtorReturnLength = 80;
// KvnSetWtor and KvnAsyncWtor accept only these two session types. With no emulation bound they
// compare 0 instead, which matches neither, so the request is refused the same way.
constexpr int kMvsConsole = 13;
constexpr int kMvsTn3270Console = 28;

// Converts a text one character at a time by its low byte (a screen
// cell's byte, a target's byte); bytes below 32 stay as they are.
template <class Convert>
void ConvertText(char16_t* text, Convert convert)
{
    KVN_TRACE(TRACE_MASK_REXX, "ConvertText");
    // Works in place and stops at the terminating zero; a null text is left alone, which the
    // optional second trigger text relies on. Only the low byte counts: 0x0141 is converted as
    // 0x41, while 0x000A stays 0x000A.
    for (; text && *text; ++text) {
        const char16_t ch = *text;
        const auto byte = static_cast<uint8_t>(ch & 0xFF);
        const auto converted = static_cast<char16_t>(byte < 32 ? byte : convert(byte));
        if (converted != ch) {
            KVN_LOG(LOG_STATE, "Character translated from 0x%x to 0x%x", static_cast<unsigned>(ch),
                    static_cast<unsigned>(converted));
            *text = converted;
        }
    }
}

// Whether a session of this emulation type shows its text in the OEM
// character set (see the head of this file).
bool ShowsOemText(int emulType)
{
    static constexpr int kHostBytes[] = {EMUL_TYPE_GLASS, EMUL_TYPE_VT, EMUL_TYPE_REXX, EMUL_TYPE_TELNET,
                                         EMUL_TYPE_MC};
    // True for a type that is not in the list, so a new emulation type that holds the host's bytes
    // must be added above, or its targets and texts will be converted.
    return std::find(std::begin(kHostBytes), std::end(kHostBytes), emulType) == std::end(kHostBytes);
}

// Keeps the low byte of each character, so 0x00E9 becomes the byte 0xE9; a null text gives an
// empty string. Together with Widen it carries a script name through the wide request fields
// unchanged.
std::string Narrow(const char16_t* text)
{
    std::string narrow;
    for (; text && *text; ++text)
        narrow += static_cast<char>(*text & 0xFF);
    return narrow;
}

WideText Widen(const std::string& text)
{
    std::u16string wide;
    // The step through unsigned char matters where char is signed: the byte 0xE9 must become
    // 0x00E9, not 0xFFE9.
    for (char c : text)
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    return MakeWideText(wide);
}

// Compares the handlers behind the references, not the references themselves, because each binding
// notice brings a reference object of its own. A null reference matches nothing.
bool SameHandler(const std::shared_ptr<CTrapHandlerRef>& a, const std::shared_ptr<CTrapHandlerRef>& b)
{
    return a && b && a->Handler() == b->Handler();
}

} // namespace

// ---- The script session (interpreter thread) ----

void CRexxSession::BindTrapHandler(std::shared_ptr<CTrapHandlerRef> handler)
{
    // Only the reference is replaced and the former handler is told nothing, so
    // BindRequestorNotify releases that one before it calls this.
    m_pTrapHandler = std::move(handler);
}

// The result can be null, and callers must test it: SetTrap then refuses with -1, and the
// requestor handle is taken as 0.
CRexx* CRexxSession::Rexx() const
{
    std::lock_guard lock(m_lockRexx);
    return m_pRexx;
}

// Without a bound emulation both values stay as the caller set them, so the caller must give them
// a start value.
void CRexxSession::KvnScreenSize(int& columns, int& rows)
{
    const Bound bound = Current();
    if (!bound.emul)
        return;
    std::lock_guard lock(bound.emul->GetEmulLock());
    columns = std::max(1, bound.emul->m_nColCount);
    // 25 rows give 24. The lower limit of 1 keeps a screen of one row, or of none, from being
    // reported as 0 or less.
    rows = std::max(1, bound.emul->m_nRowCount - 1); // the status row is not the host's
}

// The common gate of the trap functions: it refuses with -1 while the script is shutting down,
// otherwise hands the request on and returns the trap handle that SetTrapRequest waited for.
int CRexxSession::SetTrap(std::unique_ptr<CTrapRequest> request, uint32_t code, const char* refused)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::SetTrap");
    CRexx* rexx = Rexx();
    if (!rexx)
        return -1;
    if (rexx->IsShutdownPending() || rexx->IsShutSystemIssued()) {
        KVN_LOG(LOG_TRACE, "ShutSystem in progress or pending. %s not set. %s", refused,
                rexx->GetDisplayName().c_str());
        return -1;
    }
    // Raised before the request is posted, so the script's thread already sees it while it serves
    // the request. EndTrapAdd lowers it, or SetTrapRequest when the post fails.
    rexx->SetTrapAddInProgress(true);
    return rexx->SetTrapRequest(std::move(request), code);
}

int CRexxSession::KvnSetTrap(const std::u16string& target, int begin, int end, int offset, int length)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnSetTrap");
    auto request = std::make_unique<CTrapRequest>();
    request->m_fType = TRAP_FULLSCREEN;
    // The hint travels with the request into the trap status as its request type, and TrapFired
    // chooses by it what a firing does.
    request->m_wHint1 = REQ_ADD_TRAP;
    request->m_wcTriggerText1 = MakeWideText(target);
    request->m_nSearchStart = begin;
    request->m_nSearchStop = end;
    request->m_nReturnOffset = offset;
    request->m_nReturnLength = length;
    request->m_bDisableAfterFire = 1;
    CRexx* rexx = Rexx();
    KVN_LOG(LOG_TRACE, "Fullscreen trap request created. Requestor: %d Handle: %d TriggerText: %s",
            rexx ? rexx->GetScriptHandle() : 0, request->m_hTrap,
            kvn::EscapeForLog(Narrow(request->m_wcTriggerText1.get())).c_str());
    KVN_LOG(LOG_TRACE, "nBegin: %d nEnd: %d nOffset: %d nLength: %d", begin, end, offset, length);
    return SetTrap(std::move(request), REQ_ADD_TRAP, "Trap");
}

int CRexxSession::KvnSetTrap2(const RexxTrap2Args& args)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnSetTrap2");
    CRexx* rexx = Rexx();
    auto request = std::make_unique<CTrapRequest>();
    request->m_fType = TRAP_MESSAGE;
    request->m_wHint1 = REQ_ADD_TRAP;
    request->m_wcTriggerText1 = MakeWideText(args.target);
    // An empty continuation leaves the second text null rather than an empty string; ConvertText
    // accepts the null.
    if (!args.continuation.empty())
        request->m_wcTriggerText2 = MakeWideText(args.continuation);
    request->m_nKeyOffset = args.keyOffset;
    request->m_nKeyLength = args.keyLength;
    request->m_nSearchStart = args.beginLine;
    request->m_nSearchStop = args.endLine;
    request->m_nReturnOffset = args.returnOffset;
    request->m_nReturnLength = args.returnLength;
    request->m_nBeginCol1 = args.targetOffset;
    request->m_nBeginCol2 = args.continuationOffset;
    request->m_nTrapHistoryID = args.historyId;
    request->m_nTrapRequestorID = rexx ? rexx->GetScriptHandle() : 0;
    request->m_nBeginRow = -1;
    request->m_nScanLength = -1;
    request->m_nA2TrapIndex = -1;
    request->m_bDisableAfterFire = 1;
    return SetTrap(std::move(request), REQ_ADD_TRAP, "Trap");
}

int CRexxSession::KvnSetWtor(const std::u16string& target, int begin, int end, int length)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnSetWtor");
    const Bound bound = Current();
    const int type = bound.emul ? bound.emul->GetConfig().m_nSessionType : 0;
    if (type != kMvsConsole && type != kMvsTn3270Console) {
        KVN_LOG(LOG_ERROR, "KvnSetWtor is only valid for MVS 3270 sessions.");
        // This request never reaches the script's thread, so EndTrapAdd will not run for it and
        // the flag has to be lowered here.
        if (CRexx* rexx = Rexx())
            rexx->SetTrapAddInProgress(false);
        return -1;
    }
    auto request = std::make_unique<CTrapRequest>();
    request->m_fType = TRAP_WTOR;
    request->m_wHint1 = REQ_ADD_WTOR;
    request->m_wcTriggerText1 = MakeWideText(target);
    request->m_nSearchStart = begin;
    request->m_nSearchStop = end;
    request->m_nReturnLength = length;
    request->m_bDisableAfterFire = 1;
    const int32_t handle = SetTrap(std::move(request), REQ_ADD_WTOR, "Wtor");
    if (handle < 0)
        KVN_LOG(LOG_ERROR, "Unable to set WTOR trap.");
    return handle;
}

int CRexxSession::KvnAsyncWtor(const std::u16string& target, int begin, int end, const std::string& script,
                               int timeoutMs)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxSession::KvnAsyncWtor");
    const Bound bound = Current();
    const int type = bound.emul ? bound.emul->GetConfig().m_nSessionType : 0;
    if (type != kMvsConsole && type != kMvsTn3270Console) {
        KVN_LOG(LOG_ERROR, "KvnAsyncWtor is only valid for MVS 3270 and TN3270 sessions.");
        if (CRexx* rexx = Rexx())
            rexx->SetTrapAddInProgress(false);
        return -1;
    }
    auto request = std::make_unique<CTrapRequest>();
    request->m_fType = TRAP_WTOR;
    request->m_wHint1 = REQ_ASYNC_WTOR;
    // The time-out in milliseconds rides in the second hint and becomes m_nTimeout of the status.
    // Its timer starts only when AddTrapNotify hears that the trap was added.
    request->m_wHint2 = timeoutMs;
    request->m_wcTriggerText1 = MakeWideText(target);
    // The extra text carries the name of the script to start. SetTrap copies it into the trap
    // status, where TrapFired finds it.
    request->m_wcExtraText = Widen(script);
    request->m_nSearchStart = begin;
    request->m_nSearchStop = end;
    request->m_nReturnLength = kAsyncWtorReturnLength;
    request->m_bDisableAfterFire = 1;
    const int32_t handle = SetTrap(std::move(request), REQ_ASYNC_WTOR, "AsyncWtor");
    if (handle < 0)
        KVN_LOG(LOG_ERROR, "Unable to set ASYNC_WTOR trap.");
    return handle;
}

// ---- The interpreter thread ----

int32_t CRexx::SetTrapRequest(std::unique_ptr<CTrapRequest> request, uint32_t code)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SetTrapRequest");
    CScriptRequest& wait = GetScriptRequest();
    // The wait is opened before the message goes out, since the script's thread may answer before
    // the post call has even returned.
    wait.BeginRequest(code, 0, request->m_hTrap);
    // Ownership goes with the message: CRexx::SetTrap puts the pointer back into a unique_ptr.
    // Only when the post fails is the request still ours to delete.
    CTrapRequest* raw = request.release();
    if (!PostAcpMessageToRexx(ACP_REXX_SETTRAP, reinterpret_cast<uintptr_t>(raw), static_cast<intptr_t>(code))) {
        delete raw;
        wait.EndRequest();
        m_bTrapAddInProgress = false;
        return -1;
    }
    // This wait has no time limit, so each way out of CRexx::SetTrap must lead to EndTrapAdd:
    // directly on a refusal, or through AddTrapNotify once the request was posted. A path that
    // forgets it leaves the interpreter thread waiting.
    wait.WaitOnRequest(CScriptRequest::kInfinite);
    KVN_LOG(LOG_TRACE, "ScriptRequest return info. m_result %d m_wHint: %d", static_cast<int>(wait.GetResult()),
            static_cast<int>(wait.GetHint()));
    if (wait.GetResult() != REQ_RESULT_SUCCESS)
        return -1;
    const auto handle = static_cast<int32_t>(wait.GetHint());
    // The timer of an asynchronous WTOR runs from the add on, so with a very short time-out the
    // trap can be withdrawn and its status removed before this thread wakes. The handle would then
    // name nothing, and -1 is returned.
    if (code == REQ_ASYNC_WTOR && !HasTrapStatus(handle)) {
        KVN_LOG(LOG_ERROR, "Unable to locate ASYNC_WTOR TrapHandle: %d", handle);
        return -1;
    }
    return handle;
}

bool CRexx::HasTrapStatus(int32_t hTrap)
{
    std::lock_guard lock(m_lockTrapStatus);
    return FindTrapStatus(hTrap) != nullptr;
}

// Returns false only when the handle is unknown. True with an empty text means that the trap has
// not fired or the wait was cancelled. A text is handed out once, because the trap is cleared
// after it was read.
bool CRexx::KvnCheckTrap(int32_t hTrap, long timeoutMs, std::u16string& text)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnCheckTrap");
    text.clear();
    if (hTrap < 1)
        KVN_LOG(LOG_ERROR, "Invalid trap handle input: %d", hTrap);
    std::unique_lock lock(m_lockTrapStatus);
    CRexxTrapStatus* status = FindTrapStatus(hTrap);
    if (!status) {
        KVN_LOG(LOG_TRACE, "TrapHandle not found: %d", hTrap);
        return false;
    }
    // Names the trap being checked. TrapFired signals the waiting interpreter only when the firing
    // trap has this handle, so other traps do not end the wait.
    m_hCheckTrap = hTrap;
    const auto fetch = [&](CRexxTrapStatus* s) {
        if (s && s->m_nStatus == TRAP_STATUS_FIRED && s->m_wcLastText) {
            text = s->m_wcLastText.get();
            return true;
        }
        return false;
    };
    bool clear = fetch(status);
    // A trap whose session the script let go, or that went away, fires no more.
    const bool live = status->m_nStatus != TRAP_STATUS_INACTIVE && !status->m_bOrphaned;
    if (!clear && timeoutMs > 0 && live) {
        KVN_LOG(LOG_TRACE, "Trap has not fired yet. Timeout of %ld ms specified. hTrap: %d", timeoutMs, hTrap);
        CScriptRequest& wait = GetScriptRequest();
        // Under the lock: a firing from now on finds the check waiting.
        wait.BeginRequest(REQ_CHECK_TRAP, 0, hTrap);
        wait.ResetTrapFired();
        // TrapFired needs this lock to store the text and to signal. Waiting with the lock held
        // would block the very firing that is waited for.
        lock.unlock();
        const int rc = wait.WaitOnCheckTrapRequest(timeoutMs);
        // The status may have been erased while the lock was open, so the pointer found before the
        // wait must not be used again; the trap is looked up anew by its handle.
        lock.lock();
        if (rc == REQ_WAIT_DONE) {
            KVN_LOG(LOG_TRACE, "CheckTrap wait cancelled. hTrap: %d", hTrap);
        } else {
            // A firing that came just at the time-out counts too.
            clear = fetch(FindTrapStatus(hTrap));
            if (clear && rc == REQ_WAIT_TRAP_FIRED)
                KVN_LOG(LOG_TRACE, "CheckTrap wait ended. Trap fired. hTrap: %d", hTrap);
            else if (!clear && rc != REQ_WAIT_TIMEOUT)
                KVN_LOG(LOG_TRACE, "Check trap wait abandoned or ended in error. hTrap: %d", hTrap);
        }
    } else if (!clear) {
        KVN_LOG(LOG_TRACE, "Trap has not fired. No timeout specified. hTrap: %d", hTrap);
    }
    m_hCheckTrap = 0;
    // The lock must be free before the clear: KvnClearTrap takes it itself and then waits for the
    // script's thread, which needs it to remove the status.
    lock.unlock();
    if (clear)
        KvnClearTrap(hTrap);
    return true;
}

// Returns 0 when the trap was deleted or had already been cleared, -1 when its handler was gone or
// reported that the delete failed, and 1 for an unknown handle, a failed post or a request that
// ended without success.
int CRexx::KvnClearTrap(int32_t hTrap)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnClearTrap");
    CScriptRequest& wait = GetScriptRequest();
    {
        std::lock_guard lock(m_lockTrapStatus);
        CRexxTrapStatus* status = FindTrapStatus(hTrap);
        if (!status) {
            KVN_LOG(LOG_TRACE, "Trap handle not found: %d", hTrap);
            return 1;
        }
        if (status->m_nStatus == TRAP_STATUS_CLEARED) {
            KVN_LOG(LOG_TRACE, "Trap %d already cleared", hTrap);
            return 0;
        }
        if (status->m_bOrphaned) {
            // Its handler ended with its session: nobody can answer.
            KVN_LOG(LOG_TRACE, "Trap %d cleared: its session has gone", hTrap);
            // The exchange kills the old timer and leaves 0 in the status in one step, so later
            // code neither kills the id again nor matches it to this trap. The other timer kills
            // in this file that keep the status work alike.
            if (status->m_nAsyncTimerId)
                KillTimer(std::exchange(status->m_nAsyncTimerId, 0));
            std::erase_if(m_listTrapStatus, [hTrap](const auto& s) { return s->m_hTrap == hTrap; });
            return -1;
        }
        // Marked before the delete request starts its way through two threads: a firing that
        // arrives meanwhile finds the cleared state in TrapFired and is dropped.
        status->m_nStatus = TRAP_STATUS_CLEARED;
        if (status->m_nAsyncTimerId) {
            KVN_LOG(LOG_TRACE, "Killing AsyncWtor timer: %u", status->m_nAsyncTimerId);
            KillTimer(std::exchange(status->m_nAsyncTimerId, 0));
        } else if (status->m_nRequestType == REQ_ASYNC_WTOR) {
            KVN_LOG(LOG_TRACE, "AsyncWtor timer already killed: %d", hTrap);
        }
        // DeleteTrapNotify answers the waiting request only for this handle. Both the handle and
        // the request are set under the one lock and before the post, so the notice cannot find
        // them half prepared.
        m_hClearTrap = hTrap;
        wait.BeginRequest(REQ_DELETE_TRAP, 0, hTrap);
    }
    if (!PostAcpMessageToRexx(ACP_REXX_DELETETRAP, static_cast<uintptr_t>(hTrap), 0)) {
        wait.EndRequest();
        std::lock_guard lock(m_lockTrapStatus);
        m_hClearTrap = 0;
        return 1;
    }
    wait.WaitOnRequest(CScriptRequest::kInfinite);
    KVN_LOG(LOG_TRACE, "WaitOnRequest ended. m_result: %d", static_cast<int>(wait.GetResult()));
    {
        std::lock_guard lock(m_lockTrapStatus);
        m_hClearTrap = 0;
    }
    if (wait.GetResult() != REQ_RESULT_SUCCESS)
        return 1;
    // The request counts as successful even when the handler could not delete the trap; that
    // outcome comes separately in the value, -1 against 0.
    return wait.GetValue() == -1 ? -1 : 0;
}

// ---- The script's thread ----

std::shared_ptr<kvn::MessageQueue> CRexx::RexxQueue() const
{
    // The shared pointer keeps the queue alive for the caller after the lock is released. It can
    // be null, as KillTimer's test shows.
    std::lock_guard lock(m_lockThread);
    return m_pRexxQueue;
}

void CRexx::KillTimer(uint32_t timerId)
{
    // Callers such as RemoveTrapStatus already hold the trap-status lock, and AddTrapNotify takes
    // the two in the same order: trap status first, then this one. Taking the trap-status lock
    // under m_lockThread could deadlock.
    std::lock_guard lock(m_lockThread);
    if (m_pRexxQueue && timerId)
        m_pRexxQueue->killTimer(timerId);
}

// The one place where a trap add ends, for success and refusal alike: it wakes the interpreter
// thread that waits in SetTrapRequest, then catches up on work that was put off during the add.
void CRexx::EndTrapAdd(uint32_t result, int32_t hTrap)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::EndTrapAdd");
    // The flag and the session are reset before the signal. Once woken, the interpreter thread may
    // set its next trap at once and raise the flag again, and a later reset would undo that.
    m_bTrapAddInProgress = false;
    m_pTrapSession.reset();
    ScriptRequestAnswer answer;
    // The answer carries the same code that SetTrapRequest gave to BeginRequest, REQ_ADD_TRAP for
    // instance, as remembered by SetTrap.
    answer.kind = m_nTrapAddCode;
    answer.result = result;
    if (result == REQ_RESULT_SUCCESS)
        answer.hint = static_cast<uintptr_t>(hTrap);
    answer.handle = hTrap;
    m_pRequest->SignalRequestor(answer);
    UpdateSessionPart();
    // A shutdown that was deferred is carried out now that no add is pending, unless m_bInitSystem
    // is still set.
    if (m_bShutSystemDeferred && !m_bInitSystem) {
        KVN_LOG(LOG_TRACE, "Shutsystem pending for script %s", m_strDisplayName.c_str());
        ShutSystem();
    }
}

void CRexx::SetTrap(uintptr_t raw, uint32_t code)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SetTrap");
    // Taken into ownership before any test, so each early return below frees the request. Those
    // returns also call EndTrapAdd, because the interpreter thread waits without a limit.
    std::unique_ptr<CTrapRequest> request(reinterpret_cast<CTrapRequest*>(raw));
    m_nTrapAddCode = code;
    if (!request) {
        EndTrapAdd(REQ_RESULT_FAILED, 0);
        return;
    }
    const int32_t hTrap = request->m_hTrap;
    if (m_bShutSystem || m_bSessionsClosing) {
        KVN_LOG(LOG_TRACE, "SetTrap call not serviced due to shutdown pending or in progress: %s",
                m_strDisplayName.c_str());
        EndTrapAdd(REQ_RESULT_FAILED, hTrap);
        return;
    }
    const std::shared_ptr<CRexxSession> current = CurrentSession();
    if (!current || !m_bSessionSelected) {
        KVN_LOG(LOG_TRACE, "SetTrap aborted. m_pCurrentSession: %p m_pScriptReq: %p",
                static_cast<void*>(current.get()), static_cast<void*>(m_pRequest.get()));
        EndTrapAdd(REQ_RESULT_FAILED, hTrap);
        return;
    }
    const std::shared_ptr<IHostSession> host = current->Host();
    if (!host) {
        KVN_LOG(LOG_TRACE, "%s SetTrap aborted. pEmul null", m_strDisplayName.c_str());
        EndTrapAdd(REQ_RESULT_FAILED, hTrap);
        return;
    }
    if (host->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "%s SetTrap aborted. pEmul shutdown in progress or pending", m_strDisplayName.c_str());
        EndTrapAdd(REQ_RESULT_FAILED, hTrap);
        return;
    }
    // May be null: the session's first trap goes to the trap manager, and the handler becomes
    // known through BindRequestorNotify.
    const std::shared_ptr<CTrapHandlerRef> handler = current->TrapHandler();
    if (handler && handler->Handler() && handler->Handler()->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "%s SetTrap aborted. pTrapHandler shutdown in progress or pending",
                m_strDisplayName.c_str());
        EndTrapAdd(REQ_RESULT_FAILED, hTrap);
        return;
    }
    // Decided once per trap and kept in its status, so TrapFired converts the returned text back
    // by the same choice that was made for the target.
    const bool oemText = ShowsOemText(host->GetEmulType());
    if (oemText) {
        ConvertText(request->m_wcTriggerText1.get(), AnsiToOemChar);
        ConvertText(request->m_wcTriggerText2.get(), AnsiToOemChar);
    }
    auto status = std::make_unique<CRexxTrapStatus>();
    status->m_bOemText = oemText;
    status->m_hTrap = hTrap;
    status->m_nRequestType = request->m_wHint1;
    status->m_nTimeout = request->m_wHint2;
    status->m_fType = request->m_fType;
    status->m_wcScriptName.reset(CopyWstr(request->m_wcExtraText.get()));
    status->m_pTrapHandler = handler;
    // Listed before the request is posted, because binding, add and firing notices all look the
    // trap up by its handle. If the post fails, the entry is taken out again below.
    AddTrapStatus(std::move(status));
    // The trap component answers to this queue, so its notices are handled on the script's thread.
    request->m_pRequestor = RexxQueue();
    const int sessionHandle = host->GetSessionHandle();
    // Keeps the session that the add belongs to until EndTrapAdd. The notices below use this one
    // and not the session that is current when they arrive.
    m_pTrapSession = current;
    // From a successful post on, the request belongs to the receiver and must not be touched here;
    // the session handle was therefore read beforehand.
    CTrapRequest* posted = request.release();
    const bool sent = handler ? handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_ADDTRAP,
                                                                     reinterpret_cast<uintptr_t>(posted), sessionHandle)
                              : ::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_ADDTRAP,
                                                 reinterpret_cast<uintptr_t>(posted), sessionHandle);
    if (!sent) {
        KVN_LOG(LOG_ERROR, "%s SetTrap aborted. The trap component is not available", m_strDisplayName.c_str());
        delete posted;
        RemoveTrapStatus(hTrap);
        EndTrapAdd(REQ_RESULT_FAILED, hTrap);
    }
}

void CRexx::BindRequestorNotify(uintptr_t raw, intptr_t value)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::BindRequestorNotify");
    // The message hands over a heap-made reference, which this pointer now owns; the early returns
    // free it.
    const std::shared_ptr<CTrapHandlerRef> handler(reinterpret_cast<CTrapHandlerRef*>(raw));
    const auto hTrap = static_cast<int32_t>(value);
    if (!handler || !handler->Handler()) {
        KVN_LOG(LOG_TRACE, "No trap handler for the session of trap %d", hTrap);
        return;
    }
    // Must come before any release below. ReleaseTrapHandler counts a trap without a handler as
    // one of the released handler's, so when an old handler is let go the new trap would be made
    // inactive with it.
    BindTrapStatus(hTrap, handler);
    const std::shared_ptr<CRexxSession> session = m_pTrapSession;
    if (!session || !session->IsBound() || m_bSessionsClosing) {
        // Nobody holds the session any more: the binding goes back at once.
        ReleaseTrapHandler(handler);
        return;
    }
    // A later trap of the same session reports the handler that is already bound; the session
    // keeps the reference it has and nothing is released.
    if (SameHandler(session->TrapHandler(), handler))
        return;
    if (const std::shared_ptr<CTrapHandlerRef> old = session->TrapHandler())
        ReleaseTrapHandler(old);
    session->BindTrapHandler(handler);
    KVN_LOG(LOG_TRACE, "Trap %d for session %s bound to Rexx script %s", hTrap,
            kvn::EscapeForLog(session->GetSessionName()).c_str(), m_strDisplayName.c_str());
}

void CRexx::AddTrapNotify(int32_t hTrap, bool ok)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::AddTrapNotify");
    const std::shared_ptr<CRexxSession> session = m_pTrapSession;
    // An add counts only when the session has its handler, so the binding notice has to be handled
    // before this one. Otherwise the trap's status is removed and the script gets -1.
    const bool bound = session && session->TrapHandler();
    if (!bound)
        KVN_LOG(LOG_TRACE, "TrapHandler for %s not bound. AddTrap failed. hTrap: %d", m_strDisplayName.c_str(), hTrap);
    if (ok && bound) {
        bool found = false;
        {
            std::lock_guard lock(m_lockTrapStatus);
            if (CRexxTrapStatus* status = FindTrapStatus(hTrap)) {
                found = true;
                KVN_LOG(LOG_TRACE, "AddTrap succeeded. TrapHandle: %d", hTrap);
                if (status->m_nRequestType == REQ_ASYNC_WTOR) {
                    KVN_LOG(LOG_TRACE, "Setting timer for AsyncWtor. hTrap: %d nTimeOut: %d ms", hTrap,
                            status->m_nTimeout);
                    std::lock_guard thread(m_lockThread);
                    // The time-out counts from the confirmed add, not from the script's call. The
                    // minimum of 1 turns 0 or a negative value into 1 ms; cast directly, -1 would
                    // become 4294967295 ms.
                    if (m_pRexxQueue)
                        status->m_nAsyncTimerId =
                            m_pRexxQueue->setTimer(0, static_cast<uint32_t>(std::max(status->m_nTimeout, 1)));
                }
            }
        }
        if (!found)
            KVN_LOG(LOG_ERROR, "AddTrap failed. Trap not found: %d", hTrap);
        // Called after the trap-status lock was released, since it wakes the interpreter thread,
        // which may take that lock next in HasTrapStatus, and it may run a deferred ShutSystem.
        EndTrapAdd(found ? REQ_RESULT_SUCCESS : REQ_RESULT_FAILED, hTrap);
        return;
    }
    KVN_LOG(LOG_TRACE, "AddTrap failed.");
    RemoveTrapStatus(hTrap);
    EndTrapAdd(REQ_RESULT_FAILED, hTrap);
}

void CRexx::TrapFired(uintptr_t raw, bool ok)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::TrapFired");
    // The response belongs to this method from here on and is freed on each return; the status
    // therefore gets its own copy of the text.
    const std::unique_ptr<CTrapResponse> response(reinterpret_cast<CTrapResponse*>(raw));
    if (!response)
        return;
    const int32_t hTrap = response->m_hTrap;
    // A failed trap leaves its status as it was, so a check that waits for it runs on until its
    // time-out or a cancel.
    if (!ok) {
        KVN_LOG(LOG_TRACE, "Trap %d failed. Script: %s", hTrap, m_strDisplayName.c_str());
        return;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_TRACE, "TrapFired call not serviced due to shutdown pending or in progress: %s",
                m_strDisplayName.c_str());
        return;
    }
    KVN_LOG(LOG_TRACE, "Responding trap handle: %d Trap RequestType: %d", hTrap, response->m_wHint1);
    std::unique_ptr<CRexxScriptInfo> start;
    {
        std::lock_guard lock(m_lockTrapStatus);
        CRexxTrapStatus* status = FindTrapStatus(hTrap);
        if (!status) {
            KVN_LOG(LOG_TRACE, "TrapStatus object for TrapHandle %d not found. %s", hTrap, m_strDisplayName.c_str());
            return;
        }
        if (status->m_nStatus == TRAP_STATUS_INACTIVE) {
            KVN_LOG(LOG_ERROR, "Trap fired on inactive trap. Traphandle: %d", hTrap);
            return;
        }
        if (status->m_nStatus == TRAP_STATUS_CLEARED) {
            // Withdrawn (a clear, or an asynchronous WTOR's time-out) while
            // the firing was on its way: it starts nothing.
            KVN_LOG(LOG_TRACE, "Trap fired on cleared trap. Traphandle: %d", hTrap);
            return;
        }
        // A further firing replaces the text of the one before, so a check reads the latest text
        // only.
        status->m_nStatus = TRAP_STATUS_FIRED;
        KVN_LOG(LOG_TRACE, "This trap has fired %d times", ++status->m_nFired);
        status->m_wcLastText.reset(CopyWstr(response->m_wcReturnText.get()));
        if (status->m_bOemText)
            ConvertText(status->m_wcLastText.get(), OemToAnsiChar);
        const bool checkWaits = m_hCheckTrap == hTrap;
        switch (status->m_nRequestType) {
        case REQ_ADD_TRAP:
        case REQ_ADD_WTOR:
            break;
        case REQ_ASYNC_WTOR:
            KVN_LOG(LOG_TRACE, "AsyncWtor Trap fired.");
            if (status->m_nAsyncTimerId) {
                KVN_LOG(LOG_TRACE, "Killing AsyncWtor timer: %u", status->m_nAsyncTimerId);
                KillTimer(std::exchange(status->m_nAsyncTimerId, 0));
            } else {
                KVN_LOG(LOG_TRACE, "AsyncWtor timer already killed: %d", hTrap);
            }
            // The description is only prepared under the lock and posted after it. The started
            // script gets the trap's text as its argument string and runs for the same owner as
            // this one.
            start = std::make_unique<CRexxScriptInfo>(Narrow(status->m_wcScriptName.get()),
                                                      Narrow(status->m_wcLastText.get()), GetOwner());
            start->m_bSystemStarted = m_pInfo && m_pInfo->m_bSystemStarted;
            start->m_pRequestor = RexxQueue();
            break;
        default:
            KVN_LOG(LOG_ERROR, "Unknown Trap RequestType: %d", status->m_nRequestType);
            return;
        }
        if (checkWaits) {
            KVN_LOG(LOG_TRACE, "Trap is current and active. Signalling CheckTrap. TrapHandle: %d", hTrap);
            // Signalled while the lock is held and after state and text were stored, so
            // KvnCheckTrap finds both complete when it has the lock again.
            m_pRequest->SignalTrapFired();
        }
    }
    if (start) {
        KVN_LOG(LOG_TRACE, "Starting %s for trap %d", kvn::EscapeForLog(start->m_strScriptName).c_str(), hTrap);
        // On success the manager owns the description, and the unique_ptr must let go without
        // deleting it. On failure it still owns it and frees it at the end of the method.
        if (::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(start.get(), 0u)))
            start.release(); // the manager's now
        else
            KVN_LOG(LOG_ERROR, "Start of %s not posted", kvn::EscapeForLog(start->m_strScriptName).c_str());
    }
}

// Reached from KvnClearTrap through a message and straight from the timer of an asynchronous WTOR.
// Both end in DeleteTrapNotify, by the handler's answer or by the direct call below.
void CRexx::DeleteTrap(int32_t hTrap)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DeleteTrap");
    KVN_LOG(LOG_TRACE, "Received request to delete trap %d", hTrap);
    std::shared_ptr<CTrapHandlerRef> handler;
    {
        std::lock_guard lock(m_lockTrapStatus);
        if (const CRexxTrapStatus* status = FindTrapStatus(hTrap); status && !status->m_bOrphaned)
            handler = status->m_pTrapHandler;
    }
    if (handler) {
        // Tells the handler which queue to answer. It goes along with the message, so it is
        // deleted here only when the post fails.
        auto* answerTo = new RequestorParam(RexxQueue());
        if (handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DELETETRAP, static_cast<uintptr_t>(hTrap),
                                                 reinterpret_cast<intptr_t>(answerTo)))
            return;
        delete answerTo;
    }
    // No handler can answer (its thread has ended): the trap went with it.
    DeleteTrapNotify(hTrap, false);
}

void CRexx::DeleteTrapNotify(int32_t hTrap, bool ok)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DeleteTrapNotify");
    KVN_LOG(LOG_TRACE, "Received DeleteNotify for trap %d", hTrap);
    // Removed before the interpreter thread is answered, so the handle is already unknown when
    // KvnClearTrap returns.
    if (!RemoveTrapStatus(hTrap))
        KVN_LOG(LOG_ERROR, "Trap status not found for trap: %d", hTrap);
    int32_t clearing = 0;
    {
        std::lock_guard lock(m_lockTrapStatus);
        clearing = m_hClearTrap;
    }
    // A delete that KvnClearTrap did not ask for, such as that of a timed-out WTOR, has no one
    // waiting. Answering it could end a different request by mistake.
    if (clearing != hTrap) {
        KVN_LOG(LOG_TRACE, "TrapDeleteNotify received for non-current ClearTrap trap: %d", hTrap);
        return;
    }
    KVN_LOG(LOG_TRACE, "TrapDeleteNotify received for current ClearTrap trap: %d", hTrap);
    ScriptRequestAnswer answer;
    answer.kind = REQ_DELETE_TRAP;
    answer.result = REQ_RESULT_SUCCESS;
    answer.value = ok ? 0 : -1;
    answer.handle = hTrap;
    m_pRequest->SignalRequestor(answer);
}

void CRexx::ReleaseTrapHandler(const std::shared_ptr<CTrapHandlerRef>& handler)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::ReleaseTrapHandler");
    if (!handler)
        return;
    {
        std::lock_guard lock(m_lockTrapStatus);
        for (const auto& status : m_listTrapStatus) {
            // A trap whose add is still on its way has no handler yet and is counted as this
            // handler's. Orphaned traps are skipped, as their handler has already gone.
            if (!status->m_bOrphaned && (!status->m_pTrapHandler || SameHandler(status->m_pTrapHandler, handler))) {
                if (status->m_nAsyncTimerId)
                    KillTimer(std::exchange(status->m_nAsyncTimerId, 0));
                status->m_nStatus = TRAP_STATUS_INACTIVE;
            }
        }
    }
    auto* requestor = new RequestorParam(RexxQueue());
    if (handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DETACHREXXSESSION, reinterpret_cast<uintptr_t>(requestor),
                                             0)) {
        // Counts the releases that were really posted; a handler that has ended is not counted,
        // because no answer will come from it.
        ++m_nTrapReleases;
        return;
    }
    delete requestor;
    // The handler has ended: its traps went with it.
    std::lock_guard lock(m_lockTrapStatus);
    // No detach answer will come to clean up, so the inactive entries are dropped here.
    std::erase_if(m_listTrapStatus, [](const auto& s) { return s->m_nStatus == TRAP_STATUS_INACTIVE; });
}

// The statuses stay in the list with their state and text: a trap that had fired can still be read
// by KvnCheckTrap, and KvnClearTrap then removes it without asking a handler.
void CRexx::OrphanTrapStatuses(const std::shared_ptr<CTrapHandlerRef>& handler)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::OrphanTrapStatuses");
    std::lock_guard lock(m_lockTrapStatus);
    for (const auto& status : m_listTrapStatus) {
        if (SameHandler(status->m_pTrapHandler, handler)) {
            if (status->m_nAsyncTimerId)
                KillTimer(std::exchange(status->m_nAsyncTimerId, 0));
            status->m_bOrphaned = true;
        }
    }
}

bool CRexx::IsAsyncWtorTimer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::IsAsyncWtorTimer");
    // 0 in a status means that it has no timer. Without this test the id 0 would match the first
    // trap that has none.
    if (timerId == 0)
        return false;
    std::lock_guard lock(m_lockTrapStatus);
    for (const auto& status : m_listTrapStatus) {
        if (status->m_nAsyncTimerId == timerId) {
            KVN_LOG(LOG_TRACE, "TimerID %u is AsyncTimerID for trap %d", timerId, status->m_hTrap);
            return true;
        }
    }
    return false;
}

bool CRexx::AsyncWtorTimer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::AsyncWtorTimer");
    if (!IsAsyncWtorTimer(timerId))
        return false;
    KVN_LOG(LOG_TRACE, "AsyncWtor timer fired. TimerID: %u", timerId);
    KillTimer(timerId);
    int32_t withdraw = 0;
    {
        std::lock_guard lock(m_lockTrapStatus);
        auto it = std::find_if(m_listTrapStatus.begin(), m_listTrapStatus.end(),
                               [timerId](const auto& s) { return s->m_nAsyncTimerId == timerId; });
        // The lock was free since IsAsyncWtorTimer looked, so a clear on the interpreter thread
        // may have taken the timer away. The timer still was a WTOR's, hence the result true.
        if (it == m_listTrapStatus.end()) {
            KVN_LOG(LOG_TRACE, "Trap not found using this AsyncTimer: %u", timerId);
            return true;
        }
        (*it)->m_nAsyncTimerId = 0;
        if ((*it)->m_nStatus != TRAP_STATUS_CLEARED) {
            (*it)->m_nStatus = TRAP_STATUS_CLEARED;
            // Only the handle is kept, and the delete follows after the lock is released, because
            // DeleteTrap takes the lock itself. A trap already cleared has its delete under way
            // and is not deleted twice.
            withdraw = (*it)->m_hTrap;
        }
    }
    // The reply request did not come within the time-out: withdrawn.
    if (withdraw)
        DeleteTrap(withdraw);
    return true;
}

// Stops the time-outs only; the traps stay listed with their state, and an asynchronous WTOR can
// still fire without its timer.
void CRexx::KillAsyncTimers()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KillAsyncTimers");
    std::lock_guard lock(m_lockTrapStatus);
    if (m_listTrapStatus.empty()) {
        KVN_LOG(LOG_TRACE, "No traps are defined");
        return;
    }
    int killed = 0;
    for (const auto& status : m_listTrapStatus) {
        if (status->m_nAsyncTimerId) {
            KVN_LOG(LOG_TRACE, "Killing AsyncTimer: %u", status->m_nAsyncTimerId);
            KillTimer(std::exchange(status->m_nAsyncTimerId, 0));
            ++killed;
        }
    }
    KVN_LOG(LOG_TRACE, "Number of AsyncTimers killed: %d", killed);
}

// ---- The trap-status list ----

CRexxTrapStatus* CRexx::FindTrapStatus(int32_t hTrap)
{
    // Takes no lock itself: the caller must hold the trap-status lock, and may use the pointer
    // only while holding it, since the list owns the entry and another thread can erase it.
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::FindTrapStatus");
    for (const auto& status : m_listTrapStatus) {
        if (status->m_hTrap == hTrap) {
            KVN_LOG(LOG_STATE, "CRexxTrapStatus for handle %d found", hTrap);
            return status.get();
        }
    }
    KVN_LOG(LOG_STATE, "CRexxTrapStatus for handle %d not found", hTrap);
    return nullptr;
}

bool CRexx::AddTrapStatus(std::unique_ptr<CRexxTrapStatus> status)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::AddTrapStatus");
    std::lock_guard lock(m_lockTrapStatus);
    KVN_LOG(LOG_STATE, "pTrapStatus: %p m_nTrapStatus at entry: %d", static_cast<void*>(status.get()),
            static_cast<int>(m_listTrapStatus.size()));
    // A handle can be listed only once. A duplicate is refused and freed on return, and the entry
    // already listed stays unchanged.
    if (!status || FindTrapStatus(status->m_hTrap))
        return false;
    if (status->m_pTrapHandler)
        KVN_LOG(LOG_STATE, "CRexxTrapStatus for Trap %d TrapHandlerThread %p added", status->m_hTrap,
                static_cast<void*>(status->m_pTrapHandler->Handler()));
    else
        KVN_LOG(LOG_STATE, "CRexxTrapStatus for Trap %d added", status->m_hTrap);
    m_listTrapStatus.push_back(std::move(status));
    KVN_LOG(LOG_STATE, "m_nTrapStatus at exit: %d", static_cast<int>(m_listTrapStatus.size()));
    return true;
}

bool CRexx::RemoveTrapStatus(int32_t hTrap)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::RemoveTrapStatus");
    KVN_LOG(LOG_STATE, "hTrap: %d", hTrap);
    std::lock_guard lock(m_lockTrapStatus);
    auto it = std::find_if(m_listTrapStatus.begin(), m_listTrapStatus.end(),
                           [hTrap](const auto& s) { return s->m_hTrap == hTrap; });
    if (it == m_listTrapStatus.end()) {
        KVN_LOG(LOG_STATE, "CRexxTrapStatus for Trap %d not found", hTrap);
        return false;
    }
    // The timer has to go with the entry, otherwise it would fire later for a trap that is no
    // longer listed.
    if ((*it)->m_nAsyncTimerId)
        KillTimer((*it)->m_nAsyncTimerId);
    m_listTrapStatus.erase(it);
    KVN_LOG(LOG_STATE, "CRexxTrapStatus for Trap %d deleted", hTrap);
    return true;
}

// Empties the list without telling any trap handler, and returns how many entries there were.
int CRexx::RemoveAllTrapStatus()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::RemoveTrapStatus");
    std::lock_guard lock(m_lockTrapStatus);
    const int count = static_cast<int>(m_listTrapStatus.size());
    for (const auto& status : m_listTrapStatus)
        if (status->m_nAsyncTimerId)
            KillTimer(status->m_nAsyncTimerId);
    m_listTrapStatus.clear();
    KVN_LOG(LOG_STATE, "%d TrapStatus deleted. m_nTrapStatus at exit: %d", count, 0);
    return count;
}

void CRexx::BindTrapStatus(int32_t hTrap, const std::shared_ptr<CTrapHandlerRef>& handler)
{
    std::lock_guard lock(m_lockTrapStatus);
    // An unknown handle is ignored, as the trap may have been removed before its binding notice
    // came.
    if (CRexxTrapStatus* status = FindTrapStatus(hTrap))
        status->m_pTrapHandler = handler;
}

void CRexx::SetTrapStatusInactive()
{
    std::lock_guard lock(m_lockTrapStatus);
    // Timers and texts are left as they are. An inactive trap gives KvnCheckTrap no text, is not
    // waited for, and a late firing is dropped by TrapFired.
    for (const auto& status : m_listTrapStatus)
        status->m_nStatus = TRAP_STATUS_INACTIVE;
}

int CRexx::GetTrapStatusCount() const
{
    std::lock_guard lock(m_lockTrapStatus);
    return static_cast<int>(m_listTrapStatus.size());
}
