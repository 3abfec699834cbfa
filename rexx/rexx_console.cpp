// CRexx: what the external functions and the system exit ask of the script
// on its worker thread: the console (SAY, PULL, KVN_SAY, KVN_KBHIT,
// KVN_CLS, KVN_ANSI), KVN_SUSPEND, and starting, stopping and describing
// other scripts through the manager.
#include "acp/acp_ids.h"
#include "acp/acp_msg_prompt.h"
#include "host/device_rexx.h"
#include "log/trace.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <cstring>
#include <memory>

// Without script information the owner is the empty string, and StartProgram and StopProgram then
// pass that on.
std::string CRexx::GetOwner() const
{
    return m_pInfo ? m_pInfo->m_strOwner : std::string();
}

// Ends the wait that KvnCls holds, once the console reader has cleared the screen. The answer
// carries its kind, so it is meant for a pending REQ_WAIT_CLS only.
bool CRexx::SignalRequestor()
{
    return m_pRequest->SignalRequestor(REQ_WAIT_CLS);
}

// Turns a prompt's response into an answer for the waiting script thread. A null message gives
// false; otherwise the message is released here, whether or not a wait takes the answer.
bool CRexx::GetResponseFromKvnPrompt(CAcpBuf* message)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::GetResponseFromKvnPrompt");
    if (!message)
        return false;
    ScriptRequestAnswer answer;
    answer.kind = REQ_WAIT_PROMPT;
    answer.text = static_cast<CAcpPromptResponse*>(message)->GetAnswer();
    answer.handle = message->GetRequestHandle(); // the prompt's own answer only
    // Text and handle are already copied into the answer, and the message is not touched after
    // this.
    message->Release();
    return m_pRequest->SignalRequestor(answer);
}

// SAY ends its line with CR LF, so a null text still writes an empty line.
bool CRexx::KvnSay(const char* text)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSay");
    KVN_LOG(LOG_TRACE, "String to SAY: %s", text ? text : "");
    CDeviceRexx* device = GetDeviceRexx();
    if (!device) {
        KVN_LOG(LOG_ERROR, "Rexx script not bound to Rexx session. Operation not done.");
        return false;
    }
    std::string line = text ? text : "";
    line += "\r\n";
    return device->Say(line.c_str());
}

// Unlike KvnSay this adds no line end, and a null text writes zero characters.
bool CRexx::KvnApiSay(const char* text)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnApiSay");
    KVN_LOG(LOG_TRACE, "String to KVN_SAY: %s", text ? text : "");
    CDeviceRexx* device = GetDeviceRexx();
    if (!device) {
        KVN_LOG(LOG_ERROR, "Rexx script not bound to Rexx session. Operation not done.");
        return false;
    }
    return device->Say(text ? text : "", text ? std::strlen(text) : 0);
}

bool CRexx::KvnPull(char* buffer, size_t size)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnPull");
    CDeviceRexx* device = GetDeviceRexx();
    // A size of 0 must stop here, because size - 1 below would wrap round to a huge count.
    if (!device || !buffer || size == 0) {
        KVN_LOG(LOG_ERROR, "Rexx script not bound to Rexx session. Operation not done.");
        return false;
    }
    // Taken before the read blocks, so that a halt arriving during it shows as a changed count. An
    // unchanged count leaves earlier halts unconsumed.
    const uint64_t halts = m_pRequest->HaltCount();
    // The device copies up to its count of characters and then a zero: the
    // zero takes the buffer's last place.
    const bool pulled = device->Pull(buffer, size - 1);
    if (!pulled && m_pRequest->HaltCount() != halts)
        m_pRequest->ConsumeHalts(); // the halt ended this read
    return pulled;
}

int CRexx::KvnKbHit()
{
    CDeviceRexx* device = GetDeviceRexx();
    return device ? device->KbHit() : 0;
}

// Returns 0 after the wait, however that wait ended, and 1 when there is no device or the clear
// was not accepted.
int CRexx::KvnCls()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnCls");
    CDeviceRexx* device = GetDeviceRexx();
    if (!device)
        return 1;
    // The wait is pending before the reader is woken, so its signal is
    // never early.
    const std::shared_ptr<CScriptRequest> request = m_pRequest;
    request->BeginRequest(REQ_WAIT_CLS);
    if (!device->ClearScreen()) {
        // No reader will signal this wait, so it is withdrawn.
        request->EndRequest();
        return 1;
    }
    request->WaitOnRequest(CScriptRequest::kInfinite);
    return 0;
}

// Nothing signals a normal end: the time limit runs out, or a halt ends the wait early. The result
// is true in both cases.
bool CRexx::KvnSuspend(long ms)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnSuspend");
    KVN_LOG(LOG_STATE, "nDelay: %ld", ms);
    const std::shared_ptr<CScriptRequest> request = m_pRequest;
    request->BeginRequest(REQ_SUSPEND);
    request->WaitOnRequest(ms);
    request->SetResult(REQ_RESULT_SUCCESS);
    return true;
}

// Returns the setting after the call: 0 for off, 1 for on, -1 without a device. A blank asks for
// the setting, and an unknown letter does the same after logging an error.
int CRexx::KvnAnsi(char option)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::KvnAnsi");
    KVN_LOG(LOG_STATE, "Input parameter: %c", option);
    CDeviceRexx* device = GetDeviceRexx();
    if (!device) {
        KVN_LOG(LOG_ERROR, "Rexx script not bound to Rexx session. Operation not done.");
        return -1;
    }
    int answer = -1;
    switch (option) {
    case '0':
    case 'N':
    case 'n':
        answer = device->DisableAnsiEmulation();
        break;
    case '1':
    case 'Y':
    case 'y':
        answer = device->EnableAnsiEmulation();
        break;
    case ' ':
        answer = device->QueryAnsiEmulation();
        break;
    default:
        KVN_LOG(LOG_ERROR, "Invalid input parameter: %c. Querying current AnsiEmulation setting", option);
        answer = device->QueryAnsiEmulation();
        break;
    }
    if (answer == 0)
        KVN_LOG(LOG_TRACE, "Ansi emulation disabled");
    else if (answer == 1)
        KVN_LOG(LOG_TRACE, "Ansi emulation enabled");
    else
        KVN_LOG(LOG_ERROR, "Ansi emulation query failed");
    return answer;
}

// True means only that the request was posted. A program that does not exist still gives true here
// and fails later in the manager.
bool CRexx::StartProgram(const std::string& program, const std::string& parameters)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::StartProgram");
    auto info = std::make_unique<CRexxScriptInfo>(program, parameters, GetOwner());
    // A script started by a system-started script counts as system-started too.
    info->m_bSystemStarted = m_pInfo && m_pInfo->m_bSystemStarted;
    if (!::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info.get(), 0u))) {
        KVN_LOG(LOG_ERROR, "Start of %s not posted", program.c_str());
        return false;
    }
    // Released only after a successful post; on the failure path above, the unique_ptr still frees
    // the information.
    info.release(); // the manager's now
    return true;
}

int CRexx::StopProgram(int handle)
{
    CRexxMgr* manager = CRexxMgr::GetRexxMgr();
    return manager ? manager->StopProgram(GetOwner(), handle) : 0;
}

bool CRexx::FindScriptFacts(int handle, RexxScriptFacts& facts) const
{
    CRexxMgr* manager = CRexxMgr::GetRexxMgr();
    return manager && manager->FindScriptFacts(handle, facts);
}

// Leaves facts untouched when the script has no information.
void CRexx::FillScriptFacts(RexxScriptFacts& facts) const
{
    if (!m_pInfo)
        return;
    const CRexxScriptInfo& info = *m_pInfo;
    {
        std::lock_guard lock(m_lockTimes);
        // The full path is read under the lock, and while it is empty the name given at the start
        // is reported.
        facts.program = info.m_strFullPath.empty() ? info.m_strScriptName : info.m_strFullPath;
    }
    facts.parameters = info.m_strParameters;
    facts.owner = info.m_strOwner;
    facts.startDay = info.m_strStartDay;
    facts.startMonth = info.m_strStartMonth;
    facts.startYear = info.m_strStartYear;
    facts.startHour = info.m_strStartHour;
    facts.startMinute = info.m_strStartMinute;
    facts.startSecond = info.m_strStartSecond;
    facts.state = GetScriptState();
}
