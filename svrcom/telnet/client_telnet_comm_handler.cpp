/*
 * Serves one telnet terminal through a handler with two threads. The reader thread waits for the
 * start event, reads bytes from the device and feeds them to m_input, whose results come back
 * through PostUnit, PostLogin and SendKey. PostUnit queues work for the to-client thread, where
 * HandleTelnetMessage and HandleTelnetText turn it into terminal output. Messages from the server
 * are translated into popups, lists and screen updates instead of being sent in ACP format. The
 * selected session is shared state, so the paths that end a session clear it by
 * compare-and-exchange.
 */
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_user.h"
#include "basui/kvn_server_profile.h"
#include "device/device_tcpip.h"
#include "emul2/emul_keys.h"
#include "host/emul.h"
#include "log/trace.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_mgr.h"
#include "svrcom/client_user.h"
#include "svrcom/telnet/telnet_texts.h"
#include "svrcom/prelogon/hand_over.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

KVN_IMPLEMENT_THREAD_CLASS(CTelnetToClientThread)
KVN_IMPLEMENT_THREAD_CLASS(CTelnetFromClientThread)

namespace {

constexpr char ESC = 27;
// The most bytes taken in one read. Longer input reaches FeedInput in pieces, so a key sequence
// may be split between two calls.
constexpr int kReadSize = 4096;
// The main menu's cursor before the menu bar places its own.
constexpr int kMenuCursor = 1920;

std::string ServerName()
{
    return TelnetServerName();
}

std::string Esc(const char* rest)
{
    return std::string(1, ESC) + rest;
}


// One text of the main menu. Row and column count from 1, and SendMainMenu turns them into a cell
// index: on an 80-column screen row 8, column 9 becomes (8 - 1) * 80 + (9 - 1) = 568.
struct MenuLine {
    int row;
    int column;
    const char* text;
};

constexpr MenuLine s_mainMenu[] = {
    {6, 31, "!VELMAR KORVANE"},
    {8, 9, "Licensed software. For use by authorized operators only."},
    {10, 9, "- Use the SESSIONS pulldown to select a session."},
    {12, 9, "- From any session press <ESC> twice to request the menu bar."},
    {15, 9, "<Ctrl+A> HotKey to Session 'A'.   <Ctrl+B> HotKey to Session 'B'."},
    {17, 9, "<Ctrl+C> HotKey to Session 'C'.   <Ctrl+D> HotKey to Session 'D'."},
    {19, 9, "<Ctrl+E> Next host Session.       <Ctrl+Q> Return to Main Menu."},
};

} // namespace

// ---------------------------------------------------------------------------
// Threads

bool CTelnetToClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetToClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CTelnetToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::InitInstance();
}

int CTelnetToClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetToClientThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CTelnetToClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CToClientThread::ExitInstance();
}

// The whole life of the reader is the call of ReadTerminal. Returning false afterwards makes the
// thread end instead of entering a message loop.
bool CTelnetFromClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetFromClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CTelnetFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    ReadTerminal();
    return false;
}

int CTelnetFromClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetFromClientThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CTelnetFromClientThread. User: %s", GetThreadId(),
            ClientUserIdOf(m_pCommHandler).c_str());
    return CFromClientThread::ExitInstance();
}

// Reads until the device reports an end or the connection shuts down. Each turn of the loop takes
// its input from one source, in a fixed order: bytes read before the handler existed, then the
// short wait after a double escape, then the normal blocking read.
void CTelnetFromClientThread::ReadTerminal()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetFromClientThread::ReadTerminal");
    auto* handler = dynamic_cast<CClientTelnetCommHandler*>(m_pCommHandler);
    CDevice* device = handler ? handler->GetDevice() : nullptr;
    if (!device) {
        KVN_LOG(LOG_ERROR, "Device object not defined for this connection.");
        return;
    }
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITNOTIFYFROMCLI, handler->AsParam(), 1);
    // The reader has announced itself to the manager and now holds off until the connection is
    // started. The wait can also end because of a shutdown, so the flag is checked before anything
    // is read.
    handler->WaitStartEvent(kvn::kWaitForever);
    KVN_LOG(LOG_TRACE, "Wait for m_evStartFromThreadRead completed!");
    if (handler->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "Connection shut down before it was ready.");
        return;
    }
    std::vector<uint8_t> buffer(kReadSize, 0);
    for (;;) {
        // While too much waits to be sent to the terminal, nothing more is
        // read from it.
        if (!handler->WaitForSendRoom()) {
            KVN_LOG(LOG_TRACE, "TcpipRead ends: the connection ends. User ID: %s", handler->GetClientUserID().c_str());
            return;
        }
        // What was read before this handler existed comes first.
        if (const size_t early = handler->TakePreRead(buffer); early > 0) {
            KVN_LOG(LOG_STATE, "Number of characters read: %d", static_cast<int>(early));
            // Feeding input can lead straight to a logon request or a keystroke, and a logon
            // request is routed to the user. So the user must be bound first; false means that the
            // connection is ending and the bytes are dropped.
            if (!handler->WaitForUser()) {
                KVN_LOG(LOG_TRACE, "TcpipRead ends: the connection ends before its user was bound.");
                return;
            }
            handler->FeedInput(buffer.data(), early);
            // What was typed may include a password, so the bytes just fed are overwritten. The
            // rest of the buffer is still zero from the turns before.
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(early), 0);
            // Goes round again until TakePreRead has nothing left, so that older input is fed
            // before anything newly read.
            continue;
        }
        // After ESC ESC only a short pause is waited for the byte that tells
        // a terminal's Meta sequence from the double escape; an end or an
        // error met there is met again, and reported, by the read below.
        auto* tcpip = dynamic_cast<CDeviceTcpip*>(device);
        // Only a TCP/IP device offers a receive with a time limit here; another kind of device
        // goes directly to the blocking read.
        if (tcpip && handler->InputAwaitsMore()) {
            const kvn::IoResult waited =
                tcpip->GetSocket().Receive(buffer.data(), buffer.size(), kTelnetEscEscPauseMs);
            if (waited.bytes > 0) {
                KVN_LOG(LOG_STATE, "Number of characters read: %d", static_cast<int>(waited.bytes));
                handler->FeedInput(buffer.data(), waited.bytes);
                std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(waited.bytes), 0);
                continue;
            }
            // The pause passed without another byte, so the input side is told to settle the
            // double escape on its own. If InputAwaitsMore stayed true after this call, the loop
            // would keep making short waits and not reach the blocking read.
            if (waited.error == ETIMEDOUT) {
                handler->InputPaused();
                continue;
            }
        }
        // Blocks until the terminal sends something or the device is cancelled.
        // ShutSystemFromClientThread and EndConnection rely on that cancel to bring this thread
        // out of the read.
        const size_t n = device->Read(buffer.data(), buffer.size());
        if (n > 0) {
            KVN_LOG(LOG_STATE, "Number of characters read: %d", static_cast<int>(n));
            // The terminal has spoken: its user is made for its first bytes.
            if (!handler->WaitForUser()) {
                KVN_LOG(LOG_TRACE, "TcpipRead ends: the connection ends before its user was bound.");
                return;
            }
            handler->FeedInput(buffer.data(), n);
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0);
            continue;
        }
        KVN_LOG(LOG_STATE, "No data received.");
        // The error is copied once, so that all the tests below judge the same value even if
        // another thread changes the device's error meanwhile.
        const int error = device->m_nLastError;
        // No data is not an end: the loop starts over and checks again for send room and for a
        // shutdown.
        if (error == KV_DEVICE_NO_DATA)
            continue;
        const std::string user = handler->GetClientUserID();
        // The kind of error only decides what is logged. Whatever it is, the reader returns, and
        // its end lets the shutdown of the connection go on.
        if (error == KV_DEVICE_CANCEL_BLOCKING)
            KVN_LOG(LOG_TRACE, "TcpipRead discontinued due to KV_DEVICE_CANCEL_BLOCKING. User ID: %s", user.c_str());
        else if (error == KV_DEVICE_CONNECTION_CLOSED)
            KVN_LOG(LOG_TRACE, "TcpipRead discontinued due to KV_DEVICE_CONNECTION_CLOSED. User ID: %s",
                    user.c_str());
        else if (error != 0)
            KVN_LOG(LOG_TRACE, "TcpipRead failed, errno=%d", error);
        else
            KVN_LOG(LOG_ERROR, "Telnet connection lost to User ID: %s", user.c_str());
        return;
    }
}

// ---------------------------------------------------------------------------
// Construction

CClientTelnetCommHandler::CClientTelnetCommHandler(std::unique_ptr<CDeviceTcpip> device, kvn::Clock& clock)
    : CClientCommHandler(clock),
      m_device(std::move(device)),
      m_input(*this),
      m_imageComposite(kTelnetImageCells, 0),
      m_imageSent(kTelnetImageCells, 0),
      m_imageCua(kTelnetImageCells, 0),
      m_imagePopup(kTelnetImageCells, 0),
      m_imageBase(kTelnetImageCells, 0)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::CClientTelnetCommHandler");
    m_nConnectionType = KV_CLIENT_TYPE_TELNET;
    // The base works with a plain pointer to the device that m_device owns. The destructor clears
    // it, so that the base's destructor, which runs after m_device is gone, does not find a stale
    // pointer.
    m_pDevice = m_device.get();
    // A telnet terminal sends no connect request: its user is a client of
    // this server's own version from the start.
    SetClientAcpVersion(kTelnetAcpVersion);
    // The address is read from m_device, which the initializer list has already filled. If there
    // is no address, the location is set to an empty text.
    std::string address;
    GetConnectedIpAddress(&address);
    SetClientLocation(address);
    // Without a server profile the hot keys keep their default.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile))
        m_hotKeys = profile->m_strTelnetHotKey;
    KVN_LOG(LOG_TRACE, "Telnet connection started using m_pDevice: %p", static_cast<void*>(m_pDevice));
}

CClientTelnetCommHandler::~CClientTelnetCommHandler()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::~CClientTelnetCommHandler");
    m_pDevice = nullptr;
}

bool CClientTelnetCommHandler::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::Init");
    return CClientCommHandler::Init();
}

bool CClientTelnetCommHandler::Enable(const CKvnThreadClass& toClientClass, const CKvnThreadClass& fromClientClass)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::Enable");
    return CClientCommHandler::Enable(toClientClass, fromClientClass);
}

bool CClientTelnetCommHandler::Run()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::Run");
    return CClientCommHandler::Run();
}

bool CClientTelnetCommHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::InitSystem");
    return CClientCommHandler::InitSystem();
}

bool CClientTelnetCommHandler::BindUser(IClientUser* user)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::BindUser");
    return CClientCommHandler::BindUser(user);
}

void CClientTelnetCommHandler::ConnectionReady()
{
    // The welcome screen is the first thing the terminal sees, before it
    // has typed anything.
    PostToClientThread(ACP_TOTELNETCLI_SENDWELCOMESCREEN, 0, 0);
}

bool CClientTelnetCommHandler::InitNotify(uint32_t part, int result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::InitNotify");
    return CClientCommHandler::InitNotify(part, result);
}

bool CClientTelnetCommHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ShutSystem");
    return CClientCommHandler::ShutSystem();
}

bool CClientTelnetCommHandler::ShutSystemFromClientThread()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ShutSystemFromClientThread");
    // Cancels the reader's blocking read without closing the device. ReadTerminal then sees
    // KV_DEVICE_CANCEL_BLOCKING and returns.
    if (m_device)
        m_device->CancelBlocking();
    else
        KVN_LOG(LOG_TRACE, "No pointer to CTelnetFromClientThread");
    return true;
}

bool CClientTelnetCommHandler::ShutNotify(uint32_t part, int result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ShutNotify");
    return CClientCommHandler::ShutNotify(part, result);
}

bool CClientTelnetCommHandler::DetachEmul(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::DetachEmul");
    // A session that lets the connection go is no longer selected: keys
    // typed from now on reach nothing.
    if (session && session->m_nSessionHandle != 0) {
        // The exchange clears the selection only if it is still this session. If session 2
        // detaches while session 3 is selected, the exchange fails, 3 stays selected and
        // m_bSessionActive is left alone. It works on a local copy because a failed exchange
        // overwrites the expected value.
        int selected = session->m_nSessionHandle;
        if (m_hSelectedSession.compare_exchange_strong(selected, 0)) {
            KVN_LOG(LOG_STATE, "Selected session detached: %s", session->GetSessionName().c_str());
            m_bSessionActive = false;
        }
    }
    return CClientCommHandler::DetachEmul(session);
}

bool CClientTelnetCommHandler::DetachEmulNotify(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::DetachEmulNotify");
    // The base handles the notification first, so a pending selection is posted only after the old
    // session has been let go. While the connection shuts down nothing more is selected.
    const bool result = CClientCommHandler::DetachEmulNotify(session);
    // The selection of a switch follows on the to-client thread, which owns
    // the lists.
    if (m_bSelectPending && !IsShuttingDown())
        PostToClientThread(ACP_TOTELNETCLI_PENDINGSELECT, 0, 0);
    return result;
}

bool CClientTelnetCommHandler::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::Shutdown");
    return CClientCommHandler::Shutdown();
}

bool CClientTelnetCommHandler::Disable()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::Disable");
    return CClientCommHandler::Disable();
}

bool CClientTelnetCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::Destroy");
    return CClientCommHandler::Destroy();
}

// Gives the class of the thread that writes to the terminal; its counterpart below gives the class
// whose InitInstance runs ReadTerminal.
const CKvnThreadClass& CClientTelnetCommHandler::GetToClientThreadClass() const
{
    return CTelnetToClientThread::ThreadClass();
}

const CKvnThreadClass& CClientTelnetCommHandler::GetFromClientThreadClass() const
{
    return CTelnetFromClientThread::ThreadClass();
}

uint32_t CClientTelnetCommHandler::GetConnectedIpAddress() const
{
    return m_device ? m_device->GetConnectedIpAddress() : 0;
}

bool CClientTelnetCommHandler::GetConnectedIpAddress(std::string* text) const
{
    if (!text)
        return false;
    // The text is emptied before the device is asked, so a caller that ignores the result does not
    // go on with an older address.
    text->clear();
    return m_device && m_device->GetConnectedIpAddress(text);
}

// ---------------------------------------------------------------------------
// Messages for the terminal

bool CClientTelnetCommHandler::PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostImmediateMessageToHandler");
    // Only the cases that set a text and break reach the popup below the switch; the others return
    // by themselves. A popup is followed by ClearSelection, since the session that was asked for
    // could not be had.
    const char* text = nullptr;
    switch (messageId) {
    case ACP_MESSAGE_CONNECTREADY:
        // A telnet terminal gets no ACP greeting.
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_CONNECTREADY");
        return true;
    case ACP_MESSAGE_SHUTSESSIONNOTIFY: {
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SHUTSESSIONNOTIFY");
        // The selected session ends: nothing is selected any more.
        int selected = static_cast<int>(wParam & 0xFFFF);
        // The low 16 bits of wParam hold the session handle: 0x00050003 names session 3. Zero is
        // no session, and a late notice for a session that is no longer selected changes nothing.
        if (selected != 0 && m_hSelectedSession.compare_exchange_strong(selected, 0))
            m_bSessionActive = false;
        return true;
    }
    case ACP_MESSAGE_SESSIONBUSY:
        // The busy answer to the server's own deselect of a detaching
        // connection is the base's business (it repeats the deselect).
        if ((static_cast<uint32_t>(wParam) >> 16) == KV_HACP_DETACH_DESELECT)
            return CClientCommHandler::PostImmediateMessageToHandler(messageId, wParam, lParam);
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SESSIONBUSY");
        text = "The requested session is currently unavailable";
        break;
    case ACP_MESSAGE_SESSIONLOCKED:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SESSIONLOCKED");
        text = "The requested session is exclusively in use by another client";
        break;
    default:
        KVN_LOG(LOG_STATE, "Received msgid: %d", static_cast<int>(messageId));
        return CClientCommHandler::PostImmediateMessageToHandler(messageId, wParam, lParam);
    }
    PostText<ACP_TOTELNETCLI_SENDMESSAGEPOPUP>(text);
    ClearSelection();
    return true;
}

bool CClientTelnetCommHandler::PostImmediateMessageToClientExe(uint32_t messageId, uintptr_t, uintptr_t)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostImmediateMessageToClientExe");
    // Nothing in the ACP format reaches a telnet terminal.
    KVN_LOG(LOG_TRACE, "Received msgid: %d", static_cast<int>(messageId));
    return true;
}

bool CClientTelnetCommHandler::PostExtendedMessageToClientExe(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostExtendedMessageToClientExe");
    // Apart from null, the message belongs to this method and is released once after the switch. A
    // new case must therefore leave by break; a return would leak the message.
    if (!message)
        return false;
    switch (message->msgid) {
    case ACP_OUTPUT_DELTA:
        KVN_LOG(LOG_TRACE, "Received ACP_OUTPUT_DELTA");
        SendScreenDelta(message);
        break;
    case ACP_RESPONSE_LOGINCLIENT:
        LogonResult(*message);
        break;
    case ACP_RESPONSE_SELECTSESSION:
        KVN_LOG(LOG_TRACE, "Received ACP_RESPONSE_SELECTSESSION");
        // The first four bytes after the header hold the result, and anything but zero means
        // success. A message too short to hold them counts as a failure, and the length test must
        // come first so that nothing is read past the end.
        if (message->cbLength >= CAcpBuf::kHeaderSize + 4 && message->GetU32(CAcpBuf::kHeaderSize) != 0) {
            KVN_LOG(LOG_STATE, "Host session successfully selected.");
        } else {
            // The session is not available: nothing stays selected.
            KVN_LOG(LOG_TRACE, "Host session select failed.");
            // The low 16 bits of hAcp name the session that was refused. A late refusal of an
            // earlier choice must not undo a newer one, so the handle is compared with the current
            // selection.
            if (static_cast<int>(message->hAcp & 0xFFFF) == m_hSelectedSession.load())
                ClearSelection();
        }
        break;
    case ACP_RESPONSE_USEROPERATION:
        KVN_LOG(LOG_TRACE, "Received ACP_RESPONSE_USEROPERATION");
        UserOperationResponse(*message);
        break;
    case ACP_MESSAGE_LOGNOTIFYCLIENTEX: {
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_LOGNOTIFYCLIENTEX");
        // A message without a body gives 0, which matches neither number below and is only logged.
        const uint32_t number =
            message->cbLength >= CAcpBuf::kHeaderSize + 4 ? message->GetU32(CAcpBuf::kHeaderSize) : 0;
        std::string user = m_input.GetUserId();
        // The character is taken as unsigned because toupper is undefined for negative values,
        // which a plain char can have for letters outside ASCII.
        std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return std::toupper(c); });
        if (number == 8601)
            SendMessagePopup("User " + user + " is not authorized to logoff other users");
        else if (number == 8701)
            SendMessagePopup("User " + user + " is being logged off");
        else
            KVN_LOG(LOG_STATE, "Received msgid: %d", static_cast<int>(number));
        break;
    }
    case ACP_MESSAGE_USRSTATUSUPDATE:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_USRSTATUSUPDATE");
        UpdateUserList(message);
        break;
    case ACP_MESSAGE_TELNETOPERATION:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_TELNETOPERATION");
        HostLinkNotice(*message);
        break;
    case ACP_MESSAGE_SESSIONLIST:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SESSIONLIST");
        BuildSessionList(message);
        break;
    case ACP_MESSAGE_USERLIST:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_USERLIST");
        BuildUserList(message);
        break;
    default:
        KVN_LOG(LOG_TRACE, "Received msgid: %d", static_cast<int>(message->msgid));
        break;
    }
    message->Release();
    return true;
}

// Carries out on the to-client thread what the reader queued with PostUnit, along with the welcome
// screen and the pending selection. The parameters are plain values: wParam holds the byte, the
// final character or the position, and lParam the number that goes with a sequence. Ids not listed
// go to the base.
bool CClientTelnetCommHandler::HandleTelnetMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    switch (messageId) {
    case ACP_TOTELNETCLI_SENDWELCOMESCREEN:
        return SendWelcomeScreen();
    case ACP_TOTELNETCLI_SENDUSERIDPROMPT:
        return SendUseridPrompt();
    case ACP_TOTELNETCLI_SENDPASSWORDPROMPT:
        return SendPasswordPrompt();
    case ACP_TOTELNETCLI_ERASECUAMENU:
        return EraseCuaMenu();
    case ACP_TOTELNETCLI_SINGLEBYTE:
        return ProcessSingleByte(static_cast<uint8_t>(wParam));
    case ACP_TOTELNETCLI_CARRIAGERETURN:
        return ProcessCarriageReturn();
    case ACP_TOTELNETCLI_DOUBLEESCAPE:
        return ProcessDoubleEscape();
    case ACP_TOTELNETCLI_ANSIESCAPESEQUENCE:
        return ProcessAnsiEscapeSequence(static_cast<uint8_t>(wParam), static_cast<int>(lParam));
    case ACP_TOTELNETCLI_DECESCAPESEQUENCE:
        return ProcessDecEscapeSequence(static_cast<uint8_t>(wParam), static_cast<int>(lParam));
    case ACP_TOTELNETCLI_TELNETESCAPESEQUENCE:
        return ProcessTelnetEscapeSequence(static_cast<uint8_t>(wParam), static_cast<int>(lParam));
    case ACP_TOTELNETCLI_SETCURSORPOSITION:
        // The position is stored before it is written, so later output starts from the same place
        // the terminal shows.
        m_nCursorLocation = static_cast<int>(wParam);
        return WriteCursorPosition(m_nCursorLocation);
    case ACP_TOTELNETCLI_PENDINGSELECT:
        SelectPendingSession();
        return true;
    default:
        return CClientCommHandler::HandleTelnetMessage(messageId, wParam, lParam);
    }
}

// Takes the messages that carry a string. The text is owned here and freed on return; a null text
// gives false and writes nothing.
bool CClientTelnetCommHandler::HandleTelnetText(uint32_t messageId, std::unique_ptr<std::string> text)
{
    switch (messageId) {
    case ACP_TOTELNETCLI_SENDSTRING:
        return text && Write(*text);
    case ACP_TOTELNETCLI_SENDMESSAGEPOPUP:
        return text && SendMessagePopup(*text);
    default:
        return CClientCommHandler::HandleTelnetText(messageId, std::move(text));
    }
}

// Posts a copy of the text to the to-client thread. The copy is released only once the post has
// succeeded; if it fails, the unique pointer still owns the string and frees it.
template <uint32_t Id>
void CClientTelnetCommHandler::PostText(const std::string& text)
{
    auto owned = std::make_unique<std::string>(text);
    if (PostToClientThread(AcpPack<CToClientThread, Id>(owned.get(), static_cast<uint32_t>(text.size()))))
        owned.release(); // the to-client thread's now
}

// ---------------------------------------------------------------------------
// The input side's results (reader thread)

void CClientTelnetCommHandler::PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text)
{
    // Each text id gets the post its contract gives; the rest carry values.
    switch (id) {
    case ACP_TOTELNETCLI_SENDSTRING:
        PostText<ACP_TOTELNETCLI_SENDSTRING>(text);
        return;
    case ACP_TOTELNETCLI_SENDMESSAGEPOPUP:
        PostText<ACP_TOTELNETCLI_SENDMESSAGEPOPUP>(text);
        return;
    default:
        PostToClientThread(id, wParam, lParam);
        return;
    }
}

void CClientTelnetCommHandler::PostLogin(const std::string& userId, const std::string& password)
{
    PostLoginRequest(userId, password);
}

void CClientTelnetCommHandler::SendKey(uint32_t key)
{
    SendKeystrokeToHost(key);
}

std::string CClientTelnetCommHandler::Address() const
{
    return GetClientLocation();
}

// ---------------------------------------------------------------------------
// Writing (to-client thread)

bool CClientTelnetCommHandler::Write(const std::string& text)
{
    return WriteToDevice(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         "Telnet write failure. LastError: %d");
}

bool CClientTelnetCommHandler::Write(const std::vector<uint8_t>& bytes)
{
    return WriteToDevice(bytes.data(), bytes.size(), "Telnet write failure. LastError: %d");
}

// Turns a cell index, which counts from 0, into the terminal's row and column, which count from 1.
// On an 80-column screen cell 1920 gives 1920 / 80 + 1 = 25 and 1920 % 80 + 1 = 1, so the sequence
// is ESC [25;1H.
bool CClientTelnetCommHandler::WriteCursorPosition(int location)
{
    char text[32];
    std::snprintf(text, sizeof text, "%c[%i;%iH", ESC, location / kTelnetColumns + 1, location % kTelnetColumns + 1);
    return Write(std::string(text));
}

// Holds the calling thread for half a second before the cancel, which leaves output already
// written some time to reach the terminal.
void CClientTelnetCommHandler::EndConnection()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The reader ends on the cancel and the normal shut-down follows; the
    // device is closed there, never under a blocked reader.
    if (m_device)
        m_device->CancelBlocking();
}

// ---------------------------------------------------------------------------
// Logon screens

bool CClientTelnetCommHandler::SendWelcomeScreen()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendWelcomeScreen");
    // The front end echoes itself: the client stops its local echo and
    // works character by character.
    Write(TelnetWelcomeText(ServerName()));
    return true;
}

bool CClientTelnetCommHandler::SendUseridPrompt()
{
    Write(TelnetUserIdPrompt());
    return true;
}

bool CClientTelnetCommHandler::SendPasswordPrompt()
{
    // The prompt is built with the user id that m_input has collected, so it must be sent after
    // the id was entered.
    Write(TelnetPasswordPrompt(m_input.GetUserId()));
    return true;
}

// Builds the request and routes it to the connection's user. Once the post succeeds the request is
// the user's; if it fails, it is released here and the member is cleared. The result is true in
// both cases, so a caller cannot tell from it whether the logon was sent. The answer arrives later
// and is handled by LogonResult.
bool CClientTelnetCommHandler::PostLoginRequest(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostLoginRequest");
    CAcpLoginRequest* request = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(0, 4095), userId, password, {});
    m_pLoginRequest = request;
    // Posted under the handler's lock: a user let go meanwhile may be gone.
    if (!request || !RouteToUser(AcpPack<CUserThread, ACP_REQUEST_LOGINCLIENT>(request, 0u))) {
        // The terminal waits at the password.
        if (request)
            request->Release();
        m_pLoginRequest = nullptr;
    }
    return true;
}

// Handles the answer to a logon. Only KV_AUTHORIZED_NODIALBACK lets the terminal in; a message too
// short to hold a code counts as KV_NOTAUTHORIZED. After a refusal the user id is asked for again.
void CClientTelnetCommHandler::LogonResult(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::LogonResult");
    const uint32_t code =
        message.cbLength >= CAcpBuf::kHeaderSize + 4 ? message.GetU32(CAcpBuf::kHeaderSize) : KV_NOTAUTHORIZED;
    if (code == KV_AUTHORIZED_NODIALBACK) {
        KVN_LOG(LOG_TRACE, "Telnet client: %s has logged on to server: %s", GetClientUserID().c_str(),
                ServerName().c_str());
        // The input side is switched first, so keys typed during the pause below are no longer
        // taken as part of the logon.
        m_input.LogonAccepted();
        Write(std::string(kTelnetPasswordVerified));
        // SendDefaultScreen clears the terminal, so without the pause the confirmation would
        // vanish as soon as it was written.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        SendDefaultScreen();
        return;
    }
    // Some codes have no text of their own; then only the new prompt appears.
    if (const std::string text = TelnetRefusalText(code); !text.empty())
        Write(text);
    // The connection stays: the user thread takes the next logon, and the
    // prompts start again.
    m_input.LogonRefused();
    SendUseridPrompt();
}

bool CClientTelnetCommHandler::SendDefaultScreen()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendDefaultScreen");
    // The order counts: clearing resets the images and flags, the main menu then fills the base
    // image, and the menu bar comes last and places the cursor.
    ClearScreen();
    SendMainMenu();
    SendCuaMenu();
    return true;
}

// Resets the attributes, erases the terminal and moves the cursor home, then brings the kept
// images and flags to the same empty state. If only one side were reset, later updates would be
// worked out against a screen the terminal does not show.
bool CClientTelnetCommHandler::ClearScreen()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ClearScreen");
    Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
    InitializeScreenImages();
    RemoveAllCuaImages();
    // A session still selected is deselected, since its output no longer belongs on a screen that
    // shows the menu.
    if (m_hSelectedSession.load() != 0)
        DeselectSession();
    m_bCuaDisplayed = true;
    m_bSessionActive = false;
    m_uPulldownFlags = 0;
    m_uPopupFlags = 0;
    m_nCursorLocation = 0;
    return true;
}

bool CClientTelnetCommHandler::SendMainMenu()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendMainMenu");
    // Characters only: the attributes stay as they are.
    for (int i = 0; i < kTelnetCells - 1; ++i)
        m_imageBase[static_cast<size_t>(i)] = TelnetCell(' ', TelnetCellAttr(m_imageBase[static_cast<size_t>(i)]));
    for (const MenuLine& line : s_mainMenu) {
        // The cell index starts at the line's place and moves on with each character. The text
        // ends at its terminating null or before the last cell of the screen, so a long line would
        // run on into the next row but not past the image.
        int cell = (line.row - 1) * kTelnetColumns + (line.column - 1);
        for (const char* p = line.text; *p && cell < kTelnetCells - 1; ++p, ++cell)
            m_imageBase[static_cast<size_t>(cell)] =
                TelnetCell(static_cast<uint8_t>(*p), TelnetCellAttr(m_imageBase[static_cast<size_t>(cell)]));
    }
    // The menu has only been written to the base image so far; this call covers all the cells,
    // from 0 to kTelnetCells, and gives the cursor's place.
    return BuildCompositeImage(0, kTelnetCells, kMenuCursor, 1);
}

// ---------------------------------------------------------------------------
// A terminal whose logon was accepted before it had a handler

CClientTelnetCommHandler::CClientTelnetCommHandler(CHandOver& handOver, kvn::Clock& clock)
    : CClientTelnetCommHandler(handOver.TakeDevice<CDeviceTcpip>(), clock)
{
    // The constructor it delegates to has already taken the device and set up the handler, so the
    // rest of the hand-over is applied to a complete object. Without saved telnet input, m_input
    // keeps its fresh state.
    TakeHandOver(handOver);
    // The terminal was welcomed and its logon read before: its input goes
    // on from where it was.
    if (handOver.telnetInput)
        m_input.Restore(*handOver.telnetInput);
}
