// The main window's Config > Server popup: one item a logged-on server,
// given at logon success and taken at the end of its link.
#include "client/ui/kvn_client_mainframe.h"

#include "client/editor/kvn_property_sheet.h"
#include "client/editor/server_config_pages.h"
#include "client/editor/usage_registers.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_request_bind_list.h"
#include "basui/kvn_os.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/config_texts.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "config/server_config_files.h"
#include "config/startup_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "log/trace.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

// Items are known by their object name, which holds the id as decimal text. Gives null if no item
// carries the id.
QAction* FindItem(QMenu* menu, int id)
{
    for (QAction* item : menu->actions())
        if (item->objectName() == QString::number(id))
            return item;
    return nullptr;
}

} // namespace

// Gives the server an item and returns false if there is no popup or no free id. The item's text
// is the server name, which OnServerConfig and RemoveCfgSvrMenuItem later read back, so it must
// stay exactly that name.
bool CKvnClientMainframe::AddCfgSvrMenuItem(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AddCfgSvrMenuItem");
    if (!m_pServerConfigMenu)
        return false;
    m_pServerConfigMenu->setEnabled(true);
    int id = 0;
    QAction* item = nullptr;
    // With exactly one server in the map the first id is taken outright, and an item already
    // carrying it is reused. Otherwise the loop picks the lowest id that no item carries, which
    // fills gaps left by removed servers.
    if (m_mapResourceIds.size() == 1) {
        id = ID_CONFIG_SERVER_FIRST;
        item = FindItem(m_pServerConfigMenu, id);
    } else {
        for (int candidate = ID_CONFIG_SERVER_FIRST; candidate <= ID_CONFIG_SERVER_LAST && id == 0; ++candidate)
            if (!FindItem(m_pServerConfigMenu, candidate))
                id = candidate;
        // Still 0 means that each id in the range is taken; this relies on 0 lying outside the
        // range.
        if (id == 0) {
            KVN_LOG(LOG_TRACE, "No Config > Server item left for %s", name.c_str());
            return false;
        }
    }
    if (!item) {
        item = m_pServerConfigMenu->addAction(QString());
        item->setObjectName(QString::number(id));
        // The handler captures the id and not the name, so a click serves whatever server the item
        // names at that moment.
        connect(item, &QAction::triggered, this, [this, id] { OnServerConfig(id); });
    } else if (!item->property("kvnConnected").toBool()) {
        // An item found without the mark has not been connected here yet. Connecting a marked one
        // again would run OnServerConfig twice for one click.
        connect(item, &QAction::triggered, this, [this, id] { OnServerConfig(id); });
    }
    // RemoveCfgSvrMenuItem deletes only items that carry this mark.
    item->setProperty("kvnConnected", true);
    item->setText(QString::fromStdString(name));
    item->setEnabled(true);
    return true;
}

// Removes at most one item per call, the one with the lowest id among those that match, and tells
// whether it found one.
bool CKvnClientMainframe::RemoveCfgSvrMenuItem(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveCfgSvrMenuItem");
    if (!m_pServerConfigMenu)
        return false;
    bool removed = false;
    for (int id = ID_CONFIG_SERVER_FIRST; id <= ID_CONFIG_SERVER_LAST && !removed; ++id) {
        QAction* item = FindItem(m_pServerConfigMenu, id);
        if (item && item->text().toStdString() == name && item->property("kvnConnected").toBool()) {
            // Deleting the action also takes it off the menu, which frees its id for the next
            // AddCfgSvrMenuItem.
            delete item;
            removed = true;
        }
    }
    // The map decides this, not the menu: the last server must have left m_mapResourceIds before
    // this call, or the popup stays enabled.
    if (m_mapResourceIds.empty())
        m_pServerConfigMenu->setEnabled(false);
    return removed;
}


// ---- The configuration exchange with a server --------------------------------------

namespace {

// The file paths named to the server: its configuration folder relative to
// its working folder. The server reads and writes its own files whatever
// path it is told.
constexpr const char* kServerConfigDir = "../config/";
// Lowest server ACP version that OnServerConfig accepts: 16 goes on, 15 ends in a message box.
constexpr uint32_t kMinConfigAcpVersion = 16;

// The MSG_ numbers go to ClientMessage, the IDS_ numbers to LoadConfigString.
enum : uint32_t {
    MSG_TRANSFER_FAILED = 12201,
    MSG_READ_FAILED = 12202,
    MSG_OPEN_FAILED = 12203,
    MSG_IN_USE = 12204,
    MSG_NOT_AUTHORIZED = 12205,
    IDS_RESTART_QUESTION = 25010,
    IDS_RESTART_ISSUED = 25011,
    IDS_RELOAD_QUESTION = 25015,
    IDS_RELOAD_ISSUED = 25016,
};

// Anything but ACP_FILE_SYSCFG counts as the user file, here and in the two helpers below, so a
// new kind would need its own case in each.
std::string ServerPathOf(uint32_t kind)
{
    return std::string(kServerConfigDir) + (kind == ACP_FILE_SYSCFG ? kvn::kServerConfigFileName : kvn::kUserConfigFileName);
}

// The result serves both as a bit in m_nFilesReceived and as an index into m_strConfigReason and
// m_bConfigData. That is why those arrays have three slots, with slot 0 unused.
size_t KindIndex(uint32_t kind)
{
    return kind == ACP_FILE_SYSCFG ? 2 : 1;
}

// With the suffix "_090507" the system file becomes "/remote.dat_090507" below the folder and the
// user file "/remote.usr_090507".
std::string LocalPathOf(const std::string& folder, uint32_t kind, const std::string& suffix)
{
    return folder + (kind == ACP_FILE_SYSCFG ? "/remote.dat" : "/remote.usr") + suffix;
}

// Logged with no handler and a handle built from ACP_HSESSION_NONE, so it does not depend on the
// exchange's link and can be called after ClearConfigExchange.
void ClientMessage(uint32_t number, const std::string& parameter)
{
    LogClientMessageEx(static_cast<CCommHandler*>(nullptr), number, CAcp::MakeAcpHandle(ACP_HSESSION_NONE, 0),
                       parameter.c_str());
}

// The folder the private folders of exchanges are made in.
std::string TempRoot()
{
    // Three sources are tried in turn: CKvnOs, the standard library, then "/tmp". The result is
    // never empty.
    std::string folder;
    if (!CKvnOs::GetTempDirectory(folder) || folder.empty()) {
        std::error_code error;
        folder = std::filesystem::temp_directory_path(error).string();
        if (error || folder.empty())
            folder = "/tmp";
    }
    // A failure here is not reported, because mkdtemp in OnServerConfig then fails and reports it.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Callers append "/kvcfg...", so trailing slashes go: "/var/tmp//" becomes "/var/tmp". The
    // size test keeps a lone "/" from becoming empty.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Anything but Yes counts as no, closing the box included. Enter picks Yes, the default button.
bool AskQuestion(QWidget* parent, const std::string& text)
{
    QMessageBox box(QMessageBox::Question, "KORVANE Client", QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

// Replaces only the first "%1", and a text without one comes back unchanged. The name is not
// searched again, so a "%1" inside it stays.
std::string WithName(std::string text, const std::string& name)
{
    if (const size_t at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, name);
    return text;
}

} // namespace

// Starts an exchange and returns without waiting: it makes the private folder, fills the
// exchange's members, posts one request per file and starts the timer. The sheet opens later, from
// CfgTransferResponse, once both files are in. The returns ahead of the m_hConfigAcp assignment
// leave no exchange running.
void CKvnClientMainframe::OnServerConfig(int id)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnServerConfig");
    QAction* item = m_pServerConfigMenu ? FindItem(m_pServerConfigMenu, id) : nullptr;
    if (!item)
        return;
    const std::string name = item->text().toStdString();
    if (m_pConfigSheet)
        return; // the sheet is app-modal: nothing reaches here while it runs
    // A nonzero handle marks a running exchange. The click that gives up the old one does no more
    // than that; another click is needed to start the new one.
    if (m_hConfigAcp != 0) {
        // One exchange at a time: the one still waiting for its files is
        // given up, so a server that never answers blocks nothing for good.
        KVN_LOG(LOG_TRACE, "Configuration exchange with %s still waiting for its files: abandoned",
                m_strConfigServer.c_str());
        AbandonConfigExchange(MSG_TRANSFER_FAILED);
        return;
    }
    // Both file requests carry this one handle, and FileTransferResponse accepts only responses
    // that bring it back.
    const uint16_t hRequest = CAcp::CreateRequestHandle();
    const uint32_t hAcp = CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, hRequest);
    KVN_LOG(LOG_TRACE, "Request: %d, Session: %d, Acp: %d", hRequest, ACP_HSESSION_MAIN, hAcp);
    s_nConfigChanged = 0;

    CServerDescriptor* server = FindConfigServer(name);
    // If the first lookup finds nothing, the map is searched by name. The loop does not stop at a
    // match, so of two servers with the same name the last one visited is used.
    if (!server) {
        for (const auto& [resourceId, candidate] : m_mapResourceIds)
            if (candidate && candidate->GetName() == name)
                server = candidate;
    }
    // The bound check matters because m_pConnectBind is dereferenced further down.
    if (!server || !server->IsBound()) {
        KVN_LOG(LOG_TRACE, "Could not retrieve server connection data.");
        return;
    }
    if (server->m_nServerAcpVersion < kMinConfigAcpVersion) {
        QMessageBox box(QMessageBox::Information, "KORVANE Client",
                        "This client is too new to configure the selected server", QMessageBox::Ok, this);
        box.exec();
        return;
    }
    ::SetLocalServerConfig(0);
    // The flag was cleared just above, so a missing connection or one of another type counts as
    // remote, whatever the last exchange left behind.
    const CServerConnection* connection = server->GetConnection();
    if (connection && connection->GetType() == SVRCON_IPC) {
        KVN_LOG(LOG_TRACE, "Local server configuration.");
        ::SetLocalServerConfig(1);
    } else {
        KVN_LOG(LOG_TRACE, "Remote server configuration.");
    }
    const std::string userPath = ServerPathOf(ACP_FILE_USERCFG);
    const std::string sysPath = ServerPathOf(ACP_FILE_SYSCFG);
    KVN_LOG(LOG_STATE, "sUsrPath: %s", userPath.c_str());
    KVN_LOG(LOG_STATE, "sSysPath: %s", sysPath.c_str());

    // The local copies live in a folder of this exchange only, readable by
    // this user alone: the user file carries every user's password.
    std::string folder = TempRoot() + "/kvcfg.XXXXXX";
    // mkdtemp replaces the six X characters inside the string's own buffer, so from here on folder
    // holds the real path.
    if (!::mkdtemp(folder.data())) {
        KVN_LOG(LOG_ERROR, "Configuration exchange folder could not be made: %s", std::strerror(errno));
        ClientMessage(MSG_TRANSFER_FAILED, userPath);
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char suffix[16];
    // At 09:05:07 this gives "_090507": seven characters and the terminator, well within the 16
    // bytes.
    std::snprintf(suffix, sizeof suffix, "_%02i%02i%02i", local.tm_hour, local.tm_min, local.tm_sec);

    // The folder is recorded before anything is sent, so that AbandonConfigExchange can remove it
    // if a request fails.
    m_strConfigFolder = folder;
    m_strLocalUserCfgPath = LocalPathOf(folder, ACP_FILE_USERCFG, suffix);
    m_strLocalSysCfgPath = LocalPathOf(folder, ACP_FILE_SYSCFG, suffix);
    m_strConfigServer = name;
    // The link is a shared pointer and keeps the binding alive for the whole exchange. The handler
    // beside it tells whether the link may still be used: RunServerSheet takes null to mean that
    // it has ended.
    m_pConfigLink = server->m_pConnectBind;
    m_pConfigHandler = m_pConfigLink->m_pHandler;
    // From this assignment on the exchange counts as running, and ClearConfigExchange is what ends
    // it.
    m_hConfigAcp = hAcp;
    m_nFilesReceived = 0;
    for (size_t i = 0; i < 3; ++i) {
        m_strConfigReason[i].clear();
        m_bConfigData[i] = false;
    }
    m_bUserCfgChanged = false;
    m_bSysCfgChanged = false;
    // The flags live outside this object, so changes noted by an earlier sheet would otherwise
    // count for this one.
    ServerConfigChangedFlags() = {};

    for (uint32_t kind : {uint32_t{ACP_FILE_USERCFG}, uint32_t{ACP_FILE_SYSCFG}}) {
        const std::string& local = kind == ACP_FILE_SYSCFG ? m_strLocalSysCfgPath : m_strLocalUserCfgPath;
        CAcpFileRequest* request = CAcpFileRequest::Create(hAcp, kind, ServerPathOf(kind), local);
        // If the second request fails, the first is already on its way. Abandoning sets the handle
        // back to 0, so a late answer to the first is dropped in FileTransferResponse.
        if (!request || !m_pConfigLink->PostExtended(ACP_REQUEST_FILETRANSFER, request)) {
            KVN_LOG(LOG_ERROR, "Configuration file request could not be sent to %s", name.c_str());
            AbandonConfigExchange(MSG_TRANSFER_FAILED);
            return;
        }
    }
    // Limits the wait for the files only: the timer is stopped before the sheet opens, so editing
    // may take as long as it likes.
    m_configTimer.start(m_nConfigWaitMs);
}

// Takes ownership of the response and releases it on each path, whether it is used or ignored.
void CKvnClientMainframe::FileTransferResponse(uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::FileTransferResponse");
    auto* response = reinterpret_cast<CAcpFileResponse*>(wParam);
    if (!response)
        return;
    const uint32_t kind = response->GetFileKind();
    // Only the running exchange's files, from the link it asked, are taken.
    CCommHandler* sender = nullptr;
    // The handler is read inside the list's callback. If the callback does not run, sender stays
    // null and cannot match the handler of a live exchange.
    if (auto* binding = reinterpret_cast<CAcpRequestBind*>(lParam))
        m_listRequestBind.UpdateRequest(binding, [&](CAcpRequestBind& b) { sender = b.linkHandler; });
    // The bit test drops a second copy of a file: once the user file is in, m_nFilesReceived is 1,
    // and 1 & 1 is not 0. The sheet test keeps a late response from replacing files that are being
    // edited.
    const bool ours = m_hConfigAcp != 0 && !m_pConfigSheet && response->hAcp == m_hConfigAcp &&
                      (kind == ACP_FILE_USERCFG || kind == ACP_FILE_SYSCFG) &&
                      (m_nFilesReceived & KindIndex(kind)) == 0 && (!lParam || sender == m_pConfigHandler) &&
                      response->IsComplete();
    if (!ours) {
        KVN_LOG(LOG_TRACE, "File transfer response not of a running configuration exchange ignored. hAcp: %x kind: %d",
                response->hAcp, kind);
        response->Release(1);
        return;
    }
    if (response->GetStatus() == ACP_FILE_FOLLOWS) {
        // Saved where this client chose, never where the response says.
        const std::string& local = kind == ACP_FILE_SYSCFG ? m_strLocalSysCfgPath : m_strLocalUserCfgPath;
        // Set whatever becomes of the save, so RunServerSheet insists on a file that loads and
        // does not start from an empty configuration.
        m_bConfigData[KindIndex(kind)] = true;
        response->Save(local);
    }
    // For the second file this call runs the whole modal sheet, so the response is released only
    // after the sheet has closed.
    CfgTransferResponse(*response);
    response->Release(1);
}

// Counts the files that have arrived and opens the sheet when both are there; any other status
// ends the exchange with a message. An empty file counts as arrived.
void CKvnClientMainframe::CfgTransferResponse(const CAcpFileResponse& response)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::CfgTransferResponse");
    const uint32_t kind = response.GetFileKind();
    const uint32_t status = response.GetStatus();
    // Kept for each kind because the text goes back to the server with the final answer for that
    // file.
    m_strConfigReason[KindIndex(kind)] = response.GetReasonText();
    if (status == ACP_FILE_FOLLOWS || status == ACP_FILE_EMPTY) {
        KVN_LOG(LOG_TRACE, kind == ACP_FILE_SYSCFG ? "System configuration file received."
                                                   : "User configuration file received.");
        // The user file sets bit 1 and the system file bit 2, so the sum is 3 in whichever order
        // they come.
        m_nFilesReceived |= KindIndex(kind) == 2 ? 2u : 1u;
        if (m_nFilesReceived != 3)
            return;
        m_configTimer.stop();
        KVN_LOG(LOG_TRACE, "All configuration files present.");
        RunServerSheet();
        return;
    }
    // A refusal (or a status that carries no file) ends the exchange.
    uint32_t number = MSG_TRANSFER_FAILED;
    std::string parameter = ServerPathOf(kind);
    switch (status) {
    case ACP_FILE_READ_FAILED: number = MSG_READ_FAILED; break;
    case ACP_FILE_OPEN_FAILED: number = MSG_OPEN_FAILED; break;
    // For a locked file the message carries the server's reason text; the other refusals name the
    // file's path.
    case ACP_FILE_LOCKED:
        number = MSG_IN_USE;
        parameter = response.GetReasonText();
        break;
    case ACP_FILE_REFUSED: number = MSG_NOT_AUTHORIZED; break;
    default: break;
    }
    // The order matters: the answer needs the handle, link, paths and reason texts that
    // ClearConfigExchange wipes. The message comes last and uses only local copies.
    AnswerConfigCancelled();
    ClearConfigExchange();
    ClientMessage(number, parameter);
}

// Loads both files into models, lets the sheet edit them, then either sends both new files back or
// tells the server that editing has ended. Each way out clears the exchange. It needs both files
// marked as received.
void CKvnClientMainframe::RunServerSheet()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::CfgTransferResponse");
    // Loading: a file that came with data must load; only a file the server
    // reported empty gives a new empty configuration.
    for (uint32_t kind : {uint32_t{ACP_FILE_USERCFG}, uint32_t{ACP_FILE_SYSCFG}}) {
        const bool user = kind == ACP_FILE_USERCFG;
        const std::string& local = user ? m_strLocalUserCfgPath : m_strLocalSysCfgPath;
        if (!m_bConfigData[KindIndex(kind)]) {
            if (user)
                m_pConfigUsers = std::make_unique<CUserCfg>();
            else
                m_pConfigSystem = std::make_unique<CSysCfg>();
            continue;
        }
        KVN_LOG(LOG_TRACE, user ? "Opened kvuser.dat." : "Opened kvserver.dat.");
        KVN_LOG(LOG_TRACE, "Preparing archive");
        kvn::ConfigLoadResult loaded = user ? kvn::LoadUserConfigFile(local) : kvn::LoadServerConfigFile(local);
        if (loaded.fileError != 0)
            KVN_LOG(LOG_ERROR, user ? "User configuration read failure." : "Sys configuration read failure.");
        // The root still belongs to loaded here. It is released to the member only after the cast
        // has proved its type, so a root of the wrong type, such as a system configuration in the
        // user file, is freed with loaded.
        CObject* root = loaded.root.get();
        if (user && dynamic_cast<CUserCfg*>(root)) {
            loaded.root.release();
            m_pConfigUsers.reset(static_cast<CUserCfg*>(root));
        } else if (!user && dynamic_cast<CSysCfg*>(root)) {
            loaded.root.release();
            m_pConfigSystem.reset(static_cast<CSysCfg*>(root));
        } else {
            KVN_LOG(LOG_ERROR, "Configuration file %s received from %s does not load: %s", ServerPathOf(kind).c_str(),
                    m_strConfigServer.c_str(), loaded.detail.c_str());
            // The user model may already be in place when the system file fails, so both are
            // dropped.
            m_pConfigUsers.reset();
            m_pConfigSystem.reset();
            AnswerConfigCancelled();
            ClearConfigExchange();
            ClientMessage(MSG_TRANSFER_FAILED, ServerPathOf(kind));
            return;
        }
    }

    // The ports and slots the sessions and client lines hold, whatever the
    // stored registers say.
    RebuildUsageRegisters(*m_pConfigSystem);

    // m_pConfigSheet is set while the sheet runs, so that AbandonConfigExchange and
    // EndConfigExchange can reach it and other configuration requests are turned away.
    auto* sheet = new CKvnPropertySheet(CKvnPropertySheet::IDS_SERVER_CAPTION, this, 0);
    m_pConfigSheet = sheet;
    AddServerConfigPages(*sheet, *m_pConfigUsers, *m_pConfigSystem, m_strConfigServer);
    // The title names the server whose configuration the sheet edits.
    sheet->setWindowTitle(sheet->windowTitle() + " - " + QString::fromStdString(m_strConfigServer));
    sheet->m_nConfirmId = CKvnPropertySheet::IDS_SERVER_CONFIRM;
    // exec() runs its own event loop, so messages are still handled meanwhile and the link may
    // end. That is why m_pConfigHandler is tested again afterwards.
    const bool ok = sheet->exec() == QDialog::Accepted;
    // Set to null before the delete, so no other method can find a pointer to a sheet that is
    // gone.
    m_pConfigSheet = nullptr;
    delete sheet;

    if (!ok)
        KVN_LOG(LOG_TRACE, "Server config changes cancelled.");
    if (!m_pConfigHandler) {
        // The link ended while the sheet ran: nothing can be sent.
        KVN_LOG(LOG_TRACE, "Server disconnected. Config changes cancelled.");
        m_pConfigUsers.reset();
        m_pConfigSystem.reset();
        ClearConfigExchange();
        return;
    }
    // Read now because ClearConfigExchange resets both flags before the reload question needs the
    // answer.
    const bool usersChanged = ServerConfigChangedFlags().m_bUsersChanged || m_bUserCfgChanged;
    bool saved = false;
    if (ok) {
        KVN_LOG(LOG_TRACE, "Attempting to serialize config model.");
        bool written = true;
        for (uint32_t kind : {uint32_t{ACP_FILE_USERCFG}, uint32_t{ACP_FILE_SYSCFG}}) {
            const bool user = kind == ACP_FILE_USERCFG;
            const std::string& local = user ? m_strLocalUserCfgPath : m_strLocalSysCfgPath;
            KVN_LOG(LOG_TRACE, user ? "Opened kvuser.dat" : "Opened kvserver.dat");
            kvn::ConfigSaveResult result;
            // If this hook is set and returns true for a kind, the save is skipped and handled as
            // an EIO failure, with the file left untouched.
            if (m_configWriteFails && m_configWriteFails(kind))
                result.fileError = EIO;
            else
                result = user ? kvn::SaveUserConfigFile(local, *m_pConfigUsers)
                              : kvn::SaveServerConfigFile(local, *m_pConfigSystem);
            if (!result.ok()) {
                KVN_LOG(LOG_ERROR, user ? "User configuration write failure." : "Sys configuration write failure.");
                written = false;
                break;
            }
            KVN_LOG(LOG_TRACE, user ? "User Config model serialized." : "Sys Config model serialized.");
        }
        // The models have done their work; what is sent below is read back from the local files.
        m_pConfigUsers.reset();
        m_pConfigSystem.reset();
        if (written) {
            // Both files or neither: the server keeps its files unless both
            // new images are whole.
            CAcpFileResponse* responses[2] = {};
            for (uint32_t kind : {uint32_t{ACP_FILE_USERCFG}, uint32_t{ACP_FILE_SYSCFG}}) {
                const std::string& local = kind == ACP_FILE_SYSCFG ? m_strLocalSysCfgPath : m_strLocalUserCfgPath;
                CAcpFileResponse* r = CAcpFileResponse::Create(
                    m_hConfigAcp, kind, ACP_FILE_READ_SOURCE, local, ServerPathOf(kind),
                    m_strConfigReason[KindIndex(kind)], ACP_FILEMODE_READ_SOURCE, ACP_FILEMODE_WRITE_DEST, local);
                // Needs the two kind constants to be 1 and 2, as they index an array of two.
                responses[kind - 1] = r;
                if (!r || r->GetStatus() != ACP_FILE_FOLLOWS)
                    written = false;
            }
            if (written) {
                // Posted responses are not released here. Only those that were created but never
                // posted are released, in the branch below.
                m_pConfigLink->PostExtended(ACP_RESPONSE_FILETRANSFER, responses[0]);
                m_pConfigLink->PostExtended(ACP_RESPONSE_FILETRANSFER, responses[1]);
                saved = true;
            } else {
                for (CAcpFileResponse* r : responses)
                    if (r)
                        r->Release(1);
            }
        }
        // Reached by a failed save as well as by a response that could not be built. In both cases
        // neither file has been posted.
        if (!written) {
            KVN_LOG(LOG_ERROR, "The new configuration of %s could not be written; the server keeps its files.",
                    m_strConfigServer.c_str());
            AnswerConfigCancelled();
            ClientMessage(MSG_TRANSFER_FAILED, ServerPathOf(ACP_FILE_SYSCFG));
        }
    } else {
        m_pConfigUsers.reset();
        m_pConfigSystem.reset();
        AnswerConfigCancelled();
    }

    // Link and name are copied because the clearing below resets the members, while the questions
    // and the final post still need them. The shared pointer keeps the binding alive as long as
    // the boxes are open.
    std::shared_ptr<CServerConnectBind> link = m_pConfigLink;
    const std::string name = m_strConfigServer;
    ClearConfigExchange();
    if (!saved)
        return;
    bool restart = AskQuestion(this, LoadConfigString(IDS_RESTART_QUESTION));
    // Asked only if the restart was declined and the user configuration changed. A change to the
    // system file alone leads to just the restart question.
    bool reload = !restart && usersChanged && AskQuestion(this, LoadConfigString(IDS_RELOAD_QUESTION));
    const uint32_t hNone = CAcp::MakeAcpHandle(ACP_HSESSION_NONE, 0);
    if (restart) {
        KVN_LOG(LOG_PRIORITY, "%s", WithName(LoadConfigString(IDS_RESTART_ISSUED), name).c_str());
        link->PostImmediate(ACP_MESSAGE_RESTARTSERVER, hNone, 0);
    } else if (reload) {
        KVN_LOG(LOG_PRIORITY, "%s", WithName(LoadConfigString(IDS_RELOAD_ISSUED), name).c_str());
        link->PostImmediate(ACP_MESSAGE_UPDATEUSERCFG, hNone, 0);
    }
}

// Sends ACP_FILE_EDIT_ENDED for both files, with each file's reason text. Without a link, a
// handler or a handle it does nothing, so a second call after the exchange was cleared sends no
// second answer.
void CKvnClientMainframe::AnswerConfigCancelled()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AnswerConfigCancelled");
    if (!m_pConfigLink || !m_pConfigHandler || m_hConfigAcp == 0)
        return;
    for (uint32_t kind : {uint32_t{ACP_FILE_USERCFG}, uint32_t{ACP_FILE_SYSCFG}}) {
        CAcpFileResponse* r = CAcpFileResponse::Create(m_hConfigAcp, kind, ACP_FILE_EDIT_ENDED,
                                                       kind == ACP_FILE_SYSCFG ? m_strLocalSysCfgPath
                                                                               : m_strLocalUserCfgPath,
                                                       ServerPathOf(kind), m_strConfigReason[KindIndex(kind)],
                                                       ACP_FILEMODE_READ_SOURCE, ACP_FILEMODE_WRITE_DEST);
        if (r)
            m_pConfigLink->PostExtended(ACP_RESPONSE_FILETRANSFER, r);
    }
}

// The path is cleared even if the removal failed, which is only logged. A second call then finds
// an empty path and does nothing.
void CKvnClientMainframe::RemoveConfigFolder()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::RemoveConfigFolder");
    if (!m_strConfigFolder.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_strConfigFolder, error);
        if (error)
            KVN_LOG(LOG_ERROR, "Configuration exchange folder %s not removed: %s", m_strConfigFolder.c_str(),
                    error.message().c_str());
    }
    m_strConfigFolder.clear();
}

// Puts the exchange's members back to idle and deletes the local files. It sends nothing, so any
// answer to the server must go out first, and it leaves the two models and the sheet to
// RunServerSheet.
void CKvnClientMainframe::ClearConfigExchange()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::ClearConfigExchange");
    m_configTimer.stop();
    RemoveConfigFolder();
    m_strLocalUserCfgPath.clear();
    m_strLocalSysCfgPath.clear();
    m_nFilesReceived = 0;
    m_hConfigAcp = 0;
    m_pConfigHandler = nullptr;
    m_pConfigLink.reset();
    m_strConfigServer.clear();
    for (size_t i = 0; i < 3; ++i) {
        m_strConfigReason[i].clear();
        m_bConfigData[i] = false;
    }
    m_bUserCfgChanged = false;
    m_bSysCfgChanged = false;
    ServerConfigChangedFlags() = {};
}

// Gives up the exchange at either stage. Without a sheet it answers, clears and reports here; with
// one it only closes the sheet, and RunServerSheet does the clearing when exec() returns. The
// number 0 means no message.
void CKvnClientMainframe::AbandonConfigExchange(uint32_t number)
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::AbandonConfigExchange");
    if (m_hConfigAcp == 0 && !m_pConfigSheet)
        return;
    if (auto* sheet = dynamic_cast<CKvnPropertySheet*>(m_pConfigSheet)) {
        // Answered now; the sheet's road then finds the link cleared.
        AnswerConfigCancelled();
        // Must follow the answer, which is not sent without a handler.
        m_pConfigHandler = nullptr;
        sheet->CancelByOwner();
        return;
    }
    const std::string parameter = ServerPathOf(ACP_FILE_USERCFG);
    AnswerConfigCancelled();
    ClearConfigExchange();
    if (number != 0)
        ClientMessage(number, parameter);
}

// Like AbandonConfigExchange but silent, and with a sheet open it deletes the local files at once
// without waiting for RunServerSheet.
void CKvnClientMainframe::EndConfigExchange()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::EndConfigExchange");
    if (auto* sheet = dynamic_cast<CKvnPropertySheet*>(m_pConfigSheet)) {
        // Answered here, as the sheet's road may not run again before the
        // window goes; the road then finds the link cleared.
        AnswerConfigCancelled();
        m_pConfigHandler = nullptr;
        // This also empties the stored path, so a later ClearConfigExchange has no folder left to
        // remove.
        RemoveConfigFolder();
        // Set ahead of reject(), so that the sheet already has it when it closes.
        sheet->m_bNoCancelConfirm = true;
        sheet->reject();
        return;
    }
    AbandonConfigExchange(0);
}

// ---- The client's own configuration ------------------------------------------------

void CKvnClientMainframe::OnConfigurationClient()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::OnConfigurationClient");
    // The client's own sheet does not open while a server's sheet is running.
    if (!m_pConfig || m_pConfigSheet)
        return;
    s_nConfigChanged = 0;
    // Names are kept, not pointers, because a server object may be gone once the pages have
    // removed it.
    std::vector<std::string> before;
    for (const auto& server : m_pConfig->GetServers())
        before.push_back(server->GetName());
    CKvnPropertySheet sheet(CKvnPropertySheet::IDS_CLIENT_CAPTION, nullptr, 0);
    sheet.m_nConfirmId = CKvnPropertySheet::IDS_CLIENT_CONFIRM;
    AddClientConfigPages(sheet, *m_pConfig, this);
    // Cancelling skips both the save and the tree update.
    if (sheet.exec() != QDialog::Accepted)
        return;
    SaveClientConfiguration();
    // Connections the pages removed leave the tree; new ones join it.
    for (const std::string& name : before)
        if (!m_pConfig->FindServerByName(name))
            RemoveServerFromTree(name);
    // A connection renamed on the pages is no longer found under its old name, so the loop above
    // treats it as removed before the tree is updated here.
    UpdateSessionTree();
}

// Returns true only if the file was saved, and false when there is no configuration to save.
bool CKvnClientMainframe::SaveClientConfiguration()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CKvnClientMainframe::SaveClientConfiguration");
    if (!m_pConfig)
        return false;
    const std::string path = CKvnClientConfig::GetConfigFilePath();
    KVN_LOG(LOG_TRACE, "Opened %s.", CKvnClientConfig::kFileName);
    KVN_LOG(LOG_TRACE, "Preparing archive");
    // Replaced whole through a temporary file: a failure leaves the old file
    // as it was; the log settings are applied to the open client log.
    return kvn::SaveClientConfigFile(path, *m_pConfig).ok();
}
