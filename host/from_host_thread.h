#pragma once
// CFromHostThread: a session's reader. It reports its start (part 64) to the
// host manager, runs DoWork once and reports its end. The base DoWork does
// nothing; the readers of the session kinds replace it, most of them with
// ReadLoop: read the session's device into its receive buffer and hand what
// came to ProcessHostData until StopWork.
#include "basui/kvn_worker_thread.h"

#include <atomic>
#include <string>

class CEmul;
class IEmulRouter;

class CFromHostThread : public CKvnWorkerThread {
    KVN_DECLARE_THREAD_CLASS(CFromHostThread)

public:
    CFromHostThread() = default;

    void SetSession(CEmul* session) { m_pEmul = session; }
    CEmul* GetSession() const { return m_pEmul; }
    // The pause while the session has no emulator bound (2000 ms).
    void SetUnboundWait(uint32_t milliseconds) { m_nUnboundWaitMs = milliseconds; }

    bool DoWork() override;
    bool StopWork() override;

protected:
    bool InitInstance() override;
    int ExitInstance() override;

    // The shared reader loop over the session's device; maxRead bytes at
    // most per read (2000, 1999 for serial lines). Returns when StopWork was
    // called or on the first device error (readers that reconnect keep their
    // own loop).
    void ReadLoop(const char* className, size_t maxRead);

    CEmul* m_pEmul = nullptr;
    std::string m_strSessionName;
    std::atomic<bool> m_bKeepWorking{true};
    uint32_t m_nUnboundWaitMs = 2000;
};
