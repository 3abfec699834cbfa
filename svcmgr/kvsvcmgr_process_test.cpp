// kvsvcmgr on a temporary installation and the real service-control layer,
// with the real kvsvrsvc installed as KVN_Primary and the real kvserver it
// launches: the batch switches checked with kvscm, another account's start,
// and a second interactive start.
#include "platform/key_store.h"
#include "svrsvc/install_keys.h"
#include "svrsvc/kvn_service.h"
#include "tools/mkconfig/starter_config.h"

#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn;

namespace {

// Gives each test its own installation in a temporary folder, with its own keys, service and run
// folder. SetUp leaves the service installed but not started; programs go through Spawn, which
// records them for TearDown.
class KvsvcmgrProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        // The process id and a counter keep the folders of parallel runs and successive tests
        // apart; remove_all clears what an earlier process with the same id may have left.
        m_base = fs::temp_directory_path() / ("kvsvcmgr-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::remove_all(m_base);
        for (const char* sub : {"bin", "config", "logs", "pipes", "run", "xdg"})
            fs::create_directories(m_base / sub);
        // A second user id must be able to enter these folders and run the programs in them, so
        // the mode becomes 755. The runtime folder below is narrowed to 700.
        for (const fs::path& folder : {m_base, m_base / "bin"})
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                        | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        for (const char* program : {KVSVRSVC_PATH, KVSERVER_PATH, KVSCM_PATH, KVSVCMGR_PATH})
            fs::copy_file(program, m_base / "bin" / fs::path(program).filename());
        for (const char* plugin : {"libkvvt.so", "libkvglass.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / plugin, m_base / "bin" / plugin);
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\n";
        std::string error;
        // A fatal failure in SetUp skips the test body but not TearDown, so m_base is set before
        // the first assertion.
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef", mctest::FreePort(), error))
            << error;
        m_keys = std::make_unique<KeyStore>((m_base / "keys").string(), (m_base / "userkeys").string());
        ASSERT_TRUE(svc::WriteInstallationKeys(*m_keys, m_base.string()));
        std::string out;
        ASSERT_EQ(Run("kvsvrsvc", {"-i"}, out), 0) << out;
        // The service's own environment: its runtime and settings in the
        // installation, nothing of this test's.
        ASSERT_TRUE(m_keys->SetString(KeyRoot::Machine, svc::kServiceKey, "Environment",
                                      "XDG_RUNTIME_DIR=" + (m_base / "run").string() + "\nXDG_CONFIG_HOME="
                                          + (m_base / "xdg").string() + "\n" + kvntest::CheckerEnvironmentLines(m_base)
                                          + "KVN_EVENTLOG_SYSLOG=0\n"));
    }

    void TearDown() override
    {
        std::string out;
        // Anything other than STOPPED leads to a stop attempt, including an error text from Query.
        // Its result is ignored, and the kills below deal with remaining children and servers.
        if (Query() != "STOPPED")
            Run("kvscm", {"stop", svc::kServiceName}, out);
        for (pid_t& pid : m_spawned) {
            // waitpid returns 0 only for a child that is still running. Children already reaped by
            // WaitForExit give -1, so an id that the system has reused is not killed.
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // The service starts kvserver, so it is no child of this test and is found through /proc
        // by its full path, which leaves other installations' servers alone. This comes before the
        // tree is removed, because the link of a deleted program ends in " (deleted)" and would
        // not match.
        const std::string server = (m_base / "bin" / "kvserver").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // Entries that are not processes, or cannot be read, give an empty path and no
            // exception, so stoi sees only numeric names.
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == server)
                ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // Starts a program of the installation's bin folder from that folder
    // with a bare environment (and as another user id when uid is not -1),
    // its output in a file; its process id.
    pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& outPath,
                uid_t uid = static_cast<uid_t>(-1))
    {
        const std::string path = (m_base / "bin" / program).string();
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                        "XDG_RUNTIME_DIR=" + (m_base / "run").string(),
                                        "XDG_CONFIG_HOME=" + (m_base / "xdg").string(), "KVN_EVENTLOG_SYSLOG=0"};
        for (std::string& entry : kvntest::CheckerEnvironment(m_base))
            env.push_back(std::move(entry));
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The output file is opened before a second user id is taken,
            // which may not write into the test's folder.
            const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // Codes 124 to 127 tell which step failed in the child: output, user id, folder or
            // execve.
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
                ::_exit(124);
            // The group goes first, because after setuid the process no longer has the right to
            // change it.
            if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(125);
            if (::chdir((m_base / "bin").c_str()) != 0)
                ::_exit(126);
            std::vector<std::string> all = {path};
            all.insert(all.end(), args.begin(), args.end());
            // argv and envp hold pointers into the strings of all and env, so those must not
            // change before execve; both lists end with a null pointer.
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        m_spawned.push_back(pid);
        return pid;
    }

    // Waits up to this long for a child to end: its exit code, or -1.
    static int WaitForExit(pid_t pid, int seconds)
    {
        // Twenty polls of 50 ms make a second, so 120 seconds are 2400 polls. A child ended by a
        // signal gives 128 plus its number, for example 137 for SIGKILL. After a timeout the child
        // keeps running until TearDown kills it.
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    int Run(const std::string& program, const std::vector<std::string>& args, std::string& out,
            uid_t uid = static_cast<uid_t>(-1), int seconds = 120)
    {
        // The output file is named after the program and truncated at each start, so overlapping
        // runs of one program need different files; the interactive test therefore gives its first
        // instance another one.
        const fs::path outPath = m_base / (program + ".out");
        const int code = WaitForExit(Spawn(program, args, outPath, uid), seconds);
        out = Read(outPath);
        return code;
    }

    // The service's state as kvscm reads it ("RUNNING", "STOPPED", ...).
    std::string Query()
    {
        std::string out;
        Run("kvscm", {"query", svc::kServiceName}, out);
        // The state follows the service name and a space, so "NAME RUNNING" with a line end
        // becomes "RUNNING". Output without that prefix is returned whole, so a failed comparison
        // shows the error text.
        const std::string prefix = std::string(svc::kServiceName) + " ";
        if (out.compare(0, prefix.size(), prefix) != 0)
            return out;
        std::string state = out.substr(prefix.size());
        while (!state.empty() && (state.back() == '\n' || state.back() == '\r'))
            state.pop_back();
        return state;
    }

    bool WaitForState(const std::string& state, int seconds)
    {
        for (int i = 0; i < seconds * 4; ++i) {
            if (Query() == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    static std::string Read(const fs::path& path)
    {
        // A file that does not exist yet reads as empty, which lets WaitForText poll a log before
        // its program has created it.
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static bool WaitForText(const fs::path& path, const std::string& text, int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            if (Read(path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    fs::path Log() const { return m_base / "logs" / "kvsvcmgr.log"; }

    fs::path m_base;
    std::unique_ptr<KeyStore> m_keys;
    std::vector<pid_t> m_spawned;
};

TEST_F(KvsvcmgrProcessTest, BatchSwitchesStartAndStopTheServiceWithoutAWindow)
{
    std::string out;
    ASSERT_EQ(Query(), "STOPPED");
    // Checked while stopped and again while running, so -B is shown to leave either state alone.
    ASSERT_EQ(Run("kvsvcmgr", {"-B"}, out), 0) << out;
    EXPECT_EQ(Query(), "STOPPED");

    ASSERT_EQ(Run("kvsvcmgr", {"-S"}, out), 0) << out;
    EXPECT_TRUE(WaitForState("RUNNING", 60)) << Read(Log());
    EXPECT_NE(Read(Log()).find("Successfully started the KORVANE Service"), std::string::npos) << Read(Log());
    // The service's server is up and connected to its host.
    const fs::path hostLog = m_base / "logs" / "kvsvc.log";
    ASSERT_TRUE(WaitForText(hostLog, "Accepted connection from KORVANE server", 120)) << Read(hostLog);

    ASSERT_EQ(Run("kvsvcmgr", {"-B"}, out), 0) << out;
    EXPECT_EQ(Query(), "RUNNING");

    ASSERT_EQ(Run("kvsvcmgr", {"-P"}, out), 0) << out;
    EXPECT_TRUE(WaitForState("STOPPED", 60));
    // The server's own log shows an orderly shutdown, which the STOPPED state alone would not
    // prove.
    EXPECT_TRUE(WaitForText(m_base / "logs" / "kvserver.log", "Normal server shutdown requested by KORVANE service", 60));
}

TEST_F(KvsvcmgrProcessTest, StartThenStopOnOneCommandLineStops)
{
    std::string out;
    // The service runs first, so that a stop can be told from a combined command that did nothing.
    ASSERT_EQ(Run("kvsvcmgr", {"-S"}, out), 0) << out << Read(Log());
    ASSERT_TRUE(WaitForState("RUNNING", 60));
    ASSERT_EQ(Run("kvsvcmgr", {"-S", "-P"}, out), 0) << out;
    EXPECT_TRUE(WaitForState("STOPPED", 60)) << Read(Log());
}

TEST_F(KvsvcmgrProcessTest, AnotherAccountsStartEndsWithoutWaitingAndTheServiceStaysStopped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run kvsvcmgr under a second user id";
    std::string out;
    // Ends at once: no start, so no poll (a poll would take at least 20 s).
    const auto begin = std::chrono::steady_clock::now();
    // 65534 is the usual id of the unprivileged nobody account; Spawn can switch to it only as
    // root, hence the skip above.
    EXPECT_EQ(Run("kvsvcmgr", {"-S"}, out, 65534, 60), 1) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20)) << "it polled";
    EXPECT_NE(out.find("kvsvcmgr: Current user does not have sufficient authority to start the KORVANE Service.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Query(), "STOPPED");
}

// A batch switch that leaves the service otherwise than asked says why on
// standard error (the log keeps the line) and ends with 1; a service that
// is already as asked is no failure.
TEST_F(KvsvcmgrProcessTest, FailedBatchSwitchesSayWhyAndEndWithOne)
{
    std::string out;
    EXPECT_EQ(Run("kvsvcmgr", {"-P"}, out), 0) << out;
    EXPECT_EQ(out.find("kvsvcmgr:"), std::string::npos) << out;
    EXPECT_NE(Read(Log()).find("The KORVANE Service is already stopped."), std::string::npos) << Read(Log());

    // Removing the service makes opening it fail for either switch, unlike the stop above, which
    // found it already stopped.
    ASSERT_EQ(Run("kvsvrsvc", {"-u"}, out), 0) << out;
    for (const char* batch : {"-S", "-P"}) {
        SCOPED_TRACE(batch);
        EXPECT_EQ(Run("kvsvcmgr", {batch}, out), 1) << out;
        const std::string line = "Unable to open the KORVANE Service, rc: ";
        EXPECT_NE(out.find("kvsvcmgr: " + line), std::string::npos) << out;
        EXPECT_NE(Read(Log()).find(line), std::string::npos) << Read(Log());
    }
    EXPECT_EQ(Query().find("RUNNING"), std::string::npos);
}

TEST_F(KvsvcmgrProcessTest, ASecondInteractiveStartActivatesTheFirstAndEnds)
{
    const pid_t first = Spawn("kvsvcmgr", {}, m_base / "first.out");
    // The line of 84 stars belongs to the banner, which is logged after the instance is acquired
    // and the listener set up, so from here the second start meets a first one that can answer.
    ASSERT_TRUE(WaitForText(Log(), std::string(84, '*'), 60)) << Read(m_base / "first.out");
    std::string out;
    EXPECT_EQ(Run("kvsvcmgr", {}, out, static_cast<uid_t>(-1), 60), 0) << out;
    EXPECT_TRUE(WaitForText(Log(), "Activation requested by another start", 30)) << Read(Log());
    // 0 means that the child has not ended; TearDown kills it.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first one ended";
}

} // namespace
