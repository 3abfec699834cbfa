// What strangers and logged-on users can make the server log write, with the
// users component in-process on the manual clock and clients over loopback:
// every line of a connection without a logon counts in the strangers'
// budget whichever thread writes it, failed logons have a budget of their
// own that name their source and are told by user id once a minute, and a
// logged-on user's refused requests have a budget per user: every kind of
// refused or malformed request, whatever thread refuses it, writes its
// lines within that budget and names the user.
#include "user/user_request_fixture.h"

#include "acp/acp.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_user.h"
#include "log/keyed_line_limiter.h"
#include "log/log_line_limiter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace usertest;

namespace {

// The server with limiters of the test's own in place of the process's: they
// stay in place until the server has stopped.
class LogBudgetTest : public UserRequestTest {
protected:
    void TearDown() override
    {
        Stop();
        if (m_strangers)
            ReplaceStrangerLineLimiter(m_previousStrangers);
        if (m_failedLogons)
            ReplaceFailedLogonLineLimiter(m_previousFailedLogons);
        if (m_refusals)
            ReplaceUserRefusalLineLimiter(m_previousRefusals);
        UserRequestTest::TearDown();
    }
    CLogLineLimiter& Strangers(CLogLineLimiter::Budget budget)
    {
        m_strangers = std::make_unique<CLogLineLimiter>(budget, &m_clock, [](const std::string&) {});
        m_previousStrangers = ReplaceStrangerLineLimiter(m_strangers.get());
        return *m_strangers;
    }
    CKeyedLineLimiter& FailedLogons(CKeyedLineLimiter::Budget budget)
    {
        m_failedLogons = std::make_unique<CKeyedLineLimiter>(budget, FailedLogonSummary, &m_clock);
        m_previousFailedLogons = ReplaceFailedLogonLineLimiter(m_failedLogons.get());
        return *m_failedLogons;
    }
    // The limiter on a clock of its own when given one: minutes of the
    // budget then pass without the connections' clocks moving with them.
    CKeyedLineLimiter& Refusals(CKeyedLineLimiter::Budget budget, kvn::ManualClock* clock = nullptr)
    {
        m_refusals = std::make_unique<CKeyedLineLimiter>(budget, UserRefusalSummary, clock ? clock : &m_clock);
        m_previousRefusals = ReplaceUserRefusalLineLimiter(m_refusals.get());
        return *m_refusals;
    }

    std::unique_ptr<CLogLineLimiter> m_strangers;
    CLogLineLimiter* m_previousStrangers = nullptr;
    std::unique_ptr<CKeyedLineLimiter> m_failedLogons;
    CKeyedLineLimiter* m_previousFailedLogons = nullptr;
    std::unique_ptr<CKeyedLineLimiter> m_refusals;
    CKeyedLineLimiter* m_previousRefusals = nullptr;
    kvn::ManualClock m_minutes; // outlives the limiters, which the server uses until it stops
};

off_t FileSize(CLogFile& log)
{
    std::fflush(log.m_pFile);
    struct stat st {};
    return ::fstat(fileno(log.m_pFile), &st) == 0 ? st.st_size : -1;
}

// A connection that sends its connect request and closes, before and after
// it logged on, writes nothing beyond its source's budget: not through its
// own threads (the reader, the user's thread), nor through the managers'
// loops that handle it. Once its user has logged on its lines are written.
TEST_F(LogBudgetTest, AConnectionWithoutALogonWritesNothingBeyondItsSourcesBudget)
{
    CLogLineLimiter& strangers = Strangers({1, 1000});
    ASSERT_TRUE(strangers.Allow("127.0.0.1")); // the source's budget is spent
    Start();
    for (int i = 1; i <= 3; ++i) {
        auto stranger = Tcpip();
        ASSERT_TRUE(stranger && stranger->ReadConnectReady());
        ASSERT_EQ(stranger->Connect(18), 1u);
        stranger.reset();
        // Nothing of it is kept once it has gone.
        ASSERT_TRUE(Eventually([&] { return m_userMgr->GetKeptUserCount() == 0; })) << i;
    }
    for (const char* line : {"Client version 18 supported", "ConnectClient request", "Destroying user",
                             "Total users", "CUserThread::InitInstance", "CFromClientThread"})
        EXPECT_FALSE(m_log.Has(line)) << line;
    EXPECT_GT(strangers.LeftOut("127.0.0.1"), 30u);

    // The same source logs on: its lines from the logon on are written.
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    EXPECT_TRUE(Eventually([&] { return m_log.Has("UserID OPER1 logged on."); }));
    oper.reset();
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Userid OPER1 with handle"); }));
}

// Failed logons never share the strangers' budget: a failed logon is written
// with its source after 10,001 sources have each written a line; beyond their
// own budget they are told once a minute by user id (unknown ids together)
// with their sources.
TEST_F(LogBudgetTest, FailedLogonsNameTheirSourceAndBeyondTheirBudgetAreToldById)
{
    CLogLineLimiter& strangers = Strangers(CLogLineLimiter::Budget{});
    CKeyedLineLimiter& failed = FailedLogons({2, 100});
    Start();
    for (int i = 0; i <= 10000; ++i)
        strangers.Allow("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256));
    auto first = Tcpip("127.0.0.2");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ConnectAndLogin("ADMINISTRATOR", "guess0"), 5);
    EXPECT_TRUE(m_log.Has("Invalid password entered by ADMINISTRATOR Source: 127.0.0.2")) << m_log.Text();

    // One id tried from two addresses, and three unknown ids.
    struct Try {
        const char* source;
        const char* id;
        int code;
    } const tries[] = {{"127.0.0.3", "OPER1", 5}, {"127.0.0.3", "OPER1", 5}, {"127.0.0.4", "OPER1", 5},
                       {"127.0.0.3", "OPER1", 5}, {"127.0.0.3", "NOBODY1", 8}, {"127.0.0.4", "NOBODY2", 8},
                       {"127.0.0.4", "NOBODY3", 8}};
    for (const Try& t : tries) {
        auto client = Tcpip(t.source);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->ConnectAndLogin(t.id, "guess1"), t.code);
    }
    EXPECT_EQ(m_log.Count("Invalid password entered by OPER1 Source: 127.0.0.3"), 2u);
    EXPECT_FALSE(m_log.Has("Invalid password entered by OPER1 Source: 127.0.0.4"));
    EXPECT_TRUE(m_log.Has("UserID not found: NOBODY2. User handle: "));
    EXPECT_FALSE(m_log.Has("NOBODY3"));
    EXPECT_FALSE(m_log.Has("guess"));

    m_clock.advance(CKeyedLineLimiter::kMinute);
    failed.Flush();
    EXPECT_TRUE(m_log.Has("W Failed logons left out of the log in the last minute for user id OPER1: 2 from 2 "
                          "source(s): 127.0.0.4 1, 127.0.0.3 1"))
        << m_log.Text();
    EXPECT_TRUE(m_log.Has("W Failed logons left out of the log in the last minute for unknown user ids: 1 from 1 "
                          "source(s): 127.0.0.4 1"));
    EXPECT_FALSE(m_log.Has("for user id ADMINISTRATOR"));
}

// 20,000 refused requests of a logged-on user write the user's budget of
// lines, the first of each kind, and one line a minute with the count left
// out: the log grows by a few KB, not by megabytes.
TEST_F(LogBudgetTest, ALoggedOnUsersRefusedRequestsWriteItsBudgetAndOneSummary)
{
    CKeyedLineLimiter& refusals = Refusals({60, 0});
    Start();
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    ASSERT_TRUE(LoggedOn("OPER1"));
    // The level sites run: only the refusals' own lines.
    m_log.Log().SetThreshold(LOG_INFO);
    const off_t before = FileSize(m_log.Log());

    // Messages to a handle nobody has, in batches the connection's buffers
    // hold (a flood beyond them is dropped before any line), each batch
    // followed by a message to the user itself, which comes back once the
    // user's thread has taken the batch.
    constexpr int kRequests = 20000;
    constexpr int kBatch = 16; // and the mark: the 20 small buffers hold them
    const uint32_t self = CAcp::FindUserHandleGivenID("OPER1", 0);
    const auto image = [](uint32_t target) {
        const uint32_t targets[] = {target};
        CAcpBuf* request =
            CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 5, 0, targets, "hello", 0, 0);
        std::vector<uint8_t> bytes = request ? request->Image() : std::vector<uint8_t>();
        if (request)
            request->Release();
        return bytes;
    };
    const std::vector<uint8_t> refused = image(0x7FFF);
    const std::vector<uint8_t> mark = image(self);
    ASSERT_FALSE(refused.empty() || mark.empty());
    std::vector<uint8_t> batch;
    for (int i = 0; i < kBatch; ++i)
        batch.insert(batch.end(), refused.begin(), refused.end());
    batch.insert(batch.end(), mark.begin(), mark.end());
    for (int sent = 0; sent < kRequests; sent += kBatch) {
        ASSERT_TRUE(oper->SendRaw(batch));
        ASSERT_TRUE(oper->WaitFor(ACP_RESPONSE_USEROPERATION)) << sent;
    }
    EXPECT_EQ(refusals.LeftOut("OPER1"), static_cast<uint64_t>(kRequests - 60));
    // Two refused log-level requests: the first of its kind is written
    // beyond the budget, with the message's line; nothing of the second.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(oper->SendRaw(WireMessage(ACP_REQUEST_LOGTRACELEVEL, CAcp::MakeAcpHandle(0, 4095), 0)));
        ASSERT_TRUE(oper->WaitFor(ACP_RESPONSE_LOGTRACELEVEL));
    }

    EXPECT_EQ(m_log.Count("Unable to locate target user"), 60u);
    EXPECT_EQ(m_log.Count("Userid: OPER1 is not authorized to change the server logging level."), 1u);
    EXPECT_EQ(m_log.Count("User OPER1 is not authorized to change the server logging level."), 1u);
    m_clock.advance(CKeyedLineLimiter::kMinute);
    refusals.Flush();
    EXPECT_TRUE(m_log.Has("W Lines of refused requests left out of the log in the last minute for user OPER1: " +
                          std::to_string(kRequests - 60 + 1)))
        << m_log.Text().substr(0, 4000);
    // What the requests wrote, the marks' answers ("Message was sent to 1
    // user(s)") aside.
    const std::string added = m_log.Text().substr(static_cast<size_t>(before));
    size_t bytes = 0;
    for (size_t at = 0, end = 0; at < added.size(); at = end) {
        end = std::min(added.find('\n', at), added.size() - 1) + 1;
        if (added.substr(at, end - at).find("Message was sent to") == std::string::npos)
            bytes += end - at;
    }
    EXPECT_LT(bytes, 16u * 1024) << added.substr(0, 4000);
    RecordProperty("log_bytes_per_refused_request", std::to_string(static_cast<double>(bytes) / kRequests));
}

// Each kind of refused or malformed request of a logged-on user without
// authorities, sent again and again: the user's budget of its lines is
// written, each naming the user, then one summary line for the minute;
// what the server refuses before any line (a deselection of a session the
// user has not selected) writes nothing. Kinds are refused on the
// connection's reader, the user's thread and the users manager's thread; a
// message to the user itself after each run shows them all handled.
TEST_F(LogBudgetTest, EveryRefusedOrMalformedRequestKindWritesTheUsersBudgetAndOneSummary)
{
    constexpr int kBudget = 3;
    constexpr int kRequests = 12;
    // Two minutes a kind: on the connections' clock they would read as a
    // connection nothing could be sent to for two minutes.
    kvn::ManualClock& minutes = m_minutes;
    CKeyedLineLimiter& refusals = Refusals({kBudget, 0}, &minutes);
    Start();
    auto session = std::make_shared<FakeSession>("PUBVT", 3, "<none>");
    m_hostMgr->AddSession(session);
    const uint32_t hSession = static_cast<uint32_t>(session->GetSessionHandle());
    auto oper = LogOn("OPER1");
    auto other = LogOn("OPER2");
    ASSERT_TRUE(oper && other);
    const uint32_t self = HandleOf("OPER1");
    uint32_t hPrompt = 0;
    ASSERT_TRUE(PostPrompt(ACP_PROMPT_NAMED_USER, "OPER2", &hPrompt)); // OPER1 is not asked
    ASSERT_TRUE(other->WaitFor(ACP_REQUEST_KVNPROMPT));
    m_log.Log().SetThreshold(LOG_INFO);

    const auto image = [](CAcpBuf* message) {
        std::vector<uint8_t> bytes = message ? message->Image() : std::vector<uint8_t>();
        if (message)
            message->Release();
        return bytes;
    };
    const auto toUsers = [&](uint32_t operation, std::vector<uint32_t> targets) {
        return image(CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), operation, self, targets, "hi",
                                                      0, 0));
    };
    std::vector<uint8_t> shortAnswer = WireMessage(ACP_RESPONSE_KVNPROMPT, hPrompt, 0, {0, 0});
    struct Kind {
        const char* name;
        std::vector<uint8_t> request;
        const char* line; // the refusal's own line; empty: nothing is written
        int answers;      // user operation answers each request brings
    } const kinds[] = {
        {"restart", WireMessage(ACP_MESSAGE_RESTARTSERVER, CAcp::MakeAcpHandle(4094, 0), 0),
         "Userid: OPER1 is not authorized to restart the server.", 0},
        {"reload", WireMessage(ACP_MESSAGE_UPDATEUSERCFG, CAcp::MakeAcpHandle(4094, 0), 0),
         "Userid: OPER1 is not authorized to update the user configuration.", 0},
        {"deselection of a session not selected", WireMessage(ACP_MESSAGE_DESELECTSESSION, hSession, 0), "", 0},
        {"key string for a session not selected", WireMessage(ACP_INPUT_STRING, hSession, 2, {'a', 0, 'b', 0}),
         "Unable to locate CEmul object associated with Acp handle", 0},
        {"telnet operation for a session not selected",
         image(CAcpTelnetOperation::Create(hSession, KV_TELNET_DISCONNECT, "", "", 23, 0, 0, 0, 0)),
         "Unable to locate CEmul object associated with Acp handle", 0},
        {"configuration file returned without its lock",
         image(CAcpFileResponse::Create(CAcp::MakeAcpHandle(4094, 9), ACP_FILE_USERCFG, ACP_FILE_FOLLOWS, "a", "b",
                                        "", 0, 0)),
         "Configuration file returned by user OPER1, who does not hold its lock, not written.", 0},
        {"prompt answer shorter than its fixed part", shortAnswer,
         "Message shorter than its fixed part dropped. msgid: 0x2603", 0},
        {"prompt answer of a user not asked", image(CAcpPromptResponse::CreateAcpPromptRequest(hPrompt, "no", 0)),
         "Prompt answer from user OPER1", 0},
        {"log-off of another user", toUsers(1, {HandleOf("OPER2")}),
         "Userid: OPER1 is not authorized to logoff other users.", 0},
        {"message to no user among others", toUsers(5, {self, 0}), "Invalid target user handle at arTargetUsers", 1},
        {"message to a handle nobody has among others", toUsers(5, {self, 0x7FFE}),
         "Target user not found for handle 32766", 1},
        {"message a client may not send", WireMessage(ACP_MESSAGE_LOGNOTIFY, 0, 8801),
         "Message a client may not send dropped. msgid: 0x1c01", 0},
    };
    const std::vector<uint8_t> mark = toUsers(5, {self});
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_FALSE(kind.request.empty());
        // A minute of its own: the last one's summary written first.
        minutes.advance(CKeyedLineLimiter::kMinute);
        refusals.Flush();
        const size_t before = m_log.Text().size();
        for (int i = 0; i < kRequests; ++i)
            ASSERT_TRUE(oper->SendRaw(kind.request));
        ASSERT_TRUE(oper->SendRaw(mark));
        for (int i = 0; i < kRequests * kind.answers + 1; ++i)
            ASSERT_TRUE(oper->WaitFor(ACP_RESPONSE_USEROPERATION)) << i;
        minutes.advance(CKeyedLineLimiter::kMinute);
        refusals.Flush();
        // What the requests wrote, the answers' "Message was sent to" lines aside.
        const std::string added = m_log.Text().substr(before);
        std::vector<std::string> lines;
        for (size_t at = 0, end = 0; at < added.size(); at = end) {
            end = std::min(added.find('\n', at), added.size() - 1) + 1;
            const std::string line = added.substr(at, end - at);
            if (line.find("Message was sent to") == std::string::npos)
                lines.push_back(line);
        }
        if (*kind.line == '\0') {
            EXPECT_TRUE(lines.empty()) << added;
            continue;
        }
        size_t own = 0;
        for (const std::string& line : lines) {
            EXPECT_NE(line.find("OPER1"), std::string::npos) << line;
            own += line.find(kind.line) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(own, static_cast<size_t>(kBudget)) << added;
        EXPECT_NE(added.find("W Lines of refused requests left out of the log in the last minute for user OPER1: " +
                             std::to_string(kRequests - kBudget) + "\r\n"),
                  std::string::npos)
            << added;
        EXPECT_LE(lines.size(), static_cast<size_t>(2 * kBudget + 1)) << added;
    }
    ASSERT_TRUE(LoggedOn("OPER1"));
    m_hostMgr->RemoveSession(session.get());
}

} // namespace

namespace {

// Bytes the server log grows by per stranger connection (connect request,
// then a close with a reset) and per refused request of a logged-on user, at
// the level INFORMATION, without budgets (every line written, as the server
// wrote them before they had one) and with the default budgets, the
// summaries of the minute included. Figures only: KVN_FIGURES=1.
TEST_F(LogBudgetTest, LogBytesFigures)
{
    if (!std::getenv("KVN_FIGURES"))
        GTEST_SKIP() << "figures only: KVN_FIGURES=1";
    constexpr int kConnections = 500;
    constexpr int kRequests = 2000;
    // The strangers' summaries are written to the log: they count.
    m_strangers = std::make_unique<CLogLineLimiter>(CLogLineLimiter::Budget{1000000, 1000000}, &m_clock);
    m_previousStrangers = ReplaceStrangerLineLimiter(m_strangers.get());
    CKeyedLineLimiter& refusals = Refusals({1000000, 0});
    Start();
    m_log.Log().SetThreshold(LOG_INFO);
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    ASSERT_TRUE(LoggedOn("OPER1"));
    const uint32_t self = CAcp::FindUserHandleGivenID("OPER1", 0);
    const auto image = [](uint32_t target) {
        const uint32_t targets[] = {target};
        CAcpBuf* request =
            CAcpUserOperationRequest::Create(CAcp::MakeAcpHandle(4094, 3), 5, 0, targets, "hello", 0, 0);
        std::vector<uint8_t> bytes = request->Image();
        request->Release();
        return bytes;
    };
    const std::vector<uint8_t> refused = image(0x7FFF);
    const std::vector<uint8_t> mark = image(self);
    const auto strangersRun = [&] {
        for (int i = 0; i < kConnections; ++i) {
            auto stranger = Tcpip();
            ASSERT_TRUE(stranger && stranger->ReadConnectReady());
            ASSERT_EQ(stranger->Connect(18), 1u);
            const linger reset{1, 0};
            auto* tcpip = dynamic_cast<CDeviceTcpip*>(&stranger->Device());
            ::setsockopt(tcpip->GetSocket().Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ASSERT_TRUE(Eventually([&] { return m_userMgr->GetKeptUserCount() == 1; }));
    };
    const auto requestsRun = [&] {
        std::vector<uint8_t> batch;
        for (int i = 0; i < 16; ++i)
            batch.insert(batch.end(), refused.begin(), refused.end());
        batch.insert(batch.end(), mark.begin(), mark.end());
        for (int sent = 0; sent < kRequests; sent += 16) {
            ASSERT_TRUE(oper->SendRaw(batch));
            ASSERT_TRUE(oper->WaitFor(ACP_RESPONSE_USEROPERATION));
        }
    };
    // Bytes of the lines written since offset, the marks' answers aside.
    const auto bytesSince = [&](off_t offset) {
        const std::string added = m_log.Text().substr(static_cast<size_t>(offset));
        size_t bytes = 0;
        for (size_t at = 0, end = 0; at < added.size(); at = end) {
            end = std::min(added.find('\n', at), added.size() - 1) + 1;
            if (added.substr(at, end - at).find("Message was sent to") == std::string::npos)
                bytes += end - at;
        }
        return static_cast<double>(bytes);
    };
    std::string line;
    for (const bool budgets : {false, true}) {
        if (budgets) {
            m_strangers->SetBudget(CLogLineLimiter::Budget{});
            refusals.SetBudget({60, 0});
        }
        off_t at = FileSize(m_log.Log());
        strangersRun();
        m_clock.advance(CLogLineLimiter::kMinute);
        m_strangers->Flush();
        const double perConnection = bytesSince(at) / kConnections;
        at = FileSize(m_log.Log());
        requestsRun();
        m_clock.advance(CKeyedLineLimiter::kMinute);
        refusals.Flush();
        const double perRequest = bytesSince(at) / kRequests;
        char text[200];
        std::snprintf(text, sizeof text, " %s: %.2f bytes per stranger connection, %.2f per refused request;",
                      budgets ? "default budgets" : "no budgets", perConnection, perRequest);
        line += text;
    }
    std::printf("[ figures  ] %d connections, %d requests in one minute:%s\n", kConnections, kRequests, line.c_str());
}

} // namespace
