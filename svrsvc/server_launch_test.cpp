// Starting the server program: the environment block, the checks on the
// program and its folder, and the start (working folder, environment, the
// child not left to the host).
#include "svrsvc/server_launch.h"

#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>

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
    const auto process = LaunchProgram(m_program, {"OUT=" + out, "MARK=from-the-block", "PATH=/usr/bin:/bin"}, error);
    ASSERT_TRUE(process) << error;
    EXPECT_GT(process->Pid(), 0);
    EXPECT_EQ(error, 0);
    // The handle sees the end of a process that is not the host's child.
    EXPECT_TRUE(process->WaitForEnd(30000)) << "the program's end was not seen";
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    EXPECT_EQ(text.rfind((m_base / "bin").string() + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("MARK=from-the-block"), std::string::npos) << text;
    int status = 0;
    EXPECT_EQ(::waitpid(process->Pid(), &status, WNOHANG), -1) << "the host was left a child to wait for";
    EXPECT_FALSE(process->Signal(SIGTERM)) << "an ended process took a signal";

    EXPECT_FALSE(LaunchProgram((m_base / "bin" / "missing").string(), {}, error));
    EXPECT_EQ(error, ENOENT);
}

// A program that ends at once, before anyone looked (a server whose
// libraries are missing), is still seen ending; one that runs on ends by a
// signal sent through its handle, and a cancelled wait returns at once.
TEST_F(ServerLaunchTest, TheHandleSeesAnEndAtOnceAndSignalsTheProgramItStarted)
{
    std::ofstream(m_program, std::ios::trunc) << "#!/bin/sh\nexit 3\n";
    int error = -1;
    auto process = LaunchProgram(m_program, {}, error);
    ASSERT_TRUE(process) << error;
    EXPECT_TRUE(process->WaitForEnd(30000));

    std::ofstream(m_program, std::ios::trunc) << "#!/bin/sh\nexec /bin/sleep 600\n";
    process = LaunchProgram(m_program, {}, error);
    ASSERT_TRUE(process) << error;
    EXPECT_FALSE(process->WaitForEnd(0));
    // A second handle, opened while the program surely runs, and cancelled.
    auto watcher = kvn::OpenProcessHandle(process->Pid(), error);
    ASSERT_TRUE(watcher) << error;
    std::thread canceller([&] { watcher->Cancel(); });
    EXPECT_FALSE(watcher->WaitForEnd(kvn::kWaitForever));
    canceller.join();
    EXPECT_TRUE(process->Signal(SIGKILL));
    EXPECT_TRUE(process->WaitForEnd(30000));
    EXPECT_FALSE(watcher->WaitForEnd(0)) << "a cancel lasts";
}

} // namespace
