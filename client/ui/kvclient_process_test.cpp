// kvclient as a process in a temporary base tree, headless: kvclient.dat
// created when missing, a kvclient.dat that cannot be written ending the
// start, the banner, the orderly end on SIGTERM and SIGINT, and one client
// per user when the profile enforces it.
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class KvclientProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        m_base = fs::temp_directory_path() / ("kvclient-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::remove_all(m_base);
        for (const char* sub : {"bin", "config", "logs", "temp", "run", "xdg"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\n";
        m_program = m_base / "bin" / "kvclient";
        fs::copy_file(KVCLIENT_PATH, m_program);
    }

    void TearDown() override
    {
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    pid_t Start(bool offscreen = true)
    {
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
        if (offscreen)
            env.push_back("QT_QPA_PLATFORM=offscreen");
        const std::string out = (m_base / ("stdout" + std::to_string(m_children.size()))).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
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
            char* argv[] = {const_cast<char*>(m_program.c_str()), nullptr};
            ::execve(m_program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        m_children.push_back(pid);
        return pid;
    }

    // The exit code, or -1 when the process did not end in time.
    int WaitExit(pid_t pid, int seconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(m_children, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string Read(const std::string& name) const { return kvntest::ReadWholeFile(m_base / "logs" / name); }

    // Each start moves the log before to kvclient.bak, and a client started
    // beside a running one writes kvclient.<pid>.log: all of them together.
    std::string Log() const
    {
        std::string all = Read("kvclient.bak") + Read("kvclient.log");
        for (const auto& entry : fs::directory_iterator(m_base / "logs")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("kvclient.") && name != "kvclient.log" && name != "kvclient.bak")
                all += Read(name);
        }
        return all;
    }

    static size_t Count(const std::string& all, const std::string& text)
    {
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    size_t Count(const std::string& text) const { return Count(Log(), text); }

    bool WaitForLog(const std::string& text, size_t n = 1) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (Count(text) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path m_base;
    fs::path m_program;
    std::vector<pid_t> m_children;
};

constexpr const char* kStarted = "*****  KORVANE Client Initialization Successful  *****";
constexpr const char* kEnded = "*****  KORVANE Client Shutdown Successful  ***********";

TEST_F(KvclientProcessTest, StartsWithDefaultsAndEndsInOrderOnEitherSignal)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        fs::remove(m_base / "logs" / "kvclient.log");
        fs::remove(m_base / "logs" / "kvclient.bak");
        const pid_t pid = Start();
        ASSERT_TRUE(WaitForLog(kStarted, 1)) << Log();
        // The missing kvclient.dat was created empty.
        ASSERT_TRUE(fs::is_regular_file(m_base / "config" / "kvclient.dat"));
        const std::string log = Log();
        EXPECT_NE(log.find("KORVANE Client ProductVersion:"), std::string::npos);
        EXPECT_NE(log.find("KORVANE Client FileVersion:"), std::string::npos);
        EXPECT_NE(log.find("Starting ** CClientMgrThread."), std::string::npos);
        ::kill(pid, signal);
        EXPECT_EQ(WaitExit(pid), 0) << Log();
        EXPECT_EQ(Count(kEnded), 1u) << Log();
    }
    // The window's rectangle was saved at the close.
    EXPECT_TRUE(fs::exists(m_base / "xdg" / "kvn" / "keys"));
}

// Without a display, and no Qt platform asked for, the client says so in one
// line and ends before it writes anything: no log, no configuration file.
TEST_F(KvclientProcessTest, WithoutADisplayItSaysSoAndEnds)
{
    const pid_t pid = Start(false);
    EXPECT_EQ(WaitExit(pid), 2);
    const std::string out = kvntest::ReadWholeFile(m_base / "stdout0");
    EXPECT_EQ(out, "kvclient: needs a display, and DISPLAY and WAYLAND_DISPLAY are empty "
                   "(log on to a desktop, or use ssh -X)\n");
    EXPECT_FALSE(fs::exists(m_base / "logs" / "kvclient.log"));
    EXPECT_FALSE(fs::exists(m_base / "config" / "kvclient.dat"));
}

TEST_F(KvclientProcessTest, AConfigurationFileThatCannotBeWrittenEndsTheStart)
{
    fs::create_directories(m_base / "config" / "kvclient.dat");
    const pid_t pid = Start();
    EXPECT_NE(WaitExit(pid), 0);
    EXPECT_NE(Log().find("Unable to open configuration file"), std::string::npos) << Log();
    EXPECT_EQ(Count(kStarted), 0u);
}

// Two clients on one base folder: the second writes a log of its own
// (kvclient.<pid>.log, named in its first line) and leaves the first one's
// log alone, which it neither copies away nor empties: no NUL byte, and every
// line of each client in its own log.
TEST_F(KvclientProcessTest, TwoClientsOnOneBaseFolderKeepTheirLogsApart)
{
    const auto waitFor = [this](const std::string& name, const std::string& text) {
        return kvntest::WaitForFileText(m_base / "logs" / name, text, std::chrono::seconds(60));
    };
    const pid_t first = Start();
    ASSERT_TRUE(waitFor("kvclient.log", kStarted)) << Log();
    const pid_t second = Start();
    const std::string own = "kvclient." + std::to_string(second) + ".log";
    ASSERT_TRUE(waitFor(own, kStarted)) << Log();
    ::kill(first, SIGTERM);
    EXPECT_EQ(WaitExit(first), 0);
    ::kill(second, SIGTERM);
    EXPECT_EQ(WaitExit(second), 0);

    const std::string firstLog = Read("kvclient.log");
    const std::string secondLog = Read(own);
    const size_t firstLine = secondLog.find("\r\n");
    ASSERT_NE(firstLine, std::string::npos);
    EXPECT_NE(secondLog.substr(0, firstLine).find("This program's log is ../logs/" + own +
                                                  ": the log ../logs/kvclient.log is in use by another running program."),
              std::string::npos)
        << secondLog.substr(0, firstLine);
    for (const std::string* log : {&firstLog, &secondLog}) {
        EXPECT_EQ(log->find('\0'), std::string::npos);
        for (const char* line : {"Starting ** CKvnClientApp.", kStarted, kEnded})
            EXPECT_EQ(Count(*log, line), 1u) << line << "\n" << *log;
    }
    EXPECT_FALSE(fs::exists(m_base / "logs" / "kvclient.bak"));
}

TEST_F(KvclientProcessTest, OneClientPerUserOnlyWhenTheProfileSaysSo)
{
    const pid_t first = Start();
    ASSERT_TRUE(WaitForLog(kStarted, 1)) << Log();

    // Off: a second client runs beside the first.
    const pid_t beside = Start();
    ASSERT_TRUE(WaitForLog(kStarted, 2)) << Log();
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
    ::kill(beside, SIGTERM);
    EXPECT_EQ(WaitExit(beside), 0);

    // On: the second start raises the first one's window and ends at once,
    // writing no log.
    std::ofstream(m_base / "config" / "kvcliprf.txt") << "ENFORCE_SINGLE_CLIENT Y\n";
    const size_t starts = Count("Starting ** CKvnClientApp.");
    const pid_t second = Start();
    EXPECT_EQ(WaitExit(second), 0);
    EXPECT_TRUE(WaitForLog("Activation requested by another client start.")) << Log();
    EXPECT_EQ(Count("Starting ** CKvnClientApp."), starts);

    ::kill(first, SIGTERM);
    EXPECT_EQ(WaitExit(first), 0) << Log();
}

} // namespace
