// The VT telnet session: telnet commands in the host's stream, the terminal
// type and window size, the echo negotiation, the VT level, and the host
// manager's starter of telnet sessions.
#include "host/telnet/emul_telnet_vt.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/protocol_cfg.h"
#include "device/device_tcpip.h"
#include "emul2/emul2.h"
#include "host/emul_host_session.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/message_queue.h"

#include <algorithm>
#include <cstring>

namespace {

// Runs a VT terminal session over telnet, with work split between two threads. The reader hands
// each block of host bytes to the parser, which calls back here with screen data for the plug-in,
// ready replies, and events that drive the terminal type and echo negotiation. The to-host thread
// carries out requests and owns the echo timer. The threads meet in the list of waiting requests,
// where a request must be claimed before it is answered, and in the echo setting, which is changed
// before the host is asked. The starter at the end builds a session from a host's configuration
// and hands it to the manager.
constexpr int kRows43 = 43;
// The cell counts cover one row more than the host is told about: 25 * 80 = 2000 for 24 rows and
// 44 * 80 = 3520 for 43 rows.
constexpr int kCells24 = 2000;
constexpr int kCells43 = 3520;

constexpr int kSessionTypeVt100 = 19;
constexpr int kSessionTypeVt220 = 20;
constexpr int kSessionTypeVt420 = 21;

// Returns null for any other session type. GetProtocol then replies with an empty text, and
// SendTerminalType sends nothing.
const char* ProtocolOfSessionType(int type)
{
    switch (type) {
    case kSessionTypeVt100: return "VT100";
    case kSessionTypeVt220: return "VT220";
    case kSessionTypeVt420: return "VT420";
    default: return nullptr;
    }
}

} // namespace

CEmulTelnetVt::CEmulTelnetVt(const CEmulContext& context, int rows) : CEmulTelnet(context)
{
    std::strcpy(m_chEyeCatcher, "CEmulTelnet");
    m_nSessionKind = EMUL_KIND_TELNET;
    // Any row count other than 43 becomes 24, so the cell count and window size below always
    // belong to a supported screen.
    m_nHostRows = rows == kRows43 ? kRows43 : 24;
    m_nColCount = LINE_LEN;
    m_nCells = m_nHostRows == kRows43 ? kCells43 : kCells24;
    // Counts the extra row too, giving 25 or 44, while m_nHostRows stays at 24 or 43.
    m_nRowCount = m_nCells / LINE_LEN;
    m_nProtocolRows = m_nHostRows;
    // The host is told its own rows without the extra one: 80 by 24 goes out as the size bytes 00
    // 50 00 18.
    m_parser.SetWindowSize(LINE_LEN, m_nHostRows);
}

CEmulTelnetVt::~CEmulTelnetVt()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::~CEmulTelnetVt");
    // The reader calls overrides of this class and uses m_parser, so it has to end before either
    // is torn down.
    StopReader();
}

bool CEmulTelnetVt::Init(const CEmulSessionConfig& config)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::Init");
    // What the VT emulator reads when it makes its screen.
    m_nProtocolSessionType = config.m_nSessionType;
    m_nProtocolRows = m_nHostRows;
    return CEmul::Init(config);
}

int CEmulTelnetVt::ReportMemory(int argument)
{
    return CEmulTelnet::ReportMemory(argument);
}

// ---------------------------------------------------------------------------
// Client requests (to-host thread)

bool CEmulTelnetVt::TelnetOperation(CAcpBuf* message, uint32_t hUser)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::TelnetOperation");
    return ClientTelnetOperation(message, std::string::npos, hUser);
}

// Without a connection there is no host to ask, so the base class settles the request. With one,
// the request is either answered at once because nothing changes, or left in the list for the
// host's answer or the echo timer.
void CEmulTelnetVt::OpEchoSet(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::OpEchoSet");
    if (!m_bConnected) {
        CEmulTelnet::OpEchoSet(request);
        return;
    }
    if (!ClaimTelnetInfo(request))
        return;
    // The reader and the timer look the request up under HostName(), so a request that names no
    // host must be given that name or it would never be found.
    if (request->m_strHostName.empty())
        request->m_strHostName = HostName();
    const uint8_t wanted = request->m_bEcho ? 1 : 0;
    // No command is sent when nothing changes, so no host answer would come to complete the
    // request.
    if (wanted == m_bEchoOn) {
        KVN_LOG(LOG_TRACE, "Requested echo setting of %d is already in effect.", static_cast<int>(wanted));
        Answer(request, TELNET_RESULT_OK);
        return;
    }
    // The host's answer answers the request (on the reader): it is not
    // touched here any more.
    {
        // Dropping the claim while keeping the request listed lets SendEchoSucceeded,
        // SendEchoFailed or EchoTimerExpired claim it later. This has to happen before the command
        // is sent, because the host's answer may arrive at once on the other thread.
        std::lock_guard lock(m_listLock);
        std::erase(m_claimed, request);
    }
    // A timer left from the connect's negotiation must not end this request
    // early: this one gets its own.
    if (m_nEchoTimer) {
        if (const auto queue = ToHostQueue())
            queue->killTimer(m_nEchoTimer);
        m_nEchoTimer = 0;
    }
    StartEchoTimer(kEchoTimerMs);
    // There is no wait here: this thread has just started the timer itself.
    ProcessEcho(wanted, false, false);
}

bool CEmulTelnetVt::ProcessProtocol(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::ProcessProtocol");
    const char* name = ProtocolName(request->m_nProtocol);
    if (!name) {
        // Nothing would answer it otherwise.
        KVN_LOG(LOG_ERROR, "Undefined protocol value: %d", request->m_nProtocol);
        Answer(request, TELNET_RESULT_FAILED);
        return false;
    }
    // The new text is what later protocol queries and the next terminal type answer use, ahead of
    // the configured session type.
    SetProtocolText(name);
    {
        // The plug-in pointer is read and used under m_emulLock and may be null, in which case
        // only the text changes.
        std::lock_guard emul(m_emulLock);
        if (m_pEmul2)
            m_pEmul2->SetVtType(request->m_nProtocol == 1 ? 100 : request->m_nProtocol == 2 ? 220 : 420);
    }
    return PostTelnetResponse(request);
}

bool CEmulTelnetVt::GetProtocol(CTelnetInfo* request)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::GetProtocol");
    // A level set by request wins over the configured one. With session type 20 and no text the
    // reply is "VT220"; after a set to 3 it is "VT420". Unlike TerminalType, the query does not
    // store the configured name.
    std::string text = GetProtocolText();
    if (text.empty()) {
        if (const char* name = ProtocolOfSessionType(m_config.m_nSessionType))
            text = name;
        else
            KVN_LOG(LOG_TRACE, "Unable to obtain VT protocol information.");
    }
    request->m_strReply = text;
    return PostTelnetResponse(request);
}

// ---------------------------------------------------------------------------
// Host data (reader)

int CEmulTelnetVt::ProcessHostData()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::ProcessHostData");
    // The length is held to the buffer's size, and a negative one counts as empty.
    const int length = std::clamp(m_cbProcess_len, 0, MAX_PROCESS_DATA);
    // The marks describe one block. They are cleared here because the parser may call OnTelnetData
    // several times during Feed, and the result is published once afterwards.
    m_bRedraw = false;
    m_bCursor = false;
    if (length > 0)
        m_parser.Feed(std::span<const uint8_t>(m_chProcess_data, static_cast<size_t>(length)));
    if (!m_bRedraw && !m_bCursor)
        KVN_LOG(LOG_STATE, "NewScreen call skipped. Display already done or not requested");
    PublishProcessed(m_bRedraw, m_bCursor);
    return 0;
}

void CEmulTelnetVt::OnTelnetData(std::span<const uint8_t> bytes)
{
    FeedPlugin(bytes.data(), static_cast<int>(bytes.size()), m_bRedraw, m_bCursor);
}

void CEmulTelnetVt::OnTelnetReply(std::span<const uint8_t> bytes)
{
    // Commands go through SendText, since DeviceWrite doubles 0xFF for typed data and would spoil
    // the IAC bytes.
    SendText(bytes.data(), bytes.size());
}

// An echo answer is judged against m_bEchoOn, which already holds the value asked for. WILL with
// echo on and WONT with echo off are agreement; WONT with echo on is a refusal; WILL with echo off
// is turned down with DONT ECHO.
void CEmulTelnetVt::OnTelnetEvent(TelnetEvent event)
{
    static const uint8_t kDontEcho[] = {TELNET_IAC, TELNET_DONT, TELOPT_ECHO};
    switch (event) {
    case TelnetEvent::WillEcho:
        if (m_bEchoOn)
            SendEchoSucceeded();
        else
            SendText(kDontEcho, sizeof kDontEcho);
        break;
    case TelnetEvent::WontEcho:
        if (m_bEchoOn)
            SendEchoFailed();
        else
            SendEchoSucceeded();
        break;
    case TelnetEvent::WontTerminalType:
        // Only a protocol request still waiting for this host is failed; without one the refusal
        // has no effect here.
        if (CTelnetInfo* request = ClaimTelnetInfo(TELNET_OP_PROTOCOL_SET, HostName()))
            SendProtocolFailed(request);
        break;
    case TelnetEvent::TerminalTypeSend:
        // The order matters to the host and the timer: the type goes first, then the to-host
        // thread is asked to start the timer, and ProcessEcho waits for that before sending its
        // command.
        SendTerminalType();
        // The echo request goes with a running echo timer.
        PostAcpMessageToHost(AcpPack<CToHostThread, ACP_TOHOST_STARTECHOTIMER>(kNegotiationEchoTimerMs, 0u));
        ProcessEcho(m_bEchoOn.load(), true, true);
        break;
    }
}

std::string CEmulTelnetVt::TerminalType()
{
    std::string protocol = GetProtocolText();
    if (protocol.empty()) {
        const char* name = ProtocolOfSessionType(m_config.m_nSessionType);
        if (!name)
            return {};
        protocol = name;
        // Storing the derived name makes later queries report the level the host was told. Session
        // type 21, for example, stores "VT420" and returns "DEC-VT440".
        SetProtocolText(protocol);
    }
    if (protocol == "VT100")
        return "DEC-VT100";
    if (protocol == "VT220")
        return "DEC-VT220";
    if (protocol == "VT420")
        return "DEC-VT440";
    return {};
}

void CEmulTelnetVt::SendTerminalType()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::SendTerminalType");
    if (m_nEmulType != EMUL_TYPE_VT)
        return;
    const std::string type = TerminalType();
    if (type.empty()) {
        KVN_LOG(LOG_TRACE, "Unable to obtain VT protocol info. Cannot send TERMINAL_TYPE request to Telnet host.");
        return;
    }
    KVN_LOG(LOG_TRACE, "Requesting VT protocol type: %s", type.c_str());
    // For VT220 the bytes are FF FA 18 00, the text DEC-VT220, then FF F0. The names are plain
    // ASCII, so no byte inside needs IAC doubling.
    std::vector<uint8_t> bytes{TELNET_IAC, TELNET_SB, TELOPT_TTYPE, TELQUAL_IS};
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.push_back(TELNET_IAC);
    bytes.push_back(TELNET_SE);
    SendText(bytes.data(), bytes.size());
}

void CEmulTelnetVt::ProcessEcho(uint8_t echo, bool scroll, bool wait)
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::ProcessEcho");
    if (scroll) {
        // The lock covers only the scroll and is released before the wait below, which can last
        // seconds.
        std::lock_guard emul(m_emulLock);
        if (m_pEmul2)
            m_pEmul2->ScrollUp(m_wDefaultAttr);
    }
    // A timeout is only logged, and the echo command is still sent.
    if (wait) {
        // Bounded, and ended by the reader's stop.
        if (m_evEchoTimerStarted.wait(kEchoTimerWaitMs))
            KVN_LOG(LOG_STATE, "Wait completed for m_evEchoTimerStarted.");
        else
            KVN_LOG(LOG_TRACE, "The echo timer was not reported started in time.");
    }
    // The setting is in place before the host can answer.
    m_bEchoOn = echo ? 1 : 0;
    static const uint8_t kDoEcho[] = {TELNET_IAC, TELNET_DO, TELOPT_ECHO};
    static const uint8_t kDontEcho[] = {TELNET_IAC, TELNET_DONT, TELOPT_ECHO};
    if (echo) {
        KVN_LOG(LOG_TRACE, "Sending DO ECHO request");
        SendText(kDoEcho, sizeof kDoEcho);
    } else {
        KVN_LOG(LOG_TRACE, "Sending DONT ECHO request");
        SendText(kDontEcho, sizeof kDontEcho);
    }
}

// Answers usually arrive on the reader, where the timer is left running. When it fires,
// EchoTimerExpired finds the answered request gone, and OpEchoSet kills a leftover timer before
// starting its own.
void CEmulTelnetVt::StopEchoTimerHere()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::StopEchoTimerHere");
    // Timers belong to the to-host thread; elsewhere the timer runs out.
    if (m_nEchoTimer && OnToHostThread()) {
        KVN_LOG(LOG_STATE, "Cancelling echo timer ID: %d", static_cast<int>(m_nEchoTimer));
        if (const auto queue = ToHostQueue())
            queue->killTimer(m_nEchoTimer);
        m_nEchoTimer = 0;
    }
}

void CEmulTelnetVt::SendEchoSucceeded()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::SendEchoSucceeded");
    std::lock_guard screen(m_screenLock);
    const uint8_t echo = m_bEchoOn.load();
    // Clients hear about the echo before the connect: with echo on, a bound client gets operation
    // 11 and then 1.
    if (!NotifyTelnet(KV_TELNET_ECHO, nullptr, echo))
        KVN_LOG(LOG_TRACE, "Unable to send echo succeeded notification.");
    if (m_bConnecting) {
        if (CTelnetInfo* connect = ClaimTelnetInfo(TELNET_OP_CONNECT, HostName()))
            SendConnectSucceeded(connect);
    } else if (CTelnetInfo* request = ClaimTelnetInfo(TELNET_OP_ECHO_SET, HostName(), echo)) {
        // The claim includes the echo value, so an answer completes only a request that asked for
        // the setting now in effect.
        Answer(request, TELNET_RESULT_OK);
    }
    StopEchoTimerHere();
}

void CEmulTelnetVt::SendEchoFailed()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::SendEchoFailed");
    std::lock_guard screen(m_screenLock);
    // The value asked for is kept because m_bEchoOn may be cleared below, while the waiting
    // request can only be found by the value it wanted.
    const uint8_t before = m_bEchoOn.load();
    if (!m_listBound.empty()) {
        if (before) {
            m_bEchoOn = 0;
            KVN_LOG(LOG_TRACE, "Sending KV_TELNET_ECHOFAILED message to client(s).");
            NotifyTelnet(KV_TELNET_ECHOFAILED, nullptr, 0);
        } else {
            KVN_LOG(LOG_TRACE, "Sending KV_TELNET_ECHO message to client(s).");
            NotifyTelnet(KV_TELNET_ECHO, nullptr, 0);
        }
    } else if (before) {
        KVN_LOG(LOG_TRACE, "No currently connected clients.  Setting m_bEchoOn to false.");
        m_bEchoOn = 0;
    }
    if (m_bConnecting) {
        // A refused echo does not fail the connect. The client is told 12:0 and then 1:0, and the
        // connect is answered with success.
        if (CTelnetInfo* connect = ClaimTelnetInfo(TELNET_OP_CONNECT, HostName()))
            SendConnectSucceeded(connect);
    } else if (CTelnetInfo* request = ClaimTelnetInfo(TELNET_OP_ECHO_SET, HostName(), before)) {
        // The request carries back the setting in effect, not the one it asked for.
        request->m_bEcho = m_bEchoOn.load();
        Answer(request, TELNET_RESULT_FAILED);
    }
    StopEchoTimerHere();
}

CTelnetInfo* CEmulTelnetVt::FindEchoTelnetInfo(const std::string& host, uint8_t echo)
{
    return FindTelnetInfo(TELNET_OP_ECHO_SET, host, "echo", echo);
}

void CEmulTelnetVt::EchoTimerExpired()
{
    KVN_TRACE(TRACE_MASK_HOST, "CEmulTelnetVt::EchoTimerExpired");
    // Claiming decides the race with the host's answer: if the reader has already taken the
    // request, nothing is found and it is not answered twice.
    if (CTelnetInfo* request = ClaimTelnetInfo(TELNET_OP_ECHO_SET, HostName())) {
        KVN_LOG(LOG_TRACE, "The Telnet host did not answer the echo request in time.");
        request->m_bEcho = m_bEchoOn.load();
        Answer(request, TELNET_RESULT_FAILED);
    }
}

void CEmulTelnetVt::OnConnectionStart()
{
    // A command cut off when the last connection ended must not swallow the first bytes of the new
    // one.
    m_parser.Reset();
    CEmulTelnet::OnConnectionStart();
}

void CEmulTelnetVt::OnReaderStop()
{
    CEmulTelnet::OnReaderStop();
    m_evEchoTimerStarted.set(); // a reader waiting for the echo timer goes on
}

// ---------------------------------------------------------------------------
// The host manager's starter

CHostMgr::SessionStarter MakeTelnetSessionStarter(const CEmulContext& context)
{
    // The context is copied into the starter, which runs after this function has returned. What
    // its pointers refer to must outlive the starter and its sessions.
    return [context](CHostMgr& mgr, const CHostCfg& host) {
        KVN_TRACE(TRACE_MASK_HOST, "CHostMgr::StartEmul");
        const auto* vt = dynamic_cast<const CProtocolVtCfg*>(host.GetProtocolCfg());
        const auto* comm = dynamic_cast<const CHostCommTelnetClientCfg*>(host.GetCommCfg());
        if (!vt) {
            KVN_LOG(LOG_TRACE, "Invalid Telnet session configured. Unable to start host emulation.");
            return false;
        }
        std::unique_ptr<CDeviceTcpip> device = OpenTelnetSessionDevice(mgr, host);
        if (!device)
            return false;
        const int rows = vt->m_nRows == 43 ? 43 : 24;
        auto emul = std::make_unique<CEmulTelnetVt>(context, rows);
        // Ports outside 1 to 65535, or a missing telnet configuration, give the default port; 0
        // and 65536 both do.
        const int port = comm && comm->m_nPort > 0 && comm->m_nPort < 65536 ? static_cast<int>(comm->m_nPort)
                                                                            : kTelnetDefaultPort;
        device->SetConfig(port);
        emul->m_nDevicePort = port;
        // Ownership of the device passes to the session here, so the failure return below frees
        // both together.
        emul->SetDevice(device.release());
        if (!emul->Init(MakeEmulSessionConfig(host))) {
            KVN_LOG(LOG_ERROR, "Failed to initialize Telnet emulation session %s",
                    kvn::EscapeForLog(host.m_strName).c_str());
            return false;
        }
        // Set before the session's threads run.
        emul->SetEchoOn(comm && comm->m_bLocalEcho);
        if (emul->m_chHostName[0] == '\0')
            emul->SetDevice(nullptr); // made at the first connect
        // Kept for the log line, because emul is empty once it has been moved into the host
        // session.
        CEmulTelnetVt* session = emul.get();
        emul->InitSystem();
        mgr.AddSession(std::make_shared<CEmulHostSession>(std::move(emul)));
        KVN_LOG(LOG_TRACE, "Telnet emulation session %s started successfully. Total emulators: %d.",
                kvn::EscapeForLog(session->GetSessionName()).c_str(), mgr.GetSessionCount());
        return true;
    };
}
