// The service-control layer behind its interface: the manager's answers
// run against the real layer (a temporary key store) and the in-process
// fake alike; the fake's running services, controls, access, time-outs and
// events as the service host's and the service manager's tests use them.
#include "platform/fake/service_layer.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace kvn::scm;

// One layer to run the cases on: the real one over a temporary store, or
// the fake.
struct LayerUnderTest {
    std::filesystem::path base;
    std::unique_ptr<kvn::KeyStore> store;
    std::unique_ptr<ServiceLayer> layer;
    std::string missingImage;
    std::string image;

    explicit LayerUnderTest(bool real)
    {
        if (real) {
            base = std::filesystem::temp_directory_path() / ("kvn-layer-" + std::to_string(::getpid()));
            std::filesystem::remove_all(base);
            std::filesystem::create_directories(base / "keys");
            store = std::make_unique<kvn::KeyStore>((base / "keys").string(), (base / "user").string());
            layer = SystemServiceLayer(*store);
            image = "/bin/true";
        } else {
            auto fake = std::make_unique<FakeServiceLayer>();
            image = "/fake/dummy";
            fake->SetProgram(image, [](FakeServiceLayer&, const std::string&) {});
            layer = std::move(fake);
        }
        missingImage = (base.empty() ? std::filesystem::path("/fake") : base) / "no-such-image";
    }
    ~LayerUnderTest()
    {
        layer.reset();
        if (!base.empty())
            std::filesystem::remove_all(base);
    }
};

class ServiceLayerTest : public ::testing::TestWithParam<bool> {};

// What the manager answers before any service runs: the same from both.
TEST_P(ServiceLayerTest, ManagerAnswersAlikeOnBothLayers)
{
    LayerUnderTest t(GetParam());
    uint32_t error = 99;
    auto scm = t.layer->OpenSCManager(true, error);
    ASSERT_EQ(error, ERROR_OK);
    ASSERT_TRUE(scm);
    EXPECT_TRUE(scm->HasFullAccess());

    Config config;
    config.imagePath = t.image;
    config.startType = SERVICE_DEMAND_START;
    config.displayName = "Dummy";
    EXPECT_EQ(scm->CreateService("dummy", config), ERROR_OK);
    EXPECT_EQ(scm->CreateService("dummy", config), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(scm->CreateService("../x", config), ERROR_NO_SUCH_SERVICE);
    config.imagePath = t.missingImage;
    EXPECT_EQ(scm->CreateService("lost", config), ERROR_OK);
    EXPECT_TRUE(scm->Exists("dummy"));
    EXPECT_FALSE(scm->Exists("other"));
    EXPECT_EQ(scm->EnumServices(), (std::vector<std::string>{"dummy", "lost"}));

    Status status;
    status.currentState = 0;
    EXPECT_EQ(scm->QueryServiceStatus("dummy", status), ERROR_OK);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    Config read;
    EXPECT_EQ(scm->QueryServiceConfig("dummy", read), ERROR_OK);
    EXPECT_EQ(read.imagePath, t.image);
    EXPECT_EQ(read.displayName, "Dummy");
    EXPECT_EQ(read.startType, SERVICE_DEMAND_START);

    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t error;
    };
    const std::vector<Case> cases = {
        {"status of an unknown service", [&] { return scm->QueryServiceStatus("other", status); }, ERROR_NO_SUCH_SERVICE},
        {"config of an unknown service", [&] { return scm->QueryServiceConfig("other", read); }, ERROR_NO_SUCH_SERVICE},
        {"start of an unknown service", [&] { return scm->StartService("other"); }, ERROR_NO_SUCH_SERVICE},
        {"start type out of range", [&] { return scm->ChangeServiceConfig("dummy", 7); }, ERROR_CONTROL_NOT_ACCEPTED},
        {"start of a missing image", [&] { return scm->StartService("lost"); }, ERROR_IMAGE_NOT_FOUND},
        {"control to a stopped service", [&] { return scm->ControlService("dummy", SERVICE_CONTROL_STOP, status); },
         ERROR_NOT_ACTIVE},
        {"control to an unknown service", [&] { return scm->ControlService("other", 129, status); },
         ERROR_NO_SUCH_SERVICE},
        {"disable", [&] { return scm->ChangeServiceConfig("dummy", SERVICE_DISABLED); }, ERROR_OK},
        {"start of a disabled service", [&] { return scm->StartService("dummy"); }, ERROR_SERVICE_DISABLED},
        {"delete", [&] { return scm->DeleteService("lost"); }, ERROR_OK},
        {"delete again", [&] { return scm->DeleteService("lost"); }, ERROR_NO_SUCH_SERVICE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.error) << c.what;
    EXPECT_EQ(scm->QueryServiceConfig("dummy", read), ERROR_OK);
    EXPECT_EQ(read.startType, SERVICE_DISABLED);

    // Connect access: the status only.
    auto connect = t.layer->OpenSCManager(false, error);
    ASSERT_TRUE(connect);
    EXPECT_FALSE(connect->HasFullAccess());
    EXPECT_EQ(connect->QueryServiceStatus("dummy", status), ERROR_OK);
    EXPECT_EQ(connect->QueryServiceConfig("dummy", read), ERROR_ACCESS_DENIED_SCM);
    EXPECT_EQ(connect->ChangeServiceConfig("dummy", SERVICE_AUTO_START), ERROR_ACCESS_DENIED_SCM);
    EXPECT_EQ(connect->StartService("dummy"), ERROR_ACCESS_DENIED_SCM);
    EXPECT_EQ(connect->ControlService("dummy", SERVICE_CONTROL_STOP, status), ERROR_ACCESS_DENIED_SCM);
    EXPECT_EQ(connect->CreateService("new", config), ERROR_ACCESS_DENIED_SCM);
    EXPECT_EQ(connect->DeleteService("dummy"), ERROR_ACCESS_DENIED_SCM);
    EXPECT_TRUE(scm->Exists("dummy"));

    // A dispatcher this layer did not start is refused.
    EXPECT_EQ(t.layer->StartServiceCtrlDispatcher("dummy", [] {}), ERROR_NOT_STARTED_BY_LAYER);
    EXPECT_FALSE(t.layer->RegisterServiceCtrlHandler("dummy", [](uint32_t) {}));
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, ServiceLayerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Real" : "Fake"; });

// The dummy service of the tests: reports START_PENDING then RUNNING,
// logs every control, stops on 1 (or 5, the system going down).
struct Dummy {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> controls;
    bool stop = false;
    std::atomic<bool> handlerOnMainThread{true};

    void Run(ServiceLayer& layer, const std::string& name)
    {
        const auto dispatcherThread = std::this_thread::get_id();
        layer.StartServiceCtrlDispatcher(name, [&] {
            layer.RegisterServiceCtrlHandler(name, [&](uint32_t control) {
                if (std::this_thread::get_id() != dispatcherThread)
                    handlerOnMainThread = false;
                Status s;
                s.controlsAccepted = SERVICE_ACCEPT_STOP;
                s.currentState = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN
                    ? SERVICE_STOP_PENDING
                    : SERVICE_RUNNING;
                layer.SetServiceStatus(s);
                std::lock_guard<std::mutex> g(lock);
                controls.push_back(control);
                if (s.currentState == SERVICE_STOP_PENDING)
                    stop = true;
                changed.notify_all();
            });
            Status s;
            s.currentState = SERVICE_START_PENDING;
            layer.SetServiceStatus(s);
            s.currentState = SERVICE_RUNNING;
            s.controlsAccepted = SERVICE_ACCEPT_STOP;
            layer.SetServiceStatus(s);
            std::unique_lock<std::mutex> l(lock);
            changed.wait(l, [&] { return stop; });
        });
    }
};

// Polls a status until it reads the state (bounded).
bool WaitForState(ServiceControlManager& scm, const std::string& name, uint32_t state)
{
    for (int i = 0; i < 500; ++i) {
        Status status;
        if (scm.QueryServiceStatus(name, status) == ERROR_OK && status.currentState == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(FakeServiceLayerTest, DummyRunsTakesControlsOnTheDispatcherThreadAndStops)
{
    auto owned = std::make_unique<FakeServiceLayer>();
    FakeServiceLayer& layer = *owned;
    Dummy dummy;
    layer.SetProgram("/opt/dummy", [&](FakeServiceLayer& l, const std::string& name) { dummy.Run(l, name); });
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    Config config;
    config.imagePath = "/opt/dummy";
    ASSERT_EQ(scm->CreateService("dummy", config), ERROR_OK);

    ASSERT_EQ(scm->StartService("dummy"), ERROR_OK);
    ASSERT_TRUE(WaitForState(*scm, "dummy", SERVICE_RUNNING));
    EXPECT_EQ(scm->StartService("dummy"), ERROR_ALREADY_RUNNING);
    EXPECT_EQ(scm->DeleteService("dummy"), ERROR_ALREADY_RUNNING);

    Status status;
    EXPECT_EQ(scm->ControlService("dummy", 129, status), ERROR_OK);
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    EXPECT_EQ(scm->ControlService("dummy", SERVICE_CONTROL_PAUSE, status), ERROR_CONTROL_NOT_ACCEPTED);
    EXPECT_EQ(scm->ControlService("dummy", 300, status), ERROR_CONTROL_NOT_ACCEPTED);
    EXPECT_EQ(scm->ControlService("dummy", SERVICE_CONTROL_INTERROGATE, status), ERROR_OK);
    EXPECT_EQ(scm->ControlService("dummy", SERVICE_CONTROL_STOP, status), ERROR_OK);
    EXPECT_TRUE(status.currentState == SERVICE_STOP_PENDING || status.currentState == SERVICE_STOPPED);
    EXPECT_TRUE(WaitForState(*scm, "dummy", SERVICE_STOPPED));
    EXPECT_EQ(scm->ControlService("dummy", 129, status), ERROR_NOT_ACTIVE);
    {
        std::lock_guard<std::mutex> g(dummy.lock);
        EXPECT_EQ(dummy.controls, (std::vector<uint32_t>{129, SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
    }
    EXPECT_TRUE(dummy.handlerOnMainThread);

    // Started again after it stopped; the layer going away sends it the
    // system's shut-down.
    dummy.stop = false;
    ASSERT_EQ(scm->StartService("dummy"), ERROR_OK);
    ASSERT_TRUE(WaitForState(*scm, "dummy", SERVICE_RUNNING));
    scm.reset();
    owned.reset();
    std::lock_guard<std::mutex> g(dummy.lock);
    EXPECT_EQ(dummy.controls.back(), SERVICE_CONTROL_SHUTDOWN);
}

// A program that never calls its dispatcher: 1053 after the shortened
// bound, and its late call is refused as the real layer ends the process.
TEST(FakeServiceLayerTest, ServiceThatNeverReportsTimesOutAndIsEnded)
{
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    uint32_t lateAnswer = 0;
    auto owned = std::make_unique<FakeServiceLayer>();
    FakeServiceLayer& layer = *owned;
    layer.SetProgram("/opt/silent", [&](FakeServiceLayer& l, const std::string& name) {
        {
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return release; });
        }
        const uint32_t answer = l.StartServiceCtrlDispatcher(name, [] {});
        std::lock_guard<std::mutex> g(lock);
        lateAnswer = answer;
    });
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    Config config;
    config.imagePath = "/opt/silent";
    ASSERT_EQ(scm->CreateService("silent", config), ERROR_OK);
    scm->SetStartTimeoutMs(50);
    EXPECT_EQ(scm->StartService("silent"), ERROR_REQUEST_TIMEOUT);
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    changed.notify_all();
    owned.reset(); // waits for the program
    EXPECT_EQ(lateAnswer, ERROR_NOT_STARTED_BY_LAYER);
}

// A handler that does not answer within the control bound: 1053.
TEST(FakeServiceLayerTest, ControlNotAnsweredInTimeIsATimeOut)
{
    FakeServiceLayer layer;
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    bool stop = false;
    layer.SetProgram("/opt/slow", [&](FakeServiceLayer& l, const std::string& name) {
        l.StartServiceCtrlDispatcher(name, [&] {
            l.RegisterServiceCtrlHandler(name, [&](uint32_t control) {
                std::unique_lock<std::mutex> g(lock);
                changed.wait(g, [&] { return release; });
                if (control == SERVICE_CONTROL_STOP)
                    stop = true;
                changed.notify_all();
            });
            Status s;
            s.currentState = SERVICE_RUNNING;
            s.controlsAccepted = SERVICE_ACCEPT_STOP;
            l.SetServiceStatus(s);
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return stop; });
        });
    });
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    Config config;
    config.imagePath = "/opt/slow";
    ASSERT_EQ(scm->CreateService("slow", config), ERROR_OK);
    ASSERT_EQ(scm->StartService("slow"), ERROR_OK);
    ASSERT_TRUE(WaitForState(*scm, "slow", SERVICE_RUNNING));
    scm->SetControlTimeoutMs(50);
    Status status;
    EXPECT_EQ(scm->ControlService("slow", 129, status), ERROR_REQUEST_TIMEOUT);
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    changed.notify_all();
    scm->SetControlTimeoutMs(30000);
    EXPECT_EQ(scm->ControlService("slow", SERVICE_CONTROL_STOP, status), ERROR_OK);
    EXPECT_TRUE(WaitForState(*scm, "slow", SERVICE_STOPPED));
}

TEST(FakeServiceLayerTest, NonAdministratorGetsConnectAccessOnly)
{
    FakeServiceLayer layer;
    layer.SetCallerIsAdministrator(false);
    uint32_t error = 0;
    EXPECT_FALSE(layer.OpenSCManager(true, error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED_SCM);
    auto connect = layer.OpenSCManager(false, error);
    ASSERT_TRUE(connect);
    EXPECT_EQ(error, ERROR_OK);
    EXPECT_EQ(connect->StartService("any"), ERROR_ACCESS_DENIED_SCM);
}

TEST(FakeServiceLayerTest, EventsAreKeptWithTheirTextFilledIn)
{
    FakeServiceLayer layer;
    RegisterEventMessages("KVN_FakeTest", {{0x4000006B, "Debug: %1"}});
    EXPECT_TRUE(layer.ReportEvent("KVN_FakeTest", 4, 0x4000006B, {"SERVICE_CONTROL_STOP"}));
    EXPECT_TRUE(layer.ReportEvent("KVN_FakeTest", 1, 0x1, {"x"}));
    const auto events = layer.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "Debug: SERVICE_CONTROL_STOP");
    EXPECT_EQ(events[0].type, 4);
    EXPECT_EQ(events[1].text, "Event 0x00000001 x");
    EXPECT_EQ(events[1].source, "KVN_FakeTest");
}

} // namespace
