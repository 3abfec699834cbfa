/*
 * Accepts connections on the peer ports and the alert pipes and passes each one on to the
 * application manager's thread. Both thread classes run their whole accept loop inside
 * InitInstance, which returns false on every path. A connection travels as a raw pointer in a
 * posted message, and ownership goes with it only if the post succeeds. Each thread reports its
 * start and its end to the manager with the same listener bit.
 */
#include "app/app_listen_threads.h"

#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "basui/served_endpoints.h"
#include "basui/server_state.h"
#include "device/accept_pause.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "peer/peer_handler_info.h"
#include "peer/peer_record.h"
#include "platform/descriptor_limit.h"
#include "platform/tcp_socket.h"
#include "server/acp_contracts.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

KVN_IMPLEMENT_THREAD_CLASS(CPeerListenThread)
KVN_IMPLEMENT_THREAD_CLASS(CAppPipeListenThread)

// ---------------------------------------------------------------------------
// Peer ports

CPeerListenThread::CPeerListenThread()
{
    setAutoDelete(true);
}

uint32_t CPeerListenThread::Bit() const
{
    // One class serves both kinds of peer port. The start and end notices both take their bit from
    // here, so m_bNonZo must not change while the thread runs.
    return m_bNonZo ? APP_NONZO_LISTENER_BIT : APP_PEER_LISTENER_BIT;
}

bool CPeerListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerListenThread::InitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** %s.", static_cast<int>(GetThreadId()),
            m_bNonZo ? "CPeerNonZoListenThread" : "CPeerListenThread");
    CDeviceTcpip* device = m_pDevice;
    // The port is open (or has failed) before the start is answered, so
    // that the server names it among what it serves once it has started.
    const bool open = device && device->Open();
    const int port = open ? device->GetLocalPort() : 0;
    if (open)
        NoteServedEndpoint(std::to_string(port) + (m_bNonZo ? " (foreign peers)" : " (peers)"));
    ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_INITNOTIFY, Bit(), 1);
    // The failures are handled only after the start notice has been posted, so the manager gets
    // its answer even when there is no device or the port did not open. The notice therefore does
    // not prove that the port is listening.
    if (!device) {
        KVN_LOG(LOG_ERROR, m_bNonZo ? "No CDeviceTcpip object exists for the Peer Non ZO Listen thread"
                                    : "No CDeviceTcpip object exists for the Peer Listen thread");
        return false;
    }
    if (!open) {
        KVN_LOG(LOG_ERROR, "Creation of listen device failed");
        return false;
    }
    // Publishes the port actually bound, as the device reports it. The pointer is optional, and
    // ExitInstance sets the value back to 0.
    if (m_pPort)
        m_pPort->store(port);
    if (m_bNonZo) {
        KVN_LOG(LOG_TRACE, "TcpipOpen successful for Peer Non ZO listen device: %p", static_cast<void*>(device));
        KVN_LOG(LOG_PRIORITY, "Listening for non ZO Peers on port %i", port);
    } else {
        KVN_LOG(LOG_TRACE, "TcpipOpen successful for Peer listen device: %p", static_cast<void*>(device));
        KVN_LOG(LOG_PRIORITY, "Listening for ZO Peers on port %i", port);
    }
    CAcceptPause pause((m_bNonZo ? "the non ZO peer port " : "the peer port ") + std::to_string(port));
    kvn::DescriptorReserve reserve(m_nDescriptorReserve);
    for (;;) {
        std::string peer;
        std::unique_ptr<CDeviceTcpip> connection = device->Accept(&peer);
        // An accept that yields nothing does not have to end the listener: while RideOut returns
        // true the loop tries again. Otherwise the loop is left, and m_nLastError tells a
        // cancelled wait from a failure.
        if (!connection && pause.RideOut(*device))
            continue;
        if (!connection)
            break;
        pause.Accepted();
        // Checked with the descriptor of the connection just accepted. Only this connection is
        // given up; the listener goes on.
        if (reserve.Short(connection->GetSocket().Fd())) {
            // The last descriptors are the rest of the server's.
            connection->Close();
            KVN_LOG_STRANGER(peer, LOG_WARNING, "Peer connection from %s closed at once: fewer than %d descriptors are free",
                             peer.c_str(), m_nDescriptorReserve);
            continue;
        }
        // A stopping server turns connections away but does not leave the loop here. The thread
        // ends only when Accept gives up, for instance when its blocking call is cancelled.
        if (IsServerStopping()) {
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from peer");
            connection->Close();
            continue;
        }
        if (m_bNonZo) {
            CAppMgr* mgr = CAppMgr::GetAppMgr();
            // Every non ZO link carries the same fixed link id, so finding a handler under it
            // means the single place is taken. The caller is sent the busy text before the close.
            // Without a manager object the test is skipped and the request is posted as usual.
            if (mgr && mgr->FindPeerHandler(std::string(kvn::peer::kNonZoLinkId))) {
                connection->Write(kvn::peer::kBusyText.data(), kvn::peer::kBusyText.size());
                connection->Close();
                KVN_LOG(LOG_TRACE, "Request for 2nd NONZO Server denied");
                continue;
            }
        }
        KVN_LOG(LOG_TRACE, "TcpipAccept succeeded.  Peer connection in progress");
        auto* request = new CPeerHandlerInfo();
        request->m_nKind = PEER_INFO_LISTENER;
        request->m_strOwner = kPeerOwnerAppMgr;
        request->m_strHostName = peer;
        // The unique_ptr lets go here, so from this line until the post succeeds the raw pointer
        // must be freed by hand.
        request->m_pDevice = connection.release();
        // Only a non ZO request gets its link id here; for other peers the listener passes on just
        // the host name and the device.
        if (m_bNonZo) {
            request->m_strLinkId = std::string(kvn::peer::kNonZoLinkId);
            request->m_bNonZoPeer = true;
        }
        // The manager owns the request from here; a post that fails frees it.
        if (!::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_PEEROPENINCOMING>(request, 1u))) {
            // The device is closed and deleted through the request, so the request itself has to
            // go last.
            request->m_pDevice->Close();
            delete request->m_pDevice;
            delete request;
        }
    }
    if (device->m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
        KVN_LOG(LOG_TRACE, "TcpipAccept returned. Blocking Cancelled. Exiting thread.");
    else
        KVN_LOG(LOG_TRACE, "TcpipAccept failed. Exiting thread.");
    return false;
}

int CPeerListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CPeerListenThread::ExitInstance");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** %s.", static_cast<int>(GetThreadId()),
            m_bNonZo ? "CPeerNonZoListenThread" : "CPeerListenThread");
    // Reset before the end notice is posted, so that whoever acts on the notice no longer reads
    // the old port.
    if (m_pPort)
        m_pPort->store(0);
    ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTNOTIFY, Bit(), 1);
    return CKvnThread::ExitInstance();
}

// ---------------------------------------------------------------------------
// Alert pipes

CAppPipeListenThread::CAppPipeListenThread()
{
    setAutoDelete(true);
}

bool CAppPipeListenThread::InitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppPipeListenThread::InitInstance");
    // The bit given to this thread selects the pipe name, the log texts and the message posted.
    // Any bit other than the A2 one is treated as the emitter.
    const bool a2 = m_nBit == APP_A2_LISTENER_BIT;
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** %s.", static_cast<int>(GetThreadId()),
            a2 ? "CA2ListenThread" : "CAEListenThread");
    ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_INITNOTIFY, m_nBit, 1);
    // Unlike the peer listener, this thread has already answered its start before it looks at the
    // device or opens the pipe. A pipe that fails to open shows only in the log and in the end
    // notice.
    CDeviceIpc* device = m_pDevice;
    if (!device) {
        KVN_LOG(LOG_ERROR, a2 ? "No CDeviceIpc object exists for the A2 listen thread"
                              : "No CDeviceIpc object exists for the AE listen thread");
        return false;
    }
    // Only this server's own account and root may use these pipes.
    device->SetAllowedUsers({});
    // The records have no terminator, so their boundaries must come from the pipe itself. User
    // list and mode are both set before the pipe is opened.
    device->SetRecordMode(true);
    // Open is tried only when the configuration was accepted; either failure ends the thread with
    // the same log line.
    if (!device->SetConfig(DEVICE_MODE_SERVER, a2 ? kA2PipeName : kAePipeName) || !device->Open()) {
        KVN_LOG(LOG_ERROR, "Creation of listen device failed");
        return false;
    }
    KVN_LOG(LOG_TRACE, a2 ? "IpcOpen successful for A2 listen device: %p" : "IpcOpen successful for AE listen device: %p",
            static_cast<void*>(device));
    CAcceptPause pause(a2 ? "the alert adapter pipe" : "the alert emitter pipe");
    for (;;) {
        std::unique_ptr<CDeviceIpc> connection = device->Accept();
        if (!connection && pause.RideOut(*device))
            continue;
        if (!connection)
            break;
        pause.Accepted();
        if (IsServerStopping()) {
            KVN_LOG(LOG_ERROR, a2 ? "Server shutdown in progress. Unable to service connection from alert adapter"
                                  : "Server shutdown in progress. Unable to service connection from alert emitter");
            connection->Close();
            continue;
        }
        KVN_LOG(LOG_TRACE, a2 ? "IpcAccept succeeded.  Alert Adapter connection in progress"
                              : "IpcAccept succeeded.  Alert Emitter connection in progress");
        // The message carries a bare pointer, so the connection leaves its unique_ptr first. If
        // the post fails nobody else has it, and it is closed and deleted below. One-emitter and
        // one-adapter-per-session rules are not applied here: every connection is passed on unless
        // the server is stopping.
        CDeviceIpc* raw = connection.release();
        const bool posted = a2 ? ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_STARTA2HANDLER>(raw, 1u))
                               : ::PostAcpMessage(AcpPack<CAppMgrThread, ACP_APPMGR_STARTAEHANDLER>(raw, 1u));
        if (!posted) {
            raw->Close();
            delete raw;
        }
    }
    if (device->m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
        KVN_LOG(LOG_TRACE, "IpcAccept returned. Blocking Cancelled. Exiting thread.");
    else
        KVN_LOG(LOG_TRACE, "IpcAccept failed. Exiting thread.");
    return false;
}

int CAppPipeListenThread::ExitInstance()
{
    KVN_TRACE(TRACE_MASK_APP, "CAppPipeListenThread::ExitInstance");
    // The name is worked out again from m_nBit because the flag in InitInstance was local. The
    // notice below repeats the bit of the start notice, which lets the manager pair the two.
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** %s.", static_cast<int>(GetThreadId()),
            m_nBit == APP_A2_LISTENER_BIT ? "CA2ListenThread" : "CAEListenThread");
    ::PostAcpMessage(KVDEST_APPMGR, ACP_APPMGR_SHUTNOTIFY, m_nBit, 1);
    return CKvnThread::ExitInstance();
}
