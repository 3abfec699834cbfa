// CRexx: what the user password functions ask of the script on its worker:
// the configured users, a password in the server's own user file (under the
// user file's lock, held by a stand-in user named "REXX") and a system
// account's password through the users component's account layer.
#include "config/server_config_files.h"
#include "config/user_cfg.h"
#include "log/trace.h"
#include "rexx/rexx.h"
#include "acp/acp_ids.h"
#include "server/acp_routing.h"
#include "server/config_files.h"
#include "server/kvcid.h"
#include "svrcom/comm_mgr.h"
#include "server/user_cfg_use.h"
#include "user/user.h"
#include "user/user_mgr.h"

#include <memory>
#include <mutex>

bool CRexx::FindConfiguredUser(const std::string& userId, std::string& group) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::FindConfiguredUser");
    CUserCfgUse use;
    const CUserCfg* users = use.Get();
    if (!users)
        return false;
    std::lock_guard hold(users->TransferLock());
    const int index = users->FindUserById(userId);
    if (index < 0)
        return false;
    group = users->m_arrUsers[static_cast<size_t>(index)].m_strGroup;
    return true;
}

int CRexx::SetKvnPassword(const std::string& userId, const std::string* oldPassword, const std::string& newPassword)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SetKvnPassword");
    CUserCfgUse use; // the configuration is not replaced meanwhile
    CUserCfg* users = use.Get();
    if (!users)
        return 1;
    CUserMgr* mgr = CUserMgr::GetUserMgr();
    auto holder = std::make_unique<CUser>(nullptr);
    holder->SetUserID("REXX");
    std::string other;
    if (!mgr || !mgr->LockFile(true, holder.get(), 1, &other)) {
        KVN_LOG(LOG_ERROR, "User configuration file locked by %s. Password not changed for user: %s", other.c_str(),
                userId.c_str());
        return 9;
    }
    const int saved = UpdateAndSaveUserPsw(*users, userId, oldPassword, newPassword,
                                           CUserCfg::GetConfigDirectory() + kvn::kUserConfigFileName);
    mgr->RemoveLocks(holder.get());
    switch (saved) {
    case USER_PSW_SAVED: return 0;
    case USER_PSW_NO_USER: return 1;
    case USER_PSW_WRONG_OLD: return 2;
    default: return 6; // not written: the user gone from the file on disk, the file unreadable or unwritable
    }
}

int CRexx::SetSystemPassword(const std::string& userId, const std::string* oldPassword,
                             const std::string& newPassword)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SetSystemPassword");
    CUser user(nullptr);
    const uint32_t code = oldPassword ? user.WinChangePsw(0, userId, *oldPassword, newPassword)
                                      : user.WinSetPsw(userId, newPassword);
    return static_cast<int>(code);
}

void CRexx::ControlModemListeners(bool start)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::ControlModemListeners");
    // The listeners are the communications manager's: it starts or stops
    // them on its own thread and answers on the script's thread.
    constexpr long kAnswerWaitMs = 60000;
    const uint32_t thread = ScriptThreadId();
    if (thread == 0)
        return;
    CScriptRequest& wait = GetScriptRequest();
    wait.BeginRequest(REQ_WAIT_TAPI);
    if (!::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_CNTLTAPI, start ? CNTLTAPI_START : CNTLTAPI_STOP,
                          static_cast<intptr_t>(thread))) {
        wait.EndRequest();
        KVN_LOG(LOG_TRACE, "The communications manager does not run: modem listeners not changed.");
        return;
    }
    wait.WaitOnRequest(kAnswerWaitMs);
}
