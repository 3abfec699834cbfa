/*
 * Links a session's reader thread with the scanner that walks its traps, and keeps the trap and
 * history lists both work on. The reader first asks whether scanning is enabled, and that answer
 * decides whether its following ClearWaitForEmul call sets the event that wakes the scanner. The
 * lists and the session pointer share one re-entrant lock, while the two queues have small locks
 * of their own, so posting a message does not have to wait for a walk to end.
 */
#include "trap/trap_handler.h"

#include "host/emul.h"
#include "log/trace.h"
#include "trap/trap_scanner.h"
#include "basui/base_mgr.h"

#include <algorithm>

// The name and handle are copied so that they stay readable after the session pointer is cleared.
// A null session gives an empty name and handle 0.
CTrapHandler::CTrapHandler(CEmul* session, kvn::Clock* clock)
    : m_strSessionName(session ? session->GetSessionName() : std::string()),
      m_nSessionHandle(session ? session->m_nSessionHandle : 0),
      m_pEmul(session),
      m_pClock(clock ? clock : &kvn::DefaultClock())
{
}

CTrapHandler::~CTrapHandler()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::~CTrapHandler");
    // Done in the body, while the lists, locks and event the scanner uses still exist. It does
    // nothing if the scanner was stopped earlier.
    StopTrapScanner();
}

// ---------------------------------------------------------------------------
// The session's side of the lock-step

bool CTrapHandler::ScanningEnabled()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::ScanningEnabled");
    const bool enabled = m_bScanningEnabled.load();
    m_bScanAnswered.store(enabled);
    KVN_LOG(LOG_STATE, enabled ? "Trap scanning enabled." : "Trap scanning disabled.");
    return enabled;
}

bool CTrapHandler::ClearWaitForEmul(bool lineMode)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::ClearWaitForEmul");
    // Stored before the event is set, so a scanner woken by this call finds the new mode.
    m_bLineModeData.store(lineMode);
    KVN_LOG(LOG_STATE, lineMode ? "Enabling LineModeData" : "Disabling LineModeData");
    // Only a session that has just been told to wait for this scan wakes
    // the scanner: any other wake-up would start a walk over cells the
    // reader goes on changing.
    if (m_bScanAnswered.exchange(false))
        m_evWaitForEmul.set();
    return true;
}

bool CTrapHandler::PostAcpMessageToTrapHandler(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::PostAcpMessageToTrapHandler");
    // Held across the post, so the queue cannot be replaced or taken away between the test and the
    // call.
    std::lock_guard lock(m_postLock);
    if (!m_threadQueue || !m_threadQueue->post(messageId, wParam, lParam)) {
        KVN_LOG(LOG_STATE, "TrapHandler not available for messages");
        return false;
    }
    return true;
}

void CTrapHandler::SetThreadQueue(std::shared_ptr<kvn::MessageQueue> queue)
{
    std::lock_guard lock(m_postLock);
    m_threadQueue = std::move(queue);
}

// ---------------------------------------------------------------------------
// The scanner

bool CTrapHandler::StartTrapScanner()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::StartTrapScanner");
    if (m_pTrapScanner)
        return true;
    // The scanner stays local until both steps succeed. On a failure it is deleted on return and
    // the member stays null, so a later call can try again.
    auto scanner = std::make_unique<CTrapScanner>(*this);
    if (!scanner->Init()) {
        KVN_LOG(LOG_ERROR, "Unable to initialize CTrapScanner.");
        return false;
    }
    if (!scanner->StartScanning()) {
        KVN_LOG(LOG_ERROR, "Unable to start the TrapScan process");
        return false;
    }
    m_pTrapScanner = std::move(scanner);
    return true;
}

void CTrapHandler::StopTrapScanner()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::StopTrapScanner");
    if (!m_pTrapScanner)
        return;
    // Cancelling comes first because the reset waits for the scanner's thread, which could
    // otherwise still be blocked.
    m_pTrapScanner->CancelBlocking();
    m_pTrapScanner.reset(); // waits for its thread's end
}

void CTrapHandler::SetScanningEnabled(bool on)
{
    m_bScanningEnabled.store(on);
}

void CTrapHandler::SetScannerThread(std::shared_ptr<kvn::MessageQueue> queue)
{
    std::lock_guard lock(m_scannerThreadLock);
    m_pScannerThread = std::move(queue);
}

std::shared_ptr<kvn::MessageQueue> CTrapHandler::GetScannerThread() const
{
    std::lock_guard lock(m_scannerThreadLock);
    return m_pScannerThread;
}

// ---------------------------------------------------------------------------
// Session and traps

void CTrapHandler::ForgetEmul()
{
    std::lock_guard lock(m_trapListLock);
    m_pEmul = nullptr;
}

void CTrapHandler::AppendTrap(std::unique_ptr<CTrap> trap)
{
    std::lock_guard lock(m_trapListLock);
    trap->m_pHandler = this;
    // Takes the scanner-thread lock inside the trap-list lock, an order other code must keep. The
    // trap gets the queue as it is now; a later SetScannerThread does not update it.
    trap->m_pScannerThread = GetScannerThread();
    m_listTraps.push_back(std::move(trap));
}

bool CTrapHandler::EraseTrap(int32_t hTrap)
{
    std::lock_guard lock(m_trapListLock);
    auto it = std::find_if(m_listTraps.begin(), m_listTraps.end(),
                           [hTrap](const auto& trap) { return trap->m_hTrap == hTrap; });
    if (it == m_listTraps.end())
        return false;
    // The history outlives the trap, so its back pointer is cleared before the erase leaves it
    // dangling.
    if (CTrapHistory* history = (*it)->m_pTrapHistory)
        history->m_pTrap = nullptr;
    m_listTraps.erase(it);
    return true;
}

CTrap* CTrapHandler::FindTrapLocked(int32_t hTrap)
{
    std::lock_guard lock(m_trapListLock);
    // The result points into the list, so it is good only while the caller's own hold on the lock
    // keeps the trap from being erased.
    for (const auto& trap : m_listTraps) {
        if (trap->m_hTrap == hTrap)
            return trap.get();
    }
    return nullptr;
}

CTrapHistory* CTrapHandler::FindHistory(int32_t requestorId, int32_t historyId)
{
    std::lock_guard lock(m_trapListLock);
    for (const auto& history : m_listHistory) {
        // Both ids must match, so two requestors can use the same history id without sharing a
        // history.
        if (history->m_nTrapRequestorID == requestorId && history->m_nTrapHistoryID == historyId)
            return history.get();
    }
    return nullptr;
}

CTrapHistory* CTrapHandler::AddHistory(std::unique_ptr<CTrapHistory> history)
{
    std::lock_guard lock(m_trapListLock);
    m_listHistory.push_back(std::move(history));
    // The address stays valid when the vector grows, since only the owning pointers move, not the
    // histories.
    return m_listHistory.back().get();
}
