/*
 * Runs services as threads of the test's own process. Managers and handles pass their calls on by
 * service name. Start runs the registered program on a thread and waits until it enters
 * StartServiceCtrlDispatcher, which runs the service main on a second thread and hands queued
 * controls to the handler on its own. Control queues a control and waits for its turn to be done.
 * The shared state is guarded by m_lock, and waiters sleep on m_changed and look the service up
 * again on waking. SetProgram and CreateService must come before a start.
 */
#include "platform/fake/service_layer.h"

#include "platform/event_log.h"

#include <chrono>

#include <pwd.h>
#include <unistd.h>

namespace kvn::scm {
namespace {

// The service whose dispatcher, main or program runs on this thread.
thread_local std::string t_service;
// Start sets this with t_service on the program's thread. The dispatcher compares both, so a
// thread left from an earlier start cannot pass for the current one.
thread_local uint64_t t_generation = 0;

// A name must be a single path component: "a.b" passes, while "a/b", ".." and an empty name are
// refused.
bool ValidName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos
        && name != "." && name != "..";
}

} // namespace

// Keeps a reference to the layer, which must outlive it, and no service data of its own. Rights
// are fixed when it is opened, and the time-outs apply to calls made through this manager.
class FakeServiceLayer::Manager final : public ServiceControlManager {
public:
    Manager(FakeServiceLayer& layer, bool full)
        : m_layer(layer)
        , m_bFull(full)
    {
    }

    std::unique_ptr<ServiceHandle> OpenService(const std::string& name, uint32_t access, uint32_t& error) override;

    bool HasFullAccess() const override { return m_bFull; }

    // Takes the layer's lock, which is not recursive, so it must not be called with that lock
    // held.
    bool Exists(const std::string& name) const override
    {
        std::lock_guard<std::mutex> g(m_layer.m_lock);
        return m_layer.m_services.count(name) != 0;
    }

    std::vector<std::string> EnumServices() const override
    {
        std::lock_guard<std::mutex> g(m_layer.m_lock);
        std::vector<std::string> names;
        for (const auto& [name, service] : m_layer.m_services)
            names.push_back(name);
        return names;
    }

    uint32_t CreateService(const std::string& name, const Config& config) override
    {
        if (!m_bFull)
            return ERROR_ACCESS_DENIED_SCM;
        if (!ValidName(name))
            return ERROR_NO_SUCH_SERVICE;
        std::lock_guard<std::mutex> g(m_layer.m_lock);
        if (m_layer.m_services.count(name) != 0)
            return ERROR_SERVICE_EXISTS;
        // An empty result means that the account is refused. This is settled before the entry is
        // made below, so a failed creation leaves nothing behind.
        const std::string account = ServiceAccountName(config.objectName, m_layer.m_strAccount);
        if (account.empty())
            return ERROR_INVALID_SERVICE_ACCOUNT;
        Config& stored = m_layer.m_services[name].config;
        stored = config;
        // Must follow the copy of the whole config, which would otherwise put the caller's account
        // name back.
        stored.objectName = account;
        return ERROR_OK;
    }

    void SetStartTimeoutMs(uint32_t ms) override { m_nStartTimeoutMs = ms; }
    void SetControlTimeoutMs(uint32_t ms) override { m_nControlTimeoutMs = ms; }

private:
    friend class FakeServiceLayer::Handle;

    uint32_t DeleteService(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_layer.m_lock);
        const auto it = m_layer.m_services.find(name);
        if (it == m_layer.m_services.end())
            return ERROR_NO_SUCH_SERVICE;
        // A running service must stay in the table: the dispatcher uses Find(name) without a null
        // check while it runs.
        if (it->second.dispatching || it->second.launched)
            return ERROR_ALREADY_RUNNING;
        m_layer.m_services.erase(it);
        return ERROR_OK;
    }

    uint32_t QueryServiceStatus(const std::string& name, Status& status) const
    {
        std::lock_guard<std::mutex> g(m_layer.m_lock);
        const auto it = m_layer.m_services.find(name);
        if (it == m_layer.m_services.end())
            return ERROR_NO_SUCH_SERVICE;
        const Service& s = it->second;
        // A service that is not running shows a default status with just the exit codes of its
        // last run; a running one shows what it last reported.
        status = Status{};
        status.win32ExitCode = s.status.win32ExitCode;
        status.serviceExitCode = s.status.serviceExitCode;
        if (s.dispatching) {
            status = s.status;
            status.serviceType = 0x10;
        }
        return ERROR_OK;
    }

    uint32_t QueryServiceConfig(const std::string& name, Config& config) const
    {
        std::lock_guard<std::mutex> g(m_layer.m_lock);
        const auto it = m_layer.m_services.find(name);
        if (it == m_layer.m_services.end())
            return ERROR_NO_SUCH_SERVICE;
        config = it->second.config;
        return ERROR_OK;
    }

    uint32_t ChangeServiceConfig(const std::string& name, uint32_t startType)
    {
        std::lock_guard<std::mutex> g(m_layer.m_lock);
        const auto it = m_layer.m_services.find(name);
        if (it == m_layer.m_services.end())
            return ERROR_NO_SUCH_SERVICE;
        // Both ends of the range are allowed. The new type matters at the next Start and leaves a
        // running service alone.
        if (startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED)
            return ERROR_CONTROL_NOT_ACCEPTED;
        it->second.config.startType = startType;
        return ERROR_OK;
    }

    // Called without the lock, as the layer's Start takes it itself; the same goes for Control
    // below.
    uint32_t StartService(const std::string& name) { return m_layer.Start(name, m_nStartTimeoutMs); }

    uint32_t ControlService(const std::string& name, uint32_t control, Status& status)
    {
        return m_layer.Control(name, control, status, m_nControlTimeoutMs);
    }

    FakeServiceLayer& m_layer;
    bool m_bFull;
    uint32_t m_nStartTimeoutMs = 30000;
    uint32_t m_nControlTimeoutMs = 30000;
};

// A handle of the fake: each call goes to its manager by name.
class FakeServiceLayer::Handle final : public ServiceHandle {
public:
    Handle(Manager& manager, std::string name, uint32_t access)
        : ServiceHandle(std::move(name), access)
        , m_manager(manager)
    {
    }

private:
    uint32_t DoQueryStatus(Status& status) const override { return m_manager.QueryServiceStatus(Name(), status); }
    uint32_t DoQueryConfig(Config& config) const override { return m_manager.QueryServiceConfig(Name(), config); }
    uint32_t DoChangeConfig(uint32_t startType) override { return m_manager.ChangeServiceConfig(Name(), startType); }
    uint32_t DoStart() override { return m_manager.StartService(Name()); }
    uint32_t DoControl(uint32_t control, Status& status) override
    {
        return m_manager.ControlService(Name(), control, status);
    }
    uint32_t DoDelete() override { return m_manager.DeleteService(Name()); }

    // The manager must outlive the handle. The service need not: calls look it up by name, so
    // after a deletion they return ERROR_NO_SUCH_SERVICE.
    Manager& m_manager;
};

std::unique_ptr<ServiceHandle> FakeServiceLayer::Manager::OpenService(const std::string& name, uint32_t access,
                                                                      uint32_t& error)
{
    // Existence is checked before access, so a missing service is reported as missing even to a
    // caller without the rights.
    if (!Exists(name)) {
        error = ERROR_NO_SUCH_SERVICE;
        return nullptr;
    }
    if (!AccessGranted(m_bFull, access)) {
        error = ERROR_ACCESS_DENIED_SCM;
        return nullptr;
    }
    error = ERROR_OK;
    return std::make_unique<Handle>(*this, name, access);
}

FakeServiceLayer::FakeServiceLayer()
{
    // Services run as the current effective user by default; a user id without a passwd entry is
    // given as its number.
    const passwd* pw = ::getpwuid(::geteuid());
    m_strAccount = pw ? pw->pw_name : std::to_string(::geteuid());
}

FakeServiceLayer::~FakeServiceLayer()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // From here on Start and the dispatcher refuse, so no new service gets going while the
        // running ones are told to shut down.
        m_bClosing = true;
        for (auto& [name, service] : m_services) {
            if (service.dispatching)
                service.controls.push_back(SERVICE_CONTROL_SHUTDOWN);
        }
        // The threads are joined outside the lock, because a program's thread takes m_lock on its
        // way out and would deadlock otherwise. The destructor thus blocks until every program has
        // returned.
        threads.swap(m_threads);
    }
    m_changed.notify_all();
    for (std::thread& t : threads)
        t.join();
}

void FakeServiceLayer::SetCallerIsAdministrator(bool administrator)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Read when a manager is opened; managers already open keep their rights.
    m_bAdministrator = administrator;
}

void FakeServiceLayer::SetServiceAccount(const std::string& account)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Applies to services created afterwards, as CreateService stores the resolved account.
    m_strAccount = account;
}

void FakeServiceLayer::SetProgram(const std::string& imagePath, Program program)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Matched against a service's config.imagePath at start. A program already running keeps the
    // copy its thread was given.
    m_programs[imagePath] = std::move(program);
}

std::vector<FakeServiceLayer::Event> FakeServiceLayer::Events() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
}

std::unique_ptr<ServiceControlManager> FakeServiceLayer::OpenSCManager(bool fullAccess, uint32_t& error)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (fullAccess && !m_bAdministrator) {
        error = ERROR_ACCESS_DENIED_SCM;
        return nullptr;
    }
    error = ERROR_OK;
    return std::make_unique<Manager>(*this, fullAccess);
}

// The caller holds m_lock. The pointer must be looked up again after any wait or unlock, as the
// service may have been deleted meanwhile.
FakeServiceLayer::Service* FakeServiceLayer::Find(const std::string& name)
{
    const auto it = m_services.find(name);
    return it == m_services.end() ? nullptr : &it->second;
}

// Returns ERROR_OK once the program has entered the dispatcher, which may be before the service
// reports itself running.
uint32_t FakeServiceLayer::Start(const std::string& name, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> l(m_lock);
    Service* s = Find(name);
    if (!s)
        return ERROR_NO_SUCH_SERVICE;
    if (s->config.startType == SERVICE_DISABLED)
        return ERROR_SERVICE_DISABLED;
    if (s->launched || s->dispatching)
        return ERROR_ALREADY_RUNNING;
    const auto program = m_programs.find(s->config.imagePath);
    if (program == m_programs.end())
        return ERROR_IMAGE_NOT_FOUND;
    if (m_bClosing)
        return ERROR_REQUEST_TIMEOUT;
    s->launched = true;
    // Tells one start from the next: if start 1 times out and start 2 follows, the late thread of
    // 1 can neither enter the dispatcher nor clear the launched flag of 2.
    const uint64_t generation = ++s->generation;
    m_threads.emplace_back([this, run = program->second, name, generation] {
        t_service = name;
        t_generation = generation;
        run(*this, name);
        {
            // The program's end is its process's: it no longer runs.
            std::lock_guard<std::mutex> g(m_lock);
            if (Service* t = Find(name); t && t->generation == generation)
                t->launched = false;
        }
        m_changed.notify_all();
    });
    // The wait lets go of m_lock, which the program's thread needs to enter the dispatcher. A
    // program that returns without doing so clears launched and ends the wait early, with the same
    // error as a time-out.
    const bool reported = m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
        const Service* t = Find(name);
        return !t || t->generation != generation || !t->launched || t->dispatching;
    });
    s = Find(name);
    if (reported && s && s->generation == generation && s->dispatching)
        return ERROR_OK;
    // Never reported: ended, so a late dispatcher call is refused.
    if (s && s->generation == generation && !s->dispatching)
        s->launched = false;
    return ERROR_REQUEST_TIMEOUT;
}

uint32_t FakeServiceLayer::Control(const std::string& name, uint32_t control, Status& status, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> l(m_lock);
    Service* s = Find(name);
    if (!s)
        return ERROR_NO_SUCH_SERVICE;
    // Nothing can take the control, so the caller gets the exit codes of the last run with the
    // error.
    if (!s->dispatching) {
        status = Status{};
        status.win32ExitCode = s->status.win32ExitCode;
        status.serviceExitCode = s->status.serviceExitCode;
        return ERROR_NOT_ACTIVE;
    }
    // Filled in before the check, so a refused control still tells the caller the current state.
    status = s->status;
    if (const uint32_t error = ControlAccepted(s->status, control); error != ERROR_OK)
        return error;
    s->controls.push_back(control);
    // Controls are handled in queue order, so a count is enough to find this one's turn: with 3
    // sent before, it is number 4 and is answered once controlsDone reaches 4.
    const uint64_t number = ++s->controlsSent;
    const uint64_t generation = s->generation;
    m_changed.notify_all();
    const bool answered = m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
        const Service* t = Find(name);
        return !t || t->generation != generation || t->controlsDone >= number || !t->dispatching;
    });
    // The control stays queued and may still be handled later; status holds what was reported
    // before it was sent.
    if (!answered)
        return ERROR_REQUEST_TIMEOUT;
    if ((s = Find(name)) != nullptr)
        status = s->status;
    // The dispatcher ended while the control was under way, which for a stop is the expected
    // answer.
    if (s && !s->dispatching)
        status.currentState = SERVICE_STOPPED;
    return ERROR_OK;
}

// Blocks the program's thread until the service main has returned and the queue is empty. It must
// be called on the very thread that Start made, for the current start.
uint32_t FakeServiceLayer::StartServiceCtrlDispatcher(const std::string& name, std::function<void()> serviceMain)
{
    std::unique_lock<std::mutex> l(m_lock);
    Service* s = Find(name);
    if (!s || !s->launched || m_bClosing || t_service != name || t_generation != s->generation)
        return ERROR_NOT_STARTED_BY_LAYER;
    if (s->dispatching)
        return ERROR_ALREADY_RUNNING;
    s->dispatching = true;
    // Handle 0 means failure to callers, so the counter skips it when it wraps round.
    s->statusHandle = ++m_nLastHandle == 0 ? ++m_nLastHandle : m_nLastHandle;
    s->handler = nullptr;
    s->controls.clear();
    // Controls left unhandled by an earlier run count as done: with 3 sent and 2 done, the count
    // moves to 3 and the next control, number 4, is matched correctly.
    s->controlsDone = s->controlsSent;
    s->status = Status{};
    s->status.currentState = SERVICE_START_PENDING;
    // Wakes Start, which waits for dispatching to become true.
    m_changed.notify_all();

    bool done = false;
    // The service main registers its handler and sets its status through calls that take m_lock,
    // so it must run without it.
    l.unlock();
    std::thread mainThread([&] {
        t_service = name;
        serviceMain();
        {
            std::lock_guard<std::mutex> g(m_lock);
            done = true;
        }
        m_changed.notify_all();
    });
    l.lock();
    // Each control's handler runs here, on the dispatcher's thread.
    for (;;) {
        m_changed.wait(l, [&] { return done || !Find(name)->controls.empty(); });
        s = Find(name);
        // The wait ended with an empty queue, so the service main is done. Controls still queued
        // at that point are handled first.
        if (s->controls.empty())
            break;
        const uint32_t control = s->controls.front();
        s->controls.pop_front();
        // A copy, so the handler stays valid without the lock even if it is replaced meanwhile; it
        // needs the lock free to call SetServiceStatus.
        const std::function<void(uint32_t)> handler = s->handler;
        l.unlock();
        if (handler)
            handler(control);
        l.lock();
        // Counted after the handler returns, so Control sees the status the handler set. Without a
        // handler the control still counts, and its sender is not left waiting.
        ++Find(name)->controlsDone;
        m_changed.notify_all();
    }
    l.unlock();
    mainThread.join();
    l.lock();
    s = Find(name);
    s->dispatching = false;
    s->statusHandle = 0;
    s->handler = nullptr;
    s->controls.clear();
    s->controlsDone = s->controlsSent;
    // Only the state is overwritten; the exit codes the service reported stay for later queries.
    // launched remains set until the program itself returns, so a restart is refused until then.
    s->status.currentState = SERVICE_STOPPED;
    m_changed.notify_all();
    return ERROR_OK;
}

ServiceStatusHandle FakeServiceLayer::RegisterServiceCtrlHandler(const std::string& name,
                                                                 std::function<void(uint32_t)> handler)
{
    std::lock_guard<std::mutex> g(m_lock);
    Service* s = Find(name);
    // A handler can be registered only while the dispatcher runs, since the status handle exists
    // just for that time.
    if (!s || !s->dispatching)
        return 0;
    s->handler = std::move(handler);
    return s->statusHandle;
}

bool FakeServiceLayer::SetServiceStatus(ServiceStatusHandle handle, const Status& status)
{
    std::lock_guard<std::mutex> g(m_lock);
    Service* target = nullptr;
    for (auto& [name, service] : m_services) {
        // Stopped services have handle 0 and are passed over, so a handle kept from an earlier run
        // changes nothing.
        if (handle != 0 && service.dispatching && service.statusHandle == handle)
            target = &service;
    }
    if (!target)
        return false;
    target->status = status;
    m_changed.notify_all();
    return true;
}

bool FakeServiceLayer::ReportEvent(const std::string& source, uint16_t type, uint32_t eventId,
                                   const std::vector<std::string>& strings)
{
    // The text is made at report time, before the lock is taken, so the source's messages must be
    // registered by then. The event is kept in memory for Events().
    Event event{source, type, eventId, FormatEventText(source, eventId, strings)};
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(std::move(event));
    return true;
}

} // namespace kvn::scm
