/*
 * Serves one port's connections before logon on a single thread: the poller reports descriptors,
 * timers and wake-ups, and the loop passes each to the connection it concerns. A connection's id
 * is also its poller token and, shifted left, the upper part of its timer tokens, so an event
 * finds its connection by number and not by pointer. Other threads reach the loop through tasks in
 * the mailbox, which run between the poller's other callbacks. A connection that ends moves from
 * m_connections to m_gone and is destroyed only once the poller's wait has returned.
 */
#include "svrcom/prelogon/prelogon_loop.h"

#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "log/log_context.h"
#include "log/trace.h"
#include "platform/tcp_socket.h"
#include "svrcom/client_source.h"
#include "svrcom/comm_listen_threads.h"

#include <utility>

namespace {

const char* PortWord(PreLogonPort kind)
{
    switch (kind) {
    case PreLogonPort::Ipc: return "Local";
    case PreLogonPort::Telnet: return "Telnet";
    default: return "Client";
    }
}

} // namespace

// m_pause and m_reserve are built from m_config, because the config parameter has been moved from
// by then; m_config must therefore stay declared ahead of them.
CPreLogonLoop::CPreLogonLoop(PreLogonLoopConfig config, std::unique_ptr<kvn::Poller> poller, IPreLogonDoors& doors)
    : m_config(std::move(config))
    , m_poller(std::move(poller))
    , m_doors(doors)
    , m_mailbox(std::make_shared<CPreLogonMailbox>())
    , m_pause(m_config.listenerName)
    , m_reserve(m_config.descriptorReserve)
{
    m_mailbox->Open(*this, *m_poller);
}

CPreLogonLoop::~CPreLogonLoop()
{
    // The client states share the mailbox and can outlive the loop. Closing it first means a late
    // post is dropped and not queued for a loop that is being taken down.
    m_mailbox->Close();
    CloseAll();
    StopListening();
}

bool CPreLogonLoop::Listen(std::unique_ptr<CDevice> listener)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoop::Listen");
    const int fd = listener ? PollFdOf(*listener) : -1;
    // The listener is kept only once it is watched. On failure m_listenerFd is left as it was, and
    // the device goes with the parameter.
    if (fd < 0 || m_poller->Add(fd, kvn::kPollReadable, kListenerToken) != 0) {
        KVN_LOG(LOG_ERROR, "Connections on %s cannot be watched", m_config.listenerName.c_str());
        return false;
    }
    m_listener = std::move(listener);
    m_listenerFd = fd;
    return true;
}

// May be called repeatedly: AcceptOne, the end of Run and the destructor all come here, and a
// negative m_listenerFd turns the later calls into nothing. The descriptor leaves the poller
// before the device is let go.
void CPreLogonLoop::StopListening()
{
    if (m_listenerFd < 0)
        return;
    m_poller->Remove(m_listenerFd);
    m_listenerFd = -1;
    // The listener itself is its assistant's to close.
    m_listener.reset();
}

void CPreLogonLoop::Run()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoop::Run");
    m_mailbox->SetLoopThread(std::this_thread::get_id());
    while (!m_stop.load()) {
        // The one-second bound makes the loop look at m_stop again even when no event or wake-up
        // comes.
        if (const int err = Turn(std::chrono::milliseconds(1000)); err != 0) {
            KVN_LOG(LOG_ERROR, "The connections of %s cannot be waited for (errno %d)", m_config.listenerName.c_str(),
                    err);
            break;
        }
    }
    CloseAll();
    StopListening();
    // The thread that ends here is the loop's no more.
    m_mailbox->SetLoopThread({});
}

int CPreLogonLoop::Turn(std::chrono::milliseconds bound)
{
    // Set on each turn too, so that a caller driving single turns without Run still counts as the
    // loop's thread.
    m_mailbox->SetLoopThread(std::this_thread::get_id());
    const int err = m_poller->Wait(*this, bound);
    Bury();
    return err;
}

void CPreLogonLoop::Stop()
{
    // The flag is set before the post, so a loop woken by the empty task already sees it. The task
    // has no other purpose.
    m_stop.store(true);
    m_mailbox->Post([](CPreLogonLoop&) {});
}

CPreLogonConnection* CPreLogonLoop::Find(uint64_t id)
{
    const auto it = m_connections.find(id);
    // A closed connection counts as absent although it may still be in the map, so events left
    // over for it in the same turn are ignored.
    return it == m_connections.end() || it->second->Closed() ? nullptr : it->second.get();
}

void CPreLogonLoop::Ready(uint64_t token, uint32_t events)
{
    if (token == kListenerToken) {
        AcceptOne();
        return;
    }
    if (CPreLogonConnection* connection = Find(token)) {
        kvn::LogConnectionScope scope(connection->Client().logConnection);
        connection->Ready(events);
    }
}

void CPreLogonLoop::TimerDue(uint64_t token)
{
    // The low three bits name the timer and the rest is the connection's id: for id 5 and
    // ReadTimer (2) the token is 5 * 8 + 2 = 42, and 42 >> 3 gives 5 while 42 & 7 gives 2.
    const uint64_t id = token >> CPreLogonConnection::kTimerBits;
    if (id == kPauseTimerToken) {
        // The pause after a shortage is over: accept again.
        if (m_listenerFd >= 0)
            m_poller->Modify(m_listenerFd, kvn::kPollReadable);
        return;
    }
    if (CPreLogonConnection* connection = Find(id)) {
        kvn::LogConnectionScope scope(connection->Client().logConnection);
        connection->TimerDue(static_cast<CPreLogonConnection::Timer>(
            token & ((uint64_t{1} << CPreLogonConnection::kTimerBits) - 1)));
    }
}

void CPreLogonLoop::Woken()
{
    // Take returns the tasks by value, so a task that posts another does not change the list being
    // walked.
    for (CPreLogonMailbox::Task& task : m_mailbox->Take())
        task(*this);
}

void CPreLogonLoop::AcceptOne()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoop::AcceptOne");
    // One accept a turn, without waiting: a listener reported readable may
    // hold nothing by now (the connection went before it was taken), and
    // the loop then goes back to its other connections.
    std::unique_ptr<CDevice> device;
    std::string peer;
    bool nothingWaiting = false;
    if (auto* tcp = dynamic_cast<CDeviceTcpip*>(m_listener.get()))
        device = tcp->AcceptWaiting(&peer, &nothingWaiting);
    else if (auto* pipe = dynamic_cast<CDeviceIpc*>(m_listener.get()))
        device = pipe->AcceptWaiting(&nothingWaiting);
    // Tested before the null device, since an empty queue also yields no device and must not be
    // taken for a failed accept.
    if (nothingWaiting)
        return;
    if (!device) {
        // A failure that is not treated as a shortage ends listening for good; connections already
        // admitted go on being served.
        if (m_pause.NoteShortage(*m_listener)) {
            m_poller->Modify(m_listenerFd, 0);
            m_poller->AddTimer(m_poller->GetClock().now() + std::chrono::milliseconds(CAcceptPause::kPauseMs),
                               kPauseTimerToken);
            return;
        }
        if (m_listener->m_nLastError == KV_DEVICE_CANCEL_BLOCKING)
            KVN_LOG(LOG_TRACE, "Accept on %s cancelled. No more connections are accepted",
                    m_config.listenerName.c_str());
        else
            KVN_LOG(LOG_ERROR, "Accept on %s failed. No more connections are accepted. nLastError: %d",
                    m_config.listenerName.c_str(), m_listener->m_nLastError.load());
        StopListening();
        return;
    }
    if (m_doors.ServerStopping()) {
        if (m_config.kind == PreLogonPort::Ipc)
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from local client");
        else
            KVN_LOG(LOG_ERROR, "Server shutdown in progress. Unable to service connection from TCP/IP client at %s",
                    peer.c_str());
        device->Close();
        // As a listen thread ends there: the stop closes what is left.
        StopListening();
        // Ends the whole loop, not just the accepting: Run leaves after this turn and closes the
        // connections still waiting for logon.
        Stop();
        return;
    }
    m_pause.Accepted();
    if (CloseForDescriptorReserve(m_reserve, *device, PollFdOf(*device), PortWord(m_config.kind)))
        return;
    const std::string source = ClientSourceOf(*device);
    // Asked before Arrived, so a refused source never takes a place among the connections waiting
    // for logon.
    if (m_doors.RefuseAtAccept(source)) {
        device->Close();
        return;
    }
    if (auto* tcp = dynamic_cast<CDeviceTcpip*>(device.get()); tcp && m_config.kind == PreLogonPort::Telnet) {
        // Screen output goes out as it is written, not held back until the
        // terminal has acknowledged the previous write.
        if (const int err = tcp->GetSocket().SetNoDelay(true); err != 0)
            KVN_LOG(LOG_ERROR, "TCP_NODELAY not set for the terminal at %s. errno: %d", peer.c_str(), err);
        KVN_LOG(LOG_TRACE, "TelnetAccept succeeded.  Client connection in progress from %s", peer.c_str());
    } else if (tcp) {
        tcp->SetConfigKeepAlive(true);
        if (const int err = tcp->GetSocket().SetNoDelay(true); err != 0)
            KVN_LOG(LOG_ERROR, "TCP_NODELAY not set for the client at %s. errno: %d", peer.c_str(), err);
        KVN_LOG(LOG_TRACE, "TcpipAccept succeeded.  Client connection in progress from %s", peer.c_str());
    } else {
        KVN_LOG(LOG_TRACE, "IpcAccept succeeded. Client connection in progress");
    }
    Arrived(std::move(device));
}

void CPreLogonLoop::Arrived(std::unique_ptr<CDevice> device)
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoop::Arrived");
    // The place is obtained before anything is built for the connection, and moves into it below,
    // so it is held as long as the connection holds it.
    std::unique_ptr<CLogonWaitGate::Place> place = m_doors.Admit(*device);
    if (!place)
        return; // closed and told by the gate
    // Ids are counted up and not reused, so a task posted for a connection that has gone cannot
    // reach a newer one.
    const uint64_t id = ++m_lastId;
    auto client = std::make_shared<CPreLogonClientState>(m_mailbox, id);
    client->kind = m_config.kind;
    client->sourceKey = ClientSourceOf(*device);
    client->logSource = SourceForLog(client->sourceKey);
    if (auto* tcp = dynamic_cast<CDeviceTcpip*>(device.get())) {
        client->clientType = m_config.kind == PreLogonPort::Telnet ? KV_CLIENT_TYPE_TELNET : KV_CLIENT_TYPE_TCPIP;
        // A terminal sends no connect request: it is a client of the
        // telnet front end's version, its connection accepted, from the
        // start.
        if (m_config.kind == PreLogonPort::Telnet) {
            client->version = kPreLogonTelnetAcpVersion;
            client->connectAccepted = true;
        }
        client->ipv4 = tcp->GetConnectedIpAddress();
        tcp->GetConnectedIpAddress(&client->ipv4Text);
        client->location = client->ipv4Text;
    } else {
        client->clientType = KV_CLIENT_TYPE_LOCAL;
        client->location = "Local";
    }
    client->logConnection = std::make_shared<kvn::LogConnection>(client->logSource);
    kvn::LogConnectionScope scope(client->logConnection);
    // The device is moved away here; whatever the client state needs from it has to be read above
    // this line.
    auto connection = std::make_unique<CPreLogonConnection>(*this, id, std::move(device), std::move(place), client);
    CPreLogonConnection& added = *connection;
    // Entered in the map before Start, because Find and Gone know only what the map holds. The
    // move transfers the pointer alone, so the reference added stays valid.
    m_connections.emplace(id, std::move(connection));
    m_count.store(m_connections.size());
    if (!added.Start(m_config.compressionProposed, m_config.logonTimeoutSeconds))
        added.Close();
}

// Takes the connection out of reach of Find but keeps the object alive, since one of its own
// methods may still be running. An id no longer in the map is ignored, so a second call does no
// harm.
void CPreLogonLoop::Gone(uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    m_gone.push_back(std::move(it->second));
    m_connections.erase(it);
    m_count.store(m_connections.size());
}

void CPreLogonLoop::Bury()
{
    // Runs the connections' destructors, so it must not be called from within a connection's
    // method; Turn calls it after the wait, CloseAll after its last Close.
    m_gone.clear();
}

void CPreLogonLoop::CloseAll()
{
    KVN_TRACE(TRACE_MASK_SVRCOMM, "CPreLogonLoop::CloseAll");
    // Takes the first entry afresh each round, as closing may change the map and would invalidate
    // an iterator. Gone removes the entry in any case, so the loop always comes to an end.
    while (!m_connections.empty()) {
        CPreLogonConnection& connection = *m_connections.begin()->second;
        kvn::LogConnectionScope scope(connection.Client().logConnection);
        connection.Close(true);
        Gone(connection.Id()); // a connection closed earlier in the turn waits here too
    }
    Bury();
}
