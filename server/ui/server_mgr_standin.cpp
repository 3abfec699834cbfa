// The server manager until the component managers are part of the build: a
// thread that answers the start and stop requests at once. The number of
// host sessions it reports is taken from KVN_STANDIN_HOST_SESSIONS (tests).
#include "server/ui/server_mgr_link.h"

#include "acp/acp_ids.h"
#include "basui/kvn_thread.h"
#include "log/trace.h"

#include <atomic>
#include <cstdlib>

namespace {

class CServerMgrStandIn final : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    explicit CServerMgrStandIn(kvn::ThreadId app)
        : m_app(app)
    {
        // The link owns this object and still asks its queue handle after the thread has ended, so
        // the thread must not delete itself.
        setAutoDelete(false);
    }

    void OnInitSystem(uintptr_t, intptr_t)
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::OnInitSystem");
        KVN_LOG(LOG_INFO, "Server manager started (no component managers in this build).");
        kvn::PostToThread(m_app, ACP_SVRAPP_INITNOTIFY, 2, 1);
    }

    void OnShutSystem(uintptr_t, intptr_t)
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::OnShutSystem");
        // Only leaves the message loop. The application gets its answer from ExitInstance, once
        // the loop is done.
        kvn::PostQuitMessage(0);
    }

protected:
    bool InitInstance() override
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::InitInstance");
        KVN_LOG(LOG_INFO, "** Thread %d Starting ** CServerMgr.", static_cast<int>(kvn::CurrentThreadId()));
        return true;
    }

    int ExitInstance() override
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::ExitInstance");
        KVN_LOG(LOG_INFO, "** Thread %d Ending ** CServerMgr.", static_cast<int>(kvn::CurrentThreadId()));
        // Posted while this thread is still executing: whoever needs it gone must also call
        // WaitEnded.
        kvn::PostToThread(m_app, ACP_SVRAPP_SHUTNOTIFY, 2, 1);
        return 0;
    }

private:
    kvn::ThreadId m_app;
};

const AcpMessageEntry s_standInMap[] = {
    KVN_ON_MESSAGE(ACP_SVRMGR_INITSYSTEM, CServerMgrStandIn, OnInitSystem),
    KVN_ON_MESSAGE(ACP_SVRMGR_SHUTSYSTEM, CServerMgrStandIn, OnShutSystem),
};
KVN_IMPLEMENT_MESSAGE_MAP(CServerMgrStandIn, CKvnThread, s_standInMap)

class StandInLink final : public CServerMgrLink {
public:
    explicit StandInLink(kvn::ThreadId app)
        : m_app(app)
    {
        // Without the variable the count stays 0, and text that does not begin with a number gives
        // 0 too.
        if (const char* n = std::getenv("KVN_STANDIN_HOST_SESSIONS"))
            m_sessions = std::atoi(n);
    }

    ~StandInLink() override
    {
        if (IsRunning())
            m_thread->PostAcpMessage(ACP_SVRMGR_SHUTSYSTEM, 0, 0);
        // Waits even when no stop was posted, as a thread whose queue is closed may still be on
        // its way out; the object is deleted right after.
        if (m_thread)
            m_thread->GetQueueHandle()->waitEnded(5000);
    }

    bool IsRunning() const override
    {
        // A thread object may remain after its thread has ended, so the pointer alone does not
        // tell; the queue must be open too.
        return m_thread && !m_thread->GetQueueHandle()->closed();
    }

    bool Init() override
    {
        if (IsRunning())
            return false;
        // The assignment below deletes the previous thread object, so its thread is given up to
        // 5000 ms to finish first.
        if (m_thread)
            m_thread->GetQueueHandle()->waitEnded(5000);
        m_thread = std::make_unique<CServerMgrStandIn>(m_app);
        // Created suspended, so nothing of it runs before ResumeThread.
        if (!m_thread->CreateThread(true))
            return false;
        m_thread->ResumeThread();
        return true;
    }

    bool PostAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        return m_thread && m_thread->PostAcpMessage(id, wParam, lParam);
    }

    int GetErrorCount() const override { return 0; }
    int GetHostSessionCount() const override { return m_sessions; }
    int GetLoggedOnUserCount() const override { return -1; }
    std::string GetServerName() const override { return {}; }

    bool WaitEnded(uint32_t timeoutMs) override
    {
        // A link that was never started counts as ended.
        return !m_thread || m_thread->GetQueueHandle()->waitEnded(timeoutMs);
    }

private:
    kvn::ThreadId m_app;
    int m_sessions = 0;
    std::unique_ptr<CServerMgrStandIn> m_thread;
};

} // namespace

std::unique_ptr<CServerMgrLink> CreateServerMgrLink(kvn::ThreadId appThread)
{
    return std::make_unique<StandInLink>(appThread);
}
