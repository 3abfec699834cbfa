// System-account logons and password changes, in-process with the
// communications, host and user managers, clients over loopback TCP/IP, and
// PAM on service files of the test's own: pam_matrix's password file and the
// test module, which gives chosen errors for chosen names and records what
// it was asked. The account table is the test's own too. Also the system
// password change of the user configuration at logon.
#include "platform/fake/pam_test_files.h"
#include "svrcom/acp_test_client.h"
#include "svrcom/svrcom_test_support.h"
#include "user/user_test_fixture.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "config/client_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "host/host_mgr.h"
#include "host/host_mgr_links.h"
#include "platform/fake/manual_clock.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/config_files.h"
#include "server/kvcid.h"
#include "svrcom/comm_mgr.h"
#include "user/user.h"
#include "user/user_mgr.h"

#include <gtest/gtest.h>

#include <chrono>

#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

using namespace svrcomtest;
using kvn_pamtest::PamFolder;
using kvn_pamtest::TableOfAccounts;
using svrcomtest::Eventually;
using usertest::LoginWithNewPassword;
using usertest::FreePort;
using usertest::TestHostLinks;

namespace {

// The password file, the PAM stack and the accounts options must all carry this one name: SetUp
// passes it to WritePasswords, to WriteStack and as options.service.
constexpr const char* kService = "kvtest";

// The default password differs from those in PAM's password file on purpose. ALICE is configured
// with "kvn-pw" while PAM knows "alice-pw", so a logon that succeeds shows which of the two was
// checked.
CUserInfo User(const std::string& id, const std::string& password = "kvn-pw")
{
    CUserInfo u;
    u.m_strUserId = id;
    u.m_strPassword = password;
    u.m_strGroup = "OPERATORS";
    u.m_bCallbackRequired = false;
    return u;
}

// Decimal text of a PAM code, needed both in the test module's arguments and where a client
// message carries the code as its parameter.
std::string Code(int code)
{
    return std::to_string(code);
}

// The parameter of a client message of the number the client has read (an
// empty one for a message without), nothing when none was read.
std::optional<std::string> ClientMessage(const AcpTestClient& client, uint32_t number)
{
    // Looks only at what the client has read so far and never reads itself, so a missing message
    // proves nothing unless something sent later has been read already.
    for (const AcpReceived& m : client.Received()) {
        if (m.msgid == ACP_MESSAGE_LOGNOTIFYCLIENT && m.lparam == number)
            return std::string();
        // In the extended message the number is at offset 24 and the text starts at 28, so an
        // image of 28 bytes or fewer has no text and is passed over. The text ends at its first
        // NUL; without one, find gives npos and substr keeps it whole.
        if (m.msgid == ACP_MESSAGE_LOGNOTIFYCLIENTEX && m.image.size() > 28 && m.U32(24) == number) {
            std::string text(m.image.begin() + 28, m.image.end());
            return text.substr(0, text.find('\0'));
        }
    }
    return std::nullopt;
}

// Reads until the client message of the number has come (bounded: other
// messages may keep coming meanwhile).
std::optional<std::string> WaitForClientMessage(AcpTestClient& client, uint32_t number)
{
    // Real time, not the manual clock the managers run on. The limit is looked at between reads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    AcpReceived m;
    // The messages already read are searched first, so one that came during an earlier wait is
    // found without another read. A failed read ends the wait with nothing.
    while (!ClientMessage(client, number))
        if (std::chrono::steady_clock::now() > end || !client.Next(m))
            return std::nullopt;
    return ClientMessage(client, number);
}

// SetUp prepares the configuration, the account table and PAM but starts no manager, so a test can
// still change m_profile or m_users before it calls Start. Every logon then runs over a real
// loopback connection, and TearDown stops whatever was started.
class SystemAccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The event and the stopping flag outlive a single test, so both are put back before each
        // one. Start sets the event again once all three managers have reported.
        s_evServerInitialized.reset();
        SetServerStopping(false);
        m_configFolder = kvn_test::MakeTempFolder();
        CUserCfg::SetDirectories(m_configFolder);
        // A pipe folder of its own: tests running at once never share a pipe.
        m_pipeFolder = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipeFolder);
        m_sys.m_strServerName = "TESTSRV";
        CGroupInfo operators;
        operators.m_strName = "OPERATORS";
        operators.m_bRespondToMessages = true;
        m_users.AddGroup(operators);
        // Must stay the first user added: FactoryPasswordWarningTest reaches the administrator as
        // m_arrUsers[0].
        m_users.AddUser(User("ADMINISTRATOR", "Adm1n"));
        // Each id stands for one outcome. GHOST, NOACCT, UNREAD and BAD*NAME are configured here
        // but left out of the account table below, which is what sets "no such account" apart from
        // a wrong password.
        for (const char* id : {"ALICE", "BOB", "CASEY", "GHOST", "NOACCT", "STALE", "UNREAD", "EXPIRED",
                               "MUSTCHANGE", "DENIED", "BROKEN", "BAD*NAME", "TWIN", "WEAK", "RECOVER"})
            m_users.AddUser(User(id));
        CUserInfo disabled = User("DISABLED");
        disabled.m_bEnabled = false;
        m_users.AddUser(disabled);
        // Sends logons and password changes to PAM. SystemPasswordTest turns it off again to test
        // the configured passwords.
        m_profile.m_bServerCallsWindowsLogon = true;
        // Failed logons cost the next one nothing here.
        m_profile.m_nLogonFailureDelay = 0;

        // Shared with the accounts object made below, so a test can still change the table, as the
        // logon test does with unreadable, while the server runs.
        m_table = std::make_shared<TableOfAccounts>();
        // The spelling matters: Casey must be found from "CASEY", and Twin and tWIN differ in case
        // alone, so "TWIN" fits two accounts and is refused as ambiguous.
        m_table->names = {"alice", "bob", "Casey", "stale", "expired", "mustchange", "denied",
                          "broken", "Twin", "tWIN", "weak", "recover", "disabled", "root"};
        // Accounts that a fail= rule refuses need no password here. weak and recover do need one:
        // their old password has to pass before the change itself can fail by its pass= rule.
        m_pam.WritePasswords({{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"Casey", "casey-pw"},
                              {"expired", "pw"}, {"mustchange", "pw"}, {"weak", "weak-pw"},
                              {"recover", "recover-pw"}, {"disabled", "disabled-pw"}},
                             kService);
        // The rules match the name PAM is given: the table's spelling when the account is found
        // there (stale, denied), otherwise the id as the client sent it (GHOST, NOACCT, UNREAD).
        // fail= refuses the authentication, acct= the account check after it, and pass= the
        // password change.
        const std::string fails = "fail=GHOST:" + Code(PAM_AUTH_ERR) + " fail=NOACCT:" + Code(PAM_USER_UNKNOWN) +
                                  " fail=stale:" + Code(PAM_USER_UNKNOWN) + " fail=UNREAD:" + Code(PAM_AUTH_ERR) +
                                  " acct=expired:" + Code(PAM_ACCT_EXPIRED) +
                                  " acct=mustchange:" + Code(PAM_NEW_AUTHTOK_REQD) +
                                  " fail=denied:" + Code(PAM_PERM_DENIED) + " fail=broken:" + Code(PAM_SYSTEM_ERR) +
                                  " pass=weak:" + Code(PAM_AUTHTOK_ERR) +
                                  " pass=recover:" + Code(PAM_AUTHTOK_RECOVERY_ERR);
        m_pam.WriteStack(kService, fails);
        kvn::PamAccountsOptions options;
        options.service = kService;
        options.confdir = m_pam.ConfDir();
        options.accounts = m_table;
        // Replaces the wait after a failed authentication with nothing, so the many refused rows
        // cost no time.
        options.waitFailDelay = [](uint32_t) {};
        CUser::SetSystemAccounts(kvn::MakePamAccounts(std::move(options)));
    }

    // The managers stop first, because the user manager may use the system accounts until its
    // thread has ended; only then are the accounts and the folders taken away.
    void TearDown() override
    {
        Stop();
        CUser::SetSystemAccounts(nullptr);
        if (HasFailure() && std::getenv("KVN_TEST_SHOW_LOG")) {
            const std::string text = m_log.Text();
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        s_evServerInitialized.reset();
        std::filesystem::remove_all(m_configFolder);
        CDeviceIpc::SetPipeFolder({});
        std::filesystem::remove_all(m_pipeFolder);
    }

    // Starts the communications, host and user managers one at a time. All three report with the
    // same notification to the server manager's stub, so each is waited for before the next is
    // posted; otherwise it would be unclear whose report had come.
    void Start()
    {
        CClientTcpipCfg cfg;
        m_nPort = FreePort();
        ASSERT_NE(m_nPort, 0);
        cfg.m_nPort = static_cast<uint32_t>(m_nPort);
        cfg.m_bEnabled = true;
        ASSERT_TRUE(CConfiguredClients::GetRegistered());
        CConfiguredClients::GetRegistered()->SetTcpipCfg(cfg);

        m_commMgr = std::make_unique<CCommMgr>();
        // Set before Init, which starts the thread that uses it. Nothing in these tests moves the
        // clock on, so waits measured by it do not run out in the middle of a test.
        m_commMgr->SetThreadClock(&m_clock);
        ASSERT_TRUE(m_commMgr->Init());
        // Kept so that Stop can wait for the queue's end after posting the shutdown, before it
        // destroys the manager.
        m_commQueue = m_commMgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, 0, 0);
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY));

        m_hostMgr = std::make_unique<CHostMgr>(m_hostLinks);
        ASSERT_TRUE(m_hostMgr->Init());
        m_hostQueue = m_hostMgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_INITSYSTEM, 0, 0);
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY));

        m_userMgr = std::make_unique<CUserMgr>();
        m_userMgr->SetThreadClock(&m_clock);
        ASSERT_TRUE(m_userMgr->Init());
        m_userQueue = m_userMgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_INITSYSTEM, 0, 0);
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY));
        s_evServerInitialized.set();
    }

    // Takes the managers down in the reverse of their starting order. Each one's queue must have
    // ended before the object goes, and a manager never created, or already stopped, is skipped.
    void Stop()
    {
        if (m_userMgr) {
            ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(m_userQueue->waitEnded(20000));
            m_userMgr.reset();
        }
        if (m_hostMgr) {
            ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(m_hostQueue->waitEnded(20000));
            m_hostMgr.reset();
        }
        if (m_commMgr) {
            ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(m_commQueue->waitEnded(20000));
            m_commMgr.reset();
        }
    }

    // Gives a client that has passed the connect exchange but is not logged on, or null if any
    // step failed, so callers check it before use. The version is the one announced to the server,
    // which can change the answer to a logon.
    std::unique_ptr<AcpTestClient> Connected(uint32_t version = 18)
    {
        auto device = std::make_unique<CDeviceTcpip>();
        device->SetConfig(DEVICE_MODE_CLIENT, m_nPort, "127.0.0.1");
        if (!device->Init() || !device->Open() || !device->Connect())
            return nullptr;
        auto client = std::make_unique<AcpTestClient>(std::move(device));
        if (!client->ReadConnectReady() || client->Connect(version) != 1)
            return nullptr;
        return client;
    }

    // The client's answer does not show that the server's user has reached its logged-on state,
    // hence the polling. The pointer belongs to the user manager and must not be used after Stop.
    CUser* LoggedOn(const std::string& id)
    {
        CUser* found = nullptr;
        Eventually([&] {
            found = m_userMgr->FindUser(id);
            return found && found->GetClientState() == KV_LOGINRESPONDED_NODIALBACK;
        });
        return found;
    }

    // Reads the configuration in memory, not the user file; tests that care about the file compare
    // it separately.
    std::string ConfiguredPassword(const std::string& id)
    {
        CUserInfo info;
        m_users.GetUser(m_users.FindUserById(id), info);
        return info.m_strPassword;
    }

    LogCapture m_log;
    kvn::ManualClock m_clock;
    std::string m_configFolder;
    std::string m_pipeFolder;
    CKvnServerProfile m_profile;
    CSysCfg m_sys;
    CUserCfg m_users;
    PamFolder m_pam;
    std::shared_ptr<TableOfAccounts> m_table;
    int m_nPort = 0;
    // Receives what is sent to the server manager; Start relies on its log for the managers'
    // reports.
    ComponentStub m_svrMgr{KVDEST_SVRMGR};
    ComponentStub m_app{KVDEST_APP};
    ComponentStub m_cfgMgr{KVDEST_CFGMGR};
    TestHostLinks m_hostLinks;
    std::unique_ptr<CCommMgr> m_commMgr;
    std::unique_ptr<CHostMgr> m_hostMgr;
    std::unique_ptr<CUserMgr> m_userMgr;
    std::shared_ptr<kvn::MessageQueue> m_commQueue;
    std::shared_ptr<kvn::MessageQueue> m_hostQueue;
    std::shared_ptr<kvn::MessageQueue> m_userQueue;
};

// One server answers every row, each over a connection of its own, so no row depends on the logon
// before it.
TEST_F(SystemAccountTest, EveryLogonRowOfTheCodeMap)
{
    Start();
    struct Case {
        const char* name;
        const char* id;
        const char* password;
        bool unreadable;
        uint32_t version;
        int code;
        uint32_t message; // at trace level, 0: none
    };
    // PAM's error alone does not decide the code; the account table does. The same authentication
    // error gives 5 for ALICE, who is in the table, 8 for GHOST, who is not, and 14 for UNREAD,
    // when the table cannot be read. Likewise STALE gets 5 although PAM calls it unknown, since
    // the table has it.
    const Case cases[] = {
        {"right password", "alice", "alice-pw", false, 18, 1, 0},
        {"account named in another case", "CASEY", "casey-pw", false, 18, 1, 0},
        {"auth error, known account", "ALICE", "wrong", false, 18, 5, 32619},
        {"auth error, no such account", "GHOST", "x", false, 18, 8, 32619},
        {"user unknown, no such account", "NOACCT", "x", false, 18, 8, 32619},
        {"user unknown, known account", "STALE", "x", false, 18, 5, 32619},
        {"auth error, accounts unreadable", "UNREAD", "x", true, 18, 14, 32619},
        {"account expired", "EXPIRED", "pw", false, 18, 9, 32608},
        {"new password required", "MUSTCHANGE", "pw", false, 18, 10, 32607},
        {"permission denied", "DENIED", "x", false, 18, 12, 32617},
        {"permission denied, version 17", "DENIED", "x", false, 17, 0, 32617},
        {"any other error", "BROKEN", "x", false, 18, 5, 32621},
        {"no valid account name", "BAD*NAME", "x", false, 18, 13, 32618},
        {"two accounts ignoring case", "TWIN", "x", false, 18, 13, 32618},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every row, so that the unreadable table of one row does not carry over to the
        // next.
        m_table->unreadable = c.unreadable;
        auto client = Connected(c.version);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->Login(c.id, c.password), c.code);
        AcpReceived type;
        ASSERT_TRUE(client->WaitFor(ACP_OUTPUT_LOGONTYPE, &type));
        EXPECT_EQ(type.lparam, 1u); // system-account logons
        if (c.message) {
            EXPECT_EQ(WaitForClientMessage(*client, c.message), UpperCase(c.id));
        }
        if (c.code == 1) {
            ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_USERLIST));
        }
    }
    // Names that are no account name never reach PAM; the case of the
    // account is the account's own.
    const std::string record = m_pam.Record();
    EXPECT_EQ(record.find("BAD*NAME"), std::string::npos);
    EXPECT_EQ(record.find("TWIN"), std::string::npos);
    // The client sent "CASEY". The line break in the search makes sure the whole recorded name is
    // matched.
    EXPECT_NE(record.find("auth Casey\n"), std::string::npos);
    EXPECT_FALSE(m_log.Has("alice-pw"));
    EXPECT_FALSE(m_log.Has("casey-pw"));
}

// System-account logons are on, yet the configured password is what counts here, and the empty
// record shows that PAM was not asked at all.
TEST_F(SystemAccountTest, AdministratorNeverGoesToPam)
{
    Start();
    auto client = Connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Login("administrator", "Adm1n"), 1);
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_USERLIST));
    EXPECT_EQ(m_pam.Record(), "");
}

// A refused change is answered 0 whatever the reason: DENIED gets 12 at a plain logon but 0 here.
// The reason is only in the client message.
TEST_F(SystemAccountTest, EveryChangeRowOfTheCodeMapAnswersZeroWithItsMessage)
{
    Start();
    struct Case {
        const char* name;
        const char* id;
        const char* old;
        uint32_t message;
        std::string text;
    };
    // Only the last row passes PAM's own code on as the message's text; the others carry a fixed
    // one.
    const Case cases[] = {
        {"old password refused", "BOB", "wrong", 32610, "no error"},
        {"user unknown", "NOACCT", "x", 32610, "no error"},
        {"old password not recovered", "RECOVER", "recover-pw", 32610, "no error"},
        {"permission denied", "DENIED", "x", 32609, "no error"},
        {"new password refused by the rules", "WEAK", "weak-pw", 32613, "no error"},
        {"any other error", "BROKEN", "x", 32615, Code(PAM_SYSTEM_ERR)},
    };
    const std::string before = m_pam.Passwords();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connected();
        ASSERT_TRUE(client);
        EXPECT_EQ(LoginWithNewPassword(*client, c.id, c.old, "brand-new"), 0);
        EXPECT_EQ(WaitForClientMessage(*client, c.message), c.text);
        // 32616 reports a password changed, so it must not have come along with the refusal.
        EXPECT_FALSE(ClientMessage(*client, 32616));
    }
    EXPECT_EQ(m_pam.Passwords(), before);
    EXPECT_TRUE(m_log.Has("The password was NOT changed for user: BOB - Incorrect user or password"));
    EXPECT_FALSE(m_log.Has("brand-new"));
}

TEST_F(SystemAccountTest, TheRightOldPasswordChangesThePasswordFileAndTheLogonGoesOn)
{
    Start();
    auto client = Connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(LoginWithNewPassword(*client, "Bob", "bob-pw", "bob-new"), 1);
    // The text tells which password was changed: "Win" for the system account, "KVN" for the user
    // configuration.
    EXPECT_EQ(WaitForClientMessage(*client, 32616), "Win");
    ASSERT_TRUE(client->WaitFor(ACP_MESSAGE_USERLIST));
    EXPECT_NE(m_pam.Passwords().find("bob:bob-new:"), std::string::npos);
    // The logon after the change used the new password.
    const std::string record = m_pam.Record();
    // The first and last match differ only if there are at least two: one authentication for the
    // old password and one for the logon. With a single one, or none, both searches give the same
    // result and the check fails.
    EXPECT_NE(record.rfind("auth bob\n"), record.find("auth bob\n"));
    // The configured password stays as it was.
    EXPECT_EQ(ConfiguredPassword("BOB"), "kvn-pw");
    EXPECT_FALSE(m_log.Has("bob-new"));
}

// The account exists and the old password is right, so the refusal comes from the user being
// disabled in the configuration. No "prelim" in the record shows that PAM was never asked to begin
// the change.
TEST_F(SystemAccountTest, ADisabledUsersChangeLeavesThePasswordFileUntouched)
{
    Start();
    const std::string before = m_pam.Passwords();
    auto client = Connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(LoginWithNewPassword(*client, "DISABLED", "disabled-pw", "other"), 9);
    EXPECT_EQ(m_pam.Passwords(), before);
    EXPECT_EQ(m_pam.Record().find("prelim"), std::string::npos);
}

TEST_F(SystemAccountTest, ChangesCutLongTextsAndRefuseEmptyOnes)
{
    Start();
    CUser user(nullptr);
    // A 250-character id reaches PAM as its first 199 characters.
    const std::string longId(250, 'L');
    EXPECT_NE(user.WinChangePsw(0, longId, "old", "new"), 0u);
    const std::string record = m_pam.Record();
    EXPECT_NE(record.find("auth " + std::string(199, 'L') + "\n"), std::string::npos);
    // Together with the check above this fixes the cut at exactly 199: a run of 200 would mean
    // that more had got through.
    EXPECT_EQ(record.find(std::string(200, 'L')), std::string::npos);
    // Empty texts go nowhere.
    EXPECT_EQ(user.WinChangePsw(0, "BOB", "bob-pw", ""), 11u);
    EXPECT_EQ(user.WinChangePsw(0, "BOB", "", "x"), 11u);
    EXPECT_EQ(user.WinSetPsw("", "x"), 11u);
    // An unchanged record shows that the three calls with an empty text were refused before PAM
    // was asked.
    EXPECT_EQ(m_pam.Record(), record);
    // The change's codes by what PAM answered.
    struct Row {
        const char* id;
        const char* old;
        uint32_t code;
    };
    // Three different PAM errors share code 17, so a wrong password, an unknown user and an old
    // password that cannot be recovered look alike to the caller. These are the rows that bring
    // message 32610 at logon.
    const Row rows[] = {
        {"BOB", "wrong", 17},   {"NOACCT", "x", 17}, {"RECOVER", "recover-pw", 17},
        {"DENIED", "x", 16},    {"WEAK", "weak-pw", 20}, {"BROKEN", "x", 30},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(user.WinChangePsw(0, r.id, r.old, "brand-new"), r.code);
    }
    EXPECT_EQ(user.WinSetPsw("DENIED", "brand-new"), 16u);
    // An account named in another case is the one changed.
    EXPECT_EQ(user.WinChangePsw(0, "CASEY", "casey-pw", "casey-new"), 0u);
    EXPECT_NE(m_pam.Passwords().find("Casey:casey-new:"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Passwords of the user configuration

class SystemPasswordTest : public SystemAccountTest {
protected:
    void SetUp() override
    {
        SystemAccountTest::SetUp();
        // Has to follow the base SetUp, which turns the setting on.
        m_profile.m_bServerCallsWindowsLogon = false;
    }

    // The server starts on the user file it loaded.
    void Start()
    {
        // Writes the file from m_users as it is now, so a test's changes to the users must come
        // before Start. The base Start is not virtual; this one hides it for the classes derived
        // from here.
        ASSERT_TRUE(kvn::SaveUserConfigFile(UserFile(), m_users).ok());
        m_fileAtStart = kvn_test::ReadFile(UserFile());
        SystemAccountTest::Start();
    }

    std::string UserFile() const { return m_configFolder + "/kvuser.dat"; }

    std::string m_fileAtStart;
};

// A change has to show in three places: the client's message, the configuration in memory and the
// file loaded afresh from disk. PAM stays out of it.
TEST_F(SystemPasswordTest, TheRightPasswordChangesAndWritesTheUserFile)
{
    Start();
    auto client = Connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(LoginWithNewPassword(*client, "ALICE", "kvn-pw", "kvn-new"), 1);
    EXPECT_EQ(WaitForClientMessage(*client, 32616), "KVN");
    EXPECT_EQ(ConfiguredPassword("ALICE"), "kvn-new");
    const std::unique_ptr<CUserCfg> written = LoadUserConfig(m_configFolder + "/kvuser.dat");
    ASSERT_TRUE(written);
    CUserInfo info;
    ASSERT_TRUE(written->GetUser(written->FindUserById("ALICE"), info));
    EXPECT_EQ(info.m_strPassword, "kvn-new");
    EXPECT_EQ(m_pam.Record(), "");
    EXPECT_FALSE(m_log.Has("kvn-new"));
}

// Unlike a change refused by PAM, which is answered 0, a wrong configured password gets the
// logon's own code 5.
TEST_F(SystemPasswordTest, AWrongPasswordChangesNothing)
{
    Start();
    auto client = Connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(LoginWithNewPassword(*client, "ALICE", "wrong", "kvn-new"), 5);
    EXPECT_EQ(ConfiguredPassword("ALICE"), "kvn-pw");
    EXPECT_EQ(kvn_test::ReadFile(UserFile()), m_fileAtStart);
}

// With the file locked by another user the change is given up, but the logon is not: the answer is
// still 1, and message 32702 tells the client.
TEST_F(SystemPasswordTest, ALockedUserFileKeepsTheOldPasswordAndTheLogon)
{
    Start();
    auto holder = Connected();
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->Login("BOB", "kvn-pw"), 1);
    CUser* bob = LoggedOn("BOB");
    ASSERT_TRUE(bob);
    ASSERT_TRUE(m_userMgr->LockFile(true, bob, 1, nullptr));
    auto client = Connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(LoginWithNewPassword(*client, "ALICE", "kvn-pw", "kvn-new"), 1);
    EXPECT_EQ(WaitForClientMessage(*client, 32702), "");
    EXPECT_EQ(ConfiguredPassword("ALICE"), "kvn-pw");
    // The lock stays its holder's.
    std::string lockedBy;
    CUser* alice = LoggedOn("ALICE");
    ASSERT_TRUE(alice);
    // The refused attempt, naming BOB, shows that the failed change neither took the lock over nor
    // released it.
    EXPECT_FALSE(m_userMgr->LockFile(true, alice, 1, &lockedBy));
    EXPECT_EQ(lockedBy, "BOB");
}

TEST_F(SystemPasswordTest, AnEmptyNewPasswordKeepsTheOldOne)
{
    Start();
    auto client = Connected();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Login("ALICE", "kvn-pw"), 1);
    CUser* alice = LoggedOn("ALICE");
    ASSERT_TRUE(alice);
    // Returns 0 although nothing was changed; the refusal is seen only in the message to the
    // client and in the untouched password and file.
    EXPECT_EQ(alice->KvnChangePsw("ALICE", ""), 0);
    EXPECT_EQ(WaitForClientMessage(*client, 32615), "empty password");
    EXPECT_EQ(ConfiguredPassword("ALICE"), "kvn-pw");
    EXPECT_EQ(kvn_test::ReadFile(UserFile()), m_fileAtStart);
    // An id the configuration lacks is 2.
    EXPECT_EQ(alice->KvnChangePsw("NOBODY", "x"), 2);
}

// The factory password warning (32701) follows the password in force once
// the request is done: a change away from the factory password brings none,
// a change to it brings it, and a change the locked file kept out leaves the
// factory password, and its warning.
class FactoryPasswordWarningTest : public SystemPasswordTest {
protected:
    // Whether the ADMINISTRATOR, stored with the password, was warned after
    // its logon changing it; outcome is the change's own message.
    bool WarnedAfterChange(const std::string& stored, const std::string& newPassword, bool locked,
                           uint32_t outcome)
    {
        m_profile.m_strFactoryAdminPassword = "factory";
        // Index 0 is the administrator, the first user SetUp adds. Set before Start, so the file
        // and the configuration in memory agree.
        m_users.m_arrUsers[0].m_strPassword = stored;
        Start();
        // Declared outside the block so that BOB stays connected, holding the lock, until the
        // change has been tried. The checks here are EXPECTs because gtest's ASSERTs cannot be
        // used in a function that returns a value.
        std::unique_ptr<AcpTestClient> holder;
        if (locked) {
            holder = Connected();
            EXPECT_TRUE(holder && holder->Login("BOB", "kvn-pw") == 1);
            CUser* bob = LoggedOn("BOB");
            EXPECT_TRUE(bob && m_userMgr->LockFile(true, bob, 1, nullptr));
        }
        auto admin = Connected();
        if (!admin)
            return false;
        EXPECT_EQ(LoginWithNewPassword(*admin, "ADMINISTRATOR", stored, newPassword), 1);
        EXPECT_TRUE(WaitForClientMessage(*admin, outcome));
        EXPECT_TRUE(LoggedOn("ADMINISTRATOR"));
        // A second request on the connection is answered after anything the
        // first one sent, the warning included (it goes behind the answer).
        EXPECT_EQ(admin->Login("ADMINISTRATOR", newPassword), 0);
        // Reading up to the second answer has put everything sent before it among the received
        // messages, so a missing warning really was not sent.
        return ClientMessage(*admin, 32701).has_value();
    }
};

TEST_F(FactoryPasswordWarningTest, NoneAfterAChangeAwayFromTheFactoryPassword)
{
    EXPECT_FALSE(WarnedAfterChange("factory", "Adm1n-new", false, 32616));
}

TEST_F(FactoryPasswordWarningTest, OneAfterAChangeToTheFactoryPassword)
{
    EXPECT_TRUE(WarnedAfterChange("Adm1n", "factory", false, 32616));
}

TEST_F(FactoryPasswordWarningTest, OneWhenTheLockedFileKeptTheFactoryPassword)
{
    // The new password is not the factory one, but the change ends with 32702 and "factory" stays
    // in force, so the warning is still due.
    EXPECT_TRUE(WarnedAfterChange("factory", "Adm1n-new", true, 32702));
}

// The old password is right, so the refusal comes from the profile alone. It ends the logon too,
// where a locked file would have let it go on.
TEST_F(SystemPasswordTest, ChangesRefusedByTheProfileGetZeroAndTheirMessage)
{
    m_profile.m_bAllowLogonChangePassword = false;
    Start();
    auto client = Connected();
    ASSERT_TRUE(client);
    EXPECT_EQ(LoginWithNewPassword(*client, "ALICE", "kvn-pw", "kvn-new"), 0);
    EXPECT_EQ(WaitForClientMessage(*client, 32703), "ALICE");
    EXPECT_EQ(ConfiguredPassword("ALICE"), "kvn-pw");
}

} // namespace
