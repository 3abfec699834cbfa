#pragma once
// CKvnWorkerThread: a thread whose body, DoWork, runs once and then ends the
// thread with exit code 0. A body that blocks on a device waits on the
// device and on the thread's wake-up descriptor together (WaitReadable);
// StopWork, called from another thread, signals the wake-up so the body
// returns. Subclasses that block elsewhere replace StopWork to cancel that.
#include "basui/kvn_thread.h"
#include "platform/wakeup.h"

class CKvnWorkerThread : public CKvnThread {
    KVN_DECLARE_THREAD_CLASS(CKvnWorkerThread)

public:
    CKvnWorkerThread() = default;
    using CKvnThread::CKvnThread;

    // The body; returns when its device is closed or cancelled.
    virtual bool DoWork();
    // Asks a blocked body to end; any thread.
    virtual bool StopWork();

    bool StopRequested() const { return m_wakeup.signalled(); }

protected:
    bool InitInstance() override;
    int ExitInstance() override;

    // Waits until fd is readable, StopWork was called, or the time-out
    // (ms, < 0 none) passes.
    kvn::Wakeup::WaitResult WaitReadable(int fd, int timeoutMs = -1) const
    {
        return m_wakeup.waitReadable(fd, timeoutMs);
    }

    kvn::Wakeup m_wakeup;
};
