/*
 * Ties the scanner's loop to a thread's life: InitInstance reports the start and stays in TrapScan
 * until scanning ends, and ExitInstance reports the end, which can shut the scanner down.
 */
#include "trap/trap_scanner_thread.h"

#include "log/trace.h"
#include "trap/trap_scanner.h"

KVN_IMPLEMENT_THREAD_CLASS(CTrapScannerThread)

bool CTrapScannerThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScannerThread::InitInstance");
    KVN_LOG(LOG_INFO, "** Thread %d Starting ** CTrapScannerThread.", static_cast<int>(GetThreadId()));
    if (!m_pTrapScanner) {
        KVN_LOG(LOG_ERROR, "m_pTrapScanner not defined. Terminating thread.");
        return false;
    }
    m_pTrapScanner->InitNotify(TRAP_PART_SCANNER, true);
    m_pTrapScanner->TrapScan();
    return false; // the loop is the thread's whole work
}

int CTrapScannerThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapScannerThread::ExitInstance");
    const int threadId = static_cast<int>(GetThreadId());
    if (CTrapScanner* scanner = m_pTrapScanner) {
        // Cleared before the notice, so the thread keeps no pointer to a scanner that its owner
        // may destroy once the thread has ended.
        m_pTrapScanner = nullptr;
        scanner->ShutNotify(TRAP_PART_SCANNER, true);
    }
    KVN_LOG(LOG_INFO, "** Thread %d Ending ** CTrapScannerThread.", threadId);
    return CKvnThread::ExitInstance();
}
