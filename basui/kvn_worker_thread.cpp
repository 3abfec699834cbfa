/*
 * Does a thread's whole work inside its start: InitInstance runs DoWork and then returns false, so
 * no message loop follows.
 */
#include "basui/kvn_worker_thread.h"

#include "log/trace.h"

KVN_IMPLEMENT_THREAD_CLASS(CKvnWorkerThread)

bool CKvnWorkerThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnWorkerThread::InitInstance");
    // The result is ignored; true and false end the thread alike.
    DoWork();
    return false; // the body has run: the thread ends
}

int CKvnWorkerThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnWorkerThread::ExitInstance");
    // The quit code it returns is dropped in favour of 0.
    CKvnThread::ExitInstance();
    return 0;
}

bool CKvnWorkerThread::DoWork()
{
    return true;
}

bool CKvnWorkerThread::StopWork()
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnWorkerThread::StopWork");
    m_wakeup.signal();
    return true;
}
