// The main window's connection and logon road: connect, the connect and
// logon responses, the logon prompts, dial-back, the server's log level,
// disconnect and the end of a link.
#include "client/editor/kvn_property_sheet.h"
#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "basui/kvn_client_profile.h"
#include "basui/kvn_profile.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "client/ui/log_level_dlg.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/rex_dlg.h"
#include "client/ui/ses_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QMessageBox>

#include <algorithm>
#include <cstdio>

namespace {

// Used in LoginSuccess as the hAcp of the script status request, with a high half of 0, so it
// names no single request.
constexpr uint32_t kAllSessions = ACP_HSESSION_MAIN; // hAcp (4094, 0)
constexpr uint32_t kClientVersionNumber = 7;
// A logon request built here to offer the logon again carries the
// configuration version 7 in both version fields.
constexpr uint16_t kLocalCfgVersion = 7;

// The two in-progress messages are logged under the hAcp of their own request, which is the key
// m_boxes.EndByKey later uses to end their boxes. The logon failure numbers are not here but in
// FailureMessage.
enum : uint32_t {
    MSG_LOGON_IN_PROGRESS = 6101,
    MSG_DIALBACK_IN_PROGRESS = 6102,
    MSG_LOGON_SUCCESSFUL = 6103,
    MSG_VERSION_REFUSED = 6205,
    MSG_DUPLICATE_LINK = 6209,
    MSG_CONFIG_CANCELLED = 6302,
};

std::string Esc(const std::string& s)
{
    return kvn::EscapeForLog(s);
}

// The low half carries the session and the high half the request. Handle(ACP_HSESSION_MAIN, 25),
// for example, is the hAcp of request 25 of the main session.
uint32_t Handle(uint16_t low, uint16_t high)
{
    return CAcp::MakeAcpHandle(low, high);
}

// Undoes Handle for an answer: an hAcp made from (ACP_HSESSION_MAIN, 25) gives back 25, the number
// under which the request binding or log-level query was stored.
uint16_t HighOf(uint32_t hAcp)
{
    uint16_t low = 0;
    uint16_t high = 0;
    CAcp::SplitAcpHandle(hAcp, low, high);
    return high;
}

// The catalogue message of a logon code that fails, 0 for success, dial-back
// and the codes that end nothing.
uint32_t FailureMessage(uint32_t code)
{
    // KV_NOTAUTHORIZED_PASSWORD, for example, gives 6222. LoginClientResponse takes a result of 0
    // as "do nothing more", so a new code that should end the link needs its own case here.
    switch (code) {
    case KV_NOTAUTHORIZED: return 6201;
    case KV_NOTAUTHORIZED_IP_ADDRESS: return 6206;
    case KV_NOTAUTHORIZED_LOCAL_ONLY: return 6207;
    case KV_NOTAUTHORIZED_PASSWORD: return 6222;
    case KV_NOTAUTHORIZED_DUPLICATEUSERID: return 6220;
    case KV_NOTAUTHORIZED_USERID: return 6221;
    case KV_NOTAUTHORIZED_ACCOUNTDISABLED: return 6225;
    case KV_NOTAUTHORIZED_MUSTCHANGEPASSWORD: return 6223;
    case KV_NOTAUTHORIZED_PASSWORDCHANGE: return 6224;
    case KV_NOTAUTHORIZED_PRIVILEGE: return 6226;
    case KV_NOTAUTHORIZED_ACCOUNTNAME: return 6227;
    case KV_NOTAUTHORIZED_LOGONFAILURE: return 6228;
    case KV_NOTAUTHORIZED_WRONGPASSWORD: return 6229;
    case KV_NOTAUTHORIZED_PASSWORDEXPIRED: return 6230;
    default: return 0;
    }
}

void Message(uint32_t number, uint32_t hAcp, const std::string& parameter)
{
    // The typed null picks the overload that takes a link handler. LoginSuccess uses the other
    // one, whose first argument is a user ID.
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), number, hAcp, parameter.c_str());
}

// Reads the user ID from the descriptor, so whoever starts a logon must have stored it there
// before a result is reported.
std::string WithUser(const CServerDescriptor& server)
{
    return server.GetName() + " (User ID " + server.m_strUserId + ")";
}

// Runs fn on the server's link while the client manager still holds it.
void WithServerLink(const CServerDescriptor* server, const std::function<void(CServerCommHandler&)>& fn)
{
    // When the manager, the descriptor, its connect binding or the handler is missing, fn does not
    // run and the caller is not told. Callers must not rely on its effects.
    CClientMgr* mgr = CClientMgr::GetClientMgr();
    if (mgr && server && server->m_pConnectBind && server->m_pConnectBind->m_pHandler)
        mgr->WithLink(server->m_pConnectBind->m_pHandler, fn);
}

} // namespace

// Keeps the pointer and not a copy, so the command line object must outlive its use here.
// ConnectClientResponse spends pendingLogon on one automatic logon and then clears it.
void CKvnClientMainframe::SetCommandLine(const CClientCommandLine* commandLine, bool pendingLogon)
{
    m_pCommandLine = commandLine;
    m_bCmdlineLogonPending = pendingLogon;
    m_bSessionPending = commandLine && !commandLine->GetSessionName().empty();
}

// Returns null both for an unknown name and when no configuration is loaded.
CServerDescriptor* CKvnClientMainframe::FindConfigServer(const std::string& name) const
{
    return m_pConfig ? m_pConfig->FindServerByName(name) : nullptr;
}

// ---- Connect ----------------------------------------------------------------------

void CKvnClientMainframe::OnServerConnect()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnServerConnect");
    CServerDescriptor* server = m_pSesDlg ? m_pSesDlg->GetCurrentServer() : nullptr;
    if (!server)
        return;
    // Marks the server as taken while the connect is under way, and StartAutoConnect refuses a
    // busy server. Each way out that posts nothing must clear the flag again.
    server->m_bBusy = true;
    auto bind = std::make_unique<CAcpRequestBind>();
    bind->msgid = ACP_REQUEST_CONNECTCLIENT;
    bind->hRequest = CAcp::CreateRequestHandle();
    bind->hSession = ACP_HSESSION_MAIN;
    bind->object = server;
    bind->state = 1;
    // Taken before the move, since the list owns the binding from the next line on. The raw
    // pointer then serves as the identity of the request: the handlers look it up in the list
    // before they read through it.
    CAcpRequestBind* binding = bind.get();
    m_listRequestBind.AddRequest(std::move(bind));
    server->m_bLogonAccepted = false;

    // The transport: the command line's for its own server, else the
    // connection kind of the configured connection of that name.
    uint32_t messageId = 0;
    // Both the flag and the host name must match. A configured server, or a command-line server of
    // another name, takes its transport from its own connection entry.
    if (m_pCommandLine && server->m_bCmdlineServer && m_pCommandLine->GetHostName() == server->GetName()) {
        if (m_pCommandLine->IsLocal())
            messageId = ACP_CLIMGR_IPCCONNECT;
        else if (m_pCommandLine->IsModem())
            messageId = ACP_CLIMGR_MODEMCONNECT;
        else if (m_pCommandLine->IsTcpip())
            messageId = ACP_CLIMGR_TCPIPCONNECT;
        else
            messageId = ACP_CLIMGR_SERIALCONNECT;
    } else {
        const CServerConnection* connection = server->GetConnection();
        // A server without a connection entry gets kind 0, which falls to the default case and
        // ends the attempt. Kind 2, for example, gives ACP_CLIMGR_TCPIPCONNECT.
        const uint32_t kind = connection ? connection->m_nConnectionType : 0;
        switch (kind) {
        case 1: messageId = ACP_CLIMGR_IPCCONNECT; break;
        case 2: messageId = ACP_CLIMGR_TCPIPCONNECT; break;
        case 3: messageId = ACP_CLIMGR_SERIALCONNECT; break;
        case 4: messageId = ACP_CLIMGR_MODEMCONNECT; break;
        default:
            KVN_LOG(LOG_TRACE, "Invalid connection type %d was specified.  Unable to connect to the server.",
                    static_cast<int>(kind));
            // Nothing is under way: the server is free again.
            m_listRequestBind.DeleteRequest(binding);
            server->m_bBusy = false;
            return;
        }
    }
    // The request stays owned here until the post succeeds. If the post fails, the unique_ptr
    // frees it on return.
    std::unique_ptr<CClientConnectRequest> request = MakeConnectRequest(&m_listRequestBind, binding, *server);
    if (::PostAcpMessage(KVCLIDEST_CLIMGR, messageId, reinterpret_cast<uintptr_t>(request.get()), 0)) {
        request.release(); // the manager's now
        return;
    }
    KVN_LOG(LOG_ERROR, "The connect request for %s could not reach the client manager.", Esc(server->GetName()).c_str());
    // Nobody will answer a request that was not posted, so the binding is removed here and the
    // server goes back to disconnected and not busy.
    CloseConnectRequest(reinterpret_cast<uintptr_t>(binding), 0);
}

// Selects the server in the tree and then connects whatever is selected. True means that an
// attempt was made, not that a request was posted: OnServerConnect can still give up, for instance
// on an invalid connection type.
bool CKvnClientMainframe::StartAutoConnect(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::StartAutoConnect");
    if (!server || server->m_bBusy || !m_pSesDlg)
        return false;
    void* item = m_pSesDlg->GetItemByName(nullptr, server->GetName());
    if (!item || !m_pSesDlg->SetCurrent(item))
        return false;
    OnServerConnect();
    return true;
}

// Tries each configured server that qualifies and returns how many attempts were made. Servers
// already connected are passed over here, busy ones in StartAutoConnect.
int CKvnClientMainframe::StartAutoConnects()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::StartAutoConnects");
    if (!m_pConfig)
        return 0;
    int started = 0;
    for (const auto& server : m_pConfig->GetServers()) {
        // A command-line server always qualifies. Any other needs complete registration data and
        // both auto-connect values: m_nRegAutoConnect 1 with m_nEnableAutoConnect 0 is not enough.
        const bool automatic =
            server->m_bCmdlineServer ||
            (server->m_bRegComplete && server->m_nRegAutoConnect == 1 && server->m_nEnableAutoConnect != 0);
        if (automatic && !server->m_bConnected && StartAutoConnect(server.get()))
            ++started;
    }
    return started;
}

// Gives up a connect by its binding, passed as wParam, and returns the server to its disconnected
// state. A binding that is no longer listed is ignored, so a second call for the same request
// changes nothing.
void CKvnClientMainframe::CloseConnectRequest(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::CloseConnectRequest");
    auto* binding = reinterpret_cast<CAcpRequestBind*>(wParam);
    // Only a binding still listed is ours to read.
    CServerDescriptor* server = nullptr;
    if (!binding || !m_listRequestBind.UpdateRequest(binding, [&](CAcpRequestBind& b) {
            server = static_cast<CServerDescriptor*>(b.object);
        }))
        return;
    // The server pointer was copied out above because the binding cannot be read after this call.
    m_listRequestBind.DeleteRequest(binding);
    if (!server)
        return;
    server->m_bConnected = false;
    server->m_bBusy = false;
    server->m_pConnectBind.reset();
    server->m_nConnectState = SVRSTATE_DISCONNECTED;
    server->m_strTrueName.clear();
    if (m_pSesDlg && server->m_hTreeItem)
        m_pSesDlg->SetItemState(server->m_hTreeItem, CSesDlg::STATE_SERVER_DISCONNECTED);
}

// Takes the answer to a connect: marks the server connected, records its versions and decides
// whether the link may stay. It then adds a logon binding and logs on automatically or shows a
// prompt. OfferLogonAgain also calls it directly with a response it built. A response passed in is
// released on each path.
void CKvnClientMainframe::ConnectClientResponse(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::ConnectClientResponse");
    auto* response = reinterpret_cast<CAcpConnectResponse*>(wParam);
    auto* binding = reinterpret_cast<CAcpRequestBind*>(lParam);
    CServerDescriptor* server = nullptr;
    uint16_t hRequest = 0;
    // The binding is found by its pointer and read only inside the callback. If it is gone, the
    // connect was given up in the meantime, and the response is released without touching a
    // server.
    if (!binding || !m_listRequestBind.UpdateRequest(binding, [&](CAcpRequestBind& b) {
            b.state = 7;
            server = static_cast<CServerDescriptor*>(b.object);
            hRequest = b.hRequest;
        }) || !server) {
        KVN_LOG(LOG_TRACE, "Connect response without its connect binding dropped.");
        if (response)
            response->Release(1);
        return;
    }
    server->m_bConnected = true;
    server->m_bBusy = false;
    server->m_bMayChangeLogLevel = true;
    if (m_pSesDlg && server->m_hTreeItem)
        m_pSesDlg->SetItemState(server->m_hTreeItem, CSesDlg::STATE_SERVER_CONNECTED);
    // The box of the connect is keyed by the session and request of its binding, so the same hAcp
    // is rebuilt here to end it.
    m_boxes.EndByKey(Handle(ACP_HSESSION_MAIN, hRequest));
    // Without a response the server still counts as connected, but no versions are read and no
    // logon is offered.
    if (!response)
        return;

    const std::string& name = server->GetName();
    const uint32_t acpVersion = response->GetServerVersion();
    server->m_nServerAcpVersion = acpVersion;
    server->m_nServerVersion = response->GetProductVersion();
    server->m_nSysCfgVersion = response->GetSysCfgVersion();
    server->m_nUserCfgVersion = response->GetUserCfgVersion();
    // A nonzero entry in the client profile overrides the server's answer twice: the link is not
    // given the reported version, and the compatibility check below is skipped. With an entry of 5
    // and a reported 9, for example, the link is not set to 9 and the server is not refused.
    int32_t forced = 0;
    if (auto* profile = dynamic_cast<CKvnClientProfile*>(s_pProfile))
        forced = profile->FindServerVersionEntry(name);
    if (forced == 0)
        WithServerLink(server, [acpVersion](CServerCommHandler& link) { link.SetServerAcpVersion(acpVersion); });
    KVN_LOG(LOG_TRACE, "Server %s connected.", Esc(name).c_str());
    KVN_LOG(LOG_TRACE, "Server product version: %d  ACP version: %d", static_cast<int>(server->m_nServerVersion),
            static_cast<int>(acpVersion));
    KVN_LOG(LOG_TRACE, "Server config versions. System: %d  User: %d", static_cast<int>(server->m_nSysCfgVersion),
            static_cast<int>(server->m_nUserCfgVersion));
    if (acpVersion != 0) {
        // Name and version are joined by two colons, so a server ALPHA that reports 7 is passed to
        // the profile as "ALPHA::7".
        const std::string entry = name + "::" + std::to_string(acpVersion);
        KVN_LOG(LOG_TRACE, "Server version %s.", Esc(entry).c_str());
        if (auto* profile = dynamic_cast<CKvnClientProfile*>(s_pProfile)) {
            std::string entryName;
            int32_t entryVersion = 0;
            profile->AddServerVersionEntry(entry, entryName, entryVersion);
        }
    }

    // Set when the version is refused or the same server is already linked under another
    // descriptor. The link is then shut further down, after the response has been released.
    bool drop = false;
    if (forced != 0) {
        KVN_LOG(LOG_TRACE, "Server ACP version %d accepted. CommHandler override.", static_cast<int>(acpVersion));
    } else if (CAcp::IsSupportedServer(acpVersion, response->GetResult())) {
        KVN_LOG(LOG_TRACE, "Server ACP version %d accepted via version compatibility check",
                static_cast<int>(acpVersion));
    } else {
        Message(MSG_VERSION_REFUSED, Handle(ACP_HSESSION_MAIN, ACP_HSESSION_NONE), std::to_string(acpVersion));
        drop = true;
    }
    // Copied out of the response, because both strings are still needed after it is released.
    const std::string trueName = response->GetServerName();
    const std::string greeting = response->GetMessageOfTheDay();
    if (!drop && m_pConfig) {
        // Two configured entries can lead to the same server, which shows only once it reports its
        // true name. The second link is dropped. Finding this very descriptor is no duplicate.
        if (CServerDescriptor* other = m_pConfig->FindServerByTrueName(trueName); other && other != server) {
            Message(MSG_DUPLICATE_LINK, Handle(ACP_HSESSION_MAIN, ACP_HSESSION_NONE), trueName);
            drop = true;
        }
    }
    response->Release(1);
    if (drop) {
        // OnServerDisconnect acts on the tree's current server, so this one must be selected first
        // or another link would be shut.
        if (SetCurrentServerConnection(name) && server->IsBound())
            OnServerDisconnect();
        return;
    }

    // Stored only once the link is kept. A refused link must not leave a true name behind, or the
    // duplicate search would find it for a later connect.
    server->m_strTrueName = trueName;
    auto logon = std::make_unique<CAcpRequestBind>();
    logon->msgid = ACP_REQUEST_LOGINCLIENT;
    logon->hRequest = CAcp::CreateRequestHandle();
    logon->hSession = ACP_HSESSION_MAIN;
    logon->object = server;
    // Ties the logon to its link, so that ShutServerNotify can collect this binding by handler
    // when the link ends.
    logon->linkHandler = server->m_pConnectBind ? server->m_pConnectBind->m_pHandler : nullptr;
    logon->state = 2;
    CAcpRequestBind* logonBind = logon.get();
    // The hAcp of this logon. Its high half is the request number by which LoginClientResponse
    // finds the binding again. It must be computed before the move below empties the pointer.
    const uint32_t hAcp = Handle(ACP_HSESSION_MAIN, logon->hRequest);
    m_listRequestBind.AddRequest(std::move(logon));

    // The command line's logon comes before stored credentials and the prompt. It is used once:
    // the flag is cleared even if the logon could not be started.
    if (m_bCmdlineLogonPending && m_pCommandLine) {
        StartAutoLogin(true, hAcp, server, logonBind);
        m_bCmdlineLogonPending = false;
        return;
    }
    // Stored credentials are used only with both auto-logon values set and a password present.
    // LoginClientResponse zeroes both values on a refusal, so the next connect shows the prompt
    // instead of repeating a refused password.
    if (server->m_bRegComplete && server->m_nRegAutoLogin == 1 && server->m_nEnableAutoLogon != 0 &&
        !server->m_strPassword.empty()) {
        StartAutoLogin(false, hAcp, server, logonBind);
        return;
    }
    // The prompt gets the logon's hAcp, so its answer is matched to the binding added above. It
    // goes on the list before it is shown, where the response handlers look for it by server name.
    auto* prompt = new CLoginPromptDlg(this, hAcp, server->m_pConnectBind, name, acpVersion, greeting);
    AddLoginPromptDlg(prompt);
    prompt->show();
}

// Sends a logon without a prompt, with credentials from the command line or from the descriptor.
// True means that the request was built and handed on, not that the server accepted it. The
// verdict comes in LoginClientResponse.
bool CKvnClientMainframe::StartAutoLogin(bool fromCommandLine, uint32_t hAcp, CServerDescriptor* server,
                                         CAcpRequestBind* logonBind)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::StartAutoLogin");
    (void)logonBind;
    if (!server)
        return false;
    std::string userId;
    std::string password;
    if (fromCommandLine && m_pCommandLine) {
        userId = m_pCommandLine->GetUserId();
        password = m_pCommandLine->GetPassword();
        // The result messages take the user ID from the descriptor through WithUser, so the
        // command line's ID has to be stored there.
        server->m_strUserId = userId;
    } else {
        userId = server->m_strUserId;
        password = server->m_strPassword;
    }
    CAcpLoginRequest* request = CAcpLoginRequest::Create(hAcp, userId, password, "");
    if (!request) {
        server->m_bConnected = false;
        server->m_bBusy = false;
        server->m_strTrueName.clear();
        if (m_pSesDlg && server->m_hTreeItem)
            m_pSesDlg->SetItemState(server->m_hTreeItem, CSesDlg::STATE_SERVER_CONNECTED);
        return false;
    }
    // The progress box is queued before the request goes, so an answer that
    // comes at once finds it to end.
    Message(MSG_LOGON_IN_PROGRESS, hAcp, server->GetName());
    // Without a connect binding there is no link to post on, and the request is released here.
    if (server->m_pConnectBind)
        server->m_pConnectBind->PostExtended(ACP_REQUEST_LOGINCLIENT, request);
    else
        request->Release(1);
    return true;
}

// ---- Logon prompts ----------------------------------------------------------------

bool CKvnClientMainframe::AddLoginPromptDlg(CLoginPromptDlg* prompt)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AddLoginPromptDlg");
    if (!prompt) {
        KVN_LOG(LOG_ERROR, "No CLoginPromptDlg object was supplied");
        return false;
    }
    m_listLoginPrompts.push_back(prompt);
    KVN_LOG(LOG_TRACE, "There are now %d CLoginPromptDlg objects", LoginPromptCount());
    return true;
}

// Finds the first prompt whose server name equals the given one exactly, or null. The log lines
// tell an empty list from a name that is not on it.
CLoginPromptDlg* CKvnClientMainframe::FindLoginPromptDlg(const std::string& name) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::FindLoginPromptDlg");
    if (m_listLoginPrompts.empty()) {
        KVN_LOG(LOG_STATE, "CLoginPromptDlg list is empty. CLoginPromptDlg for %s not found", Esc(name).c_str());
        return nullptr;
    }
    for (CLoginPromptDlg* prompt : m_listLoginPrompts) {
        if (prompt->GetServerName() == name) {
            KVN_LOG(LOG_STATE, "Found CLoginPromptDlg %p for Server %s", static_cast<void*>(prompt),
                    Esc(name).c_str());
            return prompt;
        }
    }
    KVN_LOG(LOG_STATE, "CLoginPromptDlg for Server %s not found", Esc(name).c_str());
    return nullptr;
}

// Ends the prompt's box, detaches it from list and link, and destroys it. Returns false when the
// pointer is not listed. An unlisted pointer, null included, is only compared and never read
// through.
bool CKvnClientMainframe::RemoveLoginPromptDlg(CLoginPromptDlg* prompt)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveLoginPromptDlg");
    if (m_listLoginPrompts.empty()) {
        KVN_LOG(LOG_STATE, "There are no CLoginPromptDlg objects to remove");
        return false;
    }
    const auto it = std::find(m_listLoginPrompts.begin(), m_listLoginPrompts.end(), prompt);
    if (it == m_listLoginPrompts.end())
        return false;
    // The box is keyed by the prompt's hAcp, so it has to be ended before the next step clears
    // that value.
    if (prompt->GetHAcp())
        m_boxes.EndByKey(prompt->GetHAcp());
    prompt->ClearHAcp();
    // Taken off the list before the dialog is destroyed, so that a search made during the teardown
    // no longer finds it.
    m_listLoginPrompts.erase(it);
    prompt->SetServerCommHandler(nullptr);
    const std::string name = prompt->GetServerName();
    KVN_LOG(LOG_STATE, "Destroying CLoginPromptDlg %p for Server %s", static_cast<void*>(prompt), Esc(name).c_str());
    prompt->DestroyDialog();
    // Deleted once control has left it (a prompt may be removed from inside
    // one of its own handlers).
    prompt->deleteLater();
    KVN_LOG(LOG_TRACE, "CLoginPromptDlg %p for Server %s removed. Count of CLoginPromptDlg objects: %d",
            static_cast<void*>(prompt), Esc(name).c_str(), LoginPromptCount());
    return true;
}

// With a prompt, removes just that one. Without one, removes the prompts on the given handler's
// link, and with neither argument removes them all.
void CKvnClientMainframe::DestroyLoginPromptDlg(CLoginPromptDlg* prompt, const CCommHandler* handler)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::DestroyLoginPromptDlg");
    if (m_listLoginPrompts.empty()) {
        KVN_LOG(LOG_STATE, "There are no CLoginPromptDlg objects to destroy");
        return;
    }
    if (prompt) {
        RemoveLoginPromptDlg(prompt);
        return;
    }
    // A copy is walked because RemoveLoginPromptDlg erases from the member list, which would
    // invalidate the loop's iterators.
    const std::vector<CLoginPromptDlg*> all = m_listLoginPrompts;
    for (CLoginPromptDlg* p : all) {
        const auto& link = p->GetServerCommHandler();
        if (!handler || (link && link->m_pHandler == handler))
            RemoveLoginPromptDlg(p);
    }
}

void CKvnClientMainframe::ShowLogonRefusal(const char* text)
{
    // Allocated on the heap because open() returns at once and the box outlives this call.
    // WA_DeleteOnClose frees it when the user closes it.
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("LogonRefusal");
    box->open();
}

// Offers the logon again on a link that is still up. It replaces the failed prompt and its logon
// binding by running ConnectClientResponse once more with a response built from what the client
// already knows. The connect binding must still be listed, since that call looks it up.
void CKvnClientMainframe::OfferLogonAgain(CLoginPromptDlg* prompt, CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OfferLogonAgain");
    if (!server || !server->m_pConnectBind)
        return;
    CAcpRequestBind* connect = m_listRequestBind.FindRequestByObject(ACP_REQUEST_CONNECTCLIENT, server);
    if (!connect)
        return;
    // The greeting and the true name of the first answer, in a connect
    // response built here.
    const uint32_t hAcp = prompt->GetHAcp();
    CAcpConnectResponse* response =
        CAcpConnectResponse::Create(hAcp, ACP_CONNECT_ACCEPTED, prompt->GetGreeting(), server->m_strTrueName,
                                    kClientVersionNumber, kLocalCfgVersion, kLocalCfgVersion);
    // The prompt that failed goes; the logon binding of its hAcp with it.
    if (CAcpRequestBind* logon = m_listRequestBind.FindRequest(HighOf(hAcp));
        logon && logon->msgid == ACP_REQUEST_LOGINCLIENT)
        m_listRequestBind.DeleteRequest(logon);
    RemoveLoginPromptDlg(prompt);
    if (!response)
        return;
    server->m_bBusy = true;
    server->m_nConnectState = SVRSTATE_DISCONNECTING;
    server->m_strTrueName.clear();
    ConnectClientResponse(reinterpret_cast<uintptr_t>(response), reinterpret_cast<intptr_t>(connect));
}

// ---- Logon response ---------------------------------------------------------------

void CKvnClientMainframe::LoginClientResponse(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::LoginClientResponse");
    auto* response = reinterpret_cast<CAcpLoginResponse*>(wParam);
    if (!response)
        return;
    const uint32_t hAcp = response->hAcp;
    CAcpRequestBind* logon = m_listRequestBind.FindRequest(HighOf(hAcp));
    // An answer whose binding is gone belongs to a logon that was replaced or whose link has
    // ended. It is released and changes no server.
    if (!logon || logon->msgid != ACP_REQUEST_LOGINCLIENT || !logon->object) {
        KVN_LOG(LOG_TRACE, "Logon response without its logon binding dropped.");
        response->Release(1);
        return;
    }
    logon->state = 3;
    auto* server = static_cast<CServerDescriptor*>(logon->object);
    server->m_hUser = response->GetUserHandle();
    KVN_LOG(LOG_STATE, "Assigning user handle: %d", static_cast<int>(server->m_hUser));
    if (!m_boxes.EndByKey(hAcp))
        KVN_LOG(LOG_TRACE, "Unable to cancel logon-in-progress message box.");
    // Everything still needed is copied out here, since the response is released before the code
    // is acted on.
    const uint32_t code = response->GetAuthorization();
    const uint32_t timeout = response->GetTimeout();
    const std::string dialBack = response->GetDialBackNumber();
    response->Release(1);

    if (code == KV_AUTHORIZED_NODIALBACK) {
        if (CLoginPromptDlg* prompt = FindLoginPromptDlg(server->GetName()))
            RemoveLoginPromptDlg(prompt);
        WithServerLink(server, [timeout](CServerCommHandler& link) { link.SetTimeoutValue(timeout); });
        LoginSuccess(server);
        return;
    }
    if (code == KV_AUTHORIZED_DIALBACK) {
        server->m_bBusy = true;
        server->m_nConnectState = SVRSTATE_DIALBACK;
        // The dial-back is a request of its own with a new number, so its progress box and its
        // answer are kept apart from the logon's.
        auto bind = std::make_unique<CAcpRequestBind>();
        bind->msgid = ACP_REQUEST_DIALBACKCLIENT;
        bind->hRequest = CAcp::CreateRequestHandle();
        bind->hSession = ACP_HSESSION_MAIN;
        bind->object = server;
        bind->linkHandler = logon->linkHandler;
        bind->state = 1;
        // Computed before the binding is moved into the list, as the pointer is empty afterwards.
        const uint32_t hDial = Handle(ACP_HSESSION_MAIN, bind->hRequest);
        m_listRequestBind.AddRequest(std::move(bind));
        WithServerLink(server, [timeout](CServerCommHandler& link) { link.SetTimeoutValue(timeout); });
        // Logged before the request is posted, so the box is already there when the answer wants
        // to end it.
        Message(MSG_DIALBACK_IN_PROGRESS, hDial, dialBack);
        if (server->m_pConnectBind)
            server->m_pConnectBind->PostImmediate(ACP_REQUEST_DIALBACKCLIENT, hDial, 0);
        if (CLoginPromptDlg* prompt = FindLoginPromptDlg(server->GetName()))
            RemoveLoginPromptDlg(prompt);
        return;
    }
    const uint32_t number = FailureMessage(code);
    if (number == 0)
        return; // 7 and the codes above 16: nothing further, the link stays
    // Turns automatic logon off for this server, so that the next connect asks the user.
    server->m_nRegAutoLogin = 0;
    server->m_nEnableAutoLogon = 0;
    server->m_bLogonAccepted = false;
    Message(number, Handle(ACP_HSESSION_MAIN, ACP_HSESSION_NONE), WithUser(*server));
    // Removed here only once its attempts are used up: with a limit of 3, a count of 3 removes it
    // and a count of 2 leaves it. ShutServerNotify removes what is left when the link ends.
    if (CLoginPromptDlg* prompt = FindLoginPromptDlg(server->GetName());
        prompt && prompt->GetLogonCount() >= prompt->GetLogonLimit())
        RemoveLoginPromptDlg(prompt);
    // The disconnect works on the tree's current server, hence the selection first. If the server
    // has no tree item, no disconnect is requested.
    if (SetCurrentServerConnection(server->GetName()) && server->IsBound())
        OnServerDisconnect();
}

// Ends the dial-back wait. Here wParam is the hAcp itself and not a pointer to a response as in
// LoginClientResponse.
void CKvnClientMainframe::DialBackClientResponse(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::DialBackClientResponse");
    const auto hAcp = static_cast<uint32_t>(wParam);
    if (!m_boxes.EndByKey(hAcp))
        KVN_LOG(LOG_TRACE, "Unable to cancel dialback-in-progress message box.");
    // Takes the binding out of the list, so a repeated answer finds nothing and returns. Ownership
    // passes to this function, which frees the binding at its end unless it is put back below.
    std::unique_ptr<CAcpRequestBind> bind = m_listRequestBind.TakeRequest(HighOf(hAcp));
    if (!bind)
        return;
    if (bind->msgid != ACP_REQUEST_DIALBACKCLIENT || !bind->object) {
        m_listRequestBind.AddRequest(std::move(bind)); // not a dial-back: left as it was
        return;
    }
    auto* server = static_cast<CServerDescriptor*>(bind->object);
    server->m_bBusy = false;
    server->m_nConnectState = SVRSTATE_LOGGEDON;
    LoginSuccess(server);
}

// The common end of both logon roads. It marks the server as logged on and adds it to the status
// items, the configuration menu and the script dialog. ShutServerNotify undoes these additions, so
// a new one here needs its counterpart there.
void CKvnClientMainframe::LoginSuccess(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::LoginSuccess");
    if (!server)
        return;
    // The counterpart of the reset on a refusal: this value is one of those ConnectClientResponse
    // checks before it logs on with stored credentials.
    server->m_nRegAutoLogin = 1;
    server->m_bLogonAccepted = true;
    if (m_pSesDlg && server->m_hTreeItem && server->m_pConnectBind)
        m_pSesDlg->SetItemImmediateParm(server->m_hTreeItem,
                                        reinterpret_cast<uintptr_t>(server->m_pConnectBind->m_pHandler));
    // A menu id of 0 means that the server has no status item yet, which keeps a repeated logon
    // from adding a second one.
    if (server->m_nViewMenuId == 0)
        AddServerStatusItem(server);
    AddCfgSvrMenuItem(server->GetName());
    server->m_nConnectState = SVRSTATE_LOGGEDON;
    LogClientMessageEx(server->m_strUserId, MSG_LOGON_SUCCESSFUL, Handle(ACP_HSESSION_MAIN, ACP_HSESSION_NONE),
                       WithUser(*server).c_str());
    if (m_pRexDlg)
        m_pRexDlg->AddServer(server);
    // If the script view is already shown, script status has to be asked for on this new link as
    // well.
    if (m_bScriptsShown && server->IsBound())
        server->m_pConnectBind->PostImmediate(ACP_MESSAGE_SCRSTATUSNOTIFY, kAllSessions, 1);
}

// ---- Disconnect and the end of a link ---------------------------------------------

CAcpRequestBind* CKvnClientMainframe::FindConnectRequestBinding()
{
    CServerDescriptor* server = m_pSesDlg ? m_pSesDlg->GetCurrentServer() : nullptr;
    return server ? m_listRequestBind.FindRequestByObject(ACP_REQUEST_CONNECTCLIENT, server) : nullptr;
}

// Asks the client manager to shut the current server's link and marks the server busy until then.
// Nothing is torn down here: bindings, prompts and menus stay until ShutServerNotify.
void CKvnClientMainframe::OnServerDisconnect()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnServerDisconnect");
    CAcpRequestBind* binding = FindConnectRequestBinding();
    if (!binding)
        return;
    CCommHandler* handler = nullptr;
    CServerDescriptor* server = nullptr;
    m_listRequestBind.UpdateRequest(binding, [&](CAcpRequestBind& b) {
        handler = b.linkHandler;
        server = static_cast<CServerDescriptor*>(b.object);
    });
    if (!server)
        return;
    server->m_bBusy = true;
    server->m_nConnectState = SVRSTATE_DISCONNECTING;
    server->m_strTrueName.clear();
    // The manager checks the link is still one of its own before it acts.
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSERVER, reinterpret_cast<uintptr_t>(handler), 0);
}

// Tears down what the window holds for a link that has ended, whether or not the disconnect was
// asked for here. Its parts are found by handler, by descriptor or by server name. A binding no
// longer listed ends it at once, so a second notice for the same link does nothing.
void CKvnClientMainframe::ShutServerNotify(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::ShutServerNotify");
    auto* binding = reinterpret_cast<CAcpRequestBind*>(wParam);
    CCommHandler* handler = nullptr;
    CServerDescriptor* server = nullptr;
    if (!binding || !m_listRequestBind.UpdateRequest(binding, [&](CAcpRequestBind& b) {
            handler = b.linkHandler;
            server = static_cast<CServerDescriptor*>(b.object);
        }))
        return;
    // A copy, empty when the binding has no server, so that the steps below can use it without
    // testing for null.
    const std::string name = server ? server->GetName() : std::string();

    // 1. A configuration exchange with this link is abandoned.
    if (handler && m_pConfigHandler == handler) {
        Message(MSG_CONFIG_CANCELLED, m_hConfigAcp, name);
        // Cleared before the sheet is cancelled, so code that runs during the cancel no longer
        // sees an exchange with this link.
        m_pConfigHandler = nullptr;
        if (auto* sheet = dynamic_cast<CKvnPropertySheet*>(m_pConfigSheet))
            sheet->CancelByOwner(); // its road then deletes the local copies
        else
            ClearConfigExchange();
    }
    // 2. Its prompts and its users.
    for (CLoginPromptDlg* p : std::vector<CLoginPromptDlg*>(m_listLoginPrompts)) {
        const auto& link = p->GetServerCommHandler();
        if ((handler && link && link->m_pHandler == handler) || (server && p->GetServerName() == name))
            RemoveLoginPromptDlg(p);
    }
    // Its script prompts go without an answer, its message windows with them.
    if (handler) {
        DestroyRexxPromptDlg(nullptr, handler);
        DestroyUserSendMsgDlg(nullptr, handler);
    }
    if (server) {
        if (m_pUserDlg)
            m_pUserDlg->DeleteServer(server);
        // 3.-5. Its panel, View item, Scripts entry and sessions.
        RemoveServerStatusItem(server);
        RemoveCfgSvrMenuItem(name);
        if (m_pRexDlg)
            m_pRexDlg->DeleteServer(server);
        if (m_pSesDlg)
            m_pSesDlg->DeleteSessionItems(server);
    }
    // 6. Every binding of the link (connect, logon, dial-back) and their
    // boxes; the log-level queries it still owes.
    auto taken = m_listRequestBind.TakeRequests([&](const CAcpRequestBind& b) {
        if (&b == binding)
            return true;
        if (handler && b.linkHandler == handler)
            return true;
        return server && b.object == server &&
               (b.msgid == ACP_REQUEST_LOGINCLIENT || b.msgid == ACP_REQUEST_DIALBACKCLIENT);
    });
    for (const auto& b : taken)
        if (&*b != binding)
            m_boxes.EndByKey(Handle(b->hSession, b->hRequest));
    // An answer that still arrives for one of these queries finds no entry in
    // LogTraceLevelResponse and is dropped there.
    std::erase_if(m_logLevelQueries, [server](const auto& q) { return q.second == server; });
    if (!server)
        return;
    KVN_LOG(LOG_STATE, "m_nUsers: %d  m_listUsers.GetCount(): %d", static_cast<int>(server->m_nUsers),
            static_cast<int>(server->GetUsers().size()));
    // 7. The server is free again.
    server->DestroyUsers();
    server->m_bConnected = false;
    server->m_bBusy = false;
    // Done near the end, because earlier steps may still reach the link through the descriptor.
    // From here on the server no longer counts as bound.
    server->m_pConnectBind.reset();
    server->m_nConnectState = SVRSTATE_DISCONNECTED;
    server->m_strTrueName.clear();
    if (m_pSesDlg && server->m_hTreeItem)
        m_pSesDlg->SetItemState(server->m_hTreeItem, CSesDlg::STATE_SERVER_DISCONNECTED);
}

// ---- Server log level -------------------------------------------------------------

void CKvnClientMainframe::OnServerChangeLogLevel()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnServerChangeLogLevel");
    CServerDescriptor* server = m_pSesDlg ? m_pSesDlg->GetCurrentServer() : nullptr;
    if (!server || !FindConnectRequestBinding() || !server->IsBound())
        return;
    const uint16_t hRequest = CAcp::CreateRequestHandle();
    // The query is remembered only if it was posted. It is keyed by the request number, which the
    // answer returns in the high half of its hAcp.
    if (server->m_pConnectBind->PostImmediate(ACP_REQUEST_LOGTRACELEVEL, Handle(ACP_HSESSION_MAIN, hRequest), 0))
        m_logLevelQueries[hRequest] = server;
}

// Matches the answer to its query, lets the user pick a level and sends it if it differs. The
// value in lParam is either the level or a refusal: one special code for a server without this
// function, and 0 for a user without the right.
void CKvnClientMainframe::LogTraceLevelResponse(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::LogTraceLevelResponse");
    const auto it = m_logLevelQueries.find(HighOf(static_cast<uint32_t>(wParam)));
    if (it == m_logLevelQueries.end()) {
        KVN_LOG(LOG_TRACE, "Log level answer to no query of this window dropped.");
        return;
    }
    CServerDescriptor* server = it->second;
    // Erased at once, so each query takes one answer and a repeated one is dropped.
    m_logLevelQueries.erase(it);
    const auto level = static_cast<uint32_t>(lParam);
    const std::string& name = server->GetName();
    // Tested before the value is used as a level, since the code arrives in the same field. Both
    // refusals clear m_bMayChangeLogLevel, which the next connect sets again.
    if (level == KV_NOTAUTHORIZED_SERVERNOTSUPPORTED) {
        KVN_LOG(LOG_ERROR, "Unable to obtain current server logging level.  Server %s does not support this operation.",
                Esc(name).c_str());
        server->m_bMayChangeLogLevel = false;
        auto* box = new QMessageBox(
            QMessageBox::Warning, windowTitle(),
            QString::fromStdString("Server log level change not performed.  Server " + name +
                                   " does not support this operation."),
            QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName("LogLevelNotSupported");
        box->open();
        return;
    }
    if (level == 0) {
        KVN_LOG(LOG_ERROR, "Not authorized to update the server logging level.");
        server->m_bMayChangeLogLevel = false;
        return;
    }
    KVN_LOG(LOG_STATE, "Current server log trace level: %d", static_cast<int>(level));
    // Starts at the present level, so a cancelled dialog leaves it unchanged and nothing is sent.
    uint32_t chosen = level;
    // When this function is set, it supplies the choice in place of the dialog.
    if (m_runLogLevelDlg) {
        chosen = m_runLogLevelDlg(server, level);
    } else {
        CLogLevelDlg dialog(this);
        dialog.SetServer(server);
        dialog.SetThreshold(level);
        if (dialog.exec() == QDialog::Accepted)
            chosen = dialog.Threshold();
    }
    if (chosen == level)
        return;
    // The server may have gone while the dialog was open.
    if (!server->IsBound() || !server->m_pConnectBind->PostImmediate(ACP_MESSAGE_UPDATESRVRLOGLVL, ACP_HSESSION_NONE,
                                                                      chosen))
        KVN_LOG(LOG_ERROR, "Cannot update server log level.  Unable to locate current CServerCommHandler object.");
}

// ---- Tree of server connections ---------------------------------------------------

void* CKvnClientMainframe::AddServer(CServerDescriptor* server)
{
    return m_pSesDlg && server ? m_pSesDlg->AddServer(server) : nullptr;
}

// Adds the configured servers that have no tree item yet. Those already shown are left alone, so
// it can be called again after the configuration has grown.
void CKvnClientMainframe::UpdateSessionTree()
{
    if (!m_pConfig)
        return;
    for (const auto& server : m_pConfig->GetServers())
        if (!server->m_hTreeItem)
            AddServer(server.get());
}

// Returns true in each case: a missing tree or an unknown name leaves nothing to remove and counts
// as done.
bool CKvnClientMainframe::RemoveServerFromTree(const std::string& name)
{
    if (!m_pSesDlg)
        return true;
    if (void* item = m_pSesDlg->GetItemByName(nullptr, name))
        m_pSesDlg->DeleteServerItem(item);
    return true;
}

// Makes the named server the tree's current one, which OnServerConnect, OnServerDisconnect and the
// log-level query act on. Callers must check the result, since after false another server may
// still be selected.
bool CKvnClientMainframe::SetCurrentServerConnection(const std::string& name)
{
    if (!m_pSesDlg)
        return false;
    void* item = m_pSesDlg->GetItemByName(nullptr, name);
    return item && m_pSesDlg->SetCurrent(item);
}
