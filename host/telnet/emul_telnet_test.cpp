// The telnet session over a fake device, without threads: the test plays the
// to-host thread (requests) and the reader (host bytes). Requests come from
// a script double, which records each answer; the real VT plug-in draws.
#include "host/telnet/emul_telnet_vt.h"

#include "acp/acp_msg_session.h"
#include "host/emul_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using hosttest::FakeClient;
using hosttest::FakeDevice;
using hosttest::FakeRouter;

namespace {

constexpr uint32_t kScript = 77;

// The router with a script on the other side: answers are recorded with the
// result and reply text they carried when they were posted.
class ScriptRouter : public FakeRouter {
public:
    struct Answer {
        CTelnetInfo* request;
        int result;
        std::string reply;
    };
    bool PostAcpMessageToScript(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t) override
    {
        if (!scriptAlive || scriptId != kScript || messageId != ACP_REXX_TELNETOPERATIONNOTIFY)
            return false;
        auto* request = reinterpret_cast<CTelnetInfo*>(wParam);
        answers.push_back({request, request->m_nResult, request->m_strReply});
        return true;
    }
    bool scriptAlive = true;
    std::vector<Answer> answers;
};

// The telnet operations a fake client was sent, as "op:echo" texts.
std::vector<std::string> TelnetMessages(FakeClient& client)
{
    std::vector<std::string> ops;
    std::lock_guard lock(client.m);
    for (auto& [id, message] : client.queued) {
        if (id != ACP_MESSAGE_TELNETOPERATION)
            continue;
        auto* op = static_cast<CAcpTelnetOperation*>(message);
        ops.push_back(std::to_string(op->GetOperation()) + ":" + std::to_string(op->GetFlag()));
    }
    return ops;
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    for (const unsigned char b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

std::string HexOf(const std::string& text)
{
    return Hex(text);
}

struct TelnetRig {
    explicit TelnetRig(int sessionType = 20, int rows = 24)
        : loader(KVN_PLUGIN_DIR, nullptr, &profile, &os), session(CEmulContext{&loader, &router}, rows)
    {
        session.m_nSessionHandle = 9;
        config.m_strName = "UNIX1";
        config.m_nConnectionKind = HOST_COMM_TELNET_CLIENT;
        config.m_nSessionType = sessionType;
        config.m_bVtProtocol = true;
        device = new FakeDevice;
        session.SetDevice(device);
    }
    ~TelnetRig() { client.Drain(); }
    bool Start()
    {
        if (!session.Init(config)) {
            ADD_FAILURE() << log.Text();
            return false;
        }
        auto request = std::make_unique<CEmulSelectRequest>();
        request->pHandler = &client;
        request->hAcp = 9;
        session.SelectSession(std::move(request));
        session.BindEmulNotify(0, &client);
        std::lock_guard lock(client.m);
        for (auto& entry : client.queued)
            entry.second->Release();
        client.queued.clear();
        return true;
    }
    // A script's request, carried out as the to-host thread would.
    CTelnetInfo* Request(int operation, const std::string& host, int value = 0)
    {
        auto* request = new CTelnetInfo;
        request->m_nOperation = operation;
        request->m_nOrigin = TELNET_ORIGIN_REXX;
        request->m_nRequester = kScript;
        request->m_pSession = &session;
        request->m_strHostName = host;
        request->m_nProtocol = value;
        request->m_bEcho = static_cast<uint8_t>(value);
        session.AddTelnetInfo(request);
        session.CommonTelnetOperation(request, 0);
        return request;
    }
    // The script reads its answer and removes the request.
    ScriptRouter::Answer Take()
    {
        EXPECT_EQ(router.answers.size(), 1u);
        if (router.answers.empty())
            return {};
        ScriptRouter::Answer answer = router.answers.front();
        router.answers.clear();
        EXPECT_TRUE(session.RemoveTelnetInfo(answer.request));
        return answer;
    }
    void Feed(const std::string& bytes)
    {
        std::memcpy(session.m_chProcess_data, bytes.data(), bytes.size());
        session.m_cbProcess_len = static_cast<int>(bytes.size());
        session.ProcessHostData();
    }

    hosttest::LogCapture log;
    ScriptRouter router;
    CFakeEmulProfile profile;
    CFakeEmulOs os;
    CEmul2Loader loader;
    CEmulSessionConfig config;
    FakeDevice* device; // the session's
    FakeClient client{"oper1"};
    CEmulTelnetVt session;
};

// The edge cases of requests, each on a fresh session: what the script is
// answered and what the bound client is told.
TEST(EmulTelnetTest, RequestsAnsweredByTheState)
{
    struct Case {
        const char* name;
        bool connectFirst;       // connected to "h1" (echo off) beforehand
        const char* protocolFirst; // protocol set beforehand (value), or none
        int operation;
        const char* host;
        int value;
        int result;
        const char* replyPrefix;
        std::vector<std::string> told; // telnet operations sent to the client
    };
    const std::vector<Case> cases = {
        {"connect with an empty host name", false, nullptr, TELNET_OP_CONNECT, "", 0, 4, "", {"2:0"}},
        {"connect", false, nullptr, TELNET_OP_CONNECT, "h1", 0, 0, "", {"1:0"}},
        {"connect while connected", true, nullptr, TELNET_OP_CONNECT, "h2", 0, 5, "", {}},
        {"disconnect while not connected", false, nullptr, TELNET_OP_DISCONNECT, "h1", 0, 0, "", {}},
        {"protocol set while connected", true, nullptr, TELNET_OP_PROTOCOL_SET, "", 3, 5, "", {}},
        {"protocol set to the value in effect", false, "2", TELNET_OP_PROTOCOL_SET, "", 2, 0, "", {}},
        {"protocol set to an unknown value", false, nullptr, TELNET_OP_PROTOCOL_SET, "", 9, 4, "", {}},
        {"protocol query from the settings", false, nullptr, TELNET_OP_PROTOCOL_QUERY, "", 0, 0, "VT220", {}},
        {"protocol query after a set", false, "3", TELNET_OP_PROTOCOL_QUERY, "", 0, 0, "VT420", {}},
        {"status not connected", false, nullptr, TELNET_OP_STATUS, "", 0, 0, "Not connected", {}},
        {"status connected", true, nullptr, TELNET_OP_STATUS, "", 0, 0, "Connected to h1 since ", {}},
        {"screen size", false, nullptr, TELNET_OP_SCREENSIZE, "", 0, 0, "24", {}},
        {"echo query", false, nullptr, TELNET_OP_ECHO_QUERY, "", 0, 0, "OFF", {}},
        {"echo set to the value in effect", false, nullptr, TELNET_OP_ECHO_SET, "", 0, 0, "", {}},
        {"echo set while not connected", false, nullptr, TELNET_OP_ECHO_SET, "", 1, 0, "", {}},
        {"an operation the session does not serve", false, nullptr, 99, "h1", 0, 4, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetRig rig;
        ASSERT_TRUE(rig.Start());
        if (c.connectFirst) {
            rig.Request(TELNET_OP_CONNECT, "h1");
            EXPECT_EQ(rig.Take().result, 0);
            ASSERT_TRUE(rig.session.IsHostConnected());
        }
        if (c.protocolFirst) {
            rig.Request(TELNET_OP_PROTOCOL_SET, "", c.protocolFirst[0] - '0');
            EXPECT_EQ(rig.Take().result, 0);
        }
        rig.client.Drain(); // what the steps before told the client
        rig.Request(c.operation, c.host, c.value);
        const ScriptRouter::Answer answer = rig.Take();
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(answer.reply.substr(0, std::string(c.replyPrefix).size()), c.replyPrefix) << answer.reply;
        EXPECT_EQ(TelnetMessages(rig.client), c.told);
        EXPECT_EQ(rig.session.GetPendingCount(), 0);
    }
}

// A script that is gone cannot be answered: its request is removed.
TEST(EmulTelnetTest, RequestOfAScriptThatIsGoneIsRemoved)
{
    TelnetRig rig;
    ASSERT_TRUE(rig.Start());
    rig.router.scriptAlive = false;
    rig.Request(TELNET_OP_STATUS, "");
    EXPECT_EQ(rig.session.GetPendingCount(), 0);
    EXPECT_TRUE(rig.router.answers.empty());
}

// The host's echo answers decide a connect made with echo on: WILL ECHO
// answers it with echo kept; WONT ECHO answers it too, with echo off and the
// client told the echo failed.
TEST(EmulTelnetTest, EchoAnswerCompletesAConnectWithEchoOn)
{
    struct Case {
        const char* name;
        std::string hostAnswer;
        uint8_t echoAfter;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"host will echo", "\xFF\xFB\x01", 1, {"11:1", "1:1"}},
        {"host will not echo", "\xFF\xFC\x01", 0, {"12:0", "1:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetRig rig;
        ASSERT_TRUE(rig.Start());
        rig.session.SetEchoOn(true);
        rig.Request(TELNET_OP_CONNECT, "h1");
        EXPECT_TRUE(rig.router.answers.empty()); // waits for the host
        EXPECT_TRUE(rig.session.IsConnecting());
        rig.Feed(c.hostAnswer);
        EXPECT_EQ(rig.Take().result, 0);
        EXPECT_EQ(rig.session.GetEchoSetting(), c.echoAfter);
        EXPECT_FALSE(rig.session.IsConnecting());
        EXPECT_EQ(TelnetMessages(rig.client), c.told);
        // A later timer finds nothing to fail.
        EXPECT_FALSE(rig.session.SendConnectFailedOnTimer());
    }
}

// An echo change while connected is answered by the host's answer.
TEST(EmulTelnetTest, EchoSetWhileConnectedWaitsForTheHost)
{
    TelnetRig rig;
    ASSERT_TRUE(rig.Start());
    rig.Request(TELNET_OP_CONNECT, "h1");
    rig.Take();
    const size_t before = rig.device->Written().size();
    rig.Request(TELNET_OP_ECHO_SET, "", 1);
    EXPECT_EQ(Hex(rig.device->Written().substr(before)), "FFFD01"); // DO ECHO
    EXPECT_TRUE(rig.router.answers.empty());
    rig.Feed("\xFF\xFB\x01");
    EXPECT_EQ(rig.Take().result, 0);
    EXPECT_EQ(rig.session.GetEchoSetting(), 1);

    // A host that does not answer: the echo timer fails the request.
    rig.Request(TELNET_OP_ECHO_SET, "", 0);
    EXPECT_TRUE(rig.router.answers.empty());
    rig.session.EchoTimerExpired();
    EXPECT_EQ(rig.Take().result, 4);
    EXPECT_EQ(rig.session.GetPendingCount(), 0);
}

// The terminal type follows the VT level, the window size the rows; SB
// TERMINAL-TYPE SEND is followed by the echo request.
TEST(EmulTelnetTest, TerminalTypeAndWindowSize)
{
    struct Case {
        int sessionType;
        int rows;
        const char* terminalType;
        const char* windowSize; // hex of the size bytes
    };
    for (const Case& c : {Case{19, 24, "DEC-VT100", "00500018"}, Case{20, 24, "DEC-VT220", "00500018"},
                          Case{21, 43, "DEC-VT440", "0050002B"}}) {
        SCOPED_TRACE(c.terminalType);
        TelnetRig rig(c.sessionType, c.rows);
        ASSERT_TRUE(rig.Start());
        rig.session.m_evEchoTimerStarted.set(); // as the to-host thread would
        rig.Feed("\xFF\xFD\x18\xFF\xFA\x18\x01\xFF\xF0\xFF\xFD\x1F");
        const std::string expected = "FFFB18" "FFFA1800" + HexOf(c.terminalType) + "FFF0" "FFFE01" "FFFB1F" "FFFA1F" +
                                     c.windowSize + "FFF0";
        EXPECT_EQ(Hex(rig.device->Written()), expected);
        EXPECT_EQ(rig.session.m_nCells, (c.rows + 1) * 80);
    }
}

// Host data reaches the screen with IAC IAC as one byte; data typed for the
// host has 0xFF doubled.
TEST(EmulTelnetTest, DataBothWays)
{
    TelnetRig rig;
    ASSERT_TRUE(rig.Start());
    rig.Feed("ab\xFF\xFF" "c");
    std::string screen;
    for (int row = 0; row < 25; ++row)
        screen += hosttest::Row(rig.session, row) + "|\n";
    EXPECT_NE(screen.find("ab\xFF" "c"), std::string::npos) << screen;
    const uint8_t typed[] = {'x', 0xFF, 'y'};
    rig.session.DeviceWrite(typed, 3);
    EXPECT_EQ(Hex(rig.device->Written()), "78FFFF79");
}

TEST(EmulTelnetTest, KeywordChecks)
{
    struct Case {
        const char* keyword;
        const char* value;
        bool keywordValid;
        bool comboValid;
    };
    const Case cases[] = {
        {"echo", "off", true, true},        {"ECHO", "", true, false},
        {"PROTOCOL", "vt420", true, true},  {"ECHO", "VT100", true, false},
        {"Screensize", "24", true, false},  {"status", nullptr, true, false},
        {"PROTOCOL", "VT520", true, false}, {"", "ON", false, false},
        {nullptr, nullptr, false, false},   {"SPEED", "ON", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyword ? c.keyword : "(none)") + " " + (c.value ? c.value : "(none)"));
        EXPECT_EQ(ValidateTelnetKeyword(c.keyword), c.keywordValid);
        EXPECT_EQ(ValidateTelnetKeywordValueCombo(c.keyword, c.value), c.comboValid);
    }
}

} // namespace
