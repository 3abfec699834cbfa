/*
 * Connects the host manager and its sessions to the running server by forwarding their interface
 * calls to the server's global functions and to managers looked up through CServerMgr. Both link
 * classes share the two lookup helpers, which run afresh on each call, so a manager that is absent
 * gives a plain negative result. Scripts are reached in two ways: by interface pointer for the
 * console calls, and by id through the one poster that SetScriptPoster installs.
 */
#include "host/host_mgr_links.h"

#include "basui/base_mgr.h"
#include "host/rexx_console_script.h"
#include "host/session_lock_keeper.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "server/server_mgr.h"

#include <atomic>

namespace {

bool UserMgrRunning()
{
    // Neither the server manager nor the user manager is taken for granted; if either is absent
    // the answer is "not running".
    const CServerMgr* svrMgr = CServerMgr::GetServerMgr();
    const CBaseMgr* userMgr = svrMgr ? svrMgr->GetManager(KVCID_USER) : nullptr;
    return userMgr && userMgr->GetState() == MGR_STATE_RUNNING;
}

// The REXX manager keeps the scripts' session locks; a server without one
// keeps none.
ISessionLockKeeper* SessionLockKeeper()
{
    const CServerMgr* svrMgr = CServerMgr::GetServerMgr();
    // The cast gives null for a missing manager and also for one that does not implement
    // ISessionLockKeeper, so the callers have a single case to test.
    auto* keeper = dynamic_cast<ISessionLockKeeper*>(svrMgr ? svrMgr->GetManager(KVCID_REXX) : nullptr);
    if (!keeper) {
        KVN_TRACE(TRACE_MASK_HOST, "CServerHostMgrLinks::SessionLockKeeper");
        KVN_LOG(LOG_STATE, "No REXX manager: no script session locks kept");
    }
    return keeper;
}

std::atomic<ScriptPoster> s_scriptPoster{nullptr};

} // namespace

void SetScriptPoster(ScriptPoster poster)
{
    s_scriptPoster = poster;
}

bool PostAcpMessageToScriptById(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    // Loaded once, so the pointer tested is the one called even if SetScriptPoster changes it in
    // between.
    const ScriptPoster poster = s_scriptPoster.load();
    return poster && poster(scriptId, messageId, wParam, lParam);
}

bool CServerHostMgrLinks::PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    // The leading :: is needed: without it the name would find this member and the call would
    // recurse.
    return ::PostAcpMessage(destination, messageId, wParam, lParam);
}

bool CServerHostMgrLinks::PostToUserMgr(const AcpTypedMessage<CUserMgrThread>& message)
{
    return ::PostAcpMessage(message);
}

void CServerHostMgrLinks::LogServerMessage(uint32_t number)
{
    ::LogServerMessage(number, 0);
}

bool CServerHostMgrLinks::IsUserMgrRunning()
{
    return UserMgrRunning();
}

void CServerHostMgrLinks::AddSessionLock(const std::string& sessionName)
{
    // With no keeper the request is dropped, and the caller gets no sign of it.
    if (ISessionLockKeeper* keeper = SessionLockKeeper())
        keeper->AddSessionLock(sessionName);
}

// The script value of ACP_HOSTMGR_BINDREXX is the script's console interface.
bool CServerHostMgrLinks::PostAcpMessageToRexx(uintptr_t script, uint32_t messageId, uintptr_t wParam,
                                               intptr_t lParam)
{
    // The integer is turned back into a pointer with only a null test, so the caller must pass the
    // IRexxConsoleScript* of a script that still exists.
    auto* console = reinterpret_cast<IRexxConsoleScript*>(script);
    return console && console->PostAcpMessageToRexx(messageId, wParam, lParam);
}

std::string CServerHostMgrLinks::GetScriptName(uintptr_t script)
{
    auto* console = reinterpret_cast<IRexxConsoleScript*>(script);
    return console ? console->GetScriptName() : std::string();
}

bool CServerEmulRouter::PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    return ::PostAcpMessage(destination, messageId, wParam, lParam);
}

bool CServerEmulRouter::IsUserMgrRunning()
{
    return UserMgrRunning();
}

bool CServerEmulRouter::DisableSessionLock(const std::string& sessionName)
{
    ISessionLockKeeper* keeper = SessionLockKeeper();
    // False means either that there is no keeper or that the keeper itself returned false; callers
    // cannot tell which.
    return keeper && keeper->DisableSessionLock(sessionName);
}

bool CServerEmulRouter::RemoveSessionLock(const std::string& sessionName)
{
    ISessionLockKeeper* keeper = SessionLockKeeper();
    return keeper && keeper->RemoveSessionLock(sessionName);
}

void CServerEmulRouter::LogClientMessage(IEmulClient* handler, uint32_t number, const std::string& insert)
{
    // A message without a client handler is logged with an empty user id.
    const std::string user = handler ? handler->GetUserId() : std::string();
    ::LogClientMessageEx(user.c_str(), number, KV_HACP_NOSESSION, insert.c_str(), 0);
}

void CServerEmulRouter::ShowMessageBox(const std::string& text)
{
    KVN_TRACE(TRACE_MASK_HOST, "CServerEmulRouter::ShowMessageBox");
    // The text is passed as an argument and not as the format, so percent signs in it are not
    // interpreted.
    KVN_LOG(LOG_ERROR, "%s", kvn::EscapeForLog(text).c_str());
}

bool CServerEmulRouter::PostAcpMessageToScript(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    return PostAcpMessageToScriptById(scriptId, messageId, wParam, lParam);
}
