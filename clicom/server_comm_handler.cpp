// The link's life cycle, its consoles, the inactivity time-out and the
// relaying of its reports on the client manager's thread.
#include "clicom/server_comm_handler.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_request_bind_list.h"
#include "client/client_messages.h"
#include "client/server_descriptor.h"
#include "clicom/from_server_thread.h"
#include "clicom/to_server_thread.h"
#include "device/device.h"
#include "log/trace.h"

#include <algorithm>

namespace {

// Pre-incremented in the constructor, so the first link gets id 1. It is atomic, so links may be
// created on different threads without sharing an id.
std::atomic<int32_t> s_nextHandlerId{0};

// Guards s_defaultStarter, which SetDefaultConsoleStarter replaces while SelectSession may be
// copying it.
std::mutex s_starterLock;
ConsoleStarter s_defaultStarter;

// Queue sets whose elements were still held when their link was destroyed
// (a message posted to the main window not yet released): kept until every
// element is back, so a late Release never writes into freed memory.
std::mutex s_retiredLock;
// A function-local static, built on first use. The caller must hold s_retiredLock for as long as
// it uses the returned reference.
std::vector<std::unique_ptr<CAcpQueueSet>>& RetiredSets()
{
    static std::vector<std::unique_ptr<CAcpQueueSet>> sets;
    return sets;
}

// One held element in a single pool is enough to keep the whole set, because the pools are freed
// together with it.
bool SetInUse(const CAcpQueueSet& set)
{
    for (int32_t i = 0; i < set.GetQueueCount(); ++i) {
        if (set.GetQueue(i)->GetCurrent() > 0)
            return true;
    }
    return false;
}

// Each call also frees the sets retired earlier whose elements have all come back; there is no
// other clean-up. A null set is allowed and does just that clean-up: the destructor passes null
// when Destroy has already moved the pools out.
void RetireQueueSet(std::unique_ptr<CAcpQueueSet> set)
{
    std::lock_guard lock(s_retiredLock);
    auto& sets = RetiredSets();
    // Purging comes before the push, so the set being retired is tested once, by the line below. A
    // set with nothing held is not stored and dies with the parameter.
    std::erase_if(sets, [](const std::unique_ptr<CAcpQueueSet>& s) { return !SetInUse(*s); });
    if (set && SetInUse(*set))
        sets.push_back(std::move(set));
}

} // namespace

CServerCommHandler::CServerCommHandler(int32_t linkKind)
    : m_nLinkKind(linkKind), m_nHandlerId(++s_nextHandlerId), m_downgradeArea(kDowngradeAreaSize)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::CServerCommHandler");
    // Reserved once, so that building a write image of up to kMaxLength bytes does not reallocate.
    m_sendImage.reserve(AcpHeader::kMaxLength);
    KVN_LOG(LOG_STATE, "Link kind: %d handler id: %d", linkKind, m_nHandlerId);
}

namespace {
// Applied to each thread in turn, so destroying a link can take up to 10 seconds when neither
// thread ends.
constexpr uint32_t kThreadEndWaitMs = 5000;
}

// The waits come first because the members, the device among them, are destroyed after this body.
// The screens and pools may already be gone if Destroy has run; both steps then find nothing to
// release.
CServerCommHandler::~CServerCommHandler()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::~CServerCommHandler");
    // The two link threads end on their own after their last report; they
    // still use the device and this object until their loops have ended.
    for (const auto& queue : {m_toServerQueue, m_fromServerQueue}) {
        // A thread cannot wait for its own end, so the wait is skipped when the link is destroyed
        // on one of its own threads. A time-out is only logged and destruction goes on.
        if (queue && !queue->isCurrent() && !queue->waitEnded(kThreadEndWaitMs))
            KVN_LOG(LOG_ERROR, "Link thread %u did not end", static_cast<unsigned>(queue->threadId()));
    }
    {
        std::lock_guard lock(m_accumulationLock);
        for (AccumulatedScreen& s : m_accumulated)
            s.screen->Release(1);
        m_accumulated.clear();
    }
    RetireQueueSet(std::move(m_pFromServerQueueSet));
}

// Takes ownership and destroys any device set before, so it must not be called once the link
// threads are using the device.
void CServerCommHandler::SetDevice(std::unique_ptr<CDevice> device)
{
    m_pDevice = std::move(device);
}

// Both pointers are borrowed and must outlive their use here. ShutSystem updates the binding
// through the list, and CloseIfStopped hands the binding back to the main window and forgets it.
void CServerCommHandler::SetConnectBinding(CAcpRequestBindList* list, CAcpRequestBind* binding)
{
    m_pBindList = list;
    m_pConnectBind = binding;
}

void CServerCommHandler::SetServerName(const std::string& name)
{
    std::lock_guard lock(m_nameLock);
    m_strServerName = name;
}

// Returns a copy, since a reference would be read after the lock is released.
std::string CServerCommHandler::GetServerName() const
{
    std::lock_guard lock(m_nameLock);
    return m_strServerName;
}

void CServerCommHandler::SetDefaultConsoleStarter(ConsoleStarter starter)
{
    std::lock_guard lock(s_starterLock);
    s_defaultStarter = std::move(starter);
}

const CKvnThreadClass& CServerCommHandler::ToServerThreadClass() const
{
    return CToServerThread::ThreadClass();
}

const CKvnThreadClass& CServerCommHandler::FromServerThreadClass() const
{
    return CFromServerThread::ThreadClass();
}

// TCP/IP has no case of its own: it takes the default, as does any unknown link kind.
// LostLinkMessageNumber follows the same scheme, with each number 6 higher.
uint32_t CServerCommHandler::ConnectingMessageNumber() const
{
    switch (m_nLinkKind) {
    case KV_CLIENT_TYPE_MODEM: return 19101;
    case KV_CLIENT_TYPE_SERIAL: return 18101;
    case KV_CLIENT_TYPE_LOCAL: return 16101;
    default: return 17101;
    }
}

uint32_t CServerCommHandler::LostLinkMessageNumber() const
{
    switch (m_nLinkKind) {
    case KV_CLIENT_TYPE_MODEM: return 19107;
    case KV_CLIENT_TYPE_SERIAL: return 18107;
    case KV_CLIENT_TYPE_LOCAL: return 16107;
    default: return 17107;
    }
}

// ---- Starting -------------------------------------------------------------

bool CServerCommHandler::Init()
{
    // Must run before InitSystem, which starts the threads but does not create the pools.
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Init");
    m_pFromServerQueueSet = std::make_unique<CAcpQueueSet>();
    int added = 0;
    // One pool is enough to succeed. A size that could not be added is simply absent from the set,
    // and only a set without any pool is an error.
    for (const auto& pool : kFromServerPools)
        added += m_pFromServerQueueSet->AddQueue(pool[0], pool[1]) ? 1 : 0;
    if (added == 0) {
        KVN_LOG(LOG_TRACE, "Failed to create FromServerQueueSet queue.");
        m_pFromServerQueueSet.reset();
        return false;
    }
    return true;
}

// Creates both threads suspended, so that the link holds their queues before either one runs; Run
// then resumes them. Whether it succeeded shows in the handler state as well as in the result.
bool CServerCommHandler::Enable(const CKvnThreadClass& toServer, const CKvnThreadClass& fromServer)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Enable");
    if (m_nHandlerState == HANDLER_ENABLED)
        return true;
    m_nToServerState = THREAD_CREATING;
    m_nFromServerState = THREAD_CREATING;
    // Set in advance, so that each early return below leaves the link in the error state. Only the
    // last steps replace it with HANDLER_ENABLED.
    m_nHandlerState = HANDLER_ERROR;

    CKvnThread* toObject = toServer.CreateObject();
    // The thread class creates a plain CKvnThread. If it is not a to-server thread the cast gives
    // null, and the object is deleted through its base pointer.
    auto* to = dynamic_cast<CToServerThread*>(toObject);
    if (!to) {
        delete toObject;
        return false;
    }
    // The link and the clock are handed over before the thread is created, so the thread never
    // runs without them.
    to->SetLink(this);
    if (m_pClock)
        to->setClock(m_pClock);
    if (!to->CreateThread(true)) {
        delete to;
        return false;
    }
    m_pToServerThread = to;
    // The queue is shared, not borrowed from the thread object. It can still be posted to, or
    // waited on, after the thread object has ended and deleted itself.
    m_toServerQueue = to->GetQueueHandle();
    m_nToServerState = THREAD_CREATED;

    CKvnThread* fromObject = fromServer.CreateObject();
    auto* from = dynamic_cast<CFromServerThread*>(fromObject);
    if (!from) {
        delete fromObject;
        return false;
    }
    from->SetLink(this);
    if (!from->CreateThread(true)) {
        delete from;
        return false;
    }
    m_pFromServerThread = from;
    m_fromServerQueue = from->GetQueueHandle();
    m_nFromServerState = THREAD_CREATED;
    m_nHandlerState = HANDLER_ENABLED;
    return true;
}

// Needs the two threads made by Enable. The writer is resumed before the reader, and if it cannot
// be resumed the reader stays suspended.
bool CServerCommHandler::Run()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Run");
    if (m_nHandlerState == HANDLER_RUNNING)
        return true;
    if (!m_pToServerThread || !m_pFromServerThread)
        return false;
    m_nToServerState = THREAD_RESUMING;
    m_nFromServerState = THREAD_RESUMING;
    m_nHandlerState = HANDLER_ERROR;
    int rc = m_pToServerThread->ResumeThread();
    // Both 0 and 1 count as success; any other result leaves the handler in HANDLER_ERROR.
    if (rc != 0 && rc != 1)
        return false;
    m_nToServerState = THREAD_RUNNING;
    // The reader may end at once (no device); the object is not touched
    // after it has been resumed.
    rc = m_pFromServerThread->ResumeThread();
    if (rc != 0 && rc != 1)
        return false;
    m_nFromServerState = THREAD_RUNNING;
    m_nHandlerState = HANDLER_RUNNING;
    return true;
}

// The outcome is judged by the handler state, not by the results of Enable and Run, so a failure
// in either gives false. The first message goes to the to-server thread only when both threads are
// running.
bool CServerCommHandler::InitSystem()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::InitSystem");
    if (Enable(ToServerThreadClass(), FromServerThreadClass()))
        Run();
    if (m_nHandlerState != HANDLER_RUNNING)
        return false;
    PostToServerThread(ACP_TOSVR_INITSYSTEM, 0, 0);
    return true;
}

// Collects the start reports of the two threads as bits: 1 for the writer, 2 for the reader, in
// either order. A failed start sets no bit, so the client manager is then never told that the link
// is ready.
bool CServerCommHandler::InitNotify(uint32_t kvcid, bool result)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::InitNotify");
    KVN_LOG(LOG_TRACE, "kvcid: %x initResult: %d", kvcid, result ? 1 : 0);
    if (!result)
        return true;
    if (kvcid == PART_TOSERVER)
        KVN_LOG(LOG_TRACE, "InitNotify received from ToServer thread.");
    else if (kvcid == PART_FROMSERVER)
        KVN_LOG(LOG_TRACE, "InitNotify received from FromServer thread.");
    else
        return true;
    const uint32_t before = m_nStartedParts;
    m_nStartedParts |= kvcid;
    // Posts once, on the step that completes the pair. Reports 1 then 2 take the mask from 0 to 1
    // to 3 and post at 3; a repeated report finds 3 already there and posts nothing.
    if (before != 3 && m_nStartedParts == 3)
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_INITNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return true;
}

// ---- Consoles -------------------------------------------------------------

bool CServerCommHandler::SelectSession(CAcpRequestBind* binding)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::SelectSession");
    KVN_LOG(LOG_TRACE, "Received ACP_SVRHNDLR_SELECTSESSION");
    KVN_LOG(LOG_TRACE, "pReqBind: %p", static_cast<void*>(binding));
    // The link's own starter wins over the default one. The default is copied under the lock and
    // called outside it, so a slow starter does not hold up others.
    ConsoleStarter starter = m_consoleStarter;
    if (!starter) {
        std::lock_guard lock(s_starterLock);
        starter = s_defaultStarter;
    }
    if (!starter) {
        KVN_LOG(LOG_ERROR, "No console starter. Session not selected.");
        return false;
    }
    return starter(*this, binding);
}

// Second step of a console's start: it is told to initialise with its own binding and answers with
// a success or fail report, which leads to InitNotify. A console that has already ended is only
// logged, and the result is still true.
bool CServerCommHandler::CreateSessionNotify(CLinkConsole* console)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::CreateSessionNotify");
    const std::string name = GetServerName();
    KVN_LOG(LOG_TRACE, "m_lpszServerName: %s", name.c_str());
    if (!console)
        return false;
    if (!console->Post(ACP_CONSOLE_INITSYSTEM, reinterpret_cast<uintptr_t>(console->GetBinding()), 0))
        KVN_LOG(LOG_ERROR, "Console of session %s has ended.", console->GetSessionName().c_str());
    return true;
}

bool CServerCommHandler::InitNotify(CLinkConsole* console, bool result)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::InitNotify");
    if (!result || !console)
        return true;
    KVN_LOG(LOG_TRACE, "InitNotify received from a HostSessionThread. Server Name: %s Session Name: %s",
            GetServerName().c_str(), console->GetSessionName().c_str());
    // The console is bound before the select request is queued. The server's answers are routed by
    // session handle to bound consoles, so an answer arriving earlier would find no receiver.
    if (!BindHostSession(console))
        return true;
    ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_CREATESESSIONNOTIFY, reinterpret_cast<uintptr_t>(console->GetBinding()),
                   0);
    PostImmediateMessageToHandler(ACP_REQUEST_SELECTSESSION, console->GetSelectionHAcp(), 0);
    return true;
}

// Works only for a console owned by a shared pointer, because the list must share its ownership;
// otherwise the lock of the weak pointer gives null and nothing is bound.
bool CServerCommHandler::BindHostSession(CLinkConsole* console)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::BindHostSession");
    LinkConsolePtr shared = console ? console->weak_from_this().lock() : nullptr;
    if (!shared) {
        KVN_LOG(LOG_ERROR, "Console record not held. Session not bound.");
        return false;
    }
    std::lock_guard lock(m_consoleLock);
    m_boundConsoles.push_back(std::move(shared));
    // This count and the list part ways later: DetachHostSession takes the console off the list at
    // once, while the count falls only when the console's end is reported to ShutNotify. The
    // link's close waits for the count.
    const int32_t n = ++m_nHostSessions;
    KVN_LOG(LOG_TRACE, "Total bound host sessions after bind: %d.", n);
    return true;
}

// Removing the console from the list decides who detaches it: a second call for the same console
// finds nothing and returns false, so the server gets one deselect message per console. The posts
// are made after the console lock is released.
bool CServerCommHandler::DetachHostSession(const LinkConsolePtr& console)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::DetachHostSession");
    KVN_LOG(LOG_TRACE, "pSessionThread: %p", static_cast<void*>(console.get()));
    uint32_t hAcp = 0;
    {
        std::lock_guard lock(m_consoleLock);
        KVN_LOG(LOG_TRACE, "Total bound host sessions: %d.", m_nHostSessions.load());
        const auto it = std::find(m_boundConsoles.begin(), m_boundConsoles.end(), console);
        if (it == m_boundConsoles.end())
            return false;
        // The session handle goes into the ACP handle with 0 as its other half, which addresses
        // the session as a whole.
        hAcp = CAcp::MakeAcpHandle(console->GetSessionHandle(), 0);
        KVN_LOG(LOG_TRACE, "Session Handle: %d", console->GetSessionHandle());
        m_boundConsoles.erase(it);
    }
    PostImmediateMessageToHandler(ACP_MESSAGE_DESELECTSESSION, hAcp, 0);
    if (!console->Post(ACP_CONSOLE_SHUTSYSTEM, 0, 0)) {
        // The console has ended without its report: count its end here, so
        // the link's close does not wait for it.
        KVN_LOG(LOG_ERROR, "Console of session %s has ended. Its end is reported for it.",
                console->GetSessionName().c_str());
        ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_SVRHNDLR_SHUTNOTIFYSESSION, reinterpret_cast<uintptr_t>(this), 1);
    }
    return true;
}

bool CServerCommHandler::DeselectSession(uint16_t hSession)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::DeselectSession");
    KVN_LOG(LOG_TRACE, "hSessionDeselect: %d", hSession);
    LinkConsolePtr console = FindConsole(hSession);
    if (!console) {
        KVN_LOG(LOG_TRACE, "Session not found.");
        return false;
    }
    KVN_LOG(LOG_TRACE, "Session found.");
    return DetachHostSession(console);
}

// Returns a shared pointer, so the console stays alive for the caller even if it is detached as
// soon as the lock is released.
LinkConsolePtr CServerCommHandler::FindConsole(uint16_t hSession)
{
    std::lock_guard lock(m_consoleLock);
    for (const LinkConsolePtr& c : m_boundConsoles) {
        if (c->GetSessionHandle() == hSession)
            return c;
    }
    return nullptr;
}

void* CServerCommHandler::FindConsoleWindow(uint16_t hSession)
{
    std::lock_guard lock(m_consoleLock);
    for (const LinkConsolePtr& c : m_boundConsoles) {
        if (c->GetSessionHandle() == hSession)
            return c->GetFrameWindow();
    }
    return nullptr;
}

size_t CServerCommHandler::GetBoundConsoleCount()
{
    std::lock_guard lock(m_consoleLock);
    return m_boundConsoles.size();
}

// With a console given, true only if it is the single REXX console bound: with two of them, the
// answer is false for either. With null, the question becomes whether no REXX console is bound at
// all, and other consoles do not matter.
bool CServerCommHandler::IsOnlyRexxSession(const CLinkConsole* console)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::IsOnlyRexxSession");
    std::lock_guard lock(m_consoleLock);
    if (m_boundConsoles.empty()) {
        if (!console) {
            KVN_LOG(LOG_TRACE, "No supplied REXX session thread.  Zero sessions found.");
            return true;
        }
        KVN_LOG(LOG_TRACE, "Could not locate REXX session thread: 0x%p", static_cast<const void*>(console));
        return false;
    }
    int count = 0;
    bool argumentIsRexx = false;
    for (const LinkConsolePtr& c : m_boundConsoles) {
        if (c->GetKeypadType() != LINK_REXX_KEYPAD)
            continue;
        ++count;
        if (c.get() == console)
            argumentIsRexx = true;
    }
    if (!console) {
        if (count == 0)
            KVN_LOG(LOG_TRACE, "No supplied REXX session thread.  Zero REXX sessions found.");
        return count == 0;
    }
    if (count == 1 && argumentIsRexx) {
        KVN_LOG(LOG_TRACE, "Supplied REXX session thread: 0x%p is the only selected REXX session",
                static_cast<const void*>(console));
        return true;
    }
    return false;
}

LinkConsolePtr CServerCommHandler::GetLastRexxSession(const CLinkConsole* console)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::GetLastRexxSession");
    std::lock_guard lock(m_consoleLock);
    // The list is oldest first, so walking it backwards finds the most recently bound REXX console
    // other than the given one.
    for (auto it = m_boundConsoles.rbegin(); it != m_boundConsoles.rend(); ++it) {
        if ((*it)->GetKeypadType() == LINK_REXX_KEYPAD && it->get() != console) {
            KVN_LOG(LOG_TRACE, "Returning previous REXX host session thread: 0x%p", static_cast<void*>(it->get()));
            return *it;
        }
    }
    return nullptr;
}

// ---- Inactivity time-out --------------------------------------------------

bool CServerCommHandler::SetTimeoutValue(uint32_t minutes)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::SetTimeoutValue");
    // In 64 bits, capped at the longest period a thread timer takes: a
    // 32-bit product wraps above 71,582 minutes.
    const uint64_t t = std::min<uint64_t>(uint64_t{minutes} * 60000, 0xFFFFFFFFull);
    uint64_t first = 0;
    // Below 15 minutes the second period is a fifth of the whole, but at least 30 seconds. 10
    // minutes gives 480000 and 120000 ms; 1 minute would give 48000 and 12000, so it becomes 30000
    // and 30000. 0 minutes gives 0 for both.
    if (minutes < 15) {
        first = t * 4 / 5;
        if (t - first < 30000)
            first = t >= 30000 ? t - 30000 : 0;
    } else {
        // From 15 minutes on, the second period is a fixed 2 minutes: 15 minutes gives 780000 and
        // 120000 ms.
        first = t - 120000;
    }
    m_nTimeout = static_cast<uint32_t>(t);
    m_nFirstPeriod = static_cast<uint32_t>(first);
    m_nSecondPeriod = static_cast<uint32_t>(t - first);
    KVN_LOG(LOG_TRACE, "Timeout: %u first period: %u second period: %u", m_nTimeout.load(),
            m_nFirstPeriod.load(), m_nSecondPeriod.load());
    return true;
}

bool CServerCommHandler::EnableTimeout(bool enable)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::EnableTimeout");
    m_bTimeoutEnabled = enable;
    // Switching on is passed to the to-server thread, which owns the timers. Switching off stops
    // no running timer here; it only keeps StartTimer and Start2ndTimer from setting a new one.
    if (enable)
        PostToServerThread(ACP_TOSVR_TIMEOUTENABLED, 0, 0);
    return true;
}

// Restarts the first stage: the old timer is killed and the second-stage flag cleared even when no
// new timer is set. True therefore means that the queue exists, not that a timer is running.
bool CServerCommHandler::StartTimer()
{
    kvn::MessageQueue* q = m_toServerQueue.get();
    if (!q)
        return false;
    // The exchange reads and clears the id in one step, so the same timer is not killed twice and
    // a stale id is not left behind when no new timer follows.
    if (const uint32_t id = m_nInactivityTimerId.exchange(0))
        q->killTimer(id);
    m_bSecondStage = false;
    if (m_bTimeoutEnabled && m_nTimeout != 0 && m_nFirstPeriod != 0)
        m_nInactivityTimerId = q->setTimer(0, m_nFirstPeriod);
    return true;
}

bool CServerCommHandler::Start2ndTimer()
{
    kvn::MessageQueue* q = m_toServerQueue.get();
    if (!q)
        return false;
    if (const uint32_t id = m_nInactivityTimerId.exchange(0))
        q->killTimer(id);
    m_bSecondStage = true;
    if (m_bTimeoutEnabled && m_nTimeout != 0)
        m_nInactivityTimerId = q->setTimer(0, m_nSecondPeriod);
    return true;
}

void CServerCommHandler::StartConnectTimer()
{
    if (kvn::MessageQueue* q = m_toServerQueue.get()) {
        if (const uint32_t id = m_nConnectTimerId.exchange(0))
            q->killTimer(id);
        m_nConnectTimerId = q->setTimer(0, kConnectTimeoutMs);
    }
}

void CServerCommHandler::CountFileResponse()
{
    // The second response clears both counters, whatever the number of requests counted so far.
    if (++m_nFileResponses >= 2)
        ClearFileCounters();
}

void CServerCommHandler::ClearFileCounters()
{
    m_nFileRequests = 0;
    m_nFileResponses = 0;
}

// ---- Closing --------------------------------------------------------------

bool CServerCommHandler::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::ShutSystem");
    // The exchange lets only the first call through. That matters because the close can be asked
    // for by the user's side and again by ShutNotify when the reader ends by itself.
    if (m_bClosing.exchange(true))
        return true;
    if (m_pBindList && m_pConnectBind) {
        CServerDescriptor* server = nullptr;
        // The callback fills the local variable server by reference, so UpdateRequest has to run
        // it before returning. The message is posted afterwards, outside the update.
        m_pBindList->UpdateRequest(m_pConnectBind, [&](CAcpRequestBind& bind) {
            server = static_cast<CServerDescriptor*>(bind.object);
            if (server) {
                server->m_nRegAutoConnect = server->m_nEnableAutoConnect;
                server->m_nRegAutoLogin = server->m_nEnableAutoLogon;
            }
        });
        if (server)
            ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_REGSETSERVER, reinterpret_cast<uintptr_t>(server), 0);
    }
    // Without running threads there are no end reports to wait for, so the close by stages is not
    // started.
    if (m_nHandlerState != HANDLER_RUNNING)
        return false;
    Detach();
    return true;
}

// With no console left to wait for, it calls ShutNotify with part 0, which sets no bit but, in a
// closing link, starts stopping the threads. Otherwise the last console's end report does that.
bool CServerCommHandler::Detach()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Detach");
    KVN_LOG(LOG_TRACE, "m_nHostSessions: %d", m_nHostSessions.load());
    if (m_nHostSessions < 1) {
        ShutNotify(0, true);
        return true;
    }
    std::vector<LinkConsolePtr> bound;
    {
        std::lock_guard lock(m_consoleLock);
        // A copy is walked because DetachHostSession takes the same non-recursive lock and erases
        // from the list.
        bound = m_boundConsoles;
    }
    for (const LinkConsolePtr& c : bound)
        DetachHostSession(c);
    return true;
}

// Drives the close in stages, each report moving it on. With two consoles bound, their reports
// take the count from 2 to 1 to 0; at 0 the threads are told to stop; their reports then bring
// m_nStoppedParts to 3, and CloseIfStopped finishes. A report with a false result changes nothing.
bool CServerCommHandler::ShutNotify(uint32_t kvcid, bool result)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::ShutNotify");
    KVN_LOG(LOG_TRACE, "kvcid: %x, shutResult: %d", kvcid, result ? 1 : 0);
    if (!result)
        return true;
    if (kvcid == PART_CONSOLE) {
        KVN_LOG(LOG_TRACE, "ShutNotify received from CHostSessionThread.");
        const int32_t left = m_nHostSessions > 0 ? --m_nHostSessions : 0;
        KVN_LOG(LOG_TRACE, "Remaining bound host sessions: %d", left);
    } else {
        m_nStoppedParts |= kvcid;
    }
    // A part that ends before any close was asked for. Its bit is already recorded, so the later
    // close does not wait for it again. The reader's end means the connection is lost: the posted
    // message comes back through RelayLinkReport as ShutSystem.
    if (!m_bClosing) {
        if (kvcid == PART_FROMSERVER) {
            KVN_LOG(LOG_TRACE, "ShutNotify received from CFromServerThread.");
            m_nCommState = COMM_DISABLED;
            m_pFromServerThread = nullptr;
            m_bFromServerGone = true;
            ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSERVER, reinterpret_cast<uintptr_t>(this), 0);
        } else if (kvcid == PART_TOSERVER) {
            m_pToServerThread = nullptr;
            m_bToServerGone = true;
        }
        return true;
    }
    // The flag makes this run once, although several later reports also see a count of 0. A thread
    // that has already ended is not told again.
    if (m_nHostSessions == 0 && !m_bThreadsStopping) {
        KVN_LOG(LOG_TRACE, "All HostSessions detached.  Shutdown ToServer and FromServer threads.");
        m_bThreadsStopping = true;
        if (m_nHandlerState == HANDLER_RUNNING) {
            if (!m_bToServerGone)
                PostToServerThread(ACP_TOSVR_SHUTSYSTEM, 0, 0);
            if (!m_bFromServerGone)
                ShutSystemFromServerThread();
        } else {
            KVN_LOG(LOG_TRACE, "Handler in damaged state.");
        }
    }
    if (kvcid == PART_TOSERVER) {
        KVN_LOG(LOG_TRACE, "ShutNotify received from CToServerThread.");
        m_pToServerThread = nullptr;
        m_bToServerGone = true;
    } else if (kvcid == PART_FROMSERVER) {
        KVN_LOG(LOG_TRACE, "ShutNotify received from CFromServerThread.");
        m_pFromServerThread = nullptr;
        m_bFromServerGone = true;
    }
    CloseIfStopped(kvcid);
    return true;
}

void CServerCommHandler::CloseIfStopped(uint32_t kvcid)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::ShutNotify");
    // Every condition is checked again on each report, so the last console and the two threads may
    // finish in any order. The value 3 is PART_TOSERVER and PART_FROMSERVER together.
    if (m_nStoppedParts != 3 || m_nHostSessions != 0 || m_bShutdownDone)
        return;
    m_bShutdownDone = true;
    KVN_LOG(LOG_TRACE, "All bindings detached.");
    CAcpRequestBind* binding = m_pConnectBind;
    m_pConnectBind = nullptr;
    if (binding)
        ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_SHUTSERVERNOTIFY, reinterpret_cast<uintptr_t>(binding), 0);
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSERVERNOTIFY, reinterpret_cast<uintptr_t>(this), kvcid);
    // Comes after the notification above, so the client manager receives SHUTSERVERNOTIFY before
    // the SHUTNOTIFY that Destroy posts for the same link.
    Shutdown();
}

// The reader sits in a blocking device read and takes no messages, so it is ended by cancelling
// that read instead of by a posted message.
bool CServerCommHandler::ShutSystemFromServerThread()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::ShutSystemFromServerThread");
    if (m_pDevice)
        m_pDevice->CancelBlocking();
    return true;
}

bool CServerCommHandler::Shutdown()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Shutdown");
    Disable();
    return m_nHandlerState == HANDLER_DISABLED;
}

bool CServerCommHandler::Disable()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Disable");
    if (m_nHandlerState == HANDLER_DISABLED)
        return true;
    // Set before Destroy, so a second call returns at once and the client manager gets a single
    // SHUTNOTIFY.
    m_nHandlerState = HANDLER_DISABLED;
    return Destroy();
}

// Gives up the screens and the pools but does not delete the link. The message carries its pointer
// to the client manager, and the device stays until the destructor.
bool CServerCommHandler::Destroy()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Destroy");
    {
        std::lock_guard lock(m_accumulationLock);
        for (AccumulatedScreen& s : m_accumulated)
            s.screen->Release(1);
        m_accumulated.clear();
    }
    RetireQueueSet(std::move(m_pFromServerQueueSet));
    ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return true;
}

// Only the writer's queue is really stopped. The handler stays in HANDLER_ERROR if that queue is
// missing or refuses.
bool CServerCommHandler::Suspend()
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::Suspend");
    m_nToServerState = THREAD_SUSPENDING;
    m_nFromServerState = THREAD_SUSPENDING;
    m_nHandlerState = HANDLER_ERROR;
    if (!m_toServerQueue || m_toServerQueue->suspend() < 0)
        return false;
    m_nToServerState = THREAD_SUSPENDED;
    // The reader blocks on its device and takes no messages: there is
    // nothing between its reads to stop at.
    m_nFromServerState = THREAD_SUSPENDED;
    m_nHandlerState = HANDLER_SUSPENDED;
    return true;
}

bool CServerCommHandler::PostToServerThread(uint32_t id, uintptr_t wParam, intptr_t lParam)
{
    KVN_TRACE(TRACE_MASK_CLICOMM, "CServerCommHandler::PostToServerThread");
    // The name lookup is done only when this trace level is on, since the function runs for each
    // message posted to the writer.
    if (trace.Enabled(LOG_TRACE)) {
        if (const char* name = CKvnThread::AcpMessageName(id))
            KVN_LOG(LOG_TRACE, "To: ToServer msgid: %s", name);
        else
            KVN_LOG(LOG_TRACE, "To: ToServer msgid: %d", id);
    }
    // False when Enable has not yet stored a queue or when the queue does not take the message.
    return m_toServerQueue && m_toServerQueue->post(id, wParam, lParam);
}

// Reads wParam as the link, so that pointer must still be valid when the message is handled. What
// lParam holds depends on the message: a result flag, a console, a binding or a session handle.
// False can also come from the link call itself, such as deselecting an unknown session, so it
// does not prove that the message was a foreign one.
bool CServerCommHandler::RelayLinkReport(const kvn::Message& msg)
{
    auto* link = reinterpret_cast<CServerCommHandler*>(msg.wParam);
    if (!link)
        return false;
    switch (msg.id) {
    case ACP_SVRHNDLR_INITNOTIFYTOSVR: return link->InitNotify(PART_TOSERVER, msg.lParam != 0);
    case ACP_SVRHNDLR_INITNOTIFYFROMSVR: return link->InitNotify(PART_FROMSERVER, msg.lParam != 0);
    // Here lParam is taken up by the console pointer, so success and failure come as two message
    // ids.
    case ACP_SVRHNDLR_INITNOTIFYSESSIONSUCCESS:
        return link->InitNotify(reinterpret_cast<CLinkConsole*>(msg.lParam), true);
    case ACP_SVRHNDLR_INITNOTIFYSESSIONFAIL:
        return link->InitNotify(reinterpret_cast<CLinkConsole*>(msg.lParam), false);
    case ACP_SVRHNDLR_SHUTNOTIFYTOSVR: return link->ShutNotify(PART_TOSERVER, msg.lParam != 0);
    case ACP_SVRHNDLR_SHUTNOTIFYFROMSVR: return link->ShutNotify(PART_FROMSERVER, msg.lParam != 0);
    case ACP_SVRHNDLR_SHUTNOTIFYSESSION: return link->ShutNotify(PART_CONSOLE, msg.lParam != 0);
    case ACP_SVRHNDLR_SELECTSESSION: return link->SelectSession(reinterpret_cast<CAcpRequestBind*>(msg.lParam));
    case ACP_SVRHNDLR_DESELECTSESSION: return link->DeselectSession(static_cast<uint16_t>(msg.lParam));
    case ACP_SVRHNDLR_CREATESESSIONNOTIFY:
        return link->CreateSessionNotify(reinterpret_cast<CLinkConsole*>(msg.lParam));
    // Always reported as handled: ShutSystem's own result, false when the link was not running, is
    // dropped.
    case ACP_CLIMGR_SHUTSERVER: link->ShutSystem(); return true;
    default: return false;
    }
}
