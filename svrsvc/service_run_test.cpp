// The service's run on the layer's in-process fake, with short pauses and a
// scripted server on the service pipe in place of kvserver, its process a
// fake handle the test ends and a manual clock: the greeting, ID and
// statuses, the stop (STOP or FORCE, then the launched server ended), the
// recovery decision with its restarts, the runs that end as failed starts
// (no connection, no ID within the limit), the restart count's window and
// its limit, a connection of another process refused, a stop before any
// server connected, during the pause before the launch and between runs,
// and SVR_CLOSING before a stop.
#include "svrsvc/kvn_service.h"
#include "svrsvc/svc_pipe.h"

#include "basui/test_support.h"
#include "device/device_ipc.h"
#include "platform/bytes.h"
#include "platform/event.h"
#include "platform/event_log.h"
#include "platform/fake/manual_clock.h"
#include "platform/fake/process_handle.h"
#include "platform/fake/service_layer.h"
#include "platform/local_pipe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <set>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kvn;
using namespace kvn::svc;

namespace {

constexpr uint32_t kGatedBeforeLaunch = 777; // a pause the test holds
constexpr uint32_t kGatedShutdown = 555;
constexpr uint32_t kGatedRestart = 888;

// A handle the host owns that plays a process the test keeps too.
class SharedProcess final : public ProcessHandle {
public:
    explicit SharedProcess(std::shared_ptr<FakeProcessHandle> process)
        : m_process(std::move(process))
    {
    }
    pid_t Pid() const override { return m_process->Pid(); }
    bool WaitForEnd(uint32_t timeoutMs) override { return m_process->WaitForEnd(timeoutMs); }
    void Cancel() override { m_process->Cancel(); }
    bool Signal(int sig) override { return m_process->Signal(sig); }

private:
    std::shared_ptr<FakeProcessHandle> m_process;
};

// The host with its launch and the ending of old servers replaced: a
// launch is counted and announced, and its "process" is the test's own (the
// scripted server connects from this process), ended by the test or by
// SIGTERM or SIGKILL.
class TestService final : public CKvnService {
public:
    using CKvnService::CKvnService;
    std::atomic<int> launches{0};
    Event launched{false};

    // The signals that end the processes it launches; set before the
    // service starts.
    std::set<int> endingSignals{SIGTERM, SIGKILL};
    // The launch (counted from 1) that starts nothing; 0: none.
    int failingLaunch = 0;

    void TerminateOldServers() override {}
    std::unique_ptr<ProcessHandle> Launch(const std::vector<std::string>&) override
    {
        if (launches + 1 == failingLaunch) {
            ++launches;
            launched.set();
            return nullptr;
        }
        auto process = std::make_shared<FakeProcessHandle>(::getpid(), endingSignals);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_processes.push_back(process);
        }
        ++launches;
        launched.set();
        return std::make_unique<SharedProcess>(process);
    }
    // The pipe threads the host holds, ended or not: the listener's and
    // its servers'.
    size_t HeldThreads()
    {
        std::lock_guard<std::mutex> g(m_pipeLock);
        return m_threads.size() + m_serverThreads.size();
    }
    // The process of the latest launch.
    std::shared_ptr<FakeProcessHandle> Latest()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_processes.empty() ? nullptr : m_processes.back();
    }

private:
    std::mutex m_lock;
    std::vector<std::shared_ptr<FakeProcessHandle>> m_processes;
};

// A pause the test holds until it opens the gate.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    void Pass()
    {
        std::unique_lock<std::mutex> l(lock);
        entered = true;
        changed.notify_all();
        changed.wait(l, [&] { return open; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(30), [&] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        changed.notify_all();
    }
};

// The scripted server: the service pipe's client end, with bounded reads.
class ScriptedServer {
public:
    bool Connect() { return m_pipe.Connect(CDeviceIpc::PipePath(kServicePipeName)) == 0; }
    // One message of the host: its bytes, empty on a close or time-out.
    std::vector<uint8_t> Read(size_t count)
    {
        std::vector<uint8_t> bytes(count);
        size_t got = 0;
        while (got < count) {
            pollfd p{m_pipe.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1)
                return {};
            const IoResult r = m_pipe.Receive(bytes.data() + got, count - got);
            if (r.bytes == 0)
                return {};
            got += r.bytes;
        }
        return bytes;
    }
    void Send(uint32_t type, std::vector<uint32_t> body)
    {
        ByteWriter out;
        for (uint32_t w : {AcpSvcMsgHdr::kMagic, static_cast<uint32_t>(20 + 4 * body.size()), type, 1u, 7u})
            out.u32le(w);
        for (uint32_t w : body)
            out.u32le(w);
        const std::vector<uint8_t> bytes = out.take();
        ASSERT_EQ(m_pipe.Send(bytes.data(), bytes.size()).bytes, bytes.size());
    }
    void Close() { m_pipe.Close(); }

private:
    LocalPipe m_pipe;
};

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset)
{
    ByteReader in(std::span<const uint8_t>(bytes.data() + offset, 4));
    return in.u32le();
}

class ServiceRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = kvn_test::MakeTempFolder();
        fs::create_directories(m_folder + "/pipes");
        CDeviceIpc::SetPipeFolder(m_folder + "/pipes");
        m_keys = std::make_unique<KeyStore>(m_folder + "/keys", m_folder + "/user");
        ASSERT_TRUE(m_keys->SetString(KeyRoot::Machine, KVN_PRODUCT_KEY, KVN_INSTALL_PATH_VALUE, m_folder));
        ASSERT_TRUE(m_keys->CreateKey(KeyRoot::Machine, kParametersKey));
        RegisterServiceMessages();
    }

    void TearDown() override
    {
        m_layer.reset(); // ends a service still running
        m_service.reset();
        CDeviceIpc::SetPipeFolder("");
        fs::remove_all(m_folder);
    }

    void SetParameter(const char* name, uint32_t value)
    {
        ASSERT_TRUE(m_keys->SetDword(KeyRoot::Machine, kParametersKey, name, value));
    }

    // Makes the host, installs it on the fake and starts it.
    void Start()
    {
        ServicePauses pauses{1, 1, 1, 20, 1, 5, 1};
        pauses.beforeLaunch = m_gateLaunch ? kGatedBeforeLaunch : 1;
        pauses.shutdown = m_gateShutdown ? kGatedShutdown : 20;
        pauses.restart = m_gateRestart ? kGatedRestart : 1;
        pauses.serverStop = 300;
        pauses.serverTerm = 300;
        m_service = std::make_unique<TestService>("/opt/kvn/bin/kvsvrsvc", *m_keys, *m_layer, stdout, pauses);
        m_service->endingSignals = m_endingSignals;
        m_service->failingLaunch = m_failingLaunch;
        m_service->SetClock(m_clock);
        m_service->SetSleep([this](uint32_t ms) {
            if (ms == kGatedBeforeLaunch)
                m_launchGate.Pass();
            else if (ms == kGatedShutdown)
                m_shutdownGate.Pass();
            else if (ms == kGatedRestart)
                m_restartGate.Pass();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
        ASSERT_TRUE(m_service->GetServiceParameters());
        m_layer->SetProgram("/opt/kvn/bin/kvsvrsvc",
                            [this](scm::FakeServiceLayer&, const std::string&) { m_service->StartService(); });
        uint32_t error = 0;
        m_scm = m_layer->OpenSCManager(true, error);
        scm::Config config;
        config.imagePath = "/opt/kvn/bin/kvsvrsvc";
        ASSERT_EQ(m_scm->CreateService(kServiceName, config), scm::ERROR_OK);
        m_handle = m_scm->OpenService(kServiceName, scm::SERVICE_ALL_ACCESS, error);
        ASSERT_TRUE(m_handle);
        ASSERT_EQ(m_handle->StartService(), scm::ERROR_OK);
    }

    uint32_t State()
    {
        scm::Status status;
        m_handle->QueryServiceStatus(status);
        return status.currentState;
    }

    bool WaitForState(uint32_t state)
    {
        for (int i = 0; i < 3000 && State() != state; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return State() == state;
    }

    // Waits for the next launch and connects a server that takes its READY.
    void ConnectServer(ScriptedServer& server)
    {
        ASSERT_TRUE(m_service->launched.wait(30000));
        m_service->launched.reset();
        ASSERT_TRUE(server.Connect());
        const std::vector<uint8_t> ready = server.Read(24);
        ASSERT_EQ(ready.size(), 24u);
        EXPECT_EQ(Word(ready, 4), 24u);
        EXPECT_EQ(Word(ready, 8), static_cast<uint32_t>(KVSVC_SVCTOSVR_READY));
        EXPECT_EQ(Word(ready, 20), 1u);
    }

    // Waits until the host has launched this many servers.
    bool WaitForLaunches(int count)
    {
        for (int i = 0; i < 3000 && m_service->launches < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_service->launches >= count;
    }

    // Bounded by time: each look reads the whole capture, which grows long.
    bool WaitForLog(const std::string& line)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!m_log.Has(line)) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The server sends its ID and takes the host's.
    static void Identify(ScriptedServer& server)
    {
        server.Send(KVSVC_SVRTOSVC_ID, {1, 0, 0});
        ASSERT_EQ(server.Read(32).size(), 32u);
    }

    bool WaitForPopup(uint32_t status)
    {
        for (int i = 0; i < 3000 && m_service->PopupStatus() != status; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_service->PopupStatus() == status;
    }

    // Waits for the next launch; the server connects, sends its ID and
    // reports that it runs.
    void ConnectRunningServer(ScriptedServer& server)
    {
        ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
        ASSERT_NO_FATAL_FAILURE(Identify(server));
        server.Send(KVSVC_SVRTOSVC_STATUS, {SVR_RUNNINGOK, 0});
        ASSERT_TRUE(WaitForPopup(SVR_RUNNINGOK));
    }

    std::vector<uint32_t> EventIds()
    {
        std::vector<uint32_t> ids;
        for (const auto& e : m_layer->Events())
            ids.push_back(e.eventId);
        return ids;
    }

    kvn_test::LogCapture m_log;
    std::string m_folder;
    std::unique_ptr<KeyStore> m_keys;
    std::unique_ptr<scm::FakeServiceLayer> m_layer = std::make_unique<scm::FakeServiceLayer>();
    std::unique_ptr<TestService> m_service;
    std::unique_ptr<scm::ServiceControlManager> m_scm;
    std::unique_ptr<scm::ServiceHandle> m_handle;
    bool m_gateLaunch = false;
    bool m_gateShutdown = false;
    bool m_gateRestart = false;
    // The signals that end the servers the host launches (set before Start).
    std::set<int> m_endingSignals{SIGTERM, SIGKILL};
    int m_failingLaunch = 0; // set before Start
    Gate m_launchGate;
    Gate m_shutdownGate;
    Gate m_restartGate;
    ManualClock m_clock;
};

TEST_F(ServiceRunTest, GreetsFollowsAndStopsTheServerNormallyOrFast)
{
    for (const uint32_t option : {0u, 2u}) {
        SCOPED_TRACE(option);
        TearDown();
        m_layer = std::make_unique<scm::FakeServiceLayer>();
        SetUp();
        SetParameter("ShutdownOption", option);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
        ScriptedServer server;
        ASSERT_NO_FATAL_FAILURE(ConnectServer(server));

        server.Send(KVSVC_SVRTOSVC_ID, {1, 0, 0});
        const std::vector<uint8_t> id = server.Read(32);
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(Word(id, 8), static_cast<uint32_t>(KVSVC_SVCTOSVR_ID));
        EXPECT_EQ(Word(id, 20), 1u);
        EXPECT_TRUE(WaitForPopup(SVR_STARTING));
        server.Send(KVSVC_SVRTOSVC_STATUS, {SVR_UNKNOWN, 0}); // shows the last again
        server.Send(KVSVC_SVRTOSVC_STATUS, {12, 0});          // only logged
        server.Send(KVSVC_SVRTOSVC_STATUS, {SVR_RUNNINGOK, 0});
        EXPECT_TRUE(WaitForPopup(SVR_RUNNINGOK));

        scm::Status status;
        ASSERT_EQ(m_handle->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
        const std::vector<uint8_t> stop = server.Read(20);
        ASSERT_EQ(stop.size(), 20u);
        EXPECT_EQ(Word(stop, 4), 20u);
        EXPECT_EQ(Word(stop, 8), option == 0 ? KVSVC_SVCTOSVR_STOP : KVSVC_SVCTOSVR_FORCE);
        server.Close();
        EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
        EXPECT_EQ(m_service->launches, 1);
        const std::vector<uint32_t> ids = EventIds();
        EXPECT_EQ(ids, (std::vector<uint32_t>{EVMSG_STARTED, EVMSG_STOPPED}));
        for (const char* line : {"Accepted connection from KORVANE server", "Received KVSVC_SVRTOSVC_ID",
                                 "eStatus: 12 dwinfo: 0", "Received SVR_RUNNINGOK status from server",
                                 "Service shutdown requested by SCM", "Signalling AllThreadsExited event"})
            EXPECT_TRUE(m_log.Has(line)) << line;
    }
}

TEST_F(ServiceRunTest, LostServerIsRestartedFiveTimesThenTheServiceStops)
{
    SetParameter("RecoveryOption", 1);
    SetParameter("PopupOff", 1);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int loss = 1; loss <= 6; ++loss) {
        SCOPED_TRACE(loss);
        ScriptedServer server;
        ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
        if (loss > 1) {
            EXPECT_EQ(m_service->PopupStatus(), kPopupRestarting);
            EXPECT_STREQ(m_service->Popup().Text(), "The KORVANE server is restarting");
            EXPECT_EQ(m_service->Popup().Icon(), ICON_WARNING);
        }
        server.Close();
    }
    EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
    EXPECT_EQ(m_service->launches, 6);
    EXPECT_EQ(m_service->RestartCount(), 5);
    EXPECT_TRUE(m_log.Has("Restarting the server per the KORVANE Server Recovery Option."));
    EXPECT_TRUE(m_log.Has("Initiating a server restart.  Server restart count: 5"));
}

// A server whose pipe closes before it reported SVR_RUNNINGOK or
// SVR_RUNNINGERR (its configuration could not be read, for one) did not
// start: the host says so, and restarts it as after any end, counting it.
// A server that ends once running is only a lost server.
TEST_F(ServiceRunTest, APipeClosingBeforeTheServerReportedRunningIsAFailedStart)
{
    SetParameter("RecoveryOption", 1);
    SetParameter("PopupOff", 1);
    ASSERT_NO_FATAL_FAILURE(Start());
    constexpr const char* kFailed = "KORVANE server start failed: ";
    struct Case {
        const char* name;
        std::vector<uint32_t> statuses;
        const char* line; // the failed start's line, or none
    };
    const Case cases[] = {
        {"reported failed", {SVR_STARTING, SVR_FAILED}, "the server reported SVR_FAILED and ended"},
        {"ended starting", {SVR_STARTING}, "the server ended before it reported running"},
        {"ended running", {SVR_STARTING, SVR_RUNNINGERR}, nullptr},
        {"ended starting again", {SVR_STARTING, SVR_RUNNINGOK, SVR_STOPPING, SVR_STARTING},
         "the server ended before it reported running"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
        server.Send(KVSVC_SVRTOSVC_ID, {1, 0, 0});
        ASSERT_EQ(server.Read(32).size(), 32u);
        for (uint32_t status : c.statuses)
            server.Send(KVSVC_SVRTOSVC_STATUS, {status, 0});
        const size_t before = m_log.Count(kFailed);
        const size_t named = c.line ? m_log.Count(c.line) : 0;
        server.Close();
        // The line comes before the restart is counted.
        for (int wait = 0; wait < 3000 && m_service->RestartCount() <= static_cast<int>(i); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(m_service->RestartCount(), static_cast<int>(i) + 1);
        EXPECT_EQ(m_log.Count(kFailed), before + (c.line ? 1 : 0));
        if (c.line) {
            EXPECT_EQ(m_log.Count(c.line), named + 1);
        }
    }
    EXPECT_TRUE(m_log.Has("Initiating a server restart.  Server restart count: 4"));
}

TEST_F(ServiceRunTest, OtherRecoveryOptionsStopTheServiceAtTheFirstLoss)
{
    for (const uint32_t option : {0u, 2u}) {
        SCOPED_TRACE(option);
        TearDown();
        m_layer = std::make_unique<scm::FakeServiceLayer>();
        SetUp();
        SetParameter("RecoveryOption", option);
        ASSERT_NO_FATAL_FAILURE(Start());
        ScriptedServer server;
        ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
        server.Close();
        EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
        EXPECT_EQ(m_service->launches, 1);
        EXPECT_TRUE(m_log.Has("Shutting down the service per the KORVANE Server Recovery Option."));
    }
}

TEST_F(ServiceRunTest, StopBeforeAnyServerConnectedStillEndsStopped)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(m_service->launched.wait(30000));
    scm::Status status;
    ASSERT_EQ(m_handle->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
    EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
    EXPECT_TRUE(m_log.Has("Server pipe not open. Message not sent"));
}

TEST_F(ServiceRunTest, StopDuringThePauseBeforeTheLaunchLaunchesNothing)
{
    m_gateLaunch = true;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(m_launchGate.WaitEntered());
    scm::Status status;
    ASSERT_EQ(m_handle->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
    m_launchGate.Open();
    EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
    EXPECT_EQ(m_service->launches, 0);
}

TEST_F(ServiceRunTest, StopAfterTheServerClosedOnlyFindsTheShutdownUnderWay)
{
    m_gateShutdown = true;
    ASSERT_NO_FATAL_FAILURE(Start());
    ScriptedServer server;
    ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
    server.Send(KVSVC_SVRTOSVC_STATUS, {SVR_CLOSING, 0});
    ASSERT_TRUE(m_shutdownGate.WaitEntered());
    // The stop's handler waits for the shut-down under way.
    std::thread stopper([this] {
        scm::Status status;
        m_handle->ControlService(scm::SERVICE_CONTROL_STOP, status);
    });
    while (!m_log.Has("Received SERVICE_CONTROL_STOP notification."))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_shutdownGate.Open();
    stopper.join();
    server.Close();
    EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
    EXPECT_TRUE(m_log.Has("Service shutdown requested by KORVANE server"));
    EXPECT_TRUE(m_log.Has("Shutdown already in progress. Exiting"));
    EXPECT_EQ(m_service->PopupStatus(), static_cast<uint32_t>(SVR_CLOSING));
}

// A process of this account other than the launched server: it connects to
// the service pipe and closes at once.
void ProbeServicePipe()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", CDeviceIpc::PipePath(kServicePipeName).c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 3);
    }
    int status = -1;
    for (int i = 0; i < 3000 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe did not connect: " << status;
}

// Each run of the table on a service of its own (RecoveryOption 1): what
// its servers do, then the restarts, lines, limit event and state that
// follow. A server's process is watched from its launch: its end, or no ID
// within 60 s of it, is a failed start. The restart count returns to 0 once
// a server has run 10 minutes; the sixth end within that window stops the
// service, saying so. Only the launched process is the service's server.
TEST_F(ServiceRunTest, EachRunEndsWithItsRestartsLinesEventAndState)
{
    using namespace std::chrono_literals;
    constexpr const char* kFailed = "KORVANE server start failed: ";
    constexpr const char* kNotConnected =
        "KORVANE server start failed: the server ended before it connected to the service pipe";
    constexpr const char* kNoId = "KORVANE server start failed: the server sent no ID message within 60 s";
    constexpr const char* kLimit = "The KORVANE server ended 6 times without running 10 minutes; the service stops.";
    constexpr const char* kRefused = "refused: it is not the server this service launched";
    struct Case {
        const char* name;
        std::function<void()> servers; // what the servers do
        int launches;
        int restarts;
        std::vector<std::pair<const char*, size_t>> lines; // a line and how often it was written
        bool limitEvent;
        uint32_t state;
    };
    ScriptedServer kept; // the server the probe case leaves running
    const Case cases[] = {
        {"ends before it connects",
         [&] {
             ASSERT_TRUE(WaitForLaunches(1));
             m_service->Latest()->End();
             ASSERT_TRUE(WaitForLaunches(2));
         },
         2, 1, {{kNotConnected, 1}, {kFailed, 1}, {kLimit, 0}}, false, scm::SERVICE_RUNNING},
        {"runs but never sends its ID",
         [&] {
             ScriptedServer server;
             ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
             const auto first = m_service->Latest();
             m_clock.advance(59s);
             m_clock.advance(1s);
             ASSERT_TRUE(WaitForLaunches(2));
             EXPECT_EQ(first->Signals(), std::vector<int>{SIGKILL}) << "the hung server was not ended";
         },
         2, 1, {{kNoId, 1}, {kFailed, 1}}, false, scm::SERVICE_RUNNING},
        {"six servers each end after serving longer than the window",
         [&] {
             for (int i = 0; i < 6; ++i) {
                 SCOPED_TRACE(i);
                 ScriptedServer server;
                 ASSERT_NO_FATAL_FAILURE(ConnectRunningServer(server));
                 m_clock.advance(10min);
                 server.Close();
                 ASSERT_TRUE(WaitForLaunches(i + 2));
             }
         },
         7, 1, {{kFailed, 0}, {kLimit, 0}}, false, scm::SERVICE_RUNNING},
        {"ten kills spread over a month",
         [&] {
             // How long each server ran; two of them ended within the
             // window, each a restart in a row.
             const std::chrono::minutes ran[] = {72h, 72h, 1min, 72h, 72h, 72h, 5min, 72h, 72h, 72h};
             for (size_t i = 0; i < std::size(ran); ++i) {
                 SCOPED_TRACE(i);
                 ScriptedServer server;
                 ASSERT_NO_FATAL_FAILURE(ConnectRunningServer(server));
                 m_clock.advance(ran[i]);
                 // A kill: the process ends and its pipe closes, one loss.
                 m_service->Latest()->End();
                 server.Close();
                 ASSERT_TRUE(WaitForLaunches(static_cast<int>(i) + 2));
             }
             // Restarts without end keep no thread of the servers before:
             // the listener's, and at most the newest server's.
             EXPECT_LE(m_service->HeldThreads(), 2u);
         },
         11, 1, {{kFailed, 0}, {kLimit, 0}, {"Server restart count: 2", 2}}, false, scm::SERVICE_RUNNING},
        {"crash-looping until the limit",
         [&] {
             for (int i = 0; i < 6; ++i) {
                 SCOPED_TRACE(i);
                 ScriptedServer server;
                 ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
                 ASSERT_NO_FATAL_FAILURE(Identify(server));
                 // A long start does not count: the window begins with
                 // the server running.
                 server.Send(KVSVC_SVRTOSVC_STATUS, {SVR_STARTING, 0});
                 m_clock.advance(20min);
                 server.Send(KVSVC_SVRTOSVC_STATUS, {SVR_RUNNINGOK, 0});
                 ASSERT_TRUE(WaitForPopup(SVR_RUNNINGOK));
                 m_clock.advance(10min - 1s);
                 server.Close();
                 if (i < 5) {
                     ASSERT_TRUE(WaitForLaunches(i + 2));
                 }
             }
             ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
         },
         6, 5, {{kLimit, 1}, {kFailed, 0}}, true, scm::SERVICE_STOPPED},
        {"a connection of the same account that closes at once",
         [&] {
             ASSERT_NO_FATAL_FAILURE(ConnectRunningServer(kept));
             ASSERT_NO_FATAL_FAILURE(ProbeServicePipe());
             ASSERT_TRUE(WaitForLog(kRefused)) << m_log.Text();
             // The running server is still the service's: heard, and not
             // signalled.
             kept.Send(KVSVC_SVRTOSVC_STATUS, {SVR_RUNNINGERR, 0});
             EXPECT_TRUE(WaitForPopup(SVR_RUNNINGERR));
             EXPECT_TRUE(m_service->Latest()->Signals().empty());
         },
         1, 0, {{kRefused, 1}, {kFailed, 0}, {"Accepted connection from KORVANE server", 1}}, false,
         scm::SERVICE_RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        m_layer = std::make_unique<scm::FakeServiceLayer>();
        SetUp();
        const size_t before = m_log.Text().size();
        SetParameter("RecoveryOption", 1);
        SetParameter("PopupOff", 1);
        ASSERT_NO_FATAL_FAILURE(Start());
        c.servers();
        EXPECT_EQ(m_service->launches, c.launches);
        EXPECT_EQ(m_service->RestartCount(), c.restarts);
        const std::string written = m_log.Text().substr(before);
        for (const auto& [line, times] : c.lines) {
            size_t n = 0;
            for (size_t at = written.find(line); at != std::string::npos; at = written.find(line, at + 1))
                ++n;
            EXPECT_EQ(n, times) << line;
        }
        std::vector<std::string> limitEvents;
        for (const auto& e : m_layer->Events()) {
            if (e.eventId == EVMSG_RESTARTLIMIT) {
                EXPECT_EQ(e.type, scm::EVENTLOG_ERROR_TYPE);
                limitEvents.push_back(e.text);
            }
        }
        EXPECT_EQ(limitEvents, c.limitEvent ? std::vector<std::string>{kLimit} : std::vector<std::string>{});
        EXPECT_EQ(State(), c.state);
    }
    // The probe's run: the service's stop still reaches its own server.
    scm::Status status;
    ASSERT_EQ(m_handle->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
    const std::vector<uint8_t> stop = kept.Read(20);
    ASSERT_EQ(stop.size(), 20u);
    EXPECT_EQ(Word(stop, 8), static_cast<uint32_t>(KVSVC_SVCTOSVR_STOP));
    EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
}

// A service that ends, ends the server it launched: STOP (or FORCE), then
// SIGTERM after the grace time, then SIGKILL; the shut-down control (what
// SIGTERM to the host becomes) the same. No server outlives STOPPED.
TEST_F(ServiceRunTest, AServiceThatEndsEndsTheServerItLaunched)
{
    struct Case {
        const char* name;
        uint32_t control;
        bool endsOnStop;
        std::set<int> endingSignals;
        std::vector<int> signals; // what the server was sent
    };
    const Case cases[] = {
        {"ends on STOP", scm::SERVICE_CONTROL_STOP, true, {SIGTERM, SIGKILL}, {}},
        {"ignores STOP", scm::SERVICE_CONTROL_STOP, false, {SIGTERM, SIGKILL}, {SIGTERM}},
        {"ignores STOP and SIGTERM", scm::SERVICE_CONTROL_STOP, false, {SIGKILL}, {SIGTERM, SIGKILL}},
        {"shut-down control, ignores STOP", scm::SERVICE_CONTROL_SHUTDOWN, false, {SIGTERM, SIGKILL}, {SIGTERM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        m_layer = std::make_unique<scm::FakeServiceLayer>();
        SetUp();
        m_gateShutdown = true;
        m_shutdownGate.entered = m_shutdownGate.open = false;
        m_endingSignals = c.endingSignals;
        ASSERT_NO_FATAL_FAILURE(Start());
        ScriptedServer server;
        ASSERT_NO_FATAL_FAILURE(ConnectRunningServer(server));
        std::thread control([&] {
            if (c.control == scm::SERVICE_CONTROL_SHUTDOWN) {
                m_service->Handler(c.control);
            } else {
                scm::Status status;
                m_handle->ControlService(c.control, status);
            }
        });
        ASSERT_TRUE(m_shutdownGate.WaitEntered());
        const std::vector<uint8_t> stop = server.Read(20);
        ASSERT_EQ(stop.size(), 20u);
        EXPECT_EQ(Word(stop, 8), static_cast<uint32_t>(KVSVC_SVCTOSVR_STOP));
        if (c.endsOnStop) {
            m_service->Latest()->End();
            server.Close();
        }
        m_shutdownGate.Open();
        control.join();
        EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
        EXPECT_EQ(m_service->Latest()->Signals(), c.signals);
        EXPECT_TRUE(m_service->Latest()->Ended()) << "the server outlived the service";
        EXPECT_EQ(m_service->launches, 1);
    }
}

// A restart whose launch fails ends the service, and the server lost
// before it is no longer the service's: its end is not waited for again,
// nor is it signalled, nor said not to end.
TEST_F(ServiceRunTest, ARestartWhoseLaunchFailsLeavesNoServerToEnd)
{
    SetParameter("RecoveryOption", 1);
    SetParameter("PopupOff", 1);
    m_failingLaunch = 2;
    ASSERT_NO_FATAL_FAILURE(Start());
    ScriptedServer server;
    ASSERT_NO_FATAL_FAILURE(ConnectRunningServer(server));
    const auto lost = m_service->Latest();
    server.Close();
    EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
    EXPECT_EQ(m_service->launches, 2);
    EXPECT_TRUE(m_log.Has("StartServer failed"));
    EXPECT_FALSE(m_log.Has("did not end")) << m_log.Text();
    EXPECT_FALSE(m_log.Has("Waiting up to"));
    EXPECT_TRUE(lost->Signals().empty());
}

// A stop that comes while the host pauses between two runs ends the
// service: no further server, STOPPED.
TEST_F(ServiceRunTest, AStopBetweenTwoRunsIsNotForgotten)
{
    SetParameter("PopupOff", 1);
    m_gateRestart = true;
    ASSERT_NO_FATAL_FAILURE(Start());
    ScriptedServer server;
    ASSERT_NO_FATAL_FAILURE(ConnectServer(server));
    server.Close();
    ASSERT_TRUE(m_restartGate.WaitEntered());
    scm::Status status;
    ASSERT_EQ(m_handle->ControlService(scm::SERVICE_CONTROL_STOP, status), scm::ERROR_OK);
    m_restartGate.Open();
    EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));
    EXPECT_EQ(m_service->launches, 1);
}

TEST(StatusPopupTest, StatusesShowTheirTextAndIconAndZeroShowsTheLastAgain)
{
    kvn_test::LogCapture log;
    CStatusPopup popup;
    EXPECT_STREQ(popup.Text(), "The KORVANE server status is unknown");
    EXPECT_EQ(popup.Icon(), ICON_UNKNOWN);
    struct Case {
        uint32_t status;
        uint32_t shown;
        const char* text;
        int icon;
    };
    const std::vector<Case> cases = {
        {SVR_STARTING, SVR_STARTING, "The KORVANE server is starting", ICON_WARNING},
        {SVR_UNKNOWN, SVR_STARTING, "The KORVANE server is starting", ICON_WARNING},
        {SVR_RUNNINGERR, SVR_RUNNINGERR, "The KORVANE server is running with an error", ICON_ERROR},
        {10, SVR_RUNNINGERR, "The KORVANE server is running with an error", ICON_ERROR},
        {SVR_FAILED, SVR_FAILED, "The KORVANE server has crashed", ICON_ERROR},
        {SVR_RUNNINGOK, SVR_RUNNINGOK, "The KORVANE server is running", ICON_OK},
        {kPopupRestarting, kPopupRestarting, "The KORVANE server is restarting", ICON_WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_TRUE(popup.UpdateDialogStatus(c.status));
        EXPECT_EQ(popup.LastStatus(), c.shown);
        EXPECT_STREQ(popup.Text(), c.text);
        EXPECT_EQ(popup.Icon(), c.icon);
    }
    const std::string text = log.Text();
    const size_t first = text.find("Updating dialog status to STARTING");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Updating dialog status to STARTING", first + 1), std::string::npos)
        << "status 0 logs the status it shows again";
    EXPECT_NE(text.find("Updating dialog status to RESTARTING"), std::string::npos);
}

} // namespace
