// Logons accepted before their connection had a user: the users component
// makes the user when the connection is handed over, with the handle
// reserved for the logon, and answers the client as a right password on the
// user's own road does. The test plays the communications manager: each
// connection is a loopback handler started from a hand-over (it tells the
// users component of its accepted logon itself once its threads run); the
// logon itself is accepted by the users component's logon service. The
// requests a connection makes before its logon are answered by that service.
#include "user/prelogon_test_client.h"
#include "user/user_request_fixture.h"

#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_user.h"
#include "server/user_cfg_use.h"
#include "svrcom/client_handler_messages.h"
#include "svrcom/client_tcpip_comm_handler.h"
#include "svrcom/telnet/client_telnet_comm_handler.h"
#include "svrcom/telnet/telnet_test_clients.h"
#include "svrcom/prelogon/hand_over.h"
#include "svrcom/prelogon/accepted_logon.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace usertest {
namespace {

using svrcomtest::Eventually;

class PreLogonUserTest : public UserMgrTest {
protected:
    void TearDown() override
    {
        // Every connection ends with its client end; its handler is deleted
        // once it ended and its user was answered.
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard guard(m_lock);
            return m_made == m_deleted;
        })) << "a connection did not end";
        UserMgrTest::TearDown();
    }

    // A logon of id accepted by the logon service for a client of source.
    std::unique_ptr<CAcceptedLogon> Accepted(const std::string& id, const std::string& password,
                                             const std::string& source)
    {
        PreLogonOutcome outcome = Check(id, password, source);
        EXPECT_EQ(outcome.code, static_cast<uint32_t>(KV_AUTHORIZED_NODIALBACK));
        return std::move(outcome.accepted);
    }

    // The outcome of a logon of id through the logon service.
    PreLogonOutcome Check(const std::string& id, const std::string& password, const std::string& source)
    {
        std::shared_ptr<IPreLogonService> service = GetPreLogonService();
        auto client = std::make_shared<TestClient>(source);
        if (!service)
            return {};
        CAcpBuf* connect = CAcpConnectRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 1), 18, 437, 1252, 0x409, 0);
        if (CAcpBuf* answer = connect ? service->Connect(*client, *connect) : nullptr)
            answer->Release();
        if (connect)
            connect->Release();
        CAcpBuf* request = CAcpLoginRequest::Create(CAcp::MakeAcpHandle(0x0FFE, 2), id, password, {});
        std::unique_ptr<IPreLogonTry> attempt = service->BeginLogon(client, ACP_REQUEST_LOGINCLIENT, request);
        attempt->First();
        if (!client->WaitOutcome())
            return {};
        return std::move(client->Outcome());
    }

    // Starts a handler as the communications manager does; it is deleted
    // once it ended.
    void Start(CClientCommHandler* handler)
    {
        {
            std::lock_guard guard(m_lock);
            ++m_made;
        }
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_CLIHNDLR_INITSYSTEM, handler->AsParam(), 0);
    }

    // A connection handed over with its accepted logon to a handler started
    // from the hand-over, which asks for its user itself; the client,
    // greeted by nobody.
    std::unique_ptr<AcpTestClient> HandOverToHandler(std::unique_ptr<CAcceptedLogon> accepted)
    {
        LoopbackPair pair = LoopbackPair::Make();
        if (!pair.server || !pair.client || !accepted)
            return nullptr;
        CHandOver handOver;
        handOver.device = std::move(pair.server);
        handOver.kind = KV_CLIENT_TYPE_TCPIP;
        handOver.location = "127.0.0.1";
        handOver.version = 18;
        handOver.accepted = std::move(accepted);
        Start(new CClientTcpipCommHandler(handOver, m_clock));
        return std::make_unique<AcpTestClient>(std::move(pair.client));
    }

    // A telnet terminal handed over at its password, its logon accepted;
    // the terminal.
    std::unique_ptr<RawClient> HandOverTerminal(std::unique_ptr<CAcceptedLogon> accepted)
    {
        CDeviceTcpip listener;
        uint32_t loopback = 0;
        kvn::ParseIPv4("127.0.0.1", &loopback);
        listener.SetListenAddress(loopback);
        listener.SetConfig(DEVICE_MODE_SERVER, 0, nullptr);
        if (!accepted || !listener.Init() || !listener.Open())
            return nullptr;
        auto terminal = std::make_unique<RawClient>(listener.GetLocalPort());
        std::unique_ptr<CDeviceTcpip> device = terminal->Connected() ? listener.Accept() : nullptr;
        listener.Close();
        if (!device)
            return nullptr;
        CHandOver handOver;
        handOver.device = std::move(device);
        handOver.kind = KV_CLIENT_TYPE_TELNET;
        handOver.location = "127.0.0.1";
        CTelnetInput::State input;
        input.inputState = TELNET_STATE_PASSWORD;
        input.userId = accepted->userId;
        input.passwordTaken = true;
        handOver.telnetInput = input;
        handOver.accepted = std::move(accepted);
        auto* handler = new CClientTelnetCommHandler(handOver, m_clock);
        handler->SetSessionDirectory(&m_sessions);
        Start(handler);
        return terminal;
    }

    // A connection on the user's own road (its user made on its first word).
    std::unique_ptr<AcpTestClient> Connect()
    {
        LoopbackPair pair = LoopbackPair::Make();
        if (!pair.server || !pair.client)
            return nullptr;
        Start(new TestTcpipCommHandler(std::move(pair.server), m_clock));
        return std::make_unique<AcpTestClient>(std::move(pair.client));
    }

    void Play(Posted& p)
    {
        CClientCommHandler* handler = CClientCommHandler::FromParam(p.wParam);
        if (p.id == ACP_CLIHNDLR_INITSYSTEM) {
            if (handler->Init())
                handler->InitSystem();
        } else if (p.id == ACP_COMMMGR_SHUTNOTIFY) {
            delete handler; // as the manager: the handler has ended
            std::lock_guard guard(m_lock);
            ++m_deleted;
        } else {
            DispatchClientHandlerMessage(p.id, p.wParam, p.lParam);
        }
    }

    FakeSessions m_sessions;
    std::mutex m_lock;
    int m_made = 0;    // under m_lock
    int m_deleted = 0; // under m_lock
    ComponentStub m_comm{KVDEST_COMMMGR, [this](Posted& p) { Play(p); }};
};

// The ids of what the client read after its greeting, up to the lists (and
// the warning) the logon brings; status updates are left out.
std::vector<uint32_t> LogonMessages(AcpTestClient& client, bool warned)
{
    EXPECT_TRUE(client.WaitFor(ACP_MESSAGE_SESSIONLIST));
    EXPECT_TRUE(client.WaitFor(ACP_MESSAGE_USERLIST));
    if (warned) {
        EXPECT_TRUE(client.WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENT));
    }
    std::vector<uint32_t> ids;
    for (const AcpReceived& m : client.Received())
        if (m.msgid != ACP_MESSAGE_USRSTATUSUPDATE && m.msgid != ACP_RESPONSE_CONNECTCLIENT &&
            m.msgid != ACP_MESSAGE_CONNECTREADY)
            ids.push_back(m.msgid);
    return ids;
}

// An accepted logon's client reads what a right password brings on the
// user's own road, in the same order: the answer with the reserved handle,
// the logon type, then the session and user lists and the factory password's
// warning; the user is listed, its id in the handle list and its
// reservation gone.
TEST_F(PreLogonUserTest, AnAcceptedLogonIsAnsweredAsARightPasswordIsOnTheUsersOwnRoad)
{
    m_users.m_arrUsers[0].m_strPassword = "factory";
    StartManagers();
    struct Row {
        const char* id;
        const char* password;
        bool warned;
    };
    for (const Row& row : {Row{"ADMINISTRATOR", "factory", true}, Row{"OPER1", "secret", false}}) {
        SCOPED_TRACE(row.id);
        // Today's road first, for what the client reads there.
        std::vector<uint32_t> today;
        {
            auto client = Connect();
            ASSERT_TRUE(client);
            ASSERT_EQ(client->ConnectAndLogin(row.id, row.password), 1);
            today = LogonMessages(*client, row.warned);
        }
        ASSERT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 0; }));

        std::unique_ptr<CAcceptedLogon> accepted = Accepted(row.id, row.password, "10.1.0.1");
        ASSERT_TRUE(accepted);
        const uint32_t hUser = accepted->hUser;
        EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 1u);
        auto client = HandOverToHandler(std::move(accepted));
        ASSERT_TRUE(client);
        const std::vector<uint32_t> handedOver = LogonMessages(*client, row.warned);
        // The answer and the logon type first, as today; the lists and the
        // warning behind them come from other threads, in no fixed order
        // (today's road may send a second user list, as its user became
        // available while it asked for them; this one asks once).
        ASSERT_GE(handedOver.size(), 2u);
        ASSERT_GE(today.size(), 2u);
        EXPECT_EQ(handedOver[0], static_cast<uint32_t>(ACP_RESPONSE_LOGINCLIENT));
        EXPECT_EQ(handedOver[1], static_cast<uint32_t>(ACP_OUTPUT_LOGONTYPE));
        EXPECT_EQ(today[0], static_cast<uint32_t>(ACP_RESPONSE_LOGINCLIENT));
        EXPECT_EQ(today[1], static_cast<uint32_t>(ACP_OUTPUT_LOGONTYPE));
        EXPECT_EQ(std::set<uint32_t>(handedOver.begin(), handedOver.end()),
                  std::set<uint32_t>(today.begin(), today.end()));
        EXPECT_EQ(std::multiset<uint32_t>(handedOver.begin(), handedOver.end()).size(),
                  std::set<uint32_t>(handedOver.begin(), handedOver.end()).size())
            << "each once";
        AcpReceived answer;
        ASSERT_TRUE(client->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
        EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 1);
        for (const AcpReceived& m : client->Received())
            if (m.msgid == ACP_MESSAGE_LOGNOTIFYCLIENT) {
                EXPECT_EQ(m.lparam, 32701u);
            }
        const auto list = std::find_if(client->Received().begin(), client->Received().end(),
                                       [](const AcpReceived& m) { return m.msgid == ACP_MESSAGE_USERLIST; });
        ASSERT_NE(list, client->Received().end());
        const std::vector<AcpUserContext> entries = ListOf(*list);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].userId, row.id);
        EXPECT_EQ(entries[0].hUser, hUser);
        EXPECT_EQ(entries[0].clientState, static_cast<uint32_t>(KV_LOGINRESPONDED_NODIALBACK));

        CUser* user = LoggedOn(row.id);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->GetUserHandle(), hUser);
        EXPECT_EQ(CUserMgr::GetUserCount(), 1);
        EXPECT_EQ(m_userMgr->GetPendingUserCount(), 0);
        EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 0u);
        EXPECT_TRUE(m_log.Has(std::string("UserID ") + row.id + " logged on. User handle: " + std::to_string(hUser)));
        // The logon service told the answer; the user, answering the same,
        // does not tell it again.
        EXPECT_EQ(m_log.Count(std::string("Login response. UserID: ") + row.id + " hUser: " + std::to_string(hUser)),
                  1u);
        client.reset();
        ASSERT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 0; }));
    }
}

// The handler started from the hand-over greets nobody and asks for its
// user itself: the client's first message is its answer, then the logon
// type and the lists; the user has the reserved handle.
TEST_F(PreLogonUserTest, AHandlerStartedFromTheHandOverGetsItsUserAndItsAnswer)
{
    StartManagers();
    std::unique_ptr<CAcceptedLogon> accepted = Accepted("OPER1", "secret", "10.1.5.1");
    ASSERT_TRUE(accepted);
    const uint32_t hUser = accepted->hUser;
    auto client = HandOverToHandler(std::move(accepted));
    ASSERT_TRUE(client);
    const std::vector<uint32_t> ids = LogonMessages(*client, false);
    ASSERT_GE(client->Received().size(), 2u);
    EXPECT_EQ(client->Received()[0].msgid, static_cast<uint32_t>(ACP_RESPONSE_LOGINCLIENT)) << "greeted first";
    EXPECT_EQ(AcpTestClient::AuthorizationOf(client->Received()[0]), 1);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[1], static_cast<uint32_t>(ACP_OUTPUT_LOGONTYPE));
    CUser* user = LoggedOn("OPER1");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetUserHandle(), hUser);
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 0u);
}

// The rights are those of the configuration active when the logon is
// answered: a reload between the check and the acceptance counts. An id it
// disabled or removed is refused with its code, gets no rights and no
// lists, and its connection ends after the answer (it holds no logon of its
// own to try again); the changed answer is told in the log.
TEST_F(PreLogonUserTest, AReloadBetweenTheCheckAndTheAcceptanceCounts)
{
    StartManagers();
    std::unique_ptr<CAcceptedLogon> moved = Accepted("OPER1", "secret", "10.1.1.1");
    std::unique_ptr<CAcceptedLogon> disabled = Accepted("OPER2", "secret", "10.1.1.2");
    std::unique_ptr<CAcceptedLogon> removed = Accepted("OPER3", "secret", "10.1.1.3");
    ASSERT_TRUE(moved && disabled && removed);
    ASSERT_TRUE(kvn::RunWhileUserCfgUnused([&] {
        m_users.m_arrUsers[static_cast<size_t>(m_users.FindUserById("OPER1"))].m_strGroup = "ADMINS";
        m_users.m_arrUsers[static_cast<size_t>(m_users.FindUserById("OPER2"))].m_bEnabled = false;
        m_users.m_arrUsers.erase(m_users.m_arrUsers.begin() + m_users.FindUserById("OPER3"));
    }));

    auto admin = HandOverToHandler(std::move(moved));
    ASSERT_TRUE(admin);
    AcpReceived answer;
    ASSERT_TRUE(admin->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 1);
    CUser* user = LoggedOn("OPER1");
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->HasLogoffAuthority()) << "the rights of the group it was moved to";

    struct Row {
        const char* id;
        std::unique_ptr<CAcceptedLogon>* logon;
        int code;
    };
    for (const Row& row : {Row{"OPER2", &disabled, KV_NOTAUTHORIZED_ACCOUNTDISABLED},
                           Row{"OPER3", &removed, KV_NOTAUTHORIZED_USERID}}) {
        const std::string id = row.id;
        SCOPED_TRACE(id);
        const uint32_t hUser = (*row.logon)->hUser;
        auto client = HandOverToHandler(std::move(*row.logon));
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
        EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), row.code);
        EXPECT_TRUE(client->WaitClosed()) << "the refused connection stays";
        EXPECT_FALSE(client->HasReceived(ACP_MESSAGE_SESSIONLIST));
        EXPECT_FALSE(client->HasReceived(ACP_MESSAGE_USERLIST));
        EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser(id) == nullptr; })) << "the refused user stays";
        const std::string told = "Login response. UserID: " + id + " hUser: " + std::to_string(hUser);
        EXPECT_EQ(m_log.Count(told), 2u);
        EXPECT_TRUE(m_log.Has("Code: " + std::to_string(row.code))) << "the changed answer is told";
    }
    EXPECT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 1; })) << CUserMgr::GetUserCount();
    EXPECT_EQ(m_userMgr->GetPendingUserCount(), 0);
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 0u);
}

// A telnet terminal whose accepted logon is refused when its user is made
// (an id a reload disabled, or a dial-back, which a terminal cannot take) is
// shown the refusal's text and closed: nothing of it is kept or listed.
TEST_F(PreLogonUserTest, ATerminalRefusedWhenItsUserIsMadeIsToldWhyAndClosed)
{
    StartManagers();
    std::unique_ptr<CAcceptedLogon> disabled = Accepted("OPER2", "secret", "10.1.7.1");
    std::unique_ptr<CAcceptedLogon> dialback = Accepted("OPER3", "secret", "10.1.7.2");
    ASSERT_TRUE(disabled && dialback);
    dialback->code = KV_AUTHORIZED_DIALBACK;
    ASSERT_TRUE(kvn::RunWhileUserCfgUnused(
        [&] { m_users.m_arrUsers[static_cast<size_t>(m_users.FindUserById("OPER2"))].m_bEnabled = false; }));

    struct Row {
        const char* id;
        std::unique_ptr<CAcceptedLogon>* logon;
        const char* text;
    };
    for (const Row& row : {Row{"OPER2", &disabled, "\n\rYou entered a disabled user id."},
                           Row{"OPER3", &dialback, "\n\rUser id requires dial-back. Not supported on TELNET connection."}}) {
        const std::string id = row.id;
        SCOPED_TRACE(id);
        auto terminal = HandOverTerminal(std::move(*row.logon));
        ASSERT_TRUE(terminal);
        EXPECT_TRUE(terminal->ReadUntilClosed()) << "the refused terminal stays: "
                                                 << testing::PrintToString(terminal->Received());
        EXPECT_EQ(terminal->Received().rfind(row.text, 0), 0u) << testing::PrintToString(terminal->Received());
        EXPECT_EQ(terminal->Received().find("Password verified."), std::string::npos);
        EXPECT_TRUE(Eventually([&] { return m_userMgr->FindUser(id) == nullptr; })) << "the refused user stays";
    }
    EXPECT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 0; })) << CUserMgr::GetUserCount();
    EXPECT_TRUE(Eventually([&] { return m_userMgr->GetLogonReservationCount() == 0; }))
        << m_userMgr->GetLogonReservationCount();
}

// A terminal's accepted logon makes a telnet user with the reserved handle:
// the terminal is told its password was verified (no logon type: nothing in
// the ACP format reaches a terminal).
TEST_F(PreLogonUserTest, ATerminalsAcceptedLogonMakesATelnetUser)
{
    StartManagers();
    std::unique_ptr<CAcceptedLogon> accepted = Accepted("OPER1", "secret", "10.1.8.1");
    ASSERT_TRUE(accepted);
    const uint32_t hUser = accepted->hUser;
    auto terminal = HandOverTerminal(std::move(accepted));
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(terminal->ReadUntilHolds("Password verified.")) << testing::PrintToString(terminal->Received());
    EXPECT_EQ(terminal->Received().rfind("\n\r\n\rPassword verified.", 0), 0u)
        << testing::PrintToString(terminal->Received());
    CUser* user = LoggedOn("OPER1");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetUserHandle(), hUser);
    EXPECT_EQ(user->GetClientType(), KV_CLIENT_TYPE_TELNET);
    EXPECT_TRUE(user->HasRespondAuthority());
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 0u);
    // "Password verified." stands for its pause on the handlers' clock, then
    // the main menu comes.
    m_clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(terminal->ReadUntilHolds("Cursor Keys")) << testing::PrintToString(terminal->Received());
}

// One id, two right passwords: the second is refused with 6 while the first
// waits for its hand-over, and again once its user is made (the reservation
// became the listed user in one step); the first user alone is made.
TEST_F(PreLogonUserTest, TheReservationRefusesASecondLogonUntilAndAfterTheUserIsMade)
{
    StartManagers();
    std::unique_ptr<CAcceptedLogon> first = Accepted("OPER1", "secret", "10.1.2.1");
    ASSERT_TRUE(first);
    PreLogonOutcome second = Check("oper1", "secret", "10.1.2.2");
    EXPECT_EQ(second.code, static_cast<uint32_t>(KV_NOTAUTHORIZED_DUPLICATEUSERID));
    EXPECT_FALSE(second.accepted);

    auto client = HandOverToHandler(std::move(first));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_USERLIST));
    ASSERT_TRUE(LoggedOn("OPER1"));
    PreLogonOutcome third = Check("OPER1", "secret", "10.1.2.3");
    EXPECT_EQ(third.code, static_cast<uint32_t>(KV_NOTAUTHORIZED_DUPLICATEUSERID));
    EXPECT_EQ(CUserMgr::GetUserCount(), 1);
    EXPECT_EQ(m_userMgr->GetLogonReservationCount(), 0u);
}

// A connection that ends while it is handed over (the users manager takes
// its accepted logon only after the handler saw the end): its user hears it
// was not bound and goes, the reservation with it; no user is kept and the
// id logs on again at once.
TEST_F(PreLogonUserTest, AConnectionEndingDuringTheHandOverLeavesNoUserAndFreesTheId)
{
    StartManagers();
    std::unique_ptr<CAcceptedLogon> accepted = Accepted("OPER1", "secret", "10.1.3.1");
    ASSERT_TRUE(accepted);
    ASSERT_EQ(m_userQueue->suspend(), 0);
    auto client = HandOverToHandler(std::move(accepted));
    ASSERT_TRUE(client);
    ASSERT_TRUE(Eventually([&] { return m_log.Has("Connection handed over with its logon accepted"); }));
    client.reset(); // the connection ends before its user is made
    EXPECT_TRUE(m_comm.Log().WaitFor(ACP_CLIHNDLR_SHUTSYSTEM)) << "the handler did not see the end";
    m_userQueue->resume();
    EXPECT_TRUE(Eventually([&] {
        return m_userMgr->GetLogonReservationCount() == 0 && m_userMgr->GetPendingUserCount() == 0 &&
               CUserMgr::GetUserCount() == 0;
    }));
    EXPECT_EQ(m_userMgr->FindUser("OPER1"), nullptr);
    EXPECT_TRUE(m_log.Has("No user bound to the connection.")) << "the user was not made and ended";

    std::unique_ptr<CAcceptedLogon> again = Accepted("OPER1", "secret", "10.1.3.2");
    ASSERT_TRUE(again);
    auto next = HandOverToHandler(std::move(again));
    ASSERT_TRUE(next);
    AcpReceived answer;
    ASSERT_TRUE(next->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
    EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), 1);
}

// A connection's user requests before its logon are answered by the logon
// service as a user not logged on answers them on the user's own road, byte
// for byte: the file transfer is refused, once a pair (clients fetch both
// files one after the other); everything else is answered nothing.
TEST_F(PreLogonUserTest, UserRequestsBeforeLogonAreAnsweredAsAUserNotLoggedOnAnswersThem)
{
    StartManagers();
    const auto bytes = [](CAcpBuf* message) {
        std::vector<uint8_t> image;
        if (message) {
            image = message->Image();
            message->Release();
        }
        return image;
    };
    const auto app = [](uint16_t request) { return CAcp::MakeAcpHandle(4094, request); };
    const auto file = [&](uint16_t request, uint32_t kind, uint16_t session = 4094) {
        return bytes(CAcpFileRequest::Create(CAcp::MakeAcpHandle(session, request), kind, "C:\\kv\\a.dat",
                                             "C:\\kv\\b.dat"));
    };
    const uint32_t target = 1;
    const std::vector<std::vector<uint8_t>> requests = {
        file(1, ACP_FILE_USERCFG),                      // refused
        file(2, ACP_FILE_SYSCFG),                       // its pair: nothing
        file(3, 99),                                    // no file of the server's
        file(4, ACP_FILE_USERCFG, KV_HSESSION_NOROUTE), // for no session
        bytes(CAcpScriptRequest::Create(app(5), "job")),
        bytes(CAcpUserOperationRequest::Create(app(6), 5, 0, std::span<const uint32_t>(&target, 1), "hello", 0, 0)),
        bytes(CAcpPromptResponse::CreateAcpPromptRequest(app(7), "yes", 0)),
        bytes(CAcpFileResponse::Create(app(8), ACP_FILE_USERCFG, ACP_FILE_EDIT_ENDED, "", "", "", 0, 0)),
        Immediate(ACP_REQUEST_SELECTSESSION, 1, 0),
        Immediate(ACP_REQUEST_LOGTRACELEVEL, app(9), 0),
        Immediate(ACP_MESSAGE_SVRSTATUSNOTIFY, 4094, 1),
        Immediate(ACP_MESSAGE_SCRSTATUSNOTIFY, 4094, 1),
        Immediate(ACP_MESSAGE_SCRIPTOPERATION, 1, 1),
        Immediate(ACP_MESSAGE_DESELECTSESSION, 1, 0),
        Immediate(ACP_MESSAGE_RESTARTSERVER, 4094, 0),
        Immediate(ACP_MESSAGE_UPDATEUSERCFG, 4094, 0),
        Immediate(ACP_MESSAGE_UPDATESRVRLOGLVL, 4094, 1050),
        file(10, ACP_FILE_SYSCFG), // a new pair: refused
    };
    for (const std::vector<uint8_t>& request : requests)
        ASSERT_FALSE(request.empty());

    // The user's own road: what its client reads up to the last refusal.
    std::vector<std::vector<uint8_t>> today;
    {
        auto client = Connect();
        ASSERT_TRUE(client && client->ReadConnectReady() && client->Connect() == 1u);
        for (const std::vector<uint8_t>& request : requests)
            ASSERT_TRUE(client->SendRaw(request));
        AcpReceived last;
        do
            ASSERT_TRUE(client->WaitFor(ACP_RESPONSE_FILETRANSFER, &last));
        while (last.hAcp != app(10));
        for (const AcpReceived& m : client->Received())
            if (m.msgid != ACP_RESPONSE_CONNECTCLIENT && m.msgid != ACP_MESSAGE_CONNECTREADY)
                today.push_back(m.image);
    }
    ASSERT_EQ(today.size(), 2u);

    std::shared_ptr<IPreLogonService> service = GetPreLogonService();
    ASSERT_TRUE(service);
    TestClient client("10.1.6.1");
    CAcpBuf* connect = CAcpConnectRequest::Create(app(11), 18, 437, 1252, 0x409, 0);
    ASSERT_TRUE(connect);
    EXPECT_FALSE(bytes(service->Connect(client, *connect)).empty());
    connect->Release();
    std::vector<std::vector<uint8_t>> answered;
    for (const std::vector<uint8_t>& request : requests) {
        CAcpBuf* message = CAcpBuf::CreateFromImage(nullptr, request, 1, CAcp::kAcpVersion);
        ASSERT_TRUE(message);
        if (std::vector<uint8_t> answer = bytes(service->RefuseBeforeLogon(client, message->msgid, *message));
            !answer.empty())
            answered.push_back(std::move(answer));
        message->Release();
    }
    EXPECT_EQ(answered, today);
    EXPECT_EQ(AcpReceived{.image = answered.front()}.U32(24), ACP_FILE_REFUSED);
    // Each refusal's line as the user's own road writes it, once each road
    // (the file transfer's for every file of the server's asked for).
    for (const char* line :
         {"User operation request from a user not logged on refused", "Script start request from a user not logged on refused",
          "Log level request from a user not logged on refused", "Server restart request from a user not logged on refused",
          "User configuration update request from a user not logged on refused",
          "Log level change from a user not logged on refused", "Server status subscription from a user not logged on ignored",
          "Script status subscription from a user not logged on ignored",
          "No users defined. Session selection not possible. hSession: 1"})
        EXPECT_EQ(m_log.Count(line), 2u) << line;
    EXPECT_EQ(m_log.Count("File transfer request from a user not logged on refused"), 6u);
}

// A logged-on operator hears of an accepted logon once, with its id and
// its logged-on state: never of a nameless connection or an id under a
// check.
TEST_F(PreLogonUserTest, OthersSeeTheNewIdOnlyOnceAccepted)
{
    StartManagers();
    auto oper = Connect();
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER2", "secret"), 1);
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_USERLIST));
    const size_t before = oper->Received().size();

    std::unique_ptr<CAcceptedLogon> accepted = Accepted("OPER1", "secret", "10.1.4.1");
    ASSERT_TRUE(accepted);
    const uint32_t hUser = accepted->hUser;
    auto client = HandOverToHandler(std::move(accepted));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_USERLIST));
    // The new user's entry, then its state: both name it logged on.
    bool listed = false;
    bool told = false;
    while (!listed || !told) {
        AcpReceived m;
        ASSERT_TRUE(oper->Next(m)) << "the operator was not told of the new user";
        if (m.msgid == ACP_MESSAGE_USERLIST)
            for (const AcpUserContext& entry : ListOf(m))
                listed = listed || (entry.hUser == hUser && entry.userId == "OPER1");
        if (m.msgid == ACP_MESSAGE_USRSTATUSUPDATE && m.U32(24) == hUser)
            told = true;
    }
    int entries = 0;
    const std::vector<AcpReceived>& received = oper->Received();
    for (size_t i = before; i < received.size(); ++i) {
        const AcpReceived& m = received[i];
        if (m.msgid == ACP_MESSAGE_USERLIST) {
            for (const AcpUserContext& entry : ListOf(m)) {
                if (entry.hUser != hUser)
                    continue;
                ++entries;
                EXPECT_EQ(entry.userId, "OPER1");
                EXPECT_EQ(entry.clientState, static_cast<uint32_t>(KV_LOGINRESPONDED_NODIALBACK));
            }
        } else if (m.msgid == ACP_MESSAGE_USRSTATUSUPDATE && m.U32(24) == hUser) {
            EXPECT_EQ(m.U32(28), static_cast<uint32_t>(KV_LOGINRESPONDED_NODIALBACK)) << "told before its answer";
        }
    }
    EXPECT_EQ(entries, 1);
}

} // namespace
} // namespace usertest
