// A connection and a real host session (on the test plug-in) meeting as in
// the server: bind, session context and screen updates to the client, the
// deselect's purge and the three-step detach. The test plays the session's
// routing and its to-host thread.
#include "svrcom/svrcom_test_support.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_screen.h"
#include "host/emul_test_support.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace svrcomtest;

namespace {

// Hands what the session posted to its router on to the real destinations;
// false when it posted nothing of the id.
bool Forward(hosttest::FakeRouter& router, uint32_t id)
{
    hosttest::Posted p{};
    if (!router.WaitFor(id, &p))
        return false;
    return ::PostAcpMessage(p.destination, p.id, p.wParam, p.lParam);
}

// Reads messages until one of the id arrives (at most limit messages).
bool ReceiveUntil(ClientEnd& client, uint32_t id, std::vector<uint8_t>& message, int limit = 10)
{
    for (int i = 0; i < limit; ++i) {
        if (!client.Receive(message))
            return false;
        if (WireU32(message, 4) == id)
            return true;
    }
    return false;
}

// Cancels a client's reads when the test has made no progress with them
// within the limit, so a missing update fails the test instead of hanging it.
class ReadGuard {
public:
    explicit ReadGuard(CDevice& device)
        : m_deadline(std::chrono::steady_clock::now() + kWaitLimit), m_thread([this, &device] {
              std::unique_lock lock(m_mutex);
              while (!m_done) {
                  const auto deadline = m_deadline;
                  if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                      std::chrono::steady_clock::now() >= m_deadline) {
                      device.CancelBlocking();
                      return;
                  }
              }
          })
    {
    }
    ~ReadGuard()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    // The test moved on: the limit starts again.
    void Progress()
    {
        std::lock_guard lock(m_mutex);
        m_deadline = std::chrono::steady_clock::now() + kWaitLimit;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::thread m_thread;
};

// A client's screen as it applies the screen updates it reads.
struct ClientScreen {
    std::vector<uint32_t> cells;
    int updates = 0;
    // Reads one message and applies it when it is an update.
    bool ReadOne(ClientEnd& client)
    {
        std::vector<uint8_t> message;
        if (!client.Receive(message))
            return false;
        AcpScreenUpdate update;
        if (WireU32(message, 4) == ACP_OUTPUT_DELTA && CAcpFullScreen::ReadScreenImage(message, update)) {
            cells.resize(update.rows * update.cols, 0);
            for (size_t i = 0; i < update.cells.size(); ++i)
                cells[update.first + i] =
                    update.cells[i].character | static_cast<uint32_t>(update.cells[i].attributes) << 16;
            ++updates;
        }
        return true;
    }
    std::string Text(int first, int count) const
    {
        std::string text;
        for (int i = first; i < first + count && i < static_cast<int>(cells.size()); ++i)
            text += static_cast<char>(cells[static_cast<size_t>(i)] & 0xFF);
        return text;
    }
};

std::vector<uint32_t> SessionCells(CEmul& session)
{
    int count = session.m_nCells;
    std::vector<uint16_t> chars(static_cast<size_t>(count));
    std::vector<uint16_t> attrs(static_cast<size_t>(count));
    session.GetDisplay(chars.data(), 0, count);
    session.GetAttributes(attrs.data(), 0, count);
    std::vector<uint32_t> cells;
    for (int i = 0; i < count; ++i)
        cells.push_back(chars[static_cast<size_t>(i)] | static_cast<uint32_t>(attrs[static_cast<size_t>(i)]) << 16);
    return cells;
}

// A second connection beside the rig's own, on the rig's stand-ins.
struct SecondConnection {
    TestTcpipCommHandler* handler = nullptr;
    uintptr_t param = 0;
    std::unique_ptr<ClientEnd> client;
    FakeUser* user = nullptr;

    bool Start(ConnectionRig& rig, int receiveBuffer, int sendBuffer, const ClientSendLimits& limits = {})
    {
        LoopbackPair pair = LoopbackPair::Make();
        if (!pair.server || !pair.client)
            return false;
        // Small socket buffers: what the client does not read stays queued
        // in the server instead of in the system.
        ::setsockopt(pair.client->GetSocket().Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        ::setsockopt(pair.server->GetSocket().Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        client = std::make_unique<ClientEnd>(std::move(pair.client));
        handler = new TestTcpipCommHandler(std::move(pair.server));
        handler->SetSendLimits(limits);
        param = handler->AsParam();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, param, 0);
        std::vector<uint8_t> ready;
        if (!client->Receive(ready))
            return false;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_REQUESTUSER, param, 0);
        user = rig.users.UserFor(param);
        return user != nullptr && WaitUserBound(*handler);
    }
    bool End(ConnectionRig& rig)
    {
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, param, 0);
        for (;;) {
            Posted p;
            if (!rig.commMgr.Log().WaitFor(ACP_COMMMGR_SHUTNOTIFY, &p))
                return false;
            if (p.wParam == param)
                return true;
        }
    }
};

// The threads of this process now.
size_t ThreadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Binds a connection to the session as the host manager and the
// communications manager do between them.
void BindToSession(hosttest::SessionRig& session, ConnectionRig& rig, IEmulClient* client)
{
    auto request = std::make_unique<CEmulSelectRequest>();
    request->pHandler = client;
    request->hAcp = 7;
    ASSERT_TRUE(session.session.SelectSession(std::move(request)));
    ASSERT_TRUE(Forward(session.router, ACP_CLIHNDLR_BINDEMUL));
    Posted bound;
    ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_EMUL_BINDEMULNOTIFY, &bound));
    EXPECT_EQ(bound.wParam, reinterpret_cast<uintptr_t>(&session.session));
    ASSERT_TRUE(session.session.BindEmulNotify(0, reinterpret_cast<CEmulBinder*>(bound.lParam)));
}

// The deselect's purge and the three-step detach, the test playing the
// session's to-host thread. purges: the purges the log held before.
void DetachFromSession(hosttest::SessionRig& session, ConnectionRig& rig, IEmulClient* client, LogCapture& log,
                       size_t purges)
{
    ASSERT_TRUE(session.session.DeselectSession(7, client));
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (log.Count("releasing ACP messages from session: HOST1") <= purges && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(session.session.QueuePurgeNotify(client));
    ASSERT_TRUE(Forward(session.router, ACP_CLIHNDLR_DETACHEMUL));
    Posted detached;
    ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_EMUL_DETACHEMULNOTIFY, &detached));
    EXPECT_TRUE(session.session.DetachEmulNotify(static_cast<uint32_t>(detached.lParam)));
    rig.commMgr.Settle();
}

} // namespace

TEST(ClientWithSession, ASlowClientNeitherStallsAFastOneNorMissesTheLatestScreen)
{
    constexpr int kLines = 300;
    LogCapture log;
    hosttest::SessionRig session(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(session.Init());
    session.Settle();
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    SecondConnection slow;
    ASSERT_TRUE(slow.Start(rig, 4096, 8192));
    for (ClientEnd* c : {rig.client.get(), slow.client.get()})
        ASSERT_TRUE(c->Send(WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 18, std::vector<uint8_t>(20, 0))));
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT));
    ASSERT_TRUE(slow.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT));
    ASSERT_NO_FATAL_FAILURE(BindToSession(session, rig, rig.handler));
    ASSERT_NO_FATAL_FAILURE(BindToSession(session, rig, slow.handler));

    // Every line spans the screen as a scrolled line does (its number at
    // the top, a mark at the end of the last row), so each update is large.
    // The fast client is fed one line at a time and shows each; the slow
    // one reads nothing meanwhile, for two seconds at least.
    ClientScreen fast;
    int lines = 0;
    {
        ReadGuard guard(rig.client->Device());
        const auto slowReadsFrom = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int n = 1; n <= kLines || std::chrono::steady_clock::now() < slowReadsFrom; ++n) {
            char line[8];
            std::snprintf(line, sizeof line, "L%05d", n % 100000);
            session.Feed(std::string("\x1B\x00\x00", 3) + line + "\x1B\x07\x7F" + static_cast<char>('a' + n % 26));
            while (fast.Text(0, 6) != line)
                ASSERT_TRUE(fast.ReadOne(*rig.client)) << "line " << n << " not shown";
            guard.Progress();
            lines = n;
        }
    }
    const std::vector<uint32_t> latest = SessionCells(session.session);
    EXPECT_EQ(fast.cells, latest);

    // The slow client now reads at full speed and ends at the same screen,
    // from a handful of merged updates.
    ClientScreen lagging;
    {
        ReadGuard guard(slow.client->Device());
        while (lagging.cells != latest)
            ASSERT_TRUE(lagging.ReadOne(*slow.client)) << "the slow client's screen is not the session's";
    }
    EXPECT_LT(lagging.updates, lines / 2);
    EXPECT_FALSE(log.Has("Queue cleanup started for QueueFull reason"));

    DetachFromSession(session, rig, rig.handler, log, 0);
    DetachFromSession(session, rig, slow.handler, log, 1);
    EXPECT_TRUE(slow.End(rig));
}

TEST(ClientWithSession, BindUpdatesDeselectAndThreeStepDetach)
{
    LogCapture log;
    hosttest::SessionRig session(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(session.Init());
    session.Settle();
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 18, std::vector<uint8_t>(20, 0))));
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT));
    IEmulClient* client = rig.handler;

    // Select: the session asks client communications to bind it, the
    // handler tells the host side, the session binds the connection.
    ASSERT_NO_FATAL_FAILURE(BindToSession(session, rig, client));
    EXPECT_EQ(rig.handler->GetEmulRefCnt(), 1);

    std::vector<uint8_t> message;
    ASSERT_TRUE(ReceiveUntil(*rig.client, ACP_RESPONSE_SELECTSESSION, message));
    ASSERT_EQ(message.size(), 52u);
    EXPECT_EQ(message[44], 0); // the user may type
    ASSERT_TRUE(ReceiveUntil(*rig.client, ACP_OUTPUT_DELTA, message));

    // Host data becomes one update that reaches the client.
    session.Feed("hello");
    ASSERT_TRUE(ReceiveUntil(*rig.client, ACP_OUTPUT_DELTA, message));
    EXPECT_EQ(WireU32(message, 12) & 0xFFFF, 7u);

    // Deselect: the connection drops what it still holds of the session,
    // then (as the to-host thread would) the session detaches it.
    ASSERT_TRUE(session.session.DeselectSession(7, client));
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (!log.Has("releasing ACP messages from session: HOST1") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(session.session.QueuePurgeNotify(client));
    ASSERT_TRUE(Forward(session.router, ACP_CLIHNDLR_DETACHEMUL));
    Posted detached;
    ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_EMUL_DETACHEMULNOTIFY, &detached));
    EXPECT_EQ(detached.wParam, reinterpret_cast<uintptr_t>(&session.session));
    EXPECT_EQ(detached.lParam, EMUL_PART_CLIENT);
    EXPECT_TRUE(session.session.DetachEmulNotify(static_cast<uint32_t>(detached.lParam)));
    rig.commMgr.Settle();
    EXPECT_EQ(rig.handler->GetEmulRefCnt(), 0);
    EXPECT_EQ(rig.handler->GetBoundEmulCount(), 0);
    EXPECT_EQ(rig.handler->GetComponentStateFlags() & CLIHNDLR_PART_EMUL, 0u);
    EXPECT_EQ(session.session.GetBoundClients(), 0);
}

// Connections closed at their send bound, each with its sender blocked in a
// write and screen updates still queued, while their session is busy with
// another connection's purge: the busy answer to each one's detach reaches
// its sender, which asks again until the session takes it; each then leaves
// the session, every thread of theirs ends and their stop completes (the
// test's time limit guards against a stop that never does).
TEST(ClientWithSession, ConnectionsClosedAtTheirSendBoundLeaveABusySessionAndEnd)
{
    constexpr size_t kBound = 256 * 1024;
    constexpr int kClosing = 3;
    LogCapture log;
    hosttest::SessionRig session(KVN_HOST_TEST_PLUGINS);
    ASSERT_TRUE(session.Init());
    session.Settle();
    ConnectionRig rig;
    ASSERT_TRUE(rig.Start());
    const size_t threadsBefore = ThreadCount();
    SecondConnection closing[kClosing];
    for (SecondConnection& c : closing)
        ASSERT_TRUE(c.Start(rig, 4096, 8192, ClientSendLimits{kBound, 60, 120}));
    ASSERT_TRUE(rig.client->Send(WireMessage(ACP_REQUEST_CONNECTCLIENT, 0, 18, std::vector<uint8_t>(20, 0))));
    ASSERT_TRUE(rig.user->Log().WaitFor(ACP_REQUEST_CONNECTCLIENT));
    ASSERT_NO_FATAL_FAILURE(BindToSession(session, rig, rig.handler));
    for (SecondConnection& c : closing) {
        c.handler->LoggedOn();
        ASSERT_NO_FATAL_FAILURE(BindToSession(session, rig, c.handler));
    }
    // Screen updates the closing clients never read.
    for (int n = 0; n < 20; ++n)
        session.Feed(std::string("\x1B\x00\x00", 3) + "line " + std::to_string(n) + "\x1B\x07\x7Fz");

    // The session is busy: the rig's connection leaves it and its purge
    // is not yet reported done.
    ASSERT_TRUE(session.session.DeselectSession(7, rig.handler));

    // Messages for the closing clients (as other users' would be) until
    // each is past twice its bound and closed.
    const size_t closed = log.Count("closed: more than twice its bound of 256 KB was to wait to be sent");
    for (SecondConnection& c : closing) {
        for (;;) {
            CAcpBuf* bulk = CAcpBuf::CreateByMessageId(ACP_MESSAGE_KVNMSG, 16024, 0, 0, nullptr, 1);
            if (!c.handler->PostExtendedMessageToHandler(ACP_MESSAGE_KVNMSG, bulk)) {
                bulk->Release();
                break;
            }
        }
    }
    ASSERT_TRUE(Eventually([&] {
        return log.Count("closed: more than twice its bound of 256 KB was to wait to be sent") == closed + kClosing;
    }));

    // The host manager's part: each detach is asked of the session; a busy
    // session's answer makes the connection ask again.
    std::set<uintptr_t> pending;
    for (SecondConnection& c : closing)
        pending.insert(reinterpret_cast<uintptr_t>(static_cast<IEmulClient*>(c.handler)));
    std::set<uintptr_t> refused;
    while (refused.size() < pending.size()) {
        Posted asked;
        ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_MESSAGE_DESELECTSESSION, &asked)) << "a detach was not asked again";
        auto* client = reinterpret_cast<IEmulClient*>(asked.lParam);
        EXPECT_FALSE(session.session.DeselectSession(static_cast<uint32_t>(asked.wParam), client));
        refused.insert(static_cast<uintptr_t>(asked.lParam));
    }
    // Each has asked again (the answer reached it).
    for (uintptr_t c : pending)
        ASSERT_TRUE(Eventually([&] {
            for (const Posted& p : rig.hostMgr.Log().All())
                if (p.id == ACP_MESSAGE_DESELECTSESSION && static_cast<uintptr_t>(p.lParam) == c)
                    return true;
            return false;
        })) << "the busy answer did not reach a closing connection";

    // The rig's purge is done: the session takes the detaches one by one.
    const auto finishPurge = [&](IEmulClient* client) {
        ASSERT_TRUE(session.session.QueuePurgeNotify(client));
        ASSERT_TRUE(Forward(session.router, ACP_CLIHNDLR_DETACHEMUL));
        Posted detached;
        ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_EMUL_DETACHEMULNOTIFY, &detached));
        EXPECT_TRUE(session.session.DetachEmulNotify(static_cast<uint32_t>(detached.lParam)));
    };
    ASSERT_TRUE(Eventually([&] { return log.Count("releasing ACP messages from session: HOST1") == 1; }));
    ASSERT_NO_FATAL_FAILURE(finishPurge(rig.handler));
    size_t purges = 1;
    while (!pending.empty()) {
        Posted asked;
        ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_MESSAGE_DESELECTSESSION, &asked));
        auto* client = reinterpret_cast<IEmulClient*>(asked.lParam);
        if (!pending.count(static_cast<uintptr_t>(asked.lParam)) ||
            !session.session.DeselectSession(static_cast<uint32_t>(asked.wParam), client))
            continue;
        ASSERT_TRUE(Eventually([&] { return log.Count("releasing ACP messages from session: HOST1") > purges; }));
        ++purges;
        ASSERT_NO_FATAL_FAILURE(finishPurge(client));
        pending.erase(static_cast<uintptr_t>(asked.lParam));
    }
    // Every one of them reports its end (in any order).
    for (SecondConnection& c : closing)
        EXPECT_TRUE(Eventually([&] {
            for (const Posted& p : rig.commMgr.Log().All())
                if (p.id == ACP_COMMMGR_SHUTNOTIFY && p.wParam == c.param)
                    return true;
            return false;
        }));
    EXPECT_EQ(session.session.GetBoundClients(), 0);
    // No thread of theirs is left.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threadsBefore; }))
        << ThreadCount() << " threads, " << threadsBefore << " before";
}

namespace {

// A session whose host side is the test's: a thread takes the typists'
// turns as the to-host thread would, and each key entry waits until the
// test releases the host. Each turn is recorded as its id and count of keys
// ("S2000", "K90" for a keystroke of Z).
class HeldHostSession : public RecordingEmul {
public:
    HeldHostSession(int hSession, const std::string& name) : RecordingEmul(hSession, name)
    {
        InputScheduler()->SetTurnPoster([this] {
            {
                std::lock_guard lock(m_mutex);
                ++m_nAsked;
            }
            m_cv.notify_all();
            return true;
        });
        m_thread = std::thread([this] { HostLoop(); });
    }
    ~HeldHostSession() override
    {
        InputScheduler()->Stop();
        {
            std::lock_guard lock(m_mutex);
            m_bEnd = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    // Waits until a key entry holds the host; false past the wait limit.
    bool WaitHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kWaitLimit, [this] { return m_bHeld; });
    }
    // Lets the host take what waits; waits until it took at least turns.
    bool Release(size_t turns)
    {
        std::unique_lock lock(m_mutex);
        m_bReleased = true;
        m_cv.notify_all();
        return m_cv.wait_for(lock, kWaitLimit, [&] { return m_turns.size() >= turns; });
    }
    std::vector<std::string> Turns()
    {
        std::lock_guard lock(m_mutex);
        return m_turns;
    }

private:
    void HostLoop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_bEnd || m_nAsked > 0; });
            if (m_bEnd)
                return;
            --m_nAsked;
            lock.unlock();
            const std::optional<CInputScheduler::Message> turn = InputScheduler()->TakeTurn();
            lock.lock();
            if (!turn)
                continue;
            m_turns.push_back((turn->Id() == ACP_INPUT_STRING ? "S" : "K") +
                              std::to_string(turn->Id() == ACP_INPUT_STRING ? turn->WParam() : turn->LParam()));
            CInputScheduler::Release(*turn);
            m_bHeld = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_bReleased || m_bEnd; });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nAsked = 0;
    bool m_bHeld = false;
    bool m_bReleased = false;
    bool m_bEnd = false;
    std::vector<std::string> m_turns;
    std::thread m_thread;
};

constexpr uint32_t kFloodKeys = 2000;

// An input string of kFloodKeys keys for session 7, as a client sends it.
std::vector<uint8_t> FloodString()
{
    return WireMessage(ACP_INPUT_STRING, 7, kFloodKeys, std::vector<uint8_t>(kFloodKeys * 2, 'a'));
}

// The rig's client sends input strings until its reader waits over its
// bound (seen through the bound's seam); the sender goes on writing until
// the socket takes no more or the connection ends.
struct Flood {
    std::atomic<bool> waited{false};
    std::thread sender;
    ConnectionRig* rig = nullptr;

    bool Start(ConnectionRig& rig)
    {
        this->rig = &rig;
        rig.handler->GetInputBound()->SetWaitHook([this] { waited.store(true); });
        sender = std::thread([&rig] {
            for (int i = 0; i < 40; ++i)
                if (!rig.client->Send(FloodString()))
                    return;
        });
        return Eventually([this] { return waited.load(); });
    }
    void Join()
    {
        if (sender.joinable())
            sender.join();
    }
    ~Flood()
    {
        // A test that failed early: the sender's write ends with its device.
        if (sender.joinable())
            rig->client->Device().CancelBlocking();
        Join();
    }
};

const void* Taker(CClientCommHandler* handler)
{
    return handler;
}

// Two operators on one shared session whose host holds its turns: the
// flooder on the rig's connection, the other on a second one.
class SharedSessionInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.Start());
        rig.BindSession(session);
        ASSERT_TRUE(other.Start(rig, 65536, 65536));
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDEMUL, other.param, reinterpret_cast<intptr_t>(&session));
        ASSERT_TRUE(rig.hostMgr.Log().WaitFor(ACP_EMUL_BINDEMULNOTIFY));
    }

    LogCapture log;
    HeldHostSession session{7, "PUBVT"}; // outlives the connections
    ConnectionRig rig;
    SecondConnection other;
};

} // namespace

// One operator floods a shared session with key strings while its host
// takes nothing: its reader waits with no more than its bound queued, and
// another operator's key is among the host's first turns once it takes
// again.
TEST_F(SharedSessionInput, AFloodWaitsAtItsBoundAndAnotherOperatorsKeyIsTakenNext)
{

    Flood flood;
    ASSERT_TRUE(flood.Start(rig)) << "the flooder's reader never waited";
    ASSERT_TRUE(session.WaitHeld());
    const size_t bound = ClientSendLimits{}.queuedKeys;
    const std::shared_ptr<CInputScheduler> input = session.InputScheduler();
    // The host holds its first turn; the flooder fills up to its bound
    // again and waits there (the next string would pass it).
    ASSERT_TRUE(Eventually([&] { return input->QueuedKeys() + kFloodKeys > bound; }));
    EXPECT_LE(input->QueuedKeys(), bound);
    EXPECT_EQ(rig.handler->GetInputBound()->Queued(), input->QueuedKeys(Taker(rig.handler)));

    // The other operator is under its own bound: its key is queued at once.
    ASSERT_TRUE(other.client->Send(WireMessage(ACP_INPUT_KEYSTROKE, 7, 'Z')));
    ASSERT_TRUE(Eventually([&] { return input->QueuedKeys(Taker(other.handler)) == 1; }));
    ASSERT_TRUE(session.Release(3));
    const std::vector<std::string> turns = session.Turns();
    // The held turn, then at most one more of the flood before the key.
    EXPECT_EQ(turns[0], "S2000");
    EXPECT_TRUE(turns[1] == "K90" || turns[2] == "K90") << turns[1] << " " << turns[2];
    EXPECT_EQ(log.Count("dropped"), 0u);

    // The flood drains; each connection ends in order.
    flood.Join();
    ASSERT_TRUE(Eventually([&] { return input->QueuedKeys() == 0; }));
    EXPECT_TRUE(other.End(rig));
}

// Stops while keys wait: a deselect drops that connection's keys at once
// with one line, the session's stop drops the rest and the flooder's reader
// leaves its wait, and every connection ends.
TEST_F(SharedSessionInput, DeselectAndStopDropWhatWaitsAndEveryoneEnds)
{
    Flood flood;
    ASSERT_TRUE(flood.Start(rig));
    const std::shared_ptr<CInputScheduler> input = session.InputScheduler();
    ASSERT_TRUE(other.client->Send(WireMessage(ACP_INPUT_STRING, 7, 3, {'s', 0, 'e', 0, 'c', 0})));
    ASSERT_TRUE(Eventually([&] { return input->QueuedKeys(Taker(other.handler)) == 3; }));

    // The session is deselected for the other operator.
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHEMUL, other.param, reinterpret_cast<intptr_t>(&session));
    ASSERT_TRUE(Eventually([&] { return log.Count("queued for session PUBVT dropped: the session was deselected") == 1; }));
    EXPECT_EQ(input->QueuedKeys(Taker(other.handler)), 0u);
    EXPECT_EQ(other.handler->GetInputBound()->Queued(), 0u);
    EXPECT_EQ(log.Count("3 keys of user"), 1u);

    // The session stops: nothing waits for the host, the flooder reads on
    // (what it sends now is refused) and ends with its connection.
    session.ShutSystem();
    EXPECT_EQ(input->QueuedKeys(), 0u);
    flood.Join();
    EXPECT_EQ(rig.handler->GetInputBound()->Queued(), 0u);
    EXPECT_TRUE(other.End(rig));
}
