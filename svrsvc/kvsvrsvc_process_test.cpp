// kvsvrsvc and the real kvserver on a temporary installation and the real
// service-control layer: installed with -i, started through the layer, the
// server launched in service mode connects to the host's pipe, stopped with
// STOP, and removed with -u.
#include "platform/key_store.h"
#include "platform/service_manager.h"
#include "svrsvc/install_keys.h"
#include "svrsvc/kvn_service.h"
#include "tools/mkconfig/starter_config.h"

#include "host/collector/mc_test_support.h"
#include "platform/testing/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn;

namespace {

class KvsvrsvcProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        m_base = fs::temp_directory_path() / ("kvsvrsvc-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::remove_all(m_base);
        for (const char* sub : {"bin", "config", "logs", "pipes", "run", "xdg"})
            fs::create_directories(m_base / sub);
        for (const fs::path& folder : {m_base, m_base / "bin"})
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                        | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(KVSVRSVC_PATH, m_base / "bin" / "kvsvrsvc");
        fs::copy_file(KVSERVER_PATH, m_base / "bin" / "kvserver");
        for (const char* plugin : {"libkvvt.so", "libkvglass.so"})
            fs::copy_file(fs::path(KVN_PLUGIN_DIR) / plugin, m_base / "bin" / plugin);
        std::ofstream(m_base / "config" / "kvsvrprf.txt") << "SERVER_LOG_TRACE_LEVEL STATE\n";
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\n";
        std::string error;
        ASSERT_TRUE(kvn::WriteStarterConfiguration((m_base / "config").string(), "abcdef", mctest::FreePort(), error))
            << error;
        m_keys = std::make_unique<KeyStore>((m_base / "keys").string(), (m_base / "userkeys").string());
        ASSERT_TRUE(svc::WriteInstallationKeys(*m_keys, m_base.string()));
    }

    void TearDown() override
    {
        for (const pid_t pid : m_spawned) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // A server that outlived a failed case.
        const std::string server = (m_base / "bin" / "kvserver").string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == server)
                ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // Runs kvsvrsvc from its bin folder with a bare environment; its exit
    // code, standard output in out.
    int Host(const std::vector<std::string>& args, std::string& out)
    {
        const std::string program = (m_base / "bin" / "kvsvrsvc").string();
        const std::string outPath = (m_base / "host-out").string();
        std::vector<std::string> env = kvntest::CheckerEnvironment(m_base);
        env.push_back("PATH=/usr/bin:/bin");
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir((m_base / "bin").c_str()) != 0)
                ::_exit(126);
            const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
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
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        out = Read(outPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts bin/kvserver from its folder with this environment; its exit
    // code (-1 when it did not end within 60 s: TearDown then ends it).
    int RunByHand(const std::vector<std::string>& env)
    {
        const pid_t pid = Spawn(m_base / "bin" / "kvserver", {}, env, m_base / "bin");
        const int status = WaitForExit(pid, 60);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts a program from a folder with these arguments and this
    // environment, its output thrown away; its process id. TearDown ends it
    // when the case has not.
    pid_t Spawn(const fs::path& program, const std::vector<std::string>& args, std::vector<std::string> env,
                const fs::path& folder)
    {
        env.push_back("PATH=/usr/bin:/bin");
        for (std::string& entry : kvntest::CheckerEnvironment(m_base))
            env.push_back(std::move(entry));
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(folder.c_str()) != 0)
                ::_exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<std::string> all = {program.string()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        m_spawned.push_back(pid);
        return pid;
    }

    // Waits up to this long for a child to end; its wait status, or -1.
    static int WaitForExit(pid_t pid, int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    // The processes running this program file.
    static std::vector<pid_t> Running(const fs::path& program)
    {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == program)
                pids.push_back(std::stoi(name));
        }
        return pids;
    }

    // kvscm from the installation's bin folder on its key store; its exit code.
    int Kvscm(const std::vector<std::string>& args)
    {
        const pid_t pid = Spawn(m_base / "bin" / "kvscm", args,
                                {"KVN_MACHINE_KEYS=" + (m_base / "keys").string(),
                                 "KVN_USER_KEYS=" + (m_base / "userkeys").string()},
                                m_base / "bin");
        const int status = WaitForExit(pid, 60);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The installed service's own environment: its runtime and settings in
    // the installation, nothing of this test's.
    bool SetServiceEnvironment()
    {
        return m_keys->SetString(KeyRoot::Machine, svc::kServiceKey, "Environment",
                                 "XDG_RUNTIME_DIR=" + (m_base / "run").string() + "\nXDG_CONFIG_HOME="
                                     + (m_base / "xdg").string() + "\n" + kvntest::CheckerEnvironmentLines(m_base)
                                     + "KVN_EVENTLOG_SYSLOG=0\n");
    }

    // Installs the service with the service's own environment (its runtime
    // and settings in the installation, nothing of this test's) and starts
    // it through the layer; true once the launched server connected.
    bool InstallAndStart(scm::ServiceManager& scm, std::unique_ptr<scm::ServiceHandle>& service)
    {
        std::string out;
        if (Host({"-i"}, out) != 0)
            return false;
        if (!SetServiceEnvironment())
            return false;
        scm.SetStartTimeoutMs(60000);
        uint32_t error = 0;
        service = scm.OpenService(svc::kServiceName, scm::SERVICE_ALL_ACCESS, error);
        if (!service || service->StartService() != scm::ERROR_OK)
            return false;
        return WaitForText(m_base / "logs" / "kvsvc.log", "Accepted connection from KORVANE server", 120);
    }

    // Stops the service through the layer; true once it reports STOPPED.
    static bool Stop(scm::ServiceHandle& service)
    {
        scm::Status status;
        if (service.ControlService(scm::SERVICE_CONTROL_STOP, status) != scm::ERROR_OK)
            return false;
        for (int i = 0; i < 1200 && status.currentState != scm::SERVICE_STOPPED; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            service.QueryServiceStatus(status);
        }
        return status.currentState == scm::SERVICE_STOPPED;
    }

    static size_t Count(const fs::path& path, const std::string& text)
    {
        const std::string s = Read(path);
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
            ++n;
        return n;
    }

    // Waits for text written after the first line holding marker.
    bool WaitForTextAfter(const fs::path& path, const std::string& marker, const std::string& text, int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            const std::string s = Read(path);
            const size_t at = s.find(marker);
            if (at != std::string::npos && s.find(text, at) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool WaitForText(const fs::path& path, const std::string& text, int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            if (Read(path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    fs::path m_base;
    std::unique_ptr<KeyStore> m_keys;
    std::vector<pid_t> m_spawned;
};

TEST_F(KvsvrsvcProcessTest, InstalledStartedWithTheServerInServiceModeStoppedAndRemoved)
{
    std::string out;
    ASSERT_EQ(Host({"-i"}, out), 0) << out;
    EXPECT_NE(out.find("Service KVN_Primary installed\n"), std::string::npos) << out;
    ASSERT_EQ(Host({"-I"}, out), 0);
    EXPECT_NE(out.find("Service KVN_Primary is already installed\n"), std::string::npos) << out;
    EXPECT_NE(Read(m_base / "logs" / "events.log").find("0x40000064 The KVN_Primary service was installed."),
              std::string::npos);

    // The service's own environment: its runtime and settings in the
    // installation, nothing of this test's; its pipes are the base folder's.
    ASSERT_TRUE(SetServiceEnvironment());
    scm::ServiceManager scm(*m_keys, true);
    scm.SetStartTimeoutMs(60000);
    uint32_t error = 0;
    auto service = scm.OpenService(svc::kServiceName, scm::SERVICE_ALL_ACCESS, error);
    ASSERT_TRUE(service) << error;
    ASSERT_EQ(service->StartService(), scm::ERROR_OK);

    const fs::path hostLog = m_base / "logs" / "kvsvc.log";
    const fs::path serverLog = m_base / "logs" / "kvserver.log";
    ASSERT_TRUE(WaitForText(hostLog, "Accepted connection from KORVANE server", 120)) << Read(hostLog);
    EXPECT_TRUE(WaitForText(serverLog, "KORVANE Execution Mode:        Service", 60)) << Read(serverLog);
    scm::Status status;
    ASSERT_EQ(service->QueryServiceStatus(status), scm::ERROR_OK);
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(scm::SERVICE_RUNNING));
    EXPECT_TRUE(fs::exists(m_base / "pipes" / "KVSVRSVC_PIPE"));

    // A server started by hand, with a runtime folder of its own, meets the
    // service's server's lock in the pipe folder and ends; without a
    // display it fails.
    fs::create_directories(m_base / "run2");
    fs::permissions(m_base / "run2", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(RunByHand({"XDG_RUNTIME_DIR=" + (m_base / "run2").string(),
                         "XDG_CONFIG_HOME=" + (m_base / "xdg").string(), "QT_QPA_PLATFORM=offscreen"}),
              1);

    ASSERT_EQ(service->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
    for (int i = 0; i < 1200 && status.currentState != scm::SERVICE_STOPPED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        service->QueryServiceStatus(status);
    }
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(scm::SERVICE_STOPPED));
    EXPECT_TRUE(WaitForText(serverLog, "Normal server shutdown requested by KORVANE service", 60)) << Read(serverLog);
    EXPECT_NE(Read(m_base / "logs" / "events.log").find("0x4000006C The service was stopped."), std::string::npos);

    ASSERT_EQ(Host({"-u"}, out), 0);
    EXPECT_NE(out.find("Service KVN_Primary removed. (You must delete the file (" + (m_base / "bin" / "kvsvrsvc").string()
                       + ") yourself.)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(Read(m_base / "logs" / "events.log").find("0x40000065 The KVN_Primary service was removed."),
              std::string::npos);
}

TEST_F(KvsvrsvcProcessTest, OnlyThisInstallationsServerEndsUserControlRereadsTheLevelAKilledServerIsRestartedSigtermStops)
{
    // Before the start: a program named kvserver of this account in another
    // installation's bin folder, and a leftover server of this installation.
    const fs::path otherBin = m_base / "other" / "bin";
    fs::create_directories(otherBin);
    fs::copy_file("/bin/sleep", otherBin / "kvserver");
    const pid_t other = Spawn(otherBin / "kvserver", {"600"}, {}, otherBin);
    fs::create_directories(m_base / "run2");
    fs::permissions(m_base / "run2", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path server = m_base / "bin" / "kvserver";
    const pid_t leftover = Spawn(server, {},
                                 {"XDG_RUNTIME_DIR=" + (m_base / "run2").string(),
                                  "XDG_CONFIG_HOME=" + (m_base / "xdg").string(), "QT_QPA_PLATFORM=offscreen"},
                                 m_base / "bin");
    fs::copy_file(KVSCM_PATH, m_base / "bin" / "kvscm");

    scm::ServiceManager scm(*m_keys, true);
    std::unique_ptr<scm::ServiceHandle> service;
    const fs::path hostLog = m_base / "logs" / "kvsvc.log";
    ASSERT_TRUE(InstallAndStart(scm, service)) << Read(hostLog);

    // The leftover was ended before the launch; the other program runs on.
    const int leftoverStatus = WaitForExit(leftover, 10);
    ASSERT_NE(leftoverStatus, -1) << "the leftover server still runs";
    EXPECT_TRUE(WIFSIGNALED(leftoverStatus) && WTERMSIG(leftoverStatus) == SIGKILL) << leftoverStatus;
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other installation's program was ended";
    std::vector<pid_t> servers = Running(server);
    ASSERT_EQ(servers.size(), 1u);

    // 129 re-reads the parameters and the log settings (the log opened anew,
    // not appended to by default): at the default level 1 its success line
    // (level 1050) is left out, at level 4 written. kvscm returns once the
    // handler has run.
    const std::string processed = "Successfully processed SERVICE_CONTROL_USER notification.";
    ASSERT_EQ(Kvscm({"control", svc::kServiceName, "129"}), 0);
    EXPECT_EQ(Count(hostLog, processed), 0u) << Read(hostLog);
    ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, svc::kParametersKey, "LogTraceLevel", 4));
    ASSERT_EQ(Kvscm({"control", svc::kServiceName, "129"}), 0);
    EXPECT_EQ(Count(hostLog, processed), 1u) << Read(hostLog);

    // A crashed server is restarted per the recovery option (1 by default)
    // and connects again.
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    const std::string restarting = "Restarting the server per the KORVANE Server Recovery Option.";
    EXPECT_TRUE(WaitForText(hostLog, restarting, 60)) << Read(hostLog);
    ASSERT_TRUE(WaitForTextAfter(hostLog, restarting, "Accepted connection from KORVANE server", 120)) << Read(hostLog);
    servers = Running(server);
    ASSERT_EQ(servers.size(), 1u);
    scm::Status status;
    ASSERT_EQ(service->QueryServiceStatus(status), scm::ERROR_OK);
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(scm::SERVICE_RUNNING));
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the restart ended the other installation's program";

    // SIGTERM to the host (the system's shut-down) stops the service and
    // its server: STOPPED, the host ended, no server left.
    const std::vector<pid_t> hosts = Running(m_base / "bin" / "kvsvrsvc");
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_EQ(::kill(hosts[0], SIGTERM), 0);
    for (int i = 0; i < 1200 && status.currentState != scm::SERVICE_STOPPED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        service->QueryServiceStatus(status);
    }
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(scm::SERVICE_STOPPED)) << Read(hostLog);
    EXPECT_TRUE(WaitForText(m_base / "logs" / "kvserver.log", "Normal server shutdown requested by KORVANE service", 60));
    for (int i = 0; i < 600 && !(Running(server).empty() && Running(m_base / "bin" / "kvsvrsvc").empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Running(server).empty()) << "a server outlived the service";
    EXPECT_TRUE(Running(m_base / "bin" / "kvsvrsvc").empty()) << "the host did not end";
}

TEST_F(KvsvrsvcProcessTest, PipeClientOfAnotherAccountIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect to the service's pipe under a second user id";
    scm::ServiceManager scm(*m_keys, true);
    std::unique_ptr<scm::ServiceHandle> service;
    const fs::path hostLog = m_base / "logs" / "kvsvc.log";
    ASSERT_TRUE(InstallAndStart(scm, service)) << Read(hostLog);

    // The pipe and its folder are open to every local user: the refusal is
    // the host's own check of the client's account.
    fs::permissions(m_base / "pipes", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                          | fs::perms::others_read | fs::perms::others_exec);
    const std::string pipe = (m_base / "pipes" / "KVSVRSVC_PIPE").string();
    const uint32_t otherUid = 65534;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        if (::setgid(otherUid) != 0 || ::setuid(otherUid) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", pipe.c_str());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(3);
        // A READY greeting would arrive first on an accepted connection.
        char byte;
        ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 4);
    }
    const int childStatus = WaitForExit(child, 60);
    ASSERT_NE(childStatus, -1);
    ASSERT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "3: no connect; 4: the host answered";
    EXPECT_TRUE(WaitForText(hostLog, "Pipe KVSVRSVC_PIPE: client of user id 65534 refused and closed", 30))
        << Read(hostLog);

    // The service's own server is unaffected.
    EXPECT_EQ(Count(hostLog, "Accepted connection from KORVANE server"), 1u);
    scm::Status status;
    ASSERT_EQ(service->QueryServiceStatus(status), scm::ERROR_OK);
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(scm::SERVICE_RUNNING));
    EXPECT_TRUE(Stop(*service));
}

} // namespace
