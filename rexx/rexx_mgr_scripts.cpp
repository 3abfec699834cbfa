// CRexxMgr: the script list: starts, handles, display names, client
// operations and the clean-up of ended scripts.
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "basui/server_state.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_status_receiver.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/rexx_script_info.h"
#include "server/server_messages.h"

#include "user/user.h"
#include "user/user_mgr.h"

#include <malloc.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Builds the name under which logs and clients know a script: the part after the last backslash,
// then the handle in brackets. "c:\scripts\report.rex" with handle 12 gives "report.rex (12)".
// Only backslashes separate folders here, so "../outside.rex" keeps its dots and slash.
std::string CRexxMgr::MakeDisplayName(const std::string& scriptName, int handle)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::MakeDisplayName");
    std::string name = scriptName + " (" + std::to_string(handle) + ")";
    if (const size_t slash = name.find_last_of('\\'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.size() > static_cast<size_t>(kDisplayNameMax)) {
        KVN_LOG(LOG_WARNING, "REXX name truncated: %s", name.c_str());
        // The cut is made at the front because the handle stands at the end, and the handle is
        // what tells two runs of one program apart. A name of 66 characters with " (1)" has 70; at
        // a limit of 64 the first 6 go.
        name.erase(0, name.size() - kDisplayNameMax);
    }
    return name;
}

// Tells the starting user why a script did not start, as "name: reason". A handle of 0 means no
// user started it, so there is nobody to tell and only the caller's log line remains.
void TellScriptStartFailed(const std::string& owner, uint32_t hUser, const std::string& name, const char* reason)
{
    if (hUser == 0)
        return;
    const std::string text = name + ": " + reason;
    ::TellUserMessageEx(owner.c_str(), kScriptStartFailedMessage, KV_HACP_APPLICATION, text.c_str(),
                        static_cast<int>(hUser));
}

// Gives the next handle from 1 to kMaxHandle, or 0 when none is free, which is why 0 can't be a
// script's handle. Numbers are handed out in rising order and looked up in the list only after the
// first wrap.
int CRexxMgr::CreateRexxHandle()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::CreateRexxHandle");
    if (++m_nLastHandle > kMaxHandle) {
        m_nLastHandle = 1;
        m_bHandleWrapped = true;
    }
    // Before the first wrap a number can't have been given out earlier, and with an empty list
    // none is in use, so the search can be skipped.
    if (!m_bHandleWrapped || m_listScripts.empty()) {
        KVN_LOG(LOG_STATE, "Created Rexx handle: %d", m_nLastHandle);
        return m_nLastHandle;
    }
    // With as many scripts listed as there are handles the search could not succeed, so it is not
    // begun.
    if (m_listScripts.size() >= static_cast<size_t>(kMaxHandle)) {
        KVN_LOG(LOG_ERROR, "No Rexx handles available.");
        return 0;
    }
    bool wrapped = false;
    // Steps on until a number is found that no listed script has. After a wrap with script 1 still
    // listed, 1 is passed over and 2 is given.
    while (FindRexxUsingID(m_nLastHandle)) {
        if (++m_nLastHandle > kMaxHandle) {
            m_nLastHandle = 1;
            // The search may start in the middle of the range, so the first wrap only leads on to
            // the lower numbers. Reaching the end a second time means the whole range has been
            // tried.
            if (wrapped) {
                KVN_LOG(LOG_ERROR, "No Rexx handles available.");
                return 0;
            }
            wrapped = true;
        }
    }
    KVN_LOG(LOG_STATE, "Created Rexx handle: %d", m_nLastHandle);
    return m_nLastHandle;
}

// Takes over the start information, so a refusal at any step also frees it. The checks run from
// the general to the particular: server stop, running limit, free handle, then the script's own
// Init. True means the script is listed and its first message was posted; the program itself runs
// later, and failures from then on are not seen here.
bool CRexxMgr::StartScript(std::unique_ptr<CRexxScriptInfo> info)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::StartScript");
    if (!info)
        return false;
    if (IsServerStopping() || IsShuttingDown()) {
        KVN_LOG(LOG_ERROR, "System shutdown in progress. Program not started");
        TellScriptStartFailed(info->m_strOwner, info->m_hStartingUser, info->m_strScriptName, "the server is stopping.");
        return false;
    }
    if (!AdmitStart(*info))
        return false;
    const int handle = CreateRexxHandle();
    if (handle == 0) {
        // No script runs without a handle of its own.
        KVN_LOG(LOG_PRIORITY, "Userid %s failed to start REXX script: %s", info->m_strOwner.c_str(),
                info->m_strScriptName.c_str());
        TellScriptStartFailed(info->m_strOwner, info->m_hStartingUser, info->m_strScriptName,
                        "no script handle is free.");
        return false;
    }
    auto script = std::make_unique<CRexx>(m_bridge, GetThreadClock());
    script->SetScriptHandle(handle);
    // The handle has to be known before the display name is made, since the name contains it, and
    // both must be in the information before Init receives it.
    info->m_hScript = static_cast<uint32_t>(handle);
    info->m_strDisplayName = MakeDisplayName(info->m_strScriptName, handle);
    // Init gets the unique_ptr itself and may empty it, so what the messages after it need is
    // copied first.
    const std::string owner = info->m_strOwner;
    const std::string display = info->m_strDisplayName;
    const uint32_t hUser = info->m_hStartingUser;
    if (!script->Init(info)) {
        KVN_LOG(LOG_PRIORITY, "Userid %s failed to start REXX script: %s", owner.c_str(), display.c_str());
        TellScriptStartFailed(owner, hUser, display, "the script could not be set up.");
        return false;
    }
    // From here the list holds the script as a plain pointer; until now a failed Init let the
    // unique_ptr delete it.
    CRexx* started = script.release();
    {
        std::lock_guard lock(m_lockScripts);
        m_listScripts.push_back(started);
    }
    KVN_LOG(LOG_PRIORITY, "Userid %s is starting REXX script: %s", owner.c_str(), display.c_str());
    // Posted only after the script is in the list, so that lookups by handle can already find it
    // when it handles its first message.
    started->PostAcpMessageToRexx(ACP_REXX_INITSYSTEM, 0, 0);
    return true;
}

namespace {

// Started and not yet ended: halted, done and failed scripts stay listed
// for the clients, and a detached one is on its way out.
bool IsRunning(const CRexx& script)
{
    const int state = script.GetScriptState();
    return state == REXX_STATE_STARTING || state == REXX_STATE_RUNNING || state == REXX_STATE_STOPPING;
}

} // namespace

// A peer link's EXEC records and a user's client each may keep a bounded
// number of scripts running: each script holds two threads and an
// interpreter. What scripts start themselves is the site's own doing and is
// not refused, though a user's such scripts count against the user.
bool CRexxMgr::AdmitStart(const CRexxScriptInfo& info)
{
    // A peer link takes precedence: if both a link and a user are set, the start is counted
    // against the link.
    const bool peer = info.m_nStartingPeerLink != 0;
    if (!peer && info.m_hStartingUser == 0)
        return true;
    int running = 0;
    for (const CRexx* script : m_listScripts) {
        if (!IsRunning(*script))
            continue;
        const CRexxScriptInfo& other = script->GetInfo();
        // For a user only the owner is compared, so scripts that reached the list in other ways
        // under the same owner count as well. For a peer only the link number decides, whoever the
        // owner is.
        if (peer ? other.m_nStartingPeerLink == info.m_nStartingPeerLink : other.m_strOwner == info.m_strOwner)
            ++running;
    }
    // The count leaves out the script asking to start. With a limit of 5, four running scripts
    // admit a fifth, and five refuse a sixth; a limit of 0 refuses each counted start.
    if (running < (peer ? m_nMaxScriptsPerPeerLink : m_nMaxScriptsPerUser))
        return true;
    RefuseStart(info, running);
    return false;
}

// Reports a start that AdmitStart turned down: a user gets a log line and a client message, a peer
// link gets a log line and, if it waits for an answer, a failed-script notice through the
// application component.
void CRexxMgr::RefuseStart(const CRexxScriptInfo& info, int running)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::RefuseStart");
    const std::string name = kvn::EscapeForLog(info.m_strScriptName);
    if (info.m_nStartingPeerLink == 0) {
        KVN_LOG_USER_REFUSAL(info.m_strOwner, "script start", LOG_ERROR,
                             "Userid %s: REXX script %s not started: %d of its scripts are running, as many as may",
                             info.m_strOwner.c_str(), name.c_str(), running);
        // The clients' catalogue has no "too many"; the log says why.
        const std::string text =
            info.m_strParameters.empty() ? info.m_strScriptName : info.m_strScriptName + " " + info.m_strParameters;
        ::LogClientMessageEx(info.m_strOwner.c_str(), 31602, KV_HACP_APPLICATION, text.c_str(),
                             static_cast<int>(info.m_hStartingUser));
        return;
    }
    const std::string link = "peer link " + kvn::EscapeForLog(info.m_strPeerLinkId);
    KVN_LOG_USER_REFUSAL(link, "script start", LOG_ERROR,
                         "REXX script %s from %s not started: %d scripts it started are running, as many as may",
                         name.c_str(), link.c_str(), running);
    // Without a link id or a positive reply number there is no waiting request to answer, so the
    // log line is enough.
    if (info.m_strPeerLinkId.empty() || info.m_lPeerReply <= 0)
        return;
    // The peer waits for the script's end: it hears of a script that could
    // not run, as when the interpreter cannot run it.
    auto* copy = new CRexxScriptInfo(info);
    copy->m_strFullPath = info.m_strScriptName;
    // The same code a script ends with when its console is refused, so the peer sees a script that
    // could not run, not one that ran and failed.
    copy->m_lCompletionCode = REXX_CC_NOT_READY;
    // A successful post hands the copy to the receiving thread, which then frees it; only after a
    // failed post does it still belong to this method.
    if (!::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTFAILED>(copy, 0u)))
        delete copy;
}

// Finds a script by handle, or gives null. It takes no lock itself, and the pointer is good only
// while the script exists. CreateRexxHandle uses it to see whether a number is taken.
CRexx* CRexxMgr::FindRexxUsingID(int handle) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::FindRexxUsingID");
    for (CRexx* script : m_listScripts) {
        if (script->GetScriptHandle() == handle) {
            KVN_LOG(LOG_STATE, "Script with ID %d found: %s", handle, script->GetDisplayName().c_str());
            return script;
        }
    }
    KVN_LOG(LOG_STATE, "Script with ID %d not found", handle);
    return nullptr;
}

namespace {

// The default authority check for StopProgram. It denies when there is no user manager or the user
// is unknown.
bool ManagesAllScriptsByUsers(const std::string& owner)
{
    CUserMgr* users = CUserMgr::GetUserMgr();
    if (!users)
        return false;
    const CUser* user = users->FindUser(owner);
    return user && user->HasManageScriptsAuthority();
}

// Atomic because it may be replaced while another thread is in StopProgram. Null means that the
// user manager is asked.
std::atomic<CRexxMgr::ManagesAllScripts> s_managesAllScripts{nullptr};

} // namespace

// Replaces the authority check that StopProgram uses for callers who don't own the script; passing
// null brings back the default.
void CRexxMgr::SetManagesAllScripts(ManagesAllScripts check)
{
    s_managesAllScripts = check;
}

// Copies the script's facts while the lock is held, so the caller can go on using them after the
// script has gone. When the handle is unknown, the caller's structure is left as it was.
bool CRexxMgr::FindScriptFacts(int handle, RexxScriptFacts& facts) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::FindScriptFacts");
    std::lock_guard lock(m_lockScripts);
    for (const CRexx* script : m_listScripts) {
        if (script->GetScriptHandle() == handle) {
            script->FillScriptFacts(facts);
            return true;
        }
    }
    KVN_LOG(LOG_STATE, "Script with ID %d not found", handle);
    return false;
}

bool CRexxMgr::FindScriptOwnerByThread(uint32_t threadId, std::string& owner) const
{
    std::lock_guard lock(m_lockScripts);
    for (const CRexx* script : m_listScripts) {
        // Thread id 0 matches no script, so one that reports 0 for its thread is not mistaken for
        // the caller's.
        if (threadId != 0 && script->ScriptThreadId() == threadId) {
            owner = script->GetOwner();
            return true;
        }
    }
    return false;
}

bool CRexxMgr::FindOwnerByThreadId(uint32_t threadId, std::string& owner)
{
    const CRexxMgr* mgr = s_pRexxMgr.load();
    return mgr && mgr->FindScriptOwnerByThread(threadId, owner);
}

// Returns shared ownership, so the request object stays valid for the caller after the lock is
// released, even if the script is removed meanwhile. Null means the handle is unknown.
std::shared_ptr<CScriptRequest> CRexxMgr::FindScriptRequest(int handle) const
{
    std::lock_guard lock(m_lockScripts);
    for (const CRexx* script : m_listScripts)
        if (script->GetScriptHandle() == handle)
            return script->ScriptRequest();
    return nullptr;
}

// Finds and posts under one hold of the lock, so no script pointer leaves the method. False stands
// both for an unknown handle and for a post that failed.
bool CRexxMgr::PostToScript(int handle, uint32_t messageId, uintptr_t wParam, intptr_t lParam) const
{
    std::lock_guard lock(m_lockScripts);
    for (CRexx* script : m_listScripts)
        if (script->GetScriptHandle() == handle)
            return script->PostAcpMessageToRexx(messageId, wParam, lParam);
    return false;
}

bool CRexxMgr::PostToScriptById(uint32_t handle, uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    CRexxMgr* mgr = GetRexxMgr();
    return mgr && mgr->PostToScript(static_cast<int>(handle), messageId, wParam, lParam);
}

// Halts a script for its owner or for someone who manages all scripts. Returns 1 only when the
// caller may not do it; 0 covers both a posted halt and a script that doesn't exist. The halt is a
// message, so the program may still be running on return.
int CRexxMgr::StopProgram(const std::string& callerOwner, int handle)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::StopProgram");
    RexxScriptFacts target;
    if (!FindScriptFacts(handle, target))
        return 0;
    // User ids are compared without regard to case: "victim" may stop a script of "VICTIM".
    bool allowed = strcasecmp(target.owner.c_str(), callerOwner.c_str()) == 0;
    if (!allowed) {
        const ManagesAllScripts check = s_managesAllScripts.load();
        // An installed check decides alone; the user manager is not asked as well.
        allowed = check ? check(callerOwner) : ManagesAllScriptsByUsers(callerOwner);
    }
    if (!allowed) {
        KVN_LOG(LOG_TRACE, "Owner %s may not stop script %d of %s", callerOwner.c_str(), handle,
                target.owner.c_str());
        return 1;
    }
    // The authority check ran without this lock, so the script may have ended since its facts were
    // read. It is therefore looked up again, and if it has gone nothing is posted and the result
    // is still 0.
    std::lock_guard lock(m_lockScripts);
    for (CRexx* script : m_listScripts)
        if (script->GetScriptHandle() == handle)
            script->PostAcpMessageToRexx(ACP_REXX_HALTSCRIPT, 0, 0);
    return 0;
}

// Posts one message to the owner's scripts that are still starting or running, and returns how
// many posts succeeded. Halting and session rechecks share it, so both reach the same scripts;
// "what" is only the start of the log line.
int CRexxMgr::PostToScriptsOfOwner(const std::string& owner, uint32_t messageId, const char* what)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::PostToScriptsOfOwner");
    if (owner.empty())
        return 0;
    int posted = 0;
    std::lock_guard lock(m_lockScripts);
    for (CRexx* script : m_listScripts) {
        // Scripts the system started under this owner are left alone. The state test relies on the
        // order of the state values: STOPPING and those after it are passed over, so a script
        // already halting gets no second message.
        if (script->GetInfo().m_bSystemStarted || strcasecmp(script->GetOwner().c_str(), owner.c_str()) != 0 ||
            script->GetScriptState() >= REXX_STATE_STOPPING)
            continue;
        KVN_LOG(LOG_TRACE, "%s Rexx script %s of %s", what, script->GetDisplayName().c_str(), owner.c_str());
        if (script->PostAcpMessageToRexx(messageId, 0, 0))
            ++posted;
    }
    return posted;
}

int CRexxMgr::HaltScriptsOfOwner(const std::string& owner)
{
    return PostToScriptsOfOwner(owner, ACP_REXX_HALTSCRIPT, "Halting");
}

// For callers without a manager pointer; while no manager exists there is nothing to halt and the
// count is 0.
int CRexxMgr::HaltScriptsOfUserId(const std::string& userId)
{
    CRexxMgr* mgr = s_pRexxMgr.load();
    return mgr ? mgr->HaltScriptsOfOwner(userId) : 0;
}

int CRexxMgr::RecheckSessionsOfOwner(const std::string& owner)
{
    return PostToScriptsOfOwner(owner, ACP_REXX_RECHECKSESSION, "Rechecking the session of");
}

int CRexxMgr::RecheckSessionsOfUserId(const std::string& userId)
{
    CRexxMgr* mgr = s_pRexxMgr.load();
    return mgr ? mgr->RecheckSessionsOfOwner(userId) : 0;
}

CRexx* CRexxMgr::FindRexxUsingSessionHandle(int hSession) const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::FindRexxUsingSessionHandle");
    for (CRexx* script : m_listScripts) {
        if (script->GetConsoleSession() == hSession) {
            KVN_LOG(LOG_STATE, "Rexx script with hSession %d found: %s", hSession, script->GetDisplayName().c_str());
            return script;
        }
    }
    KVN_LOG(LOG_STATE, "Rexx script with hSession %d not found", hSession);
    return nullptr;
}

// Carries out a client's request on the script whose console it names. Two values are packed into
// "word": the operation in the low 16 bits and the user handle in the high 16, so 0x00050003 is
// user 5 asking for operation 3, a halt. The result tells only whether the message was posted; the
// script acts on it later.
bool CRexxMgr::ScriptOperation(uint32_t hAcp, uint32_t word)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ScriptOperation");
    const int hSession = static_cast<int>(hAcp & 0xFFFF);
    const uint32_t operation = word & 0xFFFF;
    const uint32_t user = word >> 16;
    KVN_LOG(LOG_TRACE, "Session Handle: %d  Operation type: %u ", hSession, operation);
    // Handle 0 names no console, so it is refused before the search and can't match a script that
    // has none yet.
    CRexx* script = hSession ? FindRexxUsingSessionHandle(hSession) : nullptr;
    if (!script)
        return false;
    const char* name = script->GetDisplayName().c_str();
    switch (operation) {
    case 1:
        KVN_LOG(LOG_TRACE, "User %u starting another Rexx Script like %s (%d)", user, name, hSession);
        return script->PostAcpMessageToRexx(ACP_REXX_RESTARTSCRIPT, user, 0);
    case 2:
        KVN_LOG(LOG_TRACE, "User %u toggling Trace for Rexx Script %s (%d)", user, name, hSession);
        return script->PostAcpMessageToRexx(ACP_REXX_TRACESCRIPT, user, 0);
    case 3:
        KVN_LOG(LOG_TRACE, "User %u halting Rexx Script %s (%d)", user, name, hSession);
        return script->PostAcpMessageToRexx(ACP_REXX_HALTSCRIPT, user, 0);
    case 4:
        KVN_LOG(LOG_TRACE, "User %u deleting Rexx Script %s (%d)", user, name, hSession);
        // Set before the message is posted, so that StopScriptNotify doesn't pick the same script
        // for a second removal while this one is under way.
        script->SetShutSystemIssued();
        return script->PostAcpMessageToRexx(ACP_REXX_SHUTSYSTEM, user, 0);
    default:
        return false;
    }
}

// Keeps the list from growing with ended scripts. When more than kKeepEndedScripts are listed,
// running ones included, it asks the one that ended first to go. At most one is removed per call.
bool CRexxMgr::StopScriptNotify()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::StopScriptNotify");
    KVN_LOG(LOG_TRACE, "%d Rexx scripts exist.", GetScriptCount());
    if (m_listScripts.size() <= static_cast<size_t>(kKeepEndedScripts))
        return true;
    const double now = AcpDateFromTime(std::time(nullptr));
    CRexx* picked = nullptr;
    double earliest = now;
    for (CRexx* script : m_listScripts) {
        const int state = script->GetScriptState();
        // Only done and failed scripts qualify. Halted ones stay, as do those already told to go,
        // which remain listed until they have handled that message.
        if ((state != REXX_STATE_DONE && state != REXX_STATE_FAILED) || script->IsShutSystemIssued())
            continue;
        const double ended = script->GetEndTime();
        // Starting from the present time, the smallest end time wins. Because equal times also
        // match, a script that ended just now can be picked, and of two with the same time the
        // later in the list is taken.
        if (ended <= earliest) {
            earliest = ended;
            picked = script;
        }
    }
    if (!picked)
        return true;
    KVN_LOG(LOG_TRACE, "Deleting Rexx script: %s", picked->GetDisplayName().c_str());
    ReportMemoryStatus();
    picked->SetShutSystemIssued();
    picked->PostAcpMessageToRexx(ACP_REXX_SHUTSYSTEM, 0, 0);
    return true;
}

// The memory status from /proc/meminfo; a server short of memory gives
// freed heap back to the system.
void CRexxMgr::ReportMemoryStatus()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::ReportMemoryStatus");
    std::map<std::string, unsigned long> kb;
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        unsigned long value = 0;
        // A line such as "MemTotal: 16384 kB" gives the key "MemTotal" and the value 16384; the
        // unit is not read. Lines without a number in second place are skipped.
        if (fields >> key >> value) {
            if (!key.empty() && key.back() == ':')
                key.pop_back();
            kb[key] = value;
        }
    }
    // Looking up a missing key yields 0, so a figure the system does not report is logged as 0.
    const unsigned long total = kb["MemTotal"];
    const unsigned long available = kb["MemAvailable"];
    KVN_LOG(LOG_STATE, "Total physical memory:     %luK", total);
    KVN_LOG(LOG_STATE, "Available physical memory: %luK", available);
    KVN_LOG(LOG_STATE, "Total page file size:      %luK", kb["SwapTotal"]);
    KVN_LOG(LOG_STATE, "Available page file size:  %luK", kb["SwapFree"]);
    KVN_LOG(LOG_STATE, "Total virtual size:        %luK", kb["VmallocTotal"]);
    KVN_LOG(LOG_STATE, "Available virtual size:    %luK", kb["VmallocTotal"] - kb["VmallocUsed"]);
    // The trim starts below a quarter of the memory: with 16000K in total, at 3999K available but
    // not at 4000K. A total of 0 means the file could not be read, and nothing is trimmed.
    if (total != 0 && available < total / 4)
        ::malloc_trim(0);
}

// Sends one connection the status of the listed scripts: its own, or those of all owners if it
// manages all scripts. False means only that the connection had no user; scripts that could not be
// sent do not change the result.
bool CRexxMgr::UpdateScrStatus(uint32_t hAcp, IRexxStatusReceiver& receiver)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxMgr::UpdateScrStatus");
    const std::string user = receiver.GetUserID();
    if (user.empty()) {
        KVN_LOG(LOG_TRACE, "Script status request of a connection that has gone or is not logged on dropped.");
        return false;
    }
    const bool all = receiver.ManagesAllScripts();
    int handed = 0;
    for (CRexx* script : m_listScripts) {
        const int state = script->GetScriptState();
        // Scripts still starting are left out; this relies on RUNNING and the later states having
        // higher values.
        if (state < REXX_STATE_RUNNING)
            continue;
        const CRexxScriptInfo& info = script->GetInfo();
        KVN_LOG(LOG_STATE, "REXX script status notification:");
        KVN_LOG(LOG_STATE, "Script name  .............. %s", script->GetDisplayName().c_str());
        KVN_LOG(LOG_STATE, "Script parameters  ........ %s", info.m_strParameters.c_str());
        KVN_LOG(LOG_STATE, "Script status  ............ %d", state);
        KVN_LOG(LOG_STATE, "Script status update code . %d", 1);
        KVN_LOG(LOG_STATE, "Script owner  ............. %s", info.m_strOwner.c_str());
        KVN_LOG(LOG_STATE, "Script session handle  .... %d", script->GetConsoleSession());
        const auto [start, end] = script->GetTimes();
        CAcpScriptStatus* status = CAcpScriptStatus::Create(
            hAcp, static_cast<uint32_t>(script->GetConsoleSession()), script->GetDisplayName(), info.m_strOwner,
            info.m_strParameters, CAcpScriptStatus::kFullList, static_cast<uint32_t>(state), start, end);
        if (!status)
            continue;
        KVN_LOG(LOG_STATE, "Created new CAcpScriptStatus. hSession %d lpszScriptName: %s lpszScriptParms: %s",
                script->GetConsoleSession(), script->GetDisplayName().c_str(), info.m_strParameters.c_str());
        // Comes before the owner check, so the receiver is shown scripts whose status is then not
        // sent to it.
        receiver.UpdateSessionInfo(*status);
        if (!all && info.m_strOwner != user) {
            status->Release();
            continue;
        }
        // A pause before every 10th message lets a slow link drain.
        if ((handed + 1) % 10 == 0 && m_nStatusPauseMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_nStatusPauseMs));
        // An accepted status belongs to the receiver, which releases it; a refused one must be
        // released here. Only accepted ones count towards the pause.
        if (receiver.PostScriptStatus(status))
            ++handed;
        else
            status->Release();
    }
    return true;
}
