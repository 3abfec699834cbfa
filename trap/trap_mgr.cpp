/*
 * Starts a handler for each bound session, passes trap adds and requestor binds on to the handler
 * that owns the session, and holds back the component's stop until the handler list is empty. The
 * work itself is posted to the handlers' threads, so a true result from an add or a bind means
 * queued, not done. The handler list has no lock and relies on being used from the manager's
 * thread alone; only the handle counter, the shut-down flag and the manager pointer are shared
 * between threads. On a stop, ShutSystem sets the flag and tells the handlers, ShutNotify removes
 * them one by one, and the removal that empties the list calls Shutdown.
 */
#include "trap/trap_mgr.h"

#include "acp/acp_ids.h"
#include "host/emul.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_thread.h"
#include "trap/trap_mgr_thread.h"
#include "trap/trap_request.h"

#include <algorithm>
#include <cctype>

std::mutex CTrapMgr::s_trapHandleLock;
int32_t CTrapMgr::s_hLastTrap = 0;
std::atomic<bool> CTrapMgr::s_bShutSystem{false};
std::atomic<CTrapMgr*> CTrapMgr::s_pTrapMgr{nullptr};

namespace {

// How long a stopped handler's thread may take to end.
constexpr uint32_t kHandlerEndWaitMs = 5000;

std::string Upper(std::string text)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 can be.
    for (char& ch : text)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

} // namespace

int32_t CTrapMgr::CreateTrapHandle()
{
    std::lock_guard lock(s_trapHandleLock);
    // Incremented before it is returned, so the first handle is 1; the lock keeps two threads from
    // getting the same number.
    return ++s_hLastTrap;
}

CTrapMgr::CTrapMgr(ThreadMode mode) : CComponentMgr(KVDEST_TRAPMGR, mode)
{
    s_bShutSystem = false; // a new server's component
    s_pTrapMgr = this;
}

CTrapMgr::~CTrapMgr()
{
    // Only the manager still registered clears the pointer and the flag. If a newer one has been
    // constructed meanwhile, the exchange fails and the newer one's state stays as it is.
    CTrapMgr* self = this;
    if (s_pTrapMgr.compare_exchange_strong(self, nullptr))
        s_bShutSystem = false;
}

bool CTrapMgr::Init()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::Init");
    if (!Enable(CTrapMgrThread::ThreadClass()))
        return false;
    return Run();
}

bool CTrapMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::InitSystem");
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_TRAP, 1);
    return CComponentMgr::InitSystem();
}

// Only logs the result: BindEmul has already put the handler in the list.
bool CTrapMgr::InitNotify(CTrapHandler* handler, bool ok)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::InitNotify");
    KVN_LOG(LOG_STATE, "CTrapHandler at %p started: %d", static_cast<void*>(handler), ok ? 1 : 0);
    return true;
}

bool CTrapMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::ShutSystem");
    // Set before any handler is told, so that from here on AddTrap refuses and ShutNotify may
    // finish the stop.
    SetShuttingDown(true);
    if (m_listHandlers.empty()) {
        // With no handler no end notice would ever come, so the final check is run directly.
        ShutNotify(nullptr, true);
    } else {
        for (const auto& handler : m_listHandlers)
            handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_SHUTSYSTEM, 0, 0);
    }
    return CComponentMgr::ShutSystem();
}

bool CTrapMgr::ShutNotify(CTrapHandler* handler, bool ok)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::ShutNotify");
    // A null handler skips the removal and goes straight to the check for the end of the stop.
    if (ok && handler) {
        KVN_LOG(LOG_STATE, "Removing CTrapHandler: %p", static_cast<void*>(handler));
        // The notice comes from the handler thread's last steps: its end
        // (and the handler's clean-up there) is waited for, so that nothing
        // of it still runs once the manager, and the server, go on stopping.
        for (const auto& kept : m_listHandlers)
            if (kept.get() == handler && !kept->WaitThreadEnded(kHandlerEndWaitMs))
                KVN_LOG(LOG_ERROR, "CTrapHandler %p thread did not end.", static_cast<void*>(handler));
        // Drops the manager's share only; a holder of another reference keeps the object alive.
        // This also happens when the wait above has timed out.
        std::erase_if(m_listHandlers, [handler](const auto& kept) { return kept.get() == handler; });
        // These are raw pointers that own nothing, so they must not outlast the handler's place in
        // the list.
        if (m_pLastHandler == handler) {
            m_pLastHandler = nullptr;
            m_pLastEmul = nullptr;
        }
    }
    // With two handlers, the first notice leaves one in the list and nothing happens; the second
    // empties it and ends the manager. A handler that ends by itself while the flag is clear
    // leaves the manager running, even if it was the last.
    if (IsShuttingDown() && m_listHandlers.empty())
        Shutdown();
    return true;
}

bool CTrapMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::Disable");
    // A repeated call returns here, so the server manager does not get a second answer.
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    if (CKvnThread* thread = GetThread())
        thread->PostAcpMessage(ACP_TRAPMGR_DESTROY, 0, 0);
    // Kept in a local, so that the return after the answer does not read this object.
    const bool disabled = CComponentMgr::Disable();
    // The answer goes last: the server manager may delete this manager as
    // soon as it reads it, so nothing of this object is touched afterwards.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_TRAP, 1);
    return disabled;
}

bool CTrapMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::Destroy");
    return kvn::PostQuitMessage(0);
}

bool CTrapMgr::BindEmul(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::BindEmul");
    KVN_LOG(LOG_STATE, "Bind Trap Handler to CEmul at: %p", static_cast<void*>(session));
    if (!session) {
        KVN_LOG(LOG_STATE, "No emulation object was passed to BindEmul");
        return false;
    }
    auto handler = std::make_shared<CTrapHandler>(session);
    m_pLastHandler = handler.get();
    m_pLastEmul = session;
    // The handler is listed only once its Init has succeeded, so a stop never waits for one that
    // did not start.
    if (handler->Init()) {
        m_listHandlers.push_back(handler);
        handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_INITSYSTEM, reinterpret_cast<uintptr_t>(handler.get()),
                                             0);
        // A session that starts while the component stops gets its handler
        // and loses it again at once: a handler the stop never reached would
        // hold the manager's answer, and with it the server's stop, for ever.
        if (IsShuttingDown()) {
            KVN_LOG(LOG_STATE, "TrapMgr shutsystem in progress. New CTrapHandler stopped at once: %s",
                    session->GetSessionName().c_str());
            // Posted after ACP_TRAPHANDLER_INITSYSTEM, so the handler is told to start before it
            // is told to stop, and its end comes back through ShutNotify like the others.
            handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_SHUTSYSTEM, 0, 0);
        }
    }
    return true;
}

// Returns a shared pointer, so the handler stays alive while the caller uses it. The first match
// in creation order wins.
std::shared_ptr<CTrapHandler> CTrapMgr::FindByHandle(int sessionHandle) const
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::FindByHandle");
    if (m_listHandlers.empty()) {
        KVN_LOG(LOG_STATE, "No trap handlers exist. Session not found. hSession: %d", sessionHandle);
        return nullptr;
    }
    for (const auto& handler : m_listHandlers) {
        if (handler->GetSessionHandle() == sessionHandle) {
            KVN_LOG(LOG_STATE, "Trap handler found for session %s. hSession: %d", handler->GetSessionName().c_str(),
                    sessionHandle);
            return handler;
        }
    }
    KVN_LOG(LOG_STATE, "TrapHandler not found. hSession: %d", sessionHandle);
    return nullptr;
}

std::shared_ptr<CTrapHandler> CTrapMgr::FindByName(const std::string& sessionName) const
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::FindByName");
    if (m_listHandlers.empty()) {
        KVN_LOG(LOG_STATE, "No trap handlers exist. Session not found: %s", sessionName.c_str());
        return nullptr;
    }
    // Both names are put in upper case, so "HOST1" finds a session called "Host1".
    const std::string wanted = Upper(sessionName);
    for (const auto& handler : m_listHandlers) {
        if (Upper(handler->GetSessionName()) == wanted) {
            KVN_LOG(LOG_STATE, "Trap handler found for session %s", sessionName.c_str());
            return handler;
        }
    }
    KVN_LOG(LOG_STATE, "TrapHandler not found for session: %s", sessionName.c_str());
    return nullptr;
}

bool CTrapMgr::AddTrap(std::unique_ptr<CTrapRequest> request, int sessionHandle)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::AddTrap");
    if (!request)
        return false;
    // Handle and requestor are copied out first, because the refusal below is sent after the
    // request has been destroyed.
    const int32_t hTrap = request->m_hTrap;
    const std::shared_ptr<kvn::MessageQueue> requestor = request->m_pRequestor;
    if (IsShuttingDown()) {
        KVN_LOG(LOG_STATE, "TrapMgr shutsystem in progress or pending. AddTrap not done.");
    } else if (auto handler = FindByHandle(sessionHandle); !handler) {
        KVN_LOG(LOG_ERROR, "Session not found. hSession: %d", sessionHandle);
    } else if (handler->IsShuttingDown()) {
        KVN_LOG(LOG_STATE, "TrapHandler shutsystem in progress or pending. AddTrap not done.");
    } else {
        // Ownership is given up before the post, since the handler's thread may take the request,
        // and delete it, before the post returns. On success it must not be touched here again.
        CTrapRequest* posted = request.release();
        if (handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_ADDTRAP, reinterpret_cast<uintptr_t>(posted),
                                                 sessionHandle))
            return true;
        request.reset(posted); // the handler's thread has gone
    }
    // All refusals meet here: component stopping, unknown session, handler stopping or failed
    // post. The requestor gets its trap handle with 0, so an add for an unknown session handle 99
    // is answered with (hTrap, 0).
    request.reset();
    if (!requestor || !requestor->post(ACP_REQUESTOR_ADDTRAPNOTIFY, static_cast<uintptr_t>(hTrap), 0))
        KVN_LOG(LOG_STATE, "Requestor not available for ACP_REQUESTOR_ADDTRAPNOTIFY. hTrap: %d", hTrap);
    return false;
}

bool CTrapMgr::BindRequestor(const std::shared_ptr<kvn::MessageQueue>& requestor, const std::string& sessionName)
{
    KVN_TRACE(TRACE_MASK_TRAP, "CTrapMgr::BindRequestor");
    KVN_LOG(LOG_STATE, "Session name: %s  Requestor: %d", sessionName.c_str(),
            requestor ? static_cast<int>(requestor->threadId()) : 0);
    if (auto handler = FindByName(sessionName)) {
        // The parameter is a heap object that travels with the message; it is deleted here only if
        // the post fails, as nobody else will then receive it.
        const intptr_t param = MakeRequestorParam(requestor);
        if (handler->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_BINDREQUESTOR, static_cast<uintptr_t>(param), 0))
            return true;
        delete reinterpret_cast<RequestorParam*>(param);
    }
    // Reached when no session has the name or its handler took no message. The zero first
    // parameter tells the requestor that it has no handler; a null requestor is only logged.
    if (!requestor || !requestor->post(ACP_REQUESTOR_BINDREQUESTORNOTIFY, 0, 0))
        KVN_LOG(LOG_STATE, "Requestor not available for ACP_REQUESTOR_BINDREQUESTORNOTIFY");
    return false;
}
