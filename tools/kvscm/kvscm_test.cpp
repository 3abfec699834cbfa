// The service-control layer on a temporary installation: a dummy service
// created through the API, started, controlled and stopped through kvscm
// and the API; the layer's errors; the started service's folder, account
// and environment.
#include "platform/local_pipe.h"
#include "platform/service_control.h"
#include "platform/service_manager.h"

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
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn::scm;

namespace {

// What a finished kvscm left behind: its exit code, or -1 if a signal ended it, and its standard
// output. Standard error is not captured.
struct RunResult {
    int code = -1;
    std::string out;
};

// Gives each test its own base folder and key store. Tests reach the service layer in two ways,
// through m_manager in this process and through a separate kvscm process, and both work on the
// same key folders, so one sees what the other did.
class KvscmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        // The process id keeps test programs running side by side apart, and the counter does so
        // for the tests within one process.
        m_base = fs::temp_directory_path() / ("kvscm-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::remove_all(m_base);
        fs::create_directories(m_base / "keys");
        fs::create_directories(m_base / "user");
        // Others may read and enter the folder (mode 0755) because one test runs kvscm under a
        // second user id.
        fs::permissions(m_base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                    | fs::perms::others_read | fs::perms::others_exec);
        m_log = (m_base / "dummy.log").string();
        m_store = std::make_unique<kvn::KeyStore>((m_base / "keys").string(), (m_base / "user").string());
        m_manager = std::make_unique<ServiceManager>(*m_store, true);
        m_manager->SetStartTimeoutMs(20000);
    }

    void TearDown() override
    {
        Status status;
        // Stops a dummy that a test left running. If the test deleted the service or never created
        // it, the query fails and both this step and the wait below fall away.
        if (Query("dummy", status) == ERROR_OK && status.currentState != SERVICE_STOPPED)
            Control("dummy", SERVICE_CONTROL_STOP, status);
        // Waits up to 100 times 50 ms, five seconds, for the stop to finish before the folder is
        // removed.
        for (int i = 0; i < 100 && Query("dummy", status) == ERROR_OK
                        && status.currentState != SERVICE_STOPPED;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A stopped service's process may still be removing its control
        // socket from the folder: try again rather than fail on that race.
        std::error_code error;
        // Up to 100 tries 20 ms apart, about two seconds.
        for (int i = 0; i < 100; ++i) {
            fs::remove_all(m_base, error);
            if (!error)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(error) << error.message();
    }

    // A failed ASSERT here returns from this helper only, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void CreateDummy(const std::string& image = SCM_DUMMY_PATH, const std::string& extraEnv = "")
    {
        Config config;
        config.imagePath = image;
        config.displayName = "Dummy";
        config.objectName = "LocalSystem";
        ASSERT_EQ(m_manager->CreateService("dummy", config), ERROR_OK);
        // The environment is one string of NAME=value lines. DUMMY_LOG tells the dummy where to
        // write the log that the tests read back.
        ASSERT_TRUE(m_store->SetString(kvn::KeyRoot::Machine, ServiceManager::ServiceKey("dummy"), "Environment",
                                       "DUMMY_LOG=" + m_log + "\nDUMMY_LINE=from-the-key\n" + extraEnv));
    }

    // Each call on a service opens it with every right: ERROR_NO_SUCH_SERVICE
    // for one that does not exist.
    template <typename Call>
    uint32_t OnService(const std::string& name, Call call)
    {
        uint32_t error = 0;
        const auto service = m_manager->OpenService(name, SERVICE_ALL_ACCESS, error);
        // The result is the call's own error, or the error of the open when there is no service to
        // call.
        return service ? call(*service) : error;
    }
    uint32_t Query(const std::string& name, Status& status)
    {
        return OnService(name, [&](ServiceHandle& s) { return s.QueryServiceStatus(status); });
    }
    uint32_t QueryConfig(const std::string& name, Config& config)
    {
        return OnService(name, [&](ServiceHandle& s) { return s.QueryServiceConfig(config); });
    }
    uint32_t Change(const std::string& name, uint32_t startType)
    {
        return OnService(name, [&](ServiceHandle& s) { return s.ChangeServiceConfig(startType); });
    }
    uint32_t Start(const std::string& name)
    {
        return OnService(name, [&](ServiceHandle& s) { return s.StartService(); });
    }
    uint32_t Control(const std::string& name, uint32_t control, Status& status)
    {
        return OnService(name, [&](ServiceHandle& s) { return s.ControlService(control, status); });
    }
    uint32_t Delete(const std::string& name)
    {
        return OnService(name, [&](ServiceHandle& s) { return s.DeleteService(); });
    }

    // Runs kvscm with the installation's store and a marker of the caller.
    RunResult Kvscm(const std::vector<std::string>& args, const std::string& program = KVSCM_PATH)
    {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const std::string keys = "KVN_MACHINE_KEYS=" + (m_base / "keys").string();
        const std::string user = "KVN_USER_KEYS=" + (m_base / "user").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // The strings own the text that argv points into, so they must stay alive and
            // unchanged until execve.
            std::vector<std::string> all = {program};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // The child gets just these variables, not the test's environment. The two key paths
            // lead kvscm to the test's store, and CALLER_MARKER lets a test see whether a caller's
            // variables reach the service.
            const char* envp[] = {keys.c_str(), user.c_str(), "CALLER_MARKER=1", "PATH=/usr/bin:/bin", nullptr};
            ::execve(argv[0], argv.data(), const_cast<char**>(envp));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own write end by now; otherwise the read loop would never see
        // the end of the output.
        RunResult r;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            r.out.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A program that could not be executed shows up as 127, from the child's _exit.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    std::string DummyLog() const
    {
        // Before the dummy has written anything the file does not exist, and the result is an
        // empty string.
        std::ifstream in(m_log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool WaitForDummyLog(const std::string& text)
    {
        // 400 rounds of 25 ms give the dummy about ten seconds. The whole log is read again each
        // time, so text written before the call is found too.
        for (int i = 0; i < 400; ++i) {
            if (DummyLog().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    bool WaitForState(uint32_t state)
    {
        // The same bound of about ten seconds, needed because a start may return while the service
        // is still pending.
        for (int i = 0; i < 400; ++i) {
            if (State() == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    uint32_t State()
    {
        Status status;
        // A failed query marks the test as failed but still returns a value, so polling callers
        // carry on.
        EXPECT_EQ(Query("dummy", status), ERROR_OK);
        return status.currentState;
    }

    fs::path m_base;
    std::string m_log;
    // Declared before m_manager, which is built from it, so it is destroyed after it.
    std::unique_ptr<kvn::KeyStore> m_store;
    std::unique_ptr<ServiceManager> m_manager;
};

// Takes one service through its whole life with the tool and checks at each step the exit code,
// the exact output and what the dummy logged.
TEST_F(KvscmTest, StartControlAndStopThroughTheTool)
{
    ASSERT_NO_FATAL_FAILURE(CreateDummy());
    EXPECT_EQ(State(), SERVICE_STOPPED);

    RunResult r = Kvscm({"start", "dummy"});
    ASSERT_EQ(r.code, 0) << r.out;
    // The log line shows that a variable from the service's key reached the process, and that the
    // log has content for the checks below.
    ASSERT_TRUE(WaitForDummyLog("env DUMMY_LINE=from-the-key"));
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    r = Kvscm({"query", "dummy"});
    EXPECT_EQ(r.out, "dummy RUNNING\n");
    // What the server asks to know whether it runs as the service.
    auto control = kvn::CreateServiceControl(*m_store);
    EXPECT_EQ(control->QueryState("dummy"), kvn::ServiceState::Running);

    // Started in "/" as the store's owner, with the layer's environment.
    const std::string log = DummyLog();
    // The newline is part of the match, so a folder below the root would not pass.
    EXPECT_NE(log.find("cwd /\n"), std::string::npos) << log;
    EXPECT_NE(log.find("uid " + std::to_string(::geteuid())), std::string::npos) << log;
    EXPECT_NE(log.find("env KVN_SCM_SERVICE=dummy"), std::string::npos) << log;
    // Kvscm set this marker for the tool, so finding it in the log would mean that the service
    // inherited the tool's environment.
    EXPECT_EQ(log.find("CALLER_MARKER"), std::string::npos) << "the caller's environment leaked in";

    // Code 129 lies in the range 128-255 left to a service's own use; the tool prints the state
    // after the dummy has taken it.
    r = Kvscm({"control", "dummy", "129"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "dummy RUNNING\n");
    EXPECT_TRUE(WaitForDummyLog("control 129"));

    r = Kvscm({"start", "dummy"});
    EXPECT_EQ(r.code, 1);
    // The tool prints the plain number; 1056 is the error for a service that is already running.
    EXPECT_EQ(r.out, "error 1056\n");

    r = Kvscm({"stop", "dummy"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The first line is the answer to the stop request, the second comes when the polling sees the
    // service stopped.
    EXPECT_EQ(r.out, "dummy STOP_PENDING\ndummy STOPPED\n");
    EXPECT_EQ(Kvscm({"query", "dummy"}).out, "dummy STOPPED\n");
    // The control object was created while the service ran, so this also shows that it reads the
    // state anew on each query.
    EXPECT_EQ(control->QueryState("dummy"), kvn::ServiceState::Stopped);
}

TEST_F(KvscmTest, BootStartsAutomaticServicesAndHaltStopsThem)
{
    ASSERT_NO_FATAL_FAILURE(CreateDummy());
    Config demand;
    // The start type is left at its default, which the checks below expect not to be started by
    // boot.
    demand.imagePath = SCM_DUMMY_PATH;
    ASSERT_EQ(m_manager->CreateService("ondemand", demand), ERROR_OK);
    ASSERT_EQ(Change("dummy", SERVICE_AUTO_START), ERROR_OK);

    RunResult r = Kvscm({"boot"});
    EXPECT_EQ(r.code, 0) << r.out;
    // Only the start of the line is compared, because the service may still be pending when boot
    // prints its state.
    EXPECT_EQ(r.out.rfind("dummy ", 0), 0u) << r.out; // started, running soon
    EXPECT_EQ(r.out.find("ondemand"), std::string::npos) << r.out;
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    Status status;
    ASSERT_EQ(Query("ondemand", status), ERROR_OK);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);

    // Installed as in a base folder, beside a kvserver that is still
    // finishing: halt returns only once that has ended.
    fs::create_directories(m_base / "bin");
    // The tool looks for kvserver beside its own executable, so a copy in this folder makes the
    // folder its installation.
    fs::copy_file(KVSCM_PATH, m_base / "bin" / "kvscm");
    // A copy of sleep under the server's name is enough, because the tool compares only the path
    // of the executable.
    fs::copy_file("/bin/sleep", m_base / "bin" / "kvserver");
    const pid_t server = ::fork();
    if (server == 0) {
        const std::string program = (m_base / "bin" / "kvserver").string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    std::chrono::steady_clock::time_point killed, halted;
    // The thread ends the server while the main thread is blocked in halt. Both times are read
    // only after the join, so they need no lock.
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The time is taken before the signal, so even a halt that notices the end at once cannot
        // seem to have returned too early.
        killed = std::chrono::steady_clock::now();
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    });
    r = Kvscm({"halt"}, (m_base / "bin" / "kvscm").string());
    halted = std::chrono::steady_clock::now();
    ender.join();
    EXPECT_EQ(r.code, 0) << r.out;
    // One line is expected: halt leaves out the pending state, and the service that was never
    // started is passed over.
    EXPECT_EQ(r.out, "dummy STOPPED\n");
    EXPECT_GE(halted, killed) << "halt did not wait for the installation's kvserver";
    EXPECT_EQ(State(), SERVICE_STOPPED);
    EXPECT_TRUE(WaitForDummyLog("control 1"));
}

// A SIGTERM sent straight to the process must arrive in the service's handler as control 5, the
// shutdown code, instead of ending the process.
TEST_F(KvscmTest, TerminationSignalReachesTheHandlerAsShutdown)
{
    ASSERT_NO_FATAL_FAILURE(CreateDummy());
    ASSERT_EQ(Start("dummy"), ERROR_OK);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(WaitForDummyLog("pid "));
    const std::string log = DummyLog();
    // The number follows the four characters of "pid ", and stol stops at the first character that
    // is not a digit.
    const pid_t pid = static_cast<pid_t>(std::stol(log.substr(log.find("pid ") + 4)));
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(WaitForDummyLog("control 5"));
    EXPECT_EQ(State(), SERVICE_RUNNING) << "the dummy stops only on control 1";
}

// The check runs in a forked child that gives up root and sends back a text report, which the
// parent compares as a whole.
TEST_F(KvscmTest, AnotherUserReadsTheStatusOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run kvscm under a second user id";
    ASSERT_NO_FATAL_FAILURE(CreateDummy());
    ASSERT_EQ(Start("dummy"), ERROR_OK);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const std::string control = m_manager->StateFolder("dummy") + "/control";

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it never runs the fixture's TearDown, which would stop
    // the service and remove the folder under the parent. The alarm ends a child that hangs, so
    // that the parent's read finishes.
    if (child == 0) {
        ::alarm(20);
        ::close(out[0]);
        // The group must change first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        std::string report;
        for (const char* command : {"query", "start", "stop"}) {
            const RunResult r = Kvscm({command, "dummy"});
            report += std::string(command) + ": " + std::to_string(r.code) + " " + r.out;
        }
        // The control socket refuses this user: closed without an answer.
        kvn::LocalPipe pipe;
        if (pipe.Connect(control) == 0) {
            // The four bytes are code 4, interrogate, with the low byte first; it would only ask
            // the service for its status.
            const uint8_t code[4] = {4, 0, 0, 0};
            pipe.Send(code, sizeof code);
            uint8_t reply[32];
            report += "control: " + std::to_string(pipe.Receive(reply, sizeof reply).bytes) + "\n";
        } else {
            report += "control: no connection\n";
        }
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Error 5 is access denied. The closing "control: 0" means that the connection was accepted
    // but no reply bytes came.
    EXPECT_EQ(report, "query: 0 dummy RUNNING\nstart: 1 error 5\nstop: 1 error 5\ncontrol: 0\n");
}

TEST_F(KvscmTest, TheLayersErrors)
{
    ASSERT_NO_FATAL_FAILURE(CreateDummy());
    Status status;
    EXPECT_EQ(Start("nothing"), ERROR_NO_SUCH_SERVICE);
    EXPECT_EQ(Control("dummy", SERVICE_CONTROL_INTERROGATE, status), ERROR_NOT_ACTIVE);
    // An empty configuration will do here, since the name already taken is the error that is
    // reported.
    EXPECT_EQ(m_manager->CreateService("dummy", Config{}), ERROR_SERVICE_EXISTS);

    ASSERT_EQ(Change("dummy", SERVICE_DISABLED), ERROR_OK);
    EXPECT_EQ(Start("dummy"), ERROR_SERVICE_DISABLED);
    EXPECT_EQ(Kvscm({"config", "dummy", "demand"}).code, 0);
    Config config;
    ASSERT_EQ(QueryConfig("dummy", config), ERROR_OK);
    EXPECT_EQ(config.startType, SERVICE_DEMAND_START);
    // Changing the start type must leave the other values of the service as they were.
    EXPECT_EQ(config.imagePath, SCM_DUMMY_PATH);

    ASSERT_EQ(Start("dummy"), ERROR_OK);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    EXPECT_EQ(Start("dummy"), ERROR_ALREADY_RUNNING);
    EXPECT_EQ(Delete("dummy"), ERROR_ALREADY_RUNNING);
    EXPECT_EQ(Control("dummy", SERVICE_CONTROL_PAUSE, status), ERROR_CONTROL_NOT_ACCEPTED);
    // A refused control still fills in the current state, so the caller can see why it was not
    // accepted.
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    EXPECT_EQ(Control("dummy", SERVICE_CONTROL_INTERROGATE, status), ERROR_OK);

    // A killed service reads as stopped at once.
    ASSERT_TRUE(WaitForDummyLog("pid "));
    const std::string log = DummyLog();
    const pid_t pid = static_cast<pid_t>(std::stol(log.substr(log.find("pid ") + 4)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    bool stopped = false;
    // SIGKILL gives the service no chance to report its end, so the layer has to notice it alone;
    // the loop allows about ten seconds for that.
    for (int i = 0; i < 400 && !stopped; ++i) {
        stopped = State() == SERVICE_STOPPED;
        if (!stopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(stopped);

    // Deleted, the service is gone but its Parameters stay.
    ASSERT_TRUE(m_store->SetDword(kvn::KeyRoot::Machine, ServiceManager::ServiceKey("dummy") + "\\Parameters", "X", 1));
    EXPECT_EQ(Delete("dummy"), ERROR_OK);
    EXPECT_EQ(Query("dummy", status), ERROR_NO_SUCH_SERVICE);
    uint32_t x = 0;
    // The value set under Parameters just before the delete must still be readable.
    EXPECT_TRUE(m_store->GetDword(kvn::KeyRoot::Machine, ServiceManager::ServiceKey("dummy") + "\\Parameters", "X", x));
}

// Covers three starts that must fail: an image that does not exist, a program that never connects
// to the layer, and a service program run by hand.
TEST_F(KvscmTest, ImagesThatCannotServe)
{
    ASSERT_NO_FATAL_FAILURE(CreateDummy((m_base / "missing").string()));
    EXPECT_EQ(Start("dummy"), ERROR_IMAGE_NOT_FOUND);
    // The name has to be free again before CreateDummy can use it for the next case.
    ASSERT_EQ(Delete("dummy"), ERROR_OK);

    // A program that never calls its dispatcher is ended after the bound.
    ASSERT_NO_FATAL_FAILURE(CreateDummy(SCM_DUMMY_PATH, "DUMMY_NO_DISPATCH=1\n"));
    // Shortens the fixture's 20 seconds, since this start is meant to run into the limit.
    m_manager->SetStartTimeoutMs(500);
    EXPECT_EQ(Start("dummy"), ERROR_REQUEST_TIMEOUT);
    // After the timeout the service must read as stopped and not stay pending.
    EXPECT_EQ(State(), SERVICE_STOPPED);

    // The dummy started from a shell: its dispatcher refuses.
    RunResult r;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        // The Kvscm helper is not used here because it passes the key folders; this run gets PATH
        // alone, with nothing from the service layer.
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        char* argv[] = {const_cast<char*>(SCM_DUMMY_PATH), nullptr};
        ::execve(argv[0], argv, const_cast<char**>(envp));
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[128];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Error 1063 says that the process was not started by the service layer; the dummy prints it
    // and exits with 1.
    EXPECT_EQ(r.out, "dispatcher error 1063\n");
}

} // namespace
