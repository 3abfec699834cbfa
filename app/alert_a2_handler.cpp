// The Alert Adapter link: CA2Handler and its two threads. The to-A2 thread
// is the trap requestor of the bound session's trap handler: it takes the
// bind answer, the add and delete answers and the firings, and writes every
// reply but INUSE; the from-A2 thread reads the requests.
#include "acp/acp_ids.h"
#include "app/alert_handlers.h"
#include "app/alert_record.h"
#include "app/app_mgr.h"
#include "device/device_ipc.h"
#include "log/log_escape.h"
#include "log/trace.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "trap/trap_handler.h"
#include "trap/trap_handler_ref.h"
#include "trap/trap_handler_thread.h"
#include "trap/trap_request.h"

#include <algorithm>
#include <atomic>

using namespace kvn::alert;

// Connects an Alert Adapter on a device pipe with the trap handler of one session. ProcessData
// splits what was read into query, add and delete requests; these are posted to the trap manager
// or the trap handler, whose answers come back as messages to CToA2Thread and leave through
// SendData. A query has to bind a session before traps can be added or deleted, and it holds the
// reading thread until it is answered. m_csBinding guards the bound handler, its session name and
// the name being queried, which both threads use. Stopping first detaches from the trap handler,
// within a time limit.
KVN_IMPLEMENT_THREAD_CLASS(CToA2Thread)
KVN_IMPLEMENT_THREAD_CLASS(CFromA2Thread)

namespace {

// Null means the system clock. Atomic, because the clock can be set on one thread while TrapFired
// reads it on another.
std::atomic<CA2Handler::WallClock> s_wallClock{nullptr};

using T = CToA2Thread;
// ACP_TOA2_ messages start and stop the thread; ACP_REQUESTOR_ messages bring answers and firings.
// A new message that carries a heap object needs a case in ReleaseQueuedMessage as well as a line
// here.
const AcpMessageEntry s_toA2Map[] = {
    KVN_ON_MESSAGE(ACP_TOA2_DESTROY, T, OnDestroy),
    KVN_ON_MESSAGE(ACP_TOA2_INITSYSTEM, T, OnInitSystem),
    KVN_ON_MESSAGE(ACP_TOA2_SHUTSYSTEM, T, OnShutSystem),
    KVN_ON_MESSAGE(ACP_TOA2_INITNOTIFY, T, OnInitNotify),
    KVN_ON_MESSAGE(ACP_TOA2_SHUTNOTIFY, T, OnShutNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_ADDTRAPNOTIFY, T, OnAddTrapNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_DELETETRAPNOTIFY, T, OnDeleteTrapNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_TRAPFIRED, T, OnTrapFired),
    KVN_ON_MESSAGE(ACP_REQUESTOR_BINDREQUESTORNOTIFY, T, OnBindRequestorNotify),
    KVN_ON_MESSAGE(ACP_REQUESTOR_DETACHREQUESTORNOTIFY, T, OnDetachRequestorNotify),
    KVN_ON_MESSAGE(kvn::kTimerMessage, T, OnTimer),
};

void PostToAppMgr(uint32_t id, uintptr_t w, intptr_t l)
{
    ::PostAcpMessage(KVDEST_APPMGR, id, w, l);
}

// Session names are reserved and looked up in upper case, so "sys1" and "SYS1" compete for the
// same entry. The unsigned char parameter matters: std::toupper is undefined for negative values.
std::string Upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Each byte becomes one character of the same value, so 0xE9 becomes 0x00E9; no multi-byte
// sequence is decoded. The unsigned char keeps bytes from 0x80 up from turning into 0xFF80 and
// above.
WideText Widen(std::string_view text)
{
    std::u16string wide;
    for (unsigned char c : text)
        wide.push_back(static_cast<char16_t>(c));
    return MakeWideText(wide);
}

// The trap's wide text in the ANSI code page (one byte per character).
std::string Narrow(const char16_t* text)
{
    // A null text gives an empty string. A character from 0x100 up, such as 0x20AC, becomes one
    // '?', so the result has as many bytes as the text has 16-bit units and columns stay in line.
    std::string out;
    for (size_t i = 0; text && text[i]; ++i)
        out.push_back(text[i] < 0x100 ? static_cast<char>(text[i]) : '?');
    return out;
}

// lineMode must match the request type: it selects the fields that kind of request fills in. The
// requestor is shown by its thread id, or 0 if there is none.
void LogRequest(const CTrapRequest& r, bool lineMode)
{
    KVN_TRACE(TRACE_MASK_APP, "LogRequest");
    KVN_LOG(LOG_STATE, "m_hTrap:             %d", r.m_hTrap);
    KVN_LOG(LOG_STATE, "m_pRequestor:        %d", r.m_pRequestor ? static_cast<int>(r.m_pRequestor->threadId()) : 0);
    KVN_LOG(LOG_STATE, "m_fType:             %d", r.m_fType);
    KVN_LOG(LOG_STATE, "m_nA2TrapIndex:      %d", r.m_nA2TrapIndex);
    if (!lineMode)
        KVN_LOG(LOG_STATE, "m_nBeginRow:         %d", r.m_nBeginRow);
    KVN_LOG(LOG_STATE, "m_nBeginCol1:        %d", r.m_nBeginCol1);
    if (lineMode) {
        KVN_LOG(LOG_STATE, "m_nBeginCol2:        %d", r.m_nBeginCol2);
    } else {
        KVN_LOG(LOG_STATE, "m_nScanLength:       %d", r.m_nScanLength);
        KVN_LOG(LOG_STATE, "m_nReturnRow:        %d", r.m_nReturnRow);
    }
    KVN_LOG(LOG_STATE, "m_nReturnCol:        %d", r.m_nReturnCol);
    KVN_LOG(LOG_STATE, "m_nReturnLength:     %d", r.m_nReturnLength);
}

} // namespace

KVN_IMPLEMENT_MESSAGE_MAP(CToA2Thread, CKvnThread, s_toA2Map)

// ---------------------------------------------------------------------------
// To-A2 thread

bool CToA2Thread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CToA2Thread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CToA2Thread.", static_cast<int>(GetThreadId()));
    return true;
}

int CToA2Thread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CToA2Thread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CToA2Thread.", static_cast<int>(GetThreadId()));
    // Posted from the ending thread itself; nothing after this line in the method uses m_pHandler.
    PostToAppMgr(ACP_A2HNDLR_SHUTNOTIFYTOA2, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    return CKvnThread::ExitInstance();
}

// Frees the object owned by a message that is released without being handled. Handled messages
// pass the same objects on instead: TrapFired takes the response and BindRequestorNotify the
// handler reference, so each is freed on one path only.
void CToA2Thread::ReleaseQueuedMessage(const kvn::Message& msg)
{
    switch (msg.id) {
    case ACP_REQUESTOR_TRAPFIRED:
        delete reinterpret_cast<CTrapResponse*>(msg.wParam);
        return;
    case ACP_REQUESTOR_BINDREQUESTORNOTIFY:
        delete reinterpret_cast<CTrapHandlerRef*>(msg.wParam);
        return;
    default:
        CKvnThread::ReleaseQueuedMessage(msg);
    }
}

void CToA2Thread::OnDestroy(uintptr_t, intptr_t)
{
    kvn::PostQuitMessage(0);
}

// The answer goes through the thread's own queue, so the application manager hears of the start
// from OnInitNotify, once messages are being dispatched.
void CToA2Thread::OnInitSystem(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOA2_INITNOTIFY, A2_TOA2_BIT, 1);
}

// First step of the stop, which runs across several messages: detach request,
// DetachRequestorNotify, OnShutNotify, OnDestroy, and then ExitInstance reports the end.
void CToA2Thread::OnShutSystem(uintptr_t, intptr_t)
{
    m_pHandler->ShutSystemOnToThread(*this);
}

void CToA2Thread::OnInitNotify(uintptr_t, intptr_t)
{
    PostToAppMgr(ACP_A2HNDLR_INITNOTIFYTOA2, reinterpret_cast<uintptr_t>(m_pHandler), 1);
}

void CToA2Thread::OnShutNotify(uintptr_t, intptr_t)
{
    PostAcpMessage(ACP_TOA2_DESTROY, 0, 0);
}

// The handle comes back in a pointer-sized parameter and is cut to 32 bits again. Only a result of
// exactly 1 counts as success.
void CToA2Thread::OnAddTrapNotify(uintptr_t handle, intptr_t result)
{
    m_pHandler->AddTrapNotify(static_cast<int32_t>(handle), result == 1);
}

void CToA2Thread::OnDeleteTrapNotify(uintptr_t handle, intptr_t result)
{
    m_pHandler->DeleteTrapNotify(static_cast<int32_t>(handle), result == 1);
}

// Ownership is taken before anything else happens, so the response is freed on every return path
// of TrapFired.
void CToA2Thread::OnTrapFired(uintptr_t response, intptr_t)
{
    m_pHandler->TrapFired(std::unique_ptr<CTrapResponse>(reinterpret_cast<CTrapResponse*>(response)));
}

// The reference may be null, which means that no trap handler was found for the session. It is
// passed on all the same, since the waiting query must be answered.
void CToA2Thread::OnBindRequestorNotify(uintptr_t ref, intptr_t)
{
    KVN_TRACE(TRACE_MASK_APP, "CToA2Thread::OnBindRequestorNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_REQUESTOR_BINDREQUESTORNOTIFY");
    m_pHandler->BindRequestorNotify(reinterpret_cast<CTrapHandlerRef*>(ref));
}

void CToA2Thread::OnDetachRequestorNotify(uintptr_t, intptr_t)
{
    KVN_TRACE(TRACE_MASK_APP, "CToA2Thread::OnDetachRequestorNotify");
    KVN_LOG(LOG_TRACE, "Received ACP_REQUESTOR_DETACHREQUESTORNOTIFY");
    m_pHandler->DetachRequestorNotify();
}

// Runs when the time limit set in ShutSystemOnToThread expires. It goes on as if the detach answer
// had come; should that answer still arrive, m_bDetached makes it do nothing.
void CToA2Thread::OnTimer(uintptr_t timerId, intptr_t)
{
    KVN_TRACE(TRACE_MASK_APP, "CToA2Thread::OnTimer");
    queue().killTimer(static_cast<uint32_t>(timerId));
    KVN_LOG(LOG_WARNING, "The trap handler did not let the Alert Adapter go in time; the link ends.");
    m_pHandler->DetachRequestorNotify();
}

// ---------------------------------------------------------------------------
// From-A2 thread

bool CFromA2Thread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CFromA2Thread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CFromA2Thread.", static_cast<int>(GetThreadId()));
    // Reported before ReadLoop, since that call does all the work of this thread and returns only
    // when reading is over.
    PostToAppMgr(ACP_A2HNDLR_INITNOTIFYFROMA2, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    m_pHandler->ReadLoop();
    return false;
}

int CFromA2Thread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CFromA2Thread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CFromA2Thread.", static_cast<int>(GetThreadId()));
    PostToAppMgr(ACP_A2HNDLR_SHUTNOTIFYFROMA2, reinterpret_cast<uintptr_t>(m_pHandler), 1);
    return CKvnThread::ExitInstance();
}

// ---------------------------------------------------------------------------
// CA2Handler

CA2Handler::CA2Handler(std::unique_ptr<CDeviceIpc> pipe) : CAlertLinkHandler(std::move(pipe), A2_TOA2_BIT, A2_FROMA2_BIT)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::CA2Handler");
    KVN_LOG(LOG_TRACE, "A2Handler constructed at %p", static_cast<void*>(this));
}

CA2Handler::~CA2Handler() = default;

void CA2Handler::SetWallClock(WallClock clock)
{
    s_wallClock = clock;
}

// m_pHandler is set before the thread is handed back, because its methods use the pointer without
// a null check. The thread does not own the handler, so the handler has to outlive it.
CKvnThread* CA2Handler::NewToThread()
{
    auto* thread = new CToA2Thread();
    thread->m_pHandler = this;
    return thread;
}

CKvnThread* CA2Handler::NewFromThread()
{
    auto* thread = new CFromA2Thread();
    thread->m_pHandler = this;
    return thread;
}

// s_toA2Map leads this id to OnInitSystem and the next one to OnShutSystem, so the ids and the map
// have to change together.
uint32_t CA2Handler::InitSystemMessage() const
{
    return ACP_TOA2_INITSYSTEM;
}

uint32_t CA2Handler::ShutSystemMessage() const
{
    return ACP_TOA2_SHUTSYSTEM;
}

uint32_t CA2Handler::StopMessage() const
{
    return ACP_APPMGR_STOPA2HANDLER;
}

void CA2Handler::LogReceived(std::string_view block) const
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::LogReceived");
    KVN_LOG(LOG_TRACE, "Received data = %s", kvn::EscapeForLog(block).c_str());
}

std::string CA2Handler::Session()
{
    std::lock_guard lock(m_csBinding);
    return m_strSession;
}

// Returns a copy of the shared pointer, so the reference stays alive for the caller after the lock
// is released. Callers should fetch it once and test that copy.
std::shared_ptr<CTrapHandlerRef> CA2Handler::TrapHandler()
{
    std::lock_guard lock(m_csBinding);
    return m_pTrapHandler;
}

// Wakes the reading thread if it is waiting in ProcessQuery_Host_Session. Without this, a stop
// during a pending bind would depend on the bind answer arriving.
void CA2Handler::OnShutSystem()
{
    m_evWaitForTrapHandlerBinding.set();
}

// Gives back the session entries before the base class finishes. The names are copied first, so
// the application manager is not called with m_csBinding held.
void CA2Handler::Destroy()
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::Destroy");
    std::string session;
    std::string queried;
    {
        std::lock_guard lock(m_csBinding);
        session = m_strSession;
        queried = m_strQueried;
    }
    if (CAppMgr* mgr = CAppMgr::GetAppMgr()) {
        if (!session.empty() && !mgr->RemoveA2Session(session, this))
            KVN_LOG(LOG_ERROR, "Unable to remove %s from the map of session names.", kvn::EscapeForLog(session).c_str());
        // A name still in m_strQueried was reserved by a query whose bind answer has not been
        // processed, so its entry has to go too.
        if (!queried.empty())
            mgr->RemoveA2Session(queried, this);
    }
    CAlertLinkHandler::Destroy();
}

// ---- Requests (from-A2 thread) ----

void CA2Handler::ProcessData(std::string_view block)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::ProcessData");
    // One block can hold several requests, handled in order. A query waits for its answer inside
    // this loop, so an add request behind a successful query in the same block already finds the
    // trap handler bound.
    for (size_t at : FindRequests(block, kA2Code)) {
        const std::string_view request = block.substr(at);
        // The request number stands directly after kA2Code. An unknown number is logged without a
        // reply, and the loop goes on with the next request.
        const int32_t code = Atoi(request.substr(kA2Code.size()));
        switch (code) {
        case 1:
            ProcessQuery_Host_Session(request);
            break;
        case 2:
            ProcessFS_Add_Trap(request);
            break;
        case 3:
            ProcessLM_Add_Trap(request);
            break;
        case 6:
            ProcessDel_Trap(request);
            break;
        default:
            KVN_LOG(LOG_ERROR, "Invalid Alert Adapter request %d received.", code);
        }
    }
}

void CA2Handler::ProcessQuery_Host_Session(std::string_view request)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::ProcessQuery_Host_Session");
    // A query without a session name gets no reply at all.
    const std::string name = Upper(TextAfter(request, "SESSION:"));
    if (name.empty())
        return;
    const std::string shown = kvn::EscapeForLog(name);
    CAppMgr* mgr = CAppMgr::GetAppMgr();
    bool bound;
    {
        // A link serves one session: once bound, any further query is answered INUSE, even one for
        // the same name.
        std::lock_guard lock(m_csBinding);
        bound = m_pTrapHandler != nullptr;
    }
    // The entry is reserved before the bind is asked for: two adapters can
    // never both win one session.
    if (bound || !mgr || !mgr->ReserveA2Session(name, this)) {
        KVN_LOG(LOG_ERROR, "Requested session %s is already being used by another Alert Adapter.", shown.c_str());
        SendData(A2QueryReply("INUSE"));
        return;
    }
    {
        // The name must be stored before the bind is posted. The answer can reach the other thread
        // at once, and BindRequestorNotify treats an empty name as not found.
        std::lock_guard lock(m_csBinding);
        m_strQueried = name;
    }
    // Both heap objects pass to the trap manager with the message. If the post fails they still
    // belong to this method and are deleted below.
    const intptr_t requestor = MakeRequestorParam(ToThread()->GetQueueHandle());
    auto* text = new std::string(name);
    if (!::PostAcpMessage(KVDEST_TRAPMGR, ACP_TRAPMGR_BINDREQUESTOR, static_cast<uintptr_t>(requestor),
                          reinterpret_cast<intptr_t>(text))) {
        delete reinterpret_cast<RequestorParam*>(requestor);
        delete text;
        {
            // Undoes both steps taken before the post, the stored name and the reservation, so
            // that the session can be queried again.
            std::lock_guard lock(m_csBinding);
            m_strQueried.clear();
        }
        mgr->RemoveA2Session(name, this);
        KVN_LOG(LOG_ERROR, "Session not found: %s.", shown.c_str());
        SendData(A2QueryReply("NOTFOUND"));
        return;
    }
    KVN_LOG(LOG_TRACE, "About to wait for m_evWaitForTrapHandlerBinding...");
    // Ends when BindRequestorNotify has dealt with the answer or OnShutSystem sets the event. No
    // further request is read in the meantime.
    m_evWaitForTrapHandlerBinding.wait();
    KVN_LOG(LOG_TRACE, "Wait for m_evWaitForTrapHandlerBinding completed!");
}

// False if no session is bound or the trap handler takes no more messages. The caller then still
// owns whatever the parameters point to.
bool CA2Handler::PostToTrapHandler(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    std::shared_ptr<CTrapHandlerRef> ref = TrapHandler();
    return ref && ref->PostAcpMessageToTrapHandler(id, wParam, lParam);
}

// Builds a row and column trap and hands it to the bound trap handler. The requestor is the to-A2
// queue, so the answer arrives there and AddTrapNotify sends the reply; a failure here is only
// logged and the adapter gets no reply.
void CA2Handler::ProcessFS_Add_Trap(std::string_view request)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::ProcessFS_Add_Trap");
    auto trap = std::make_unique<CTrapRequest>();
    trap->m_fType = TRAP_ROWCOLUMN;
    trap->m_pRequestor = ToThread()->GetQueueHandle();
    trap->m_nA2TrapIndex = NumberAfter(request, "INDEX:");
    trap->m_nBeginRow = NumberAfter(request, "BEGINROW:");
    trap->m_nBeginCol1 = NumberAfter(request, "BEGINCOL:");
    trap->m_nScanLength = NumberAfter(request, "SCANLEN:");
    trap->m_nReturnRow = NumberAfter(request, "RETURNROW:");
    trap->m_nReturnCol = NumberAfter(request, "RETURNCOL:");
    trap->m_nReturnLength = NumberAfter(request, "RETURNLEN:");
    trap->m_wcTriggerText1 = Widen(TextAfter(request, "TARGET:"));
    // Logged before the binding is checked, so a request that is turned down also leaves its
    // values in the log.
    LogRequest(*trap, false);
    if (!TrapHandler()) {
        KVN_LOG(LOG_ERROR, "TrapHandler not bound. Trap not added.");
        return;
    }
    // The trap is given up only after the post has succeeded; on failure the unique_ptr frees it.
    // release() does not touch the object, which the other thread may already be using.
    if (PostToTrapHandler(ACP_TRAPHANDLER_ADDTRAP, reinterpret_cast<uintptr_t>(trap.get()), 0))
        trap.release();
    else
        KVN_LOG(LOG_ERROR, "The session's trap handler has ended. Trap not added.");
}

// As ProcessFS_Add_Trap, but for a line mode trap, which has two start columns and up to two keys
// in place of a row, a scan length and a single target.
void CA2Handler::ProcessLM_Add_Trap(std::string_view request)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::ProcessLM_Add_Trap");
    auto trap = std::make_unique<CTrapRequest>();
    trap->m_fType = TRAP_LINEMODE;
    trap->m_pRequestor = ToThread()->GetQueueHandle();
    trap->m_nA2TrapIndex = NumberAfter(request, "INDEX:");
    trap->m_nBeginCol1 = NumberAfter(request, "COL1:");
    trap->m_nBeginCol2 = NumberAfter(request, "COL2:");
    trap->m_nReturnCol = NumberAfter(request, "RETURNCOL:");
    trap->m_nReturnLength = NumberAfter(request, "RETURNLEN:");
    // The first key is bounded by the "KEY2:" label.
    const std::string_view key1 = TextBetween(request, "KEY1:", "KEY2:");
    const std::string_view key2 = TextAfter(request, "KEY2:");
    // An empty key leaves the trigger text as CTrapRequest created it, instead of storing an empty
    // wide text.
    if (!key1.empty())
        trap->m_wcTriggerText1 = Widen(key1);
    if (!key2.empty())
        trap->m_wcTriggerText2 = Widen(key2);
    LogRequest(*trap, true);
    if (!TrapHandler()) {
        KVN_LOG(LOG_ERROR, "TrapHandler not bound. Trap not added.");
        return;
    }
    if (PostToTrapHandler(ACP_TRAPHANDLER_ADDTRAP, reinterpret_cast<uintptr_t>(trap.get()), 0))
        trap.release();
    else
        KVN_LOG(LOG_ERROR, "The session's trap handler has ended. Trap not added.");
}

void CA2Handler::ProcessDel_Trap(std::string_view request)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::ProcessDel_Trap");
    if (!TrapHandler()) {
        KVN_LOG(LOG_ERROR, "TrapHandler not bound. Trap not deleted.");
        return;
    }
    const int32_t handle = NumberAfter(request, "HANDLE:");
    // An add request carries its requestor inside the trap; a delete carries only a handle, so the
    // address for the answer travels as a separate heap object.
    const intptr_t answerTo = MakeRequestorParam(ToThread()->GetQueueHandle());
    // The cast through uint32_t stops sign extension: -1 travels as 0xFFFFFFFF, not as a full
    // 64-bit value, and OnDeleteTrapNotify turns it back into -1.
    if (!PostToTrapHandler(ACP_TRAPHANDLER_DELETETRAP, static_cast<uintptr_t>(static_cast<uint32_t>(handle)),
                           answerTo)) {
        delete reinterpret_cast<RequestorParam*>(answerTo);
        KVN_LOG(LOG_ERROR, "The session's trap handler has ended. Trap not deleted.");
    }
}

// ---- Answers (to-A2 thread) ----

void CA2Handler::BindRequestorNotify(CTrapHandlerRef* refIn)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::BindRequestorNotify");
    // Takes ownership of the reference, which is null if the session was not found.
    std::shared_ptr<CTrapHandlerRef> ref(refIn);
    std::string name;
    bool found = false;
    {
        // Under one lock the name moves from m_strQueried to m_strSession, so Destroy finds it in
        // one or the other and gives the entry back.
        std::lock_guard lock(m_csBinding);
        name = m_strQueried;
        m_strQueried.clear();
        // A valid reference is not enough: the link must not be stopping, a query must be pending
        // and no handler may be bound yet.
        if (ref && !m_bStopping && !name.empty() && !m_pTrapHandler) {
            m_pTrapHandler = ref;
            m_strSession = name;
            found = true;
        }
    }
    const std::string shown = kvn::EscapeForLog(name);
    if (found) {
        KVN_LOG(LOG_TRACE, "Session found: %s.", shown.c_str());
        SendData(A2QueryReply("FOUND"));
    } else {
        if (ref) {
            // Bound while the link stops: the handler forgets it again.
            const intptr_t requestor = MakeRequestorParam(ToThread()->GetQueueHandle());
            if (!ref->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DETACHREQUESTOR, static_cast<uintptr_t>(requestor), 0))
                delete reinterpret_cast<RequestorParam*>(requestor);
        }
        // The query reserved this name, so a failed bind has to free it for other adapters.
        if (CAppMgr* mgr = CAppMgr::GetAppMgr(); mgr && !name.empty())
            mgr->RemoveA2Session(name, this);
        // While the link stops, the adapter gets no reply.
        if (!m_bStopping) {
            KVN_LOG(LOG_ERROR, "Session not found: %s.", shown.c_str());
            SendData(A2QueryReply("NOTFOUND"));
        }
    }
    // Set on success and failure alike, or the reading thread would stay in its wait. It comes
    // after SendData, so the query's reply is passed on before the next request is handled.
    m_evWaitForTrapHandlerBinding.set();
}

void CA2Handler::ShutSystemOnToThread(CToA2Thread& thread)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::ShutSystemOnToThread");
    // A bound trap handler has to let the to-A2 queue go before the thread ends. The stop then
    // continues in DetachRequestorNotify, called for the answer or for the timer, whichever comes
    // first.
    if (std::shared_ptr<CTrapHandlerRef> ref = TrapHandler()) {
        const intptr_t requestor = MakeRequestorParam(thread.GetQueueHandle());
        if (ref->PostAcpMessageToTrapHandler(ACP_TRAPHANDLER_DETACHREQUESTOR, static_cast<uintptr_t>(requestor), 0)) {
            m_nDetachTimer = thread.queue().setTimer(0, kA2DetachLimitMs);
            return;
        }
        delete reinterpret_cast<RequestorParam*>(requestor);
    }
    // Nothing is bound or the trap handler has ended, so no answer will come. The thread posts the
    // answer to itself, and the stop takes the same path as after a real detach.
    thread.PostAcpMessage(ACP_REQUESTOR_DETACHREQUESTORNOTIFY, 0, 0);
}

void CA2Handler::DetachRequestorNotify()
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::DetachRequestorNotify");
    // An answer that comes while the link is not stopping is ignored and leaves m_bDetached unset.
    // After that the exchange lets only the first call through, so ACP_TOA2_SHUTNOTIFY is posted
    // once.
    if (!m_bStopping || m_bDetached.exchange(true))
        return;
    // The answer came in time, so the limit must not fire any more.
    if (m_nDetachTimer != 0) {
        ToThread()->queue().killTimer(m_nDetachTimer);
        m_nDetachTimer = 0;
    }
    ToThread()->PostAcpMessage(ACP_TOA2_SHUTNOTIFY, A2_TOA2_BIT, 1);
}

void CA2Handler::AddTrapNotify(int32_t handle, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::AddTrapNotify");
    if (!result) {
        KVN_LOG(LOG_ERROR, "Trap Add Failed");
        return;
    }
    KVN_LOG(LOG_TRACE, "Trap added. Handle: %d", handle);
    std::shared_ptr<CTrapHandlerRef> ref = TrapHandler();
    if (!ref || !ref->Handler()) {
        KVN_LOG(LOG_ERROR, "Unable to find the associated TrapHandler object");
        return;
    }
    // The answer holds only the handle. The type and the adapter's own index, which the reply
    // needs, are looked up in the trap handler; a trap that is gone by now gets a log line and no
    // reply.
    const std::optional<CTrapInfo> trap = ref->Handler()->FindTrap(handle);
    if (!trap) {
        KVN_LOG(LOG_ERROR, "Unable to find the associated trap object");
        return;
    }
    SendData(A2AddedReply(trap->fType == TRAP_LINEMODE, trap->nA2TrapIndex, handle));
}

// Unlike an add, this needs no lookup: the trap no longer exists and the reply names only its
// handle.
void CA2Handler::DeleteTrapNotify(int32_t handle, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::DeleteTrapNotify");
    if (!result) {
        KVN_LOG(LOG_ERROR, "Trap Delete Failed");
        return;
    }
    KVN_LOG(LOG_TRACE, "Trap Deleted, Handle: %d", handle);
    SendData(A2DeletedReply(handle));
}

void CA2Handler::TrapFired(std::unique_ptr<CTrapResponse> response)
{
    KVN_TRACE(TRACE_MASK_APP, "CA2Handler::TrapFired");
    // The time is taken before the lookups, to be as close to the firing as possible. A clock set
    // through SetWallClock replaces the system time.
    const WallClock clock = s_wallClock.load();
    const std::string stamp = TimeStamp(clock ? clock() : std::chrono::system_clock::now());
    std::shared_ptr<CTrapHandlerRef> ref = TrapHandler();
    if (!ref || !ref->Handler() || !response) {
        KVN_LOG(LOG_ERROR, "Unable to find the associated TrapHandler object");
        return;
    }
    // A firing can still be queued when its trap is deleted. It is then dropped with a state line,
    // not an error.
    const std::optional<CTrapInfo> trap = ref->Handler()->FindTrap(response->m_hTrap);
    if (!trap) {
        KVN_LOG(LOG_STATE, "Unable to find associated trap object");
        return;
    }
    // The adapter gets the text as single bytes; the log below shows the same text escaped.
    const std::string text = Narrow(response->m_wcReturnText.get());
    SendData(A2FiredReply(trap->fType == TRAP_LINEMODE, trap->nA2TrapIndex, response->m_hTrap, stamp, text));
    KVN_LOG(LOG_TRACE, "timestamp = %s, data = %s", stamp.c_str(), kvn::EscapeForLog(text).c_str());
}
