// The application manager's operations on an open link for scripts: close,
// send, receive, send-and-receive, the link queries and the two cancels of a
// receive. Each runs on the manager's thread and answers the script with one
// notification carrying the request and 1 (success) or 0 (failure); the
// request's m_nResult holds the result code.
#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "app/peer_handler.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "peer/peer_record.h"

#include <algorithm>
#include <cctype>
#include <cstring>

using namespace kvn::peer;

namespace {

std::string Upper(std::string text)
{
    // The unsigned char parameter keeps bytes above 127 from reaching toupper as negative values,
    // for which its behaviour is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

} // namespace

// The common first step of close, send, send-and-receive and receive. It either returns a running
// handler bound to the request, or null after answering the script itself. Callers must therefore
// just return on null, since a second notification would answer the same request twice. A null
// request is the one case without an answer, as there is nothing to notify.
CPeerHandler* CAppMgr::CheckPeerRequest(CPeerHandlerInfo* request, const char* operation, uint32_t notifyId)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::CheckPeerRequest");
    if (!request) {
        KVN_LOG(LOG_ERROR, "No CPeerHandlerInfo object was provided--unable to continue with the %s operation.",
                operation);
        return nullptr;
    }
    // The id is stored before the first check, so the request already carries it whichever way the
    // operation is answered later.
    request->m_nNotifyId = notifyId;
    if (request->m_strLinkId.empty()) {
        KVN_LOG(LOG_ERROR, "An invalid NULL linkid was specified.  Unable to perform the %s operation.", operation);
        request->m_nResult = PEER_RESULT_MISSING;
        request->NotifyScript(notifyId, 0);
        return nullptr;
    }
    const std::string linkId = kvn::EscapeForLog(request->m_strLinkId);
    if (LinkIdCount() == 0) {
        KVN_LOG(LOG_ERROR, "Linkid %s could not be found.  There are currently no active peer handlers.",
                linkId.c_str());
        request->m_nResult = PEER_RESULT_LINKID_UNKNOWN;
        request->NotifyScript(notifyId, 0);
        return nullptr;
    }
    CPeerHandler* handler = FindPeerHandler(request->m_strLinkId);
    if (!handler) {
        KVN_LOG(LOG_ERROR, "Unable to find %s in the map of active peer handlers.", linkId.c_str());
        request->m_nResult = PEER_RESULT_LINKID_UNKNOWN;
        request->NotifyScript(notifyId, 0);
        return nullptr;
    }
    // A handler can be in the map and still be of no use: not started yet, closing or shutting
    // down. The script gets the same result code as for a linkid that does not exist.
    if (handler->m_nState != PEER_STATE_RUNNING || handler->m_bShutSystem) {
        KVN_LOG(LOG_ERROR, "Linkid %s is not currently active.", linkId.c_str());
        request->m_nResult = PEER_RESULT_LINKID_UNKNOWN;
        request->NotifyScript(notifyId, 0);
        return nullptr;
    }
    KVN_LOG(LOG_TRACE, "Found %s in the map of active peer handlers.", linkId.c_str());
    // The handler's id is stored along with its pointer. CancelRcv later starts from this pointer,
    // but checks it against the known handlers first.
    request->SetPeerHandler(handler, handler->GetId());
    handler->BindRexx(*request);
    return handler;
}

// Closes a link for its last script. The state change, the notification, the removal from the map
// and the detaching follow in that order, and the handler ends after the script has let go of it.
bool CAppMgr::PeerClose(CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerClose");
    CPeerHandler* handler = CheckPeerRequest(request, "KVN_PEER_CLOSE", ACP_REXX_PEERCLOSENOTIFY);
    if (!handler)
        return false;
    // The count includes the calling script, which CheckPeerRequest has just bound, so 1 means
    // that no other script uses the link. With 2 or more the close is refused and the link keeps
    // running.
    if (handler->BoundScriptCount() > 1) {
        KVN_LOG(LOG_ERROR,
                "There are other bound Rexx scripts to this peer handler.  KVN_PEER_CLOSE cannot be performed for %s.",
                request->m_strLinkId.c_str());
        handler->ClearCurrentPeerInfo(*request);
        request->m_nResult = PEER_RESULT_OTHERS_BOUND;
        request->NotifyScript(ACP_REXX_PEERCLOSENOTIFY, 0);
        return false;
    }
    // From here CheckPeerRequest turns away further operations on this linkid, even while it is
    // still in the map.
    handler->m_nState = PEER_STATE_CLOSING;
    handler->ClearCurrentPeerInfo(*request);
    request->m_nResult = PEER_RESULT_OK;
    // Both values are copied out because the request must not be read after NotifyScript, and the
    // removal and the detaching still need them.
    CRexx* script = request->m_pRexx;
    const std::string linkId = request->m_strLinkId;
    // The request is the script's again once this notice is posted.
    request->NotifyScript(ACP_REXX_PEERCLOSENOTIFY, 1);
    KVN_LOG(LOG_TRACE, "Removing linkid %s from the map of peer handlers.", linkId.c_str());
    // The linkid is put in upper case for the map key. The handler is passed as well as the name,
    // so the removal names both the entry and its expected owner. A failed removal is logged and
    // the close goes on.
    if (RemoveLinkId(Upper(linkId), handler))
        KVN_LOG(LOG_TRACE, "There are now %d entries in the map of linkids.", static_cast<int>(LinkIdCount()));
    else
        KVN_LOG(LOG_ERROR, "Unable to remove linkid %s from the map of peer handlers.", linkId.c_str());
    // The link ends once the script has let the handler go.
    handler->DetachRexxForClose(script);
    return true;
}

bool CAppMgr::PeerSend(CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerSend");
    // The mark is set before the link is looked up, so it is in place when the record is sent. The
    // null test is needed because CheckPeerRequest, which refuses a null request, has not run yet.
    if (request && request->m_strLinkId == kNonZoLinkId)
        request->m_bNonZoPeer = true;
    CPeerHandler* handler = CheckPeerRequest(request, "KVN_PEER_SEND", ACP_REXX_PEERSENDNOTIFY);
    if (!handler)
        return false;
    const bool sent = handler->SendDataRecord(*request);
    // The handler gives up its hold on the request on both paths before the script is notified,
    // because the request goes back to the script with the notification.
    handler->ClearCurrentPeerInfo(*request);
    if (!sent) {
        // A record that did not go out is not reported as sent.
        KVN_LOG(LOG_ERROR, "Unable to send the %s record to %s.", request->m_strDataType.c_str(),
                request->m_strLinkId.c_str());
        request->m_nResult = PEER_RESULT_LINK_GONE;
        request->NotifyScript(ACP_REXX_PEERSENDNOTIFY, 0);
        return false;
    }
    request->m_nResult = PEER_RESULT_OK;
    request->NotifyScript(ACP_REXX_PEERSENDNOTIFY, 1);
    return true;
}

// Sends a record and leaves the request waiting with the handler. True means that the record went
// out, not that the script has been answered; the notification follows from elsewhere when the
// reply comes or the link ends.
bool CAppMgr::PeerSendRcv(CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerSendRcv");
    CPeerHandler* handler = CheckPeerRequest(request, "KVN_PEER_SENDRCV", ACP_REXX_PEERSENDRCVNOTIFY);
    if (!handler)
        return false;
    // State, result and context are set before the send because the reply can arrive before
    // SendDataRecord returns. Setting them afterwards could overwrite what the reply had stored.
    request->m_nRequestState = 1;
    request->m_nResult = PEER_RESULT_OK;
    handler->SetRexxContext(request->m_pRexx, 2);
    if (!handler->SendDataRecord(*request)) {
        KVN_LOG(LOG_ERROR, "Unable to send the %s record to %s.", request->m_strDataType.c_str(),
                request->m_strLinkId.c_str());
        // The request is first taken off the waiting list, so that a reply arriving now can no
        // longer pick it up. The test that follows then decides who answers, which keeps the
        // script from being notified twice.
        handler->RemoveWaitingPeerInfo(request);
        // Answered only when no reply or end of link took it meanwhile.
        if (handler->ClearCurrentPeerInfo(*request)) {
            request->m_nResult = PEER_RESULT_LINK_GONE;
            request->NotifyScript(ACP_REXX_PEERSENDRCVNOTIFY, 0);
        }
        return false;
    }
    // The answer comes with the peer's DATARPLY or DATARERR, or the link's end.
    return true;
}

// Hands over a message the handler has kept, or else leaves the request waiting for the next one.
// In the first case the script is notified here; in the second, true means that the receive is
// pending.
bool CAppMgr::PeerRcv(CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerRcv");
    CPeerHandler* handler = CheckPeerRequest(request, "KVN_PEER_RCV", ACP_REXX_PEERRCVNOTIFY);
    if (!handler)
        return false;
    request->m_nResult = PEER_RESULT_OK;
    std::vector<uint8_t> kept = handler->ReceiveWaitingMessage();
    if (!kept.empty()) {
        PeerRecord rec;
        ParsePeerData(kept, rec);
        std::string data = rec.data;
        // The data handed to the script ends at the first zero byte: a record holding "abc", a
        // zero and "def" gives "abc". Data without a zero byte is passed on whole.
        if (const size_t zero = data.find('\0'); zero != std::string::npos)
            data.resize(zero);
        KVN_LOG(LOG_TRACE, "Found unreceived message: %s", kvn::EscapeForLog(data).c_str());
        request->m_strReplyData = std::move(data);
        request->m_nRequestState = 5;
        // On a receive this field takes the reply length from the record, and the token beside it
        // identifies the message, so the script can refer to both when it replies.
        request->m_nSendLength = rec.replyLength;
        request->m_MsgToken = rec.token;
        handler->ClearCurrentPeerInfo(*request);
        KVN_LOG(LOG_TRACE, "Saving cbReplyIn: %d, pbMsgToken: %s", static_cast<int>(rec.replyLength),
                std::to_string(rec.token).c_str());
        request->NotifyScript(ACP_REXX_PEERRCVNOTIFY, 1);
        return true;
    }
    KVN_LOG(LOG_TRACE, "About to access m_listRexxPeerInfo");
    handler->SetRexxContext(request->m_pRexx, 3);
    // A receive takes data sent without a reply token.
    request->m_MsgToken = 0;
    // Once the request is on the waiting list another thread may complete it. After this line it
    // may be touched again only if RemoveWaitingPeerInfo returns true, which shows that it was
    // still waiting and is back in this method's hands.
    handler->AddWaitingPeerInfo(request);
    // Data kept between the look and the wait is handed over now.
    if (handler->WaitingMessageCount() > 0 && handler->RemoveWaitingPeerInfo(request)) {
        std::vector<uint8_t> late = handler->ReceiveWaitingMessage();
        // The message counted a moment ago may already be gone when it is fetched. The request
        // then goes back on the waiting list below instead of being answered with no data.
        if (!late.empty()) {
            PeerRecord rec;
            ParsePeerData(late, rec);
            std::string data = rec.data;
            if (const size_t zero = data.find('\0'); zero != std::string::npos)
                data.resize(zero);
            request->m_strReplyData = std::move(data);
            request->m_nRequestState = 5;
            request->m_nSendLength = rec.replyLength;
            request->m_MsgToken = rec.token;
            handler->ClearCurrentPeerInfo(*request);
            request->NotifyScript(ACP_REXX_PEERRCVNOTIFY, 1);
            return true;
        }
        handler->AddWaitingPeerInfo(request);
    }
    return true;
}

// Answers from the manager's own list of handlers and does not use CheckPeerRequest, since a query
// needs no open link. Finding nothing is still a success with an empty reply; the value 0 is kept
// for a missing keyword or parameter and for an unknown keyword.
bool CAppMgr::PeerQuery(CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerQuery");
    if (!request) {
        KVN_LOG(LOG_ERROR, "No CPeerHandlerInfo object was provided--unable to continue with the KVN_PEER_QUERY "
                           "operation.");
        return false;
    }
    request->m_nNotifyId = ACP_REXX_PEERQUERYNOTIFY;
    const std::string& keyword = request->m_strQueryKeyword;
    const std::string& param = request->m_strQueryParam;
    // Shared ending for the refused queries. It notifies the script, so its callers return
    // straight away with its false.
    auto fail = [&] {
        request->m_nResult = PEER_RESULT_MISSING;
        request->NotifyScript(ACP_REXX_PEERQUERYNOTIFY, 0);
        return false;
    };
    // The keyword has to match in full and in the same case: "LINKID" does not select
    // LINKIDEXISTS, and "linkid" selects nothing.
    auto is = [&](std::string_view word) {
        return !keyword.empty() && keyword.size() <= word.size() && word.compare(0, keyword.size(), keyword) == 0 &&
               keyword.size() == word.size();
    };
    if (keyword.empty())
        return fail();
    // The three keywords search this filtered list, so links that are starting, closing or
    // shutting down do not show up in a reply.
    std::vector<CPeerHandler*> running;
    for (const auto& h : m_listPeerHandlers)
        if (h->m_nState == PEER_STATE_RUNNING && !h->m_bShutSystem)
            running.push_back(h.get());
    std::string reply;
    if (is("LINKID")) {
        KVN_LOG(LOG_TRACE, "Processing a LINKID keyword.");
        // With a host name the reply lists the linkids of its running links, separated by blanks.
        // For links A1 and B2 to one host the reply is "A1 B2", and the request's own linkid ends
        // up as B2, the last match. Without a host name the reply is the linkid the request
        // already carries, if there is one.
        if (!param.empty()) {
            for (CPeerHandler* h : running) {
                if (h->Info().m_strHostName != param || h->Info().m_strLinkId.empty())
                    continue;
                if (!reply.empty())
                    reply += ' ';
                reply += h->Info().m_strLinkId;
                request->m_strLinkId = h->Info().m_strLinkId;
                KVN_LOG(LOG_TRACE, "Returning linkid: %s", h->Info().m_strLinkId.c_str());
            }
        } else if (!request->m_strLinkId.empty()) {
            reply = request->m_strLinkId;
            KVN_LOG(LOG_TRACE, "Returning current linkid: %s", reply.c_str());
        }
    } else if (is("LINKIDEXISTS")) {
        KVN_LOG(LOG_TRACE, "Processing a LINKIDEXISTS keyword.");
        if (param.empty())
            return fail();
        // The parameter is put in upper case before comparing, so "abc" finds the link ABC.
        // HOSTNAME further down compares its parameter exactly as given.
        const std::string wanted = Upper(param);
        for (CPeerHandler* h : running) {
            if (h->Info().m_strLinkId == wanted) {
                reply = wanted;
                request->m_strLinkId = wanted;
                KVN_LOG(LOG_TRACE, "Found matching linkid: %s", wanted.c_str());
                break;
            }
        }
    } else if (is("HOSTNAME")) {
        KVN_LOG(LOG_TRACE, "Processing a HOSTNAME keyword.");
        if (param.empty())
            return fail();
        for (CPeerHandler* h : running) {
            if (h->Info().m_strLinkId == param) {
                reply = h->Info().m_strHostName;
                request->m_strLinkId = h->Info().m_strLinkId;
                KVN_LOG(LOG_TRACE, "Returning IP address: %s", reply.c_str());
                break;
            }
        }
    } else {
        // The script checks the keyword before it asks; anything else is a
        // caller's fault and is refused rather than left unanswered.
        KVN_LOG(LOG_ERROR, "Unknown peer query keyword: %s", kvn::EscapeForLog(keyword).c_str());
        return fail();
    }
    request->m_strReplyData = reply;
    request->m_nResult = PEER_RESULT_OK;
    request->NotifyScript(ACP_REXX_PEERQUERYNOTIFY, 1);
    return true;
}

// Finds the handler of a pending receive and lets it do the cancelling. It sends no notification;
// the two callers below do that.
bool CAppMgr::CancelRcv(CPeerHandlerInfo& request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::CancelRcv");
    // The stored pointer may be out of date, so it is used only if KnownHandler finds it among the
    // current handlers. Otherwise the linkid serves as a second way to find the link.
    CPeerHandler* handler = request.m_pPeerHandler ? KnownHandler(reinterpret_cast<uintptr_t>(request.m_pPeerHandler))
                                                   : nullptr;
    if (!handler && !request.m_strLinkId.empty())
        handler = FindPeerHandler(request.m_strLinkId);
    if (!handler) {
        KVN_LOG(LOG_TRACE, "No peer handler for linkid %s: nothing to cancel.", request.m_strLinkId.c_str());
        return false;
    }
    return handler->CancelRcv(request);
}

// The request is cleared from the handlers whether or not the cancel worked, and before the script
// is notified. The value in the notification says whether there was something to cancel.
bool CAppMgr::PeerRcvCancel(CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerRcvCancel");
    if (!request)
        return false;
    const bool ok = CancelRcv(*request);
    ClearCurrentPeerInfo(*request);
    request->NotifyScript(ACP_REXX_PEERRCVCANCELNOTIFY, ok ? 1 : 0);
    return ok;
}

// Works as PeerRcvCancel does; the notification id is what differs, so the script can tell which
// of its operations was cancelled.
bool CAppMgr::PeerSendRcvCancel(CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::PeerSendRcvCancel");
    if (!request)
        return false;
    const bool ok = CancelRcv(*request);
    ClearCurrentPeerInfo(*request);
    request->NotifyScript(ACP_REXX_PEERSENDRCVCANCELNOTIFY, ok ? 1 : 0);
    return ok;
}
