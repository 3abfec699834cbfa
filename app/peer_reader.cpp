// The peer handler's two threads and what the reading thread does with each
// record.
#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "app/peer_handler.h"
#include "device/device_tcpip.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "peer/peer_record.h"
#include "platform/message_queue.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <algorithm>

using namespace kvn::peer;

// Runs the two threads of a peer link and acts on each record read from it. The to-peer thread
// handles just start and stop messages and reports both to the application manager. The from-peer
// thread waits for the connection, then loops: it reads bytes, assembles a record and passes it to
// ProcessPeerData, whose false result ends the link. Records start scripts, or hand data and
// replies to scripts already waiting, matched by token under m_csRexx. The read timer's state is
// shared under m_csRead. The first record settles the link's character format, and an ID record
// settles its link id.
KVN_IMPLEMENT_THREAD_CLASS(CToPeerThread)
KVN_IMPLEMENT_THREAD_CLASS(CFromPeerThread)

namespace {

using T = CToPeerThread;
// Start and stop travel as chains of messages. INITSYSTEM posts INITNOTIFY, which tells the
// application manager. SHUTSYSTEM posts SHUTNOTIFY, which posts DESTROY, which ends the message
// loop and so leads to ExitInstance.
const AcpMessageEntry s_toPeerMap[] = {
    KVN_ON_MESSAGE(ACP_TOPEER_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_TOPEER_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TOPEER_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TOPEER_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TOPEER_SHUTNOTIFY, T, OnShutNotify),
};

// In this code w always carries the handler's address, which lets the manager tell links apart,
// and l is 1 for success or 0 for a refused ID.
void PostToAppMgr(uint32_t id, uintptr_t w, intptr_t l)
{
    ::PostAcpMessage(KVDEST_APPMGR, id, w, l);
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CToPeerThread, CKvnThread, s_toPeerMap)

// ---------------------------------------------------------------------------
// To-peer thread: only the handler's start and stop pass through it.

bool CToPeerThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CToPeerThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CToPeerThread.", static_cast<int>(GetThreadId()));
    return true;
}

int CToPeerThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CToPeerThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CToPeerThread.", static_cast<int>(GetThreadId()));
    // Posted last, after the message loop has ended, so the manager hears of the stop when this
    // thread has no more messages to handle for the handler.
    PostToAppMgr(ACP_PEERHNDLR_SHUTNOTIFYTOPEER, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    return CKvnThread::ExitInstance();
}

void CToPeerThread::OnDestroy(uintptr_t, intptr_t)
{
    kvn::PostQuitMessage(0);
}

void CToPeerThread::OnInitSystem(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOPEER_INITNOTIFY, PEER_TOPEER_BIT, 1);
}

void CToPeerThread::OnShutSystem(uintptr_t, intptr_t)
{
    // Posted to this thread's own queue rather than called, so messages already queued are handled
    // before the stop goes on.
    PostAcpMessage(ACP_TOPEER_SHUTNOTIFY, PEER_TOPEER_BIT, 1);
}

void CToPeerThread::OnInitNotify(uintptr_t, intptr_t)
{
    PostToAppMgr(ACP_PEERHNDLR_INITNOTIFYTOPEER, reinterpret_cast<uintptr_t>(m_pHandler), 1);
}

void CToPeerThread::OnShutNotify(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOPEER_DESTROY, 0, 0);
}

// ---------------------------------------------------------------------------
// From-peer thread

bool CFromPeerThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CFromPeerThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CFromPeerThread.", static_cast<int>(GetThreadId()));
    CPeerHandler& handler = *m_pHandler;
    // Reported before the wait below, so the manager learns that the thread runs even though no
    // connection exists yet.
    PostToAppMgr(ACP_PEERHNDLR_INITNOTIFYFROMPEER, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    KVN_LOG(LOG_TRACE, "About to wait for m_evWaitForConnect...");
    // The event is also what releases this thread when the system shuts down before a connection
    // was made, so m_bShutSystem must be tested before the device is touched.
    handler.m_evWaitForConnect.wait();
    KVN_LOG(LOG_TRACE, "Wait for m_evWaitForConnect completed!");
    if (handler.m_bShutSystem)
        return false;
    if (!handler.Device()) {
        KVN_LOG(LOG_ERROR, "No CDeviceTcpip object exists.  Unable to perform socket reads.");
        return false;
    }
    ReadLoop(handler);
    // False on every path: the whole work of this thread is ReadLoop, and once that returns there
    // are no messages to wait for, just the exit report.
    return false;
}

int CFromPeerThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CFromPeerThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CFromPeerThread.", static_cast<int>(GetThreadId()));
    // The handler may be gone once this is posted.
    PostToAppMgr(ACP_PEERHNDLR_SHUTNOTIFYFROMPEER, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    // Dropped after the post because the manager may delete the handler as soon as it takes the
    // message.
    m_pHandler = nullptr;
    return CKvnThread::ExitInstance();
}

// Returns when the link is to end: on an oversized record, a record ProcessPeerData refuses, or a
// read error other than "no data". It needs a handler whose Device() is not null, which
// InitInstance has checked.
void CFromPeerThread::ReadLoop(CPeerHandler& handler)
{
    KVN_TRACE(TRACE_MASK_APP, "CFromPeerThread::ReadLoop");
    CDeviceTcpip& device = *handler.Device();
    device.SetConfigKeepAlive(false);
    const std::string peer = handler.Info().m_strHostName;
    const bool nonZo = handler.Info().m_bNonZoPeer;
    // Lives outside the loop so that a record half received survives a "no data" pass, and so that
    // further records from the same read wait here for the next passes.
    CPeerRecordReader reader;
    std::vector<uint8_t> buffer(kBufferSize);
    for (;;) {
        std::vector<uint8_t> record;
        if (nonZo) {
            {
                std::lock_guard lock(handler.m_csRead);
                // A peer of this kind sends no record framing, so there is never a partial record
                // to time and the flag stays off.
                handler.m_bReadInProgress = false;
            }
            // The limit leaves room for a record header and one more byte within kBufferSize. What
            // one read returns becomes one record.
            const size_t n = device.Read(buffer.data(), kBufferSize - kHeaderSize - 1);
            if (n > 0) {
                record = MakeNonZoRecord(std::span(buffer).first(n));
                KVN_LOG(LOG_TRACE, "Read %d bytes,  returning %d bytes.", static_cast<int>(n),
                        static_cast<int>(record.size()));
            }
        } else {
            // A single read may complete several records. While one is ready the device is not
            // read, so they are all processed in order before the thread can block again.
            while (!reader.HasRecord()) {
                {
                    // Only the rest of a record begun is timed: an idle
                    // link waits without limit.
                    std::lock_guard lock(handler.m_csRead);
                    // The start time is set anew before each read, so the limit covers each wait
                    // for more bytes and not the whole record. A record arriving slowly in pieces
                    // is not cut off as long as every piece comes in time.
                    handler.m_bReadInProgress = reader.HasPartial();
                    if (handler.m_bReadInProgress)
                        handler.m_tReadStart = handler.Now();
                }
                const size_t n = device.Read(buffer.data(), buffer.size());
                {
                    // Cleared before the bytes are looked at, so the time spent processing a
                    // record never counts as read time.
                    std::lock_guard lock(handler.m_csRead);
                    handler.m_bReadInProgress = false;
                }
                // Leaves the inner loop with no record; the empty record then leads to the
                // device's error code below.
                if (n == 0)
                    break;
                KVN_LOG(LOG_STATE, "Reading PeerMsg data, bytes received: %d.", static_cast<int>(n));
                if (!reader.Feed(std::span(buffer).first(n))) {
                    KVN_LOG(LOG_ERROR, "A record of %d data bytes from %s exceeds the %d-byte buffer. Ending the link.",
                            static_cast<int>(reader.OversizeLength()), peer.c_str(), static_cast<int>(kBufferSize));
                    return;
                }
            }
            if (reader.HasRecord())
                record = reader.Take();
        }
        if (!record.empty()) {
            LogPeerMsg(record);
            // False means the link must end, for whatever reason. Just the case of too many kept
            // records is logged here; the other refusals have logged their own.
            if (!handler.ProcessPeerData(record)) {
                if (handler.m_bTooManyKept)
                    KVN_LOG(LOG_ERROR, "More than %d unclaimed records from %s. Ending the link.",
                            static_cast<int>(kMaxKeptRecords), peer.c_str());
                return;
            }
            continue;
        }
        // Reached just when a read gave nothing, so the device's last error tells why.
        const int err = device.m_nLastError;
        if (err == KV_DEVICE_NO_DATA) {
            KVN_LOG(LOG_TRACE, "No data received.");
            continue;
        }
        if (err == KV_DEVICE_CANCEL_BLOCKING) {
            KVN_LOG(LOG_TRACE, "TcpipRead returned, blocking cancelled.");
            std::lock_guard lock(handler.m_csRead);
            // A cancelled read is either a time-out or a deliberate stop. The flag tells them
            // apart and is reset under the same lock that guards the timer's state.
            if (handler.m_bReadTimedOut) {
                KVN_LOG(LOG_ERROR, "Peer read operation from %s timed out.", peer.c_str());
                handler.m_bReadTimedOut = false;
            }
        } else if (err == KV_DEVICE_CONNECTION_CLOSED) {
            KVN_LOG(LOG_TRACE, "TcpipRead returned, device connection lost.");
        } else if (err == 0) {
            KVN_LOG(LOG_ERROR, "Peer connection lost to %s", peer.c_str());
        } else {
            KVN_LOG(LOG_TRACE, "TcpipRead failed, errno=%d", err);
        }
        return;
    }
}

// ---------------------------------------------------------------------------
// Records

CPeerHandlerInfo* CPeerHandler::ClaimWaitingRequest(uint64_t token, REXXPEERINFO** entryOut)
{
    // Under m_csRexx (the caller's).
    CPeerHandlerInfo* request = FindWaitingPeerInfo(token);
    if (!request)
        return nullptr;
    for (REXXPEERINFO& entry : m_listRexxPeerInfo) {
        if (entry.pRexx == request->m_pRexx && entry.pCurrentPeerInfo == request) {
            RemoveWaitingPeerInfo(request);
            entry.pCurrentPeerInfo = nullptr;
            *entryOut = &entry;
            return request;
        }
    }
    return nullptr;
}

// Hands data to a waiting script or keeps it for the next one that asks. The first token selects
// the request; recordToken is what the script's request remembers from the record. The lock is
// held throughout, so no script can start waiting between the failed search and the saving.
void CPeerHandler::DeliverData(uint64_t token, const std::string& data, uint16_t replyLength, uint64_t recordToken)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::DeliverData");
    std::lock_guard lock(m_csRexx);
    REXXPEERINFO* entry = nullptr;
    CPeerHandlerInfo* request = ClaimWaitingRequest(token, &entry);
    if (!request) {
        KVN_LOG(LOG_TRACE, "Unable to locate a REXX script that is awaiting data from %s", PeerName().c_str());
        KVN_LOG(LOG_TRACE, "Saving the received data for the next waiting REXX script. Received Data: %s",
                kvn::EscapeForLog(data).c_str());
        // Kept records lose their token.
        std::vector<uint8_t> kept = BuildPeerRecord(kTypeUsrData, "", 0, replyLength, data);
        // These eight bytes precede the type byte at offset 8. They are set to binary zero
        // whatever the builder wrote there for token 0.
        std::fill(kept.begin(), kept.begin() + 8, 0);
        AddWaitingMessage(std::move(kept));
        return;
    }
    request->m_strReplyData = data;
    request->m_nRequestState = 5;
    request->m_nSendLength = replyLength;
    request->m_MsgToken = recordToken;
    KVN_LOG(LOG_TRACE, "Saving cbReplyIn: %d, pbMsgToken: %s", static_cast<int>(replyLength),
            std::to_string(recordToken).c_str());
    // Sent after all result fields are filled, since the script may read them once it is notified.
    request->NotifyScript(ACP_REXX_PEERRCVNOTIFY, 1);
}

// Completes a send that waits for its reply. Unlike plain data, a reply nobody waits for is not
// kept: its token goes to the dead list and its data is just logged.
void CPeerHandler::DeliverReply(uint64_t token, const std::string& data, uint16_t replyLength, bool error)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::DeliverReply");
    std::lock_guard lock(m_csRexx);
    REXXPEERINFO* entry = nullptr;
    CPeerHandlerInfo* request = ClaimWaitingRequest(token, &entry);
    if (!request) {
        KVN_LOG(LOG_TRACE, "Unable to locate a REXX script that is awaiting reply data from %s", PeerName().c_str());
        KVN_LOG(LOG_TRACE, "Moving MsgToken to Dead MsgToken list: %s", std::to_string(token).c_str());
        KVN_LOG(LOG_TRACE, error ? "No receiver for DATARERR: %s" : "No receiver for DATARPLY: %s",
                kvn::EscapeForLog(data).c_str());
        AddDeadMsgToken(token);
        return;
    }
    // The condition groups as (error or not a gateway peer): error texts pass unchanged even from
    // a gateway, and just a gateway's good replies are split.
    request->m_strReplyData = error || !m_bGatewayPeer ? data : SplitGatewayReply(data);
    request->m_nRequestState = 5;
    if (!error)
        request->m_nSendLength = replyLength;
    request->NotifyScript(ACP_REXX_PEERSENDRCVNOTIFY, error ? 0 : 1);
}

// Ties this handler to the link id of an ID record. False ends the link; an empty id is accepted
// and registers nothing.
bool CPeerHandler::ProcessLinkid(const std::string& linkIdIn)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::ProcessLinkid");
    std::string linkId = linkIdIn;
    // Ids are compared in upper case, so "t1" and "T1" are one link. The unsigned char parameter
    // keeps bytes above 127 from reaching toupper as negative values, which is undefined.
    std::transform(linkId.begin(), linkId.end(), linkId.begin(), [](unsigned char c) { return std::toupper(c); });
    if (linkId.empty())
        return true;
    CAppMgr* mgr = CAppMgr::GetAppMgr();
    if (!mgr)
        return false;
    CPeerHandler* known = mgr->FindPeerHandler(linkId);
    if (known == this) {
        KVN_LOG(LOG_TRACE, "Received valid data from known linkid: %s", linkId.c_str());
        return true;
    }
    // A failed registration counts the same as an id held by another handler. For a listener
    // request that refuses the link; otherwise the link goes on without being registered under the
    // id.
    if (known || !mgr->RegisterLinkId(linkId, this)) {
        if (m_pPeerInfo->IsListenerRequest()) {
            KVN_LOG(LOG_ERROR,
                    "%s specified on the ID record already exists on this system.  Cannot have duplicate linkids on "
                    "the same peer.",
                    kvn::EscapeForLog(linkId).c_str());
            // Set before the notice is posted, so the reason is there when the manager handles it.
            m_pPeerInfo->m_nResult = PEER_RESULT_LINKID_IN_USE;
            PostToAppMgr(ACP_APPMGR_IDNOTIFY, reinterpret_cast<uintptr_t>(this), 0);
            return false;
        }
        KVN_LOG(LOG_TRACE, "Received valid data from known linkid: %s", linkId.c_str());
        return true;
    }
    KVN_LOG(LOG_TRACE, "Adding linkid: %s to the list of active peer connections.", linkId.c_str());
    KVN_LOG(LOG_TRACE, "There are now %d entries in the map of linkids.", static_cast<int>(mgr->LinkIdCount()));
    // The copy's link id is read by the manager's thread only after the ID
    // notice this thread posts next.
    if (m_pPeerInfo->m_strLinkId.empty())
        m_pPeerInfo->m_strLinkId = linkId;
    return true;
}

// Returns false when the link must end. The image must hold a full header, as the type byte at
// offset 8 and the header bytes are read without a length check.
bool CPeerHandler::ProcessPeerData(std::span<const uint8_t> image)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::ProcessPeerData");
    const std::string peer = PeerName();
    PeerRecord rec;
    if (m_pPeerInfo->m_bNonZoPeer) {
        KVN_LOG(LOG_TRACE, "Received a non ZO DATA record from %s", peer.c_str());
        ParsePeerData(image, rec);
        // Such records carry no token, so they go to a request waiting under token 0.
        DeliverData(0, rec.data, 0, 0);
        return !m_bTooManyKept;
    }
    if (!m_bFormatKnown) {
        // Both the first token byte and the first type byte must pass before the link is taken as
        // ASCII; later records are tested by the type byte alone.
        if (!IsNonAsciiTypeByte(image[0]) && !IsNonAsciiTypeByte(image[8])) {
            m_bAsciiData = true;
            m_bFormatKnown = true;
            KVN_LOG(LOG_TRACE, "Received ASCII data.");
        } else if (!m_bAwaitingId) {
            KVN_LOG(LOG_ERROR, "Terminating the connection because non-ASCII data was received from %s", peer.c_str());
            return false;
        } else if (IsEbcdicIdHeader(image.first(kHeaderSize))) {
            m_bIdReceived = true;
            KVN_LOG(LOG_TRACE, "Found an ID string in the non-ASCII character buffer.");
            KVN_LOG(LOG_TRACE, "Received a non-ASCII ID record from %s", peer.c_str());
            // The answer goes out and the record is not parsed: no link id is registered and no ID
            // notice is posted on this path. With the format now settled, the next record must be
            // ASCII.
            SendIdRecord(m_pPeerInfo.get(), true);
            m_bFormatKnown = true;
            return true;
        } else {
            KVN_LOG(LOG_ERROR, "Terminating the connection because an invalid, non-ASCII ID record was received from %s",
                    peer.c_str());
            return false;
        }
    } else if (IsNonAsciiTypeByte(image[8])) {
        // Only the first record may be EBCDIC.
        KVN_LOG(LOG_ERROR, "Terminating the connection because non-ASCII data was received from %s", peer.c_str());
        return false;
    }
    ParsePeerData(image, rec);
    if (!ValidatePeerDataType(rec.type)) {
        if (m_bAwaitingId) {
            KVN_LOG(LOG_ERROR, "Terminating the connection because of an invalid ID record from %s", peer.c_str());
            // While an ID is awaited the manager is waiting for its outcome, so the failure is
            // posted with a 0. Later on, an invalid type just ends the link.
            m_pPeerInfo->m_nResult = PEER_RESULT_INVALID_ID;
            PostToAppMgr(ACP_APPMGR_IDNOTIFY, reinterpret_cast<uintptr_t>(this), 0);
        } else {
            KVN_LOG(LOG_ERROR, "Received invalid data type: %s.  Unable to process the peer data.",
                    kvn::EscapeForLog(rec.type).c_str());
        }
        return false;
    }
    if (rec.type == kTypeDataRply) {
        KVN_LOG(LOG_TRACE, "Received DATARPLY record from %s.", peer.c_str());
        DeliverReply(rec.token, rec.data, rec.replyLength, false);
    } else if (rec.type == kTypeDataRerr) {
        KVN_LOG(LOG_ERROR, "Received a DATARERR record from %s", peer.c_str());
        DeliverReply(rec.token, rec.data, rec.replyLength, true);
    } else if (rec.type == kTypeExec) {
        KVN_LOG(LOG_TRACE, "Received an EXEC record from %s", peer.c_str());
        const std::string command(StripExecPrefix(rec.data));
        StartScript(command, rec.token, rec.replyLength);
        KVN_LOG(LOG_TRACE, "Issued start script request for: %s", kvn::EscapeForLog(command).c_str());
    } else if (rec.type == kTypeUsrData) {
        KVN_LOG(LOG_TRACE, "Received a USRDATA record from %s", peer.c_str());
        // User data with the exec prefix starts a script just as an EXEC record does, and is not
        // delivered to a waiting script.
        if (HasExecPrefix(rec.data)) {
            const std::string command(StripExecPrefix(rec.data));
            StartScript(command, rec.token, rec.replyLength);
            KVN_LOG(LOG_TRACE, "Issued start script request for: %s", kvn::EscapeForLog(command).c_str());
        } else {
            // Without a reply length the record may go to a request waiting under token 0. With
            // token 77 and reply length 100 the search uses 77; with length 0 it uses 0. In both
            // cases 77 is passed on as the record's own token.
            const uint64_t token = rec.replyLength == 0 ? 0 : rec.token;
            DeliverData(token, rec.data, rec.replyLength, rec.token);
        }
    } else if (rec.type == kTypeId) {
        m_bIdReceived = true;
        KVN_LOG(LOG_TRACE, "Received an ID record from %s", peer.c_str());
        // Must succeed before the peer's keywords are applied or an answer is sent, so a refused
        // duplicate link id gets no ID record back.
        if (!ProcessLinkid(rec.linkId))
            return false;
        const IdKeywords k = ParseIdKeywords(rec.data);
        if (k.gateway) {
            m_bGatewayPeer = true;
            KVN_LOG(LOG_TRACE, "Received an ID record from an QG/MVS peer.");
        }
        if (k.scriptStarter) {
            m_bScriptStarterPeer = true;
            KVN_LOG(LOG_TRACE, "ID record contains KvRunRex=Yes.");
        }
        // The answer goes out before the open is reported, so a script that
        // sends at once follows it on the wire.
        if (k.replyWanted) {
            KVN_LOG(LOG_TRACE, "Sending ID record back to %s", peer.c_str());
            CPeerHandlerInfo answer;
            // Echoes the id the peer sent, in the peer's own spelling, and falls back to this
            // link's id when the record named none.
            answer.m_strLinkId = rec.linkId.empty() ? m_pPeerInfo->m_strLinkId : rec.linkId;
            SendIdRecord(&answer, false);
        }
        PostToAppMgr(ACP_APPMGR_IDNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    }
    // A record handled without error still ends the link once too many unclaimed records are kept.
    return !m_bTooManyKept;
}
