/*
 * Runs one peer link: it connects the TCP device, sends records over it, keeps the scripts bound
 * to it and takes the link down in order. Start goes from Enable through Run to a message for the
 * ToPeer thread; the threads report back through InitNotify, and the application manager hears
 * once both are up. The stop counts down: ShutSystem asks threads and scripts to let go,
 * ShutNotify takes off the one that reports, and the last one leads to Destroy. Script requests
 * are held as raw pointers and answered through NotifyScript. Where two locks are held at once,
 * m_csRexx is taken before m_csWaiting.
 */
#include "app/peer_handler.h"

#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "device/device_tcpip.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "peer/peer_record.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <algorithm>
#include <cinttypes>

using namespace kvn::peer;

namespace {

// Atomic, so handlers made on different threads still draw different numbers.
std::atomic<uint32_t> s_nHandlerIds{0};

// Handler ids stay clear of the kinds a script's other binders use.
uint32_t NextHandlerId()
{
    // The increment comes before the sum, so the first handler gets 0x1000001.
    return 0x1000000u + ++s_nHandlerIds;
}

void PostToAppMgr(uint32_t id, uintptr_t w, intptr_t l)
{
    ::PostAcpMessage(KVDEST_APPMGR, id, w, l);
}

std::string TokenText(uint64_t token)
{
    return std::to_string(token);
}

} // namespace

// Works on its own copy of the request, so the caller's object may change or go afterwards. The
// device is the exception: its raw pointer is taken over here, and the caller must not close or
// delete it later. A null clock means the default one.
CPeerHandler::CPeerHandler(const CPeerHandlerInfo& request, kvn::Clock* clock)
    : m_nId(NextHandlerId()), m_pClock(clock ? clock : &kvn::DefaultClock()),
      m_pPeerInfo(std::make_unique<CPeerHandlerInfo>(request))
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::CPeerHandler");
    m_pPeerInfo->SetPeerHandler(this, m_nId);
    m_pDevice.reset(request.m_pDevice);
    // The copy still holds the device's raw pointer; clearing it leaves m_pDevice as the one owner
    // on this side.
    m_pPeerInfo->m_pDevice = nullptr;
    m_tReadStart = Now();
}

// The connect thread is joined before the device is touched, because a connect that succeeds
// assigns m_pDevice at its very end. Closing first could miss that device or race with the
// assignment.
CPeerHandler::~CPeerHandler()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::~CPeerHandler");
    if (m_connectThread.joinable())
        m_connectThread.join();
    if (m_pDevice)
        m_pDevice->Close();
}

std::chrono::steady_clock::time_point CPeerHandler::Now() const
{
    return m_pClock->now();
}

std::string CPeerHandler::PeerName() const
{
    return m_pPeerInfo->m_strHostName;
}

// ---------------------------------------------------------------------------
// Life cycle (manager's thread)

bool CPeerHandler::Enable()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::Enable");
    // Makes both threads suspended, so that neither runs before the handler has stored its
    // pointers and state. The threads delete themselves, which is why ownership is released once
    // creation succeeds; until then the unique_ptr cleans up.
    auto to = std::make_unique<CToPeerThread>();
    to->m_pHandler = this;
    auto from = std::make_unique<CFromPeerThread>();
    from->m_pHandler = this;
    to->setAutoDelete(true);
    from->setAutoDelete(true);
    if (!to->CreateThread(true))
        return false;
    m_pToPeerThread = to.release();
    m_toPeerQueue = m_pToPeerThread->GetQueueHandle();
    if (!from->CreateThread(true)) {
        // The ToPeer thread already exists but is suspended and deletes itself, so it has to run
        // to go away. The destroy message is queued before the resume so that it is waiting when
        // the thread starts. Clearing the pointer afterwards keeps the stop from waiting for a
        // thread that will not report.
        m_pToPeerThread->PostAcpMessage(ACP_TOPEER_DESTROY, 0, 0);
        m_pToPeerThread->ResumeThread();
        m_pToPeerThread = nullptr;
        return false;
    }
    m_pFromPeerThread = from.release();
    m_nState = PEER_STATE_THREADS;
    return true;
}

// Both threads are resumed before either result is judged, so trouble with the first does not
// leave the second suspended. Results of 0 and 1 count as success, anything else as failure.
bool CPeerHandler::Run()
{
    const int to = m_pToPeerThread->ResumeThread();
    const int from = m_pFromPeerThread->ResumeThread();
    return (to == 0 || to == 1) && (from == 0 || from == 1);
}

bool CPeerHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::InitSystem");
    if (!Enable())
        return false;
    if (!Run() || m_nState != PEER_STATE_THREADS)
        return false;
    // A true result here means only that the start is under way. The outcome comes later through
    // InitNotify, and just the ToPeer thread is told to begin from here.
    m_pToPeerThread->PostAcpMessage(ACP_TOPEER_INITSYSTEM, 0, 0);
    return true;
}

// Collects the start reports of the two threads. The first sets its bit and nothing more happens;
// the second completes PEER_BOTH_BITS and the manager is told. A failed report leaves its bit
// clear and returns false, so the caller has to act on it.
bool CPeerHandler::InitNotify(uint32_t bit, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::InitNotify");
    KVN_LOG(LOG_STATE, "kvcid: %x, initResult: %d, m_dwComponentStateFlags: %x", bit, result ? 1 : 0,
            m_dwComponentStateFlags);
    if (!result)
        return false;
    m_dwComponentStateFlags |= bit;
    KVN_LOG(LOG_TRACE, bit == PEER_TOPEER_BIT ? "Received InitNotify from the ToPeer thread"
                                              : "Received InitNotify from the FromPeer thread");
    // A stop may have begun between the two reports; the manager is then not told that a link
    // already closing is ready.
    if (m_dwComponentStateFlags == PEER_BOTH_BITS && !m_bShutSystem)
        PostToAppMgr(ACP_APPMGR_INITNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return true;
}

// Begins the stop and returns without waiting for it. Later calls do nothing, which matters
// because the manager, an ended read thread and a closing script can each lead here. The state is
// set first, then whatever may block is woken, and the scripts are detached last.
bool CPeerHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::ShutSystem");
    if (m_bShutSystem)
        return true;
    m_bShutSystem = true;
    m_nState = PEER_STATE_SHUTTING;
    if (m_pToPeerThread && m_toPeerQueue)
        m_toPeerQueue->post(ACP_TOPEER_SHUTSYSTEM, 0, 0);
    {
        // A connect under way ends now rather than at its limit; one not
        // yet begun does not begin.
        std::lock_guard lock(m_csConnect);
        // Set under the lock Connect uses to test it and to publish its device. Either Connect
        // sees the flag and does not begin, or its device is already published and is cancelled
        // here; there is no gap between the two.
        m_bConnectCancelled = true;
        if (m_pConnectingDevice) {
            KVN_LOG(LOG_TRACE, "Cancelling the connect to %s.", kvn::EscapeForLog(PeerName()).c_str());
            m_pConnectingDevice->CancelBlocking();
        }
    }
    // The event and the cancel cover two places where the reading side can be held up: before
    // there is a device, and inside a call on it.
    if (m_pFromPeerThread) {
        m_evWaitForConnect.set();
        // A connect under way sets the device on its own thread.
        if (!m_bConnecting && m_pDevice)
            m_pDevice->CancelBlocking();
    }
    DetachAllRexx();
    // With no thread and no bound script left, no ShutNotify will follow to finish the job, so it
    // is finished here. Otherwise the last notice does it.
    if (!m_pToPeerThread && !m_pFromPeerThread && !HasBoundScripts())
        Destroy();
    return true;
}

// Takes one participant off the link. The first argument is either a thread's bit or a CRexx
// pointer in integer form, so the bits are compared first and anything else is treated as a
// script. With two threads and one script on a stopping link, the notices may come in any order
// and the third one runs Destroy. The result argument is only logged.
bool CPeerHandler::ShutNotify(uintptr_t bitOrScript, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::ShutNotify");
    KVN_LOG(LOG_STATE, "kvcid: %x, shutResult: %d, m_dwComponentStateFlags: %x",
            static_cast<unsigned>(bitOrScript), result ? 1 : 0, m_dwComponentStateFlags);
    if (bitOrScript == PEER_TOPEER_BIT || bitOrScript == PEER_FROMPEER_BIT) {
        m_dwComponentStateFlags &= ~static_cast<uint32_t>(bitOrScript);
        if (bitOrScript == PEER_TOPEER_BIT)
            m_pToPeerThread = nullptr;
        else
            m_pFromPeerThread = nullptr;
        if (!m_bShutSystem) {
            // Without its reader the link is of no use, so an unexpected end of the FromPeer
            // thread starts the full stop. ShutSystem does its own check for nothing left, hence
            // the return straight after it. An unexpected end of the ToPeer thread is only logged.
            if (bitOrScript == PEER_FROMPEER_BIT) {
                KVN_LOG(LOG_TRACE, "ShutNotify received from CFromPeerThread but ShutSystem not in progress.");
                ShutSystem();
                return true;
            }
            KVN_LOG(LOG_TRACE, "ShutNotify received from CToPeerThread but ShutSystem not in progress.");
            return true;
        }
        KVN_LOG(LOG_TRACE, bitOrScript == PEER_TOPEER_BIT ? "ShutNotify received from CToPeerThread."
                                                         : "ShutNotify received from CFromPeerThread.");
    } else {
        RemoveRexx(reinterpret_cast<CRexx*>(bitOrScript));
        // PEER_STATE_CLOSING means the link was waiting for a script to let go, so the script's
        // departure turns into the stop of the link.
        if (!m_bShutSystem && m_nState == PEER_STATE_CLOSING) {
            KVN_LOG(LOG_TRACE, "ShutNotify received from Rexx script with Peer Handler ShutSystem pending.");
            ShutSystem();
            return true;
        }
    }
    // Reached by threads and scripts alike: whichever leaves last finds the others gone and ends
    // the handler.
    if (m_bShutSystem && !m_pToPeerThread && !m_pFromPeerThread && !HasBoundScripts())
        Destroy();
    return true;
}

// Empties the lists, withdraws the link id and reports the end, but does not delete the object.
// The guard keeps the manager from getting a second end notice. The two list locks are taken one
// after the other, never together.
void CPeerHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::Destroy");
    if (m_bDestroyed)
        return;
    m_bDestroyed = true;
    {
        std::lock_guard lock(m_csRexx);
        for (const REXXPEERINFO& entry : m_listRexxPeerInfo) {
            KVN_LOG(LOG_STATE, "Deleting the RexxPeerInfo structure for %p", static_cast<void*>(entry.pRexx));
            if (entry.nState == 3)
                KVN_LOG(LOG_WARNING, "Warning: This CRexx object is still detaching!");
        }
        m_listRexxPeerInfo.clear();
    }
    {
        std::lock_guard lock(m_csWaiting);
        for (uint64_t token : m_listDeadMsgTokens)
            KVN_LOG(LOG_STATE, "Deleting dead token: %s", TokenText(token).c_str());
        m_listDeadMsgTokens.clear();
        for (const auto& rec : m_listWaitingMessages)
            KVN_LOG(LOG_STATE, "Deleting unclaimed message from %s: %s", PeerName().c_str(),
                    kvn::EscapeForLog(std::span(rec)).c_str());
        m_listWaitingMessages.clear();
        // These are pointers to requests owned elsewhere; dropping them frees nothing and sends no
        // answer. Scripts got their answers earlier, in TerminatePeerOperation.
        m_listWaitingPeerInfo.clear();
    }
    if (CAppMgr* mgr = CAppMgr::GetAppMgr(); mgr && !m_pPeerInfo->m_strLinkId.empty()) {
        if (mgr->RemoveLinkId(m_pPeerInfo->m_strLinkId, this)) {
            KVN_LOG(LOG_TRACE, "Removing %s from the map of peer handlers.", m_pPeerInfo->m_strLinkId.c_str());
            KVN_LOG(LOG_TRACE, "There are now %d entries in the map of linkids.", static_cast<int>(mgr->LinkIdCount()));
        }
    }
    // While a connect is under way its thread may still assign m_pDevice, so the device is left
    // alone here; the destructor closes it after joining that thread.
    if (!m_bConnecting && m_pDevice)
        m_pDevice->Close();
    // Posted last, so the manager learns of the end only when the lists are empty and the link id
    // has been withdrawn.
    PostToAppMgr(ACP_APPMGR_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
}

// ---------------------------------------------------------------------------
// Connecting and writing

bool CPeerHandler::Connect(int limitMs)
{
    // Blocks for up to limitMs unless ShutSystem cancels it. The new device stays local until the
    // connect has succeeded, so m_pDevice never holds a half-open one. Each failure leaves its
    // reason in m_pPeerInfo->m_nResult: a PEER_RESULT code, or the device's own last error.
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::Connect");
    if (m_pPeerInfo->m_strHostName.empty()) {
        KVN_LOG(LOG_ERROR, "No destination hostname was provided.  Unable to perform peer connect.");
        m_pPeerInfo->m_nResult = PEER_RESULT_HANDLER_FAILED;
        return false;
    }
    auto device = std::make_unique<CDeviceTcpip>();
    if (!device->Init()) {
        KVN_LOG(LOG_ERROR, "TCP/IP device initialization failed.");
        m_pPeerInfo->m_nResult = PEER_RESULT_HANDLER_FAILED;
        return false;
    }
    device->SetConfig(DEVICE_MODE_CLIENT, static_cast<int>(m_pPeerInfo->m_dwPort),
                      m_pPeerInfo->m_strHostName.c_str());
    if (!device->Open()) {
        KVN_LOG(LOG_ERROR, "TCP/IP device open failed, rc: %d.", device->m_nLastError.load());
        m_pPeerInfo->m_nResult = device->m_nLastError;
        return false;
    }
    {
        std::lock_guard lock(m_csConnect);
        if (m_bConnectCancelled) {
            KVN_LOG(LOG_TRACE, "Peer connect to %s not begun: the link is stopping.",
                    kvn::EscapeForLog(m_pPeerInfo->m_strHostName).c_str());
            m_pPeerInfo->m_nResult = PEER_RESULT_LINK_GONE;
            device->Close();
            return false;
        }
        // Published under the same lock as the test above, so a stop that comes later finds this
        // device and can cancel it.
        m_pConnectingDevice = device.get();
    }
    // Runs without m_csConnect held; otherwise ShutSystem would wait for the whole connect before
    // it could cancel it.
    const bool connected = device->Connect(limitMs);
    {
        std::lock_guard lock(m_csConnect);
        // Withdrawn before the device is closed or handed over, so ShutSystem cannot cancel
        // through a pointer to a device that is gone.
        m_pConnectingDevice = nullptr;
    }
    if (!connected) {
        KVN_LOG(LOG_ERROR, "Peer connect failed. rc: %d, hostname = %s", device->m_nLastError.load(),
                kvn::EscapeForLog(m_pPeerInfo->m_strHostName).c_str());
        m_pPeerInfo->m_nResult = device->m_nLastError;
        device->Close();
        return false;
    }
    KVN_LOG(LOG_TRACE, "Peer connect successful!");
    m_pDevice = std::move(device);
    return true;
}

// Sends one finished record; script may be null when nobody's context should change. A missing
// device or a short write gives false.
bool CPeerHandler::SendPeerData(const std::vector<uint8_t>& record, CRexx* script)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::SendPeerData");
    LogPeerMsg(record);
    if (!m_pDevice)
        return false;
    bool ok;
    {
        // One record is written whole under this lock, so records from different threads cannot
        // mix on the wire. The block ends before m_csRexx is taken, which keeps the two locks
        // apart.
        std::lock_guard lock(m_csWrite);
        ok = m_pDevice->Write(record.data(), record.size()) == record.size();
    }
    // The size is tested before the header is indexed. Bytes 16 and 17 are joined with OR, so a
    // nonzero value in either one marks the script as awaiting a reply; when both are zero its
    // context stays as it was.
    if (ok && script && record.size() >= kHeaderSize && (record[16] | record[17]) != 0) {
        std::lock_guard lock(m_csRexx);
        for (REXXPEERINFO& entry : m_listRexxPeerInfo) {
            if (entry.pRexx == script) {
                KVN_LOG(LOG_STATE, "Setting context of CRexx object %p to KV_AWAITINGREPLY.",
                        static_cast<void*>(script));
                entry.nContext = 2;
            }
        }
    }
    return ok;
}

// Sends the bytes as they are, with no record header, and so without link id or token. It shares
// m_csWrite with SendPeerData.
bool CPeerHandler::SendNonZoPeerData(std::string_view data)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::SendNonZoPeerData");
    KVN_LOG(LOG_TRACE, "SendString: %s", kvn::EscapeForLog(data).c_str());
    if (!m_pDevice)
        return false;
    std::lock_guard lock(m_csWrite);
    return m_pDevice->Write(data.data(), data.size()) == data.size();
}

bool CPeerHandler::SendIdRecord(const CPeerHandlerInfo* request, bool replyWanted)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::SendIdRecord");
    if (!request) {
        KVN_LOG(LOG_ERROR, "No Peer Handler info object was supplied.  Unable to send ID record.");
        return false;
    }
    const std::string data = IdRecordData(replyWanted, m_bScriptStarterPeer.load());
    // An ID record carries token 0 and reply length 0, and with no script passed no context is
    // changed.
    return SendPeerData(BuildPeerRecord(kTypeId, request->m_strLinkId, 0, 0, data), nullptr);
}

// Sends a request's data as a record or, for a NONZO peer, as plain bytes. The request is changed:
// EXEC and USRDATA store a fresh token in it, by which FindWaitingPeerInfo can later match the
// reply. DATARPLY and DATARERR send back the token they already hold, and other types go out with
// token 0.
bool CPeerHandler::SendDataRecord(CPeerHandlerInfo& request)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::SendDataRecord");
    const std::string& type = request.m_strDataType;
    uint64_t token = 0;
    if (type == kTypeExec || type == kTypeUsrData) {
        KVN_LOG(LOG_TRACE, type == kTypeExec ? "Sending an EXEC record." : "Sending a USRDATA record.");
        request.m_MsgToken = NextMessageToken();
        token = request.m_MsgToken;
        KVN_LOG(LOG_TRACE, "Sending token to peer. Token: %s", TokenText(token).c_str());
    } else if (type == kTypeDataRply || type == kTypeDataRerr) {
        KVN_LOG(LOG_TRACE, type == kTypeDataRply ? "Sending a DATARPLY record." : "Sending a DATARERR record.");
        token = request.m_MsgToken;
        KVN_LOG(LOG_TRACE, "Returning token to peer. Token: %s", TokenText(token).c_str());
    }
    // Entered in the waiting list before the write, because a quick peer may reply before the
    // write call has even returned.
    if (request.m_nReplyLength > 0)
        AddWaitingPeerInfo(&request);
    std::string_view data = request.m_strSendData;
    // A send length below 1 means all the data. With 10 bytes of data, a length of 4 sends the
    // first 4, and a length of 50 sends all 10.
    if (request.m_nSendLength >= 1)
        data = data.substr(0, std::min<size_t>(data.size(), static_cast<size_t>(request.m_nSendLength)));
    if (request.m_bNonZoPeer || m_pPeerInfo->m_bNonZoPeer)
        return SendNonZoPeerData(data);
    // The record has 16 bits for the reply length, so values up to 65535 go out unchanged.
    const auto reply = static_cast<uint16_t>(request.m_nReplyLength & 0xFFFF);
    return SendPeerData(BuildPeerRecord(type, request.m_strLinkId, token, reply, data), request.m_pRexx);
}

// Hands a peer's command to the REXX manager. True means the start was posted, not that the script
// ran. Link id, token and reply length travel along, so that the script's end can be reported to
// the peer that asked.
bool CPeerHandler::StartScript(const std::string& command, uint64_t token, int32_t replyLength)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::StartScript");
    std::string name;
    std::string parameters;
    SplitScriptCommand(command, name, parameters);
    auto info = std::make_unique<CRexxScriptInfo>(name, parameters, "PeerHandler");
    info->m_strPeerLinkId = m_pPeerInfo->m_strLinkId;
    info->m_nStartingPeerLink = m_nId;
    // The 64-bit token is split into two 32-bit halves, low half first: token 0x100000005 becomes
    // 5 and 1. Whoever rebuilds it must treat the low half as unsigned, or a set top bit would
    // spread into the high half.
    info->m_lPeerRequest1 = static_cast<int32_t>(token & 0xFFFFFFFFu);
    info->m_lPeerRequest2 = static_cast<int32_t>(token >> 32);
    info->m_lPeerReply = replyLength;
    info->m_bSystemStarted = true;
    if (CAppMgr* mgr = CAppMgr::GetAppMgr(); mgr && mgr->GetThread())
        info->m_pRequestor = mgr->GetThread()->GetQueueHandle();
    if (!::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info.get(), 0u))) {
        KVN_LOG(LOG_ERROR, "Unable to post the start of %s to the REXX manager.", kvn::EscapeForLog(name).c_str());
        return false;
    }
    // After a successful post the receiver owns the info, so it is released only here. When the
    // post fails, the unique_ptr deletes it.
    info.release();
    return true;
}

// ---------------------------------------------------------------------------
// Bound scripts

bool CPeerHandler::HasBoundScripts()
{
    std::lock_guard lock(m_csRexx);
    return !m_listRexxPeerInfo.empty();
}

// Adds an entry with no current request and its default state; BindFirstEntry is what later sets
// the state to 2. A null script or one already bound gives nullptr. The returned pointer leads
// into the list itself and is good only while the entry stays there.
REXXPEERINFO* CPeerHandler::AddRexx(const CPeerHandlerInfo& request)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::AddRexx");
    if (!request.m_pRexx) {
        KVN_LOG(LOG_ERROR, "No CRexx object was supplied.  Unable to bind Peer Handler to REXX script.");
        return nullptr;
    }
    std::lock_guard lock(m_csRexx);
    for (const REXXPEERINFO& entry : m_listRexxPeerInfo) {
        if (entry.pRexx == request.m_pRexx) {
            KVN_LOG(LOG_ERROR, "CRexx add failed.  CRexx object has already been added.");
            return nullptr;
        }
    }
    REXXPEERINFO entry;
    entry.pRexx = request.m_pRexx;
    entry.pRexxThread = request.m_pRexxThread;
    m_listRexxPeerInfo.push_back(entry);
    KVN_LOG(LOG_TRACE, "Binding complete for CRexx at %p - There are now %d bound CRexx object(s).",
            static_cast<void*>(request.m_pRexx), static_cast<int>(m_listRexxPeerInfo.size()));
    return &m_listRexxPeerInfo.back();
}

// False means the script was not bound. ShutNotify ignores that result, so a repeated notice for
// the same script does no harm here.
bool CPeerHandler::RemoveRexx(CRexx* script)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::RemoveRexx");
    std::lock_guard lock(m_csRexx);
    if (m_listRexxPeerInfo.empty()) {
        KVN_LOG(LOG_TRACE, "There are no bound CRexx objects.");
        return false;
    }
    for (auto it = m_listRexxPeerInfo.begin(); it != m_listRexxPeerInfo.end(); ++it) {
        if (it->pRexx == script) {
            m_listRexxPeerInfo.erase(it);
            KVN_LOG(LOG_TRACE, "CRexx object %p removed.  There are now %d bound CRexx object(s).",
                    static_cast<void*>(script), static_cast<int>(m_listRexxPeerInfo.size()));
            return true;
        }
    }
    KVN_LOG(LOG_ERROR, "CRexx remove failed.  CRexx object not found.");
    return false;
}

// Makes the request the script's current one. Only the address is kept, so the request must live
// until it is answered or cleared.
bool CPeerHandler::BindRexx(CPeerHandlerInfo& request)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::BindRexx");
    std::lock_guard lock(m_csRexx);
    for (REXXPEERINFO& entry : m_listRexxPeerInfo) {
        if (entry.pRexx == request.m_pRexx) {
            KVN_LOG(LOG_TRACE, "CRexx object %p is already bound to this peer handler.",
                    static_cast<void*>(request.m_pRexx));
            // A script bound before just swaps its current request, and no bind notice is sent;
            // only a new entry is answered with ACP_REXX_BINDREXXNOTIFY.
            entry.pCurrentPeerInfo = &request;
            return true;
        }
    }
    REXXPEERINFO entry;
    entry.pRexx = request.m_pRexx;
    entry.pRexxThread = request.m_pRexxThread;
    entry.pCurrentPeerInfo = &request;
    // State 2 is a bound script, state 3 one that is detaching. DetachAllRexx sends its detach
    // notice only to entries in state 2.
    entry.nState = 2;
    m_listRexxPeerInfo.push_back(entry);
    request.NotifyScript(ACP_REXX_BINDREXXNOTIFY, 1);
    return true;
}

bool CPeerHandler::ClearCurrentPeerInfo(const CPeerHandlerInfo& request)
{
    std::lock_guard lock(m_csRexx);
    for (REXXPEERINFO& entry : m_listRexxPeerInfo) {
        // The request is compared as well as the script: if a newer request has become current in
        // the meantime, finishing the old one must not wipe it out.
        if (entry.pRexx == request.m_pRexx && entry.pCurrentPeerInfo == &request) {
            entry.pCurrentPeerInfo = nullptr;
            return true;
        }
    }
    return false;
}

// Marks the oldest entry as bound and passes the link's result to its request. Unlike
// TakeNewestCurrentRequest, it leaves the request current. Null means there is no script, or the
// script has no request.
CPeerHandlerInfo* CPeerHandler::BindFirstEntry()
{
    std::lock_guard lock(m_csRexx);
    if (m_listRexxPeerInfo.empty())
        return nullptr;
    REXXPEERINFO& entry = m_listRexxPeerInfo.front();
    entry.nState = 2;
    if (entry.pCurrentPeerInfo)
        entry.pCurrentPeerInfo->m_nResult = m_pPeerInfo->m_nResult;
    return entry.pCurrentPeerInfo;
}

CPeerHandlerInfo* CPeerHandler::TakeNewestCurrentRequest()
{
    std::lock_guard lock(m_csRexx);
    if (m_listRexxPeerInfo.empty())
        return nullptr;
    REXXPEERINFO& entry = m_listRexxPeerInfo.back();
    CPeerHandlerInfo* request = entry.pCurrentPeerInfo;
    // Only an open waits for the ID exchange: a later ID record leaves a
    // script's send or receive alone.
    if (!request || request->m_nNotifyId != ACP_REXX_PEEROPENNOTIFY)
        return nullptr;
    request->m_nResult = m_pPeerInfo->m_nResult;
    // A request with a script thread is taken off the entry, and off m_pOpenRequest too, so a
    // later stop does not answer the same open twice. Without a thread it stays current.
    if (request->m_pRexxThread) {
        entry.pCurrentPeerInfo = nullptr;
        if (request == m_pOpenRequest)
            m_pOpenRequest = nullptr;
    }
    return request;
}

size_t CPeerHandler::BoundScriptCount()
{
    std::lock_guard lock(m_csRexx);
    return m_listRexxPeerInfo.size();
}

bool CPeerHandler::SetRexxContext(CRexx* script, int32_t context)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::SetRexxContext");
    std::lock_guard lock(m_csRexx);
    for (REXXPEERINFO& entry : m_listRexxPeerInfo) {
        if (entry.pRexx == script) {
            KVN_LOG(LOG_STATE, "Setting context of CRexx at %p to %s.", static_cast<void*>(script),
                    context == 3 ? "KV_RECEIVINGDATA" : context == 2 ? "KV_AWAITINGREPLY" : "KV_BOUND");
            entry.nContext = context;
            return true;
        }
    }
    return false;
}

// True means the script's thread was asked to let go; the entry then stays in state 3 until
// DetachPeerHndlrNotify brings the confirmation. False means it could not be asked and the removal
// was done at once, which may already have started the stop of the link.
bool CPeerHandler::DetachRexxForClose(CRexx* script)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::DetachRexxForClose");
    {
        std::lock_guard lock(m_csRexx);
        for (REXXPEERINFO& entry : m_listRexxPeerInfo) {
            if (entry.pRexx != script)
                continue;
            entry.nState = 3;
            if (entry.pRexxThread && entry.pRexxThread->post(ACP_REXX_DETACHPEERHNDLR, reinterpret_cast<uintptr_t>(this),
                                                              reinterpret_cast<intptr_t>(script)))
                return true;
            break;
        }
    }
    // Nobody will confirm: the entry goes now (and the closing link with it).
    ShutNotify(reinterpret_cast<uintptr_t>(script), true);
    return false;
}

// Answers a script's pending operation with PEER_RESULT_LINK_GONE. Both callers hold m_csRexx, and
// m_csWaiting is taken inside it. An entry without a request is left alone, so a second call sends
// no second answer.
void CPeerHandler::TerminatePeerOperation(REXXPEERINFO& entry)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::TerminatePeerOperation");
    CPeerHandlerInfo* request = entry.pCurrentPeerInfo;
    if (!request)
        return;
    KVN_LOG(LOG_TRACE, "Using CPeerHandlerInfo object: %p", static_cast<void*>(request));
    // Taken off the waiting list first, so a reply arriving late can no longer be matched to a
    // request that is about to be given back.
    RemoveWaitingPeerInfo(request);
    request->m_nResult = PEER_RESULT_LINK_GONE;
    // The script knows which operation it waits for: a failure answers every
    // kind, and a script ignores answers it does not wait for.
    uint32_t id = ACP_REXX_PEEROPENNOTIFY;
    // The most certain sign is tried first: the pending open, then the notice id stored in the
    // request, then its data type. An EXEC in request state 1 is answered as a send-and-receive,
    // in another state as a plain send. If nothing fits, the answer is the open notice set above.
    if (request == m_pOpenRequest)
        m_pOpenRequest = nullptr; // an open the link's end answers
    else if (request->m_nNotifyId != 0)
        id = request->m_nNotifyId;
    else if (request->m_strDataType == kTypeUsrData || request->m_strDataType == kTypeExec ||
             request->m_strDataType == kTypeDataRply || request->m_strDataType == kTypeDataRerr)
        id = request->m_nRequestState == 1 ? ACP_REXX_PEERSENDRCVNOTIFY : ACP_REXX_PEERSENDNOTIFY;
    else if (request->m_nKind == PEER_INFO_SCRIPT && request->m_strDataType.empty() &&
             !request->m_strQueryKeyword.empty())
        id = ACP_REXX_PEERQUERYNOTIFY;
    else if (request->m_nKind == PEER_INFO_SCRIPT && m_nState >= PEER_STATE_RUNNING)
        id = ACP_REXX_PEERRCVNOTIFY;
    // The request is not touched after this call; only the entry is cleared.
    request->NotifyScript(id, 0);
    entry.pCurrentPeerInfo = nullptr;
}

bool CPeerHandler::DetachAllRexx()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::DetachAllRexx");
    std::lock_guard lock(m_csRexx);
    if (m_listRexxPeerInfo.empty()) {
        KVN_LOG(LOG_TRACE, "No CRexx objects to detach.");
        return true;
    }
    KVN_LOG(LOG_TRACE, "Detaching %d CRexx object(s).", static_cast<int>(m_listRexxPeerInfo.size()));
    // The iterator moves inside the branches because one of them erases. A state 2 entry whose
    // post fails falls through to the erase, while one already in state 3 is kept, since its
    // confirmation is still to come.
    for (auto it = m_listRexxPeerInfo.begin(); it != m_listRexxPeerInfo.end();) {
        TerminatePeerOperation(*it);
        if (it->nState == 2 && it->pRexxThread &&
            it->pRexxThread->post(ACP_REXX_DETACHPEERHNDLR, reinterpret_cast<uintptr_t>(this),
                                  reinterpret_cast<intptr_t>(it->pRexx))) {
            it->nState = 3;
            ++it;
        } else if (it->nState == 3) {
            ++it;
        } else {
            // Nobody will confirm a detach: the entry goes now.
            it = m_listRexxPeerInfo.erase(it);
        }
    }
    return true;
}

// Lets one script go at once, without waiting for a confirmation. The notice carries the handler's
// id rather than its address.
bool CPeerHandler::DetachRexx(CRexx* script)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::DetachRexx");
    {
        std::lock_guard lock(m_csRexx);
        auto it = std::find_if(m_listRexxPeerInfo.begin(), m_listRexxPeerInfo.end(),
                               [&](const REXXPEERINFO& e) { return e.pRexx == script; });
        if (it == m_listRexxPeerInfo.end()) {
            KVN_LOG(LOG_ERROR, "REXXPEERINFO object not found for REXX script");
            return false;
        }
        // The pending operation is answered before the detach notice, so
        // the script's wait has ended when it lets the handler go.
        TerminatePeerOperation(*it);
        if (it->nState == 3) {
            KVN_LOG(LOG_TRACE, "Rexx script detaching or already detached");
        } else if (it->pRexxThread) {
            it->pRexxThread->post(ACP_REXX_DETACHREXXNOTIFY, m_nId, 1);
        }
    }
    // Called after the block above has ended, because RemoveRexx takes m_csRexx again. It may go
    // on to stop or destroy the link.
    return ShutNotify(reinterpret_cast<uintptr_t>(script), true);
}

// The script's confirmation of ACP_REXX_DETACHPEERHNDLR, which DetachAllRexx and
// DetachRexxForClose post. On a stopping link the last confirmation can lead to Destroy.
bool CPeerHandler::DetachPeerHndlrNotify(CRexx* script)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::DetachPeerHndlrNotify");
    if (!script) {
        KVN_LOG(LOG_ERROR, "No CRexx object was supplied.");
        return false;
    }
    return ShutNotify(reinterpret_cast<uintptr_t>(script), true);
}

bool CPeerHandler::CancelRcv(CPeerHandlerInfo& request)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::CancelRcv");
    KVN_LOG(LOG_TRACE, "Linkid: %s, MsgToken: %s", request.m_strLinkId.c_str(), TokenText(request.m_MsgToken).c_str());
    // A request no longer in the list has nothing left to cancel, and that counts as success. Its
    // state and cancelled mark are then left as they were.
    if (!RemoveWaitingPeerInfo(&request))
        return true;
    // The token is remembered as dead, so FindDeadMsgToken can recognise a reply that still comes
    // in. Token 0 stands for no token and is not kept.
    if (request.m_MsgToken != 0)
        AddDeadMsgToken(request.m_MsgToken);
    request.m_nRequestState = 6;
    request.m_bCancelled = true;
    return true;
}

// ---------------------------------------------------------------------------
// Lists

bool CPeerHandler::AddWaitingPeerInfo(CPeerHandlerInfo* request)
{
    // The list holds addresses and owns nothing. A request is entered once; a second attempt
    // returns false and changes nothing.
    std::lock_guard lock(m_csWaiting);
    if (std::find(m_listWaitingPeerInfo.begin(), m_listWaitingPeerInfo.end(), request) != m_listWaitingPeerInfo.end())
        return false;
    m_listWaitingPeerInfo.push_back(request);
    return true;
}

bool CPeerHandler::RemoveWaitingPeerInfo(CPeerHandlerInfo* request)
{
    std::lock_guard lock(m_csWaiting);
    auto it = std::find(m_listWaitingPeerInfo.begin(), m_listWaitingPeerInfo.end(), request);
    if (it == m_listWaitingPeerInfo.end())
        return false;
    m_listWaitingPeerInfo.erase(it);
    return true;
}

// The match stays in the list; taking it out is a separate call to RemoveWaitingPeerInfo. If
// several requests share a token, the one added first is returned.
CPeerHandlerInfo* CPeerHandler::FindWaitingPeerInfo(uint64_t token)
{
    std::lock_guard lock(m_csWaiting);
    for (CPeerHandlerInfo* request : m_listWaitingPeerInfo)
        if (request->m_MsgToken == token)
            return request;
    return nullptr;
}

bool CPeerHandler::AddDeadMsgToken(uint64_t token)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::AddDeadMsgToken");
    std::lock_guard lock(m_csWaiting);
    if (std::find(m_listDeadMsgTokens.begin(), m_listDeadMsgTokens.end(), token) != m_listDeadMsgTokens.end())
        return false;
    // Dead tokens and unreceived records share one limit, so a peer cannot make the handler keep
    // more than kMaxKeptRecords of both together. False is returned for a duplicate as well, but
    // only a full store sets m_bTooManyKept.
    if (m_listDeadMsgTokens.size() + m_listWaitingMessages.size() >= kMaxKeptRecords) {
        m_bTooManyKept = true;
        return false;
    }
    m_listDeadMsgTokens.push_back(token);
    KVN_LOG(LOG_TRACE, "Dead MsgToken added: %s", TokenText(token).c_str());
    return true;
}

bool CPeerHandler::FindDeadMsgToken(uint64_t token)
{
    std::lock_guard lock(m_csWaiting);
    return std::find(m_listDeadMsgTokens.begin(), m_listDeadMsgTokens.end(), token) != m_listDeadMsgTokens.end();
}

// Keeps a record until a script receives it, under the limit shared with the dead tokens. When
// there is no room the record is dropped, m_bTooManyKept is set and the result is false.
bool CPeerHandler::AddWaitingMessage(std::vector<uint8_t> record)
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::AddWaitingMessage");
    std::lock_guard lock(m_csWaiting);
    if (m_listDeadMsgTokens.size() + m_listWaitingMessages.size() >= kMaxKeptRecords) {
        m_bTooManyKept = true;
        return false;
    }
    // Logged before the move below, which leaves the record empty.
    KVN_LOG(LOG_TRACE, "Adding waiting message: %s", kvn::EscapeForLog(std::span(record)).c_str());
    m_listWaitingMessages.push_back(std::move(record));
    KVN_LOG(LOG_TRACE, "There are now %d unreceived message(s).", static_cast<int>(m_listWaitingMessages.size()));
    return true;
}

// Hands out the oldest record first and removes it. An empty vector means that none was waiting.
std::vector<uint8_t> CPeerHandler::ReceiveWaitingMessage()
{
    std::lock_guard lock(m_csWaiting);
    if (m_listWaitingMessages.empty())
        return {};
    std::vector<uint8_t> rec = std::move(m_listWaitingMessages.front());
    m_listWaitingMessages.pop_front();
    return rec;
}

size_t CPeerHandler::WaitingMessageCount()
{
    std::lock_guard lock(m_csWaiting);
    return m_listWaitingMessages.size();
}

// ---------------------------------------------------------------------------
// Read health (manager's thread)

void CPeerHandler::LimitIdWait(int seconds)
{
    // The deadline is taken from the handler's own clock, so a clock passed to the constructor
    // governs it. The seconds are kept only for the log text.
    m_nIdLimitSeconds = seconds;
    m_tIdDue = Now() + std::chrono::seconds(seconds);
}

void CPeerHandler::CheckReadThreadHealth()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerHandler::CheckReadThreadHealth");
    // A stopping link has already been cancelled, and during a connect m_pDevice belongs to the
    // connecting thread, so neither is checked.
    if (m_bShutSystem || m_bConnecting)
        return;
    // The ID record ends this limit for good. It is looked at before the deadline, so a record
    // that came in just before the check still saves the link.
    if (m_tIdDue && m_bIdReceived)
        m_tIdDue.reset();
    if (m_tIdDue && Now() >= *m_tIdDue) {
        // A link that never identifies itself holds its threads for nothing.
        m_tIdDue.reset();
        KVN_LOG_STRANGER(PeerName(), LOG_WARNING, "Peer link from %s closed: no identification record within %d seconds",
                         kvn::EscapeForLog(PeerName()).c_str(), m_nIdLimitSeconds);
        // This only breaks off the blocked call. The link itself goes down when the FromPeer
        // thread ends and its ShutNotify starts ShutSystem.
        if (m_pDevice)
            m_pDevice->CancelBlocking();
        return;
    }
    // Held through the cancel below, so the read's progress flag and start time are judged
    // together and do not change in between.
    std::lock_guard lock(m_csRead);
    if (!m_bReadInProgress)
        return;
    // Cut down to whole seconds: a wait of 59.9 seconds counts as 59. The read is cancelled once
    // the whole seconds reach kReadHealthLimit.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Now() - m_tReadStart);
    if (waited < kReadHealthLimit)
        return;
    KVN_LOG(LOG_TRACE, "Cancelling read on FromPeerThread. %d seconds have elapsed.", static_cast<int>(waited.count()));
    // Set before the cancel, so that the mark is already there when the read comes back and a
    // timeout can be told from another end.
    m_bReadTimedOut = true;
    if (m_pDevice)
        m_pDevice->CancelBlocking();
}
