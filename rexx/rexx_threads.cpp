/*
 * Runs a script on two threads: one serves the script's message queue, the other runs the
 * interpreter. The first unpacks a message's two words and passes them to the script object. The
 * second posts a start notice, resolves the program name, calls the interpreter and reports the
 * end. Both sides meet in a locked state object whose script pointer is cleared when the end is
 * reported, so a halt or trace request that comes later finds null and returns false. When the
 * message thread itself exits, its last notice lets the manager delete the script.
 */
#include "rexx/rexx_threads.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "host/device_rexx.h"
#include "log/trace.h"
#include "platform/thread_id.h"
#include "rexx/rexx.h"
#include "rexx/rexx_mgr.h"
#include "rexx/rexx_script_request.h"
#include "server/acp_contracts.h"
#include "trap/trap_handler_ref.h"
#include "trap/trap_request.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

// ---- CRexxThread ----

KVN_IMPLEMENT_THREAD_CLASS(CRexxThread)

namespace {

using T = CRexxThread;
// Some of these messages carry a heap object in wParam. Such an id needs a matching case in
// ReleaseQueuedMessage as well, with the same type, or the object leaks when the message is
// released instead of dispatched.
const AcpMessageEntry s_rexxMap[] = {
    KVN_ON_MESSAGE(kvn::kTimerMessage, T, OnTimer),
    KVN_ON_MESSAGE(ACP_REXX_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_REXX_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_REXX_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_REXX_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_REXX_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_REXX_BINDREXXNOTIFY, T, OnBindRexxNotify),
    KVN_ON_MESSAGE(ACP_REXX_DETACHREXXNOTIFY, T, OnDetachEmulNotify),
    KVN_ON_MESSAGE(ACP_REXX_HALTSCRIPT, T, OnHaltScript),
    KVN_ON_MESSAGE(ACP_REXX_TRACESCRIPT, T, OnTraceScript),
    KVN_ON_MESSAGE(ACP_REXX_RESTARTSCRIPT, T, OnRestartScript),
    KVN_ON_MESSAGE(ACP_REXX_DETACHMAILHNDLR, T, OnDetachMailHandler),
    KVN_ON_MESSAGE(ACP_REXX_DETACHVOICEASST, T, OnDetachVoiceAsst),
    KVN_ON_MESSAGE(ACP_RESPONSE_KVNPROMPT, T, OnKvnPromptResponse),
    KVN_ON_MESSAGE(ACP_REXX_KVNMSGNOTIFY, T, OnKvnMsgNotify),
    KVN_ON_MESSAGE(ACP_REXX_CNTLTAPINOTIFY, T, OnCntlTapiNotify),
    KVN_ON_MESSAGE(ACP_REXX_SELECTSESSION, T, OnSelectSession),
    KVN_ON_MESSAGE(ACP_REXX_SELECTSESSIONNOTIFY, T, OnSelectSessionNotify),
    KVN_ON_MESSAGE(ACP_REXX_BINDREXXSESSIONNOTIFY, T, OnBindRexxSessionNotify),
    KVN_ON_MESSAGE(ACP_REXX_DETACHREXXSESSIONNOTIFY, T, OnDetachRexxSessionNotify),
    KVN_ON_MESSAGE(ACP_REXX_DETACHEMUL, T, OnDetachEmul),
    KVN_ON_MESSAGE(ACP_REXX_RECHECKSESSION, T, OnRecheckSession),
    KVN_ON_MESSAGE(ACP_REXX_SEND3270, T, OnSend3270),
    KVN_ON_MESSAGE(ACP_REXX_TELNETOPERATION, T, OnTelnetOperation),
    KVN_ON_MESSAGE(ACP_REXX_TELNETOPERATIONNOTIFY, T, OnTelnetOperationNotify),
    KVN_ON_MESSAGE(ACP_REXX_SETTRAP, T, OnSetTrap),
    KVN_ON_MESSAGE(ACP_REXX_DELETETRAP, T, OnDeleteTrap),
    KVN_ON_MESSAGE(ACP_REQUESTOR_ADDTRAPNOTIFY, T, OnAddTrapNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_DELETETRAPNOTIFY, T, OnDeleteTrapNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_TRAPFIRED, T, OnTrapFired),
    KVN_ON_MESSAGE(ACP_REQUESTOR_BINDREQUESTORNOTIFY, T, OnBindRequestorNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_DETACHREQUESTORNOTIFY, T, OnDetachRequestorNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_STARTSCRIPTNOTIFY, T, OnStartScriptNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEEROPENNOTIFY, T, OnPeerOpenNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEERCLOSENOTIFY, T, OnPeerCloseNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEERSENDNOTIFY, T, OnPeerSendNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEERRCVNOTIFY, T, OnPeerRcvNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEERSENDRCVNOTIFY, T, OnPeerSendRcvNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEERQUERYNOTIFY, T, OnPeerQueryNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEERRCVCANCELNOTIFY, T, OnPeerRcvCancelNotify),
    KVN_ON_MESSAGE(ACP_REXX_PEERSENDRCVCANCELNOTIFY, T, OnPeerSendRcvCancelNotify),
    KVN_ON_MESSAGE(ACP_REXX_DETACHPEERHNDLR, T, OnDetachPeerHndlr),
};

// The kernel's id of the calling thread, not the pthread handle. The bridge's halt and trace
// entries take this number to pick the running program, so it has to be read on the interpreter
// thread itself.
long KernelThreadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CRexxThread, CKvnThread, s_rexxMap)

CRexxThread::CRexxThread(CRexx* rexx, kvn::Clock* clock)
    : CKvnThread(clock), m_pRexx(rexx), m_strScriptName(rexx ? rexx->GetDisplayName() : std::string())
{
}

bool CRexxThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CRexxThread. Script: %s",
            static_cast<int>(kvn::CurrentThreadId()), m_strScriptName.c_str());
    return true;
}

int CRexxThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxThread::ExitInstance");
    // The manager deletes the script on this notice.
    ::PostAcpMessage(AcpPack<CRexxMgrThread, ACP_REXXMGR_SHUTNOTIFY>(m_pRexx, 1u));
    // From the post above on, the manager may delete the script at any moment, so nothing here may
    // touch m_pRexx. The name logged is the thread's own copy, taken in the constructor.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CRexxThread. Script: %s",
            static_cast<int>(kvn::CurrentThreadId()), m_strScriptName.c_str());
    return CKvnThread::ExitInstance();
}

void CRexxThread::OnTimer(uintptr_t timerId, intptr_t)
{
    m_pRexx->Timer(static_cast<uint32_t>(timerId));
}

void CRexxThread::OnInitSystem(uintptr_t, intptr_t)
{
    m_pRexx->InitSystem();
}

void CRexxThread::OnShutSystem(uintptr_t, intptr_t)
{
    m_pRexx->ShutSystem();
}

void CRexxThread::OnDestroy(uintptr_t, intptr_t)
{
    m_pRexx->Destroy();
}

// The script thread's start arrives here too, as component KV_SCRIPT_THREAD with success 1, posted
// from CRexxScriptThread::InitInstance.
void CRexxThread::OnInitNotify(uintptr_t component, intptr_t success)
{
    m_pRexx->InitNotify(static_cast<uint32_t>(component), success != 0);
}

// For KV_SCRIPT_THREAD this is the notice of CRexxScriptState::ShutNotify. Its result is 0 when
// the interpreter was not ready and 1 otherwise, even for a refused program; the completion code
// tells those apart.
void CRexxThread::OnShutNotify(uintptr_t component, intptr_t result)
{
    m_pRexx->ShutNotify(static_cast<uint32_t>(component), result != 0);
}

void CRexxThread::OnBindRexxNotify(uintptr_t object, intptr_t success)
{
    m_pRexx->BindRexxNotify(object, success);
}

// Bound to ACP_REXX_DETACHREXXNOTIFY in spite of its name. The request ACP_REXX_DETACHEMUL goes to
// OnDetachEmul, which takes a session and not a component.
void CRexxThread::OnDetachEmulNotify(uintptr_t component, intptr_t result)
{
    m_pRexx->DetachRexxNotify(static_cast<uint32_t>(component), result);
}

void CRexxThread::OnRecheckSession(uintptr_t, intptr_t)
{
    m_pRexx->RecheckSelection();
}

void CRexxThread::OnHaltScript(uintptr_t, intptr_t)
{
    m_pRexx->HaltScript();
}

void CRexxThread::OnTraceScript(uintptr_t, intptr_t)
{
    m_pRexx->TraceScript();
}

void CRexxThread::OnRestartScript(uintptr_t userHandle, intptr_t)
{
    m_pRexx->RestartScript(static_cast<uint32_t>(userHandle));
}

void CRexxThread::OnDetachMailHandler(uintptr_t handler, intptr_t script)
{
    m_pRexx->DetachMailHandler(handler, script);
}

void CRexxThread::OnDetachVoiceAsst(uintptr_t component, intptr_t result)
{
    m_pRexx->DetachVoiceAsst(component, result);
}

// The answer is a counted buffer. It is not released here but handed on to the script;
// ReleaseQueuedMessage releases one that was not dispatched.
void CRexxThread::OnKvnPromptResponse(uintptr_t message, intptr_t)
{
    m_pRexx->GetResponseFromKvnPrompt(reinterpret_cast<CAcpBuf*>(message));
}

void CRexxThread::OnKvnMsgNotify(uintptr_t delivered, intptr_t)
{
    // Nothing waits for a script message's delivery.
    KVN_TRACE(TRACE_MASK_REXX, "CRexxThread::OnKvnMsgNotify");
    KVN_LOG(LOG_TRACE, "Script message delivered: %d", delivered != 0 ? 1 : 0);
}

void CRexxThread::OnCntlTapiNotify(uintptr_t action, intptr_t)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxThread::OnCntlTapiNotify");
    KVN_LOG(LOG_TRACE, "Modem listener control done: %s", action != 0 ? "start" : "stop");
    // The waiter is signalled for a start and a stop alike; the action in wParam chooses nothing
    // but the log text.
    m_pRexx->GetScriptRequest().SignalRequestor(REQ_WAIT_TAPI);
}

void CRexxThread::OnSelectSession(uintptr_t code, intptr_t)
{
    m_pRexx->SelectSession(static_cast<uint32_t>(code));
}

void CRexxThread::OnSelectSessionNotify(uintptr_t session, intptr_t ok)
{
    m_pRexx->SelectSessionNotify(session, ok != 0);
}

void CRexxThread::OnBindRexxSessionNotify(uintptr_t object, intptr_t value)
{
    m_pRexx->BindRexxSessionNotify(object, value);
}

void CRexxThread::OnDetachRexxSessionNotify(uintptr_t component, intptr_t rexxSession)
{
    m_pRexx->DetachRexxSessionNotify(static_cast<uint32_t>(component), static_cast<uintptr_t>(rexxSession));
}

void CRexxThread::OnDetachEmul(uintptr_t session, intptr_t trapHandler)
{
    m_pRexx->DetachEmul(session, trapHandler);
}

void CRexxThread::OnSend3270(uintptr_t, intptr_t)
{
    m_pRexx->Send3270();
}

void CRexxThread::OnTelnetOperation(uintptr_t request, intptr_t)
{
    m_pRexx->TelnetOperation(request);
}

void CRexxThread::OnTelnetOperationNotify(uintptr_t request, intptr_t success)
{
    m_pRexx->TelnetOperationNotify(request, success);
}

// wParam points to a CTrapRequest, the type ReleaseQueuedMessage deletes for this id, so a sender
// must post exactly that type.
void CRexxThread::OnSetTrap(uintptr_t request, intptr_t code)
{
    m_pRexx->SetTrap(request, static_cast<uint32_t>(code));
}

// Trap handles are signed 32-bit numbers carried in an unsigned word. The cast brings the sign
// back: 0xFFFFFFFF in wParam becomes -1.
void CRexxThread::OnDeleteTrap(uintptr_t hTrap, intptr_t)
{
    m_pRexx->DeleteTrap(static_cast<int32_t>(hTrap));
}

void CRexxThread::OnAddTrapNotify(uintptr_t hTrap, intptr_t ok)
{
    m_pRexx->AddTrapNotify(static_cast<int32_t>(hTrap), ok != 0);
}

void CRexxThread::OnDeleteTrapNotify(uintptr_t hTrap, intptr_t ok)
{
    m_pRexx->DeleteTrapNotify(static_cast<int32_t>(hTrap), ok != 0);
}

// wParam is a CTrapResponse, handed on as a plain number; the cast back to the type is left to the
// receiver.
void CRexxThread::OnTrapFired(uintptr_t response, intptr_t ok)
{
    m_pRexx->TrapFired(response, ok != 0);
}

void CRexxThread::OnBindRequestorNotify(uintptr_t handler, intptr_t value)
{
    m_pRexx->BindRequestorNotify(handler, value);
}

void CRexxThread::OnDetachRequestorNotify(uintptr_t, intptr_t)
{
    // Scripts release their handlers with the session's release instead.
    KVN_TRACE(TRACE_MASK_REXX, "CRexxThread::OnDetachRequestorNotify");
    KVN_LOG(LOG_TRACE, "DetachRequestorNotify received");
}

void CRexxThread::OnStartScriptNotify(uintptr_t info, intptr_t started)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxThread::OnStartScriptNotify");
    // The message owns the script info, so the unique_ptr frees it on return. Without it each
    // start notice would leak one.
    std::unique_ptr<CRexxScriptInfo> copy(reinterpret_cast<CRexxScriptInfo*>(info));
    KVN_LOG(LOG_TRACE, "Script %s started: %d", copy ? copy->m_strDisplayName.c_str() : "", started != 0 ? 1 : 0);
}

// The peer notices share one entry in the script, PeerNotify, which tells the operations apart by
// the message id passed first. A new peer operation needs its own id there, not a new method.
void CRexxThread::OnPeerOpenNotify(uintptr_t request, intptr_t ok)
{
    if (m_pRexx)
        m_pRexx->PeerNotify(ACP_REXX_PEEROPENNOTIFY, request, ok != 0);
}

void CRexxThread::OnPeerCloseNotify(uintptr_t request, intptr_t ok)
{
    if (m_pRexx)
        m_pRexx->PeerNotify(ACP_REXX_PEERCLOSENOTIFY, request, ok != 0);
}

void CRexxThread::OnPeerSendNotify(uintptr_t request, intptr_t ok)
{
    if (m_pRexx)
        m_pRexx->PeerNotify(ACP_REXX_PEERSENDNOTIFY, request, ok != 0);
}

void CRexxThread::OnPeerRcvNotify(uintptr_t request, intptr_t ok)
{
    if (m_pRexx)
        m_pRexx->PeerNotify(ACP_REXX_PEERRCVNOTIFY, request, ok != 0);
}

void CRexxThread::OnPeerSendRcvNotify(uintptr_t request, intptr_t ok)
{
    if (m_pRexx)
        m_pRexx->PeerNotify(ACP_REXX_PEERSENDRCVNOTIFY, request, ok != 0);
}

void CRexxThread::OnPeerQueryNotify(uintptr_t request, intptr_t ok)
{
    if (m_pRexx)
        m_pRexx->PeerNotify(ACP_REXX_PEERQUERYNOTIFY, request, ok != 0);
}

// A cancel notice has no success flag, so lParam is dropped and the request goes to
// PeerCancelNotify instead of PeerNotify.
void CRexxThread::OnPeerRcvCancelNotify(uintptr_t request, intptr_t)
{
    if (m_pRexx)
        m_pRexx->PeerCancelNotify(ACP_REXX_PEERRCVCANCELNOTIFY, request);
}

void CRexxThread::OnPeerSendRcvCancelNotify(uintptr_t request, intptr_t)
{
    if (m_pRexx)
        m_pRexx->PeerCancelNotify(ACP_REXX_PEERSENDRCVCANCELNOTIFY, request);
}

void CRexxThread::OnDetachPeerHndlr(uintptr_t handler, intptr_t)
{
    if (m_pRexx)
        m_pRexx->DetachPeerHndlr(handler);
}

// Frees what a message owns when no handler will run for it. The type in each case must be the one
// the sender allocated, since wParam is a bare number and a wrong cast would run the wrong
// destructor.
void CRexxThread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    switch (msg.id) {
    case ACP_RESPONSE_KVNPROMPT:
        // Release is a member call and needs the null test; the deletes below do without one
        // because deleting null does nothing.
        if (auto* answer = reinterpret_cast<CAcpBuf*>(msg.wParam))
            answer->Release();
        return;
    case ACP_REXX_SETTRAP:
        delete reinterpret_cast<CTrapRequest*>(msg.wParam);
        return;
    case ACP_REQUESTOR_TRAPFIRED:
        delete reinterpret_cast<CTrapResponse*>(msg.wParam);
        return;
    case ACP_REQUESTOR_BINDREQUESTORNOTIFY:
        delete reinterpret_cast<CTrapHandlerRef*>(msg.wParam);
        return;
    case ACP_REQUESTOR_STARTSCRIPTNOTIFY:
        delete reinterpret_cast<CRexxScriptInfo*>(msg.wParam);
        return;
    default:
        CKvnThread::ReleaseQueuedMessage(msg);
        return;
    }
}

// ---- CRexxScriptState ----

CRexxScriptState::CRexxScriptState(CRexx* rexx)
    : m_pRexx(rexx), m_pRequest(rexx ? rexx->ScriptRequest() : nullptr),
      m_pfnHalt(rexx ? rexx->Bridge().HaltRexxProgram : nullptr)
{
}

// Null once ShutNotify or Forget has cleared the script. The lock covers the reading of the
// pointer, not what the caller then does with it.
IRexxRunTime* CRexxScriptState::RunTime()
{
    std::lock_guard lock(m_lock);
    return m_pRexx;
}

// Halts the program on the calling thread, so it must be called from the interpreter thread. The
// entry was copied in the constructor, so neither the lock nor a living script is needed.
void CRexxScriptState::HaltOwnThread()
{
    if (m_pfnHalt)
        m_pfnHalt(KernelThreadId());
}

// Called from another thread to end a running program. The lock is held to the end, so ShutNotify
// cannot clear the script halfway through. False means that the script had already ended or was
// forgotten, and nothing was done.
bool CRexxScriptState::StopWork()
{
    std::lock_guard lock(m_lock);
    if (!m_pRexx)
        return false;
    m_pRexx->ShowStatus("  Halted");
    // Before the interpreter's halt: a program the bridge does not know yet
    // asks for it again as it starts (its init exit).
    m_bHaltAsked = true;
    // With an id of 0 the bridge has no thread to halt, and the flag set above carries the request
    // alone. Setting the flag after this read would lose a halt that falls just before the script
    // thread stores its id.
    const long tid = m_tid.load();
    if (tid != 0 && m_pRexx->Bridge().HaltRexxProgram)
        m_pRexx->Bridge().HaltRexxProgram(tid);
    // After the interpreter's halt, so the woken wait or read returns into
    // a program that halts; the halt is counted before the read ends.
    if (m_pRequest)
        m_pRequest->CancelForHalt();
    m_pRexx->CancelLocks();
    // Mail, page, time and collector exchanges block on the interpreter
    // thread: their socket is closed.
    m_pRexx->CancelMailForHalt();
    // Either device may be absent: a script without a console session or a modem has nothing to
    // cancel here.
    if (CDeviceRexx* device = m_pRexx->GetDeviceRexx())
        device->CancelBlockingPull();
    if (m_pCommDevice)
        m_pCommDevice->CancelModemWait();
    return true;
}

// Switches tracing on at one call and off at the next. The return value says whether the script
// was still there, not whether tracing is now on; IsTraceOn tells that.
bool CRexxScriptState::ToggleTrace()
{
    std::lock_guard lock(m_lock);
    if (!m_pRexx)
        return false;
    const long tid = m_tid.load();
    const RexxBridgeEntries& bridge = m_pRexx->Bridge();
    if (m_bTraceOn) {
        if (bridge.ResetTraceRexxProgram)
            bridge.ResetTraceRexxProgram(tid);
        m_bTraceOn = false;
    } else {
        if (bridge.SetTraceRexxProgram)
            bridge.SetTraceRexxProgram(tid);
        m_bTraceOn = true;
    }
    return true;
}

// Reports the end once. The first call takes the script pointer out; a second finds null, returns
// false and posts nothing. A null code leaves the script's completion code as it was.
bool CRexxScriptState::ShutNotify(uint32_t component, bool result, const int32_t* code)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxScriptState::ShutNotify");
    KVN_LOG(LOG_TRACE, "Called from: %d kvcid: %u shutResult: %d m_pRexx: %p",
            static_cast<int>(kvn::CurrentThreadId()), component, result ? 1 : 0, static_cast<void*>(m_pRexx));
    std::lock_guard lock(m_lock);
    if (!m_pRexx)
        return false;
    // From here StopWork and ToggleTrace find no script, while the local pointer still serves the
    // last steps.
    CRexx* rexx = std::exchange(m_pRexx, nullptr);
    if (code)
        rexx->SetScriptCompletionCode(*code);
    // The completion code and the end time are set before the post, so the script's message thread
    // finds both in place when it handles the notice.
    rexx->StampEnd();
    rexx->PostAcpMessageToRexx(ACP_REXX_SHUTNOTIFY, component, result ? 1 : 0);
    return true;
}

// Cuts the script off silently: no completion code, no end time, no notice. A ShutNotify that
// follows returns false.
void CRexxScriptState::Forget()
{
    std::lock_guard lock(m_lock);
    m_pRexx = nullptr;
}

bool CRexxScriptState::IsTraceOn() const
{
    std::lock_guard lock(m_lock);
    return m_bTraceOn;
}

// True for the moment of the call; the pointer may be cleared as soon as the lock is released.
bool CRexxScriptState::HasRexx() const
{
    std::lock_guard lock(m_lock);
    return m_pRexx != nullptr;
}

// ---- CRexxScriptThread ----

KVN_IMPLEMENT_THREAD_CLASS(CRexxScriptThread)

CRexxScriptThread::CRexxScriptThread(std::shared_ptr<CRexxScriptState> state, std::string scriptName,
                                     std::string scriptsFolder)
    : m_pState(std::move(state)), m_strScriptName(std::move(scriptName)),
      m_strScriptsFolder(std::move(scriptsFolder))
{
}

// Accepts a bare file name and joins it to the scripts folder: "empty.rex" with "/srv/scripts"
// gives "/srv/scripts/empty.rex". A name of 255 bytes passes and one of 256 is refused. Whether
// the file exists is not checked.
bool CRexxScriptThread::ResolveProgram(const std::string& name, const std::string& scriptsFolder, std::string& path)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    // On POSIX a backslash is an ordinary character in a file name, but it is refused too, since
    // DoWork uses it to join a folder and a name.
    if (name.find_first_of("/\\") != std::string::npos)
        return false;
    if (scriptsFolder.empty())
        return false;
    // The output is written on success alone; after a refusal it keeps its old value.
    path = scriptsFolder + "/" + name;
    return true;
}

bool CRexxScriptThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxScriptThread::InitInstance");
    // Stored before the program starts, so that a halt or trace request from another thread can
    // name this thread to the bridge.
    m_pState->SetKernelThread(KernelThreadId());
    // The start notice is posted before DoWork and so goes ahead of the end notice from the same
    // thread. If the script has already been forgotten the call gives false, and the program is
    // not run at all.
    const bool alive = m_pState->WithRexx([](CRexx& rexx) {
        rexx.StampStart();
        rexx.PostAcpMessageToRexx(ACP_REXX_INITNOTIFY, KV_SCRIPT_THREAD, 1);
    });
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CRexxScriptThread. Script: %s",
            static_cast<int>(kvn::CurrentThreadId()), m_strScriptName.c_str());
    if (alive) {
        // A fatal signal inside the interpreter or a function ends the
        // process; its report names the script.
        CKvnCrashScope crash("Exception in REXX Interpreter", m_strScriptName.c_str());
        DoWork();
    }
    return false;
}

int CRexxScriptThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxScriptThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CRexxScriptThread. Script: %s",
            static_cast<int>(kvn::CurrentThreadId()), m_strScriptName.c_str());
    return CKvnWorkerThread::ExitInstance();
}

bool CRexxScriptThread::StopWork()
{
    return m_pState->StopWork();
}

// Has three outcomes: name refused, interpreter not ready, program run. The result travels through
// ShutNotify as the completion code; the return value is true in all three.
bool CRexxScriptThread::DoWork()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxScriptThread::DoWork");
    std::string program;
    std::string arguments;
    PfnStartRexxProgram start = nullptr;
    bool refused = false;
    // Copies what the run needs into locals, so the script object is not held during the
    // interpreter call. If the script is gone the lambda does not run, start stays null, and the
    // not-ready branch below ends the thread; its ShutNotify then posts nothing.
    m_pState->WithRexx([&](CRexx& rexx) {
        const CRexxScriptInfo& info = rexx.GetInfo();
        // Used for display and as the recorded full path, not for opening the file: folder "sub"
        // and name "a.rex" give "sub\a.rex". It is set before the checks, so a refused program is
        // shown by name as well.
        const std::string named =
            info.m_strFolder.empty() ? info.m_strScriptName : info.m_strFolder + "\\" + info.m_strScriptName;
        rexx.SetFullPath(named);
        arguments = info.m_strParameters;
        start = rexx.Bridge().StartRexxProgram;
        rexx.ShowProgram(named);
        // Programs run from the scripts folder only.
        if (!info.m_strFolder.empty() || named.size() > 255 ||
            !ResolveProgram(info.m_strScriptName, m_strScriptsFolder, program)) {
            KVN_LOG(LOG_ERROR, "Program name refused: %s", m_strScriptName.c_str());
            rexx.MarkProgramRefused();
            refused = true;
        }
    });
    int result = 0;
    if (refused) {
        // The refusal is tested ahead of the interpreter's state, so a refused name gives this
        // code even when the interpreter is not ready.
        result = REXX_CC_NOT_FOUND;
    } else if (!CRexxMgr::IsInterpreterReady() || !start) {
        KVN_LOG(LOG_TRACE, "Exiting REXX Interpreter for %s. Object REXX not healthy", program.c_str());
        const int32_t code = REXX_CC_NOT_READY;
        m_pState->ShutNotify(KV_SCRIPT_THREAD, false, &code);
        return true;
    } else {
        KVN_LOG(LOG_TRACE, "Entering REXX Interpreter for %s", program.c_str());
        // The scope must cover the whole interpreter call. It ends with this branch, before the
        // modem device is deleted and the end is reported.
        RexxRunTimeScope scope(m_pState.get());
        // Blocks until the program ends. The state's lock must not be held across this call,
        // because StopWork takes that lock to halt the program.
        result = start(program.c_str(), arguments.c_str());
        KVN_LOG(LOG_TRACE, "Exiting REXX Interpreter for %s", program.c_str());
    }
    // Deleted before the end is reported, because after ShutNotify this thread no longer has a
    // script to work for.
    m_pState->DeleteCommDevice();
    const int32_t code = result;
    // True means that the thread came to its end in order, not that the program succeeded: a
    // refused name also passes true, with REXX_CC_NOT_FOUND as its code.
    m_pState->ShutNotify(KV_SCRIPT_THREAD, true, &code);
    return true;
}
