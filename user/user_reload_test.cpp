// A reload of the user configuration reaches the logged-on users at once:
// a user whose id is removed or disabled, or whose group is removed, is
// logged off; one moved to a read-only group or losing a session class
// keeps only what the new configuration grants; a reload that fails, or a
// change of a password or of the addresses a user may come from, logs
// nobody off; a logon whose password check ends after a reload takes its
// rights from it. The reload runs as the main thread runs it, on the
// configuration manager of the test's folder.
#include "user/user_request_fixture.h"

#include "acp/acp_msg_file.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "config/server_config_files.h"
#include "platform/system_accounts.h"
#include "server/config_files.h"
#include "server/config_mgr.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <mutex>

using namespace usertest;

namespace {

// The REXX manager's halter of a user's scripts: who was asked for.
std::mutex s_haltedLock;
std::vector<std::string> s_halted;

int RecordHalt(const std::string& userId)
{
    std::lock_guard lock(s_haltedLock);
    s_halted.push_back(userId);
    return 1;
}

std::vector<std::string> Halted()
{
    std::lock_guard lock(s_haltedLock);
    return s_halted;
}

// The REXX manager's recheck of a user's scripts' sessions: who was asked for.
std::vector<std::string> s_rechecked; // under s_haltedLock

int RecordRecheck(const std::string& userId)
{
    std::lock_guard lock(s_haltedLock);
    s_rechecked.push_back(userId);
    return 1;
}

std::vector<std::string> Rechecked()
{
    std::lock_guard lock(s_haltedLock);
    std::vector<std::string> ids = s_rechecked;
    std::sort(ids.begin(), ids.end());
    return ids;
}

class UserReloadTest : public UserRequestTest {
protected:
    void SetUp() override
    {
        UserRequestTest::SetUp();
        {
            std::lock_guard lock(s_haltedLock);
            s_halted.clear();
            s_rechecked.clear();
        }
        SetUserScriptsHalter(&RecordHalt);
        SetUserSessionsRechecker(&RecordRecheck);
        CGroupInfo readers = Group("READERS", false);
        readers.m_bRespondToMessages = false;
        readers.m_bReadOnlySession = true;
        m_users.AddGroup(readers);
        CGroupInfo prod = Group("PRODOPS", false);
        prod.m_lstClasses = {"Prod"};
        m_users.AddGroup(prod);
        m_users.AddGroup(Group("TEAM", false));
        m_users.AddUser(User("PROD1", "secret", "PRODOPS"));
        m_users.AddUser(User("TEAM1", "secret", "TEAM"));
        m_users.AddUser(User("ADM2", "secret", "CONFIG"));
        m_folder = kvn_test::MakeTempFolder();
        kvn::SetConfigAlertHandler([](const std::string&) {});
        m_config = std::make_unique<CConfigMgr>(CComponentMgr::ThreadMode::Manual, m_folder);
        m_userFile = m_config->GetUserConfigPath();
        ASSERT_TRUE(kvn::SaveUserConfigFile(m_userFile, m_users).ok());
    }

    void TearDown() override
    {
        UserRequestTest::TearDown();
        SetUserScriptsHalter(nullptr);
        SetUserSessionsRechecker(nullptr);
        CUser::SetSystemAccounts(nullptr);
        m_config.reset();
        kvn::SetConfigAlertHandler(nullptr);
        std::filesystem::remove_all(m_folder);
    }

    // kvuser.dat as the test's users with edit applied.
    void WriteUsers(const std::function<void(CUserCfg&)>& edit)
    {
        kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(m_userFile);
        auto* users = dynamic_cast<CUserCfg*>(loaded.root.get());
        ASSERT_TRUE(users);
        edit(*users);
        ASSERT_TRUE(kvn::SaveUserConfigFile(m_userFile, *users).ok());
    }

    // The reload a user asks for, as the main thread runs it.
    bool Reload(AcpTestClient& asking)
    {
        const size_t before = m_app.Log().Count(ACP_MESSAGE_UPDATEUSERCFG);
        if (!asking.SendRaw(Immediate(ACP_MESSAGE_UPDATEUSERCFG, CAcp::MakeAcpHandle(4094, 0), 0)) ||
            !Eventually([&] { return m_app.Log().Count(ACP_MESSAGE_UPDATEUSERCFG) > before; }))
            return false;
        return m_config->UpdateActiveUserConfig();
    }

    static bool StartScript(AcpTestClient& client)
    {
        return SendMessageObject(client, CAcpScriptRequest::Create(CAcp::MakeAcpHandle(4094, 5), "job"));
    }

    // The status of the answer to a fetch of kvuser.dat.
    static uint32_t FetchUsers(AcpTestClient& client)
    {
        if (!SendMessageObject(client, CAcpFileRequest::Create(CAcp::MakeAcpHandle(4094, client.NextRequestHandle()),
                                                               ACP_FILE_USERCFG, "C:\\any\\kvuser.dat",
                                                               "C:\\temp\\kvuser.dat")))
            return 0;
        AcpReceived answer;
        return client.WaitFor(ACP_RESPONSE_FILETRANSFER, &answer) ? answer.U32(24) : 0;
    }

    static uint32_t SelectHandle(FakeSession& session, uint16_t request)
    {
        return CAcp::MakeAcpHandle(static_cast<uint32_t>(session.GetSessionHandle()), request);
    }

    // The client's selection reaches the session.
    static bool Selects(AcpTestClient& client, FakeSession& session, uint16_t request)
    {
        const uint32_t hSelect = SelectHandle(session, request);
        return client.SendRaw(Immediate(ACP_REQUEST_SELECTSESSION, hSelect, 0)) &&
               Eventually([&] { return session.selected.load() == hSelect; });
    }

    // The client's selection is answered with an empty context and never
    // reaches the session.
    static bool SelectRefused(AcpTestClient& client, FakeSession& session, uint16_t request)
    {
        const uint32_t hSelect = SelectHandle(session, request);
        if (!client.SendRaw(Immediate(ACP_REQUEST_SELECTSESSION, hSelect, 0)))
            return false;
        for (;;) {
            AcpReceived context;
            if (!client.WaitFor(ACP_RESPONSE_SELECTSESSION, &context))
                return false;
            if (context.hAcp != hSelect)
                continue;
            Rebuilt r(context.image);
            return r.buf && !r.As<CAcpSessionContext>()->IsAvailable() && session.selected.load() != hSelect;
        }
    }

    std::string m_folder;
    std::string m_userFile;
    std::unique_ptr<CConfigMgr> m_config;
};

// One row: a logged-on user, what the reload does to it, what follows.
enum class After { LoggedOff, ReadOnly, ClassLost, Unchanged };
struct ReloadRow {
    const char* id;
    const char* change;
    std::function<void(CUserCfg&)> edit;
    After after;
    const char* reason; // the log-off's, for LoggedOff
};

void RemoveUser(CUserCfg& users, const std::string& id)
{
    users.m_arrUsers.erase(users.m_arrUsers.begin() + users.FindUserById(id));
}

CUserInfo& UserOf(CUserCfg& users, const std::string& id)
{
    return users.m_arrUsers[static_cast<size_t>(users.FindUserById(id))];
}

TEST_F(UserReloadTest, AReloadTakesWhatItRemovedFromEachLoggedOnUser)
{
    const std::vector<ReloadRow> rows = {
        {"OPER1", "deleted", [](CUserCfg& u) { RemoveUser(u, "OPER1"); }, After::LoggedOff, "id removed"},
        {"OPER2", "disabled", [](CUserCfg& u) { UserOf(u, "OPER2").m_bEnabled = false; }, After::LoggedOff,
         "disabled"},
        {"TEAM1", "its group removed",
         [](CUserCfg& u) { u.m_arrGroups.erase(u.m_arrGroups.begin() + u.FindGroupByName("TEAM")); },
         After::LoggedOff, "group removed"},
        {"ADM2", "an administrator deleted", [](CUserCfg& u) { RemoveUser(u, "ADM2"); }, After::LoggedOff,
         "id removed"},
        {"PROD1", "losing a class",
         [](CUserCfg& u) { u.m_arrGroups[static_cast<size_t>(u.FindGroupByName("PRODOPS"))].m_lstClasses = {"Test"}; },
         After::ClassLost, nullptr},
        {"USE1", "moved to a read-only group", [](CUserCfg& u) { UserOf(u, "USE1").m_strGroup = "READERS"; },
         After::ReadOnly, nullptr},
        {"OPER3", "a new password and restricted to another address",
         [](CUserCfg& u) {
             CUserInfo& user = UserOf(u, "OPER3");
             user.m_strPassword = "changed";
             user.m_bTcpipRestricted = true;
             user.m_arrIpAddresses = {"127.0.0.2"};
         },
         After::Unchanged, nullptr},
    };
    auto prodsys = std::make_shared<FakeSession>("PRODSYS", 3, "Prod");
    auto pub = std::make_shared<FakeSession>("PUBLIC", 3, "<none>");
    Start();
    m_hostMgr->AddSession(prodsys);
    m_hostMgr->AddSession(pub);
    // The sessions leave before the host manager stops, whatever the test's end.
    const std::shared_ptr<void> removeSessions(nullptr, [&](void*) {
        m_hostMgr->RemoveSession(prodsys.get());
        m_hostMgr->RemoveSession(pub.get());
    });
    SetRexxMgrState(3);
    auto admin = LogOn("CFG1");
    ASSERT_TRUE(admin);
    std::map<std::string, std::unique_ptr<AcpTestClient>> clients;
    for (const ReloadRow& row : rows) {
        clients[row.id] = LogOn(row.id);
        ASSERT_TRUE(clients[row.id]) << row.id;
    }
    std::map<std::string, uint32_t> handles;
    for (const ReloadRow& row : rows)
        handles[row.id] = HandleOf(row.id);
    AcpTestClient& prod = *clients["PROD1"];
    EXPECT_EQ(NextSessionList(prod), (std::vector<std::string>{"PRODSYS", "PUBLIC"}));
    ASSERT_TRUE(Selects(prod, *prodsys, 1));

    WriteUsers([&](CUserCfg& users) {
        for (const ReloadRow& row : rows)
            row.edit(users);
    });
    ASSERT_TRUE(Reload(*admin));

    for (const ReloadRow& row : rows) {
        SCOPED_TRACE(std::string(row.id) + " " + row.change);
        AcpTestClient& client = *clients[row.id];
        const std::string offLine = std::string("Userid ") + row.id + " (handle: " + std::to_string(handles[row.id]) +
                                    ") is logged off: the user configuration no longer admits it (";
        switch (row.after) {
        case After::LoggedOff: {
            const bool told = Eventually([&] { return m_log.Has(offLine + row.reason + ")"); });
            EXPECT_TRUE(told);
            // From now on its requests are refused.
            EXPECT_EQ(FetchUsers(client), ACP_FILE_REFUSED);
            if (!told)
                break;
            EXPECT_TRUE(WaitForCatalogue(client, 8701)); // the disconnect warning
            ASSERT_TRUE(StartScript(client));
            EXPECT_TRUE(Eventually([&] { return m_log.Has("Script start request from a user not logged on refused. hUser: " +
                                                         std::to_string(handles[row.id])); }));
            break;
        }
        case After::ReadOnly: {
            ASSERT_TRUE(client.SendRaw(Immediate(ACP_INPUT_KEYSTROKE, static_cast<uint32_t>(pub->GetSessionHandle()), 'x')));
            EXPECT_TRUE(Eventually([&] { return m_log.Has("Keystroke received from ReadOnly userID: USE1"); }));
            ASSERT_TRUE(StartScript(client));
            EXPECT_TRUE(WaitForCatalogue(client, 31603)); // no script authority left
            break;
        }
        case After::ClassLost:
            // The list sent after the change no longer names the session,
            // and selecting it is refused.
            EXPECT_EQ(NextSessionList(client), std::vector<std::string>{"PUBLIC"});
            EXPECT_TRUE(SelectRefused(client, *prodsys, 2));
            EXPECT_TRUE(Selects(client, *pub, 3));
            break;
        case After::Unchanged:
            EXPECT_TRUE(Selects(client, *pub, 4));
            break;
        }
        if (row.after != After::LoggedOff)
            EXPECT_FALSE(m_log.Has(offLine));
    }
    EXPECT_EQ(m_rexx.Log().Count(ACP_REXXMGR_STARTSCRIPT), 0);
    // The scripts of exactly the logged-off users are halted.
    std::vector<std::string> halted = Halted();
    std::sort(halted.begin(), halted.end());
    EXPECT_EQ(halted, (std::vector<std::string>{"ADM2", "OPER1", "OPER2", "TEAM1"}));
    // The scripts of exactly the users whose rights changed look at their
    // selected sessions again.
    EXPECT_EQ(Rechecked(), (std::vector<std::string>{"PROD1", "USE1"}));

    if (HasFailure())
        return; // what follows would wait its limit for each row
    // The warning runs out: exactly the logged-off connections close.
    m_clock.advance(std::chrono::seconds(15));
    for (const ReloadRow& row : rows) {
        SCOPED_TRACE(row.id);
        if (row.after == After::LoggedOff)
            EXPECT_TRUE(clients[row.id]->WaitClosed());
    }
    EXPECT_TRUE(Eventually([] { return CUserMgr::GetUserCount() == 4; }));
    for (const char* kept : {"CFG1", "USE1", "PROD1", "OPER3"})
        EXPECT_TRUE(LoggedOn(kept)) << kept;
}

// A reload whose file cannot be read keeps the active configuration, and
// with it every logged-on user's rights.
TEST_F(UserReloadTest, AReloadWhoseFileCannotBeReadLogsNobodyOff)
{
    Start();
    SetRexxMgrState(3);
    auto admin = LogOn("CFG1");
    auto user = LogOn("USE1");
    ASSERT_TRUE(admin && user);
    std::ofstream(m_userFile, std::ios::trunc) << "damaged";
    EXPECT_FALSE(Reload(*admin));
    std::filesystem::remove(m_userFile);
    EXPECT_FALSE(Reload(*admin));

    ASSERT_TRUE(StartScript(*user));
    Posted started;
    EXPECT_TRUE(m_rexx.Log().WaitFor(ACP_REXXMGR_STARTSCRIPT, &started));
    EXPECT_NE(FetchUsers(*admin), ACP_FILE_REFUSED);
    EXPECT_FALSE(m_log.Has("no longer admits it"));
    EXPECT_TRUE(Halted().empty());
    EXPECT_EQ(CUserMgr::GetUserCount(), 2);
}

// Logons whose password checks are under way when the reload comes are
// answered by the configuration active when the checks end.
TEST_F(UserReloadTest, ALogonWhosePasswordCheckEndsAfterAReloadIsAnsweredByIt)
{
    auto accounts = std::make_shared<HeldAccounts>(std::set<std::string>{"OPER1", "OPER2", "TEAM1", "USE1"});
    CUser::SetSystemAccounts(accounts);
    m_profile.m_bServerCallsWindowsLogon = true;
    Start();
    auto admin = LogOn("CFG1");
    ASSERT_TRUE(admin);
    const std::vector<std::pair<std::string, int>> rows = {
        {"OPER1", KV_NOTAUTHORIZED_USERID},          // removed
        {"OPER2", KV_NOTAUTHORIZED_ACCOUNTDISABLED}, // disabled
        {"TEAM1", KV_NOTAUTHORIZED_USERID},          // its group removed
        {"USE1", KV_AUTHORIZED_NODIALBACK},          // moved to a read-only group
    };
    // From an address no operator logged on from: their checks run at once
    // (a known source's run one after the other on its own thread).
    std::vector<std::unique_ptr<AcpTestClient>> clients;
    for (const auto& [id, code] : rows) {
        clients.push_back(SentLogon(id, "any", "127.0.0.5"));
        ASSERT_TRUE(clients.back()) << id;
    }
    ASSERT_TRUE(accounts->WaitForWaiting(static_cast<int>(rows.size())));
    WriteUsers([](CUserCfg& users) {
        RemoveUser(users, "OPER1");
        UserOf(users, "OPER2").m_bEnabled = false;
        users.m_arrGroups.erase(users.m_arrGroups.begin() + users.FindGroupByName("TEAM"));
        UserOf(users, "USE1").m_strGroup = "READERS";
    });
    const bool reloaded = Reload(*admin);
    accounts->Release();
    ASSERT_TRUE(reloaded);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].first);
        AcpReceived answer;
        ASSERT_TRUE(clients[i]->WaitFor(ACP_RESPONSE_LOGINCLIENT, &answer));
        EXPECT_EQ(AcpTestClient::AuthorizationOf(answer), rows[i].second);
    }
    CUser* reader = LoggedOn("USE1");
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->IsReadOnly());
}

} // namespace
