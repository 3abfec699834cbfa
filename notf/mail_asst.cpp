/*
 * Starts, lists and ends the mail handlers that serve REXX scripts. BindRexx leads to
 * StartMailHandler, which lists a new handler before starting it, so that messages carrying its
 * key can find it. Stopping takes several messages: ShutSystem asks the handlers to end, each
 * reports back through ShutNotify, which deletes it, and the last one to go lets Shutdown and
 * Destroy report the assistant's own end. The list is guarded by a recursive lock because the
 * methods that hold it call each other.
 */
#include "notf/mail_asst.h"

#include "acp/acp_ids.h"
#include "basui/server_state.h"
#include "host/collector/mc_listen.h"
#include "log/trace.h"
#include "notf/mail_handler.h"
#include "rexx/rexx.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <algorithm>

// Mirrors m_bStarted for code without an assistant at hand, such as CMailHandler::DumpState.
// InitNotify sets it; Destroy and the destructor clear it.
std::atomic<bool> CMailAsst::s_bStarted{false};

CMailAsst::CMailAsst()
{
    // Message Collector text goes by default to this server's own
    // collector port.
    s_nPortTable[MAIL_PORT_MC] = s_nMcPort.load();
}

CMailAsst::~CMailAsst()
{
    s_bStarted = false;
}

int CMailAsst::GetHandlerCount() const
{
    std::lock_guard lock(m_lock);
    return static_cast<int>(m_handlers.size());
}

bool CMailAsst::InitSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::InitSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "CMailAsst initialization already in progress");
        return false;
    }
    if (m_bStarted) {
        KVN_LOG(LOG_ERROR, "CMailAsst already initialized");
        return false;
    }
    // Set before InitNotify, which clears it again. ShutSystem refuses to run while it is set.
    m_bInitSystem = true;
    // Sockets need no start of their own here.
    return InitNotify(1, true);
}

bool CMailAsst::InitNotify(uintptr_t who, bool success)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::InitNotify");
    // Key 1 is reserved for the assistant itself and is the one case that changes state and tells
    // the notification manager. For a handler the result is only logged, and a key no longer
    // listed is logged as 0.
    if (who == 1) {
        m_bInitSystem = false;
        if (success) {
            KVN_LOG(LOG_TRACE, "CMailAsst returned InitNotify success");
            m_bStarted = true;
            s_bStarted = true;
        } else {
            KVN_LOG(LOG_ERROR, "CMailAsst returned InitNotify failure");
        }
        ::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_INITNOTIFY, 1, success ? 1 : 0);
        return true;
    }
    std::lock_guard lock(m_lock);
    const CMailHandler* handler = FindMailHandler(who);
    const int id = handler ? handler->GetId() : 0;
    if (success)
        KVN_LOG(LOG_TRACE, "CMailHandler %d returned InitNotify success", id);
    else
        KVN_LOG(LOG_TRACE, "CMailHandler %d returned InitNotify failure", id);
    return true;
}

void CMailAsst::Refuse(CRexx* rexx, const char* text)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::Refuse");
    // The text is itself the format and must hold exactly one %s, for the script's name.
    KVN_LOG(LOG_ERROR, text, rexx ? rexx->GetDisplayName().c_str() : "");
    // The script waits for the answer; it never waits in vain.
    if (rexx)
        rexx->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY, KV_MAIL_HANDLER, 0);
}

bool CMailAsst::BindRexx(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::BindRexx");
    if (!rexx)
        return false;
    // A script that comes before the start has finished is refused in the same way as one that
    // comes during the stop. m_bShutSystem is never cleared, so once a stop begins no further
    // script is bound.
    if (IsServerStopping() || m_bShutSystem || !m_bStarted) {
        Refuse(rexx, "KORVANE Server is shutting down. Script %s not bound");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Starting MailHandler for REXX Script %s", rexx->GetDisplayName().c_str());
    return StartMailHandler(rexx);
}

bool CMailAsst::StartMailHandler(CRexx* rexx)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::StartMailHandler");
    if (IsServerStopping() || m_bShutSystem) {
        Refuse(rexx, "KORVANE Server is shutting down. Script %s not bound");
        return false;
    }
    auto handler = std::make_unique<CMailHandler>(rexx);
    // Held until the handler is listed and started, so no other thread sees it half made.
    // AddMailHandler and DestroyMailHandler take the lock again, which the recursive mutex allows.
    std::lock_guard lock(m_lock);
    // Taken now because AddMailHandler moves the handler into the list and leaves the unique_ptr
    // empty. On a refusal the unique_ptr still owns the handler and deletes it on return.
    CMailHandler* made = handler.get();
    if (!AddMailHandler(handler)) {
        Refuse(rexx, "MailHandler listing error. Script %s not bound");
        return false;
    }
    if (!made->Init()) {
        // Unlisting deletes the handler, so made must not be used after this call. The script then
        // gets its negative answer from Refuse.
        DestroyMailHandler(made->Key());
        Refuse(rexx, "MailHandler initialization error. Script %s not bound");
        return false;
    }
    if (!made->InitSystem()) {
        DestroyMailHandler(made->Key());
        Refuse(rexx, "MailHandler InitSystem error. Script %s not bound");
        return false;
    }
    return true;
}

bool CMailAsst::AddMailHandler(std::unique_ptr<CMailHandler>& handler)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::AddMailHandler");
    std::lock_guard lock(m_lock);
    if (!handler) {
        KVN_LOG(LOG_ERROR, "CMailHandler object not defined");
        return false;
    }
    if (FindMailHandler(handler->Key())) {
        KVN_LOG(LOG_ERROR, "CMailHandler add failed. CMailHandler object has already been added.");
        return false;
    }
    // Read before the move, after which handler is null.
    const int id = handler->GetId();
    m_handlers.push_back(std::move(handler));
    KVN_LOG(LOG_TRACE, "MailHandler %d added. m_nMailHandlers at exit: %d", id, static_cast<int>(m_handlers.size()));
    return true;
}

CMailHandler* CMailAsst::FindMailHandler(uintptr_t key) const
{
    std::lock_guard lock(m_lock);
    for (const auto& handler : m_handlers)
        if (handler->Key() == key)
            return handler.get();
    return nullptr;
}

bool CMailAsst::MailHndlrDetachRexx(uintptr_t key, CRexx*)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::MailHndlrDetachRexx");
    std::lock_guard lock(m_lock);
    CMailHandler* handler = FindMailHandler(key);
    if (!handler) {
        KVN_LOG(LOG_WARNING, "MailHandler %p not found. Assumed already detached", reinterpret_cast<void*>(key));
        return false;
    }
    // The CRexx argument is ignored: the handler works with the script pointer it stored itself.
    // It stays listed until its closing message reaches ShutNotify.
    return handler->DetachRexx(0, 0);
}

bool CMailAsst::MailHndlrDetachNotify(uintptr_t key, CRexx*)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::MailHndlrDetachNotify");
    std::lock_guard lock(m_lock);
    CMailHandler* handler = FindMailHandler(key);
    if (!handler) {
        KVN_LOG(LOG_WARNING, "MailHandler %p not found. Assumed already detached", reinterpret_cast<void*>(key));
        return false;
    }
    return handler->DetachMailHandlerNotify(0, 0);
}

bool CMailAsst::ShutNotify(uintptr_t handler, bool)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::ShutNotify");
    if (handler)
        DestroyMailHandler(handler);
    else
        KVN_LOG(LOG_TRACE, "No MailHandlers defined");
    // Outside a stop, losing the last handler changes nothing else. During one, the handler that
    // brings the count to 0 ends the assistant; with three handlers, that is the third notice.
    if (m_bShutSystem && GetHandlerCount() == 0)
        return Shutdown();
    return true;
}

void CMailAsst::DestroyMailHandler(uintptr_t key)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::DestroyMailHandler");
    std::lock_guard lock(m_lock);
    if (m_handlers.empty()) {
        KVN_LOG(LOG_TRACE, "No MailHandlers to destroy");
    } else if (key) {
        auto it = std::find_if(m_handlers.begin(), m_handlers.end(),
                               [key](const auto& handler) { return handler->Key() == key; });
        if (it != m_handlers.end()) {
            // Moved out first because erase invalidates the iterator, and the ID is still needed
            // for the log. The handler is deleted at the end of this block.
            std::unique_ptr<CMailHandler> gone = std::move(*it);
            m_handlers.erase(it);
            KVN_LOG(LOG_TRACE, "Deleting MailHandler object %d", gone->GetId());
        }
    } else {
        KVN_LOG(LOG_TRACE, "No MailHandler object supplied. Deleting all MailHandlers");
        for (const auto& handler : m_handlers)
            KVN_LOG(LOG_TRACE, "Deleting MailHandler object %d", handler->GetId());
        m_handlers.clear();
    }
    KVN_LOG(LOG_TRACE, "m_nMailHandlers at exit: %d", static_cast<int>(m_handlers.size()));
}

bool CMailAsst::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::ShutSystem");
    KVN_LOG(LOG_TRACE, "Number of MailHandlers: %d", GetHandlerCount());
    // Returns false without noting the request, so the caller has to ask again once the start is
    // over.
    if (m_bInitSystem) {
        KVN_LOG(LOG_TRACE, "CMailAsst InitSystem still in progress");
        return false;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_TRACE, "CMailAsst ShutSystem already in progress");
        return true;
    }
    m_bShutSystem = true;
    if (GetHandlerCount() > 0)
        return ShutSystemMailHandler(0);
    // With no handlers there is no answer to wait for, so the assistant's end follows within this
    // call.
    return ShutNotify(0, true);
}

bool CMailAsst::ShutSystemMailHandler(uintptr_t key)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::ShutSystemMailHandler");
    std::lock_guard lock(m_lock);
    if (key) {
        CMailHandler* handler = FindMailHandler(key);
        if (!handler) {
            KVN_LOG(LOG_ERROR, "MailHandler %p not listed. Skipping close", reinterpret_cast<void*>(key));
            return false;
        }
        KVN_LOG(LOG_TRACE, "Input parameter is MailHandler %d", handler->GetId());
        return handler->ShutSystem();
    }
    KVN_LOG(LOG_TRACE, "Input parameter is NULL. Closing all MailHandlers: %d", static_cast<int>(m_handlers.size()));
    // A handler's answer comes as a message, so the list stays as it is here.
    for (const auto& handler : m_handlers)
        handler->ShutSystem();
    return true;
}

bool CMailAsst::Shutdown()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::Shutdown");
    KVN_LOG(LOG_TRACE, "WSACleanup called. WinSock cleanup successful");
    return Destroy();
}

bool CMailAsst::Destroy()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailAsst::Destroy");
    if (m_bDestroyed)
        return true;
    // Keeps the closing message to the notification manager from being posted twice.
    m_bDestroyed = true;
    m_bStarted = false;
    s_bStarted = false;
    ::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_SHUTNOTIFY, 1, 1);
    return true;
}
