// The Alert Emitter link: CAeHandler and its two threads. The from-AE
// thread reads execute requests and posts script starts; the manager's
// thread writes the start results. The handler keeps its own record
// (request number, script name) of each start not yet answered: the start
// descriptions belong to the REXX manager and the scripts.
#include "acp/acp_ids.h"
#include "app/alert_handlers.h"
#include "app/alert_record.h"
#include "app/app_mgr.h"
#include "device/device_ipc.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

using namespace kvn::alert;

// Turns Alert Emitter requests into script starts and sends the outcomes back over the same pipe.
// The to-thread carries no request data: its init and shut messages pass through its own queue and
// end as notices to the application manager. The from-thread spends its working life in ReadLoop,
// which hands each block to ProcessData. A start then goes from Process_Execute_Rexx to the REXX
// manager, and its outcome returns through StartScriptNotify or ScriptEnded. The reading thread
// and the manager's thread share the list of unanswered starts, so each access takes
// m_csStartRequests.
KVN_IMPLEMENT_THREAD_CLASS(CToAeThread)
KVN_IMPLEMENT_THREAD_CLASS(CFromAeThread)

namespace {

using T = CToAeThread;
const AcpMessageEntry s_toAeMap[] = {
    KVN_ON_MESSAGE(ACP_TOAE_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_TOAE_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TOAE_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TOAE_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TOAE_SHUTNOTIFY, T, OnShutNotify),
};

void PostToAppMgr(uint32_t id, uintptr_t w, intptr_t l)
{
    ::PostAcpMessage(KVDEST_APPMGR, id, w, l);
}

// Script completion code of a program that was not found.
constexpr int32_t kScriptNotFound = -3;

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CToAeThread, CKvnThread, s_toAeMap)

bool CToAeThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CToAeThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CToAeThread.", static_cast<int>(GetThreadId()));
    return true;
}

int CToAeThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CToAeThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CToAeThread.", static_cast<int>(GetThreadId()));
    // Posted while this thread is still returning, since the base ExitInstance runs after it. The
    // notice therefore means "about to end", not "gone".
    PostToAppMgr(ACP_AEHNDLR_SHUTNOTIFYTOAE, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    return CKvnThread::ExitInstance();
}

void CToAeThread::OnDestroy(uintptr_t, intptr_t)
{
    kvn::PostQuitMessage(0);
}

// The answer goes through this thread's own queue first, so the manager hears of a successful
// start only once the message loop is really taking messages.
void CToAeThread::OnInitSystem(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOAE_INITNOTIFY, AE_TOAE_BIT, 1);
}

// The stop runs in three queued steps: this one posts SHUTNOTIFY, that one posts DESTROY, and only
// DESTROY quits the message loop.
void CToAeThread::OnShutSystem(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOAE_SHUTNOTIFY, AE_TOAE_BIT, 1);
}

void CToAeThread::OnInitNotify(uintptr_t, intptr_t)
{
    PostToAppMgr(ACP_AEHNDLR_INITNOTIFYTOAE, reinterpret_cast<uintptr_t>(m_pHandler), 1);
}

void CToAeThread::OnShutNotify(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOAE_DESTROY, 0, 0);
}

bool CFromAeThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CFromAeThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CFromAeThread.", static_cast<int>(GetThreadId()));
    PostToAppMgr(ACP_AEHNDLR_INITNOTIFYFROMAE, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    // Blocks until the link stops or fails, so the init notice has to be posted before it. Nothing
    // is left to do afterwards, and false says that no message loop is wanted.
    m_pHandler->ReadLoop();
    return false;
}

int CFromAeThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CFromAeThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CFromAeThread.", static_cast<int>(GetThreadId()));
    PostToAppMgr(ACP_AEHNDLR_SHUTNOTIFYFROMAE, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    return CKvnThread::ExitInstance();
}

// ---------------------------------------------------------------------------
// CAeHandler

CAeHandler::CAeHandler(std::unique_ptr<CDeviceIpc> pipe, int32_t serial)
    : CAlertLinkHandler(std::move(pipe), AE_TOAE_BIT, AE_FROMAE_BIT), m_nSerial(serial)
{
    KVN_TRACE(TRACE_MASK_APP, "CAeHandler::CAeHandler");
    KVN_LOG(LOG_TRACE, "AEHandler constructed at %p", static_cast<void*>(this));
}

CAeHandler::~CAeHandler() = default;

// Enable takes ownership of the returned object and turns its auto-delete off.
CKvnThread* CAeHandler::NewToThread()
{
    auto* thread = new CToAeThread();
    thread->m_pHandler = this;
    return thread;
}

CKvnThread* CAeHandler::NewFromThread()
{
    auto* thread = new CFromAeThread();
    // Must be set before the thread runs, because InitInstance uses it at once.
    thread->m_pHandler = this;
    return thread;
}

uint32_t CAeHandler::InitSystemMessage() const
{
    return ACP_TOAE_INITSYSTEM;
}

uint32_t CAeHandler::ShutSystemMessage() const
{
    return ACP_TOAE_SHUTSYSTEM;
}

uint32_t CAeHandler::StopMessage() const
{
    return ACP_APPMGR_STOPAEHANDLER;
}

void CAeHandler::LogReceived(std::string_view block) const
{
    KVN_TRACE(TRACE_MASK_APP, "CAeHandler::LogReceived");
    KVN_LOG(LOG_TRACE, "Received data: %s", kvn::EscapeForLog(block).c_str());
}

void CAeHandler::OnShutSystem()
{
    KVN_TRACE(TRACE_MASK_APP, "CAeHandler::OnShutSystem");
    // Results that still come find this link gone (its serial) and are
    // dropped; the records are the handler's own.
    std::lock_guard lock(m_csStartRequests);
    // Counted but not cleared; what remains goes with the handler. The lock is needed because the
    // reader is cancelled only after this hook returns and may still be adding a start.
    if (!m_listStartRequests.empty())
        KVN_LOG(LOG_TRACE, "%d script starts of the Alert Emitter left unanswered.",
                static_cast<int>(m_listStartRequests.size()));
}

size_t CAeHandler::StartRequests()
{
    std::lock_guard lock(m_csStartRequests);
    return m_listStartRequests.size();
}

void CAeHandler::ProcessData(std::string_view block)
{
    KVN_TRACE(TRACE_MASK_APP, "CAeHandler::ProcessData");
    // One block can hold several requests, each handled in turn. The number right after the code
    // selects the action: 2 starts a script, and another number is logged without stopping the
    // loop.
    for (size_t at : FindRequests(block, kAeCode)) {
        const std::string_view request = block.substr(at);
        const int32_t code = Atoi(request.substr(kAeCode.size()));
        if (code == 2)
            Process_Execute_Rexx(request);
        else
            KVN_LOG(LOG_TRACE, "Invalid Alert Emitter request %d received.", code);
    }
}

void CAeHandler::Process_Execute_Rexx(std::string_view request)
{
    KVN_TRACE(TRACE_MASK_APP, "CAeHandler::Process_Execute_Rexx");
    if (request.find("SCRIPT:") == std::string_view::npos)
        return;
    const std::string_view script = TextAfter(request, "SCRIPT:");
    KVN_LOG(LOG_TRACE, "Rexx script = %s", kvn::EscapeForLog(script).c_str());
    const int32_t requestId = NumberAfter(request, "REQUESTID:");
    KVN_LOG(LOG_TRACE, "Request ID = %i", requestId);
    std::string name;
    std::string parameters;
    SplitScript(script, name, parameters);
    // Nothing has been recorded or posted yet, so returning here leaves nothing to undo.
    if (name.empty()) {
        KVN_LOG(LOG_ERROR, "The Alert Emitter asked for a script without a name.");
        return;
    }
    auto info = std::make_unique<CRexxScriptInfo>(name, parameters, "AlertEmitter");
    // The request number is repeated in the result record, and the serial ties the description to
    // this connection rather than to a later one.
    info->m_lAlertEmitter = requestId;
    info->m_lAlertEmitterLink = m_nSerial;
    info->m_bSystemStarted = true;
    if (CAppMgr* mgr = CAppMgr::GetAppMgr(); mgr && mgr->GetThread())
        info->m_pRequestor = mgr->GetThread()->GetQueueHandle();
    {
        // Recorded before the post: the result could otherwise arrive first, find no record to
        // drop, and leave this one in the list as unanswered.
        std::lock_guard lock(m_csStartRequests);
        m_listStartRequests.push_back({requestId, name});
    }
    // A failed post leaves the description with this thread, so the record is withdrawn and info
    // frees the description on return.
    if (!::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_STARTSCRIPT>(info.get(), 0u))) {
        KVN_LOG(LOG_ERROR, "Unable to post the start of %s to the REXX manager.", kvn::EscapeForLog(name).c_str());
        DropStartRecord(*info);
        return;
    }
    // The receiver owns the description from the moment the post succeeds and may already be using
    // it, so info is only let go here and not read again.
    info.release();
}

// Matches on number and name together and erases the first hit only: with two equal records for
// request 7, one call leaves one. False is an ordinary outcome, for example when a script ends
// after its start result has already removed the record.
bool CAeHandler::DropStartRecord(const CRexxScriptInfo& info)
{
    std::lock_guard lock(m_csStartRequests);
    for (auto it = m_listStartRequests.begin(); it != m_listStartRequests.end(); ++it) {
        if (it->nRequestId == info.m_lAlertEmitter && it->strScript == info.m_strScriptName) {
            m_listStartRequests.erase(it);
            return true;
        }
    }
    return false;
}

bool CAeHandler::StartScriptNotify(const CRexxScriptInfo& info, bool started)
{
    KVN_TRACE(TRACE_MASK_APP, "CAeHandler::StartScriptNotify");
    KVN_LOG(LOG_TRACE, started ? "Rexx script started successfully." : "Rexx script failed to start.");
    // Dropped before the write, so the start counts as answered even if SendData fails.
    DropStartRecord(info);
    return SendData(AeStartResult(info.m_lAlertEmitter, started, info.m_strScriptName));
}

bool CAeHandler::ScriptEnded(const CRexxScriptInfo& info, bool failed)
{
    KVN_TRACE(TRACE_MASK_APP, "CAeHandler::ScriptEnded");
    DropStartRecord(info);
    // Only a program that was not found is reported at this point. Request 12 failing with -3
    // sends a negative result; request 12 with another code, or request 0 with -3, sends nothing
    // and returns false.
    if (!failed || info.m_lCompletionCode != kScriptNotFound || info.m_lAlertEmitter <= 0)
        return false;
    return SendData(AeStartResult(info.m_lAlertEmitter, false, info.m_strScriptName));
}
