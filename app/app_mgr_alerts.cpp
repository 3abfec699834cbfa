// The application manager's side of the alert links: building, stopping
// and deleting the Alert Adapter and Alert Emitter handlers, the session-name
// map of the Alert Adapters, the Alert Emitter's connection status and the
// REXX manager's reports about the scripts it asked for.
#include "acp/acp_ids.h"
#include "app/alert_handlers.h"
#include "app/alert_record.h"
#include "app/app_mgr.h"
#include "device/device_ipc.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "server/rexx_script_info.h"

#include <vector>

// ---------------------------------------------------------------------------
// Session names (any thread)

bool CAppMgr::ReserveA2Session(const std::string& name, CA2Handler* handler)
{
    // The lock makes the test and the insert one step. emplace leaves an existing entry alone, so
    // if two handlers ask for the same name the first keeps it and the second gets false.
    std::lock_guard lock(m_csA2Sessions);
    return m_mapA2Sessions.emplace(name, handler).second;
}

bool CAppMgr::RemoveA2Session(const std::string& name, CA2Handler* handler)
{
    std::lock_guard lock(m_csA2Sessions);
    auto it = m_mapA2Sessions.find(name);
    // The entry goes only when it belongs to the calling handler. A handler whose reservation
    // failed can therefore clean up with the same name without removing the entry of the handler
    // that holds it.
    if (it == m_mapA2Sessions.end() || it->second != handler)
        return false;
    m_mapA2Sessions.erase(it);
    return true;
}

// The lock covers the lookup alone. The map holds plain pointers, so the result does not keep the
// handler alive.
CA2Handler* CAppMgr::FindA2Session(const std::string& name)
{
    std::lock_guard lock(m_csA2Sessions);
    auto it = m_mapA2Sessions.find(name);
    return it == m_mapA2Sessions.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Handlers (the manager's thread)

CA2Handler* CAppMgr::KnownA2Handler(uintptr_t handler) const
{
    for (const auto& h : m_listA2Handlers)
        if (reinterpret_cast<uintptr_t>(h.get()) == handler)
            return h.get();
    return nullptr;
}

CAeHandler* CAppMgr::KnownAeHandler(uintptr_t handler) const
{
    for (const auto& h : m_listAeHandlers)
        if (reinterpret_cast<uintptr_t>(h.get()) == handler)
            return h.get();
    return nullptr;
}

// Takes ownership of the device at once, so each early return frees it. False means that no
// working handler came of it.
bool CAppMgr::StartA2Handler(CDeviceIpc* device, bool flag)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::StartA2Handler");
    std::unique_ptr<CDeviceIpc> owned(device);
    if (!flag || !device)
        return false;
    if (m_bShutSystem) {
        KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from alert adapter");
        owned->Close();
        return false;
    }
    auto handler = std::make_unique<CA2Handler>(std::move(owned));
    CA2Handler* h = handler.get();
    // The handler is listed before its start because messages about it are checked against this
    // list; a notice for an unlisted handler would be dropped. Moving the unique_ptr does not move
    // the object, so h stays valid.
    m_listA2Handlers.push_back(std::move(handler));
    if (!h->Init() || !h->InitSystem()) {
        KVN_LOG(LOG_ERROR, "Alert Adapter handler initialization failed.");
        // The failed handler stays in the list. It is stopped here and deleted later by
        // DestroyAlertHandler, once it reports itself destroyed, since a thread that did start may
        // still be using it.
        h->ShutSystem();
        return false;
    }
    return true;
}

// The pointer is checked against the list before it is used, so a null or unknown handler returns
// false. Stopping does not delete; the handler stays listed until DestroyAlertHandler removes it.
bool CAppMgr::StopA2Handler(CDeviceIpc*, CA2Handler* handler)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::StopA2Handler");
    if (!handler || !KnownA2Handler(reinterpret_cast<uintptr_t>(handler)))
        return false;
    return handler->ShutSystem();
}

// Serves one Alert Emitter at a time and tells the other end the outcome with a status text:
// ACCEPTED, INUSE or REJECTED. The device is owned from the start, so a call with a false flag
// frees it without a status.
bool CAppMgr::StartAeHandler(CDeviceIpc* device, bool flag)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::StartAeHandler");
    std::unique_ptr<CDeviceIpc> owned(device);
    KVN_LOG(LOG_TRACE, "m_nAeHandlers: %d", static_cast<int>(m_listAeHandlers.size()));
    if (!flag || !device)
        return false;
    std::string status;
    // A handler counts until it is removed from the list, even while it is stopping, so a quick
    // reconnect can still get INUSE. This test comes before the shutdown test, so INUSE also wins
    // during a shutdown.
    if (!m_listAeHandlers.empty()) {
        KVN_LOG(LOG_TRACE, "Max AE handlers exist. Sending INUSE message.");
        status = "INUSE";
    } else if (m_bShutSystem) {
        KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from alert emitter");
        status = "REJECTED";
    } else {
        // The serial goes up with each handler and ties script reports to the link that asked for
        // them; see AlertEmitterReport. After this line owned is empty and the status must go out
        // through the handler's pipe.
        auto handler = std::make_unique<CAeHandler>(std::move(owned), ++m_nAeSerial);
        CAeHandler* h = handler.get();
        m_listAeHandlers.push_back(std::move(handler));
        if (h->Init() && h->InitSystem()) {
            KVN_LOG(LOG_TRACE, "AE handler init succeeded. Sending ACCEPTED message.");
            return SendStatus(h->Pipe(), kvn::alert::AeStatus("ACCEPTED"));
        }
        KVN_LOG(LOG_ERROR, "Alert Emitter handler initialization failed.");
        KVN_LOG(LOG_TRACE, "AE handler init failed. Sending REJECTED message.");
        // REJECTED is sent before ShutSystem, while the pipe has not yet been told to stop.
        SendStatus(h->Pipe(), kvn::alert::AeStatus("REJECTED"));
        h->ShutSystem();
        return false;
    }
    // A refused connection is not served: closed after its status.
    SendStatus(owned.get(), kvn::alert::AeStatus(status));
    owned->Close();
    return false;
}

bool CAppMgr::StopAeHandler(CDeviceIpc*, CAeHandler* handler)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::StopAeHandler");
    if (!handler || !KnownAeHandler(reinterpret_cast<uintptr_t>(handler)))
        return false;
    return handler->ShutSystem();
}

// A short write counts as a failure: if 5 of 8 bytes go out, the result is false and nothing is
// sent again. A null device or an empty text is refused before the write.
bool CAppMgr::SendStatus(CDeviceIpc* device, const std::string& text)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::SendStatus");
    if (!device || text.empty()) {
        KVN_LOG(LOG_ERROR, "Unable to send connection status to the Alert Emitter");
        return false;
    }
    const size_t sent = device->Write(text.data(), text.size());
    if (sent != text.size()) {
        KVN_LOG(LOG_ERROR, "Send failed, rc = %d", device->m_nLastError.load());
        return false;
    }
    KVN_LOG(LOG_TRACE, "Send succeeded. sendSize: %d", static_cast<int>(sent));
    return true;
}

void CAppMgr::ShutAlertHandlers()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ShutAlertHandlers");
    if (m_listA2Handlers.empty())
        KVN_LOG(LOG_TRACE, "No Alert Adapter handlers exist");
    if (m_listAeHandlers.empty())
        KVN_LOG(LOG_TRACE, "No Alert Emitter handlers exist");
    // The pointers are copied first, so a change to either list during ShutSystem cannot upset the
    // loop. The handlers are told to stop here but are not deleted; AlertHandlersLeft stays true
    // until DestroyAlertHandler has removed them.
    std::vector<CAlertLinkHandler*> handlers;
    for (const auto& h : m_listA2Handlers)
        handlers.push_back(h.get());
    for (const auto& h : m_listAeHandlers)
        handlers.push_back(h.get());
    for (CAlertLinkHandler* h : handlers)
        h->ShutSystem();
}

bool CAppMgr::AlertHandlersLeft() const
{
    return !m_listA2Handlers.empty() || !m_listAeHandlers.empty();
}

bool CAppMgr::DestroyAlertHandler(uintptr_t handler)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::DestroyAlertHandler");
    // Only a handler that has destroyed itself (both threads ended) goes.
    const auto before = m_listA2Handlers.size() + m_listAeHandlers.size();
    // The address is looked for in both lists, as the message does not say which kind of handler
    // it means. It is compared as a number, so an unknown value is harmless. A handler that is
    // listed but not yet destroyed stays, and the result is false.
    m_listA2Handlers.remove_if([&](const std::unique_ptr<CA2Handler>& h) {
        return reinterpret_cast<uintptr_t>(h.get()) == handler && h->Destroyed();
    });
    m_listAeHandlers.remove_if([&](const std::unique_ptr<CAeHandler>& h) {
        return reinterpret_cast<uintptr_t>(h.get()) == handler && h->Destroyed();
    });
    return m_listA2Handlers.size() + m_listAeHandlers.size() != before;
}

// Returns true when the report belonged to an Alert Emitter link, even if that link is gone, and
// false when the caller must treat it as a peer's report. The kind is 0 for a start, 1 for a
// failure and 2 for a completion; started matters for kind 0 alone.
bool CAppMgr::AlertEmitterReport(const CRexxScriptInfo& info, int kind, bool started)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::AlertEmitterReport");
    if (!info.m_strPeerLinkId.empty() || info.m_lAlertEmitterLink == 0)
        return false;
    CAeHandler* handler = nullptr;
    // Matching is by serial, not by address. If link 4 ends and link 5 connects while a script of
    // link 4 still runs, its report finds no match and is dropped instead of reaching link 5.
    for (const auto& h : m_listAeHandlers)
        if (h->Serial() == info.m_lAlertEmitterLink && !h->IsShuttingDown())
            handler = h.get();
    if (!handler) {
        KVN_LOG(LOG_TRACE, "A report about %s for an Alert Emitter link that has ended is dropped.",
                kvn::EscapeForLog(info.m_strScriptName).c_str());
        return true;
    }
    if (kind == 0)
        handler->StartScriptNotify(info, started);
    else
        handler->ScriptEnded(info, kind == 1);
    return true;
}
