#include "svrcom/client_telnet_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "device/device_tcpip.h"
#include "emul2/emul_keys.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_mgr.h"
#include "svrcom/client_user.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

KVN_IMPLEMENT_THREAD_CLASS(CTelnetToClientThread)
KVN_IMPLEMENT_THREAD_CLASS(CTelnetFromClientThread)

namespace {

constexpr char ESC = 27;
constexpr int kReadSize = 4096;
// The main menu's cursor before the menu bar places its own.
constexpr int kMenuCursor = 1920;

std::string UserOf(const CClientCommHandler* handler)
{
    return handler ? handler->GetClientUserID() : std::string();
}

std::string ServerName()
{
    CServerMgr* mgr = CServerMgr::GetServerMgr();
    return mgr ? mgr->GetServerName() : std::string();
}

std::string Esc(const char* rest)
{
    return std::string(1, ESC) + rest;
}

struct AuthText {
    uint32_t code;
    const char* log;
    const char* terminal;
};

constexpr AuthText s_authTexts[] = {
    {KV_NOTAUTHORIZED, "Received KV_NOTAUTHORIZED", "You entered an invalid user id or password."},
    {KV_AUTHORIZED_DIALBACK, "Received KV_AUTHORIZED_DIALBACK",
     "User id requires dial-back. Not supported on TELNET connection."},
    {KV_NOTAUTHORIZED_IP_ADDRESS, "Received KV_NOTAUTHORIZED_IP_ADDRESS",
     "User id restricted to specific IP address. Not supported on TELNET connection."},
    {KV_NOTAUTHORIZED_LOCAL_ONLY, "Received KV_NOTAUTHORIZED_LOCAL_ONLY",
     "User id restricted to local access. Not supported on TELNET connection."},
    {KV_NOTAUTHORIZED_PASSWORD, "Received KV_NOTAUTHORIZED_PASSWORD", "You entered an invalid password."},
    {KV_NOTAUTHORIZED_DUPLICATEUSERID, "Received KV_NOTAUTHORIZED_DUPLICATEUSERID",
     "This user id is already logged on to the Korvane server."},
    {KV_NOTAUTHORIZED_SERVERNOTSUPPORTED, "Received KV_NOTAUTHORIZED_SERVERNOTSUPPORTED",
     "The Korvane server does not support TELNET connection."},
    {KV_NOTAUTHORIZED_USERID, "Received KV_NOTAUTHORIZED_USERID", "You entered an invalid user id."},
    {KV_NOTAUTHORIZED_ACCOUNTDISABLED, "Received KV_NOTAUTHORIZED_ACCOUNTDISABLED", "You entered a disabled user id."},
    {KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD, "Received KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD",
     "Try again. You must change the password as you log in."},
    {KV_NOTAUTHORIZED_PASSWORDCHANGE, "Received KV_NOTAUTHORIZED_CANTCHANGEPASSWORD",
     "Try again. You are not permitted to change the password as you log in."},
    {KV_NOTAUTHORIZED_PRIVILEGE, "Received KV_NOTAUTHORIZED_PRIVILEGE_NOT_HELD",
     "You entered a user id that does not have the logon privilege."},
    {KV_NOTAUTHORIZED_ACCOUNTNAME, "Received KV_NOTAUTHORIZED_INVALID_ACCOUNT_NAME",
     "You entered an invalid account name."},
    {KV_NOTAUTHORIZED_LOGONFAILURE, "Received KV_NOTAUTHORIZED_LOGON_FAILURE", "Logon failure."},
    {KV_NOTAUTHORIZED_WRONGPASSWORD, "Received KV_NOTAUTHORIZED_WRONG_PASSWORD", "Wrong password."},
    {KV_NOTAUTHORIZED_PASSWORDEXPIRED, "Received KV_NOTAUTHORIZED_PASSWORD_EXPIRED", "Password expired."},
};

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

// Key codes of the session keys the terminal's sequences stand for.
enum : uint32_t {
    KEY_TAB = 0xE085,
    KEY_ESCAPE = 0xE080,
    KEY_INSERT = 0xE0C0,
    KEY_HOME = 0xE0C2,
    KEY_PAGEUP = 0xE0C4,
    KEY_PAGEDOWN = 0xE0C5,
    KEY_UP = 0xE0C6,
    KEY_DOWN = 0xE0C7,
    KEY_LEFT = 0xE0C8,
    KEY_RIGHT = 0xE0C9,
    KEY_CLEAR = 0xE201,
    KEY_ATTN = 0xE206,
    KEY_ERASEEOF = 0xE20A,
    KEY_PA1 = 0xE220,
    KEY_PA2 = 0xE221,
    KEY_PA3 = 0xE222,
    KEY_RESET = 0xE1F0,
    KEY_PF = 0xE000,
};

} // namespace

// ---------------------------------------------------------------------------
// Threads

bool CTelnetToClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetToClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CTelnetToClientThread. User: %s", GetThreadId(),
            UserOf(m_pCommHandler).c_str());
    return CToClientThread::InitInstance();
}

int CTelnetToClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetToClientThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CTelnetToClientThread. User: %s", GetThreadId(),
            UserOf(m_pCommHandler).c_str());
    return CToClientThread::ExitInstance();
}

bool CTelnetFromClientThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetFromClientThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CTelnetFromClientThread. User: %s", GetThreadId(),
            UserOf(m_pCommHandler).c_str());
    ReadTerminal();
    return false;
}

int CTelnetFromClientThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetFromClientThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CTelnetFromClientThread. User: %s", GetThreadId(),
            UserOf(m_pCommHandler).c_str());
    return CFromClientThread::ExitInstance();
}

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
    handler->WaitStartEvent(kvn::kWaitForever);
    KVN_LOG(LOG_TRACE, "Wait for m_evStartFromThreadRead completed!");
    if (handler->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "Connection shut down before it was ready.");
        return;
    }
    std::vector<uint8_t> buffer(kReadSize, 0);
    for (;;) {
        const size_t n = device->Read(buffer.data(), buffer.size());
        if (n > 0) {
            KVN_LOG(LOG_STATE, "Number of characters read: %d", static_cast<int>(n));
            handler->FeedInput(buffer.data(), n);
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0);
            continue;
        }
        KVN_LOG(LOG_STATE, "No data received.");
        const int error = device->m_nLastError;
        if (error == KV_DEVICE_NO_DATA)
            continue;
        const std::string user = handler->GetClientUserID();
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

const std::vector<uint8_t>& CClientTelnetCommHandler::NegotiationOffer()
{
    static const std::vector<uint8_t> offer{TELNET_IAC, TELNET_WILL, TELOPT_ECHO, TELNET_IAC, TELNET_WILL, TELOPT_SGA};
    return offer;
}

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
    m_pDevice = m_device.get();
    // A telnet terminal sends no connect request: its user is a client of
    // this server's own version from the start.
    SetClientAcpVersion(kTelnetAcpVersion);
    std::string address;
    GetConnectedIpAddress(&address);
    SetClientLocation(address);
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
    // The welcome screen is the first thing the terminal sees.
    PostToClientThread(ACP_TOTELNETCLI_SENDWELCOMESCREEN, 0, 0);
    return CClientCommHandler::BindUser(user);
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

bool CClientTelnetCommHandler::DetachEmulNotify(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::DetachEmulNotify");
    // The pending selection of a session list follows with the lists.
    return CClientCommHandler::DetachEmulNotify(session);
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
    text->clear();
    return m_device && m_device->GetConnectedIpAddress(text);
}

// ---------------------------------------------------------------------------
// Messages for the terminal

bool CClientTelnetCommHandler::PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostImmediateMessageToHandler");
    const char* text = nullptr;
    switch (messageId) {
    case ACP_MESSAGE_CONNECTREADY:
        // A telnet terminal gets no ACP greeting.
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_CONNECTREADY");
        return true;
    case ACP_MESSAGE_SHUTSESSIONNOTIFY:
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_SHUTSESSIONNOTIFY");
        return true;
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
    auto* owned = new std::string(text);
    if (!PostToClientThread(ACP_TOTELNETCLI_SENDMESSAGEPOPUP, reinterpret_cast<uintptr_t>(owned), 0))
        delete owned;
    m_bSessionActive = false;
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
        if (message->cbLength >= CAcpBuf::kHeaderSize + 4 && message->GetU32(CAcpBuf::kHeaderSize) != 0)
            KVN_LOG(LOG_STATE, "Host session successfully selected.");
        else
            KVN_LOG(LOG_TRACE, "Host session select failed.");
        break;
    case ACP_RESPONSE_USEROPERATION:
        KVN_LOG(LOG_TRACE, "Received ACP_RESPONSE_USEROPERATION");
        break;
    case ACP_MESSAGE_LOGNOTIFYCLIENTEX: {
        KVN_LOG(LOG_TRACE, "Received ACP_MESSAGE_LOGNOTIFYCLIENTEX");
        const uint32_t number =
            message->cbLength >= CAcpBuf::kHeaderSize + 4 ? message->GetU32(CAcpBuf::kHeaderSize) : 0;
        std::string user = m_input.GetUserId();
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
        m_nCursorLocation = static_cast<int>(wParam);
        return WriteCursorPosition(m_nCursorLocation);
    case ACP_TOTELNETCLI_SENDSTRING: {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(wParam));
        return text && Write(*text);
    }
    case ACP_TOTELNETCLI_SENDMESSAGEPOPUP: {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(wParam));
        return text && SendMessagePopup(*text);
    }
    default:
        return CClientCommHandler::HandleTelnetMessage(messageId, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------
// The input side's results (reader thread)

void CClientTelnetCommHandler::PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text)
{
    if (CarriesOwnedText(id)) {
        auto* owned = new std::string(text);
        if (!PostToClientThread(id, reinterpret_cast<uintptr_t>(owned), static_cast<intptr_t>(text.size())))
            delete owned;
        return;
    }
    PostToClientThread(id, wParam, lParam);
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

bool CClientTelnetCommHandler::WriteCursorPosition(int location)
{
    char text[32];
    std::snprintf(text, sizeof text, "%c[%i;%iH", ESC, location / kTelnetColumns + 1, location % kTelnetColumns + 1);
    return Write(std::string(text));
}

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
    Write(NegotiationOffer());
    Write(Esc("[55;55m"));
    Write(Esc("[0m"));
    Write(Esc("[1;32m"));
    Write(Esc("[2J") + Esc("[H"));
    Write(std::string("\n\r**\n\r**\n\r**"));
    Write("\n\r** Korvane Telnet Server: " + ServerName());
    Write(std::string("\n\r**\n\r**\n\r**"));
    Write(std::string("\n\r"));
    Write(std::string("** Configure for: "));
    Write(Esc("[1;31m"));
    Write(std::string("25 lines, ANSI, Local echo OFF."));
    Write(Esc("[1;32m"));
    Write(std::string("\n\r**"));
    Write(Esc("[0m"));
    Write(std::string("\n\r\n\r"));
    return SendUseridPrompt();
}

bool CClientTelnetCommHandler::SendUseridPrompt()
{
    Write(std::string("\n\rKorvane ID ? "));
    return true;
}

bool CClientTelnetCommHandler::SendPasswordPrompt()
{
    Write("\n\r" + m_input.GetUserId() + "'s password ? ");
    return true;
}

bool CClientTelnetCommHandler::PostLoginRequest(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostLoginRequest");
    CAcpLoginRequest* request = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(0, 4095), userId, password, {});
    m_pLoginRequest = request;
    IClientUser* user = GetUser();
    if (!request || !user) {
        // The terminal waits at the password.
        if (request)
            request->Release();
        m_pLoginRequest = nullptr;
        return true;
    }
    if (!user->PostAcpMessageToUser(ACP_REQUEST_LOGINCLIENT, reinterpret_cast<uintptr_t>(request), 0)) {
        request->Release();
        m_pLoginRequest = nullptr;
    }
    return true;
}

void CClientTelnetCommHandler::LogonResult(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::LogonResult");
    const uint32_t code =
        message.cbLength >= CAcpBuf::kHeaderSize + 4 ? message.GetU32(CAcpBuf::kHeaderSize) : KV_NOTAUTHORIZED;
    if (code == KV_AUTHORIZED_NODIALBACK) {
        KVN_LOG(LOG_TRACE, "Telnet client: %s has logged on to server: %s", GetClientUserID().c_str(),
                ServerName().c_str());
        m_input.LogonAccepted();
        Write(std::string("\n\r\n\rPassword verified.\n\r"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        SendDefaultScreen();
        return;
    }
    const AuthText* found = nullptr;
    for (const AuthText& t : s_authTexts)
        if (t.code == code)
            found = &t;
    if (found) {
        KVN_LOG(LOG_TRACE, "%s", found->log);
        Write("\n\r" + std::string(found->terminal));
    } else {
        KVN_LOG(LOG_TRACE, "Received m_uAuthCode: %d", static_cast<int>(code));
    }
    m_input.LogonRefused();
    // The user thread refuses a second logon on one connection: the
    // connection ends as Exit ends it, with the reason left on the screen.
    EndConnection();
}

bool CClientTelnetCommHandler::SendDefaultScreen()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendDefaultScreen");
    ClearScreen();
    SendMainMenu();
    SendCuaMenu();
    return true;
}

bool CClientTelnetCommHandler::ClearScreen()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ClearScreen");
    Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
    InitializeScreenImages();
    if (m_pSelectedEmul)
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
        int cell = (line.row - 1) * kTelnetColumns + (line.column - 1);
        for (const char* p = line.text; *p && cell < kTelnetCells - 1; ++p, ++cell)
            m_imageBase[static_cast<size_t>(cell)] =
                TelnetCell(static_cast<uint8_t>(*p), TelnetCellAttr(m_imageBase[static_cast<size_t>(cell)]));
    }
    return BuildCompositeImage(0, kTelnetCells, kMenuCursor, 1);
}

// ---------------------------------------------------------------------------
// Images

bool CClientTelnetCommHandler::InitializeScreenImages()
{
    for (int i = 0; i < kTelnetCells; ++i) {
        const auto n = static_cast<size_t>(i);
        m_imageComposite[n] = m_imageSent[n] = m_imageBase[n] = TelnetCell(' ', 0);
        m_imageCua[n] = m_imagePopup[n] = 0;
    }
    m_imageComposite[kTelnetCells - 1] = m_imageSent[kTelnetCells - 1] = m_imageBase[kTelnetCells - 1] = 0;
    return true;
}

bool CClientTelnetCommHandler::BuildCompositeImage(int offset, int length, int cursor, int kind)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::BuildCompositeImage");
    if (offset < 0 || length <= 0 || offset >= kTelnetImageCells)
        return false;
    length = std::min(length, kTelnetImageCells - offset);
    for (int i = offset; i < offset + length; ++i)
        m_imageComposite[static_cast<size_t>(i)] = m_imageBase[static_cast<size_t>(i)];
    for (int i = 0; i < kTelnetCells; ++i) {
        const auto n = static_cast<size_t>(i);
        if (m_bCuaDisplayed && TelnetCellChar(m_imageCua[n]) != 0)
            m_imageComposite[n] = m_imageCua[n];
        if (m_uPopupFlags && TelnetCellChar(m_imagePopup[n]) != 0)
            m_imageComposite[n] = m_imagePopup[n];
    }
    if (!m_bCuaDisplayed && cursor == m_nCursorLocation &&
        std::equal(m_imageComposite.begin(), m_imageComposite.begin() + kTelnetCells, m_imageSent.begin())) {
        KVN_LOG(LOG_STATE, "Not sending screen delta, no changes since last update.");
        return true;
    }
    KVN_LOG(LOG_STATE, "Sending screen delta at offset: %d  length: %d  cursor: %d", offset, length, cursor);
    KVN_LOG(LOG_STATE, "Initial attribute: 0x%x", TelnetCellAttr(m_imageComposite[static_cast<size_t>(offset)]));
    static const char kColour[] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    int total = 0;
    int start = offset;
    while (start < offset + length) {
        const uint16_t attr = TelnetCellAttr(m_imageComposite[static_cast<size_t>(start)]);
        int end = start + 1;
        while (end < offset + length && TelnetCellAttr(m_imageComposite[static_cast<size_t>(end)]) == attr)
            ++end;
        const int run = end - start;
        std::string out;
        if (attr == 0)
            out = Esc("[0m");
        else
            out = Esc("[1;3") + kColour[attr & 7] + "m";
        m_nCursorLocation = start;
        char pos[32];
        std::snprintf(pos, sizeof pos, "%c[%i;%iH", ESC, start / kTelnetColumns + 1, start % kTelnetColumns + 1);
        out += pos;
        if (end < offset + length)
            KVN_LOG(LOG_STATE, "New attribute: 0x%x  Number of characters with new attribute: %d",
                    TelnetCellAttr(m_imageComposite[static_cast<size_t>(end)]), run);
        else
            KVN_LOG(LOG_STATE, "Final attribute: 0x%x  Number of characters with final attribute: %d", attr, run);
        for (int i = start; i < end; ++i)
            out.push_back(static_cast<char>(TelnetCellChar(m_imageComposite[static_cast<size_t>(i)])));
        Write(out);
        total += run;
        start = end;
    }
    KVN_LOG(LOG_STATE, "nDeltaLength: %d  nTotalBytesSent: %d", length, total);
    std::copy(m_imageComposite.begin() + offset, m_imageComposite.begin() + offset + length,
              m_imageSent.begin() + offset);
    switch (kind) {
    case 1:
    case 2:
        if (m_uPopupFlags) {
            KVN_LOG(LOG_STATE, "Popup displayed, setting cursor at location: %d", kMenuCursor);
            m_nCursorLocation = kMenuCursor;
            WriteCursorPosition(kMenuCursor);
        } else if (kind == 1 && m_bCuaDisplayed) {
            // The menu bar's own cursor is restored by the menu stack.
        } else {
            m_nCursorLocation = cursor;
            WriteCursorPosition(cursor);
        }
        break;
    case 3:
        m_nCursorLocation = cursor;
        WriteCursorPosition(cursor);
        break;
    default:
        KVN_LOG(LOG_TRACE, "Received unknown data type: %d", kind);
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Terminal input (to-client thread)

void CClientTelnetCommHandler::KeyIfSession(uint32_t key)
{
    if (!m_bCuaDisplayed && m_bSessionActive)
        SendKeystrokeToHost(key);
}

void CClientTelnetCommHandler::PassIfSession(uint32_t key)
{
    if (m_bSessionActive)
        SendKeystrokeToHost(key);
}

bool CClientTelnetCommHandler::ProcessSingleByte(uint8_t byte)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessSingleByte");
    const bool cua = m_bCuaDisplayed;
    switch (byte) {
    case 0x00:
        KVN_LOG(LOG_TRACE, "Received ASCII null character");
        return true;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-%c", 'A' + byte - 1);
            SelectSession(byte);
        }
        return true;
    case 0x05:
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-E");
            SelectSession(GetNextSessionIndex());
        }
        return true;
    case 0x08:
        KVN_LOG(LOG_TRACE, "Received backspace");
        KeyIfSession(0x08);
        return true;
    case 0x09:
        if (!cua) {
            PassIfSession(KEY_TAB);
            return true;
        }
        KVN_LOG(LOG_TRACE, "Horizontal tab requested");
        if (m_uPulldownFlags || m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Ignoring horizontal tab request because a pulldown or popup is active.");
            return true;
        }
        {
            const int c = m_nCursorLocation;
            int next;
            if (c >= 1920)
                next = 4;
            else if (c < 4)
                next = 4;
            else if (c <= 9)
                next = 10;
            else if (c <= 66)
                next = 67;
            else if (c <= 72)
                next = 73;
            else
                next = 1920;
            m_nCursorLocation = next;
            WriteCursorPosition(next);
        }
        return true;
    case 0x0A:
        KVN_LOG(LOG_TRACE, "Sending line feed character to host");
        KeyIfSession(0x0A);
        return true;
    case 0x0D:
        KVN_LOG(LOG_TRACE, "Received carriage return");
        return true;
    case 0x11:
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-Q");
            SendDefaultScreen();
        }
        return true;
    case 0x12:
        KVN_LOG(LOG_TRACE, "Received attention request");
        KeyIfSession(KEY_ATTN);
        return true;
    case 0x13:
        KVN_LOG(LOG_TRACE, "Received clear request");
        KeyIfSession(KEY_CLEAR);
        return true;
    case 0x14:
        KVN_LOG(LOG_TRACE, "Received erase eof");
        KeyIfSession(KEY_ERASEEOF);
        return true;
    case 0x15:
        KVN_LOG(LOG_TRACE, "Received exit request");
        Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
        EndConnection();
        return true;
    case 0x16:
        KVN_LOG(LOG_TRACE, "Received home request");
        KeyIfSession(KEY_HOME);
        return true;
    case 0x17:
    case 0x18:
    case 0x19:
        KVN_LOG(LOG_TRACE, "Received PA%d key", byte - 0x16);
        KeyIfSession(KEY_PA1 + (byte - 0x17));
        return true;
    case 0x1A:
        KVN_LOG(LOG_TRACE, "Received reset request");
        KeyIfSession(KEY_RESET);
        return true;
    case 0x1B:
        KVN_LOG(LOG_TRACE, "Sending escape character to host");
        KeyIfSession(KEY_ESCAPE);
        return true;
    case '?':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags && !m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Sending Key Help popup");
            SendKeyHelpPopup();
        }
        return true;
    case 'H':
    case 'h':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending Help pulldown");
            SendHelpPulldown();
        } else if (m_uPulldownFlags & 0x10) {
            const int index = m_nCursorLocation / kTelnetColumns - 4;
            KVN_LOG(LOG_TRACE, "Disconnect requested for user list index: %d", index);
            HangupUser(index);
        }
        return true;
    case 'M':
    case 'm':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending Misc pulldown");
            SendMiscPulldown();
        }
        return true;
    case 'Q':
        if (!cua)
            PassIfSession(byte);
        return true;
    case 'S':
    case 's':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending Sessions pulldown");
            SendSessionsPulldown();
        }
        return true;
    case 'V':
    case 'v':
        if (!cua)
            PassIfSession(byte);
        else if (m_uPulldownFlags & 0x04) {
            KVN_LOG(LOG_TRACE, "User list pulldown requested");
            SendUserListPulldown();
        }
        return true;
    case 'X':
    case 'x':
        if (!cua)
            PassIfSession(byte);
        else if (!m_uPulldownFlags) {
            KVN_LOG(LOG_TRACE, "Sending exit pulldown");
            SendExitPulldown();
        }
        return true;
    case '[':
        KVN_LOG(LOG_TRACE, "Received left bracket");
        KeyIfSession(byte);
        return true;
    case ']':
        KVN_LOG(LOG_TRACE, "Received right bracket");
        KeyIfSession(byte);
        return true;
    case '^':
        KVN_LOG(LOG_TRACE, "Received ^");
        KeyIfSession(byte);
        return true;
    case 0x7F:
        KVN_LOG(LOG_TRACE, "Received delete character");
        KeyIfSession(0x7F);
        return true;
    default:
        KVN_LOG(LOG_TRACE, "Following character received from Telnet client: %s",
                kvn::emul::KeyForLog(byte).c_str());
        KeyIfSession(byte);
        return true;
    }
}

bool CClientTelnetCommHandler::ProcessCarriageReturn()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessCarriageReturn");
    if (m_uPopupFlags) {
        const bool keyHelp = (m_uPopupFlags & 0x02) != 0;
        KVN_LOG(LOG_TRACE, keyHelp ? "Key Help screen being removed." : "Popup message being removed.");
        m_uPopupFlags &= keyHelp ? ~0x02u : ~0x01u;
        std::fill(m_imagePopup.begin(), m_imagePopup.begin() + kTelnetCells, 0);
        BuildCompositeImage(0, kTelnetCells, m_nCursorLocation, 1);
        return true;
    }
    if (m_uPulldownFlags & 0x01) {
        KVN_LOG(LOG_TRACE, "Disconnect requested via Exit pulldown");
        m_uPulldownFlags &= ~0x01u;
        Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
        EndConnection();
        return true;
    }
    if (m_uPulldownFlags & 0x04) {
        KVN_LOG(LOG_TRACE, "User list pulldown requested");
        return SendUserListPulldown();
    }
    if (m_uPulldownFlags & 0x08) {
        KVN_LOG(LOG_TRACE, "There are no entries in the Sessions pulldown");
        return true;
    }
    if (m_uPulldownFlags & 0x02) {
        KVN_LOG(LOG_TRACE, "About Box pulldown requested");
        return SendAboutBoxPulldown();
    }
    if (m_bCuaDisplayed) {
        const int c = m_nCursorLocation;
        if ((c > 0 && c < 9) || c == 1920) {
            KVN_LOG(LOG_TRACE, "Sending Misc pulldown");
            SendMiscPulldown();
        } else if (c >= 9 && c < 19) {
            KVN_LOG(LOG_TRACE, "Sending Sessions pulldown");
            SendSessionsPulldown();
        } else if (c >= 19 && c < 72) {
            KVN_LOG(LOG_TRACE, "Sending Help pulldown");
            SendHelpPulldown();
        } else if (c >= 72 && c < 78) {
            KVN_LOG(LOG_TRACE, "Sending Exit pulldown");
            SendExitPulldown();
        }
        return true;
    }
    if (m_bSessionActive)
        SendKeystrokeToHost(0x0D);
    return true;
}

bool CClientTelnetCommHandler::ProcessDoubleEscape()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessDoubleEscape");
    if (m_uPopupFlags) {
        KVN_LOG(LOG_TRACE, "Ignoring double escape because a popup is active.");
        return true;
    }
    if (m_uPulldownFlags) {
        // Each open pulldown goes back to the level below it.
        m_uPulldownFlags = 0;
        return RestorePreviousTelnetCuaImage();
    }
    if (m_bCuaDisplayed) {
        KVN_LOG(LOG_TRACE, "Double escape received. Exiting CUA mode.");
        return EraseCuaMenu();
    }
    KVN_LOG(LOG_TRACE, "Double escape received. Entering CUA mode.");
    return SendCuaMenu();
}

void CClientTelnetCommHandler::MoveCursor(uint8_t direction)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::MoveCursor");
    int c = m_nCursorLocation;
    switch (direction) {
    case 'A':
        KVN_LOG(LOG_TRACE, "Cursor up requested");
        c = c < kTelnetColumns ? c + 1920 : c - kTelnetColumns;
        break;
    case 'B':
        KVN_LOG(LOG_TRACE, "Cursor down requested");
        c = c >= 1920 ? c - 1920 : c + kTelnetColumns;
        break;
    case 'C':
        if (m_uPulldownFlags)
            return;
        KVN_LOG(LOG_TRACE, "Cursor forward requested");
        c = c >= kTelnetCells - 1 ? 0 : c + 1;
        break;
    default:
        if (m_uPulldownFlags)
            return;
        KVN_LOG(LOG_TRACE, "Cursor backward requested");
        c = c <= 0 ? kTelnetCells - 1 : c - 1;
        break;
    }
    m_nCursorLocation = c;
    WriteCursorPosition(c);
}

bool CClientTelnetCommHandler::ProcessAnsiEscapeSequence(uint8_t final, int)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessAnsiEscapeSequence");
    switch (final) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
        if (m_bCuaDisplayed) {
            if (!m_uPopupFlags)
                MoveCursor(final);
        } else {
            static const uint32_t kKeys[] = {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT};
            KeyIfSession(kKeys[final - 'A']);
        }
        return true;
    case 'M': KeyIfSession(0x0D); return true;
    case 'O': KVN_LOG(LOG_TRACE, "Received ESC O O"); return true;
    case 'P': case 'Q': case 'R': case 'S': case 'T':
        KeyIfSession(KEY_PF + 1 + (final - 'P'));
        return true;
    case 'l': KeyIfSession('+'); return true;
    case 'm': KeyIfSession('-'); return true;
    case 'n': KVN_LOG(LOG_TRACE, "Received Delete key"); KeyIfSession(0x7F); return true;
    case 'p': KeyIfSession(KEY_INSERT); return true;
    case 'q': KeyIfSession(KEY_ERASEEOF); return true;
    case 'r': KeyIfSession(KEY_DOWN); return true;
    case 't': KeyIfSession(KEY_LEFT); return true;
    case 'v': KeyIfSession(KEY_RIGHT); return true;
    case 'x': KeyIfSession(KEY_UP); return true;
    case 's': KeyIfSession(KEY_PAGEDOWN); return true;
    case 'y': KeyIfSession(KEY_PAGEUP); return true;
    case 'u': KVN_LOG(LOG_TRACE, "Received blank key"); KeyIfSession(' '); return true;
    case 'w': KeyIfSession(KEY_HOME); return true;
    default:
        KVN_LOG(LOG_TRACE, "Following character received after ANSI escape sequence: %s",
                kvn::emul::KeyForLog(final).c_str());
        return true;
    }
}

bool CClientTelnetCommHandler::ProcessDecEscapeSequence(uint8_t final, int state)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessDecEscapeSequence");
    if (state == TELNET_STATE_ESC_BRACKET) {
        switch (final) {
        case 'A':
        case 'B':
        case 'C':
        case 'D':
            return ProcessAnsiEscapeSequence(final, state);
        case 'F': KVN_LOG(LOG_TRACE, "Received End key"); KeyIfSession(KEY_ERASEEOF); return true;
        case 'G': KeyIfSession(KEY_PAGEDOWN); return true;
        case 'H': KeyIfSession(KEY_HOME); return true;
        case 'I': KeyIfSession(KEY_PAGEUP); return true;
        case 'L': KeyIfSession(KEY_INSERT); return true;
        case 'Y': KVN_LOG(LOG_TRACE, "Received ESC [ Y"); return true;
        case 'Z': KVN_LOG(LOG_TRACE, "Received ESC [ Z"); return true;
        case '[': KVN_LOG(LOG_TRACE, "Received ESC [ ["); return true;
        case 'q': KeyIfSession(KEY_ERASEEOF); return true;
        case 's': KeyIfSession(KEY_PAGEDOWN); return true;
        case 'w': KeyIfSession(KEY_HOME); return true;
        case 'y': KeyIfSession(KEY_PAGEUP); return true;
        default:
            if (final >= 'M' && final <= 'X') {
                KeyIfSession(KEY_PF + 1 + (final - 'M'));
                return true;
            }
            KVN_LOG(LOG_TRACE, "Following character received after DEC escape sequence: %s",
                    kvn::emul::KeyForLog(final).c_str());
            return true;
        }
    }
    // ESC [ n ~, by the state the digits reached.
    uint32_t key = 0;
    switch (state) {
    case 8: key = KEY_HOME; break;
    case 10: case 11: case 12: case 13: case 14: key = KEY_PF + static_cast<uint32_t>(state - 9); break;
    case 15: key = KEY_PF + 5; break;
    case 16: case 17: case 18: key = KEY_PF + static_cast<uint32_t>(state - 10); break;
    case 19: key = KEY_INSERT; break;
    case 20: key = KEY_PF + 9; break;
    case 21: key = KEY_PF + 10; break;
    case 23: key = KEY_PF + 11; break;
    case 24: key = KEY_PF + 12; break;
    case 30: key = 0x7F; break;
    case 36: key = KEY_PF + 11; break;
    case 37: key = KEY_PF + 12; break;
    case 41: key = KEY_ERASEEOF; break;
    case 42: key = KEY_PAGEUP; break;
    case 43: key = KEY_PAGEDOWN; break;
    default:
        if (state > TELNET_STATE_ESC_BRACKET && state < TELNET_STATE_IAC)
            KVN_LOG(LOG_TRACE, "Received DEC escape sequence in state: %d", state);
        else
            KVN_LOG(LOG_TRACE, "Received unknown Telnet context state: %d", state);
        return true;
    }
    SendKeystrokeToHost(key);
    return true;
}

bool CClientTelnetCommHandler::ProcessTelnetEscapeSequence(uint8_t byte, int state)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessTelnetEscapeSequence");
    const std::string name = CTelnetInput::OptionName(byte);
    switch (state) {
    case TELNET_STATE_DO:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received DO %x", byte);
        else
            KVN_LOG(LOG_TRACE, "Received DO %s request", name.c_str());
        break;
    case TELNET_STATE_DONT:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received DONT %x", byte);
        else
            KVN_LOG(LOG_TRACE, "Received DONT %s request", name.c_str());
        break;
    case TELNET_STATE_WILL:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received WILL %x", byte);
        else
            KVN_LOG(LOG_TRACE, "Received WILL %s notification", name.c_str());
        break;
    case TELNET_STATE_WONT:
        if (name.empty())
            KVN_LOG(LOG_TRACE, "Received WONT %x notification", byte);
        else
            KVN_LOG(LOG_TRACE, "Received WONT %s notification", name.c_str());
        break;
    case TELNET_STATE_SB: KVN_LOG(LOG_TRACE, "Received SB %x", byte); break;
    case TELNET_STATE_SB_TTYPE: KVN_LOG(LOG_TRACE, "Received SB TERMINAL_TYPE"); break;
    case TELNET_STATE_SB_NAWS: KVN_LOG(LOG_TRACE, "Received SB WINDOW_SIZE"); break;
    case TELNET_STATE_SE: KVN_LOG(LOG_TRACE, "Received SE %x", byte); break;
    default: KVN_LOG(LOG_TRACE, "Received %x", byte); break;
    }
    const std::vector<uint8_t> reply = CTelnetInput::OptionReply(byte, state);
    if (!reply.empty())
        Write(reply);
    return true;
}

// ---------------------------------------------------------------------------
// Menus, host screens and lists. Their drawing comes with the menu work;
// until then they log, and selection selects nothing.

bool CClientTelnetCommHandler::SendCuaMenu()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendCuaMenu");
    KVN_LOG(LOG_STATE, "SendCuaMenu");
    m_bCuaDisplayed = true;
    return true;
}

bool CClientTelnetCommHandler::EraseCuaMenu()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::EraseCuaMenu");
    KVN_LOG(LOG_STATE, "EraseCuaMenu");
    return true;
}

bool CClientTelnetCommHandler::SendExitPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendExitPulldown");
    KVN_LOG(LOG_STATE, "SendExitPulldown");
    return true;
}

bool CClientTelnetCommHandler::SendHelpPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendHelpPulldown");
    KVN_LOG(LOG_STATE, "SendHelpPulldown");
    return true;
}

bool CClientTelnetCommHandler::SendMiscPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendMiscPulldown");
    KVN_LOG(LOG_STATE, "SendMiscPulldown");
    return true;
}

bool CClientTelnetCommHandler::SendSessionsPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendSessionsPulldown");
    KVN_LOG(LOG_STATE, "SendSessionsPulldown");
    return true;
}

bool CClientTelnetCommHandler::SendUserListPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendUserListPulldown");
    KVN_LOG(LOG_STATE, "SendUserListPulldown");
    return true;
}

bool CClientTelnetCommHandler::SendAboutBoxPulldown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendAboutBoxPulldown");
    KVN_LOG(LOG_STATE, "SendAboutBoxPulldown");
    return true;
}

bool CClientTelnetCommHandler::SendKeyHelpPopup()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendKeyHelpPopup");
    KVN_LOG(LOG_STATE, "SendKeyHelpPopup");
    return true;
}

bool CClientTelnetCommHandler::SendMessagePopup(const std::string& text)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendMessagePopup");
    KVN_LOG(LOG_STATE, "SendMessagePopup: %s", text.c_str());
    return true;
}

bool CClientTelnetCommHandler::RestorePreviousTelnetCuaImage()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::RestorePreviousTelnetCuaImage");
    KVN_LOG(LOG_STATE, "RestorePreviousTelnetCuaImage");
    return true;
}

bool CClientTelnetCommHandler::SendScreenDelta(CAcpBuf*)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendScreenDelta");
    KVN_LOG(LOG_STATE, "SendScreenDelta");
    return true;
}

bool CClientTelnetCommHandler::SendKeystrokeToHost(uint32_t key)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendKeystrokeToHost");
    KVN_LOG(LOG_STATE, "SendKeystrokeToHost: %s", kvn::emul::KeyForLog(key).c_str());
    return true;
}

bool CClientTelnetCommHandler::BuildSessionList(CAcpBuf*)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::BuildSessionList");
    KVN_LOG(LOG_STATE, "BuildSessionList");
    return true;
}

bool CClientTelnetCommHandler::BuildUserList(CAcpBuf*)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::BuildUserList");
    KVN_LOG(LOG_STATE, "BuildUserList");
    return true;
}

bool CClientTelnetCommHandler::UpdateUserList(CAcpBuf*)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::UpdateUserList");
    KVN_LOG(LOG_STATE, "UpdateUserList");
    return true;
}

bool CClientTelnetCommHandler::SelectSession(int index)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SelectSession");
    KVN_LOG(LOG_STATE, "SelectSession: %d", index);
    return false;
}

bool CClientTelnetCommHandler::DeselectSession()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::DeselectSession");
    KVN_LOG(LOG_STATE, "DeselectSession");
    m_pSelectedEmul = nullptr;
    m_bSessionActive = false;
    return true;
}

int CClientTelnetCommHandler::GetSessionIndex(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::GetSessionIndex");
    KVN_LOG(LOG_STATE, "GetSessionIndex: %s", name.c_str());
    return 0;
}

int CClientTelnetCommHandler::GetNextSessionIndex()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::GetNextSessionIndex");
    KVN_LOG(LOG_STATE, "GetNextSessionIndex");
    return 0;
}

bool CClientTelnetCommHandler::HangupUser(int index)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::HangupUser");
    KVN_LOG(LOG_STATE, "HangupUser: %d", index);
    return false;
}
