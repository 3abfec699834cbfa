// Life cycle of a host session: it starts in steps and reports itself started
// only when every part is up (its two threads, its trap handler and, for some
// kinds, a script or a listener), and it stops the same way: each part
// reports its end before the session destroys itself. These run on the host
// manager's thread.
#include "host/emul.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_queue.h"
#include "host/from_host_thread.h"
#include "host/to_host_thread.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <algorithm>
#include <cstring>

namespace {

// ChooseEmulation fills this for Init. The rows and columns count only when cells is above 0.
struct EmulationChoice {
    int type = EMUL_TYPE_NONE;
    int cells = 0; // 0: keep the default screen
    int rows = 0;
    int cols = 0;
};

constexpr int kEmulTypeAdapter3270 = 1;

// The emulation type of a configured session, by connection kind and
// session type.
bool ChooseEmulation(int sessionKind, const CEmulSessionConfig& config, EmulationChoice& choice)
{
    // A script session is decided by its kind alone; its connection settings are not looked at.
    if (sessionKind == EMUL_KIND_REXX) {
        choice.type = EMUL_TYPE_REXX;
        return true;
    }
    switch (config.m_nConnectionKind) {
    case HOST_COMM_SERIAL_DIRECT:
        switch (config.m_nSessionType) {
        case 15:
        case 16:
        case 17:
        case 27:
            choice.type = EMUL_TYPE_3151;
            break;
        case 19:
        case 20:
        case 21:
            choice.type = EMUL_TYPE_VT;
            if (config.m_nRows > 0 && config.m_nCols > 0) {
                // The screen gets one row more than configured: 24 by 80 becomes 25 rows and 2000
                // cells. If either size is missing, cells stays 0 and Init keeps the present
                // screen size.
                choice.rows = config.m_nRows + 1;
                choice.cols = config.m_nCols;
                choice.cells = choice.rows * choice.cols;
            }
            break;
        case 22:
            choice.type = EMUL_TYPE_TANDEM;
            break;
        case 23:
            choice.type = EMUL_TYPE_HP;
            break;
        default:
            // A serial session without protocol settings has session type 0 and ends up here as
            // well.
            choice.type = EMUL_TYPE_GLASS;
            break;
        }
        return true;
    case HOST_COMM_TELNET_CLIENT:
        choice.type = EMUL_TYPE_TELNET;
        return true;
    case HOST_COMM_TCP_SERVER:
        choice.type = EMUL_TYPE_MC;
        return true;
    case HOST_COMM_TN3270:
        choice.type = EMUL_TYPE_TN3270E;
        return true;
    default:
        // The adapter kinds are tested as a range, so their values must stay together in the
        // enumeration. A kind outside it that has no case above makes Init fail.
        if (config.m_nConnectionKind >= HOST_COMM_3270_AB && config.m_nConnectionKind <= HOST_COMM_ATTACHMATE_PCI) {
            choice.type = kEmulTypeAdapter3270;
            return true;
        }
        return false;
    }
}

} // namespace

// Resets the state, chooses the emulation, sizes and clears the screen, and then selects the
// emulation, which reports success as 0. No thread is made here; that is left to InitSystem.
bool CEmul::Init(const CEmulSessionConfig& config)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Init");
    m_config = config;
    m_nDeltaCounter = 0;
    m_bCleanupInProgress = 0;
    m_nCleanupState = 0;
    m_nCleanupReason = EMUL_CLEANUP_REASON_NONE;
    // Set before anything can fail, so ShutSystem sees a session that is not running after a
    // failed Init and destroys it at once.
    m_nSessionState = EMUL_STATE_INITIALIZED;
    // The update pools are made when the first client binds (an idle
    // session holds none).

    EmulationChoice choice;
    if (!ChooseEmulation(m_nSessionKind, config, choice)) {
        KVN_LOG(LOG_TRACE, "Emulation type not specified. Exiting with error.");
        if (m_context.pRouter)
            m_context.pRouter->ShowMessageBox("Emulation type not specified");
        return false;
    }
    // A script session keeps the name it already has.
    if (m_nSessionKind != EMUL_KIND_REXX)
        m_strSessionName = config.m_strName;
    if (choice.type == EMUL_TYPE_TELNET) {
        std::memset(m_chHostName, 0, sizeof m_chHostName);
        // strncpy writes no terminator when the name fills the room. The memset and the size less
        // one leave the last byte zero, and a longer name is cut.
        std::strncpy(m_chHostName, config.m_strHostName.c_str(), sizeof m_chHostName - 1);
    }
    // A size above kMaxCells is dropped, and the row and column counts stay as they were.
    if (choice.cells > 0 && choice.cells <= kMaxCells) {
        m_nRowCount = choice.rows;
        m_nColCount = choice.cols;
        SizeScreen(choice.cells);
    } else {
        SizeScreen(m_nCells);
    }
    Cls();
    {
        std::lock_guard emul(m_emulLock);
        std::fill(m_arrPrevCells.begin(), m_arrPrevCells.end(), (2u << 16) | 32u);
    }
    return SelectEmulation(choice.type) == 0;
}

// Makes the to-host thread and then the reader, both held back until Run resumes them. If the
// reader cannot be made, the to-host thread stays in its created state, and Destroy deletes it.
bool CEmul::Enable(const CKvnThreadClass& writerClass, const CKvnThreadClass& readerClass)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Enable");
    m_nToHostThreadState = EMUL_THREAD_NOT_CREATED;
    m_nFromHostThreadState = EMUL_THREAD_NOT_CREATED;

    CKvnThread* writer = writerClass.CreateObject();
    auto* toHost = dynamic_cast<CToHostThread*>(writer);
    if (!toHost) {
        delete writer;
        return false;
    }
    // The session and the clock are set before the thread exists, so the thread has them from its
    // first step.
    toHost->SetSession(this);
    if (m_context.pClock)
        toHost->setClock(m_context.pClock);
    if (!toHost->CreateThread(true)) {
        delete toHost;
        return false;
    }
    {
        // The pointer and the queue change together under m_threadLock, because other threads ask
        // for them through HasToHostThread and ToHostQueue.
        std::lock_guard lock(m_threadLock);
        m_pToHostThread = toHost;
        m_toHostQueue = toHost->GetQueueHandle();
    }
    // Each turn of the typists is one message the thread asks back for.
    m_pInput->SetTurnPoster([queue = std::weak_ptr<kvn::MessageQueue>(toHost->GetQueueHandle())] {
        const std::shared_ptr<kvn::MessageQueue> held = queue.lock();
        return held && held->post(CToHostThread::kInputTurnMessage);
    });
    m_nToHostThreadState = EMUL_THREAD_CREATED;

    CKvnThread* readerObject = readerClass.CreateObject();
    auto* reader = dynamic_cast<CFromHostThread*>(readerObject);
    if (!reader) {
        delete readerObject;
        return false;
    }
    // The session owns the reader through m_ownedReader, and ReleaseReader deletes it. A reader
    // that also deleted itself would be deleted twice. m_pFromHostThread only points at it.
    reader->setAutoDelete(false);
    reader->SetSession(this);
    if (!reader->CreateThread(true)) {
        delete reader;
        return false;
    }
    m_ownedReader.reset(reader);
    m_pFromHostThread = reader;
    m_nFromHostThreadState = EMUL_THREAD_CREATED;
    return true;
}

// Lets the two threads made by Enable go, the to-host thread first. A session already running
// returns true without touching them.
bool CEmul::Run()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Run");
    if (m_nSessionState == EMUL_STATE_RUNNING)
        return true;
    if (!m_pToHostThread || !m_pFromHostThread)
        return false;
    m_nToHostThreadState = EMUL_THREAD_RESUMING;
    m_nFromHostThreadState = EMUL_THREAD_RESUMING;
    // The running state is set before either thread resumes, so a thread that looks at it early
    // does not find the session unstarted.
    m_nSessionState = EMUL_STATE_RUNNING;
    const int previous = m_pToHostThread->ResumeThread();
    if (previous != 0 && previous != 1)
        return false;
    m_nToHostThreadState = EMUL_THREAD_RUNNING;
    const int readerPrevious = m_pFromHostThread->ResumeThread();
    if (readerPrevious != 0 && readerPrevious != 1)
        return false;
    m_nFromHostThreadState = EMUL_THREAD_RUNNING;
    return true;
}

// True means only that the start has begun. The session counts as started when InitNotify has
// gathered the reports of all expected parts and tells the host manager.
bool CEmul::InitSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::InitSystem");
    // Set before the threads run, because InitNotify reports the start only while this flag is set
    // and a thread may report at once.
    m_bInitSystem = 1;
    if (Enable(GetToHostThreadClass(), GetFromHostThreadClass()) && Run()) {
        PostAcpMessageToHost(AcpPack<CToHostThread, ACP_TOHOST_INITSYSTEM>(0u, 0u));
        return true;
    }
    return false;
}

// Gathers the start reports. Threads, trap handler, script and listener each set a bit, while
// clients and script sessions are counted, since there can be several. A result of 0 records
// nothing, so an expected part that failed keeps the session from being reported as started.
bool CEmul::InitNotify(uint32_t partId, int result)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::InitNotify");
    KVN_LOG(LOG_STATE, "Session: %s at %p rpcid: %x initResult: %x m_bInitSystem: %x ", m_strSessionName.c_str(),
            static_cast<void*>(this), partId, result, m_bInitSystem);
    KVN_LOG(LOG_STATE, "At entry: m_dwComponentStateFlags: %x ClientsRefCnt: %d RexxSessRefCnt: %d",
            m_dwComponentStateFlags.load(), m_nClientsRefCnt.load(), m_nRexxSessionsRefCnt.load());
    if (result) {
        bool thread = false;
        switch (partId) {
        case EMUL_PART_TOHOST:
        case EMUL_PART_FROMHOST:
            m_dwComponentStateFlags |= partId;
            thread = true;
            break;
        case EMUL_PART_TRAPHANDLER:
        case EMUL_PART_REXX:
        case EMUL_PART_MCLISTEN:
            m_dwComponentStateFlags |= partId;
            break;
        case EMUL_PART_CLIENT:
            ++m_nClientsRefCnt;
            break;
        case EMUL_PART_REXXSESSION:
            ++m_nRexxSessionsRefCnt;
            break;
        default:
            break;
        }
        // The trap manager is asked to bind once both threads have reported, in either order. Its
        // handler's own report then comes back here as another part.
        if (thread && ++m_nThreadsReported == 2) {
            m_nThreadsReported = 0;
            Post(ACP_DEST_TRAPMGR, ACP_TRAPMGR_BINDEMUL, reinterpret_cast<uintptr_t>(this), 0);
        }
    }
    // The flags must equal the expected set exactly; clients and script sessions have no part in
    // this. Clearing m_bInitSystem keeps later reports, such as a client binding, from announcing
    // the start again.
    if (m_bInitSystem && m_dwComponentStateFlags == m_dwExpectedFlags) {
        m_bInitSystem = 0;
        PostToHostMgr(ACP_HOSTMGR_INITNOTIFY, 1);
    }
    KVN_LOG(LOG_STATE, "At exit:  m_dwComponentStateFlags: %x ClientsRefCnt: %d RexxSessRefCnt: %d",
            m_dwComponentStateFlags.load(), m_nClientsRefCnt.load(), m_nRexxSessionsRefCnt.load());
    return true;
}

bool CEmul::Shutdown()
{
    return Disable();
}

bool CEmul::Disable()
{
    Destroy();
    return true;
}

// Each state becomes suspended only after its own thread has stopped, so after a false result the
// two states show how far it got.
bool CEmul::Suspend()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Suspend");
    m_nToHostThreadState = EMUL_THREAD_SUSPENDING;
    m_nFromHostThreadState = EMUL_THREAD_SUSPENDING;
    if (!m_pToHostThread || m_pToHostThread->SuspendThread() < 0)
        return false;
    m_nToHostThreadState = EMUL_THREAD_SUSPENDED;
    if (!m_pFromHostThread || m_pFromHostThread->SuspendThread() < 0)
        return false;
    m_nFromHostThreadState = EMUL_THREAD_SUSPENDED;
    return true;
}

// Asks the to-host thread to stop, at most once for a given thread: the pointer is cleared under
// the lock, and a second call returns there. Later calls of PostAcpMessageToHost find no queue and
// fail.
void CEmul::IssueToHostShutSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::IssueToHostShutSystem");
    std::shared_ptr<kvn::MessageQueue> queue;
    {
        std::lock_guard lock(m_threadLock);
        if (!m_pToHostThread)
            return;
        // This copy keeps the queue alive for the post, which is made after the lock is released.
        queue = m_toHostQueue;
        m_pToHostThread = nullptr;
        m_toHostQueue.reset();
    }
    KVN_LOG(LOG_TRACE, "Issuing ShutSystem to ToHost Thread.");
    if (queue)
        PostPacked(*queue, AcpPack<CToHostThread, ACP_TOHOST_SHUTSYSTEM>(0u, 0u));
}

// Begins the stop; the end comes later, when ShutNotify has heard from every part. False means
// that the session had not been running and was destroyed on the spot. True covers a stop under
// way, one already begun and one put off.
bool CEmul::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ShutSystem");
    KVN_LOG(LOG_STATE, "Shutsystem received for session %d: %s", m_nSessionHandle, m_strSessionName.c_str());
    if (m_bShutSystem)
        return true;
    // While clients are being selected the stop is only noted, and CheckPendingShutSystem takes it
    // up again when the count is back to 0.
    if (m_nSelectSessions > 0) {
        m_bShutSystemPending = 1;
        return true;
    }
    m_bShutSystemPending = 0;
    // Must be set before any part is told to stop, because ShutNotify ends the session only when
    // it finds this flag.
    m_bShutSystem = 1;
    // A stop does not wait for what typists still have queued.
    if (const size_t dropped = m_pInput->Stop())
        KVN_LOG(LOG_STATE, "Session %s stops: %zu queued keys dropped", m_strSessionName.c_str(), dropped);
    if (m_context.pRouter && m_context.pRouter->IsUserMgrRunning())
        Post(ACP_DEST_USERMGR, ACP_MESSAGE_SHUTSESSIONNOTIFY, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0),
             m_nSessionHandle);
    if (m_nSessionState != EMUL_STATE_RUNNING) {
        // A session that never started has no part to wait for: it goes
        // straight to its end instead of holding up the server's stop.
        KVN_LOG(LOG_TRACE, "Session %s was not started; destroying it.", m_strSessionName.c_str());
        Destroy();
        return false;
    }
    m_nSessionState = EMUL_STATE_STOPPING;
    if (m_context.pRouter)
        m_context.pRouter->DisableSessionLock(m_strSessionName);
    // While clients are bound the to-host thread goes on, and the last one to leave stops it
    // through ShutNotify. With two clients the count goes from 2 to 1 without effect, and then to
    // 0, which posts the message.
    if (m_nClientsRefCnt == 0)
        IssueToHostShutSystem();
    if (m_pFromHostThread) {
        ShutSystemFromHostThread();
        // Only the plain pointer is dropped. The reader object stays in m_ownedReader until its
        // thread has reported its end.
        m_pFromHostThread = nullptr;
    }
    return true;
}

bool CEmul::ShutSystemFromHostThread()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ShutSystemFromHostThread");
    return m_pFromHostThread && m_pFromHostThread->StopWork();
}

// Takes the end reports of the parts, the counterpart of InitNotify. Each report clears a bit or
// lowers a count, and the one that leaves nothing standing during a stop destroys the session, so
// the parts may end in any order.
bool CEmul::ShutNotify(uint32_t partId, int result)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::ShutNotify");
    KVN_LOG(LOG_STATE, "Session: %s at %p rpcid: %x shutResult: %x m_bShutSystem: %x ", m_strSessionName.c_str(),
            static_cast<void*>(this), partId, result, m_bShutSystem.load());
    KVN_LOG(LOG_STATE, "At entry: m_dwComponentStateFlags: %x ClientsRefCnt: %d RexxSessRefCnt: %d",
            m_dwComponentStateFlags.load(), m_nClientsRefCnt.load(), m_nRexxSessionsRefCnt.load());
    bool duplicate = false;
    switch (partId) {
    case EMUL_PART_TOHOST:
        KVN_LOG(LOG_TRACE, "ShutNotify received from CToHostThread shutdown.");
        m_dwComponentStateFlags &= ~EMUL_PART_TOHOST;
        break;
    case EMUL_PART_FROMHOST:
        KVN_LOG(LOG_TRACE, "ShutNotify received from CFromHostThread shutdown.");
        // The reader's end also sets off the detaching of the clients, scripts and trap handler.
        // Those still attached keep their bit or count until their own reports arrive here.
        StopTelnetTimers();
        m_pFromHostThread = nullptr;
        // This may wait for the reader's thread to end, so the method must not run on that thread.
        ReleaseReader();
        m_dwComponentStateFlags &= ~EMUL_PART_FROMHOST;
        DetachEmulClient(nullptr);
        DetachEmulRexxSession();
        DetachRexx();
        DetachEmulTrapHandler();
        break;
    case EMUL_PART_TRAPHANDLER:
    case EMUL_PART_REXX: {
        const bool trap = partId == EMUL_PART_TRAPHANDLER;
        if (m_dwComponentStateFlags & partId) {
            m_dwComponentStateFlags &= ~partId;
            KVN_LOG(LOG_TRACE, trap ? "ShutNotify received from CTrapHandlerThread detach."
                                    : "ShutNotify received from CRexxThread detach.");
        } else {
            KVN_LOG(LOG_TRACE, trap ? "Duplicate ShutNotify received from CTrapHandlerThread detach."
                                    : "Duplicate ShutNotify received from CRexxThread detach.");
            // A repeated report must not reach the end check below as if it were news.
            duplicate = true;
        }
        break;
    }
    case EMUL_PART_MCLISTEN:
        KVN_LOG(LOG_TRACE, "ShutNotify received from CMcListenThread shutdown.");
        m_dwComponentStateFlags &= ~EMUL_PART_MCLISTEN;
        break;
    case EMUL_PART_CLIENT:
        KVN_LOG(LOG_TRACE, "ShutNotify received from ClientCommHandler detach.");
        // An extra report must not take the count below 0, because the end check compares it with
        // exactly 0.
        if (m_nClientsRefCnt > 0)
            --m_nClientsRefCnt;
        // A client leaving a session that is not stopping ends here; the to-host thread keeps
        // running without clients.
        if (!m_bShutSystem) {
            KVN_LOG(LOG_STATE, "At exit:  m_dwComponentStateFlags: %x ClientsRefCnt: %d RexxSessRefCnt: %d",
                    m_dwComponentStateFlags.load(), m_nClientsRefCnt.load(), m_nRexxSessionsRefCnt.load());
            return true;
        }
        if (m_nClientsRefCnt == 0) {
            KVN_LOG(LOG_STATE, "All ClientCommHandlers detached. Initiating ToHost shutsystem");
            IssueToHostShutSystem();
        }
        break;
    case EMUL_PART_REXXSESSION:
        KVN_LOG(LOG_TRACE, "ShutNotify received from CRexxSession detach. m_nRexxSessionsRefCnt: %d",
                m_nRexxSessionsRefCnt.load());
        if (m_nRexxSessionsRefCnt > 0)
            --m_nRexxSessionsRefCnt;
        break;
    default:
        break;
    }
    // The test for the stopped state keeps a late report from destroying the session a second
    // time.
    if (m_bShutSystem && !duplicate && m_dwComponentStateFlags == 0 && m_nClientsRefCnt == 0 &&
        m_nRexxSessionsRefCnt == 0 && m_nSessionState != EMUL_STATE_STOPPED)
        Shutdown();
    KVN_LOG(LOG_STATE, "At exit:  m_dwComponentStateFlags: %x ClientsRefCnt: %d RexxSessRefCnt: %d",
            m_dwComponentStateFlags.load(), m_nClientsRefCnt.load(), m_nRexxSessionsRefCnt.load());
    return true;
}

// Ends the session's work but does not delete the object. It drops the typed input, the session
// lock, threads that never ran and the update queues, and then reports to the host manager.
// ShutSystem comes here directly for a session that was not running.
bool CEmul::Destroy()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::Destroy");
    m_pInput->Stop();
    if (m_context.pRouter)
        m_context.pRouter->RemoveSessionLock(m_strSessionName);
    // Threads that were made but never ran are given up here.
    if (m_nToHostThreadState == EMUL_THREAD_CREATED) {
        CKvnThread* stale = nullptr;
        {
            std::lock_guard lock(m_threadLock);
            stale = m_pToHostThread;
            m_pToHostThread = nullptr;
            m_toHostQueue.reset();
        }
        // The thread object is deleted after m_threadLock is released, so its destructor does not
        // run under that lock.
        delete stale;
        m_nToHostThreadState = EMUL_THREAD_NOT_CREATED;
    }
    if (m_nFromHostThreadState == EMUL_THREAD_CREATED) {
        m_pFromHostThread = nullptr;
        ReleaseReader();
    }
    {
        std::lock_guard screen(m_screenLock);
        m_pOutQueueSet.reset();
    }
    m_nSessionState = EMUL_STATE_STOPPED;
    // Posted last, since the host manager may let go of the session once it has this message.
    PostToHostMgr(ACP_HOSTMGR_SHUTNOTIFY, 1);
    return true;
}

// Takes up a stop that ShutSystem put off. It has to be called after m_nSelectSessions has been
// lowered, or the stop stays pending.
bool CEmul::CheckPendingShutSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmul::CheckPendingShutSystem");
    KVN_LOG(LOG_STATE, "m_bShutSystemPending: %d m_nSelectSessions: %d", m_bShutSystemPending.load(), m_nSelectSessions);
    if (m_bShutSystemPending && m_nSelectSessions == 0)
        ShutSystem();
    return true;
}

// ---------------------------------------------------------------------------
// Threads

bool CEmul::PostAcpMessageToHost(const AcpTypedMessage<CToHostThread>& message)
{
    // The local copy keeps the queue alive through the post even if another thread drops
    // m_toHostQueue meanwhile. Without a queue the result is false.
    const std::shared_ptr<kvn::MessageQueue> queue = ToHostQueue();
    return queue && PostPacked(*queue, message);
}

bool CEmul::HasToHostThread() const
{
    std::lock_guard lock(m_threadLock);
    return m_pToHostThread != nullptr;
}

std::shared_ptr<kvn::MessageQueue> CEmul::ToHostQueue() const
{
    std::lock_guard lock(m_threadLock);
    return m_toHostQueue;
}

bool CEmul::PostToHostMgr(uint32_t messageId, intptr_t lParam)
{
    // The session's address goes along as its key, the same pointer that
    // CEmulHostSession::MessageKey returns.
    return Post(ACP_DEST_HOSTMGR, messageId, reinterpret_cast<uintptr_t>(this), lParam);
}

void CEmul::ReleaseReader()
{
    if (!m_ownedReader)
        return;
    // The reader reports its end from inside its thread: its object goes
    // only once that thread has ended.
    if (m_nFromHostThreadState != EMUL_THREAD_CREATED && m_nFromHostThreadState != EMUL_THREAD_NOT_CREATED)
        m_ownedReader->GetQueueHandle()->waitEnded();
    m_ownedReader.reset();
    m_nFromHostThreadState = EMUL_THREAD_NOT_CREATED;
}

// Drops the to-host thread without posting to it or deleting it, unlike IssueToHostShutSystem, and
// stops the typed input, whose turns that thread would have served.
void CEmul::ForgetToHostThread()
{
    {
        std::lock_guard lock(m_threadLock);
        m_pToHostThread = nullptr;
        m_toHostQueue.reset();
    }
    m_pInput->Stop();
}

// InitSystem passes this class and the to-host one to Enable, which refuses an object that is not
// a CFromHostThread or a CToHostThread respectively.
const CKvnThreadClass& CEmul::GetFromHostThreadClass()
{
    return CFromHostThread::ThreadClass();
}

uint32_t CEmul::GetStartPauseMs() const
{
    return CToHostThread::s_nStartDelayMs;
}

const CKvnThreadClass& CEmul::GetToHostThreadClass()
{
    return CToHostThread::ThreadClass();
}
