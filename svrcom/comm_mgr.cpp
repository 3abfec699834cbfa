/*
 * Starts and stops the client transports' assistants and keeps the list of connection handlers
 * from their start to their deletion. Three bit sets with one bit per transport carry the
 * progress: referenced, started and stopped. The start is complete when started equals referenced;
 * the stop is complete when stopped equals referenced and no handler is listed. InitSystem and
 * ShutSystem only set the work going; the posted reports that reach InitNotify and ShutNotify
 * finish it, and the last one of a stop leads to Shutdown, which disables the manager and ends its
 * thread.
 */
#include "svrcom/comm_mgr.h"

#include "acp/acp_ids.h"
#include "basui/kvn_server_profile.h"
#include "config/client_cfg.h"
#include "device/device_tcpip.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "server/acp_routing.h"
#include "server/config_queries.h"
#include "server/kvcid.h"
#include "server/server_messages.h"
#include "svrcom/client_comm_handler.h"
#include "svrcom/client_source.h"
#include "svrcom/client_ipc_asst.h"
#include "svrcom/client_modem_asst.h"
#include "svrcom/client_serial_asst.h"
#include "svrcom/client_tcpip_asst.h"
#include "svrcom/client_telnet_asst.h"
#include "svrcom/comm_asst.h"
#include "svrcom/comm_mgr_thread.h"
#include "svrcom/known_sources.h"
#include "svrcom/client_ipc_comm_handler.h"
#include "svrcom/client_tcpip_comm_handler.h"
#include "svrcom/prelogon/hand_over.h"
#include "server/user_cfg_use.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// Atomic so that the pointer can be read while another thread sets or clears it. It does not keep
// the manager alive for the reader.
std::atomic<CCommMgr*> s_pCommMgr{nullptr};

// hAcp of the manager's server messages.
constexpr uint32_t kMsgHandle = 0x0FFF;

// What the common start and stop code needs to know of one transport. A 0 suppresses a message,
// except that a row with countsLines must fill startedMsg and failedMsg: that branch raises them
// without a test for 0.
struct TransportInfo {
    CommTransport transport;
    uint32_t bit;
    const char* name;            // in "Client %s Assistant ..." lines
    const char* initFailedText;  // the assistant's Init failed
    uint32_t notAvailableMsg;    // raised with that failure (0: none)
    uint32_t startedMsg;         // start reported, successfully
    uint32_t failedMsg;          // start reported, failed (or lines failed)
    uint32_t failedMsg2;         // and a second one (0: none)
    bool countsLines;            // serial lines and modems report failed lines
    uint32_t statusComponent;    // catalogue component whose status row a stop resets (0: none)
};

// The values are positional, in the order of the fields above. For TCP/IP a successful start
// raises 17400, a failed one 17612 and then 17200, and a successful stop resets the status of
// component 17.
constexpr TransportInfo s_transports[] = {
    {COMM_TRANSPORT_IPC, KV_COMMASST_IPC, "IPC", "Client IPC assistant initialization failed", 0, 16400, 16600, 16200,
     false, 16},
    {COMM_TRANSPORT_TCPIP, KV_COMMASST_TCPIP, "TCP/IP", "Client TCPIP assistant initialization failed", 0, 17400,
     17612, 17200, false, 17},
    {COMM_TRANSPORT_SERIAL, KV_COMMASST_SERIAL, "Serial", "Client serial assistant initialization failed", 18600,
     18400, 18200, 0, true, 18},
    {COMM_TRANSPORT_MODEM, KV_COMMASST_MODEM, "Modem", "Client modem assistant initialization failed", 19600, 19400,
     19200, 0, true, 19},
    {COMM_TRANSPORT_TELNET, KV_COMMASST_TELNET, "Telnet", "Client Telnet assistant initialization failed", 0, 0, 0, 0,
     false, 0},
    {COMM_TRANSPORT_WEB, KV_COMMASST_WEB, "Web", "Client Web assistant initialization failed", 0, 0, 0, 0, false, 0},
};

// A transport without a row gets the first one, IPC's, with IPC's bit. A new transport therefore
// needs its own row before its assistant is created.
const TransportInfo& InfoOf(CommTransport transport)
{
    for (const TransportInfo& info : s_transports)
        if (info.transport == transport)
            return info;
    return s_transports[0];
}

// Compares the whole value instead of testing bits, because a sender may also be a handler's value
// in which such bits happen to be set. 0x140000 contains the serial and the TCP/IP bit, yet
// matches no row.
const TransportInfo* InfoOfBit(uintptr_t bit)
{
    for (const TransportInfo& info : s_transports)
        if (info.bit == bit)
            return &info;
    return nullptr;
}

// The order in which assistants are started and stopped.
constexpr CommTransport s_startOrder[] = {COMM_TRANSPORT_IPC, COMM_TRANSPORT_TCPIP, COMM_TRANSPORT_MODEM,
                                          COMM_TRANSPORT_SERIAL, COMM_TRANSPORT_TELNET, COMM_TRANSPORT_WEB};
// The order in which they are deleted.
constexpr CommTransport s_deleteOrder[] = {COMM_TRANSPORT_IPC, COMM_TRANSPORT_TCPIP, COMM_TRANSPORT_TELNET,
                                           COMM_TRANSPORT_MODEM, COMM_TRANSPORT_SERIAL, COMM_TRANSPORT_WEB};

// Serves the log only. Null tells the caller to write the type's number instead.
const char* HandlerKind(int connectionType)
{
    switch (connectionType) {
    case KV_CLIENT_TYPE_MODEM:
        return "CClientModemCommHandler";
    case KV_CLIENT_TYPE_SERIAL:
        return "CClientSerialCommHandler";
    case KV_CLIENT_TYPE_TCPIP:
        return "CClientTcpipCommHandler";
    case KV_CLIENT_TYPE_LOCAL:
        return "CClientIpcCommHandler";
    case KV_CLIENT_TYPE_TELNET:
        return "CClientTelnetCommHandler";
    case 6:
        return "CClientWebCommHandler";
    default:
        return nullptr;
    }
}

} // namespace

// The server profile's bounds of what waits to be sent to one connection.
ClientSendLimits SendLimitsFromProfile()
{
    // Without a server profile the limits keep the defaults of their type.
    ClientSendLimits limits;
    if (const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile)) {
        // Widened before the multiplication, which could overflow an int: 3000000 KB are
        // 3072000000 bytes, more than a 32-bit int holds.
        limits.queueBytes = static_cast<size_t>(profile->m_nMaxClientSendQueueKb) * 1024;
        limits.overSeconds = profile->m_nClientSendQueueTimeout;
        limits.stalledSendSeconds = profile->m_nClientSendTimeout;
        limits.queuedKeys = static_cast<size_t>(profile->m_nMaxQueuedKeysPerConnection);
    }
    return limits;
}

CCommMgr::CCommMgr(ThreadMode mode)
    : CComponentMgr(KVDEST_COMMMGR, mode), m_pKnownSources(std::make_shared<CKnownSources>())
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::CCommMgr");
    s_pCommMgr.store(this);
    SetServerKnownSources(m_pKnownSources);
}

CCommMgr::~CCommMgr()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::~CCommMgr");
    // The assistants were given a reference to this manager, so they go first, while its members
    // still exist.
    for (CommTransport t : s_deleteOrder)
        m_assistants[t].reset();
    // Handlers still listed have live threads that use them: they are left
    // alone (a stop deletes them in order).
    if (!m_listHandlers.empty())
        KVN_LOG(LOG_ERROR, "CCommMgr deleted with %d ClientCommHandlers still running.",
                static_cast<int>(m_listHandlers.size()));
    // Clears the global state only if this manager is still the published one; a manager created
    // later keeps its pointer, its listener and its known sources. The exchange needs a local copy
    // because it overwrites it on failure.
    CCommMgr* self = this;
    if (s_pCommMgr.compare_exchange_strong(self, nullptr)) {
        kvn::SetUserCfgLoadedListener({});
        SetServerKnownSources(nullptr);
    }
}

CCommMgr* CCommMgr::GetCommMgr()
{
    return s_pCommMgr.load();
}

// The result is read from the state, so a failed Enable and a thread that did not come up both
// give false.
bool CCommMgr::Init()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::Init");
    if (Enable(CCommMgrThread::ThreadClass()))
        Run();
    return GetState() == MGR_STATE_RUNNING;
}

// A transport without a case, such as web, gets null, which CreateAndInitAssistant handles like a
// failed Init.
std::unique_ptr<CCommAsst> CCommMgr::CreateAssistant(CommTransport transport)
{
    switch (transport) {
    case COMM_TRANSPORT_IPC:
        return std::make_unique<CClientIpcAsst>(*this);
    case COMM_TRANSPORT_TCPIP:
        return std::make_unique<CClientTcpipAsst>(*this);
    case COMM_TRANSPORT_SERIAL:
        return std::make_unique<CClientSerialAsst>(*this);
    case COMM_TRANSPORT_TELNET:
        return std::make_unique<CClientTelnetAsst>(*this);
    case COMM_TRANSPORT_MODEM:
        return std::make_unique<CClientModemAsst>(*this);
    default:
        return nullptr;
    }
}

// The range test guards the array index. Null means either an unknown transport or one that has no
// assistant now.
CCommAsst* CCommMgr::GetAssistant(CommTransport transport) const
{
    return transport >= 0 && transport < COMM_TRANSPORT_COUNT ? m_assistants[transport].get() : nullptr;
}

kvn::Clock& CCommMgr::GetHandlerClock() const
{
    return GetThreadClock() ? *GetThreadClock() : kvn::DefaultClock();
}

// ---------------------------------------------------------------------------
// Start

bool CCommMgr::InitSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::InitSystem");
    // The flag outlives this method: ReportInitWhenComplete clears it after the last start report.
    // Until then a second start and a stop are both refused.
    if (m_bInitSystem) {
        KVN_LOG(LOG_ERROR, "CommMgr InitSystem already in progress. Exiting");
        return false;
    }
    m_bInitSystem = true;
    // On failure the flag must be taken back, or no later start or stop would be accepted.
    if (!CComponentMgr::InitSystem()) {
        KVN_LOG(LOG_ERROR, "BaseMgr initialization failed");
        m_bInitSystem = false;
        return false;
    }
    // Cleared before any assistant is created, since creation adds to the referenced set. Bits
    // left from an earlier run would falsify the comparisons that end the start and the stop.
    m_dwComponentInitStateFlags = 0;
    m_dwComponentRefStateFlags = 0;
    m_dwComponentShutStateFlags = 0;
    StartLogonWaitGate();
    WatchUserConfig();

    // May be null. Each transport below then counts as not configured, and the start goes on
    // without it.
    const CConfiguredClients* clients = CConfiguredClients::GetRegistered();
    CClientIpcCfg ipc;
    if (clients && GetIpcCfg(*clients, ipc)) {
        KVN_LOG(LOG_PRIORITY, "IPC client connection is enabled");
        CreateAndInitAssistant(COMM_TRANSPORT_IPC);
    } else {
        KVN_LOG(LOG_ERROR, "Client IPC configuration retrieval failed");
    }

    CClientTcpipCfg tcpip;
    if (!clients || !clients->GetTcpipCfg(tcpip)) {
        KVN_LOG(LOG_ERROR, "Client TCPIP configuration retrieval failed");
    } else if (!tcpip.m_bEnabled) {
        KVN_LOG(LOG_PRIORITY, "TCPIP client connections not enabled");
    } else {
        KVN_LOG(LOG_PRIORITY, "TCPIP client connections are enabled");
        CreateAndInitAssistant(COMM_TRANSPORT_TCPIP);
    }

    if (clients && clients->TotalSerials() > 0) {
        KVN_LOG(LOG_PRIORITY, "Serial client connections are enabled");
        CreateAndInitAssistant(COMM_TRANSPORT_SERIAL);
    } else {
        KVN_LOG(LOG_PRIORITY, "Serial client connections not enabled");
    }

    if (clients && clients->TotalModems() > 0) {
        KVN_LOG(LOG_PRIORITY, "Modem client connections are enabled");
        CreateAndInitAssistant(COMM_TRANSPORT_MODEM);
    } else {
        KVN_LOG(LOG_PRIORITY, "Modem client connections not enabled");
    }

    // Telnet only when the server profile says YES; absent says nothing.
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    // 1 enables telnet, 2 is a setting other than YES, and 0 passes all branches without a line. A
    // value other than 0 also proves that profile is not null, which the port test below relies
    // on.
    const int telnet = profile ? profile->m_nTelnetClientConnections : 0;
    if (telnet == 2) {
        KVN_LOG(LOG_ERROR, "ENABLE_TELNET_CLIENT_CONNECTIONS server profile parameter was not set equal to YES");
        KVN_LOG(LOG_PRIORITY, "Telnet client connections not enabled");
    } else if (telnet == 1 && profile->m_nTelnetListeningPort < 0) {
        KVN_LOG(LOG_ERROR,
                "TELNET_SERVER_LISTENING_PORT server profile parameter was not assigned a valid port number");
        KVN_LOG(LOG_PRIORITY, "Telnet client connections not enabled");
    } else if (telnet == 1) {
        KVN_LOG(LOG_PRIORITY, "Telnet client connections are enabled");
        CreateAndInitAssistant(COMM_TRANSPORT_TELNET);
    }

    // Starting is a second pass on purpose: the referenced set is already full, so an early report
    // cannot complete the start while other transports are still to be created.
    StartAssistants();
    // Without any assistant no report will come: the start is complete now.
    ReportInitWhenComplete();
    return true;
}

void CCommMgr::CreateAndInitAssistant(CommTransport transport)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::CreateAndInitAssistant");
    const TransportInfo& info = InfoOf(transport);
    std::unique_ptr<CCommAsst> assistant = CreateAssistant(transport);
    // The bit joins the referenced set only after a successful Init. A transport that fails here
    // is not waited for, neither at the start nor at the stop.
    if (assistant && assistant->Init()) {
        m_assistants[transport] = std::move(assistant);
        m_nTransportState[transport] = COMMASST_STATE_INITIALIZED;
        m_dwComponentRefStateFlags |= info.bit;
        return;
    }
    KVN_LOG(LOG_ERROR, "%s", info.initFailedText);
    assistant.reset();
    m_assistants[transport].reset();
    m_nTransportState[transport] = COMMASST_STATE_NONE;
    if (info.notAvailableMsg)
        ::LogServerMessage(info.notAvailableMsg, kMsgHandle);
}

void CCommMgr::StartAssistants()
{
    // Only the state set by a successful Init qualifies. The outcome is taken from the assistant's
    // later report, not from this call.
    for (CommTransport t : s_startOrder)
        if (m_nTransportState[t] == COMMASST_STATE_INITIALIZED && m_assistants[t])
            m_assistants[t]->InitSystem();
}

void CCommMgr::ReportInitWhenComplete()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::ReportInitWhenComplete");
    // With IPC and TCP/IP the referenced set is 0x300000. IPC's report makes the started set
    // 0x200000, so the start goes on; TCP/IP's report makes it 0x300000 and completes it. The flag
    // keeps later reports, such as those of restarted modem listeners, from announcing the start
    // again.
    if (!m_bInitSystem || m_dwComponentInitStateFlags != m_dwComponentRefStateFlags)
        return;
    KVN_LOG(LOG_TRACE, "CCommMgr InitSystem successful.");
    m_bInitSystem = false;
    ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_INITNOTIFY, KVCID_SVRCOMM, 1);
}

bool CCommMgr::InitNotify(uintptr_t sender, bool result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::InitNotify");
    // Connection handlers report here as well. Their reports are only logged, because the start
    // waits for transports alone.
    if (const TransportInfo* info = InfoOfBit(sender)) {
        InitNotifyTransport(info->transport, result);
    } else {
        KVN_LOG(LOG_TRACE, "ClientCommHandler %p InitNotify %s. Total handlers: %d", reinterpret_cast<void*>(sender),
                result ? "successful" : "failed", static_cast<int>(m_listHandlers.size()));
    }
    ReportInitWhenComplete();
    return true;
}

void CCommMgr::InitNotifyTransport(CommTransport transport, bool result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::InitNotifyTransport");
    const TransportInfo& info = InfoOf(transport);
    // Set for a failed start too: the bit lets the manager's start complete without this
    // transport, and the state makes the stop call its assistant all the same.
    m_nTransportState[transport] = COMMASST_STATE_STARTED;
    m_dwComponentInitStateFlags |= info.bit;
    if (!result) {
        KVN_LOG(LOG_TRACE, "Client %s Assistant InitNotify failed.", info.name);
        if (info.failedMsg)
            ::LogServerMessage(info.failedMsg, kMsgHandle);
        if (info.failedMsg2)
            ::LogServerMessage(info.failedMsg2, kMsgHandle);
        return;
    }
    if (info.countsLines) {
        // A start reported as successful can still include failed lines. A modem assistant with
        // one failed line raises 19200, one with none 19400.
        const CCommAsst* assistant = m_assistants[transport].get();
        const int failed = assistant ? assistant->GetFailedInitNotify() : 0;
        KVN_LOG(LOG_TRACE, "Client %s Assistant InitNotify successful. m_nFailedInitNotify: %d", info.name, failed);
        ::LogServerMessage(failed != 0 ? info.failedMsg : info.startedMsg, kMsgHandle);
        return;
    }
    KVN_LOG(LOG_TRACE, "Client %s Assistant InitNotify successful.", info.name);
    if (info.startedMsg)
        ::LogServerMessage(info.startedMsg, kMsgHandle);
}

// ---------------------------------------------------------------------------
// Stop

bool CCommMgr::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::ShutSystem");
    // Nothing has been stopped and no flag is set, so the caller has to ask again after the start.
    if (m_bInitSystem) {
        KVN_LOG(LOG_TRACE, "CCommMgr InitSystem still in progress");
        return false;
    }
    // The stop under way covers this request; calling the assistants again would stop them twice.
    if (m_bShutSystem) {
        KVN_LOG(LOG_TRACE, "CommMgr ShutSystem already in progress");
        return true;
    }
    // Set before anything is stopped, so that StartClientCommHandler also stops a handler whose
    // connection was accepted just before.
    m_bShutSystem = true;
    // The listeners go before the handlers, to cut off new connections first. Modem listeners
    // already stopped by ControlTelephony are skipped; their bit is in the stopped set.
    for (CommTransport t : s_startOrder)
        if (m_nTransportState[t] == COMMASST_STATE_STARTED && m_assistants[t])
            m_assistants[t]->ShutSystem();
    // The end of the stop is tested only when a report arrives. With no handler and no started
    // transport none would come, so the manager posts one to itself.
    if (m_listHandlers.empty()) {
        KVN_LOG(LOG_TRACE, "No Client Comm Handlers defined to ShutSystem. Sending ShutNotify");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTNOTIFY, KV_COMMMGR_NO_HANDLERS, 1);
        return true;
    }
    // A handler's stop only posts; the list does not change meanwhile.
    const std::vector<CClientCommHandler*> handlers = m_listHandlers;
    for (CClientCommHandler* handler : handlers)
        handler->ShutSystem();
    return true;
}

// Writes the three sets together, so that the log of a stop shows what it waits for: referenced
// 300000 with stopped 200000 means that TCP/IP is outstanding.
void CCommMgr::LogFlags(const char* where, uintptr_t sender, bool result) const
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::LogFlags");
    KVN_LOG(LOG_STATE, "%s rpcid: %lx bShutResult: %d m_nHandlers: %d", where, static_cast<unsigned long>(sender),
            result ? 1 : 0, static_cast<int>(m_listHandlers.size()));
    KVN_LOG(LOG_STATE, "  m_dwComponentInitStateFlags: %x", m_dwComponentInitStateFlags);
    KVN_LOG(LOG_STATE, "  m_dwComponentRefStateFlags:  %x", m_dwComponentRefStateFlags);
    KVN_LOG(LOG_STATE, "  m_dwComponentShutStateFlags: %x", m_dwComponentShutStateFlags);
}

bool CCommMgr::ShutNotify(uintptr_t sender, bool result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::ShutNotify");
    LogFlags("At entry.", sender, result);
    // The sender is told apart in this order: a transport's bit, the manager's own report that
    // there are no handlers, and otherwise a handler's value.
    if (const TransportInfo* info = InfoOfBit(sender)) {
        ShutNotifyTransport(info->transport, result);
    } else if (sender == KV_COMMMGR_NO_HANDLERS) {
        KVN_LOG(LOG_TRACE, "No ClientCommHandlers defined to ShutNotify.");
    } else if (result) {
        KVN_LOG(LOG_TRACE, "ClientCommHandler %p ShutNotify successful. Total handlers: %d",
                reinterpret_cast<void*>(sender), static_cast<int>(m_listHandlers.size()));
        CClientCommHandler* handler = FindClientCommHandler(sender);
        // While the hold is on, an ended handler leaves the list, so the stop does not wait for
        // it, but its object stays alive in the held list.
        if (handler && m_bHoldEnded.load()) {
            m_listHandlers.erase(std::find(m_listHandlers.begin(), m_listHandlers.end(), handler));
            m_nHandlersSeen.store(static_cast<int>(m_listHandlers.size()));
            m_listHeldHandlers.push_back(handler);
        } else if (handler) {
            // Without a hold the handler is deleted at once, and the ones held earlier go with it.
            DestroyClientCommHandler(handler);
            DeleteHeldHandlers(false);
        } else
            KVN_LOG(LOG_ERROR, "ShutNotify from a ClientCommHandler not in the list: %p", reinterpret_cast<void*>(sender));
        if (m_listHandlers.empty())
            StopReadHealthTimer();
    } else {
        KVN_LOG(LOG_TRACE, "ClientCommHandler %p ShutNotify failed. Total handlers: %d",
                reinterpret_cast<void*>(sender), static_cast<int>(m_listHandlers.size()));
    }
    LogFlags("At exit.", sender, result);
    // Tested after each report, as the last one may come from an assistant, a handler or the
    // manager itself. Without the flag, the end of the last handler could shut down a manager that
    // nobody asked to stop.
    if (m_bShutSystem && m_listHandlers.empty() && m_dwComponentShutStateFlags == m_dwComponentRefStateFlags)
        Shutdown();
    return true;
}

void CCommMgr::ShutNotifyTransport(CommTransport transport, bool result)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::ShutNotifyTransport");
    const TransportInfo& info = InfoOf(transport);
    // With IPC and TCP/IP referenced (0x300000), a failed TCP/IP stop leaves 0x200000, and IPC's
    // report alone then completes the set. The transport's state does not become stopped.
    if (!result) {
        // The stop no longer waits for it.
        m_dwComponentRefStateFlags &= ~info.bit;
        KVN_LOG(LOG_TRACE, "Client %s Assistant ShutNotify failed.", info.name);
        return;
    }
    m_dwComponentShutStateFlags |= info.bit;
    // ControlTelephony accepts a restart of the modem listeners only in this state.
    m_nTransportState[transport] = COMMASST_STATE_STOPPED;
    KVN_LOG(LOG_TRACE, "Client %s Assistant ShutNotify successful.", info.name);
    if (info.statusComponent)
        ::PostAcpMessage(KVDEST_APP, ACP_SVRAPP_REINITSVRSTATUS, info.statusComponent, 0);
}

// Stops or restarts the modem listeners while the rest of the server keeps running. It uses the
// same assistant object and the same reports as the server's own start and stop, and leaves the
// connection handlers alone.
void CCommMgr::ControlTelephony(bool start)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::ControlTelephony");
    const char* what = start ? "KVN_CNTL_TAPI_START" : "KVN_CNTL_TAPI_STOP";
    CCommAsst* modem = m_assistants[COMM_TRANSPORT_MODEM].get();
    const int state = m_nTransportState[COMM_TRANSPORT_MODEM];
    if (!modem) {
        KVN_LOG(LOG_TRACE, "%s: no modem assistant. Nothing done.", what);
        return;
    }
    // The server's start and stop count the same bits and states; a change to the modem's in
    // between would upset their comparisons.
    if (m_bInitSystem || m_bShutSystem) {
        KVN_LOG(LOG_ERROR, "%s ignored: the communications manager is starting or stopping.", what);
        return;
    }
    const TransportInfo& info = InfoOf(COMM_TRANSPORT_MODEM);
    if (!start) {
        if (state != COMMASST_STATE_STARTED) {
            KVN_LOG(LOG_ERROR, "%s ignored in modem assistant state %d.", what, state);
            return;
        }
        KVN_LOG(LOG_TRACE, "%s: stopping the modem listeners.", what);
        // The end comes back through ShutNotify, which sets the modem's stopped bit and state. As
        // no stop of the manager is running, it does not go on to Shutdown.
        modem->ShutSystem();
        return;
    }
    // The state changes only with the assistant's successful stop report, so listeners that are
    // still ending cannot be started over.
    if (state != COMMASST_STATE_STOPPED) {
        KVN_LOG(LOG_ERROR, "%s ignored in modem assistant state %d.", what, state);
        return;
    }
    KVN_LOG(LOG_TRACE, "%s: starting the modem listeners again.", what);
    if (!modem->Init()) {
        // Stays stopped: the server's stop does not wait for it.
        KVN_LOG(LOG_ERROR, "%s", info.initFailedText);
        if (info.notAvailableMsg)
            ::LogServerMessage(info.notAvailableMsg, kMsgHandle);
        return;
    }
    // Done only after Init has succeeded: until then the bit counts the modem as stopped. From
    // here a stop of the server waits for the modem's report again.
    m_dwComponentShutStateFlags &= ~info.bit;
    m_nTransportState[COMM_TRANSPORT_MODEM] = COMMASST_STATE_INITIALIZED;
    modem->InitSystem();
}

bool CCommMgr::Shutdown()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::Shutdown");
    // Deletes the held handlers even while the hold is on, since no later report will do it.
    DeleteHeldHandlers(true);
    m_bShutSystem = false;
    for (CommTransport t : s_deleteOrder) {
        m_assistants[t].reset();
        m_nTransportState[t] = COMMASST_STATE_NONE;
    }
    return Disable();
}

bool CCommMgr::Disable()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::Disable");
    // Makes a repeated call harmless: the destroy message is posted only on the way out of another
    // state.
    if (GetState() == MGR_STATE_DISABLED)
        return true;
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_DESTROY, 0, 0);
    // Comes after the post above, because it takes the thread off its destination; a destroy
    // message posted later would be dropped and the thread would not end.
    return CComponentMgr::Disable();
}

bool CCommMgr::Destroy()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::Destroy");
    // Disable has taken the thread off destination 8 already: later posts
    // are dropped.
    KVN_LOG(LOG_TRACE, "CCommMgr shutdown successful");
    return kvn::PostQuitMessage(0);
}

// ---------------------------------------------------------------------------
// Connection handlers

bool CCommMgr::AddClientCommHandler(CClientCommHandler* handler)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::AddClientCommHandler");
    KVN_LOG(LOG_TRACE, "Adding CommHandler at %p", static_cast<void*>(handler));
    m_listHandlers.push_back(handler);
    // A copy of the list's size for readers that must not touch the list itself. It has to follow
    // each change of the list.
    m_nHandlersSeen.store(static_cast<int>(m_listHandlers.size()));
    KVN_LOG(LOG_TRACE, "Number of ClientCommHandlers after add: %d", static_cast<int>(m_listHandlers.size()));
    // Only the step from no handler to one starts the timer; further handlers share it. An id of 0
    // means that no timer could be set.
    if (m_listHandlers.size() == 1) {
        KVN_LOG(LOG_TRACE, "Starting ReadThreadHealth timer");
        m_nReadHealthTimer = kvn::SetThreadTimer(kReadHealthPeriodMs, m_nReadHealthTimer);
        m_bTimerRunning.store(m_nReadHealthTimer != 0);
    }
    return true;
}

bool CCommMgr::StartClientCommHandler(CClientCommHandler* handler)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::StartClientCommHandler");
    // Read anew for each connection and set before Init, so the handler's threads find the limits
    // in place.
    handler->SetSendLimits(SendLimitsFromProfile());
    // Listed before Init, so that a report finds the handler and the clean-up below can delete it
    // through the list.
    AddClientCommHandler(handler);
    if (!handler->Init()) {
        // No thread runs yet: nothing else holds it.
        KVN_LOG(LOG_ERROR, "ClientCommHandler %p initialization failed.", static_cast<void*>(handler));
        // The handler is deleted here: after false the caller must not use its pointer.
        DestroyClientCommHandler(handler);
        // Adding this handler may have started the timer; with the list empty again it has nothing
        // to check.
        if (m_listHandlers.empty())
            StopReadHealthTimer();
        return false;
    }
    handler->InitSystem();
    // Accepted just before the stop began: it is stopped with the others.
    if (m_bShutSystem)
        handler->ShutSystem();
    return true;
}

// Takes over the hand-over object, which is freed on return. The handler must therefore take what
// it needs out of it while it is constructed; a kind without a handler ends together with the
// object.
bool CCommMgr::StartLoggedOnHandler(std::unique_ptr<CHandOver> handOver)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::StartLoggedOnHandler");
    if (!handOver)
        return false;
    // The handler takes the device, the place and the accepted logon; its
    // threads post the logon to the users component once both run.
    CClientCommHandler* handler = nullptr;
    switch (handOver->kind) {
    case KV_CLIENT_TYPE_TCPIP:
        handler = new CClientTcpipCommHandler(*handOver, GetHandlerClock());
        KVN_LOG(LOG_STATE, "CClientTcpipCommHandler created at %p", static_cast<void*>(handler));
        break;
    case KV_CLIENT_TYPE_LOCAL:
        handler = new CClientIpcCommHandler(*handOver, GetHandlerClock());
        KVN_LOG(LOG_STATE, "CClientIpcCommHandler created at %p", static_cast<void*>(handler));
        break;
    case KV_CLIENT_TYPE_TELNET:
        handler = CClientTelnetAsst::MakeLoggedOnHandler(*handOver, GetHandlerClock());
        break;
    default:
        KVN_LOG(LOG_ERROR, "A connection of client type %d whose logon was accepted has no handler. Closed.",
                handOver->kind);
        return false;
    }
    return StartClientCommHandler(handler);
}

// Compares the value with the listed handlers and never turns it into a pointer, so a late report
// from a deleted handler gives null instead of a dangling address.
CClientCommHandler* CCommMgr::FindClientCommHandler(uintptr_t param) const
{
    for (CClientCommHandler* handler : m_listHandlers)
        if (handler->AsParam() == param)
            return handler;
    return nullptr;
}

void CCommMgr::DeleteHeldHandlers(bool all)
{
    if (m_listHeldHandlers.empty() || (!all && m_bHoldEnded.load()))
        return;
    // The member is emptied before the first delete, so it holds no pointer to a deleted handler
    // at any moment.
    for (CClientCommHandler* handler : std::exchange(m_listHeldHandlers, {}))
        delete handler;
}

// The index must be valid; the callers take it from the list itself. The type is logged first,
// while the object still exists.
void CCommMgr::DeleteHandler(size_t index)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::DeleteHandler");
    CClientCommHandler* handler = m_listHandlers[index];
    if (const char* kind = HandlerKind(handler->GetConnectionType()))
        KVN_LOG(LOG_TRACE, "Received %s object: %p", kind, static_cast<void*>(handler));
    else
        KVN_LOG(LOG_TRACE, "Received unknown type of CClientCommHandler: %d", handler->GetConnectionType());
    // Taken off the list and out of the count before the delete, so neither refers to an object
    // under destruction.
    m_listHandlers.erase(m_listHandlers.begin() + static_cast<std::ptrdiff_t>(index));
    m_nHandlersSeen.store(static_cast<int>(m_listHandlers.size()));
    KVN_LOG(LOG_TRACE, "Deleting ClientCommHandler object: %p", static_cast<void*>(handler));
    delete handler;
}

// A null handler means all of them, so the result of a lookup must be tested before it is passed
// here, as ShutNotify does. A handler that is not listed is left alone and still gives true.
bool CCommMgr::DestroyClientCommHandler(CClientCommHandler* handler)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::DestroyClientCommHandler");
    if (m_listHandlers.empty()) {
        KVN_LOG(LOG_TRACE, "No ClientCommHandlers to destroy");
        return true;
    }
    if (handler) {
        auto it = std::find(m_listHandlers.begin(), m_listHandlers.end(), handler);
        if (it != m_listHandlers.end())
            DeleteHandler(static_cast<size_t>(it - m_listHandlers.begin()));
        return true;
    }
    KVN_LOG(LOG_TRACE, "No ClientCommHandler object supplied, deleting all ClientCommHandlers");
    // Working from the back spares moving the remaining entries at each removal.
    while (!m_listHandlers.empty())
        DeleteHandler(m_listHandlers.size() - 1);
    return true;
}

void CCommMgr::StopReadHealthTimer()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::StopReadHealthTimer");
    // An id of 0 means not running, so the call may be repeated.
    if (m_nReadHealthTimer == 0)
        return;
    KVN_LOG(LOG_TRACE, "Stopping ReadThreadHealth timer");
    kvn::KillThreadTimer(m_nReadHealthTimer);
    // Once the id is cleared, a timer message that was already queued no longer matches in Timer
    // and is ignored.
    m_nReadHealthTimer = 0;
    m_bTimerRunning.store(false);
}

void CCommMgr::Timer(uint32_t timerId)
{
    // The test for 0 keeps an id of 0 from matching the state without a timer.
    if (timerId != 0 && timerId == m_nReadHealthTimer)
        CheckReadThreadHealth();
}

void CCommMgr::CheckReadThreadHealth()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommMgr::CheckReadThreadHealth");
    // Walks the live list, so none of the three checks may add or remove a handler directly; a
    // handler that has to end must do so through a posted report.
    for (CClientCommHandler* handler : m_listHandlers) {
        handler->CheckReadHealth();
        handler->CheckLogonWait();
        handler->CheckSendHealth();
    }
}
