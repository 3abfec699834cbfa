/*
 * Brings eight component managers up and down as a chain driven by their answers. InitSystem
 * creates the managers and starts the configuration; after that each InitNotify moves a component
 * from the start-asked mask to the running mask, and StartNext picks what follows. ShutSystem
 * reverses direction: AdvanceStopChain asks one group at a time, and each ShutNotify clears a bit
 * until none is left, when Shutdown posts the message that leads to Destroy. The masks have no
 * lock, so the chain methods belong on the server manager's thread; the server name has its own
 * mutex.
 */
#include "server/server_mgr.h"

#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "log/trace.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/server_app_state.h"
#include "server/server_messages.h"
#include "server/server_mgr_thread.h"

#include <cstdio>
#include <iterator>

// Ties a component's bit to its destination, messages, texts and slot. Rows stand in stop order
// and slot in creation order, so a row's position is no index into m_managers: APP is row 0 but
// slot 7.
struct CServerMgr::Component {
    uint32_t kvcid;
    uint32_t destination;
    uint32_t startMsg;
    uint32_t stopMsg;
    int slot; // in m_managers, which is the order of creation and deletion
    const char* name;
    const char* startedText;
    const char* failedText;
    const char* stoppedText;
    int statusRow; // status-panel row reset after the stop, or -1
    bool counted;  // a failed start counts as an error
};

namespace {

using Component = CServerMgr::Component;

// In the stop order, which is also the order of the "Remaining" list.
constexpr Component s_components[] = {
    {KVCID_APP, KVDEST_APPMGR, ACP_APPMGR_INITSYSTEM, ACP_APPMGR_SHUTSYSTEM, 7, "APP",
     "App Manager InitNotify successful.", "An error occurred during App Manager initialization.",
     "KVCID_APP ShutNotify received", -1, true},
    {KVCID_NOTF, KVDEST_NOTFMGR, ACP_NOTFMGR_INITSYSTEM, ACP_NOTFMGR_SHUTSYSTEM, 5, "NOTF",
     "Notification Manager InitNotify successful.", "An error occurred during Notification Manager initialization.",
     "KVCID_NOTF ShutNotify received", -1, true},
    {KVCID_USER, KVDEST_USERMGR, ACP_USERMGR_INITSYSTEM, ACP_USERMGR_SHUTSYSTEM, 3, "USER",
     "User Manager InitNotify successful.", "An error occurred during User Manager initialization.",
     "KVCID_USER ShutNotify received", 8, true},
    {KVCID_REXX, KVDEST_REXXMGR, ACP_REXXMGR_INITSYSTEM, ACP_REXXMGR_SHUTSYSTEM, 6, "REXX",
     "Rexx Manager InitNotify successful.", "An error occurred during Rexx Mgr initialization.",
     "KVCID_REXX ShutNotify received", 10, false},
    {KVCID_TRAP, KVDEST_TRAPMGR, ACP_TRAPMGR_INITSYSTEM, ACP_TRAPMGR_SHUTSYSTEM, 4, "TRAP",
     "Trap Manager InitNotify successful.", "An error occurred during Trap Manager initialization.",
     "KVCID_TRAP ShutNotify received", -1, true},
    {KVCID_SVRCOMM, KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, ACP_COMMMGR_SHUTSYSTEM, 1, "SVRCOMM",
     "Comm Manager InitNotify successful.", "An error occurred during Comm Manager initialization.",
     "KVCID_SVRCOMM ShutNotify received", 4, true},
    {KVCID_HOST, KVDEST_HOSTMGR, ACP_HOSTMGR_INITSYSTEM, ACP_HOSTMGR_SHUTSYSTEM, 2, "HOST",
     "Host Manager InitNotify successful.", "An error occurred during Host Manager initialization.",
     "KVCID_HOST ShutNotify received", 3, true},
    {KVCID_CONFIG, KVDEST_CFGMGR, ACP_CFGMGR_INITSYSTEM, ACP_CFGMGR_SHUTSYSTEM, 0, "CONFIG", nullptr,
     "An error occurred during Config Manager initialization.", "KVCID_CONFIG ShutNotify received", -1, true},
};

// Kvcids by slot: the order managers are created and deleted in.
constexpr uint32_t s_creationOrder[] = {KVCID_CONFIG, KVCID_SVRCOMM, KVCID_HOST, KVCID_USER,
                                        KVCID_TRAP,   KVCID_NOTF,    KVCID_REXX, KVCID_APP};

// The stop order: each group is asked once the groups before it have
// stopped (or never ran).
constexpr uint32_t s_stopGroups[] = {KVCID_APP | KVCID_NOTF, KVCID_USER, KVCID_REXX, KVCID_TRAP,
                                     KVCID_SVRCOMM,          KVCID_HOST, KVCID_CONFIG};

constexpr uint32_t kOtherMgrs = KVCID_APP | KVCID_NOTF;

CServerMgr* s_pServerMgr = nullptr;

} // namespace

// The factory is kept by reference and called again on each start, so it must outlive the manager.
CServerMgr::CServerMgr(IServerComponentFactory& factory, ThreadMode mode)
    : CComponentMgr(KVDEST_SVRMGR, mode), m_factory(factory)
{
    s_pServerMgr = this;
}

// Deletes the managers that no completed stop has deleted. The global is cleared only while it
// still points here, so a newer instance keeps its registration.
CServerMgr::~CServerMgr()
{
    DestroyManagers();
    if (s_pServerMgr == this)
        s_pServerMgr = nullptr;
}

CServerMgr* CServerMgr::GetServerMgr()
{
    return s_pServerMgr;
}

// Matches one exact value, so 0 or a mask of several bits gives null. Slot dereferences the result
// unchecked and needs a kvcid from the table.
const Component* CServerMgr::FindComponent(uint32_t kvcid)
{
    for (const Component& c : s_components)
        if (c.kvcid == kvcid)
            return &c;
    return nullptr;
}

std::unique_ptr<CBaseMgr>& CServerMgr::Slot(uint32_t kvcid)
{
    return m_managers[FindComponent(kvcid)->slot];
}

CBaseMgr* CServerMgr::GetManager(uint32_t kvcid) const
{
    const Component* c = FindComponent(kvcid);
    return c ? m_managers[c->slot].get() : nullptr;
}

bool CServerMgr::Init()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::Init");
    // A new thread will set it again when it ends.
    s_evShutdownWait.reset();
    if (Enable(CServerMgrThread::ThreadClass()))
        Run();
    return GetState() == MGR_STATE_RUNNING;
}

bool CServerMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::InitSystem");
    if (!CComponentMgr::InitSystem())
        return false;
    // Slot 0 is CONFIG, and it stands for all eight because DestroyManagers empties them together.
    // The test precedes the resets, so a second start leaves the masks and the error count of the
    // running chain as they are.
    if (m_managers[0]) {
        KVN_LOG(LOG_TRACE, "Managers exist already. Start ignored.");
        return false;
    }
    m_nErrorCount = 0;
    m_nComponentFlags = 0;
    m_nStopAsked = 0;
    m_nStartAsked = 0;
    m_bStopping = false;
    for (uint32_t kvcid : s_creationOrder)
        Slot(kvcid) = m_factory.CreateManager(kvcid);
    StartComponent(KVCID_CONFIG);
    return true;
}

// Init has to come before the post, because it makes the manager's thread the component's
// destination. When Init fails, nothing is posted and the chain goes no further.
void CServerMgr::StartComponent(uint32_t kvcid)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::StartComponent");
    const Component& c = *FindComponent(kvcid);
    CBaseMgr* mgr = m_managers[c.slot].get();
    if (!mgr)
        return;
    if (!mgr->Init()) {
        KVN_LOG(LOG_ERROR, "Manager thread of %s did not start. Server start halted.", c.name);
        return;
    }
    // Only an accepted post sets the bit: a stop waits for every bit in this mask, and an
    // undelivered start would never be answered. The answer is itself a post to this thread, so it
    // is handled after the bit is set.
    if (::PostAcpMessage(c.destination, c.startMsg, 0, 0))
        m_nStartAsked |= c.kvcid;
}

// Takes one start answer. A failure other than CONFIG's is logged, counted if its row says so, and
// the chain goes on: after a failed HOST, REXX is still started.
bool CServerMgr::InitNotify(uint32_t kvcid, bool result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::InitNotify");
    const Component* c = FindComponent(kvcid);
    if (!c || !m_managers[c->slot]) {
        KVN_LOG(LOG_TRACE, "InitNotify received from kvcid: %d. Ignored.", kvcid);
        return false;
    }
    // Cleared before the stop test, because LateInitNotify leads to ContinueStop, which holds back
    // while a bit is set here.
    m_nStartAsked &= ~kvcid;
    if (m_bStopping) {
        LateInitNotify(kvcid, result);
        return true;
    }
    // Set for a failed start too: CompletionTest needs all the bits, and a failed component still
    // gets its stop message. ConfigFailed takes the bit back for CONFIG.
    m_nComponentFlags |= kvcid;
    if (kvcid == KVCID_CONFIG && !result) {
        ConfigFailed();
        return false;
    }
    if (!result) {
        KVN_LOG(LOG_TRACE, "%s", c->failedText);
        if (c->counted)
            ++m_nErrorCount;
    } else if (kvcid == KVCID_CONFIG) {
        // CONFIG needs this branch of its own because its startedText is null and must not reach
        // the "%s" below.
        m_factory.ApplyConfiguredLogSettings();
        KVN_LOG(LOG_STATE, "StdIn  handle: %d", fileno(stdin));
        KVN_LOG(LOG_STATE, "StdOut handle: %d", fileno(stdout));
        KVN_LOG(LOG_STATE, "StdErr handle: %d", fileno(stderr));
    } else {
        KVN_LOG(LOG_TRACE, "%s", c->startedText);
    }
    StartNext(kvcid);
    return true;
}

// The start order is CONFIG, SVRCOMM, TRAP, HOST, REXX, USER, then NOTF and APP together. It is
// not the slot order, where HOST and USER precede TRAP.
void CServerMgr::StartNext(uint32_t kvcid)
{
    switch (kvcid) {
    case KVCID_CONFIG:
        StartComponent(KVCID_SVRCOMM);
        break;
    case KVCID_SVRCOMM:
        InitFromConfig();
        StartComponent(KVCID_TRAP);
        break;
    case KVCID_TRAP:
        StartComponent(KVCID_HOST);
        break;
    case KVCID_HOST:
        StartComponent(KVCID_REXX);
        break;
    case KVCID_REXX:
        StartComponent(KVCID_USER);
        break;
    case KVCID_USER:
        StartComponent(KVCID_NOTF);
        StartComponent(KVCID_APP);
        break;
    default:
        // NOTF and APP end here in either order; the first answer finds a bit missing, the second
        // completes the mask.
        CompletionTest();
        break;
    }
}

void CServerMgr::CompletionTest()
{
    if (m_nComponentFlags == KVCID_ALL)
        ::PostAcpMessage(KVDEST_APP, ACP_SVRAPP_INITNOTIFY, KVCID_SVRMGR, 1);
}

// CONFIG gets a destroy message in place of a stop message, so its bit is dropped here and no stop
// answer is awaited. After a plain start both masks are then 0, and ShutSystem goes straight on to
// Shutdown.
void CServerMgr::ConfigFailed()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::ConfigFailed");
    KVN_LOG(LOG_ERROR, "An error occurred during Config Manager initialization.");
    m_nComponentFlags &= ~KVCID_CONFIG;
    ::PostAcpMessage(KVDEST_CFGMGR, ACP_CFGMGR_DESTROY, 0, 0);
    if (m_bStopping)
        ContinueStop();
    else
        ShutSystem();
}

// A start answer that arrives once the stop was asked starts nothing more;
// the component that answered is stopped in its turn of the stop order,
// which could not begin before this answer.
void CServerMgr::LateInitNotify(uint32_t kvcid, bool result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::LateInitNotify");
    const Component& c = *FindComponent(kvcid);
    KVN_LOG(LOG_TRACE, "InitNotify from %s after stop request. initResult: %d", c.name, result ? 1 : 0);
    if (kvcid == KVCID_CONFIG && !result) {
        ConfigFailed();
        return;
    }
    m_nComponentFlags |= kvcid;
    ContinueStop();
}

// Asks once per stop, since AdvanceStopChain revisits a group after each answer: when APP has
// answered and NOTF has not, NOTF is found running again and left alone.
void CServerMgr::StopComponent(const Component& c)
{
    if (m_nStopAsked & c.kvcid)
        return;
    m_nStopAsked |= c.kvcid;
    ::PostAcpMessage(c.destination, c.stopMsg, 0, 0);
}

bool CServerMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::ShutSystem");
    if (!CComponentMgr::ShutSystem())
        return false;
    // Must be set before ShutNotify is called below, which otherwise returns without ending the
    // stop. With both masks 0 no component will answer, so kvcid 0 stands in: it clears no bit and
    // leads to Shutdown.
    m_bStopping = true;
    if (m_nComponentFlags == 0 && m_nStartAsked == 0)
        return ShutNotify(0, true);
    AdvanceStopChain();
    return true;
}

// A component told to start that has not answered yet still builds itself on
// its own thread and may still call on the components started before it
// (its sessions bind to the trap component, for one): the stop begins only
// once every outstanding start has answered, so no component is stopped
// under it and no manager is deleted while its thread still runs.
void CServerMgr::AdvanceStopChain()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::AdvanceStopChain");
    if (m_nStartAsked != 0) {
        for (const Component& c : s_components)
            if (m_nStartAsked & c.kvcid)
                KVN_LOG(LOG_TRACE, "Stop waits for the InitNotify of %s", c.name);
        return;
    }
    // Asks the first group with a running bit and returns, which keeps later groups waiting.
    // Groups that never ran are skipped: with only TRAP and CONFIG running, TRAP is asked first.
    for (uint32_t group : s_stopGroups) {
        const uint32_t running = m_nComponentFlags & group;
        if (running == 0)
            continue;
        for (const Component& c : s_components)
            if (running & c.kvcid)
                StopComponent(c);
        return;
    }
}

// Ends the stop once every component has answered it and no start answer is
// outstanding; otherwise asks the next components.
void CServerMgr::ContinueStop()
{
    if (m_nComponentFlags == 0 && m_nStartAsked == 0) {
        Shutdown();
        return;
    }
    AdvanceStopChain();
}

bool CServerMgr::ShutNotify(uint32_t kvcid, bool result)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::ShutNotify");
    // A failed answer leaves the bit in both masks, so the chain stays at this component and does
    // not ask it again.
    if (!result)
        return false;
    const Component* c = FindComponent(kvcid);
    if (c) {
        KVN_LOG(LOG_TRACE, "%s", c->stoppedText);
        if (c->statusRow >= 0)
            ::PostAcpMessage(KVDEST_APP, ACP_SVRAPP_REINITSVRSTATUS, static_cast<uintptr_t>(c->statusRow), 0);
    } else {
        KVN_LOG(LOG_TRACE, "ShutNotify received from kvcid: %d", kvcid);
    }
    // Read before the bits are cleared, so the line is logged once, by the answer that takes away
    // the last of the pair.
    const bool otherMgrsRan = (m_nComponentFlags & kOtherMgrs) != 0;
    m_nComponentFlags &= ~kvcid;
    m_nStopAsked &= ~kvcid;
    if (otherMgrsRan && (m_nComponentFlags & kOtherMgrs) == 0)
        KVN_LOG(LOG_TRACE, "KVCID_OTHERMGRS all shut notifications received");
    if (!m_bStopping)
        return true;
    if (m_nComponentFlags == 0 && m_nStartAsked == 0) {
        Shutdown();
        return true;
    }
    AdvanceStopChain();
    KVN_LOG(LOG_TRACE, "Remaining: %s", RemainingNames().c_str());
    return true;
}

// APP, the first row, gets no leading space and the others do. USER and CONFIG give " USER
// CONFIG", so the log shows two spaces after "Remaining:" once APP is gone.
std::string CServerMgr::RemainingNames() const
{
    std::string names;
    for (const Component& c : s_components) {
        if (!(m_nComponentFlags & c.kvcid))
            continue;
        if (c.kvcid != KVCID_APP)
            names += ' ';
        names += c.name;
    }
    return names;
}

bool CServerMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::Shutdown");
    return Disable();
}

// Posts the destroy message before the base class gives the thread up; Destroy does the rest when
// that message is handled. When already disabled, it posts nothing.
bool CServerMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::Disable");
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    if (GetState() == MGR_STATE_SUSPENDED)
        return false;
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_DESTROY, 0, 0);
    return CComponentMgr::Disable();
}

// The managers are deleted before message 1101 is raised, so the message follows the end of the
// components. A close request suppresses it.
bool CServerMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::Destroy");
    CComponentMgr::Disable();
    DestroyManagers();
    if (!IsCloseRequested())
        LogServerMessage(1101, 0);
    kvn::PostQuitMessage(0);
    return true;
}

// All waits are over before the first deletion. Each has its own limit, so eight slow threads
// could take 8 x 5000 = 40000 ms. Empty slots are skipped, which makes a second call do nothing.
bool CServerMgr::DestroyManagers()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::DestroyManagers");
    // A manager's thread, told to end when the manager was shut down, may
    // still be writing its last lines: the managers go once their threads
    // have ended, so that nothing they use (the log first) is ended under
    // them when the program ends.
    for (const std::unique_ptr<CBaseMgr>& mgr : m_managers)
        if (mgr && mgr->GetState() == MGR_STATE_DISABLED && !mgr->WaitThreadEnded(kManagerThreadEndMs))
            KVN_LOG(LOG_ERROR, "A manager thread did not end within %u ms of its shutdown.", kManagerThreadEndMs);
    for (std::unique_ptr<CBaseMgr>& mgr : m_managers)
        mgr.reset();
    return true;
}

bool CServerMgr::SetServerName(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::SetServerName");
    // The factory is asked before the lock is taken, so a reader of the name waits only for the
    // move.
    std::string value = name.empty() ? m_factory.GetConfiguredServerName() : name;
    std::lock_guard lock(m_nameMutex);
    m_strServerName = std::move(value);
    return true;
}

std::string CServerMgr::GetServerName() const
{
    std::lock_guard lock(m_nameMutex);
    return m_strServerName;
}

// The name is stored before the post, so the main thread finds it in place when it handles the
// message.
bool CServerMgr::InitFromConfig()
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::InitFromConfig");
    SetServerName({});
    ::PostAcpMessage(KVDEST_APP, ACP_SVRAPP_NAMENOTIFY, 0, 0);
    return true;
}

bool CServerMgr::ReportMemory(uintptr_t report, intptr_t parameter)
{
    KVN_TRACE(TRACE_MASK_SERVER, "CServerMgr::ReportMemory");
    CKvnOs::ReportMemory("CServerMgr", 'O', reinterpret_cast<uintptr_t>(this), sizeof(*this));
    ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_REPORT, report, parameter);
    ::PostAcpMessage(KVDEST_REXXMGR, ACP_REXXMGR_REPORT, report, parameter);
    ::PostAcpMessage(KVDEST_NOTFMGR, ACP_NOTFMGR_REPORT, report, parameter);
    return true;
}
