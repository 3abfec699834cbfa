/*
 * Opens links to servers over four transports, TCP/IP, IPC, serial and modem, and keeps the list
 * of those links until each one is destroyed. A connect method takes a request made by
 * MakeConnectRequest, opens a device and passes it to a new link handler, which StartLink lists
 * and starts; a failure goes through FailConnect, which tells the application. Progress and
 * shutdown travel as messages posted to the application and to the manager's own thread. The list
 * and its count are shared state under m_linkLock. Shutdown is finished only when the last link
 * has reported and been deleted.
 */
#include "clicom/client_mgr.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_request_bind_list.h"
#include "basui/catalogue_reason.h"
#include "clicom/client_mgr_thread.h"
#include "clicom/client_telephony.h"
#include "clicom/server_transports.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "config/serial_cfg.h"
#include "device/device_dialback.h"
#include "device/device_ipc.h"
#include "device/device_modem.h"
#include "device/device_serial.h"
#include "device/device_tcpip.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/sys_error_text.h"

#include <algorithm>
#include <atomic>

namespace {

// Set by the constructor and cleared by the destructor, so GetClientMgr gives null outside the
// manager's lifetime.
std::atomic<CClientMgr*> s_pClientMgr{nullptr};

// Used for the "unavailable" messages; the "connecting" messages carry the request's own handle
// instead.
constexpr uint32_t kNoSessionHAcp = ACP_HSESSION_NONE;

// Catalogue messages of the four transports.
enum : uint32_t {
    // Each CONNECTING number has a second use: FailConnect posts it with ACP_BASUI_MSGBOXDELETE so
    // that the application can find the box to remove. A connect method must therefore pass
    // FailConnect the same number it logged at its start.
    MSG_IPC_CONNECTING = 16101,
    MSG_IPC_UNAVAILABLE = 16201,
    MSG_TCPIP_CONNECTING = 17101,
    MSG_TCPIP_UNAVAILABLE = 17201,
    MSG_SERIAL_CONNECTING = 18101,
    MSG_SERIAL_UNAVAILABLE = 18201,
    MSG_MODEM_CONNECTING = 19101,
    MSG_MODEM_UNAVAILABLE = 19201,
};

// "rc: 10061 (Connection refused)": a device error's number and its reason.
std::string ReasonText(int error)
{
    // The number is kept even when the system has no words for it; the parentheses are then left
    // out, giving just "rc: 10061".
    std::string text = "rc: " + std::to_string(error);
    if (const char* words = kvn::SysErrorText(error); *words)
        text += std::string(" (") + words + ")";
    return text;
}

// Server names and host names come from configuration or the command line, so they go through here
// before they reach a log line.
std::string Esc(const std::string& s)
{
    return kvn::EscapeForLog(s);
}

} // namespace

kvn::Event& ClientShutdownEvent()
{
    // A function-local static is built on the first call, and every caller gets the same event.
    static kvn::Event event(true, false);
    return event;
}

// Gathers what a connect needs into one object. The connection settings are copied, so later edits
// to the descriptor do not reach a request under way, while the bind list and the binding are kept
// as plain pointers and must outlive it. Without a binding m_hAcp keeps its default.
std::unique_ptr<CClientConnectRequest> MakeConnectRequest(CAcpRequestBindList* list, CAcpRequestBind* bind,
                                                          const CServerDescriptor& server)
{
    auto request = std::make_unique<CClientConnectRequest>();
    request->m_pBindList = list;
    request->m_pBind = bind;
    if (bind)
        request->m_hAcp = CAcp::MakeAcpHandle(bind->hSession, bind->hRequest);
    request->m_strServerName = server.m_strName;
    request->m_bCmdlineServer = server.m_bCmdlineServer;
    if (const CServerConnection* connection = server.GetConnection()) {
        // The new object has to be of the same kind as the source, because the connect methods
        // find their settings by dynamic_cast. If none can be made, m_pConnection stays null and
        // those casts simply yield null.
        request->m_pConnection = NewConnectionLike(connection);
        if (request->m_pConnection)
            request->m_pConnection->Copy(*connection);
    }
    return request;
}

// No parity and any value not listed both give 'N'.
char SerialParityLetter(uint32_t parity)
{
    switch (parity) {
    case SERIAL_PARITY_EVEN: return 'E';
    case SERIAL_PARITY_ODD: return 'O';
    case SERIAL_PARITY_MARK: return 'M';
    case SERIAL_PARITY_SPACE: return 'S';
    default: return 'N';
    }
}

// Picks the address in two steps: first the command line, with the default port for 0, then the
// connection's settings over it. The command line wins only if it names a host and the server is
// the command-line one. With host "a" and port 5000 on the command line and "b" and 6000 in the
// connection, a command-line server gets a:5000 and another server b:6000.
void ChooseTcpipAddress(const CClientCommandLine* commandLine, bool cmdlineServer, const CServerConnection* connection,
                        std::string& host, int32_t& port)
{
    port = commandLine ? commandLine->GetPort() : 0;
    if (port == 0)
        port = KVCLI_DEFAULT_TCPIP_PORT;
    host = commandLine ? commandLine->GetHostName() : std::string();
    if (host.empty() || !cmdlineServer) {
        // Host and port are replaced together, so the two sources never mix here. A connection of
        // another kind, or none, leaves the command line's values, and the host may then be empty.
        if (const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(connection)) {
            host = tcpip->m_strHost;
            port = static_cast<int32_t>(tcpip->m_nPort);
        }
    }
}

ClientSerialLine ChooseSerialLine(int32_t commandLinePort, const CServerConnection* connection)
{
    ClientSerialLine line;
    // A port on the command line overrides the stored settings as a whole: speed, bits and parity
    // stay at the defaults of ClientSerialLine.
    if (commandLinePort != 0) {
        line.port = commandLinePort;
        return line;
    }
    const auto* serial = dynamic_cast<const CSvrConSerial*>(connection);
    if (!serial || !serial->m_pSerialCfg)
        return line;
    const CSerialCfg& cfg = *serial->m_pSerialCfg;
    line.port = static_cast<int32_t>(cfg.m_nComPort);
    line.baudRate = static_cast<int32_t>(cfg.m_nBaudRate);
    // The device takes digits as characters: 8 data bits become '8'. The remainder keeps the
    // result within '0' to '9' for any unsigned value.
    line.dataBits = static_cast<char>('0' + cfg.m_nDataBits % 10);
    line.stopBits = static_cast<char>('0' + cfg.m_nStopBits % 10);
    line.parity = SerialParityLetter(cfg.m_nParity);
    return line;
}

// The command line may be null; the code that reads it tests for that. The reserve only saves
// early reallocations and sets no limit on links.
CClientMgr::CClientMgr(const CClientCommandLine* commandLine)
    : m_pCommandLine(commandLine)
{
    m_listLinks.reserve(10);
    s_pClientMgr.store(this);
}

CClientMgr::~CClientMgr()
{
    CClientMgr* self = this;
    // Clears the pointer only if it still names this object, so a manager constructed later is not
    // unregistered by the end of an earlier one.
    s_pClientMgr.compare_exchange_strong(self, nullptr);
    std::lock_guard lock(m_linkLock);
    for (CServerCommHandler* link : m_listLinks)
        delete link;
    m_listLinks.clear();
}

CClientMgr* CClientMgr::GetClientMgr()
{
    return s_pClientMgr.load();
}

// ---- Life cycle -------------------------------------------------------------

bool CClientMgr::Init()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::Init");
    // The modem devices of the links report their catalogue messages to
    // the client from here on.
    InstallClientTelephony();
    Enable(CClientMgrThread::ThreadClass());
    // The results of Enable and Run are not looked at; the state reached afterwards decides
    // whether Init succeeded.
    Run();
    return GetState() == MGR_STATE_RUNNING;
}

bool CClientMgr::Enable(const CKvnThreadClass& threadClass)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::Enable");
    if (!CBaseMgr::Enable(threadClass))
        return false;
    // Has to follow the base class's Enable, since the thread id is read from m_pThread. From here
    // on messages for KVCLIDEST_CLIMGR reach this thread.
    RegisterClientThread(KVCLIDEST_CLIMGR, m_pThread->GetThreadId());
    return true;
}

bool CClientMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::InitSystem");
    if (!CBaseMgr::InitSystem())
        return false;
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_INITNOTIFY, 0, 1);
    return true;
}

// Collects the bits of value in m_nInitMask when flag is set, and tells the application only while
// the mask is 0. A value of 0 leaves the mask alone and so lets the notice out; a value of 4 sets
// a bit and holds it back.
bool CClientMgr::InitNotify(uintptr_t value, bool flag)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::InitNotify");
    if (flag)
        m_nInitMask |= value;
    if (m_nInitMask == 0)
        ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_INITNOTIFY, CClientMgrThread::kComponentId, 1);
    return true;
}

// Only starts the shutdown: the links stop on their own and report later, and ShutNotify does the
// rest. The flag makes a second call do nothing.
bool CClientMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::ShutSystem");
    if (m_bShuttingDown)
        return true;
    m_bShuttingDown = true;
    std::vector<CServerCommHandler*> links;
    {
        std::lock_guard lock(m_linkLock);
        // The links are called from a copy, so m_linkLock is not held during their ShutSystem.
        links = m_listLinks;
    }
    // With no links nobody would ever report, so the manager posts the notice itself with a null
    // handler, and the end is reached by the same path.
    if (links.empty())
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTNOTIFY, 0, 1);
    else
        for (CServerCommHandler* link : links)
            link->ShutSystem();
    return CBaseMgr::ShutSystem();
}

// Deletes the link that reported and, during a shutdown, ends the manager after the last one. With
// two links, the first report leaves a count of 1 and nothing more happens; the second brings it
// to 0 and calls Shutdown. Outside a shutdown the manager keeps running with no links.
bool CClientMgr::ShutNotify(CServerCommHandler* handler, bool flag)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::ShutNotify");
    if (!flag)
        return true;
    // The null test matters: DestroyHandler takes null to mean all links, so passing on a notice
    // without a handler would delete every link still running.
    if (handler && GetLinkCount() > 0)
        DestroyHandler(handler);
    if (m_bShuttingDown && GetLinkCount() == 0)
        Shutdown();
    return true;
}

// Asks one link to stop without removing it from the list; that happens when its report arrives in
// ShutNotify.
bool CClientMgr::ShutServer(CServerCommHandler* handler)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::ShutServer");
    bool listed = false;
    {
        std::lock_guard lock(m_linkLock);
        // The pointer is only compared here and is used below only if listed, so a request for a
        // link already removed is ignored.
        listed = std::find(m_listLinks.begin(), m_listLinks.end(), handler) != m_listLinks.end();
    }
    if (listed)
        handler->ShutSystem();
    return true;
}

// Removes one link, or all of them for null. The list and m_nLinks change together under the lock,
// and the links are deleted after it is released, so their destructors run without it. A handler
// not in the list is left alone, which keeps a repeated report from deleting it twice.
bool CClientMgr::DestroyHandler(CServerCommHandler* handler)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::DestroyHandler");
    std::vector<CServerCommHandler*> gone;
    {
        std::lock_guard lock(m_linkLock);
        if (handler) {
            auto it = std::find(m_listLinks.begin(), m_listLinks.end(), handler);
            if (it == m_listLinks.end())
                return true; // not ours, or already gone
            m_listLinks.erase(it);
            gone.push_back(handler);
        } else {
            gone.swap(m_listLinks);
        }
        m_nLinks = static_cast<int32_t>(m_listLinks.size());
    }
    for (CServerCommHandler* link : gone) {
        KVN_LOG(LOG_TRACE, "Destroying Server Comm Handler: %s at %p", Esc(link->GetServerName()).c_str(),
                static_cast<void*>(link));
        delete link;
    }
    return true;
}

bool CClientMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::Shutdown");
    // Every link and its device are gone: the telephony layer, started by
    // the first modem connect, ends with the client.
    if (CDeviceModem::IsInitialized())
        CDeviceModem::Shutdown();
    return CBaseMgr::Shutdown();
}

bool CClientMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::Disable");
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    if (GetState() == MGR_STATE_SUSPENDED)
        return false;
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_DESTROY, 0, 0);
    // Comes after the post above, which is addressed through this registration, and before the
    // base class's Disable, while the thread's id is still at hand.
    if (m_pThread)
        UnregisterClientThread(KVCLIDEST_CLIMGR, m_pThread->GetThreadId());
    return CBaseMgr::Disable();
}

// Frees nothing: it only asks the message loop to quit. The links are deleted by DestroyHandler or
// the destructor.
bool CClientMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::Destroy");
    kvn::PostQuitMessage(0);
    return true;
}

// ---- Requests ---------------------------------------------------------------

bool CClientMgr::SelectSession(CAcpRequestBind* binding)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::SelectSession");
    KVN_LOG(LOG_TRACE, "Received ACP_CLIMGR_SELECTSESSION");
    KVN_LOG(LOG_STATE, "pReqBind: %p", static_cast<void*>(binding));
    if (!binding)
        return true;
    // The link is taken from the binding, and the change is posted to the manager's thread rather
    // than made during this call.
    auto* link = static_cast<CServerCommHandler*>(binding->linkHandler);
    if (m_pThread)
        m_pThread->PostAcpMessage(ACP_SVRHNDLR_SELECTSESSION, reinterpret_cast<uintptr_t>(link),
                                  reinterpret_cast<intptr_t>(binding));
    return true;
}

// Common end of a failed connect: removes the progress box and, if there is a binding, asks the
// application to close the request. The binding travels as a raw pointer, so it must live until
// that message is handled. The result is false in every case, so callers can return it directly.
bool CClientMgr::FailConnect(uint32_t inProgress, CClientConnectRequest& request)
{
    ::PostAcpMessage(KVCLIDEST_APP, ACP_BASUI_MSGBOXDELETE, inProgress, 0);
    if (request.m_pBind)
        ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_CLOSECONNECTREQUEST, reinterpret_cast<uintptr_t>(request.m_pBind),
                         0);
    return false;
}

// Takes over the link: from the push on, the list owns it and DestroyHandler or the destructor
// deletes it.
bool CClientMgr::StartLink(CServerCommHandler* link, CClientConnectRequest& request)
{
    {
        std::lock_guard lock(m_linkLock);
        // Listed before it is started, because ShutNotify and ShutServer act only on links found
        // in the list, and a link may report as soon as its threads run.
        m_listLinks.push_back(link);
        m_nLinks = static_cast<int32_t>(m_listLinks.size());
    }
    // Binding and name are set before Init, so the link has them when its work begins. GetServer
    // also finds the server's descriptor through this binding.
    link->SetConnectBinding(request.m_pBindList, request.m_pBind);
    link->SetServerName(request.m_strServerName);
    if (link->Init())
        link->InitSystem();
    return true;
}

bool CClientMgr::TcpipConnect(std::unique_ptr<CClientConnectRequest> request)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::TcpipConnect");
    if (!request)
        return false;
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_TCPIP_CONNECTING, request->m_hAcp,
                       request->m_strServerName.c_str());
    auto device = std::make_unique<CDeviceTcpip>();
    if (!device->Init()) {
        KVN_LOG(LOG_TRACE, "TCP/IP device initialization failed.");
        return FailConnect(MSG_TCPIP_CONNECTING, *request);
    }
    // The device is opened without an address; the real host and port follow in a second SetConfig
    // just before Connect.
    device->SetConfig(DEVICE_MODE_CLIENT, 0, nullptr);
    if (!device->Open()) {
        KVN_LOG(LOG_TRACE, "TCP/IP device open failed.");
        return FailConnect(MSG_TCPIP_CONNECTING, *request);
    }
    device->SetConfigKeepAlive(false);

    std::string host;
    int32_t port = 0;
    ChooseTcpipAddress(m_pCommandLine, request->m_bCmdlineServer, request->m_pConnection.get(), host, port);
    device->SetConfig(DEVICE_MODE_CLIENT, port, host.c_str());
    KVN_LOG(LOG_PRIORITY, "TCP/IP Connection in progress to host %s using port %d", Esc(host).c_str(), port);
    if (!device->Connect()) {
        // The number, and the system's reason in words, in the log and the box.
        const int error = device->m_nLastError.load();
        const std::string reason = ReasonText(error);
        KVN_LOG(LOG_ERROR, "TCP/IP connect failed. %s, hostname = %s", reason.c_str(), Esc(host).c_str());
        // The reason follows the server name after a mark, in one parameter. The other transports
        // send the name alone.
        const std::string parameter = request->m_strServerName + kCatalogueReasonMark + reason;
        LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_TCPIP_UNAVAILABLE, kNoSessionHAcp,
                           parameter.c_str());
        device->Close();
        return FailConnect(MSG_TCPIP_CONNECTING, *request);
    }
    KVN_LOG(LOG_TRACE, "TCP/IP device connect succeeded.");
    return StartLink(new CServerTcpipCommHandler(std::move(device)), *request);
}

bool CClientMgr::IpcConnect(std::unique_ptr<CClientConnectRequest> request)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::IpcConnect");
    if (!request)
        return false;
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_IPC_CONNECTING, request->m_hAcp,
                       request->m_strServerName.c_str());
    auto device = std::make_unique<CDeviceIpc>();
    if (!device->Init()) {
        KVN_LOG(LOG_TRACE, "IPC device initialization failed.");
        return FailConnect(MSG_IPC_CONNECTING, *request);
    }
    // The pipe name is fixed, so the request's connection settings play no part; the server name
    // serves only for messages and for the link.
    device->SetConfig(DEVICE_MODE_CLIENT, "KvIPC_PIPE");
    if (!device->Open()) {
        KVN_LOG(LOG_TRACE, "IPC device open failed. rc: %d.", device->m_nLastError.load());
        device->Close();
        LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_IPC_UNAVAILABLE, kNoSessionHAcp,
                           request->m_strServerName.c_str());
        return FailConnect(MSG_IPC_CONNECTING, *request);
    }
    KVN_LOG(LOG_TRACE, "IPC device open succeeded.");
    return StartLink(new CServerIpcCommHandler(std::move(device)), *request);
}

bool CClientMgr::SerialConnect(std::unique_ptr<CClientConnectRequest> request)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::SerialConnect");
    if (!request)
        return false;
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_SERIAL_CONNECTING, request->m_hAcp,
                       request->m_strServerName.c_str());
    auto device = std::make_unique<CDeviceSerial>();
    if (!device->Init()) {
        KVN_LOG(LOG_TRACE, "SERIAL device initialization failed.");
        return FailConnect(MSG_SERIAL_CONNECTING, *request);
    }
    const ClientSerialLine line =
        ChooseSerialLine(m_pCommandLine ? m_pCommandLine->GetPort() : 0, request->m_pConnection.get());
    bool ok = device->Open(line.port);
    if (ok) {
        device->SetConfig(line.baudRate, line.dataBits, line.stopBits, line.parity);
        // An open port does not yet prove that a server is at the other end, so a failed check
        // here is handled like a failed open.
        ok = device->CheckConnectionStatus();
        if (ok)
            KVN_LOG(LOG_TRACE, "SERIAL device open succeeded.");
        else
            KVN_LOG(LOG_TRACE, "KORVANE server serial connection unavailable.");
    }
    if (!ok) {
        KVN_LOG(LOG_ERROR, "Serial port %d open failed. rc: %d.", line.port, device->m_nLastError.load());
        device->Close();
        LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_SERIAL_UNAVAILABLE, kNoSessionHAcp,
                           request->m_strServerName.c_str());
        return FailConnect(MSG_SERIAL_CONNECTING, *request);
    }
    return StartLink(new CServerSerialCommHandler(std::move(device)), *request);
}

// ModemConnect works only through the CDialBackDevice interface and accepts null, so the kind of
// device is decided here alone.
std::unique_ptr<CDialBackDevice> CClientMgr::CreateModemDevice()
{
    return std::make_unique<CDeviceModem>();
}

bool CClientMgr::ModemConnect(std::unique_ptr<CClientConnectRequest> request)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::ModemConnect");
    if (!request)
        return false;
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_MODEM_CONNECTING, request->m_hAcp,
                       request->m_strServerName.c_str());
    std::unique_ptr<CDialBackDevice> device = CreateModemDevice();
    if (!device) {
        KVN_LOG(LOG_TRACE, "MODEM device construction failed.");
        return FailConnect(MSG_MODEM_CONNECTING, *request);
    }
    if (!device->Init()) {
        KVN_LOG(LOG_TRACE, "MODEM device initialization failed.");
        return FailConnect(MSG_MODEM_CONNECTING, *request);
    }
    // Only this device closes: the telephony layer stays up for other
    // connects and is shut down once, at the client's exit.
    std::string modemName;
    std::string number;
    // A port on the command line sets the stored modem settings aside, and name and number are
    // then passed on empty.
    if (m_pCommandLine == nullptr || m_pCommandLine->GetPort() == 0) {
        if (const auto* modem = dynamic_cast<const CSvrConModem*>(request->m_pConnection.get())) {
            modemName = modem->m_strModemName;
            number = modem->m_strPhoneNumber;
        }
    }
    // The three steps run in this order and the first failure skips the rest; all of them end in
    // the same message and Close.
    if (!device->SetConfig(modemName.c_str(), 2, number.c_str()) || !device->Open() || !device->Connect()) {
        KVN_LOG(LOG_TRACE, "Modem device open failed.");
        device->Close();
        LogClientMessageEx(static_cast<CCommHandler*>(nullptr), MSG_MODEM_UNAVAILABLE, kNoSessionHAcp,
                           request->m_strServerName.c_str());
        return FailConnect(MSG_MODEM_CONNECTING, *request);
    }
    KVN_LOG(LOG_TRACE, "MODEM device open succeeded.");
    return StartLink(new CServerModemCommHandler(std::move(device)), *request);
}

// ---- Look-ups ---------------------------------------------------------------

CServerDescriptor* CClientMgr::GetServer(const CKvnClientConfig& config, const void* treeItem) const
{
    for (const auto& server : config.GetServers())
        if (server->m_hTreeItem == treeItem)
            return server.get();
    return nullptr;
}

// Searches the servers that have a link, not the configuration, so a server without a link gives
// null even if configured. The binding's object is cast unchecked and must be a CServerDescriptor.
CServerDescriptor* CClientMgr::GetServer(uint16_t hServer) const
{
    std::lock_guard lock(m_linkLock);
    for (CServerCommHandler* link : m_listLinks) {
        CAcpRequestBind* bind = link->GetConnectBinding();
        auto* server = bind ? static_cast<CServerDescriptor*>(bind->object) : nullptr;
        if (server && server->m_hServer == hServer)
            return server;
    }
    return nullptr;
}

// Runs fn with m_linkLock held. DestroyHandler needs that lock to unlist a link before deleting
// it, so the link stays alive until fn returns. False means the link is not listed and fn was not
// called.
bool CClientMgr::WithLink(const void* link, const std::function<void(CServerCommHandler&)>& fn) const
{
    std::lock_guard lock(m_linkLock);
    for (CServerCommHandler* l : m_listLinks) {
        if (static_cast<const void*>(l) == link) {
            fn(*l);
            return true;
        }
    }
    return false;
}

// The lock covers only the search, not the caller's use of the result; WithLink is the look-up
// that holds it throughout.
CServerCommHandler* CClientMgr::GetServerCommHandlerByName(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CClientMgr::GetServerCommHandlerByName");
    std::lock_guard lock(m_linkLock);
    for (CServerCommHandler* link : m_listLinks) {
        if (link->GetServerName() == name) {
            KVN_LOG(LOG_TRACE, "Server %s found in client manager.", Esc(name).c_str());
            return link;
        }
    }
    return nullptr;
}

CServerDescriptor* CClientMgr::GetCmdlineServer(const CKvnClientConfig& config)
{
    for (const auto& server : config.GetServers())
        if (server->m_bCmdlineServer)
            return server.get();
    return nullptr;
}

// StartLink and DestroyHandler set m_nLinks from the list's size under this same lock, so the
// count matches the list.
int32_t CClientMgr::GetLinkCount() const
{
    std::lock_guard lock(m_linkLock);
    return m_nLinks;
}
