// The application manager's side of peer links: opening them for listeners
// and scripts, completing a new handler's start, the ID exchange's end and
// the REXX manager's reports about the scripts peers started.
#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "app/peer_handler.h"
#include "device/device_tcpip.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "peer/peer_record.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <memory>
#include <thread>

using namespace kvn::peer;

namespace {

// Rebuilds the 64-bit reply token from its two halves, the first being the low one. The step
// through uint32_t stops a negative half from filling the upper bits: with -1 and 1 the result is
// 0x1FFFFFFFF, where direct widening would have given all ones.
uint64_t TokenOf(const CRexxScriptInfo& info)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(info.m_lPeerRequest1)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(info.m_lPeerRequest2)) << 32);
}

std::string ScriptPathOf(const CRexxScriptInfo& info)
{
    return info.m_strFullPath.empty() ? info.m_strScriptName : info.m_strFullPath;
}

// Setting the pointer to null makes a second call harmless and shows later code that the request
// has no device left.
void CloseDevice(CPeerHandlerInfo& request)
{
    if (request.m_pDevice) {
        request.m_pDevice->Close();
        delete request.m_pDevice;
        request.m_pDevice = nullptr;
    }
}

} // namespace

// Opens a link for two kinds of caller. A listener's request brings a connected device, is
// authenticated and counted, and is deleted on return. A script's request stays the script's and
// is answered by a notification, either here on failure or later when the start completes. True
// means that the handler has been set up, not that the link is ready.
bool CAppMgr::PeerOpen(CPeerHandlerInfo* requestIn)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerOpen");
    if (!requestIn) {
        KVN_LOG(LOG_ERROR, "No CPeerHandlerInfo object was provided--unable to continue with peer connection.");
        return false;
    }
    // A listener's request is the manager's from here on.
    std::unique_ptr<CPeerHandlerInfo> owned;
    if (requestIn->IsListenerRequest())
        owned.reset(requestIn);
    CPeerHandlerInfo& request = *requestIn;
    const bool listener = request.IsListenerRequest();
    if (!listener)
        request.m_nNotifyId = ACP_REXX_PEEROPENNOTIFY;
    if (listener) {
        if (m_bShutSystem) {
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from peer");
            CloseDevice(request);
            return false;
        }
        // The flag is set again for each attempt, and the refusal line is written only if it is
        // still set after AuthenticatePeer.
        m_bRefusalLines = true;
        if (!AuthenticatePeer(request.m_strHostName, true)) {
            if (m_bRefusalLines)
                KVN_LOG(LOG_ERROR, "Hostname %s is not authorized to connect to this KORVANE peer.",
                        kvn::EscapeForLog(request.m_strHostName).c_str());
            CloseDevice(request);
            return false;
        }
        KVN_LOG(LOG_TRACE, "Successfully authenticated inbound %speer: %s", request.m_bNonZoPeer ? "Non ZO " : "",
                request.m_strHostName.c_str());
        // Each link costs a handler with two threads: one address holds a
        // bounded number of inbound links.
        if (InboundLinksFrom(request.m_strHostName) >= static_cast<size_t>(m_inbound.perAddress)) {
            KVN_LOG_STRANGER(request.m_strHostName, LOG_WARNING,
                             "Peer link from %s refused and closed: %d inbound links from the address are open already",
                             kvn::EscapeForLog(request.m_strHostName).c_str(), m_inbound.perAddress);
            CloseDevice(request);
            return false;
        }
    }
    if (!request.m_strLinkId.empty()) {
        KVN_LOG(LOG_TRACE, "There are %d entries in the map of linkids", static_cast<int>(LinkIdCount()));
        // A linkid names one link, so a second open under the same name is refused before a
        // handler is built. A script gets a notification with 0, while a listener's connection is
        // closed.
        if (CPeerHandler* existing = FindPeerHandler(request.m_strLinkId)) {
            ClearCurrentPeerInfo(request, *existing);
            request.m_nResult = PEER_RESULT_LINKID_IN_USE;
            if (listener) {
                // A second foreign program while one is served.
                if (request.m_bNonZoPeer && request.m_pDevice)
                    request.m_pDevice->Write(kBusyText.data(), kBusyText.size());
                CloseDevice(request);
            } else {
                request.NotifyScript(ACP_REXX_PEEROPENNOTIFY, 0);
            }
            return false;
        }
    }
    if (request.m_strLinkId == kNonZoLinkId)
        request.m_bNonZoPeer = true;
    if (m_bShutSystem) {
        request.m_nResult = PEER_RESULT_HANDLER_FAILED;
        CloseDevice(request);
        request.NotifyScript(ACP_REXX_PEEROPENNOTIFY, 0);
        return false;
    }
    auto handlerOwned = std::make_unique<CPeerHandler>(request, m_pClock);
    CPeerHandler* handler = handlerOwned.get();
    // Clearing the pointer keeps CloseDevice from deleting a device that the handler now owns.
    request.m_pDevice = nullptr; // the handler's now
    request.SetPeerHandler(handler, handler->GetId());
    // The handler joins the list before it is started, because the lookups by address and the
    // messages from its threads depend on the list.
    m_listPeerHandlers.push_back(std::move(handlerOwned));
    m_nPeerHandlers = m_listPeerHandlers.size();
    StartReadThreadHealthTimer();
    // No device means that this side has to make the connection. CompleteHandlerStart acts on the
    // mark, as connecting here would hold up the manager's thread.
    if (!handler->Device())
        handler->m_bConnectNeeded = true;
    // Only a script's request is remembered by the handler as the open request. A listener's
    // request is deleted when this method returns, so a stored pointer to it would dangle.
    if (!listener) {
        handler->m_pOpenRequest = &request;
        handler->AddRexx(request);
        handler->BindRexx(request);
    }
    // On failure the handler remains in the list and is merely told to stop. Deleting it here
    // could pull it from under a thread that has already started.
    if (!handler->Init() || !handler->InitSystem()) {
        KVN_LOG(LOG_ERROR, "Failed to initialize the Peer Handler environment.");
        ClearCurrentPeerInfo(request, *handler);
        request.m_nResult = PEER_RESULT_HANDLER_FAILED;
        request.NotifyScript(ACP_REXX_PEEROPENNOTIFY, 0);
        handler->RemoveRexx(request.m_pRexx);
        handler->m_pOpenRequest = nullptr;
        // Threads that started end through the handler's stop.
        handler->ShutSystem();
        return false;
    }
    if (!request.m_strLinkId.empty()) {
        if (RegisterLinkId(request.m_strLinkId, handler)) {
            KVN_LOG(LOG_TRACE, "Adding linkid: %s to the list of active peer connections.", request.m_strLinkId.c_str());
            KVN_LOG(LOG_TRACE, "There are now %d entries in the map of linkids.", static_cast<int>(LinkIdCount()));
        }
    }
    // An inbound foreign program gets a fixed script that is handed the linkid. Another inbound
    // peer must first send its ID, and the time limit keeps a silent connection from holding its
    // handler open without end.
    if (listener) {
        if (request.m_bNonZoPeer) {
            handler->StartScript(std::string(kNonZoScript) + " " + request.m_strLinkId, 0, 0);
        } else {
            handler->m_bAwaitingId = true;
            handler->LimitIdWait(m_inbound.idTimeoutSeconds);
        }
    }
    return true;
}

size_t CAppMgr::InboundLinksFrom(const std::string& host) const
{
    size_t n = 0;
    // The comparison is on the host text as given, and outbound links are left out. A handler that
    // is stopping still counts until it leaves the list.
    for (const auto& h : m_listPeerHandlers)
        if (h->Info().IsListenerRequest() && h->Info().m_strHostName == host)
            ++n;
    return n;
}

// Runs once for an inbound link and twice for an outbound one. The first outbound pass starts the
// connect thread and returns; the second, set off by that thread's message, checks the outcome and
// goes on to mark the link as running.
void CAppMgr::CompleteHandlerStart(CPeerHandler& handler)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::CompleteHandlerStart");
    if (handler.m_bShutSystem)
        return;
    if (handler.m_bConnectNeeded) {
        if (!handler.Device()) {
            // The connect runs off this thread; its end comes back as a
            // second start notice (lParam 2).
            handler.m_bConnectNeeded = false;
            handler.m_bConnecting = true;
            CPeerHandler* h = &handler;
            // The limit is copied here so that the connect thread does not read the manager's
            // field.
            const int limitMs = m_nConnectLimitMs;
            handler.m_connectThread = std::thread([h, limitMs]() {
                const bool ok = h->Connect(limitMs);
                ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_INITNOTIFY, reinterpret_cast<uintptr_t>(h), ok ? 2 : 3);
            });
            return;
        }
    }
    // The outcome is judged by whether the handler now has a device. Without one, the waiting open
    // request is answered with 0 and the handler is stopped.
    if (handler.m_bConnecting) {
        handler.m_bConnecting = false;
        if (!handler.Device()) {
            KVN_LOG(LOG_ERROR, "Peer connection to %s failed.", kvn::EscapeForLog(handler.Info().m_strHostName).c_str());
            if (CPeerHandlerInfo* request = handler.TakeNewestCurrentRequest()) {
                request->NotifyScript(ACP_REXX_PEEROPENNOTIFY, 0);
                handler.RemoveRexx(request->m_pRexx);
            }
            handler.ShutSystem();
            return;
        }
        // A non-ZO peer is sent no ID record. For other peers the script's open request stays
        // unanswered at this point and is settled by IdNotify.
        if (handler.Info().m_bNonZoPeer)
            KVN_LOG(LOG_TRACE, "Outbound nonZo peer connection success");
        else
            handler.SendIdRecord(&handler.Info(), true);
    }
    if (handler.Info().m_pRexxThread && handler.HasBoundScripts()) {
        if (CPeerHandlerInfo* request = handler.BindFirstEntry()) {
            request->NotifyScript(ACP_REXX_BINDREXXNOTIFY, 1);
            if (handler.Info().m_bNonZoPeer && handler.Info().m_nKind == PEER_INFO_SCRIPT) {
                handler.m_nState = PEER_STATE_RUNNING;
                IdNotify(&handler, false);
            }
        }
    }
    handler.m_nState = PEER_STATE_RUNNING;
    // The event is set after the state, so a thread released by it finds the link marked as
    // running.
    handler.m_evWaitForConnect.set();
}

// Ends the wait for the peer's ID and answers the open request, if there is one, with 1 or 0. An
// inbound link has no script waiting, so there just the flag is cleared. False is returned for a
// null handler alone.
bool CAppMgr::IdNotify(CPeerHandler* handler, bool exchanged)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::IdNotify");
    if (!handler)
        return false;
    handler->m_bAwaitingId = false;
    if (CPeerHandlerInfo* request = handler->TakeNewestCurrentRequest())
        request->NotifyScript(ACP_REXX_PEEROPENNOTIFY, exchanged ? 1 : 0);
    return true;
}

bool CAppMgr::StartScriptNotify(CRexxScriptInfo* info, bool started)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::StartScriptNotify");
    // The report arrives as a raw pointer and is deleted on whichever path returns. The two
    // methods below take over their reports in the same way.
    std::unique_ptr<CRexxScriptInfo> owned(info);
    // Alert Emitter reports are filtered out first. A true result means that the report is dealt
    // with, even if its link is gone, so the peer code must not see it.
    if (info && AlertEmitterReport(*info, 0, started))
        return true;
    if (!info) {
        KVN_LOG(LOG_ERROR, "No Rexx Script Information object exists.  Unable to perform REXX start script notify "
                           "function.");
        return false;
    }
    if (!info->m_strPeerLinkId.empty()) {
        if (!FindPeerHandler(info->m_strPeerLinkId)) {
            KVN_LOG(LOG_ERROR,
                    "Cannot locate the associated Peer Handler for linkid: %s.  Unable to perform REXX start script "
                    "notify function for script: %s",
                    info->m_strPeerLinkId.c_str(), info->m_strDisplayName.c_str());
            return false;
        }
        KVN_LOG(LOG_TRACE, "Rexx script: %s was successfully started.", info->m_strDisplayName.c_str());
        return true;
    }
    // A start the Alert Emitter asked for: its link reports it.
    KVN_LOG(LOG_TRACE, "Rexx script: %s was successfully started.", info->m_strDisplayName.c_str());
    return true;
}

// Tells the peer that asked for a script that it failed. The answer goes out as a data record on
// the peer's link, and false is returned if that link is gone or the record could not be sent.
bool CAppMgr::ScriptFailed(CRexxScriptInfo* info)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ScriptFailed");
    std::unique_ptr<CRexxScriptInfo> owned(info);
    if (info && AlertEmitterReport(*info, 1, false))
        return true;
    if (!info || info->m_strPeerLinkId.empty())
        return false;
    CPeerHandler* handler = FindPeerHandler(info->m_strPeerLinkId);
    if (!handler || !KnownHandler(reinterpret_cast<uintptr_t>(handler)))
        return false;
    const int32_t code = info->m_lCompletionCode;
    // Codes -5, -4 and -3 are the expected ones. Others, such as -6 or -2, add a log line, but the
    // peer still gets its answer.
    if (code < -5 || code > -3)
        KVN_LOG(LOG_ERROR, "Unknown error code %d returned after execution of REXX script: %s", code,
                kvn::EscapeForLog(ScriptPathOf(*info)).c_str());
    // This local request only carries the record's contents. The token from the report lets the
    // peer match the answer to its own request, and the length is taken from the finished text.
    CPeerHandlerInfo request;
    request.m_strLinkId = info->m_strPeerLinkId;
    request.m_strDataType = std::string(kTypeDataRerr);
    request.m_MsgToken = TokenOf(*info);
    request.m_strSendData = ScriptFailureText(code, ScriptPathOf(*info));
    request.m_nSendLength = static_cast<int32_t>(request.m_strSendData.size());
    return handler->SendDataRecord(request);
}

// Follows the same path as ScriptFailed, with the same record type and token but a completion
// text. It has one more condition: the handler must be marked as a script starter, or else nothing
// is sent and the result is false.
bool CAppMgr::ScriptComplete(CRexxScriptInfo* info)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ScriptComplete");
    std::unique_ptr<CRexxScriptInfo> owned(info);
    if (info && AlertEmitterReport(*info, 2, true))
        return true;
    if (!info || info->m_strPeerLinkId.empty())
        return false;
    CPeerHandler* handler = FindPeerHandler(info->m_strPeerLinkId);
    if (!handler || !KnownHandler(reinterpret_cast<uintptr_t>(handler)) || !handler->m_bScriptStarterPeer)
        return false;
    CPeerHandlerInfo request;
    request.m_strLinkId = info->m_strPeerLinkId;
    request.m_strDataType = std::string(kTypeDataRerr);
    request.m_MsgToken = TokenOf(*info);
    request.m_strSendData = ScriptCompletionText(info->m_lCompletionCode, ScriptPathOf(*info));
    request.m_nSendLength = static_cast<int32_t>(request.m_strSendData.size());
    return handler->SendDataRecord(request);
}
