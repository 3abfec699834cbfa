// The main window's server status panels and its display of client
// messages (status pane, panel rows, message boxes).
#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/catalogue_text.h"
#include "basui/comm_handler.h"
#include "basui/kvn_profile.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/kvn_status_bar.h"
#include "basui/ui/server_status_dlg.h"
#include "clicom/client_mgr.h"
#include "client/client_catalogue.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QDockWidget>
#include <QMenu>

#include <algorithm>

namespace {

// Goes with every message that PostToLink sends, in the place where PostOperation in the scripts
// bar passes a single session.
constexpr uint32_t kAllSessions = 4094;
// Handles below this are looked up as servers in UpdateClientUI. A high part of 200 or more
// belongs to a request, so no server panel is updated for it.
constexpr uint16_t kFirstRequestHandle = 200;
constexpr size_t kMaxPaneText = 255;
// "Message was sent to %1": the catalogue's number files the confirmation
// as a warning; it reports a success and is shown as information.
constexpr uint32_t kMessageSentNumber = 8801;

// The void pointer must be the same QDockWidget pointer that OnServerStatus stored, since the cast
// back is unchecked. Deleting the dock also deletes the status panel inside it, because Qt deletes
// child widgets with their parent.
void DestroyPanelDock(void* dock)
{
    delete static_cast<QDockWidget*>(dock);
}

// Drops the message silently when the server is null or has no bound link, so callers need not
// check first.
void PostToLink(CServerDescriptor* server, uint32_t messageId, uintptr_t value)
{
    if (server && server->IsBound())
        server->m_pConnectBind->PostImmediate(messageId, kAllSessions, value);
}

} // namespace

// Takes the lowest free id in the status range and records the server under it in the same step.
// An id given back by FreeResourceID is therefore the next one reused if it is the lowest. 0 means
// that the range is full.
uint32_t CKvnClientMainframe::AllocResourceID(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AllocResourceID");
    for (uint32_t id = ID_SERVER_STATUS_FIRST; id <= ID_SERVER_STATUS_LAST; ++id) {
        if (m_mapResourceIds.find(id) == m_mapResourceIds.end()) {
            m_mapResourceIds[id] = server;
            return id;
        }
    }
    return 0;
}

void CKvnClientMainframe::FreeResourceID(uint32_t id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::FreeResourceID");
    m_mapResourceIds.erase(id);
}

// The id ties three things together: the map entry, the server's m_nViewMenuId and the menu item's
// object name. RemoveServerStatusItem needs all three to find its way back.
uint32_t CKvnClientMainframe::AddServerStatusItem(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AddServerStatusItem");
    if (!server)
        return 0;
    const uint32_t id = AllocResourceID(server);
    // Stored even when it is 0, which RemoveServerStatusItem later reads as "no menu item to
    // remove".
    server->m_nViewMenuId = id;
    if (id == 0) {
        KVN_LOG(LOG_TRACE, "No Server Status menu id left for server %s", kvn::EscapeForLog(server->GetName()).c_str());
        return 0;
    }
    QAction* item = m_pServerStatusMenu->addAction(QString::fromLatin1(server->GetName().c_str()));
    item->setObjectName(QString::number(id));
    item->setCheckable(true);
    // Captures the id and not the server pointer, so a click resolves the server through the map
    // and does nothing once the id has been freed.
    connect(item, &QAction::triggered, this, [this, id] { OnServerStatus(id); });
    UpdateServerStatusCommands();
    return id;
}

// Closes the panel first, since a server without a menu id may still need that. The id is cleared
// before the map is checked, so a second call stops early.
void CKvnClientMainframe::RemoveServerStatusItem(CServerDescriptor* server)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveServerStatusItem");
    if (!server)
        return;
    server->m_statusPanel.Reset();
    const uint32_t id = server->m_nViewMenuId;
    server->m_nViewMenuId = 0;
    if (id == 0)
        return;
    // The id is freed only while it still belongs to this server; otherwise another server's menu
    // item would be deleted.
    const auto it = m_mapResourceIds.find(id);
    if (it == m_mapResourceIds.end() || it->second != server)
        return;
    FreeResourceID(id);
    // actions() returns a copy of the list, so deleting an item inside the loop does not disturb
    // the iteration.
    for (QAction* item : m_pServerStatusMenu->actions())
        if (item->objectName() == QString::number(id))
            delete item;
    UpdateServerStatusCommands();
    KvnRecalcFrame();
}

// m_statusPanel holds the dock, not the panel, so the panel is reached through the dock's widget.
// Returns null while the server has no panel open.
CServerStatusDlg* CKvnClientMainframe::StatusPanelOf(const CServerDescriptor* server)
{
    if (!server || !server->m_statusPanel)
        return nullptr;
    auto* dock = static_cast<QDockWidget*>(server->m_statusPanel.Get());
    return static_cast<CServerStatusDlg*>(dock->widget());
}

// Toggles the panel: an open one is unsubscribed and closed, a missing one is built, docked and
// subscribed.
void CKvnClientMainframe::OnServerStatus(uint32_t id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnServerStatus");
    const auto it = m_mapResourceIds.find(id);
    if (it == m_mapResourceIds.end())
        return;
    CServerDescriptor* server = it->second;
    if (server->m_statusPanel) {
        PostToLink(server, ACP_MESSAGE_SVRSTATUSNOTIFY, 0);
        server->m_statusPanel.Reset();
    } else {
        auto* panel = new CServerStatusDlg(this);
        if (!panel->Create(this, CServerStatusDlg::IDD, 0x2830, ID_SERVER_STATUS_BAR, 0)) {
            KVN_LOG(LOG_ERROR, "Failed to create server status bar. Exiting.");
            delete panel;
            return;
        }
        panel->InitDlgItems(server->GetName());
        QDockWidget* dock = DockBar(panel);
        dock->show();
        // The dock is stored before the subscription is posted, so StatusPanelOf can find the
        // panel when the first updates arrive.
        server->m_statusPanel.Reset(dock, &DestroyPanelDock);
        PostToLink(server, ACP_MESSAGE_SVRSTATUSNOTIFY, 1);
    }
    UpdateServerStatusCommands();
    KvnRecalcFrame();
}

// Closes the panels but leaves the ids and menu items in place, so each panel can be opened again
// from the menu.
void CKvnClientMainframe::RemoveServerStatusBars()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveServerStatusBars");
    if (!m_pConfig || m_pConfig->GetServers().empty()) {
        KVN_LOG(LOG_STATE, "No server status bars to be removed");
        return;
    }
    KVN_LOG(LOG_STATE, "Removing %d server status bars", static_cast<int>(m_pConfig->GetServers().size()));
    // No unsubscribe message: the server stops with the link or the window.
    for (const auto& server : m_pConfig->GetServers())
        server->m_statusPanel.Reset();
    UpdateServerStatusCommands();
}

void CKvnClientMainframe::UpdateServerStatusCommands()
{
    if (!m_pServerStatusMenu)
        return;
    m_pServerStatusMenu->setEnabled(!m_mapResourceIds.empty());
    for (QAction* item : m_pServerStatusMenu->actions()) {
        // An object name that is not a number converts to 0, which AllocResourceID treats as no
        // id, so such an item ends up disabled and unchecked.
        const auto it = m_mapResourceIds.find(item->objectName().toUInt());
        item->setEnabled(it != m_mapResourceIds.end());
        // The check mark is rewritten from the real panel state, because clicking a checkable
        // action has already flipped it.
        item->setChecked(it != m_mapResourceIds.end() && it->second->m_statusPanel);
    }
}

CServerDescriptor* CKvnClientMainframe::FindServerByHandle(uint16_t hServer) const
{
    // A lookup function, when set, replaces the client manager entirely; its null result is not
    // retried there.
    if (m_serverLookup)
        return m_serverLookup(hServer);
    CClientMgr* mgr = CClientMgr::GetClientMgr();
    return mgr ? mgr->GetServer(hServer) : nullptr;
}

// Shows one message in up to three places, in this order: the server's panel, the status pane and
// a message box. Each later step can be skipped without undoing the earlier ones.
void CKvnClientMainframe::UpdateClientUI(uint32_t hAcp, uint32_t number, const std::string* parameter)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::UpdateClientUI");
    if (m_bClosing || IsClientClosing())
        return;
    const AcpMessageNumber decoded = CAcp::DecodeMessageId(number);
    uint16_t low = 0;
    uint16_t high = 0;
    CAcp::SplitAcpHandle(hAcp, low, high);
    if (high < kFirstRequestHandle && decoded.level != LOG_PRIORITY) {
        if (CServerStatusDlg* panel = StatusPanelOf(FindServerByHandle(high)))
            panel->UpdateServerStatusPanel(0, number);
    }
    std::string text;
    // A number without a catalogue text falls back to the default message, so the pane still gets
    // something to show.
    if (!LoadClientMessage(number, text))
        LoadClientMessage(CKvnMsgBox::kDefaultMessage, text);
    if (parameter)
        text = FormatCatalogueMessage(text, *parameter);
    // Cut after the parameter is filled in, since a long parameter can push a short catalogue text
    // over the limit.
    if (text.size() > kMaxPaneText)
        text.resize(kMaxPaneText);
    if (m_pStatusBar && !m_pStatusBar->SetPaneText(0, text))
        KVN_LOG(LOG_ERROR, "SetPaneText error. nIDP: %d", static_cast<int>(number));

    int templateId = 0;
    switch (decoded.level) {
    case LOG_PRIORITY: templateId = CKvnMsgBox::IDD_KVN_PRIORITY; break;
    case LOG_ERROR: templateId = CKvnMsgBox::IDD_KVN_ERROR; break;
    case LOG_WARNING: templateId = CKvnMsgBox::IDD_KVN_WARNING; break;
    case LOG_INFO: templateId = CKvnMsgBox::IDD_KVN_SUCCESS; break;
    // Other levels stop here: they reach the pane, and possibly a panel, but open no box.
    default: return;
    }
    if (number == kMessageSentNumber)
        templateId = CKvnMsgBox::IDD_KVN_SUCCESS;
    // The profile's hidden list suppresses the box alone; the panel and the pane were already
    // updated above. The list holds signed numbers, hence the cast.
    if (s_pProfile) {
        const auto& hidden = s_pProfile->m_arrHiddenMessages;
        if (std::find(hidden.begin(), hidden.end(), static_cast<int32_t>(number)) != hidden.end()) {
            KVN_LOG(LOG_TRACE, "Message %i ignored due to profile setting", static_cast<int>(number));
            return;
        }
    }
    m_boxes.Show(templateId, number, hAcp, parameter);
}

void CKvnClientMainframe::OnMsgBoxDelete(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnMsgBoxDelete");
    KVN_LOG(LOG_STATE, "Message number: %d lParam: %d", static_cast<int>(wParam), static_cast<int>(lParam));
    // Only an lParam of 0 ends the boxes with this number; other values are just logged.
    if (lParam == 0)
        m_boxes.EndByNumber(static_cast<uint32_t>(wParam));
}
