// The script's change of a password in the server's own user file: the
// stored password and the written file move together; a write that fails
// (its folder is gone, which fails for root too) leaves the old password
// active.
#include "basui/test_support.h"
#include "config/user_cfg.h"
#include "server/config_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

std::string Stored(const CUserCfg& users, const std::string& id)
{
    const int index = users.FindUserById(id);
    return index < 0 ? "<none>" : users.m_arrUsers[static_cast<size_t>(index)].m_strPassword;
}

TEST(RexxUserFileTest, ThePasswordAndTheFileMoveTogether)
{
    CUserCfg users;
    CUserInfo carl;
    carl.m_strUserId = "CARL";
    carl.m_strPassword = "old-pw";
    users.m_arrUsers.push_back(carl);
    const std::string dir = kvn_test::MakeTempFolder();
    const std::string path = dir + "/kvuser.dat";
    const std::string oldPw = "old-pw";
    const std::string wrongPw = "OLD-PW";

    EXPECT_EQ(UpdateAndSaveUserPsw(users, "carl", &wrongPw, "new-pw", path), USER_PSW_WRONG_OLD);
    EXPECT_EQ(Stored(users, "CARL"), "old-pw");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(UpdateAndSaveUserPsw(users, "nobody", nullptr, "new-pw", path), USER_PSW_NO_USER);

    // The folder is gone: nothing written, the old password stays.
    EXPECT_EQ(UpdateAndSaveUserPsw(users, "carl", &oldPw, "new-pw", dir + "/gone/kvuser.dat"), USER_PSW_NOT_SAVED);
    EXPECT_EQ(Stored(users, "CARL"), "old-pw");

    EXPECT_EQ(UpdateAndSaveUserPsw(users, "carl", &oldPw, "new-pw", path), USER_PSW_SAVED);
    EXPECT_EQ(Stored(users, "CARL"), "new-pw");
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove_all(dir);
}

} // namespace
