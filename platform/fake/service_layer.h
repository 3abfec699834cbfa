#pragma once
// The service-control layer kept in the process, for unit tests of the
// service host and the service manager. Services live in a table; a
// "program" registered for an image path plays the service: StartService
// runs it on a thread of its own and it calls StartServiceCtrlDispatcher as
// a real service's main would. States, access, controls, events and the
// bounds of the waits behave as the real layer's.
#include "platform/service_manager.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kvn::scm {

class FakeServiceLayer final : public ServiceLayer {
public:
    // What a started service runs (its process's main): given the layer
    // and the service's name.
    using Program = std::function<void(FakeServiceLayer& layer, const std::string& name)>;

    struct Event {
        std::string source;
        uint16_t type = 0;
        uint32_t eventId = 0;
        std::string text; // with the strings put in
    };

    FakeServiceLayer();
    // Running services are sent the shut-down control (5) and waited for;
    // a program that neither dispatches nor returns would keep it waiting.
    ~FakeServiceLayer() override;
    FakeServiceLayer(const FakeServiceLayer&) = delete;
    FakeServiceLayer& operator=(const FakeServiceLayer&) = delete;

    // Whether the caller may have full access (root or the owner); a
    // caller that may not gets ERROR_ACCESS_DENIED_SCM asking for it.
    void SetCallerIsAdministrator(bool administrator);
    // The name of the account the layer runs services as (the effective
    // user's name until set); CreateService records it in ObjectName.
    void SetServiceAccount(const std::string& account);
    // The program an image path runs; an image without one is missing
    // (ERROR_IMAGE_NOT_FOUND).
    void SetProgram(const std::string& imagePath, Program program);
    // The records reported so far.
    std::vector<Event> Events() const;

    std::unique_ptr<ServiceControlManager> OpenSCManager(bool fullAccess, uint32_t& error) override;
    // Only from a program the layer started for that service, else
    // ERROR_NOT_STARTED_BY_LAYER.
    uint32_t StartServiceCtrlDispatcher(const std::string& name, std::function<void()> serviceMain) override;
    ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name,
                                                   std::function<void(uint32_t)> handler) override;
    // For the service whose dispatcher gave the handle, from any thread.
    bool SetServiceStatus(ServiceStatusHandle handle, const Status& status) override;
    bool ReportEvent(const std::string& source, uint16_t type, uint32_t eventId,
                     const std::vector<std::string>& strings) override;

private:
    class Manager;
    class Handle;
    struct Service {
        Config config;
        Status status;
        bool launched = false;   // its program runs and may call the dispatcher
        bool dispatching = false; // its dispatcher runs (the real layer's held lock)
        ServiceStatusHandle statusHandle = 0; // of the running dispatcher
        std::function<void(uint32_t)> handler;
        std::deque<uint32_t> controls; // waiting for the dispatcher's thread
        uint64_t controlsSent = 0;
        uint64_t controlsDone = 0;
        uint64_t generation = 0; // of the last start, to tell a stale program
    };

    uint32_t Start(const std::string& name, uint32_t timeoutMs);
    uint32_t Control(const std::string& name, uint32_t control, Status& status, uint32_t timeoutMs);
    Service* Find(const std::string& name);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_bAdministrator = true;
    std::string m_strAccount;
    ServiceStatusHandle m_nLastHandle = 0;
    std::map<std::string, Service> m_services;
    std::map<std::string, Program> m_programs;
    bool m_bClosing = false;
    std::vector<Event> m_events;
    std::vector<std::thread> m_threads;
};

} // namespace kvn::scm
