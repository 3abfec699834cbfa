// A telnet terminal before its logon on the telnet port's event loop: the
// machine alone fed in every split, and the loop over loopback with a real
// poller on a manual clock, a stand-in of the manager's doors (the real
// gate) and of the logon service. What the terminal reads is byte for byte
// what the connection's handler writes on its own threads.
#include "svrcom/telnet/telnet_prelogon.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "device/device_tcpip.h"
#include "platform/fake/manual_clock.h"
#include "platform/tcp_socket.h"
#include "svrcom/client_source.h"
#include "svrcom/prelogon/prelogon_loop.h"
#include "svrcom/svrcom_test_support.h"
#include "svrcom/telnet/telnet_test_clients.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using svrcomtest::Eventually;
using svrcomtest::LogCapture;
using svrcomtest::RawClient;

namespace {

// The welcome as a terminal reads it when the server has no name.
std::string WelcomeBytes()
{
    const std::string e = "\x1b";
    std::string s = "\xFF\xFB\x01\xFF\xFB\x03";
    s += e + "[55;55m" + e + "[0m" + e + "[1;32m" + e + "[2J" + e + "[H";
    s += "\n\r**\n\r**\n\r**";
    s += "\n\r** Korvane Telnet Server: ";
    s += "\n\r**\n\r**\n\r**";
    s += "\n\r";
    s += "** Configure for: ";
    s += e + "[1;31m";
    s += "25 lines, ANSI, Local echo OFF.";
    s += e + "[1;32m";
    s += "\n\r**";
    s += e + "[0m";
    s += "\n\r\n\r";
    s += "\n\rKorvane ID ? ";
    return s;
}

struct Logon {
    uint32_t messageId = 0;
    uint32_t hAcp = 0;
    std::string userId;
    std::string password;
};

Logon Read(uint32_t messageId, CAcpBuf* request)
{
    Logon logon;
    logon.messageId = messageId;
    logon.hAcp = request->hAcp;
    auto* login = static_cast<CAcpLoginRequest*>(request);
    logon.userId = login->GetUserID();
    logon.password = login->GetPassword().value_or("");
    request->Release();
    return logon;
}

// The machine's connection, recording.
class FakeLink final : public IPreLogonLink {
public:
    void Send(const std::string& bytes) override { sent += bytes; }
    void ArmPause(std::chrono::milliseconds after) override { pause = after; }
    void CancelPause() override { pause.reset(); }
    void BeginLogon(uint32_t messageId, CAcpBuf* request) override { logons.push_back(Read(messageId, request)); }
    PreLogonClient& Client() override { return client; }

    class ClientState final : public PreLogonClient {
        CCommHandler& Facade() override { return facade; }
        CCommHandler facade;
    } client;
    std::string sent;
    std::optional<std::chrono::milliseconds> pause;
    std::vector<Logon> logons;
};

std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// ---------------------------------------------------------------------------
// The machine alone

// One terminal's session up to its logon, with what the front end answers:
// the same bytes and one logon however the network splits the input.
TEST(TelnetPreLogonMachine, InputInAnySplitGivesTheSameBytesAndOneLogon)
{
    const std::string typed = Bytes({0xFF, 0xFD, 0x01})           // DO ECHO: acknowledged, no answer
                              + Bytes({0xFF, 0xFD, 0x1F})         // DO NAWS
                              + Bytes({0xFF, 0xFA, 0x1F, 0, 80, 0, 25, 0xFF, 0xF0}) // its window size
                              + Bytes({0xFF, 0xFD, 0x22})         // DO LINEMODE: refused
                              + Bytes({0xFF, 0xFB, 0x01})         // WILL ECHO: refused
                              + Bytes({0xFF, 0xF6})               // AYT
                              + std::string("\r\0", 2) + "adx\x7fm\bmin\r\n" // erase with DEL and BS
                              + Bytes({0xFF, 0xF1})               // NOP at the password
                              + "Pw 9\r\n"
                              + "late\r";                         // typed while the answer waits
    const std::string expected = WelcomeBytes() + Bytes({0xFF, 0xFB, 0x1F}) + Bytes({0xFF, 0xFC, 0x22}) +
                                 Bytes({0xFF, 0xFE, 0x01}) + "\r\n[Yes]\r\n" +
                                 "\n\rAn Korvane ID must be specified.\n\rKorvane ID ? " +
                                 "adx\b \bm\b \bmin" + "\n\radmin's password ? ";
    for (const size_t split : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, typed.size()}) {
        SCOPED_TRACE(split);
        LogCapture log;
        FakeLink link;
        CTelnetPreLogon machine(link, "");
        machine.Start();
        for (size_t at = 0; at < typed.size(); at += split) {
            const std::string part = typed.substr(at, split);
            machine.Feed(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
        }
        EXPECT_EQ(link.sent, expected);
        ASSERT_EQ(link.logons.size(), 1u);
        EXPECT_EQ(link.logons[0].messageId, ACP_REQUEST_LOGINCLIENT);
        EXPECT_EQ(link.logons[0].hAcp, CAcp::MakeAcpHandle(0, 4095));
        EXPECT_EQ(link.logons[0].userId, "admin");
        EXPECT_EQ(link.logons[0].password, "Pw 9");
        EXPECT_FALSE(link.pause);
        EXPECT_EQ(log.Text().find("Pw 9"), std::string::npos);
    }
}

// ESC ESC at the prompt is typed into the id (a terminal's escape is no
// command before the logon): no echo, no pause waited for, nothing written.
TEST(TelnetPreLogonMachine, EscapeTwiceAtThePromptWritesNothing)
{
    FakeLink link;
    CTelnetPreLogon machine(link, "");
    const std::string typed = "\x1b\x1b";
    machine.Feed(std::span(reinterpret_cast<const uint8_t*>(typed.data()), typed.size()));
    EXPECT_EQ(link.sent, "");
    EXPECT_FALSE(link.pause);
    EXPECT_EQ(machine.Input().GetState(), TELNET_STATE_USERID);
}

// A refusal shows its reason (none for a code without one) and the prompt,
// and the next logon is taken; the hand-over carries the machine's state
// without the password.
TEST(TelnetPreLogonMachine, RefusalPromptsAgainAndTheHandOverHoldsNoPassword)
{
    FakeLink link;
    CTelnetPreLogon machine(link, "");
    const auto type = [&](const std::string& text) {
        machine.Feed(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    type("oper\rsecret1\r");
    ASSERT_EQ(link.logons.size(), 1u);
    const struct {
        uint32_t code;
        std::string shown;
    } cases[] = {
        {KV_NOTAUTHORIZED_PASSWORD, "\n\rYou entered an invalid password."},
        {KV_AUTHORIZED_DIALBACK, "\n\rUser id requires dial-back. Not supported on TELNET connection."},
        {99, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        link.sent.clear();
        PreLogonOutcome refusal;
        refusal.code = c.code;
        machine.Refused(refusal);
        EXPECT_EQ(link.sent, c.shown + "\n\rKorvane ID ? ");
        EXPECT_EQ(machine.Input().GetState(), TELNET_STATE_USERID);
        type("oper\rsecret1\r");
    }
    EXPECT_EQ(link.logons.size(), 4u);

    CHandOver handOver;
    machine.HandingOver(handOver);
    ASSERT_TRUE(handOver.telnetInput);
    EXPECT_EQ(handOver.telnetInput->userId, "oper");
    EXPECT_TRUE(handOver.telnetInput->passwordTaken);
    EXPECT_EQ(handOver.telnetInput->input, "");
    EXPECT_EQ(handOver.telnetInput->inputState, TELNET_STATE_PASSWORD);
}

// ---------------------------------------------------------------------------
// On the loop

class StubTry final : public IPreLogonTry {
public:
    explicit StubTry(std::atomic<int>& left) : m_left(left) {}
    Step First() override { return {Next::Checking, std::nullopt}; }
    Step Advance() override { return {Next::Checking, std::nullopt}; }
    void Leave() override { ++m_left; }

private:
    std::atomic<int>& m_left;
};

class StubService final : public IPreLogonService {
public:
    CAcpBuf* Connect(PreLogonClient&, const CAcpBuf&) override
    {
        ++connects;
        return nullptr;
    }
    std::unique_ptr<IPreLogonTry> BeginLogon(std::shared_ptr<PreLogonClient> client, uint32_t messageId,
                                             CAcpBuf* request) override
    {
        std::lock_guard guard(lock);
        logons.push_back(Read(messageId, request));
        clients.push_back(std::move(client));
        return std::make_unique<StubTry>(left);
    }
    CAcpBuf* RefuseBeforeLogon(PreLogonClient&, uint32_t, const CAcpBuf&) override { return nullptr; }

    size_t Count()
    {
        std::lock_guard guard(lock);
        return logons.size();
    }
    Logon LogonAt(size_t i)
    {
        std::lock_guard guard(lock);
        return logons.at(i);
    }
    // The last try's outcome, as a check thread gives it.
    void Answer(PreLogonOutcome outcome)
    {
        std::shared_ptr<PreLogonClient> client;
        {
            std::lock_guard guard(lock);
            client = clients.back();
        }
        client->done(std::move(outcome));
    }

    std::atomic<int> connects{0};
    std::atomic<int> left{0};
    std::mutex lock;
    std::vector<Logon> logons;
    std::vector<std::shared_ptr<PreLogonClient>> clients;
};

class StubDoors final : public IPreLogonDoors {
public:
    StubDoors() : gate(CLogonWaitGate::Limits{}, [this](const std::string&) { ++strangerEnds; }) {}
    bool ServerStopping() override { return false; }
    bool RefuseAtAccept(const std::string&) override { return false; }
    std::unique_ptr<CLogonWaitGate::Place> Admit(CDevice& device) override
    {
        auto place = gate.Enter(ClientSourceOf(device));
        if (!place)
            device.Close();
        return place;
    }
    void HandOver(std::unique_ptr<CHandOver> handOver) override
    {
        std::lock_guard guard(lock);
        handedOver.push_back(std::move(handOver));
    }
    std::shared_ptr<IPreLogonService> Service() override { return service; }
    std::unique_ptr<CHandOver> TakeHandOver()
    {
        std::lock_guard guard(lock);
        if (handedOver.empty())
            return nullptr;
        auto first = std::move(handedOver.front());
        handedOver.erase(handedOver.begin());
        return first;
    }

    CLogonWaitGate gate;
    std::atomic<int> strangerEnds{0};
    std::shared_ptr<StubService> service = std::make_shared<StubService>();
    std::mutex lock;
    std::vector<std::unique_ptr<CHandOver>> handedOver;
};

// The telnet port's loop on its own thread, listening on loopback.
class TelnetLoopTest : public ::testing::Test {
protected:
    void SetUp() override { Open(0); }
    void Open(int logonTimeoutSeconds)
    {
        PreLogonLoopConfig config;
        config.kind = PreLogonPort::Telnet;
        config.listenerName = "the telnet port";
        config.logonTimeoutSeconds = logonTimeoutSeconds;
        config.machine = &CTelnetPreLogon::Make;
        loop = std::make_unique<CPreLogonLoop>(config, kvn::MakePoller(clock), doors);
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        auto listener = std::make_unique<CDeviceTcpip>();
        listener->SetListenAddress(loopback);
        listener->SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
        listener->Init();
        listener->Open();
        port = listener->GetLocalPort();
        ASSERT_TRUE(loop->Listen(std::move(listener)));
        thread = std::thread([this] { loop->Run(); });
        client = std::make_unique<RawClient>(port);
        ASSERT_TRUE(client->Connected());
    }
    void TearDown() override { Close(); }
    void Close()
    {
        if (!loop)
            return;
        loop->Stop();
        if (thread.joinable())
            thread.join();
        loop.reset();
    }

    // Waits for the loop to have had a turn after everything posted so far.
    void Turn()
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> turned = done->get_future();
        loop->Post([done](CPreLogonLoop&) { done->set_value(); });
        ASSERT_EQ(turned.wait_for(svrcomtest::kWaitLimit), std::future_status::ready) << "the loop's turn";
    }

    void TypeLogon(const std::string& userId, const std::string& password)
    {
        const size_t before = doors.service->Count();
        ASSERT_TRUE(client->Send(userId + "\r"));
        ASSERT_TRUE(client->ReadUntilEndsWith("\n\r" + userId + "'s password ? "));
        EXPECT_EQ(client->Take(), userId + "\n\r" + userId + "'s password ? ");
        ASSERT_TRUE(client->Send(password + "\r\n"));
        ASSERT_TRUE(Eventually([&] { return doors.service->Count() == before + 1; })) << "the logon try";
        const Logon logon = doors.service->LogonAt(before);
        EXPECT_EQ(logon.userId, userId);
        EXPECT_EQ(logon.password, password);
        EXPECT_EQ(logon.hAcp >> 16, 4095u);
    }

    static PreLogonOutcome Refusal(uint32_t code, std::chrono::milliseconds delay = 0ms)
    {
        PreLogonOutcome outcome;
        outcome.hAcpLogin = CAcp::MakeAcpHandle(0, 4095);
        outcome.code = code;
        outcome.answer = CAcpLoginResponse::Create(outcome.hAcpLogin, code, {}, 0, 0);
        outcome.delay = delay;
        return outcome;
    }

    LogCapture log;
    kvn::ManualClock clock;
    StubDoors doors;
    std::unique_ptr<CPreLogonLoop> loop;
    int port = 0;
    std::thread thread;
    std::unique_ptr<RawClient> client;
};

TEST_F(TelnetLoopTest, WelcomeOptionsEchoAndRefusalsPromptAgain)
{
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? ")) << testing::PrintToString(client->Received());
    EXPECT_EQ(client->Take(), WelcomeBytes());

    // DO ECHO acknowledges the offer: no answer; DO NAWS and DO LINEMODE are
    // answered; WILL ECHO is refused; AYT is answered on the terminal.
    ASSERT_TRUE(client->Send("\xFF\xFD\x01\xFF\xFD\x1F\xFF\xFD\x22\xFF\xFB\x01\xFF\xF6"));
    const std::string replies = "\xFF\xFB\x1F\xFF\xFC\x22\xFF\xFE\x01\r\n[Yes]\r\n";
    ASSERT_TRUE(client->ReadUntil([&](const std::string& s) { return s.size() >= replies.size(); }));
    EXPECT_EQ(client->Take(), replies);

    // An empty id and an empty password are asked for again.
    ASSERT_TRUE(client->Send("\r"));
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    EXPECT_EQ(client->Take(), "\n\rAn Korvane ID must be specified.\n\rKorvane ID ? ");
    ASSERT_TRUE(client->Send("ab\b\x7f" "admin\r\r"));
    ASSERT_TRUE(client->ReadUntilEndsWith("must be specified.\n\radmin's password ? "));
    EXPECT_EQ(client->Take(), "ab\b \b\b \badmin\n\radmin's password ? \n\rA password for admin must be specified."
                              "\n\radmin's password ? ");
    const std::string password = "Pw9secretQ";
    ASSERT_TRUE(client->Send(password + "\r"));
    ASSERT_TRUE(Eventually([&] { return doors.service->Count() == 1; }));

    // Every refusal shows its text (a code without one only the prompt) and
    // the terminal logs on again on the same connection.
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {KV_NOTAUTHORIZED_PASSWORD, "You entered an invalid password."},
        {KV_NOTAUTHORIZED_IP_ADDRESS, "User id restricted to specific IP address. Not supported on TELNET connection."},
        {KV_NOTAUTHORIZED_DUPLICATEUSERID, "This user id is already logged on to the Korvane server."},
        {99, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        doors.service->Answer(Refusal(c.code));
        ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
        const std::string reason = *c.text ? "\n\r" + std::string(c.text) : std::string();
        EXPECT_EQ(client->Take(), reason + "\n\rKorvane ID ? ");
        TypeLogon("admin", "Right1");
    }
    EXPECT_TRUE(log.Has("Received KV_NOTAUTHORIZED_PASSWORD"));
    EXPECT_TRUE(log.Has("Received m_uAuthCode: 99"));
    EXPECT_EQ(log.Text().find(password), std::string::npos);
    EXPECT_EQ(doors.service->connects.load(), 0);
    EXPECT_EQ(doors.strangerEnds.load(), 0);
}

// Before the logon, IAC and a data byte writes nothing and types nothing.
TEST_F(TelnetLoopTest, IacWithADataByteAtThePromptsWritesNothing)
{
    const std::string commands = Bytes({0xFF, 'x', 0xFF, 0x1B, 0xFF, '\r', 0xFF, 0x01, 0xFF, 0x04, 0xFF, 0x1B, 0xFF,
                                        0x1B, 0xFF, 0x00, 0xFF, 0x7F});
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    client->Take();
    ASSERT_TRUE(client->Send(commands + "a"));
    ASSERT_TRUE(client->ReadUntilEndsWith("a"));
    EXPECT_EQ(client->Take(), "a");
    ASSERT_TRUE(client->Send("b\r"));
    ASSERT_TRUE(client->ReadUntilEndsWith("\n\rab's password ? "));
    EXPECT_EQ(client->Take(), "b\n\rab's password ? ");
    ASSERT_TRUE(client->Send(commands + "\r"));
    ASSERT_TRUE(client->ReadUntilEndsWith("\n\rab's password ? "));
    EXPECT_EQ(client->Take(), "\n\rA password for ab must be specified.\n\rab's password ? ");
}

// A terminal that sends each byte on its own (a slow typist, a client
// without line buffering) logs on the same, options split across reads.
TEST_F(TelnetLoopTest, ALogonTypedOneByteAWriteAndOptionsSplitAcrossReads)
{
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    client->Take();
    for (const char byte : Bytes({0xFF, 0xFD, 0x1F, 0xFF, 0xF6})) {
        ASSERT_TRUE(client->Send(std::string(1, byte)));
        Turn();
    }
    const std::string replies = "\xFF\xFB\x1F\r\n[Yes]\r\n";
    ASSERT_TRUE(client->ReadUntil([&](const std::string& s) { return s.size() >= replies.size(); }));
    EXPECT_EQ(client->Take(), replies);
    for (const char byte : std::string("oper1\r\n")) {
        ASSERT_TRUE(client->Send(std::string(1, byte)));
        Turn();
    }
    ASSERT_TRUE(client->ReadUntilEndsWith("\n\roper1's password ? "));
    EXPECT_EQ(client->Take(), "oper1\n\roper1's password ? ");
    for (const char byte : std::string("s3cret!\r\n")) {
        ASSERT_TRUE(client->Send(std::string(1, byte)));
        Turn();
    }
    ASSERT_TRUE(Eventually([&] { return doors.service->Count() == 1; }));
    EXPECT_EQ(doors.service->LogonAt(0).userId, "oper1");
    EXPECT_EQ(doors.service->LogonAt(0).password, "s3cret!");
    // Nothing of the password came back.
    Turn();
    EXPECT_EQ(client->Drain(20ms), "");
}

// A refusal held for its delay is shown when the delay has passed (the
// manual clock), not before; typing meanwhile starts no second logon.
TEST_F(TelnetLoopTest, AHeldRefusalIsShownAfterItsDelay)
{
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    client->Take();
    TypeLogon("oper", "bad");
    doors.service->Answer(Refusal(KV_NOTAUTHORIZED_PASSWORD, 2000ms));
    ASSERT_TRUE(client->Send("more\r"));
    // Its CR read (the third of the connection) is dropped: nothing written.
    ASSERT_TRUE(Eventually([&] {
        const std::string text = log.Text();
        size_t crs = 0;
        for (size_t at = text.find("Received character: 0xd"); at != std::string::npos;
             at = text.find("Received character: 0xd", at + 1))
            ++crs;
        return crs == 3;
    })) << "the typing read";
    Turn();
    EXPECT_EQ(client->Drain(20ms), "");
    clock.advance(2000ms);
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    EXPECT_EQ(client->Take(), "\n\rYou entered an invalid password.\n\rKorvane ID ? ");
    EXPECT_EQ(doors.service->Count(), 1u);
}

// An accepted logon leaves the loop with the device, the input machine's
// state (no password) and the accepted logon; the welcome is not written
// again and nothing of the acceptance is written by the loop.
TEST_F(TelnetLoopTest, AnAcceptedLogonIsHandedOverWithItsSnapshot)
{
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    client->Take();
    TypeLogon("oper", "Right1");
    PreLogonOutcome accepted;
    accepted.hAcpLogin = CAcp::MakeAcpHandle(0, 4095);
    accepted.code = KV_AUTHORIZED_NODIALBACK;
    accepted.accepted = std::make_unique<CAcceptedLogon>();
    accepted.accepted->userId = "OPER";
    doors.service->Answer(std::move(accepted));
    std::unique_ptr<CHandOver> handOver;
    ASSERT_TRUE(Eventually([&] { return (handOver = doors.TakeHandOver()) != nullptr; })) << "the hand-over";
    EXPECT_EQ(handOver->kind, KV_CLIENT_TYPE_TELNET);
    EXPECT_EQ(handOver->version, 18u);
    EXPECT_EQ(handOver->location, "127.0.0.1");
    ASSERT_TRUE(handOver->accepted);
    EXPECT_EQ(handOver->accepted->userId, "OPER");
    ASSERT_TRUE(handOver->telnetInput);
    EXPECT_EQ(handOver->telnetInput->userId, "oper");
    EXPECT_TRUE(handOver->telnetInput->passwordTaken);
    EXPECT_EQ(handOver->telnetInput->inputState, TELNET_STATE_PASSWORD);
    EXPECT_TRUE(handOver->place);
    ASSERT_TRUE(handOver->device);
    EXPECT_EQ(loop->ConnectionCount(), 0u);
    // The device goes on: what the handler would write reaches the terminal.
    const std::string text = "\n\r\n\rPassword verified.\n\r";
    ASSERT_TRUE(handOver->device->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(client->ReadUntilEndsWith(text));
    EXPECT_EQ(client->Take(), text);
    EXPECT_EQ(doors.strangerEnds.load(), 0);
}

// The logon time-out closes a terminal that never logs on, as a stranger's
// end; a terminal that ends during its check leaves its try.
TEST_F(TelnetLoopTest, LogonTimeOutAndAnEndDuringTheCheck)
{
    Close();
    client.reset();
    Open(60);
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    Turn();
    clock.advance(60s);
    EXPECT_TRUE(client->ReadUntilClosed());
    EXPECT_TRUE(log.Has("no logon within 60 seconds"));
    ASSERT_TRUE(Eventually([&] { return doors.strangerEnds.load() == 1; }));

    RawClient second(port);
    ASSERT_TRUE(second.ReadUntilEndsWith("Korvane ID ? "));
    ASSERT_TRUE(second.Send("oper\rpw\r"));
    ASSERT_TRUE(Eventually([&] { return doors.service->Count() == 1; }));
    second.Shutdown();
    ASSERT_TRUE(Eventually([&] { return doors.service->left.load() == 1; })) << "the try left";
    EXPECT_EQ(loop->ConnectionCount(), 0u);
    // Its outcome, coming late, is dropped.
    doors.service->Answer(Refusal(KV_NOTAUTHORIZED_PASSWORD));
    Turn();
}

} // namespace
