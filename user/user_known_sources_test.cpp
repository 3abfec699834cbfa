// Strangers cannot lock out an operator who has logged on before, hide a
// guess, or queue a right password behind wrong ones: with the users
// component in-process on the manual clock and clients over loopback, a
// known address keeps its room before logon whatever the strangers fill,
// sources that churn are closed at accept (a known one never), an id
// guessed from many addresses is paced for those not known for it, a
// right password is answered before the wrong ones' delays have run, and a
// flood of the pipe leaves no descriptors behind while the manager's
// thread is held.
#include "user/user_test_fixture.h"

#include "platform/descriptor_limit.h"
#include "svrcom/known_sources.h"
#include "user/logon_throttle.h"

#include <atomic>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace usertest;

namespace {

class KnownSourcesTest : public UserMgrTest {
protected:
    // A logon of id from source that succeeds and leaves: the source is
    // known for id from now on.
    void LogOnOnceFrom(const char* source, const std::string& id, const std::string& password)
    {
        auto client = Tcpip(source);
        ASSERT_TRUE(client);
        ASSERT_EQ(client->ConnectAndLogin(id, password), 1) << source;
        client.reset();
        ASSERT_TRUE(Eventually([&] { return m_commMgr->GetHandlerCount() == 0; }));
        ASSERT_TRUE(Eventually([&] { return !m_userMgr->FindUser(id); }));
    }
    // A connection from source that connects and closes: true when the
    // server took it (it got CONNECTREADY).
    bool ConnectAndClose(const std::string& source)
    {
        auto client = Tcpip(source.c_str());
        return client && client->ReadConnectReady();
    }

    // `count` strangers (127.0.0.101 on) connect and stay without a logon:
    // the strangers' connections before logon are `count` alive.
    ::testing::AssertionResult FillWithStrangers(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_strangers.push_back(Tcpip(("127.0.0." + std::to_string(101 + i)).c_str()));
            if (!m_strangers.back() || !m_strangers.back()->ReadConnectReady())
                return ::testing::AssertionFailure() << "stranger " << i << " was not taken";
        }
        if (!Eventually([&] { return m_commMgr->GetLogonWaitGate().Alive() == count; }))
            return ::testing::AssertionFailure() << "alive before logon: " << m_commMgr->GetLogonWaitGate().Alive();
        return ::testing::AssertionSuccess();
    }

    std::vector<std::unique_ptr<AcpTestClient>> m_strangers;
};

// The strangers' connections before logon are at their bound: a first-time
// address is closed at accept, an address an operator logged on from before
// connects and logs on.
TEST_F(KnownSourcesTest, AKnownAddressLogsOnWhileTheStrangersFillTheirBound)
{
    m_profile.m_nMaxPendingLogons = 6;
    m_profile.m_nMaxConnectionsBeforeLogon = 6;
    Start();
    LogOnOnceFrom("127.0.0.50", "OPER1", "secret");
    ASSERT_TRUE(FillWithStrangers(6));
    EXPECT_FALSE(ConnectAndClose("127.0.0.60"));
    auto oper = Tcpip("127.0.0.50");
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    EXPECT_EQ(m_commMgr->GetLogonWaitGate().Alive(), 6);
}

// Strangers are being closed at accept (their spell has begun) when the
// known sources' own bound fills: a line still says that a known source is
// closed, apart from the strangers' spell.
TEST_F(KnownSourcesTest, AKnownSourceClosedDuringTheStrangersSpellIsToldApart)
{
    m_profile.m_nMaxPendingLogons = 4;
    m_profile.m_nMaxConnectionsBeforeLogon = 4;
    m_profile.m_nKnownMaxConnectionsBeforeLogon = 1;
    Start();
    LogOnOnceFrom("127.0.0.50", "OPER1", "secret");
    ASSERT_TRUE(FillWithStrangers(4));
    EXPECT_FALSE(ConnectAndClose("127.0.0.60"));
    EXPECT_TRUE(m_log.Has("Connection from 127.0.0.60 closed at once: 4 connections without logon are waiting"));
    auto known = Tcpip("127.0.0.50");
    ASSERT_TRUE(known && known->ReadConnectReady());
    ASSERT_TRUE(Eventually([&] { return m_commMgr->GetLogonWaitGate().KnownAlive() == 1; }));
    EXPECT_FALSE(ConnectAndClose("127.0.0.50"));
    EXPECT_TRUE(m_log.Has("Connection from 127.0.0.50 closed at once: 1 connections without logon from known "
                          "sources are waiting"));
}

// Every waiting place taken: K newcomers from addresses of their own arrive
// while an operator waits at the logon prompt. A known operator is never
// the one closed to make room; a first-time one is answered below the
// places and is the first closed at them (it has waited longest), wherever
// its address sorts.
TEST_F(KnownSourcesTest, AFullGateNeverClosesAKnownAddressToMakeRoom)
{
    constexpr int kPlaces = 4;
    m_profile.m_nMaxPendingLogons = kPlaces;
    Start();
    struct Row {
        const char* operatorFrom; // sorts before or after the newcomers
        bool known;
        int newcomers;
        bool operatorClosed;
        int newcomersClosed; // the oldest ones
    };
    const Row rows[] = {
        {"127.0.1.10", true, kPlaces + 2, false, 2},  {"127.0.2.99", true, kPlaces + 2, false, 2},
        {"127.0.3.10", false, kPlaces - 1, false, 0}, {"127.0.4.99", false, kPlaces - 1, false, 0},
        {"127.0.5.10", false, kPlaces, true, 0},      {"127.0.6.99", false, kPlaces + 2, true, 2},
    };
    int row = 0;
    for (const Row& r : rows) {
        ++row;
        SCOPED_TRACE(std::string(r.operatorFrom) + (r.known ? " known" : " first-time") + " with " +
                     std::to_string(r.newcomers) + " newcomers");
        if (r.known)
            LogOnOnceFrom(r.operatorFrom, "OPER3", "secret");
        auto oper = Tcpip(r.operatorFrom);
        ASSERT_TRUE(oper && oper->ReadConnectReady());
        std::vector<std::unique_ptr<AcpTestClient>> newcomers;
        for (int i = 0; i < r.newcomers; ++i) {
            const std::string from = "127.0." + std::to_string(row) + "." + std::to_string(50 + i);
            newcomers.push_back(Tcpip(from.c_str()));
            ASSERT_TRUE(newcomers.back() && newcomers.back()->ReadConnectReady()) << from;
        }
        if (r.operatorClosed) {
            EXPECT_TRUE(oper->WaitClosed());
        } else {
            EXPECT_EQ(oper->Connect(), 1u);
            EXPECT_EQ(oper->Login("OPER1", "secret"), 1);
        }
        for (int i = 0; i < r.newcomersClosed; ++i)
            EXPECT_TRUE(newcomers[static_cast<size_t>(i)]->WaitClosed()) << i;
        // The newest still wait: their logons are answered.
        EXPECT_EQ(newcomers.back()->Connect(), 1u);
        EXPECT_EQ(newcomers.back()->Login("OPER2", "secret"), 1);
        oper.reset();
        newcomers.clear();
        ASSERT_TRUE(Eventually([&] {
            return m_commMgr->GetLogonWaitGate().Alive() + m_commMgr->GetLogonWaitGate().KnownAlive() == 0 &&
                   m_commMgr->GetHandlerCount() == 0;
        }));
    }
}

// Sources that connect and go before their logon is answered: the source,
// and once 16 of its /24 are penalised the prefix, is closed at accept for
// STRANGER_PENALTY_SECONDS; an operator known from an address of that
// prefix is not. Once the penalty has run the source connects again.
TEST_F(KnownSourcesTest, APenalisedSourceIsClosedAtAcceptAndAKnownOperatorOfItsPrefixIsNot)
{
    m_profile.m_nStrangerEndsBeforePenalty = 2;
    m_profile.m_nStrangerPenaltySeconds = 10;
    Start();
    LogOnOnceFrom("127.0.9.200", "OPER1", "secret");
    CStrangerPenalties& penalties = m_commMgr->StrangerPenalties();
    // The known address churns too: it is never penalised.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ConnectAndClose("127.0.9.200")) << i;
    ASSERT_TRUE(ConnectAndClose("127.0.9.1"));
    ASSERT_TRUE(ConnectAndClose("127.0.9.1"));
    ASSERT_TRUE(Eventually([&] { return penalties.PenaltyOf("ip 127.0.9.1").has_value(); }));
    EXPECT_FALSE(ConnectAndClose("127.0.9.1"));
    EXPECT_TRUE(m_log.Has("Connections from 127.0.9.1 closed at accept for 10 s: 2 of its connections ended before "
                          "their logon within a minute"));
    EXPECT_TRUE(ConnectAndClose("127.0.9.77")); // another address of the prefix, for now
    // 15 more addresses of the /24 churn: the prefix is penalised.
    for (int a = 2; a <= 16; ++a)
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(ConnectAndClose("127.0.9." + std::to_string(a))) << a;
    ASSERT_TRUE(Eventually([&] { return penalties.PenaltyOf("ip 127.0.9.99").has_value(); }));
    EXPECT_FALSE(ConnectAndClose("127.0.9.99"));
    EXPECT_TRUE(m_log.Has("Connections from 127.0.9.0/24 closed at accept for 10 s"));
    auto oper = Tcpip("127.0.9.200");
    ASSERT_TRUE(oper);
    EXPECT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    // Another prefix is not touched; the penalty runs out.
    EXPECT_TRUE(ConnectAndClose("127.0.8.1"));
    m_clock.advance(std::chrono::seconds(10));
    EXPECT_TRUE(ConnectAndClose("127.0.9.1"));
}

// Twenty failed logons of the administrator's id from twenty addresses
// pace it: a try from a 21st address waits LOGON_FAILURE_DELAY before it is
// checked, whatever its password, while the administrator's own address is
// answered at once; beyond 16 waiting a try is refused unchecked.
TEST_F(KnownSourcesTest, AnIdGuessedFromManyAddressesIsPacedExceptFromItsKnownAddress)
{
    m_profile.m_nLogonFailureDelay = 1;
    Start();
    LogOnOnceFrom("127.0.0.2", "ADMINISTRATOR", "Adm1n");
    CLogonThrottle& throttle = m_userMgr->LogonThrottle();
    std::vector<std::unique_ptr<AcpTestClient>> guesses;
    const auto guess = [&](const std::string& from) {
        guesses.push_back(SentLogon("ADMINISTRATOR", "wrong", from.c_str()));
        return guesses.back() != nullptr;
    };
    for (int i = 1; i <= 20; ++i)
        ASSERT_TRUE(guess("127.0.1." + std::to_string(i))) << i;
    ASSERT_TRUE(Eventually([&] { return throttle.IdPaced("ADMINISTRATOR"); }));
    EXPECT_TRUE(m_log.Has("User ADMINISTRATOR: 20 failed logons within a minute. Its logons from sources not known "
                          "for it are answered one at a time, one every 1 s"));
    ASSERT_TRUE(guess("127.0.1.21"));
    ASSERT_TRUE(Eventually([&] { return throttle.WaitingForId("ADMINISTRATOR") == 1; }));
    // The known address: answered at once, the clock standing.
    auto admin = Tcpip("127.0.0.2");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);
    EXPECT_FALSE(m_log.Has("(ip 127.0.1.21) waits 1000 ms after failed logons"));
    // Its turn after the delay: checked, its failure's answer waits in turn.
    m_clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return m_log.Has("(ip 127.0.1.21) waits 1000 ms after failed logons"); }));
    // Sixteen wait; the next is answered "not authorized" at once, unchecked.
    for (int i = 1; i <= 16; ++i)
        ASSERT_TRUE(guess("127.0.2." + std::to_string(i))) << i;
    ASSERT_TRUE(Eventually([&] { return throttle.WaitingForId("ADMINISTRATOR") == 16; }));
    auto refused = Tcpip("127.0.3.1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 0);
    EXPECT_TRUE(m_log.Has("Logon of user ADMINISTRATOR refused without a password check: 16 of its tries from "
                          "sources not known for it wait already. Source: 127.0.3.1"));
}

// Ten wrong passwords sent at once from one address (a site's NAT), then
// the right one from the same address: it is answered while some of the
// wrong ones still wait their delays.
TEST_F(KnownSourcesTest, TheRightPasswordIsAnsweredBeforeTheWrongOnesDelaysHaveRun)
{
    m_profile.m_nLogonFailureDelay = 1;
    Start();
    CLogonThrottle& throttle = m_userMgr->LogonThrottle();
    constexpr int kWrong = 10;
    std::vector<std::unique_ptr<AcpTestClient>> wrong;
    std::atomic<int> wrongAnswered{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kWrong; ++i) {
        wrong.push_back(SentLogon("OPER2", "wrong" + std::to_string(i), "127.0.0.5"));
        ASSERT_TRUE(wrong.back()) << i;
    }
    ASSERT_TRUE(Eventually([&] { return throttle.WaitingForPlace("ip 127.0.0.5") == kWrong - 4; }));
    for (auto& client : wrong)
        readers.emplace_back([&wrongAnswered, c = client.get()] {
            if (c->WaitFor(ACP_RESPONSE_LOGINCLIENT))
                ++wrongAnswered;
        });
    auto right = SentLogon("OPER1", "secret", "127.0.0.5");
    ASSERT_TRUE(right);
    std::atomic<bool> rightAnswered{false};
    std::atomic<int> wrongWhenRight{-1};
    std::thread rightReader([&] {
        AcpReceived answer;
        if (right->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer) && AcpTestClient::AuthorizationOf(answer) == 1) {
            wrongWhenRight.store(wrongAnswered.load());
            rightAnswered.store(true);
        }
    });
    // The clock goes a second at a time until the right one is answered;
    // the ten wrong ones' delays (1 + 2 + 4 + 8 + 16 + 5 x 30 s) would take
    // 181 s one after another.
    const kvn::TimePoint start = m_clock.now();
    std::atomic<bool> done{false};
    std::atomic<int64_t> secondsWhenRight{-1};
    std::thread ticking([&] {
        while (!done.load()) {
            if (!rightAnswered.load())
                secondsWhenRight.store(
                    std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - start).count());
            m_clock.advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_TRUE(Eventually([&] { return rightAnswered.load(); }));
    EXPECT_TRUE(Eventually([&] { return wrongAnswered.load() == kWrong; }));
    done.store(true);
    ticking.join();
    rightReader.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_LT(secondsWhenRight.load(), 181);
    EXPECT_LT(wrongWhenRight.load(), kWrong);
}

// With the communications manager's thread held, the pipe's loop admits
// connections up to MAX_CONNECTIONS_BEFORE_LOGON (it needs no manager's
// thread for that) and closes further ones at once: the server's
// descriptors do not grow with them.
TEST_F(KnownSourcesTest, WithTheManagersThreadHeldFurtherPipeConnectionsTakeNoDescriptor)
{
    m_profile.m_nMaxPendingLogons = 8;
    m_profile.m_nMaxConnectionsBeforeLogon = 8;
    Start();
    ASSERT_EQ(m_commQueue->suspend(), 0);
    std::vector<std::unique_ptr<AcpTestClient>> first;
    for (int i = 0; i < 8; ++i) {
        first.push_back(Pipe());
        ASSERT_TRUE(first.back()) << i;
    }
    // The eight are accepted and wait on the loop.
    ASSERT_TRUE(Eventually([&] { return m_log.Count("IpcAccept succeeded") == 8; }));
    const std::optional<uint64_t> before = kvn::CountOpenDescriptors();
    ASSERT_TRUE(before);
    for (int i = 0; i < 20; ++i) {
        auto more = Pipe();
        ASSERT_TRUE(more) << i;
        EXPECT_TRUE(more->WaitClosed()) << i;
    }
    const std::optional<uint64_t> after = kvn::CountOpenDescriptors();
    ASSERT_TRUE(after);
    // The listener's object for its next accept (a wakeup descriptor) may
    // exist at one count and not yet at the other; twenty kept connections
    // would be twenty or forty more.
    EXPECT_LE(*after, *before + 1);
    m_commQueue->resume();
    for (auto& client : first)
        EXPECT_TRUE(client->ReadConnectReady());
}

// The users' TCP/IP restrictions name known sources (host names looked up
// when the configuration loads); a reload that removes or disables an id
// forgets the addresses known only through it.
TEST_F(KnownSourcesTest, RestrictionsNameKnownSourcesAndAReloadForgetsRemovedIds)
{
    Start();
    CKnownSources& known = m_commMgr->KnownSources();
    EXPECT_TRUE(known.IsKnownFor("ip 127.0.0.2", "RESTRICTED"));
    LogOnOnceFrom("127.0.0.40", "OPER1", "secret");
    LogOnOnceFrom("127.0.0.41", "OPER2", "secret");
    LogOnOnceFrom("127.0.0.41", "OPER3", "secret");
    CUserCfg reloaded;
    reloaded.AddGroup(Group("OPERATORS", false));
    CUserInfo disabled = User("OPER2", "secret", "OPERATORS");
    disabled.m_bEnabled = false;
    reloaded.AddUser(disabled);
    reloaded.AddUser(User("OPER3", "secret", "OPERATORS"));
    CUserInfo named = User("NAMED", "secret", "OPERATORS");
    named.m_bTcpipRestricted = true;
    named.m_arrIpAddresses = {"localhost"};
    reloaded.AddUser(named);
    m_commMgr->UserConfigLoaded(reloaded);
    EXPECT_FALSE(known.IsKnown("ip 127.0.0.40"));       // OPER1 removed
    EXPECT_FALSE(known.IsKnownFor("ip 127.0.0.41", "OPER2")); // disabled
    EXPECT_TRUE(known.IsKnownFor("ip 127.0.0.41", "OPER3"));
    EXPECT_FALSE(known.IsKnown("ip 127.0.0.2"));        // RESTRICTED removed
    EXPECT_TRUE(known.IsKnownFor("ip 127.0.0.1", "NAMED"));
    EXPECT_TRUE(m_log.Has("Sources known only through user OPER1 are forgotten"));
}

} // namespace
