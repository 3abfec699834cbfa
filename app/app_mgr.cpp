/*
 * Starts, tracks and stops the listeners and handlers of the application component, using bit
 * masks for the listeners and lists for the handlers. InitSystem starts the listener threads, and
 * their answers come back through InitNotify, which adds up the bits until the start can be
 * reported once. ShutSystem only asks for the stop: each end arrives later in ShutNotify, which
 * frees what ended and lets CheckFinished decide whether the component can shut down. Bits and
 * handler addresses share one message parameter, so an address is looked up in the lists before it
 * is used. The link-id map has its own lock because other threads read it.
 */
#include "app/app_mgr.h"

#include "acp/acp_ids.h"
#include "app/alert_handlers.h"
#include "app/app_listen_threads.h"
#include "app/app_mgr_thread.h"
#include "app/peer_handler.h"
#include "basui/comm_handler.h"
#include "basui/kvn_profile.h"
#include "basui/kvn_server_profile.h"
#include "config/peer_cfg.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "log/log_escape.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "peer/peer_record.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"

#include <algorithm>
#include <thread>

using namespace kvn::peer;

std::atomic<CAppMgr*> CAppMgr::s_pAppMgr{nullptr};


// The object makes itself reachable here, through s_pAppMgr and as the peer-link look-up, before
// InitSystem has run. If the profile is absent or is not a CKvnServerProfile, the cast gives null
// and the defaults of m_inbound stay: 64 links per address, 30 seconds, 256 descriptors.
CAppMgr::CAppMgr(ThreadMode mode)
    : CComponentMgr(KVDEST_APPMGR, mode), m_nConnectLimitMs(CDeviceTcpip::kConnectLimitMs)
{
    s_pAppMgr = this;
    SetPeerLinkLookup(this);
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile))
        m_inbound = {profile->m_nMaxPeerLinksPerAddress, profile->m_nPeerIdTimeout, profile->m_nDescriptorReserve};
}

// The lists are emptied in the body because the link-id and session maps and their locks are
// declared after them and would otherwise be destroyed first, while handlers still exist. The
// exchange clears s_pAppMgr only if it still points here, so a manager made later keeps its
// registration.
CAppMgr::~CAppMgr()
{
    ClearPeerLinkLookup(this);
    m_listPeerHandlers.clear();
    m_listA2Handlers.clear();
    m_listAeHandlers.clear();
    CAppMgr* self = this;
    s_pAppMgr.compare_exchange_strong(self, nullptr);
}

bool CAppMgr::Init()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::Init");
    if (!Enable(CAppMgrThread::ThreadClass()))
        return false;
    Run();
    return GetState() == MGR_STATE_RUNNING;
}

// ---------------------------------------------------------------------------
// Link ids (any thread)

CPeerHandler* CAppMgr::FindPeerHandler(const std::string& linkId)
{
    if (linkId.empty())
        return nullptr;
    std::lock_guard lock(m_csLinkIds);
    auto it = m_mapLinkIds.find(linkId);
    return it == m_mapLinkIds.end() ? nullptr : it->second;
}

bool CAppMgr::RegisterLinkId(const std::string& linkId, CPeerHandler* handler)
{
    std::lock_guard lock(m_csLinkIds);
    // emplace leaves an existing entry alone, so a duplicate id stays with its first handler and
    // the second caller gets false.
    return m_mapLinkIds.emplace(linkId, handler).second;
}

bool CAppMgr::RemoveLinkId(const std::string& linkId, CPeerHandler* handler)
{
    std::lock_guard lock(m_csLinkIds);
    auto it = m_mapLinkIds.find(linkId);
    // The owner is compared as well as the id, so a handler whose registration was refused cannot
    // remove the entry of the handler that holds the id.
    if (it == m_mapLinkIds.end() || it->second != handler)
        return false;
    m_mapLinkIds.erase(it);
    return true;
}

size_t CAppMgr::LinkIdCount()
{
    std::lock_guard lock(m_csLinkIds);
    return m_mapLinkIds.size();
}

// ---------------------------------------------------------------------------
// Start

bool CAppMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::InitSystem");
    m_bInitSystem = true;
    // A listener whose device already exists is passed over, so a repeated call starts only what
    // is not there yet. A failure also goes through ReportStarted, so the server manager is not
    // left waiting; the failure itself shows only in the return value.
    if (!m_pA2ListenDevice && !StartPipeListener(APP_A2_LISTENER_BIT)) {
        ReportStarted();
        return false;
    }
    if (!m_pAeListenDevice && !StartPipeListener(APP_AE_LISTENER_BIT)) {
        ReportStarted();
        return false;
    }
    CConfiguredPeers* peers = CConfiguredPeers::GetRegistered();
    // Without peers the two port listeners never start, so the mask could get no further than
    // 0xC000 and InitNotify would never see it full. The start is therefore reported here.
    if (!peers || !peers->m_bEnabled) {
        ReportStarted();
        return true;
    }
    // The names must be resolved before the peer port opens, since AuthenticatePeer looks only in
    // the map filled here.
    ResolvePeerNames(*peers);
    if (!m_pPeerListenDevice) {
        // An override of 0 is a real setting (a port of the system's choice); only a negative one
        // falls back to the configured port.
        const int port = m_nPeerPortOverride >= 0 ? m_nPeerPortOverride : static_cast<int>(peers->m_nPort);
        if (!StartTcpListener(false, port)) {
            ReportStarted();
            return false;
        }
    }
    int nonZoPort = 0;
    bool nonZoOn = false;
    // kAnyPort is -2, so it has to be tested before the check for values from 0 up. It leaves
    // nonZoPort at 0 but switches the listener on, while an override of plain 0 switches it off
    // and -1 goes on to the profile.
    if (m_nNonZoPortOverride == kAnyPort) {
        nonZoOn = true;
    } else if (m_nNonZoPortOverride >= 0) {
        nonZoPort = m_nNonZoPortOverride;
        nonZoOn = nonZoPort != 0;
    } else if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
        nonZoPort = profile->m_nPeerPortNonZoPacket;
        nonZoOn = nonZoPort != 0;
    }
    KVN_LOG(LOG_TRACE, "Non ZO Packet Peers on port: %i", nonZoPort);
    if (!nonZoOn) {
        // The bit is credited for a listener that will not run, otherwise the full mask could not
        // be reached. m_dwListenersRunning stays without it, so the stop does not wait for it.
        InitNotify(APP_NONZO_LISTENER_BIT, true);
        return true;
    }
    if (!m_pNonZoListenDevice && !StartTcpListener(true, nonZoPort)) {
        ReportStarted();
        return false;
    }
    return true;
}

// The thread is created suspended so that its fields, the owned device, the running bit and the
// queue are all in place before it can run and report. On a failed creation the thread object is
// deleted here and the device goes with its unique_ptr.
bool CAppMgr::StartPipeListener(uint32_t bit)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::StartPipeListener");
    auto device = std::make_unique<CDeviceIpc>();
    if (!device->Init()) {
        KVN_LOG(LOG_ERROR, "Failed to initialize the IPC environment.");
        return false;
    }
    auto* thread = new CAppPipeListenThread();
    thread->m_pDevice = device.get();
    thread->m_nBit = bit;
    if (!thread->CreateThread(true)) {
        delete thread;
        KVN_LOG(LOG_ERROR, "Failed to initialize the IPC environment.");
        return false;
    }
    (bit == APP_A2_LISTENER_BIT ? m_pA2ListenDevice : m_pAeListenDevice) = std::move(device);
    m_dwListenersRunning |= bit;
    m_listenerQueues[bit] = thread->GetQueueHandle();
    thread->ResumeThread();
    return true;
}

bool CAppMgr::StartTcpListener(bool nonZo, int port)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::StartTcpListener");
    auto device = std::make_unique<CDeviceTcpip>();
    // The order matters: Init runs only after SetConfig has accepted the server mode and port.
    if (!device->SetConfig(DEVICE_MODE_SERVER, port, nullptr) || !device->Init()) {
        KVN_LOG(LOG_ERROR, nonZo ? "Failed to initialize the TCP/IP non-ZO peer environment. rc: %d"
                                 : "Failed to initialize the TCP/IP peer environment. rc: %d",
                device->m_nLastError.load());
        return false;
    }
    auto* thread = new CPeerListenThread();
    thread->m_pDevice = device.get();
    thread->m_bNonZo = nonZo;
    thread->m_nDescriptorReserve = m_inbound.descriptorReserve;
    // The thread writes the bound port into this atomic, so with port 0 the getters can tell which
    // port the system chose.
    thread->m_pPort = nonZo ? &m_nNonZoPort : &m_nPeerPort;
    if (!thread->CreateThread(true)) {
        delete thread;
        KVN_LOG(LOG_ERROR, "Unable to construct a CDeviceTcpip object");
        return false;
    }
    (nonZo ? m_pNonZoListenDevice : m_pPeerListenDevice) = std::move(device);
    const uint32_t bit = nonZo ? APP_NONZO_LISTENER_BIT : APP_PEER_LISTENER_BIT;
    m_dwListenersRunning |= bit;
    m_listenerQueues[bit] = thread->GetQueueHandle();
    thread->ResumeThread();
    return true;
}

void CAppMgr::ReportStarted()
{
    // Several paths lead here, such as an early return of InitSystem followed by late listener
    // bits; the flag keeps the answer to one message.
    if (m_bStartReported)
        return;
    m_bStartReported = true;
    m_bInitSystem = false;
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_APP, 1);
}

bool CAppMgr::InitNotify(uintptr_t bitOrHandler, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::InitNotify");
    if (bitOrHandler == APP_A2_LISTENER_BIT || bitOrHandler == APP_AE_LISTENER_BIT ||
        bitOrHandler == APP_PEER_LISTENER_BIT || bitOrHandler == APP_NONZO_LISTENER_BIT) {
        if (result)
            m_dwComponentStateFlags |= static_cast<uint32_t>(bitOrHandler);
        // The start is complete only when all four are in: 0x8000 + 0x4000 + 0x4000000 + 0x8000000
        // = 0xC00C000.
        if (m_dwComponentStateFlags == APP_ALL_LISTENER_BITS)
            ReportStarted();
        return true;
    }
    // The address is only compared until it is found in the list, so a late message from a handler
    // already deleted ends here without touching it.
    CPeerHandler* handler = KnownHandler(bitOrHandler);
    if (!handler)
        return false;
    KVN_LOG(LOG_TRACE, "CPeerHandler InitNotify successful. Total handlers: %d",
            static_cast<int>(m_listPeerHandlers.size()));
    CompleteHandlerStart(*handler);
    return true;
}

// ---------------------------------------------------------------------------
// Stop

bool CAppMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ShutSystem");
    if (m_bShutSystem)
        return true;
    m_bShutSystem = true;
    // A listener that never ran counts as stopped.
    for (uint32_t bit : {APP_A2_LISTENER_BIT, APP_AE_LISTENER_BIT, APP_PEER_LISTENER_BIT, APP_NONZO_LISTENER_BIT})
        m_dwComponentStateFlags &= (m_dwListenersRunning & bit) ? ~0u : ~bit;
    // Cancelling only wakes the listener thread. The device must stay alive until ListenerEnded,
    // because the thread still holds a plain pointer to it.
    if (m_pA2ListenDevice)
        m_pA2ListenDevice->CancelBlocking();
    else
        KVN_LOG(LOG_TRACE, "No CA2ListenThread.");
    if (m_pAeListenDevice)
        m_pAeListenDevice->CancelBlocking();
    else
        KVN_LOG(LOG_TRACE, "No CAEListenThread.");
    if (m_pPeerListenDevice)
        m_pPeerListenDevice->CancelBlocking();
    else
        KVN_LOG(LOG_TRACE, "No CPeerListenThread.");
    if (m_pNonZoListenDevice)
        m_pNonZoListenDevice->CancelBlocking();
    else
        KVN_LOG(LOG_TRACE, "No CPeerNonZoListenThread.");
    ShutAlertHandlers();
    if (m_listPeerHandlers.empty())
        KVN_LOG(LOG_TRACE, "No peer handlers exist");
    // A handler may finish at once and leave the list.
    std::vector<CPeerHandler*> handlers;
    for (const auto& h : m_listPeerHandlers)
        handlers.push_back(h.get());
    for (CPeerHandler* h : handlers)
        h->ShutSystem();
    // With no listener, handler or alert link left, no ShutNotify will follow, so this call is the
    // one that finishes the stop.
    CheckFinished();
    return true;
}

void CAppMgr::ListenerEnded(uint32_t bit)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ListenerEnded");
    m_dwListenersRunning &= ~bit;
    if (const auto it = m_listenerQueues.find(bit); it != m_listenerQueues.end()) {
        // The end report is posted while the thread still exists, so its departure is waited for
        // before the device is deleted below.
        WaitForThreadGone(it->second, "An application manager listener");
        m_listenerQueues.erase(it);
    }
    if (bit == APP_A2_LISTENER_BIT)
        m_pA2ListenDevice.reset();
    else if (bit == APP_AE_LISTENER_BIT)
        m_pAeListenDevice.reset();
    else if (bit == APP_PEER_LISTENER_BIT)
        m_pPeerListenDevice.reset();
    else if (bit == APP_NONZO_LISTENER_BIT)
        m_pNonZoListenDevice.reset();
}

bool CAppMgr::ShutNotify(uintptr_t bitOrHandler, bool result)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ShutNotify");
    KVN_LOG(LOG_TRACE, "kvcid: %x shutResult: %d m_dwComponentStateFlags: %x", static_cast<unsigned>(bitOrHandler),
            result ? 1 : 0, m_dwComponentStateFlags);
    KVN_LOG(LOG_TRACE, "At entry. m_nAeHandlers: %d  m_nA2Handlers: %d m_nPeerHandlers: %d", 0, 0,
            static_cast<int>(m_listPeerHandlers.size()));
    if (bitOrHandler == APP_A2_LISTENER_BIT || bitOrHandler == APP_AE_LISTENER_BIT ||
        bitOrHandler == APP_PEER_LISTENER_BIT || bitOrHandler == APP_NONZO_LISTENER_BIT) {
        m_dwComponentStateFlags &= ~static_cast<uint32_t>(bitOrHandler);
        ListenerEnded(static_cast<uint32_t>(bitOrHandler));
    } else if (bitOrHandler != 0) {
        // Peer handlers are tried first; an address not among them is taken as an alert handler's.
        if (CPeerHandler* handler = KnownHandler(bitOrHandler))
            DestroyPeerHandler(handler);
        else
            DestroyAlertHandler(bitOrHandler);
    }
    KVN_LOG(LOG_TRACE, "At exit.  m_nAeHandlers: %d  m_nA2Handlers: %d m_nPeerHandlers: %d", 0, 0,
            static_cast<int>(m_listPeerHandlers.size()));
    CheckFinished();
    return true;
}

void CAppMgr::CheckFinished()
{
    // m_bShutSystem comes first because during normal running the last link may end without the
    // component having to stop.
    if (!m_bShutSystem || !m_listPeerHandlers.empty() || m_dwListenersRunning != 0 || AlertHandlersLeft())
        return;
    Shutdown();
}

bool CAppMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::Disable");
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    if (GetState() == MGR_STATE_SUSPENDED)
        return false;
    if (CKvnThread* thread = GetThread())
        thread->PostAcpMessage(ACP_APPMGR_DESTROY, 0, 0);
    // The result is kept in a local so that the return after the final post reads no member.
    const bool disabled = CComponentMgr::Disable();
    // The answer goes last: the server manager may delete this manager as
    // soon as it reads it, so nothing of this object is touched afterwards.
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTNOTIFY, KVCID_APP, 1);
    return disabled;
}

bool CAppMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::Destroy");
    {
        // Other threads may still be looking up links, so the map is cleared under its lock; from
        // then on they find nothing.
        std::lock_guard lock(m_csLinkIds);
        m_mapLinkIds.clear();
    }
    KVN_LOG(LOG_TRACE, "CAppMgr shutdown successful");
    return true;
}

// ---------------------------------------------------------------------------
// Handlers

CPeerHandler* CAppMgr::KnownHandler(uintptr_t handler) const
{
    for (const auto& h : m_listPeerHandlers)
        if (reinterpret_cast<uintptr_t>(h.get()) == handler)
            return h.get();
    return nullptr;
}

void CAppMgr::DestroyPeerHandler(CPeerHandler* handler)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::DestroyPeerHandler");
    // This deletes the handler, so the pointer passed in is invalid afterwards. The atomic count
    // is renewed next for readers on other threads, and the timer stops if the list became empty.
    m_listPeerHandlers.remove_if([&](const std::unique_ptr<CPeerHandler>& h) { return h.get() == handler; });
    m_nPeerHandlers = m_listPeerHandlers.size();
    CancelReadThreadHealthTimer();
}

void CAppMgr::StartReadThreadHealthTimer()
{
    // Zero means that no timer is set, so one timer serves all the handlers however many links are
    // opened.
    if (m_nHealthTimer == 0 && GetThread())
        m_nHealthTimer = GetThread()->queue().setTimer(0, kReadHealthPeriodMs);
}

void CAppMgr::CancelReadThreadHealthTimer()
{
    if (m_listPeerHandlers.empty() && m_nHealthTimer != 0 && GetThread()) {
        GetThread()->queue().killTimer(m_nHealthTimer);
        m_nHealthTimer = 0;
    }
}

void CAppMgr::OnTimer(uint32_t timerId)
{
    // Zero is refused separately because m_nHealthTimer is also 0 when no timer runs and the two
    // would match. A tick left over from a cancelled timer fails the first comparison.
    if (timerId != m_nHealthTimer || timerId == 0)
        return;
    for (const auto& h : m_listPeerHandlers)
        h->CheckReadThreadHealth();
}

void CAppMgr::ResolvePeerNames(const CConfiguredPeers& peers)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ResolvePeerNames");
    m_mapResolvedPeers.clear();
    for (const auto& peer : peers.m_arrPeers) {
        std::string host = peer->m_strHost;
        // Keys are in upper case, so "hostA" is stored as "HOSTA". The unsigned char parameter
        // keeps bytes above 127 from reaching toupper as negative values.
        std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::toupper(c); });
        std::string address;
        // A dotted address needs no resolving and gets no entry. A name that fails to resolve gets
        // none either, so the look-up in AuthenticatePeer reports it as unknown.
        if (host.empty() || ::IsDottedDecimal(host))
            continue;
        if (!::MakeDottedDecimal(host, address)) {
            KVN_LOG(LOG_WARNING, "Peer %s does not resolve.", kvn::EscapeForLog(host).c_str());
            continue;
        }
        m_mapResolvedPeers[host] = address;
    }
}

bool CAppMgr::AuthenticatePeer(const std::string& host, bool check)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::AuthenticatePeer");
    if (!check)
        return true;
    if (host.empty())
        return false;
    CConfiguredPeers* peers = CConfiguredPeers::GetRegistered();
    if (!peers)
        return true;
    // The configured names were resolved when the peer list started; an
    // inbound connection only compares.
    const auto resolve = [this](const std::string& name, std::string& address) {
        auto it = m_mapResolvedPeers.find(name);
        if (it == m_mapResolvedPeers.end())
            return false;
        address = it->second;
        return true;
    };
    // The result is an index, so 0 is a match too and only a negative value means not found.
    if (peers->FindPeerByName(host, resolve) >= 0) {
        KVN_LOG(LOG_TRACE, "Found %s in the authorized peer list.", host.c_str());
        return true;
    }
    // Both lines of a refusal, this one and the caller's, or neither.
    m_bRefusalLines = trace.Enabled(LOG_ERROR) && StrangerLineLimiter().Allow(host);
    // The limiter is asked only when error lines are switched on, so lines that would not be
    // written do not count against the host. The name comes from outside and is escaped before it
    // is logged.
    if (m_bRefusalLines)
        KVN_LOG(LOG_ERROR, "Connecting hostname %s is not an authorized peer.", kvn::EscapeForLog(host).c_str());
    return false;
}

bool CAppMgr::ClearCurrentPeerInfo(const CPeerHandlerInfo& request)
{
    bool cleared = false;
    // The call stands before the "||" so that each handler is asked even after one has matched;
    // the other way round, the first match would end the asking.
    for (const auto& h : m_listPeerHandlers)
        cleared = ClearCurrentPeerInfo(request, *h) || cleared;
    return cleared;
}

bool CAppMgr::ClearCurrentPeerInfo(const CPeerHandlerInfo& request, CPeerHandler& handler)
{
    KVN_TRACE(TRACE_MASK_APP, "CAppMgr::ClearCurrentPeerInfo");
    // A miss is normal when the overload above goes through the list: with three links and one
    // match, two "Failed to find" lines are logged and the overall result is still true.
    if (handler.ClearCurrentPeerInfo(request)) {
        KVN_LOG(LOG_TRACE, "Clearing pCurrentPeerInfo pointer.");
        return true;
    }
    KVN_LOG(LOG_STATE, "Failed to find pCurrentPeerInfo pointer.");
    return false;
}
