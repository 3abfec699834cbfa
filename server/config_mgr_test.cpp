/*
 * Exercises loading, saving, reloading and the start and stop of the configuration manager against
 * real files in a temporary folder. Helpers build file images in memory, and the ConfigFolder
 * fixture supplies the folder, the recorded alerts and the captured log. Managers are created in
 * Manual mode, so a test posts messages and then pumps each queue itself, which fixes the order of
 * events. The registered configurations, the alert handler and DISPLAY belong to the whole
 * process, so tests depend on objects and settings being released in time.
 */
#include "server/config_mgr.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/test_support.h"
#include "config/archive_exception.h"
#include "config/file_image.h"
#include "config/file_lock.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "server/acp_routing.h"
#include "server/config_files.h"
#include "server/kvcid.h"
#include "server/user_cfg_use.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// RecordAlert is a plain function without access to a fixture, so the texts collect in this shared
// list. SetUp empties it, and tests that check alerts step by step clear it again themselves.
std::vector<std::string> s_alerts;
void RecordAlert(const std::string& text)
{
    s_alerts.push_back(text);
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    // Building the string from the iterator range keeps zero bytes, at which a C string would end.
    kvn_test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// Works on its own copy, so the caller's scrambled image is unchanged and both forms can be used
// side by side.
Bytes Plain(Bytes image)
{
    CAcp::UnscrambleImage(image.data(), image.size());
    return image;
}

// Scrambled images of a user configuration with one user and of a default
// server configuration, made while no configuration is registered.
Bytes UserImage(const std::string& userId, const std::string& password)
{
    CUserCfg users;
    CUserInfo user;
    user.m_strUserId = userId;
    user.m_strPassword = password;
    users.AddUser(user);
    return kvn::StoreConfigImage(users);
}

Bytes SysImage()
{
    CSysCfg sys;
    sys.m_strServerName = "KVTEST";
    return kvn::StoreConfigImage(sys);
}

// A configuration folder in /tmp with the alerts recorded as shown boxes.
class ConfigFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = kvn_test::MakeTempFolder();
        // With an empty name UserPath would be /kvuser.dat in the root folder, so the test must
        // not go on.
        ASSERT_FALSE(m_folder.empty());
        s_alerts.clear();
        ::setenv("DISPLAY", ":99", 1);
        // With DISPLAY set and service mode off, alerts count as showable and reach the handler.
        // AlertIsLoggedAsServiceOrWithoutDisplay takes away one condition at a time.
        kvn::SetConfigAlertHandler(&RecordAlert);
        kvn::SetRunningAsService(false);
    }
    // The handler and DISPLAY would otherwise carry over into later tests of the same process.
    void TearDown() override
    {
        kvn::SetConfigAlertHandler(nullptr);
        ::unsetenv("DISPLAY");
        fs::remove_all(m_folder);
    }
    std::string UserPath() const { return m_folder + "/kvuser.dat"; }
    std::string SysPath() const { return m_folder + "/kvserver.dat"; }
    void WriteBoth()
    {
        WriteBytes(UserPath(), UserImage("ADMIN", "secret"));
        WriteBytes(SysPath(), SysImage());
    }

    std::string m_folder;
    kvn_test::LogCapture m_log;
};

TEST_F(ConfigFolder, PlainAndScrambledUserFilesLoad)
{
    for (const bool scrambled : {false, true}) {
        SCOPED_TRACE(scrambled ? "scrambled" : "plain");
        const Bytes image = UserImage("OPER1", "pw");
        WriteBytes(UserPath(), scrambled ? image : Plain(image));
        // The log keeps growing over both passes, so the count before the load is the baseline:
        // the plain pass must add 0 lines and the scrambled pass 1.
        const size_t decrypting = m_log.Count("Decrypting User Config file. Length: ");
        auto users = LoadUserConfig(UserPath());
        ASSERT_NE(users, nullptr);
        // Loading alone registers the object; no manager is involved here.
        EXPECT_EQ(CUserCfg::GetRegistered(), users.get());
        ASSERT_EQ(users->TotalUsers(), 1);
        EXPECT_EQ(users->m_arrUsers[0].m_strUserId, "OPER1");
        EXPECT_EQ(m_log.Count("Decrypting User Config file. Length: "), decrypting + (scrambled ? 1 : 0));
        EXPECT_TRUE(m_log.Has("User Config file opened."));
    }
    EXPECT_TRUE(s_alerts.empty());
}

TEST_F(ConfigFolder, MissingUserFileStopsBeforeTheServerFile)
{
    // The server file is present and valid, so only the loading order can explain why it is not
    // loaded.
    WriteBytes(SysPath(), SysImage());
    CConfigMgr mgr(CComponentMgr::ThreadMode::Manual, m_folder);
    EXPECT_FALSE(mgr.InitConfigModel());
    EXPECT_EQ(mgr.GetUserConfig(), nullptr);
    EXPECT_EQ(mgr.GetSysConfig(), nullptr);
    EXPECT_TRUE(m_log.Has("Unable to load kvuser.dat. Reason code: 2"));
    EXPECT_EQ(s_alerts, std::vector<std::string>{"Unable to locate kvuser.dat in the config directory."});
    // Neither the log line nor a lock file may exist: the second load must not even have begun.
    EXPECT_FALSE(m_log.Has("Loading System Config file from"));
    EXPECT_FALSE(fs::exists(SysPath() + ".lock"));
}

TEST_F(ConfigFolder, OpenFailuresByReasonCode)
{
    struct Case {
        const char* name;
        std::string path;
        bool sys;
        const char* logged;
        const char* alert;
    };
    // A missing folder and a missing file both give ENOENT when opened, yet 3 and 2 are expected,
    // so the loader has to tell them apart. 21 is EISDIR on Linux; it has no wording of its own,
    // and its alert carries the bare number.
    const std::vector<Case> cases = {
        {"missing folder", m_folder + "/none/kvuser.dat", false, "Unable to load kvuser.dat. Reason code: 3",
         "Unable to locate the Config directory."},
        {"missing server file", SysPath(), true, "Unable to load kvserver.dat. Reason code: 2",
         "Unable to locate kvserver.dat in the config directory."},
        {"a folder in the file's place", m_folder + "/folder.dat", false, "Unable to load kvuser.dat. Reason code: 21",
         "Unable to load kvuser.dat - reason code: 21"},
    };
    // The cases hold only path strings, so the folder may be created after the table.
    fs::create_directory(m_folder + "/folder.dat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_alerts.clear();
        const bool loaded = c.sys ? LoadSysConfig(c.path) != nullptr : LoadUserConfig(c.path) != nullptr;
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(m_log.Has(c.logged)) << m_log.Text();
        EXPECT_EQ(s_alerts, std::vector<std::string>{c.alert});
    }
}

TEST_F(ConfigFolder, TruncatedServerFileGivesTheArchiveReason)
{
    WriteBytes(UserPath(), UserImage("ADMIN", "secret"));
    // The cut is made in the unscrambled image, so the file begins as a normal archive and then
    // runs out of data, which is the endOfFile reason expected below.
    const Bytes whole = Plain(SysImage());
    WriteBytes(SysPath(), Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    CConfigMgr mgr(CComponentMgr::ThreadMode::Manual, m_folder);
    EXPECT_FALSE(mgr.InitConfigModel());
    // The user configuration was loaded first and is kept even though the model as a whole failed.
    EXPECT_NE(mgr.GetUserConfig(), nullptr);
    EXPECT_EQ(mgr.GetSysConfig(), nullptr);
    EXPECT_TRUE(m_log.Has("Loading System Config file from: " + SysPath()));
    EXPECT_TRUE(m_log.Has("kvserver.dat read failure."));
    EXPECT_EQ(s_alerts, std::vector<std::string>{"Unable to read kvserver.dat - reason code: " +
                                                 std::to_string(CArchiveException::endOfFile)});
}

TEST_F(ConfigFolder, FileLockedByAnotherProcessIsAccessDenied)
{
    WriteBoth();
    // ready carries the child's lock result to the parent. Nothing is ever written to release:
    // closing its write end is the signal for the child to finish.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child first closes its own copy of the write end. While it held one, its read would not
    // see end of file when the parent closes the other.
    if (child == 0) {
        ::close(release[1]);
        // Held until the child's _exit, which runs no destructors, so the system frees the lock
        // when the process ends.
        kvn::ConfigFileLock lock;
        const char ok = lock.TryLock(UserPath()) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    char ok = 0;
    // Blocks until the child has tried the lock, so the load below cannot run too early.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    EXPECT_EQ(LoadUserConfig(UserPath()), nullptr);
    EXPECT_TRUE(m_log.Has("Unable to load kvuser.dat. Reason code: 5"));
    EXPECT_EQ(s_alerts, std::vector<std::string>{"Not authorized to open kvuser.dat in the config directory."});
    // A save meets the same lock and leaves the file as it was.
    CUserCfg users;
    // The result is 1 for this failure and 0 for success. The configuration passed in has no
    // users, so had it been written, the load at the end would find 0 users instead of 1.
    EXPECT_EQ(SaveUserConfig(users, UserPath()), 1);

    ::close(release[1]);
    // The child must be waited for before loading again, because its lock lasts as long as the
    // process.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    auto loaded = LoadUserConfig(UserPath());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->TotalUsers(), 1);
}

TEST_F(ConfigFolder, AlertIsLoggedAsServiceOrWithoutDisplay)
{
    // The first pass has a display but runs as a service; the second is no service but has no
    // display. Either condition alone must keep the alert from being shown.
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "service" : "no display");
        kvn::SetRunningAsService(service);
        if (!service)
            ::unsetenv("DISPLAY");
        EXPECT_FALSE(kvn::CanShowConfigAlert());
        // No file was written in this test, so each load fails with the missing-file alert.
        EXPECT_EQ(LoadUserConfig(UserPath()), nullptr);
        EXPECT_TRUE(s_alerts.empty());
        EXPECT_TRUE(m_log.Has("Unable to locate kvuser.dat in the config directory."));
    }
}

TEST_F(ConfigFolder, PasswordChangeIsSavedScrambledAndReadBack)
{
    WriteBoth();
    auto users = LoadUserConfig(UserPath());
    ASSERT_NE(users, nullptr);
    EXPECT_FALSE(UpdateUserPsw(*users, "NOBODY", "x"));
    // The stored id is ADMIN, so this also shows that the case of the user id does not matter.
    ASSERT_TRUE(UpdateUserPsw(*users, "admin", "n3w-pass"));
    ASSERT_EQ(SaveUserConfig(*users, UserPath()), 0);
    EXPECT_TRUE(m_log.Has("Opened kvuser.dat."));
    EXPECT_FALSE(m_log.Has("n3w-pass"));

    const std::string stored = kvn_test::ReadFile(UserPath());
    EXPECT_EQ(stored.find("n3w-pass"), std::string::npos);
    // The whole permission mask is compared, so any right for group or others fails the test: the
    // mode must be exactly 0600.
    EXPECT_EQ((fs::status(UserPath()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // The edited object is gone before the next load, so the new password can only come from the
    // file.
    users.reset();
    auto again = LoadUserConfig(UserPath());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->m_arrUsers[0].m_strPassword, "n3w-pass");
}

TEST_F(ConfigFolder, ReloadWaitsForTheUseCountAndKeepsTheActiveOneOnFailure)
{
    WriteBoth();
    CConfigMgr mgr(CComponentMgr::ThreadMode::Manual, m_folder);
    ASSERT_TRUE(mgr.InitConfigModel());
    CUserCfg* first = mgr.GetUserConfig();
    ASSERT_EQ(CUserCfg::GetRegistered(), first);
    // Building this image creates a temporary CUserCfg while first is registered. It must not
    // displace first, as logon.Get() confirms below.
    WriteBytes(UserPath(), UserImage("OPER2", "pw2"));

    {
        // The use lasts as long as this block. Leaving it lowers the count from 1 to 0, which is
        // what allows the reload further down.
        CUserCfgUse logon;
        EXPECT_EQ(logon.Get(), first);
        EXPECT_EQ(GetUserCfgUseCount(), 1u);
        EXPECT_FALSE(mgr.UpdateActiveUserConfig());
        EXPECT_EQ(mgr.GetUserConfig(), first);
        EXPECT_EQ(first->m_arrUsers[0].m_strUserId, "ADMIN");
    }
    EXPECT_EQ(GetUserCfgUseCount(), 0u);
    LowerUserCfgUseCount(); // never below 0
    EXPECT_EQ(GetUserCfgUseCount(), 0u);

    ASSERT_TRUE(mgr.UpdateActiveUserConfig());
    // The reload destroyed the object first pointed to, so first must not be used from here on.
    CUserCfg* second = mgr.GetUserConfig();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->m_arrUsers[0].m_strUserId, "OPER2");
    EXPECT_EQ(CUserCfg::GetRegistered(), second);

    // A damaged file leaves the loaded configuration active.
    WriteBytes(UserPath(), Bytes{'C', 'U', 's', 'e', 'r', 'C', 'f', 'g', 1, 2, 3});
    // Emptied so that the count of 1 below belongs to the failed reload alone.
    s_alerts.clear();
    EXPECT_FALSE(mgr.UpdateActiveUserConfig());
    EXPECT_EQ(mgr.GetUserConfig(), second);
    EXPECT_EQ(CUserCfg::GetRegistered(), second);
    EXPECT_EQ(s_alerts.size(), 1u);
}

TEST(ConfigMgrLevels, RequestedLevelToConfiguredIndex)
{
    // The indexes are written as numbers, so a change in the value of a LOG_LEVEL constant is
    // noticed here. 1020, 0 and 20 all take the default branch.
    const std::vector<std::pair<uint32_t, int>> cases = {
        {1010, 1}, {1020, 2}, {1030, 3}, {1040, 4}, {1050, 5}, {1100, 6}, {0, 2}, {20, 2}};
    for (const auto& [level, index] : cases)
        EXPECT_EQ(LogLevelIndexForRequest(level), index) << level;
}

// Stands in for the server manager (destination 2): records the answers.
class CServerMgrStandIn : public CKvnThread {
    KVN_DECLARE_MESSAGE_MAP()

public:
    // Each answer becomes one string of kind, component id and result, so a single comparison
    // checks content, number and order.
    void OnInitNotify(uintptr_t w, intptr_t l) { answers.push_back("INIT " + std::to_string(w) + " " + std::to_string(l)); }
    void OnShutNotify(uintptr_t w, intptr_t l) { answers.push_back("SHUT " + std::to_string(w) + " " + std::to_string(l)); }
    std::vector<std::string> answers;

protected:
    bool InitInstance() override { return true; }
};

const AcpMessageEntry s_standInMap[] = {
    KVN_ON_MESSAGE(ACP_SVRMGR_INITNOTIFY, CServerMgrStandIn, OnInitNotify),
    KVN_ON_MESSAGE(ACP_SVRMGR_SHUTNOTIFY, CServerMgrStandIn, OnShutNotify),
};
KVN_IMPLEMENT_MESSAGE_MAP(CServerMgrStandIn, CKvnThread, s_standInMap)

TEST_F(ConfigFolder, StartAnswersTheServerManagerAndStopEndsTheThread)
{
    // The pass with files must come first: the log is kept across passes, and the failure line has
    // to be absent in the first and present in the second.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "files present" : "kvuser.dat missing");
        // Removing a file that does not exist is no error, so this also works in the first pass.
        // In the second, kvserver.dat remains and only kvuser.dat is missing.
        fs::remove(UserPath());
        if (present)
            WriteBoth();
        // Declared outside the inner block so that it outlives the manager, whose answers are
        // posted to its queue.
        CServerMgrStandIn svrmgr;
        ASSERT_TRUE(svrmgr.createManual());
        ASSERT_TRUE(RegisterComponentThread(KVDEST_SVRMGR, svrmgr.GetThreadId()));
        {
            CConfigMgr mgr(CComponentMgr::ThreadMode::Manual, m_folder);
            ASSERT_EQ(CConfigMgr::GetConfigMgr(), &mgr);
            ASSERT_TRUE(mgr.Init());
            EXPECT_NE(GetComponentThread(KVDEST_CFGMGR), 0u);
            CKvnThread* thread = mgr.GetManualThread();
            ASSERT_TRUE(::PostAcpMessage(KVDEST_CFGMGR, ACP_CFGMGR_INITSYSTEM, 0, 0));
            thread->runUntilIdle();
            svrmgr.runUntilIdle();
            const std::string init = "INIT " + std::to_string(KVCID_CONFIG) + (present ? " 1" : " 0");
            EXPECT_EQ(svrmgr.answers, std::vector<std::string>{init});
            EXPECT_EQ(mgr.GetSysConfig() != nullptr, present);
            EXPECT_EQ(m_log.Has("KV12200 Configuration Manager initialization failed."), !present);

            ASSERT_TRUE(::PostAcpMessage(KVDEST_CFGMGR, ACP_CFGMGR_SHUTSYSTEM, 0, 0));
            // Handling the stop message posts the destroy message to this same thread, and the
            // thread has ended by the time the checks below run.
            thread->runUntilIdle();
            svrmgr.runUntilIdle();
            EXPECT_EQ(svrmgr.answers,
                      (std::vector<std::string>{init, "SHUT " + std::to_string(KVCID_CONFIG) + " 1"}));
            EXPECT_EQ(mgr.GetState(), MGR_STATE_DISABLED);
            EXPECT_EQ(GetComponentThread(KVDEST_CFGMGR), 0u);
            EXPECT_TRUE(m_log.Has("** Thread"));
            EXPECT_TRUE(m_log.Has("Ending ** CConfigMgrThread."));
        }
        // The inner block has ended, so the manager's destructor must have cleared its own pointer
        // and released both configurations.
        EXPECT_EQ(CConfigMgr::GetConfigMgr(), nullptr);
        EXPECT_EQ(CUserCfg::GetRegistered(), nullptr);
        EXPECT_EQ(CSysCfg::GetRegistered(), nullptr);
        UnregisterComponentThread(KVDEST_SVRMGR, svrmgr.GetThreadId());
    }
}

} // namespace
