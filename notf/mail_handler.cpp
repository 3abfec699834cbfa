/*
 * Carries one script's mail exchanges over a TCP connection and ties the handler's life to that
 * script. A start binds the script and reports to the assistant; a stop asks the script to let go,
 * and its answer leads through ShutNotify and Shutdown to Destroy, which posts the handler's end.
 * An exchange tests the state, connects, sends commands and reads numeric replies, and a failure
 * runs a recovery that depends on the step. CancelBlocking can break into a blocked exchange from
 * another thread, so m_lock guards replacing, closing and cancelling the socket.
 */
#include "notf/mail_handler.h"

#include "acp/acp_ids.h"
#include "basui/server_state.h"
#include "log/trace.h"
#include "notf/mail_asst.h"
#include "platform/tcp_socket.h"
#include "rexx/rexx.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <cctype>
#include <chrono>
#include <span>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

// Default ports, indexed by the MAIL_PORT_ constants. Each handler copies them when it is made, so
// a later change reaches only handlers created after it.
std::array<std::atomic<int>, 4> s_nPortTable{25, 444, 13, 1090};

std::atomic<int32_t> CMailHandler::s_nLastId{0};
// Time limits in milliseconds: 30 seconds to connect and 5 minutes for a reply.
std::atomic<int> CMailHandler::s_nDefaultConnectMs{30000};
std::atomic<int> CMailHandler::s_nDefaultReplyMs{300000};

namespace {

// Lets a null string count as an empty one in lengths, copies and log lines.
const char* Text(const char* value)
{
    return value ? value : "";
}

} // namespace

// Applies to handlers created afterwards. SetBounds changes one that already exists.
void CMailHandler::SetDefaultBounds(int connectMs, int replyMs)
{
    s_nDefaultConnectMs = connectMs;
    s_nDefaultReplyMs = replyMs;
}

// ConnectService and ReadString load a bound once as they begin, so a change does not touch a wait
// already under way.
void CMailHandler::SetBounds(int connectMs, int replyMs)
{
    m_nConnectMs = connectMs;
    m_nReplyMs = replyMs;
}

// The script's name is copied so that logging still works after m_pRexx has been cleared. IDs come
// from an atomic pre-increment and begin at 1.
CMailHandler::CMailHandler(CRexx* rexx)
    : m_id(++s_nLastId), m_pRexx(rexx), m_strRexxName(rexx ? rexx->GetDisplayName() : std::string()),
      m_nSmtpPort(s_nPortTable[MAIL_PORT_SMTP].load()), m_nSnppPort(s_nPortTable[MAIL_PORT_SNPP].load()),
      m_nGmtPort(s_nPortTable[MAIL_PORT_GMT].load()), m_nMcPort(s_nPortTable[MAIL_PORT_MC].load()),
      m_nConnectMs(s_nDefaultConnectMs.load()), m_nReplyMs(s_nDefaultReplyMs.load())
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::CMailHandler");
    m_sendBuffer.resize(kInitialSendBuffer);
    KVN_LOG(LOG_TRACE, "CMailHandler %d created for REXX script: %s", m_id, m_strRexxName.c_str());
}

CMailHandler::~CMailHandler()
{
    std::lock_guard lock(m_lock);
    m_socket.reset();
}

// ---- Life cycle ----

bool CMailHandler::Init()
{
    return true;
}

bool CMailHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::InitSystem");
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "CMailHandler initialization already in progress");
        return false;
    }
    if (m_bStarted) {
        KVN_LOG(LOG_ERROR, "CMailHandler already initialized");
        return false;
    }
    // Must come before InitNotify, which clears the flag once the script is bound.
    m_bInitSystem = true;
    InitNotify(1, 1);
    return true;
}

bool CMailHandler::InitNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::InitNotify");
    BindRexx();
    if (m_bRexxBound) {
        // Set before the success message goes out, so the handler already counts as started when
        // the assistant hears of it.
        m_bStarted = true;
        ::PostAcpMessage(KVDEST_NOTFMGR, ACP_MAILASST_INITNOTIFY, Key(), 1);
        m_bInitSystem = false;
    }
    return true;
}

bool CMailHandler::BindRexx()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::BindRexx");
    if (CRexx* rexx = m_pRexx.load()) {
        // This is the positive answer the script waits for: the handler's key and 1, where
        // CMailAsst::Refuse sends KV_MAIL_HANDLER and 0.
        rexx->PostAcpMessageToRexx(ACP_REXX_BINDREXXNOTIFY, Key(), 1);
        m_bRexxBound = true;
    }
    return true;
}

bool CMailHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::ShutSystem");
    DumpState();
    // A false result means that nothing was begun and m_bShutSystem is still clear, so the stop
    // can be asked for again.
    if (m_bInitSystem) {
        KVN_LOG(LOG_TRACE, "CMailHandler InitSystem still in progress");
        return false;
    }
    if (m_bShutSystem) {
        KVN_LOG(LOG_TRACE, "CMailHandler ShutSystem already in progress");
        return true;
    }
    m_bShutSystem = true;
    CRexx* rexx = m_pRexx.load();
    if (rexx && m_bRexxBound) {
        // The script answers with ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY, or has
        // already let the handler go (ACP_MAILHNDLR_DETACHREXX is on its way).
        if (rexx->PostAcpMessageToRexx(ACP_REXX_DETACHMAILHNDLR, Key(), reinterpret_cast<intptr_t>(rexx)))
            return true;
        KVN_LOG(LOG_ERROR, "REXX script %s not reachable. Assumed detached", m_strRexxName.c_str());
        // A script that cannot be reached will send no answer, so the binding is dropped here and
        // the stop goes on as if the script had let go.
        m_pRexx = nullptr;
        m_bRexxBound = false;
    } else {
        KVN_LOG(LOG_TRACE, "REXX script not bound. Skipping ACP_REXX_DETACHMAILHNDLR");
    }
    return ShutNotify(KV_REXX_THREAD, 1);
}

bool CMailHandler::DetachRexx(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::DetachRexx");
    // The exchange takes the pointer out in one step, so the script is told once and the
    // ShutSystem below finds no script to ask.
    CRexx* rexx = m_pRexx.exchange(nullptr);
    m_bRexxBound = false;
    if (!rexx)
        KVN_LOG(LOG_TRACE, "REXX script not bound. Skipping DetachRexx");
    else
        rexx->PostAcpMessageToRexx(ACP_REXX_DETACHREXXNOTIFY, KV_MAIL_HANDLER, 1);
    // A stop already asked the script, which let the handler go at the same
    // time: no other answer comes.
    if (m_bShutSystem)
        return ShutNotify(KV_REXX_THREAD, 1);
    // No stop was under way, so the script's leaving starts one. With the pointer already cleared,
    // it goes straight on to ShutNotify.
    return ShutSystem();
}

bool CMailHandler::DetachMailHandlerNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::DetachMailHandlerNotify");
    // The script has let the handler go and may be gone already.
    m_pRexx = nullptr;
    m_bRexxBound = false;
    return ShutNotify(KV_REXX_THREAD, 1);
}

bool CMailHandler::ShutNotify(uint32_t component, intptr_t)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::ShutNotify");
    KVN_LOG(LOG_TRACE, "kvcid: 0x%x", component);
    // Only the script's notice ends the handler. Another component is logged and ignored.
    if (component == KV_REXX_THREAD) {
        KVN_LOG(LOG_TRACE, "ShutNotify received from KV_REXX_THREAD");
        return Shutdown();
    }
    return true;
}

bool CMailHandler::Shutdown()
{
    DumpState();
    return Destroy();
}

bool CMailHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::Destroy");
    // Swapping with an empty vector gives the memory back, which clear() would not. The object
    // itself lives on until the assistant receives the key posted below and deletes it.
    std::vector<char>().swap(m_sendBuffer);
    ::PostAcpMessage(KVDEST_NOTFMGR, ACP_MAILASST_SHUTNOTIFY, Key(), 1);
    return true;
}

// ---- State ----

void CMailHandler::DumpState() const
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::DumpState");
    // Tested once up front, so that a disabled log level does not cost the whole run of lines.
    if (!trace.Enabled(LOG_STATE))
        return;
    KVN_LOG(LOG_STATE, "m_id ......................... %d", m_id);
    KVN_LOG(LOG_STATE, "s_bShutSystem ................ %d", IsServerStopping() ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bInitSystem ................ %d", m_bInitSystem ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bShutSystem ................ %d", m_bShutSystem ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bMailAsstStarted ........... %d", CMailAsst::IsAssistantStarted() ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bRexxBound ................. %d", m_bRexxBound ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bConnected ................. %d", m_bConnected ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bMessageInProgress ......... %d", m_bMessageInProgress ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bCancelBlockingInProgress .. %d", m_bCancelBlockingInProgress ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_bBlockingCancelled ......... %d", m_bBlockingCancelled ? 1 : 0);
    KVN_LOG(LOG_STATE, "m_nTotalMailsSucceeded ....... %d", m_nTotalMailsSucceeded.load());
    KVN_LOG(LOG_STATE, "m_nTotalMailsFailed .......... %d", m_nTotalMailsFailed.load());
    KVN_LOG(LOG_STATE, "m_nTotalMailsAttempted ....... %d", m_nTotalMailsAttempted.load());
    if (m_pRexx.load())
        KVN_LOG(LOG_STATE, "m_pRexx ...................... %s", m_strRexxName.c_str());
    else
        KVN_LOG(LOG_STATE, "m_pRexx ...................... 0x%x", 0u);
}

// Returns the first reason against an exchange, or null if there is none. With start true, no
// message and no connection may exist yet; with start false, both must. The order decides which
// reason is logged: an unbound script is named before any other condition.
const char* CMailHandler::FailedCondition(bool start) const
{
    CRexx* rexx = m_pRexx.load();
    if (!m_bRexxBound)
        return "REXX script not bound";
    if (!rexx)
        return "REXX script bound but pointer is NULL";
    // The script is read through its pointer here, so the null test above has to come first.
    if (rexx->IsShutdownPending())
        return start ? "REXX script shutting down" : "REXX script shutting down or not running";
    if (start && m_bMessageInProgress)
        return "Message already in progress";
    if (!start && !m_bMessageInProgress)
        return "Message not in progress";
    if (m_bInitSystem)
        return "InitSystem still in progress";
    if (m_bShutSystem)
        return "MailHandler shutdown in progress";
    if (IsServerStopping())
        return "System shutdown in progress";
    if (!m_bStarted)
        return "MailHandler not running";
    if (start && m_bConnected)
        return "Prior connection still exists";
    if (!start && !m_bConnected)
        return "Connection does not exist";
    // m_bCancelPending stays set until AllowExchanges and m_bBlockingCancelled until
    // ResetMailHandler, so a cancel also stops the next exchange from starting.
    if (m_bCancelBlockingInProgress || m_bBlockingCancelled || m_bCancelPending)
        return "CancelBlocking in progress or not reset";
    return nullptr;
}

bool CMailHandler::TestStateStartMail() const
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::TestStateStartMail");
    DumpState();
    if (const char* condition = FailedCondition(true)) {
        KVN_LOG(LOG_ERROR, "Message cannot be started due to condition: %s", condition);
        return false;
    }
    KVN_LOG(LOG_TRACE, "All conditions met to start message processing");
    return true;
}

bool CMailHandler::TestStateContinueMail() const
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::TestStateContinueMail");
    if (const char* condition = FailedCondition(false)) {
        KVN_LOG(LOG_ERROR, "Message cannot be continued due to condition: %s", condition);
        return false;
    }
    KVN_LOG(LOG_TRACE, "All conditions met to continue message processing");
    return true;
}

// Makes room for need bytes and returns the buffer's size, or 0 if memory ran out. Growing
// discards the old contents, so call it before filling the buffer.
int CMailHandler::TestAndAdjustSendBufferSize(size_t need)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::TestAndAdjustSendBufferSize");
    const int size = static_cast<int>(m_sendBuffer.size());
    KVN_LOG(LOG_TRACE, "Current SendBuffer length: %d   Requested SendBuffer length: %d", size,
            static_cast<int>(need));
    if (m_sendBuffer.size() >= need) {
        KVN_LOG(LOG_TRACE, "SendBuffer size of %d bytes sufficient for requested size of %d bytes. Not reallocating",
                size, static_cast<int>(need));
        return size;
    }
    try {
        // The old block is freed first so that both need not exist at once. The extra 1024 bytes
        // spare the next slightly longer command another allocation: a need of 5000 that does not
        // fit gives 6024.
        std::vector<char>().swap(m_sendBuffer);
        m_sendBuffer.resize(need + 1024);
    } catch (const std::bad_alloc&) {
        KVN_LOG(LOG_ERROR, "SendBuffer allocation failed");
        return 0;
    }
    KVN_LOG(LOG_TRACE, "SendBuffer size increased from %d bytes to %d bytes", size,
            static_cast<int>(m_sendBuffer.size()));
    return static_cast<int>(m_sendBuffer.size());
}

// ---- Connection ----

int32_t CMailHandler::ConnectService(const char* server)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::ConnectService");
    if (m_bConnected) {
        KVN_LOG(LOG_TRACE, "Connection already exists. Attempting disconnect");
        DisconnectService();
        // DisconnectService clears the flag only when the close succeeds, so a flag still set
        // means that the old connection did not end properly.
        if (m_bConnected) {
            KVN_LOG(LOG_ERROR, "Disconnect failed. Exiting with error");
            return MAIL_RC_NOT_STARTED;
        }
    }
    const std::string address = Text(server);
    // Measured over the whole text, so a port suffix counts towards the limit too.
    if (address.size() > kMaxServerAddress) {
        KVN_LOG(LOG_ERROR, "Server Address %s too long %d (max %d)", address.c_str(), static_cast<int>(address.size()),
                static_cast<int>(kMaxServerAddress));
        return MAIL_RC_ADDRESS_TOO_LONG;
    }
    const size_t colon = address.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    m_szHost = address.substr(0, colon);
    m_nPort = m_nDefaultPort;
    if (colon == std::string::npos) {
        KVN_LOG(LOG_TRACE, "Port number not provided in server address. Using default port number %d", m_nDefaultPort);
    } else {
        const std::string after = address.substr(colon + 1);
        long port = 0;
        size_t digits = 0;
        // Stopping once the value passes 65535 keeps a long run of digits from overflowing. "2525"
        // gives 2525; "65536" ends at 65536 and is rejected below.
        while (digits < after.size() && std::isdigit(static_cast<unsigned char>(after[digits])) && port <= 65535)
            port = port * 10 + (after[digits++] - '0');
        // Needs at least one digit and a value from 1 to 65535. Digits followed by other text
        // still count, so "25x" gives 25, while "x25", "0" and an empty port fall back to the
        // default and do not fail the call.
        if (digits > 0 && port >= 1 && port <= 65535) {
            m_nPort = static_cast<int>(port);
            KVN_LOG(LOG_TRACE, "Using input port number %d", m_nPort);
        } else {
            KVN_LOG(LOG_ERROR, "Invalid input port number '%s'. Using default port number %d", after.c_str(),
                    m_nDefaultPort);
        }
    }
    m_strHost = m_szHost;
    uint32_t ip = 0;
    const bool dotted = !m_strHost.empty() && m_strHost.find_first_not_of("0123456789.") == std::string::npos;
    const int resolved = dotted ? (kvn::ParseIPv4(m_strHost, &ip) ? 0 : EINVAL) : kvn::ResolveIPv4(m_strHost, &ip);
    if (resolved != 0 || (m_strHost.empty())) {
        KVN_LOG(LOG_ERROR, "Unable to locate hostname %s due to Sockets error %d", m_strHost.c_str(),
                resolved ? resolved : EINVAL);
        return MAIL_RC_RESOLVE;
    }
    kvn::TcpSocket* socket = nullptr;
    {
        // The cancel test and the storing of the socket share the lock that CancelBlocking takes.
        // A cancel therefore either shows up here or finds the new socket in m_socket and cancels
        // that.
        std::lock_guard lock(m_lock);
        if (m_bBlockingCancelled) {
            KVN_LOG(LOG_ERROR, "Unable to connect to hostname %s on port %d due to Sockets error %d",
                    m_strHost.c_str(), m_nPort, ECANCELED);
            return MAIL_RC_CONNECT;
        }
        auto made = std::make_unique<kvn::TcpSocket>();
        if (const int err = made->Create(); err != 0) {
            KVN_LOG(LOG_ERROR, "Unable to create socket to hostname %s on port %d due to Sockets error %d",
                    m_strHost.c_str(), m_nPort, err);
            return MAIL_RC_SOCKET;
        }
        m_socket = std::move(made);
        socket = m_socket.get();
    }
    // Runs without the lock, since it may block for the whole connect limit and CancelBlocking
    // needs the lock to interrupt it.
    if (const int err = socket->Connect(ip, m_nPort, m_nConnectMs.load()); err != 0) {
        KVN_LOG(LOG_ERROR, "Unable to connect to hostname %s on port %d due to Sockets error %d", m_strHost.c_str(),
                m_nPort, err);
        std::lock_guard lock(m_lock);
        m_socket.reset();
        return MAIL_RC_CONNECT;
    }
    KVN_LOG(LOG_TRACE, "Connected socket to hostname %s on port %d", m_strHost.c_str(), m_nPort);
    // The reply reader starts afresh for each connection, before the flag lets commands through.
    m_reply.Reset();
    m_bConnected = true;
    return 0;
}

int32_t CMailHandler::DisconnectService()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::DisconnectService");
    if (!m_bConnected)
        KVN_LOG(LOG_WARNING, "Connection not open. Continuing with Disconnect");
    int err = 0;
    {
        // Closed under the lock, so that CancelBlocking cannot reach a socket that is just being
        // destroyed.
        std::lock_guard lock(m_lock);
        if (m_socket) {
            err = m_socket->Close();
            m_socket.reset();
        }
    }
    if (err != 0) {
        KVN_LOG(LOG_ERROR, "Unable to disconnect from hostname %s on port %d due to Sockets error %d",
                m_strHost.c_str(), m_nPort, err);
        // The raw socket error is returned, not a MAIL_RC_ value. m_bConnected stays set although
        // the socket is gone; ConnectService relies on that, and ResetMailHandler clears it.
        return err;
    }
    KVN_LOG(LOG_TRACE, "Disconnected socket to hostname %s on port %d", m_strHost.c_str(), m_nPort);
    m_bConnected = false;
    return 0;
}

// ---- Commands and replies ----

int32_t CMailHandler::SendReceive(const char* format, const char* value, bool readReply)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::SendReceive");
    if (!format) {
        KVN_LOG(LOG_ERROR, "String to send is null. Skipping");
        return MAIL_RC_NOT_STARTED;
    }
    if (!value)
        KVN_LOG(LOG_ERROR, "Substitution string is null. Continuing");
    const size_t formatLength = std::strlen(format);
    const size_t valueLength = std::strlen(Text(value));
    // One byte more than both lengths covers the NUL even when the format has no %s. The need is
    // thus at least 1, so 0 can only mean a failed allocation.
    if (TestAndAdjustSendBufferSize(formatLength + valueLength + 1) == 0)
        return MAIL_RC_NOT_STARTED;
    // The format's one "%s" takes the value.
    const char* mark = std::strstr(format, "%s");
    size_t length = 0;
    // Copies by hand and not through printf, so only the first "%s" is replaced and percent signs
    // in the value go out as they are. "HELO %s\r\n" with "abc" is put together from 5, 3 and 9 -
    // 5 - 2 = 2 bytes, 10 in all.
    auto put = [&](const char* from, size_t count) {
        std::memcpy(m_sendBuffer.data() + length, from, count);
        length += count;
    };
    if (mark) {
        put(format, static_cast<size_t>(mark - format));
        put(Text(value), valueLength);
        put(mark + 2, formatLength - static_cast<size_t>(mark - format) - 2);
    } else {
        put(format, formatLength);
    }
    // The NUL serves the log lines only; length leaves it out of what is sent.
    m_sendBuffer[length] = '\0';
    KVN_LOG(LOG_TRACE, "Sending: %s", m_sendBuffer.data());
    kvn::TcpSocket* socket = m_socket.get();
    const kvn::IoResult sent =
        socket ? socket->SendAll(m_sendBuffer.data(), length, m_nReplyMs.load()) : kvn::IoResult{0, ENOTCONN};
    if (sent.error != 0) {
        KVN_LOG(LOG_ERROR, "Unable to send message '%s' due to Sockets error %d", m_sendBuffer.data(), sent.error);
        return MAIL_RC_SEND;
    }
    if (!readReply) {
        KVN_LOG(LOG_TRACE, "Read not requested");
        // With no reply read, 250 is returned as success, the code a caller would expect from an
        // accepting server.
        return 250;
    }
    const int32_t code = ReadString();
    KVN_LOG(LOG_TRACE, "Read requested. ReadString response code: %d", code);
    return code;
}

// Reads until m_reply has a complete reply and returns its code, or MAIL_RC_NO_REPLY. On failure
// m_strResponse is empty, while m_nResponseCode keeps its previous value.
int32_t CMailHandler::ReadString()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::ReadString");
    m_strResponse.clear();
    m_reply.Next();
    kvn::TcpSocket* socket = m_socket.get();
    const int bound = m_nReplyMs.load();
    const auto start = std::chrono::steady_clock::now();
    uint8_t buffer[1024];
    int error = 0;
    while (!m_reply.Complete() && socket) {
        // The limit covers the whole reply and not each receive, so a server sending a few bytes
        // at a time cannot stretch it. With a bound of 300000 and 120000 spent, the next receive
        // may wait 180000 ms. A negative bound means no limit.
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (bound >= 0 && spent >= bound) {
            error = ETIMEDOUT;
            break;
        }
        const kvn::IoResult got =
            socket->Receive(buffer, sizeof buffer, bound < 0 ? -1 : static_cast<int>(bound - spent));
        if (got.error != 0) {
            error = got.error;
            break;
        }
        if (got.bytes == 0) {
            // The peer has closed its side. FeedEnd decides whether the bytes so far can stand as
            // a reply; if not, the end counts as a reset connection.
            if (!m_reply.FeedEnd())
                error = ECONNRESET;
            break;
        }
        m_reply.Feed(std::span<const uint8_t>(buffer, got.bytes));
    }
    if (!socket)
        error = ENOTCONN;
    // Tested before the error so that a cancelled wait is logged as a cancel. A reply that arrived
    // complete is dropped as well.
    if (m_bBlockingCancelled) {
        KVN_LOG(LOG_ERROR, "CMailHandler: Wait for response cancelled. Returning error 50");
        return MAIL_RC_NO_REPLY;
    }
    if (error != 0) {
        KVN_LOG(LOG_ERROR, "CMailHandler: Socket receive error %d", error);
        return MAIL_RC_NO_REPLY;
    }
    m_strResponse = m_reply.Reply();
    m_nResponseCode = m_reply.Code();
    KVN_LOG(LOG_TRACE, "ResponseCode %d Response: %s nCharsRead: %d", m_nResponseCode, m_strResponse.c_str(),
            static_cast<int>(m_strResponse.size()));
    m_nKvnReturnCode = m_nResponseCode;
    return m_nResponseCode;
}

// ---- Failures and cancel ----

void CMailHandler::RecoverySend(const char* command, int expected, const char* okText, const char* failText,
                                const char* server)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::RecoverySend");
    // The value is "" and not null, because SendReceive logs a null one as an error. The result is
    // only logged, so a failed RSET does not keep QUIT from being tried.
    const int32_t code = SendReceive(command, "", true);
    if (code == expected)
        KVN_LOG(LOG_TRACE, okText, server, code);
    else
        KVN_LOG(LOG_ERROR, failText, code);
}

// Ends a failed exchange according to the step it had reached and returns the code to report. Step
// 7 sends RSET and QUIT and closes, step 4 sends QUIT and closes, step 18 only closes, and step 40
// is just logged.
int32_t CMailHandler::ErrorFailureHandler(const char* server, int step, int32_t code)
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::ErrorFailureHandler");
    KVN_LOG(LOG_STATE, "Server domain address ........ %s", Text(server));
    KVN_LOG(LOG_STATE, "Command ...................... %d", step);
    KVN_LOG(LOG_STATE, "Return code to be handled .... %d", code);
    // A cancelled exchange sends no recovery commands and returns before the failure count is
    // raised, so it does not count as a failed mail.
    if (m_bCancelBlockingInProgress || m_bBlockingCancelled) {
        KVN_LOG(LOG_ERROR, "Message cancelled by system");
        ResetMailHandler();
        m_nKvnReturnCode = MAIL_RC_NOT_STARTED;
        return MAIL_RC_NOT_STARTED;
    }
    ++m_nTotalMailsFailed;
    KVN_LOG(LOG_ERROR, "SMTP Server %s error or failure occurred. E-mail not sent", Text(server));
    enum class Recovery { LogOnly, Close, QuitClose, RsetQuitClose } recovery = Recovery::LogOnly;
    switch (step) {
    case 2: case 18: case 32: case 38: case 52:
        recovery = Recovery::Close;
        break;
    case 3: case 4: case 17: case 33: case 35: case 36: case 37:
        recovery = Recovery::QuitClose;
        break;
    default:
        recovery = step >= 5 && step <= 16 ? Recovery::RsetQuitClose : Recovery::LogOnly;
        break;
    }
    if (recovery == Recovery::RsetQuitClose)
        RecoverySend("RSET\r\n", 250, "Successful RSET command to SMTP server %s. SMTP Return Code: %d",
                     "SMTP RSET error. SMTP Return Code: %d", Text(server));
    if (recovery == Recovery::RsetQuitClose || recovery == Recovery::QuitClose)
        RecoverySend("QUIT\r\n", 221, "Successful QUIT command to SMTP server %s. SMTP Return Code: %d",
                     "SMTP QUIT error. SMTP Return Code: %d", Text(server));
    if (recovery != Recovery::LogOnly) {
        const int32_t closed = DisconnectService();
        if (closed == 0) {
            KVN_LOG(LOG_TRACE, "Successful Disconnect from SMTP server %s. SMTP Return Code: %d", Text(server), closed);
        } else {
            KVN_LOG(LOG_ERROR, "Problem disconnecting from SMTP server %s. LastReturnCode: %d", Text(server), closed);
            // An error from closing replaces the code that brought the exchange here.
            code = closed;
        }
    }
    ResetMailHandler();
    // Written last because ReadString has stored the RSET and QUIT reply codes in the same field.
    m_nKvnReturnCode = code;
    KVN_LOG(LOG_STATE, "At exit. m_nKvnReturnCode: %d", code);
    return code;
}

// Puts the handler back to where a new message can start, dropping a socket that is still open.
// The script's binding stays, and so does m_bCancelPending, which only AllowExchanges clears.
void CMailHandler::ResetMailHandler()
{
    KVN_TRACE(TRACE_MASK_NOTF, "CMailHandler::ResetMailHandler");
    {
        std::lock_guard lock(m_lock);
        m_socket.reset();
        m_bMessageInProgress = false;
        m_bCancelBlockingInProgress = false;
        m_bBlockingCancelled = false;
        m_bConnected = false;
    }
    m_reply.Reset();
}

// Interrupts an exchange that is blocked in another thread, or bars the next one if none is
// running. It does not wait for the exchange to end.
bool CMailHandler::CancelBlocking()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CMailHandler::CancelBlocking");
    std::lock_guard lock(m_lock);
    if (m_bCancelBlockingInProgress) {
        KVN_LOG(LOG_TRACE, "CancelBlocking already requested. Skipping");
    } else if (!m_bMessageInProgress) {
        KVN_LOG(LOG_TRACE, "Message not in progress. CancelBlocking not needed. Skipping");
        // An exchange about to begin is refused.
        m_bCancelPending = true;
    } else {
        m_bCancelBlockingInProgress = true;
        KVN_LOG(LOG_TRACE, "Message in progress");
        if (m_pRexx.load())
            KVN_LOG(LOG_TRACE, "CancelBlocking on REXX script %s", m_strRexxName.c_str());
        else
            KVN_LOG(LOG_WARNING, "Message in progress but CRexx detached");
        // Set before the socket is cancelled, so the thread that wakes up in ReadString already
        // sees the reason. The socket is not freed here, because that thread may still be using
        // it.
        m_bBlockingCancelled = true;
        if (m_socket)
            m_socket->Cancel(true);
    }
    // From here on TestStateContinueMail refuses further commands. m_bBlockingCancelled stays set
    // until the exchange's own thread calls ResetMailHandler.
    m_bConnected = false;
    m_bCancelBlockingInProgress = false;
    return true;
}

// Lifts the bar that CancelBlocking sets when it finds no message in progress. A cancel that hit a
// running exchange is cleared by ResetMailHandler instead.
void CMailHandler::AllowExchanges()
{
    KVN_TRACE(TRACE_MASK_DEVICE, "CMailHandler::AllowExchanges");
    std::lock_guard lock(m_lock);
    m_bCancelPending = false;
}
