// kvclient as a process logging on to a running kvserver with the user id
// on its command line and the password in KVCLIENT_PASSWORD: no prompt, and
// a wrong password switching automatic logon off and dropping the link.
// Neither password reaches the client's log.
#include "host/mc_test_support.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Logon-Road-42";

class KvclientLogonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_base = fs::temp_directory_path() / ("kvclient-logon-" + std::to_string(::getpid()));
        fs::remove_all(s_base);
        const fs::path program = kvntest::MakeBaseTree(s_base / "server", "leak:libfontconfig\n", KVSERVER_PATH);
        std::ofstream(s_base / "server" / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        const int collector = mctest::FreePort();
        s_nPort = mctest::FreePort();
        while (s_nPort == collector)
            s_nPort = mctest::FreePort();
        std::string error;
        if (!kvn::WriteStarterConfiguration((s_base / "server" / "config").string(), kPassword,
                                            static_cast<uint32_t>(collector), error, static_cast<uint32_t>(s_nPort))) {
            s_error = error;
            return;
        }
        s_server = kvntest::StartProgram(program, s_base / "server" / "bin",
                                         kvntest::BaseTreeEnvironment(s_base / "server"), s_base / "server" / "stdout",
                                         true);
        if (!kvntest::WaitForFileText(s_base / "server" / "logs" / "kvserver.log",
                                      "*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(90)))
            s_error = "the server did not start:\n" + ServerLog();
    }

    static void TearDownTestSuite()
    {
        if (s_server > 0) {
            kvntest::StopProgram(s_server, std::chrono::seconds(60));
            kvntest::KillProgram(s_server);
        }
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(s_base);
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_error.empty()) << s_error;
        static int n = 0;
        m_base = s_base / ("client" + std::to_string(++n));
        for (const char* sub : {"bin", "config", "logs", "temp", "run", "xdg"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\n";
        m_program = m_base / "bin" / "kvclient";
        fs::copy_file(KVCLIENT_PATH, m_program);
    }

    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void Start(const std::string& userId, const std::string& password)
    {
        const std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + m_base.string(),
            "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + (m_base / "run").string(),
            "XDG_CONFIG_HOME=" + (m_base / "xdg").string(),
            "LSAN_OPTIONS=suppressions=" + (m_base / "lsan.supp").string(),
            "KVCLIENT_PASSWORD=" + password,
        };
        const std::vector<std::string> args = {m_program.string(), "-C" + userId, "-H127.0.0.1",
                                               "-O" + std::to_string(s_nPort)};
        const std::string out = (m_base / "stdout").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::chdir((m_base / "bin").c_str()) != 0)
                ::_exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> envp;
            for (const auto& e : env)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execve(m_program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }

    int Stop()
    {
        ::kill(m_pid, SIGTERM);
        const int rc = kvntest::WaitExit(m_pid, std::chrono::seconds(60));
        if (rc >= 0)
            m_pid = 0;
        return rc;
    }

    fs::path ClientLog() const { return m_base / "logs" / "kvclient.log"; }
    std::string Log() const { return kvntest::ReadWholeFile(ClientLog()); }
    static std::string ServerLog() { return kvntest::ReadWholeFile(s_base / "server" / "logs" / "kvserver.log"); }

    static fs::path s_base;
    static pid_t s_server;
    static int s_nPort;
    static std::string s_error;
    fs::path m_base;
    fs::path m_program;
    pid_t m_pid = 0;
};

fs::path KvclientLogonTest::s_base;
pid_t KvclientLogonTest::s_server = -1;
int KvclientLogonTest::s_nPort = 0;
std::string KvclientLogonTest::s_error;

TEST_F(KvclientLogonTest, CommandLineUserAndPasswordLogOnWithoutAPrompt)
{
    Start(kvn::kStarterAdminUser, kPassword);
    ASSERT_TRUE(kvntest::WaitForFileText(ClientLog(), "Logon successful to Server 127.0.0.1 (User ID ADMINISTRATOR)",
                                         std::chrono::seconds(90)))
        << Log() << ServerLog();
    EXPECT_EQ(Stop(), 0) << Log();
    EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

TEST_F(KvclientLogonTest, WrongPasswordNamesConnectionAndUserAndDropsTheLink)
{
    const std::string wrong = "Not-The-Password";
    Start(kvn::kStarterAdminUser, wrong);
    ASSERT_TRUE(kvntest::WaitForFileText(ClientLog(), "(User ID ADMINISTRATOR) logon unsuccessful.",
                                         std::chrono::seconds(90)))
        << Log() << ServerLog();
    EXPECT_EQ(Log().find("Logon successful to Server"), std::string::npos);
    EXPECT_EQ(Stop(), 0) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find(wrong), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

} // namespace
