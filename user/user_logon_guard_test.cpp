// The server's doors before logon, with the users component in-process on
// the manual clock: connections waiting for logon bounded per client
// address and in time while logged-on clients go on, answers after failed
// logons that wait (one client's guesses never hold up another's logon),
// and logon texts no logon can have.
#include "user/user_test_fixture.h"

#include "acp/acp.h"
#include "log/log_line_limiter.h"
#include "platform/descriptor_limit.h"
#include "user/logon_throttle.h"

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace usertest;

namespace {

// A logged-on client still gets answers.
bool Answers(AcpTestClient& client)
{
    return client.SendRaw(WireMessage(ACP_REQUEST_LOGTRACELEVEL, CAcp::MakeAcpHandle(0, 4095), 0)) &&
           client.WaitFor(ACP_RESPONSE_LOGTRACELEVEL);
}

// Nothing has arrived on the client's connection yet.
bool NothingYet(AcpTestClient& client)
{
    auto* tcpip = dynamic_cast<CDeviceTcpip*>(&client.Device());
    uint8_t byte = 0;
    const kvn::IoResult r = tcpip->GetSocket().ReceiveWaiting(&byte, 1);
    return r.bytes == 0 && r.error == EAGAIN;
}

TEST_F(UserMgrTest, ConnectionsWaitingForLogonAreBoundedPerAddressAndInTime)
{
    m_profile.m_nLogonTimeout = 30;
    Start();
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);

    // 32 strangers from one address wait; the 33rd is closed at once.
    std::vector<std::unique_ptr<AcpTestClient>> strangers;
    for (int i = 0; i < 32; ++i) {
        strangers.push_back(Tcpip());
        ASSERT_TRUE(strangers.back() && strangers.back()->ReadConnectReady()) << i;
    }
    auto refused = Tcpip();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ReadConnectReady());
    EXPECT_TRUE(m_log.Has(
        "Connection from 127.0.0.1 refused and closed: 32 connections from the address wait for logon already"));
    // Another address is not held up, nor is the logged-on client.
    auto other = Tcpip("127.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->ConnectAndLogin("OPER2", "secret"), 1);
    EXPECT_TRUE(Answers(*oper));

    // Past the limit the strangers are closed (their lines within the
    // strangers' budget); the operators stay.
    EXPECT_TRUE(Eventually([&] {
        m_clock.advance(std::chrono::seconds(10));
        return m_commMgr->GetLogonWaitGate().Waiting() == 0;
    }));
    EXPECT_TRUE(m_log.Has("Connection from 127.0.0.1 closed: no logon within 30 seconds"));
    for (auto& stranger : strangers)
        EXPECT_TRUE(stranger->WaitClosed());
    EXPECT_TRUE(Answers(*oper));
    EXPECT_TRUE(Answers(*other));
    EXPECT_EQ(m_commMgr->GetLogonWaitGate().Waiting(), 0);
    // Their places are free again.
    auto next = Tcpip();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ConnectAndLogin("OPER3", "secret"), 1);
}

TEST_F(UserMgrTest, AfterAFailedLogonTheNextAnswerWaitsWhileOtherAddressesGoOn)
{
    m_profile.m_nLogonFailureDelay = 5;
    Start();
    auto first = Tcpip();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ConnectAndLogin("OPER1", "guess1"), 5); // the first failure costs nothing

    // A guesser's next try on a fresh connection waits 5 s ...
    auto second = Tcpip();
    ASSERT_TRUE(second && second->ReadConnectReady() && second->Connect() == 1);
    ASSERT_TRUE(second->SendLogin("OPER1", "guess2"));
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Logon answer for user OPER1 (ip 127.0.0.1) waits 5000 ms"); }));
    // ... while an operator at another address logs on at once.
    auto oper = Tcpip("127.0.0.2");
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER2", "secret"), 1);
    EXPECT_TRUE(NothingYet(*second));
    m_clock.advance(std::chrono::seconds(5));
    AcpReceived answer;
    ASSERT_TRUE(second->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 5); // the refusal code as ever

    // Two failures: the address's next logon waits 10 s, even a right one,
    // and a success forgets the address.
    auto third = Tcpip();
    ASSERT_TRUE(third && third->ReadConnectReady() && third->Connect() == 1);
    ASSERT_TRUE(third->SendLogin("OPER3", "secret"));
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Logon answer for user OPER3 (ip 127.0.0.1) waits 10000 ms"); }));
    EXPECT_TRUE(NothingYet(*third));
    m_clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(third->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 1);
    auto fourth = Tcpip();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->ConnectAndLogin("OPER4", "secret"), 1);
    EXPECT_EQ(m_log.Count("after failed logons"), 2u);
    // A second logon on a logged-on connection is refused without testing
    // a password: the next logon of that id or from that address is
    // answered at once.
    EXPECT_EQ(fourth->Login("OPER4", "secret"), 0);
    auto fifth = Tcpip();
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->ConnectAndLogin("OPER1", "secret"), 1); // at once: the clock stands still
}

// What connections without a logon write is held to a budget a minute per
// source and in all, and told in one line once the minute is over; failed
// logons have a budget of their own and are written whatever others wrote.
TEST_F(UserMgrTest, StrangersLinesBeyondTheirBudgetAreSummarisedAndAFailedLogonStaysVisible)
{
    CLogLineLimiter limiter({3, 5}, &m_clock);
    CLogLineLimiter* previous = ReplaceStrangerLineLimiter(&limiter);
    m_profile.m_nMaxPendingLogonsPerAddress = 1;
    Start();
    // The level sites run, where a connection waiting for logon writes no
    // line of its own: the refusals at the door are the strangers' lines.
    m_log.Log().SetThreshold(LOG_INFO);
    const std::string refusal = "refused and closed: 1 connections from the address wait for logon already";
    // One waits from each address; ten more from each are refused.
    std::vector<std::unique_ptr<AcpTestClient>> clients;
    for (const char* source : {"127.0.0.1", "127.0.0.3"}) {
        clients.push_back(Tcpip(source));
        ASSERT_TRUE(clients.back() && clients.back()->ReadConnectReady());
        for (int i = 0; i < 10; ++i) {
            auto refused = Tcpip(source);
            ASSERT_TRUE(refused);
            EXPECT_FALSE(refused->ReadConnectReady());
        }
    }
    EXPECT_EQ(m_log.Count("Connection from 127.0.0.1 " + refusal), 3u); // its own budget
    EXPECT_EQ(m_log.Count("Connection from 127.0.0.3 " + refusal), 2u); // the rest of the budget in all
    // A failed logon from a fresh source is written all the same.
    auto guesser = Tcpip("127.0.0.2");
    ASSERT_TRUE(guesser);
    EXPECT_EQ(guesser->ConnectAndLogin("OPER1", "guess1"), 5);
    EXPECT_TRUE(m_log.Has("Invalid password entered by OPER1"));
    EXPECT_TRUE(m_log.Has("User ID OPER1 not authorized. Invalid password."));

    // Once the minute is over: one line for the source beyond its own
    // budget, one for all.
    m_clock.advance(std::chrono::seconds(60));
    limiter.Flush();
    EXPECT_TRUE(m_log.Has("W 7 lines caused by connections from 127.0.0.1 without a logon were left out of the log in "
                          "the last minute"));
    EXPECT_FALSE(m_log.Has("caused by connections from 127.0.0.3"));
    // ... the guesser's connect request line among them: it had not logged on.
    EXPECT_TRUE(m_log.Has("W 16 lines caused by connections without a logon were left out of the log in the last "
                          "minute, in all"));
    // A new minute, a new budget.
    auto again = Tcpip("127.0.0.3");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ReadConnectReady());
    EXPECT_EQ(m_log.Count("Connection from 127.0.0.3 " + refusal), 3u);
    // Every line of a connection passes the limiter: it goes once the
    // server has stopped.
    clients.clear();
    again.reset();
    guesser.reset();
    Stop();
    ReplaceStrangerLineLimiter(previous);
}

TEST_F(UserMgrTest, LogonTextsLongerThan255BytesGetZeroAndTheConnectionEnds)
{
    Start();
    struct Case {
        const char* name;
        size_t idLength;
        size_t passwordLength;
        int code;
        bool ends;
    };
    const Case cases[] = {
        {"40,000-byte texts", 40000, 40000, 0, true},
        {"256-byte password", 5, 256, 0, true},
        {"256-byte id", 256, 6, 0, true},
        {"255-byte password", 5, 255, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Tcpip();
        ASSERT_TRUE(client);
        const std::string id = c.idLength == 5 ? std::string("OPER1") : std::string(c.idLength, 'I');
        EXPECT_EQ(client->ConnectAndLogin(id, std::string(c.passwordLength, 'p')), c.code);
        if (c.ends)
            EXPECT_TRUE(client->WaitClosed());
        else
            ExpectLogonType(*client); // the connection goes on
    }
    EXPECT_EQ(m_log.Count("Logon request from 127.0.0.1 with a text of"), 3u);
}

// Nobody locks an id out by guessing: tries dropped at once from one
// address give their places back and cost that address only; the
// administrator at another address is answered at once. A burst from one
// address is answered one try at a time.
TEST_F(UserMgrTest, GuessesFromOneAddressNeitherLockAnIdOutNorComeInABurst)
{
    m_profile.m_nLogonFailureDelay = 1;
    Start();
    for (int i = 0; i < 6; ++i) {
        auto guess = Tcpip();
        ASSERT_TRUE(guess && guess->ReadConnectReady() && guess->Connect() == 1);
        ASSERT_TRUE(guess->SendLogin("ADMINISTRATOR", "guess" + std::to_string(i)));
        // Its delay counts from the failure before: past the cap, it is due.
        // The clock goes on until the answer is read: a single step could
        // come before the server arms the try's timer, which then waits on
        // a clock that no longer moves.
        std::atomic<bool> answered{false};
        std::thread ticking([&] {
            while (!answered.load()) {
                m_clock.advance(CLogonThrottle::kLongestDelay);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        AcpReceived answer;
        const bool read = guess->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer);
        answered.store(true);
        ticking.join();
        ASSERT_TRUE(read);
        EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 5);
    }
    // 24 tries sent at once and dropped before their answers.
    {
        std::vector<std::unique_ptr<AcpTestClient>> dropped;
        for (int i = 0; i < 24; ++i) {
            dropped.push_back(Tcpip());
            ASSERT_TRUE(dropped.back() && dropped.back()->ReadConnectReady() && dropped.back()->Connect() == 1);
            ASSERT_TRUE(dropped.back()->SendLogin("ADMINISTRATOR", "drop" + std::to_string(i)));
        }
        ASSERT_TRUE(Eventually([&] { return CUserMgr::GetUserMgr()->LogonThrottle().InLine("ip 127.0.0.1") == 24; }));
    }
    ASSERT_TRUE(Eventually([&] { return CUserMgr::GetUserMgr()->LogonThrottle().InLine("ip 127.0.0.1") == 0; }));
    // The administrator elsewhere: answered at once, with the clock standing.
    auto admin = Tcpip("127.0.0.2");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);
    EXPECT_FALSE(m_log.Has("Logon answer for user ADMINISTRATOR (ip 127.0.0.2) waits"));

    // A burst from a fresh address: one answer at once, the others one by
    // one as their delays pass.
    constexpr int kBurst = 4;
    std::vector<std::unique_ptr<AcpTestClient>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(Tcpip("127.0.0.3"));
        ASSERT_TRUE(burst.back() && burst.back()->ReadConnectReady() && burst.back()->Connect() == 1);
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (auto& client : burst) {
        ASSERT_TRUE(client->SendLogin("OPER2", "wrong"));
        readers.emplace_back([&answered, c = client.get()] {
            if (c->WaitFor(ACP_RESPONSE_LOGINCLIENT))
                ++answered;
        });
    }
    ASSERT_TRUE(Eventually([&] { return answered.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return m_log.Count("Logon answer for user OPER2 (ip 127.0.0.3) waits") == kBurst - 1; }));
    EXPECT_EQ(answered.load(), 1);
    for (int n = 2; n <= kBurst; ++n) {
        m_clock.advance(CLogonThrottle::kLongestDelay);
        ASSERT_TRUE(Eventually([&] { return answered.load() == n; })) << n;
        EXPECT_EQ(answered.load(), n);
    }
    for (std::thread& reader : readers)
        reader.join();
}

// Logon requests repeated on one connection are answered as redundant, a
// password tested by none of them; past three the connection is closed
// with one line, before its answers can pile up.
TEST_F(UserMgrTest, RepeatedLogonRequestsOnOneConnectionEndIt)
{
    Start();
    auto client = Tcpip();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->ConnectAndLogin("OPER1", "secret"), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client->Login("OPER1", "secret"), 0) << i;
    // Sends fail once the server has closed the connection.
    for (int i = 0; i < 20 && client->SendLogin("OPER1", "secret"); ++i) {
    }
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(m_log.Count("closed after 4 redundant logon requests"), 1u);
    // A fresh connection of the same user and address is answered at once.
    auto again = Tcpip();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ConnectAndLogin("OPER1", "secret"), 1);
}

// When every place for connections waiting for logon is taken, an operator
// from an address that holds none still gets one: the oldest waiting
// connection of the address holding the most is closed. Logged-on
// connections are never closed for it.
TEST_F(UserMgrTest, AFullGateMakesRoomForAnAddressThatHoldsNone)
{
    m_profile.m_nMaxPendingLogons = 6;
    m_profile.m_nMaxPendingLogonsPerAddress = 4;
    Start();
    auto oper = Tcpip("127.0.0.1");
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    std::vector<std::unique_ptr<AcpTestClient>> strangers;
    for (const char* from : {"127.0.0.101", "127.0.0.101", "127.0.0.101", "127.0.0.102", "127.0.0.102",
                             "127.0.0.102"}) {
        strangers.push_back(Tcpip(from));
        ASSERT_TRUE(strangers.back() && strangers.back()->ReadConnectReady());
    }
    ASSERT_TRUE(Eventually([&] { return m_commMgr->GetLogonWaitGate().Waiting() == 6; }));
    // A stranger from an address that holds as many as any other: refused.
    // (Ties: the room is made at the connection that has waited longest.)
    auto more = Tcpip("127.0.0.102");
    ASSERT_TRUE(more);
    more->ReadConnectReady();
    ASSERT_TRUE(more->WaitClosed());

    auto other = Tcpip("127.0.0.200");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->ConnectAndLogin("OPER2", "secret"), 1);
    // The first stranger of the address holding the most went.
    EXPECT_TRUE(strangers.front()->WaitClosed());
    EXPECT_EQ(m_log.Count("closed to make room for 127.0.0.200"), 1u);
    EXPECT_TRUE(Answers(*oper));
    EXPECT_TRUE(Answers(*other));
}

// Connections before logon count until their handlers are gone, waiting
// and ending alike: with the teardown of ended connections held, the
// handlers alive never pass their bound; below it a source holding no place
// still gets a handler (room made at the address holding the most), at it
// every newcomer is closed at accept with one line, and once the ended ones
// are gone the next operator logs on.
TEST_F(UserMgrTest, ConnectionsBeforeLogonAliveStayWithinTheirBoundUntilTheyAreGone)
{
    m_profile.m_nMaxPendingLogons = 3;
    m_profile.m_nMaxPendingLogonsPerAddress = 3;
    m_profile.m_nMaxConnectionsBeforeLogon = 7;
    Start();
    const CLogonWaitGate& gate = m_commMgr->GetLogonWaitGate();
    m_commMgr->HoldEndedHandlers(true);
    // Three connect and go: their places are free again, their handlers
    // still count.
    for (int i = 0; i < 3; ++i) {
        auto gone = Tcpip("127.0.0.101");
        ASSERT_TRUE(gone && gone->ReadConnectReady()) << i;
    }
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 0 && m_commMgr->GetHandlerCount() == 0; }));
    EXPECT_EQ(gate.Alive(), 3);
    std::vector<std::unique_ptr<AcpTestClient>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(Tcpip("127.0.0.101"));
        ASSERT_TRUE(waiting.back() && waiting.back()->ReadConnectReady()) << i;
    }
    EXPECT_EQ(gate.Waiting(), 3);
    EXPECT_EQ(gate.Alive(), 6);
    // An operator from an address holding none: room is made.
    auto oper = Tcpip("127.0.0.102");
    ASSERT_TRUE(oper && oper->ReadConnectReady());
    EXPECT_TRUE(waiting.front()->WaitClosed());
    EXPECT_EQ(gate.Alive(), 7);
    // At the bound nobody gets a handler, whatever the address holds.
    for (const char* from : {"127.0.0.103", "127.0.0.104", "127.0.0.101"}) {
        auto refused = Tcpip(from);
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ReadConnectReady()) << from;
        EXPECT_LE(gate.Alive(), 7);
    }
    EXPECT_EQ(m_log.Count("7 connections without logon are waiting or ending already"), 1u); // one line a spell
    EXPECT_EQ(oper->Connect(), 1u);
    EXPECT_EQ(oper->Login("OPER1", "secret"), 1);
    // The ended ones go: the next operator gets in.
    m_commMgr->HoldEndedHandlers(false);
    auto next = Tcpip("127.0.0.103");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ConnectAndLogin("OPER2", "secret"), 1);
    EXPECT_TRUE(Answers(*oper));
}

// Fair share never picks a victim by address order: K new addresses arrive,
// one connection each, while an operator from an address of its own waits
// at the logon prompt. Below the places the operator's logon is answered,
// wherever its address sorts; at or beyond them the connections that have
// waited longest are closed, the operator's first.
TEST_F(UserMgrTest, AFullGateClosesTheConnectionThatHasWaitedLongestWhateverItsAddress)
{
    constexpr int kPlaces = 4;
    m_profile.m_nMaxPendingLogons = kPlaces;
    Start();
    const CLogonWaitGate& gate = m_commMgr->GetLogonWaitGate();
    struct Row {
        const char* operatorFrom; // sorts before or after the newcomers' 127.0.0.150...
        int newcomers;
        bool operatorClosed;
        int newcomersClosed; // the oldest ones
    };
    const Row rows[] = {
        {"127.0.0.10", kPlaces - 1, false, 0}, {"127.0.0.99", kPlaces - 1, false, 0},
        {"127.0.0.10", kPlaces, true, 0},      {"127.0.0.99", kPlaces, true, 0},
        {"127.0.0.10", kPlaces + 2, true, 2},  {"127.0.0.99", kPlaces + 2, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.operatorFrom) + " with " + std::to_string(row.newcomers) + " newcomers");
        auto oper = Tcpip(row.operatorFrom);
        ASSERT_TRUE(oper && oper->ReadConnectReady());
        std::vector<std::unique_ptr<AcpTestClient>> newcomers;
        for (int i = 0; i < row.newcomers; ++i) {
            const std::string from = "127.0.0." + std::to_string(150 + i);
            newcomers.push_back(Tcpip(from.c_str()));
            ASSERT_TRUE(newcomers.back() && newcomers.back()->ReadConnectReady()) << from;
        }
        if (row.operatorClosed) {
            EXPECT_TRUE(oper->WaitClosed());
        } else {
            EXPECT_EQ(oper->Connect(), 1u);
            EXPECT_EQ(oper->Login("OPER1", "secret"), 1);
        }
        for (int i = 0; i < row.newcomersClosed; ++i)
            EXPECT_TRUE(newcomers[static_cast<size_t>(i)]->WaitClosed()) << i;
        // The newest still wait: their logons are answered.
        EXPECT_EQ(newcomers.back()->Connect(), 1u);
        EXPECT_EQ(newcomers.back()->Login("OPER2", "secret"), 1);
        oper.reset();
        newcomers.clear();
        ASSERT_TRUE(Eventually([&] { return gate.Alive() == 0 && m_commMgr->GetHandlerCount() == 0; }));
    }
}

// The client and telnet ports keep half the descriptor reserve of the
// others: a connection that would leave fewer free is closed at once, with
// one line, and the ports go on listening once descriptors are free again.
TEST_F(UserMgrTest, TheClientAndTelnetPortsKeepTheDescriptorReserve)
{
    m_profile.m_nDescriptorReserve = 64;
    EnableTelnet();
    Start();
    // The clients' sockets exist before the limit comes down.
    auto refusedClient = std::make_unique<CDeviceTcpip>();
    refusedClient->SetConfig(DEVICE_MODE_CLIENT, m_nPort, "127.0.0.1");
    ASSERT_TRUE(refusedClient->Init() && refusedClient->Open());
    {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const std::optional<uint64_t> open = kvn::CountOpenDescriptors();
        ASSERT_TRUE(open);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(*open + 20); // fewer than 32 free
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        ASSERT_TRUE(refusedClient->Connect(static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())));
        AcpTestClient client(std::move(refusedClient));
        EXPECT_FALSE(client.ReadConnectReady());
        RawClient terminal(m_nTelnetPort);
        EXPECT_TRUE(terminal.Connected() && terminal.ReadUntilClosed());
        EXPECT_EQ(terminal.Received(), "");
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_TRUE(m_log.Has("Client connection from 127.0.0.1 closed at once: fewer than 32 descriptors are free"));
    EXPECT_TRUE(m_log.Has("Telnet connection from 127.0.0.1 closed at once: fewer than 32 descriptors are free"));
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    EXPECT_TRUE(Telnet() != nullptr);
}

// Closes a client's connection at once, without TIME-WAIT: tests that
// make thousands of connections would run out of loopback ports.
void CloseAtOnce(std::unique_ptr<AcpTestClient>& client)
{
    if (auto* tcpip = dynamic_cast<CDeviceTcpip*>(&client->Device())) {
        const linger hard{1, 0};
        ::setsockopt(tcpip->GetSocket().Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    client.reset();
}

// Nothing of a connection that never logged on is kept past its end: after
// hundreds of strangers the users kept are the logged-on one and the
// one that logged on and left (kept a while for late messages about it).
TEST_F(UserMgrTest, NothingOfAConnectionThatNeverLoggedOnIsKeptPastItsEnd)
{
    Start();
    auto oper = Tcpip("127.0.0.2");
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    {
        auto left = Tcpip("127.0.0.2");
        ASSERT_TRUE(left);
        ASSERT_EQ(left->ConnectAndLogin("OPER2", "secret"), 1);
    }
    constexpr int kStrangers = 200;
    constexpr int kThreads = 8;
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kStrangers; i += kThreads) {
                const std::string from = "127.0.1." + std::to_string(1 + i % 200);
                auto stranger = Tcpip(from.c_str());
                if (!stranger) {
                    ++failed;
                    continue;
                }
                if (stranger->ReadConnectReady())
                    ++served;
                // Half of them speak before they go, so they get a user.
                if (i % 2 == 0)
                    stranger->SendRaw(WireMessage(ACP_REQUEST_LOGTRACELEVEL, CAcp::MakeAcpHandle(0, 4095), 0));
                CloseAtOnce(stranger);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(served.load(), kStrangers / 2);
    ASSERT_TRUE(Eventually([&] { return m_commMgr->GetHandlerCount() == 1 && m_userMgr->GetKeptUserCount() == 2; }))
        << m_commMgr->GetHandlerCount() << " handlers, " << m_userMgr->GetKeptUserCount() << " users kept, "
        << m_userMgr->GetDeletedUserCount() << " deleted";
    EXPECT_EQ(m_userMgr->GetDeletedUserCount(), 1);
    EXPECT_EQ(CUserMgr::GetUserCount(), 1);
    EXPECT_TRUE(Answers(*oper));
}

// A connection that ends while its user is being made (here: no logon
// within its time) is held until the users component has answered, so the
// answer never finds it gone; the user made for it hears that it was not
// bound and ends at once, and nothing of either is kept.
TEST_F(UserMgrTest, AUserMadeForAConnectionThatEndedMeanwhileEndsAtOnce)
{
    m_profile.m_nLogonTimeout = 30;
    Start();
    ASSERT_EQ(m_userQueue->suspend(), 0);
    auto stranger = Tcpip("127.0.0.9");
    ASSERT_TRUE(stranger && stranger->ReadConnectReady());
    ASSERT_TRUE(stranger->SendRaw(WireMessage(ACP_REQUEST_LOGTRACELEVEL, CAcp::MakeAcpHandle(0, 4095), 0)));
    ASSERT_TRUE(Eventually([&] { return m_userQueue->hasQueued(ACP_USERMGR_CONNECTNOTIFY); }));
    ASSERT_TRUE(Eventually([&] {
        m_clock.advance(std::chrono::seconds(10));
        return m_log.Has("Connection from 127.0.0.9 closed: no logon within 30 seconds");
    }));
    EXPECT_EQ(m_commMgr->GetHandlerCount(), 1);
    m_userQueue->resume();
    EXPECT_TRUE(stranger->WaitClosed());
    EXPECT_TRUE(Eventually([&] {
        return m_commMgr->GetHandlerCount() == 0 && m_userMgr->GetPendingUserCount() == 0 &&
               m_userMgr->GetKeptUserCount() == 0 && m_userMgr->GetDeletedUserCount() == 0;
    })) << m_commMgr->GetHandlerCount() << " handlers, " << m_userMgr->GetPendingUserCount() << " pending, "
        << m_userMgr->GetKeptUserCount() << " kept";
}

// The local pipe's connections wait for their logon under the same bounds,
// counted by the connecting account, and within the same time.
TEST_F(UserMgrTest, PipeConnectionsWaitingForLogonAreBoundedByAccountAndInTime)
{
    m_profile.m_nMaxPendingLogonsPerAddress = 2;
    m_profile.m_nLogonTimeout = 30;
    Start();
    auto first = Pipe();
    auto second = Pipe();
    ASSERT_TRUE(first && second && first->ReadConnectReady() && second->ReadConnectReady());
    auto third = Pipe();
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->ReadConnectReady());
    const std::string uid = "uid " + std::to_string(::getuid());
    EXPECT_TRUE(m_log.Has("Connection from " + uid + " refused and closed: 2 connections from the address"));
    EXPECT_TRUE(Eventually([&] {
        m_clock.advance(std::chrono::seconds(10));
        return m_log.Count("closed: no logon within 30 seconds") == 2;
    }));
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_TRUE(second->WaitClosed());
    // A place in the gate goes with its connection's handler, after the close.
    ASSERT_TRUE(Eventually([&] { return m_commMgr->GetLogonWaitGate().Waiting() == 0; }));
    auto oper = Pipe();
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
}

// The throttle itself, on times of its own. A try's wake records when its
// turn comes.
struct Turns {
    std::map<CLogonThrottle::Ticket, kvn::TimePoint> woken;
    CLogonThrottle::Wake For(CLogonThrottle::Ticket* ticket)
    {
        return [this, ticket](kvn::TimePoint due) {
            woken[*ticket] = due;
            return true;
        };
    }
};

TEST(LogonThrottle, DelaysDoubleUpTo30Seconds)
{
    CLogonThrottle throttle(std::chrono::seconds(1));
    struct Case {
        int failures;
        int64_t ms;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1000}, Case{2, 2000}, Case{5, 16000}, Case{6, 30000}, Case{40, 30000}})
        EXPECT_EQ(throttle.DelayAfter(c.failures).count(), c.ms) << c.failures;
    EXPECT_FALSE(CLogonThrottle(std::chrono::seconds(0)).Enabled());
}

// A burst of tries from one source costs what the same tries in a row
// cost: each waits for the one before it, then for its delay; another
// source is not held up, and a try that leaves gives its place back.
TEST(LogonThrottle, TriesOfOneSourceAreAnsweredOneAfterAnother)
{
    using std::chrono::seconds;
    CLogonThrottle throttle(std::chrono::seconds(1));
    Turns turns;
    const kvn::TimePoint t0{};
    const CLogonThrottle::Keys guess{"ip 10.0.0.9", "ADMINISTRATOR"};
    CLogonThrottle::Ticket first = 0, second = 0, third = 0, fourth = 0;
    const auto a = throttle.Join(guess, t0, turns.For(&first));
    first = a.ticket;
    ASSERT_TRUE(a.due);
    EXPECT_EQ(*a.due, t0); // a fresh source: at once
    const auto b = throttle.Join(guess, t0, turns.For(&second));
    second = b.ticket;
    const auto c = throttle.Join(guess, t0, turns.For(&third));
    third = c.ticket;
    const auto d = throttle.Join(guess, t0, turns.For(&fourth));
    fourth = d.ticket;
    EXPECT_FALSE(b.due);
    EXPECT_FALSE(c.due);
    EXPECT_EQ(throttle.InLine("ip 10.0.0.9"), 4u);

    // Another source is answered at once, however many wait here.
    CLogonThrottle::Ticket other = 0;
    const auto o = throttle.Join({"ip 10.0.0.7", "ADMINISTRATOR"}, t0, turns.For(&other));
    other = o.ticket;
    ASSERT_TRUE(o.due);
    EXPECT_EQ(*o.due, t0);

    throttle.Answered(first, false, t0);
    ASSERT_TRUE(turns.woken.count(second));
    EXPECT_EQ(turns.woken[second], t0 + seconds(1));
    EXPECT_FALSE(throttle.Due(third, t0 + seconds(5))); // not its turn yet
    // The third leaves (its connection ended): its place goes.
    throttle.Leave(third, t0 + seconds(1));
    EXPECT_FALSE(turns.woken.count(third));
    throttle.Answered(second, false, t0 + seconds(1));
    ASSERT_TRUE(turns.woken.count(fourth));
    EXPECT_EQ(turns.woken[fourth], t0 + seconds(3)); // two failures: 2 s after the last
    EXPECT_EQ(*throttle.Due(fourth, t0 + seconds(2)), t0 + seconds(3));
    throttle.Leave(fourth, t0 + seconds(2));
    EXPECT_EQ(throttle.InLine("ip 10.0.0.9"), 0u);
    // The other source's failures never reached it.
    throttle.Answered(other, true, t0);
    CLogonThrottle::Ticket again = 0;
    const auto turn = throttle.Join({"ip 10.0.0.7", "OPER1"}, t0, turns.For(&again));
    ASSERT_TRUE(turn.due);
    EXPECT_EQ(*turn.due, t0);
}

// However many tries come at once, none is due more than the cap after the
// answer before it; a success forgets its source's record and its pair's,
// not the record of another id from the same source.
TEST(LogonThrottle, NoTryIsDueFurtherThanTheCapAndASuccessForgetsItsOwnRecords)
{
    using std::chrono::seconds;
    CLogonThrottle throttle(std::chrono::seconds(1));
    Turns turns;
    const CLogonThrottle::Keys guess{"ip 10.0.0.9", "ADMINISTRATOR"};
    kvn::TimePoint now{};
    std::vector<CLogonThrottle::Ticket> tickets(200);
    for (auto& ticket : tickets)
        ticket = throttle.Join(guess, now, turns.For(&ticket)).ticket;
    kvn::TimePoint lastFailure{};
    for (size_t i = 0; i + 1 < tickets.size(); ++i) {
        throttle.Answered(tickets[i], false, now);
        lastFailure = now;
        ASSERT_TRUE(turns.woken.count(tickets[i + 1])) << i;
        const kvn::TimePoint due = turns.woken[tickets[i + 1]];
        ASSERT_LE(due - now, CLogonThrottle::kLongestDelay) << i;
        now = due;
    }
    // The last one leaves unanswered, soon after the last failure.
    now = lastFailure + std::chrono::seconds(1);
    throttle.Leave(tickets.back(), now);

    // The real user of the source logs on with another id: the guessed id's
    // record stays.
    CLogonThrottle::Ticket user = 0;
    user = throttle.Join({"ip 10.0.0.9", "OPER1"}, now, turns.For(&user)).ticket;
    throttle.Answered(user, true, now);
    CLogonThrottle::Ticket oper = 0;
    const auto operTurn = throttle.Join({"ip 10.0.0.9", "OPER1"}, now, turns.For(&oper));
    oper = operTurn.ticket;
    ASSERT_TRUE(operTurn.due);
    EXPECT_EQ(*operTurn.due, now);
    throttle.Leave(oper, now);
    CLogonThrottle::Ticket guessAgain = 0;
    const auto turn = throttle.Join(guess, now, turns.For(&guessAgain));
    ASSERT_TRUE(turn.due);
    EXPECT_EQ(*turn.due, lastFailure + CLogonThrottle::kLongestDelay);
}

// A try whose thread has ended cannot be told of its turn: it leaves, and
// the next one gets it.
TEST(LogonThrottle, ATryThatCannotBeToldLeavesTheLine)
{
    CLogonThrottle throttle(std::chrono::seconds(1));
    Turns turns;
    const kvn::TimePoint t0{};
    const CLogonThrottle::Keys keys{"uid 1000", "OPER1"};
    CLogonThrottle::Ticket first = 0, gone = 0, next = 0;
    first = throttle.Join(keys, t0, turns.For(&first)).ticket;
    gone = throttle.Join(keys, t0, [](kvn::TimePoint) { return false; }).ticket;
    next = throttle.Join(keys, t0, turns.For(&next)).ticket;
    throttle.Answered(first, false, t0);
    ASSERT_TRUE(turns.woken.count(next));
    EXPECT_FALSE(throttle.Due(gone, t0));
    EXPECT_EQ(throttle.InLine("uid 1000"), 1u);
}

TEST(LogonThrottle, RecordsAreBoundedByForgettingTheOldestFailure)
{
    CLogonThrottle throttle(std::chrono::seconds(1));
    Turns turns;
    const kvn::TimePoint t0{};
    for (size_t i = 0; i < CLogonThrottle::kMaxKeys; ++i) {
        CLogonThrottle::Ticket ticket = 0;
        ticket = throttle.Join({"ip 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "U"},
                               t0 + std::chrono::milliseconds(i), turns.For(&ticket))
                     .ticket;
        throttle.Answered(ticket, false, t0 + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(throttle.KeyCount(), CLogonThrottle::kMaxKeys);
}

} // namespace

// A logon request whose answer waits is held past the connection it came
// on: the connection's pool goes when the connection ends, the request
// later (when its wait ends and at the deleted users' flush), and the
// server goes on answering. Run under the sanitizers, a request left in the
// pool is a use of freed memory here.
TEST_F(UserMgrTest, AHeldLogonRequestOutlivesItsConnection)
{
    m_profile.m_nLogonFailureDelay = 5;
    Start();
    auto guesser = Tcpip();
    ASSERT_TRUE(guesser);
    EXPECT_EQ(guesser->ConnectAndLogin("ADMINISTRATOR", "guess1"), 5);
    auto held = Tcpip();
    ASSERT_TRUE(held && held->ReadConnectReady() && held->Connect() == 1);
    ASSERT_TRUE(held->SendLogin("ADMINISTRATOR", "guess2"));
    ASSERT_TRUE(Eventually([&] { return m_log.Has("waits 5000 ms after failed logons"); }));
    // Both connections end while the second request is held.
    const size_t endedBefore = m_log.Count("ShutNotify successful. Total handlers");
    held->Device().Close();
    guesser->Device().Close();
    ASSERT_TRUE(Eventually([&] { return m_log.Count("ShutNotify successful. Total handlers") == endedBefore + 2; }));

    // Another address is answered, the held request's wait ends, and the
    // users that left are deleted five minutes on.
    auto oper = Tcpip("127.0.0.2");
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    m_clock.advance(std::chrono::seconds(5));
    for (int tick = 1; tick <= 4; ++tick) {
        m_clock.advance(std::chrono::seconds(90));
        ASSERT_TRUE(Eventually([&] { return m_log.Count("CheckUsers timer fired") >= static_cast<size_t>(tick); }));
    }
    EXPECT_TRUE(Eventually([&] { return m_userMgr->GetDeletedUserCount() == 0; }));
    EXPECT_TRUE(Answers(*oper));
    Stop();
}
