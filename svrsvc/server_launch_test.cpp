// Starting the server program: the environment block, the checks on the
// program and its folder, and the start (working folder, environment, the
// child not left to the host).
#include "svrsvc/server_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn::svc;

namespace {

class ServerLaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kvlaunchXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_base = pattern;
        fs::create_directories(m_base / "bin");
        ::chmod(m_base.c_str(), 0755);
        ::chmod((m_base / "bin").c_str(), 0755);
        m_program = (m_base / "bin" / "kvserver").string();
        std::ofstream(m_program) << "#!/bin/sh\npwd > \"$OUT.tmp\"\nenv >> \"$OUT.tmp\"\nmv \"$OUT.tmp\" \"$OUT\"\n";
        ::chmod(m_program.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(m_base); }

    fs::path m_base;
    std::string m_program;
};

TEST(ConstructEnvironmentTest, CopiesEveryStringInOrderWhateverItsSize)
{
    std::string big = "BIG=" + std::string(10000, 'b');
    char a[] = "A=1";
    char b[] = "B=x=y";
    char empty[] = "";
    char after[] = "AFTER=1";
    char* env[] = {a, big.data(), b, empty, after, nullptr};
    EXPECT_EQ(ConstructEnvironment(env), (std::vector<std::string>{"A=1", big, "B=x=y"}));
    char* none[] = {nullptr};
    EXPECT_TRUE(ConstructEnvironment(none).empty());
}

TEST_F(ServerLaunchTest, ProgramAndFolderMustBeTheAccountsAndNotWritableByOthers)
{
    const uid_t me = ::geteuid();
    EXPECT_EQ(LaunchRefusal(m_program, me), "");
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"group may write the program", m_program, 0775},
        {"others may write the program", m_program, 0757},
        {"group may write the folder", (m_base / "bin").string(), 0775},
        {"others may write the folder", (m_base / "bin").string(), 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        EXPECT_NE(LaunchRefusal(m_program, me).find("may be written by group or others"), std::string::npos);
        ASSERT_EQ(::chmod(c.path.c_str(), 0755), 0);
    }
    EXPECT_NE(LaunchRefusal((m_base / "bin" / "missing").string(), me), "");
    if (me == 0) {
        // Another account's program, started by a root service.
        ASSERT_EQ(::chown(m_program.c_str(), 65534, 65534), 0);
        EXPECT_NE(LaunchRefusal(m_program, 0).find("owned by another account"), std::string::npos);
        EXPECT_EQ(LaunchRefusal(m_program, 65534), "");
    }
}

TEST_F(ServerLaunchTest, StartsInItsFolderWithTheBlockAndIsNoChildOfTheHost)
{
    const std::string out = (m_base / "out").string();
    int error = -1;
    const pid_t pid = LaunchProgram(m_program, {"OUT=" + out, "MARK=from-the-block", "PATH=/usr/bin:/bin"}, error);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(error, 0);
    std::string text;
    for (int i = 0; i < 500 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    EXPECT_EQ(text.rfind((m_base / "bin").string() + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("MARK=from-the-block"), std::string::npos) << text;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "the host was left a child to wait for";

    EXPECT_EQ(LaunchProgram((m_base / "bin" / "missing").string(), {}, error), -1);
    EXPECT_EQ(error, ENOENT);
}

} // namespace
