// What the Alert Adapter and Alert Emitter handlers share: their threads'
// start and stop, the read loop and the serialised pipe write.
#include "acp/acp_ids.h"
#include "app/alert_handlers.h"
#include "app/alert_record.h"
#include "device/device_ipc.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <vector>

// Takes one pipe connection from start to teardown for both kinds of link. InitSystem creates and
// resumes the two threads, and ReadLoop, run by the from-thread, passes each record to the derived
// ProcessData. ShutSystem begins the stop, each thread's end comes in through ShutNotify, and when
// neither is running Destroy closes the pipe and tells the application manager. The state fields
// and running flags have no lock and rely on staying on the manager's thread; m_bStopping is
// atomic because the read loop checks it too.
CAlertLinkHandler::CAlertLinkHandler(std::unique_ptr<CDeviceIpc> pipe, uint32_t toBit, uint32_t fromBit)
    : m_toBit(toBit), m_fromBit(fromBit), m_pPipe(std::move(pipe))
{
}

CAlertLinkHandler::~CAlertLinkHandler()
{
    // Both threads have reported their end (or never ran); each may still
    // be returning from its end when the report arrives, so its queue's end
    // is awaited before the object goes.
    for (std::unique_ptr<CKvnThread>* thread : {&m_pToThread, &m_pFromThread}) {
        // The started flags, unlike the running flags, stay set after ShutNotify, so they still
        // tell here which threads ever ran. A thread that was never resumed has no run to wait
        // for.
        if (*thread && (thread == &m_pToThread ? m_bToStarted : m_bFromStarted))
            (*thread)->GetQueueHandle()->waitEnded(kAlertThreadEndLimitMs);
        thread->reset();
    }
    // Destroy normally has released the pipe by now; this covers a handler deleted without going
    // through it.
    if (m_pPipe)
        m_pPipe->Close();
}

bool CAlertLinkHandler::Enable()
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::Enable");
    if (m_nState == ALERT_STATE_THREADS || m_nState == ALERT_STATE_RUNNING)
        return true;
    m_nState = ALERT_STATE_CHANGING;
    // The handler keeps both thread objects until it is deleted.
    std::unique_ptr<CKvnThread> to(NewToThread());
    // The unique_ptr owns the thread object, so the thread must not delete itself as well.
    to->setAutoDelete(false);
    if (!to->CreateThread(true))
        return false;
    m_pToThread = std::move(to);
    m_nToThreadState = ALERT_THREAD_CREATED;
    std::unique_ptr<CKvnThread> from(NewFromThread());
    from->setAutoDelete(false);
    // On failure the to-thread stays held but not marked running, so a later ShutSystem waits for
    // no notice and goes straight to Shutdown.
    if (!from->CreateThread(true))
        return false;
    m_pFromThread = std::move(from);
    m_nFromThreadState = ALERT_THREAD_CREATED;
    m_nState = ALERT_STATE_THREADS;
    return true;
}

bool CAlertLinkHandler::Run()
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::Run");
    if (m_nState == ALERT_STATE_RUNNING)
        return true;
    m_nState = ALERT_STATE_CHANGING;
    m_nToThreadState = ALERT_THREAD_RESUMING;
    const int to = m_pToThread->ResumeThread();
    // The result is the earlier suspend count: 1 means the thread now runs, 0 that it already did.
    // A 2 would mean it is still suspended, and a negative value a failure.
    if (to != 0 && to != 1)
        return false;
    // Set before the second thread is resumed: if that fails, ShutSystem still stops this one and
    // waits for its notice.
    m_bToRunning = true;
    m_bToStarted = true;
    m_nToThreadState = ALERT_THREAD_RUNNING;
    m_nFromThreadState = ALERT_THREAD_RESUMING;
    const int from = m_pFromThread->ResumeThread();
    if (from != 0 && from != 1)
        return false;
    m_bFromRunning = true;
    m_bFromStarted = true;
    m_nFromThreadState = ALERT_THREAD_RUNNING;
    m_nState = ALERT_STATE_RUNNING;
    return true;
}

bool CAlertLinkHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::InitSystem");
    if (!Enable() || !Run() || m_nState != ALERT_STATE_RUNNING)
        return false;
    // True means only that the message was queued; readiness is reported later through InitNotify.
    return m_pToThread->PostAcpMessage(InitSystemMessage(), 0, 0);
}

bool CAlertLinkHandler::InitNotify(uint32_t bit, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::InitNotify");
    // Each thread adds its own bit: for the Alert Emitter 0x10000 and 0x20000 make 0x30000 once
    // both have reported.
    if (result)
        m_dwComponentStateFlags |= bit;
    return true;
}

bool CAlertLinkHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::ShutSystem");
    if (m_bShutSystem)
        return true;
    m_bShutSystem = true;
    // Set before the read is cancelled, so the woken loop sees a wanted stop and does not ask the
    // manager for another.
    m_bStopping = true;
    OnShutSystem();
    if (m_bToRunning)
        m_pToThread->PostAcpMessage(ShutSystemMessage(), 0, 0);
    if (m_bFromRunning && m_pPipe)
        m_pPipe->CancelBlocking();
    // With no thread running, no ShutNotify will come to finish the stop, so it is finished here.
    if (!m_bToRunning && !m_bFromRunning)
        Shutdown();
    return true;
}

bool CAlertLinkHandler::ShutNotify(uint32_t bit, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::ShutNotify");
    if (result)
        m_dwComponentStateFlags &= ~bit;
    const bool to = bit == m_toBit;
    if (to)
        m_bToRunning = false;
    else
        m_bFromRunning = false;
    // The running flag is already cleared, so ShutSystem posts nothing to the ended thread. If the
    // reader ends first, the to-thread is told to stop and its own notice completes the teardown;
    // if no thread is left, ShutSystem completes it itself.
    if (!m_bShutSystem) {
        // A thread that ended on its own ends the link.
        ShutSystem();
        return true;
    }
    // The second letter of the name tells the links apart: 'A' in "AA", 'E' in "AE".
    if (to)
        KVN_LOG(LOG_TRACE, "%s", Name()[1] == 'A' ? "ShutNotify received from CToA2Thread." : "ShutNotify received from CToAeThread.");
    else
        KVN_LOG(LOG_TRACE, "%s", Name()[1] == 'A' ? "ShutNotify received from CFromA2Thread." : "ShutNotify received from CFromAeThread.");
    if (!m_bToRunning && !m_bFromRunning)
        Shutdown();
    return true;
}

void CAlertLinkHandler::Shutdown()
{
    Destroy();
}

void CAlertLinkHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::Destroy");
    if (m_bDestroyed)
        return;
    m_bDestroyed = true;
    {
        // Waits for a write in progress; a later SendData finds no pipe and returns false.
        std::lock_guard lock(m_csWrite);
        if (m_pPipe) {
            m_pPipe->Close();
            m_pPipe.reset();
        }
    }
    ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
}

bool CAlertLinkHandler::SendData(std::string_view text)
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::SendData");
    if (text.empty())
        return false;
    std::lock_guard lock(m_csWrite);
    if (!m_pPipe)
        return false;
    const size_t sent = m_pPipe->Write(text.data(), text.size());
    // A partial write counts as a failure, and the rest is not sent.
    if (sent != text.size()) {
        KVN_LOG(LOG_ERROR, "Send failed, rc = %d", m_pPipe->m_nLastError.load());
        return false;
    }
    KVN_LOG(LOG_TRACE, "Send succeeded. sendSize: %d", static_cast<int>(sent));
    return true;
}

void CAlertLinkHandler::ReadLoop()
{
    KVN_TRACE(TRACE_MASK_APP, "CAlertLinkHandler::ReadLoop");
    // The plain pointer stays valid for the whole loop, because the pipe is released only after
    // this thread's end has been reported.
    CDeviceIpc* pipe = m_pPipe.get();
    if (!pipe) {
        KVN_LOG(LOG_ERROR, "Device handle not defined.");
        return;
    }
    std::vector<char> buffer(kvn::alert::kReadSize + 1, 0);
    for (;;) {
        const size_t n = pipe->Read(buffer.data(), kvn::alert::kReadSize);
        if (n > 0) {
            const std::string_view block(buffer.data(), n);
            LogReceived(block);
            ProcessData(block);
            // Clearing the n bytes just used makes the whole buffer zero again before the next
            // read.
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0);
            continue;
        }
        const int error = pipe->m_nLastError;
        // No data is not an end of the link, but once a stop is under way it falls through and
        // leaves the loop.
        if (error == KV_DEVICE_NO_DATA && !m_bStopping) {
            KVN_LOG(LOG_TRACE, "No data received.");
            continue;
        }
        if (error == KV_DEVICE_RECORD_CUT && !m_bStopping) {
            // Nothing of a cut record is acted on; the link goes on.
            KVN_LOG(LOG_ERROR, "Record longer than %d bytes refused.", static_cast<int>(kvn::alert::kReadSize));
            continue;
        }
        if (error == KV_DEVICE_CANCEL_BLOCKING || error == KV_DEVICE_CONNECTION_CLOSED)
            KVN_LOG(LOG_TRACE, "IpcReceive returned, blocking cancelled or device connection lost. nLastError: %d", error);
        else
            KVN_LOG(LOG_ERROR, "IpcReceive read failed. nLastError: %d", error);
        break;
    }
    // A wanted stop is already in the manager's hands. After a read error the manager is asked to
    // stop the link, since the shutdown state belongs to its thread.
    if (m_bStopping) {
        KVN_LOG(LOG_TRACE, "%s read loop exiting due to %s Handler shutsystem.", Name(), Name());
        return;
    }
    KVN_LOG(LOG_TRACE, "%s read loop exiting due to read error. Initiating %s Handler shutsystem.", Name(), Name());
    ::PostAcpMessage(KVDEST_APPMGR, StopMessage(), reinterpret_cast<uintptr_t>(pipe), reinterpret_cast<intptr_t>(this));
}
