// kvsvrsvc and the real kvserver on a temporary installation and the real
// service-control layer: installed with -i, started through the layer, the
// server launched in service mode connects to the host's pipe, stopped with
// STOP, and removed with -u.
#include "platform/key_store.h"
#include "platform/service_manager.h"
#include "svrsvc/install_keys.h"
#include "svrsvc/kvn_service.h"
#include "tools/mkconfig/starter_config.h"

#include "host/mc_test_support.h"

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
        const std::string lsan = "LSAN_OPTIONS=suppressions=" + (m_base / "lsan.supp").string();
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
            const char* envp[] = {"PATH=/usr/bin:/bin", lsan.c_str(), nullptr};
            ::execve(program.c_str(), argv.data(), const_cast<char**>(envp));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        out = Read(outPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts bin/kvserver from its folder with this environment; its exit
    // code (-1 when it did not end within 60 s: it is then killed).
    int RunByHand(std::vector<std::string> env)
    {
        const std::string program = (m_base / "bin" / "kvserver").string();
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("LSAN_OPTIONS=suppressions=" + (m_base / "lsan.supp").string());
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir((m_base / "bin").c_str()) != 0)
                ::_exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        for (int i = 0; i < 1200; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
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
    ASSERT_TRUE(m_keys->SetString(KeyRoot::Machine, svc::kServiceKey, "Environment",
                                  "XDG_RUNTIME_DIR=" + (m_base / "run").string() + "\nXDG_CONFIG_HOME=" + (m_base / "xdg").string()
                                      + "\nLSAN_OPTIONS=suppressions=" + (m_base / "lsan.supp").string()
                                      + "\nKVN_EVENTLOG_SYSLOG=0\n"));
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
    // service's server's lock in the pipe folder and ends.
    fs::create_directories(m_base / "run2");
    fs::permissions(m_base / "run2", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(RunByHand({"XDG_RUNTIME_DIR=" + (m_base / "run2").string(),
                         "XDG_CONFIG_HOME=" + (m_base / "xdg").string(), "QT_QPA_PLATFORM=offscreen"}),
              0);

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

} // namespace
