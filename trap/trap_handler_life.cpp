// A session's trap handler's life cycle, on its own thread: start and bind
// to the session, stop (from the trap manager, the session or its console),
// the parts' reports, and the end.
#include "acp/acp_ids.h"
#include "host/emul.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_thread.h"
#include "trap/trap_scanner.h"
#include "basui/base_mgr.h"

// Enable creates the thread and publishes its queue before Run lets it go. A second call on a
// running handler returns false, because Enable then no longer finds the enabled state.
bool CTrapHandler::Init()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::Init");
    if (!Enable())
        return false;
    return Run();
}

bool CTrapHandler::Enable()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::Enable");
    // The own queue is never cleared here, not even by Disable, so one handler creates at most one
    // thread successfully.
    if (m_ownQueue)
        return m_nState == MGR_STATE_ENABLED;
    auto* thread = new CTrapHandlerThread;
    // The thread's shared reference keeps the handler alive while it works. shared_from_this
    // throws if no shared_ptr owns the handler.
    thread->m_pTrapHandler = shared_from_this();
    thread->m_strSessionName = m_strSessionName;
    if (!thread->CreateThread(true)) {
        KVN_LOG(LOG_ERROR, "Unable to create thread CTrapHandlerThread");
        thread->m_pTrapHandler.reset();
        delete thread;
        m_nState = MGR_STATE_ERROR;
        return false;
    }
    m_pThread = thread;
    // Kept beside the posting queue because Disable takes that one away, while WaitThreadEnded
    // still needs a queue to wait on.
    m_ownQueue = thread->GetQueueHandle();
    SetThreadQueue(m_ownQueue);
    m_nState = MGR_STATE_ENABLED;
    return true;
}

bool CTrapHandler::Run()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::Run");
    const int previous = m_ownQueue ? m_ownQueue->resume() : -1;
    // The result is the suspend count before the call, so 0 or 1 means the thread now runs. A 2
    // would leave it suspended, and -1 also covers a missing queue; both end in the error state.
    if (previous == 0 || previous == 1) {
        m_nState = MGR_STATE_RUNNING;
        return true;
    }
    KVN_LOG(LOG_ERROR, "Unable to resume thread. Suspend count: %d", previous);
    m_nState = MGR_STATE_ERROR;
    return false;
}

bool CTrapHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::InitSystem");
    CEmul* session;
    {
        // Only the pointer is copied under the lock; the posts below are made without it. They
        // cast to the exact base class first, since a base's address can differ from the
        // handler's.
        std::lock_guard lock(m_trapListLock);
        session = m_pEmul;
    }
    KVN_LOG(LOG_STATE, "CTrapHandler at %p binding to CEmul: %s", static_cast<void*>(this), m_strSessionName.c_str());
    if (!session)
        return false;
    ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_BINDEMULNOTIFY, reinterpret_cast<uintptr_t>(session),
                     reinterpret_cast<intptr_t>(static_cast<CEmulBinder*>(this)));
    ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_BINDTRAPHANDLER, reinterpret_cast<uintptr_t>(session),
                     reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(this)));
    return true;
}

bool CTrapHandler::BindTrapHandlerNotify(CEmul*)
{
    return InitNotify(TRAP_PART_EMUL, true);
}

bool CTrapHandler::InitNotify(uint32_t part, bool ok)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::InitNotify");
    KVN_LOG(LOG_STATE, "kvcid: %x  m_dwComponentStateFlags: %x", part, m_dwComponentStateFlags);
    if (ok)
        m_dwComponentStateFlags |= part;
    // The manager is told only when the session binding is the sole part set: flags 0 with a
    // successful 0x2000 report post 1, while a failed first report leaves 0 and posts nothing.
    if (m_dwComponentStateFlags == TRAP_PART_EMUL)
        ::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_INITNOTIFY, reinterpret_cast<uintptr_t>(this), ok ? 1 : 0);
    return true;
}

bool CTrapHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::ShutSystem");
    // The exchange lets a single caller through. The flag must also be set before the detach
    // notice, because ShutNotify ends the handler only while shutting down.
    if (m_bShutSystem.exchange(true))
        return false;
    // Cancelled before the trap-list lock is requested, since a walk holds that lock until it
    // ends.
    if (m_pTrapScanner)
        m_pTrapScanner->CancelBlocking();
    CEmul* session;
    {
        // A walk in progress ends before the session is forgotten.
        std::lock_guard lock(m_trapListLock);
        session = m_pEmul;
        m_pEmul = nullptr;
    }
    // Without a host component to answer, nobody would release the part.
    if (!session || !::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHTRAPHANDLER, reinterpret_cast<uintptr_t>(session),
                                      reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(this))))
        DetachTrapHandlerNotify(nullptr);
    return true;
}

bool CTrapHandler::DetachEmul(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::DetachEmul");
    CEmul* bound;
    {
        std::lock_guard lock(m_trapListLock);
        // Clearing the pointer here makes a following ShutSystem find no session, so it reports
        // the part itself instead of asking the host to detach.
        bound = m_pEmul;
        m_pEmul = nullptr;
    }
    KVN_LOG(LOG_STATE, "Input pEmul: %p  m_pEmul: %p", static_cast<void*>(session), static_cast<void*>(bound));
    if (bound)
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHEMULNOTIFY, reinterpret_cast<uintptr_t>(bound), KVCID_TRAP);
    // ShutSystem would return false without releasing the part when a stop is already under way,
    // so the notice is given directly.
    if (IsShuttingDown())
        return DetachTrapHandlerNotify(session);
    return ShutSystem();
}

bool CTrapHandler::DetachTrapHandlerNotify(CEmul*)
{
    return ShutNotify(TRAP_PART_EMUL, true);
}

bool CTrapHandler::ShutNotify(uint32_t part, bool ok)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::ShutNotify");
    KVN_LOG(LOG_STATE, "kvcid: %x  m_dwComponentStateFlags: %x", part, m_dwComponentStateFlags);
    // With flags 0x2400, a 0x400 report leaves 0x2000 and the handler stays up; the 0x2000 report
    // then brings it to 0. A part not set is only logged, yet the end test below still runs, which
    // lets a handler that was never bound shut down.
    if (ok) {
        if (m_dwComponentStateFlags & part)
            m_dwComponentStateFlags &= ~part;
        else
            KVN_LOG(LOG_STATE, "Component already notified");
    }
    if (part == TRAP_PART_SCANNER)
        StopTrapScanner();
    if (IsShuttingDown() && m_dwComponentStateFlags == 0)
        Shutdown();
    return true;
}

bool CTrapHandler::Shutdown()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::Shutdown");
    return Disable();
}

bool CTrapHandler::WaitThreadEnded(uint32_t timeoutMs) const
{
    return !m_ownQueue || m_ownQueue->waitEnded(timeoutMs);
}

bool CTrapHandler::Disable()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::Disable");
    std::shared_ptr<kvn::MessageQueue> queue;
    {
        std::lock_guard lock(m_postLock);
        // Moving the queue out makes later PostAcpMessageToTrapHandler calls fail, so none can
        // follow the destroy message. It also makes a repeated call return early without posting
        // twice.
        queue = std::move(m_threadQueue);
    }
    if (!queue)
        return true; // disabled already
    m_nState = MGR_STATE_DISABLED;
    queue->post(ACP_TRAPHANDLER_DESTROY, 0, 0);
    return true;
}

bool CTrapHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapHandler::Destroy");
    // Must precede the lock: this waits for the scanner's thread, which may itself need the
    // trap-list lock to finish, so holding it here could deadlock.
    StopTrapScanner();
    std::lock_guard lock(m_trapListLock);
    m_listTraps.clear();
    m_listHistory.clear();
    m_listRequestorBindInfo.clear();
    return true;
}
