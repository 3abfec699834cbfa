// CRexx: what the message and Message Collector functions ask of the script
// on its worker: prompts and script messages posted to the users component
// (answers and notices come back to the script's thread), the Message
// Collector's port and its record of the last message.
#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "host/host_mgr.h"
#include "host/collector/mc_listen.h"
#include "log/trace.h"
#include "rexx/rexx.h"
#include "rexx/rexx_env_settings.h"
#include "config/sys_cfg.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include "platform/message_queue.h"

namespace {

// The session handle of script prompts and messages.
constexpr uint16_t kHSessionScript = 4094;

} // namespace

uint32_t CRexx::ScriptThreadId() const
{
    std::lock_guard guard(m_lockThread);
    return m_pRexxQueue ? static_cast<uint32_t>(m_pRexxQueue->threadId()) : 0;
}

bool CRexx::IsUserMgrRunning() const
{
    return IsUserMgrUp();
}

std::string CRexx::KvnPrompt(const std::string& text, int32_t timeout, bool operators, const std::string& targetUser)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPrompt");
    const uint32_t threadId = ScriptThreadId();
    CAcpPromptRequest* request = CAcpPromptRequest::CreateAcpPromptRequest(
        threadId, GetDisplayName(), text, static_cast<uint32_t>(timeout),
        operators ? ACP_PROMPT_ALL_RESPONDERS : ACP_PROMPT_NAMED_USER, targetUser, kHSessionScript);
    if (!request || threadId == 0) {
        if (request)
            request->Release();
        KVN_LOG(LOG_ERROR, "Prompt request could not be built.");
        return {};
    }
    // Only the answer to this prompt ends the wait: an answer to an earlier
    // prompt whose wait a halt ended is dropped.
    CScriptRequest& wait = GetScriptRequest();
    wait.BeginRequest(REQ_WAIT_PROMPT, 0, request->GetRequestHandle());
    wait.TakeText();
    if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_REQUEST_KVNPROMPT>(request, 0u))) {
        request->Release();
        wait.EndRequest();
        KVN_LOG(LOG_ERROR, "Prompt request could not be posted to the users component.");
        return {};
    }
    wait.WaitOnRequest(CScriptRequest::kInfinite);
    return wait.TakeText();
}

bool CRexx::KvnMessage(uint32_t kind, const std::string& text, int32_t value)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnMessage");
    CAcpKvnMessage* message = CAcpKvnMessage::Create(kind, text, static_cast<uint32_t>(value), GetDisplayName(),
                                                     GetOwner(), kHSessionScript, ScriptThreadId());
    if (!message)
        return false;
    if (!::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_KVNMSG>(message, 0u))) {
        message->Release();
        return false;
    }
    return true;
}

int CRexx::GetMcPort() const
{
    return s_nMcPort.load();
}

void CRexx::GetMcLastMessage(int& number, int64_t& time, std::string& text) const
{
    number = 0, time = 0, text.clear();
    CHostMgr* mgr = CHostMgr::s_pHostMgr;
    if (!mgr)
        return;
    const CMcStatistics stats = mgr->GetMcStatistics();
    number = stats.nMessagesReceived;
    time = stats.tLastMessage;
    text = stats.strLastMessage;
}

bool CRexx::GetSetting(const std::string& name, std::string& value) const
{
    const CSysCfg* config = CSysCfg::GetRegistered();
    return config && RexxConfigSetting(*config, name, value);
}

bool CRexx::MoveTimeAcqCall(int days, int hours)
{
    CSysCfg* config = CSysCfg::GetRegistered();
    return config && RexxMoveTimeAcqCall(*config, days, hours);
}
