/*
 * Runs one REXX script from its start to the release of everything it used. Init starts the
 * script's own thread, and InitSystem asks other components for a console, a mail handler and a
 * voice part. Their answers come in through BindRexxNotify and InitNotify, which collect them as
 * bits and start the worker thread once the needed parts are bound. The way down mirrors this:
 * ShutNotify and DetachRexxNotify collect released parts, and when none is left Shutdown posts the
 * message that leads to Destroy. The queue handle, the script's times and path, and the mail
 * handler each have their own lock.
 */
#include "rexx/rexx.h"

#include "peer/peer_handler_info.h"
#include "rexx/rexx_peer.h"

#include "acp/acp.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_script.h"
#include "host/emul_rexx.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_session.h"
#include "rexx/rexx_threads.h"
#include "rexx/rexx_trap_status.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "trap/trap_mgr.h"
#include "user/user_mgr.h"

#include <ctime>
#include <iterator>
#include <string>
#include <utility>

namespace {

constexpr uint32_t kHAcpScriptStatus = 4094;

// Asked before users are notified. It is a replaceable function, and atomic because it may be
// exchanged while scripts on other threads read it.
std::atomic<CRexx::UserMgrRunning> s_userMgrRunning{&CUserMgr::IsRunning};

double Now()
{
    return AcpDateFromTime(std::time(nullptr));
}

// How a script ended: its state, the status its clients show, and the end
// of the server log's line "REXX script <name> ..." (with the completion
// code where the line names it). One row per end state.
struct ScriptEnd {
    int state;
    const char* status;
    const char* line;
    bool withCode;
};
// The failed row must stay last: ScriptEndOf falls back to the last row for a state that is not
// listed.
constexpr ScriptEnd kScriptEnds[] = {
    {REXX_STATE_DONE, "    Done", "has completed", false},
    {REXX_STATE_HALTED, "  Halted", "was halted", true},
    {REXX_STATE_FAILED, "  Failed", "has failed", true},
};

// The end state a program's completion code gives.
int EndStateOf(int32_t code)
{
    // Zero is done, REXX_CC_HALTED is halted, and any other code counts as failed, including that
    // of a program that was not found.
    if (code == 0)
        return REXX_STATE_DONE;
    return code == REXX_CC_HALTED ? REXX_STATE_HALTED : REXX_STATE_FAILED;
}

const ScriptEnd& ScriptEndOf(int state)
{
    for (const ScriptEnd& end : kScriptEnds)
        if (end.state == state)
            return end;
    return kScriptEnds[std::size(kScriptEnds) - 1];
}

// "has completed." or, for instance, "has failed (code -40).".
std::string ScriptEndText(int state, int32_t code)
{
    const ScriptEnd& end = ScriptEndOf(state);
    std::string text = end.line;
    if (end.withCode)
        text += " (code " + std::to_string(code) + ")";
    return text + ".";
}

} // namespace

void CRexx::SetUserMgrRunning(UserMgrRunning check)
{
    // Null restores the default check, so the stored pointer can be called without a test.
    s_userMgrRunning = check ? check : &CUserMgr::IsRunning;
}

bool CRexx::IsUserMgrUp()
{
    return s_userMgrRunning.load()();
}

namespace {
// Used only for a console binder that is not a CEmulRexx, to find its device; without a finder
// such a console has no device.
std::atomic<CRexx::ConsoleDeviceFinder> s_deviceFinder{nullptr};
} // namespace

void CRexx::SetConsoleDeviceFinder(ConsoleDeviceFinder finder)
{
    s_deviceFinder = finder;
}

CRexx::CRexx(const RexxBridgeEntries& bridge, kvn::Clock* clock)
    : m_bridge(bridge), m_pClock(clock), m_pPeers(std::make_shared<CRexxPeers>())
{
}

// Sessions are told first to forget the script, and only then is the thread waited for. When the
// destructor runs on that very thread the wait is skipped, since a thread cannot wait for its own
// end.
CRexx::~CRexx()
{
    // A session still reading a screen for the interpreter posts nothing
    // to a script that is gone.
    for (const auto& session : m_listSessions)
        session->ForgetScript();
    if (const std::shared_ptr<CRexxSession> current = CurrentSession())
        current->ForgetScript();
    // The thread's notice that it ended comes just before its very end.
    if (m_pRexxThreadEnd && !m_pRexxThreadEnd->isCurrent())
        m_pRexxThreadEnd->waitEnded(kDestroyWaitMs);
}

// ---- Manager thread ----

bool CRexx::Init(std::unique_ptr<CRexxScriptInfo>& info)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::Init");
    m_strDisplayName = info->m_strDisplayName;
    // Done before Enable, because the new thread may use the locks and queues as soon as it runs.
    MakeLocksAndQueues();
    info->m_pRexx = this;
    m_pInfo = std::move(info);
    {
        std::lock_guard lock(m_pPeers->m_lock);
        m_pPeers->m_strCurrentLinkId = m_pInfo->m_strPeerLinkId;
        // Packs the two request numbers into one 64-bit token, the first in the low half: 5 and 2
        // give 2 * 4294967296 + 5 = 8589934597. The casts to uint32_t keep a negative first number
        // from spreading its sign into the upper half.
        m_pPeers->m_currentToken = static_cast<uint32_t>(m_pInfo->m_lPeerRequest1) |
                                   (static_cast<uint64_t>(static_cast<uint32_t>(m_pInfo->m_lPeerRequest2)) << 32);
        m_pPeers->m_nCurrentReplyIn = m_pInfo->m_lPeerReply;
    }
    SetScriptState(REXX_STATE_STARTING);
    if (Enable())
        return true;
    info = std::move(m_pInfo);
    info->m_pRexx = nullptr;
    return false;
}

// Creates the thread first and resumes it last, so that both queue handles are stored before it
// runs. The lock keeps a post from another thread from seeing a half-set state.
bool CRexx::Enable()
{
    std::lock_guard lock(m_lockThread);
    auto* thread = new CRexxThread(this, m_pClock);
    if (!thread->CreateThread(true)) {
        delete thread;
        return false;
    }
    // The thread object deletes itself at its end, so no pointer to it is kept; the script reaches
    // it through the queue only.
    thread->setAutoDelete(true);
    m_pRexxQueue = thread->GetQueueHandle();
    // A second handle to the same queue: Destroy drops m_pRexxQueue, while WaitEnded and the
    // destructor still need something to wait on.
    m_pRexxThreadEnd = m_pRexxQueue;
    return thread->ResumeThread() >= 0;
}

bool CRexx::IsShutSystemIssued() const
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::IsShutSystemIssued");
    const bool issued = m_bShutSystem.load() || m_bShutSystemIssued.load();
    KVN_LOG(LOG_STATE, issued ? "Shutsystem in issued state for %s" : "Shutsystem not in issued state for %s",
            m_strDisplayName.c_str());
    return issued;
}

// Returns the state before the call, so false tells the caller that no shutdown had been issued so
// far.
bool CRexx::SetShutSystemIssued()
{
    const bool previous = IsShutSystemIssued();
    m_bShutSystemIssued = true;
    return previous;
}

// ---- Any thread ----

bool CRexx::PostAcpMessageToRexx(uint32_t messageId, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::PostAcpMessageToRexx");
    // Destroy resets the queue under this same lock, so a post either reaches the live queue or
    // returns false. On false the message was not taken, and whatever its parameters carry is
    // still the caller's.
    std::lock_guard lock(m_lockThread);
    if (!m_pRexxQueue || !m_pRexxQueue->post(messageId, wParam, lParam)) {
        KVN_LOG(LOG_TRACE, "CRexx not available for messages");
        return false;
    }
    return true;
}

std::string CRexx::GetProgramName() const
{
    return m_pInfo ? m_pInfo->m_strScriptName : std::string();
}

double CRexx::GetEndTime() const
{
    std::lock_guard lock(m_lockTimes);
    // Zero when the script has no info, for instance after a failed Init handed it back.
    return m_pInfo ? m_pInfo->m_dtEndTime : 0;
}

// Reads both times under one lock so that they belong together. Needs m_pInfo, so call it only
// after a successful Init.
std::pair<double, double> CRexx::GetTimes() const
{
    std::lock_guard lock(m_lockTimes);
    return {m_pInfo->m_dtStartTime, m_pInfo->m_dtEndTime};
}

bool CRexx::WaitEnded(uint32_t ms) const
{
    // With no thread ever created there is nothing to wait for, and the answer is true at once.
    return !m_pRexxThreadEnd || m_pRexxThreadEnd->waitEnded(ms);
}

// Also true while a stop is only deferred or while a halted worker still has time to end, not just
// once the stop has begun.
bool CRexx::IsShutdownPending() const
{
    return m_bShutSystem || m_bShutSystemDeferred || m_bSlowShutdownPending;
}

void CRexx::StampStart()
{
    std::lock_guard lock(m_lockTimes);
    m_pInfo->m_dtStartTime = Now();
}

void CRexx::StampEnd()
{
    std::lock_guard lock(m_lockTimes);
    m_pInfo->m_dtEndTime = Now();
}

void CRexx::SetFullPath(const std::string& path)
{
    // ReportStart copies the whole info under this lock, and must not meet the string half
    // changed.
    std::lock_guard lock(m_lockTimes);
    m_pInfo->m_strFullPath = path;
}

// Both pointers are cleared by Detach, so after the console has been given up these updates do
// nothing.
void CRexx::ShowProgram(const std::string& text)
{
    if (m_pEmulRexx && m_pDeviceRexx.load())
        m_pEmulRexx->UpdateStatusLine(text);
}

void CRexx::ShowStatus(const char* text)
{
    if (m_pEmulRexx && m_pDeviceRexx.load())
        m_pEmulRexx->SetScriptStatus(text);
}

void CRexx::SetScriptState(int state)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SetScriptState");
    KVN_LOG(LOG_STATE, "State change. Script name: %s New state: %d", m_strDisplayName.c_str(), state);
    m_nState = state;
}

void CRexx::SetScriptCompletionCode(int32_t code)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SetScriptCompletionCode");
    KVN_LOG(LOG_STATE, "Script completion code: %d", code);
    m_lCompletionCode = code;
}

// ---- Start ----

bool CRexx::InitSystem()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::InitSystem");
    // Set before the first request goes out: InitNotify counts answers toward the start only while
    // this is true, and a refused post is answered within this very call.
    m_bInitSystem = true;
    const auto self = reinterpret_cast<uintptr_t>(this);
    // A part whose component is not running refuses at once, so the start
    // never waits for an answer that cannot come.
    if (!::PostAcpMessage(KVDEST_NOTFMGR, ACP_MAILASST_BINDREXX, self, 1))
        BindRexxNotify(KV_MAIL_HANDLER, 0);
    // A post that fails is answered here in the component's place, with its id and success 0, just
    // as a real refusal would arrive.
    if (!::PostAcpMessage(KVDEST_NOTFMGR, ACP_VOICEASST_BINDREXX, self, 1))
        BindRexxNotify(KV_VOICE_ASST, 0);
    if (!::PostAcpMessage(AcpPack<CHostMgrThread, ACP_HOSTMGR_BINDREXX>(static_cast<IRexxConsoleScript*>(this), 1u)))
        BindRexxNotify(0, 0);
    return true;
}

// The first parameter has two meanings. With success set it is the address of an IRexxBinder;
// without it, it is the id of the component that refused, where 0 stands for the console.
bool CRexx::BindRexxNotify(uintptr_t object, intptr_t success)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::BindRexxNotify");
    if (success && object) {
        KVN_LOG(LOG_TRACE, "BindRexx succeeded");
        // No address adjustment happens here, so the sender must have passed the address of the
        // IRexxBinder part itself and not of the object around it.
        auto* binder = reinterpret_cast<IRexxBinder*>(object);
        switch (binder->BinderKind()) {
        case KV_EMUL_REXX: {
            KVN_LOG(LOG_TRACE, "BindRexxNotify received from CEmulRexx");
            auto* console = dynamic_cast<CEmulRexx*>(binder);
            m_pEmulRexx = console;
            // The key is the address of the CEmul part, which can differ from the binder's
            // address. It is the value later sent to the host component to name this console.
            m_pConsoleKey = console ? reinterpret_cast<uintptr_t>(static_cast<CEmul*>(console)) : object;
            m_hConsoleSession = binder->BinderSessionHandle();
            if (console) {
                m_pDeviceRexx = console->GetDeviceRexx();
            } else {
                const ConsoleDeviceFinder finder = s_deviceFinder.load();
                m_pDeviceRexx = finder ? finder(binder) : nullptr;
            }
            return InitNotify(KV_EMUL_REXX, true);
        }
        case KV_MAIL_HANDLER: {
            // The braces end this lock before InitNotify is called, because that can lead through
            // FailStart to DetachMailHandler, which takes the same lock.
            std::lock_guard lock(m_lockMail);
            m_pMailHandler = object;
            // Null when the object has no mail operations; SynchronizeMailHandler then refuses
            // every exchange although the part counts as bound.
            m_pMailHandlerOps = dynamic_cast<IRexxMailHandler*>(binder);
        }
            return InitNotify(KV_MAIL_HANDLER, true);
        case KV_VOICE_ASST:
            m_pVoiceAsst = object;
            return InitNotify(KV_VOICE_ASST, true);
        default:
            KVN_LOG(LOG_TRACE, "BindRexxNotify received from PeerHandler");
            // A peer handler is added to the list but not counted in the start's bits, so it can
            // neither delay nor complete the start.
            if (auto* request = dynamic_cast<CPeerHandlerInfo*>(binder))
                AddPeerHandler(*request);
            return true;
        }
    }
    KVN_LOG(LOG_TRACE, "BindRexx failed");
    switch (object) {
    case KV_MAIL_HANDLER:
        KVN_LOG(LOG_TRACE, "BindRexx failed by KV_MAIL_HANDLER");
        return InitNotify(KV_MAIL_HANDLER, false);
    case KV_VOICE_ASST:
        KVN_LOG(LOG_TRACE, "BindRexx failed by KV_VOICE_ASST");
        return InitNotify(KV_VOICE_ASST, false);
    case KV_EMUL_REXX:
    case 0:
        // 0: the host could not create the console at all.
        KVN_LOG(LOG_TRACE, "BindRexx failed by CEmulRexx");
        return InitNotify(KV_EMUL_REXX, false);
    default:
        KVN_LOG(LOG_TRACE, "BindRexx failed by PeerHandler");
        return true;
    }
}

bool CRexx::InitNotify(uint32_t component, bool success)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::InitNotify");
    // After the start is over only a session's binding is still recorded, as a flag of its own; it
    // takes no part in the bit masks.
    if (!m_bInitSystem) {
        if (component == KV_REXX_SESSION) {
            KVN_LOG(LOG_TRACE, "RexxSession InitNotify received for session: %s", m_strDisplayName.c_str());
            m_bRexxSessionBound = true;
        }
        return true;
    }
    // Answers and successes are kept apart. If voice refuses first and mail and console bind
    // later, the refusal only sets a flag. FailStart waits until all the parts in
    // kPartsBeforeStart have answered, so it knows which ones it must release.
    m_dwAnswered |= component;
    if (!success) {
        m_bBindRefused = true;
        ::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_INITNOTIFY>(this, 0u));
    } else {
        m_dwBindBits |= component;
        switch (component) {
        case KV_VOICE_ASST:
            KVN_LOG(LOG_TRACE, "InitNotify received from CVoiceAsst");
            break;
        case KV_EMUL_REXX:
            KVN_LOG(LOG_TRACE, "InitNotify received from CEmulRexx");
            break;
        case KV_MAIL_HANDLER:
            KVN_LOG(LOG_TRACE, "InitNotify received from CMailHandler");
            break;
        case KV_SCRIPT_THREAD:
            KVN_LOG(LOG_TRACE, "InitNotify received from ScriptWorkerThread");
            // The worker's own notice is what makes the script running; creating the thread in
            // StartScriptThread does not change the state.
            SetScriptState(REXX_STATE_RUNNING);
            ShowStatus("Running");
            NotifyUsers(REXX_UPDATE_RUNNING);
            ReportStart(true);
            break;
        case KV_REXX_SESSION:
            KVN_LOG(LOG_TRACE, "InitNotify received from RexxSession");
            break;
        default:
            KVN_LOG(LOG_TRACE, "InitNotify received from unknown source");
            break;
        }
        // The first test limits this to answers from the parts themselves. Without it the worker's
        // own notice, arriving with all those bits set, would start a second worker.
        if ((component & kPartsBeforeStart) && !m_bBindRefused &&
            (m_dwBindBits & kPartsBeforeStart) == kPartsBeforeStart) {
            KVN_LOG(LOG_TRACE, "Bindings complete. Starting script thread");
            StartScriptThread();
        }
    }
    if (m_dwBindBits == kExpectedBindMask) {
        // Cleared before the deferred stop below, since ShutSystem would otherwise see a start in
        // progress and defer itself again.
        m_bInitSystem = false;
        ::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_INITNOTIFY>(this, 1u));
        if (m_bShutSystemDeferred)
            ShutSystem();
    } else if (m_bBindRefused && (m_dwAnswered & kPartsBeforeStart) == kPartsBeforeStart) {
        FailStart();
    }
    return true;
}

// Ends a script whose worker was never started. It does the work of a stop itself, so a deferred
// ShutSystem is dropped and not run as well.
void CRexx::FailStart()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::FailStart");
    KVN_LOG(LOG_PRIORITY, "REXX script %s not started: a binding was refused", m_strDisplayName.c_str());
    m_bInitSystem = false;
    m_bShutSystemDeferred = false;
    // Routes the coming detach answers to CommonShutNotify1, which looks after each one whether
    // the script can be destroyed.
    m_bShutSystem = true;
    // Set before the reports, because the copies they send carry the completion code.
    SetScriptCompletionCode(REXX_CC_NOT_READY);
    SetScriptState(REXX_STATE_FAILED);
    StampEnd();
    ReportStart(false);
    ReportEnd();
    ReportFailedStart();
    DetachMailHandler();
    DetachVoiceAsst();
    if (m_dwBindBits & KV_EMUL_REXX)
        Detach();
    // The detach calls may have marked parts as released themselves when nobody was left to
    // answer. In that case no later notice would bring the shutdown, so it is tested here.
    if (AllPartsReleased())
        Shutdown();
}

// Tells the user only about starts that failed. Any other completion code leaves reason null, so a
// program that ran and then failed is not reported here.
void CRexx::ReportFailedStart()
{
    const char* reason = nullptr;
    if (m_lCompletionCode == REXX_CC_NOT_FOUND)
        reason = m_bProgramRefused ? "its name is not allowed." : "the program was not found.";
    else if (m_lCompletionCode == REXX_CC_NOT_READY)
        reason = m_bBindRefused ? "a binding was refused." : "the REXX interpreter is not ready.";
    if (reason && m_pInfo)
        TellScriptStartFailed(m_pInfo->m_strOwner, m_pInfo->m_hStartingUser, m_strDisplayName, reason);
}

void CRexx::ReportStart(bool started)
{
    if (!m_pInfo->m_pRequestor)
        return;
    CRexxScriptInfo* copy = nullptr;
    {
        // The times and the path change under this lock on other threads.
        std::lock_guard lock(m_lockTimes);
        copy = new CRexxScriptInfo(*m_pInfo);
    }
    // The current code lives in this object, not in the info, so it has to be put into the copy.
    copy->m_lCompletionCode = m_lCompletionCode;
    // A requestor that has ended no longer takes it.
    if (!m_pInfo->m_pRequestor->post(ACP_REQUESTOR_STARTSCRIPTNOTIFY, reinterpret_cast<uintptr_t>(copy),
                                     started ? 1 : 0))
        delete copy;
}

// Sends the result to the application manager, but only when a peer waits for a reply or an alert
// emitter is set. The copy belongs to the receiver once the post succeeds and is deleted here
// otherwise.
void CRexx::ReportEnd()
{
    const CRexxScriptInfo& info = *m_pInfo;
    const bool peerWaits = !info.m_strPeerLinkId.empty() && info.m_lPeerReply > 0;
    if (!peerWaits && info.m_lAlertEmitter <= 0)
        return;
    auto* copy = new CRexxScriptInfo(info);
    copy->m_lCompletionCode = m_lCompletionCode;
    const int32_t code = copy->m_lCompletionCode;
    // Only -5, -4 and -3 are sent as a failed script. A program ending with -40 or 8 did run, so
    // it goes out as completed with its code.
    const bool failed = code >= -5 && code <= -3;
    const bool posted = failed ? ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTFAILED>(copy, 0u))
                               : ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_SCRIPTCOMPLETED>(copy, 0u));
    if (!posted)
        delete copy;
}

bool CRexx::StartScriptThread()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::StartScriptThread");
    CRexxMgr* mgr = CRexxMgr::GetRexxMgr();
    std::string scripts;
    if (mgr)
        scripts = mgr->GetScriptsFolder();
    // Shared with the worker, so a worker that outlives this script still has a valid state object
    // to work with.
    m_pScriptState = std::make_shared<CRexxScriptState>(this);
    auto* thread = new CRexxScriptThread(m_pScriptState, m_strDisplayName, scripts);
    if (!thread->CreateThread(true)) {
        delete thread;
        // A null state is how StopScriptThread learns that there is no worker to stop.
        m_pScriptState.reset();
        KVN_LOG(LOG_ERROR, "Failed to start Rexx Worker Thread.");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Script Worker Thread started. Thread ID: %u", thread->GetThreadId());
    // The thread object must survive the end of the thread, because Destroy deletes it after the
    // wait, or hands it back to itself if the worker is too slow.
    thread->setAutoDelete(false);
    m_pScriptThread = thread;
    m_pScriptQueue = thread->GetQueueHandle();
    // Resumed last, when the thread and queue pointers are in place.
    thread->ResumeThread();
    return true;
}

// ---- Stop ----

bool CRexx::StopScriptThread()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::StopScriptThread");
    if (!m_pScriptState)
        return false;
    m_bSlowShutdownPending = true;
    {
        std::lock_guard lock(m_lockThread);
        // A second stop (a halt, then the server's stop) restarts the one timer.
        if (m_pRexxQueue) {
            // Setting the timer with its old id restarts it. If that gives 0, a new timer is
            // requested, so that a stop is not left without its time limit.
            const uint32_t timer = m_pRexxQueue->setTimer(m_nSlowShutdownTimer, kSlowShutdownMs);
            m_nSlowShutdownTimer = timer ? timer : m_pRexxQueue->setTimer(0, kSlowShutdownMs);
        }
    }
    // Not under the queue's lock: a worker that ends at this moment holds
    // its state's lock while it posts its end to this script.
    m_pScriptState->StopWork();
    // A screen wait and a 3270 send end with the halt too.
    if (const std::shared_ptr<CRexxSession> current = CurrentSession())
        current->CancelWait();
    if (m_nSend3270Timer)
        EndSend3270(REQ_RESULT_CANCELLED);
    return true;
}

bool CRexx::HaltScript()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::HaltScript");
    // A script whose state is already above 4 is left alone and the answer is still true, so
    // repeating the call does no harm.
    if (GetScriptState() > 4)
        return true;
    SetScriptState(REXX_STATE_STOPPING);
    NotifyUsers(REXX_UPDATE_STOPPING);
    return StopScriptThread();
}

bool CRexx::TraceScript()
{
    // Once the script is stopping the request is ignored, and the answer is true all the same.
    if (GetScriptState() < REXX_STATE_STOPPING && m_pScriptState)
        m_pScriptState->ToggleTrace();
    return true;
}

// Does not reuse this object: it posts a fresh start request with the same name, parameters and
// folder. Only states from stopping through failed qualify, so a script that is still running is
// not started twice.
bool CRexx::RestartScript(uint32_t userHandle)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::RestartScript");
    const int state = GetScriptState();
    if (state < REXX_STATE_STOPPING || state > REXX_STATE_FAILED)
        return false;
    auto* copy = new CRexxScriptInfo(m_pInfo->m_strScriptName, m_pInfo->m_strParameters, m_pInfo->m_strOwner);
    copy->m_strFolder = m_pInfo->m_strFolder;
    copy->m_bSystemStarted = m_pInfo->m_bSystemStarted;
    if (userHandle != 0) {
        const std::string user = CAcp::FindUserIDGivenHandle(userHandle, 0);
        if (!user.empty()) {
            // The asking user's script: that user's authority only.
            copy->m_strOwner = user;
            copy->m_bSystemStarted = false;
            copy->m_hStartingUser = userHandle;
        }
    }
    KVN_LOG(LOG_TRACE, "Start name: %s, parms: %s, owner: %s", copy->m_strScriptName.c_str(),
            copy->m_strParameters.c_str(), copy->m_strOwner.c_str());
    // The receiver owns the copy after a successful post; after a failed one it is deleted here.
    if (!::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(copy, 0u))) {
        delete copy;
        return false;
    }
    return true;
}

bool CRexx::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::ShutSystem");
    KVN_LOG(LOG_TRACE, "ShutSystem received for script: %s", m_strDisplayName.c_str());
    // Makes a repeated stop harmless: the first one is already collecting the answers.
    if (m_bShutSystem) {
        KVN_LOG(LOG_TRACE, "ShutSystem already in progress: %s. Exiting", m_strDisplayName.c_str());
        return true;
    }
    // Parts may still be on their way to being bound. InitNotify calls ShutSystem again once the
    // start is complete, and FailStart does the stop itself if the start breaks down.
    if (m_bInitSystem) {
        KVN_LOG(LOG_TRACE, "InitSystem in progress: %s. ShutSystem deferred", m_strDisplayName.c_str());
        m_bShutSystemDeferred = true;
        return true;
    }
    // A trap's add is answered first (unless the trap component stops too).
    if (m_bTrapAddInProgress && !CTrapMgr::IsShuttingDown()) {
        KVN_LOG(LOG_TRACE, "AddTrap in progress: %s. ShutSystem deferred", m_strDisplayName.c_str());
        m_bShutSystemDeferred = true;
        return true;
    }
    m_bShutSystem = true;
    m_bShutSystemDeferred = false;
    // The program has already ended, so there is no worker to wait for and only the console and
    // sessions remain.
    if (GetScriptState() > REXX_STATE_STOPPING) {
        Detach();
        // Nothing left to answer (no console, nothing bound): done now.
        if (AllPartsReleased())
            Shutdown();
        return true;
    }
    SetScriptState(REXX_STATE_STOPPING);
    ShowStatus("Stopping");
    NotifyUsers(REXX_UPDATE_STOPPING);
    // With a worker present nothing more happens here: its end arrives as ShutNotify for
    // KV_SCRIPT_THREAD, which continues the release.
    if (!StopScriptThread()) {
        // No program ran: its sessions go now.
        ReleaseSessions();
        if (AllPartsReleased())
            Shutdown();
    }
    return true;
}

// Offers the id to each owner of timers in turn; the first two return true when the timer was
// theirs.
void CRexx::Timer(uint32_t timerId)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::Timer");
    if (Send3270Tick(timerId))
        return;
    if (AsyncWtorTimer(timerId))
        return;
    // Zero means that no shutdown timer is set, so an id of 0 must not be taken for a match.
    if (timerId != 0 && timerId == m_nSlowShutdownTimer) {
        KVN_LOG(LOG_TRACE, "Slow script shutdown timer fired. ID: %u", timerId);
        {
            std::lock_guard lock(m_lockThread);
            if (m_pRexxQueue)
                m_pRexxQueue->killTimer(timerId);
        }
        m_nSlowShutdownTimer = 0;
        // ShutNotify clears the flag when the worker ends, so the exchange lets just one side
        // report the end. If the time runs out first, the script goes on as halted while the
        // worker may still be running; Destroy deals with that.
        if (m_bSlowShutdownPending.exchange(false) && m_pScriptState) {
            const int32_t code = REXX_CC_HALTED;
            m_pScriptState->ShutNotify(KV_SCRIPT_THREAD, false, &code);
        }
        return;
    }
    KVN_LOG(LOG_ERROR, "Unknown timer fired in CRexx thread. ID: %u", timerId);
    // A timer nobody claims is removed, or it could go on firing.
    std::lock_guard lock(m_lockThread);
    if (m_pRexxQueue)
        m_pRexxQueue->killTimer(timerId);
}

// Receives each released part. The end of the worker does the large share first: it reports the
// result, lets go of peers, mail, voice and sessions, and writes the log line. Then m_bShutSystem
// decides whether the script object is on its way out or only its program has ended.
bool CRexx::ShutNotify(uint32_t component, bool result)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::ShutNotify");
    KVN_LOG(LOG_TRACE, "CRexx: %s kvcid: %x shutResult: %x m_bShutSystem: %x", m_strDisplayName.c_str(), component,
            result ? 1u : 0u, m_bShutSystem ? 1u : 0u);
    KVN_LOG(LOG_TRACE, "No selected session");
    if (component == KV_SCRIPT_THREAD) {
        ReportEnd();
        DetachPeerHandlers();
        if (m_pQueues)
            m_pQueues->ForgetCurrentQueue();
        DestroyLocks();
        DetachMailHandler();
        DetachVoiceAsst();
        KillAsyncTimers();
        ReleaseSessions();
        m_bSlowShutdownPending = false;
        // Stops the time limit when the worker ended in time, so it does not fire for a script
        // that has finished.
        if (m_nSlowShutdownTimer) {
            std::lock_guard lock(m_lockThread);
            if (m_pRexxQueue)
                m_pRexxQueue->killTimer(m_nSlowShutdownTimer);
            m_nSlowShutdownTimer = 0;
        }
        // A program that was never found never ran: the log says why.
        // Otherwise the line follows the end state the code gives.
        const int32_t code = m_lCompletionCode.load();
        if (code == REXX_CC_NOT_FOUND)
            KVN_LOG(LOG_PRIORITY, "REXX script %s was not started: %s", m_strDisplayName.c_str(),
                    m_bProgramRefused ? "its name is not allowed." : "the program was not found.");
        else
            KVN_LOG(LOG_PRIORITY, "REXX script %s %s", m_strDisplayName.c_str(),
                    ScriptEndText(EndStateOf(code), code).c_str());
        ReportFailedStart();
    }
    return m_bShutSystem ? CommonShutNotify1(component) : CommonShutNotify2(component);
}

// The program ended without a stop of the whole script. The console stays and shows the final
// status, and the bits recorded here let a later ShutSystem see which parts are gone already.
bool CRexx::CommonShutNotify2(uint32_t component)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::CommonShutNotify2");
    switch (component) {
    case KV_SCRIPT_THREAD: {
        m_dwShutBits |= component;
        const int32_t code = m_lCompletionCode;
        KVN_LOG(LOG_TRACE, "Script shutdown. Name: %s. Completion code: %d", m_strDisplayName.c_str(), code);
        const ScriptEnd& end = ScriptEndOf(EndStateOf(code));
        SetScriptState(end.state);
        ShowStatus(end.status);
        NotifyUsers(REXX_UPDATE_STOPPING);
        ::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STOPSCRIPTNOTIFY>(this, 0u));
        // Tells the host component about the end, naming the console by the key saved when it was
        // bound.
        if (m_pConsoleKey)
            ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_STOPSCRIPTNOTIFY, m_pConsoleKey, 0);
        break;
    }
    case KV_EMUL_REXX:
        m_dwShutBits |= component;
        KVN_LOG(LOG_TRACE, "CEmulRexx ShutNotify received for session: %s", m_strDisplayName.c_str());
        break;
    case KV_REXX_SESSION:
        KVN_LOG(LOG_TRACE, "RexxSession ShutNotify received for session: %s", m_strDisplayName.c_str());
        m_bRexxSessionBound = false;
        break;
    case KV_MAIL_HANDLER:
        m_dwShutBits |= component;
        KVN_LOG(LOG_TRACE, "ShutNotify received from MailHandler");
        break;
    case KV_VOICE_ASST:
        m_dwShutBits |= component;
        KVN_LOG(LOG_TRACE, "ShutNotify received from VoiceAsst");
        break;
    default:
        KVN_LOG(LOG_TRACE, "CPeerHandler ShutNotify received for session: %s", m_strDisplayName.c_str());
        break;
    }
    return true;
}

// The path of a full stop: each released part is noted, and the last one to arrive triggers
// Shutdown.
bool CRexx::CommonShutNotify1(uint32_t component)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::CommonShutNotify1");
    KVN_LOG(LOG_TRACE, "kvcid: %x", component);
    // A session has no bit in the bind mask; its own flag is cleared below instead.
    if (component != KV_REXX_SESSION)
        m_dwShutBits |= component;
    switch (component) {
    case KV_SCRIPT_THREAD:
        // The console is given up only after the worker has ended, so a running program keeps its
        // console.
        Detach();
        break;
    case KV_EMUL_REXX:
        KVN_LOG(LOG_TRACE, "ShutNotify received from CEmulRexx");
        break;
    case KV_REXX_SESSION:
        KVN_LOG(LOG_TRACE, "RexxSession ShutNotify received for session");
        m_bRexxSessionBound = false;
        break;
    case KV_MAIL_HANDLER:
        KVN_LOG(LOG_TRACE, "ShutNotify received from MailHandler");
        break;
    case KV_VOICE_ASST:
        KVN_LOG(LOG_TRACE, "ShutNotify received from VoiceAsst");
        break;
    default:
        break;
    }
    if (AllPartsReleased())
        Shutdown();
    return true;
}

// True when each bound part has also been released. If the bound bits were 7 and the released ones
// 3, 4 would remain and the answer would be false. A part that never bound does not hold things
// up, and m_bDestroyed makes the answer false once Shutdown has run.
bool CRexx::AllPartsReleased() const
{
    return (m_dwBindBits & ~m_dwShutBits) == 0 && !m_bRexxSessionBound && !m_bDestroyed && PeerHandlerCount() == 0;
}

bool CRexx::Detach()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::Detach");
    SetScriptState(REXX_STATE_DETACHED);
    NotifyUsers(REXX_UPDATE_DETACHED);
    if (!m_bSessionsClosing)
        ReleaseSessions();
    if (!m_pConsoleKey)
        return true;
    // Taken out before the post, so a second Detach finds no key and sends nothing.
    const uintptr_t console = std::exchange(m_pConsoleKey, 0);
    m_pDeviceRexx = nullptr;
    m_pEmulRexx = nullptr;
    if (!::PostAcpMessage(AcpPack<CHostMgrThread, ACP_HOSTMGR_DETACHREXX>(static_cast<const void*>(this),
                                                                          reinterpret_cast<const void*>(console)))) {
        // No host component left to answer: the console has gone with it.
        m_dwShutBits |= KV_EMUL_REXX;
    }
    return true;
}

bool CRexx::DetachRexxNotify(uint32_t component, intptr_t result)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachRexxNotify");
    switch (component) {
    case KV_VOICE_ASST:
        KVN_LOG(LOG_TRACE, "DetachRexxNotify received from VoiceAsst");
        break;
    case KV_EMUL_REXX:
        KVN_LOG(LOG_TRACE, "DetachRexxNotify received from CEmulRexx");
        break;
    case KV_MAIL_HANDLER:
        KVN_LOG(LOG_TRACE, "DetachRexxNotify received from MailHandler");
        break;
    default:
        KVN_LOG(LOG_TRACE, "DetachRexxNotify received from PeerHandler");
        // A peer handler is no part of the start: its entry goes.
        RemovePeerHandlerById(component);
        PeerReleased();
        return true;
    }
    // The three counted parts continue like any other release, with the bits and the test for the
    // last part.
    return ShutNotify(component, result != 0);
}

// Gives the mail handler back at the script's own wish. The answer comes later as
// DetachRexxNotify, unless the post fails and the part is marked as released at once.
bool CRexx::DetachMailHandler()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachMailHandler");
    KVN_LOG(LOG_TRACE, "Detaching MailHandler for CRexx %s", m_strDisplayName.c_str());
    std::lock_guard lock(m_lockMail);
    if (!m_pMailHandler) {
        KVN_LOG(LOG_TRACE, "MailHandler already detached for REXX script: %s. Skipping DETACHNOTIFY",
                m_strDisplayName.c_str());
        return false;
    }
    if (m_bMailBusy && m_pMailHandlerOps) {
        // A program left behind by a slow stop is still in an exchange: it
        // is cancelled and the handler goes back at its bracket's end.
        m_bMailDetachRequested = true;
        m_pMailHandlerOps->CancelBlocking();
        return true;
    }
    const uintptr_t handler = std::exchange(m_pMailHandler, 0);
    m_pMailHandlerOps = nullptr;
    if (!::PostAcpMessage(KVDEST_NOTFMGR, ACP_MAILHNDLR_DETACHREXX, handler, reinterpret_cast<intptr_t>(this)))
        m_dwShutBits |= KV_MAIL_HANDLER; // nobody left to answer
    return true;
}

bool CRexx::DetachVoiceAsst()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachVoiceAsst");
    if (!m_pVoiceAsst) {
        KVN_LOG(LOG_TRACE, "VoiceAsst not bound");
        return false;
    }
    m_pVoiceAsst = 0;
    // When the post fails no answer will follow, so the bit is set here and counts in the next
    // AllPartsReleased test.
    if (!::PostAcpMessage(KVDEST_NOTFMGR, ACP_VOICEASST_DETACHREXX, reinterpret_cast<uintptr_t>(this), 1))
        m_dwShutBits |= KV_VOICE_ASST;
    return true;
}

// The form for a detach asked for from outside, with the two parameters unused. While an exchange
// is running it only cancels it and leaves the detach to SynchronizeMailHandler.
bool CRexx::DetachMailHandler(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachMailHandler");
    std::lock_guard lock(m_lockMail);
    if (!m_pMailHandler) {
        KVN_LOG(LOG_TRACE, "MailHandler not bound. Skipping");
        return false;
    }
    if (m_bMailBusy && m_pMailHandlerOps) {
        m_bMailDetachRequested = true;
        m_pMailHandlerOps->CancelBlocking();
        return true;
    }
    return DetachMailHandlerNotify();
}

// Completes the detach and confirms it to the notification component. It takes no lock itself:
// both callers already hold m_lockMail, and a new caller must do the same.
bool CRexx::DetachMailHandlerNotify()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachMailHandlerNotify");
    if (!m_pMailHandler) {
        KVN_LOG(LOG_TRACE, "MailHandler already detached for REXX script: %s. Skipping DETACHNOTIFY",
                m_strDisplayName.c_str());
        return false;
    }
    const uintptr_t handler = std::exchange(m_pMailHandler, 0);
    m_pMailHandlerOps = nullptr;
    // The interpreter thread may be the caller: the part's end reaches the
    // script on its own thread.
    PostAcpMessageToRexx(ACP_REXX_SHUTNOTIFY, KV_MAIL_HANDLER, 1);
    ::PostAcpMessage(KVDEST_NOTFMGR, ACP_MAILHNDLR_DETACHMAILHNDLRNOTIFY, handler, reinterpret_cast<intptr_t>(this));
    m_bMailDetachRequested = false;
    return true;
}

// Brackets one mail exchange: begin true marks the handler busy and hands it out, begin false ends
// that. A return of 1 means that the handler has gone or is going; after a begin, no exchange may
// then follow.
int CRexx::SynchronizeMailHandler(bool begin, const char* requestor, IRexxMailHandler** handler)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::SynchronizeMailHandler");
    std::lock_guard lock(m_lockMail);
    // Tested first for both directions. At the end of an exchange this is where a detach that had
    // to wait is carried out.
    if (m_bMailDetachRequested) {
        KVN_LOG(LOG_WARNING, "MailHandler detach requested from REXX script: %s. %s skipped", m_strDisplayName.c_str(),
                requestor);
        DetachMailHandlerNotify();
        m_bMailBusy = false;
        m_bMailDetachRequested = false;
        m_bMailHaltCancel = false;
        return 1;
    }
    if (begin) {
        if (!m_pMailHandler || !m_pMailHandlerOps) {
            KVN_LOG(LOG_WARNING, "MailHandler already detached from REXX script: %s. %s skipped",
                    m_strDisplayName.c_str(), requestor);
            return 1;
        }
        m_bMailBusy = true;
        if (handler)
            *handler = m_pMailHandlerOps;
        KVN_LOG(LOG_TRACE, "MailHandler in progress for REXX script: %s. Requestor: %s", m_strDisplayName.c_str(),
                requestor);
        return 0;
    }
    m_bMailBusy = false;
    // A halt cancels the running exchange but keeps the handler bound, so exchanges are allowed
    // again when the cancelled one ends.
    if (std::exchange(m_bMailHaltCancel, false) && m_pMailHandlerOps)
        m_pMailHandlerOps->AllowExchanges();
    KVN_LOG(LOG_TRACE, "MailHandler not in progress for REXX script: %s. Requestor: %s", m_strDisplayName.c_str(),
            requestor);
    return 0;
}

void CRexx::CancelMailForHalt()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::CancelMailForHalt");
    std::lock_guard lock(m_lockMail);
    // Nothing to do without a running exchange. With a detach already requested the exchange has
    // been cancelled and the handler will go, so it must not be marked for reuse.
    if (!m_bMailBusy || !m_pMailHandlerOps || m_bMailDetachRequested)
        return;
    KVN_LOG(LOG_TRACE, "MailHandler exchange cancelled by the halt of REXX script: %s", m_strDisplayName.c_str());
    m_bMailHaltCancel = true;
    m_pMailHandlerOps->CancelBlocking();
}

int32_t CRexx::RunMailHandler(const char* requestor, const std::function<int32_t(IRexxMailHandler&)>& operation)
{
    IRexxMailHandler* handler = nullptr;
    if (SynchronizeMailHandler(true, requestor, &handler) != 0 || !handler)
        return 1;
    // Runs without m_lockMail, which SynchronizeMailHandler released on return. That is what
    // allows a halt or a detach on another thread to take the lock and cancel a long exchange; the
    // busy mark keeps the handler bound meanwhile.
    const int32_t code = operation(*handler);
    SynchronizeMailHandler(false, requestor);
    return code;
}

// The detach asked for from outside. It is confirmed even when no voice part is bound, so the
// asking side gets its answer either way.
bool CRexx::DetachVoiceAsst(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::DetachVoiceAsst");
    if (!m_pVoiceAsst) {
        KVN_LOG(LOG_TRACE, "VoiceAsst not bound");
    } else {
        m_pVoiceAsst = 0;
        ShutNotify(KV_VOICE_ASST, true);
    }
    ::PostAcpMessage(KVDEST_NOTFMGR, ACP_VOICEASST_DETACHVOICEASSTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return true;
}

bool CRexx::Shutdown()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::Shutdown");
    return Disable();
}

bool CRexx::Disable()
{
    // Set before the post, so AllPartsReleased is false from now on and a late notice cannot post
    // a second destroy.
    m_bDestroyed = true;
    return PostAcpMessageToRexx(ACP_REXX_DESTROY, 0, 0);
}

bool CRexx::Destroy()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::Destroy");
    if (m_pScriptQueue) {
        // The wait is limited. A worker that ends in time is deleted here; a slow one is cut off
        // from this script and left to delete itself.
        if (m_pScriptQueue->waitEnded(kDestroyWaitMs)) {
            KVN_LOG(LOG_TRACE, "Script thread good termination. Script name: %s", m_strDisplayName.c_str());
            delete std::exchange(m_pScriptThread, nullptr); // joins it
        } else {
            KVN_LOG(LOG_TRACE, "Script thread slow termination. Script name: %s", m_strDisplayName.c_str());
            // The worker ends alone; it no longer reaches this script. (A
            // worker that ends at this very moment keeps its object.)
            m_pScriptState->Forget();
            std::exchange(m_pScriptThread, nullptr)->setAutoDelete(true);
        }
    }
    // After the reset, PostAcpMessageToRexx returns false instead of posting to a queue that has
    // been told to quit.
    std::lock_guard lock(m_lockThread);
    if (m_pRexxQueue)
        m_pRexxQueue->quit(0);
    m_pRexxQueue.reset();
    return true;
}

// ---- Status ----

void CRexx::NotifyUsers(uint32_t code)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexx::NotifyUsers");
    KVN_LOG(LOG_STATE, "Script state: %d", GetScriptState());
    // Without a running user manager, or while the REXX manager shuts down, nobody could show the
    // status, so none is built.
    if (CRexxMgr::IsShuttingDown() || !s_userMgrRunning.load()())
        return;
    const CRexxScriptInfo& info = *m_pInfo;
    KVN_LOG(LOG_STATE, "REXX script status notification:");
    KVN_LOG(LOG_STATE, "Script name  .............. %s", m_strDisplayName.c_str());
    KVN_LOG(LOG_STATE, "Script parameters  ........ %s", info.m_strParameters.c_str());
    KVN_LOG(LOG_STATE, "Script status  ............ %d", GetScriptState());
    KVN_LOG(LOG_STATE, "Script status update code . %u", code);
    KVN_LOG(LOG_STATE, "Script owner  ............. %s", info.m_strOwner.c_str());
    KVN_LOG(LOG_STATE, "Script session handle  .... %d", GetConsoleSession());
    double start = 0;
    double end = 0;
    {
        // The times are copied out under the lock, so creating and posting the status happens
        // without holding it.
        std::lock_guard lock(m_lockTimes);
        start = info.m_dtStartTime;
        end = info.m_dtEndTime;
    }
    CAcpScriptStatus* status = CAcpScriptStatus::Create(
        kHAcpScriptStatus, static_cast<uint32_t>(GetConsoleSession()), m_strDisplayName, info.m_strOwner,
        info.m_strParameters, code, static_cast<uint32_t>(GetScriptState()), start, end);
    // A successful post hands the status to the user manager; after a failed one it is released
    // here.
    if (status && !::PostAcpMessage(AcpPack<CUserMgrThread, ACP_MESSAGE_SCRSTATUSUPDATE>(status, 0u)))
        status->Release();
}
