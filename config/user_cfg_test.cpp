/*
 * Checks the user configuration at three levels: the exact bytes it stores, the effect of each
 * list operation, and what it writes to the log. Expected images are assembled value by value with
 * ExpectedImage, independently of Serialize, so a change of layout fails even if storing and
 * loading still agree with each other. The list tests look at order as well as content, because
 * several operations move the changed entry to the end. The small builders below fill only the
 * fields a test cares about.
 */
#include "config/config_test_image.h"
#include "config/user_cfg.h"
#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kvn::test::Bytes;
using kvn::test::ExpectedImage;
using kvn::test::LoadObject;
using kvn::test::StoreObject;

namespace {

// The numbers 6, 11 and 31 each differ from the defaults 5, 10 and 30, so a value that was not
// carried over shows up instead of passing as a default.
CUserInfo EveryFlagUser()
{
    CUserInfo user;
    user.m_strUserId = "Operator1";
    user.m_strPassword = "pa55word";
    user.m_strLastName = "Last";
    user.m_strFirstName = "First";
    user.m_strGroup = "OPS";
    user.m_strPhone = "555-0100";
    user.m_strPagerId = "PG1";
    user.m_strEmail = "op1@example.org";
    user.m_strCallbackPhone = "555-0199";
    user.m_nReservedCount = 6;
    user.m_nIdleModemTimeout = 11;
    user.m_nIdleTcpipTimeout = 31;
    user.m_bLocalAccessOnly = true;
    user.m_bCallbackRequired = true;
    user.m_bTcpipRestricted = true;
    user.m_bEnabled = true;
    user.m_arrIpAddresses = {"10.1.2.3", "192.168.0.7"};
    return user;
}

CGroupInfo Group(const std::string& name, std::vector<std::string> members)
{
    CGroupInfo group;
    group.m_strName = name;
    group.m_lstMembers = std::move(members);
    return group;
}

CUserInfo User(const std::string& id, const std::string& group = {})
{
    CUserInfo user;
    user.m_strUserId = id;
    user.m_strGroup = group;
    return user;
}

// Puts each user as "id:group" in list order, so one comparison covers both position and group: a
// user a without a group gives "a:".
std::vector<std::string> UserIds(const CUserCfg& cfg)
{
    std::vector<std::string> ids;
    for (const CUserInfo& user : cfg.m_arrUsers)
        ids.push_back(user.m_strUserId + ":" + user.m_strGroup);
    return ids;
}

// A user configuration of the given version pair with no users or groups.
Bytes EmptyUserImage(uint32_t major, uint32_t minor)
{
    // The two 16-bit zeros are the element counts of the user list and the group list.
    ExpectedImage e;
    e.NewClass("CUserCfg", 1).U32(major).U32(minor).U16(0).U16(0);
    return e.b;
}

} // namespace

TEST(UserCfg, UserOfEveryFlagAndTwoAddressesRoundTrips)
{
    CUserCfg cfg;
    cfg.AddUser(EveryFlagUser());
    // A second, untouched user pins down the defaults and shows that the first record ends exactly
    // where the next begins.
    cfg.AddUser(CUserInfo());
    CGroupInfo group = Group("OPS", {"Operator1"});
    // Respond, use and modify are set while manage, log off and read-only stay false. In stored
    // order that alternates, so swapping two neighbouring flags changes the image.
    group.m_bRespondToMessages = true;
    group.m_bUseScripts = true;
    group.m_bModifyServerConfig = true;
    group.m_lstClasses = {"PROD"};
    cfg.AddGroup(group);

    ExpectedImage e;
    // After the class header come major 1, minor 2 and the user count, 2. Each user then starts
    // with its own version.
    e.NewClass("CUserCfg", 1).U32(1).U32(2).U16(2);
    e.U32(1).Str("Operator1").Str("pa55word").Str("Last").Str("First").Str("OPS").Str("555-0100").Str("PG1")
        .Str("op1@example.org").Str("555-0199").U32(6).U32(11).U32(31).Flag(true).Flag(true).Flag(true)
        .Flag(true).U16(2).Str("10.1.2.3").Str("192.168.0.7");
    // A fresh user: defaults 5, 10, 30 and the flags 0, 1, 0, 1.
    e.U32(1);
    // The nine texts from the user id to the callback phone, each stored even though empty.
    for (int i = 0; i < 9; ++i)
        e.Str("");
    e.U32(5).U32(10).U32(30).Flag(false).Flag(true).Flag(false).Flag(true).U16(0);
    // Stored authorities: respond, manage, use, log off, modify, read-only.
    e.U16(1).U32(1).Str("OPS").Str("").Flag(true).Flag(false).Flag(true).Flag(false).Flag(true).Flag(false)
        .U16(1).Str("Operator1").U16(1).Str("PROD");
    const Bytes image = StoreObject(cfg);
    EXPECT_EQ(image, e.b);

    auto back = LoadObject<CUserCfg>(image);
    ASSERT_EQ(back->TotalUsers(), 2);
    CUserInfo got;
    ASSERT_TRUE(back->GetUser(0, got));
    EXPECT_EQ(got.m_arrIpAddresses, EveryFlagUser().m_arrIpAddresses);
    EXPECT_TRUE(got.m_bLocalAccessOnly && got.m_bTcpipRestricted);
    CGroupInfo gotGroup;
    ASSERT_TRUE(back->GetGroup(0, gotGroup));
    EXPECT_TRUE(gotGroup.m_bModifyServerConfig);
    EXPECT_FALSE(gotGroup.m_bManageScripts);
    // Storing the loaded object again covers the fields not compared one by one above: a value
    // lost or misplaced in loading would alter these bytes.
    EXPECT_EQ(StoreObject(*back), image);
}

TEST(UserCfg, MinorVersionsUpToTwoLoadAndThreeIsRefused)
{
    for (uint32_t minor : {0u, 1u, 2u}) {
        SCOPED_TRACE(minor);
        auto cfg = LoadObject<CUserCfg>(EmptyUserImage(1, minor));
        EXPECT_EQ(cfg->m_nMajorVersion, 1u);
        // Whatever minor version was read, the loaded object reports the current one.
        EXPECT_EQ(cfg->m_nMinorVersion, 2u);
    }
    // Caught by hand because the cause and the name carried by the exception are checked too. FAIL
    // ends the test if nothing is thrown.
    try {
        LoadObject<CUserCfg>(EmptyUserImage(1, 3));
        FAIL() << "minor version 3 loaded";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::badSchema);
        // For a refused version this field carries the class name passed to the version check, not
        // a path.
        EXPECT_EQ(e.m_strFileName, "CUserCfg");
    }
}

TEST(UserCfg, SearchesUsersIgnoringCaseAndGroupsExactly)
{
    CUserCfg cfg;
    cfg.AddUser(User("Alice"));
    cfg.AddUser(User("bob"));
    cfg.AddGroup(Group("Ops", {}));
    EXPECT_EQ(cfg.FindUserById("ALICE"), 0);
    EXPECT_EQ(cfg.FindUserById("Bob"), 1);
    EXPECT_EQ(cfg.FindUserById("carol"), -1);
    EXPECT_EQ(cfg.FindGroupByName("Ops"), 0);
    EXPECT_EQ(cfg.FindGroupByName("OPS"), -1);
    EXPECT_TRUE(cfg.m_arrUsers[0].IsNameEqual("alice"));
    EXPECT_FALSE(cfg.m_arrGroups[0].IsNameEqual("ops"));
    // With two users the valid indexes are 0 and 1, so 2 is the first one outside.
    EXPECT_FALSE(cfg.RemoveUser(2));
    EXPECT_TRUE(cfg.RemoveUser(0));
    // Removing Alice moved bob from index 1 to 0.
    EXPECT_EQ(cfg.FindUserById("bob"), 0);
}

TEST(UserCfg, SetGroupNameMovesTheUserToTheEnd)
{
    CUserCfg cfg;
    cfg.AddUser(User("a"));
    cfg.AddUser(User("b"));
    cfg.AddUser(User("c"));
    // The id is given in the other case to show that the lookup ignores it, while the stored id
    // keeps its own spelling.
    EXPECT_TRUE(cfg.SetGroupName("A", "OPS"));
    EXPECT_EQ(UserIds(cfg), (std::vector<std::string>{"b:", "c:", "a:OPS"}));
    // The user is already last, so it is taken out and put back in the same place; only the group
    // changes.
    EXPECT_TRUE(cfg.SetGroupName("a", ""));
    EXPECT_EQ(cfg.m_arrUsers.back().m_strGroup, "");
    EXPECT_FALSE(cfg.SetGroupName("nobody", "OPS"));
}

TEST(UserCfg, ClearAllUsersInGroupKeepsTheMemberList)
{
    CUserCfg cfg;
    cfg.AddUser(User("a", "OPS"));
    cfg.AddUser(User("b", "OPS"));
    cfg.AddUser(User("c", "DEV"));
    cfg.AddGroup(Group("OPS", {"a", "b"}));
    EXPECT_TRUE(cfg.ClearAllUsersInGroup("OPS"));
    // Starting from a, b, c, clearing a gives b, c, a and clearing b then gives c, a, b. The user
    // of DEV ends up first without having been changed.
    EXPECT_EQ(UserIds(cfg), (std::vector<std::string>{"c:DEV", "a:", "b:"}));
    EXPECT_EQ(cfg.m_arrGroups[0].m_lstMembers, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(cfg.ClearAllUsersInGroup("NONE"));
    EXPECT_TRUE(cfg.ClearAllUsersInGroup(""));
    // Neither the unknown group nor the empty name moved a user, although both calls returned
    // true.
    EXPECT_EQ(UserIds(cfg), (std::vector<std::string>{"c:DEV", "a:", "b:"}));
}

TEST(UserCfg, RemoveUserFromGroupMovesTheGroupToTheEnd)
{
    CUserCfg cfg;
    cfg.AddUser(User("a", "OPS"));
    cfg.AddUser(User("b", "GONE"));
    cfg.AddUser(User("c", "OPS"));
    cfg.AddGroup(Group("OPS", {"a", "c"}));
    cfg.AddGroup(Group("DEV", {"x"}));

    // User a names OPS at index 0. That group loses a, is erased and appended, which leaves DEV at
    // 0 and OPS with only c at 1.
    EXPECT_TRUE(cfg.RemoveUserFromGroup(0));
    ASSERT_EQ(cfg.TotalGroups(), 2);
    EXPECT_EQ(cfg.m_arrGroups[0].m_strName, "DEV");
    EXPECT_EQ(cfg.m_arrGroups[1].m_lstMembers, (std::vector<std::string>{"c"}));
    EXPECT_EQ(cfg.m_arrUsers[0].m_strGroup, "OPS"); // the user's own field stays

    // A group that does not exist, a user not in the list, a bad index:
    // nothing changes.
    EXPECT_TRUE(cfg.RemoveUserFromGroup(1));
    // User a still names OPS but is no longer in its list, so the group is found and then left
    // where it is.
    EXPECT_TRUE(cfg.RemoveUserFromGroup(0));
    EXPECT_TRUE(cfg.RemoveUserFromGroup(7));
    EXPECT_EQ(cfg.m_arrGroups[1].m_lstMembers, (std::vector<std::string>{"c"}));
}

TEST(UserCfg, OnlyTheFirstIsRegistered)
{
    // Holds only if no CUserCfg from elsewhere in the process is still alive at this point.
    EXPECT_EQ(CUserCfg::GetRegistered(), nullptr);
    {
        CUserCfg first;
        CUserCfg second;
        EXPECT_EQ(CUserCfg::GetRegistered(), &first);
    }
    // Locals are destroyed in reverse order, second before first, so both are gone here and the
    // registration is empty.
    EXPECT_EQ(CUserCfg::GetRegistered(), nullptr);
    // Once the first holder is gone, a newly created object can register.
    CUserCfg third;
    EXPECT_EQ(CUserCfg::GetRegistered(), &third);
}

namespace {

// Gives the log test its own suite name on top of the LogDirTest fixture.
class UserCfgLog : public LogDirTest {};

} // namespace

// Every trace line of the user configuration at the most detailed level,
// and the password appears in none of them.
TEST_F(UserCfgLog, TraceLinesNeverShowAPassword)
{
    // An unusual text, so that finding it in the log could only mean the password was written
    // there.
    const std::string password = "Zq9-unlogged";
    // The threshold must let LOG_STATE lines through, or the "UserID:" line expected below would
    // be missing.
    InstallLog(LOGKIND_SERVER, "../logs/users.log", LogThresholdOfIndex(LOG_LEVEL_STATE));

    // A configuration without users, needed to reach the warning about an empty user list.
    CUserCfg empty;
    const Bytes emptyImage = StoreObject(empty);
    LoadObject<CUserCfg>(emptyImage);

    CUserCfg cfg;
    CUserInfo user = User("op1", "OPS");
    user.m_strPassword = password;
    cfg.AddUser(user);
    cfg.AddGroup(Group("OPS", {"op1"}));
    // One id that exists and one that does not, to take both ways out of FindUserById.
    cfg.FindUserById("OP1");
    cfg.FindUserById("ghost");
    // Sets the group the user already has. The user is still erased and appended, and being the
    // only one it stays at index 0 for the next call.
    cfg.SetGroupName("op1", "OPS");
    cfg.RemoveUserFromGroup(0);
    cfg.ClearAllUsersInGroup("OPS");
    // The password does go through the archive here and in the load that follows, which is where
    // Serialize has it in hand while tracing.
    ASSERT_TRUE(kvn::SaveUserConfigFile("../logs/kvuser.dat", cfg).ok());
    kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile("../logs/kvuser.dat");
    ASSERT_TRUE(loaded.root);
    CloseLogFiles();

    const std::string log = ReadAll("../logs/users.log");
    // These lines must be present first: without them, the missing password could simply mean that
    // nothing was logged.
    EXPECT_NE(log.find("Warning: There are no configured users."), std::string::npos);
    EXPECT_NE(log.find("Archive Is LOADING"), std::string::npos);
    // The id appears as the caller typed it, OP1, not as stored, op1.
    EXPECT_NE(log.find("UserID: OP1 Configured users: 1"), std::string::npos);
    EXPECT_NE(log.find("User ghost not found in user list."), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
}
