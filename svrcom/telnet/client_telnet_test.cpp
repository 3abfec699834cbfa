// A telnet connection handler on a loopback connection, with the stand-ins
// of the manager, the users and the host manager: what a raw telnet client
// reads byte for byte, the option replies, the echo, the logon request and
// the logon results (a refusal prompts again on the same connection).
#include "svrcom/telnet/client_telnet_comm_handler.h"

#include "acp/acp_ids.h"
#include "acp/acp.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_session.h"
#include "device/device_tcpip.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/svrcom_test_support.h"
#include "svrcom/telnet/telnet_test_clients.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace svrcomtest;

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

class TelnetHandlerTest : public ::testing::Test {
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
        std::unique_ptr<CDeviceTcpip> accepted = m_listener.Accept();
        ASSERT_TRUE(accepted);
        handler = new CClientTelnetCommHandler(std::move(accepted));
        handler->SetSessionDirectory(&sessions);
        handlerParam = handler->AsParam();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, handlerParam, 0);
    }

    void TearDown() override
    {
        if (handler && !m_ended) {
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_SHUTSYSTEM, handlerParam, 0);
            WaitEnded();
        }
        m_listener.Close();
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

    // Logs on as far as the logon request and checks the request the user
    // received.
    void TypeLogon(const std::string& userId, const std::string& password, bool welcomeRead = false)
    {
        if (!welcomeRead) {
            ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
            client->Take();
        }
        ASSERT_TRUE(client->Send(userId + "\r"));
        ASSERT_TRUE(client->ReadUntilEndsWith("\n\r" + userId + "'s password ? "));
        EXPECT_EQ(client->Take(), userId + "\n\r" + userId + "'s password ? ");
        user = users.UserFor(handlerParam);
        ASSERT_NE(user, nullptr);
        ASSERT_TRUE(client->Send(password + "\r\n"));
        Posted request;
        ASSERT_TRUE(user->Log().WaitFor(ACP_REQUEST_LOGINCLIENT, &request));
        std::unique_ptr<CAcpBuf, void (*)(CAcpBuf*)> copy(
            CAcpBuf::CreateFromImage(nullptr, request.image, 1, 18), [](CAcpBuf* b) { b->Release(); });
        ASSERT_TRUE(copy);
        auto* login = static_cast<CAcpLoginRequest*>(copy.get());
        EXPECT_EQ(login->GetUserID(), userId);
        EXPECT_EQ(login->GetPassword().value_or(""), password);
        EXPECT_EQ(login->hAcp >> 16, 4095u);
    }

    void Answer(uint32_t code)
    {
        CAcpLoginResponse* response = CAcpLoginResponse::Create(0, code, "", 0, 7);
        ASSERT_NE(response, nullptr);
        handler->PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT, response);
    }

    LogCapture log;
    FakeSessions sessions;
    CommMgrStub commMgr;
    UsersStub users;
    ComponentStub hostMgr{KVDEST_HOSTMGR};
    CDeviceTcpip m_listener;
    std::unique_ptr<RawClient> client;
    CClientTelnetCommHandler* handler = nullptr;
    uintptr_t handlerParam = 0;
    FakeUser* user = nullptr;
    bool m_ended = false;
};

TEST_F(TelnetHandlerTest, WelcomeOptionsEchoAndRefusedPassword)
{
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? ")) << testing::PrintToString(client->Received());
    EXPECT_EQ(client->Take(), WelcomeBytes());
    EXPECT_EQ(handler->GetClientAcpVersion(), 18);
    EXPECT_EQ(handler->GetConnectionType(), KV_CLIENT_TYPE_TELNET);

    // DO ECHO acknowledges the offer: no answer; DO NAWS and DO LINEMODE are
    // answered; WILL ECHO is refused.
    ASSERT_TRUE(client->Send("\xFF\xFD\x01\xFF\xFD\x1F\xFF\xFD\x22\xFF\xFB\x01"));
    ASSERT_TRUE(client->ReadUntil([](const std::string& s) { return s.size() >= 9; }));
    EXPECT_EQ(client->Take(), "\xFF\xFB\x1F\xFF\xFC\x22\xFF\xFE\x01");

    const std::string password = "Pw9secretQ";
    TypeLogon("admin", password, true);
    // The password was not echoed: nothing came after the prompt.
    EXPECT_EQ(client->Drain(std::chrono::milliseconds(100)), "");

    // A refusal shows the reason and asks for the user id again; the
    // connection stays and the next logon goes to the same user.
    Answer(KV_NOTAUTHORIZED_PASSWORD);
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    EXPECT_EQ(client->Take(), "\n\rYou entered an invalid password.\n\rKorvane ID ? ");
    EXPECT_EQ(handler->GetInputState(), TELNET_STATE_USERID);
    TypeLogon("admin", "Right1", true);
    Answer(KV_AUTHORIZED_NODIALBACK);
    ASSERT_TRUE(client->ReadUntilHolds("Password verified."));
    EXPECT_TRUE(log.Has("Received KV_NOTAUTHORIZED_PASSWORD"));
    EXPECT_EQ(log.Text().find(password), std::string::npos);
    // Typed characters are logged without their values.
    EXPECT_TRUE(log.Has("Received character: char"));
}

TEST_F(TelnetHandlerTest, EveryRefusalShowsItsTextAndThePromptAgain)
{
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {KV_NOTAUTHORIZED_IP_ADDRESS, "User id restricted to specific IP address. Not supported on TELNET connection."},
        {KV_NOTAUTHORIZED_DUPLICATEUSERID, "This user id is already logged on to the Korvane server."},
        {KV_AUTHORIZED_DIALBACK, "User id requires dial-back. Not supported on TELNET connection."},
        {99, ""},
    };
    bool welcomeRead = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TypeLogon("oper", "pw", welcomeRead);
        welcomeRead = true;
        Answer(c.code);
        ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
        const std::string reason = *c.text ? "\n\r" + std::string(c.text) : std::string();
        EXPECT_EQ(client->Take(), reason + "\n\rKorvane ID ? ");
    }
    EXPECT_TRUE(log.Has("Received m_uAuthCode: 99"));
}

// Before the logon, IAC followed by a byte that is no telnet command is a
// key for no session: it writes nothing at either prompt and adds nothing
// to what is typed there.
TEST_F(TelnetHandlerTest, IacWithADataByteAtThePromptsWritesNothing)
{
    const std::string commands{'\xFF', 'x', '\xFF', '\x1B', '\xFF', '\r', '\xFF', '\x01', '\xFF', '\x04',
                               '\xFF', '\x1B', '\xFF', '\x1B', '\xFF', '\x00', '\xFF', '\x7F'};
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    client->Take();
    ASSERT_TRUE(client->Send(commands + "a"));
    ASSERT_TRUE(client->ReadUntilEndsWith("a"));
    EXPECT_EQ(client->Take(), "a");
    ASSERT_TRUE(client->Send("b\r"));
    ASSERT_TRUE(client->ReadUntilEndsWith("\n\rab's password ? "));
    EXPECT_EQ(client->Take(), "b\n\rab's password ? ");
    // The commands type nothing into the password either.
    ASSERT_TRUE(client->Send(commands + "\r"));
    ASSERT_TRUE(client->ReadUntilEndsWith("\n\rab's password ? "));
    EXPECT_EQ(client->Take(), "\n\rA password for ab must be specified.\n\rab's password ? ");
    EXPECT_EQ(handler->GetInputState(), TELNET_STATE_PASSWORD);
}

TEST_F(TelnetHandlerTest, AcceptedLogonShowsTheMainMenu)
{
    TypeLogon("operator", "pw 1");
    Answer(KV_AUTHORIZED_NODIALBACK);
    ASSERT_TRUE(client->ReadUntilHolds("Password verified."));
    ASSERT_TRUE(client->ReadUntilHolds("<Ctrl+E> Next host Session.       <Ctrl+Q> Return to Main Menu."));
    const std::string screen = client->Take();
    EXPECT_EQ(screen.find("\n\r\n\rPassword verified.\n\r"), 0u);
    EXPECT_NE(screen.find("!VELMAR KORVANE"), std::string::npos);
    EXPECT_NE(screen.find("- Use the SESSIONS pulldown to select a session."), std::string::npos);
    EXPECT_EQ(handler->GetInputState(), TELNET_STATE_NORMAL);
    // The main menu sits at its rows and columns; the last cell stays empty.
    const auto& base = handler->GetBaseImage();
    EXPECT_EQ(TelnetCellChar(base[5 * 80 + 30]), '!');
    EXPECT_EQ(TelnetCellChar(base[9 * 80 + 8]), '-');
    EXPECT_EQ(TelnetCellChar(base[1999]), 0);

    // A typed key in normal mode reaches the to-client thread (nothing to
    // draw without a session), and Exit ends the connection.
    ASSERT_TRUE(client->Send("\x1bq"));
    EXPECT_TRUE(client->ReadUntilClosed());
    EXPECT_TRUE(WaitEnded());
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
TEST_F(TelnetHandlerTest, EscapeTwiceTogglesTheMenusHoweverItArrives)
{
    TypeLogon("operator", "pw");
    Answer(KV_AUTHORIZED_NODIALBACK);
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
TEST_F(TelnetHandlerTest, HotKeySwitchWaitsForTheRelease)
{
    sessions.Add(1, "FIRST");
    sessions.Add(2, "SECOND");
    TypeLogon("operator", "pw");
    Answer(KV_AUTHORIZED_NODIALBACK);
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

TEST_F(TelnetHandlerTest, LongUserIdAndDisconnectingClient)
{
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    client->Take();
    ASSERT_TRUE(client->Send(std::string(6000, 'x') + "\r"));
    ASSERT_TRUE(client->ReadUntilEndsWith("'s password ? "));
    EXPECT_NE(client->Received().find("\n\r" + std::string(32, 'x') + "'s password ? "), std::string::npos);
    client.reset();
    EXPECT_TRUE(WaitEnded());
}

TEST_F(TelnetHandlerTest, ImmediateMessagesWriteNoAcp)
{
    ASSERT_TRUE(client->ReadUntilEndsWith("Korvane ID ? "));
    client->Take();
    handler->PostImmediateMessageToHandler(ACP_MESSAGE_CONNECTREADY, 0, 18);
    handler->PostImmediateMessageToHandler(ACP_RESPONSE_LOGTRACELEVEL, 1, 2);
    EXPECT_EQ(client->Drain(std::chrono::milliseconds(200)), "");
    // A busy session is told in a popup, as text.
    handler->PostImmediateMessageToHandler(ACP_MESSAGE_SESSIONBUSY, 0x00010002, 2);
    EXPECT_TRUE(client->ReadUntilHolds("| The requested session is currently unavailable |"));
    EXPECT_FALSE(handler->IsSessionActive());
}

} // namespace

// The telnet client nobody here wrote: it takes the front end's offers (no
// local echo, character mode), shows the welcome and the prompts, echoes
// nothing of the password, and shows the main menu after the logon.
TEST(TelnetClientTest, DebianTelnetLogsOnAndReachesTheMainMenu)
{
    if (!HaveProgram("telnet") || !HaveProgram("tmux"))
        GTEST_SKIP() << "telnet (inetutils-telnet) and tmux are installed by scripts/install-deps";
    LogCapture log;
    CommMgrStub commMgr;
    UsersStub users;
    ComponentStub hostMgr{KVDEST_HOSTMGR};
    uint32_t loopback = 0;
    kvn::ParseIPv4("127.0.0.1", &loopback);
    CDeviceTcpip listener;
    listener.SetListenAddress(loopback);
    listener.SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
    ASSERT_TRUE(listener.Init());
    ASSERT_TRUE(listener.Open());

    std::unique_ptr<CDeviceTcpip> accepted;
    std::thread acceptor([&] { accepted = listener.Accept(); });
    TmuxTelnet terminal(listener.GetLocalPort());
    acceptor.join();
    ASSERT_TRUE(accepted);
    auto* handler = new CClientTelnetCommHandler(std::move(accepted));
    const uintptr_t param = handler->AsParam();
    ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, param, 0);

    ASSERT_TRUE(terminal.WaitFor("Korvane ID ?")) << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("25 lines, ANSI, Local echo OFF."), std::string::npos);
    terminal.Type("ADMINISTRATOR");
    terminal.Enter();
    ASSERT_TRUE(terminal.WaitFor("ADMINISTRATOR's password ?")) << terminal.Screen();
    // The user id shows once: echoed by the front end, not by the client.
    EXPECT_NE(terminal.Screen().find("Korvane ID ? ADMINISTRATOR\n"), std::string::npos) << terminal.Screen();
    const std::string password = "Tel9net";
    terminal.Type(password);
    terminal.Enter();
    FakeUser* user = users.UserFor(param);
    ASSERT_NE(user, nullptr);
    Posted request;
    ASSERT_TRUE(user->Log().WaitFor(ACP_REQUEST_LOGINCLIENT, &request));
    std::unique_ptr<CAcpBuf, void (*)(CAcpBuf*)> copy(CAcpBuf::CreateFromImage(nullptr, request.image, 1, 18),
                                                      [](CAcpBuf* b) { b->Release(); });
    ASSERT_TRUE(copy);
    EXPECT_EQ(static_cast<CAcpLoginRequest*>(copy.get())->GetUserID(), "ADMINISTRATOR");
    EXPECT_EQ(static_cast<CAcpLoginRequest*>(copy.get())->GetPassword().value_or(""), password);
    EXPECT_EQ(terminal.Screen().find(password), std::string::npos);

    handler->PostExtendedMessageToHandler(ACP_RESPONSE_LOGINCLIENT,
                                          CAcpLoginResponse::Create(0, KV_AUTHORIZED_NODIALBACK, "", 0, 1));
    EXPECT_TRUE(terminal.WaitFor("Password verified.")) << terminal.Screen();
    ASSERT_TRUE(terminal.WaitFor("!VELMAR KORVANE")) << terminal.Screen();
    const std::string screen = terminal.Screen();
    for (const char* line : {"- Use the SESSIONS pulldown to select a session.",
                             "- From any session press <ESC> twice to request the menu bar.",
                             "<Ctrl+A> HotKey to Session 'A'.   <Ctrl+B> HotKey to Session 'B'.",
                             "<Ctrl+C> HotKey to Session 'C'.   <Ctrl+D> HotKey to Session 'D'.",
                             "<Ctrl+E> Next host Session.       <Ctrl+Q> Return to Main Menu."})
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
    EXPECT_EQ(log.Text().find(password), std::string::npos);

    // The terminal goes away: the connection ends and the handler with it.
    terminal.Kill();
    for (;;) {
        Posted p;
        ASSERT_TRUE(commMgr.Log().WaitFor(ACP_COMMMGR_SHUTNOTIFY, &p));
        if (p.wParam == param)
            break;
    }
    listener.Close();
}
