/*
 * Accepts Message Collector connections on one thread and reads them on another, handing each
 * received block to a CMcSink. The accept loop offers a connection to the reader, which queues it
 * under m_pendingLock and is woken through a descriptor that its poll watches beside the sockets.
 * The reader then moves the queue into a list that its own thread works on, closing the connection
 * silent longest where a bound is reached. At a stop the accept loop ends without closing the
 * listening socket; the reader takes that socket over and reads what its queue still holds, within
 * a time limit. Listener and reader may stop in either order, because the lock decides which call
 * drains the queue.
 */
#include "host/collector/mc_listen.h"

#include "basui/served_endpoints.h"
#include "device/accept_pause.h"
#include "host/collector/mc_message.h"
#include "log/log_context.h"
#include "log/log_line_limiter.h"
#include "log/trace.h"
#include "platform/descriptor_limit.h"
#include "platform/tcp_socket.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <poll.h>

std::atomic<int> s_nMcPort{kvn::kMcDefaultPort};

namespace {

// Closes to make room within this long of the last one belong to one
// episode, which the log tells once.
constexpr std::chrono::seconds kEpisodeGap{60};
// Receives of a connection closed to make room, before it closes.
constexpr int kDrainReceives = 64;

} // namespace

// With sendersLimited set and no prefixes listed nobody is allowed, since any_of over an empty
// list is false; with it unset the list is not looked at.
bool McLimits::Allows(uint32_t address) const
{
    return !sendersLimited || std::any_of(allowedSenders.begin(), allowedSenders.end(),
                                          [&](const kvn::AddressPrefix& p) { return kvn::PrefixHolds(p, address); });
}

// The sink is called without a null check, so it must be valid and outlive the reader.
CMcConnections::CMcConnections(CMcSink* sink, const kvn::Clock* clock)
    : m_pSink(sink), m_clock(clock ? *clock : kvn::DefaultClock())
{
}

CMcConnections::~CMcConnections()
{
    // The loop uses this object's members, so it has to be joined before they are destroyed.
    StopWork();
}

bool CMcConnections::Start()
{
    // Without a valid wakeup nothing could interrupt the loop's unlimited poll, neither a new
    // connection nor a stop, so no thread is started.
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

// Runs the loop on the caller's thread and returns after a stop or a failed poll. Nothing is
// joined for it: StopWork called from another thread signals it and returns without waiting for
// its end.
void CMcConnections::RunHere()
{
    if (m_wakeup.valid())
        Run();
}

void CMcConnections::StopWork()
{
    bool drainHere = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        // Set under the lock that Run holds when it raises m_bRunning: either this call sees a
        // running loop and leaves the work to it, or Run sees the stop and returns at once.
        m_bStop = true;
        m_taken.notify_all();
        // A running loop reads these before it closes them.
        if (!m_bRunning) {
            m_pending.clear();
            drainHere = m_pStopListener != nullptr;
        }
    }
    // No loop runs (nor will): the listener's queue is read here.
    if (drainHere)
        DrainListener(m_clock.now() + kStopReadLimit);
    // Signalled after m_bStop is set, so the loop that wakes from poll finds the flag. The join
    // below is skipped on the reader's own thread, which cannot wait for itself.
    m_wakeup.signal();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

// Takes ownership in every case: a connection that is not queued is closed here, and the result
// tells the caller why. It can block the accepting thread for up to kPendingWait.
McAdmission CMcConnections::OnConnectionReceived(std::unique_ptr<CDeviceTcpip> connection)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::OnConnectionReceived");
    if (!connection) {
        KVN_LOG(LOG_TRACE, "No socket handle was passed.");
        return McAdmission::Stopping;
    }
    McAdmission admission = McAdmission::Taken;
    {
        std::unique_lock<std::mutex> lock(m_pendingLock);
        const uint32_t address = connection->GetConnectedIpAddress();
        // Counts the queued connections, not those the reader has already taken. The total is
        // tested first, so it is the reason given when both bounds are reached. With perAddress 2
        // and two queued from one address, a third from there gives PendingFromAddress.
        const auto bound = [&] {
            if (static_cast<int>(m_pending.size()) >= kPendingBound)
                return McAdmission::PendingInAll;
            if (std::count_if(m_pending.begin(), m_pending.end(), [&](const auto& p) {
                    return p->GetConnectedIpAddress() == address;
                }) >= m_limits.perAddress)
                return McAdmission::PendingFromAddress;
            return McAdmission::Taken;
        };
        // A reader that is only behind takes them soon: nothing is closed
        // for it. One that took none since its last wait ran out has
        // stalled, and is not waited for again until it takes.
        if (bound() != McAdmission::Taken && m_nTakes != m_nStalledAt &&
            !m_taken.wait_for(lock, kPendingWait, [&] {
                // When none of these comes true in time, the take count is remembered. If it stood
                // at 7, later connections over the bound are refused without a wait while it stays
                // 7; once the reader has taken again and it is 8, waiting resumes.
                return m_bStop || m_bListenerStopping || bound() == McAdmission::Taken;
            }))
            m_nStalledAt = m_nTakes;
        // Judged afresh after the wait. While the listener stops, admission keeps its initial
        // Taken, so a connection over the bounds is still queued for the reader rather than
        // closed.
        if (m_bStop)
            admission = McAdmission::Stopping; // the reader has ended
        else if (!m_bListenerStopping)
            admission = bound();
        if (admission == McAdmission::Taken)
            m_pending.push_back(std::move(connection));
    }
    if (admission != McAdmission::Taken) {
        // Still owned here, as only an admitted connection was moved. It is closed outside the
        // lock, so the reader is not held up by it.
        connection->Close();
        return admission;
    }
    // Comes after the push, so a wake finds the connection queued. If the reader took it in
    // between, the extra wake meets an empty queue and does nothing.
    m_wakeup.signal();
    return admission;
}

// Takes over the listening socket. Whichever of this call and StopWork comes second sees what the
// first left under the lock, and DrainListener swaps the socket out, so it is drained once even if
// two calls try.
void CMcConnections::DrainAtStop(std::unique_ptr<CDeviceTcpip> listener)
{
    bool drainHere = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pStopListener = std::move(listener);
        // A loop that runs drains it at its end; after the loop's end (or
        // with none) nobody else will.
        drainHere = m_bStop && !m_bRunning;
    }
    if (drainHere)
        DrainListener(m_clock.now() + kStopReadLimit);
}

// The accepting thread may be waiting for room in OnConnectionReceived; the notification ends that
// wait at once, so a stop need not sit through it.
void CMcConnections::SetListenerStopping(bool stopping)
{
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_bListenerStopping = stopping;
    }
    m_taken.notify_all();
}

void CMcConnections::HoldTakes(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_bHoldTakes = hold;
    }
    // TakePending clears the wakeup even while takes are held. Without this signal, connections
    // queued meanwhile would stay there after the release until something else woke the loop.
    m_wakeup.signal();
}

int CMcConnections::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return static_cast<int>(m_pending.size());
}

void CMcConnections::TakePending()
{
    std::vector<std::unique_ptr<CDeviceTcpip>> arrived;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        // Cleared under the lock and before the swap: a connection queued later signals again,
        // whereas a clear after the lock was released could wipe out that signal and leave the
        // connection waiting.
        m_wakeup.clear();
        if (!m_bHoldTakes && !m_pending.empty()) {
            arrived.swap(m_pending);
            // Counts only takes that emptied a filled queue; OnConnectionReceived compares it to
            // tell a slow reader from a stalled one.
            ++m_nTakes;
        }
    }
    if (!arrived.empty())
        m_taken.notify_all();
    for (auto& device : arrived) {
        Connection c;
        c.address = device->GetConnectedIpAddress();
        device->GetConnectedIpAddress(&c.addressText);
        c.log = std::make_shared<kvn::LogConnection>(c.addressText);
        c.device = std::move(device);
        // A running number, not a time: a lower heard means silent for longer, and two connections
        // never share one.
        c.arrived = c.heard = ++m_nOrder;
        // Called before the newcomer joins the list, so it cannot be chosen for closing itself and
        // the bounds hold once it is added.
        MakeRoomFor(c.address);
        m_connections.push_back(std::move(c));
        ++m_nSinceStartup;
    }
    m_nCurrent = static_cast<int>(m_connections.size());
}

// Gives the index of the picked connection with the lowest heard, or the list's size when none is
// picked. With heard values 9, 4 and 6, all picked, the result is 1.
template <class Pick>
size_t CMcConnections::SilentLongest(Pick pick) const
{
    size_t found = m_connections.size();
    for (size_t i = 0; i < m_connections.size(); ++i)
        if (pick(m_connections[i]) &&
            (found == m_connections.size() || m_connections[i].heard < m_connections[found].heard))
            found = i;
    return found;
}

// Closes at most one connection to make room, besides those Serve finds ended. It can shorten
// m_connections, so no index or reference into the list may be kept across the call; TakePending
// calls it when Serve's own loop is over.
void CMcConnections::MakeRoomFor(uint32_t address)
{
    const auto fromAddress = [&] {
        return std::count_if(m_connections.begin(), m_connections.end(),
                             [&](const Connection& c) { return c.address == address; });
    };
    const auto full = [&](long from) {
        return from >= m_limits.perAddress || static_cast<int>(m_connections.size()) >= m_limits.total;
    };
    if (!full(fromAddress()))
        return;
    // Connections whose senders have gone, or whose lines wait, are served
    // first: only then is one closed, and no line it sent is lost.
    Serve(0);
    // Counted again because Serve may have closed some. A wakeup that Serve saw stays set, so the
    // main loop's next poll still returns for it.
    const long from = fromAddress();
    if (!full(from))
        return;
    size_t index = m_connections.size();
    std::string bound;
    // The address's own bound goes first: a sender at its limit loses one of its own connections,
    // never another sender's.
    if (from >= m_limits.perAddress) {
        bound = std::to_string(m_limits.perAddress) + " from the address";
        index = SilentLongest([&](const Connection& c) { return c.address == address; });
    } else {
        // Of the addresses holding the most, the connection silent longest:
        // neither the newcomer's address nor the order of arrival decides.
        std::map<uint32_t, long> holdings;
        // If A holds three connections and B two, the running counts reach a most of 3 and one of
        // A's is closed. If both hold two, the connections of both are candidates.
        long most = 0;
        for (const Connection& c : m_connections)
            most = std::max(most, ++holdings[c.address]);
        index = SilentLongest([&](const Connection& c) { return holdings[c.address] == most; });
        bound = std::to_string(m_limits.total) + " in all";
    }
    // Nothing was picked, for example with a perAddress of 0 and no connection from the address
    // yet; the newcomer is then added all the same.
    if (index == m_connections.size())
        return;
    // Noted first, because Receive may erase the entry. When Receive returns true the connection
    // is already gone and the index names its successor, so CloseConnection must not follow.
    NoteClosedForRoom(m_connections[index], bound);
    // What it has sent so far still counts (a sender that never stops
    // sending is cut off after some receives).
    if (!Receive(index, kDrainReceives))
        CloseConnection(index);
}

void CMcConnections::NoteClosedForRoom(const Connection& closed, const std::string& bound)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcConnections::MakeRoom");
    ++m_nClosedForRoom;
    const kvn::TimePoint now = m_clock.now();
    // The gap runs from the latest close, logged or not. Closes at 0, 40 and 80 seconds give one
    // line, at 0; the next at 140 is 60 seconds after the last and is logged again.
    const bool newEpisode = !m_lastClosedForRoom || now - *m_lastClosedForRoom >= kEpisodeGap;
    m_lastClosedForRoom = now;
    if (newEpisode)
        KVN_LOG_STRANGER(closed.addressText, LOG_WARNING,
                         "Message Collector connections at their bound (%s): closed the connection from %s silent "
                         "longest to make room; more such closes follow unlogged until a minute passes without one",
                         bound.c_str(), closed.addressText.c_str());
}

void CMcConnections::CloseConnection(size_t index)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::CloseConnection");
    // Moved out so that the device outlives its entry: the sink hears the lowered count first,
    // then the socket is shut. The erase shifts later entries down and ends references to them.
    std::unique_ptr<CDeviceTcpip> connection = std::move(m_connections[index].device);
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
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (m_bStop) {
            // StopWork found no loop and has drained the listener (or will).
            m_pending.clear();
            return;
        }
        // Raised under the same lock as the test above, so StopWork cannot slip between the two
        // and take the loop for absent.
        m_bRunning = true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_pendingLock);
            if (m_bStop)
                break;
        }
        // Waits without limit. No value means that poll failed, which ends the loop and goes on to
        // the same final reading as a stop.
        const std::optional<bool> woken = Serve(-1);
        if (!woken)
            break;
        if (*woken)
            TakePending();
    }
    // One deadline for both final steps: time spent on the connections already held is missing for
    // the listener's queue.
    const kvn::TimePoint limit = m_clock.now() + kStopReadLimit;
    ReadWhatHasArrived(limit);
    // The sink gets no OnMcConnectionClosed for these; the count just drops to 0.
    for (auto& c : m_connections) {
        c.device->GetSocket().Cancel(true);
        c.device->Close();
    }
    m_connections.clear();
    m_nCurrent = 0;
    {
        // Lowered before DrainListener runs: a listener handed over after a stop is then drained
        // by its own call or by the one below, whichever swaps it out first.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_bRunning = false;
    }
    // The connections still in the listening socket's queue, in the rest of
    // the stop's time. A listener handed over after this (it stopped after
    // the loop) is drained by its own call.
    DrainListener(limit);
    // Reset last, since draining the queue still passes the count to the sink.
    m_nSinceStartup = 0;
}

// Adds the queued connections without MakeRoomFor, so the bounds do not apply and none is closed
// for another.
void CMcConnections::ReadWhatHasArrived(kvn::TimePoint limit)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcConnections::ReadWhatHasArrived");
    std::vector<std::unique_ptr<CDeviceTcpip>> arrived;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        arrived.swap(m_pending);
    }
    for (auto& device : arrived) {
        Connection c;
        c.address = device->GetConnectedIpAddress();
        device->GetConnectedIpAddress(&c.addressText);
        c.device = std::move(device);
        m_connections.push_back(std::move(c));
        ++m_nSinceStartup;
    }
    m_nCurrent = static_cast<int>(m_connections.size());
    // Each connection is read until nothing waits on it, then shut down at
    // once: from then on its sender's bytes are refused, not taken in and
    // dropped at the close. The connections take turns, so one busy sender
    // cannot use up the time of the others.
    std::vector<bool> open(m_connections.size(), true);
    // Entries are only marked closed here, not erased, so open and m_connections keep matching
    // indexes and left is the number still marked open.
    size_t left = m_connections.size();
    char buffer[kvn::kMcMaxReceive];
    while (left > 0 && m_clock.now() < limit) {
        // The time is tested before each receive too, so a long list cannot carry a round far past
        // the limit.
        for (size_t i = 0; i < m_connections.size() && m_clock.now() < limit; ++i) {
            if (!open[i])
                continue;
            kvn::StreamSocket& socket = m_connections[i].device->GetSocket();
            const kvn::IoResult r = socket.ReceiveWaiting(buffer, sizeof buffer);
            if (r.bytes > 0) {
                m_pSink->OnMcMessage(buffer, r.bytes, m_nCurrent, m_nSinceStartup, m_connections[i].addressText);
                continue;
            }
            socket.Cancel(true); // nothing waits, or the sender has gone
            open[i] = false;
            --left;
        }
    }
    if (left == 0)
        return;
    // Reached only when time ran out. A connection not yet found empty counts among those left,
    // even if no bytes wait on it.
    size_t unread = 0;
    for (size_t i = 0; i < m_connections.size(); ++i)
        if (open[i])
            unread += m_connections[i].device->GetSocket().BytesWaiting();
    KVN_LOG(LOG_WARNING, "Stopping: %zu bytes on %zu Message Collector connections were not read within %lld s.",
            unread, left, static_cast<long long>(kStopReadLimit.count()));
}

void CMcConnections::DrainListener(kvn::TimePoint limit)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcConnections::DrainListener");
    std::unique_ptr<CDeviceTcpip> listener;
    {
        // Swapped out under the lock, so a second caller finds no listener and returns.
        std::lock_guard<std::mutex> lock(m_pendingLock);
        listener.swap(m_pStopListener);
    }
    if (!listener)
        return;
    kvn::TcpSocket& queue = listener->GetSocket();
    int drained = 0;
    for (;;) {
        std::unique_ptr<kvn::TcpSocket> connection;
        uint32_t address = 0;
        const int err = queue.AcceptWaiting(&connection, &address);
        if (err == EAGAIN)
            break;
        if (err != 0) {
            KVN_LOG(LOG_WARNING, "Stopping: taking the Message Collector port's queue failed, Error: %i.", err);
            break;
        }
        // Tested after the accept: an empty queue ends the loop above without this warning, even
        // when the time is already up.
        if (m_clock.now() >= limit) {
            KVN_LOG(LOG_WARNING,
                    "Stopping: the Message Collector port's queue was not emptied within %lld s (%d connections "
                    "read); the connections still in it are reset.",
                    static_cast<long long>(kStopReadLimit.count()), drained);
            connection->Close();
            break;
        }
        const std::string source = kvn::FormatIPv4(address);
        // These connections never passed the accept loop, so its check of the sender is made here.
        // The reader's bounds are not applied, as each is read and closed before the next is
        // taken.
        if (!m_limits.Allows(address)) {
            connection->Close();
            KVN_LOG_STRANGER(source, LOG_WARNING,
                             "Message Collector connection from %s closed at once: the address is not among the "
                             "allowed senders",
                             source.c_str());
            continue;
        }
        ++drained;
        ReadToEnd(*connection, source, limit);
        connection->Cancel(true);
        connection->Close();
    }
    if (drained != 0)
        KVN_LOG(LOG_TRACE, "Stopping: %d Message Collector connections taken from the port's queue.", drained);
    // Closed only now: until here the port went on queueing newcomers, which the loop above could
    // still take.
    listener->Close();
}

// Reads one connection on the calling thread until it ends, falls silent or the limit comes. It is
// not in m_connections, so the counts given to the sink leave it out.
void CMcConnections::ReadToEnd(kvn::TcpSocket& connection, const std::string& source, kvn::TimePoint limit)
{
    const kvn::LogConnectionScope scope(std::make_shared<kvn::LogConnection>(source));
    char buffer[kvn::kMcMaxReceive];
    for (kvn::TimePoint now = m_clock.now(); now < limit; now = m_clock.now()) {
        // The silence waited for ends with the stop's time: a sender that
        // trickles cannot hold the stop past it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
        // The rounding up above keeps the wait from becoming 0 while time is left: 0.4 ms gives 1.
        // The smaller of that and kDrainQuietMs is used.
        const int quietMs = static_cast<int>(std::min<long long>(kDrainQuietMs, left));
        const kvn::IoResult r = connection.Receive(buffer, sizeof buffer, quietMs);
        if (r.bytes == 0)
            return; // its end, a silence or a failure
        m_pSink->OnMcMessage(buffer, r.bytes, m_nCurrent, m_nSinceStartup, source);
    }
}

// Polls once and serves each connection that is ready. True means the wakeup fired, false that it
// did not, no value that poll failed; the wakeup is left set for TakePending to clear.
std::optional<bool> CMcConnections::Serve(int timeoutMs)
{
    std::vector<pollfd> fds;
    fds.reserve(m_connections.size() + 1);
    // The wakeup has slot 0, so connection i sits in slot i + 1 until one is closed. With reads
    // held, the wakeup alone is polled.
    fds.push_back(pollfd{m_wakeup.fd(), POLLIN, 0});
    if (!m_bHoldReads)
        for (auto& c : m_connections)
            fds.push_back(pollfd{c.device->GetSocket().Fd(), POLLIN, 0});
    while (poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno != EINTR) {
            KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::Run");
            KVN_LOG(LOG_ERROR, "Poll of Message Collector connections failed, Error: %i.", errno);
            return std::nullopt;
        }
    }
    // Connections in list order; closing one shifts the rest.
    size_t index = 0;
    // The index advances only past connections that stay. Of three, if the second closes at f = 2,
    // the index remains 1, which is where the third now sits when f = 3.
    for (size_t f = 1; f < fds.size(); ++f) {
        if ((fds[f].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || !Receive(index, 2))
            ++index;
    }
    return fds[0].revents != 0;
}

// Makes up to the given number of receives. True means the connection was closed and erased, so
// the index now names the next one or the list's end.
bool CMcConnections::Receive(size_t index, int receives)
{
    // The lines of this turn, its close's included, are the sender's.
    const kvn::LogConnectionScope scope(m_connections[index].log);
    KVN_TRACE(TRACE_MASK_HOST, "CMcFromHostThread::OnReceive");
    char buffer[kvn::kMcMaxReceive];
    Connection& c = m_connections[index];
    kvn::IoResult r;
    // A sender that connects per message has usually closed by the second
    // receive: it finds that without another poll.
    for (int i = 0; i < receives; ++i) {
        // No bytes with error 0 is the sender's orderly end. One block followed by a close thus
        // takes two receives: the first delivers it, the second finds the end.
        r = c.device->GetSocket().ReceiveWaiting(buffer, sizeof buffer);
        if (r.bytes == 0)
            break;
        KVN_LOG(LOG_TRACE, "Received %i bytes", static_cast<int>(r.bytes));
        c.heard = ++m_nOrder;
        m_pSink->OnMcMessage(buffer, r.bytes, m_nCurrent, m_nSinceStartup, c.addressText);
    }
    // Bytes in the last result mean the receives were used up, not that the socket is empty; poll
    // reports the rest again. The listed errors mean nothing to read just now, so the connection
    // stays.
    if (r.bytes > 0 || r.error == EAGAIN || r.error == EWOULDBLOCK || r.error == EINTR)
        return false;
    if (r.error != 0)
        KVN_LOG(LOG_TRACE, "OnClose called with nErrorCode = %d", r.error);
    CloseConnection(index);
    return true;
}

CMcListen::CMcListen(CMcSink* sink, CMcConnections* reader) : m_pSink(sink), m_pReader(reader) {}

// The listen thread and the hand-over both use the reader, so the reader and the sink must still
// exist here.
CMcListen::~CMcListen()
{
    ShutSystem();
}

// A port of 0 keeps the one already set. True means that the thread was started, not that the port
// is open: that outcome comes through OnMcListenReport.
bool CMcListen::Init(int configuredPort)
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::Init");
    if (configuredPort != 0)
        m_nPort = configuredPort;
    s_nMcPort = m_nPort;
    if (m_thread.joinable())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_holdLock);
        m_bStopping = false;
    }
    m_pReader->SetListenerStopping(false);
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        KVN_LOG(LOG_ERROR, "Failed to create the Message Collector listen thread.");
        // Reported from here because Run, which otherwise reports, will not start.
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
    // Stored only once it is open, so a socket in this member is one that has begun to listen.
    m_pServerSocket = std::move(server);
    NoteServedEndpoint(std::to_string(m_nPort) + " (Message Collector)");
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
    // Set after m_pServerSocket has its final value and also when listening failed; ShutSystem
    // waits for it before it looks at the socket.
    m_reported.set();
    CAcceptPause pause("the Message Collector port " + std::to_string(m_nPort));
    kvn::DescriptorReserve reserve(m_pReader->GetLimits().descriptorReserve);
    const McLimits& limits = m_pReader->GetLimits();
    while (listening) {
        {
            std::unique_lock<std::mutex> lock(m_holdLock);
            // A stop ends the wait even while accepts are held; otherwise the join in ShutSystem
            // would not return.
            m_holdChanged.wait(lock, [&] { return !m_bHoldAccepts || m_bStopping; });
            if (m_bStopping)
                break;
        }
        std::string peer;
        std::unique_ptr<CDeviceTcpip> connection = m_pServerSocket->Accept(&peer);
        if (connection) {
            pause.Accepted();
            if (!limits.Allows(connection->GetConnectedIpAddress())) {
                connection->Close();
                KVN_LOG_STRANGER(peer, LOG_WARNING,
                                 "Message Collector connection from %s closed at once: the address is not among the "
                                 "allowed senders",
                                 peer.c_str());
                continue;
            }
            if (reserve.Short(connection->GetSocket().Fd())) {
                // The last descriptors are the rest of the server's.
                connection->Close();
                KVN_LOG_STRANGER(peer, LOG_WARNING,
                                 "Message Collector connection from %s closed at once: fewer than %d descriptors "
                                 "are free",
                                 peer.c_str(), reserve.Reserve());
                continue;
            }
            // The connection belongs to the reader from here, which has closed it if refused; peer
            // was kept apart for these lines. Taken and Stopping are not logged.
            switch (m_pReader->OnConnectionReceived(std::move(connection))) {
            case McAdmission::PendingInAll:
                KVN_LOG_STRANGER(peer, LOG_WARNING,
                                 "Message Collector connection from %s closed at once: %d accepted connections "
                                 "wait for the reader already",
                                 peer.c_str(), CMcConnections::kPendingBound);
                break;
            case McAdmission::PendingFromAddress:
                KVN_LOG_STRANGER(peer, LOG_WARNING,
                                 "Message Collector connection from %s closed at once: %d accepted connections "
                                 "from the address wait for the reader already",
                                 peer.c_str(), limits.perAddress);
                break;
            default:
                break;
            }
            continue;
        }
        // No connection came. The loop tries again if RideOut returns true, ends if the accept was
        // cancelled or the socket is no longer open, and otherwise logs the error and accepts
        // again.
        if (pause.RideOut(*m_pServerSocket))
            continue;
        if (m_pServerSocket->m_nLastError == KV_DEVICE_CANCEL_BLOCKING || !m_pServerSocket->IsOpen())
            break;
        KVN_LOG(LOG_TRACE, "Socket accept failed, Error: %i.", m_pServerSocket->m_nLastError.load());
    }
    m_bListening = false;
    KVN_LOG(LOG_TRACE_PLAIN, "** Thread %d Ending ** CMcListenThread.",
            static_cast<int>(kvn::CurrentThreadId()));
}

// Takes effect before the next accept. One already waiting is not interrupted, so a further
// connection may still be taken after a hold.
void CMcListen::HoldAccepts(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_holdLock);
        m_bHoldAccepts = hold;
    }
    m_holdChanged.notify_all();
}

bool CMcListen::ShutSystem()
{
    KVN_TRACE(TRACE_MASK_HOST, "CMcListen::ShutSystem");
    // The socket is made on the listen thread; cancel only after it exists
    // or the thread has given up, so a cancel cannot be missed. The cancel
    // only wakes the accept: the socket goes on listening, so what reaches
    // its queue meanwhile waits there for the reader's stop.
    if (m_thread.joinable()) {
        m_reported.wait();
        {
            std::lock_guard<std::mutex> lock(m_holdLock);
            // Set before the cancel, so a loop that is between two accepts sees it instead of
            // accepting again.
            m_bStopping = true;
        }
        m_holdChanged.notify_all();
        m_pReader->SetListenerStopping(true);
        if (m_pServerSocket)
            m_pServerSocket->GetSocket().Cancel(false);
        m_thread.join();
    }
    // The thread is joined, so nothing else uses the socket. The move leaves the member null, and
    // a second call, such as the destructor's, has nothing to hand over.
    if (m_pServerSocket)
        m_pReader->DrainAtStop(std::move(m_pServerSocket));
    return true;
}
