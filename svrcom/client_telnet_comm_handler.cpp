/*
 * Runs one telnet terminal's connection, from the logon prompts to the menus and the keys sent to
 * the selected host session. The reader thread passes raw bytes to the handler, and the units
 * recognised in them come back through PostUnit as messages for the to-client thread, where
 * HandleTelnetMessage hands them to the Process methods. Those methods share the pulldown and
 * popup flags, the menu display flag, the cursor and the selected session, which together decide
 * whether an input moves a menu or goes to the host. Server answers arrive through the two
 * Post...Message methods and can change that same state. Nothing is read before the start event is
 * set, and a connection ends by cancelling the blocked read, after which the reader leaves its
 * loop.
 */
#include "svrcom/client_telnet_comm_handler.h"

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

// Decimal 27 is 0x1B, the same byte that ProcessSingleByte receives as the escape character.
constexpr char ESC = 27;
constexpr int kReadSize = 4096;
// The main menu's cursor before the menu bar places its own.
constexpr int kMenuCursor = 1920;

// A null handler gives an empty name, so the start and end logs of the threads can call this
// without a test of their own.
std::string UserOf(const CClientCommHandler* handler)
{
    return handler ? handler->GetClientUserID() : std::string();
}

// Gives an empty name when there is no server manager, so the welcome screen can still be written.
std::string ServerName()
{
    CServerMgr* mgr = CServerMgr::GetServerMgr();
    return mgr ? mgr->GetServerName() : std::string();
}

// Puts the escape byte in front of a null-terminated rest: Esc("[2J") gives the four bytes 1B 5B
// 32 4A.
std::string Esc(const char* rest)
{
    return std::string(1, ESC) + rest;
}

// One refused logon result: the code to match, the line for the log and the line shown to the
// user.
struct AuthText {
    uint32_t code;
    const char* log;
    const char* terminal;
};

// LogonResult looks codes up here. A code without an entry is logged as a number and leaves the
// terminal without a reason, so a new refusal code needs a row. Dial-back is listed although its
// code says authorized, because a telnet logon goes through with KV_AUTHORIZED_NODIALBACK and no
// other code. Some log texts differ from the constant's name, so search the log for the text.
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

// Row and column count from 1, as on the terminal; SendMainMenu turns them into a cell index that
// counts from 0.
struct MenuLine {
    int row;
    int column;
    const char* text;
};

// The hot keys named in these texts are handled in ProcessSingleByte as bytes 0x01 to 0x05 and
// 0x11, so a change to one side needs the other.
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
    // The three PA codes must stay consecutive: ProcessSingleByte adds the distance from byte 0x17
    // to this one, so byte 0x19 gives 0xE220 + 2 = 0xE222.
    KEY_PA1 = 0xE220,
    KEY_PA2 = 0xE221,
    KEY_PA3 = 0xE222,
    KEY_RESET = 0xE1F0,
    // A base and not a key: function key n is KEY_PF + n, so PF1 is 0xE001 and PF12 is 0xE00C.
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

// The whole read loop runs inside this call, so it returns when the connection's reading is over.
// The result is false however the loop ended, and the base's InitInstance is not called here,
// unlike in CTelnetToClientThread.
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

// Reports the thread to the manager, waits for the start event, then moves bytes from the device
// to the handler until a read fails for good. Returning from here is the way this thread ends, so
// each exit path just logs and returns.
void CTelnetFromClientThread::ReadTerminal()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CTelnetFromClientThread::ReadTerminal");
    // The cast gives null for a missing handler and for one of another class alike; the device is
    // then null too, and the one test below covers both.
    auto* handler = dynamic_cast<CClientTelnetCommHandler*>(m_pCommHandler);
    CDevice* device = handler ? handler->GetDevice() : nullptr;
    if (!device) {
        KVN_LOG(LOG_ERROR, "Device object not defined for this connection.");
        return;
    }
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITNOTIFYFROMCLI, handler->AsParam(), 1);
    // The report above must go out before this wait, because the wait has no time limit. A
    // shut-down before the start has to set the event as well; the test that follows then ends the
    // thread without a read.
    handler->WaitStartEvent(kvn::kWaitForever);
    KVN_LOG(LOG_TRACE, "Wait for m_evStartFromThreadRead completed!");
    if (handler->IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "Connection shut down before it was ready.");
        return;
    }
    // One buffer serves all reads, so FeedInput must be done with the bytes when it returns: they
    // are zeroed right after it.
    std::vector<uint8_t> buffer(kReadSize, 0);
    for (;;) {
        const size_t n = device->Read(buffer.data(), buffer.size());
        if (n > 0) {
            KVN_LOG(LOG_STATE, "Number of characters read: %d", static_cast<int>(n));
            handler->FeedInput(buffer.data(), n);
            // Clears just the bytes this read filled, so typed input, a password included, does
            // not stay in the buffer while the next read waits.
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0);
            continue;
        }
        KVN_LOG(LOG_STATE, "No data received.");
        // A read of zero bytes says nothing by itself; the device's last error tells an idle read
        // from the end of the connection. Only KV_DEVICE_NO_DATA goes on reading, and it does so
        // with no pause here, so any waiting has to happen inside Read.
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
        // Cancel, close, failure and a zero error code all end the loop; they differ in the log
        // line alone.
        return;
    }
}

// ---------------------------------------------------------------------------
// Construction

const std::vector<uint8_t>& CClientTelnetCommHandler::NegotiationOffer()
{
    // By the telnet standard these are two offers of three bytes each: the server will echo, and
    // it will suppress go-ahead. The vector is built on the first call and lives on, so the
    // returned reference stays valid.
    static const std::vector<uint8_t> offer{TELNET_IAC, TELNET_WILL, TELOPT_ECHO, TELNET_IAC, TELNET_WILL, TELOPT_SGA};
    return offer;
}

// Takes ownership of the device. The image buffers start zeroed and full size, so the drawing code
// can index them without resizing.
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
    // The base works with this plain pointer, while m_device keeps the ownership; the two must
    // refer to the same device for the handler's whole life.
    m_pDevice = m_device.get();
    // A telnet terminal sends no connect request: its user is a client of
    // this server's own version from the start.
    SetClientAcpVersion(kTelnetAcpVersion);
    // The result of the lookup is not tested: without a device the text is left empty, and the
    // location is set from it all the same.
    std::string address;
    GetConnectedIpAddress(&address);
    SetClientLocation(address);
    // A missing profile or one of another class fails the cast and leaves m_hotKeys as it was
    // constructed.
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile))
        m_hotKeys = profile->m_strTelnetHotKey;
    KVN_LOG(LOG_TRACE, "Telnet connection started using m_pDevice: %p", static_cast<void*>(m_pDevice));
}

// The members, m_device among them, are destroyed after this body and before the base. Clearing
// the base's pointer here keeps the base's destructor from seeing a device that is already gone.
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

// The welcome message is queued before the base binds the user, and a failed post does not change
// the result, which is the base's.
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

// Does not end the thread directly: it cancels the blocking read, ReadTerminal then returns and
// the thread runs out by itself. The result is true even without a device, since there is then no
// read to cancel.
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

// Clears the selection if it is this session, then lets the base detach it. The selection goes
// first, so that keys arriving during the detach are not sent to a session on its way out.
bool CClientTelnetCommHandler::DetachEmul(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::DetachEmul");
    // A session that lets the connection go is no longer selected: keys
    // typed from now on reach nothing.
    if (session && session->m_nSessionHandle != 0) {
        int selected = session->m_nSessionHandle;
        // The swap happens only if the selection still holds this handle, in one atomic step. With
        // session 3 selected, detaching session 5 fails the exchange and leaves 3 selected and
        // active; a plain test and store could wipe a selection made in between.
        if (m_hSelectedSession.compare_exchange_strong(selected, 0)) {
            KVN_LOG(LOG_STATE, "Selected session detached: %s", session->GetSessionName().c_str());
            m_bSessionActive = false;
        }
    }
    return CClientCommHandler::DetachEmul(session);
}

// The base finishes its part before the pending selection is posted, and its result is returned
// whatever becomes of the post. Nothing is posted during a shut-down, when a new selection would
// have no use.
bool CClientTelnetCommHandler::DetachEmulNotify(CEmul* session)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::DetachEmulNotify");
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

const CKvnThreadClass& CClientTelnetCommHandler::GetToClientThreadClass() const
{
    return CTelnetToClientThread::ThreadClass();
}

const CKvnThreadClass& CClientTelnetCommHandler::GetFromClientThreadClass() const
{
    return CTelnetFromClientThread::ThreadClass();
}

// Returns 0 when there is no device.
uint32_t CClientTelnetCommHandler::GetConnectedIpAddress() const
{
    return m_device ? m_device->GetConnectedIpAddress() : 0;
}

// The text is cleared before the device is asked, so a caller that ignores the result does not
// read an old address when there is no device.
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
    // Only the busy and locked cases leave the switch by break, and both set a text first; the
    // other cases return. A new case that breaks must set it too, because a string cannot be built
    // from null.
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
        // The session handle is the low 16 bits of wParam. Zero is excluded because it also means
        // that nothing is selected: exchanging 0 for 0 would succeed and clear the active flag for
        // no reason.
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
    // The popup is posted because writing to the terminal belongs to the to-client thread. The
    // string's ownership travels in wParam: HandleTelnetMessage frees it after a successful post,
    // and this method frees it after a failed one.
    auto* owned = new std::string(text);
    if (!PostToClientThread(ACP_TOTELNETCLI_SENDMESSAGEPOPUP, reinterpret_cast<uintptr_t>(owned), 0))
        delete owned;
    // The selection goes even if the popup could not be posted, as the session is not available
    // either way.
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

// Turns a server message into terminal output or a change of state. It takes over one reference to
// the message and gives it back at the single Release at the end.
bool CClientTelnetCommHandler::PostExtendedMessageToClientExe(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostExtendedMessageToClientExe");
    // Null is the one input that yields false, and there is nothing to release. A case below that
    // returned by itself would skip the Release, so each one has to leave by break.
    if (!message)
        return false;
    switch (message->msgid) {
    case ACP_OUTPUT_DELTA:
        KVN_LOG(LOG_TRACE, "Received ACP_OUTPUT_DELTA");
        SendScreenDelta(message);
        break;
    // This case can hold the calling thread for a while: LogonResult sleeps one second after an
    // accepted logon and half a second after a refused one.
    case ACP_RESPONSE_LOGINCLIENT:
        LogonResult(*message);
        break;
    case ACP_RESPONSE_SELECTSESSION:
        KVN_LOG(LOG_TRACE, "Received ACP_RESPONSE_SELECTSESSION");
        // The length is tested before the first value behind the header is read, so a message that
        // is too short counts as a failed selection.
        if (message->cbLength >= CAcpBuf::kHeaderSize + 4 && message->GetU32(CAcpBuf::kHeaderSize) != 0) {
            KVN_LOG(LOG_STATE, "Host session successfully selected.");
        } else {
            // The session is not available: nothing stays selected.
            KVN_LOG(LOG_TRACE, "Host session select failed.");
            // A refusal can arrive after the user has moved on. If it names session 2 while
            // session 3 is selected, the handles differ and 3 stays selected.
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
        // A message too short to hold the number gives 0, which matches neither text and is just
        // logged.
        const uint32_t number =
            message->cbLength >= CAcpBuf::kHeaderSize + 4 ? message->GetU32(CAcpBuf::kHeaderSize) : 0;
        std::string user = m_input.GetUserId();
        // The parameter is an unsigned char because toupper is undefined for negative values,
        // which a plain char can hold for letters beyond ASCII.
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

// Runs the posted units one at a time on the to-client thread, so the Process methods change menu
// state and write without overlapping each other. What wParam holds depends on the message: a
// byte, a cell index or a pointer to a string that this method then owns.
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
        // The location is remembered before it is written, so it holds the new value even if the
        // write fails.
        m_nCursorLocation = static_cast<int>(wParam);
        return WriteCursorPosition(m_nCursorLocation);
    case ACP_TOTELNETCLI_SENDSTRING: {
        // The unique_ptr takes over the string that the poster allocated and frees it whether or
        // not the write succeeds. A null pointer gives false.
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(wParam));
        return text && Write(*text);
    }
    case ACP_TOTELNETCLI_SENDMESSAGEPOPUP: {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(wParam));
        return text && SendMessagePopup(*text);
    }
    case ACP_TOTELNETCLI_PENDINGSELECT:
        SelectPendingSession();
        return true;
    default:
        return CClientCommHandler::HandleTelnetMessage(messageId, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------
// The input side's results (reader thread)

void CClientTelnetCommHandler::PostUnit(uint32_t id, uintptr_t wParam, intptr_t lParam, const std::string& text)
{
    // For these ids wParam carries a pointer, so the caller's wParam and lParam are dropped and
    // replaced by a heap copy of the text and its length. The copy is needed because the message
    // is handled later, on another thread, when the reader's own text may have changed.
    if (CarriesOwnedText(id)) {
        auto* owned = new std::string(text);
        // A post that fails leaves nobody to free the copy, so it is freed here.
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

// Cells count from 0 and the terminal's rows and columns from 1. At 80 columns, location 1920 is
// 1920 / 80 + 1 = 25 and 0 + 1 = 1, written as ESC [25;1H. With 32-bit integers the longest text
// is 26 characters and a terminator, so the buffer holds any location.
bool CClientTelnetCommHandler::WriteCursorPosition(int location)
{
    char text[32];
    std::snprintf(text, sizeof text, "%c[%i;%iH", ESC, location / kTelnetColumns + 1, location % kTelnetColumns + 1);
    return Write(std::string(text));
}

// Ends the connection from the server's side, for an Exit and for a refused logon. The caller's
// thread sleeps through the pause, which leaves the last text on the terminal for a moment before
// the read is cancelled.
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
    // In the ANSI colour codes 1;32 is bold green and 1;31 further down is bold red, so the
    // settings line stands out; green has to be set again after it for the closing asterisks.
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

// Shows the user id that m_input holds when this runs, not one carried in the message, so the id
// must be complete before the prompt is posted.
bool CClientTelnetCommHandler::SendPasswordPrompt()
{
    Write("\n\r" + m_input.GetUserId() + "'s password ? ");
    return true;
}

// Builds the logon request and hands it to the user object. The result is true on every path, so a
// caller cannot tell from it that the request never left; the terminal then simply stays at the
// password.
bool CClientTelnetCommHandler::PostLoginRequest(const std::string& userId, const std::string& password)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::PostLoginRequest");
    CAcpLoginRequest* request = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(0, 4095), userId, password, {});
    m_pLoginRequest = request;
    IClientUser* user = GetUser();
    // Covers two failures at once: no request was created, or there is no user to send it to. In
    // the second case the request exists and must be released.
    if (!request || !user) {
        // The terminal waits at the password.
        if (request)
            request->Release();
        m_pLoginRequest = nullptr;
        return true;
    }
    // After a successful post the request belongs to the receiver and is not touched here again.
    // After a failed one it is released, and m_pLoginRequest is cleared so that it does not point
    // at a freed request.
    if (!user->PostAcpMessageToUser(ACP_REQUEST_LOGINCLIENT, reinterpret_cast<uintptr_t>(request), 0)) {
        request->Release();
        m_pLoginRequest = nullptr;
    }
    return true;
}

// Acts on the server's answer to PostLoginRequest: an accepted logon leads on to the main menu,
// any other code ends the connection after its reason is written.
void CClientTelnetCommHandler::LogonResult(const CAcpBuf& message)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::LogonResult");
    // An answer too short to carry a code is treated as KV_NOTAUTHORIZED, so a damaged message
    // cannot log anybody on.
    const uint32_t code =
        message.cbLength >= CAcpBuf::kHeaderSize + 4 ? message.GetU32(CAcpBuf::kHeaderSize) : KV_NOTAUTHORIZED;
    if (code == KV_AUTHORIZED_NODIALBACK) {
        KVN_LOG(LOG_TRACE, "Telnet client: %s has logged on to server: %s", GetClientUserID().c_str(),
                ServerName().c_str());
        // The input side is told before the pause, because the reader thread goes on feeding it
        // bytes during that second.
        m_input.LogonAccepted();
        Write(std::string("\n\r\n\rPassword verified.\n\r"));
        // Keeps the confirmation readable, as SendDefaultScreen begins by clearing the screen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        SendDefaultScreen();
        return;
    }
    const AuthText* found = nullptr;
    // The loop runs through the whole table without stopping at a match, so if a code were listed
    // twice, the later row would be used.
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

// Starts afresh at the main menu, after a logon and on Ctrl-Q. The order matters: ClearScreen
// resets the images and flags, SendMainMenu fills the base image, and SendCuaMenu lays the menu
// bar over it.
bool CClientTelnetCommHandler::SendDefaultScreen()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::SendDefaultScreen");
    ClearScreen();
    SendMainMenu();
    SendCuaMenu();
    return true;
}

// Clears the terminal together with the state that describes it: images, menu levels, flags and
// cursor. Clearing just the terminal would leave the images describing text that is no longer
// there.
bool CClientTelnetCommHandler::ClearScreen()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ClearScreen");
    Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
    InitializeScreenImages();
    RemoveAllCuaImages();
    // Returning to the main menu gives up the current session, so Ctrl-Q also deselects it.
    if (m_hSelectedSession.load() != 0)
        DeselectSession();
    m_bCuaDisplayed = true;
    m_bSessionActive = false;
    // With both flag words at zero, the next carriage return or double escape cannot act on a
    // pulldown or popup that has just been wiped.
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
        // Converts to a cell index: at 80 columns, row 6 and column 31 give 5 * 80 + 30 = 430. The
        // loop below stops short of the last cell, as the blanking loop above does, so an overlong
        // text is cut there.
        int cell = (line.row - 1) * kTelnetColumns + (line.column - 1);
        for (const char* p = line.text; *p && cell < kTelnetCells - 1; ++p, ++cell)
            m_imageBase[static_cast<size_t>(cell)] =
                TelnetCell(static_cast<uint8_t>(*p), TelnetCellAttr(m_imageBase[static_cast<size_t>(cell)]));
    }
    // The last argument is 1 in the calls here that redraw without menu levels and 2 in those that
    // redraw with them.
    return BuildCompositeImage(0, kTelnetCells, kMenuCursor, 1);
}

// ---------------------------------------------------------------------------
// Terminal input (to-client thread)

void CClientTelnetCommHandler::KeyIfSession(uint32_t key)
{
    // Sends the key on only while a session is active and the menus are hidden; with the menus
    // shown the key is dropped.
    if (!m_bCuaDisplayed && m_bSessionActive)
        SendKeystrokeToHost(key);
}

// Like KeyIfSession but without the menu test. Its callers have already found that the menus are
// hidden, so a new caller must test that first.
void CClientTelnetCommHandler::PassIfSession(uint32_t key)
{
    if (m_bSessionActive)
        SendKeystrokeToHost(key);
}

// Handles one plain byte. Letters such as S or M are commands while the menus are shown and
// ordinary characters for the host otherwise. The session hot keys and Ctrl-Q work in both modes
// but wait until a popup has been removed.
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
        // The byte value is itself the session index, counted from 1: Ctrl-C arrives as 3 and
        // selects the third session.
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-%c", 'A' + byte - 1);
            SelectSession(byte, false);
        }
        return true;
    case 0x05:
        if (!m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Received Ctrl-E");
            SelectSession(GetNextSessionIndex(), false);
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
        // With a pulldown open the cursor marks a row in its list, so a tab to another menu title
        // would lose that place.
        if (m_uPulldownFlags || m_uPopupFlags) {
            KVN_LOG(LOG_TRACE, "Ignoring horizontal tab request because a pulldown or popup is active.");
            return true;
        }
        {
            // Each branch gives the next stop on the menu bar. Starting from 1920 the tabs go to
            // 4, 10, 67, 73 and back to 1920. A cursor somewhere else goes to the next stop after
            // it, and from any cell beyond 72, such as 500, to 1920.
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
            PlaceCuaCursor(next);
        }
        return true;
    case 0x0A:
        KVN_LOG(LOG_TRACE, "Sending line feed character to host");
        KeyIfSession(0x0A);
        return true;
    case 0x0D:
        // Enter takes effect through its own message and ProcessCarriageReturn; the bare byte is
        // just logged, so that one Enter does not act twice.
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
        // The digit for the log counts from 0x16 and the key from 0x17: byte 0x18 is logged as PA2
        // and sent as KEY_PA1 + 1, which is KEY_PA2.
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
            // Turns the cursor's row into a list index that counts from 1. MoveCursor has the
            // first user row at cell 402, and at 80 columns 402 / 80 - 4 = 1; one row down, cell
            // 482 gives 2. Moving the list on the screen means changing both places.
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

// Gives Enter to the topmost thing on the screen: first a popup, then an open pulldown, then the
// menu title under the cursor, and to the host only when no menu is shown. The tests depend on
// this order, because a popup can lie over a pulldown whose flag is still set.
bool CClientTelnetCommHandler::ProcessCarriageReturn()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessCarriageReturn");
    if (m_uPopupFlags) {
        const bool keyHelp = (m_uPopupFlags & TELNET_POPUP_KEYHELP) != 0;
        KVN_LOG(LOG_TRACE, keyHelp ? "Key Help screen being removed." : "Popup message being removed.");
        // One press removes one popup: the key help if its bit is set, otherwise the message. The
        // pulldown flags are left alone, so a pulldown under the popup is open again afterwards.
        m_uPopupFlags &= keyHelp ? ~uint32_t{TELNET_POPUP_KEYHELP} : ~uint32_t{TELNET_POPUP_MESSAGE};
        std::fill(m_imagePopup.begin(), m_imagePopup.begin() + kTelnetCells, 0);
        int cursor = m_nCursorLocation;
        if (m_bCuaDisplayed) {
            // The cursor returns to where the newest menu level had it or, without menus, to the
            // session's own cursor. If neither can be found it stays at the last known location.
            if (!m_listCuaImages.empty())
                cursor = m_listCuaImages.back()->cursor;
            else
                KVN_LOG(LOG_TRACE, "Unable to restore the previous CUA screen state.");
        } else if (m_bSessionActive) {
            TelnetSessionInfo info;
            if (Sessions().FindByHandle(m_hSelectedSession.load(), info))
                cursor = info.cursor;
        }
        // The rows under the popup come back from the base and the menus.
        const bool cua = m_bCuaDisplayed;
        BuildCompositeImage(0, kTelnetCells, cursor, cua ? 2 : 1);
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_EXIT) {
        KVN_LOG(LOG_TRACE, "Disconnect requested via Exit pulldown");
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_EXIT};
        // The screen is cleared before the connection ends, so nothing of the session is left on
        // the terminal.
        Write(Esc("[0m") + Esc("[2J") + Esc("[H"));
        EndConnection();
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_MISC) {
        KVN_LOG(LOG_TRACE, "User list pulldown requested");
        return SendUserListPulldown();
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_SESSIONS) {
        // The bit is taken off before the selection, which may redraw the screen and set flags of
        // its own. Each path that selects nothing puts it back, because the pulldown is then still
        // shown.
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_SESSIONS};
        const std::vector<int> shown = ShownSessionEntries();
        if (shown.empty()) {
            KVN_LOG(LOG_TRACE, "There are no entries in the Sessions pulldown");
            m_uPulldownFlags |= TELNET_PULLDOWN_SESSIONS;
            return true;
        }
        // The entry drawn on the cursor's row (the name as drawn may be cut
        // at its column).
        const int k = m_nCursorLocation / kTelnetColumns - 3;
        // At 80 columns a cursor at 331 is 331 / 80 - 3 = 1, the second row shown. If the shown
        // entries are 1 and 3, the index is 3. These indexes count from 1, so the name comes from
        // element 2, and 0 stands for a row without an entry.
        const int index = k >= 0 && k < static_cast<int>(shown.size()) ? shown[static_cast<size_t>(k)] : 0;
        const std::string name = index > 0 ? m_listSessionEntries[static_cast<size_t>(index - 1)].name : "";
        KVN_LOG(LOG_TRACE, "Select session requested for session: %s", name.c_str());
        if (index == 0 || !SelectSession(index, false))
            m_uPulldownFlags |= TELNET_PULLDOWN_SESSIONS;
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_HELP) {
        KVN_LOG(LOG_TRACE, "About Box pulldown requested");
        return SendAboutBoxPulldown();
    }
    if (m_bCuaDisplayed && !m_uPulldownFlags) {
        // These ranges must contain the tab stops set in ProcessSingleByte: 4 and 1920 open Misc,
        // 10 Sessions, 67 Help and 73 Exit. Cell 0 and the cells outside the ranges open nothing.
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
    if (!m_bCuaDisplayed && m_bSessionActive)
        SendKeystrokeToHost(0x0D);
    return true;
}

// Goes back to a stored menu level: its flags replace the current ones as a whole, and the screen
// is redrawn with its cursor. A null level gives false and changes nothing, which callers use to
// report that there was no level to return to.
bool CClientTelnetCommHandler::RedrawFromLevel(CTelnetCuaImage* level)
{
    if (!level)
        return false;
    m_uPulldownFlags = level->pulldownFlags;
    return BuildCompositeImage(0, kTelnetCells, level->cursor, 2);
}

// Steps back one level for each double escape: from the About box or user list to its parent
// pulldown, from a pulldown to the menu bar, and from the menu bar to the session. With no menus
// shown it brings them up instead.
bool CClientTelnetCommHandler::ProcessDoubleEscape()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessDoubleEscape");
    if (m_uPopupFlags) {
        KVN_LOG(LOG_TRACE, "Ignoring double escape because a popup is active.");
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_ABOUT) {
        // The bit is cleared before the step back. If the step succeeds, the restored level's
        // flags overwrite it anyway; if it fails, the pulldown at least no longer counts as open
        // and does not catch the next key.
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_ABOUT};
        KVN_LOG(LOG_TRACE, "About Box pulldown currently displayed.");
        // The argument names the pulldown to return to, here Help, from which the About box was
        // opened. The plain pulldowns below pass none.
        if (!RedrawFromLevel(RestorePreviousTelnetCuaImage(TELNET_PULLDOWN_HELP))) {
            KVN_LOG(LOG_TRACE, "Unable to double escape back to a previous Help pulldown.");
            return false;
        }
        return true;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_USERLIST) {
        m_uPulldownFlags &= ~uint32_t{TELNET_PULLDOWN_USERLIST};
        KVN_LOG(LOG_TRACE, "Removing User List pulldown.");
        if (!RedrawFromLevel(RestorePreviousTelnetCuaImage(TELNET_PULLDOWN_MISC))) {
            KVN_LOG(LOG_TRACE, "Unable to double escape back to a previous Misc pulldown.");
            return false;
        }
        return true;
    }
    static const struct {
        uint32_t bit;
        const char* text;
    } kPulldowns[] = {
        {TELNET_PULLDOWN_EXIT, "Exit pulldown currently displayed."},
        {TELNET_PULLDOWN_HELP, "Help pulldown currently displayed."},
        {TELNET_PULLDOWN_SESSIONS, "Sessions pulldown currently displayed."},
        {TELNET_PULLDOWN_MISC, "Misc pulldown currently displayed."},
    };
    // Handles the first open pulldown in table order and returns, so one double escape never
    // closes two.
    for (const auto& pulldown : kPulldowns) {
        if (!(m_uPulldownFlags & pulldown.bit))
            continue;
        KVN_LOG(LOG_TRACE, "%s", pulldown.text);
        m_uPulldownFlags &= ~pulldown.bit;
        if (!RedrawFromLevel(RestorePreviousTelnetCuaImage())) {
            KVN_LOG(LOG_TRACE, "Unable to double escape back to a previous CUA screen state.");
            return false;
        }
        return true;
    }
    if (m_bCuaDisplayed) {
        KVN_LOG(LOG_TRACE, "Double escape received. Exiting CUA mode.");
        EraseCuaMenu();
        TelnetSessionInfo info;
        // The session's screen is redrawn only if it is still active and found in the list; its
        // stored cursor is used, because the current location belongs to the menus.
        if (m_bSessionActive && Sessions().FindByHandle(m_hSelectedSession.load(), info)) {
            KVN_LOG(LOG_TRACE, "Redisplaying current session: %s", info.name.c_str());
            BuildCompositeImage(0, kTelnetCells, info.cursor, 1);
        }
        return true;
    }
    KVN_LOG(LOG_TRACE, "Double escape received. Entering CUA mode.");
    return SendCuaMenu();
}

// Keeps three places in step: the remembered location, the terminal's cursor and the newest menu
// level. The last one is what a removed popup restores, so leaving it out would make the cursor
// jump back to an older place.
void CClientTelnetCommHandler::PlaceCuaCursor(int location)
{
    m_nCursorLocation = location;
    WriteCursorPosition(location);
    if (!m_listCuaImages.empty())
        m_listCuaImages.back()->cursor = location;
}

// Moves the cursor for an arrow key while the menus are shown: by rows within the user or session
// list, freely over the screen with no pulldown open, and not at all in other pulldowns.
void CClientTelnetCommHandler::MoveCursor(uint8_t direction)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::MoveCursor");
    const bool up = direction == 'A';
    const bool down = direction == 'B';
    // Up and down within a list move among its rows, with wrap-around.
    auto inList = [&](int first, int count, const char* list) {
        if (count < 2 || !(up || down))
            return;
        // For three sessions starting at cell 251, at 80 columns, the last row is 251 + 2 * 80 =
        // 411. Down from 411 goes to 251 and up from 251 goes to 411. With fewer than two rows
        // there is nowhere to go and the cursor stays.
        const int last = first + (count - 1) * kTelnetColumns;
        int c = m_nCursorLocation;
        if (up) {
            KVN_LOG(LOG_TRACE, "Cursor up requested within %s pulldown.", list);
            c = c <= first ? last : c - kTelnetColumns;
        } else {
            KVN_LOG(LOG_TRACE, "Cursor down requested within %s pulldown.", list);
            c = c >= last ? first : c + kTelnetColumns;
        }
        PlaceCuaCursor(c);
    };
    if (m_uPulldownFlags & TELNET_PULLDOWN_USERLIST) {
        // The start cells 402 and 251 tie the cursor to the drawn lists. ProcessSingleByte and
        // ProcessCarriageReturn work back from the cursor to an entry by the same rows, so all of
        // them must change together.
        inList(402, ShownUserEntries(), "User List");
        return;
    }
    if (m_uPulldownFlags & TELNET_PULLDOWN_SESSIONS) {
        inList(251, static_cast<int>(ShownSessionEntries().size()), "Sessions");
        return;
    }
    if (m_uPulldownFlags)
        return;
    int c = m_nCursorLocation;
    switch (direction) {
    case 'A':
        KVN_LOG(LOG_TRACE, "Cursor up requested");
        // Up and down wrap without changing the column. At 80 columns, up from cell 73 in the top
        // row gives 1993, the same column in row 25, and down from there gives 73 again.
        c = c < kTelnetColumns ? c + 1920 : c - kTelnetColumns;
        break;
    case 'B':
        KVN_LOG(LOG_TRACE, "Cursor down requested");
        c = c >= 1920 ? c - 1920 : c + kTelnetColumns;
        break;
    case 'C':
        KVN_LOG(LOG_TRACE, "Cursor forward requested");
        // Left and right treat the screen as one long line: past the last cell comes cell 0, and
        // before cell 0 comes the last one.
        c = c >= kTelnetCells - 1 ? 0 : c + 1;
        break;
    default:
        KVN_LOG(LOG_TRACE, "Cursor backward requested");
        c = c <= 0 ? kTelnetCells - 1 : c - 1;
        break;
    }
    PlaceCuaCursor(c);
}

// Handles a final letter without using the state passed with it. Arrow keys move the menu cursor
// while the menus are shown; the remaining keys go through KeyIfSession and so are dropped then.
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
            // The order follows the letters A, B, C, D, which stand for up, down, right, left; C
            // gives index 2 and so KEY_RIGHT.
            static const uint32_t kKeys[] = {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT};
            KeyIfSession(kKeys[final - 'A']);
        }
        return true;
    case 'M': KeyIfSession(0x0D); return true;
    case 'O': KVN_LOG(LOG_TRACE, "Received ESC O O"); return true;
    case 'P': case 'Q': case 'R': case 'S': case 'T':
        // P to T are PF1 to PF5: R is 2 after P, which gives KEY_PF + 3.
        KeyIfSession(KEY_PF + 1 + (final - 'P'));
        return true;
    case 'l': KeyIfSession('+'); return true;
    case 'm': KeyIfSession('-'); return true;
    case 'n': KVN_LOG(LOG_TRACE, "Received Delete key"); KeyIfSession(0x7F); return true;
    // On a VT keypad in application mode the letters p to y stand for the digits 0 to 9, and the
    // keys chosen follow a PC keypad's second legends: r is 2 and moves down, x is 8 and moves up,
    // w is 7 and is Home.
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

// Handles two forms. In the bracket state the final letter names the key; in the other states the
// digits read so far have already fixed the key, and the final byte is not looked at.
bool CClientTelnetCommHandler::ProcessDecEscapeSequence(uint8_t final, int state)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessDecEscapeSequence");
    if (state == TELNET_STATE_ESC_BRACKET) {
        switch (final) {
        case 'A':
        case 'B':
        case 'C':
        case 'D':
            // Arrows share one path with the other sequence form, so they move the menu cursor in
            // the same way.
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
            // Twelve letters for twelve keys: M is PF1 and X, 11 further on, is PF12. Here M is a
            // function key, whereas in ProcessAnsiEscapeSequence it is a carriage return.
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
    // The state numbers are those of the input side's parser, so renumbering them there breaks
    // this table. States 10 to 14 give PF1 to PF5 by subtracting 9, and 16 to 18 give PF6 to PF8
    // by subtracting 10: state 17 is PF7. Several keys can be reached from two states, such as
    // PF11 from 23 and 36.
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
        // Both branches just log and send no key; the range test tells an unassigned digit state
        // from one that is no digit state at all.
        if (state > TELNET_STATE_ESC_BRACKET && state < TELNET_STATE_IAC)
            KVN_LOG(LOG_TRACE, "Received DEC escape sequence in state: %d", state);
        else
            KVN_LOG(LOG_TRACE, "Received unknown Telnet context state: %d", state);
        return true;
    }
    SendKeystrokeToHost(key);
    return true;
}

// Logs an option command from the terminal and answers it if an answer is due. The switch serves
// the log alone; what is sent depends on OptionReply.
bool CClientTelnetCommHandler::ProcessTelnetEscapeSequence(uint8_t byte, int state)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CClientTelnetCommHandler::ProcessTelnetEscapeSequence");
    // An empty name marks an option without a known name, which is then logged by its number in
    // hexadecimal.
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
    // The byte and the state together decide the reply. An empty one means that nothing is
    // written.
    const std::vector<uint8_t> reply = CTelnetInput::OptionReply(byte, state);
    if (!reply.empty())
        Write(reply);
    return true;
}

