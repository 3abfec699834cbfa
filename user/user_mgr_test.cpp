// The users component in-process with the communications manager and the
// host manager on a test configuration, a manual clock for the timers, and
// clients that speak ACP over loopback TCP/IP and the local pipe: logon and
// its refusals, duplicate logons, the user lists by authority, the
// administrator's password warning, the logoff of one user with its
// warning, and the deletion of users that left.
#include "user/user_test_fixture.h"

#include "acp/acp.h"

#include <thread>

using namespace usertest;

namespace {

TEST_F(UserMgrTest, RightPasswordGetsCodeOneThenLogonTypeSessionListAndUserList)
{
    Start();
    auto client = Tcpip();
    ASSERT_TRUE(client);
    std::vector<uint8_t> ready;
    ASSERT_TRUE(client->ReadConnectReady(&ready));
    EXPECT_EQ(ready.size(), 24u);
    EXPECT_EQ(client->Connect(18), 1u);
    EXPECT_EQ(client->Login("oper1", "secret"), 1);
    ExpectLogonType(*client);
    AcpReceived list;
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_SESSIONLIST));
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_USERLIST, &list));
    const std::vector<AcpUserContext> entries = ListOf(list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].userId, "OPER1");
    EXPECT_EQ(entries[0].clientState, 5u);
    EXPECT_EQ(CUserMgr::GetUserCount(), 1);
    EXPECT_FALSE(m_log.Has("secret"));
}

// A connection's user is made when its logon is accepted, not when it
// connects or speaks: before that it has no user and no entry in the
// user-handle list; the entry comes with the user and goes once when the
// connection ends: neither a logon nor a stranger's connect, speech and
// close writes a user-handle warning or error.
TEST_F(UserMgrTest, AConnectionsHandleListEntryPrecedesItsLogonAndGoesOnce)
{
    Start();
    ASSERT_EQ(m_userQueue->suspend(), 0);
    auto oper = Tcpip();
    ASSERT_TRUE(oper && oper->ReadConnectReady());
    int code = 0;
    std::thread client([&] { code = oper->Connect() == 1 ? oper->Login("OPER1", "secret") : -2; });
    // Accepted: the users component is asked for its user only now.
    EXPECT_TRUE(Eventually([&] { return m_userQueue->hasQueued(ACP_USERMGR_LOGONACCEPTED); }));
    EXPECT_FALSE(m_userQueue->hasQueued(ACP_USERMGR_CONNECTNOTIFY));
    EXPECT_EQ(CUserMgr::GetUserCount(), 0);
    EXPECT_EQ(m_userMgr->GetPendingUserCount(), 0);
    m_userQueue->resume();
    client.join();
    ASSERT_EQ(code, 1);
    const uint32_t hUser = CAcp::FindUserHandleGivenID("OPER1", 0);
    EXPECT_NE(hUser, 0u);
    ASSERT_TRUE(LoggedOn("OPER1"));
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 0), hUser);

    // A stranger connects, speaks and goes; then the operator goes.
    {
        auto stranger = Tcpip();
        ASSERT_TRUE(stranger && stranger->ReadConnectReady());
        ASSERT_TRUE(stranger->SendRaw(WireMessage(ACP_REQUEST_LOGTRACELEVEL, CAcp::MakeAcpHandle(0, 4095), 0)));
    }
    // Nothing of the stranger is made or kept; the operator is kept a while.
    ASSERT_TRUE(Eventually([&] { return m_userMgr->GetKeptUserCount() == 1; }));
    EXPECT_EQ(m_userMgr->GetDeletedUserCount(), 0);
    EXPECT_EQ(m_userMgr->GetPendingUserCount(), 0);
    oper.reset();
    ASSERT_TRUE(Eventually([&] { return m_userMgr->GetDeletedUserCount() == 1; }));
    EXPECT_EQ(CAcp::FindUserHandleGivenID("OPER1", 0), 0u);
    for (const char* line : {"Null UserHandleList", "UserHandleList empty", "UserHandleList entry not found",
                             "UserHandleList already has entry"})
        EXPECT_FALSE(m_log.Has(line)) << line;
}

TEST_F(UserMgrTest, RefusalsCarryTheirCodesAndTheLogonType)
{
    Start();
    struct Case {
        const char* name;
        const char* id;
        const char* password;
        uint32_t version;
        bool pipe;
        int code;
    };
    const Case cases[] = {
        {"wrong password, version 18", "OPER1", "wrong", 18, false, 5},
        {"wrong password, version 17", "OPER2", "wrong", 17, false, 0},
        {"unknown id", "NOBODY", "secret", 18, false, 8},
        {"empty id", "", "secret", 18, false, 8},
        {"disabled, right password", "DISABLED", "secret", 18, false, 9},
        {"disabled, wrong password", "DISABLED", "wrong", 18, false, 5},
        {"local-only over TCP/IP", "LOCAL", "secret", 18, false, 4},
        {"local-only over the pipe", "LOCAL", "secret", 18, true, 1},
        {"address-restricted", "RESTRICTED", "secret", 18, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = c.pipe ? Pipe() : Tcpip();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->ConnectAndLogin(c.id, c.password, c.version), c.code);
        ExpectLogonType(*client);
    }
    EXPECT_FALSE(m_log.Has("wrong"));
}

TEST_F(UserMgrTest, SecondLogonOnOneConnectionAndLogonWithoutConnectGetZero)
{
    Start();
    auto client = Tcpip();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ConnectAndLogin("OPER1", "secret"), 1);
    ExpectLogonType(*client);
    EXPECT_EQ(client->Login("OPER1", "secret"), 0);
    ExpectLogonType(*client);

    auto early = Tcpip();
    ASSERT_TRUE(early);
    ASSERT_TRUE(early->ReadConnectReady());
    EXPECT_EQ(early->Login("OPER2", "secret"), 0);
    ExpectLogonType(*early);
}

TEST_F(UserMgrTest, AddressRestrictionHoldsForTcpipAndTelnetAlike)
{
    for (const char* id : {"NEAR1", "NEAR2"}) {
        CUserInfo near = User(id, "secret", "OPERATORS");
        near.m_bTcpipRestricted = true;
        near.m_arrIpAddresses = {"127.0.0.1"};
        m_users.AddUser(near);
    }
    EnableTelnet();
    Start();
    const std::string refusedText = "User id restricted to specific IP address. Not supported on TELNET connection.";
    struct Case {
        const char* name;
        bool telnet;
        const char* id;
        bool allowed;
    } cases[] = {
        {"TCP/IP from a listed address", false, "NEAR1", true},
        {"telnet from a listed address", true, "NEAR2", true},
        {"TCP/IP from another address", false, "RESTRICTED", false},
        {"telnet from another address", true, "RESTRICTED", false},
    };
    std::vector<std::unique_ptr<AcpTestClient>> clients;
    std::vector<std::unique_ptr<RawClient>> terminals;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.telnet) {
            terminals.push_back(Telnet());
            ASSERT_TRUE(terminals.back());
            const std::string shown = TelnetLogon(*terminals.back(), c.id, "secret");
            EXPECT_EQ(shown.find("Password verified.") != std::string::npos, c.allowed) << shown;
            EXPECT_EQ(shown.find(refusedText) != std::string::npos, !c.allowed) << shown;
        } else {
            clients.push_back(Tcpip());
            ASSERT_TRUE(clients.back());
            EXPECT_EQ(clients.back()->ConnectAndLogin(c.id, "secret"), c.allowed ? 1 : 3);
        }
    }
    EXPECT_TRUE(LoggedOn("NEAR1"));
    EXPECT_TRUE(LoggedOn("NEAR2"));
    // The refusals name the address they came from.
    EXPECT_EQ(m_log.Count("Invalid logon attempt by user RESTRICTED from non-authorized IP address: 127.0.0.1"), 2u)
        << m_log.Text();
}

TEST_F(UserMgrTest, RefusedTelnetTerminalLogsOnAgainOtherClientsKeepOneAttempt)
{
    EnableTelnet();
    Start();
    auto admin = Tcpip();
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);
    ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_USERLIST));

    auto terminal = Telnet();
    ASSERT_TRUE(terminal);
    EXPECT_EQ(TelnetLogon(*terminal, "OPER1", "wrong"), "\n\rYou entered an invalid password.\n\rKorvane ID ? ");
    // A refused terminal is no user: nobody is made for it and the other
    // users' lists never show it.
    EXPECT_EQ(m_userMgr->FindUser("OPER1"), nullptr);
    EXPECT_EQ(m_userMgr->GetUserCount(), 1);

    // The same connection logs on: a user is made for it now, with its
    // rights, and it is the first telnet entry the others see.
    const std::string menu = TelnetLogon(*terminal, "OPER1", "secret");
    EXPECT_NE(menu.find("Password verified."), std::string::npos) << menu;
    CUser* user = LoggedOn("OPER1");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetClientType(), KV_CLIENT_TYPE_TELNET);
    EXPECT_TRUE(user->HasRespondAuthority());
    AcpReceived list;
    bool listed = false;
    while (!listed && admin->WaitFor(ACP_MESSAGE_USERLIST, &list))
        for (const AcpUserContext& entry : ListOf(list)) {
            if (entry.connectKind != KV_CLIENT_TYPE_TELNET)
                continue;
            EXPECT_EQ(entry.userId, "OPER1");
            listed = true;
        }
    EXPECT_TRUE(listed);

    // An ACP client still has one attempt per connection.
    auto client = Tcpip();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ConnectAndLogin("OPER2", "wrong"), 5);
    ExpectLogonType(*client);
    EXPECT_EQ(client->Login("OPER2", "secret"), 0);
    EXPECT_FALSE(m_log.Has("wrong"));
}

// A terminal that sends every byte on its own (a slow typist, a client
// without line buffering), an option among them, logs on through the
// telnet port as one that sends lines: each byte of the id echoed as it
// comes, the option answered, the password prompt, then the main menu and
// the user logged on.
TEST_F(UserMgrTest, ATelnetLogonTypedOneByteAWriteLogsOn)
{
    EnableTelnet();
    Start();
    auto terminal = Telnet();
    ASSERT_TRUE(terminal);
    for (const char byte : std::string("\xFF\xFD\x1F"))
        ASSERT_TRUE(terminal->Send(std::string(1, byte)));
    ASSERT_TRUE(terminal->ReadUntilEndsWith("\xFF\xFB\x1F"));
    EXPECT_EQ(terminal->Take(), "\xFF\xFB\x1F");
    std::string echoed;
    for (const char byte : std::string("OPER1")) {
        ASSERT_TRUE(terminal->Send(std::string(1, byte)));
        echoed += byte;
        ASSERT_TRUE(terminal->ReadUntilEndsWith(echoed)) << testing::PrintToString(terminal->Received());
    }
    for (const char byte : std::string("\r\n"))
        ASSERT_TRUE(terminal->Send(std::string(1, byte)));
    ASSERT_TRUE(terminal->ReadUntilEndsWith("\n\rOPER1's password ? "));
    EXPECT_EQ(terminal->Take(), "OPER1\n\rOPER1's password ? ");
    for (const char byte : std::string("secret\r"))
        ASSERT_TRUE(terminal->Send(std::string(1, byte)));
    ASSERT_TRUE(terminal->ReadUntilEndsWith("\n\r\n\rPassword verified.\n\r")) << testing::PrintToString(terminal->Received());
    EXPECT_EQ(terminal->Take(), "\n\r\n\rPassword verified.\n\r");
    m_clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(terminal->ReadUntilHolds("Cursor Keys"));
    CUser* user = LoggedOn("OPER1");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetClientType(), KV_CLIENT_TYPE_TELNET);
    EXPECT_EQ(m_log.Text().find("secret"), std::string::npos);
}

TEST_F(UserMgrTest, DuplicatesOffARefusalDoesNotBlockAndOfTwoAtOnceOneGetsSix)
{
    Start();
    auto intruder = Tcpip();
    ASSERT_TRUE(intruder);
    EXPECT_EQ(intruder->ConnectAndLogin("OPER1", "guess"), 5);
    auto owner = Tcpip();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->ConnectAndLogin("OPER1", "secret"), 1);
    auto second = Tcpip();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ConnectAndLogin("OPER1", "secret"), 6);
    ExpectLogonType(*second);

    // Two logons of one id at the same moment.
    auto a = Tcpip();
    auto b = Tcpip();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->ReadConnectReady() && b->ReadConnectReady());
    ASSERT_EQ(a->Connect(), 1u);
    ASSERT_EQ(b->Connect(), 1u);
    auto fa = std::async(std::launch::async, [&] { return a->Login("OPER2", "secret"); });
    auto fb = std::async(std::launch::async, [&] { return b->Login("OPER2", "secret"); });
    const int ca = fa.get();
    const int cb = fb.get();
    EXPECT_TRUE((ca == 1 && cb == 6) || (ca == 6 && cb == 1)) << ca << " " << cb;
}

// The password is tested before the id's other logons: a wrong password for
// a user logged on elsewhere is a wrong password, over every road to the
// logon; only the right one learns of the duplicate.
TEST_F(UserMgrTest, WrongPasswordForALoggedOnUserIsAWrongPasswordOnEveryRoad)
{
    m_profile.m_bAllowLogonChangePassword = true;
    EnableTelnet();
    Start();
    auto owner = Tcpip();
    ASSERT_TRUE(owner);
    ASSERT_EQ(owner->ConnectAndLogin("OPER1", "secret"), 1);
    CUser* ownerUser = LoggedOn("OPER1");
    ASSERT_NE(ownerUser, nullptr);

    struct Case {
        const char* name;
        const char* password;
        int code;
    } const cases[] = {{"wrong password", "guess", 5}, {"right password", "secret", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Tcpip();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->ConnectAndLogin("OPER1", c.password), c.code);
        auto changer = Tcpip();
        ASSERT_TRUE(changer && changer->ReadConnectReady());
        ASSERT_EQ(changer->Connect(), 1u);
        EXPECT_EQ(LoginWithNewPassword(*changer, "OPER1", c.password, "newer1"), c.code);
    }
    auto terminal = Telnet();
    ASSERT_TRUE(terminal);
    EXPECT_EQ(TelnetLogon(*terminal, "oper1", "guess"), "\n\rYou entered an invalid password.\n\rKorvane ID ? ");
    const std::string refused = TelnetLogon(*terminal, "oper1", "secret");
    EXPECT_NE(refused.find("already logged on"), std::string::npos) << refused;
    EXPECT_EQ(m_log.Count("User ID duplicate: OPER1."), 3u) << m_log.Text();
    // The owner is still the one logged on, and its password was not changed.
    EXPECT_EQ(ownerUser->GetClientState(), KV_LOGINRESPONDED_NODIALBACK);
    owner.reset();
    ASSERT_TRUE(Eventually([&] { return ownerUser->GetClientState() != KV_LOGINRESPONDED_NODIALBACK; }));
    auto later = Tcpip();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->ConnectAndLogin("OPER1", "secret"), 1);
}

TEST_F(UserMgrTest, DuplicatesOnTheSameIdOverTcpipAndThePipe)
{
    m_profile.m_nDuplicateLogons = 1;
    Start();
    auto tcpip = Tcpip();
    auto pipe = Pipe();
    ASSERT_TRUE(tcpip && pipe);
    EXPECT_EQ(tcpip->ConnectAndLogin("OPER1", "secret"), 1);
    EXPECT_EQ(pipe->ConnectAndLogin("OPER1", "secret"), 1);
    // Same location and type: still refused.
    auto again = Tcpip();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ConnectAndLogin("OPER1", "secret"), 6);
}

TEST_F(UserMgrTest, UserListsShowConnectionDetailsOnlyWithLogoffAuthority)
{
    Start();
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_USERLIST));
    ASSERT_TRUE(LoggedOn("OPER1"));
    auto admin = Tcpip();
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);

    // The administrator's own list: every detail of both users.
    AcpReceived full;
    std::vector<AcpUserContext> entries;
    while (entries.size() < 2) {
        ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_USERLIST, &full));
        entries = ListOf(full);
    }
    for (const AcpUserContext& e : entries) {
        SCOPED_TRACE(e.userId);
        EXPECT_EQ(e.connectKind, 3u);
        EXPECT_EQ(e.location, "127.0.0.1");
        EXPECT_FALSE(e.group.empty());
    }
    // The operator learns of the administrator without the details.
    bool seen = false;
    while (!seen) {
        AcpReceived update;
        ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_USERLIST, &update));
        for (const AcpUserContext& e : ListOf(update)) {
            if (e.userId != "ADMINISTRATOR")
                continue;
            EXPECT_EQ(e.connectKind, 0u);
            EXPECT_TRUE(e.location.empty());
            EXPECT_TRUE(e.group.empty());
            // A state change can come first, before the logon's names.
            if (e.firstName.empty())
                continue;
            seen = true;
            EXPECT_EQ(e.firstName, "FirstADMINISTRATOR");
            EXPECT_EQ(e.lastName, "LastADMINISTRATOR");
            EXPECT_NE(e.logonTime, 0.0);
        }
    }
}

TEST_F(UserMgrTest, FactoryPasswordOfTheAdministratorBringsTheWarning)
{
    // Installed with the factory password: the warning follows the logon.
    m_users.m_arrUsers[0].m_strPassword = "factory";
    Start();
    auto admin = Tcpip();
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "factory"), 1);
    AcpReceived warning;
    ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENT, &warning));
    EXPECT_EQ(warning.lparam, 32701u);
}

TEST_F(UserMgrTest, AnotherAdministratorPasswordBringsNoWarning)
{
    Start();
    auto admin = Tcpip();
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);
    ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_USERLIST));
    ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_SESSIONLIST));
    ASSERT_TRUE(LoggedOn("ADMINISTRATOR"));
    EXPECT_EQ(admin->Login("ADMINISTRATOR", "Adm1n"), 0);
    for (const AcpReceived& m : admin->Received())
        if (m.msgid == ACP_MESSAGE_LOGNOTIFYCLIENT) {
            EXPECT_NE(m.lparam, 32701u);
        }
}

TEST_F(UserMgrTest, LogoffWarnsTheUserTellsTheOthersAndEndsTheConnectionLater)
{
    Start();
    auto admin = Tcpip();
    auto oper = Tcpip();
    ASSERT_TRUE(admin && oper);
    ASSERT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);
    ASSERT_TRUE(LoggedOn("ADMINISTRATOR"));
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    CUser* user = LoggedOn("OPER1");
    ASSERT_TRUE(user);

    ASSERT_TRUE(user->PostAcpMessageToUser(ACP_USER_SHUTSYSTEM, 0, 0));
    AcpReceived warning;
    ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &warning));
    while (warning.U32(24) != 8701)
        ASSERT_TRUE(oper->WaitFor(ACP_MESSAGE_LOGNOTIFYCLIENTEX, &warning));
    const std::string text(warning.image.begin() + 28, warning.image.end());
    EXPECT_NE(text.find("TESTSRV in 15 seconds."), std::string::npos) << text;

    bool stateEight = false;
    while (!stateEight) {
        AcpReceived status;
        ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_USRSTATUSUPDATE, &status));
        stateEight = status.U32(24) == user->GetUserHandle() && status.U32(28) == 8;
    }
    // 15 s later the connection ends: the warning's timer is set after the
    // state is announced.
    ASSERT_TRUE(Eventually([&] { return user->GetTimerId() != 0; }));
    m_clock.advance(std::chrono::seconds(15));
    EXPECT_TRUE(oper->WaitClosed());
    // The others are told the user left.
    bool gone = false;
    while (!gone) {
        AcpReceived status;
        ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_USRSTATUSUPDATE, &status));
        gone = status.U32(28) == 9;
    }
    EXPECT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 1; }));
}

TEST_F(UserMgrTest, WithoutWarningTimeTheLogoffEndsTheConnectionAtOnce)
{
    m_profile.m_nUserDisconnectWarningTimeout = 0;
    Start();
    auto admin = Tcpip();
    auto oper = Tcpip();
    ASSERT_TRUE(admin && oper);
    ASSERT_EQ(admin->ConnectAndLogin("ADMINISTRATOR", "Adm1n"), 1);
    ASSERT_TRUE(LoggedOn("ADMINISTRATOR"));
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    CUser* user = LoggedOn("OPER1");
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->PostAcpMessageToUser(ACP_USER_SHUTSYSTEM, 0, 0));
    EXPECT_TRUE(oper->WaitClosed());
    for (const AcpReceived& m : oper->Received())
        if (m.msgid == ACP_MESSAGE_LOGNOTIFYCLIENTEX) {
            EXPECT_NE(m.U32(24), 8701u);
        }
    bool gone = false;
    while (!gone) {
        AcpReceived status;
        ASSERT_TRUE(admin->WaitFor(ACP_MESSAGE_USRSTATUSUPDATE, &status));
        EXPECT_NE(status.U32(28), 8u);
        gone = status.U32(28) == 9;
    }
}

TEST_F(UserMgrTest, AUserThatLeftIsDeletedAtTheFirstTickFiveMinutesLater)
{
    Start();
    {
        auto oper = Tcpip();
        ASSERT_TRUE(oper);
        ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
        ASSERT_TRUE(LoggedOn("OPER1"));
    }
    ASSERT_TRUE(Eventually([&] { return CUserMgr::GetUserCount() == 0 && m_userMgr->GetDeletedUserCount() == 1; }));
    // Ticks at 90, 180 and 270 s: the logoff is less than 5 minutes back.
    for (int tick = 1; tick <= 3; ++tick) {
        m_clock.advance(std::chrono::seconds(90));
        ASSERT_TRUE(Eventually([&] { return m_log.Count("CheckUsers timer fired") >= static_cast<size_t>(tick); }));
        EXPECT_EQ(m_userMgr->GetDeletedUserCount(), 1) << tick;
    }
    m_clock.advance(std::chrono::seconds(90));
    EXPECT_TRUE(Eventually([&] { return m_userMgr->GetDeletedUserCount() == 0; }));
    EXPECT_TRUE(m_log.Has("Really destroyed user OPER1"));
}

TEST_F(UserMgrTest, AStuckLogoffIsMovedToTheDeletedListPastWarningPlusThirtySeconds)
{
    Start();
    auto oper = Tcpip();
    ASSERT_TRUE(oper);
    ASSERT_EQ(oper->ConnectAndLogin("OPER1", "secret"), 1);
    CUser* user = LoggedOn("OPER1");
    ASSERT_TRUE(user);
    // The communications manager stops answering: the user's detach hangs.
    m_commMgr->Suspend();
    ASSERT_TRUE(user->PostAcpMessageToUser(ACP_USER_SHUTSYSTEM, 0, 0));
    ASSERT_TRUE(Eventually([&] { return user->GetTimerId() != 0; }));
    m_clock.advance(std::chrono::seconds(15)); // the warning ends; the detach is not answered
    ASSERT_TRUE(Eventually([&] { return user->IsShutSystem(); }));
    // First tick at 90 s: 75 s past the logoff, more than 15 + 30.
    m_clock.advance(std::chrono::seconds(75));
    EXPECT_TRUE(Eventually([&] { return m_log.Has("Slow user logoff detected: OPER1"); }));
    EXPECT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 0; }));
    m_commMgr->Run();
}

TEST_F(UserMgrTest, AUserStillBindingAtTheStopLetsItsConnectionGoBeforeItIsDeleted)
{
    Start();
    // The accepted logon reaches the user manager, which stops right after
    // it made the user: the user's bind is then on its way to the connection.
    ASSERT_EQ(m_userQueue->suspend(), 0);
    auto oper = Tcpip();
    ASSERT_TRUE(oper && oper->ReadConnectReady() && oper->Connect() == 1 && oper->SendLogin("OPER1", "secret"));
    ASSERT_TRUE(Eventually([&] { return m_userQueue->hasQueued(ACP_USERMGR_LOGONACCEPTED); }));
    ASSERT_TRUE(::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_SHUTSYSTEM, 0, 0));
    m_userQueue->resume();
    // The manager waits for the user to let its connection go ...
    ASSERT_TRUE(m_userQueue->waitEnded(20000));
    EXPECT_TRUE(m_log.Has("General system shutdown.  Not sending disconnect warning message"));
    m_userMgr.reset();
    // ... so the stop of the connections (at the tear-down) finds no user
    // left to touch.
}

} // namespace
