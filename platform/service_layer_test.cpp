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
#include <pwd.h>
#include <unistd.h>

namespace {

using namespace kvn::scm;

// One layer to run the cases on: the real one over a temporary store, or
// the fake.
struct LayerUnderTest {
    // Empty for the fake, which is how the destructor knows that there is no folder to remove.
    std::filesystem::path base;
    // Declared ahead of the layer built over it, so that it is also destroyed after it.
    std::unique_ptr<kvn::KeyStore> store;
    std::unique_ptr<ServiceLayer> layer;
    std::string missingImage;
    std::string image;

    explicit LayerUnderTest(bool real)
    {
        if (real) {
            // The process id keeps test processes that run at the same time out of each other's
            // folder.
            base = std::filesystem::temp_directory_path() / ("kvn-layer-" + std::to_string(::getpid()));
            // Clears what an earlier process with the same id may have left, so the store starts
            // without services.
            std::filesystem::remove_all(base);
            std::filesystem::create_directories(base / "keys");
            store = std::make_unique<kvn::KeyStore>((base / "keys").string(), (base / "user").string());
            layer = SystemServiceLayer(*store);
            image = "/bin/true";
        } else {
            auto fake = std::make_unique<FakeServiceLayer>();
            image = "/fake/dummy";
            // Registers the path so that the fake knows an image there. The program does nothing,
            // since the cases that run on both layers never get a service started.
            fake->SetProgram(image, [](FakeServiceLayer&, const std::string&) {});
            layer = std::move(fake);
        }
        // Under the fake this becomes /fake/no-such-image, for which no program was set; under the
        // real layer it is a file that was not created.
        missingImage = (base.empty() ? std::filesystem::path("/fake") : base) / "no-such-image";
    }
    ~LayerUnderTest()
    {
        // Ends the layer while its store and folder still exist.
        layer.reset();
        if (!base.empty())
            std::filesystem::remove_all(base);
    }
};

// The handle of a service that exists (the error in the trace otherwise).
std::unique_ptr<ServiceHandle> Open(ServiceControlManager& scm, const std::string& name,
                                    uint32_t access = SERVICE_ALL_ACCESS)
{
    // A number the callers do not expect, so an error that OpenService leaves unwritten is
    // noticed.
    uint32_t error = 99;
    auto service = scm.OpenService(name, access, error);
    EXPECT_TRUE(service) << name << " error " << error;
    // Tests the error only when a service came back. Without one it compares error with itself, as
    // the check above has already failed.
    EXPECT_EQ(error, service ? ERROR_OK : error);
    return service;
}

// The parameter picks the layer: true for the real one, false for the fake.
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
    // A name with a path in it is refused, and the list further down shows that it left no entry.
    EXPECT_EQ(scm->CreateService("../x", config), ERROR_NO_SUCH_SERVICE);
    config.imagePath = t.missingImage;
    // Creating does not look for the image. Its absence comes out only at the start, as
    // ERROR_IMAGE_NOT_FOUND in the table below.
    EXPECT_EQ(scm->CreateService("lost", config), ERROR_OK);
    EXPECT_TRUE(scm->Exists("dummy"));
    EXPECT_FALSE(scm->Exists("other"));
    EXPECT_EQ(scm->EnumServices(), (std::vector<std::string>{"dummy", "lost"}));
    EXPECT_FALSE(scm->OpenService("other", SERVICE_QUERY_STATUS, error));
    EXPECT_EQ(error, ERROR_NO_SUCH_SERVICE);

    auto dummy = Open(*scm, "dummy");
    auto lost = Open(*scm, "lost");
    ASSERT_TRUE(dummy && lost);
    EXPECT_EQ(dummy->Name(), "dummy");
    Status status;
    // Cleared so that the state compared below has to come from the call.
    status.currentState = 0;
    EXPECT_EQ(dummy->QueryServiceStatus(status), ERROR_OK);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    Config read;
    EXPECT_EQ(dummy->QueryServiceConfig(read), ERROR_OK);
    EXPECT_EQ(read.imagePath, t.image);
    EXPECT_EQ(read.displayName, "Dummy");
    EXPECT_EQ(read.startType, SERVICE_DEMAND_START);

    struct Case {
        const char* what;
        // Kept as a function, because the call must happen when its turn in the table comes and
        // not while the table is built.
        std::function<uint32_t()> call;
        uint32_t error;
    };
    // The order matters, as the cases share two services and build on each other. The stopped
    // service must be disabled before its start is refused for that reason, and "lost" must still
    // exist for the missing image and be deleted before the last two cases.
    const std::vector<Case> cases = {
        {"start type out of range", [&] { return dummy->ChangeServiceConfig(7); }, ERROR_CONTROL_NOT_ACCEPTED},
        {"start of a missing image", [&] { return lost->StartService(); }, ERROR_IMAGE_NOT_FOUND},
        {"stop to a stopped service", [&] { return dummy->ControlService(SERVICE_CONTROL_STOP, status); },
         ERROR_NOT_ACTIVE},
        {"user control to a stopped service", [&] { return dummy->ControlService(129, status); }, ERROR_NOT_ACTIVE},
        {"the system's shut-down control", [&] { return dummy->ControlService(SERVICE_CONTROL_SHUTDOWN, status); },
         ERROR_CONTROL_NOT_ACCEPTED},
        {"disable", [&] { return dummy->ChangeServiceConfig(SERVICE_DISABLED); }, ERROR_OK},
        {"start of a disabled service", [&] { return dummy->StartService(); }, ERROR_SERVICE_DISABLED},
        {"delete", [&] { return lost->DeleteService(); }, ERROR_OK},
        {"delete again", [&] { return lost->DeleteService(); }, ERROR_NO_SUCH_SERVICE},
        {"status of a deleted service", [&] { return lost->QueryServiceStatus(status); }, ERROR_NO_SUCH_SERVICE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.error) << c.what;
    // Read again after the table: the disabling has lasted, and the refused start type 7 was not
    // stored.
    EXPECT_EQ(dummy->QueryServiceConfig(read), ERROR_OK);
    EXPECT_EQ(read.startType, SERVICE_DISABLED);

    // A dispatcher this layer did not start is refused.
    EXPECT_EQ(t.layer->StartServiceCtrlDispatcher("dummy", [] {}), ERROR_NOT_STARTED_BY_LAYER);
    // Zero is the answer of a refused registration. The status report that follows uses 1, a
    // handle that this layer has not given out.
    EXPECT_EQ(t.layer->RegisterServiceCtrlHandler("dummy", [](uint32_t) {}), 0u);
    EXPECT_FALSE(t.layer->SetServiceStatus(1, Status{}));
}

// Each call of a handle needs its own right: a handle opened for one right
// gets ERROR_ACCESS_DENIED_SCM for every other call and the layer's answer
// for its own; a manager with connect access grants the status only.
TEST_P(ServiceLayerTest, EachCallNeedsTheRightItsHandleWasOpenedWith)
{
    LayerUnderTest t(GetParam());
    uint32_t error = 99;
    auto scm = t.layer->OpenSCManager(true, error);
    ASSERT_TRUE(scm);
    Config config;
    config.imagePath = t.image;
    config.startType = SERVICE_DISABLED; // a start that got through answers 1058
    // The service stays stopped and disabled, so a call that has its right still gets a definite
    // answer from the layer, and no program has to run.
    ASSERT_EQ(scm->CreateService("dummy", config), ERROR_OK);

    struct Call {
        const char* what;
        // Serves twice: as the access a handle is opened with, and as the right this call needs.
        uint32_t right;
        std::function<uint32_t(ServiceHandle&)> call;
        uint32_t answer; // the layer's answer once the right is there
    };
    // No call in the table alters the service: the configuration change writes the start type it
    // already has. So the calls can be repeated on every handle in any order with the same
    // answers. Deleting would break that and is tested apart.
    const std::vector<Call> calls = {
        {"query status", SERVICE_QUERY_STATUS, [](ServiceHandle& h) { Status s; return h.QueryServiceStatus(s); },
         ERROR_OK},
        {"query config", SERVICE_QUERY_CONFIG, [](ServiceHandle& h) { Config c; return h.QueryServiceConfig(c); },
         ERROR_OK},
        {"change config", SERVICE_CHANGE_CONFIG,
         [](ServiceHandle& h) { return h.ChangeServiceConfig(SERVICE_DISABLED); }, ERROR_OK},
        {"start", SERVICE_START, [](ServiceHandle& h) { return h.StartService(); }, ERROR_SERVICE_DISABLED},
        {"stop", SERVICE_STOP,
         [](ServiceHandle& h) { Status s; return h.ControlService(SERVICE_CONTROL_STOP, s); }, ERROR_NOT_ACTIVE},
        {"pause", SERVICE_PAUSE_CONTINUE,
         [](ServiceHandle& h) { Status s; return h.ControlService(SERVICE_CONTROL_PAUSE, s); }, ERROR_NOT_ACTIVE},
        {"interrogate", SERVICE_INTERROGATE,
         [](ServiceHandle& h) { Status s; return h.ControlService(SERVICE_CONTROL_INTERROGATE, s); },
         ERROR_NOT_ACTIVE},
        {"user control", SERVICE_USER_DEFINED_CONTROL,
         [](ServiceHandle& h) { Status s; return h.ControlService(129, s); }, ERROR_NOT_ACTIVE},
    };
    // Pairs each of the eight rights with each of the eight calls. Of the 64 pairs, the 8 where
    // the rights match get the layer's own answer and the other 56 are denied.
    for (const Call& opened : calls) {
        auto service = Open(*scm, "dummy", opened.right);
        ASSERT_TRUE(service);
        EXPECT_EQ(service->Access(), opened.right);
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string("opened for ") + opened.what + ", calling " + c.what);
            EXPECT_EQ(c.call(*service), c.right == opened.right ? c.answer : ERROR_ACCESS_DENIED_SCM);
        }
        EXPECT_EQ(service->DeleteService(), ERROR_ACCESS_DENIED_SCM) << opened.what;
    }
    // The refused deletions, one on each handle, have left the service in place.
    EXPECT_TRUE(scm->Exists("dummy"));

    // Connect access: a status handle, nothing more, and an unknown
    // service is still told apart from a refused one.
    auto connect = t.layer->OpenSCManager(false, error);
    ASSERT_TRUE(connect);
    EXPECT_FALSE(connect->HasFullAccess());
    EXPECT_EQ(connect->CreateService("new", config), ERROR_ACCESS_DENIED_SCM);
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        // Set anew for each round, so the answer of the round before cannot pass for this one.
        error = 99;
        // For the first call both rights are the same bit and the open succeeds. In the other
        // rounds one right too many refuses the whole open; no handle with fewer rights is given
        // instead.
        auto refused = connect->OpenService("dummy", c.right | SERVICE_QUERY_STATUS, error);
        EXPECT_EQ(refused != nullptr, c.right == SERVICE_QUERY_STATUS);
        EXPECT_EQ(error, c.right == SERVICE_QUERY_STATUS ? ERROR_OK : ERROR_ACCESS_DENIED_SCM);
    }
    // Neither right is in the table above. SERVICE_ALL_ACCESS includes the status right, yet it is
    // refused as a whole too.
    for (const uint32_t access : {static_cast<uint32_t>(SERVICE_DELETE), static_cast<uint32_t>(SERVICE_ALL_ACCESS)}) {
        EXPECT_FALSE(connect->OpenService("dummy", access, error));
        EXPECT_EQ(error, ERROR_ACCESS_DENIED_SCM);
    }
    // The access asked for would be granted here, so the answer is about the name alone.
    EXPECT_FALSE(connect->OpenService("other", SERVICE_QUERY_STATUS, error));
    EXPECT_EQ(error, ERROR_NO_SUCH_SERVICE);
    auto status = Open(*connect, "dummy", SERVICE_QUERY_STATUS);
    ASSERT_TRUE(status);
    Status read;
    EXPECT_EQ(status->QueryServiceStatus(read), ERROR_OK);
    EXPECT_EQ(read.currentState, SERVICE_STOPPED);

    // Deleting needs its right, and then goes through.
    auto doomed = Open(*scm, "dummy", SERVICE_DELETE);
    ASSERT_TRUE(doomed);
    // The handle was opened with the delete right and no other, which shows that deleting needs
    // nothing more.
    EXPECT_EQ(doomed->DeleteService(), ERROR_OK);
    EXPECT_FALSE(scm->Exists("dummy"));
}

// ObjectName records the account the service runs as: the layer's own,
// asked for by its name, by the local system account's or by none; any
// other account is refused, since the service would not run as it.
TEST_P(ServiceLayerTest, ObjectNameIsTheAccountTheServiceRunsAs)
{
    LayerUnderTest t(GetParam());
    uint32_t error = 99;
    auto scm = t.layer->OpenSCManager(true, error);
    ASSERT_TRUE(scm);
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    // Copied at once, because getpwuid returns storage that a later call may overwrite.
    const std::string self = pw->pw_name;
    struct Case {
        const char* service;
        std::string asked;
        uint32_t error;
    };
    // Four ways of asking lead to the account of this process; the last name is made from it by
    // adding a suffix, so it is sure to differ.
    const std::vector<Case> cases = {
        {"none", "", ERROR_OK},
        {"system", kLocalSystemAccount, ERROR_OK},
        {"dotted", ".\\localsystem", ERROR_OK},
        {"own", self, ERROR_OK},
        {"other", self + "-not", ERROR_INVALID_SERVICE_ACCOUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        Config config;
        config.imagePath = t.image;
        config.objectName = c.asked;
        EXPECT_EQ(scm->CreateService(c.service, config), c.error);
        if (c.error != ERROR_OK) {
            // A refused account must not leave a half-made service behind.
            EXPECT_FALSE(scm->Exists(c.service));
            continue;
        }
        auto service = Open(*scm, c.service, SERVICE_QUERY_CONFIG);
        ASSERT_TRUE(service);
        Config read;
        EXPECT_EQ(service->QueryServiceConfig(read), ERROR_OK);
        // What is stored is the resolved account, not the text asked for: a service created with
        // an empty name or with ".\localsystem" reads back the process's own user name.
        EXPECT_EQ(read.objectName, self);
    }
}

// Runs each case of the suite once per layer and ends the test's name in Real or Fake, so a
// failure tells which layer differs.
INSTANTIATE_TEST_SUITE_P(RealAndFake, ServiceLayerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Real" : "Fake"; });

// The dummy service of the tests: reports START_PENDING then RUNNING,
// logs every control, stops on 1 (or 5, the system going down).
struct Dummy {
    // Guards controls and stop, which the handler changes on the dispatcher's thread while the
    // service's main function and the test look at them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> controls;
    // Ends the main function once set. It stays set after a run, so a test that starts the service
    // again has to clear it first.
    bool stop = false;
    // Begins as true and is only ever cleared, so a single control on another thread than the
    // dispatcher's is enough to fail the check.
    std::atomic<bool> handlerOnMainThread{true};
    // Atomic because the service's main function writes it while the handler and the test may read
    // it from their own threads.
    std::atomic<ServiceStatusHandle> handle{0};

    // The program of the service. The calling thread becomes the dispatcher and takes the
    // controls, while the function passed to it is the service's main: it registers the handler,
    // reports its states and then sleeps until a control sets stop.
    void Run(ServiceLayer& layer, const std::string& name)
    {
        const auto dispatcherThread = std::this_thread::get_id();
        layer.StartServiceCtrlDispatcher(name, [&] {
            handle = layer.RegisterServiceCtrlHandler(name, [&](uint32_t control) {
                if (std::this_thread::get_id() != dispatcherThread)
                    handlerOnMainThread = false;
                Status s;
                s.controlsAccepted = SERVICE_ACCEPT_STOP;
                s.currentState = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN
                    ? SERVICE_STOP_PENDING
                    : SERVICE_RUNNING;
                // Reported before stop is set. Once stop is set the main function may return and
                // end the run, and the handle of an ended run is refused.
                layer.SetServiceStatus(handle, s);
                std::lock_guard<std::mutex> g(lock);
                controls.push_back(control);
                if (s.currentState == SERVICE_STOP_PENDING)
                    stop = true;
                changed.notify_all();
            });
            Status s;
            s.currentState = SERVICE_START_PENDING;
            layer.SetServiceStatus(handle, s);
            s.currentState = SERVICE_RUNNING;
            s.controlsAccepted = SERVICE_ACCEPT_STOP;
            layer.SetServiceStatus(handle, s);
            std::unique_lock<std::mutex> l(lock);
            // The condition is tested before sleeping, so a stop that came before this point is
            // not missed.
            changed.wait(l, [&] { return stop; });
        });
    }
};

// Polls a status until it reads the state (bounded).
bool WaitForState(ServiceHandle& service, uint32_t state)
{
    // Up to 500 looks with 10 ms between them, so it gives up after about five seconds.
    for (int i = 0; i < 500; ++i) {
        Status status;
        // A failed query counts as not there yet and is tried again.
        if (service.QueryServiceStatus(status) == ERROR_OK && status.currentState == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A service created with all access on the given image.
std::unique_ptr<ServiceHandle> CreateAndOpen(ServiceControlManager& scm, const std::string& name,
                                             const std::string& image)
{
    Config config;
    config.imagePath = image;
    EXPECT_EQ(scm.CreateService(name, config), ERROR_OK);
    return Open(scm, name);
}

TEST(FakeServiceLayerTest, DummyRunsTakesControlsOnTheDispatcherThreadAndStops)
{
    // Held by pointer so that the test can end the layer at a chosen point, while dummy, which the
    // program refers to, is still alive.
    auto owned = std::make_unique<FakeServiceLayer>();
    FakeServiceLayer& layer = *owned;
    Dummy dummy;
    layer.SetProgram("/opt/dummy", [&](FakeServiceLayer& l, const std::string& name) { dummy.Run(l, name); });
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    auto service = CreateAndOpen(*scm, "dummy", "/opt/dummy");
    ASSERT_TRUE(service);

    ASSERT_EQ(service->StartService(), ERROR_OK);
    // Waits for RUNNING, since the answers below depend on a service that is up and has said which
    // controls it accepts.
    ASSERT_TRUE(WaitForState(*service, SERVICE_RUNNING));
    EXPECT_EQ(service->StartService(), ERROR_ALREADY_RUNNING);
    EXPECT_EQ(service->DeleteService(), ERROR_ALREADY_RUNNING);

    Status status;
    EXPECT_EQ(service->ControlService(129, status), ERROR_OK);
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    // The dummy accepts only the stop, so a pause is turned away. User controls and the
    // interrogation get through without a flag of their own.
    EXPECT_EQ(service->ControlService(SERVICE_CONTROL_PAUSE, status), ERROR_CONTROL_NOT_ACCEPTED);
    // 300 lies above the user range of 128 to 255, so no right exists for it and it is refused
    // before any handler is asked.
    EXPECT_EQ(service->ControlService(300, status), ERROR_CONTROL_NOT_ACCEPTED);
    EXPECT_EQ(service->ControlService(SERVICE_CONTROL_INTERROGATE, status), ERROR_OK);
    EXPECT_EQ(service->ControlService(SERVICE_CONTROL_STOP, status), ERROR_OK);
    // The service may already have ended when the status is taken, so both states are right.
    EXPECT_TRUE(status.currentState == SERVICE_STOP_PENDING || status.currentState == SERVICE_STOPPED);
    EXPECT_TRUE(WaitForState(*service, SERVICE_STOPPED));
    EXPECT_EQ(service->ControlService(129, status), ERROR_NOT_ACTIVE);
    {
        std::lock_guard<std::mutex> g(dummy.lock);
        // The exact list shows that the pause, the 300 and the control sent after the stop never
        // reached the handler, and that the others came in the order they were sent.
        EXPECT_EQ(dummy.controls, (std::vector<uint32_t>{129, SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
    }
    EXPECT_TRUE(dummy.handlerOnMainThread);
    // The handle of the ended run reports nothing.
    EXPECT_FALSE(layer.SetServiceStatus(dummy.handle, Status{}));

    // Started again after it stopped; the layer going away sends it the
    // system's shut-down.
    dummy.stop = false;
    ASSERT_EQ(service->StartService(), ERROR_OK);
    ASSERT_TRUE(WaitForState(*service, SERVICE_RUNNING));
    // The handle and the manager go before the layer they came from.
    service.reset();
    scm.reset();
    // Taking the layer down must also let the handler finish, since the check below reads the list
    // without any further wait.
    owned.reset();
    std::lock_guard<std::mutex> g(dummy.lock);
    EXPECT_EQ(dummy.controls.back(), SERVICE_CONTROL_SHUTDOWN);
}

// A status reported from a thread of the service's own (neither its main
// nor its dispatcher's) reaches that service, and no other, while two run.
TEST(FakeServiceLayerTest, StatusFromAnyThreadOfTheServiceReachesItByItsHandle)
{
    FakeServiceLayer layer;
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;
    // Both services run this one program and share its lock and stop flag; only the name passed in
    // tells them apart.
    layer.SetProgram("/opt/worker", [&](FakeServiceLayer& l, const std::string& name) {
        // The name is copied into the main function, while the shared test variables are taken by
        // reference.
        l.StartServiceCtrlDispatcher(name, [&, name] {
            const ServiceStatusHandle handle = l.RegisterServiceCtrlHandler(name, [](uint32_t) {});
            Status s;
            s.currentState = SERVICE_RUNNING;
            s.controlsAccepted = SERVICE_ACCEPT_STOP;
            l.SetServiceStatus(handle, s);
            // The worker reports PAUSED for "a", STOP_PENDING for "b".
            std::thread worker([&l, handle, name] {
                Status w;
                w.currentState = name == "a" ? SERVICE_PAUSED : SERVICE_STOP_PENDING;
                // The worker has only the handle to say which service it speaks for, so the report
                // must find its service by that and not by the calling thread.
                EXPECT_TRUE(l.SetServiceStatus(handle, w));
            });
            worker.join();
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return stop; });
        });
    });
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    auto a = CreateAndOpen(*scm, "a", "/opt/worker");
    auto b = CreateAndOpen(*scm, "b", "/opt/worker");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->StartService(), ERROR_OK);
    ASSERT_EQ(b->StartService(), ERROR_OK);
    // Each service shows its own worker's state. Had the reports been mixed up, one of these two
    // waits would run out.
    EXPECT_TRUE(WaitForState(*a, SERVICE_PAUSED));
    EXPECT_TRUE(WaitForState(*b, SERVICE_STOP_PENDING));
    // Zero, the handle of a failed registration, belongs to no service.
    EXPECT_FALSE(layer.SetServiceStatus(0, Status{}));
    {
        std::lock_guard<std::mutex> g(lock);
        stop = true;
    }
    // Both main functions sleep on the same condition, so waking one of them would leave the other
    // running.
    changed.notify_all();
    EXPECT_TRUE(WaitForState(*a, SERVICE_STOPPED));
    EXPECT_TRUE(WaitForState(*b, SERVICE_STOPPED));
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
            // Holds the program back before it reaches its dispatcher, so the layer hears nothing
            // from it until the test lets it go.
            changed.wait(g, [&] { return release; });
        }
        // Called without the lock, which is taken again only to store the answer.
        const uint32_t answer = l.StartServiceCtrlDispatcher(name, [] {});
        std::lock_guard<std::mutex> g(lock);
        lateAnswer = answer;
    });
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    auto service = CreateAndOpen(*scm, "silent", "/opt/silent");
    ASSERT_TRUE(service);
    // Shortened so that the test does not sit through the normal start bound.
    scm->SetStartTimeoutMs(50);
    EXPECT_EQ(service->StartService(), ERROR_REQUEST_TIMEOUT);
    {
        std::lock_guard<std::mutex> g(lock);
        // Released only after the start has timed out, so the dispatcher call that follows is
        // certain to be late.
        release = true;
    }
    changed.notify_all();
    service.reset();
    owned.reset(); // waits for the program
    // Read without the lock, as the program has ended and nothing else writes it.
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
            const ServiceStatusHandle handle = l.RegisterServiceCtrlHandler(name, [&](uint32_t control) {
                std::unique_lock<std::mutex> g(lock);
                // Waiting gives the mutex up, so the test can set release meanwhile. The flag then
                // stays true, and later controls pass straight through.
                changed.wait(g, [&] { return release; });
                if (control == SERVICE_CONTROL_STOP)
                    stop = true;
                // The main function waits on the same condition, so it is woken to look at stop.
                changed.notify_all();
            });
            Status s;
            s.currentState = SERVICE_RUNNING;
            s.controlsAccepted = SERVICE_ACCEPT_STOP;
            l.SetServiceStatus(handle, s);
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return stop; });
        });
    });
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    auto service = CreateAndOpen(*scm, "slow", "/opt/slow");
    ASSERT_TRUE(service);
    ASSERT_EQ(service->StartService(), ERROR_OK);
    ASSERT_TRUE(WaitForState(*service, SERVICE_RUNNING));
    // Shortened only now that the service runs, so that the bound applies to the control below and
    // the start had its normal time.
    scm->SetControlTimeoutMs(50);
    Status status;
    // The time-out ends only the caller's wait. The handler is still inside this control and
    // finishes it once release is set.
    EXPECT_EQ(service->ControlService(129, status), ERROR_REQUEST_TIMEOUT);
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    changed.notify_all();
    // Gives the stop ample time, since the handler may still be busy with the control that timed
    // out.
    scm->SetControlTimeoutMs(30000);
    EXPECT_EQ(service->ControlService(SERVICE_CONTROL_STOP, status), ERROR_OK);
    EXPECT_TRUE(WaitForState(*service, SERVICE_STOPPED));
}

TEST(FakeServiceLayerTest, NonAdministratorGetsConnectAccessOnly)
{
    FakeServiceLayer layer;
    uint32_t error = 0;
    Config config;
    config.imagePath = "/opt/any";
    // Created before the caller loses its administrator standing, as connect access could not
    // create it.
    ASSERT_EQ(layer.OpenSCManager(true, error)->CreateService("any", config), ERROR_OK);
    layer.SetCallerIsAdministrator(false);
    // Full access is refused outright and no manager comes back; the caller has to ask for connect
    // access itself, as it does next.
    EXPECT_FALSE(layer.OpenSCManager(true, error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED_SCM);
    auto connect = layer.OpenSCManager(false, error);
    ASSERT_TRUE(connect);
    EXPECT_EQ(error, ERROR_OK);
    // The status right alone would be granted, but together with the start right the whole request
    // fails.
    EXPECT_FALSE(connect->OpenService("any", SERVICE_START | SERVICE_QUERY_STATUS, error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED_SCM);
    EXPECT_TRUE(connect->OpenService("any", SERVICE_QUERY_STATUS, error));
}

TEST(FakeServiceLayerTest, ObjectNameIsTheAccountTheFakeWasGiven)
{
    FakeServiceLayer layer;
    // Takes the place of the process's own user, so the expected name does not depend on who runs
    // the test.
    layer.SetServiceAccount("kvnsvc");
    uint32_t error = 0;
    auto scm = layer.OpenSCManager(true, error);
    Config config;
    config.imagePath = "/opt/any";
    config.objectName = kLocalSystemAccount;
    ASSERT_EQ(scm->CreateService("any", config), ERROR_OK);
    config.objectName = "root";
    // Neither the local system account nor "kvnsvc", so it is refused, although it is a usual
    // account name on the system.
    EXPECT_EQ(scm->CreateService("root-one", config), ERROR_INVALID_SERVICE_ACCOUNT);
    Config read;
    ASSERT_EQ(Open(*scm, "any")->QueryServiceConfig(read), ERROR_OK);
    // The local system account was asked for, and the account given to the fake is what was
    // recorded.
    EXPECT_EQ(read.objectName, "kvnsvc");
}

TEST(FakeServiceLayerTest, EventsAreKeptWithTheirTextFilledIn)
{
    FakeServiceLayer layer;
    // %1 stands for the first string of the event, so the text is complete when the event is kept.
    RegisterEventMessages("KVN_FakeTest", {{0x4000006B, "Debug: %1"}});
    EXPECT_TRUE(layer.ReportEvent("KVN_FakeTest", 4, 0x4000006B, {"SERVICE_CONTROL_STOP"}));
    // No text is registered for this id, so the event is kept with a general one: the id in eight
    // hexadecimal digits, followed by its string.
    EXPECT_TRUE(layer.ReportEvent("KVN_FakeTest", 1, 0x1, {"x"}));
    const auto events = layer.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "Debug: SERVICE_CONTROL_STOP");
    EXPECT_EQ(events[0].type, 4);
    EXPECT_EQ(events[1].text, "Event 0x00000001 x");
    EXPECT_EQ(events[1].source, "KVN_FakeTest");
}

} // namespace
