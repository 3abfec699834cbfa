// What a logged-on operator asks of the server through its user: messages
// to other users, log-offs, script starts, the configuration files for
// editing, restart, reload of the users and the server's log level. Each
// request is checked against the user's group authorities on the user's
// thread; messages and log-offs are carried out by the user manager.
#include "user/user.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_user.h"
#include "basui/server_state.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "log/log_escape.h"
#include "log/log_file.h"
#include "log/log_quiet.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/message_catalogue.h"
#include "server/rexx_script_info.h"
#include "server/server_messages.h"
#include "svrcom/client_comm_handler.h"
#include "user/user_mgr.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <unordered_set>
#include <sys/stat.h>

namespace {

// Strips blanks only: a tab or line end stays part of the text. Text that is empty or all blanks
// comes back empty.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Serves the log line of a level change. A number outside the list gives "Unknown" rather than an
// error, so this is no test of whether a level is valid.
const char* LevelName(uint32_t level)
{
    switch (level) {
    case 1010:
        return "Priority";
    case 1020:
        return "Error";
    case 1030:
        return "Warning";
    case 1040:
        return "Information";
    case 1050:
        return "Trace";
    case 1100:
        return "State";
    default:
        return "Unknown";
    }
}

double Now()
{
    return AcpDateFromTime(std::time(nullptr));
}

// Each call draws a new request handle, so every response built for a target carries a handle of
// its own.
uint32_t ResponseHandle()
{
    return CAcp::MakeAcpHandle(KV_HACP_APPLICATION, CAcp::CreateRequestHandle());
}

} // namespace

// Splits at the first blank, or at the closing quote when the text starts with one, so that a
// quoted name may hold blanks. For example "my script" a b, with the quotes typed, gives the name
// my script.rex and the parameters a b, while run a b gives run.rex and a b.
void SplitScriptText(const std::string& input, std::string& name, std::string& parameters)
{
    std::string text = input;
    // The blank is looked for before the quote is removed, so its position counts the quote. Both
    // branches below have to put that right.
    const size_t blank = text.find(' ');
    long split = blank == std::string::npos ? -1 : static_cast<long>(blank);
    if (!text.empty() && text.front() == '"') {
        text.erase(0, 1);
        const size_t quote = text.find('"');
        if (quote == std::string::npos) {
            // No closing quote, so the first blank still divides the text, but removing the
            // opening quote moved it one place left: in "run a the blank was at 4 and is now at 3.
            if (split >= 0)
                --split;
        } else {
            // The closing quote becomes a blank and the split moves to it, replacing the earlier
            // one, which may lie inside the name. Trimming then removes that blank from the front
            // of the parameters.
            text[quote] = ' ';
            split = static_cast<long>(quote);
        }
    }
    // Here split is -1 when there is no blank, or 0 when the text begins with the separator.
    // Either way there is no name before it, and the whole text is taken as the name.
    if (split < 1) {
        name = text;
        parameters.clear();
    } else {
        name = text.substr(0, static_cast<size_t>(split));
        parameters = text.substr(static_cast<size_t>(split));
    }
    name = Trim(name);
    parameters = Trim(parameters);
    // A dot anywhere in the name counts as an extension: report becomes report.rex, but report.cmd
    // and a.b stay as they are.
    if (name.find('.') == std::string::npos)
        name += ".rex";
}

// Any other kind gives an empty path. The callers here rule out other kinds before they use the
// result.
std::string ConfigFileOfKind(uint32_t kind)
{
    if (kind == ACP_FILE_USERCFG)
        return CUserCfg::GetConfigDirectory() + kvn::kUserConfigFileName;
    if (kind == ACP_FILE_SYSCFG)
        return CSysCfg::GetConfigDirectory() + kvn::kServerConfigFileName;
    return {};
}

// True means refused, and the message is then already released, so the caller must return without
// touching it. False leaves the message with the caller. Requests that carry no message object
// pass null.
bool CUser::RefuseUnavailable(const char* request, CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RefuseUnavailable");
    if (IsAvailable())
        return false;
    KVN_LOG(LOG_ERROR, "%s from a user not logged on refused. hUser: %d", request, static_cast<int>(m_hUser));
    if (message)
        message->Release();
    return true;
}

// ---------------------------------------------------------------------------
// Messages and log-offs

bool CUser::UserOperationRequest(CAcpBuf* message)
{
    // Runs on the user's thread and decides only whether the request may go on. The message has
    // one owner throughout: a successful post hands it to the user manager, and every other way
    // out releases it.
    KVN_TRACE(TRACE_MASK_USER, "CUser::UserOperationRequest");
    if (!message || RefuseUnavailable("User operation request", message))
        return false;
    const auto* request = static_cast<const CAcpUserOperationRequest*>(message);
    const std::vector<uint32_t> targets = request->GetTargetUserVector();
    const uint32_t operation = request->GetOperation();
    const std::string userId = UpperCase(CAcp::FindUserIDGivenHandle(m_hUser, 0));
    const std::string targetIds = UpperCase(CAcp::BuildUserIDList(targets, 0));
    // The request stops here only when no name at all comes back for the targets. A list with some
    // unknown handles goes on, and the user manager sorts those out one by one.
    if (targetIds.empty()) {
        KVN_LOG_USER_REFUSAL(userId, "unknown target", LOG_ERROR,
                             "Unable to locate target user: %d.  User operation request cancelled.",
                             targets.empty() ? 0 : static_cast<int>(targets.front()));
        message->Release();
        return false;
    }
    switch (operation) {
    case 1: // disconnect
        KVN_LOG(LOG_STATE, "Received KV_USER_DISCONNECT for Userid: %s from requesting Userid: %s", targetIds.c_str(),
                userId.c_str());
        // Without the authority a user may log off only itself, and the request must name nothing
        // else: for user 7, {7} passes, while {7, 9} and even {7, 7} are refused.
        if (m_bLogoffUsers || (targets.size() == 1 && targets.front() == m_hUser)) {
            // After a successful post the message may already be gone, so nothing below reads it.
            // Only a failed post leaves it here to be released.
            if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_LOGOFFUSER>(message, this)))
                message->Release();
            return true;
        }
        {
            // One decision for the refusal's lines: its own and the message's.
            const bool logged = AllowUserRefusalLine(userId, "logoff");
            if (logged)
                KVN_LOG(LOG_ERROR, "Userid: %s is not authorized to logoff other users.", userId.c_str());
            // The scope must stay alive across the client message below and end with this block,
            // so that the quiet covers that message's lines and no later ones.
            const kvn::LogQuietScope quiet(!logged);
            ::LogClientMessageEx(userId.c_str(), 8601, KV_HACP_APPLICATION, userId.c_str(),
                                 static_cast<int>(m_hUser));
        }
        message->Release();
        return false;
    case 5: // send message
        KVN_LOG(LOG_STATE, "Received KV_USER_SENDMESSAGE from userid: %s to userid: %s", userId.c_str(),
                targetIds.c_str());
        if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_SENDMESSAGE>(message, this)))
            message->Release();
        return true;
    default:
        KVN_LOG(LOG_TRACE, "Received unknown user operation request code: %d from userid: %s",
                static_cast<int>(operation), userId.c_str());
        message->Release();
        return false;
    }
}

// Nothing is done with the answer; taking it over means only that its reference has to be given
// back. Null is accepted.
void CUser::UserOperationResponse(CAcpBuf* response)
{
    if (response)
        response->Release();
}

// Takes over the message, delivers the text to each distinct target and then tells the requester
// how many were reached. The result is true when at least one was.
bool CUserMgr::SendMessage(CAcpBuf* message, CUser* requester)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::SendMessage");
    if (!message)
        return false;
    const auto* request = static_cast<const CAcpUserOperationRequest*>(message);
    const std::vector<uint32_t> targets = request->GetTargetUserVector();
    const std::string text = request->GetSendMessageText();
    const uint32_t hMessage = request->GetMessageHandle();
    // Targets, text and handle are copies by now, so the message can go before the lock is taken
    // and no later way out has to release it.
    message->Release();
    const std::string from = requester->GetUserID();
    const uint32_t hFrom = requester->GetUserHandle();
    KVN_LOG(LOG_STATE, "Requesting user handle: %d  userid: %s  targets: %d", static_cast<int>(hFrom), from.c_str(),
            static_cast<int>(targets.size()));
    // Goes with every notice to another user, so that they all count against the one requester,
    // whichever target they wait at.
    const NoticeSender sender{m_pNoticeSenders, requester->NoticeSenderKey()};
    int succeeded = 0;
    int failed = 0;
    {
        // The target pointers found in the list are used only while this lock is held, through to
        // the post to the target's handler.
        std::lock_guard guard(m_csUserMgr);
        // Each user named gets the message once, however often the request
        // names it, and no request names more users than are listed: the
        // rest are not looked at.
        const size_t most = m_listUsers.size();
        std::unordered_set<uint32_t> named;
        size_t duplicates = 0;
        size_t beyond = 0;
        for (size_t i = 0; i < targets.size(); ++i) {
            const uint32_t h = targets[i];
            // Repeats are tested before the limit, so a handle already seen never ends the loop.
            // With 3 users listed and targets {7, 7, 0, 9, 4}, the second 7 is a duplicate, 7, 0
            // and 9 fill the limit, and 4 stops the loop.
            if (named.count(h) != 0) {
                ++duplicates;
                continue;
            }
            if (named.size() == most) {
                // Counts every entry left, this one included: stopping at index 4 of 5 targets
                // gives 5 - 4 = 1. Repeats among the rest are not told apart.
                beyond = targets.size() - i;
                break;
            }
            // Entered before the handle is checked, so zero and unknown handles use up the limit
            // too, and a bad handle named many times is reported once.
            named.insert(h);
            // A target the requester could not reach is its refusal: within
            // its budget, each event's lines named by the requester.
            if (h == 0) {
                KVN_LOG_USER_REFUSAL(from, "message target", LOG_ERROR,
                                     "Invalid target user handle at arTargetUsers[%d]: %d. Unable to send message "
                                     "from user: %s to unknown user",
                                     static_cast<int>(i), 0, from.c_str());
                ++failed;
                continue;
            }
            CUser* target = nullptr;
            for (CUser* user : m_listUsers)
                if (user->GetUserHandle() == h)
                    target = user;
            if (!target) {
                KVN_LOG_USER_REFUSAL(from, "message target", LOG_WARNING,
                                     "Target user not found for handle %d. Unable to send message from user: %s",
                                     static_cast<int>(h), from.c_str());
                ++failed;
                continue;
            }
            const std::string to = target->GetUserID();
            if (!target->IsAvailable()) {
                KVN_LOG_USER_REFUSAL(from, "message target", LOG_WARNING,
                                     "Target user %s not available. Handle: %d. Unable to send message from user: %s "
                                     "to user: %s",
                                     to.c_str(), static_cast<int>(h), from.c_str(), to.c_str());
                ++failed;
                continue;
            }
            const uint32_t one[] = {h};
            // Every target gets its own response object, since a queued one belongs to that
            // target's handler. It names the requester as sender and carries the handle of the
            // original message.
            CAcpUserOperationResponse* response =
                CAcpUserOperationResponse::Create(ResponseHandle(), 5, hFrom, one, text, Now(), hMessage);
            // A message to another user waits among that user's notices,
            // within their bound and the requester's; one to itself is the
            // requester's own answer.
            const CClientCommHandler::NoticeResult result =
                !response ? CClientCommHandler::NoticeResult::Gone
                : target == requester
                    ? (target->PostExtendedToHandler(ACP_RESPONSE_USEROPERATION, response)
                           ? CClientCommHandler::NoticeResult::Queued
                           : CClientCommHandler::NoticeResult::Gone)
                    : target->PostNoticeToHandler(ACP_RESPONSE_USEROPERATION, reinterpret_cast<uintptr_t>(response),
                                                  0, sender);
            // Queued is the one result that passes the response on. After any other it still
            // belongs to this method and is released below.
            if (result == CClientCommHandler::NoticeResult::Queued) {
                KVN_LOG(LOG_TRACE, "Message sent from user: %s to user: %s", from.c_str(), to.c_str());
                ++succeeded;
                continue;
            }
            ++failed;
            if (response)
                response->Release();
            // Any result but Gone means that the target has a handler which did not take the
            // notice. That is logged within the requester's budget, while the errors below are
            // logged each time.
            if (result != CClientCommHandler::NoticeResult::Gone) {
                KVN_LOG_USER_REFUSAL(from, "message to a full target", LOG_WARNING,
                                     "Unable to send message from user: %s to user: %s", from.c_str(), to.c_str());
                continue;
            }
            // The response may have been released just above; only its pointer is compared with
            // null here, to tell a failed creation from a missing handler.
            if (!response)
                KVN_LOG(LOG_ERROR, "CAcpUserOperationResponse creation failed for target user: %s", to.c_str());
            else
                KVN_LOG(LOG_ERROR, "No ClientCommHandler binding for target user: %s", to.c_str());
            KVN_LOG(LOG_ERROR, "Unable to send message from user: %s to user: %s", from.c_str(), to.c_str());
        }
        if (duplicates != 0 || beyond != 0)
            KVN_LOG(LOG_TRACE, "Message from user: %s: %zu targets named again, %zu not looked at beyond the %zu users",
                    from.c_str(), duplicates, beyond, most);
    }
    // Succeeded and failed need not add up to the total, because duplicates and targets beyond the
    // limit are in neither: 5 targets with one of each give a sum of 3.
    KVN_LOG(LOG_TRACE, "Target users succeeded: %d  Target users failed: %d  Total target users: %d", succeeded,
            failed, static_cast<int>(targets.size()));
    // The filled text of 8802 becomes the parameter of 8801, the message the requester sees. It is
    // sent after the lock's block has ended, and also when nobody was reached.
    const std::string reached = FillServerMessage(8802, std::to_string(succeeded), ServerNameForUsers());
    ::LogClientMessageEx(from.c_str(), 8801, KV_HACP_APPLICATION, reached.c_str(), static_cast<int>(hFrom));
    return succeeded > 0;
}

// Asks each listed target to shut down and reports each one to the requester. The authority was
// settled in UserOperationRequest and is not looked at again here.
bool CUserMgr::LogoffUser(CAcpBuf* message, CUser* requester)
{
    KVN_TRACE(TRACE_MASK_USER, "CUserMgr::LogoffUser");
    if (!message)
        return false;
    const auto* request = static_cast<const CAcpUserOperationRequest*>(message);
    const std::vector<uint32_t> targets = request->GetTargetUserVector();
    const uint32_t hMessage = request->GetMessageHandle();
    message->Release();
    std::lock_guard guard(m_csUserMgr);
    // The requester may have left the list between its post and this call. Looked up under the
    // lock, the answer holds for the whole loop.
    const bool requesterListed = std::find(m_listUsers.begin(), m_listUsers.end(), requester) != m_listUsers.end();
    bool last = false;
    for (uint32_t h : targets) {
        CUser* target = nullptr;
        for (CUser* user : m_listUsers)
            if (user->GetUserHandle() == h)
                target = user;
        // Overwritten for each target, so the result speaks for the last handle named. An empty
        // list gives false.
        last = target != nullptr;
        if (!target)
            continue;
        KVN_LOG(LOG_PRIORITY, "Userid %s (handle: %d) is being logged off by userid %s (handle: %d)",
                UpperCase(target->GetUserID()).c_str(), static_cast<int>(h),
                UpperCase(requester->GetUserID()).c_str(), static_cast<int>(requester->GetUserHandle()));
        // Only posts the request: the target shuts down by handling this message itself, not
        // inside this loop.
        target->PostAcpMessageToUser(ACP_USER_SHUTSYSTEM, 0, 0);
        // No report goes to a requester that is logging itself off, is no longer listed or has no
        // handler to receive it.
        if (target == requester || !requesterListed || requester->GetHandlerParam() == 0)
            continue;
        const uint32_t one[] = {h};
        CAcpUserOperationResponse* response = CAcpUserOperationResponse::Create(
            ResponseHandle(), 1, requester->GetUserHandle(), one, {}, Now(), hMessage);
        if (response && requester->PostExtendedToHandler(ACP_RESPONSE_USEROPERATION, response)) {
            KVN_LOG(LOG_TRACE, "Disconnect completed message sent to userid: %s", requester->GetUserID().c_str());
        } else {
            // The post takes over the response only when it succeeds, so a refused one is released
            // here. The target's log-off stands either way.
            if (response)
                response->Release();
            KVN_LOG(LOG_TRACE, "Unable to send disconnect completed message to userid: %s",
                    requester->GetUserID().c_str());
        }
    }
    return last;
}

// ---------------------------------------------------------------------------
// Scripts

bool CUser::StartScript(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::StartScript");
    if (!message || RefuseUnavailable("Script start request", message))
        return false;
    // The text is copied before the release because the refusals below still quote it to the log
    // and the client.
    const std::string text = static_cast<const CAcpScriptRequest*>(message)->GetScriptName();
    message->Release();
    const std::string userId = GetUserID();
    // Logs the refusal and tells the client, then returns false so that a check can end with it.
    // The log gets an escaped copy of the text, since it comes from the client; the client gets
    // its own text back.
    const auto refuse = [&](uint32_t number, const char* reason) {
        KVN_LOG_USER_REFUSAL(userId, "script start", LOG_ERROR, "Userid %s: REXX script %s not started: %s",
                             userId.c_str(), kvn::EscapeForLog(text).c_str(), reason);
        ::LogClientMessageEx(userId.c_str(), number, KV_HACP_APPLICATION, text.c_str(), static_cast<int>(m_hUser));
        return false;
    };
    // Either authority is enough: managing scripts includes starting them.
    if (!m_bUseScripts && !m_bManageScripts)
        return refuse(31603, "not allowed, the user may not use scripts");
    if (!IsRexxMgrAvailable())
        return refuse(31602, "the REXX manager is not available");
    std::string name;
    std::string parameters;
    SplitScriptText(text, name, parameters);
    // Scripts are found by name on the REXX manager's search path; a path
    // would run any file the server can read.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return refuse(31603, "not allowed, its name has a path");
    auto* info = new CRexxScriptInfo(name, parameters, userId);
    info->m_hStartingUser = m_hUser;
    // A successful post gives the script's data to the REXX manager. On failure it is still owned
    // here and must be deleted.
    if (!::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info, 0u))) {
        delete info;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Configuration files

bool CUser::FileTransferRequest(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::FileTransferRequest");
    if (!message)
        return false;
    const auto* request = static_cast<const CAcpFileRequest*>(message);
    const uint32_t kind = request->GetFileKind();
    if (kind != ACP_FILE_USERCFG && kind != ACP_FILE_SYSCFG) {
        message->Release();
        return false;
    }
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    // Refusal is the starting point, so a user without authority, an old client or a missing
    // manager needs no branch of its own and still gets an answer.
    uint32_t code = ACP_FILE_REFUSED;
    std::string holder;
    if (!IsAvailable()) {
        KVN_LOG(LOG_ERROR, "File transfer request from a user not logged on refused. hUser: %d",
                static_cast<int>(m_hUser));
    } else if (m_bConfigAuthority && m_nClientVersion.load() >= 16 && mgr) {
        if (mgr->LockFile(true, this, static_cast<int>(kind), &holder)) {
            code = ACP_FILE_READ_SOURCE;
        } else {
            KVN_LOG(LOG_TRACE, "User %s currently has the server configuration file locked.", holder.c_str());
            code = ACP_FILE_LOCKED;
        }
    }
    // The server's own file of that kind, whatever path the request names.
    CAcpFileResponse* response = CAcpFileResponse::Create(
        code, *request, code == ACP_FILE_LOCKED ? holder : std::string(),
        code == ACP_FILE_READ_SOURCE ? ConfigFileOfKind(kind) : std::string());
    // The response is built from the request, which lies in this message, so the release cannot
    // come any earlier.
    message->Release();
    if (!response) {
        if (code == ACP_FILE_READ_SOURCE)
            mgr->LockFile(false, this, static_cast<int>(kind), nullptr);
        return false;
    }
    // Creating the response also reads the file, so a granted request can still end as a failed
    // read. The lock is then of no use and is given back.
    const uint32_t status = response->GetStatus();
    const bool unread = status == ACP_FILE_READ_FAILED || status == ACP_FILE_OPEN_FAILED;
    if (code == ACP_FILE_READ_SOURCE && unread)
        mgr->LockFile(false, this, static_cast<int>(kind), nullptr);
    if (code == ACP_FILE_LOCKED || code == ACP_FILE_REFUSED || unread) {
        // Clients fetch both files one after the other: a pair of refusals
        // reaches the client once.
        if (m_bFileRefusalSent) {
            m_bFileRefusalSent = false;
            response->Release();
            return false;
        }
        m_bFileRefusalSent = true;
    }
    if (!PostExtendedToHandler(ACP_RESPONSE_FILETRANSFER, response)) {
        response->Release();
        // A failed read has already given up its lock above, so only a file that was read still
        // has one to release.
        if (code == ACP_FILE_READ_SOURCE && !unread)
            mgr->LockFile(false, this, static_cast<int>(kind), nullptr);
        return false;
    }
    if (code == ACP_FILE_READ_SOURCE && !unread) {
        // Set only once the file is on its way, so other users are not told of an edit that never
        // began.
        m_eClientState = KV_EDITINGSERVERCONFIG;
        ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, KV_EDITINGSERVERCONFIG));
    }
    return true;
}

namespace {

// Writes the carried file over path only when it loads as a configuration
// of its kind; the old file stays otherwise. The copy that is checked is
// the synced one that replaces the file, so what loaded is what is kept.
bool SaveCheckedConfig(const CAcpFileResponse& response, uint32_t kind, const std::string& path)
{
    KVN_TRACE(TRACE_MASK_USER, "SaveCheckedConfig");
    // The users' file, with every password, is the owner's only: the copy
    // that replaces it takes the file's permission.
    if (kind == ACP_FILE_USERCFG)
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    std::string refusal;
    // The check gets the path of the written copy, and its result decides whether that copy may
    // replace the file. The reason is kept outside it, to tell a file that does not load from one
    // that could not be put in place.
    const bool saved = response.Save(path, [&](const std::string& written) {
        const kvn::ConfigLoadResult loaded =
            kind == ACP_FILE_USERCFG ? kvn::LoadUserConfigFile(written) : kvn::LoadServerConfigFile(written);
        if (!loaded.root)
            refusal = loaded.detail;
        return loaded.root != nullptr;
    });
    if (!refusal.empty()) {
        KVN_LOG(LOG_ERROR, "Returned configuration file does not load and is refused: %s (%s)", path.c_str(),
                refusal.c_str());
        return false;
    }
    if (!saved) {
        KVN_LOG(LOG_ERROR, "Returned configuration file could not replace %s", path.c_str());
        return false;
    }
    return true;
}

} // namespace

// Ends the loan begun by FileTransferRequest: writes the file if the user holds its lock, gives
// the lock back and resets the client's state. The result is true only when a file was written.
bool CUser::FileTransferResponse(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::FileTransferResponse");
    if (!message)
        return false;
    const auto* response = static_cast<const CAcpFileResponse*>(message);
    const uint32_t kind = response->GetFileKind();
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    bool written = false;
    // The kind is checked first, so an unknown one counts as not held and never reaches the path
    // lookup or the lock.
    const bool holds = mgr && (kind == ACP_FILE_USERCFG || kind == ACP_FILE_SYSCFG) &&
                       mgr->HoldsFileLock(this, static_cast<int>(kind));
    if (response->GetStatus() == ACP_FILE_FOLLOWS && holds)
        written = SaveCheckedConfig(*response, kind, ConfigFileOfKind(kind));
    else if (response->GetStatus() == ACP_FILE_FOLLOWS)
        KVN_LOG_USER_REFUSAL(GetUserID(), "file without its lock", LOG_ERROR,
                             "Configuration file returned by user %s, who does not hold its lock, not written.",
                             GetUserID().c_str());
    // Released after the write, so no other user can be lent the file while it is being replaced.
    // It is released as well when the file was rejected or the client returned none.
    if (holds)
        mgr->LockFile(false, this, static_cast<int>(kind), nullptr);
    message->Release();
    // A user already shutting down must not be shown as logged on again, so its state goes to the
    // disconnect instead.
    const int state =
        m_eState.load() == USER_STATE_SHUTTING_DOWN ? KV_DISCONNECTREQUESTED : KV_LOGINRESPONDED_NODIALBACK;
    // Both conditions are needed when a client holds both files: returning the first ends the
    // editing state, and the second is then still announced because its lock was held.
    if (m_eClientState.load() == KV_EDITINGSERVERCONFIG || holds) {
        m_eClientState = state;
        ::PostAcpMessage(AcpPack<CUserMgrThread, ACP_USERMGR_NOTIFYUSERS>(this, state));
    }
    return written;
}

// ---------------------------------------------------------------------------
// Restart, reload and log level

bool CUser::RestartServer(uint32_t hAcp, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RestartServer");
    if (RefuseUnavailable("Server restart request", nullptr))
        return false;
    const std::string userId = GetUserID();
    if (!m_bConfigAuthority) {
        KVN_LOG_USER_REFUSAL(userId, "restart", LOG_ERROR, "Userid: %s is not authorized to restart the server.",
                             userId.c_str());
        return false;
    }
    ::LogServerMessageEx(1102, hAcp, userId.c_str());
    // The application carries out the restart. True says only that the request was posted to it.
    return ::PostAcpMessage(KVDEST_APP, ACP_MESSAGE_RESTARTSERVER, hAcp, lParam);
}

bool CUser::UpdateUserCfg(uint32_t hAcp, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::UpdateUserCfg");
    if (RefuseUnavailable("User configuration update request", nullptr))
        return false;
    const std::string userId = GetUserID();
    if (!m_bConfigAuthority) {
        KVN_LOG_USER_REFUSAL(userId, "reload", LOG_ERROR,
                             "Userid: %s is not authorized to update the user configuration.", userId.c_str());
        return false;
    }
    ::LogServerMessageEx(1103, hAcp, userId.c_str());
    // As with the restart, the reload is the application's work, and hAcp and lParam pass through
    // unchanged.
    return ::PostAcpMessage(KVDEST_APP, ACP_MESSAGE_UPDATEUSERCFG, hAcp, lParam);
}

// Shared by reading and changing the level, so both draw on the same budget of log lines for a
// user.
void CUser::RefuseLogLevel()
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::RefuseLogLevel");
    const std::string userId = GetUserID();
    // One decision for the refusal's lines: its own and the message's.
    const bool logged = AllowUserRefusalLine(userId, "log level");
    if (logged)
        KVN_LOG(LOG_ERROR, "Userid: %s is not authorized to change the server logging level.", userId.c_str());
    const kvn::LogQuietScope quiet(!logged);
    ::LogClientMessageEx(userId.c_str(), 601, KV_HACP_APPLICATION, userId.c_str(), static_cast<int>(m_hUser));
}

bool CUser::LogTraceLevel(uint32_t hAcp)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::LogTraceLevel");
    if (RefuseUnavailable("Log level request", nullptr))
        return false;
    // Stays 0 for a user without authority and when there is no log file; the client gets this 0
    // as its answer.
    uint32_t level = 0;
    if (m_bConfigAuthority) {
        if (const CLogFile* log = s_pLogFile)
            level = log->GetLevel();
        KVN_LOG(LOG_TRACE, "Current server log trace level: %d", static_cast<int>(level));
    } else {
        RefuseLogLevel();
    }
    // Sent after a refusal too, so a client waiting under this hAcp is not left without a reply.
    return PostImmediateToHandler(ACP_RESPONSE_LOGTRACELEVEL, hAcp, level);
}

bool CUser::UpdateSrvrLogLvl(uint32_t hAcp, uint32_t level)
{
    KVN_TRACE(TRACE_MASK_USER, "CUser::UpdateSrvrLogLvl");
    if (RefuseUnavailable("Log level change", nullptr))
        return false;
    if (!m_bConfigAuthority) {
        RefuseLogLevel();
        return false;
    }
    // Only the log line uses the name; the number itself goes on to the application as the client
    // sent it.
    KVN_LOG(LOG_PRIORITY, "New server logging level of %s requested by user %s", LevelName(level),
            GetUserID().c_str());
    return ::PostAcpMessage(KVDEST_APP, ACP_MESSAGE_UPDATESRVRLOGLVL, hAcp, static_cast<intptr_t>(level));
}
