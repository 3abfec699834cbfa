/*
 * Accepts connections on one thread and reads them on another. The listen loop passes each
 * accepted socket through a mutex-guarded pending list and signals a wakeup descriptor, which
 * brings the reader out of poll to move the socket into its own list. That list belongs to the
 * reader loop alone and so needs no lock. A stop flag under the same mutex, followed by the
 * wakeup, ends the reader; cancelling the blocking accept ends the listener. The listener keeps
 * plain pointers to the reader and the sink, so both must outlive its thread.
 */
#include "host/mc_listen.h"

#include "device/accept_pause.h"
#include "host/mc_message.h"
#include "log/trace.h"
#include "platform/tcp_socket.h"

#include <cerrno>
#include <poll.h>

std::atomic<int> s_nMcPort{kvn::kMcDefaultPort};

CMcConnections::CMcConnections(CMcSink* sink) : m_pSink(sink) {}

CMcConnections::~CMcConnections()
{
    StopWork();
}

bool CMcConnections::Start()
{
    // Assigning to a thread object that is still joinable would terminate the process, so a second
    // Start is refused. Without a valid wakeup nothing could bring the loop out of its endless
    // poll.
    if (m_thread.joinable() || !m_wakeup.valid())
        return false;
    m_thread = std::thread([this] {
        KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::InitInstance");
        KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CMcFromHostThread.",
                static_cast<int>(kvn::CurrentThreadId()));
        Run();
        KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CMcFromHostThread.",
                static_cast<int>(kvn::CurrentThreadId()));
    });
    return true;
}

// m_thread stays empty here, so StopWork called from another thread ends this loop but does not
// wait for it.
void CMcConnections::RunHere()
{
    if (m_wakeup.valid())
        Run();
}

void CMcConnections::StopWork()
{
    {
        // Flag and list change under the lock OnConnectionReceived takes, so a connection is
        // either dropped by this clear or refused there. The flag is not reset afterwards: a loop
        // started later ends at its first check.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_bStop = true;
        m_pending.clear();
    }
    m_wakeup.signal();
    // A sink callback may call this on the reader thread, which cannot join itself; the loop then
    // ends when the callback returns and the flag is next checked.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void CMcConnections::OnConnectionReceived(std::unique_ptr<CDeviceTcpip> connection)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::OnConnectionReceived");
    if (!connection) {
        KVN_LOG(LOG_TRACE, "No socket handle was passed.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (m_bStop)
            return; // the reader has ended: the connection closes here
        m_pending.push_back(std::move(connection));
    }
    m_wakeup.signal();
}

void CMcConnections::TakePending()
{
    std::lock_guard<std::mutex> lock(m_pendingLock);
    // Cleared under the lock, before the list is taken. A sender pushes under this lock and
    // signals afterwards, so a push that comes later raises the wakeup again; clearing after the
    // unlock could erase that signal and leave the connection waiting.
    m_wakeup.clear();
    for (auto& c : m_pending) {
        m_connections.push_back(std::move(c));
        ++m_nSinceStartup;
    }
    m_pending.clear();
    m_nCurrent = static_cast<int>(m_connections.size());
}

// Needs the reader thread and a valid index. The connection leaves the list first, so the sink
// gets the count without it: with three open and three since startup, closing one reports 2 and 3.
void CMcConnections::CloseConnection(size_t index)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::CloseConnection");
    std::unique_ptr<CDeviceTcpip> connection = std::move(m_connections[index]);
    m_connections.erase(m_connections.begin() + static_cast<long>(index));
    m_nCurrent = static_cast<int>(m_connections.size());
    KVN_LOG(LOG_TRACE, "%d active Message Collector connections.", m_nCurrent.load());
    m_pSink->OnMcConnectionClosed(m_nCurrent, m_nSinceStartup);
    connection->GetSocket().Cancel(true);
    connection->Close();
}

void CMcConnections::Run()
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::Run");
    std::vector<pollfd> fds;
    // Each receive reuses this buffer, so the data a sink is given holds only until its call
    // returns.
    char buffer[kvn::kMcMaxReceive];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_pendingLock);
            if (m_bStop)
                break;
        }
        // Slot 0 is the wakeup and slot f is connection f - 1. The set is rebuilt each round
        // because connections come and go.
        fds.assign(1, pollfd{m_wakeup.fd(), POLLIN, 0});
        for (auto& c : m_connections)
            fds.push_back(pollfd{c->GetSocket().Fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            KVN_LOG(LOG_ERROR, "Poll of Message Collector connections failed, Error: %i.", errno);
            break;
        }
        // Connections first, in list order; closing one shifts the rest.
        size_t index = 0;
        // With A, B and C ready and A closing at f = 1, index stays 0 and B, now at 0, is read at
        // f = 2.
        for (size_t f = 1; f < fds.size(); ++f) {
            if ((fds[f].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                ++index;
                continue;
            }
            kvn::IoResult r = m_connections[index]->GetSocket().ReceiveWaiting(buffer, sizeof buffer);
            if (r.bytes > 0) {
                KVN_LOG(LOG_TRACE, "Received %i bytes", static_cast<int>(r.bytes));
                m_pSink->OnMcMessage(buffer, r.bytes, m_nCurrent, m_nSinceStartup);
                // A sender that connects per message has usually closed by
                // now: one more receive finds that without another poll.
                r = m_connections[index]->GetSocket().ReceiveWaiting(buffer, sizeof buffer);
                if (r.bytes > 0) {
                    KVN_LOG(LOG_TRACE, "Received %i bytes", static_cast<int>(r.bytes));
                    m_pSink->OnMcMessage(buffer, r.bytes, m_nCurrent, m_nSinceStartup);
                }
            }
            // r is the latest receive. 40 bytes and then 0 bytes without an error means the
            // message was delivered and the peer has ended, so the connection closes in the same
            // round.
            if (r.bytes > 0 || r.error == EAGAIN || r.error == EWOULDBLOCK || r.error == EINTR) {
                ++index;
            } else {
                if (r.error != 0)
                    KVN_LOG(LOG_TRACE, "OnClose called with nErrorCode = %d", r.error);
                CloseConnection(index);
            }
        }
        // New connections join only after the loop above, since they have no slot in fds.
        if (fds[0].revents != 0)
            TakePending();
    }
    // These closes are not reported to the sink.
    for (auto& c : m_connections) {
        c->GetSocket().Cancel(true);
        c->Close();
    }
    m_connections.clear();
    m_nCurrent = 0;
    m_nSinceStartup = 0;
}

CMcListen::CMcListen(CMcSink* sink, CMcConnections* reader) : m_pSink(sink), m_pReader(reader) {}

CMcListen::~CMcListen()
{
    ShutSystem();
}

bool CMcListen::Init(int configuredPort)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::Init");
    if (configuredPort != 0)
        m_nPort = configuredPort;
    s_nMcPort = m_nPort;
    if (m_thread.joinable())
        return false;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No Run will report in this case, so the sink is told here. m_reported stays unset, but
        // ShutSystem waits for it only when there is a thread.
        KVN_LOG(LOG_ERROR, "Failed to create the Message Collector listen thread.");
        m_pSink->OnMcListenReport(false);
        return false;
    }
    return true;
}

bool CMcListen::InitSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::InitSystem");
    auto server = std::make_unique<CDeviceTcpip>();
    if (!server->SetConfig(DEVICE_MODE_SERVER, m_nPort, nullptr) || !server->Init()) {
        KVN_LOG(LOG_TRACE, "Socket create failed, Error: %i.", server->m_nLastError.load());
        KVN_LOG(LOG_TRACE, "Failed to initialize the server socket.");
        return false;
    }
    if (!server->Open()) {
        KVN_LOG(LOG_TRACE, "Socket listen failed, Error: %i.", server->m_nLastError.load());
        KVN_LOG(LOG_TRACE, "Unable to listen for Message Collector connections.");
        return false;
    }
    // The member is filled only once the socket listens; after a failure it stays null, which
    // ShutSystem tests.
    m_pServerSocket = std::move(server);
    KVN_LOG(LOG_NOTICE, "KV17401\n\nMessage Collector TCP/IP Communications initialization successful.");
    return true;
}

void CMcListen::Run()
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListenThread::Run");
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Starting ** CMcListenThread.",
            static_cast<int>(kvn::CurrentThreadId()));
    const bool listening = InitSystem();
    m_bListening = listening;
    m_pSink->OnMcListenReport(listening);
    // Set after m_pServerSocket is settled and the report is made. The sink must not call
    // ShutSystem from that report, as it would wait here for itself.
    m_reported.set();
    CAcceptPause pause("the Message Collector port " + std::to_string(m_nPort));
    while (listening) {
        std::unique_ptr<CDeviceTcpip> connection = m_pServerSocket->Accept();
        if (connection) {
            pause.Accepted();
            m_pReader->OnConnectionReceived(std::move(connection));
            continue;
        }
        if (pause.RideOut(*m_pServerSocket))
            continue;
        // A cancel or a closed socket ends the loop; after other errors accept is tried again.
        if (m_pServerSocket->m_nLastError == KV_DEVICE_CANCEL_BLOCKING || !m_pServerSocket->IsOpen())
            break;
        KVN_LOG(LOG_TRACE, "Socket accept failed, Error: %i.", m_pServerSocket->m_nLastError.load());
    }
    m_bListening = false;
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CMcListenThread.",
            static_cast<int>(kvn::CurrentThreadId()));
}

bool CMcListen::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::ShutSystem");
    // The socket is made on the listen thread; cancel only after it exists
    // or the thread has given up, so a cancel cannot be missed.
    if (m_thread.joinable()) {
        m_reported.wait();
        if (m_pServerSocket)
            m_pServerSocket->CancelBlocking();
        m_thread.join();
    }
    // The thread has been joined by now, so no Accept is still using the socket. A second call
    // finds neither thread nor socket and does nothing.
    if (m_pServerSocket) {
        m_pServerSocket->Close();
        m_pServerSocket.reset();
    }
    return true;
}
