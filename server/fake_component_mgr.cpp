/*
 * Runs a message thread in the place of a component's manager. The component id gives a
 * destination bit, the thread is registered for that bit, and start and stop messages arriving
 * there are answered to the server manager with the id. Shutdown first removes the registration,
 * then posts the quit and waits for the queue to end. Objects carried by user manager notices are
 * freed by one shared function, whether a handler took the notice or it was still queued.
 */
#include "server/fake_component_mgr.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/kvn_thread.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"

namespace {

struct FakeRoute {
    uint32_t kvcid;
    uint32_t destination;
};

// KVCID_SVRMGR has no row, so it counts as unknown. No row has destination 0, which leaves 0 free
// to mean not found.
constexpr FakeRoute s_routes[] = {
    {KVCID_SVRCOMM, KVDEST_COMMMGR}, {KVCID_HOST, KVDEST_HOSTMGR}, {KVCID_USER, KVDEST_USERMGR},
    {KVCID_TRAP, KVDEST_TRAPMGR},    {KVCID_NOTF, KVDEST_NOTFMGR}, {KVCID_REXX, KVDEST_REXXMGR},
    {KVCID_APP, KVDEST_APPMGR},      {KVCID_CONFIG, KVDEST_CFGMGR},
};

} // namespace

// One thread per fake manager; it serves the start and stop messages of
// every component and answers with its own component id.
class CFakeComponentThread final : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    explicit CFakeComponentThread(uint32_t kvcid)
        : m_kvcid(kvcid)
    {
        // CFakeComponentMgr owns the thread through a unique_ptr; a thread that deleted itself
        // would be freed twice.
        setAutoDelete(false);
    }

    // Serves the start message of each component in the map below. The answer takes its id from
    // m_kvcid and not from the message, so one handler is enough.
    void OnStart(uintptr_t, intptr_t)
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CFakeComponentMgr::InitSystem");
        ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, m_kvcid, 1);
    }
    void OnStop(uintptr_t, intptr_t)
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CFakeComponentMgr::ShutSystem");
        ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, m_kvcid, 1);
    }
    // Notices that hand the user manager an object to keep: the stand-in
    // has no use for them and frees them as the real one would.
    void OnSessionStatus(uintptr_t wParam, intptr_t lParam)
    {
        FreeUserNotice(m_kvcid, ACP_MESSAGE_SESSTATUSUPDATE, wParam, lParam);
    }
    void OnLogNotify(uintptr_t wParam, intptr_t lParam)
    {
        FreeUserNotice(m_kvcid, ACP_MESSAGE_LOGNOTIFY, wParam, lParam);
    }
    void OnLogNotifyEx(uintptr_t wParam, intptr_t lParam)
    {
        FreeUserNotice(m_kvcid, ACP_MESSAGE_LOGNOTIFYEX, wParam, lParam);
    }

protected:
    bool InitInstance() override { return true; }
    // A notice still queued at the end never reaches its handler, so what it carries is freed here
    // before the base class does its own part.
    void ReleaseQueuedMessage(const kvn::Message& msg) override
    {
        FreeUserNotice(m_kvcid, msg.id, msg.wParam, msg.lParam);
        CKvnThread::ReleaseQueuedMessage(msg);
    }

private:
    // Which parameter owns an object depends on the message: wParam holds a buffer or a
    // CMsgTarget, and for LOGNOTIFYEX lParam holds a CMsgTarget as well.
    static void FreeUserNotice(uint32_t kvcid, uint32_t id, uintptr_t wParam, intptr_t lParam)
    {
        // For any other component the parameters are not taken as pointers.
        if (kvcid != KVCID_USER)
            return;
        switch (id) {
        case ACP_MESSAGE_SESSTATUSUPDATE:
            // Release is a member call and needs an object, hence the test; delete accepts null
            // without one.
            if (wParam)
                reinterpret_cast<CAcpBuf*>(wParam)->Release();
            break;
        case ACP_MESSAGE_LOGNOTIFY:
            delete reinterpret_cast<CMsgTarget*>(wParam);
            break;
        case ACP_MESSAGE_LOGNOTIFYEX:
            if (wParam)
                reinterpret_cast<CAcpBuf*>(wParam)->Release();
            delete reinterpret_cast<CMsgTarget*>(lParam);
            break;
        default:
            break;
        }
    }

    const uint32_t m_kvcid;
};

using T = CFakeComponentThread;
// One map for all components: the destination a thread is registered for decides which of these
// messages reach it.
const AcpMessageEntry s_fakeComponentMap[] = {
    KVN_ON_MESSAGE(ACP_CFGMGR_INITSYSTEM, T, OnStart),  KVN_ON_MESSAGE(ACP_COMMMGR_INITSYSTEM, T, OnStart),
    KVN_ON_MESSAGE(ACP_TRAPMGR_INITSYSTEM, T, OnStart), KVN_ON_MESSAGE(ACP_HOSTMGR_INITSYSTEM, T, OnStart),
    KVN_ON_MESSAGE(ACP_REXXMGR_INITSYSTEM, T, OnStart), KVN_ON_MESSAGE(ACP_USERMGR_INITSYSTEM, T, OnStart),
    KVN_ON_MESSAGE(ACP_NOTFMGR_INITSYSTEM, T, OnStart), KVN_ON_MESSAGE(ACP_APPMGR_INITSYSTEM, T, OnStart),
    KVN_ON_MESSAGE(ACP_CFGMGR_SHUTSYSTEM, T, OnStop),   KVN_ON_MESSAGE(ACP_COMMMGR_SHUTSYSTEM, T, OnStop),
    KVN_ON_MESSAGE(ACP_TRAPMGR_SHUTSYSTEM, T, OnStop),  KVN_ON_MESSAGE(ACP_HOSTMGR_SHUTSYSTEM, T, OnStop),
    KVN_ON_MESSAGE(ACP_REXXMGR_SHUTSYSTEM, T, OnStop),  KVN_ON_MESSAGE(ACP_USERMGR_SHUTSYSTEM, T, OnStop),
    KVN_ON_MESSAGE(ACP_NOTFMGR_SHUTSYSTEM, T, OnStop),  KVN_ON_MESSAGE(ACP_APPMGR_SHUTSYSTEM, T, OnStop),
    KVN_ON_MESSAGE(ACP_MESSAGE_SESSTATUSUPDATE, T, OnSessionStatus),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFY, T, OnLogNotify),
    KVN_ON_MESSAGE(ACP_MESSAGE_LOGNOTIFYEX, T, OnLogNotifyEx),
};
KVN_IMPLEMENT_MESSAGE_MAP(CFakeComponentThread, CKvnThread, s_fakeComponentMap)

uint32_t CFakeComponentMgr::DestinationOf(uint32_t kvcid)
{
    for (const FakeRoute& r : s_routes)
        if (r.kvcid == kvcid)
            return r.destination;
    return 0;
}

CFakeComponentMgr::CFakeComponentMgr(uint32_t kvcid)
    : m_kvcid(kvcid)
    , m_destination(DestinationOf(kvcid))
{
}

bool StartStandInThread(CKvnThread& thread, uint32_t destination)
{
    // Created suspended, so that the destination is registered before the thread handles its first
    // message. If creation fails, nothing has been registered.
    if (!thread.CreateThread(true))
        return false;
    RegisterComponentThread(destination, thread.GetThreadId());
    thread.ResumeThread();
    return true;
}

void EndStandInThread(CKvnThread& thread, uint32_t destination)
{
    // Unregistering comes first, so that no further messages are routed to a thread that is about
    // to quit.
    UnregisterComponentThread(destination, thread.GetThreadId());
    // The shared handle keeps the queue alive for the wait below, even if the thread finishes
    // right after the quit is posted.
    std::shared_ptr<kvn::MessageQueue> queue = thread.GetQueueHandle();
    kvn::PostQuitToThread(thread.GetThreadId(), 0);
    queue->waitEnded(5000);
}

CFakeComponentMgr::~CFakeComponentMgr()
{
    // Without a successful Init there is no thread and no registration to undo. The thread object
    // itself is destroyed after this body, once the wait is over.
    if (m_thread)
        EndStandInThread(*m_thread, m_destination);
}

bool CFakeComponentMgr::Init()
{
    // A repeated call answers true and starts no second thread; an id without a destination
    // answers false.
    if (m_thread || m_destination == 0)
        return m_thread != nullptr;
    auto thread = std::make_unique<CFakeComponentThread>(m_kvcid);
    // On failure the local pointer frees the thread and m_thread stays null, so Init can be called
    // again.
    if (!StartStandInThread(*thread, m_destination))
        return false;
    m_thread = std::move(thread);
    m_nState = MGR_STATE_RUNNING;
    return true;
}
