/*
 * Carries a client connection from its start on the loop to an accepted logon in short
 * non-blocking steps, driven by the poller's readiness events and timers. Incoming bytes gather in
 * m_in and become ACP messages through m_wire, or go raw to a machine when one is configured;
 * replies drain from m_out. Other threads post tasks to the mailbox, and each task looks the
 * connection up by id on the loop, so a late one finds nothing and does nothing. An accepted logon
 * leaves through HandOver once m_out is empty; other endings go through Close, and both set
 * m_closed.
 */
#include "svrcom/prelogon/prelogon_connection.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_client_ids.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "log/log_context.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/bytes.h"
#include "server/server_messages.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/prelogon/prelogon_loop.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// The mailbox

bool CPreLogonMailbox::Post(Task task)
{
    std::lock_guard guard(m_lock);
    // m_poller is set between Open and Close only, so a task posted outside that span is refused
    // and the caller keeps whatever it meant to pass on.
    if (!m_poller)
        return false;
    m_tasks.push_back(std::move(task));
    // Woken under the lock, so Close cannot clear the poller between the test above and this call.
    m_poller->Wake();
    return true;
}

// Gives the loop only to a caller already on the loop's thread, which may then act on a connection
// directly; any other caller gets null and has to post. After Close it is null for the loop's
// thread too.
CPreLogonLoop* CPreLogonMailbox::LoopOnItsThread() const
{
    std::lock_guard guard(m_lock);
    return m_loopThread == std::this_thread::get_id() ? m_loop : nullptr;
}

void CPreLogonMailbox::Open(CPreLogonLoop& loop, kvn::Poller& poller)
{
    std::lock_guard guard(m_lock);
    m_loop = &loop;
    m_poller = &poller;
}

void CPreLogonMailbox::SetLoopThread(std::thread::id id)
{
    std::lock_guard guard(m_lock);
    m_loopThread = id;
}

void CPreLogonMailbox::Close()
{
    // Declared outside the locked block so that the dropped tasks are destroyed after the lock is
    // released: destroying a task can release the message it holds, and that should not run under
    // m_lock.
    std::vector<Task> dropped;
    {
        std::lock_guard guard(m_lock);
        m_loop = nullptr;
        m_poller = nullptr;
        dropped.swap(m_tasks);
    }
}

std::vector<CPreLogonMailbox::Task> CPreLogonMailbox::Take()
{
    std::lock_guard guard(m_lock);
    // The whole batch is swapped out under the lock and run by the caller without it, so a running
    // task may itself post; what it posts lands in the next batch.
    return std::exchange(m_tasks, {});
}

// ---------------------------------------------------------------------------
// The client as the service sees it

CPreLogonClientState::CPreLogonClientState(std::shared_ptr<CPreLogonMailbox> mailbox, uint64_t connectionId)
    : m_facade(mailbox, connectionId)
{
    id = connectionId;
    // The callbacks hold the mailbox and the id, not the connection, so they may be called after
    // the connection is gone.
    wake = [mailbox, connectionId] {
        mailbox->Post([connectionId](CPreLogonLoop& loop) {
            if (CPreLogonConnection* connection = loop.Find(connectionId))
                connection->Wake();
        });
    };
    // The outcome goes through the mailbox even when done is called on the loop's own thread.
    // Outcome therefore does not run inside BeginLogon or Advance, and m_try is already stored
    // when it arrives.
    done = [mailbox, connectionId](PreLogonOutcome outcome) {
        // A task is copied: the outcome travels shared.
        auto shared = std::make_shared<PreLogonOutcome>(std::move(outcome));
        mailbox->Post([connectionId, shared](CPreLogonLoop& loop) {
            if (CPreLogonConnection* connection = loop.Find(connectionId))
                connection->Outcome(std::move(*shared));
        });
    };
}

// True means the message was taken over, false that it is still the caller's to release. On the
// loop's thread it is written at once, in order with the connection's other output; from another
// thread it travels as a task.
bool CPreLogonClientState::FacadeHandler::PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message)
{
    if (!message)
        return false;
    if (CPreLogonLoop* loop = m_mailbox->LoopOnItsThread()) {
        CPreLogonConnection* connection = loop->Find(m_id);
        if (!connection)
            return false;
        connection->WriteExtended(messageId, message);
        return true;
    }
    // Released where it is dropped, whichever thread that is.
    struct Owned {
        CAcpBuf* message = nullptr;
        ~Owned()
        {
            if (message)
                message->Release();
        }
    };
    // Shared because a task must be copyable. The message is released with the last copy if the
    // task is dropped by Close or finds no connection; a task that does find one takes the message
    // out first.
    auto held = std::make_shared<Owned>();
    held->message = message;
    const uint64_t id = m_id;
    const bool posted = m_mailbox->Post([id, messageId, held](CPreLogonLoop& loop) {
        if (CPreLogonConnection* connection = loop.Find(id))
            connection->WriteExtended(messageId, std::exchange(held->message, nullptr));
    });
    // Not posted: the message stays the caller's.
    if (!posted)
        held->message = nullptr;
    return posted;
}

// Carries plain values, so there is nothing to own. Both parameters are cut to their low 32 bits
// before they are written. From another thread, true says only that the task was posted, not that
// the connection still existed.
bool CPreLogonClientState::FacadeHandler::PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam,
                                                                         uintptr_t lParam)
{
    const uint64_t id = m_id;
    const auto hAcp = static_cast<uint32_t>(wParam);
    const auto value = static_cast<uint32_t>(lParam);
    if (CPreLogonLoop* loop = m_mailbox->LoopOnItsThread()) {
        CPreLogonConnection* connection = loop->Find(id);
        if (connection)
            connection->WriteImmediate(messageId, hAcp, value);
        return connection != nullptr;
    }
    return m_mailbox->Post([id, messageId, hAcp, value](CPreLogonLoop& loop) {
        if (CPreLogonConnection* connection = loop.Find(id))
            connection->WriteImmediate(messageId, hAcp, value);
    });
}

// ---------------------------------------------------------------------------
// The connection

namespace {

// A device that is not a CDeviceTcpip is taken to be a CDeviceIpc without a check, here and in the
// two helpers below; no other kind may be given to a connection.
DeviceIoResult TryRead(CDevice& device, void* buffer, size_t count)
{
    if (auto* tcp = dynamic_cast<CDeviceTcpip*>(&device))
        return tcp->TryRead(buffer, count);
    return static_cast<CDeviceIpc&>(device).TryRead(buffer, count);
}

DeviceIoResult TryWrite(CDevice& device, const void* buffer, size_t count)
{
    if (auto* tcp = dynamic_cast<CDeviceTcpip*>(&device))
        return tcp->TryWrite(buffer, count);
    return static_cast<CDeviceIpc&>(device).TryWrite(buffer, count);
}

bool SetNonBlocking(CDevice& device, bool on)
{
    if (auto* tcp = dynamic_cast<CDeviceTcpip*>(&device))
        return tcp->SetNonBlocking(on);
    return static_cast<CDeviceIpc&>(device).SetNonBlocking(on);
}

// A turn reads at most this much: one connection never holds the loop long.
constexpr size_t kReadChunk = 16384;

// Rounds up, so that a small remainder does not show as 0 KB in a log line: 1 byte gives 1, 1024
// give 1, 1025 give 2.
size_t Kb(size_t bytes)
{
    return (bytes + 1023) / 1024;
}

} // namespace

// Gives the descriptor to watch, or -1 for a device of another kind.
int PollFdOf(const CDevice& device)
{
    if (const auto* tcp = dynamic_cast<const CDeviceTcpip*>(&device))
        return tcp->GetFd();
    if (const auto* pipe = dynamic_cast<const CDeviceIpc*>(&device))
        return pipe->GetFd();
    return -1;
}

CPreLogonConnection::CPreLogonConnection(CPreLogonLoop& loop, uint64_t id, std::unique_ptr<CDevice> device,
                                         std::unique_ptr<CLogonWaitGate::Place> place,
                                         std::shared_ptr<CPreLogonClientState> client)
    : m_loop(loop), m_id(id), m_device(std::move(device)), m_place(std::move(place)), m_client(std::move(client))
{
    m_fd = PollFdOf(*m_device);
    // With a machine configured, the bytes are not in the ACP format and no connect request will
    // bring a version, so the wire takes the client's version here.
    if (m_loop.Config().machine) {
        m_machine = m_loop.Config().machine(*this);
        m_wire.SetVersion(static_cast<int>(m_client->version));
    }
}

CPreLogonConnection::~CPreLogonConnection()
{
    // An object destroyed while still open counts as ended by the server, not by the client. After
    // an earlier Close or a hand-over this does nothing, because m_closed is set.
    Close(true);
}

// Returns false when the device cannot be made non-blocking or the poller does not take it;
// nothing has been armed or sent by then.
bool CPreLogonConnection::Start(bool compressionProposed, int logonTimeoutSeconds)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::Start");
    if (!SetNonBlocking(*m_device, true) || m_loop.Poller().Add(m_fd, kvn::kPollReadable, m_id) != 0)
        return false;
    // Mirrors what the poller was told, so that UpdateInterest calls Modify only on a change.
    m_interest = kvn::kPollReadable;
    if (m_place) {
        const std::weak_ptr<CPreLogonMailbox> mailbox = m_loop.Mailbox();
        const uint64_t id = m_id;
        // The gate may call this from another thread, so it touches no member of the connection:
        // it has a weak mailbox, the id and the shared flag. The exchange lets one caller win, and
        // none once Close or an accepted logon has cleared the flag. True means the closing was
        // posted, not that it has happened.
        m_place->SetClose([mailbox, id, closable = m_closable] {
            const std::shared_ptr<CPreLogonMailbox> box = mailbox.lock();
            if (!box || !closable->exchange(false))
                return false; // handed over or ending meanwhile
            return box->Post([id](CPreLogonLoop& loop) {
                if (CPreLogonConnection* connection = loop.Find(id))
                    connection->CloseToMakeRoom();
            });
        });
    }
    // The logon time-out runs from admission, before the client has seen
    // anything of the server.
    m_logonTimeoutSeconds = logonTimeoutSeconds;
    // Zero or less means no logon time-out.
    if (logonTimeoutSeconds > 0)
        Arm(LogonTimer, m_loop.Poller().GetClock().now() + std::chrono::seconds(logonTimeoutSeconds));
    // A machine opens the conversation itself; CONNECTREADY is for ACP clients only.
    if (m_machine) {
        m_machine->Start();
        return true;
    }
    m_compressionProposed = compressionProposed;
    if (compressionProposed)
        KVN_LOG(LOG_TRACE, "SVRTOCLI compression proposed in CONNECTREADY message");
    else
        KVN_LOG(LOG_TRACE, "SVRTOCLI compression disabled");
    const std::span<const uint8_t> ready = m_wire.FrameConnectReady(compressionProposed);
    Queue(std::vector<uint8_t>(ready.begin(), ready.end()));
    return true;
}

// Ends the connection; a second call does nothing. Many callers test m_closed after a call that
// may have closed the connection, so the object has to stay alive until they return, even though
// the loop is told it is gone here.
void CPreLogonConnection::Close(bool stopping)
{
    if (m_closed)
        return;
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::Close");
    // Set before anything else, so that whatever the steps below call back into finds the
    // connection closed and neither writes nor closes again.
    m_closed = true;
    m_closable->store(false);
    m_client->gone.store(true);
    for (const Timer timer : {LogonTimer, ReadTimer, HeldTimer, TryTimer, PauseTimer})
        Cancel(timer);
    // Taken out of m_try before it is told to leave, so an outcome arriving afterwards finds no
    // try waiting and is ignored.
    if (m_try)
        std::exchange(m_try, nullptr)->Leave();
    m_held.reset();
    m_accepted.reset();
    if (m_device) {
        // Removed from the poller while the descriptor is still open; once closed, its number
        // could already belong to another connection.
        if (m_fd >= 0)
            m_loop.Poller().Remove(m_fd);
        m_device->Close();
    }
    if (m_place) {
        // The server's stop is no stranger's churn; any other end before
        // the logon's answer is.
        if (stopping)
            m_place->LogonAnswered();
        else
            m_place->Ending();
        m_place.reset();
    }
    m_loop.Gone(m_id);
}

void CPreLogonConnection::CloseToMakeRoom()
{
    // Reached as a posted task, so the log scope is set here for the lines below to count as this
    // connection's.
    kvn::LogConnectionScope scope(m_client->logConnection);
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::CloseToMakeRoom");
    // Posted before its logon was accepted: it is no longer the gate's.
    if (m_accepted)
        return;
    KVN_LOG(LOG_STATE, "Connection from %s waiting for logon closed to make room", m_client->location.c_str());
    Close();
}

// Each kind of timer runs at most once per connection: arming again replaces the earlier due time.
// The token carries both the connection's id and the kind, which brings the timer back to
// TimerDue.
void CPreLogonConnection::Arm(Timer timer, kvn::TimePoint due)
{
    Cancel(timer);
    m_timers[timer] = m_loop.Poller().AddTimer(due, CPreLogonLoop::TimerToken(m_id, timer));
}

void CPreLogonConnection::Cancel(Timer timer)
{
    // 0 stands for not armed. The id is cleared as it is cancelled, so cancelling twice has no
    // effect.
    if (m_timers[timer] != 0)
        m_loop.Poller().CancelTimer(std::exchange(m_timers[timer], 0));
}

void CPreLogonConnection::TimerDue(Timer timer)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::TimerDue");
    // The timer has fired and its id is spent; it is cleared first so that a Close or Arm below
    // does not cancel it.
    m_timers[timer] = 0;
    switch (timer) {
    case LogonTimer:
        // After acceptance only the unsent answer keeps the connection here, so the line blames
        // the unread answer and is not limited as a stranger's.
        if (m_accepted)
            KVN_LOG(LOG_WARNING, "Connection from %s closed: the answer to its logon was not read within %d seconds",
                    SourceForLines().c_str(), m_logonTimeoutSeconds);
        else
            KVN_LOG_STRANGER(SourceForLines(), LOG_WARNING, "Connection from %s closed: no logon within %d seconds",
                             SourceForLines().c_str(), m_logonTimeoutSeconds);
        Close();
        break;
    case ReadTimer:
        KVN_LOG(LOG_ERROR, "Client read operation from %s timed out.", m_client->location.c_str());
        Close();
        break;
    case HeldTimer:
        if (m_held) {
            // Moved out and cleared before it is written, because the refusal may close the
            // connection or let a machine begin another logon, and BeginLogon turns a request away
            // while m_held is set.
            PreLogonOutcome held = std::move(*m_held);
            m_held.reset();
            WriteRefusal(held);
        }
        break;
    case TryTimer:
        Wake();
        break;
    case PauseTimer:
        if (m_machine)
            m_machine->PauseDue();
        break;
    default:
        break;
    }
}

void CPreLogonConnection::Ready(uint32_t events)
{
    // Writing goes first, as it may free the output that holds reading back. Flush can also close
    // the connection or hand its device over; both set m_closed, and the read below must then be
    // skipped.
    if ((events & kvn::kPollWritable) != 0)
        Flush();
    // A hang-up or an error is handled by reading: the result of the read says how the connection
    // ended.
    if (!m_closed && (events & (kvn::kPollReadable | kvn::kPollHangUp | kvn::kPollError)) != 0)
        ReadSome();
}

void CPreLogonConnection::ReadSome()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::ReadSome");
    const size_t had = m_in.size();
    // Reads straight into the tail of m_in, then trims it to what arrived: with 100 bytes held and
    // 40 read, the size goes from 100 to 16484 to 140. A read that brings nothing leaves the 100
    // as they were.
    m_in.resize(had + kReadChunk);
    const DeviceIoResult result = TryRead(*m_device, m_in.data() + had, kReadChunk);
    m_in.resize(had + (result.status == DeviceIo::Done ? result.bytes : 0));
    switch (result.status) {
    case DeviceIo::Done:
        break;
    case DeviceIo::WouldBlock:
        return;
    case DeviceIo::Closed:
        KVN_LOG(LOG_TRACE, "Connection from %s closed by the client before its logon", m_client->location.c_str());
        Close();
        return;
    default:
        KVN_LOG(LOG_TRACE, "Read from %s failed before its logon. error: 0x%x", m_client->location.c_str(),
                result.error);
        Close();
        return;
    }
    if (Paused()) {
        // Taken after the outcome (or by the handler after a hand-over);
        // beyond one message's worth nothing more is read meanwhile.
        UpdateInterest();
        return;
    }
    TakeMessages();
}

bool CPreLogonConnection::Paused() const
{
    // A machine reads on while a logon is answered and decides what the
    // bytes mean meanwhile.
    return m_accepted != nullptr || (m_try != nullptr && !m_machine);
}

// Gives the machine everything read so far in one piece. After acceptance the bytes stay in m_in
// instead, and HandOver passes them on as read-ahead.
void CPreLogonConnection::FeedMachine()
{
    if (m_in.empty() || m_accepted)
        return;
    // m_in is emptied before the call, so the machine works on bytes of its own whatever Feed sets
    // off.
    const std::vector<uint8_t> bytes = std::exchange(m_in, {});
    m_machine->Feed(bytes);
    UpdateInterest();
}

void CPreLogonConnection::TakeMessages()
{
    if (m_machine) {
        FeedMachine();
        return;
    }
    // The wire takes up to the end of one message at a time, so what a
    // logon's outcome waits for stays in m_in (read past the request).
    while (!m_closed && !m_try && !m_accepted && !m_in.empty()) {
        std::span<const uint8_t> rest(m_in);
        const AcpWireInput input = m_wire.Take(rest);
        // Take shortens rest to what it did not use, so the difference is what it consumed: of 100
        // bytes with 40 left in rest, the first 60 go.
        m_in.erase(m_in.begin(), m_in.end() - static_cast<std::ptrdiff_t>(rest.size()));
        if (input == AcpWireInput::Refused) {
            Close();
            return;
        }
        if (input == AcpWireInput::More)
            break;
        const std::span<const uint8_t> message = m_wire.Message();
        // A copy, because Upgrade may rewrite the message in place and answering it uses the same
        // wire.
        std::vector<uint8_t> image(message.begin(), message.end());
        TakeMessage(image);
    }
    // Nothing may be armed on a closed connection. Otherwise the read timer is armed anew after
    // each read that leaves a message incomplete, so it measures the silence since the last bytes,
    // not the age of the message.
    if (m_closed)
        return;
    // A message begun must be completed in time; between messages the
    // client may keep silent until the logon time-out.
    if (!m_wire.InMessage() || m_try || m_accepted)
        Cancel(ReadTimer);
    else
        ArmReadTimer();
    UpdateInterest();
}

void CPreLogonConnection::ArmReadTimer()
{
    Arm(ReadTimer, m_loop.Poller().GetClock().now() + m_loop.Config().readTimeout);
}

bool CPreLogonConnection::TakeMessage(std::vector<uint8_t>& image)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::TakeMessage");
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    // Both forms of the connect request are picked out before the test of what a client may send.
    if (hdr.msgid == ACP_REQUEST_CONNECTCLIENT || hdr.msgid == ACP_REQUEST_CONNECTCLIENT_V1) {
        TakeConnectRequest(image);
        return true;
    }
    if (!IsAcpClientId(hdr.msgid)) {
        KVN_LOG_STRANGER(SourceForLines(), LOG_ERROR,
                         "Message a client may not send dropped. msgid: 0x%x User ID: %s", hdr.msgid, "");
        return false;
    }
    if (hdr.msgid == ACP_REQUEST_LOGINCLIENT || hdr.msgid == ACP_REQUEST_LOGINWITHNEWPSW) {
        TakeLogonRequest(hdr, image);
        return true;
    }
    TakeOtherMessage(hdr, image);
    return true;
}

void CPreLogonConnection::TakeConnectRequest(std::vector<uint8_t>& image)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::TakeConnectRequest");
    kvn::ByteReader in(image);
    const AcpHeader hdr = AcpHeader::Read(in);
    // The first connect request decides the version and compression of the
    // connection; compression never switches mid-stream.
    if (m_wire.ConnectRequestSeen()) {
        // Dropped without an answer; the connection goes on with what the first request agreed.
        KVN_LOG(LOG_ERROR, "Connect request repeated on this connection. Message dropped.");
        return;
    }
    // The wire takes the version from the request and marks it seen.
    if (!m_wire.Upgrade(image, m_client->clientType, [this] { return m_client->location; })) {
        KVN_LOG(LOG_TRACE, "Non-upgradable message received from client. msgid: %d cbLength: %d",
                static_cast<int>(hdr.msgid), static_cast<int>(hdr.cbLength));
        return;
    }
    CAcpBuf* request = CAcpBuf::CreateFromImage(nullptr, image, 1, CAcp::kAcpVersion);
    if (!request) {
        KVN_LOG(LOG_TRACE, "Corrupted message detected from client.");
        return;
    }
    const uint32_t flags = static_cast<const CAcpConnectRequest*>(request)->GetConnectionFlags();
    KVN_LOG(LOG_TRACE, "dwConnectionFlags: 0x%x", flags);
    // Set before the service answers, so the answer to the connect request is already framed with
    // the agreed compression. m_decompress is kept for the hand-over.
    m_compress = (flags & ACP_CONNECT_SERVER_COMPRESSES) != 0;
    m_decompress = (flags & ACP_CONNECT_CLIENT_COMPRESSES) != 0;
    KVN_LOG(LOG_TRACE, m_compress ? "Server will compress messages to client"
                                  : "Server will not compress messages to client");
    KVN_LOG(LOG_TRACE, m_decompress ? "Client will compress messages to server"
                                    : "Client will not compress messages to server");
    // The request stays this method's and is released after the call, while the answer passes to
    // WriteExtended, which releases it. Without a service there is no answer, and the connection
    // stays open until the client or the logon time-out ends it.
    const std::shared_ptr<IPreLogonService> service = m_loop.Doors().Service();
    CAcpBuf* answer = service ? service->Connect(*m_client, *request) : nullptr;
    request->Release();
    // The service may have settled on another version; the wire has to know it before the answer
    // is framed. 0 leaves the wire's version alone.
    if (m_client->version != 0)
        m_wire.SetVersion(static_cast<int>(m_client->version));
    if (!answer) {
        KVN_LOG(LOG_ERROR, "No answer to the connect request from %s", m_client->location.c_str());
        return;
    }
    WriteExtended(ACP_RESPONSE_CONNECTCLIENT, answer);
}

// Returns true when the request was refused and must go no further. A text of exactly
// kMaxLogonText passes; one byte more is refused.
bool CPreLogonConnection::RefuseOverlongLogon(const AcpHeader& hdr, const std::vector<uint8_t>& image)
{
    // Only a logon request reaches here.
    const uint32_t longest = LongestLogonText(hdr.msgid, image);
    if (longest <= kMaxLogonText)
        return false;
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::RefuseOverlongLogon");
    KVN_LOG_STRANGER(SourceForLines(), LOG_WARNING,
                     "Logon request from %s with a text of %u bytes refused; the connection ends",
                     SourceForLines().c_str(), longest);
    if (CAcpLoginResponse* response = CAcpLoginResponse::Create(hdr.hAcp, KV_NOTAUTHORIZED, {}, 0, 0))
        WriteExtended(ACP_RESPONSE_LOGINCLIENT, response);
    // Writing the refusal may have closed the connection, which gives the place back and leaves
    // m_place null.
    if (m_place)
        m_place->LogonAnswered();
    // Queue has already tried to send the refusal, perhaps all of it, while this flag was still
    // unset. The Flush that follows closes at once if nothing is left; otherwise a later Flush
    // closes when the last byte has gone.
    m_closeWhenSent = true;
    Flush();
    return true;
}

// Passes one logon to the service. Once an ACP client's logon is refused, or its refusal is being
// held back, further requests are answered as redundant without reaching the service.
void CPreLogonConnection::TakeLogonRequest(const AcpHeader& hdr, std::vector<uint8_t>& image)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::TakeLogonRequest");
    if (RefuseOverlongLogon(hdr, image))
        return;
    if (m_held) {
        KVN_LOG_STRANGER(SourceForLines(), LOG_WARNING, "Login request while another waits for its answer. hUser: %d",
                         0);
        // The waiting answer keeps its place: this refusal tests no password.
        RefuseRedundantLogon(hdr.hAcp);
        return;
    }
    if (m_answered) {
        RefuseRedundantLogon(hdr.hAcp);
        return;
    }
    BeginLogon(hdr.msgid, CAcpBuf::CreateFromImage(nullptr, image, 1, CAcp::kAcpVersion));
}

// Takes over the request: it is released on each early return, or passed on to the service. A
// missing request or service ends the connection, since nobody could answer the logon.
void CPreLogonConnection::BeginLogon(uint32_t messageId, CAcpBuf* request)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::BeginLogon");
    if (m_try || m_held) {
        // A machine's second logon while one is answered: the first keeps
        // its place.
        if (request)
            request->Release();
        KVN_LOG(LOG_TRACE, "Redundant login request detected");
        return;
    }
    const std::shared_ptr<IPreLogonService> service = m_loop.Doors().Service();
    if (m_closed || !service || !request) {
        if (request)
            request->Release();
        KVN_LOG(LOG_ERROR, "Logon request from %s not taken: no logon service", m_client->location.c_str());
        Close();
        return;
    }
    // Told before the service starts, so the gate knows of the logon for as long as it is checked;
    // Outcome takes it back.
    if (m_place)
        m_place->SetLogonInProgress(true);
    m_try = service->BeginLogon(m_client, messageId, request);
    if (!m_try) {
        Close();
        return;
    }
    // m_try is stored first because FollowStep ignores a step when there is no try.
    FollowStep(m_try->First());
}

void CPreLogonConnection::FollowStep(IPreLogonTry::Step step)
{
    if (!m_try)
        return;
    switch (step.next) {
    // Without a due time no timer is set, and the try goes on when the service calls the client's
    // wake.
    case IPreLogonTry::Next::Wait:
        if (step.due)
            Arm(TryTimer, *step.due);
        break;
    case IPreLogonTry::Next::Refuse:
    case IPreLogonTry::Next::Checking:
        // The outcome comes through the client's done.
        Cancel(TryTimer);
        break;
    }
    // With a try in progress an ACP client is paused, so the interest in reading has to be worked
    // out again.
    UpdateInterest();
}

void CPreLogonConnection::Wake()
{
    kvn::LogConnectionScope scope(m_client->logConnection);
    // A wake from the service overtakes the timer; left armed, the timer would advance the try a
    // second time. Without a try, a late wake ends here.
    Cancel(TryTimer);
    if (m_try)
        FollowStep(m_try->Advance());
}

void CPreLogonConnection::RefuseRedundantLogon(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::RefuseRedundantLogon");
    // The first kRedundantLogonsAnswered requests are refused one by one; the next one closes the
    // connection. The count is kept for the whole connection.
    if (++m_redundant > kRedundantLogonsAnswered) {
        KVN_LOG(LOG_WARNING, "Connection from %s closed after %d redundant logon requests. User ID: %s",
                m_client->location.c_str(), kRedundantLogonsAnswered + 1, "");
        Close();
        return;
    }
    KVN_LOG(LOG_TRACE, "Redundant login request detected");
    if (CAcpLoginResponse* response = CAcpLoginResponse::Create(hAcp, KV_NOTAUTHORIZED, {}, 0, 0))
        WriteExtended(ACP_RESPONSE_LOGINCLIENT, response);
    // Repeats the logon type of the last outcome. If writing the refusal closed the connection,
    // WriteImmediate does nothing.
    WriteImmediate(ACP_OUTPUT_LOGONTYPE, hAcp, m_logonType);
}

void CPreLogonConnection::TakeOtherMessage(const AcpHeader& hdr, std::vector<uint8_t>& image)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::TakeOtherMessage");
    const uint32_t messageClass = CAcpBuf::GetMessageClass(hdr.msgid);
    // Keystrokes and strings have no session to go to before a logon. They are dropped without an
    // answer, whatever version the client has.
    if (messageClass == ACP_INPUT_KEYSTROKE || hdr.msgid == ACP_INPUT_STRING) {
        if (hdr.msgid != ACP_INPUT_STRING && hdr.lparam == 0)
            KVN_LOG(LOG_TRACE, "Zero keystroke 'heartbeat' received.");
        else
            KVN_LOG(LOG_TRACE, "No user bound. Keystroke dropped.");
        return;
    }
    // An older client's request is read as the handler reads it.
    if (!m_wire.Upgrade(image, m_client->clientType, [this] { return m_client->location; }))
        return;
    const std::shared_ptr<IPreLogonService> service = m_loop.Doors().Service();
    CAcpBuf* request = CAcpBuf::CreateFromImage(nullptr, image, 1, CAcp::kAcpVersion);
    // The service sees the message id as the client sent it, beside the upgraded request. The
    // request is released here; an answer, if there is one, goes out under its own id.
    CAcpBuf* answer = service && request ? service->RefuseBeforeLogon(*m_client, hdr.msgid, *request) : nullptr;
    if (request)
        request->Release();
    if (answer)
        WriteExtended(answer->msgid, answer);
    else
        KVN_LOG(LOG_TRACE, "Message before logon dropped. msgid: 0x%x", hdr.msgid);
}

// Ends the try. An accepted logon moves towards the hand-over; a refusal is written now or held
// for its delay, and reading goes on.
void CPreLogonConnection::Outcome(PreLogonOutcome outcome)
{
    // Posted from other threads: the connection's lines count as its own.
    kvn::LogConnectionScope scope(m_client->logConnection);
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::Outcome");
    if (!m_try)
        return; // no try waits for it
    m_try.reset();
    Cancel(TryTimer);
    // Kept for the answers to redundant logons.
    m_logonType = outcome.logonType;
    if (outcome.IsAccepted()) {
        // The gate may no longer pick it to make room (before the logon
        // stops being in progress, which would let it), and its end is no
        // stranger's from here.
        m_closable->store(false);
        if (m_place) {
            m_place->SetLogonInProgress(false);
            m_place->LogonAnswered();
        }
        // A password change at logon tells how it went ahead of the user's
        // answer.
        for (const auto& [number, parameter] : outcome.explanations)
            ::LogClientMessageEx(&m_client->Facade(), number, KV_HACP_NOSESSION, parameter.c_str());
        if (m_closed)
            return;
        // Set only after the explanations are written: Flush hands over as soon as m_out is empty
        // and m_accepted is set, so setting it earlier could hand the connection over between two
        // explanations.
        m_accepted = std::move(outcome.accepted);
        // The logon time-out runs on until the hand-over: a client that
        // never reads its answer is closed then.
        Cancel(ReadTimer);
        // With nothing to send, no Flush would come to start the hand-over, so it starts here.
        // Otherwise the Flush that sends the last byte does it.
        if (Unsent() == 0)
            HandOver();
        else
            UpdateInterest();
        return;
    }
    if (m_place)
        m_place->SetLogonInProgress(false);
    if (outcome.delay.count() > 0) {
        // From here the outcome is read through m_held, as it has been moved from. Messages are
        // still taken during the delay, so a second logon meets m_held and is turned away.
        m_held = std::move(outcome);
        Arm(HeldTimer, m_loop.Poller().GetClock().now() + m_held->delay);
        if (!m_held->delayLine.empty())
            KVN_LOG_STRANGER(SourceForLines(), LOG_INFO, "%s", m_held->delayLine.c_str());
    } else {
        WriteRefusal(outcome);
    }
    // Read on: what the client sent meanwhile is taken in its order.
    TakeMessages();
}

// Writes the explanations first, then the answer, then the logon type. m_answered is set for ACP
// clients only, so a machine may begin another logon on the same connection.
void CPreLogonConnection::WriteRefusal(PreLogonOutcome& outcome)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::WriteRefusal");
    for (const auto& [number, parameter] : outcome.explanations)
        ::LogClientMessageEx(&m_client->Facade(), number, KV_HACP_NOSESSION, parameter.c_str());
    if (m_machine) {
        // The terminal is shown the refusal and may log on again.
        if (CAcpBuf* answer = outcome.TakeAnswer())
            answer->Release();
        if (m_closed)
            return;
        // The machine may close the connection in this call, hence the test of m_place after it.
        m_machine->Refused(outcome);
        if (m_place)
            m_place->LogonAnswered();
        return;
    }
    if (CAcpBuf* answer = outcome.TakeAnswer())
        WriteExtended(ACP_RESPONSE_LOGINCLIENT, answer);
    if (m_closed)
        return;
    WriteImmediate(ACP_OUTPUT_LOGONTYPE, outcome.hAcpLogin, outcome.logonType);
    m_answered = true;
    if (m_place)
        m_place->LogonAnswered();
}

// Needs m_accepted set and m_out empty, since unsent bytes are not carried over. Everything the
// handler needs moves into the hand-over, after which the connection counts as closed although its
// device stays open.
void CPreLogonConnection::HandOver()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::HandOver");
    // The poller must let go of the descriptor before another owner uses the device.
    m_loop.Poller().Remove(m_fd);
    m_fd = -1;
    for (const Timer timer : {LogonTimer, ReadTimer, HeldTimer, TryTimer, PauseTimer})
        Cancel(timer);
    // Back to blocking mode while the device is still here; it moves out below.
    SetNonBlocking(*m_device, false);
    auto handOver = std::make_unique<CHandOver>();
    handOver->kind = m_client->clientType;
    handOver->location = m_client->location;
    handOver->logConnection = m_client->logConnection;
    handOver->place = std::move(m_place);
    handOver->version = m_wire.Version();
    handOver->compressionProposed = m_compressionProposed;
    handOver->compress = m_compress;
    handOver->decompress = m_decompress;
    handOver->readAhead = std::exchange(m_in, {});
    // (The wire holds nothing here: taking stopped at the end of the request.)
    handOver->accepted = std::move(m_accepted);
    // The machine adds its own state before the device leaves this connection.
    if (m_machine)
        m_machine->HandingOver(*handOver);
    handOver->device = std::move(m_device);
    // Marked closed so that callers still on the stack stop, and so that the destructor's Close
    // leaves alone what was moved out. The loop forgets the id before the doors receive the
    // connection, so both do not hold it as theirs.
    m_closed = true;
    m_client->gone.store(true);
    m_loop.Gone(m_id);
    m_loop.Doors().HandOver(std::move(handOver));
}

// Takes over the message on every path: the wire releases it after framing, and it is released
// here when the connection is closed or has a machine.
void CPreLogonConnection::WriteExtended(uint32_t messageId, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::WriteExtended");
    if (!message)
        return;
    if (m_closed || m_machine) {
        // Nothing in the ACP format reaches a terminal.
        if (m_machine)
            KVN_LOG(LOG_TRACE, "Received msgid: %d", static_cast<int>(messageId));
        message->Release();
        return;
    }
    KVN_LOG(LOG_TRACE, "Message to client before logon. msgid: 0x%x", messageId);
    // The wire releases the message.
    const std::span<const uint8_t> image = m_wire.FrameExtended(message, m_compress);
    // An empty image means there is nothing to send.
    if (!image.empty())
        Queue(std::vector<uint8_t>(image.begin(), image.end()));
}

void CPreLogonConnection::WriteImmediate(uint32_t messageId, uint32_t hAcp, uint32_t lParam)
{
    if (m_closed)
        return;
    if (m_machine) {
        KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::WriteImmediate");
        KVN_LOG(LOG_TRACE, "Received msgid: %d", static_cast<int>(messageId));
        return;
    }
    // Immediate messages are framed without regard to the agreed compression.
    const std::span<const uint8_t> image = m_wire.FrameImmediate(messageId, hAcp, lParam);
    if (!image.empty())
        Queue(std::vector<uint8_t>(image.begin(), image.end()));
}

void CPreLogonConnection::Send(const std::string& bytes)
{
    if (!m_closed && !bytes.empty())
        Queue(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void CPreLogonConnection::ArmPause(std::chrono::milliseconds after)
{
    // A second call replaces the pause still running.
    if (!m_closed)
        Arm(PauseTimer, m_loop.Poller().GetClock().now() + after);
}

// Appends and tries to send at once, so the bound is measured against what the device did not
// take. The connection may be closed or handed over on return.
void CPreLogonConnection::Queue(const std::vector<uint8_t>& bytes)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::Queue");
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    Flush();
    if (!m_closed && Unsent() > m_loop.Config().sendBound) {
        KVN_LOG_STRANGER(SourceForLines(), LOG_WARNING,
                         "Connection from %s (user id none) closed: %zu KB wait to be sent before logon, over its "
                         "bound of %zu KB",
                         m_client->location.c_str(), Kb(Unsent()), Kb(m_loop.Config().sendBound));
        Close();
    }
}

void CPreLogonConnection::Flush()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonConnection::Flush");
    while (!m_closed && Unsent() != 0) {
        const DeviceIoResult result = TryWrite(*m_device, m_out.data() + m_outSent, Unsent());
        // The rest waits in m_out; UpdateInterest below asks for the writable event that resumes
        // it.
        if (result.status == DeviceIo::WouldBlock)
            break;
        if (result.status != DeviceIo::Done) {
            KVN_LOG(LOG_TRACE, "DeviceWrite failure. LastError: %d", result.error);
            Close();
            return;
        }
        m_outSent += result.bytes;
    }
    // What was sent leaves the front at once only when nothing is left, or
    // once it is over half the buffer: a partial write moves no bytes.
    if (Unsent() == 0) {
        m_out.clear();
        m_outSent = 0;
    } else if (m_outSent > m_out.size() / 2) {
        // With 1000 bytes buffered and 400 sent, the offset just stays at 400; at 600 sent the
        // front is erased, leaving 400 bytes and an offset of 0.
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_outSent));
        m_outSent = 0;
    }
    if (m_closed)
        return;
    // Tested before the hand-over, so a connection due to end is closed.
    if (Unsent() == 0 && m_closeWhenSent) {
        Close();
        return;
    }
    if (Unsent() == 0 && m_accepted) {
        HandOver();
        return;
    }
    UpdateInterest();
}

// Works the events to watch out from the current state, so it can be called after any change. A
// closed or handed-over connection is left alone.
void CPreLogonConnection::UpdateInterest()
{
    if (m_closed || m_fd < 0)
        return;
    uint32_t interest = 0;
    // While the logon is answered, reading goes on only to see the end of
    // the connection, up to one message's worth.
    // Nor while more than kOutPause waits to be sent: a client that asks
    // and never reads makes the server hold no more than that (and what
    // one read brings), until the logon time-out ends it.
    if (!m_closeWhenSent && (!Paused() || m_in.size() < AcpHeader::kMaxLength) && Unsent() <= kOutPause)
        interest |= kvn::kPollReadable;
    if (Unsent() != 0)
        interest |= kvn::kPollWritable;
    // m_interest changes only if the poller accepted the change, so after a failure the next call
    // tries again.
    if (interest != m_interest && m_loop.Poller().Modify(m_fd, interest) == 0)
        m_interest = interest;
}
