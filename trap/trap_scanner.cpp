/*
 * Runs one session's trap scanner from the creation of its thread to its end. Init creates the
 * thread suspended and resumes it; the thread then sits in TrapScan until the control event is
 * set. After StartScanning, each wake-up from the session leads through ScanAll and ScanTrap to
 * the scan rule of the trap's type, and TrapFired hands a match to the requestor. The state, the
 * scanning flag and the component bits are atomics because the scanner's thread and its callers
 * both use them; the trap list is guarded by the handler's lock.
 */
#include "trap/trap_scanner.h"

#include "acp/acp_ids.h"
#include "basui/base_mgr.h"
#include "host/emul.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "trap/trap.h"
#include "trap/trap_handler.h"
#include "trap/trap_mgr.h"
#include "trap/trap_scanner_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

CTrapScanner::CTrapScanner(CTrapHandler& handler)
    : m_strSessionName(handler.GetSessionName()), m_handler(handler), m_nState(MGR_STATE_CREATED)
{
}

CTrapScanner::~CTrapScanner()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::~CTrapScanner");
    // The thread reads this object until it has ended.
    if (!m_threadQueue)
        return;
    // Must come before the wait below: a thread blocked in TrapScan leaves only when the scanning
    // flag is false and an event wakes it.
    CancelBlocking();
    if (m_nState.load() == MGR_STATE_ENABLED) {
        // Never resumed: the thread object is ours to delete (its body
        // never runs).
        delete m_pTrapScannerThread.exchange(nullptr);
        return;
    }
    m_threadQueue->waitEnded();
}

// ---------------------------------------------------------------------------
// Life cycle

bool CTrapScanner::Init()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::Init");
    return Enable(CTrapScannerThread::ThreadClass()) && Run();
}

// A scanner gets one thread in its lifetime. m_threadQueue is never reset, so once a thread exists
// a further call succeeds only in the enabled state, before Run, and fails after Run, Disable or
// an error.
bool CTrapScanner::Enable(const CKvnThreadClass& threadClass)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::Enable");
    if (m_nState.load() == MGR_STATE_ENABLED)
        return true;
    if (m_threadQueue) {
        KVN_LOG(LOG_ERROR, "CTrapScanner already has a thread. State: %d", m_nState.load());
        return false;
    }
    CKvnThread* created = threadClass.CreateObject();
    // Null when the class made another kind of thread, or nothing; deleting a null pointer does
    // nothing.
    auto* thread = dynamic_cast<CTrapScannerThread*>(created);
    if (!thread) {
        delete created;
        KVN_LOG(LOG_ERROR, "Unable to create thread %s", threadClass.m_lpszClassName);
        m_nState = MGR_STATE_ERROR;
        return false;
    }
    thread->m_pTrapScanner = this;
    thread->m_strSessionName = m_strSessionName;
    if (!thread->CreateThread(true)) {
        KVN_LOG(LOG_ERROR, "Unable to create thread %s", threadClass.m_lpszClassName);
        delete thread;
        m_nStatus = MGR_STATUS_CREATE_FAILED;
        m_nState = MGR_STATE_ERROR;
        return false;
    }
    // The shared queue handle outlives the thread object, which deletes itself, so the destructor
    // and WaitEnded wait on the queue and not through the thread pointer.
    m_threadQueue = thread->GetQueueHandle();
    m_pTrapScannerThread = thread;
    m_handler.SetScannerThread(m_threadQueue);
    m_nStatus = MGR_STATUS_CREATED;
    m_nState = MGR_STATE_ENABLED;
    return true;
}

bool CTrapScanner::Run()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::Run");
    // The result is the suspend count from before the call: 1 for the thread Enable left
    // suspended, 0 for one already running. A higher count means it is suspended still, and -1
    // also covers a scanner without a thread.
    const int previous = m_threadQueue ? m_threadQueue->resume() : -1;
    if (previous == 0 || previous == 1) {
        m_nStatus = MGR_STATUS_RESUMED;
        // The thread may have ended (and disabled the scanner) already.
        int enabled = MGR_STATE_ENABLED;
        m_nState.compare_exchange_strong(enabled, MGR_STATE_RUNNING);
        return true;
    }
    KVN_LOG(LOG_ERROR, "Unable to resume thread. Suspend count: %d", previous);
    m_nStatus = MGR_STATUS_RESUME_FAILED;
    m_nState = MGR_STATE_ERROR;
    return false;
}

bool CTrapScanner::InitNotify(uint32_t part, bool ok)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::InitNotify");
    KVN_LOG(LOG_STATE, "kvcid: %x  m_dwComponentStateFlags: %x", part, m_dwComponentStateFlags.load());
    // The scanning flag is StartScanning's alone: set here as well, it
    // would undo a CancelBlocking that came before the thread started.
    if (ok)
        m_dwComponentStateFlags |= part;
    m_handler.PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_INITNOTIFY, part, 1);
    return true;
}

// With only the scanner's bit set, 0x400 & ~0x400 leaves 0 and Shutdown follows on the calling
// thread; this is how the end of the loop reaches Disable. A bit already clear is logged, and the
// zero test still runs.
bool CTrapScanner::ShutNotify(uint32_t part, bool ok)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::ShutNotify");
    KVN_LOG(LOG_STATE, "kvcid: %x  m_dwComponentStateFlags: %x", part, m_dwComponentStateFlags.load());
    if (ok) {
        if (m_dwComponentStateFlags.load() & part)
            m_dwComponentStateFlags &= ~part;
        else
            KVN_LOG(LOG_STATE, "Component already notified");
    }
    if (m_dwComponentStateFlags.load() == 0)
        Shutdown();
    return true;
}

bool CTrapScanner::Shutdown()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::Shutdown");
    Disable();
    return m_nState.load() == MGR_STATE_DISABLED;
}

bool CTrapScanner::Disable()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::Disable");
    if (m_nState.load() == MGR_STATE_DISABLED)
        return true;
    m_pTrapScannerThread = nullptr;
    m_handler.SetScannerThread(nullptr);
    m_nStatus = MGR_STATUS_DISABLED;
    // Set before the notice is posted, so the handler's thread finds the scanner disabled when it
    // handles the message. A repeat call returns at the top and posts nothing.
    m_nState = MGR_STATE_DISABLED;
    m_handler.PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_SHUTNOTIFY, TRAP_PART_SCANNER, 1);
    return true;
}

bool CTrapScanner::StartScanning()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::StartScanning");
    // A wake-up left from an earlier run would start a walk over a screen
    // the reader is changing: drop it before the session can see the flag.
    m_handler.WaitForEmulEvent().reset();
    m_bScanning = true;
    m_handler.SetScanningEnabled(true);
    // Signalled last: the thread tests m_bScanning as soon as it passes its first wait, and would
    // end at once if the flag were still false.
    m_evScannerControl.set();
    return true;
}

bool CTrapScanner::CancelBlocking()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::CancelBlocking");
    m_bScanning = false;
    m_handler.SetScanningEnabled(false);
    m_evScannerControl.set();
    return true;
}

bool CTrapScanner::WaitEnded(uint32_t timeoutMs) const
{
    return !m_threadQueue || m_threadQueue->waitEnded(timeoutMs);
}

// ---------------------------------------------------------------------------
// The loop

void CTrapScanner::TrapScan()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::TrapScan");
    m_evScannerControl.wait();
    // The order gives WaitAny's result its meaning: 0 is the control event, 1 the session's
    // wake-up, and a negative value a failed wait.
    kvn::Event* const events[] = {&m_evScannerControl, &m_handler.WaitForEmulEvent()};
    while (m_bScanning.load()) {
        KVN_LOG(LOG_STATE, "Entering CMultiLock lockEmulWait");
        const int signalled = kvn::Event::WaitAny(events);
        KVN_LOG(LOG_STATE, "Exiting  CMultiLock lockEmulWait");
        if (signalled < 0) {
            KVN_LOG(LOG_ERROR, "Lock failure in CTrapScanner::TrapScan. Exiting.");
            m_bScanning = false;
        } else if (signalled == 0) {
            KVN_LOG(LOG_STATE, "Lock cancelled. Exiting.");
        }
        // Called after a cancel or a failed wait too: ScanAll then skips the walk but still
        // releases the reader, which would otherwise stay waiting.
        ScanAll(signalled == 1);
    }
}

void CTrapScanner::ScanAll(bool screenReady)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::ScanAll");
    std::lock_guard lock(m_handler.TrapListLock());
    CEmul* emul = m_handler.GetEmul();
    if (screenReady && emul) {
        KVN_LOG(LOG_STATE, "CEmul signalled ready to scan.");
        const bool lineMode = m_handler.LineModeData();
        if (lineMode)
            KVN_LOG(LOG_STATE, "LineScan ON. fe.cLastLine: %s", kvn::EscapeForLog(emul->fe.cLastLine).c_str());
        else
            KVN_LOG(LOG_STATE, "LineScan OFF");
        if (m_handler.GetTrapCount() > 0 && !CTrapMgr::IsShuttingDown() && !m_handler.IsShuttingDown()) {
            for (const auto& entry : m_handler.Traps()) {
                CTrap& trap = *entry;
                if (!trap.m_bEnabled) {
                    KVN_LOG(LOG_STATE, "Trap %d not enabled for scanning", trap.m_hTrap);
                    continue;
                }
                KVN_LOG(LOG_STATE, "Trap %d enabled for scanning", trap.m_hTrap);
                if (trap.m_fType == TRAP_LINEMODE && !lineMode)
                    continue;
                ScanTrap(trap);
            }
        }
    }
    // Whatever the outcome, the reader goes on, while the handler is bound.
    if (emul)
        emul->ClearWaitForTrap();
}

// Chooses by type alone. The enabled flag and the line-mode condition are tested in ScanAll, so a
// direct caller has to apply them itself if it wants them.
bool CTrapScanner::ScanTrap(CTrap& trap)
{
    switch (trap.m_fType) {
    case TRAP_FULLSCREEN:
        return FullScreenScan(trap);
    case TRAP_WTOR:
        return WtorScan(trap);
    case TRAP_ROWCOLUMN:
        return RowColumnScan(trap);
    case TRAP_LINEMODE:
        return LineModeScan(trap);
    case TRAP_MESSAGE:
        return MessageScan(trap);
    default:
        return false;
    }
}

bool CTrapScanner::View(TrapScreen& screen) const
{
    const CEmul* emul = m_handler.GetEmul();
    if (!emul)
        return false;
    // The smaller of the stated and the real size, so a scan cannot run past the array. A screen
    // of 24 rows by 80 plus a status row of LINE_LEN cells gives a count of 1920; one smaller than
    // a status row gives 0, not a negative count.
    const int cells = std::min<int>(emul->m_nCells, static_cast<int>(emul->m_arrCells.size()));
    screen.cells = emul->m_arrCells.data();
    screen.count = std::max(0, cells - LINE_LEN); // the status row is the server's own
    screen.columns = emul->m_nColCount;
    screen.lastLine = emul->fe.cLastLine;
    // Bounded by the array's size, so a line without an ending 0 is not read past its end.
    screen.lastLineLength = static_cast<int>(::strnlen(emul->fe.cLastLine, sizeof emul->fe.cLastLine));
    return true;
}

uint32_t CTrapScanner::NowSeconds() const
{
    // Whole seconds since the clock's epoch, the fraction dropped: 12,900 ms gives 12.
    const auto since = m_handler.GetClock().now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---------------------------------------------------------------------------
// Firing

bool CTrapScanner::TrapFired(CTrap& trap, std::u16string_view text)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScanner::TrapFired");
    // The walk already holds this lock when a scan rule runs, so firing from within it relies on
    // the same thread being able to take the lock again.
    std::lock_guard lock(m_handler.TrapListLock());
    if (m_handler.IsShuttingDown() || CTrapMgr::IsShuttingDown()) {
        KVN_LOG(LOG_STATE, "TrapHandler shutdown in progress. TrapResponse not sent. handle: %d", trap.m_hTrap);
        return false;
    }
    // Counted before the response is filled, so the number sent includes this firing: a trap at 0
    // reports 1. The count and the disabling both stand even if the response cannot be delivered.
    ++trap.m_nFired;
    KVN_LOG(LOG_STATE, "Trap %d fired. m_nFired: %d", trap.m_hTrap, trap.m_nFired);
    if (trap.m_bDisableAfterFire) {
        trap.m_bEnabled = 0;
        KVN_LOG(LOG_STATE, "Trap %d disabled", trap.m_hTrap);
    }
    auto* response = new (std::nothrow) CTrapResponse;
    if (!response) {
        KVN_LOG(LOG_ERROR, "Unable to allocate a trap return buffer for trap handle: %d", trap.m_hTrap);
        return false;
    }
    response->m_hTrap = trap.m_hTrap;
    response->m_fType = trap.m_fType;
    response->m_wHint1 = trap.m_wHint1;
    response->m_wHint2 = trap.m_wHint2;
    response->m_nA2TrapIndex = trap.m_nA2TrapIndex;
    response->m_nFired = trap.m_nFired;
    response->m_wcReturnText = MakeWideText(text);
    // A trap without a requestor counts as a failed post. After a successful post the response
    // belongs to the receiver and must not be touched here.
    if (!trap.m_pRequestor ||
        !trap.m_pRequestor->post(ACP_REQUESTOR_TRAPFIRED, reinterpret_cast<uintptr_t>(response), 1)) {
        KVN_LOG(LOG_ERROR, "Unable to post ACP_REQUESTOR_TRAPFIRED for trap handle: %d", trap.m_hTrap);
        delete response;
        return false;
    }
    return true;
}
