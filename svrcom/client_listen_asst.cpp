/*
 * Keeps the start and stop of a transport's listeners as two countdowns. BeginInitSystem loads the
 * number of start reports to expect, and InitNotify counts them down and posts the result at zero.
 * ShutSystem raises the stop flag, and ShutNotify removes one thread at a time and posts once none
 * is left. A transport that has started must be stopped to the end before it can start again. No
 * member is locked, so the calls have to come from one thread.
 */
#include "svrcom/client_listen_asst.h"

#include "acp/acp_ids.h"
#include "log/trace.h"
#include "platform/event.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <algorithm>

CClientListenAsst::CClientListenAsst(CCommMgr& mgr, const char* className, const char* transport, uint32_t part)
    : m_mgr(mgr), m_stopEvent(std::make_shared<kvn::Event>(true, false)), m_strClass(className),
      m_strTransport(transport), m_nPart(part)
{
}

CClientListenAsst::~CClientListenAsst() = default;

bool CClientListenAsst::BeginInitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientListenAsst::BeginInitSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "%s initialization already in progress", m_strClass.c_str());
        return false;
    }
    if (m_bInitialized) {
        KVN_LOG(LOG_ERROR, "%s already initialized", m_strClass.c_str());
        return false;
    }
    m_bInitSystem = true;
    m_nFailedInitNotify = 0;
    m_nSucceededInitNotify = 0;
    m_nRemainingNotify = m_nConfiguredListeners;
    // A stop leaves the event set; without the reset, listeners of the next start would take
    // themselves for stopped.
    m_stopEvent->reset();
    return true;
}

void CClientListenAsst::LogListenersStarted(bool ok) const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientListenAsst::LogListenersStarted");
    if (ok)
        KVN_LOG(LOG_TRACE, "%s Listening threads start successful", m_strTransport.c_str());
    else
        KVN_LOG(LOG_ERROR, "%s Listening threads start failed", m_strTransport.c_str());
}

// Only the pointer's value is kept, to recognise the sender of later reports. The queue handle is
// shared, so the thread's end can still be waited for without touching the thread object.
void CClientListenAsst::AddListener(CKvnThread* thread)
{
    m_listThreads.push_back({reinterpret_cast<uintptr_t>(thread), thread->GetQueueHandle()});
    ++m_nListenerThreads;
}

bool CClientListenAsst::InitNotify(uintptr_t sender, bool ok)
{
    const std::string name = Name("InitNotify");
    KVN_TRACE(TRACE_MASK_SVRCOMM, name.c_str());
    const char* transport = m_strTransport.c_str();
    KVN_LOG(LOG_STATE, "Remaining listening threads to notify at entry: %d", m_nRemainingNotify);
    // A report beyond the expected number is refused, which keeps the counter from going negative
    // and the result from being posted twice.
    if (m_nRemainingNotify <= 0) {
        KVN_LOG(LOG_ERROR, "InitNotify from %s Listen thread at %p not expected. Ignored.", transport,
                reinterpret_cast<void*>(sender));
        return false;
    }
    --m_nRemainingNotify;
    if (ok) {
        ++m_nSucceededInitNotify;
        KVN_LOG(LOG_TRACE, "Successful InitNotify received from %s Listen thread at %p. m_nSucceededInitNotify: %d",
                transport, reinterpret_cast<void*>(sender), m_nSucceededInitNotify);
    } else {
        ++m_nFailedInitNotify;
        KVN_LOG(LOG_TRACE, "Failed InitNotify received from %s Listen thread at %p. m_nFailedInitNotify: %d",
                transport, reinterpret_cast<void*>(sender), m_nFailedInitNotify);
    }
    if (m_nRemainingNotify > 0)
        return true;
    KVN_LOG(LOG_STATE, "m_nSucceededInitNotify: %d m_nFailedInitNotify: %d", m_nSucceededInitNotify,
            m_nFailedInitNotify);
    m_bInitSystem = false;
    // One working listener is enough. With two expected, a success and a failure take the counter
    // from 2 to 0 and leave 1 success, so the transport counts as initialized and 1 is posted.
    m_bInitialized = m_nSucceededInitNotify > 0;
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITNOTIFY, m_nPart, m_bInitialized ? 1 : 0);
    return true;
}

bool CClientListenAsst::ShutSystem()
{
    const std::string name = Name("ShutSystem");
    KVN_TRACE(TRACE_MASK_SVRCOMM, name.c_str());
    if (m_bInitSystem) {
        KVN_LOG(LOG_STATE, "%s InitSystem still in progress", m_strClass.c_str());
        return false;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_STATE, "%s ShutSystem already in progress", m_strClass.c_str());
        return true;
    }
    // Set before either call below, because ShutNotify posts the final message only while this
    // flag is up. With no threads, that happens at once.
    m_bShutSystem = true;
    if (m_nListenerThreads == 0)
        return ShutNotify(0, true);
    return ShutSystemListenerThreads();
}

// Also takes the end of a listener that stopped by itself: its device goes, but nothing is posted
// unless a stop is running. An unknown sender removes nothing.
bool CClientListenAsst::ShutNotify(uintptr_t sender, bool)
{
    const std::string name = Name("ShutNotify");
    KVN_TRACE(TRACE_MASK_SVRCOMM, name.c_str());
    KVN_LOG(LOG_STATE, "Number of listening threads at entry: %d", m_nListenerThreads);
    if (sender) {
        KVN_LOG(LOG_STATE, "ShutNotify from Listen thread at %p. Number of remaining Listen threads: %d",
                reinterpret_cast<void*>(sender), m_nListenerThreads);
        auto it = std::find_if(m_listThreads.begin(), m_listThreads.end(),
                               [sender](const Listener& l) { return l.thread == sender; });
        if (it != m_listThreads.end()) {
            // The thread has ended: its device is closed and dropped here.
            const size_t index = static_cast<size_t>(it - m_listThreads.begin());
            // The wait comes first because the end notice may arrive while the thread is still
            // running. Device and thread are then removed at the same index: if the second of
            // three ends, index 1 goes from both lists and the third moves to 1 in both.
            WaitForThreadGone(it->queue, m_strClass.c_str());
            RemoveListenerDevice(index);
            m_listThreads.erase(it);
            --m_nListenerThreads;
            KVN_LOG(LOG_STATE, "Removed Listen thread at %p.", reinterpret_cast<void*>(sender));
        }
    } else {
        KVN_LOG(LOG_STATE, "No %s listening threads active. Only driving ShutNotify", m_strTransport.c_str());
    }
    if (m_bShutSystem && m_nListenerThreads == 0) {
        m_bInitialized = false;
        Shutdown();
        m_bShutSystem = false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, m_nPart, 1);
    }
    return true;
}

bool CClientListenAsst::Shutdown()
{
    const std::string name = Name("Shutdown");
    KVN_TRACE(TRACE_MASK_SVRCOMM, name.c_str());
    return true;
}
