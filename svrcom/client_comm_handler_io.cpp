// What a client sends, routed to the component that consumes it (reader
// thread), the read-health check (manager thread), and what the client is
// sent, converted and compressed (to-client thread).
#include "svrcom/client_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_client_ids.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_session.h"
#include "basui/kvn_thread.h"
#include "basui/server_state.h"
#include "config/compiled_keyboard_map.h"
#include "device/device.h"
#include "emul2/emul_keys.h"
#include "host/emul.h"
#include "host/telnet_info.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/bytes.h"
#include "svrcom/client_user.h"
#include "svrcom/prelogon/prelogon_service.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

// AcpMessageName may give a null pointer for an id. It becomes an empty string here because the
// caller passes the result straight to a %s in a log line.
const char* NameOf(uint32_t id)
{
    const char* name = CKvnThread::AcpMessageName(id);
    return name ? name : "";
}

// Milliseconds since the clock's own epoch. In the read check the value matters only as the
// difference of two readings from the same clock.
int64_t NowMs(const kvn::Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

} // namespace

// The handler and its send queue bound are given the same clock, so read times, write times and
// the bound's times can be compared and all move together when the clock is replaced.
CClientCommHandler::CClientCommHandler(kvn::Clock& clock)
    : m_clock(clock)
    , m_pSendQueue(std::make_shared<CSendQueueBound>(clock))
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::CClientCommHandler");
    // The work areas grow with the first messages sent: a connection that
    // ends before its logon costs none of them.
}

CClientCommHandler::~CClientCommHandler()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::~CClientCommHandler");
}

// ---------------------------------------------------------------------------
// Read timing and the read-health check

void CClientCommHandler::BeginTimedRead()
{
    // The flag and the start time change under one lock, so CheckReadHealth cannot see a new
    // outstanding read paired with the start time of the previous one.
    std::lock_guard guard(m_lock);
    m_bReadOutstanding = true;
    m_tReadStartMs = NowMs(m_clock);
}

void CClientCommHandler::EndRead()
{
    std::lock_guard guard(m_lock);
    // m_bReadTimedOut is left alone: a timeout recorded before the read ended stays until
    // TakeReadTimedOut collects it.
    m_bReadOutstanding = false;
}

bool CClientCommHandler::TakeReadTimedOut()
{
    std::lock_guard guard(m_lock);
    // Reading the flag also clears it, so one recorded timeout is reported once and does not count
    // against a later read.
    return std::exchange(m_bReadTimedOut, false);
}

// Breaks off a blocking call on the device. It does nothing without a device or for a connection
// type not listed in the switch; for those a timed-out read is flagged but not interrupted.
void CClientCommHandler::StopDevice()
{
    if (!m_pDevice)
        return;
    switch (m_nConnectionType) {
    case KV_CLIENT_TYPE_MODEM:
    case KV_CLIENT_TYPE_SERIAL:
    case KV_CLIENT_TYPE_TCPIP:
    case KV_CLIENT_TYPE_LOCAL:
        m_pDevice->CancelBlocking();
        break;
    default:
        break;
    }
}

// Compares the age of the outstanding read with the limit. The outstanding flag is not cleared
// here, so as long as the read has not ended, each later check past the limit flags and cancels
// again.
void CClientCommHandler::CheckReadHealth()
{
    if (m_bShutSystem)
        return;
    std::lock_guard guard(m_lock);
    // The limit is in seconds and the clock reading in milliseconds, hence the factor 1000. A read
    // exactly as old as the limit already counts as timed out. The flag and the cancel share one
    // lock, so a reader woken by the cancel gets into TakeReadTimedOut only after the flag is set.
    if (m_bReadOutstanding && NowMs(m_clock) - m_tReadStartMs >= kReadTimeoutSeconds * 1000) {
        m_bReadTimedOut = true;
        StopDevice();
    }
}

// ---------------------------------------------------------------------------
// Routing what the client sends

bool CClientCommHandler::RouteToUser(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RouteToUser");
    std::lock_guard guard(m_lock);
    // The lock stays held from this test through the post, so the user pointer cannot be changed
    // in between by code that takes the same lock.
    if (!m_pUser) {
        KVN_LOG(LOG_TRACE, "No user bound. Message dropped. msgid: %d", static_cast<int>(messageId));
        return false;
    }
    return m_pUser->PostAcpMessageToUser(messageId, wParam, lParam);
}

// Takes a message already packed for the user thread. A false result, whether from a missing user
// or a failed post, means that whatever the message points to still belongs to the caller.
bool CClientCommHandler::RouteToUser(const AcpTypedMessage<CUserThread>& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RouteToUser");
    std::lock_guard guard(m_lock);
    if (!m_pUser) {
        KVN_LOG(LOG_TRACE, "No user bound. Message dropped. msgid: %d", static_cast<int>(message.Id()));
        return false;
    }
    return m_pUser->PostAcpMessageToUser(message);
}

// Posts a copied message under its own id and returns whether it was posted. It never releases the
// copy: on false, the unknown id included, RouteExtended does that. The cases look alike, but the
// id is a template argument of AcpPack and so must be a constant at compile time, which rules out
// passing messageId through.
bool CClientCommHandler::RouteBufferToUser(uint32_t messageId, CAcpBuf* copy)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RouteBufferToUser");
    // Each id a client may send of the two classes, with its own post.
    switch (messageId) {
    case ACP_REQUEST_LOGINCLIENT:
        return RouteToUser(AcpPack<CUserThread, ACP_REQUEST_LOGINCLIENT>(copy, 0u));
    case ACP_REQUEST_STARTSCRIPT:
        return RouteToUser(AcpPack<CUserThread, ACP_REQUEST_STARTSCRIPT>(copy, 0u));
    case ACP_REQUEST_FILETRANSFER:
        return RouteToUser(AcpPack<CUserThread, ACP_REQUEST_FILETRANSFER>(copy, 0u));
    case ACP_REQUEST_CONNECTCLIENT:
        return RouteToUser(AcpPack<CUserThread, ACP_REQUEST_CONNECTCLIENT>(copy, 0u));
    case ACP_REQUEST_USEROPERATION:
        return RouteToUser(AcpPack<CUserThread, ACP_REQUEST_USEROPERATION>(copy, 0u));
    case ACP_REQUEST_LOGINWITHNEWPSW:
        return RouteToUser(AcpPack<CUserThread, ACP_REQUEST_LOGINWITHNEWPSW>(copy, 0u));
    case ACP_RESPONSE_KVNPROMPT:
        return RouteToUser(AcpPack<CUserThread, ACP_RESPONSE_KVNPROMPT>(copy, 0u));
    case ACP_RESPONSE_FILETRANSFER:
        return RouteToUser(AcpPack<CUserThread, ACP_RESPONSE_FILETRANSFER>(copy, 0u));
    case ACP_RESPONSE_USEROPERATION:
        return RouteToUser(AcpPack<CUserThread, ACP_RESPONSE_USEROPERATION>(copy, 0u));
    default:
        KVN_LOG(LOG_TRACE, "Unsupported ACP message type encountered.");
        return false;
    }
}

// Posts directly to the session, without the input scheduler and without waiting for room. It
// therefore does not keep its place behind keys that are still queued. An unbound session and a
// failed post both give 0.
int CClientCommHandler::RouteToSession(uint32_t hAcp, const AcpTypedMessage<CToHostThread>& message, bool extended)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RouteToSession");
    std::lock_guard guard(m_lock);
    CEmul* session = BoundEmulOrRefusal(hAcp, extended);
    return session && session->PostAcpMessageToHost(message) ? 1 : 0;
}

// The extended flag only decides whether a miss is logged as a refusal; with false the miss is
// silent. The pointer is good only while the caller keeps holding m_lock, which is why the callers
// lock before they call.
CEmul* CClientCommHandler::BoundEmulOrRefusal(uint32_t hAcp, bool extended)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::BoundEmulOrRefusal");
    CEmul* session = FindBoundEmul(hAcp);
    // The client named a session it has not selected: its user's refusal.
    if (!session && extended)
        KVN_LOG_USER_REFUSAL(m_strClientUserID, "unbound session", LOG_ERROR,
                             "Unable to locate CEmul object associated with Acp handle: %d. User ID: %s",
                             static_cast<int>(hAcp), m_strClientUserID.c_str());
    return session;
}

// Works in three steps: find the session's scheduler under the lock, wait for room without it,
// then lock again and check everything anew before queueing. It returns 1 only if the scheduler
// accepted the message. On 0 any buffer or key array inside the message is still the caller's to
// free.
int CClientCommHandler::QueueInputForSession(uint32_t hAcp, const AcpTypedMessage<CToHostThread>& message,
                                             size_t keys, bool extended)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::QueueInputForSession");
    // A shared pointer, so the scheduler outlives the wait even if the session is unbound
    // meanwhile. The session pointer itself is not carried across the wait.
    std::shared_ptr<CInputScheduler> input;
    {
        std::lock_guard guard(m_lock);
        const CEmul* session = BoundEmulOrRefusal(hAcp, extended);
        if (!session)
            return 0;
        input = session->InputScheduler();
    }
    // Over its bound the connection waits here: nothing more is read from
    // it until its sessions have taken enough of its keys. The wait is left
    // without the handler's lock held.
    input->WakeOnStop(m_pInputBound);
    // The predicate ends the wait early when this handler shuts down or the scheduler stops, so
    // the reader thread does not sit out the full time limit during a logoff or shutdown.
    const CInputBound::Room room = m_pInputBound->WaitForRoom(
        keys, std::chrono::seconds(m_sendLimits.overSeconds),
        [this, &input] { return m_bShutSystem.load() || input->IsStopped(); });
    if (room == CInputBound::Room::Stopped)
        return 0;
    std::lock_guard guard(m_lock);
    // Looked up a second time because the list of bound sessions may have changed while the lock
    // was free. Comparing schedulers below also catches a different session that now answers to
    // the same handle.
    CEmul* session = FindBoundEmul(hAcp);
    // Deselected, logged off or made read-only while it waited: what it had
    // queued was dropped, and so is this.
    if (!session || session->InputScheduler() != input || !m_pUser || m_pUser->IsReadOnly())
        return 0;
    // The message that was waiting is lost together with those queued before it, so its keys are
    // added to the count. If Drop reports 40 and one keystroke was waiting, the line says 41.
    if (room == CInputBound::Room::TimedOut) {
        const size_t dropped = input->Drop(this) + keys;
        KVN_LOG(LOG_WARNING,
                "%zu keys of user %s queued for session %s dropped: the session took none of them for %d seconds",
                dropped, m_strClientUserID.c_str(), session->GetSessionName().c_str(), m_sendLimits.overSeconds);
        return 0;
    }
    return input->Queue(this, message, keys, m_pInputBound) ? 1 : 0;
}

// Drops what this handler has queued, for one session or, with a null pointer, for each bound one.
// Schedulers and names are copied under the lock and the dropping is done after it is released, so
// no scheduler is called with the handler's lock held.
void CClientCommHandler::DropQueuedInput(const char* why, const CEmul* only)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::DropQueuedInput");
    std::vector<std::pair<std::shared_ptr<CInputScheduler>, std::string>> sessions;
    std::string userId;
    {
        std::lock_guard guard(m_lock);
        userId = m_strClientUserID;
        for (const CEmul* session : m_listBoundEmuls)
            if (!only || session == only)
                sessions.emplace_back(session->InputScheduler(), session->GetSessionName());
        // A session named by the caller may already be off the bound list while its scheduler
        // still holds this handler's keys, so it is added by hand. The caller must keep that
        // session alive during the call.
        if (only && sessions.empty())
            sessions.emplace_back(only->InputScheduler(), only->GetSessionName());
    }
    // Sessions that had nothing queued get no log line.
    for (const auto& [input, name] : sessions)
        if (const size_t dropped = input->Drop(this))
            KVN_LOG(LOG_WARNING, "%zu keys of user %s queued for session %s dropped: %s", dropped, userId.c_str(),
                    name.c_str(), why);
}

// Carries a single key, scan code or mouse click through the checks on user, read-only state, key
// mapping and click type, then queues it as one key. Each refusal returns 0.
int CClientCommHandler::RouteInput(uint32_t messageId, uint32_t hAcp, uint32_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RouteInput");
    KVN_LOG(LOG_TRACE, "Received keystroke with hAcp: %d", static_cast<int>(hAcp));
    if (lParam == 0) {
        KVN_LOG(LOG_TRACE, "Zero keystroke 'heartbeat' received.");
        return 0;
    }
    // A local copy, because MapKey takes it by reference and may replace it. The mapped value, not
    // the one received, is checked as a click and queued.
    uint32_t key = lParam;
    {
        std::lock_guard guard(m_lock);
        if (!m_pUser) {
            KVN_LOG(LOG_TRACE, "No user bound. Keystroke dropped.");
            return 0;
        }
        if (m_pUser->IsReadOnly()) {
            KVN_LOG_USER_REFUSAL(m_strClientUserID, "read-only key", LOG_ERROR,
                                 "Keystroke received from ReadOnly userID: %s", m_strClientUserID.c_str());
            return 0;
        }
        if (!MapKey(static_cast<int>(hAcp & 0xFFFF), key))
            return 0;
        // A click the session would refuse is refused here, where its user
        // is known.
        if (messageId == ACP_INPUT_MOUSECLICK) {
            const CEmul* session = FindBoundEmul(hAcp);
            // A session that is not bound passes this test on purpose: QueueInputForSession looks
            // it up again and drops the input there, without a log line since extended is false.
            if (session && !session->TakesMouseClick(static_cast<int>(key))) {
                // The type logged is the top byte of the key value: 0x02000510 is logged as 2.
                KVN_LOG_USER_REFUSAL(m_strClientUserID, "mouse click", LOG_ERROR,
                                     "Invalid MouseClick type: %x. User ID: %s", (key >> 24) & 0xFF,
                                     m_strClientUserID.c_str());
                return 0;
            }
        }
    }
    // The lock's scope must end before this point. QueueInputForSession may wait for room, and a
    // lock still held by this caller would stay held for the whole wait.
    switch (messageId) {
    case ACP_INPUT_KEYSTROKE:
        return QueueInputForSession(hAcp, AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(hAcp, key), 1, false);
    case ACP_INPUT_SCANCODE:
        return QueueInputForSession(hAcp, AcpPack<CToHostThread, ACP_INPUT_SCANCODE>(hAcp, key), 1, false);
    case ACP_INPUT_MOUSECLICK:
        return QueueInputForSession(hAcp, AcpPack<CToHostThread, ACP_INPUT_MOUSECLICK>(hAcp, key), 1, false);
    default:
        KVN_LOG(LOG_TRACE, "Unsupported ACP message type encountered.");
        return 0;
    }
}

// Checks, decodes and queues a run of key codes as one message that counts for as many keys as it
// holds. The array is owned here until the session accepts it.
int CClientCommHandler::RouteInputString(const AcpHeader& header, std::span<const uint8_t> body)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RouteInputString");
    bool refused;
    {
        std::lock_guard guard(m_lock);
        // No bound user and a read-only user are refused alike. The result is kept in a flag so
        // that the logging happens after the lock is released.
        refused = !m_pUser || m_pUser->IsReadOnly();
    }
    if (refused) {
        const std::string userId = GetClientUserID();
        KVN_LOG_USER_REFUSAL(userId, "read-only key", LOG_ERROR, "Keystroke received from ReadOnly userID: %s",
                             userId.c_str());
        return 0;
    }
    // The count is the header's lParam, the body that many 16-bit key codes.
    const uint32_t count = header.lparam;
    // Dividing the body size, rather than doubling the count, keeps a huge count from overflowing
    // the comparison. A body of 7 bytes holds 3 whole codes, so a count of 4 is refused while 3 is
    // accepted and the odd byte is ignored. This check must precede the allocation and the read
    // loop, which both rely on the count.
    if (count == 0 || count > kAcpInputStringMaxKeys || count > body.size() / 2) {
        // The flag belongs to the handler and is not reset here, so later malformed key strings on
        // the same connection are dropped silently.
        if (!std::exchange(m_bBadKeyStringLogged, true))
            KVN_LOG(LOG_ERROR, "Key string refused: %u key codes in %u bytes (1 to %u codes of 2 bytes). User ID: %s",
                    count, static_cast<unsigned>(body.size()), kAcpInputStringMaxKeys, GetClientUserID().c_str());
        return 0;
    }
    auto keys = std::make_unique<int[]>(count);
    kvn::ByteReader in(body);
    for (uint32_t i = 0; i < count; ++i)
        keys[i] = in.u16le();
    KVN_LOG(LOG_TRACE, "hAcp: %d", static_cast<int>(header.hAcp));
    // The message carries only a raw pointer to the array. If queueing fails, the unique_ptr still
    // owns the array and frees it on return.
    if (!QueueInputForSession(header.hAcp, AcpPack<CToHostThread, ACP_INPUT_STRING>(count, keys.get()), count, true))
        return 0;
    keys.release(); // the session's now
    return 1;
}

// Takes over the caller's reference to the copy. Once posted, the copy belongs to the receiver;
// each path that reaches the end without a post releases it there. New cases should therefore
// leave the switch with break rather than return.
int CClientCommHandler::RouteExtended(uint32_t messageId, CAcpBuf* copy)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RouteExtended");
    const uint32_t hAcp = copy->hAcp;
    bool posted = false;
    switch (CAcpBuf::GetMessageClass(messageId)) {
    case 0x2400:
    case 0x2600:
        // True means the handler has taken charge of the message, the copy included, as this
        // return skips the release below. It runs before the test for a missing session, so it
        // sees those requests too.
        if (HandleExtendedMessageFromClient(messageId, copy))
            return 1;
        if ((hAcp & 0xFFFF) == KV_HSESSION_NOROUTE) {
            KVN_LOG(LOG_TRACE, "Request for no session dropped. msgid: %d", static_cast<int>(messageId));
            break;
        }
        posted = RouteBufferToUser(messageId, copy);
        break;
    case 0x2800:
        // Each id gets the post its contract gives; a client sends only this
        // one of the class.
        if (messageId != ACP_MESSAGE_TELNETOPERATION) {
            KVN_LOG(LOG_TRACE, "Unsupported ACP message type encountered.");
            break;
        }
        KVN_LOG(LOG_TRACE, "hAcp: %d", static_cast<int>(hAcp));
        // Asked before queueing, so a refused operation neither waits for room nor takes a place
        // among the keys. The break leads to the release of the copy.
        if (RefuseTelnetOperation(*copy))
            break;
        // In line with the user's keys, and counted as one.
        posted = QueueInputForSession(hAcp, AcpPack<CToHostThread, ACP_MESSAGE_TELNETOPERATION>(copy, UserHandle()),
                                      1, true) != 0;
        break;
    default:
        KVN_LOG(LOG_TRACE, "Unsupported ACP message type encountered.");
        break;
    }
    if (!posted) {
        copy->Release();
        return 0;
    }
    return 1;
}

// True means the operation ends here, already logged and, for a connect elsewhere, answered. False
// lets the caller queue it. The message is only read: the caller keeps it and must release it in
// either case.
bool CClientCommHandler::RefuseTelnetOperation(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::RefuseTelnetOperation");
    // The cast relies on the caller having checked the message id.
    const auto& operation = static_cast<const CAcpTelnetOperation&>(message);
    std::string userId;
    std::string sessionName;
    bool elsewhere = false;
    {
        std::lock_guard guard(m_lock);
        if (!m_pUser) {
            KVN_LOG(LOG_TRACE, "No user bound. Telnet operation dropped.");
            return true;
        }
        userId = m_strClientUserID;
        if (m_pUser->IsReadOnly()) {
            // A read-only user may look at a session, not change where it
            // is connected: the same refusal as its keys.
            KVN_LOG_USER_REFUSAL(userId, "read-only key", LOG_ERROR, "Keystroke received from ReadOnly userID: %s",
                                 userId.c_str());
            return true;
        }
        // One for a session not selected is refused as such on its way.
        const CEmul* session = FindBoundEmul(message.hAcp);
        // False does not accept the operation. It leaves the refusal to QueueInputForSession,
        // which finds no session either and logs that.
        if (!session)
            return false;
        // What no session takes is the user's refusal here: a message cut
        // short, an operation a client may not ask for.
        const uint32_t code = operation.GetOperation();
        if (!operation.IsComplete() ||
            (code != KV_TELNET_CONNECT && code != KV_TELNET_DISCONNECT && code != KV_TELNET_ECHO)) {
            KVN_LOG_USER_REFUSAL(userId, "malformed telnet operation", LOG_ERROR,
                                 "Telnet operation of userID %s refused: %s. hAcp: %d", userId.c_str(),
                                 operation.IsComplete() ? "no such operation" : "its message is cut short",
                                 static_cast<int>(message.hAcp));
            return true;
        }
        // Only a connect naming a host can lead elsewhere; an empty name is
        // the session's to answer.
        if (m_pUser->HasConfigAuthority() || code != KV_TELNET_CONNECT || operation.GetHostName().empty())
            return false;
        // The name is cut to the same length here as for the log line and the answer, so all three
        // speak of the same host. Only the result and the session's name leave the locked block,
        // since the session pointer may not be used after it.
        elsewhere = !session->IsConfiguredHost(operation.GetHostName().substr(0, kTelnetHostNameMax),
                                               operation.GetPort());
        sessionName = session->GetSessionName();
    }
    if (!elsewhere)
        return false;
    const std::string host = operation.GetHostName().substr(0, kTelnetHostNameMax);
    // A port outside 1 to 65535 is shown as the default one: 0 and 70000 both become
    // kTelnetDefaultPort, 65535 stays. This affects the log line and the answer only; the
    // comparison above used the port as received.
    const uint32_t port = operation.GetPort() > 0 && operation.GetPort() < 65536 ? operation.GetPort() : kTelnetDefaultPort;
    KVN_LOG_USER_REFUSAL(userId, "telnet connect elsewhere", LOG_WARNING,
                         "Telnet connect of session %s to %s port %u refused (result 5): userID %s may not connect "
                         "a session to another host or port than its configured ones",
                         kvn::EscapeForLog(sessionName).c_str(), kvn::EscapeForLog(host).c_str(), port,
                         userId.c_str());
    // The other operators' view of the session has not changed: only the
    // one who asked is told. A refusal is no system error: the first value,
    // a failed connect's system error number, is 0.
    CAcpTelnetOperation* answer = CAcpTelnetOperation::Create(
        message.hAcp & 0xFFFF, KV_TELNET_CONNECTFAILED, host, operation.GetLUName(), port, 0,
        operation.GetSecondValue(), kTelnetNotifyClient, operation.GetFlag() ? 1 : 0);
    // Create may return null, in which case the client gets no answer but the operation is still
    // refused. If the answer cannot be posted, it is still owned here and has to be released.
    if (answer && !PostExtendedMessageToHandler(ACP_MESSAGE_TELNETOPERATION, answer))
        answer->Release();
    return true;
}

// Gives 0 when no user is bound, which can happen if the user goes between the refusal check and
// the packing of the message.
uint32_t CClientCommHandler::UserHandle()
{
    std::lock_guard guard(m_lock);
    return m_pUser ? m_pUser->GetUserHandle() : 0;
}

// Entry point for one whole message read from the client. The checks run from cheap and general to
// specific: size, upgrade, shutdown, header, permitted id, logon length. Only then is the message
// routed, and a pooled copy is made only for kinds that carry a body. It returns 1 if the message
// was handed on and 0 if it was dropped.
int CClientCommHandler::PostMessageFromClient(std::vector<uint8_t>& image)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::PostMessageFromClient");
    // Both the upgrade and the header reads below depend on a full header being present.
    if (image.size() < CAcpBuf::kHeaderSize)
        return 0;
    // The upgrade may rewrite the image in place, so no header is read before it and the one used
    // for routing is read from the result.
    if (!UpgradeMessageFromClient(image)) {
        kvn::ByteReader in(image);
        const AcpHeader hdr = AcpHeader::Read(in);
        KVN_LOG(LOG_TRACE, "Non-upgradable message received from client. msgid: %d cbLength: %d",
                static_cast<int>(hdr.msgid), static_cast<int>(hdr.cbLength));
        return 0;
    }
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    if (m_bShutSystem || IsServerStopping()) {
        KVN_LOG(LOG_TRACE, "ClientCommHandler or Server shutting down. Message not processed: %s", NameOf(hdr.msgid));
        return 0;
    }
    // The length in the header must match the bytes received exactly. A 40-byte image that claims
    // 36 or 44 is dropped, so later code can use either figure for the size.
    if (hdr.msgid < AcpHeader::kFirstId || hdr.msgid > AcpHeader::kLastId || hdr.cbLength != image.size()) {
        KVN_LOG(LOG_TRACE, "Corrupted message detected from client.");
        return 0;
    }
    if (!IsAcpClientId(hdr.msgid)) {
        // Before the logon within the source's budget, after it within the
        // user's.
        const std::string userId = GetClientUserID();
        KVN_LOG_USER_REFUSAL(userId, "message a client may not send", LOG_ERROR,
                             "Message a client may not send dropped. msgid: 0x%x User ID: %s", hdr.msgid,
                             userId.c_str());
        return 0;
    }

    if (RefuseOverlongLogon(hdr, image))
        return 0;
    const uint32_t messageClass = CAcpBuf::GetMessageClass(hdr.msgid);
    // Key strings leave before the pooled copy is made: their codes are decoded straight from the
    // image into an array of their own.
    if (hdr.msgid == ACP_INPUT_STRING)
        return RouteInputString(hdr, std::span<const uint8_t>(image).subspan(CAcpBuf::kHeaderSize));
    // A numeric comparison: classes from this value upwards are handled as messages with a body
    // and are copied, while lower ones are served below from the header fields alone.
    if (messageClass >= ACP_INPUT_STRING) {
        // A message shorter than its kind's fixed part (a prompt's answer
        // without its reply word, ...) reaches nobody: its sender's line.
        if (const AcpMessageClass* cls = FindAcpMessageClass(hdr.msgid); cls && hdr.cbLength < cls->fixedPart) {
            const std::string userId = GetClientUserID();
            KVN_LOG_USER_REFUSAL(userId, "malformed message", LOG_ERROR,
                                 "Message shorter than its fixed part dropped. msgid: 0x%x cbLength: %u fixed: %u "
                                 "User ID: %s",
                                 hdr.msgid, hdr.cbLength, cls->fixedPart, userId.c_str());
            return 0;
        }
        CAcpBuf* copy = CAcpBuf::CreateFromImage(m_pFromClientQueueSet.get(), image, 1, CAcp::kAcpVersion);
        // A null result means no copy exists, so there is nothing to release on this path.
        if (!copy) {
            // Told once per connection: a flood would write it for each.
            if (!std::exchange(m_bPoolDropLogged, true)) {
                const std::string userId = GetClientUserID();
                KVN_LOG(LOG_ERROR, "Message from %s (user id %s) dropped: no room for its %u bytes. msgid: 0x%x",
                        GetClientLocation().c_str(), userId.empty() ? "none" : userId.c_str(),
                        static_cast<unsigned>(image.size()), hdr.msgid);
            }
            KVN_LOG(LOG_TRACE, "ACP Queue element allocation failed.");
            return 0;
        }
        // The copy's reference passes to RouteExtended, which posts or releases it. It must not be
        // touched after this call.
        return RouteExtended(hdr.msgid, copy);
    }

    // These messages are complete in their header: only the id, hAcp and lparam are passed on, so
    // the image can be reused as soon as this returns.
    switch (messageClass) {
    case ACP_INPUT_KEYSTROKE:
        return RouteInput(hdr.msgid, hdr.hAcp, hdr.lparam);
    case ACP_REQUEST_SELECTSESSION:
        // Singled out because it shares its class with ids that go to the user. The same holds for
        // ACP_MESSAGE_DUMPBUFFER below, which goes to the session instead.
        if (hdr.msgid == ACP_REQUEST_DIALBACKCLIENT)
            return HandleDialBackRequest(hdr.hAcp);
        return RouteToUser(hdr.msgid, hdr.hAcp, hdr.lparam) ? 1 : 0;
    case ACP_MESSAGE_CONNECTREADY:
        if (hdr.msgid == ACP_MESSAGE_DUMPBUFFER)
            return RouteToSession(hdr.hAcp, AcpPack<CToHostThread, ACP_MESSAGE_DUMPBUFFER>(hdr.hAcp, hdr.lparam), false);
        return RouteToUser(hdr.msgid, hdr.hAcp, hdr.lparam) ? 1 : 0;
    default:
        KVN_LOG(LOG_TRACE, "Unsupported ACP message type encountered.");
        return 0;
    }
}

int CClientCommHandler::HandleDialBackRequest(uint32_t)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::HandleDialBackRequest");
    // Only modem connections dial back (their transport handles it).
    KVN_LOG(LOG_TRACE, "Dial-back request on a connection that cannot dial back dropped.");
    return 0;
}

bool CClientCommHandler::HandleImmediateMessageFromClient(uint32_t, uintptr_t, intptr_t)
{
    return false;
}

// Looks into a connect request for the compression each side announced and sets both directions
// before the request reaches the user.
bool CClientCommHandler::HandleExtendedMessageFromClient(uint32_t messageId, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::HandleExtendedMessageFromClient");
    if (messageId != ACP_REQUEST_CONNECTCLIENT || !message)
        return false;
    const uint32_t flags = static_cast<const CAcpConnectRequest*>(message)->GetConnectionFlags();
    KVN_LOG(LOG_TRACE, "dwConnectionFlags: 0x%x", flags);
    // The two flags are independent, so compression may be on in one direction and off in the
    // other. A flag that is absent switches its direction off, even if an earlier request had
    // switched it on.
    const bool compress = (flags & ACP_CONNECT_SERVER_COMPRESSES) != 0;
    const bool decompress = (flags & ACP_CONNECT_CLIENT_COMPRESSES) != 0;
    SetCompressionState(compress);
    KVN_LOG(LOG_TRACE, compress ? "Server will compress messages to client"
                                : "Server will not compress messages to client");
    SetDecompressionState(decompress);
    KVN_LOG(LOG_TRACE, decompress ? "Client will compress messages to server"
                                  : "Client will not compress messages to server");
    // False although the flags were used: the request still has to go on to the user, and true
    // would make RouteExtended stop without posting or releasing it.
    return false;
}

// Finds a session by the low 16 bits of the handle: 0x00030007 and 0x00000007 both name session 7.
// Callers that go on to use the pointer already hold m_lock, and it is taken again here, so m_lock
// has to be a recursive mutex. Null means the session is not among those bound to this connection.
CEmul* CClientCommHandler::FindBoundEmul(uint32_t hAcp)
{
    std::lock_guard guard(m_lock);
    const int hSession = static_cast<int>(hAcp & 0xFFFF);
    for (CEmul* session : m_listBoundEmuls)
        if (session->m_nSessionHandle == hSession)
            return session;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Sending to the client

bool CClientCommHandler::WriteToDevice(const uint8_t* bytes, size_t count, const char* failureLine)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::WriteToDevice");
    // Reported as a plain failure with no log line, since there is no device error to show.
    if (!m_pDevice)
        return false;
    // Counts across partial writes: for 1000 bytes, a write of 600 is followed by one that starts
    // at offset 600 and asks for 400.
    size_t sent = 0;
    while (sent < count) {
        // Each write returns once some bytes went: a write that takes too
        // long has made no progress (CheckSendHealth).
        m_tWriteStartMs.store(NowMs(m_clock));
        const size_t n = m_pDevice->Write(bytes + sent, count - sent);
        // Cleared straight after the write, whatever its result, so time spent between writes is
        // not taken for a stuck one.
        m_tWriteStartMs.store(kNoWrite);
        if (n == 0) {
            // Nothing written with this error is not a failure: the same bytes are tried again,
            // and the next pass stamps a new start time.
            if (m_pDevice->m_nLastError == KV_DEVICE_NO_DATA)
                continue;
            // failureLine is used as the format string, so it must hold exactly one %d, for the
            // error number. After a failure part of the message may already have gone out.
            KVN_LOG(LOG_TRACE, failureLine, m_pDevice->m_nLastError.load());
            return false;
        }
        sent += n;
    }
    return true;
}

// Frames the message, compressed if that was agreed, and writes it in full. The message is not
// released here, so on either result it remains the caller's concern.
bool CClientCommHandler::PostExtendedMessageToClientExe(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::PostExtendedMessageToClientExe");
    const std::span<const uint8_t> out = m_wire.FrameExtended(message, GetCompressionState());
    if (out.empty())
        return false;
    const bool sent = WriteToDevice(out.data(), out.size(), "DeviceWrite failure. LastError: %d");
    // The wire is told of failures as well as successes. The call comes after the write because
    // the span only refers to the framed bytes and does not own them.
    m_wire.ExtendedWritten(sent);
    return sent;
}

// The counterpart for messages without a body. No compression state is passed to the framing here,
// unlike for extended messages.
bool CClientCommHandler::PostImmediateMessageToClientExe(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::PostImmediateMessageToClientExe");
    const std::span<const uint8_t> out = m_wire.FrameImmediate(messageId, wParam, lParam);
    if (out.empty())
        return false;
    const bool sent = m_pDevice && WriteToDevice(out.data(), out.size(), "DeviceWrite failure. errno: %d");
    m_wire.ImmediateWritten(sent);
    return sent;
}

bool CClientCommHandler::UpgradeMessageFromClient(std::vector<uint8_t>& image)
{
    // The location goes in as a function, so its text is built only if the upgrade asks for it.
    return m_wire.Upgrade(image, m_nConnectionType, [this] { return GetClientLocation(); });
}

bool CClientCommHandler::DowngradeExtendedMessageToClient(const CAcpBuf& message, std::vector<uint8_t>& area)
{
    return m_wire.DowngradeExtended(message, area);
}

bool CClientCommHandler::DowngradeImmediateMessageToClient(uint32_t& messageId, uintptr_t& wParam, uintptr_t& lParam)
{
    return m_wire.DowngradeImmediate(messageId, wParam, lParam);
}

// Writes the user's read-only state into a select-session response before it goes to the client.
// False means only that no user is bound; a null message or one with another id is left unchanged
// and still gives true.
bool CClientCommHandler::AddReadOnlyStatus(CAcpBuf* sessionContext)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::AddReadOnlyStatus");
    std::lock_guard guard(m_lock);
    if (!m_pUser) {
        KVN_LOG(LOG_ERROR, "ClientCommHandler not bound to User. ReadOnly status not available");
        return false;
    }
    if (sessionContext && sessionContext->msgid == ACP_RESPONSE_SELECTSESSION)
        static_cast<CAcpSessionContext*>(sessionContext)->SetReadOnly(m_pUser->IsReadOnly());
    return true;
}

bool CClientCommHandler::CarriesOwnedText(uint32_t messageId)
{
    return messageId == ACP_TOTELNETCLI_SENDSTRING || messageId == ACP_TOTELNETCLI_SENDMESSAGEPOPUP;
}

bool CClientCommHandler::HandleTelnetMessage(uint32_t messageId, uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::HandleTelnetMessage");
    // Only the telnet front end posts these.
    KVN_LOG(LOG_TRACE, "Received msgid: %d", static_cast<int>(messageId));
    return false;
}

// The text is taken by value as a unique_ptr, so it is freed on return although nothing here uses
// it. The caller no longer owns it, even though the result is false.
bool CClientCommHandler::HandleTelnetText(uint32_t messageId, std::unique_ptr<std::string>)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientCommHandler::HandleTelnetText");
    KVN_LOG(LOG_TRACE, "Received msgid: %d", static_cast<int>(messageId));
    return false;
}
