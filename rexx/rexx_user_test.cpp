// The change of a password in the server's own user file, as the scripts
// and a client's logon make it: the user's record changes in the file as it
// stands on disk (what else the file holds now stays), and the stored
// password follows only once the file is written. A user gone from the file,
// a file that cannot be read or written changes nothing.
#include "basui/test_support.h"
#include "config/server_config_files.h"
#include "config/user_cfg.h"
#include "server/config_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

std::string Stored(const CUserCfg& users, const std::string& id)
{
    const int index = users.FindUserById(id);
    return index < 0 ? "<none>" : users.m_arrUsers[static_cast<size_t>(index)].m_strPassword;
}

CUserInfo UserOf(const std::string& id, const std::string& password)
{
    CUserInfo user;
    user.m_strUserId = id;
    user.m_strPassword = password;
    return user;
}

// What the file at path holds: "<id>=<password>;" for each user, or the
// load's failure.
std::string OnDisk(const std::string& path)
{
    const kvn::ConfigLoadResult loaded = kvn::LoadUserConfigFile(path);
    const auto* users = dynamic_cast<const CUserCfg*>(loaded.root.get());
    if (!users)
        return "<unreadable>";
    std::string text;
    for (const CUserInfo& user : users->m_arrUsers)
        text += user.m_strUserId + "=" + user.m_strPassword + ";";
    return text;
}

class UserPasswordFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_users.m_arrUsers.push_back(UserOf("CARL", "old-pw"));
        m_path = m_dir + "/kvuser.dat";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void WriteDisk(std::initializer_list<CUserInfo> users)
    {
        CUserCfg file;
        for (const CUserInfo& user : users)
            file.m_arrUsers.push_back(user);
        ASSERT_TRUE(kvn::SaveUserConfigFile(m_path, file).ok());
    }

    std::string Bytes() { return std::filesystem::exists(m_path) ? kvn_test::ReadFile(m_path) : "<missing>"; }

    CUserCfg m_users; // the server's copy in memory
    std::string m_dir = kvn_test::MakeTempFolder();
    std::string m_path;
};

TEST_F(UserPasswordFileTest, TheRecordChangesInTheFileAsItIsOnDisk)
{
    // A user the administrator's returned file added, and a password it set
    // for CARL: the change keeps the first and replaces the second.
    WriteDisk({UserOf("CARL", "set-by-file"), UserOf("EDITKEPT", "ek-pw")});
    EXPECT_EQ(UpdateAndSaveUserPsw(m_users, "carl", nullptr, "new-pw", m_path), USER_PSW_SAVED);
    EXPECT_EQ(OnDisk(m_path), "CARL=new-pw;EDITKEPT=ek-pw;");
    EXPECT_EQ(Stored(m_users, "CARL"), "new-pw");
    EXPECT_EQ(Stored(m_users, "EDITKEPT"), "<none>"); // taken in at the reload only
    EXPECT_EQ(std::filesystem::status(m_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(UserPasswordFileTest, NothingChangesWhenTheChangeCannotGoThroughTheFile)
{
    struct Case {
        const char* name;
        std::function<void()> disk;
        const char* path; // under the folder; "kvuser.dat" unless given
        int result;
    };
    const Case cases[] = {
        {"user gone from the file", [&] { WriteDisk({UserOf("EDITKEPT", "ek-pw")}); }, nullptr,
         USER_PSW_NOT_IN_FILE},
        {"damaged file", [&] { std::ofstream(m_path) << "not a user file"; }, nullptr, USER_PSW_FILE_UNREADABLE},
        {"file cut in half",
         [&] {
             WriteDisk({UserOf("CARL", "old-pw"), UserOf("EDITKEPT", "ek-pw")});
             const std::string whole = kvn_test::ReadFile(m_path);
             kvn_test::WriteFile(m_path, whole.substr(0, whole.size() / 2));
         },
         nullptr, USER_PSW_FILE_UNREADABLE},
        {"no file", [&] { std::filesystem::remove(m_path); }, nullptr, USER_PSW_FILE_UNREADABLE},
        // Its folder is gone, which fails for root too.
        {"no folder", [] {}, "gone/kvuser.dat", USER_PSW_NOT_SAVED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.disk();
        const std::string path = c.path ? m_dir + "/" + c.path : m_path;
        const std::string before = Bytes();
        EXPECT_EQ(UpdateAndSaveUserPsw(m_users, "CARL", nullptr, "new-pw", path), c.result);
        EXPECT_EQ(Bytes(), before);
        EXPECT_EQ(Stored(m_users, "CARL"), "old-pw");
    }
    // Nothing is left beside the file but its lock.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "kvuser.dat" || name == "kvuser.dat.lock") << name;
    }
}

TEST_F(UserPasswordFileTest, AWrongOldPasswordOrAnUnknownUserTouchesNoFile)
{
    WriteDisk({UserOf("CARL", "old-pw")});
    const std::string before = Bytes();
    const std::string wrongPw = "OLD-PW";
    EXPECT_EQ(UpdateAndSaveUserPsw(m_users, "carl", &wrongPw, "new-pw", m_path), USER_PSW_WRONG_OLD);
    // Known only on disk: the server's copy decides who may change.
    EXPECT_EQ(UpdateAndSaveUserPsw(m_users, "nobody", nullptr, "new-pw", m_path), USER_PSW_NO_USER);
    EXPECT_EQ(Bytes(), before);
    EXPECT_EQ(Stored(m_users, "CARL"), "old-pw");
    const std::string oldPw = "old-pw";
    EXPECT_EQ(UpdateAndSaveUserPsw(m_users, "carl", &oldPw, "new-pw", m_path), USER_PSW_SAVED);
    EXPECT_EQ(Stored(m_users, "CARL"), "new-pw");
    EXPECT_EQ(OnDisk(m_path), "CARL=new-pw;");
}

} // namespace
