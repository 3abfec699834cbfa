// The service road as an operator walks it on a fresh installation:
// kvsvrsvc -i installs the service into the installation's key store, kvscm
// starts it, the host launches kvserver in service mode and an ACP client
// logs on to it; kill -9 of the server while the service runs brings it back
// (the client's link ends, a new one logs on to the new server), and
// kvsvcmgr -P stops the service with the server's ordered shut-down. The
// host and the server run detached from this test: the road waits for, and
// at worst ends, every process of the installation's kvsvrsvc and kvserver.
#include "acceptance/kvserver_rig.h"

#include "acp/acp_ids.h"
#include "platform/key_store.h"
#include "platform/testing/server_process.h"
#include "svrsvc/kvn_service.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace acceptance {
namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The processes whose executable is this file.
std::vector<pid_t> Running(const fs::path& program)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        if (fs::read_symlink(entry.path() / "exe", linkError) == program)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// An operator's shell on the installation: every program runs from its bin
// folder with the installation's runtime and settings folders, so the key
// store is the installation's own.
class Installation {
public:
    explicit Installation(const fs::path& base)
        : m_base(fs::canonical(base))
    {
    }

    // Ends whatever of the installation still runs (a failed road).
    ~Installation() { EndAll(); }

    fs::path Program(const std::string& name) const { return m_base / "bin" / name; }

    // Runs a program of bin with the arguments; its exit code (-1 when it
    // did not end within the limit, it is killed then), its output in out.
    int Run(const std::string& name, const std::vector<std::string>& args, std::string& out,
            std::chrono::seconds limit = std::chrono::seconds(120)) const
    {
        const std::string program = Program(name).string();
        const std::string outPath = (m_base / (name + ".out")).string();
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("KVN_EVENTLOG_SYSLOG=0");
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string bin = (m_base / "bin").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(bin.c_str()) != 0)
                ::_exit(126);
            const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0)
            return -1;
        int status = 0;
        const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        out = ReadText(outPath);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<pid_t> Servers() const { return Running(Program("kvserver")); }
    std::vector<pid_t> Hosts() const { return Running(Program("kvsvrsvc")); }

    // Waits (bounded) until neither the host nor a server runs; true when
    // none was left, else those left are killed.
    bool WaitAllEnded(std::chrono::seconds limit) const
    {
        if (Eventually([&] { return Servers().empty() && Hosts().empty(); }, limit))
            return true;
        EndAll();
        return false;
    }

    void EndAll() const
    {
        for (const pid_t pid : Hosts())
            ::kill(pid, SIGKILL);
        for (const pid_t pid : Servers())
            ::kill(pid, SIGKILL);
        Eventually([&] { return Servers().empty() && Hosts().empty(); }, std::chrono::seconds(10));
    }

    bool WaitForText(const std::string& log, const std::string& text, std::chrono::seconds limit,
                     const std::string& after = {}) const
    {
        return Eventually(
            [&] {
                const std::string s = ReadText(m_base / "logs" / log);
                const size_t from = after.empty() ? 0 : s.find(after);
                return from != std::string::npos && s.find(text, from) != std::string::npos;
            },
            limit);
    }

    size_t Count(const std::string& log, const std::string& text) const
    {
        const std::string s = ReadText(m_base / "logs" / log);
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
            ++n;
        return n;
    }

    // The sanitizer reports the service's processes wrote into logs.
    std::vector<std::string> SanitizerReports() const
    {
        std::vector<std::string> reports;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_base / "logs", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("sanitizer."))
                reports.push_back(name + ":\n" + ReadText(entry.path()));
        }
        return reports;
    }

    const fs::path& Base() const { return m_base; }

private:
    fs::path m_base;
};

// The sanitizer options of this test run with their reports sent into the
// installation's logs folder, one file per process.
std::string SanitizerOption(const char* variable, const fs::path& logs)
{
    const char* given = ::getenv(variable);
    std::string value = given ? given : "";
    if (!value.empty())
        value += ":";
    return std::string(variable) + "=" + value + "log_path=" + (logs / "sanitizer").string();
}

const char* const kRestarting = "Restarting the server per the KORVANE Server Recovery Option.";
const char* const kHostAccepted = "Accepted connection from KORVANE server";

TEST(ServiceRoad, InstalledStartedRestartedAfterAKillAndStoppedByTheManager)
{
    KvserverRig rig;
    ASSERT_TRUE(rig.WriteStarter()) << rig.Error();
    rig.WriteProfile();
    ASSERT_TRUE(rig.Install()) << rig.Error();
    Installation inst(rig.Base());
    ASSERT_TRUE(inst.Servers().empty() && inst.Hosts().empty());

    std::string out;
    ASSERT_EQ(inst.Run("kvsvrsvc", {"-i"}, out), 0) << out;
    EXPECT_NE(out.find("Service KVN_Primary installed\n"), std::string::npos) << out;

    // The service's environment: the installation's runtime and settings
    // folders, the log off the system's, sanitizer reports into logs.
    const fs::path logs = inst.Base() / "logs";
    kvn::KeyStore keys((inst.Base() / "keys").string(), (inst.Base() / "xdg" / "kvn" / "keys").string());
    std::string environment = "XDG_RUNTIME_DIR=" + (inst.Base() / "run").string() + "\nXDG_CONFIG_HOME="
                              + (inst.Base() / "xdg").string() + "\nKVN_EVENTLOG_SYSLOG=0\nLSAN_OPTIONS=suppressions="
                              + (inst.Base() / "lsan.supp").string() + ":log_path=" + (logs / "sanitizer").string()
                              + "\n" + SanitizerOption("ASAN_OPTIONS", logs) + "\n"
                              + SanitizerOption("UBSAN_OPTIONS", logs) + "\n";
    ASSERT_TRUE(keys.SetString(kvn::KeyRoot::Machine, kvn::svc::kServiceKey, "Environment", environment));

    ASSERT_EQ(inst.Run("kvscm", {"start", kvn::svc::kServiceName}, out), 0) << out;
    ASSERT_TRUE(inst.WaitForText("kvsvc.log", kHostAccepted, std::chrono::seconds(120)))
        << ReadText(logs / "kvsvc.log");
    ASSERT_TRUE(inst.WaitForText("kvserver.log", "KORVANE Execution Mode:        Service", std::chrono::seconds(60)))
        << rig.Tail();
    ASSERT_TRUE(rig.WaitForLog("*****  KORVANE Server Initialization Successful  *****", std::chrono::seconds(90)))
        << rig.Tail();

    // The client reaches the service's server and logs on.
    auto first = AcpOperator::Connect(rig.ClientPort());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->LogOn(kvn::kStarterAdminUser, kAdminPassword), 1) << rig.Tail();
    EXPECT_NE(first->SessionHandle(kvn::kStarterCollectorSession), 0u) << rig.Tail();

    // The server dies under the running service: the client's link ends and
    // the host launches a new server, which takes clients again.
    std::vector<pid_t> servers = inst.Servers();
    ASSERT_EQ(servers.size(), 1u);
    const pid_t killed = servers[0];
    // The server runs with the service's environment: its sanitizer reports
    // would land in logs, where the road looks for them at the end.
    const std::string serverEnvironment = ReadText("/proc/" + std::to_string(killed) + "/environ");
    EXPECT_NE(serverEnvironment.find("log_path=" + (logs / "sanitizer").string()), std::string::npos);
    EXPECT_NE(serverEnvironment.find("XDG_CONFIG_HOME=" + (inst.Base() / "xdg").string()), std::string::npos);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(first->Client().WaitClosed()) << "the client's link outlived the server";
    ASSERT_TRUE(inst.WaitForText("kvsvc.log", kRestarting, std::chrono::seconds(60))) << ReadText(logs / "kvsvc.log");
    ASSERT_TRUE(inst.WaitForText("kvsvc.log", kHostAccepted, std::chrono::seconds(120), kRestarting))
        << ReadText(logs / "kvsvc.log");
    EXPECT_EQ(inst.Count("kvsvc.log", kHostAccepted), 2u) << ReadText(logs / "kvsvc.log");
    servers = inst.Servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_NE(servers[0], killed);

    std::unique_ptr<AcpOperator> second;
    ASSERT_TRUE(Eventually(
        [&] {
            second = AcpOperator::Connect(rig.ClientPort());
            return second && second->LogOn(kvn::kStarterAdminUser, kAdminPassword) == 1;
        },
        std::chrono::seconds(90)))
        << rig.Tail();
    EXPECT_NE(second->SessionHandle(kvn::kStarterCollectorSession), 0u) << rig.Tail();

    // The service manager stops the service; the server ends in order.
    ASSERT_EQ(inst.Run("kvsvcmgr", {"-P"}, out), 0) << out;
    const std::string requested = "Normal server shutdown requested by KORVANE service";
    EXPECT_TRUE(inst.WaitForText("kvserver.log", requested, std::chrono::seconds(60))) << rig.Tail();
    EXPECT_TRUE(inst.WaitForText("kvserver.log", "*****  KORVANE Server Shutdown Successful  ***********",
                                std::chrono::seconds(90), requested))
        << rig.Tail();
    EXPECT_TRUE(second->Client().WaitClosed());
    EXPECT_TRUE(inst.WaitAllEnded(std::chrono::seconds(90))) << "a host or server of the installation was left";
    ASSERT_EQ(inst.Run("kvscm", {"query", kvn::svc::kServiceName}, out), 0) << out;
    EXPECT_EQ(out, std::string(kvn::svc::kServiceName) + " STOPPED\n");

    EXPECT_EQ(inst.SanitizerReports(), std::vector<std::string>{});
    EXPECT_EQ(rig.LogFilesHolding({kAdminPassword}), std::vector<std::string>{});
}

} // namespace
} // namespace acceptance
