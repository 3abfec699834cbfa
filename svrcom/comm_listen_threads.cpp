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

#include <array>
#include <string>

KVN_IMPLEMENT_THREAD_CLASS(CCommTcpipListenThread)
KVN_IMPLEMENT_THREAD_CLASS(CCommIpcListenThread)

namespace {

// Hands an accepted device to the manager's thread; deleted when it cannot
// be posted (false).
bool PostAccepted(uint32_t id, std::unique_ptr<CDevice> device)
{
    CDevice* raw = device.release();
    if (::PostAcpMessage(KVDEST_COMMMGR, id, reinterpret_cast<uintptr_t>(raw), 1))
        return true;
    delete raw;
    return false;
}

} // namespace

bool WaitForServerStart(kvn::Event* stop)
{
    if (!stop)
        return s_evServerInitialized.wait(kvn::kWaitForever);
    const std::array<kvn::Event*, 2> events{&s_evServerInitialized, stop};
    return kvn::Event::WaitAny(events, kvn::kWaitForever) == 0;
}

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
// TCP/IP

CCommTcpipListenThread::CCommTcpipListenThread()
{
    setAutoDelete(true);
}

bool CCommTcpipListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTcpipListenThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CCommTcpipListenThread.", GetThreadId());
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    CDeviceTcpip* device = m_pDevice;
    m_pDevice = nullptr; // the assistant's: closed and deleted there
    if (!device) {
        KVN_LOG(LOG_ERROR, "No CDeviceTcpip device exists for TCPIP listening thread");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_TCPIPASST_INITNOTIFY, self, 0);
        return false;
    }
    KVN_LOG(LOG_PRIORITY, "Listening for KORVANE clients on port %d", m_nPort);
    KVN_LOG(LOG_STATE, "Client Tcpip listening thread at %p is listening on port: %d", static_cast<void*>(this),
            m_nPort);
    if (!device->Open()) {
        KVN_LOG(LOG_ERROR, "TCPIP listening device open failed. nLastError: %d", device->m_nLastError.load());
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_TCPIPASST_INITNOTIFY, self, 0);
        return false;
    }
    NoteServedEndpoint(std::to_string(m_nPort) + " (clients)");
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_TCPIPASST_INITNOTIFY, self, 1);
    // No client is served before the whole server has started; the
    // assistant's stop ends the wait (its cancel then ends the accept).
    WaitForServerStart(m_stopEvent.get());
    AcceptLoop(*device);
    return false;
}

void CCommTcpipListenThread::AcceptLoop(CDeviceTcpip& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTcpipListenThread::AcceptLoop");
    CAcceptPause pause("the client port " + std::to_string(m_nPort));
    kvn::DescriptorReserve reserve(m_nDescriptorReserve);
    for (;;) {
        std::string peer;
        std::unique_ptr<CDeviceTcpip> connection = device.Accept(&peer);
        if (!connection && pause.RideOut(device))
            continue;
        if (!connection) {
            if (device.m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
                KVN_LOG(LOG_TRACE, "TcpipAccept returned. Blocking cancelled. Exiting thread");
            else
                KVN_LOG(LOG_TRACE, "TcpipAccept failed. Exiting thread. nLastError: %d", device.m_nLastError.load());
            return;
        }
        if (IsServerStopping()) {
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from TCP/IP client at %s",
                    peer.c_str());
            connection->Close();
            return;
        }
        pause.Accepted();
        if (CloseForDescriptorReserve(reserve, *connection, connection->GetSocket().Fd(), "Client"))
            continue;
        const std::string source = ClientSourceOf(*connection);
        if (m_pMgr && m_pMgr->RefuseAtAccept(source)) {
            connection->Close();
            continue;
        }
        connection->SetConfigKeepAlive(true);
        // Screen updates go out as they are written, not held back until
        // the client has acknowledged the previous one.
        if (const int err = connection->GetSocket().SetNoDelay(true); err != 0)
            KVN_LOG(LOG_ERROR, "TCP_NODELAY not set for the client at %s. errno: %d", peer.c_str(), err);
        KVN_LOG(LOG_TRACE, "TcpipAccept succeeded.  Client connection in progress from %s", peer.c_str());
        if (!PostAccepted(ACP_TCPIPASST_STARTCOMMHANDLER, std::move(connection)) && m_pMgr)
            m_pMgr->ArrivalDropped(source);
    }
}

int CCommTcpipListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommTcpipListenThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CCommTcpipListenThread.", GetThreadId());
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_TCPIPASST_SHUTNOTIFY, reinterpret_cast<uintptr_t>(this), 1);
    return CKvnThread::ExitInstance();
}

// ---------------------------------------------------------------------------
// Local pipe

CCommIpcListenThread::CCommIpcListenThread()
{
    setAutoDelete(true);
}

bool CCommIpcListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommIpcListenThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CCommIpcListenThread.", GetThreadId());
    CDeviceIpc* device = m_pDevice;
    m_pDevice = nullptr; // the assistant's: closed and deleted there
    if (!device) {
        KVN_LOG(LOG_ERROR, "No CDeviceIpc device exists for IPC listening thread");
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_IPCASST_INITNOTIFY, KV_IPCLISTEN_THREAD, 0);
        return false;
    }
    // Root, the server's own account and the members of the base folder's
    // group may connect (the operators an installation adds to it).
    if (const std::optional<uint32_t> group = CKvnOs::GetBaseDirectoryGroup())
        device->AllowGroup(*group);
    if (!device->SetConfig(DEVICE_MODE_SERVER, KV_IPC_PIPE_NAME) || !device->Open()) {
        KVN_LOG(LOG_ERROR, "IPC listening device open failed. nLastError: %d", device->m_nLastError.load());
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_IPCASST_INITNOTIFY, KV_IPCLISTEN_THREAD, 0);
        return false;
    }
    KVN_LOG(LOG_STATE, "Client IPC listening thread at %p is listening on %s", static_cast<void*>(this),
            CDeviceIpc::PipePath(KV_IPC_PIPE_NAME).c_str());
    NoteServedEndpoint(CDeviceIpc::PipePath(KV_IPC_PIPE_NAME) + " (clients)");
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_IPCASST_INITNOTIFY, KV_IPCLISTEN_THREAD, 1);
    WaitForServerStart(m_stopEvent.get());
    AcceptLoop(*device);
    return false;
}

void CCommIpcListenThread::AcceptLoop(CDeviceIpc& device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommIpcListenThread::AcceptLoop");
    CAcceptPause pause("the client pipe");
    // The whole reserve, as the collector and the peer ports keep it: a
    // flood of the pipe leaves the client and telnet ports their half.
    kvn::DescriptorReserve reserve(m_nDescriptorReserve);
    for (;;) {
        std::unique_ptr<CDeviceIpc> connection = device.Accept();
        if (!connection && pause.RideOut(device))
            continue;
        if (!connection) {
            if (device.m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
                KVN_LOG(LOG_TRACE, "IpcAccept returned. Blocking cancelled. Exiting thread");
            else
                KVN_LOG(LOG_ERROR, "IpcAccept failed. Exiting thread. nLastError: %d", device.m_nLastError.load());
            return;
        }
        if (IsServerStopping()) {
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from local client");
            connection->Close();
            return;
        }
        pause.Accepted();
        if (CloseForDescriptorReserve(reserve, *connection, connection->GetFd(), "Local"))
            continue;
        // Closed at once, on this thread, when the manager's thread cannot
        // keep up: nothing piles up in its queue.
        const std::string source = ClientSourceOf(*connection);
        if (m_pMgr && m_pMgr->RefuseAtAccept(source)) {
            connection->Close();
            continue;
        }
        KVN_LOG(LOG_TRACE, "IpcAccept succeeded. Client connection in progress");
        if (!PostAccepted(ACP_IPCASST_STARTCOMMHANDLER, std::move(connection)) && m_pMgr)
            m_pMgr->ArrivalDropped(source);
    }
}

int CCommIpcListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CCommIpcListenThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CCommIpcListenThread.", GetThreadId());
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_IPCASST_SHUTNOTIFY, KV_IPCLISTEN_THREAD, 1);
    return CKvnThread::ExitInstance();
}
