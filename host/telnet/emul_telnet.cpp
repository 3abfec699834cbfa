// The telnet session base: requests, connects and disconnects on the to-host
// thread, the pending list, the reader's loop and the keyword checks.
#include "host/telnet/emul_telnet.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "basui/kvn_os.h"
#include "config/host_cfg.h"
#include "device/device_tcpip.h"
#include "emul2/emul2.h"
#include "host/host_mgr.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "platform/sys_error.h"
#include "platform/sys_error_text.h"
#include "server/acp_contracts.h"

#include <algorithm>
#include <optional>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

KVN_IMPLEMENT_THREAD_CLASS(CTelnetFromHostThread)

namespace {

// In the telnet protocol this byte opens a command, so DeviceWrite sends each one in the user's
// data twice and the host reads the pair as one data byte.
constexpr uint8_t kIacByte = 0xFF; // doubled in data for the host
// ConnectFailed turns this code into TELNET_RESULT_REFUSED, the same result OpConnect gives when
// it finds a connection already standing. Other nonzero codes reach the requester unchanged.
constexpr int kErrAlreadyConnected = 10056;
constexpr int kErrTimedOut = 10060;
constexpr int kErrRefused = 10061;

// The reasons of the device errors a telnet connection meets, for log lines.
struct ErrorReasonRow {
    int error;
    const char* reason;
};
// ErrorReason walks this table from the top and the first match wins. A code without a row reads
// as "system error", so leaving one out costs only the wording of a log line.
constexpr ErrorReasonRow kErrorReasons[] = {
    {KV_DEVICE_CONNECTION_CLOSED, "the host closed the connection"},
    {KV_DEVICE_CANCEL_BLOCKING, "the connection was cancelled"},
    {kvn::kErrSockConnectionRefused, "connection refused"},
    {kvn::kErrSockTimedOut, "no answer in time"},
    {kvn::kErrSockConnectionReset, "connection reset by the host"},
    {kvn::kErrSockConnectionAborted, "connection aborted"},
    {kvn::kErrSockHostUnreachable, "host unreachable"},
    {kvn::kErrSockNetworkUnreachable, "network unreachable"},
    {kvn::kErrSockHostNotFound, "host name not found"},
    {kvn::kErrSockAddressNotAvailable, "address not available"},
    {kvn::kErrSockTooManyOpen, "too many open files"},
    {kvn::kErrSockNoBuffers, "no buffer space"},
    {kvn::kErrSockAccess, "permission denied"},
    {kvn::kErrSockInvalidArgument, "invalid argument"},
    {kErrAlreadyConnected, "already connected"},
};

// A null pointer becomes an empty string, which lets the callers compare without a check of their
// own. The cast to unsigned char is needed because toupper is undefined for negative values, which
// a plain char above 0x7F can have.
std::string Upper(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

const char* OriginText(int origin)
{
    switch (origin) {
    case TELNET_ORIGIN_CLIENT: return "Received client-initiated Telnet operation request.";
    case TELNET_ORIGIN_REXX: return "Received REXX-initiated Telnet operation request.";
    case TELNET_ORIGIN_HOSTMGR: return "Received HOSTMGR-initiated Telnet operation request.";
    default: return "Received Telnet operation request.";
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Keyword checks

bool ValidateTelnetKeyword(const char* keyword)
{
    KVN_TRACE(TRACE_MASK_HOST, "ValidateTelnetKeyword");
    if (!keyword || !*keyword)
        return false;
    // The check ignores case, so "echo" and "Echo" both pass. It covers the keyword alone; a value
    // that goes with it is checked by ValidateTelnetKeywordValueCombo.
    const std::string word = Upper(keyword);
    const bool valid = word == "STATUS" || word == "PROTOCOL" || word == "SCREENSIZE" || word == "ECHO";
    if (valid)
        KVN_LOG(LOG_STATE, "Valid keyword: %s", kvn::EscapeForLog(word).c_str());
    else
        KVN_LOG(LOG_TRACE, "Invalid keyword: %s", kvn::EscapeForLog(word).c_str());
    return valid;
}

bool ValidateTelnetKeywordValueCombo(const char* keyword, const char* value)
{
    KVN_TRACE(TRACE_MASK_HOST, "ValidateTelnetKeywordValueCombo");
    const std::string word = Upper(keyword);
    const std::string text = Upper(value);
    // Only settings that can be changed take a value. "protocol" with "vt220" is compared as
    // PROTOCOL VT220 and passes, while STATUS and SCREENSIZE are valid keywords but fail here with
    // any value. A null keyword or value becomes empty and matches nothing.
    const bool valid = (word == "PROTOCOL" && (text == "VT100" || text == "VT220" || text == "VT420")) ||
                       (word == "ECHO" && (text == "ON" || text == "OFF"));
    if (valid)
        KVN_LOG(LOG_STATE, "Valid keyword/value combination: %s %s", kvn::EscapeForLog(word).c_str(),
                kvn::EscapeForLog(text).c_str());
    else
        KVN_LOG(LOG_TRACE, "Invalid keyword/value combination: %s %s", kvn::EscapeForLog(word).c_str(),
                kvn::EscapeForLog(text).c_str());
    return valid;
}

// ---------------------------------------------------------------------------
// The reader

bool CTelnetFromHostThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetFromHostThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** %s. Session: %s", static_cast<int>(GetThreadId()), ClassName(),
            m_pEmul ? m_pEmul->GetSessionName().c_str() : "");
    return CFromHostThread::InitInstance();
}

int CTelnetFromHostThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetFromHostThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** %s. Session: %s", static_cast<int>(GetThreadId()), ClassName(),
            m_strSessionName.c_str());
    return CFromHostThread::ExitInstance();
}

// The order matters. The flag falls first, so that a reader woken by OnReaderStop finds it false
// right after its wait and does not start reading. The base call then gets a reader out of a read
// already under way.
bool CTelnetFromHostThread::StopWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetFromHostThread::StopWork");
    m_bKeepWorking = false;
    if (auto* session = dynamic_cast<CEmulTelnet*>(m_pEmul))
        session->OnReaderStop();
    return CFromHostThread::StopWork(); // cancels the device's blocking read
}

// The outer loop runs once for each connection, the inner one once for each read. The reader
// sleeps on the host-connected event, reads until the connection ends, lets OnConnectionEnded
// reset the event and tell everyone, then sleeps again. It leaves when the thread is stopped or
// the session shuts down.
bool CTelnetFromHostThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_HOST, "CTelnetFromHostThread::DoWork");
    auto* session = dynamic_cast<CEmulTelnet*>(m_pEmul);
    while (session && m_bKeepWorking) {
        if (session->IsShuttingDown())
            break;
        session->WaitHostConnectedEvent();
        // The event is also set by OnReaderStop and by the session's destructor, so waking up does
        // not prove that there is a connection.
        if (!m_bKeepWorking)
            break;
        // The device is fetched anew after each wait because a session started without a host name
        // gets its device with its first request, when this thread may already be waiting.
        CDevice* device = session->GetDevice();
        session->OnConnectionStart();
        for (;;) {
            if (!device) {
                KVN_LOG(LOG_ERROR, "Unable to read data from Telnet host.  Exiting...");
                break;
            }
            if (!m_bKeepWorking || session->IsShuttingDown()) {
                KVN_LOG(LOG_TRACE, "Exiting DoWork loop due to ShutSystem condition");
                session->ResetHostConnectedEvent();
                return true;
            }
            // A read that yields nothing ends the connection, whichever side closed it.
            // TakeCloseRequested then decides whether that is logged as an operator's wish or as
            // an error.
            const size_t got = device->Read(session->m_chProcess_data, MAX_PROCESS_DATA);
            if (got < 1) {
                if (!m_bKeepWorking)
                    break;
                // An operator's or script's own disconnect is no error.
                if (session->TakeCloseRequested())
                    KVN_LOG(LOG_INFO, "Telnet host connection closed as requested. Host: %s",
                            session->ConnectedTo().c_str());
                else
                    KVN_LOG(LOG_ERROR, "Device read error on Telnet host socket. Disconnect in progress... Host: %s: %s",
                            session->ConnectedTo().c_str(), CEmulTelnet::ErrorReason(device->m_nLastError.load()));
                break;
            }
            session->m_cbProcess_len = static_cast<int>(got);
            session->ProcessHostData();
        }
        // A stopped reader leaves without calling OnConnectionEnded, so on this path it neither
        // closes the device nor notifies the clients.
        if (!m_bKeepWorking)
            return true;
        session->OnConnectionEnded();
    }
    KVN_LOG(LOG_TRACE, "Exiting DoWork loop due to ShutSystem condition");
    if (session)
        session->ResetHostConnectedEvent();
    return true;
}

// ---------------------------------------------------------------------------
// The session

CEmulTelnet::CEmulTelnet(const CEmulContext& context) : CEmul(context)
{
    std::strcpy(m_chEyeCatcher, "CEmulTelnet");
    m_nSessionKind = EMUL_KIND_TELNET;
    std::memset(m_chHostName, 0, sizeof m_chHostName);
}

CEmulTelnet::~CEmulTelnet()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::~CEmulTelnet");
    StopReader();
    m_hHostConnected.set();
}

// The destructor calls this while the object is still whole. The reader calls into the session
// through m_pEmul, so it has to be finished before the members it uses are destroyed.
void CEmulTelnet::StopReader()
{
    // The reader uses this object: it ends before the object goes.
    if (m_pFromHostThread)
        m_pFromHostThread->StopWork();
    ReleaseReader();
    m_pFromHostThread = nullptr;
    // Connectors only post a number: their threads end here.
    m_pConnector.reset();
    m_retiredConnectors.clear();
}

const char* CEmulTelnet::ErrorReason(int error)
{
    for (const ErrorReasonRow& row : kErrorReasons)
        if (row.error == error)
            return row.reason;
    return "system error";
}

std::string CEmulTelnet::ConnectionText() const
{
    return ConnectionText(HostName(), m_nDevicePort);
}

std::string CEmulTelnet::ConnectionText(const std::string& host, int port)
{
    // A port of 0 or less stands for the default and is shown as such, so the text names a real
    // port: host "hosta" with 992 gives "hosta port 992". The name is escaped because it can come
    // from a client's request.
    return kvn::EscapeForLog(host) + " port " + std::to_string(port > 0 ? port : kTelnetDefaultPort);
}

const CKvnThreadClass& CEmulTelnet::GetFromHostThreadClass()
{
    return CTelnetFromHostThread::ThreadClass();
}

bool CEmulTelnet::OnToHostThread() const
{
    // A session without a queue counts as being on the right thread. The callers that cancel a
    // timer then still clear its number, though there is no queue to kill it in.
    const std::shared_ptr<kvn::MessageQueue> queue = ToHostQueue();
    return !queue || queue->isCurrent();
}

std::string CEmulTelnet::HostName() const
{
    // The length is bounded because strncpy in OpConnect writes no terminator after a name of
    // kHostNameMax characters.
    return std::string(m_chHostName, strnlen(m_chHostName, kHostNameMax));
}

std::string CEmulTelnet::GetProtocolText() const
{
    // The text is copied while the lock is held, so the caller keeps a value of its own even if
    // SetProtocolText changes the member right afterwards.
    std::lock_guard lock(m_listLock);
    return m_strProtocol;
}

void CEmulTelnet::SetProtocolText(const std::string& text)
{
    std::lock_guard lock(m_listLock);
    m_strProtocol = text;
}

// ---- Host-connected event ----

void CEmulTelnet::ResetHostConnectedEvent()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ResetHostConnectedEvent");
    // After this the reader's next wait blocks until another connect signals the event. It
    // therefore has to run before a new connection can be announced, which OnConnectionEnded sees
    // to by its own order.
    m_hHostConnected.reset();
    Cls();
    NewScreen(EMUL_NEWSCREEN_SPAN);
}

void CEmulTelnet::WaitHostConnectedEvent()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::WaitHostConnectedEvent");
    KVN_LOG(LOG_STATE, "Entering wait for HostConnectedEvent");
    m_hHostConnected.wait();
    KVN_LOG(LOG_STATE, "Exiting  wait for HostConnectedEvent");
}

// ---- Pending list ----

void CEmulTelnet::AddTelnetInfo(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::AddTelnetInfo");
    if (!request)
        return;
    std::lock_guard lock(m_listLock);
    KVN_LOG(LOG_STATE, "Adding CTelnetInfo object: 0x%p", static_cast<void*>(request));
    // The list owns the request from here on. The raw pointers passed around elsewhere, in
    // messages, m_claimed, m_closeWaiters and m_pConnectRequest, only refer to it and are valid
    // until RemoveTelnetInfo.
    m_listTelnetInfo.emplace_back(request);
    KVN_LOG(LOG_TRACE, "Telnet info object added. There are now %d CTelnetInfo object(s).",
            static_cast<int>(m_listTelnetInfo.size()));
}

bool CEmulTelnet::RemoveTelnetInfo(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::RemoveTelnetInfo");
    // Declared outside the locked block so that the request is destroyed after m_listLock has been
    // released.
    std::unique_ptr<CTelnetInfo> removed;
    {
        std::lock_guard lock(m_listLock);
        // Only the pointer's value is compared and nothing is read through it, so a request that
        // has already been removed is simply not found.
        const auto it = std::find_if(m_listTelnetInfo.begin(), m_listTelnetInfo.end(),
                                     [&](const auto& p) { return p.get() == request; });
        if (it == m_listTelnetInfo.end()) {
            KVN_LOG(LOG_TRACE, "Telnet info remove failed.  CTelnetInfo object not found");
            return false;
        }
        KVN_LOG(LOG_STATE, "Removing CTelnetInfo object: 0x%p", static_cast<void*>(request));
        removed = std::move(*it);
        m_listTelnetInfo.erase(it);
        // The other two lists must forget the pointer as well. Otherwise a later request allocated
        // at the same address would look claimed, or the reader would answer one that no longer
        // exists.
        std::erase(m_claimed, request);
        std::erase(m_closeWaiters, request);
        KVN_LOG(LOG_TRACE, "Telnet info object deleted. There are now %d CTelnetInfo object(s).",
                static_cast<int>(m_listTelnetInfo.size()));
    }
    return true;
}

int CEmulTelnet::GetPendingCount() const
{
    std::lock_guard lock(m_listLock);
    return static_cast<int>(m_listTelnetInfo.size());
}

// Finds the oldest listed request with the same operation and exactly the same host name; an echo
// below 0 matches either setting. Unlike ClaimTelnetInfo it marks nothing and also returns
// requests that are already claimed, so finding one gives no right to answer it.
CTelnetInfo* CEmulTelnet::FindTelnetInfo(int operation, const std::string& host, const char* what, int echo)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::FindTelnetInfo");
    std::lock_guard lock(m_listLock);
    for (const auto& info : m_listTelnetInfo) {
        if (info->m_nOperation == operation && info->m_strHostName == host && (echo < 0 || info->m_bEcho == echo)) {
            KVN_LOG(LOG_STATE, "Returning CTelnetInfo object: 0x%p", static_cast<void*>(info.get()));
            return info.get();
        }
    }
    KVN_LOG(LOG_STATE, "There are no matching CTelnetInfo %s objects.", what);
    return nullptr;
}

CTelnetInfo* CEmulTelnet::FindConnectTelnetInfo(const std::string& host)
{
    return FindTelnetInfo(TELNET_OP_CONNECT, host, "connect");
}

CTelnetInfo* CEmulTelnet::FindDisconnectTelnetInfo(const std::string& host)
{
    return FindTelnetInfo(TELNET_OP_DISCONNECT, host, "disconnect");
}

CTelnetInfo* CEmulTelnet::FindProtocolTelnetInfo(const std::string& host)
{
    return FindTelnetInfo(TELNET_OP_PROTOCOL_SET, host, "protocol");
}

// A claim is the right to answer a request, and one holder at a time has it. The to-host thread,
// the connect timer and the reader can all reach for the same request; whoever gets false here
// must leave it alone, since the holder may have it freed at any moment.
bool CEmulTelnet::ClaimTelnetInfo(CTelnetInfo* request)
{
    if (!request)
        return false;
    std::lock_guard lock(m_listLock);
    const bool listed = std::any_of(m_listTelnetInfo.begin(), m_listTelnetInfo.end(),
                                    [&](const auto& p) { return p.get() == request; });
    if (!listed || std::find(m_claimed.begin(), m_claimed.end(), request) != m_claimed.end())
        return false;
    m_claimed.push_back(request);
    return true;
}

// The caller may hold a pointer that was removed since it was posted. The request is therefore
// looked up by address first and its operation is read under the same lock. An empty result means
// that it is gone or that somebody else is handling it.
std::optional<int> CEmulTelnet::UnclaimedOperation(CTelnetInfo* request)
{
    std::lock_guard lock(m_listLock);
    const bool listed = std::any_of(m_listTelnetInfo.begin(), m_listTelnetInfo.end(),
                                    [&](const auto& p) { return p.get() == request; });
    if (!listed || std::find(m_claimed.begin(), m_claimed.end(), request) != m_claimed.end())
        return std::nullopt;
    return request->m_nOperation;
}

// Searching and marking happen under one lock, so two threads asking for the same kind of request
// get different ones or nothing. An empty host matches every host and an echo below 0 either
// setting. With two equal connects listed and the first one claimed, the second is returned.
CTelnetInfo* CEmulTelnet::ClaimTelnetInfo(int operation, const std::string& host, int echo)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ClaimTelnetInfo");
    std::lock_guard lock(m_listLock);
    for (const auto& info : m_listTelnetInfo) {
        if (info->m_nOperation != operation || (!host.empty() && info->m_strHostName != host) ||
            (echo >= 0 && info->m_bEcho != echo))
            continue;
        if (std::find(m_claimed.begin(), m_claimed.end(), info.get()) != m_claimed.end())
            continue;
        m_claimed.push_back(info.get());
        KVN_LOG(LOG_STATE, "Returning CTelnetInfo object: 0x%p", static_cast<void*>(info.get()));
        return info.get();
    }
    return nullptr;
}

// A nonzero m_nRequester means a script is waiting. It gets the pointer itself and removes the
// request after reading the answer; in every other case the request is removed here. Either way
// the caller must not touch the request afterwards.
bool CEmulTelnet::PostTelnetResponse(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::PostTelnetResponse");
    if (!request)
        return false;
    if (request->m_nRequester) {
        if (m_context.pRouter &&
            m_context.pRouter->PostAcpMessageToScript(request->m_nRequester, ACP_REXX_TELNETOPERATIONNOTIFY,
                                                      reinterpret_cast<uintptr_t>(request), 0))
            return true; // the script reads the answer and removes the request
        KVN_LOG(LOG_TRACE, "The script %u that asked is gone. Its Telnet request is removed.",
                request->m_nRequester);
    }
    return RemoveTelnetInfo(request);
}

// The result is stored before posting because the script may read and free the request as soon as
// the message is out. The caller should hold the claim and be finished with the request.
void CEmulTelnet::Answer(CTelnetInfo* request, int result)
{
    request->m_nResult = result;
    PostTelnetResponse(request);
}

// ---- Notifications ----

bool CEmulTelnet::NotifyTelnet(uint32_t operation, const CTelnetInfo* request, uint8_t echo,
                               std::optional<uint32_t> firstValue)
{
    // With no client bound there is nobody to tell, and that counts as success. The callers in
    // this code hold m_screenLock, which also guards m_listBound, so the list and the count passed
    // below agree.
    if (m_listBound.empty())
        return true;
    const std::string host = request ? request->m_strHostName : HostName();
    const std::string lu = request ? request->m_strLUName : std::string();
    // Without a request, as when a connection ends, the session's own host name and device port
    // describe the event. A device port that is not set yet is replaced by the message's default.
    const uint32_t port = request ? static_cast<uint32_t>(request->m_nPort)
                          : m_nDevicePort > 0 ? static_cast<uint32_t>(m_nDevicePort)
                                              : CAcpTelnetOperation::kDefaultPort;
    CAcpTelnetOperation* message = CAcpTelnetOperation::Create(
        static_cast<uint32_t>(m_nSessionHandle), operation, host, lu, port,
        firstValue ? *firstValue : request ? static_cast<uint32_t>(request->m_nValue1) : 0,
        request ? static_cast<uint32_t>(request->m_nValue2) : 0,
        request ? static_cast<uint32_t>(request->m_nNotify) : 0, echo, m_pOutQueueSet.get(),
        static_cast<int32_t>(m_listBound.size()));
    if (!message)
        return false;
    NotifyClients(ACP_MESSAGE_TELNETOPERATION, message, static_cast<uint32_t>(m_nSessionHandle));
    return true;
}

// The client list is copied under the screen lock and the messages are sent after it is released,
// so the lock is not held while the router works through the clients.
void CEmulTelnet::ReportHostUnavailable()
{
    if (!m_context.pRouter)
        return;
    std::vector<IEmulClient*> clients;
    {
        std::lock_guard screen(m_screenLock);
        clients = m_listBound;
    }
    const std::string host = HostName();
    for (IEmulClient* client : clients)
        m_context.pRouter->LogClientMessage(client, kTelnetHostUnavailableMessage, host);
}

// Can run on the to-host thread, or on the reader when the host's echo answer arrives.
// NotifyTelnet still reads the request, so the clients are told before Answer, which may free it.
bool CEmulTelnet::SendConnectSucceeded(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::SendConnectSucceeded");
    std::lock_guard screen(m_screenLock);
    m_bConnecting = false;
    if (!NotifyTelnet(KV_TELNET_CONNECT, request, m_bEchoOn.load()))
        KVN_LOG(LOG_TRACE, "Unable to send Telnet connect succeeded notification.");
    if (request)
        Answer(request, TELNET_RESULT_OK);
    // The timer is cancelled on the to-host thread only. When the reader gets here the timer stays
    // armed, and it does no harm: m_bConnecting is false by then, so SendConnectFailedOnTimer
    // finds nothing to fail.
    if (m_nConnectTimer && OnToHostThread()) {
        KVN_LOG(LOG_STATE, "Cancelling connect timer ID: %d", static_cast<int>(m_nConnectTimer));
        if (const auto queue = ToHostQueue())
            queue->killTimer(m_nConnectTimer);
        m_nConnectTimer = 0;
    }
    return true;
}

bool CEmulTelnet::SendConnectFailed(CTelnetInfo* request, int systemError)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::SendConnectFailed");
    std::lock_guard screen(m_screenLock);
    m_bConnecting = false;
    // The first value carries the system error number, which the client
    // shows in words; a result of this session's own (no host, replaced,
    // ending) is no system error and goes as 0.
    const uint32_t error = *kvn::SysErrorText(systemError) ? static_cast<uint32_t>(systemError) : 0;
    if (!NotifyTelnet(KV_TELNET_CONNECTFAILED, request, request ? request->m_bEcho : m_bEchoOn.load(), error))
        KVN_LOG(LOG_TRACE, "Unable to send Telnet connect failed notification.");
    // ConnectFailed and EndConnect store a result beforehand and it is kept. A missing host name
    // or an echo answer that never came arrives with 0, which would read as success, and becomes
    // TELNET_RESULT_FAILED.
    if (request)
        Answer(request, request->m_nResult ? request->m_nResult : TELNET_RESULT_FAILED);
    // A connect can fail with the connection standing, when the host gave no echo answer in time.
    // The connection is then shut down, and the reader does the cleaning up as after a disconnect.
    if (m_bConnected)
        ProcessClose();
    if (m_nConnectTimer && OnToHostThread()) {
        KVN_LOG(LOG_STATE, "Cancelling connect timer ID: %d", static_cast<int>(m_nConnectTimer));
        if (const auto queue = ToHostQueue())
            queue->killTimer(m_nConnectTimer);
        m_nConnectTimer = 0;
    }
    return true;
}

// One timer serves both stages of a connect. While a connector exists it limits the search for the
// host; after that it limits the wait for the echo answer. True means that a connect was failed
// here.
bool CEmulTelnet::SendConnectFailedOnTimer()
{
    // A connect that has not found its host by now has reached its limit.
    if (m_pConnector) {
        ReportHostUnavailable();
        EndConnect(kErrTimedOut, ErrorReason(kErrTimedOut));
        return true;
    }
    // Otherwise only a connect still waiting for the host's echo answer fails here.
    if (!m_bConnecting)
        return false;
    // If the reader has just claimed the connect to answer it, no unclaimed one is found, and the
    // timer leaves the outcome to the reader.
    CTelnetInfo* request = ClaimTelnetInfo(TELNET_OP_CONNECT, HostName());
    if (!request)
        return false;
    SendConnectFailed(request);
    return true;
}

bool CEmulTelnet::SendProtocolSucceeded(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::SendProtocolSucceeded");
    // A request of another kind is left as it is: still listed, not answered, and false is
    // returned. Its own operation has to answer it.
    if (!request || request->m_nOperation != TELNET_OP_PROTOCOL_SET) {
        KVN_LOG(LOG_STATE, "Not a Protocol change request.  Skipping PostTelnetResponse call.");
        return false;
    }
    return PostTelnetResponse(request);
}

bool CEmulTelnet::SendProtocolFailed(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::SendProtocolFailed");
    if (!request || request->m_nOperation != TELNET_OP_PROTOCOL_SET) {
        KVN_LOG(LOG_STATE, "Not a Protocol change request.  Skipping PostTelnetResponse call.");
        return false;
    }
    request->m_nResult = TELNET_RESULT_FAILED;
    return PostTelnetResponse(request);
}

// ---- Queries ----

bool CEmulTelnet::GetEcho(CTelnetInfo* request)
{
    request->m_strReply = m_bEchoOn ? "ON" : "OFF";
    return PostTelnetResponse(request);
}

bool CEmulTelnet::GetProtocol(CTelnetInfo* request)
{
    return PostTelnetResponse(request);
}

bool CEmulTelnet::GetScreenSize(CTelnetInfo* request)
{
    // Only these two row counts give a reply, for example "24". With any other count the request
    // goes back with m_strReply unchanged.
    if (m_nHostRows == 24 || m_nHostRows == 43)
        request->m_strReply = std::to_string(m_nHostRows);
    return PostTelnetResponse(request);
}

bool CEmulTelnet::GetStatus(CTelnetInfo* request)
{
    if (m_bConnected) {
        const std::time_t when = static_cast<std::time_t>(m_tConnectTime.load());
        std::tm local{};
        // localtime_r fills the caller's own structure, so threads asking at the same moment do
        // not overwrite each other's time. In the C locale the formatted text takes 24 characters
        // and fits the buffer of 32.
        localtime_r(&when, &local);
        char text[32] = {};
        std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
        request->m_strReply = "Connected to " + HostName() + " since " + text;
    } else {
        request->m_strReply = "Not connected";
    }
    return PostTelnetResponse(request);
}

// ---- Operations ----

const char* CEmulTelnet::ProtocolName(int value)
{
    switch (value) {
    case 1: return "VT100";
    case 2: return "VT220";
    case 3: return "VT420";
    default: return nullptr;
    }
}

// True means that the session has a device and the operation can go on. False means that no device
// could be opened and the request has been answered, so the caller must not use it any more.
bool CEmulTelnet::EnsureDevice(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::EnsureDevice");
    if (m_pHostDevice) {
        // The session's port follows the request only if the device accepted it, which keeps
        // m_nDevicePort equal to what the device is set to.
        if (auto* tcp = dynamic_cast<CDeviceTcpip*>(m_pHostDevice); tcp && tcp->SetConfig(request->m_nPort))
            m_nDevicePort = request->m_nPort;
        return true;
    }
    // A session started without a host name gets its device at its first
    // request.
    auto device = std::make_unique<CDeviceTcpip>();
    if (!device->Init() || !device->SetConfig(DEVICE_MODE_CLIENT, request->m_nPort, nullptr) || !device->Open()) {
        KVN_LOG(LOG_ERROR, "Failed to open CEmulTelnet device.");
        if (ClaimTelnetInfo(request))
            Answer(request, TELNET_RESULT_FAILED);
        return false;
    }
    m_nDevicePort = device->GetPort();
    // Until this point the unique_ptr destroys a device that failed to open; from here the session
    // has it.
    SetDevice(device.release());
    return true;
}

bool CEmulTelnet::ClientTelnetOperation(CAcpBuf* message, size_t luNameMax, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ClientTelnetOperation");
    if (!message)
        return false;
    auto* operation = static_cast<CAcpTelnetOperation*>(message);
    // The client's reader refuses these before they come here; a client's
    // refusal is its user's line.
    const std::string userId = CAcp::FindUserIDGivenHandle(hUser, 0);
    if (!operation->IsComplete()) {
        KVN_LOG_USER_REFUSAL(userId, "malformed telnet operation", LOG_ERROR,
                             "Error creating Telnet request object. User ID: %s", userId.c_str());
        message->Release();
        return false;
    }
    auto request = std::make_unique<CTelnetInfo>();
    request->m_nOrigin = TELNET_ORIGIN_CLIENT;
    request->m_hRequestingUser = hUser;
    request->m_pSession = this;
    // The name is cut to the length that m_chHostName can take, so the name in the request and the
    // one OpConnect copies stay equal. The claims by host name depend on that.
    request->m_strHostName = operation->GetHostName().substr(0, kHostNameMax);
    request->m_strLUName = operation->GetLUName().substr(0, luNameMax);
    // Ports 1 to 65535 are taken as they are. 0 and, for example, 65536 fall back to the default
    // port.
    request->m_nPort = operation->GetPort() > 0 && operation->GetPort() < 65536
                           ? static_cast<int>(operation->GetPort())
                           : kTelnetDefaultPort;
    request->m_bEcho = operation->GetFlag() ? 1 : 0;
    request->m_nValue1 = static_cast<int>(operation->GetFirstValue());
    request->m_nValue2 = static_cast<int>(operation->GetSecondValue());
    request->m_nNotify = kTelnetNotifyClient;
    // Every value needed has been copied by now, because the message is released on the next line,
    // ahead of the switch that may still reject the operation.
    const uint32_t code = operation->GetOperation();
    message->Release();
    switch (code) {
    case KV_TELNET_CONNECT: request->m_nOperation = TELNET_OP_CONNECT; break;
    case KV_TELNET_DISCONNECT: request->m_nOperation = TELNET_OP_DISCONNECT; break;
    case KV_TELNET_ECHO: request->m_nOperation = TELNET_OP_ECHO_SET; break;
    default:
        KVN_LOG_USER_REFUSAL(userId, "malformed telnet operation", LOG_ERROR,
                             "Undefined Telnet operation: %d. User ID: %s", static_cast<int>(code), userId.c_str());
        return false;
    }
    // The request must be in the list before it is carried out, since CommonTelnetOperation
    // ignores one that is not listed. An undefined operation has returned above, where the
    // unique_ptr still frees the request.
    CTelnetInfo* listed = request.release();
    AddTelnetInfo(listed);
    return CommonTelnetOperation(listed, 0);
}

// Runs a listed request, whether it came straight from a client or as a pointer in a posted
// message. True means that it was dealt with, which includes refusals and failures: the outcome
// travels in the answer and not in this return value.
bool CEmulTelnet::CommonTelnetOperation(CTelnetInfo* request, int)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::CommonTelnetOperation");
    if (!request)
        return false;
    // Nothing is read through the pointer before this check. A request that was removed or taken
    // over while its message was waiting ends here quietly.
    const std::optional<int> operation = UnclaimedOperation(request);
    if (!operation)
        return true;
    if (!EnsureDevice(request))
        return true;
    KVN_LOG(LOG_TRACE, "%s", OriginText(request->m_nOrigin));
    switch (*operation) {
    case TELNET_OP_CONNECT:
        OpConnect(request);
        break;
    case TELNET_OP_DISCONNECT:
        OpDisconnect(request);
        break;
    case TELNET_OP_STATUS:
    case TELNET_OP_SCREENSIZE:
    case TELNET_OP_PROTOCOL_QUERY:
    case TELNET_OP_ECHO_QUERY:
        // Queries are answered at once from the session's state, so the claim is made here for all
        // four and given up with the answer.
        if (!ClaimTelnetInfo(request))
            break;
        if (request->m_nOperation == TELNET_OP_STATUS)
            GetStatus(request);
        else if (request->m_nOperation == TELNET_OP_SCREENSIZE)
            GetScreenSize(request);
        else if (request->m_nOperation == TELNET_OP_PROTOCOL_QUERY)
            GetProtocol(request);
        else
            GetEcho(request);
        break;
    case TELNET_OP_PROTOCOL_SET:
        OpProtocolSet(request);
        break;
    case TELNET_OP_ECHO_SET:
        OpEchoSet(request);
        break;
    default:
        // Nobody would answer it: a script waiting on it would wait forever.
        KVN_LOG(LOG_ERROR, "Undefined Telnet operation: %d", request->m_nOperation);
        if (ClaimTelnetInfo(request))
            Answer(request, TELNET_RESULT_FAILED);
        break;
    }
    return true;
}

void CEmulTelnet::OpConnect(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::OpConnect");
    if (!ClaimTelnetInfo(request))
        return;
    // A connect still under way is answered as failed before this one goes on, so that its
    // requester is not left waiting. An established connection is not replaced: the new request is
    // refused below.
    EndConnect(TELNET_RESULT_FAILED, "replaced by a newer connect request");
    if (m_bConnected) {
        // A client's connect over the connection is its user's refusal.
        if (request->m_nOrigin == TELNET_ORIGIN_CLIENT) {
            const std::string userId = CAcp::FindUserIDGivenHandle(request->m_hRequestingUser, 0);
            KVN_LOG_USER_REFUSAL(userId, "telnet connect while connected", LOG_ERROR,
                                 "Connection already exists to hostname: %s. User ID: %s",
                                 kvn::EscapeForLog(HostName()).c_str(), userId.c_str());
        } else {
            KVN_LOG(LOG_ERROR, "Connection already exists to hostname: %s", kvn::EscapeForLog(HostName()).c_str());
        }
        m_bIndicator = true;
        Answer(request, TELNET_RESULT_REFUSED);
        return;
    }
    if (request->m_strHostName.empty()) {
        KVN_LOG(LOG_TRACE, "No Telnet hostname was provided.");
        m_bIndicator = false;
        SendConnectFailed(request);
        return;
    }
    {
        // The host manager's thread reads the name under the screen lock
        // when it tells a newly bound client the connect status.
        std::lock_guard screen(m_screenLock);
        std::memset(m_chHostName, 0, sizeof m_chHostName);
        std::strncpy(m_chHostName, request->m_strHostName.c_str(), kHostNameMax);
    }
    if (request->m_nOrigin == TELNET_ORIGIN_CLIENT) {
        // Only a client's connect brings its own echo setting. One from a script or the host
        // manager uses the setting the session has at the moment.
        m_bEchoOn = request->m_bEcho ? 1 : 0;
        KVN_LOG(LOG_TRACE, "Client requested an echo setting of %d", static_cast<int>(m_bEchoOn.load()));
    }
    // A timer left from an earlier connect must not end this one.
    if (m_nConnectTimer) {
        if (const auto queue = ToHostQueue())
            queue->killTimer(m_nConnectTimer);
        m_nConnectTimer = 0;
    }
    // With echo on, the answer waits for the host's echo answer, which the
    // reader may see before ProcessOpen returns: the claim is given up
    // first, and after a successful open the request is no longer touched
    // here (the echo answer or the connect timer answers it).
    if (StartConnect(request))
        return;
    // Reached when StartConnect could not work in the background, because there is no TCP device
    // or this is not the queue's own thread. The connect then blocks in ProcessOpen. The setting
    // is copied once, so the steps before and after the open follow the same branch.
    const bool echoOn = m_bEchoOn != 0;
    if (echoOn) {
        std::lock_guard lock(m_listLock);
        std::erase(m_claimed, request);
    }
    if (!ProcessOpen()) {
        // No connection: the reader answers nothing, the request is still here.
        if (echoOn && !ClaimTelnetInfo(request))
            return;
        const int error = m_pHostDevice ? m_pHostDevice->m_nLastError.load() : TELNET_RESULT_FAILED;
        ConnectFailed(request, ConnectionText(), error, ErrorReason(error));
        return;
    }
    m_bIndicator = true;
    if (!echoOn)
        SendConnectSucceeded(request);
    else
        StartConnectTimer(kConnectTimerMs);
}

void CEmulTelnet::OpDisconnect(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::OpDisconnect");
    // A disconnect still listed may be answered by the reader once a
    // connection is down, and its requester then frees it: the request is
    // touched only while claimed here.
    if (!ClaimTelnetInfo(request))
        return;
    // A connect still in progress has made no connection yet, so ending it is the whole
    // disconnect: the code then runs on to the "already disconnected" branch and answers OK.
    EndConnect(TELNET_RESULT_FAILED, "replaced by a disconnect request");
    {
        // The reader looks for a disconnect by its host name.
        std::lock_guard lock(m_listLock);
        // The name is filled in under the list lock because the searches of other threads compare
        // it under that lock.
        if (request->m_strHostName.empty())
            request->m_strHostName = HostName();
    }
    if (m_bConnected) {
        {
            // The reader answers it once the connection is down; a
            // disconnect not yet handled here is not its to answer.
            std::lock_guard lock(m_listLock);
            // The waiter is listed before ProcessClose, since the reader may notice the shutdown
            // at once and collect the waiters before that call has returned.
            m_closeWaiters.push_back(request);
        }
        if (!ProcessClose()) {
            KVN_LOG(LOG_ERROR, "Error occurred in Telnet disconnect from hostname: %s, rc: %d",
                    kvn::EscapeForLog(HostName()).c_str(), m_pHostDevice ? m_pHostDevice->m_nLastError.load() : 0);
            bool mine;
            {
                std::lock_guard lock(m_listLock);
                // Whoever takes the request out of m_closeWaiters answers it. If erase removes 1,
                // it is still ours; if it removes 0, OnConnectionEnded has already swapped the
                // list out and gives the answer, so the request must not be touched.
                mine = std::erase(m_closeWaiters, request) > 0;
            }
            if (mine)
                Answer(request, m_pHostDevice && m_pHostDevice->m_nLastError ? m_pHostDevice->m_nLastError.load()
                                                                             : TELNET_RESULT_FAILED);
            return;
        }
        // The reader answers once the connection is down. One that ended on
        // its own just before the waiter was listed is not waited for.
        m_bIndicator = false;
        // OnConnectionEnded clears m_bConnected before it collects the waiters. A waiter listed
        // after that collection would stay unanswered, but then the flag is seen false here and
        // the request is taken back. If the reader collected it after all, erase finds nothing.
        if (!m_bConnected) {
            bool mine;
            {
                std::lock_guard lock(m_listLock);
                mine = std::erase(m_closeWaiters, request) > 0;
            }
            if (mine)
                Answer(request, TELNET_RESULT_OK);
        }
        return;
    }
    KVN_LOG(LOG_TRACE, "Telnet session to hostname: %s is already disconnected",
            kvn::EscapeForLog(request->m_strHostName).c_str());
    m_bIndicator = false;
    Answer(request, TELNET_RESULT_OK);
}

void CEmulTelnet::OpProtocolSet(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::OpProtocolSet");
    if (!ClaimTelnetInfo(request))
        return;
    if (request->m_strHostName.empty())
        request->m_strHostName = HostName();
    if (m_bConnected) {
        KVN_LOG(LOG_ERROR, "The session protocol cannot be changed while a Telnet connection is active.");
        Answer(request, TELNET_RESULT_REFUSED);
        return;
    }
    const char* name = ProtocolName(request->m_nProtocol);
    // A protocol number outside 1 to 3 has no name. The null check keeps it out of the comparison,
    // and such a request goes on to ProcessProtocol.
    if (name && GetProtocolText() == name) {
        KVN_LOG(LOG_TRACE, "Requested protocol value %s is already in effect.", name);
        Answer(request, TELNET_RESULT_OK);
        return;
    }
    ProcessProtocol(request);
}

void CEmulTelnet::OpEchoSet(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::OpEchoSet");
    if (!ClaimTelnetInfo(request))
        return;
    if (request->m_strHostName.empty())
        request->m_strHostName = HostName();
    // Reduced to 0 or 1 so that it compares equal to m_bEchoOn, which OpConnect and this method
    // set to the same two values.
    const uint8_t wanted = request->m_bEcho ? 1 : 0;
    if (wanted == m_bEchoOn) {
        KVN_LOG(LOG_TRACE, "Requested echo setting of %d is already in effect.", static_cast<int>(wanted));
        Answer(request, TELNET_RESULT_OK);
        return;
    }
    // Without a connection there is no host to agree with, so the setting simply changes. It
    // applies to the next connect, unless a client's connect brings its own.
    if (!m_bConnected) {
        KVN_LOG(LOG_TRACE, "Setting local echo value to %d", static_cast<int>(wanted));
        m_bEchoOn = wanted;
        Answer(request, TELNET_RESULT_OK);
        return;
    }
    // The base has no echo negotiation.
    Answer(request, TELNET_RESULT_FAILED);
}

// True means that the request is taken care of: either a connector is working on it and the answer
// comes later, or it has been failed here. False means that nothing was started and the caller has
// to connect by itself.
bool CEmulTelnet::StartConnect(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::StartConnect");
    auto* tcp = dynamic_cast<CDeviceTcpip*>(m_pHostDevice);
    const std::shared_ptr<kvn::MessageQueue> queue = ToHostQueue();
    // m_pConnector, m_pConnectRequest and the connect timer are used without a lock, so they
    // belong to the to-host thread. Its queue also receives the connector's message.
    if (!tcp || !queue || !queue->isCurrent())
        return false;
    // Connects that have ended since the last call are dropped first, so that the limit below
    // counts just those still running.
    ReapConnectors();
    // A replaced connect ends at once unless it is still looking its host
    // name up; a burst of connects to a name that resolves slowly must not
    // leave a thread each.
    if (m_retiredConnectors.size() >= kMaxEndingConnects) {
        ConnectFailed(request, ConnectionText(), TELNET_RESULT_FAILED, "earlier connects are still ending");
        return true;
    }
    const std::string host = HostName();
    tcp->SetConfig(host.c_str());
    // Keys typed meanwhile meet a closed device, as on any session without
    // a connection; the connection is the device's once it stands.
    tcp->Close();
    m_bConnecting = true;
    // The number tells a late message from the current one. If connect 4 is replaced by connect 5,
    // the message for 4 no longer equals m_nConnectNumber and TelnetConnectDone ignores it.
    const uint32_t number = ++m_nConnectNumber;
    KVN_LOG(LOG_TRACE, "Connecting to Telnet host %s port %d (connect %u)", kvn::EscapeForLog(host).c_str(),
            tcp->GetPort(), number);
    // The callback holds the queue weakly and takes the number by value, and it does not capture
    // the session. A connector that finishes after the queue is gone posts nothing.
    const std::weak_ptr<kvn::MessageQueue> toHost = queue;
    // The request stays claimed while the connector runs. TelnetConnectDone or EndConnect takes it
    // from here, so that exactly one of them answers it.
    m_pConnectRequest = request;
    m_pConnector = std::make_unique<CTelnetConnector>(host, tcp->GetPort(), [toHost, number] {
        if (const std::shared_ptr<kvn::MessageQueue> q = toHost.lock())
            PostPacked(*q, AcpPack<CToHostThread, ACP_TOHOST_TELNETCONNECTDONE>(number, 0u));
    });
    StartConnectTimer(static_cast<uint32_t>(m_nConnectLimitMs));
    return true;
}

void CEmulTelnet::TelnetConnectDone(uint32_t connect)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::TelnetConnectDone");
    ReapConnectors();
    // A connect replaced or given up meanwhile has been answered already.
    if (!m_pConnector || connect != m_nConnectNumber || !m_pConnector->IsOver())
        return;
    // Connector and request are taken out of the members before anything is answered. From then on
    // the timer and EndConnect see no connect in progress and cannot answer the same request
    // again.
    const std::unique_ptr<CTelnetConnector> connector = std::move(m_pConnector);
    CTelnetInfo* request = std::exchange(m_pConnectRequest, nullptr);
    const std::string where = ConnectionText(connector->GetHost(), connector->GetPort());
    auto* tcp = dynamic_cast<CDeviceTcpip*>(m_pHostDevice);
    const int error = connector->GetError();
    // The finished connection is handed over to the session's device here, on the to-host thread.
    // If the device does not accept it, the connect fails with the device's own error.
    if (error == 0 && tcp && connector->ConnectedSocket() &&
        tcp->AdoptConnection(*connector->ConnectedSocket(), connector->GetPeerAddress())) {
        ConnectionMade(request, where);
        return;
    }
    // A connector's error is an errno value and is translated into the numbering that the
    // constants and the reason table above use. Without one, the fault lay in the handover and the
    // device's last error counts.
    int code = error != 0 ? kvn::SysErrorFromErrno(error, kvn::ErrnoDomain::Socket)
                          : tcp ? tcp->m_nLastError.load() : TELNET_RESULT_FAILED;
    // A code of 0 would tell the requester that the connect had worked.
    if (code == 0)
        code = TELNET_RESULT_FAILED;
    std::string reason = error != 0 && !connector->FailedInLookup() ? std::error_code(error, std::generic_category()).message()
                                                                    : std::string(ErrorReason(code));
    if (connector->FailedInLookup())
        reason = "the host name does not resolve";
    KVN_LOG(LOG_TRACE, "Telnet host connect to %s failed. rc: %d.", kvn::EscapeForLog(HostName()).c_str(), code);
    // The clients get the extra host message when the host refused or did not answer in time.
    // Other causes, such as a name that does not resolve, reach them through the connect-failed
    // notice alone.
    if (code == kErrRefused || code == kErrTimedOut)
        ReportHostUnavailable();
    ConnectFailed(request, where, code, reason.c_str());
}

void CEmulTelnet::ConnectionMade(CTelnetInfo* request, const std::string& where)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ConnectionMade");
    KVN_LOG(LOG_TRACE, "Telnet host connect to %s succeeded.", kvn::EscapeForLog(HostName()).c_str());
    // The time is set before m_bConnected, so that a status query which sees the connection also
    // finds its start time.
    m_tConnectTime = static_cast<int64_t>(std::time(nullptr));
    // With echo on the answer waits for the host's echo answer, which the
    // reader may see as soon as it runs: the claim is given up first.
    const bool echoOn = m_bEchoOn != 0;
    if (echoOn) {
        std::lock_guard lock(m_listLock);
        std::erase(m_claimed, request);
    }
    m_strConnectedTo = where;
    // A close request left over from an earlier connection would make the reader log the loss of
    // this one as wanted.
    m_bCloseRequested = false;
    m_bConnected = true;
    m_bIndicator = true;
    // Signalled last, because the reader runs from this moment and uses the host text and the
    // flags set above.
    SignalHostConnectedEvent();
    if (!echoOn) {
        SendConnectSucceeded(request);
        return;
    }
    // The host's echo answer has its own time from here.
    if (m_nConnectTimer) {
        // The running timer was set for finding the host and may be nearly over. It is replaced so
        // that the echo answer gets its full time.
        if (const auto queue = ToHostQueue())
            queue->killTimer(m_nConnectTimer);
        m_nConnectTimer = 0;
    }
    StartConnectTimer(kConnectTimerMs);
}

void CEmulTelnet::ConnectFailed(CTelnetInfo* request, const std::string& where, int error, const char* reason)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ConnectFailed");
    KVN_LOG(LOG_ERROR, "Failed to connect to Telnet host: %s: %s (rc: %d)", where.c_str(), reason, error);
    // The requester's result and the error for the clients can differ. Error 10061 is stored
    // unchanged, 10056 becomes TELNET_RESULT_REFUSED and 0 becomes TELNET_RESULT_FAILED, while
    // SendConnectFailed is still given the original number.
    request->m_nResult = error == kErrAlreadyConnected ? TELNET_RESULT_REFUSED : error;
    if (request->m_nResult == 0)
        request->m_nResult = TELNET_RESULT_FAILED;
    m_bIndicator = false;
    SendConnectFailed(request, error);
}

// Gives up the connect in progress and answers its request; without one it does nothing, so the
// callers need no check. m_pConnectRequest is set and cleared together with m_pConnector, which is
// why it is used below without a null check.
void CEmulTelnet::EndConnect(int result, const char* reason)
{
    if (!m_pConnector)
        return;
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::EndConnect");
    m_pConnector->Cancel();
    // Host and port are read before the move on the next line, which leaves m_pConnector empty.
    const std::string where = ConnectionText(m_pConnector->GetHost(), m_pConnector->GetPort());
    // The cancelled connector is set aside and not destroyed here, since one still looking up its
    // host name would hold up this thread. ReapConnectors drops it once it is over.
    m_retiredConnectors.push_back(std::move(m_pConnector));
    CTelnetInfo* request = std::exchange(m_pConnectRequest, nullptr);
    // A connect an operator or script replaced is no fault; one that found
    // no host in its time is.
    if (result == kErrTimedOut)
        KVN_LOG(LOG_ERROR, "Failed to connect to Telnet host: %s: %s (rc: %d)", where.c_str(), reason, result);
    else
        KVN_LOG(LOG_INFO, "Failed to connect to Telnet host: %s: %s (rc: %d)", where.c_str(), reason, result);
    request->m_nResult = result;
    m_bIndicator = false;
    SendConnectFailed(request, result);
}

void CEmulTelnet::ReapConnectors()
{
    std::erase_if(m_retiredConnectors, [](const std::unique_ptr<CTelnetConnector>& c) { return c->IsOver(); });
}

void CEmulTelnet::ToHostThreadEnding()
{
    // The pending connect is answered while this thread can still do it, because its completion
    // message would find nobody to handle it. Clearing the list afterwards destroys the connectors
    // that are still ending.
    EndConnect(TELNET_RESULT_FAILED, "the session is ending");
    m_retiredConnectors.clear();
}

bool CEmulTelnet::ProcessProtocol(CTelnetInfo* request)
{
    return PostTelnetResponse(request);
}

bool CEmulTelnet::ProcessOpen()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ProcessOpen");
    if (!m_pHostDevice)
        return false;
    auto* tcp = dynamic_cast<CDeviceTcpip*>(m_pHostDevice);
    const std::string host = HostName();
    // The name is set on the device before each open, because it may have changed since the last
    // connect.
    if (tcp)
        tcp->SetConfig(host.c_str());
    m_bConnecting = true;
    if (!m_pHostDevice->Open())
        return false;
    if (tcp && !tcp->Connect(m_nConnectLimitMs)) {
        // The error is saved before Close and put back after it, because OpConnect reads it from
        // the device once this method has returned false.
        const int error = tcp->m_nLastError;
        KVN_LOG(LOG_TRACE, "Telnet host connect to %s failed. rc: %d.", kvn::EscapeForLog(host).c_str(), error);
        tcp->Close(); // the next connect starts on a fresh socket
        tcp->m_nLastError = error;
        if (error == kErrRefused || error == kErrTimedOut)
            ReportHostUnavailable();
        return false;
    }
    KVN_LOG(LOG_TRACE, "Telnet host connect to %s succeeded.", kvn::EscapeForLog(host).c_str());
    m_tConnectTime = static_cast<int64_t>(std::time(nullptr));
    m_strConnectedTo = ConnectionText();
    m_bCloseRequested = false;
    m_bConnected = true;
    // As in ConnectionMade, the signal comes after the state the reader uses. With echo on, the
    // reader may even answer the request before this method returns.
    SignalHostConnectedEvent();
    return true;
}

bool CEmulTelnet::ProcessClose()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ProcessClose");
    // The reader is blocked on the connection: it is shut down here, and
    // the reader closes the device and tells everyone.
    m_bCloseRequested = true;
    // The close flag is already set when the connection goes down. The reader may come back from
    // its read at once, and it would otherwise log the end as an error. A device that is not TCP
    // has its blocking call cancelled instead.
    if (auto* tcp = dynamic_cast<CDeviceTcpip*>(m_pHostDevice))
        tcp->ShutdownConnection();
    else if (m_pHostDevice)
        m_pHostDevice->CancelBlocking();
    return true;
}

bool CEmulTelnet::SendText(const uint8_t* bytes, size_t length)
{
    if (!m_pHostDevice || !bytes || length == 0)
        return false;
    // A partial write counts as failure. The bytes go out unchanged: doubling is the work of
    // DeviceWrite.
    return m_pHostDevice->Write(bytes, length) == length;
}

void CEmulTelnet::DeviceWrite(const uint8_t* bytes, int length)
{
    if (!bytes || length <= 0)
        return;
    const uint8_t* end = bytes + length;
    // Data without the special byte is sent directly, without a copy. Otherwise 41 FF 42 goes out
    // as 41 FF FF 42.
    if (std::find(bytes, end, kIacByte) == end) {
        SendText(bytes, static_cast<size_t>(length));
        return;
    }
    std::vector<uint8_t> doubled;
    // In the worst case every byte is doubled, so twice the length is enough for the loop to
    // append without growing the buffer.
    doubled.reserve(static_cast<size_t>(length) * 2);
    for (const uint8_t* p = bytes; p != end; ++p) {
        doubled.push_back(*p);
        if (*p == kIacByte)
            doubled.push_back(*p);
    }
    SendText(doubled.data(), doubled.size());
}

// ---- The reader's side ----

void CEmulTelnet::OnConnectionStart()
{
    // The first connection finds the session as it was set up and changes nothing. After a lost
    // one, the status line and the emulation are started afresh before any new data is processed.
    if (!m_bConnectionLost)
        return;
    MakeStatusLine(kTelnetStatusAttribute);
    {
        std::lock_guard emul(m_emulLock);
        if (m_pEmul2) {
            m_pEmul2->Init("");
            m_pEmul2->SetType(m_nEmulType == EMUL_TYPE_VT ? "Telnet" : m_nEmulType == EMUL_TYPE_TN3270E ? "TN3270E"
                                                                                                    : "UNKNOWN");
        }
    }
    m_bConnectionLost = false;
}

void CEmulTelnet::OnConnectionEnded()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::OnConnectionEnded");
    // ProcessClose only shuts the connection down. The device itself is closed here, by the
    // reader, when it has stopped reading from it.
    if (m_pHostDevice)
        m_pHostDevice->Close();
    m_bConnectionLost = true;
    m_bIndicator = false;
    // The session is ready for the next connect before anyone hears of the
    // end: a connect asked for at once must neither be refused as "already
    // connected" nor have its signal reset under it.
    m_bConnected = false;
    ResetHostConnectedEvent();
    {
        std::lock_guard screen(m_screenLock);
        // No request is passed, since the host may have ended the connection unasked. The notice
        // then carries the session's own host name and port.
        if (!NotifyTelnet(KV_TELNET_DISCONNECT, nullptr, m_bEchoOn.load()))
            KVN_LOG(LOG_TRACE, "Unable to send Telnet disconnect notification.");
    }
    // Every disconnect waiting for this connection's end is answered.
    std::vector<CTelnetInfo*> waiters;
    {
        std::lock_guard lock(m_listLock);
        // The swap takes all waiters in one step, and an OpDisconnect looking for its request
        // afterwards finds it gone. They are answered outside the lock because Answer can lead to
        // RemoveTelnetInfo, which takes the same lock.
        waiters.swap(m_closeWaiters);
    }
    for (CTelnetInfo* request : waiters)
        Answer(request, TELNET_RESULT_OK);
}

void CEmulTelnet::OnReaderStop()
{
    // Wakes a reader that is waiting for a connection, so that it can see it has been stopped.
    m_hHostConnected.set();
}

void CEmulTelnet::ConnectAtStart()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnet::ConnectAtStart");
    // Without a configured host there is nothing to connect to yet, and without a to-host thread
    // nobody would carry out the request.
    if (m_chHostName[0] == '\0' || !HasToHostThread())
        return;
    auto request = std::make_unique<CTelnetInfo>();
    request->m_nOperation = TELNET_OP_CONNECT;
    request->m_nOrigin = TELNET_ORIGIN_HOSTMGR;
    request->m_pSession = this;
    request->m_strHostName = HostName();
    request->m_nPort = m_nDevicePort > 0 ? m_nDevicePort.load() : kTelnetDefaultPort;
    request->m_bEcho = m_bEchoOn;
    CTelnetInfo* posted = request.release();
    // Listed before it is posted, since the to-host thread may handle the message at once and
    // ignores a request that is not in the list.
    AddTelnetInfo(posted);
    // If the message cannot be posted, nobody will ever handle the request, so it is taken back
    // out of the list and freed.
    if (!PostAcpMessageToHost(AcpPack<CToHostThread, ACP_TOHOST_COMMONTELNETOPERATION>(posted, 1u)))
        RemoveTelnetInfo(posted);
}

// ---- Memory report ----

int CEmulTelnet::ReportMemoryTelnetInfo(int)
{
    std::lock_guard lock(m_listLock);
    const std::string name = "CTelnetInfo  " + m_strSessionName;
    // The size covers the object itself and not any text its strings keep on the heap.
    for (const auto& info : m_listTelnetInfo)
        CKvnOs::ReportMemory(name.c_str(), 'E', reinterpret_cast<uintptr_t>(info.get()), sizeof(CTelnetInfo));
    return 0;
}

int CEmulTelnet::ReportMemory(int argument)
{
    if (std::strcmp(m_chEyeCatcher, "CEmulTelnet") == 0)
        CKvnOs::ReportMemory(m_strSessionName.c_str(), 'E', reinterpret_cast<uintptr_t>(this), sizeof(CEmulTelnet));
    ReportMemoryTelnetInfo(argument);
    return CEmul::ReportMemory(argument);
}

// Prepares the device for a session at start without connecting it. The caller owns the result;
// null means that it failed, and the server message has then been logged already.
std::unique_ptr<CDeviceTcpip> OpenTelnetSessionDevice(CHostMgr& mgr, const CHostCfg& host)
{
    KVN_TRACE(TRACE_MASK_HOST, "::OpenTelnetSessionDevice");
    auto device = std::make_unique<CDeviceTcpip>();
    if (!device->Init()) {
        mgr.LogServerMessage(HOSTMGR_MSG_TCPIP_FAILED);
        return nullptr;
    }
    // The port is left at 0 here. EnsureDevice sets the real one when the first request arrives.
    device->SetConfig(DEVICE_MODE_CLIENT, 0, nullptr);
    if (!device->Open()) {
        mgr.LogServerMessage(HOSTMGR_MSG_TCPIP_FAILED);
        KVN_LOG(LOG_ERROR, "Device open failed for Telnet host session %s", kvn::EscapeForLog(host.m_strName).c_str());
        return nullptr;
    }
    return device;
}
