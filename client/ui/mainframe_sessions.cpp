// The main window's handling of what a logged-on server sends on its own:
// the session list and the changes of its sessions, opening and closing a
// session's console through its select binding, the status updates and the
// user list and user operations.
#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_msg_user.h"
#include "basui/ui/server_status_dlg.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/client_registry.h"
#include "client/server_descriptor.h"
#include "client/ui/rex_dlg.h"
#include "client/ui/ses_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "client/ui/user_send_msg_dlg.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <array>
#include <string>

namespace {

// Names sent by a server pass through here before they are logged, so that special characters in
// them do not reach the log raw.
std::string Esc(const std::string& s)
{
    return kvn::EscapeForLog(s);
}

// The shut and lock notices find their server by this half of the handle, and SessionList finds
// its logon request by it.
uint16_t HighOf(uint32_t hAcp)
{
    uint16_t low = 0;
    uint16_t high = 0;
    CAcp::SplitAcpHandle(hAcp, low, high);
    return high;
}

// Emulation types whose sessions are appended in arrival order: the REXX
// console and the plain console.
bool AppendedType(uint32_t type)
{
    // SessionList passes the negated result to InsertSessionItem: types 0 and 6 give false there,
    // while a type such as 3 gives true.
    return type == 0 || type == 6;
}

// The server's session of that name and handle, added when new.
CSessionDescriptor* SessionOf(CServerDescriptor& server, const std::string& name, uint32_t hSession)
{
    // Name and handle must both match. If "A" is known under handle 5 and arrives with handle 7,
    // it goes to AddSession as a new session. The result can be null, and the callers check for
    // that.
    CSessionDescriptor* session = server.GetSession(name);
    if (session && session->m_hSession == hSession)
        return session;
    return server.AddSession(name, hSession);
}

} // namespace

// Turns a binding pointer that came with a message into its server and link. Both outputs are
// cleared first, so callers may ignore the result and test server for null instead.
bool CKvnClientMainframe::ReadConnectBinding(const CAcpRequestBind* binding, CServerDescriptor*& server,
                                             CCommHandler*& link)
{
    server = nullptr;
    link = nullptr;
    if (!binding)
        return false;
    // The list runs the lambda on the binding if it still holds it. The cast is there for
    // UpdateRequest's signature; the lambda changes nothing. The msgid test must come before the
    // cast of object, which points to a server in connect bindings and to a session in select
    // bindings.
    const bool listed = m_listRequestBind.UpdateRequest(const_cast<CAcpRequestBind*>(binding), [&](CAcpRequestBind& b) {
        if (b.msgid == ACP_REQUEST_CONNECTCLIENT) {
            server = static_cast<CServerDescriptor*>(b.object);
            link = b.linkHandler;
        }
    });
    // True promises a server but not a link: link can still be null, so callers that use it have
    // to check.
    return listed && server;
}

void CKvnClientMainframe::DeselectOnLink(CCommHandler* link, uint32_t hSession)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::DeselectOnLink");
    if (!link)
        return;
    // The link takes 16-bit session handles, so the upper bits are dropped: 0x00010005 becomes 5.
    const auto handle = static_cast<uint16_t>(hSession);
    // When m_deselect is set it replaces the call through the client manager entirely.
    if (m_deselect) {
        m_deselect(link, handle);
        return;
    }
    // The link is called only while the client manager still holds it.
    CClientMgr* mgr = CClientMgr::GetClientMgr();
    // A missing manager and a link it no longer holds end the same way, with a trace line. The
    // caller is not told.
    if (!mgr || !mgr->WithLink(link, [handle](CServerCommHandler& l) { l.DeselectSession(handle); }))
        KVN_LOG(LOG_TRACE, "Deselect of session handle %d: the link has ended.", static_cast<int>(handle));
}

// ---- Opening and closing a session ------------------------------------------------

CAcpRequestBind* CKvnClientMainframe::FindSelectRequestBinding(const CSessionDescriptor* session)
{
    // The select binding is the record that a session is selected. It is listed in OnSessionSelect
    // and deleted in CloseSessionNotify, or at once if the post fails, so a null result means the
    // session is free to be selected.
    return session ? m_listRequestBind.FindRequestByObject(ACP_REQUEST_SELECTSESSION, session) : nullptr;
}

QWidget* CKvnClientMainframe::FindConsoleWindow(void* sessionItem) const
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::FindConsoleWindow");
    if (!sessionItem || !m_pSesDlg)
        return nullptr;
    // An item's parameter may be cast to a session just when its state is one of the two session
    // states, so the state is tested before the parameter is read.
    const int state = m_pSesDlg->GetItemState(sessionItem);
    if (state != CSesDlg::STATE_SESSION_CLOSED && state != CSesDlg::STATE_SESSION_OPEN)
        return nullptr; // a server's item
    const auto* session = reinterpret_cast<const CSessionDescriptor*>(m_pSesDlg->GetItemParm(sessionItem));
    const CServerDescriptor* server = session ? session->m_pServer : nullptr;
    // m_pConnectBind is dereferenced below without a null check of its own and relies on this
    // IsBound test.
    if (!server || !server->IsBound())
        return nullptr;
    const auto hSession = static_cast<uint16_t>(session->m_hSession);
    // Stays null when there is no manager or the link has ended, so the caller then gets no
    // window.
    void* window = nullptr;
    // The link is asked only while the client manager still holds it.
    CClientMgr* mgr = CClientMgr::GetClientMgr();
    if (mgr)
        mgr->WithLink(server->m_pConnectBind->m_pHandler,
                      [&](CServerCommHandler& link) { window = link.FindConsoleWindow(hSession); });
    return static_cast<QWidget*>(window);
}

void CKvnClientMainframe::OnSessionSelect()
{
    // Starts a select in three steps: mark the session pending, list a binding for it, post that
    // binding to the client manager. CreateSessionNotify completes the select once the console
    // exists.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnSessionSelect");
    CSessionDescriptor* session = m_pSesDlg ? m_pSesDlg->GetCurrentSession() : nullptr;
    CServerDescriptor* server = m_pSesDlg ? m_pSesDlg->GetCurrentServer() : nullptr;
    if (!session || !server)
        return;
    if (session->m_bShutdown) {
        KVN_LOG(LOG_TRACE, "Session shutting down. Selection not done: %s", Esc(session->m_strName).c_str());
        return;
    }
    // One console per session: a second select while one is pending or
    // open would start a second console on the same session handle.
    if (FindSelectRequestBinding(session)) {
        KVN_LOG(LOG_STATE, "Session already selected: %s", Esc(session->m_strName).c_str());
        return;
    }
    CAcpRequestBind* connect = m_listRequestBind.FindRequestByObject(ACP_REQUEST_CONNECTCLIENT, server);
    // The link is copied out through the list. It stays null if the server has no connect binding,
    // and the select stops at the next test.
    CCommHandler* link = nullptr;
    if (connect)
        m_listRequestBind.UpdateRequest(connect, [&](CAcpRequestBind& b) { link = b.linkHandler; });
    if (!link) {
        KVN_LOG(LOG_TRACE, "Session %s not selected: its server has no link.", Esc(session->m_strName).c_str());
        return;
    }
    // Tells ShutSessionNotify that a console is on its way, so that a shutdown arriving meanwhile
    // postpones the removal of the session.
    session->m_bSelectPending = true;
    auto bind = std::make_unique<CAcpRequestBind>();
    bind->msgid = ACP_REQUEST_SELECTSESSION;
    bind->hRequest = CAcp::CreateRequestHandle();
    bind->hSession = static_cast<uint16_t>(session->m_hSession);
    bind->object = session;
    bind->linkHandler = link;
    bind->state = 2;
    // The list takes ownership below, so the raw pointer and the request handle are saved before
    // the move. The log line can then print the handle without reading the binding again.
    CAcpRequestBind* binding = bind.get();
    const int hRequest = bind->hRequest;
    m_listRequestBind.AddRequest(std::move(bind));
    KVN_LOG(LOG_STATE, "Session selected: %s hSession: %d hRequest: %d", Esc(session->m_strName).c_str(),
            static_cast<int>(session->m_hSession), hRequest);
    // The message carries a bare pointer and the list keeps ownership. The binding has to be
    // listed before the post, because CreateSessionNotify accepts it on the strength of that
    // entry.
    if (!::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SELECTSESSION, reinterpret_cast<uintptr_t>(binding), 0)) {
        KVN_LOG(LOG_ERROR, "The select of session %s could not reach the client manager.",
                Esc(session->m_strName).c_str());
        // Both traces of the attempt are undone. A binding left behind would make later selects of
        // this session stop as already selected.
        m_listRequestBind.DeleteRequest(binding);
        session->m_bSelectPending = false;
    }
}

void CKvnClientMainframe::OnSessionDeselect()
{
    // This merely asks the link to close the console. The binding and the session's flags stay as
    // they are until CloseSessionNotify arrives.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnSessionDeselect");
    CSessionDescriptor* session = m_pSesDlg ? m_pSesDlg->GetCurrentSession() : nullptr;
    CAcpRequestBind* binding = FindSelectRequestBinding(session);
    if (!binding)
        return;
    DeselectOnLink(binding->linkHandler, binding->hSession);
}

bool CKvnClientMainframe::StartAutoSelect(CSessionDescriptor* session)
{
    // Makes the session the current tree item and then takes the same path as a select by hand.
    // True means that the select was tried; OnSessionSelect may still have declined it or failed
    // to post it.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::StartAutoSelect");
    if (!session || session->m_strName.empty() || !m_pSesDlg || !session->m_pServer)
        return false;
    void* serverItem = session->m_pServer->m_hTreeItem;
    void* item = serverItem ? m_pSesDlg->GetItemByName(serverItem, session->m_strName) : nullptr;
    // A server's child of that name only: the search may run past it.
    if (!item || item != session->m_hTreeItem)
        item = session->m_hTreeItem;
    // OnSessionSelect works on the current item, so going on after a failed SetCurrent would
    // select whatever was current before.
    if (!item || !m_pSesDlg->SetCurrent(item))
        return false;
    OnSessionSelect();
    return true;
}

void CKvnClientMainframe::CreateSessionNotify(uintptr_t wParam, intptr_t)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::CreateSessionNotify");
    auto* binding = reinterpret_cast<CAcpRequestBind*>(wParam);
    CSessionDescriptor* session = nullptr;
    CCommHandler* link = nullptr;
    uint16_t hSession = 0;
    // The binding may have been deleted while the notice was under way, so it is looked up before
    // it is read. The fields are copied out, and the msgid test guards the cast of object to a
    // session.
    if (!binding || !m_listRequestBind.UpdateRequest(binding, [&](CAcpRequestBind& b) {
            if (b.msgid == ACP_REQUEST_SELECTSESSION) {
                session = static_cast<CSessionDescriptor*>(b.object);
                link = b.linkHandler;
                hSession = b.hSession;
            }
        }) || !session) {
        KVN_LOG(LOG_TRACE, "Console created for a select binding that is gone.");
        return;
    }
    // Moves the session from pending to open. ShutSessionNotify chooses its way of removal by
    // these two flags.
    session->m_bSelectPending = false;
    session->m_bConsoleOpen = true;
    if (m_pSesDlg && session->m_hTreeItem)
        m_pSesDlg->SetItemState(session->m_hTreeItem, CSesDlg::STATE_SESSION_OPEN);
    // The session was shut while its select was still pending. Now that there is a console, it can
    // be deselected, and CloseSessionNotify then removes the session.
    if (session->m_bRemovePending)
        DeselectOnLink(link, hSession);
}

void CKvnClientMainframe::CloseSessionNotify(uintptr_t wParam, intptr_t)
{
    // The end of a console: the select binding goes, and the session is either removed, if the
    // server has shut it, or put back to closed so that it can be selected again.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::CloseSessionNotify");
    auto* session = reinterpret_cast<CSessionDescriptor*>(wParam);
    CAcpRequestBind* binding = FindSelectRequestBinding(session);
    if (!binding)
        return;
    // The binding's object is the session, so the descriptor still lives.
    CServerDescriptor* server = session->m_pServer;
    // Deleted before the session may go, so that no select binding is left pointing to a
    // descriptor that no longer exists.
    m_listRequestBind.DeleteRequest(binding);
    if (session->m_bRemovePending) {
        session->m_bRemovePending = false;
        if (m_pSesDlg && server)
            m_pSesDlg->DeleteSessionItem(session->m_hSession, server);
        else if (server)
            server->DeleteSession(session);
        // The session may be gone at this point, so the code below must not run on it.
        return;
    }
    session->m_bConsoleOpen = false;
    session->m_bSelectPending = false;
    if (m_pSesDlg && session->m_hTreeItem)
        m_pSesDlg->SetItemState(session->m_hTreeItem, CSesDlg::STATE_SESSION_CLOSED);
}

void CKvnClientMainframe::ShutSessionNotify(uintptr_t wParam, intptr_t lParam)
{
    // wParam names the server and lParam the session. An open console is asked to close and the
    // session is removed afterwards, a pending select is waited for, and a session with neither is
    // removed right here.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::ShutSessionNotify");
    const auto hSession = static_cast<uint32_t>(lParam);
    CServerDescriptor* server = FindServerByHandle(HighOf(static_cast<uint32_t>(wParam)));
    CSessionDescriptor* session = server ? server->GetSession(hSession) : nullptr;
    if (!session) {
        KVN_LOG(LOG_TRACE, "Inconsistency detected.  Session handle: %d could not be located.",
                static_cast<int>(hSession));
        return;
    }
    if (session->m_bShutdown)
        return;
    // Set before anything else, so that OnSessionSelect refuses the session from here on and a
    // repeated notice returns above.
    session->m_bShutdown = true;
    if (session->m_bConsoleOpen) {
        // Set before the deselect, because CloseSessionNotify reads it to decide between removing
        // the session and showing it as closed.
        session->m_bRemovePending = true;
        CAcpRequestBind* binding = FindSelectRequestBinding(session);
        // The link of the select binding comes first, with the server's connection handler as the
        // fallback. If both are null, DeselectOnLink returns without doing anything.
        DeselectOnLink(binding ? binding->linkHandler
                               : (server->m_pConnectBind ? server->m_pConnectBind->m_pHandler : nullptr),
                       hSession);
        return;
    }
    if (session->m_bSelectPending) {
        // Nothing is deselected yet, as the console may not exist. CreateSessionNotify sees this
        // flag and does it.
        session->m_bRemovePending = true;
        return;
    }
    if (m_pSesDlg)
        m_pSesDlg->DeleteSessionItem(hSession, server);
    else
        server->DeleteSession(session);
}

void CKvnClientMainframe::SessionLocked(uintptr_t wParam, intptr_t lParam)
{
    // Closes the console but keeps the session. No removal flag is set, so CloseSessionNotify
    // returns it to the closed state and it can be selected again.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::SessionLocked");
    const auto hSession = static_cast<uint32_t>(lParam);
    CServerDescriptor* server = FindServerByHandle(HighOf(static_cast<uint32_t>(wParam)));
    CSessionDescriptor* session = server ? server->GetSession(hSession) : nullptr;
    // A session being shut is already on its way out through ShutSessionNotify and needs no second
    // deselect.
    if (!session || session->m_bShutdown)
        return;
    CAcpRequestBind* binding = FindSelectRequestBinding(session);
    DeselectOnLink(binding ? binding->linkHandler
                           : (server->m_pConnectBind ? server->m_pConnectBind->m_pHandler : nullptr),
                   hSession);
}

// ---- The session list -------------------------------------------------------------

void CKvnClientMainframe::SessionList(uintptr_t wParam, intptr_t)
{
    // Fills the tree from the list that answers a logon, retires the logon binding, and then
    // starts the sessions wanted by the command line and by the saved settings. The selects come
    // last because they need the tree items made here.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::SessionList");
    auto* list = reinterpret_cast<CAcpSessionList*>(wParam);
    if (!list)
        return;
    // The list answers the logon: its request handle names the logon binding.
    CServerDescriptor* server = nullptr;
    CAcpRequestBind* logon = m_listRequestBind.FindRequest(HighOf(list->hAcp));
    // The object is a server just for a logon binding, so the kind is tested before the cast.
    if (logon && logon->msgid == ACP_REQUEST_LOGINCLIENT)
        server = static_cast<CServerDescriptor*>(logon->object);
    if (!server || !server->m_hTreeItem || !m_pSesDlg) {
        KVN_LOG(LOG_TRACE, "Session list without its logon binding dropped.");
        list->Release(1);
        return;
    }
    void* serverItem = server->m_hTreeItem;
    // The count is what the message announces. If it says 5 but the entry at index 3 cannot be
    // read, the loop ends and the first three entries stay in use.
    const uint32_t count = list->lparam;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t hSession = 0;
        uint32_t type = 0;
        std::string name;
        if (!list->GetSession(i, hSession, name, type))
            break;
        CSessionDescriptor* session = SessionOf(*server, name, hSession);
        if (!session)
            continue;
        // A started status may have listed the session before this list arrived. Without the test
        // it would get a second tree item.
        if (session->m_hTreeItem)
            continue; // listed already
        session->m_hTreeItem = m_pSesDlg->InsertSessionItem(serverItem, session, name, !AppendedType(type));
    }
    list->Release(1);
    m_pSesDlg->ShowSessions(serverItem, true);
    // The logon pointer must not be used after this; server was read from it earlier. A further
    // list with the same request handle finds no logon binding and is dropped above.
    m_listRequestBind.DeleteRequest(logon);

    // The flag is cleared once the named session is found, whatever StartAutoSelect returns. A
    // name that is not found is logged and leaves the flag set.
    if (m_bSessionPending && m_pCommandLine && !m_pCommandLine->GetSessionName().empty()) {
        const std::string& wanted = m_pCommandLine->GetSessionName();
        if (CSessionDescriptor* session = server->GetSession(wanted)) {
            StartAutoSelect(session);
            m_bSessionPending = false;
        } else {
            KVN_LOG(LOG_ERROR, "Session name on command line not found: %s", Esc(wanted).c_str());
        }
    }

    if (CClientRegistry* registry = CClientRegistry::Get()) {
        // Runs before AutoSelectSessions, which goes by the sessions' m_nRegAutoSelect. A result
        // of 2 means there are no saved values and is merely traced; other non-zero results are
        // logged as errors. Neither stops the steps that follow.
        const int result = registry->LoadSessions(*server);
        if (result == 2)
            KVN_LOG(LOG_TRACE, "Registry defaults not found for server %s sessions.", Esc(server->GetName()).c_str());
        else if (result != 0)
            KVN_LOG(LOG_ERROR, "Registry access error for server %s sessions", Esc(server->GetName()).c_str());
    }
    AutoSelectSessions(server);

    // IsBound is tested first because m_pConnectBind is dereferenced below. The link is then
    // reached through the client manager, which may have dropped it by now.
    if (server->IsBound()) {
        CClientMgr* mgr = CClientMgr::GetClientMgr();
        if (mgr)
            mgr->WithLink(server->m_pConnectBind->m_pHandler,
                          [](CServerCommHandler& link) { link.EnableTimeout(true); });
    }
}

void CKvnClientMainframe::AutoSelectSessions(CServerDescriptor* server)
{
    // The server must be connected and have a non-zero switch. For a session the value must be
    // exactly 1, so 0 or 2 leaves it unselected.
    if (!server || !server->m_bConnected || server->m_nEnableAutoSelect == 0)
        return;
    // Collected first, so that the selects, which change the tree and the sessions, do not run
    // while the server's own container is being walked.
    std::vector<CSessionDescriptor*> chosen;
    for (const auto& session : server->GetSessions())
        if (session->m_nRegAutoSelect == 1)
            chosen.push_back(session.get());
    // A session already started from the command line has its select binding by now and is passed
    // over.
    for (CSessionDescriptor* session : chosen)
        if (!FindSelectRequestBinding(session))
            StartAutoSelect(session);
}

// ---- Status updates ---------------------------------------------------------------

void CKvnClientMainframe::UpdateSvrStatus(uintptr_t wParam, intptr_t lParam)
{
    // The message is released at one place at the end, whichever branch ran. A return added in
    // between would leak its reference.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::UpdateSvrStatus");
    auto* message = reinterpret_cast<CAcpBuf*>(wParam);
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link);
    if (server && server->m_nConnectState == SVRSTATE_DISCONNECTING) {
        KVN_LOG(LOG_STATE, "Ignoring ServerStatusUpdate because client is disconnecting...");
    } else if (CServerStatusDlg* panel = StatusPanelOf(server); panel && message) {
        std::array<uint32_t, CAcpSvrStatus::kAreas> values{};
        // If the values cannot be read, the panel keeps its old name and rows.
        if (CAcpSvrStatus::GetValues(*message, values)) {
            panel->UpdateServerName(server->GetName());
            // The position in the message is the row in the panel. The values are shown as signed
            // numbers, so 0xFFFFFFFF becomes -1.
            for (size_t row = 0; row < values.size(); ++row)
                panel->Reset(static_cast<int>(row), static_cast<int32_t>(values[row]));
        }
    }
    if (message)
        message->Release(1);
}

void CKvnClientMainframe::UpdateSesStatus(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::UpdateSesStatus");
    auto* message = reinterpret_cast<CAcpSessionStatus*>(wParam);
    if (!message)
        return;
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    // The result is not needed: without a listed connect binding server stays null, both branches
    // are skipped and the message is just released.
    ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link);
    if (server && server->m_nConnectState == SVRSTATE_DISCONNECTING) {
        KVN_LOG(LOG_STATE, "Ignoring SessionStatusUpdate because client is disconnecting...");
    } else if (server) {
        const std::string name = message->GetName();
        const uint32_t hSession = message->GetSessionHandle();
        KVN_LOG(LOG_STATE, "Received status update for session: %s, handle: %d", Esc(name).c_str(),
                static_cast<int>(hSession));
        // A started session is the one status that changes the tree here; the others are logged
        // and no more.
        if (message->GetStatus() == CAcpSessionStatus::kStarted && server->m_hTreeItem && m_pSesDlg) {
            CSessionDescriptor* session = SessionOf(*server, name, hSession);
            // SessionOf returns the known descriptor if the session list came first, and its tree
            // item then prevents a second one. The false places a new session as SessionList does
            // for the appended types.
            if (session && !session->m_hTreeItem)
                session->m_hTreeItem = m_pSesDlg->InsertSessionItem(server->m_hTreeItem, session, name, false);
        }
    }
    message->Release(1);
}

void CKvnClientMainframe::UpdateScrStatus(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::UpdateScrStatus");
    auto* message = reinterpret_cast<CAcpScriptStatus*>(wParam);
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link);
    // The script dialog gets the message on loan: the reference is still given back below, after
    // the dialog has returned.
    if (server && server->m_nConnectState == SVRSTATE_DISCONNECTING)
        KVN_LOG(LOG_STATE, "Ignoring ScriptStatusUpdate because client is disconnecting...");
    else if (server && message && m_pRexDlg)
        m_pRexDlg->UpdateScrStatus(message, server);
    if (message)
        reinterpret_cast<CAcpBuf*>(message)->Release(1);
}

void CKvnClientMainframe::UpdateUsrStatus(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::UpdateUsrStatus");
    auto* message = reinterpret_cast<CAcpUserStatus*>(wParam);
    if (!message)
        return;
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link);
    if (server && server->m_nConnectState == SVRSTATE_DISCONNECTING) {
        KVN_LOG(LOG_TRACE, "Ignoring UserStatusUpdate because client is disconnecting...");
    } else if (server) {
        // The flag goes on the link itself, and through the client manager, since the link may
        // have ended before this message was handled.
        if (message->GetClientState() == 8) {
            KVN_LOG(LOG_STATE, "Setting disconnect requested flag equal to true.");
            if (CClientMgr* mgr = CClientMgr::GetClientMgr(); mgr && link)
                mgr->WithLink(link, [](CServerCommHandler& l) { l.SetDisconnectRequested(true); });
        }
        if (m_pUserDlg)
            m_pUserDlg->UpdateUsrStatus(message, server);
        // Comes after the dialog's update, so the dialog sees the server's user entry as it was
        // before this message.
        server->UpdateUser(*message);
    }
    message->Release(1);
}

// ---- Users ------------------------------------------------------------------------

void CKvnClientMainframe::UserList(uintptr_t wParam, intptr_t lParam)
{
    // Merges the list into the server's users. An entry replaces a known user with the same
    // handle, and users that the list does not name are left alone.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::UserList");
    auto* list = reinterpret_cast<CAcpUserList*>(wParam);
    if (!list)
        return;
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    if (ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link)) {
        const uint32_t count = list->GetCount();
        for (uint32_t i = 0; i < count; ++i) {
            AcpUserContext context;
            if (!list->GetUserContext(i, context))
                break;
            // The tree item was inserted with the descriptor's pointer, so it is deleted before
            // the descriptor and does not outlive it.
            if (server->GetUser(context.hUser)) {
                if (m_pUserDlg)
                    m_pUserDlg->DeleteUserItem(context.hUser, server);
                server->DeleteUser(context.hUser);
            }
            // AddUser may return null; the user then gets no tree item and the loop goes on.
            if (CUserDescriptor* user = server->AddUser(context); user && m_pUserDlg)
                m_pUserDlg->InsertUserItem(user, server);
        }
    } else {
        KVN_LOG(LOG_TRACE, "User list without its connect binding dropped.");
    }
    list->Release(1);
}

void CKvnClientMainframe::UserOperationResponse(uintptr_t wParam, intptr_t lParam)
{
    // Operation 5, a message from another user, is the one handled here. The three ways out past
    // the null check release the response once each.
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::UserOperationResponse");
    auto* response = reinterpret_cast<CAcpUserOperationResponse*>(wParam);
    if (!response)
        return;
    const uint32_t operation = response->GetOperation();
    if (operation != 5) {
        KVN_LOG(LOG_TRACE, "Received unknown user operation code: %d", static_cast<int>(operation));
        response->Release(1);
        return;
    }
    CServerDescriptor* server = nullptr;
    CCommHandler* link = nullptr;
    // m_pConnectBind is needed as well as the server, because the message window is built on it.
    if (m_bClosing || !ReadConnectBinding(reinterpret_cast<CAcpRequestBind*>(lParam), server, link) ||
        !server->m_pConnectBind) {
        KVN_LOG(LOG_TRACE, "Message from another user without its connection dropped.");
        response->Release(1);
        return;
    }
    // A window of its own shows the message; its text reaches no log.
    const std::string sender = CAcp::FindUserIDGivenHandle(response->GetRequestingUser(), server->m_hServer);
    const std::string text = response->GetSendMessageText();
    const std::string time = response->GetTimeOfResponse();
    // The window works from the three string copies, so the response can go before it is created.
    response->Release(1);
    KVN_LOG(LOG_TRACE, "Received a message from user %s on server %s.", Esc(sender).c_str(),
            Esc(server->GetName()).c_str());
    auto* window = new CUserSendMsgDlg(server->m_pConnectBind, this, sender, text, time, this);
    // Listed before Create, as KvnPrompt does with its dialog, so that RemoveUserSendMsgDlg can
    // find the window from the start.
    AddUserSendMsgDlg(window);
    window->Create();
}

void CKvnClientMainframe::LoadActiveUsersList(std::vector<std::string>& list) const
{
    // Cleared first, so that without a user dialog the caller gets an empty list and not its
    // earlier contents.
    list.clear();
    if (m_pUserDlg)
        m_pUserDlg->LoadActiveUsersList(list);
}

bool CKvnClientMainframe::IsActiveUser(uint32_t hUser, const CServerDescriptor* server) const
{
    // The user dialog holds the entries asked about, so without it the answer is false for any
    // user.
    return m_pUserDlg && m_pUserDlg->FindActiveUserEntry(hUser, server);
}
