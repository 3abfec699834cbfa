#include "host/host_mgr_links.h"

#include "basui/base_mgr.h"
#include "host/rexx_console_script.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "server/server_mgr.h"

bool CServerHostMgrLinks::PostAcpMessage(uint32_t destination, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    return ::PostAcpMessage(destination, messageId, wParam, lParam);
}

void CServerHostMgrLinks::LogServerMessage(uint32_t number)
{
    ::LogServerMessage(number, 0);
}

bool CServerHostMgrLinks::IsUserMgrRunning()
{
    const CServerMgr* svrMgr = CServerMgr::GetServerMgr();
    const CBaseMgr* userMgr = svrMgr ? svrMgr->GetManager(KVCID_USER) : nullptr;
    return userMgr && userMgr->GetState() == MGR_STATE_RUNNING;
}

void CServerHostMgrLinks::AddSessionLock(const std::string& sessionName)
{
    // The REXX manager keeps the scripts' session locks; until it runs in
    // this server there is no record to add.
    KVN_TRACE(TRACE_MASK_HOST, "CServerHostMgrLinks::AddSessionLock");
    KVN_LOG(LOG_STATE, "No script session locks kept for session %s", sessionName.c_str());
}

// The script value of ACP_HOSTMGR_BINDREXX is the script's console interface.
bool CServerHostMgrLinks::PostAcpMessageToRexx(uintptr_t script, uint32_t messageId, uintptr_t wParam,
                                               intptr_t lParam)
{
    auto* console = reinterpret_cast<IRexxConsoleScript*>(script);
    return console && console->PostAcpMessageToRexx(messageId, wParam, lParam);
}

std::string CServerHostMgrLinks::GetScriptName(uintptr_t script)
{
    auto* console = reinterpret_cast<IRexxConsoleScript*>(script);
    return console ? console->GetScriptName() : std::string();
}
