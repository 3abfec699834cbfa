// The server's doors before logon, with the users component in-process on
// the manual clock: connections waiting for logon bounded per client
// address and in time while logged-on clients go on, answers after failed
// logons that wait (one client's guesses never hold up another's logon),
// and logon texts no logon can have.
#include "user/user_test_fixture.h"

#include "acp/acp.h"
#include "log/log_line_limiter.h"
#include "user/logon_throttle.h"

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
    const kvn::TimePoint now = m_clock.now();
    EXPECT_EQ(CUserMgr::GetUserMgr()->LogonThrottle().AnswerTime({"user OPER4", "ip 127.0.0.1"}, now), now);
}

// What connections without a logon write is held to a budget a minute per
// source and in all, and told in one line once the minute is over; a
// source's first failed logons are written whatever others wrote.
TEST_F(UserMgrTest, StrangersLinesBeyondTheirBudgetAreSummarisedAndAFailedLogonStaysVisible)
{
    CLogLineLimiter limiter({3, 5}, &m_clock);
    CLogLineLimiter* previous = ReplaceStrangerLineLimiter(&limiter);
    m_profile.m_nMaxPendingLogonsPerAddress = 1;
    Start();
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
    EXPECT_TRUE(m_log.Has("W 15 lines caused by connections without a logon were left out of the log in the last "
                          "minute, in all"));
    // A new minute, a new budget.
    auto again = Tcpip("127.0.0.3");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ReadConnectReady());
    EXPECT_EQ(m_log.Count("Connection from 127.0.0.3 " + refusal), 3u);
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

// The throttle itself, on a clock of its own.
TEST(LogonThrottle, DelaysDoubleUpTo30SecondsAndSimultaneousTriesQueue)
{
    CLogonThrottle throttle(std::chrono::seconds(1));
    struct Case {
        int failures;
        int64_t ms;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1000}, Case{2, 2000}, Case{5, 16000}, Case{6, 30000}, Case{40, 30000}})
        EXPECT_EQ(throttle.DelayAfter(c.failures).count(), c.ms) << c.failures;

    const kvn::TimePoint t0{};
    using std::chrono::seconds;
    const CLogonThrottle::Keys guess{"user OPER1", "ip 10.0.0.9"};
    EXPECT_EQ(throttle.AnswerTime(guess, t0), t0);
    throttle.Answered(guess, false, t0);
    // Three tries at once: answered one after another, 1 s apart at first.
    EXPECT_EQ(throttle.AnswerTime(guess, t0), t0 + seconds(1));
    EXPECT_EQ(throttle.AnswerTime(guess, t0), t0 + seconds(2));
    // Another id from the same address waits behind them; another id from
    // elsewhere does not.
    EXPECT_EQ(throttle.AnswerTime({"user OPER2", "ip 10.0.0.9"}, t0), t0 + seconds(3));
    EXPECT_EQ(throttle.AnswerTime({"user OPER3", "ip 10.0.0.7"}, t0), t0);
    // A success forgets its keys.
    throttle.Answered(guess, true, t0 + seconds(3));
    EXPECT_EQ(throttle.AnswerTime(guess, t0 + seconds(3)), t0 + seconds(3));

    // No delay at all when the first delay is 0.
    CLogonThrottle none(std::chrono::seconds(0));
    none.Answered(guess, false, t0);
    EXPECT_EQ(none.AnswerTime(guess, t0), t0);
}

TEST(LogonThrottle, KeysAreBoundedByForgettingTheOldestFailure)
{
    CLogonThrottle throttle(std::chrono::seconds(1));
    const kvn::TimePoint t0{};
    for (size_t i = 0; i < CLogonThrottle::kMaxKeys + 10; ++i)
        throttle.Answered({"user U" + std::to_string(i), ""}, false, t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(throttle.KeyCount(), CLogonThrottle::kMaxKeys);
    // The newest is still remembered, the oldest not.
    const kvn::TimePoint later = t0 + std::chrono::milliseconds(CLogonThrottle::kMaxKeys + 10);
    EXPECT_GT(throttle.AnswerTime({"user U" + std::to_string(CLogonThrottle::kMaxKeys + 9), ""}, later), later);
    EXPECT_EQ(throttle.AnswerTime({"user U0", ""}, later), later);
}

} // namespace
