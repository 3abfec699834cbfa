// A script's peer links: the requests the peer functions hand to the
// application manager (interpreter thread), its answers and the bound
// handlers (the script's thread).
#include "rexx/rexx_peer.h"

#include "acp/acp_ids.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "peer/peer_handler_info.h"
#include "peer/peer_links.h"
#include "peer/peer_record.h"
#include "platform/message_queue.h"
#include "rexx/rexx.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <algorithm>

namespace {

std::string TokenText(uint64_t token)
{
    return std::to_string(token);
}

// The default covers the query code and any code not listed, so the result is never null and can
// go straight into a log line.
const char* OperationName(uint32_t code)
{
    switch (code) {
    case REQ_PEER_OPEN:
        return "open";
    case REQ_PEER_CLOSE:
        return "close";
    case REQ_PEER_SEND:
        return "send";
    case REQ_PEER_RCV:
        return "receive";
    case REQ_PEER_SENDRCV:
        return "send/receive";
    default:
        return "query";
    }
}

} // namespace

// AcpPack takes the message id as a template argument, so an id known only at run time needs one
// case each. The two cancel ids carry the same pointer as the request they withdraw. Posting
// passes no ownership in either outcome: PeerRequest keeps the object until it returns.
bool PostPeerOperation(uint32_t id, CPeerHandlerInfo* request)
{
    KVN_TRACE(TRACE_MASK_REXX, "PostPeerOperation");
    switch (id) {
    case ACP_APPMGR_PEEROPEN:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEEROPEN>(request, 0u));
    case ACP_APPMGR_PEERCLOSE:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEERCLOSE>(request, 0u));
    case ACP_APPMGR_PEERSEND:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEERSEND>(request, 0u));
    case ACP_APPMGR_PEERRCV:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEERRCV>(request, 0u));
    case ACP_APPMGR_PEERSENDRCV:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEERSENDRCV>(request, 0u));
    case ACP_APPMGR_PEERQUERY:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEERQUERY>(request, 0u));
    case ACP_APPMGR_PEERRCVCANCEL:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEERRCVCANCEL>(request, 0u));
    case ACP_APPMGR_PEERSENDRCVCANCEL:
        return ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEERSENDRCVCANCEL>(request, 0u));
    default:
        KVN_LOG(LOG_ERROR, "Peer operation %u is not one the application manager takes.", id);
        return false;
    }
}

// The pointer leads into the vector, so it is good only while m_lock is held and no entry is added
// or erased. AddPeerHandler refuses duplicates, so the first match is the only one.
PEERBINDINFO* CRexxPeers::Find(CPeerHandler* handler)
{
    for (PEERBINDINFO& entry : m_list)
        if (entry.pPeerHandler == handler)
            return &entry;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The interpreter thread

int32_t CRexx::GetLastPeerError() const
{
    // The value is atomic, so it is read and written without m_lock, unlike the rest of the peer
    // state.
    return m_pPeers->m_lLastError.load();
}

void CRexx::StoreLastPeerError(int32_t code)
{
    m_pPeers->m_lLastError = code;
}

// Carries one operation from start to end on the interpreter thread: publish the request, post it,
// wait for PeerNotify to signal, and withdraw a receive that timed out or was cancelled. The
// request object stays owned here and the manager works through a raw pointer, so a withdrawn
// receive must be let go by the manager before this returns.
int32_t CRexx::PeerRequest(uint32_t code, uint32_t messageId, std::unique_ptr<CPeerHandlerInfo> info,
                           int32_t timeoutSec, std::string* reply)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::PeerRequest");
    // Only these references are used once the request is posted: a slow
    // stop may let the script go while this thread still waits.
    const std::shared_ptr<CScriptRequest> request = m_pRequest;
    const std::shared_ptr<CRexxPeers> peers = m_pPeers;
    const std::string name = m_strDisplayName;
    const bool receive = code == REQ_PEER_RCV || code == REQ_PEER_SENDRCV;
    const char* op = code == REQ_PEER_RCV ? "PeerRcv" : "PeerSendRcv";
    // A receive begun after the script was halted ends at once.
    if (receive && request->HaltCount() > 0) {
        KVN_LOG(LOG_STATE, "%s blocking cancel occurred.", op);
        return PEER_RESULT_LINK_GONE;
    }
    info->m_strOwner = GetProgramName();
    info->m_nKind = PEER_INFO_SCRIPT;
    info->m_pRexx = this;
    info->m_pRexxThread = RexxQueue();
    {
        std::lock_guard lock(peers->m_lock);
        // Token 0 means the caller tied none. A DATARPLY that TieReply gave token 41 keeps it,
        // while a plain send with 0 takes the script's current token.
        if (info->m_MsgToken == 0)
            info->m_MsgToken = peers->m_currentToken;
    }
    CPeerHandlerInfo* raw = info.get();
    {
        std::lock_guard lock(peers->m_lock);
        // Must be set before the post: the answer can reach the script's thread before this one
        // starts to wait, and PeerNotify drops an answer whose request is not the pending one.
        peers->m_pPending = raw;
    }
    auto done = [&](int32_t rc) {
        // Used on each way out after the request is published. It runs before info is destroyed,
        // so m_pPending does not keep the address of a freed request.
        std::lock_guard lock(peers->m_lock);
        peers->m_pPending = nullptr;
        return rc;
    };
    // Begun before the post for the same reason: PeerNotify reads the pending kind to decide
    // whether there is anyone to wake.
    request->BeginRequest(code, reinterpret_cast<uintptr_t>(raw));
    if (!PostPeerOperation(messageId, raw)) {
        // No application manager: nothing was sent and nothing will answer.
        request->EndRequest();
        KVN_LOG(LOG_ERROR, "Unable to reach the application manager for the peer %s.", OperationName(code));
        return done(PEER_RESULT_LINK_GONE);
    }
    // Only the two receive operations can have a limit; open, close, send and query wait until
    // they are answered or cancelled. For a receive, 5 seconds becomes 5000 ms, 0 gives a limit of
    // 0 ms, and a negative value means no limit.
    long limitMs = CScriptRequest::kInfinite;
    if (receive) {
        if (timeoutSec < 0)
            KVN_LOG(LOG_STATE, "No timeout value specified for %s.", op);
        else
            limitMs = static_cast<long>(timeoutSec) * 1000;
    }
    int32_t rc;
    bool withdraw = false;
    // Three outcomes: the wait ran out (6), the wait was cancelled (link gone), or an answer came,
    // whose value is the result the manager left in the request. An answer marked as failed also
    // takes the last path, so its own code reaches the script.
    if (!request->WaitOnRequest(limitMs)) {
        KVN_LOG(LOG_STATE, "%s timeout occurred.", op);
        rc = 6;
        withdraw = true;
    } else if (request->GetResult() == REQ_RESULT_CANCELLED) {
        KVN_LOG(LOG_STATE, "%s blocking cancel occurred.", op);
        rc = PEER_RESULT_LINK_GONE;
        withdraw = true;
    } else {
        rc = static_cast<int32_t>(request->GetValue());
    }
    if (withdraw && receive) {
        // The manager still holds the request: it lets it go and confirms.
        KVN_LOG(LOG_STATE, "Script %s requesting %s cancel.", name.c_str(), op);
        const uint32_t cancel = code == REQ_PEER_RCV ? ACP_APPMGR_PEERRCVCANCEL : ACP_APPMGR_PEERSENDRCVCANCEL;
        // The wait for the confirmation has no limit because info is freed on return and the
        // manager may still be using it. If the cancel could not be posted, no confirmation would
        // come, so there is no wait.
        if (PostPeerOperation(cancel, raw))
            request->WaitOnRequestCleanup(CScriptRequest::kInfinite);
        // The record can still arrive between the end of the wait and the cancel. State 5 marks a
        // completed receive, the same value PeerNotify checks before it saves reply details.
        if (raw->m_nRequestState == 5)
            KVN_LOG(LOG_STATE, "Script %s %s completed in nick of time.", name.c_str(), op);
        else
            KVN_LOG(LOG_STATE, "Script %s %s cancelled.", name.c_str(), op);
    }
    // Copied whatever the result code is, so after a time-out the caller's string holds what the
    // request contains at that point. The early returns above leave the string as it was.
    if (reply)
        *reply = raw->m_strReplyData;
    // Also reached when the wait timed out or was cancelled, so an exchange that completed late
    // still leaves its token as the current one.
    if (code == REQ_PEER_SENDRCV && raw->m_nRequestState == 5) {
        std::lock_guard lock(peers->m_lock);
        peers->m_currentToken = raw->m_MsgToken;
    }
    return done(rc);
}

// The link id is used as given: unlike close, send and receive, an open does not replace an empty
// id with the current link.
int32_t CRexx::KvnPeerOpen(const std::string& linkId, const std::string& host, uint32_t port)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPeerOpen");
    KVN_LOG(LOG_STATE, "strLinkID: %s strHostName: %s dwPort: %d", linkId.c_str(), host.c_str(),
            static_cast<int>(port));
    auto info = std::make_unique<CPeerHandlerInfo>();
    info->m_strLinkId = linkId;
    info->m_strHostName = host;
    info->m_dwPort = port;
    return PeerRequest(REQ_PEER_OPEN, ACP_APPMGR_PEEROPEN, std::move(info), -1, nullptr);
}

namespace {

// An empty link id names the script's current link.
std::string LinkOrCurrent(CRexxPeers& peers, const std::string& linkId)
{
    KVN_TRACE(TRACE_MASK_REXX, "::LinkOrCurrent");
    if (!linkId.empty())
        return linkId;
    std::lock_guard lock(peers.m_lock);
    KVN_LOG(LOG_TRACE, "A null linkid was specified.  Using current linkid: %s", peers.m_strCurrentLinkId.c_str());
    // Returned as a copy, so the caller can use it after the lock is released. It is still empty
    // when the script has no current link.
    return peers.m_strCurrentLinkId;
}

// The reply length and token of the record a DATARPLY on the handler's link
// answers, taken (each record is answered once); false when nobody asked
// for a reply.
bool TakeReplyRequest(CRexxPeers& peers, CPeerHandler* handler, int32_t& length, uint64_t& token)
{
    KVN_TRACE(TRACE_MASK_REXX, "::TakeReplyRequest");
    std::lock_guard lock(peers.m_lock);
    // The link's own entry is looked at first. The script-wide values, which may come from the
    // start description, serve a link that has no entry or no reply length waiting.
    PEERBINDINFO* entry = peers.Find(handler);
    if (entry && entry->cbReplyIn > 0) {
        length = entry->cbReplyIn;
        token = entry->pbMsgToken;
        KVN_LOG(LOG_STATE, "Using cbReplyIn: %d found in PEERBINDINFO structure.", length);
        KVN_LOG(LOG_STATE, "Using pbMsgToken: %s found in PEERBINDINFO structure.", TokenText(token).c_str());
        entry->cbReplyIn = 0;
        entry->pbMsgToken = 0;
        return true;
    }
    if (!entry)
        KVN_LOG(LOG_STATE, "No PEERBINDINFO structure exists for CPeerHandler object: %p", static_cast<void*>(handler));
    if (peers.m_nCurrentReplyIn > 0) {
        length = peers.m_nCurrentReplyIn;
        token = peers.m_currentToken;
        KVN_LOG(LOG_STATE, "Using cbReplyIn: %d found in CRexxScriptInfo object.", length);
        KVN_LOG(LOG_STATE, "Using pbMsgToken: %s found in CRexxScriptInfo object.", TokenText(token).c_str());
        peers.m_nCurrentReplyIn = 0;
        peers.m_currentToken = 0;
        return true;
    }
    KVN_LOG(LOG_ERROR, "A DATARPLY record cannot be sent when no reply data was requested by the other peer.");
    return false;
}

// Ties a DATARPLY to the request it answers when its link id names a peer
// link. A link id that names none goes to the application manager as it is
// (which answers 4) and leaves the pending reply for the right link. False
// when nobody asked for a reply (result 9, nothing is sent).
bool TieReply(CRexxPeers& peers, CPeerHandlerInfo& info)
{
    // Other record types keep token 0 here, and PeerRequest then fills in the current token.
    if (info.m_strDataType != kvn::peer::kTypeDataRply)
        return true;
    CPeerHandler* handler = FindPeerLink(info.m_strLinkId);
    if (!handler)
        return true;
    int32_t length = 0;
    uint64_t token = 0;
    if (!TakeReplyRequest(peers, handler, length, token))
        return false;
    // The length is the one the other peer asked for, not the size of the script's data. If it
    // asked for 256 with token 41, the request carries 256 and 41, and PeerRequest leaves the
    // token alone because it is not 0.
    info.m_nSendLength = length;
    info.m_MsgToken = token;
    return true;
}

} // namespace

int32_t CRexx::KvnPeerClose(const std::string& linkIdIn)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPeerClose");
    const std::string linkId = LinkOrCurrent(*m_pPeers, linkIdIn);
    KVN_LOG(LOG_STATE, "strLinkID: %s", linkId.c_str());
    auto info = std::make_unique<CPeerHandlerInfo>();
    info->m_strLinkId = linkId;
    return PeerRequest(REQ_PEER_CLOSE, ACP_APPMGR_PEERCLOSE, std::move(info), -1, nullptr);
}

int32_t CRexx::KvnPeerSend(const std::string& linkIdIn, const std::string& type, const std::string& data)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPeerSend");
    const std::string linkId = LinkOrCurrent(*m_pPeers, linkIdIn);
    KVN_LOG(LOG_STATE, "strLinkID: %s strDataType: %s", linkId.c_str(), type.c_str());
    auto info = std::make_unique<CPeerHandlerInfo>();
    info->m_strLinkId = linkId;
    info->m_strDataType = type;
    info->m_strSendData = data;
    // Must come before PeerRequest, which takes the request away and posts it. A result of 9
    // returns with nothing posted.
    if (!TieReply(*m_pPeers, *info))
        return 9;
    return PeerRequest(REQ_PEER_SEND, ACP_APPMGR_PEERSEND, std::move(info), -1, nullptr);
}

int32_t CRexx::KvnPeerRcv(const std::string& linkIdIn, int32_t timeoutSec, std::string& reply)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPeerRcv");
    const std::string linkId = LinkOrCurrent(*m_pPeers, linkIdIn);
    KVN_LOG(LOG_STATE, "strLinkID: %s nTimeOut: %d", linkId.c_str(), timeoutSec);
    auto info = std::make_unique<CPeerHandlerInfo>();
    info->m_strLinkId = linkId;
    // The limit goes two ways: in the request, where the manager can read it, and to PeerRequest,
    // which bounds its own wait with it.
    info->m_nTimeOut = timeoutSec;
    return PeerRequest(REQ_PEER_RCV, ACP_APPMGR_PEERRCV, std::move(info), timeoutSec, &reply);
}

int32_t CRexx::KvnPeerSendRcv(const std::string& linkIdIn, const std::string& type, int32_t replyLength,
                              const std::string& data, int32_t timeoutSec, std::string& reply)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPeerSendRcv");
    const std::string linkId = LinkOrCurrent(*m_pPeers, linkIdIn);
    KVN_LOG(LOG_STATE, "strLinkID:  %s strDataType: %s nTimeOut: %d", linkId.c_str(), type.c_str(), timeoutSec);
    // Record data can hold any bytes, so it is escaped before it goes into a log line.
    KVN_LOG(LOG_STATE, "strSendBuf: %s", kvn::EscapeForLog(data).c_str());
    auto info = std::make_unique<CPeerHandlerInfo>();
    info->m_strLinkId = linkId;
    info->m_strDataType = type;
    info->m_strSendData = data;
    info->m_nReplyLength = replyLength;
    info->m_nRequestState = 1;
    info->m_nTimeOut = timeoutSec;
    if (!TieReply(*m_pPeers, *info))
        return 9;
    return PeerRequest(REQ_PEER_SENDRCV, ACP_APPMGR_PEERSENDRCV, std::move(info), timeoutSec, &reply);
}

int32_t CRexx::KvnPeerQuery(const std::string& keyword, const std::string& param, std::string& answer)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPeerQuery");
    KVN_LOG(LOG_STATE, "strKeyWord: %s strQueryParm: %s", keyword.c_str(), param.c_str());
    auto info = std::make_unique<CPeerHandlerInfo>();
    {
        // A query has no link parameter, so the current link is read directly, under the lock that
        // guards it. The answer comes back through the same reply text a receive uses.
        std::lock_guard lock(m_pPeers->m_lock);
        info->m_strLinkId = m_pPeers->m_strCurrentLinkId;
        KVN_LOG(LOG_STATE, "Using the implied, current linkid: %s", info->m_strLinkId.c_str());
    }
    info->m_strQueryKeyword = keyword;
    info->m_strQueryParam = param;
    return PeerRequest(REQ_PEER_QUERY, ACP_APPMGR_PEERQUERY, std::move(info), -1, &answer);
}

// ---------------------------------------------------------------------------
// The script's thread

void CRexx::PeerNotify(uint32_t messageId, uintptr_t requestValue, bool ok)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::PeerNotify");
    auto* info = reinterpret_cast<CPeerHandlerInfo*>(requestValue);
    {
        // The lock is held from the check to the last saved value, so PeerRequest cannot clear the
        // pending request in between. The address is compared before anything is read through it,
        // because a late answer may name a request already freed.
        std::lock_guard lock(m_pPeers->m_lock);
        // Only the request in flight is answered (it is alive until then).
        if (!info || m_pPeers->m_pPending != info) {
            KVN_LOG(LOG_TRACE, "Peer notification for a request no longer waiting.");
            return;
        }
        // Only the two receive answers bring a record from the other peer, so only they can leave
        // a reply to be sent.
        const bool data = messageId == ACP_REXX_PEERRCVNOTIFY || messageId == ACP_REXX_PEERSENDRCVNOTIFY;
        if (ok && data && info->m_nRequestState == 5) {
            // In a received record this length is what the other peer wants back. With 80 and
            // token 12, both the script-wide values and the link's entry become 80 and 12, where
            // TakeReplyRequest finds them for a later DATARPLY. A length of 0 means that no reply
            // is wanted.
            m_pPeers->m_nCurrentReplyIn = info->m_nSendLength;
            m_pPeers->m_currentToken = info->m_MsgToken;
            if (PEERBINDINFO* entry = m_pPeers->Find(info->m_pPeerHandler)) {
                KVN_LOG(LOG_STATE, "Saving cbReplyIn: %d, pbMsgToken: %s", info->m_nSendLength,
                        TokenText(info->m_MsgToken).c_str());
                entry->cbReplyIn = info->m_nSendLength;
                entry->pbMsgToken = info->m_MsgToken;
            } else {
                KVN_LOG(LOG_STATE, "No PEERBINDINFO structure exists for CPeerHandler object: %p",
                        static_cast<void*>(info->m_pPeerHandler));
            }
        }
    }
    // If no peer operation is pending any more, there is nobody to signal, though the reply
    // details above have been saved.
    const uint32_t code = m_pRequest->PendingKind();
    if (!CScriptRequest::IsPeerCode(code))
        return;
    const char* op = OperationName(code);
    if (ok)
        KVN_LOG(LOG_TRACE, "Peer %s succeeded for peer at linkid: %s", op, info->m_strLinkId.c_str());
    else
        KVN_LOG(LOG_TRACE, "Peer %s failed. rc: %d", op, info->m_nResult);
    ScriptRequestAnswer answer;
    answer.kind = code;
    answer.result = ok ? REQ_RESULT_SUCCESS : REQ_RESULT_FAILED;
    answer.value = info->m_nResult;
    // Comes last because it wakes PeerRequest, which goes on to free the request. Nothing may be
    // read through info after this.
    m_pRequest->SignalRequestor(answer);
}

// Ends the clean-up wait in PeerRequest. The confirmation is matched by kind, not by request: one
// for a plain receive must not end the wait of a send/receive, whose request the manager could
// still be using.
void CRexx::PeerCancelNotify(uint32_t messageId, uintptr_t)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::PeerCancelNotify");
    const uint32_t wanted = messageId == ACP_REXX_PEERRCVCANCELNOTIFY ? REQ_PEER_RCV : REQ_PEER_SENDRCV;
    if (m_pRequest->GetRequestCode() == wanted)
        m_pRequest->CancelBlockingRequestCleanup();
}

bool CRexx::AddPeerHandler(CPeerHandlerInfo& request)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::AddPeerHandler");
    std::lock_guard lock(m_pPeers->m_lock);
    // One entry per handler is what lets Find and RemovePeerHandler stop at the first match.
    if (m_pPeers->Find(request.m_pPeerHandler)) {
        KVN_LOG(LOG_TRACE, "Peer handler add failed. Peer handler for %s already added.", request.m_strLinkId.c_str());
        return false;
    }
    PEERBINDINFO entry;
    entry.pPeerHandler = request.m_pPeerHandler;
    entry.nHandlerId = request.BinderKind();
    entry.strLinkId = request.m_strLinkId;
    // Enters the list as bound, which is the one state DetachPeerHandlers acts on.
    entry.nState = 2;
    m_pPeers->m_list.push_back(entry);
    KVN_LOG(LOG_TRACE, "Binding complete for peer %s.  There are now %d bound CPeerHandler object(s).",
            request.m_strLinkId.c_str(), static_cast<int>(m_pPeers->m_list.size()));
    return true;
}

// Takes m_lock itself, and std::mutex is not recursive, so callers must have released it. An empty
// list counts as success, but a handler missing from a list with other entries gives false.
bool CRexx::RemovePeerHandler(CPeerHandler* handler)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::RemovePeerHandler");
    std::lock_guard lock(m_pPeers->m_lock);
    auto& list = m_pPeers->m_list;
    if (list.empty()) {
        KVN_LOG(LOG_STATE, "There are no bound CPeerHandler objects.");
        return true;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const PEERBINDINFO& e) { return e.pPeerHandler == handler; });
    if (it == list.end()) {
        KVN_LOG(LOG_TRACE, "Peer handler remove failed.  Peer handler not found");
        return false;
    }
    list.erase(it);
    KVN_LOG(LOG_TRACE, "Peer handler removed. There are now %d bound CPeerHandler object(s).",
            static_cast<int>(list.size()));
    return true;
}

bool CRexx::RemovePeerHandlerById(uint32_t handlerId)
{
    // Null doubles as "not found". If several entries had the same id, the last one would be
    // chosen.
    CPeerHandler* handler = nullptr;
    {
        std::lock_guard lock(m_pPeers->m_lock);
        for (const PEERBINDINFO& entry : m_pPeers->m_list)
            if (entry.nHandlerId == handlerId)
                handler = entry.pPeerHandler;
        if (!handler)
            return false;
    }
    // Called only after the block above has released the lock, since RemovePeerHandler takes it
    // again.
    return RemovePeerHandler(handler);
}

size_t CRexx::PeerHandlerCount() const
{
    std::lock_guard lock(m_pPeers->m_lock);
    return m_pPeers->m_list.size();
}

// Handles a handler's notice that it is letting go. If the script had not asked for that, the
// notice is confirmed to the application manager; in state 3 or 4 it is itself the answer to the
// script's request, so nothing is sent back. The result is true even for an unknown handler.
bool CRexx::DetachPeerHndlr(uintptr_t handlerValue)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachPeerHndlr");
    auto* handler = reinterpret_cast<CPeerHandler*>(handlerValue);
    bool answer = false;
    {
        std::lock_guard lock(m_pPeers->m_lock);
        if (m_pPeers->m_list.empty()) {
            KVN_LOG(LOG_STATE, "There are no bound CPeerHandler objects.");
            return true;
        }
        if (PEERBINDINFO* entry = m_pPeers->Find(handler)) {
            if (entry->nState == 3 || entry->nState == 4)
                KVN_LOG(LOG_STATE, "PeerHandler already detaching or detached");
            else
                answer = true;
        }
    }
    // Stored before the confirmation is posted, because another thread may act on that message at
    // once.
    m_pInfo->m_lCompletionCode = m_lCompletionCode.load();
    if (answer)
        ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_PEERHNDLR_DETACHPEERHNDLRNOTIFY>(
            reinterpret_cast<const void*>(handlerValue), this));
    RemovePeerHandler(handler);
    // Follows the removal, so that the check for released parts no longer counts this handler.
    PeerReleased();
    return true;
}

// Asks each bound handler to let go. Entries whose request was posted stay listed until the
// handler's answer reaches DetachPeerHndlr; those that could not be asked are removed here.
void CRexx::DetachPeerHandlers()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachPeerHandlers");
    std::vector<CPeerHandler*> gone;
    {
        std::lock_guard lock(m_pPeers->m_lock);
        if (m_pPeers->m_list.empty()) {
            KVN_LOG(LOG_STATE, "No peer handlers to detach.");
            return;
        }
        KVN_LOG(LOG_STATE, "Detaching %d Peer Handlers", static_cast<int>(m_pPeers->m_list.size()));
        for (PEERBINDINFO& entry : m_pPeers->m_list) {
            // Skips handlers already asked, so a second call does not send a second request.
            if (entry.nState != 2)
                continue;
            // State 3 tells DetachPeerHndlr that the coming notice is an answer and needs no
            // confirmation.
            entry.nState = 3;
            // Failures are collected, not removed on the spot: erasing would upset this loop, and
            // RemovePeerHandler needs the lock held here.
            if (!::PostAcpMessage(AcpPack<CAppMgrThread, ACP_PEERHNDLR_DETACHREXX>(
                    static_cast<const void*>(entry.pPeerHandler), this)))
                gone.push_back(entry.pPeerHandler); // nobody left to answer
        }
    }
    if (gone.empty())
        return;
    for (CPeerHandler* handler : gone)
        RemovePeerHandler(handler);
    // A request the application manager will never answer ends now.
    const uint32_t code = m_pRequest->PendingKind();
    // Without this, a function such as KvnPeerOpen, which waits with no limit, would stay blocked.
    // The answer is marked failed, not cancelled, so PeerRequest returns the link-gone value
    // directly and does not try to withdraw the request from a manager that cannot be reached.
    if (CScriptRequest::IsPeerCode(code)) {
        ScriptRequestAnswer answer;
        answer.kind = code;
        answer.result = REQ_RESULT_FAILED;
        answer.value = PEER_RESULT_LINK_GONE;
        m_pRequest->SignalRequestor(answer);
    }
}

void CRexx::PeerReleased()
{
    // Peer links may be the last thing a stopping script waits for, so each release checks again.
    // Outside a shutdown, losing a peer handler leaves the script running.
    if (m_bShutSystem && AllPartsReleased())
        Shutdown();
}
