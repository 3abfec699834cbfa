/*
 * Runs the poller contract against real sockets, against timers on a hand-moved clock and against
 * FakePoller. The socket cases repeat for TCP and local pipes, the timer cases for the system
 * poller and the fake, so the implementations are held to the same answers. In each, a Recorder
 * collects what Wait reports, and the test compares tokens and event bits, clearing it between
 * steps. WaitUntil repeats short waits where the kernel or another thread decides when something
 * becomes ready.
 */
#include "platform/poller.h"

#include "platform/fake/manual_clock.h"
#include "platform/fake/poller.h"
#include "platform/local_pipe.h"
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kvn {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s; // every wait of a test ends by then

// Records what a wait reports; a test may act inside the dispatch.
struct Recorder final : PollHandler {
    std::vector<std::pair<uint64_t, uint32_t>> ready;
    std::vector<uint64_t> timers;
    int woken = 0;
    std::function<void(uint64_t, uint32_t)> onReady;
    std::function<void(uint64_t)> onTimer;

    void Ready(uint64_t token, uint32_t events) override
    {
        // Recorded before the callback runs, so a callback can tell from ready.size() whether its
        // own report is the first.
        ready.emplace_back(token, events);
        if (onReady)
            onReady(token, events);
    }
    void TimerDue(uint64_t token) override
    {
        timers.push_back(token);
        if (onTimer)
            onTimer(token);
    }
    void Woken() override { ++woken; }

    // Joins the bits of every report since the last Clear, which may span several waits.
    uint32_t EventsOf(uint64_t token) const
    {
        uint32_t events = 0;
        for (const auto& [t, e] : ready)
            if (t == token)
                events |= e;
        return events;
    }
    void Clear()
    {
        ready.clear();
        timers.clear();
        woken = 0;
    }
};

// Waits (bounded) until done() holds; false when the limit ran out.
bool WaitUntil(Poller& poller, Recorder& recorder, const std::function<bool()>& done)
{
    // Measured on the real clock, because a poller on a ManualClock may see no time pass at all.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // The short bound brings done() round again even when nothing is reported, so a condition
        // that changes outside the poller is still noticed.
        EXPECT_EQ(poller.Wait(recorder, 100ms), 0);
    }
    return true;
}

// One connection: near is watched, far is the peer.
struct Connection {
    std::unique_ptr<StreamSocket> near;
    std::unique_ptr<StreamSocket> far;
};

// Gives each test a directory of its own, so that the fixed pipe name used below does not collide
// with another test's.
class PipeFolder {
public:
    PipeFolder()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/kvn_poller_XXXXXX";
        if (::mkdtemp(name))
            m_path = name;
    }
    ~PipeFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

class TcpListener {
public:
    // Port 0 lets the system choose a free port; Connect reads the choice back through LocalPort.
    TcpListener() { EXPECT_EQ(m_socket.Listen(htonl(INADDR_LOOPBACK), 0), 0); }
    Connection Connect()
    {
        Connection c;
        auto client = std::make_unique<TcpSocket>();
        EXPECT_EQ(client->Create(), 0);
        // One thread can connect and then accept, since the kernel completes the handshake in the
        // listen queue before Accept is called.
        EXPECT_EQ(client->Connect(htonl(INADDR_LOOPBACK), m_socket.LocalPort(), 5000), 0);
        std::unique_ptr<TcpSocket> accepted;
        uint32_t peer = 0;
        EXPECT_EQ(m_socket.Accept(&accepted, &peer), 0);
        c.near = std::move(accepted);
        c.far = std::move(client);
        return c;
    }

private:
    TcpSocket m_socket;
};

// The listener lives only for this call, while the accepted end goes on without it. A second call
// listens at the same path again.
Connection PipeConnection(const std::string& folder)
{
    LocalPipe listener;
    EXPECT_EQ(listener.Listen(folder + "/p"), 0);
    auto client = std::make_unique<LocalPipe>();
    EXPECT_EQ(client->Connect(folder + "/p"), 0);
    std::unique_ptr<LocalPipe> accepted;
    uint32_t uid = 0;
    EXPECT_EQ(listener.Accept(&accepted, &uid), 0);
    Connection c;
    c.near = std::move(accepted);
    c.far = std::move(client);
    return c;
}

class PollerTest : public ::testing::TestWithParam<bool> { // true: a local pipe
protected:
    void SetUp() override
    {
        // Starts at a value other than 0, so the check below proves that success also writes the
        // error.
        int err = -1;
        m_poller = MakePoller(m_clock, &err);
        ASSERT_NE(m_poller, nullptr) << err;
        ASSERT_EQ(err, 0);
    }
    Connection Connect() { return GetParam() ? PipeConnection(m_folder.Path()) : m_tcp.Connect(); }

    // Declared before m_poller and so destroyed after it, as the poller needs its clock for its
    // whole life.
    SteadyClock m_clock;
    std::unique_ptr<Poller> m_poller;
    PipeFolder m_folder;
    TcpListener m_tcp;
    Recorder m_rec;
};

INSTANTIATE_TEST_SUITE_P(Kinds, PollerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LocalPipe" : "Tcp"; });

TEST_P(PollerTest, ReadableUntilTakenThenThePeersCloseIsReadableWithHangUp)
{
    Connection c = Connect();
    ASSERT_EQ(m_poller->Add(c.near->Fd(), kPollReadable, 7), 0);
    // A bound of 0 looks without blocking; nothing has been sent, so nothing may be reported.
    ASSERT_EQ(m_poller->Wait(m_rec, 0ms), 0);
    EXPECT_TRUE(m_rec.ready.empty());

    ASSERT_EQ(::send(c.far->Fd(), "ab", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(WaitUntil(*m_poller, m_rec, [&] { return !m_rec.ready.empty(); })) << "readable";
    EXPECT_EQ(m_rec.EventsOf(7), kPollReadable);
    // Level-triggered: still reported while the data waits.
    m_rec.Clear();
    // The two bytes are still unread, so this returns at once despite the long bound.
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    EXPECT_EQ(m_rec.EventsOf(7), kPollReadable);
    char buffer[8];
    ASSERT_EQ(::recv(c.near->Fd(), buffer, sizeof buffer, 0), 2);
    m_rec.Clear();
    ASSERT_EQ(m_poller->Wait(m_rec, 0ms), 0);
    EXPECT_TRUE(m_rec.ready.empty());

    c.far->Close();
    ASSERT_TRUE(WaitUntil(*m_poller, m_rec, [&] { return !m_rec.ready.empty(); })) << "the peer's close";
    EXPECT_EQ(m_rec.EventsOf(7) & (kPollReadable | kPollHangUp), kPollReadable | kPollHangUp);
    // 0 from recv is the end of the stream: the hang-up hid no unread data.
    EXPECT_EQ(::recv(c.near->Fd(), buffer, sizeof buffer, MSG_DONTWAIT), 0);

    // Without readable interest the peer's close is not reported (a TCP peer
    // that closed its side only, as a client does after its last request);
    // a connection shut down both ways is, whatever the interest.
    ASSERT_EQ(m_poller->Modify(c.near->Fd(), 0), 0);
    m_rec.Clear();
    ASSERT_EQ(m_poller->Wait(m_rec, 0ms), 0);
    // Asserted for TCP alone. There the peer's close ends one direction, whereas closing a local
    // socket ends both, which is reported whatever the interest.
    if (!GetParam()) {
        EXPECT_EQ(m_rec.EventsOf(7), 0u);
    }
    c.near->ShutdownConnection();
    m_rec.Clear();
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    // The descriptor has no interest now, so the hang-up has to come without the readable bit.
    EXPECT_EQ(m_rec.EventsOf(7) & (kPollReadable | kPollHangUp), kPollHangUp);
    EXPECT_EQ(m_poller->Remove(c.near->Fd()), 0);
}

TEST_P(PollerTest, WriteInterestEndsWhenTheBufferFillsAndComesBackWhenThePeerDrains)
{
    Connection c = Connect();
    // The roles are swapped in this test: far is the writer being watched, near is the peer that
    // drains.
    const int fd = c.far->Fd();
    ASSERT_EQ(m_poller->Add(fd, kPollWritable, 3), 0);
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    EXPECT_EQ(m_rec.EventsOf(3), kPollWritable);

    // Filled until a send would block and a wait finds no room (TCP may
    // grow its buffer after a send would have blocked: fill again then).
    std::vector<char> block(65536, 'x');
    size_t sent = 0;
    // The inner loop sends until EAGAIN; the outer one repeats until a wait also reports no room.
    for (bool full = false; !full;) {
        for (;;) {
            const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                ASSERT_EQ(errno, EAGAIN);
                break;
            }
            sent += static_cast<size_t>(n);
            // 256u << 20 is 268,435,456 bytes; past that the test fails instead of filling
            // forever.
            ASSERT_LT(sent, 256u << 20) << "the socket never filled";
        }
        m_rec.Clear();
        ASSERT_EQ(m_poller->Wait(m_rec, 0ms), 0);
        full = m_rec.EventsOf(3) == 0;
    }

    // The peer reads what it is told of; the writer is told once there is
    // room again.
    ASSERT_EQ(m_poller->Add(c.near->Fd(), kPollReadable, 4), 0);
    size_t taken = 0;
    // The condition does the reading itself: it drains near before each wait, and the readable
    // interest under token 4 ends a wait as soon as more data arrives.
    ASSERT_TRUE(WaitUntil(*m_poller, m_rec, [&] {
        for (ssize_t n; (n = ::recv(c.near->Fd(), block.data(), block.size(), MSG_DONTWAIT)) > 0;)
            taken += static_cast<size_t>(n);
        // m_rec was last cleared just before the wait that found no room, so a writable bit seen
        // here is a new report.
        return (m_rec.EventsOf(3) & kPollWritable) != 0;
    })) << "writable after draining " << taken << " of " << sent;
    EXPECT_LE(taken, sent);
}

TEST_P(PollerTest, ADescriptorRemovedDuringAWaitIsNotReportedAfterIt)
{
    Connection a = Connect();
    Connection b = Connect();
    ASSERT_EQ(m_poller->Add(a.near->Fd(), kPollReadable, 1), 0);
    ASSERT_EQ(m_poller->Add(b.near->Fd(), kPollReadable, 2), 0);
    ASSERT_EQ(::send(a.far->Fd(), "a", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::send(b.far->Fd(), "b", 1, MSG_NOSIGNAL), 1);
    // Both readable: wait until one wait sees both.
    Recorder probe;
    // The bytes may become readable at different moments. Clearing before each wait makes a size
    // of 2 mean that one wait saw both, and level triggering reports them again in the wait under
    // test.
    for (auto end = std::chrono::steady_clock::now() + kLimit; probe.ready.size() != 2;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "both readable";
        probe.Clear();
        ASSERT_EQ(m_poller->Wait(probe, 100ms), 0);
    }

    // Whichever comes first removes and closes the other, whose number a
    // new socket then takes (a new registration under another token, which
    // the old one's event must not reach).
    int reused[2] = {-1, -1};
    uint64_t removed = 0;
    m_rec.onReady = [&](uint64_t token, uint32_t) {
        // Only the first report acts. A second one is merely recorded, and the size check after
        // the wait then fails.
        if (m_rec.ready.size() != 1)
            return;
        Connection& other = token == 1 ? b : a;
        removed = token == 1 ? 2 : 1;
        const int fd = other.near->Fd();
        EXPECT_EQ(m_poller->Remove(fd), 0);
        other.near->Close();
        // New descriptors take the lowest free number, which is normally the one just closed; dup2
        // below forces the match when it is not.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reused), 0);
        if (reused[0] != fd) {
            ASSERT_EQ(::dup2(reused[0], fd), fd);
            ::close(reused[0]);
            reused[0] = fd;
        }
        // A fresh pair is writable at once, so with both interests a stale event or an early look
        // at the new registration would show up as a second report.
        EXPECT_EQ(m_poller->Add(reused[0], kPollReadable | kPollWritable, 9), 0);
    };
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    ASSERT_EQ(m_rec.ready.size(), 1u) << "the removed descriptor was reported";
    // Only the byte sent earlier is behind this report, so readable is the sole bit.
    EXPECT_EQ(m_rec.ready[0].second, kPollReadable);
    // Later waits: the removed token never, the new one writable only.
    m_rec.onReady = nullptr;
    m_rec.Clear();
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    EXPECT_EQ(m_rec.EventsOf(removed), 0u);
    // Nothing was written to the new pair, hence writable without readable. The first connection's
    // byte is still unread and may be reported beside it.
    EXPECT_EQ(m_rec.EventsOf(9), kPollWritable);
    EXPECT_EQ(m_poller->Remove(reused[0]), 0);
    ::close(reused[0]);
    ::close(reused[1]);
}

TEST_P(PollerTest, AWakeFromAnotherThreadEndsTheWaitOnce)
{
    Connection c = Connect();
    ASSERT_EQ(m_poller->Add(c.near->Fd(), kPollReadable, 1), 0);
    // The wake may land before the wait starts or while it blocks; the count must be 1 either way.
    std::thread waker([&] { m_poller->Wake(); });
    ASSERT_TRUE(WaitUntil(*m_poller, m_rec, [&] { return m_rec.woken > 0; }));
    waker.join();
    EXPECT_EQ(m_rec.woken, 1);
    EXPECT_TRUE(m_rec.ready.empty());
    m_rec.Clear();
    ASSERT_EQ(m_poller->Wait(m_rec, 0ms), 0);
    EXPECT_EQ(m_rec.woken, 0) << "one wake is reported once";

    // A wake asked before the wait ends it at once; two asks are one report.
    m_poller->Wake();
    m_poller->Wake();
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    EXPECT_EQ(m_rec.woken, 1);
}

TEST(PollerErrors, AddModifyRemoveAnswerWithTheirErrors)
{
    auto poller = MakePoller();
    ASSERT_NE(poller, nullptr);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Hang-up is an event, not something a watch may ask for, so it is refused although the
    // descriptor is valid.
    EXPECT_EQ(poller->Add(fds[0], kPollHangUp, 1), EINVAL);
    EXPECT_EQ(poller->Add(-1, kPollReadable, 1), EBADF);
    EXPECT_EQ(poller->Modify(fds[0], kPollReadable), ENOENT);
    EXPECT_EQ(poller->Remove(fds[0]), ENOENT);
    EXPECT_EQ(poller->Add(fds[0], kPollReadable, 1), 0);
    EXPECT_EQ(poller->Add(fds[0], kPollWritable, 2), EEXIST);
    EXPECT_EQ(poller->Modify(fds[0], kPollError), EINVAL);
    // The refused Modify left the registration in place, so the first Remove succeeds and only the
    // second finds nothing.
    EXPECT_EQ(poller->Remove(fds[0]), 0);
    EXPECT_EQ(poller->Remove(fds[0]), ENOENT);
    // Closed without Remove: the number can be added again once reused.
    EXPECT_EQ(poller->Add(fds[1], kPollReadable, 3), 0);
    ::close(fds[1]);
    // The number is closed, so the answer is the system's EBADF, not EEXIST, although Remove was
    // never called.
    EXPECT_EQ(poller->Add(fds[1], kPollReadable, 3), EBADF);
    int again[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
    // fds[0] is still open, so the lowest free number is the one fds[1] had. The rest of the test
    // depends on that reuse.
    ASSERT_EQ(again[0], fds[1]);
    EXPECT_EQ(poller->Add(again[0], kPollWritable, 4), 0);
    Recorder rec;
    ASSERT_EQ(poller->Wait(rec, kLimit), 0);
    ASSERT_EQ(rec.ready.size(), 1u);
    // Token 4 and not 3: the closed descriptor's registration must not answer for the new socket.
    EXPECT_EQ(rec.ready[0].first, 4u);
    ::close(fds[0]);
    ::close(again[0]);
    ::close(again[1]);
}

// Raises the soft descriptor limit to at least want for the test, and puts
// it back.
class SoftLimit {
public:
    // A process may raise its soft limit up to the hard one without privilege. Ok() is false when
    // the hard limit is too low or the call fails, and the test then skips.
    explicit SoftLimit(rlim_t want)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit raised = m_old;
        // RLIM_INFINITY is tested by name so that no ordering against want is assumed for it.
        if (raised.rlim_cur < want && (raised.rlim_max == RLIM_INFINITY || raised.rlim_max >= want)) {
            raised.rlim_cur = want;
            m_ok = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
        } else {
            m_ok = raised.rlim_cur >= want;
        }
    }
    ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
    bool Ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_ok = false;
};

TEST(PollerMany, ThreeHundredConnectionsOnOnePoller)
{
    constexpr int kCount = 300;
    // 4 * 300 + 64 is 1264. The connections keep 600 sockets open, two each; the rest is headroom.
    SoftLimit limit(4 * kCount + 64);
    if (!limit.Ok())
        GTEST_SKIP() << "the hard descriptor limit is below " << 4 * kCount + 64;
    auto poller = MakePoller();
    ASSERT_NE(poller, nullptr);
    TcpListener listener;
    std::vector<Connection> connections;
    for (int i = 0; i < kCount; ++i) {
        connections.push_back(listener.Connect());
        ASSERT_NE(connections.back().near, nullptr);
        // Tokens run from 1000 to 1299, and the handler subtracts 1000 to find the connection
        // again.
        ASSERT_EQ(poller->Add(connections.back().near->Fd(), kPollReadable, 1000 + i), 0);
    }
    // Every other one sends a byte, the rest close: all are reported, more
    // than one wait takes at a time.
    for (int i = 0; i < kCount; ++i) {
        if (i % 2 == 0)
            ASSERT_EQ(::send(connections[i].far->Fd(), "x", 1, MSG_NOSIGNAL), 1);
        else
            connections[i].far->Close();
    }
    std::vector<uint32_t> seen(kCount, 0);
    int reported = 0;
    Recorder rec;
    rec.onReady = [&](uint64_t token, uint32_t events) {
        const int i = static_cast<int>(token - 1000);
        ASSERT_TRUE(i >= 0 && i < kCount);
        // Counts a connection at its first report only, so reported reaches kCount once each of
        // them has been seen.
        if (seen[i] == 0)
            ++reported;
        seen[i] = events;
        // Taken off, as a loop does with a connection it has served.
        EXPECT_EQ(poller->Remove(connections[i].near->Fd()), 0);
    };
    ASSERT_TRUE(WaitUntil(*poller, rec, [&] { return reported == kCount; })) << reported << " of " << kCount;
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        // Even connections hold an unread byte from an open peer: readable alone. Odd ones lost
        // their peer: readable with hang-up.
        EXPECT_EQ(seen[i] & (kPollReadable | kPollHangUp), i % 2 == 0 ? kPollReadable : kPollReadable | kPollHangUp);
    }
}

// The same timer cases run on both pollers over a ManualClock, so a test elsewhere that uses the
// fake sees the order and the cancelling the system poller has.
class PollerTimersTest : public ::testing::TestWithParam<bool> { // true: the fake
protected:
    void SetUp() override
    {
        if (GetParam())
            m_poller = std::make_unique<FakePoller>(m_clock);
        else
            m_poller = MakePoller(m_clock);
        ASSERT_NE(m_poller, nullptr);
    }

    // Declared first so that it outlives the poller built on it.
    ManualClock m_clock;
    std::unique_ptr<Poller> m_poller;
    Recorder m_rec;
};

INSTANTIATE_TEST_SUITE_P(Pollers, PollerTimersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fake" : "Epoll"; });

TEST_P(PollerTimersTest, DueTimersFireInDeadlineOrderAndCancelledOnesNever)
{
    const TimePoint t0 = m_clock.now();
    // Tokens repeat the offset in milliseconds, so the expected lists read as times; 11 marks the
    // second timer at 10 ms.
    m_poller->AddTimer(t0 + 30ms, 30);
    m_poller->AddTimer(t0 + 10ms, 10);
    const PollTimerId cancelled = m_poller->AddTimer(t0 + 20ms, 20);
    m_poller->AddTimer(t0 + 10ms, 11); // same deadline: after the one added first
    m_poller->AddTimer(t0 + 25ms, 25);
    EXPECT_TRUE(m_poller->CancelTimer(cancelled));
    EXPECT_FALSE(m_poller->CancelTimer(cancelled));
    // 0 is never the id of a timer, so it can stand for none.
    EXPECT_FALSE(m_poller->CancelTimer(0));

    ASSERT_EQ(m_poller->Wait(m_rec, 0ms), 0);
    EXPECT_TRUE(m_rec.timers.empty());
    m_clock.advance(15ms);
    // The clock stands at 15 ms: the two timers at 10 are due, the one at 20 is cancelled, and 25
    // and 30 remain. Due timers end the wait at once despite its bound.
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    EXPECT_EQ(m_rec.timers, (std::vector<uint64_t>{10, 11}));

    // A handler cancels a timer due in the same wait and adds one already
    // due: the first never fires, the second at the next wait.
    m_rec.Clear();
    // 26 falls between the two remaining timers, so at 30 ms it is already due when the handler of
    // 25 cancels it.
    PollTimerId later = m_poller->AddTimer(t0 + 26ms, 26);
    m_rec.onTimer = [&](uint64_t token) {
        if (token == 25) {
            EXPECT_TRUE(m_poller->CancelTimer(later));
            // Its deadline passed long ago and would sort before 30, yet it has to stay out of the
            // running wait.
            m_poller->AddTimer(t0, 1);
        }
    };
    m_clock.advance(15ms);
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    // The clock reads exactly 30 ms, which counts as due for the timer at 30.
    EXPECT_EQ(m_rec.timers, (std::vector<uint64_t>{25, 30}));
    m_rec.Clear();
    ASSERT_EQ(m_poller->Wait(m_rec, kLimit), 0);
    EXPECT_EQ(m_rec.timers, (std::vector<uint64_t>{1}));
}

TEST_P(PollerTimersTest, MovingTheClockFromAnotherThreadEndsAWait)
{
    // The deadline is taken before the mover starts, so the advance by one hour reaches it
    // exactly, whichever thread runs first.
    m_poller->AddTimer(m_clock.now() + 1h, 5);
    std::thread mover([&] { m_clock.advance(1h); });
    ASSERT_TRUE(WaitUntil(*m_poller, m_rec, [&] { return !m_rec.timers.empty(); }));
    mover.join();
    EXPECT_EQ(m_rec.timers, (std::vector<uint64_t>{5}));
    EXPECT_EQ(m_rec.woken, 0) << "a moving clock is not a Wake()";
}

TEST(PollerRealClock, ATimerEndsAWaitOnTheSteadyClock)
{
    auto poller = MakePoller();
    ASSERT_NE(poller, nullptr);
    // The default clock is in use here, so the deadline comes from steady_clock and real time has
    // to pass.
    poller->AddTimer(std::chrono::steady_clock::now() + 20ms, 4);
    Recorder rec;
    // One long wait: the timer, not the bound, ends it.
    ASSERT_TRUE(WaitUntil(*poller, rec, [&] { return !rec.timers.empty(); }));
    EXPECT_EQ(rec.timers, (std::vector<uint64_t>{4}));
}

TEST(FakePoller, TheTestSaysWhatIsReadyAndInterestFiltersIt)
{
    ManualClock clock;
    FakePoller poller(clock);
    ASSERT_EQ(poller.Add(100, kPollReadable, 1), 0);
    ASSERT_EQ(poller.Add(101, kPollWritable, 2), 0);
    EXPECT_EQ(poller.Add(100, kPollReadable, 3), EEXIST);
    EXPECT_EQ(poller.Add(102, kPollHangUp, 3), EINVAL);
    // SetReady and Interest go by token, whereas Add, Modify and Remove go by descriptor; no watch
    // has token 99.
    EXPECT_FALSE(poller.SetReady(99, kPollReadable));
    EXPECT_EQ(poller.Interest(2), kPollWritable);
    EXPECT_FALSE(poller.Interest(99).has_value());

    Recorder rec;
    ASSERT_TRUE(poller.SetReady(1, kPollReadable | kPollWritable));
    // Token 2 waits for writable only, so this readiness is filtered out and the wait reports
    // token 1 alone.
    ASSERT_TRUE(poller.SetReady(2, kPollReadable));
    ASSERT_EQ(poller.Wait(rec, 0ms), 0);
    EXPECT_EQ(rec.ready, (std::vector<std::pair<uint64_t, uint32_t>>{{1, kPollReadable}}));
    // Readiness lasts until the test changes it; a hang-up comes whatever
    // the interest.
    ASSERT_TRUE(poller.SetReady(2, kPollReadable | kPollHangUp));
    rec.Clear();
    ASSERT_EQ(poller.Wait(rec, 0ms), 0);
    EXPECT_EQ(rec.ready, (std::vector<std::pair<uint64_t, uint32_t>>{{1, kPollReadable}, {2, kPollHangUp}}));
    // Removed during the dispatch: not reported.
    rec.Clear();
    // Token 1 is reported first and its handler removes descriptor 101, which is token 2 and was
    // ready in the same wait. A report of token 2 would also fail here, at a second Remove.
    rec.onReady = [&](uint64_t, uint32_t) { EXPECT_EQ(poller.Remove(101), 0); };
    ASSERT_EQ(poller.Wait(rec, 0ms), 0);
    EXPECT_EQ(rec.ready.size(), 1u);
    EXPECT_EQ(poller.DescriptorCount(), 1u);
    // Token 1 has been ready for both bits since the first SetReady, so changing the interest
    // alone turns its report from readable to writable.
    ASSERT_EQ(poller.Modify(100, kPollWritable), 0);
    rec.Clear();
    rec.onReady = nullptr;
    ASSERT_EQ(poller.Wait(rec, 0ms), 0);
    EXPECT_EQ(rec.ready, (std::vector<std::pair<uint64_t, uint32_t>>{{1, kPollWritable}}));
}

TEST(FakePoller, AWaitOnAThreadOfItsOwnEndsWhenTheTestMakesATokenReady)
{
    ManualClock clock;
    FakePoller poller(clock);
    ASSERT_EQ(poller.Add(5, kPollReadable, 50), 0);
    Recorder rec;
    std::thread loop([&] { WaitUntil(poller, rec, [&] { return !rec.ready.empty(); }); });
    // Works before the loop's first wait as well as during one, because readiness stays set until
    // it is changed.
    poller.SetReady(50, kPollReadable);
    // rec belongs to the loop's thread until this join; only then may the test read it.
    loop.join();
    ASSERT_EQ(rec.ready.size(), 1u);
    EXPECT_EQ(rec.ready[0].first, 50u);
}

} // namespace
} // namespace kvn
