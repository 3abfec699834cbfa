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
    auto oper = Tcpip("127.0.0.3");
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
    // Their places are free again, once the address's spell at accept (its
    // connections ended before their logon) has passed.
    m_clock.advance(std::chrono::seconds(11));
    auto next = Tcpip();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ConnectAndLogin("OPER3", "secret"), 1);
}

TEST_F(UserMgrTest, AFailedLogonsAnswerWaitsItsDelayWhileRightPasswordsAreAnsweredAtOnce)
{
    m_profile.m_nLogonFailureDelay = 5;
    Start();
    auto guess = SentLogon("OPER1", "guess1");
    ASSERT_TRUE(guess);
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Logon answer for user OPER1 (ip 127.0.0.1) waits 5000 ms"); }));
    // Meanwhile operators at another address and at the same one log on at
    // once: a right password waits for no failure.
    auto oper = Tcpip("127.0.0.2");
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER2", "secret"), 1);
    auto same = Tcpip();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->ConnectAndLogin("OPER3", "secret"), 1);
    EXPECT_TRUE(NothingYet(*guess));
    m_clock.advance(std::chrono::seconds(5));
    AcpReceived answer;
    ASSERT_TRUE(guess->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 5); // the refusal code as ever
    ExpectLogonType(*guess);

    // The success forgot the address's record, not the guessed id's at the
    // address: its next failure waits 10 s.
    auto second = SentLogon("OPER1", "guess2");
    ASSERT_TRUE(second);
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Logon answer for user OPER1 (ip 127.0.0.1) waits 10000 ms"); }));
    m_clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(second->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 5);
    // A second logon on a logged-on connection is refused without testing
    // a password, and at once.
    EXPECT_EQ(same->Login("OPER3", "secret"), 0);
    EXPECT_EQ(m_log.Count("after failed logons"), 2u);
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

// Nobody locks an id out by guessing, nor guesses faster than one source's
// four places and the delays of its failures allow: a burst from one
// address is checked four at a time, the others waiting for places; tries
// dropped before their answers give their places back (a failure's only
// once its delay has run); the administrator at another address is
// answered at once.
TEST_F(UserMgrTest, GuessesFromOneAddressNeitherLockAnIdOutNorComeFasterThanItsPlacesAllow)
{
    m_profile.m_nLogonFailureDelay = 1;
    Start();
    CLogonThrottle& throttle = CUserMgr::GetUserMgr()->LogonThrottle();
    constexpr int kBurst = 8;
    std::vector<std::unique_ptr<AcpTestClient>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(Tcpip("127.0.0.3"));
        ASSERT_TRUE(burst.back() && burst.back()->ReadConnectReady() && burst.back()->Connect() == 1);
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (auto& client : burst) {
        ASSERT_TRUE(client->SendLogin("ADMINISTRATOR", "wrong"));
        readers.emplace_back([&answered, c = client.get()] {
            if (c->WaitFor(ACP_RESPONSE_LOGINCLIENT))
                ++answered;
        });
    }
    ASSERT_TRUE(Eventually([&] {
        return throttle.Taken("ip 127.0.0.3") == 4 && throttle.WaitingForPlace("ip 127.0.0.3") == kBurst - 4;
    }));
    EXPECT_EQ(answered.load(), 0); // the failures' answers wait their delays
    // The administrator elsewhere: answered at once, with the clock standing.
    auto admin = Tcpip("127.0.0.2");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);
    EXPECT_EQ(answered.load(), 0);
    // The clock goes on until every try of the burst is answered: a single
    // step could come before the server arms a try's timer, which then
    // waits on a clock that no longer moves.
    {
        std::atomic<bool> done{false};
        std::thread ticking([&] {
            while (!done.load()) {
                m_clock.advance(std::chrono::seconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        EXPECT_TRUE(Eventually([&] { return answered.load() == kBurst; }));
        done.store(true);
        ticking.join();
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(m_log.Count("Logon answer for user ADMINISTRATOR (ip 127.0.0.3) waits"), static_cast<size_t>(kBurst));

    // 24 tries sent at once and dropped before their answers: nothing of
    // them waits for long.
    {
        std::vector<std::unique_ptr<AcpTestClient>> dropped;
        for (int i = 0; i < 24; ++i) {
            dropped.push_back(SentLogon("ADMINISTRATOR", "drop" + std::to_string(i)));
            ASSERT_TRUE(dropped.back()) << i;
        }
        ASSERT_TRUE(Eventually([&] { return throttle.WaitingForPlace("ip 127.0.0.1") == 20; }));
    }
    ASSERT_TRUE(Eventually([&] { return throttle.WaitingForPlace("ip 127.0.0.1") == 0; }));
    m_clock.advance(CLogonThrottle::kLongestDelay);
    EXPECT_EQ(throttle.Taken("ip 127.0.0.1"), 0u);
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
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

// Connections before logon count until they are gone: the connections
// alive never pass their bound; at it every newcomer is closed at accept
// with one line, whatever its address holds, and once one of them is gone
// the next operator logs on.
TEST_F(UserMgrTest, ConnectionsBeforeLogonAliveStayWithinTheirBoundUntilTheyAreGone)
{
    m_profile.m_nMaxPendingLogons = 7;
    m_profile.m_nMaxPendingLogonsPerAddress = 7;
    m_profile.m_nMaxConnectionsBeforeLogon = 7;
    Start();
    const CLogonWaitGate& gate = m_commMgr->GetLogonWaitGate();
    std::vector<std::unique_ptr<AcpTestClient>> waiting;
    for (int i = 0; i < 7; ++i) {
        waiting.push_back(Tcpip("127.0.0.101"));
        ASSERT_TRUE(waiting.back() && waiting.back()->ReadConnectReady()) << i;
    }
    EXPECT_EQ(gate.Alive(), 7);
    for (const char* from : {"127.0.0.103", "127.0.0.104", "127.0.0.101"}) {
        auto closed = Tcpip(from);
        ASSERT_TRUE(closed);
        EXPECT_FALSE(closed->ReadConnectReady()) << from;
        EXPECT_LE(gate.Alive(), 7);
    }
    EXPECT_EQ(m_log.Count("7 connections without logon are waiting or ending already"), 1u); // one line a spell
    // One goes: an operator gets in.
    waiting.front().reset();
    ASSERT_TRUE(Eventually([&] { return gate.Alive() == 6; }));
    auto oper = Tcpip("127.0.0.102");
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    EXPECT_TRUE(Answers(*oper));
}

// The client and telnet ports keep half the descriptor reserve of the
// others, the pipe the whole of it: a connection that would leave fewer
// free is closed at once, with one line, and the ports go on listening once
// descriptors are free again.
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
        // The pipe keeps the whole reserve.
        auto local = Pipe();
        EXPECT_TRUE(local && !local->ReadConnectReady());
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_TRUE(m_log.Has("Client connection from 127.0.0.1 closed at once: fewer than 32 descriptors are free"));
    EXPECT_TRUE(m_log.Has("Telnet connection from 127.0.0.1 closed at once: fewer than 32 descriptors are free"));
    EXPECT_TRUE(m_log.Has("Local connection from uid " + std::to_string(::getuid()) +
                          " closed at once: fewer than 64 descriptors are free"));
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

// A connection that ends while its accepted logon is handed over (its user
// is being made) is held until the users component has answered, so the
// answer never finds it gone; the user made for it hears that it was not
// bound and ends at once, its reservation of the id goes with it, and
// nothing of either is kept.
TEST_F(UserMgrTest, AUserMadeForAConnectionThatEndedMeanwhileEndsAtOnce)
{
    Start();
    ASSERT_EQ(m_userQueue->suspend(), 0);
    auto oper = Tcpip("127.0.0.9");
    ASSERT_TRUE(oper && oper->ReadConnectReady() && oper->Connect() == 1 && oper->SendLogin("OPER1", "secret"));
    ASSERT_TRUE(Eventually([&] { return m_userQueue->hasQueued(ACP_USERMGR_LOGONACCEPTED); }));
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 1u);
    CloseAtOnce(oper);
    EXPECT_TRUE(Eventually([&] { return m_log.Has("read discontinued due to"); })) << "the handler did not see the end";
    EXPECT_EQ(m_commMgr->GetHandlerCount(), 1);
    m_userQueue->resume();
    EXPECT_TRUE(Eventually([&] {
        return m_commMgr->GetHandlerCount() == 0 && m_userMgr->GetPendingUserCount() == 0 &&
               m_userMgr->GetKeptUserCount() == 0 && m_userMgr->GetDeletedUserCount() == 0 &&
               m_userMgr->GetLogonReservationCount() == 0;
    })) << m_commMgr->GetHandlerCount() << " handlers, " << m_userMgr->GetPendingUserCount() << " pending, "
        << m_userMgr->GetKeptUserCount() << " kept, " << m_userMgr->GetLogonReservationCount() << " reserved";
    EXPECT_TRUE(m_log.Has("No user bound to the connection."));
    // The id is free at once.
    auto again = Tcpip("127.0.0.9");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ConnectAndLogin("OPER1", "secret"), 1);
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

} // namespace

// A logon request that waits for its turn, and a failure's answer that
// waits its delay, are held past the connection they came on: the
// connection's pool goes when the connection ends, the request and the
// answer later (when their waits end and at the deleted users' flush), and
// the server goes on answering. Run under the sanitizers, a request left in
// the pool is a use of freed memory here.
TEST_F(UserMgrTest, AHeldLogonRequestAndAHeldAnswerOutliveTheirConnections)
{
    m_profile.m_nLogonFailureDelay = 5;
    Start();
    // Four failures hold the address's places for their delays ...
    std::vector<std::unique_ptr<AcpTestClient>> guessers;
    for (int i = 0; i < 4; ++i) {
        guessers.push_back(SentLogon("ADMINISTRATOR", "guess" + std::to_string(i)));
        ASSERT_TRUE(guessers.back()) << i;
    }
    ASSERT_TRUE(Eventually([&] { return m_log.Count("after failed logons") == 4; }));
    // ... so the fifth waits for a place.
    auto held = SentLogon("ADMINISTRATOR", "guess5");
    ASSERT_TRUE(held);
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Logon of user ADMINISTRATOR (ip 127.0.0.1) waits 5000 ms for its turn"); }));
    // Its connection and a guesser's end meanwhile.
    const CLogonWaitGate& gate = m_commMgr->GetLogonWaitGate();
    const int aliveBefore = gate.Alive();
    held->Device().Close();
    guessers.front()->Device().Close();
    ASSERT_TRUE(Eventually([&] { return gate.Alive() == aliveBefore - 2; })) << gate.Alive();

    // Another address is answered, the waits end, and the users that left
    // are deleted five minutes on.
    auto oper = Tcpip("127.0.0.2");
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    m_clock.advance(std::chrono::seconds(40));
    for (size_t i = 1; i < guessers.size(); ++i)
        EXPECT_TRUE(guessers[i]->WaitFor(ACP_RESPONSE_LOGINCLIENT)) << i;
    for (int tick = 1; tick <= 4; ++tick) {
        m_clock.advance(std::chrono::seconds(90));
        ASSERT_TRUE(Eventually([&] { return m_log.Count("CheckUsers timer fired") >= static_cast<size_t>(tick); }));
    }
    EXPECT_TRUE(Eventually([&] { return m_userMgr->GetDeletedUserCount() == 0; }));
    EXPECT_TRUE(Answers(*oper));
    Stop();
}
