/*
 * Runs the message thread behind the trap destination and gives each bound session a handler that
 * only keeps track of its release. A bind request adds a handler to the shared CPassiveTraps list
 * and posts pointers to it to the host manager. From then on the session calls the handler
 * directly, and the released flag it sets there lets a later Bind free the handler. A stop asks
 * the host manager to detach the handlers still bound, and answers the server manager without
 * waiting for those detaches.
 */
#include "server/ui/passive_trap_mgr.h"

#include "acp/acp_ids.h"
#include "basui/kvn_thread.h"
#include "host/emul.h"
#include "host/emul_links.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/fake_component_mgr.h"
#include "server/kvcid.h"

#include <algorithm>
#include <atomic>

class CPassiveTrapHandler final : public IEmulTrapHandler {
public:
    explicit CPassiveTrapHandler(CEmul* session) : m_pSession(session) {}

    bool ScanningEnabled() override { return false; }

    bool ClearWaitForEmul(bool) override
    {
        // Nothing to scan: the screen counts as scanned at once.
        m_pSession->ClearWaitForTrap();
        return true;
    }

    // Called by the session (under its screen lock); never waits.
    bool PostAcpMessageToTrapHandler(uint32_t messageId, uintptr_t, intptr_t) override
    {
        // Both detach messages mark the handler released, but only the first one owes the host
        // manager an answer.
        switch (messageId) {
        case ACP_TRAPHANDLER_DETACHEMUL:
            // The session goes: it forgot this handler and waits for the
            // handler's part to end.
            m_bReleased = true;
            ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHEMULNOTIFY, reinterpret_cast<uintptr_t>(m_pSession),
                             EMUL_PART_TRAPHANDLER);
            return true;
        case ACP_TRAPHANDLER_DETACHTRAPHANDLERNOTIFY:
            m_bReleased = true; // the session let this handler go
            return true;
        default:
            return true; // bind notice, stop: nothing to do without traps
        }
    }

    bool IsReleased() const { return m_bReleased; }
    // The trap component stops: the host manager takes the handler from its
    // session (once).
    void Detach()
    {
        // The exchange returns the old value, so the first caller sees false and posts, and a
        // second one sees true and does nothing. A released handler is skipped before the flag is
        // touched.
        if (!m_bReleased && !m_bDetachAsked.exchange(true))
            ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHTRAPHANDLER, reinterpret_cast<uintptr_t>(m_pSession),
                             reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(this)));
    }

private:
    CEmul* const m_pSession;
    // Set by the session without the list's lock and read by Bind and DetachAll under it, hence
    // atomic.
    std::atomic<bool> m_bReleased{false};
    std::atomic<bool> m_bDetachAsked{false};
};

CPassiveTraps::CPassiveTraps() = default;
CPassiveTraps::~CPassiveTraps() = default;

CPassiveTrapHandler* CPassiveTraps::Bind(CEmul* session)
{
    std::lock_guard lock(m_lock);
    // Released handlers go only when the next session binds, so a handler is not destroyed inside
    // its own call. With three handlers, one of them released, the list holds three again after
    // this Bind.
    std::erase_if(m_handlers, [](const auto& handler) { return handler->IsReleased(); });
    // The list holds pointers, so its growth does not move a handler whose address a session
    // already has.
    m_handlers.push_back(std::make_unique<CPassiveTrapHandler>(session));
    return m_handlers.back().get();
}

void CPassiveTraps::DetachAll()
{
    std::lock_guard lock(m_lock);
    for (const auto& handler : m_handlers)
        handler->Detach();
}

class CPassiveTrapThread final : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // CPassiveTrapMgr owns the thread object through a unique_ptr; deleting itself as well would
    // free it twice.
    explicit CPassiveTrapThread(CPassiveTraps& traps) : m_traps(traps) { setAutoDelete(false); }

    void OnStart(uintptr_t, intptr_t)
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CPassiveTrapMgr::InitSystem");
        ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_TRAP, 1);
    }

    void OnStop(uintptr_t, intptr_t)
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CPassiveTrapMgr::ShutSystem");
        m_traps.DetachAll();
        ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_TRAP, 1);
    }

    void OnBindEmul(uintptr_t session, intptr_t)
    {
        KVN_TRACE(TRACE_MASK_SERVER, "CPassiveTrapMgr::BindEmul");
        if (!session)
            return;
        auto* emul = reinterpret_cast<CEmul*>(session);
        // The handler stays owned by the list. Its address travels as an integer, so it is cast
        // first to the exact interface type the receiver will cast back to.
        CPassiveTrapHandler* handler = m_traps.Bind(emul);
        KVN_LOG(LOG_TRACE, "Passive trap handler at %p binding to CEmul: %s", static_cast<void*>(handler),
                emul->GetSessionName().c_str());
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_BINDEMULNOTIFY, session,
                         reinterpret_cast<intptr_t>(static_cast<CEmulBinder*>(handler)));
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_BINDTRAPHANDLER, session,
                         reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(handler)));
    }

protected:
    bool InitInstance() override { return true; }

private:
    CPassiveTraps& m_traps;
};

using T = CPassiveTrapThread;
const AcpMessageEntry s_passiveTrapMap[] = {
    KVN_ON_MESSAGE(ACP_TRAPMGR_INITSYSTEM, T, OnStart),
    KVN_ON_MESSAGE(ACP_TRAPMGR_SHUTSYSTEM, T, OnStop),
    KVN_ON_MESSAGE(ACP_TRAPMGR_BINDEMUL, T, OnBindEmul),
};
KVN_IMPLEMENT_MESSAGE_MAP(CPassiveTrapThread, CKvnThread, s_passiveTrapMap)

CPassiveTrapMgr::CPassiveTrapMgr(CPassiveTraps& traps) : m_traps(traps) {}

CPassiveTrapMgr::~CPassiveTrapMgr()
{
    if (m_thread)
        EndStandInThread(*m_thread, KVDEST_TRAPMGR);
}

bool CPassiveTrapMgr::Init()
{
    if (m_thread)
        return true;
    // Kept local until the start succeeds: on failure the object is freed, m_thread stays null and
    // Init can be called again.
    auto thread = std::make_unique<CPassiveTrapThread>(m_traps);
    if (!StartStandInThread(*thread, KVDEST_TRAPMGR))
        return false;
    m_thread = std::move(thread);
    m_nState = MGR_STATE_RUNNING;
    return true;
}
