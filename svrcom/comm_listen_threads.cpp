/*
 * Serves the TCP/IP client port and the local pipe from the opened listener up to the accepted
 * logon. A loop thread opens its device, reports the result to its assistant by message, waits for
 * the server's start, then gives the listener to the port's loop and runs that loop until it
 * returns. The port object stands between the loop and the communications manager: admission is a
 * direct call into the manager, while an accepted connection is posted to the manager's thread.
 * The free functions supply the start wait and the descriptor reserves.
 */
#include "svrcom/comm_listen_threads.h"

#include "acp/acp_ids.h"
#include "basui/kvn_os.h"
#include "basui/kvn_server_profile.h"
#include "basui/served_endpoints.h"
#include "basui/server_state.h"
#include "device/accept_pause.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/descriptor_limit.h"
#include "platform/event.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_ipc_asst.h"
#include "svrcom/client_source.h"
#include "svrcom/comm_asst.h"
#include "svrcom/comm_mgr.h"
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/send_queue_bound.h"

#include <array>
#include <string>

KVN_IMPLEMENT_THREAD_CLASS(CPreLogonLoopThread)

namespace {

// The server profile's switch for compressing towards TCP/IP clients.
bool TcpipCompressionEnabled()
{
    // The cast gives null both without a profile and for a profile of another class; compression
    // is then off.
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    return profile && profile->m_bCompressTcpipClients;
}

} // namespace

bool WaitForServerStart(kvn::Event* stop)
{
    // Without a stop event nothing but the server's start can end this wait.
    if (!stop)
        return s_evServerInitialized.wait(kvn::kWaitForever);
    // The order counts: index 0 is the server's start, so a wait ended by the stop event comes out
    // as false.
    const std::array<kvn::Event*, 2> events{&s_evServerInitialized, stop};
    return kvn::Event::WaitAny(events, kvn::kWaitForever) == 0;
}

// The division rounds down: a reserve of 25 leaves 12 here, a reserve of 1 or 0 leaves none.
int ClientDescriptorReserve()
{
    // Half of what the collector and the peer ports leave: when those have
    // taken all they may, an operator can still connect and log on.
    return PipeDescriptorReserve() / 2;
}

int PipeDescriptorReserve()
{
    const auto* profile = dynamic_cast<const CKvnServerProfile*>(s_pProfile);
    return profile ? profile->m_nDescriptorReserve : 0;
}

bool CloseForDescriptorReserve(kvn::DescriptorReserve& reserve, CDevice& connection, int fd, const char* what)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CloseForDescriptorReserve");
    if (!reserve.Short(fd))
        return false;
    // The last descriptors are the rest of the server's: the logons of
    // those already connected, the log, the configuration files.
    // The line before the close: whoever sees the close finds it.
    const std::string source = SourceForLog(ClientSourceOf(connection));
    KVN_LOG_STRANGER(source, LOG_WARNING, "%s connection from %s closed at once: fewer than %d descriptors are free",
                     what, source.c_str(), reserve.Reserve());
    connection.Close();
    return true;
}

// ---------------------------------------------------------------------------
// A port's loop and its doors

CPreLogonPort::CPreLogonPort(CCommMgr& mgr, PreLogonLoopConfig config, uint32_t startLoggedOn)
    : m_mgr(mgr), m_startLoggedOn(startLoggedOn)
{
    // The base is private, so the conversion has to be made here, inside the class; make_unique
    // could not make it from a plain *this.
    IPreLogonDoors& doors = *this;
    // The port owns the loop that calls back into it, so the doors outlive the loop: members are
    // destroyed before the base.
    m_loop = std::make_unique<CPreLogonLoop>(std::move(config), kvn::MakePoller(mgr.GetHandlerClock()), doors);
}

CPreLogonPort::~CPreLogonPort() = default;

PreLogonLoopConfig CPreLogonPort::ClientConfig(CCommMgr& mgr, PreLogonPort kind, std::string listenerName,
                                               int descriptorReserve)
{
    PreLogonLoopConfig config;
    config.kind = kind;
    config.listenerName = std::move(listenerName);
    config.logonTimeoutSeconds = mgr.GetLogonTimeoutSeconds();
    config.sendBound = SendLimitsFromProfile().queueBytes;
    config.descriptorReserve = descriptorReserve;
    // The profile's switch counts for TCP/IP alone; for another kind of port it is not even read.
    config.compressionProposed = kind == PreLogonPort::Tcpip && TcpipCompressionEnabled();
    return config;
}

std::shared_ptr<CPreLogonPort> CPreLogonPort::ForClients(CCommMgr& mgr, PreLogonPort kind, std::string listenerName,
                                                         int descriptorReserve, uint32_t startLoggedOn)
{
    return std::make_shared<CPreLogonPort>(mgr, ClientConfig(mgr, kind, std::move(listenerName), descriptorReserve),
                                           startLoggedOn);
}

bool CPreLogonPort::ServerStopping()
{
    return IsServerStopping();
}

// A direct call, not a message: the manager's check runs on the thread that runs the loop, not on
// the manager's.
std::unique_ptr<CLogonWaitGate::Place> CPreLogonPort::Admit(CDevice& device)
{
    return m_mgr.AdmitAtAccept(device);
}

void CPreLogonPort::HandOver(std::unique_ptr<CHandOver> handOver)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonPort::HandOver");
    // A message carries only integers, so ownership leaves the unique_ptr here. After a successful
    // post the message owns the object and it must not be touched; after a failed one it is still
    // ours, and is deleted once the log line has read its location.
    CHandOver* raw = handOver.release();
    if (::PostAcpMessage(KVDEST_COMMMGR, m_startLoggedOn, reinterpret_cast<uintptr_t>(raw), 1))
        return;
    // The manager has gone: the connection ends with its reservation.
    KVN_LOG(LOG_ERROR, "Connection from %s whose logon was accepted closed: no manager takes it",
            raw->location.c_str());
    delete raw;
}

// ---------------------------------------------------------------------------
// The loop threads

CPreLogonLoopThread::CPreLogonLoopThread()
{
    setAutoDelete(true);
}

// The sender identifies the listener to its assistant. The pipe has a single listener with a fixed
// value; a TCP/IP listener is known by its thread object's address, the same in its start and end
// reports.
void CPreLogonLoopThread::Report(bool start, bool ok)
{
    if (m_kind == PreLogonPort::Ipc)
        ::PostAcpMessage(KVDEST_COMMMGR, start ? ACP_IPCASST_INITNOTIFY : ACP_IPCASST_SHUTNOTIFY, KV_IPCLISTEN_THREAD,
                         ok ? 1 : 0);
    else
        ::PostAcpMessage(KVDEST_COMMMGR, start ? ACP_TCPIPASST_INITNOTIFY : ACP_TCPIPASST_SHUTNOTIFY,
                         reinterpret_cast<uintptr_t>(this), ok ? 1 : 0);
}

// The thread's whole work is done in here. Each path returns false, the normal end as well as a
// failure, so no message loop follows and the thread goes on to ExitInstance.
bool CPreLogonLoopThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoopThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CPreLogonLoopThread.", GetThreadId());
    if (!OpenListener()) {
        Report(true, false);
        return false;
    }
    // Reported before the wait, not after it: the manager completes its own start only when its
    // assistants have reported, so waiting first would leave both sides waiting for each other.
    Report(true, true);
    // No client is served before the whole server has started; the
    // assistant's stop ends the wait.
    if (!WaitForServerStart(m_stopEvent.get()) || !m_pPort)
        return false;
    // From here the listener belongs to the loop and m_pListener is empty.
    if (!m_pPort->Loop().Listen(std::move(m_pListener)))
        return false;
    m_pPort->Loop().Run();
    KVN_LOG(LOG_TRACE, "Connections of %s no longer served. Exiting thread",
            m_pPort->Loop().Config().listenerName.c_str());
    return false;
}

bool CPreLogonLoopThread::OpenListener()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoopThread::OpenListener");
    if (m_kind == PreLogonPort::Ipc) {
        // A missing listener and one of another class both give null here and fail the same way.
        auto* device = dynamic_cast<CDeviceIpc*>(m_pListener.get());
        if (!device) {
            KVN_LOG(LOG_ERROR, "No CDeviceIpc device exists for IPC listening thread");
            return false;
        }
        // Root, the server's own account and the members of the base
        // folder's group may connect (the operators an installation adds to
        // it).
        if (const std::optional<uint32_t> group = CKvnOs::GetBaseDirectoryGroup())
            device->AllowGroup(*group);
        // The pipe's name must be set before the open; when SetConfig fails, Open is not called.
        if (!device->SetConfig(DEVICE_MODE_SERVER, KV_IPC_PIPE_NAME) || !device->Open()) {
            KVN_LOG(LOG_ERROR, "IPC listening device open failed. nLastError: %d", device->m_nLastError.load());
            return false;
        }
        KVN_LOG(LOG_STATE, "Client IPC listening thread at %p is listening on %s", static_cast<void*>(this),
                CDeviceIpc::PipePath(KV_IPC_PIPE_NAME).c_str());
        NoteServedEndpoint(CDeviceIpc::PipePath(KV_IPC_PIPE_NAME) + " (clients)");
        return true;
    }
    // This device arrives with its settings made by the assistant, so only the open is left;
    // m_nPort serves the log lines and the endpoint note.
    auto* device = dynamic_cast<CDeviceTcpip*>(m_pListener.get());
    if (!device) {
        KVN_LOG(LOG_ERROR, "No CDeviceTcpip device exists for TCPIP listening thread");
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Listening for KORVANE clients on port %d", m_nPort);
    KVN_LOG(LOG_STATE, "Client Tcpip listening thread at %p is listening on port: %d", static_cast<void*>(this),
            m_nPort);
    if (!device->Open()) {
        KVN_LOG(LOG_ERROR, "TCPIP listening device open failed. nLastError: %d", device->m_nLastError.load());
        return false;
    }
    NoteServedEndpoint(std::to_string(m_nPort) + " (clients)");
    return true;
}

int CPreLogonLoopThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoopThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CPreLogonLoopThread.", GetThreadId());
    // The listener closes here, before the assistant hears of the end (the
    // pipe's socket file goes with it).
    m_pListener.reset();
    Report(false, true);
    return CKvnThread::ExitInstance();
}
