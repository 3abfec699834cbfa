// A telnet connection handler on a loopback connection, with the stand-ins
// of the manager, the users and the host manager, started from the hand-over
// of a terminal whose logon the telnet port's loop accepted: the acceptance,
// its pause on the handler's clock, the default screen, what the terminal
// typed behind its password, the options and the menus after the logon.
// (What a terminal sees before its logon: telnet_prelogon_test.cpp; a real
// telnet client through the whole server: server/ui/kvserver_telnet_test.cpp.)
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "acp/acp_ids.h"
#include "acp/acp.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_session.h"
#include "device/device_tcpip.h"
#include "platform/fake/manual_clock.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/prelogon/prelogon_service.h"
#include "svrcom/svrcom_test_support.h"
#include "svrcom/telnet/telnet_test_clients.h"
#include "svrcom/telnet/telnet_texts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace svrcomtest;

// The stand-ins, a listener and a raw client connected to it; the handler
// each fixture starts on the accepted end.
class TelnetFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        m_listener.SetListenAddress(loopback);
        m_listener.SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
        ASSERT_TRUE(m_listener.Init());
        ASSERT_TRUE(m_listener.Open());
        client = std::make_unique<RawClient>(m_listener.GetLocalPort());
        ASSERT_TRUE(client->Connected());
        accepted = m_listener.Accept();
        ASSERT_TRUE(accepted);
    }

    void TearDown() override
    {
        if (handler && !m_ended) {
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, handlerParam, 0);
            WaitEnded();
        }
        m_listener.Close();
    }

    void StartHandler(CClientTelnetCommHandler* started)
    {
        handler = started;
        handler->SetSessionDirectory(&sessions);
        handlerParam = handler->AsParam();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, handlerParam, 0);
    }

    bool WaitEnded()
    {
        for (;;) {
            Posted p;
            if (!commMgr.Log().WaitFor(ACP_COMMMGR_SHUTNOTIFY, &p))
                return false;
            if (p.wParam == handlerParam) {
                m_ended = true;
                return true;
            }
        }
    }

    // The users component's answer to the logon.
    void Answer(uint32_t code)
    {
        CAcpLoginResponse* response = CAcpLoginResponse::Create(0, code, "", 0, 7);
        ASSERT_NE(response, nullptr);
        handler->PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT, response);
    }

    // Declared first: the handler runs on it until it ended.
    kvn::ManualClock clock;
    LogCapture log;
    FakeSessions sessions;
    CommMgrStub commMgr;
    UsersStub users;
    ComponentStub hostMgr{KVDEST_HOSTMGR};
    CDeviceTcpip m_listener;
    std::unique_ptr<RawClient> client;
    std::unique_ptr<CDeviceTcpip> accepted;
    CClientTelnetCommHandler* handler = nullptr;
    uintptr_t handlerParam = 0;
    FakeUser* user = nullptr;
    bool m_ended = false;
};

// The input machine of a terminal whose password was taken and whose logon
// the port's loop saw accepted.
CTelnetInput::State AtTakenPassword()
{
    CTelnetInput::State input;
    input.inputState = TELNET_STATE_PASSWORD;
    input.userId = "operator";
    input.passwordTaken = true;
    return input;
}

// A terminal logged on before it had a handler: the handler starts from its
// hand-over, on the fixture's manual clock.
class TelnetHandedOverTest : public TelnetFixture {
protected:
    // The handler, with what the loop read behind the password, up to its
    // bound user.
    void Start(const std::string& readAhead = {}, const CTelnetInput::State& input = AtTakenPassword())
    {
        ASSERT_TRUE(accepted);
        CHandOver handOver;
        handOver.device = std::move(accepted);
        handOver.kind = KV_CLIENT_TYPE_TELNET;
        handOver.location = "127.0.0.1";
        handOver.readAhead.assign(readAhead.begin(), readAhead.end());
        handOver.telnetInput = input;
        handOver.accepted = std::make_unique<CAcceptedLogon>();
        StartHandler(new CClientTelnetCommHandler(handOver, clock));
        user = users.UserFor(handlerParam);
        ASSERT_NE(user, nullptr);
        ASSERT_TRUE(WaitUserBound(*handler));
    }

    // The accepted logon's answer: the acceptance, alone until its pause
    // ends.
    void Accept()
    {
        Answer(KV_AUTHORIZED_NODIALBACK);
        ASSERT_TRUE(client->ReadUntilEndsWith(kTelnetPasswordVerified)) << testing::PrintToString(client->Received());
    }

    // The pause passes on the handler's clock: the default screen.
    void ShowScreen()
    {
        clock.advance(std::chrono::milliseconds(CClientTelnetCommHandler::kLogonScreenPauseMs));
        ASSERT_TRUE(client->ReadUntilHolds(kLastMenuLine));
    }

    void KeyAfterTheLogonReachesItsSession(bool readAhead);

    static constexpr const char* kLastMenuLine = "<Ctrl+E> Next host Session.       <Ctrl+Q> Return to Main Menu.";
};

// The acceptance stands for its pause on the handler's clock, then the
// main menu replaces it; what came for the terminal meanwhile follows the
// menu. Nothing of the welcome or the prompts comes again.
TEST_F(TelnetHandedOverTest, TheAcceptanceStandsForItsPauseThenTheMainMenu)
{
    Start();
    Accept();
    EXPECT_EQ(client->Take(), kTelnetPasswordVerified);
    handler->PostImmediateMessageToHandler(ACP_MESSAGE_SESSIONBUSY, 0x00010002, 2);
    clock.advance(std::chrono::milliseconds(CClientTelnetCommHandler::kLogonScreenPauseMs - 1));
    EXPECT_EQ(client->Drain(std::chrono::milliseconds(100)), "");
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(client->ReadUntilHolds("| The requested session is currently unavailable |"));
    const std::string screen = client->Take();
    EXPECT_NE(screen.find("!VELMAR KORVANE"), std::string::npos);
    EXPECT_NE(screen.find("- Use the SESSIONS pulldown to select a session."), std::string::npos);
    EXPECT_LT(screen.find(kLastMenuLine), screen.find("| The requested session is currently unavailable |"));
    EXPECT_EQ(screen.find("Korvane ID ? "), std::string::npos);
    EXPECT_EQ(handler->GetInputState(), TELNET_STATE_NORMAL);
    // The main menu sits at its rows and columns; the last cell stays empty.
    const auto& base = handler->GetBaseImage();
    EXPECT_EQ(TelnetCellChar(base[5 * 80 + 30]), '!');
    EXPECT_EQ(TelnetCellChar(base[9 * 80 + 8]), '-');
    EXPECT_EQ(TelnetCellChar(base[1999]), 0);
    EXPECT_EQ(user->Log().Count(ACP_REQUEST_LOGINCLIENT), 0);

    // A typed key in normal mode reaches the to-client thread (nothing to
    // draw without a session), and Exit ends the connection.
    ASSERT_TRUE(client->Send("\x1bq"));
    EXPECT_TRUE(client->ReadUntilClosed());
    EXPECT_TRUE(WaitEnded());
}

// A key the terminal typed behind its password (read by the loop before the
// hand-over) or during the acceptance's pause is a key of the logged-on
// terminal: it follows the screen and the session list the users component
// sends behind the answer, and Ctrl+A asks for session A.
void TelnetHandedOverTest::KeyAfterTheLogonReachesItsSession(bool readAhead)
{
    sessions.Add(1, "FIRST");
    Start(readAhead ? "\x01" : "");
    Accept();
    CAcpSessionList* list = CAcpSessionList::Create(1, 1);
    list->AddSession(1, "FIRST", 4);
    ASSERT_TRUE(handler->PostExtendedMessageToHandler(ACP_MESSAGE_SESSIONLIST, list));
    if (!readAhead) {
        ASSERT_TRUE(client->Send("\x01"));
    }
    ShowScreen();
    Posted select;
    ASSERT_TRUE(user->Log().WaitFor(ACP_REQUEST_SELECTSESSION, &select));
    EXPECT_EQ(select.wParam, CAcp::MakeAcpHandle(1, 4095));
}

TEST_F(TelnetHandedOverTest, AKeyReadByTheLoopBehindThePasswordReachesItsSession)
{
    KeyAfterTheLogonReachesItsSession(true);
}

TEST_F(TelnetHandedOverTest, AKeyTypedDuringTheAcceptancesPauseReachesItsSession)
{
    KeyAfterTheLogonReachesItsSession(false);
}

// Options stand as they were agreed before the logon (no offer again; DO
// ECHO and DO SGA acknowledge the offer, NAWS is answered), and a window
// size the terminal began sending before its logon ends after it as a
// window size, never as keys.
TEST_F(TelnetHandedOverTest, OptionsAndACommandBegunBeforeTheLogonGoOnAfterIt)
{
    CTelnetInput::State input = AtTakenPassword();
    input.inputState = TELNET_STATE_SB_NAWS;
    input.subneg = "\x50"; // 80 columns; the NULs add nothing
    Start(std::string("\x00\x18\xFF\xF0", 4), input);
    Accept();
    ShowScreen();
    ASSERT_TRUE(client->Send("\xFF\xFD\x01\xFF\xFD\x03\xFF\xFD\x1F"));
    ASSERT_TRUE(client->ReadUntilEndsWith("\xFF\xFB\x1F"));
    // The reply is the only telnet command written since the logon.
    const std::string written = client->Take();
    EXPECT_EQ(std::count(written.begin(), written.end(), '\xFF'), 1) << testing::PrintToString(written);
    EXPECT_TRUE(log.Has("Telnet client using window dimensions: 80 x 24"));
    EXPECT_EQ(handler->GetInputState(), TELNET_STATE_NORMAL);
}

// Waits (bounded) for a condition another thread makes true.
bool Eventually(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ESC ESC toggles the menus however the network delivers the two bytes: in
// two reads or in one (the reader's short pause after them decides); ESC
// ESC followed at once by "[" is a terminal's Meta with a cursor key and
// leaves the menus as they are.
TEST_F(TelnetHandedOverTest, EscapeTwiceTogglesTheMenusHoweverItArrives)
{
    Start();
    Accept();
    ShowScreen();
    ASSERT_TRUE(client->ReadUntilHolds("Cursor Keys"));
    ASSERT_TRUE(Eventually([&] { return handler->IsCuaDisplayed(); }));
    // Two reads of one ESC each: the menus go.
    ASSERT_TRUE(client->Send("\x1b"));
    ASSERT_TRUE(Eventually([&] { return handler->GetInputState() == TELNET_STATE_AFTER_ESC; }));
    ASSERT_TRUE(client->Send("\x1b"));
    ASSERT_TRUE(Eventually([&] { return !handler->IsCuaDisplayed(); }));
    // Both ESCs in one read: the menus come back.
    ASSERT_TRUE(client->Send("\x1b\x1b"));
    EXPECT_TRUE(Eventually([&] { return handler->IsCuaDisplayed(); }));
    EXPECT_TRUE(client->ReadUntilHolds("Misc  Sessions"));
    // Meta with a cursor key in one read: no toggle.
    ASSERT_TRUE(client->Send("\x1b\x1b[A"));
    ASSERT_TRUE(Eventually([&] { return handler->GetInputState() == TELNET_STATE_NORMAL; }));
    client->Drain(std::chrono::milliseconds(100));
    EXPECT_TRUE(handler->IsCuaDisplayed());
}

// A switch between two sessions on the handler's own threads: the second
// session is asked for only once the first has let the connection go.
TEST_F(TelnetHandedOverTest, HotKeySwitchWaitsForTheRelease)
{
    sessions.Add(1, "FIRST");
    sessions.Add(2, "SECOND");
    Start();
    Accept();
    ShowScreen();
    ASSERT_TRUE(client->ReadUntilHolds("Cursor Keys"));
    CAcpSessionList* list = CAcpSessionList::Create(1, 2);
    list->AddSession(1, "FIRST", 4);
    list->AddSession(2, "SECOND", 4);
    ASSERT_TRUE(handler->PostExtendedMessageToHandler(ACP_MESSAGE_SESSIONLIST, list));

    ASSERT_TRUE(client->Send("\x01"));
    Posted select;
    ASSERT_TRUE(user->Log().WaitFor(ACP_REQUEST_SELECTSESSION, &select));
    EXPECT_EQ(select.wParam, CAcp::MakeAcpHandle(1, 4095));
    RecordingEmul first(1, "FIRST");
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_BINDEMUL, handlerParam, reinterpret_cast<intptr_t>(&first));
    ASSERT_TRUE(hostMgr.Log().WaitFor(ACP_EMUL_BINDEMULNOTIFY));

    ASSERT_TRUE(client->Send("\x02"));
    Posted deselect;
    ASSERT_TRUE(user->Log().WaitFor(ACP_MESSAGE_DESELECTSESSION, &deselect));
    EXPECT_EQ(deselect.wParam & 0xFFFF, 1u);
    EXPECT_EQ(user->Log().Count(ACP_REQUEST_SELECTSESSION), 0);
    // The session lets the connection go: the pending selection follows.
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_DETACHEMUL, handlerParam, reinterpret_cast<intptr_t>(&first));
    ASSERT_TRUE(user->Log().WaitFor(ACP_REQUEST_SELECTSESSION, &select));
    EXPECT_EQ(select.wParam, CAcp::MakeAcpHandle(2, 4095));
    ASSERT_TRUE(hostMgr.Log().WaitFor(ACP_EMUL_DETACHEMULNOTIFY));
}

TEST_F(TelnetHandedOverTest, ImmediateMessagesWriteNoAcp)
{
    Start();
    Accept();
    ShowScreen();
    ASSERT_TRUE(client->ReadUntilHolds("Cursor Keys"));
    client->Drain(std::chrono::milliseconds(100));
    handler->PostImmediateMessageToHandler(ACP_MESSAGE_CONNECTREADY, 0, 18);
    handler->PostImmediateMessageToHandler(ACP_RESPONSE_LOGTRACELEVEL, 1, 2);
    EXPECT_EQ(client->Drain(std::chrono::milliseconds(200)), "");
    // A busy session is told in a popup, as text.
    handler->PostImmediateMessageToHandler(ACP_MESSAGE_SESSIONBUSY, 0x00010002, 2);
    EXPECT_TRUE(client->ReadUntilHolds("| The requested session is currently unavailable |"));
    EXPECT_FALSE(handler->IsSessionActive());
}

} // namespace
